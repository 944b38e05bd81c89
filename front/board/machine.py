"""The emulated board: a Versatile Express Cortex-A9 under Debian's ARMv7
kernel, booted with the project's initramfs by qemu-system-arm.  The
machine is described here once, for the board place and for the board
farm's job alike.

Each session writes a console log of its own: the default one is written
under a name of the session's and renamed into place when the session
ends well, so that sessions side by side leave one whole log; a failed
session's log keeps its own name, which the failure names.

The emulator has no display, audio or monitor, no network device but for
ssh (whose user-mode network reaches nothing but the forward), and runs in
a session of its own; whatever ends a session, a signal included, ends
the emulator and removes its private folder.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from .. import proc
from ..child import Child
from ..ends import describe
from . import cpio, headers, parts, unpacked
from . import keys as board_keys

# The machine: vexpress-a9 has a lan9118 NIC and a PL041 audio device that
# must be given a silent backend; its console is the first PL011 UART; its
# RAM starts at 0x60000000.
MACHINE = {"machine": "vexpress-a9", "cpu": "cortex-a9", "memory": 256, "nic": "lan9118",
           "console": "ttyAMA0", "ram": 0x60000000}
SILENT_AUDIO = [("-audiodev", "none,id=none"), ("-global", "pl041.audiodev=none")]
# The user-mode network, restricted: the board reaches nothing outside the
# emulator.
NETWORK = "user,restrict=on"

# Left out of each boot, which they made more than twice as long under
# emulation: the crypto manager's self-test of every algorithm it
# registers, and the load of the kernel's built-in certificates, which
# nothing on the board checks anything against.
QUICK_BOOT = "cryptomgr.notests=1 initcall_blacklist=load_system_certificate_list"

TAIL_LINES = 20
READY = b"Remote debugging using"
# The ssh server's first line on the console: it is about to listen.
SSH_STARTED = b"Not backgrounding"


def opt(value):
    """A value in the emulator's option syntax, where a comma separates."""
    return value.replace(",", ",,")


def serial(name, path):
    """Options of a serial line written to a file."""
    return ["-chardev", "file,id=%s,path=%s" % (name, opt(path)), "-serial", "chardev:" + name]


# The emulated NIC drops what comes faster than it takes it, and the
# emulator says so for each packet; TCP sends them again.
DROPPED = b"Slirp: Failed to send packet"


def show_errors(stream):
    """The emulator's messages on stderr, less its note of each packet the
    board's NIC dropped."""
    proc.copy_lines(stream, DROPPED)


class BootFiles:
    """What a board boots and how long it may take: the kernel, its device
    tree, the initramfs; BOARD_TIMEOUT in seconds; V=1 shows the console;
    the folder of the console's logs; the served board's keys; the kernel
    unpacked ahead of its boot, booted in its place when made from it."""

    def __init__(self, kernel, dtb, initrd, timeout, outdir, verbose=False, keys=None,
                 log=None, image=None):
        self.kernel, self.dtb, self.initrd = kernel, dtb, initrd
        self.image = image
        # What the emulator loads, once the files are checked.
        self.booted = kernel
        self.timeout, self.outdir, self.verbose, self.keys = timeout, outdir, verbose, keys
        # The console log's path, when the caller names one.
        self.log = log


