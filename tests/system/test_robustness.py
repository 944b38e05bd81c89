"""Hostile environments, memory checking and static analysis.

The programs examine no result and always exit 0.  With standard output a
pipe whose reader has gone, the platform's default applies: the write
raises SIGPIPE and its default action ends the process, silently; a caller
that ignores SIGPIPE gets exit status 0 instead.
"""
import fcntl
import os
import signal
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from support.builds import EXPECTED, ROOT, TARGETS, get_variant, shared_base


# name: how to set the environment up, and what status to expect.  "shell"
# wraps the program in sh -c; "stdout" says how output is collected (None
# where it cannot be written); "broken" is a pipe whose reader is gone.
ENVIRONMENTS = {
    "arguments given": dict(args=["-v", "--help", "two words", ""]),
    "stdin closed": dict(shell='exec "$@" <&-'),
    "stdin at end of file": dict(),
    "stdout a file": dict(stdout="file"),
    "stdout a pipe": dict(),
    "stdout closed": dict(shell='exec "$@" >&-', stdout=None),
    "stdout /dev/full": dict(shell='exec "$@" >/dev/full', stdout=None),
    "comma locale": dict(locale=True),
    "reader gone": dict(stdout="broken", status=-signal.SIGPIPE),
    "reader gone, SIGPIPE ignored": dict(stdout="broken",
                                         shell='trap "" PIPE; exec "$@"'),
}


@pytest.fixture(scope="session")
def comma_locale(tmp_path_factory):
    """A German locale compiled into a private folder: its decimal
    separator is a comma.  Compiled once for the session: the first worker
    to ask makes it, under a lock, in the base folder the workers share."""
    base = shared_base(tmp_path_factory)
    folder = base / "locale"
    with open(base / "locale.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not folder.is_dir():
            staged = Path(tempfile.mkdtemp(prefix="locale.", dir=base))
            subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                            str(staged / "de_DE.UTF-8")], check=True, capture_output=True)
            staged.rename(folder)
    env = dict(os.environ, LOCPATH=str(folder), LC_ALL="de_DE.UTF-8",
               LANG="de_DE.UTF-8")
    # The locale bites where a program asks for it.
    shown = subprocess.run(["/usr/bin/printf", "%f", "3.14159"], env=env,
                           capture_output=True, text=True).stdout
    assert shown == "3,141590"
    return env


def run_case(variant, program, name, setup, env, folder):
    argv = variant.emu + [str(variant.path(program))] + setup.get("args", [])
    if "shell" in setup:
        argv = ["sh", "-c", setup["shell"], "sh"] + argv
    mode = setup.get("stdout", "pipe")
    outfile = folder / ("%r-%s-%s.out" % (variant, program, name.replace(" ", "_")))
    if mode == "pipe":
        stdout = subprocess.PIPE
    elif mode == "file":
        stdout = open(outfile, "wb")
    elif mode == "broken":
        read_end, stdout = os.pipe()
        os.close(read_end)
    else:
        stdout = None if "shell" in setup else subprocess.DEVNULL
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.PIPE, env=env)
    if mode == "file":
        stdout.close()
    elif mode == "broken":
        os.close(stdout)
    out, err = proc.communicate(timeout=60)
    if mode == "file":
        out = outfile.read_bytes()
    return proc.returncode, out if mode in ("pipe", "file") else None, err


@pytest.fixture(scope="session")
def environment_results(any_build, comma_locale, tmp_path_factory):
    """Every case of both programs of one build, run at once: undula spends
    a second asleep in each."""
    folder = tmp_path_factory.mktemp("environments")
    jobs = {}
    with ThreadPoolExecutor(max_workers=len(EXPECTED) * len(ENVIRONMENTS)) as pool:
        for program in EXPECTED:
            for name, setup in ENVIRONMENTS.items():
                env = comma_locale if setup.get("locale") else os.environ
                jobs[program, name] = pool.submit(
                    run_case, any_build, program, name, setup, env, folder)
    return {key: job.result() for key, job in jobs.items()}


@pytest.mark.parametrize("name", list(ENVIRONMENTS))
@pytest.mark.parametrize("program", list(EXPECTED))
def test_environment(environment_results, program, name):
    status, out, err = environment_results[program, name]
    assert status == ENVIRONMENTS[name].get("status", 0)
    assert err == b""
    if out is not None:
        assert out == EXPECTED[program]


@pytest.fixture
def host():
    if "host" not in TARGETS:
        pytest.skip("the host build is not under test")
    return get_variant("host")


@pytest.mark.parametrize("program", list(EXPECTED))
def test_valgrind_memcheck_finds_no_error(host, program):
    proc = subprocess.run(
        ["valgrind", "--error-exitcode=99", "--leak-check=full",
         "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
         str(host.path(program))],
        capture_output=True, timeout=120)
    report = proc.stderr.decode()
    assert proc.returncode == 0, report
    assert "ERROR SUMMARY: 0 errors" in report
    assert proc.stdout == EXPECTED[program]


# For each allocation from main on: the library the immediate caller of the
# allocator lives in, and the program's innermost function on the stack.
HEAP_SCRIPT = r'''
python
import gdb
class Alloc(gdb.Breakpoint):
    def stop(self):
        frame = gdb.newest_frame().older()
        caller = gdb.solib_name(frame.pc()) or "program"
        own = None
        while frame is not None and own is None:
            if gdb.solib_name(frame.pc()) is None:
                own = frame.name()
            frame = frame.older()
        print("alloc %s caller=%s program_frame=%s"
              % (self.location, caller.rsplit("/", 1)[-1], own))
        return False
for fn in ("malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign"):
    Alloc(fn, internal=True)
end
continue
'''


@pytest.mark.parametrize("program,origins", [
    ("undula", {"main"}),
    ("ordino", {"BubbleSort"}),
])
def test_heap_allocations_are_the_librarys_own(host, tmp_path, program, origins):
    proc = host.debug(program, HEAP_SCRIPT, tmp_path)
    allocs = [line.split() for line in proc.stdout.splitlines()
              if line.startswith("alloc ")]
    # The one block is standard output's buffer, made by the stream's first
    # write: the allocator is called from the C library, never from the
    # programs' code.
    assert len(allocs) == 1, proc.stdout + proc.stderr
    _, fn, caller, frame = allocs[0]
    assert caller.startswith("caller=libc.so"), allocs
    assert frame.split("=")[1] in origins, allocs


def test_static_analysis_is_clean():
    proc = subprocess.run([str(ROOT / "scripts" / "lint")], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
