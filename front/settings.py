"""Every setting a user may give, in one table: what it is, what it
takes, its default.  Settings come from make's command line (as make
passes them on to a sub-make, in FRONT_SETTINGS), from the environment,
or from NAME=VALUE arguments; they are read once, as text (nothing in a
value is expanded or run), and checked once: every fault of a command
line is named, one line each, before anything builds."""
import os
import re
import stat

from . import ROOT, owned, variants


class Setting:
    """A row of the table.  check(value) is None for a good value, else
    what the setting takes; place names the place it belongs to."""

    def __init__(self, name, about, check=None, default=None, place=None, build=False):
        self.name = name
        self.about = about
        self.check = check
        self.default = default
        self.place = place
        # A setting of the build, which make reads: its value is make's.
        self.build = build


def choice(values):
    def check(value):
        if value not in values():
            return "use one of " + " ".join(values())
    return check


def pattern(regex, takes):
    def check(value):
        if not re.fullmatch(regex, value):
            return "use " + takes
    return check


positive_integer = pattern(r"0*[1-9][0-9]*", "a positive integer")
seconds = pattern(r"0*[1-9][0-9]*", "a positive whole number of seconds")


def positive_seconds(value):
    if not re.fullmatch(r"[0-9]+(\.[0-9]*)?|\.[0-9]+", value) or float(value) <= 0:
        return "use a positive number of seconds"


def control(text):
    return any(ord(c) < 32 or ord(c) == 127 for c in text)


# HOST:PORT or :PORT, the host a name or an address ([IPv6] in brackets):
# nothing gdb would take for a command to run (|...) or an option.
HOST_PORT = re.compile(r"([A-Za-z0-9_][A-Za-z0-9_.-]*|\[[0-9A-Fa-f:.]+\])?:([0-9]+)")


# The majors of the pseudo-terminals' far ends, which have no entry in
# /sys/dev/char.
PTY_MAJORS = range(136, 144)
# /dev/tty, /dev/console and /dev/ptmx: this machine's own terminal, not a line
# to a board.
OWN_TERMINALS = 5


# The virtual consoles, /dev/tty0 to /dev/tty63: this machine's own screens.
VIRTUAL_CONSOLES = (4, range(0, 64))


def sys_tty(name, what):
    try:
        with open(os.path.join("/sys/class/tty", name, what)) as f:
            return f.read().split()
    except OSError:
        return []


def own_console(major, minor):
    """A virtual console, or a line the kernel writes its console to."""
    if major == VIRTUAL_CONSOLES[0] and minor in VIRTUAL_CONSOLES[1]:
        return True
    return any(sys_tty(name, "dev") == ["%d:%d" % (major, minor)]
               for name in sys_tty("console", "active"))


def terminal(st):
    """A character device of the kernel's terminals (a serial line with a
    UART behind it, a pseudo-terminal): not /dev/zero, a watchdog or a
    port, nor this machine's own console, which gdb would open and write."""
    if not stat.S_ISCHR(st.st_mode):
        return False
    major, minor = os.major(st.st_rdev), os.minor(st.st_rdev)
    if major == OWN_TERMINALS or own_console(major, minor):
        return False
    if major in PTY_MAJORS:
        return True
    device = "/sys/dev/char/%d:%d" % (major, minor)
    if os.path.basename(os.path.realpath(device + "/subsystem")) != "tty":
        return False
    # A serial port with no UART found behind it says type 0.
    return sys_tty(os.path.basename(os.path.realpath(device)), "type") != ["0"]


def remote(value):
    takes = ("use HOST:PORT with a port from 1 to 65535, or the path of a Unix socket "
             "or serial device")
    if value.startswith(("/", "./")):
        try:
            st = os.stat(value)
        except OSError:
            return takes
        if stat.S_ISCHR(st.st_mode) and own_console(os.major(st.st_rdev),
                                                    os.minor(st.st_rdev)):
            return "it is this machine's own console, not a line to a board: " + takes
        if re.search(r"\s", value) or not (stat.S_ISSOCK(st.st_mode) or terminal(st)):
            return takes
        return None
    found = HOST_PORT.fullmatch(value)
    if not found or not 1 <= int(found.group(2)) <= 65535:
        return takes


