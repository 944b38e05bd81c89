"""The install step waits for a package manager busy elsewhere.  The locks
are files of the test's own, held by a process of its own, and apt-get is
a stand-in that notes when it ran: the system's packages stay untouched."""
import os
import subprocess
import time

import pytest

from support.builds import ROOT

MISSING = "no-such-package-of-this-test"
HOLD = """
import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""


@pytest.fixture
def system(tmp_path):
    """Lock files, a process that holds one, and a PATH whose apt-get and
    sudo note their calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    (bin_dir / "apt-get").write_text(
        '#!/bin/sh\necho "$(date +%%s.%%N) $*" >>%s\n' % calls)
    (bin_dir / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
    for tool in ("apt-get", "sudo"):
        (bin_dir / tool).chmod(0o755)
    locks = [tmp_path / "lock-frontend", tmp_path / "lock"]
    for lock in locks:
        lock.touch()
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLD, str(locks[1])],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]),
               INSTALL_LOCKS=" ".join(map(str, locks)))
    yield env, holder, locks[1], calls
    holder.kill()
    holder.wait()


def install(env, **kwargs):
    return subprocess.Popen([str(ROOT / "scripts" / "install-deps"), MISSING], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **kwargs)


def test_waits_for_a_busy_package_manager_then_installs(system):
    env, holder, lock, calls = system
    proc = install(dict(env, INSTALL_WAIT="120"))
    time.sleep(3)
    assert proc.poll() is None and not calls.exists()
    released = time.time()
    holder.kill()
    holder.wait()
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, "")
    waiting = [line for line in out.splitlines() if "wait" in line]
    assert len(waiting) == 1, out
    assert str(lock) in waiting[0] and "process %d (python3)" % holder.pid in waiting[0]
    ran = [line.split(" ", 1) for line in calls.read_text().splitlines()]
    assert [args.split()[0] for _, args in ran] == ["update", "install"]
    assert MISSING in ran[1][1]
    assert all(float(when) >= released for when, _ in ran)


def test_gives_up_past_the_bound_naming_the_holder(system):
    env, holder, lock, calls = system
    start = time.monotonic()
    proc = install(dict(env, INSTALL_WAIT="2"))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert time.monotonic() - start < 30
    [line] = err.splitlines()
    assert str(lock) in line and "process %d (python3)" % holder.pid in line, line
    assert MISSING in line
    assert not calls.exists()
