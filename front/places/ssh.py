"""ON=ssh: a board of your own, reached by ssh as SSH_HOST: the programs
are copied into a new private folder there and run, debugged, timed
(bench) or profiled (under callgrind, with the tool copied beside them)
in it.

The user's ssh configuration (or SSH_CONFIG, for ssh -F), agent and known
hosts apply, through one connection that every step shares (a control
socket in a private folder).  Whatever ends a command, a signal included,
the board's folder is removed and what still runs from it is stopped.
"""
import contextlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

from elftools.elf.elffile import ELFFile

from .. import proc, settings, variants
from ..child import Child
from ..board import parts
from ..ends import describe
from . import Place as Base, through_pipe

# The loaders of the ARM userlands, and the variant that builds for each.
LOADERS = [
    ("/lib/ld-linux.so.3", "armel"),
    ("/lib/ld-linux-armhf.so.3", "armhf"),
    ("/lib/ld-linux-aarch64.so.1", "arm64"),
]

# The board's side of each step, run by its sh with the arguments after
# the script: nothing the user gave is ever part of a script.
PREPARE = r'''
loader=$1
shift
if [ -n "$loader" ] && [ ! -e "$loader" ]; then
	for l; do [ -e "$l" ] && echo "has $l"; done
	echo missing
	exit 0
fi
command -v gdbserver | sed 's/^/gdbserver /'
'''
COPY = 'cat > "$1" && chmod 700 "$1"'
# The program's own wait status, read from /proc while it is a zombie: a
# shell's $? cannot tell an exit with status 139 from a SIGSEGV.  Its
# parent is a keeper that never reaps; the shell reaps only its own.
RUN = r'''
p=$1
( "$p" </dev/null & echo $! > "$p.pid.new" && mv "$p.pid.new" "$p.pid"
  exec sleep 2147483647 >/dev/null 2>&1 ) &
echo $! > "$p.keeper"
nap() { sleep 0.05 2>/dev/null || sleep 1; }
until [ -s "$p.pid" ]; do nap; done
pid=$(cat "$p.pid")
zombie=
while read -r st < "/proc/$pid/stat"; do
	rest=${st##*") "}
	case $rest in Z*) zombie=$rest; break ;; esac
	nap
done 2>/dev/null
set -- $zombie
ws=
[ $# -ge 50 ] && shift 49 && ws=$1
kill "$(cat "$p.keeper")" 2>/dev/null
if [ -z "$ws" ]; then
	echo unknown 0
elif [ $((ws & 127)) -ne 0 ]; then
	echo signal $((ws & 127))
else
	echo exit $((ws >> 8 & 255))
fi > "$p.status"
'''
CLEANUP = r'''
for f in "$1"/*.pid "$1"/*.keeper; do
	[ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
done
rm -rf "$1"
'''
# The private folder there lives as long as this command: it is made by a
# session that removes it when its standard input closes, as it does when
# this command ends, however it ends (kill -9 included), or the
# connection is lost.
KEEP = r'''
d=$(mktemp -d "${TMPDIR:-/tmp}/ssh-run.XXXXXX") || exit 1
echo "dir $d"
trap '' HUP PIPE
cat >/dev/null
set -- "$d"
''' + CLEANUP
# gdbserver over ssh's channel, its standard error shared with the
# program's output: its own words of the start are dropped there, the
# program's lines go on as they come.  One line: gdb's target remote
# takes no more.
GDBSERVER = "; ".join([
    "exec 3>&1",
    '"$1" - "$2" 2>&1 >&3 3>&- | { while IFS= read -r line; do case $line in '
    '"stdin/stdout redirected"|"Process $2 created; pid = "*|"Remote debugging using stdio") '
    ";; *) printf '%s\\n' \"$line\" ;; esac; done",
    # The program's last words, with no line break after them.
    "[ -z \"$line\" ] || printf '%s' \"$line\"; } 3>&- >&2",
])
SAFE_PATH = re.compile(r"/[A-Za-z0-9._/+-]+")
# The control socket "mux": ssh adds 21 bytes to its path while it makes it.
SOCKET_ROOM = len("/mux") + 21
# Seconds the board has, once a command is done, to clean its folder up
# (about a tenth of one), and the connection's ssh to end when told.
CLEANUP_SECONDS = 10
MASTER_GRACE = 2


def fail(message):
    raise SystemExit("ssh: " + message)