def ssh_host(value):
    if not value or value.startswith("-") or any(c.isspace() for c in value) or control(value):
        return "use user@host, a Host of your ssh configuration or ssh://user@host:port"


# The configuration make serve prints is in the served board's private
# folder, which goes with the board.
SERVED_CONFIG = re.compile(r"/.*/board\.[A-Za-z0-9_]{8}/ssh_config")


GONE = ("the board served with it is gone (make serve stopped): make serve ON=board serves "
        "one again, with new settings")


def served_by_live_serve(folder):
    """A served board's folder is this user's, and the make serve that made
    it (its .owner) still runs: a folder of that name made again, by
    anyone, after the serve stopped is not it."""
    from . import proc
    try:
        fd = os.open(os.path.join(folder, proc.OWNER), os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd) as f:
            pid, start = f.read().split()
    except (OSError, ValueError):
        return False
    return pid.isdigit() and proc.started(int(pid)) == start


def ssh_config(value):
    # /dev/null is ssh's own way to leave every configuration file out.
    if value == os.devnull:
        return None
    if value.startswith("-") or control(value):
        return "use a file of ssh configuration"
    if SERVED_CONFIG.fullmatch(value) and not os.path.lexists(os.path.dirname(value)):
        return GONE
    if not os.path.isfile(value):
        return "use a file of ssh configuration"
    # ssh runs what a configuration names (ProxyCommand, LocalCommand).
    why = owned.fault(value) or (os.path.islink(value) and
                                 owned.fault(os.path.dirname(os.path.abspath(value))))
    if why:
        return why + ": use a file of ssh configuration of your own that nobody else can write"
    if SERVED_CONFIG.fullmatch(value) and not served_by_live_serve(os.path.dirname(value)):
        return GONE


def keys_folder(value):
    from .board import keys
    if not value.startswith("/") or re.search(r"\s", value) or keys.inside_checkout(value):
        return "use the absolute path of a folder outside the checkout, without spaces"
    why = keys.folder_fault(keys.resolved(value))
    if why:
        return why + ": " + keys.TAKES


def board_log(value):
    """The console log is written where it names: never through a link,
    nor in a folder another user could plant one in."""
    takes = "use the path of a file of your own, in a folder of your own that nobody else can write"
    if value.startswith("-") or control(value):
        return takes
    if os.path.islink(value):
        return "it is a symlink: " + takes
    why = owned.fault(os.path.dirname(os.path.abspath(value)))
    if not why and os.path.lexists(value):
        st = os.lstat(value)
        why = owned.writers(st) if stat.S_ISREG(st.st_mode) else "it is not a file"
    if why:
        return "%s: %s" % (why, takes)


def url(value):
    """An absolute base URL that file names can go under as they are: no
    query or fragment (which a name after it would join), no credentials
    (the job is public), nothing a terminal or a log would take for more."""
    import urllib.parse
    takes = ("use an http://, https:// or file:// URL with a host (or file:///PATH), "
             "in ASCII (the rest percent-encoded), without spaces, query, fragment or "
             "credentials")
    try:
        parts = urllib.parse.urlsplit(value)
    except ValueError:
        return takes
    if parts.scheme not in ("http", "https", "file") or \
            not value.lower().startswith(parts.scheme + "://") or \
            re.search(r"[^\x21-\x7e]|[?#]", value) or "@" in parts.netloc:
        return takes
    if parts.scheme == "file" and not (parts.netloc in ("", "localhost") and
                                       parts.path.startswith("/")):
        return takes
    try:
        parts.port
    except ValueError:
        return takes
    if parts.scheme != "file" and not parts.hostname:
        return takes


