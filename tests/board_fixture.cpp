// A program that fails on the board, as its name says: "fails" exits with
// status 3, "aborts" is killed by SIGABRT, "hangs" never ends.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	const char *name = argc > 0 ? strrchr(argv[0], '/') : NULL;

	name = name ? name + 1 : "";
	if (strcmp(name, "aborts") == 0)
		abort();
	if (strcmp(name, "hangs") == 0)
		for (;;)
			pause();
	return 3;
}
