"""A user's gdb sessions as the tests drive them: at a terminal, with a
Ctrl-C, and the checks of what a session wrote."""
import os
import pty
import select
import signal
import subprocess
import time

from support import reference
from support.builds import ROOT, TIMEOUT
from support.terminal import CTRL_C, Terminal


# Run inside gdb while the program is stopped: what the processes of this
# session listen on, and how private the socket's folder is.
LISTENERS = r'''
python
import os
exec(open(%r).read())
print(report(os.environ["TMPDIR"]))
end
''' % str(ROOT / "tests" / "support" / "own_sockets.py")


def check_waves_csv(csv):
    """All four buffers in the CSV, bit-exact against the reference."""
    rows = csv.read_text().splitlines()
    assert rows[0] == "index,data1,results1,data2,results2"
    assert len(rows) == 1025
    columns = list(zip(*(row.split(",") for row in rows[1:])))
    assert [int(i) for i in columns[0]] == list(range(1024))
    expected = reference.buffers()
    for name, column in zip(rows[0].split(",")[1:], columns[1:]):
        got = [reference.f32(float(v)) for v in column]
        assert reference.bits(got) == reference.bits(expected[name]), name


def run_on_terminal(argv, timeout):
    """Runs argv on a terminal of its own, as an interactive user would;
    returns its status and all it wrote, or None if it was still running
    at the timeout (it is then killed)."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(argv, stdin=follower, stdout=follower, stderr=follower,
                            cwd=ROOT, start_new_session=True)
    os.close(follower)
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.2)
            if ready:
                try:
                    data = os.read(leader, 4096)
                except OSError:         # the terminal's last writer is gone
                    break
                if not data:
                    break
                output += data
        if time.monotonic() >= deadline:
            return None, output.decode(errors="replace")
        return proc.wait(timeout=30), output.decode(errors="replace")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(leader)


PROMPT = r"\(gdb\) $"


def interrupted_session(argv, env=None):
    """A user's make debug PROGRAM=undula at a terminal: a Ctrl-C at gdb's
    prompt; undula made to sleep ten minutes and, in its sleep,
    interrupted, and again after it goes on, until it ends; quit.  The
    exit status, what the terminal showed, and how many interrupts
    stopped it in its sleep."""
    term = Terminal(argv, ROOT, env)
    interrupted = 0
    try:
        term.expect(PROMPT, TIMEOUT)
        term.send(CTRL_C)
        term.expect(r"Quit\s+" + PROMPT)
        for command in ["next", "set var howlongtosleep = 600", "tbreak sleep", "continue"]:
            term.send(command.encode() + b"\n")
            term.expect(PROMPT)
        # The user-mode emulator ends an interrupted sleep early, as a
        # signal the program handled would; a kernel starts it again.
        for _ in range(2):
            term.send(b"continue\n")
            term.expect("Continuing.")
            time.sleep(1)
            term.send(CTRL_C)
            stop = term.expect(r"(Program received signal SIGINT|exited normally).*" + PROMPT, 30)
            if b"exited" in stop.group(1):
                break
            # Stopped in its sleep: both sine passes are done.  (Without
            # the C library's symbols, as for i386, gdb cannot unwind
            # from the kernel's entry to main.)
            term.send(b"print count\n")
            term.expect(r"\$\d+ = 1024\s+" + PROMPT)
            interrupted += 1
        term.send(b"quit\n")
        return term.wait(), term.text, interrupted
    finally:
        term.close()