def lava_job(value):
    name = os.path.basename(value)
    if value.startswith("-") or not name.endswith(".yaml") or name == ".yaml":
        return ("use the path of a file NAME.yaml, not starting with -, for make lava-job, "
                "lava-check and run ON=lava to write the job to")


def lavacli_identity(value):
    if not re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9_.@+-]*", value):
        return ("use the name of an identity of your lavacli configuration (letters, digits, "
                "_ . @ + -, not starting with -)")


def folder_to_make(value):
    if value.startswith("-") or control(value):
        return "use the path of a folder, not starting with -"
    return writable_folder(value)


def absolute(value):
    # An install path goes after DESTDIR: a .. would climb out of it.
    if not value.startswith("/") or ".." in value.split("/"):
        return "use an absolute path, without .., such as /usr/local"


def absolute_or_empty(value):
    return absolute(value) if value else None


def writable_folder(value):
    """DESTDIR may not exist yet (install makes it): the nearest folder
    that does must be one the user can write, and nobody else."""
    if not value:
        return None
    d = value
    while not os.path.lexists(d):
        d = os.path.dirname(d.rstrip("/")) or "."
    what = "it" if d == value else "'%s'" % d
    if not os.path.isdir(d):
        return "use a folder you can write: %s is not a folder" % what
    if not os.access(d, os.W_OK):
        return "use a folder you can write: %s is not writable" % what
    why = owned.fault(value)
    if why:
        return "use a folder of your own that nobody else can write: " + why


def words(value):
    import shlex
    try:
        shlex.split(value)
    except ValueError:
        return "use options as a shell would split them (a quote is not closed)"


def no_space(value):
    if re.search(r"\s", value):
        return "use a path without spaces"


def cache_folder(value):
    """A cache whose programs run here: nobody else may own or write it
    (they could plant a program and re-seal its part)."""
    why = no_space(value)
    if why:
        return why
    why = owned.fault(value)
    if why:
        return why + ": use a folder of your own that nobody else can write"


def places():
    # The places' modules, by name: read from their folder, since the
    # places themselves check their settings with this table.
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "places")
    return sorted(n[:-3] for n in os.listdir(folder)
                  if n.endswith(".py") and not n.startswith("_"))


def cycles_models():
    from .profile import cycles
    return cycles.MODELS


