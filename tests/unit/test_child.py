"""The one child-process helper: a session of its own, a wait that ends
on the event or its deadline, a kill and a reap on close, and an end with
its parent however the parent ends."""
import os
import signal
import subprocess
import sys
import time

import pytest

from front.child import Child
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
