// A program that misbehaves on the board, as its name says: "fails" exits
// with status 3, "exits139" with status 139, "aborts" is killed by SIGABRT,
// "segfaults" by SIGSEGV, "hangs" says so on stderr (the board's console)
// and never ends, "reads" reads its standard input to the end and says how
// much it read, "powersoff" powers the board off before its status can be
// reported.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	const char *name = argc > 0 ? strrchr(argv[0], '/') : NULL;
	char buf[256];
	long total = 0;
	ssize_t n;

	name = name ? name + 1 : "";
	if (strcmp(name, "aborts") == 0)
		abort();
	if (strcmp(name, "segfaults") == 0)
		raise(SIGSEGV);
	if (strcmp(name, "exits139") == 0)
		return 139;
	if (strcmp(name, "hangs") == 0) {
		fputs("hangs: waiting\n", stderr);
		for (;;)
			pause();
	}
	if (strcmp(name, "reads") == 0) {
		while ((n = read(0, buf, sizeof buf)) > 0)
			total += n;
		printf("read %ld bytes\n", total);
		return n < 0;
	}
	if (strcmp(name, "powersoff") == 0) {
		sync();
		reboot(RB_POWER_OFF);
	}
	return 3;
}