TABLE = [
    Setting("TARGET", "the variant", choice(variants.names), default="the reference"),
    Setting("CONFIG", "the configuration", choice(variants.configs), build=True),
    Setting("ON", "where the programs run (make serve: the board, its only place)",
            choice(places), default="user"),
    Setting("PROGRAM", "the program of run (default both), debug, attach and profile: "
            "undula or ordino; plot reads undula's buffers, and takes undula only",
            choice(lambda: list(variants.PROGRAMS)), default="undula"),
    Setting("CYCLES", "make profile: each function's cycles on this core too, estimated by "
            "llvm-mca's model: cortex-a9", choice(lambda: list(cycles_models())), default=""),
    Setting("GDBFLAGS", "more options for gdb, such as -batch -x my.gdb", words, default=""),
    Setting("V", "1 shows the commands (and the board's console), 0 does not",
            pattern(r"[01]", "1 (show the commands) or 0"), default=""),
    Setting("JOBS", "makes and tests side by side (make test: twice as many tests)",
            positive_integer, default=str(len(os.sched_getaffinity(0)))),
    Setting("INSTALL_WAIT", "seconds the install step waits for a package manager busy "
            "elsewhere", seconds, default="300"),
    Setting("REMOTE", "make debug: gdb attaches to this gdbserver of your own board "
            "(HOST:PORT, a device or a socket)", remote, default="", place="user"),
    Setting("BOARD_TIMEOUT", "seconds before a board that does not power off is stopped",
            positive_seconds, default="180", place="board"),
    Setting("BOARD_LOG", "the console log of a board session (default: one in "
            "board/OUTPUT-FOLDER/ for each kind of session)", board_log, default="",
            place="board"),
    Setting("BOARD_KEYS", "the private folder of the served board's host key and client key",
            keys_folder, place="board", build=True),
    Setting("BOARD_CACHE", "where the board's kernel, gdbserver and ssh server are kept "
            "once fetched", cache_folder, place="board", build=True),
    Setting("SSH_HOST", "the board's ssh destination: user@host, a Host of your ssh "
            "configuration, ssh://user@host:port", ssh_host, default="", place="ssh"),
    Setting("SSH_CONFIG", "a file of ssh configuration for ssh -F (default: your own)",
            ssh_config, default="", place="ssh"),
    Setting("LAVA_URL", "make lava-job: the base URL where the lab finds the kernel, its "
            "device tree and the initramfs", url, default=""),
    Setting("LAVA_DEVICE", "make lava-job: the job's device type, qemu (this board, "
            "emulated) or beaglebone-black (a lab's real board)",
            choice(lambda: ["qemu", "beaglebone-black"]), default="qemu"),
    Setting("LAVA_JOB", "NAME.yaml: make lava-job, lava-check and run ON=lava write the job "
            "there, over any file of that name; lava-check and run ON=lava then check or run "
            "it, and write the dispatcher's log to NAME-log.yaml and its cases to "
            "NAME-junit.xml", lava_job,
            default="board/OUTPUT-FOLDER/lava-job.yaml"),
    Setting("LAVA_SERVER", "a lavacli identity (lavacli identities add NAME ...): run ON=lava "
            "submits the job to its LAVA server, with the files at LAVA_URL",
            lavacli_identity, default="", place="lava"),
    Setting("LAVA_TIMEOUT", "seconds run ON=lava LAVA_SERVER= waits for its job to finish "
            "before it cancels it (a server that stops answering is asked again until then)",
            seconds, default="1800", place="lava"),
    Setting("LAVA_JOB_ID", "run ON=lava LAVA_SERVER=: wait for this job, submitted before, "
            "and report it, in place of submitting one (a wait the server left names it)",
            positive_integer, default="", place="lava"),
    Setting("DEST", "make lava-publish: the folder to lay out the files of a lab's jobs in",
            folder_to_make, default=""),
    Setting("DEB_OUT", "make deb: the folder its package, -dbgsym, source package and "
            ".changes go into", folder_to_make, default="deb/OUTPUT-FOLDER"),
    Setting("CROSS_COMPILE", "the toolchain's prefix", build=True),
    Setting("SYSROOT", "the toolchain's sysroot, for the emulator and gdb", build=True),
    Setting("CXX", "the C++ compiler", build=True),
    Setting("CC", "the C compiler, which links", build=True),
    Setting("CXXFLAGS", "added to the compiler's flags, before the build's own", build=True),
    Setting("CFLAGS", "added to the link's flags, before the build's own", build=True),
    Setting("LDFLAGS", "added to the link's flags", build=True),
    Setting("ARCHFLAGS", "the variant's target flags", build=True),
    Setting("OBJCOPY", "the toolchain's objcopy", build=True),
    Setting("QEMU", "the user-mode emulator", build=True),
    Setting("QEMU_CPU", "the processor it emulates", build=True),
    Setting("EMU", "the whole command that runs a program (empty: natively)", build=True),
    Setting("GDB", "the debugger", build=True),
    Setting("PYTHON", "the Python that sees Debian's packages", build=True),
    Setting("GTEST_DIR", "GoogleTest's sources", build=True),
    Setting("DESTDIR", "a staging folder put before every installed path", writable_folder,
            build=True),
    Setting("PREFIX", "where install puts things", absolute, build=True),
    Setting("BINDIR", "where install puts the programs", absolute, build=True),
    Setting("MANDIR", "where install puts the manual pages", absolute, build=True),
    Setting("OBJECTDIR", "where install puts undula.o (empty: nowhere)", absolute_or_empty,
            build=True),
    Setting("INSTALL", "the install program", build=True),
    Setting("INSTALL_PROGRAM", "how install copies a program", build=True),
    Setting("INSTALL_DATA", "how install copies a manual page or undula.o", build=True),
    Setting("STRIP", "the strip of install-strip", build=True),
]
BY_NAME = {s.name: s for s in TABLE}


