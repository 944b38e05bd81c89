/*
 * init: the first process of the emulated board.  Mounts what the programs
 * and gdbserver need, then does what the kernel command line says:
 *
 *   board.run=undula,ordino   run each program of /bin in turn, its standard
 *                             output on the second serial line, its exit
 *                             status reported on the third;
 *   board.debug=undula        run the program under gdbserver, which talks
 *                             over the second serial line; the program's
 *                             output goes out on the third;
 *   board.console=undula,ordino
 *                             run each program in turn with its output on
 *                             the console, between marker lines that a
 *                             console reader (a board farm) can match.
 *
 * Then it powers the board off.  The console, the first serial line, keeps
 * the kernel's messages and everything else.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define CONSOLE		"/dev/console"
#define OUTPUT_LINE	"/dev/ttyAMA1"
#define STATUS_LINE	"/dev/ttyAMA2"
#define GDBSERVER	"/bin/gdbserver"
#define RUN_PARAM	"board.run="
#define DEBUG_PARAM	"board.debug="
#define CONSOLE_PARAM	"board.console="
#define MARK		"@board: "
#define BIN		"/bin/"

void
mountall()
{
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
}

/* The kernel found no /dev/console in the archive: open it now. */
void
openconsole()
{
	int fd;

	fd = open(CONSOLE, O_RDWR | O_NOCTTY);
	if (fd < 0)
		return;
	dup2(fd, 0);
	dup2(fd, 1);
	dup2(fd, 2);
	if (fd > 2)
		close(fd);
}

/* A serial line that passes bytes as they are: no \n to \r\n, no echo. */
int
openraw(const char *path)
{
	struct termios t;
	int fd;

	fd = open(path, O_RDWR | O_NOCTTY);
	if (fd < 0) {
		perror(path);
		return -1;
	}
	if (tcgetattr(fd, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(fd, TCSANOW, &t);
	}
	return fd;
}

/* Runs argv[0] with an empty environment and waits for it. */
int
runprogram(const char *const *argv, int out)
{
	const char *envp[] = { NULL };
	int status, devnull;
	pid_t pid;

	pid = fork();
	if (pid < 0) {
		perror("fork");
		return -1;
	}
	if (pid == 0) {
		devnull = open("/dev/null", O_RDONLY);
		if (devnull >= 0)
			dup2(devnull, 0);
		if (out >= 0)
			dup2(out, 1);
		execve(argv[0], (char *const *)argv, (char *const *)envp);
		perror(argv[0]);
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0)
		;
	return status;
}

/* "NAME exit 0", "NAME signal 11" or "NAME unstarted 0". */
void
formatstatus(char *line, size_t size, const char *name, int status)
{
	if (status == -1)
		snprintf(line, size, "%s unstarted 0", name);
	else if (WIFSIGNALED(status))
		snprintf(line, size, "%s signal %d", name, WTERMSIG(status));
	else
		snprintf(line, size, "%s exit %d", name, WEXITSTATUS(status));
}

void
reportstatus(int fd, const char *name, int status)
{
	char line[128];

	formatstatus(line, sizeof line, name, status);
	dprintf(fd, "%s\n", line);
	tcdrain(fd);
}

/* One marker line on the console, out before the next line of anyone's. */
void
mark(const char *what)
{
	dprintf(1, "%s%s\n", MARK, what);
	tcdrain(1);
}

/* Runs each program of a comma-separated list of names in /bin. */
void
runall(char *names)
{
	char path[256];
	const char *argv[2];
	char *name;
	int out, report, status;

	out = openraw(OUTPUT_LINE);
	report = openraw(STATUS_LINE);
	for (name = strtok(names, ","); name != NULL; name = strtok(NULL, ",")) {
		snprintf(path, sizeof path, "%s%s", BIN, name);
		argv[0] = path;
		argv[1] = NULL;
		status = runprogram(argv, out);
		/* Every byte of the program's output leaves before its status. */
		tcdrain(out);
		reportstatus(report, name, status);
	}
}

/*
 * Runs each program with its output on the console, framed by marker lines
 * of its own: "@board: start NAME" before, "@board: end NAME exit 0" (or
 * signal N, unstarted 0) after, and "@board: begin" and "@board: done"
 * around them all, so that a reader of the console can tell a program that
 * printed the wrong thing from one that never ran.
 */
void
consoleall(char *names)
{
	char path[256], line[160], ending[128];
	const char *argv[2];
	char *name;
	int status;

	mark("begin");
	for (name = strtok(names, ","); name != NULL; name = strtok(NULL, ",")) {
		snprintf(path, sizeof path, "%s%s", BIN, name);
		argv[0] = path;
		argv[1] = NULL;
		snprintf(line, sizeof line, "start %s", name);
		mark(line);
		status = runprogram(argv, -1);
		formatstatus(ending, sizeof ending, name, status);
		snprintf(line, sizeof line, "end %s", ending);
		mark(line);
	}
	mark("done");
}

void
debug(const char *name)
{
	char path[256];
	const char *argv[] = { GDBSERVER, "--no-startup-with-shell", OUTPUT_LINE,
	    path, NULL };

	snprintf(path, sizeof path, "%s%s", BIN, name);
	/* The program inherits gdbserver's standard output: a line of its own,
	 * apart from the kernel's messages; gdbserver's own go to the console. */
	runprogram(argv, openraw(STATUS_LINE));
}

/* The value of a parameter of the kernel command line, or NULL. */
char *
param(char *cmdline, const char *name)
{
	char *p;

	p = strstr(cmdline, name);
	if (p == NULL)
		return NULL;
	p += strlen(name);
	p[strcspn(p, " \n")] = '\0';
	return p;
}

void
readcmdline(char *buf, int size)
{
	ssize_t n;
	int fd;

	buf[0] = '\0';
	fd = open("/proc/cmdline", O_RDONLY);
	if (fd < 0)
		return;
	n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
}

int
main()
{
	char cmdline[1024];
	char *names;

	mountall();
	openconsole();
	readcmdline(cmdline, sizeof cmdline);
	if ((names = param(cmdline, DEBUG_PARAM)) != NULL)
		debug(names);
	else if ((names = param(cmdline, CONSOLE_PARAM)) != NULL)
		consoleall(names);
	else if ((names = param(cmdline, RUN_PARAM)) != NULL)
		runall(names);
	sync();
	reboot(RB_POWER_OFF);
	/* init must never return; the kernel would panic. */
	for (;;)
		pause();
}
