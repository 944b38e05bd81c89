"""The one child-process helper: a session of its own, a wait that ends
on the event or its deadline, a kill and a reap on close, and an end with
its parent however the parent ends."""
import os
import signal
import subprocess
import sys
import time

import pytest

from front.child import Child, end_all_naming
from support.own_sockets import processes_naming
from support.builds import ROOT


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


@pytest.mark.parametrize("argv,ready,came", [
    (["sleep", "30"], lambda: True, "ready"),
    (["true"], lambda: False, "ended"),
    (["sleep", "30"], lambda: False, "late"),
])
def test_a_wait_ends_on_the_event_the_childs_end_or_the_deadline(argv, ready, came):
    began = time.monotonic()
    with Child(argv) as child:
        assert child.wait_for(ready, 0.5) == came
        if came != "ended":
            assert os.getsid(child.pid) == child.pid
    assert time.monotonic() - began < 10
    assert not alive(child.pid)


def test_close_kills_and_reaps_even_a_child_that_ignores_sigterm():
    child = Child([sys.executable, "-c", "import signal, time; "
                   "signal.signal(signal.SIGTERM, signal.SIG_IGN); print('up', flush=True); "
                   "time.sleep(60)"], stdout=subprocess.PIPE)
    assert child.popen.stdout.readline() == b"up\n"
    child.close(signal.SIGTERM, grace=0.2)
    assert child.popen.returncode == -signal.SIGKILL and not alive(child.pid)


def test_a_child_ends_when_its_parent_is_killed():
    parent = subprocess.Popen([sys.executable, "-c", "from front.child import Child; "
                               "c = Child(['sleep', '60']); print(c.pid, flush=True); "
                               "import time; time.sleep(60)"], stdout=subprocess.PIPE,
                              cwd=ROOT)
    pid = int(parent.stdout.readline())
    parent.kill()
    parent.wait()
    deadline = time.monotonic() + 10
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(pid)


def blocked_signals(status):
    return [line for line in status.splitlines() if line.startswith("SigBlk:")]


def test_a_child_starts_with_the_signals_as_they_were():
    # Held while it starts, SIGINT is not held for the program: a relay's
    # interrupt still reaches the emulator.
    with open("/proc/self/status") as f:
        ours = blocked_signals(f.read())
    with Child(["cat", "/proc/self/status"], stdout=subprocess.PIPE, text=True) as child:
        theirs = blocked_signals(child.popen.stdout.read())
    assert theirs == ours


def test_what_names_a_path_is_ended_and_gone_at_once(tmp_path):
    # A child, and an orphan that is no one's here (as the relay gdb
    # starts): both gone when the call returns; what names another path
    # stays.
    path, other = str(tmp_path / "gdb.sock"), str(tmp_path / "other.sock")
    sleeper = [sys.executable, "-c", "import time; time.sleep(60)"]
    started = subprocess.run(["sh", "-c", '"$@" >/dev/null 2>&1 & echo $!', "sh", *sleeper,
                              path], capture_output=True, text=True, check=True)
    orphan = int(started.stdout)
    child = subprocess.Popen(sleeper + [path])
    stays = subprocess.Popen(sleeper + [other])
    assert alive(orphan) and alive(child.pid)
    try:
        end_all_naming(path, 10)
        assert not alive(orphan) and child.wait(timeout=10) == -signal.SIGKILL
        assert processes_naming(path) == [] and alive(stays.pid)
    finally:
        for proc in (child, stays):
            proc.kill()
            proc.wait()