def from_make(text):
    """make's command-line settings as it passes them to a sub-make: words
    apart by blanks, a blank or a backslash escaped with a backslash, each
    $ doubled."""
    # Not stripped: an escaped blank at the end is the value's own.
    found, word, i = {}, [], 0
    while i <= len(text):
        c = text[i] if i < len(text) else " "
        if c == "\\" and i + 1 < len(text):
            word.append(text[i + 1])
            i += 2
            continue
        if c == "$" and text[i + 1:i + 2] == "$":
            word.append("$")
            i += 2
            continue
        if c in " \t":
            if word:
                name, eq, value = "".join(word).partition("=")
                if eq:
                    found[name.rstrip(":+?")] = value
                word = []
        else:
            word.append(c)
        i += 1
    return found


def given(args=(), environ=None):
    """The settings a user gave: the environment's, make's command line's
    over them, NAME=VALUE arguments over both."""
    environ = os.environ if environ is None else environ
    found = {name: environ[name] for name in BY_NAME if name in environ}
    found.update((k, v) for k, v in from_make(environ.get("FRONT_SETTINGS", "")).items()
                 if k in BY_NAME)
    for arg in args:
        name, _, value = arg.partition("=")
        found[name] = value
    return found


def escaped(value):
    """A value as a refusal names it: a control character escaped."""
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()), value)


def faults(values):
    """One line for each value that its row refuses; an empty value is no
    value, and the default holds."""
    lines = []
    if re.search(r"\s", ROOT):
        lines.append("the checkout's path '%s' holds a space, which make cannot take: move "
                     "the checkout to a path without one" % ROOT)
    for row in TABLE:
        if not values.get(row.name):
            continue
        takes = row.check(values[row.name]) if row.check is not None else None
        if row.build and control(values[row.name].replace("\t", " ")):
            # make would read what follows a line break as its own text.
            takes = "use a value on one line, without control characters"
        if takes:
            lines.append("%s '%s': %s" % (row.name, escaped(values[row.name]), takes))
    return lines


# A goal is a word: a command, or a file make builds (by its path, which
# may be absolute); never an option, nor anything a shell reads.
GOAL = re.compile(r"[A-Za-z0-9_./][A-Za-z0-9_.+/@,:~-]*")


def goal_fault(goal):
    """The line that refuses a goal that is not a word (make hands a goal
    it has no rule for to the front end, through the shell)."""
    if not GOAL.fullmatch(goal):
        return ("goal '%s': use a command or a file's path: letters, digits and _ . + / @ , "
                ": ~ -, nothing a shell reads" % escaped(goal))
    return None


# What make's command line may name beside the settings: the environment's
# own places, which the build reads as the environment gives them; what
# debhelper passes every package's make (the build reads neither); and
# the front end's word to its makes, which counts from the environment alone.
OUTSIDE = {"HOME", "TMPDIR", "XDG_CACHE_HOME", "PKG_CONFIG", "AM_UPDATE_INFO_DIR",
           "FRONT_CHECKED"}


def unknown(text):
    """One line for each name of make's command line (as make passes it on)
    that is no setting: it would stand for one of the build's own
    variables, past every check."""
    return ["%s: no setting of this build:%s make help lists them"
            % (escaped(name), " did you mean %s?" % near if near else "")
            for name in from_make(text) if name not in BY_NAME and name not in OUTSIDE
            for near in [nearest(name, list(BY_NAME))]]


def nearest(word, candidates):
    import difflib
    close = difflib.get_close_matches(word, candidates, n=1, cutoff=0.5)
    return close[0] if close else None