def loader_of(program):
    with open(program, "rb") as f:
        for seg in ELFFile(f).iter_segments():
            if seg["p_type"] == "PT_INTERP":
                return seg.get_interp_name()
    return ""


class SshLink:
    """One connection to the board, shared by every step through a control
    socket in a private folder."""

    def __init__(self, host, options, verbose=False):
        self.verbose = verbose
        self.host = host
        self.local = proc.private_folder("ssh.", SOCKET_ROOM)
        # ssh expands % in a control path.
        mux = os.path.join(self.local, "mux")
        self.base = ["ssh"] + options + ["-S", mux.replace("%", "%%")]
        self.master = None
        self.keeper = None
        self.folder = None

    def connect(self):
        log = os.path.join(self.local, "master.log")
        with open(log, "wb") as err:
            # A session of its own: a Ctrl-C leaves it up for the cleanup.
            self.master = Child(
                self.base + ["-M", "-N", "-n", "-o", "ControlPersist=no", "--", self.host],
                self.verbose, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        mux = os.path.join(self.local, "mux")
        # As long as ssh tries: it gives up on its own.
        if self.master.wait_for(lambda: os.path.exists(mux), float("inf")) == "ended":
            with open(log, errors="replace") as f:
                said = [line.strip() for line in f if line.strip()]
            if self.verbose:
                sys.stderr.write("".join(line + "\n" for line in said))
            fail("could not reach %s: %s" % (self.host, said[-1] if said else
                                              "ssh exited with status %d"
                                              % self.master.wait()))

    def command(self, script, *args):
        """The ssh command line that runs a script with arguments there."""
        remote = " ".join(shlex.quote(a) for a in ("sh", "-c", script, "sh") + args)
        return self.base + ["-o", "ControlMaster=no", "--", self.host, remote]

    def call(self, what, script, *args, stdin=None):
        proc = subprocess.run(self.command(script, *args), stdin=stdin or subprocess.DEVNULL,
                              stdout=subprocess.PIPE)
        if proc.returncode == 255:
            fail("lost %s while %s" % (self.host, what))
        if proc.returncode != 0:
            fail("%s on %s failed with status %d" % (what, self.host, proc.returncode))
        return proc.stdout.decode(errors="replace").splitlines()

    def prepare(self, programs):
        """Checks the board's loader, makes the private folder there; the
        path of the board's gdbserver, or None."""
        loader = loader_of(programs[0])
        said = self.call("checking its userland", PREPARE, loader,
                         *[path for path, _ in LOADERS])
        if said[-1:] == ["missing"]:
            target = dict(LOADERS).get(loader)
            fits = [t for path, t in LOADERS if "has " + path in said]
            fail("%s has no %s, %s: %s" % (
                self.host, loader,
                "the loader of TARGET=%s builds" % target if target else "which this build needs",
                "use TARGET=" + fits[0] if fits else "build for the board's userland"))
        found = dict(line.split(" ", 1) for line in said if " " in line)
        # It ends when its input closes, as this command ends however it
        # ends, and the board then removes the folder: no parent-death kill.
        self.keeper = Child(self.command(KEEP), self.verbose, with_parent=False,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
        folder = self.keeper.popen.stdout.readline().decode(errors="replace").rstrip("\n")
        folder = folder[len("dir "):] if folder.startswith("dir ") else folder
        if not SAFE_PATH.fullmatch(folder):
            fail("%s made no private folder (mktemp -d said %r)" % (self.host, folder))
        self.folder = folder
        return found.get("gdbserver")

    def copy(self, local, name):
        path = self.folder + "/" + name
        with open(local, "rb") as f:
            self.call("copying " + name, COPY, path, stdin=f)
        return path

    def close(self):
        # make attach ends only after this, and gdb reports the end of the
        # program only once make attach has ended: a board that does not
        # answer is given CLEANUP_SECONDS in all, and then cleans up on its
        # own, as the keeper's input closes.
        deadline = time.monotonic() + CLEANUP_SECONDS
        if self.folder and self.master.running():
            with contextlib.suppress(subprocess.TimeoutExpired):
                subprocess.run(self.command(CLEANUP, self.folder), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=CLEANUP_SECONDS)
        if self.keeper is not None:
            self.keeper.popen.stdin.close()
            if self.keeper.wait(max(0, deadline - time.monotonic())) is None:
                self.keeper.close()
        if self.master is not None:
            self.master.close(signal.SIGTERM, grace=MASTER_GRACE)
        shutil.rmtree(self.local, ignore_errors=True)


@contextlib.contextmanager
def connected(host, options, programs, verbose=False):
    """One connection to the board as HOST, with these ssh options; its
    private folder, if one is made, and the connection go whatever ends
    the command."""
    for program in programs:
        if not os.path.isfile(program):
            fail("no program %s: make builds it" % program)
    proc.stop_on_signals()
    board = SshLink(host, options, verbose)
    try:
        board.connect()
        yield board
    finally:
        # Nothing interrupts the cleanup.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        board.close()


def run(board, programs):
    board.prepare(programs)
    paths = [(os.path.basename(p), board.copy(p, os.path.basename(p))) for p in programs]
    failed = False
    for name, path in paths:
        proc = subprocess.run(board.command(RUN, path), stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            fail("lost %s while %s ran (ssh exited with status %d)"
                 % (board.host, name, proc.returncode))
        said = board.call("reading the status of " + name, 'cat "$1"', path + ".status")
        kind, value = (said or ["unknown 0"])[0].split()
        if (kind, value) != ("exit", "0"):
            sys.stderr.write(describe("ssh", name, kind, int(value)) + "\n")
            failed = True
    return 1 if failed else 0


class Place(Base):
    name = "ssh"
    about = "a board of your own, reached by ssh as SSH_HOST"
    does = ("run", "stub", "shell", "time", "count")
    why_not = {"serve": "the board SSH_HOST names serves ssh already, and make shell ON=ssh "
                        "opens a shell there"}
    # gdbserver's program writes to ssh's channel.
    piped_output = True
    packages = {"run": ["openssh-client", "python3-pyelftools"],
                "stub": ["openssh-client", "python3-pyelftools"],
                "shell": ["openssh-client"],
                "time": ["openssh-client", "python3-pyelftools"]}

    def faults(self, command, ctx):
        lines = Base.faults(self, command, ctx)
        if command.need in self.does and not ctx.get("SSH_HOST"):
            lines.append("SSH_HOST '%s': use user@host, a Host of your ssh configuration or "
                         "ssh://user@host:port" % ctx.values.get("SSH_HOST", ""))
        if command.need == "count" and ctx.target not in variants.with_board():
            lines.append("ON 'ssh': make profile runs Debian's armhf callgrind there: use "
                         "TARGET= one of %s" % " ".join(variants.with_board()))
        return lines

    def requirements(self, need, ctx):
        packages, _ = Base.requirements(self, need, ctx)
        # The project's gdbserver goes to a board that has none.
        board = ["board-gdbserver"] if ctx.vars["BOARD_ARCH"] else []
        # callgrind goes to the board with the program.
        if need == "count" and ctx.vars["BOARD_ARCH"]:
            board.append("board-valgrind")
        return packages, ["all"] + board

    def options(self, ctx):
        config = ctx.get("SSH_CONFIG")
        if config and settings.ssh_config(config):
            fail("SSH_CONFIG '%s': %s" % (settings.escaped(config), settings.ssh_config(config)))
        return ["-F", config] if config else []

    def host(self, ctx):
        """SSH_HOST, checked here too: a place driven on its own has had no
        make to check it, and a blank would become ssh's options."""
        host = ctx.get("SSH_HOST")
        why = settings.ssh_host(host)
        if why:
            fail("SSH_HOST '%s': %s" % (settings.escaped(host), why))
        return host

    def connected(self, ctx, programs):
        return connected(self.host(ctx), self.options(ctx), programs, ctx.get("V") == "1")

    # What bench and profile reach the board through.
    reached = connected

    def run(self, ctx, programs):
        with self.connected(ctx, programs) as board:
            return run(board, programs)

    @contextlib.contextmanager
    def stub(self, ctx, program):
        """PROGRAM under gdbserver on the board, talking over ssh's own
        channel (no port is opened there): the address gdb's target remote
        takes."""
        with self.connected(ctx, [program]) as board:
            gdbserver = board.prepare([program])
            if not gdbserver:
                theirs = ctx.path("GDBSERVER") if ctx.vars["BOARD_ARCH"] else None
                if theirs:
                    parts.verify(theirs, who="ssh")
                gdbserver = board.copy(theirs or fail("the board has no gdbserver, and this "
                                                      "variant has none to give it"),
                                       "gdbserver")
            path = board.copy(program, os.path.basename(program))
            remote = board.command(GDBSERVER, gdbserver, path)
            yield through_pipe(remote)

    def shell(self, ctx):
        return proc.shell(self.options(ctx) + ["--", self.host(ctx)])
