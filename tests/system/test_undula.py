"""System tests of the delivered undula program."""
import struct
import subprocess
import time

import pytest

from support import reference
from support.builds import ROOT

BUFFERS = ["data1", "data2", "results1", "results2"]


def test_output_arrives_after_the_sleep_and_exit_is_zero(any_build):
    start = time.monotonic()
    proc = subprocess.Popen(any_build.emu + [str(any_build.path("undula")), "ignored", "args"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    first = proc.stdout.read(1)
    arrived = time.monotonic() - start
    rest = proc.stdout.read()
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 0
    assert first + rest == b"Value of PI is: 3.141590\n"
    assert err == b""
    # Written to a pipe, the line waits in the buffer until the explicit
    # flush that follows the one-second sleep.
    assert arrived >= 0.95


@pytest.fixture(scope="session")
def live_buffers(any_build, tmp_path_factory):
    """The four buffers and count, read from the running program once both
    sine passes are done (at its call of sleep), and the target's byte
    order as the dump names it."""
    tmp = tmp_path_factory.mktemp(repr(any_build))
    proc = subprocess.run(["/usr/bin/python3", "-m", "front.gdb.plot", "--dump",
                           str(any_build.path("undula")), str(tmp)],
                          capture_output=True, text=True, timeout=60,
                          cwd=ROOT, env=any_build.debug_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    order = reference.ORDER[(tmp / "byteorder").read_text().strip()]
    assert order == any_build.byteorder
    found = {name: (tmp / (name + ".bin")).read_bytes() for name in BUFFERS + ["count"]}
    return order, found


@pytest.mark.parametrize("name", BUFFERS)
def test_buffers_bit_exact_against_reference(live_buffers, name):
    order, found = live_buffers
    expected = reference.bits(reference.buffers()[name], order)
    got = found[name]
    assert len(got) == 4096
    if got != expected:
        e = struct.unpack(order + "1024I", expected)
        g = struct.unpack(order + "1024I", got)
        bad = [i for i in range(1024) if e[i] != g[i]]
        pytest.fail("%s differs at %d indices, first %d: %08x != %08x"
                    % (name, len(bad), bad[0], g[bad[0]], e[bad[0]]))


def test_count_ends_at_1024(live_buffers):
    order, found = live_buffers
    assert struct.unpack(order + "I", found["count"]) == (1024,)