class EmulatedBoard:
    """One boot of the emulated board: its emulator, started in a session
    of its own, and its console log."""

    def __init__(self, files, log, cmdline, serials, nic=("-nic", "none"), initrd=None):
        self.files = files
        self.log = log.path
        self.argv = [
            "qemu-system-arm", "-M", MACHINE["machine"], "-cpu", MACHINE["cpu"],
            "-m", str(MACHINE["memory"]), *nic, "-display", "none", "-monitor", "none",
            *[word for pair in SILENT_AUDIO for word in pair],
            "-no-reboot",
            "-kernel", files.booted, "-dtb", files.dtb, "-initrd", initrd or files.initrd,
            "-append", "console=%s rdinit=/init panic=-1 %s %s" % (MACHINE["console"], QUICK_BOOT,
                                                          cmdline),
        ] + serial("console", self.log)
        self.argv += serials
        self.proc = None
        self.errors = None
        self.forwarder = None

    def start(self):
        # Never through a link: BOARD_LOG may name a file in a shared folder.
        os.close(os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW,
                         0o644))
        self.proc = Child(self.argv, self.files.verbose, stdin=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
        self.errors = threading.Thread(target=show_errors, args=(self.proc.popen.stderr,),
                                       daemon=True)
        self.errors.start()

    def kill(self):
        if self.proc is not None:
            self.proc.close()
        if self.errors is not None:
            self.errors.join(timeout=5)
        if self.forwarder is not None:
            # The last of the program's output, once the emulator is gone.
            self.forwarder.join(timeout=5)

    def tail(self):
        lines = cpio.read(self.log).decode(errors="replace").splitlines()
        return "\n".join(lines[-TAIL_LINES:]) or "(none: the kernel printed nothing)"

    def fail(self, why):
        sys.stderr.write("board: %s; last lines of the console log:\n%s\n" % (why, self.tail()))
        raise SystemExit(1)

    def wait(self, ready, late):
        """True once ready() holds, False if the emulator ends first; past
        BOARD_TIMEOUT the emulator is stopped and the board fails, late
        naming what did not come."""
        came = self.proc.wait_for(ready, self.files.timeout)
        if came == "late":
            self.kill()
            self.fail("%s within BOARD_TIMEOUT=%g s, the emulator is stopped"
                      % (late, self.files.timeout))
        return came == "ready"


def show_console(files, log):
    if files.verbose:
        sys.stderr.write(cpio.read(log).decode(errors="replace"))


class Log:
    """The console log of one session: BOARD_LOG when the caller names one,
    else OUTDIR/NAME, written meanwhile under a name of the session's own."""

    def __init__(self, outdir, name, final=None):
        self.final = final or os.path.join(outdir, name)
        self.path = final or os.path.join(outdir, "%s.%d.log" % (name[:-len(".log")],
                                                                 os.getpid()))

    def end(self, status):
        """Into place when the session ended well; kept under its own name,
        and named, when it failed; gone when it was interrupted."""
        if not os.path.exists(self.path):
            return
        if status == 1:
            sys.stderr.write("board: the console log of this session is %s\n" % self.path)
        elif self.path == self.final:
            return
        elif status == 0:
            os.replace(self.path, self.final)
        else:
            os.unlink(self.path)


def forward(fifo):
    """Copies what comes out of a FIFO to stderr as it comes, until its
    writer closes it."""
    with open(fifo, "rb", buffering=0) as f:
        while True:
            data = f.read(4096)
            if not data:
                return
            sys.stderr.buffer.write(data)
            sys.stderr.buffer.flush()


def run(session, programs):
    """Runs each program of the board's /bin named in turn, prints exactly
    what they print; 0 when every one exited 0.  Their output comes over
    the board's second serial line, their exit statuses over the third;
    the first is the console, kept in the console log."""
    files, log, folder, boards = session.files, session.log, session.folder, session.boards
    out, status = os.path.join(folder, "output"), os.path.join(folder, "status")
    board = EmulatedBoard(files, log, "board.run=" + ",".join(programs),
                  serial("output", out) + serial("status", status))
    boards.append(board)
    board.start()
    if board.proc.wait(files.timeout) is None:
        board.kill()
        show_console(files, log.path)
        board.fail("no power-off within BOARD_TIMEOUT=%g s, the emulator is stopped"
                   % files.timeout)
    show_console(files, log.path)
    sys.stdout.buffer.write(cpio.read(out))
    sys.stdout.flush()
    reported = {}
    with open(status) as f:
        for line in f:
            name, kind, value = line.split()
            reported[name] = (kind, int(value))
    failed = False
    for name in programs:
        if name not in reported:
            board.fail("%s reported no exit status" % name)
        if reported[name] != ("exit", 0):
            sys.stderr.write(describe("board", name, *reported[name]) + "\n")
            failed = True
    return 1 if failed else 0


def debug(session, program):
    """Boots with gdbserver running the board's copy of PROGRAM, stopped
    before its first instruction, talking over the second serial line,
    which the emulator connects to a Unix socket in a private folder;
    returns the socket's path once gdbserver listens.  The program's
    output comes over the third serial line and goes to stderr as it
    comes."""
    files, log, folder, boards = session.files, session.log, session.folder, session.boards
    sock = os.path.join(folder, "gdb.sock")
    out = os.path.join(folder, "output")
    os.mkfifo(out, 0o600)
    board = EmulatedBoard(files, log, "board.debug=" + os.path.basename(program),
                  ["-chardev", "socket,id=gdb,path=%s,server=on,wait=off" % opt(sock),
                   "-serial", "chardev:gdb"] + serial("output", out))
    boards.append(board)
    # Opening the FIFO waits for the emulator, which opens it as it starts.
    board.forwarder = threading.Thread(target=forward, args=(out,), daemon=True)
    board.forwarder.start()
    board.start()
    if not board.wait(lambda: READY in cpio.read(log.path), "gdbserver not ready"):
        board.fail("the board stopped before gdbserver was ready")
    return sock


SSH_CONFIG = """Host board
\tHostName 127.0.0.1
\tPort %(port)d
\tUser root
\tHostKeyAlias board
\tUserKnownHostsFile "%(known_hosts)s"
\tGlobalKnownHostsFile /dev/null
\tStrictHostKeyChecking yes
\tIdentityFile "%(key)s"
\tIdentitiesOnly yes
\tIdentityAgent none
\tPasswordAuthentication no
\tKbdInteractiveAuthentication no
\tBatchMode yes
"""
# A forward whose port another process took in the meantime: a few tries.
PORT_TRIES = 5


def greets(port):
    """True once the board's ssh server greets on the forwarded port (the
    emulator accepts connections to it before the board listens)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            return s.recv(4) == b"SSH-"
    except OSError:
        return False


def keyed_image(files, folder, keys):
    """The image, followed by an archive of the board's host key and the
    client key's authorized_keys: the keys stay out of the build output."""
    keys = board_keys.checked(keys)
    extra = cpio.archive(
        {"etc/dropbear/host_key": (0o600, board_keys.read(keys, "host.dropbear")),
         "root/.ssh/authorized_keys": (0o600, board_keys.read(keys, "client.pub"))},
        {"root": 0o700, "root/.ssh": 0o700})
    path = os.path.join(folder, "initramfs.cpio")
    write_private(path, cpio.read(files.initrd) + extra)
    return path


def write_private(path, data):
    """A file of the session's private folder, or one line when its file
    system is full."""
    try:
        with open(path, "wb") as f:
            f.write(data)
    except OSError as e:
        raise SystemExit("board: cannot write %s (%s): free some space in %s, or name "
                         "another TMPDIR" % (path, e.strerror,
                                             os.path.dirname(os.path.dirname(path))))


def config_path(path):
    """A path as ssh's configuration takes it: quoted, % doubled."""
    if any(c in path for c in '"\n\\'):
        raise SystemExit("board: a path with quotes, backslashes or line breaks: %r" % path)
    return path.replace("%", "%%")


def write_ssh_config(folder, keys, port):
    """The served board's ssh configuration in the session's private
    folder, with the pinned host key and a copy of the client key beside
    it: nothing in it names BOARD_KEYS, whose path ssh would expand."""
    keys = board_keys.checked(keys)
    kind, key = board_keys.read(keys, "host.pub").decode(errors="replace").split()[:2]
    known_hosts = os.path.join(folder, "known_hosts")
    with open(known_hosts, "w") as f:
        f.write("board %s %s\n" % (kind, key))
    client = os.path.join(folder, "client")
    fd = os.open(client, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(board_keys.read(keys, "client"))
    config = os.path.join(folder, "ssh_config")
    with open(config, "w") as f:
        f.write(SSH_CONFIG % dict(port=port, known_hosts=config_path(known_hosts),
                                  key=config_path(client)))
    return config


# The emulated NIC drops a frame that finds its receive FIFO full, and can
# then be left holding frames it has not signalled, with no room for a
# full-sized one: the board takes nothing more until a frame small enough
# to fit arrives.  The user-mode network's TCP only sends the lost segment
# again, full-sized, backing off to 12 s between tries, and halves it only
# after eight: a copy to the served board (the project's gdbserver, for
# make debug ON=ssh) stalled for two minutes.  So the served board gets a
# one-byte datagram every half second, on a forward of its own to a port
# nothing listens on there: a stall ends at the next try.
KNOCKED = 9
KNOCK_INTERVAL = 0.5


def free_udp_port():
    """A UDP port free on 127.0.0.1 now (the emulator binds it, or retries)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keep_knocking(board, port):
    """A datagram to the board's forward every KNOCK_INTERVAL, while it runs."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while board.proc.running():
            try:
                s.sendto(b"\0", ("127.0.0.1", port))
            except OSError:
                pass
            time.sleep(KNOCK_INTERVAL)


def serve(session):
    """Boots the board as an ssh server reachable from this machine alone,
    through a forward from a free port of 127.0.0.1 to the board's port
    22; returns an ssh configuration that pins the board's host key and
    names the client key, once the server greets."""
    files, log, folder, boards = session.files, session.log, session.folder, session.boards
    keys = files.keys
    initrd = keyed_image(files, folder, keys)
    began = time.monotonic()
    for _ in range(PORT_TRIES):
        port, knock = proc.free_port(), free_udp_port()
        nic = ["-nic", "%s,model=%s,hostfwd=tcp:127.0.0.1:%d-:22,hostfwd=udp:127.0.0.1:%d-:%d"
               % (NETWORK, MACHINE["nic"], port, knock, KNOCKED), "-device", "virtio-rng-device"]
        board = EmulatedBoard(files, log, "board.serve=ssh ipv6.disable=1", [], nic, initrd)
        boards.append(board)
        board.start()
        if board.wait(lambda: SSH_STARTED in cpio.read(log.path) and greets(port),
                      "no ssh server"):
            sys.stderr.write("board: ssh ready %.1f s after power-on\n"
                             % (time.monotonic() - began))
            threading.Thread(target=keep_knocking, args=(board, knock), daemon=True).start()
            return write_ssh_config(folder, keys, port)
        # Stopped at once: the port was taken before the emulator bound it.
        if os.path.getsize(log.path) > 0:
            board.fail("the board stopped before its ssh server was ready")
    raise SystemExit("board: no free port of 127.0.0.1 for the ssh forward")


LOGS = {"run": "console.log", "debug": "debug-console.log", "serve": "ssh-console.log",
        "shell": "ssh-console.log", "reach": "ssh-console.log"}


def check_files(files):
    """Nothing damaged is booted: the kernel and its device tree as their
    package gave them, the initramfs whole."""
    parts.verify(files.kernel, files.dtb)
    for path in (files.kernel, files.dtb):
        why = headers.fault(path)
        if why:
            raise SystemExit("board: %s: remove %s, and make fetches it again"
                             % (why, parts.part_of(path) or path))
    files.booted = unpacked.booted(files.kernel, files.image)
    try:
        data = cpio.read(files.initrd)
    except OSError as e:
        raise SystemExit("board: cannot read %s (%s): make builds it"
                         % (files.initrd, e.strerror))
    if not cpio.whole(data):
        raise SystemExit("board: %s is damaged (its archive is cut short): remove it, and make "
                         "builds it again" % files.initrd)
    if not cpio.intact(data):
        raise SystemExit("board: %s is damaged (it is not as make built it: its seal, %s, "
                         "differs): remove it, and make builds it again"
                         % (files.initrd, cpio.SEAL))


class Session:
    """A board session's log and private folder, and the boards it boots:
    whatever ends it, the boards go, then the folder; the log is put in
    place (status 0), kept and named (status 1) or removed."""

    def __init__(self, files, mode):
        check_files(files)
        self.files, self.mode = files, mode
        self.log = Log(files.outdir, LOGS[mode], files.log)
        self.folder = proc.private_folder("board.", len("/gdb.sock"))
        self.boards = []
        self.status = 0

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if isinstance(value, SystemExit):
            # make serve ends at Ctrl-C: its log is whole then.
            self.status = 0 if self.mode == "serve" and value.code == 128 + signal.SIGINT \
                else value.code
        elif value is not None:
            self.status = 2
        for board in self.boards:
            board.kill()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.log.end(self.status)
