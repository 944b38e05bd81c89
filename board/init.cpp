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
 *                             console reader (a board farm) can match;
 *   board.serve=ssh           load the NIC's and the entropy source's
 *                             drivers, bring up lo and eth0 and run the
 *                             ssh server until it ends.
 *
 * Then it powers the board off.  The console, the first serial line, keeps
 * the kernel's messages and everything else.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#define SERVE_PARAM	"board.serve="
#define BIN		"/bin/"
#define BUSYBOX		"/bin/busybox"
#define DROPBEAR	"/sbin/dropbear"
#define HOSTKEY		"/etc/dropbear/host_key"
#define MODULES		"/lib/modules/"
#define TCP_RMEM	"/proc/sys/net/ipv4/tcp_rmem"
/* At most 8 KiB in flight to the board: the NIC's receive FIFO holds
 * about 10 KiB and drops what does not fit, which the host's side of the
 * emulator's network sends again only 1.5 s later. */
#define RMEM		"4096 8192 8192\n"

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

/* Starts argv[0] with an empty environment; its pid, or -1. */
pid_t
start(const char *const *argv, int out)
{
	const char *envp[] = { NULL };
	int devnull;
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
	return pid;
}

/* Runs argv[0] with an empty environment and waits for it. */
int
runprogram(const char *const *argv, int out)
{
	int status;
	pid_t pid;

	pid = start(argv, out);
	if (pid < 0)
		return -1;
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

/* The path of the program of /bin named. */
void
binpath(char *path, size_t size, const char *name)
{
	snprintf(path, size, "%s%s", BIN, name);
}

/* Runs the program of /bin named, its output on out, and waits for it. */
int
runbin(const char *name, int out)
{
	char path[256];
	const char *argv[] = { path, NULL };

	binpath(path, sizeof path, name);
	return runprogram(argv, out);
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
	char *name;
	int out, report, status;

	out = openraw(OUTPUT_LINE);
	report = openraw(STATUS_LINE);
	for (name = strtok(names, ","); name != NULL; name = strtok(NULL, ",")) {
		status = runbin(name, out);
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
	char line[160], ending[128];
	char *name;
	int status;

	mark("begin");
	for (name = strtok(names, ","); name != NULL; name = strtok(NULL, ",")) {
		snprintf(line, sizeof line, "start %s", name);
		mark(line);
		status = runbin(name, -1);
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

	binpath(path, sizeof path, name);
	/* The program inherits gdbserver's standard output: a line of its own,
	 * apart from the kernel's messages; gdbserver's own go to the console. */
	runprogram(argv, openraw(STATUS_LINE));
}

/* Loads the modules /lib/modules/order names, in that order. */
void
loadmodules()
{
	char name[128], path[256];
	FILE *order;
	int fd;

	order = fopen(MODULES "order", "r");
	if (order == NULL) {
		perror(MODULES "order");
		return;
	}
	while (fgets(name, sizeof name, order) != NULL) {
		name[strcspn(name, "\n")] = '\0';
		snprintf(path, sizeof path, "%s%s", MODULES, name);
		fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0)
			perror(path);
		if (fd >= 0)
			close(fd);
	}
	fclose(order);
}

int
setaddr(int sock, unsigned long request, struct ifreq *ifr, const char *addr)
{
	struct sockaddr_in sin;

	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1)
		return -1;
	memcpy(&ifr->ifr_addr, &sin, sizeof sin);
	return ioctl(sock, request, ifr);
}

struct iface {
	const char *name;
	const char *addr;
	const char *mask;
};

/* lo, and eth0 at the address the emulator's user-mode network forwards
 * the host's port to. */
const struct iface ifaces[] = {
	{ "lo", "127.0.0.1", "255.0.0.0" },
	{ "eth0", "10.0.2.15", "255.255.255.0" },
};

/* Gives an interface its address and brings it up.  A NIC's driver may
 * still be registering it: a few tries. */
void
ifup(const struct iface *iface)
{
	struct ifreq ifr;
	int sock, tries;

	sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		perror("socket");
		return;
	}
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, iface->name, IFNAMSIZ - 1);
	for (tries = 0; ioctl(sock, SIOCGIFFLAGS, &ifr) != 0 && tries < 50; tries++)
		usleep(20000);
	if (setaddr(sock, SIOCSIFADDR, &ifr, iface->addr) != 0 ||
	    setaddr(sock, SIOCSIFNETMASK, &ifr, iface->mask) != 0 ||
	    ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
		perror(iface->name);
		close(sock);
		return;
	}
	ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
	if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0)
		perror(iface->name);
	close(sock);
}

/* The board's TCP receive window, before the server listens: an accepted
 * connection takes its buffers from the listening socket. */
void
narrowwindow()
{
	int fd;

	fd = open(TCP_RMEM, O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, RMEM, strlen(RMEM)) < 0)
		perror(TCP_RMEM);
	if (fd >= 0)
		close(fd);
}

/* The ssh server, in the foreground, keys only; init reaps every process
 * left to it until none is left. */
void
servessh()
{
	const char *install[] = { BUSYBOX, "--install", "-s", "/bin", NULL };
	const char *server[] = { DROPBEAR, "-F", "-E", "-s", "-p", "22", "-r", HOSTKEY,
	    NULL };

	mkdir("/dev/pts", 0755);
	mount("devpts", "/dev/pts", "devpts", 0, "gid=0,mode=620,ptmxmode=666");
	runprogram(install, -1);
	loadmodules();
	ifup(&ifaces[0]);
	ifup(&ifaces[1]);
	narrowwindow();
	if (start(server, -1) < 0)
		return;
	while (wait(NULL) >= 0 || errno == EINTR)
		;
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
	else if (param(cmdline, SERVE_PARAM) != NULL)
		servessh();
	sync();
	reboot(RB_POWER_OFF);
	/* init must never return; the kernel would panic. */
	for (;;)
		pause();
}
