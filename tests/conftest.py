"""Shared set-up of the system tests.

BUILDS names the builds under test, each a variant and a configuration
("armel:Debug"; make test sets it); for each, "make vars" says where
its build output is and how to run it.
"""
import contextlib
import functools
import http.server
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

# The tests' own tools, beside them.
sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))

import reference  # noqa: E402
from front import UNPARSED, proc, variants  # noqa: E402
from own_sockets import processes_naming  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILDS = os.environ.get("BUILDS", "armel:Debug").split()
TARGETS = sorted({b.split(":")[0] for b in BUILDS})
BOARD_TARGETS = [t for t in variants.with_board() if t in TARGETS]
# What each program prints, whole.
EXPECTED = {p: variants.expected(p) for p in variants.PROGRAMS}
BOTH = EXPECTED["undula"] + EXPECTED["ordino"]
# A boot takes some seconds, more while the rest of the suite runs.
TIMEOUT = 300
REFERENCE = dict(line.split("=", 1) for line in subprocess.run(
    ["make", "-s", "--no-print-directory", "vars"], cwd=ROOT, capture_output=True, text=True,
    check=True).stdout.splitlines())["REFERENCE"]


class Variant:
    """One build: a variant (name) in a configuration (config)."""

    def __init__(self, name, config="Debug"):
        self.name = name
        self.config = config
        out = subprocess.run(
            ["make", "-s", "--no-print-directory", "vars", "TARGET=" + name,
             "CONFIG=" + config],
            cwd=ROOT, capture_output=True, text=True, check=True).stdout
        env = dict(line.split("=", 1) for line in out.splitlines())
        self.settings = env
        self.out = env["OUT"]
        self.emu_command = env["EMU"]
        self.emu = shlex.split(self.emu_command)
        self.gdb = env["GDB"]
        self.sysroot = env["SYSROOT"]
        # "EM_ARM 32 little", or "native" for the host's own.
        self.elf_machine = env["ELF_MACHINE"].split()
        order = sys.byteorder if self.elf_machine == ["native"] else self.elf_machine[-1]
        self.byteorder = reference.ORDER[order]

    @property
    def debug_build(self):
        return self.config == "Debug"

    def __repr__(self):
        return build_id("%s:%s" % (self.name, self.config))

    def path(self, program, name=None):
        """Path of a build output of a program."""
        return ROOT / program / self.out / (name or program)

    def run(self, argv, **kwargs):
        """Run a built program (on the emulator where there is one)."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("timeout", 60)
        return subprocess.run(self.emu + [str(a) for a in argv], **kwargs)

    def debug_env(self):
        """Environment for the launcher scripts."""
        return dict(os.environ, EMU=self.emu_command, GDB=self.gdb,
                    SYSROOT=self.sysroot)

    def debug(self, program, script, tmp_path, timeout=60):
        """Run a gdb script against a program through the project's
        launcher; the program is stopped at main when the script starts."""
        gdb_script = tmp_path / ("%s-%s.gdb" % (self.name, program))
        gdb_script.write_text(script)
        return subprocess.run(
            ["/usr/bin/python3", "-m", "front.gdb.session", str(self.path(program)),
             "-batch", "-x", str(gdb_script)],
            capture_output=True, text=True, timeout=timeout, cwd=ROOT,
            env=self.debug_env())


_variants = {}


def get_variant(name, config="Debug"):
    if (name, config) not in _variants:
        _variants[name, config] = Variant(name, config)
    return _variants[name, config]


def build_id(build):
    if not isinstance(build, str):
        # pytest asks for the id of its placeholder when no build fits.
        return None
    name, config = build.split(":")
    return name if config == "Debug" else "%s-%s" % (name, config)


@pytest.fixture(scope="session", params=BUILDS, ids=build_id)
def any_build(request):
    """Every build under test, Release ones too."""
    return get_variant(*request.param.split(":"))


@pytest.fixture(scope="session", params=[b for b in BUILDS if b.endswith(":Debug")],
                ids=build_id)
def variant(request):
    """Every Debug build under test: what only a debug build shows."""
    return get_variant(*request.param.split(":"))


@pytest.fixture(scope="session")
def reference_build():
    """The reference build, for the tests that are about it alone."""
    if REFERENCE + ":Debug" not in BUILDS:
        pytest.skip("the reference build is not under test")
    return get_variant(REFERENCE)


# Tests that share an expensive fixture of one build run in one worker, so
# that the fixture is made once.
SHARED_FIXTURES = ("live_buffers", "environment_results")


# Modules whose tests boot a board, run the dispatcher or build copies and
# packages: make test-quick leaves them out.
SLOW = ("test_board", "test_ssh", "test_lava", "test_lava_lab", "test_deb", "test_reproducible",
        "test_paths")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.module.__name__ in SLOW or "board" in item.name:
            item.add_marker(pytest.mark.slow)
        shared = [f for f in SHARED_FIXTURES if f in item.fixturenames]
        if shared and hasattr(item, "callspec"):
            build = item.callspec.params.get("any_build", "")
            item.add_marker(pytest.mark.xdist_group(shared[0] + "-" + build))


# The board's fetched parts and images, made by make test's build step,
# stay as they are while the suite runs: a test that sees them rebuilt
# could boot a board other tests are rebuilding.  Checked around the whole
# session, in the controlling process.
BOARD_FILES = ("KERNEL", "DTB", "GDBSERVER", "INITRD")


def board_times():
    times = {}
    for build in BUILDS:
        settings = get_variant(*build.split(":")).settings
        if settings["BOARD_ARCH"]:
            for key in BOARD_FILES:
                path = ROOT / settings[key]
                times[path] = path.stat().st_mtime_ns if path.exists() else None
    return times


def pytest_sessionstart(session):
    if not hasattr(session.config, "workerinput"):
        session.config.board_times = board_times()


def pytest_sessionfinish(session, exitstatus):
    before = getattr(session.config, "board_times", None)
    if before is None or hasattr(session.config, "workerinput"):
        return
    after = board_times()
    touched = sorted(str(p.relative_to(ROOT)) for p in before if before[p] != after[p])
    if touched:
        sys.stderr.write("\nrebuilt or fetched again during the tests: %s\n"
                         % " ".join(touched))
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def file_server(folder):
    """folder served over http on 127.0.0.1, as a lab's file server serves
    it; its base URL."""
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def make(target, *args, env=None, **kwargs):
    return subprocess.run(["make", "-s", "--no-print-directory", "TARGET=" + target, *args],
                          capture_output=True, timeout=TIMEOUT, cwd=ROOT,
                          env=env or os.environ, **kwargs)


# The room the front end's private folders need below TMPDIR for their
# sockets (ssh's control socket the most); with less they go to /tmp,
# where a test looking below its own TMPDIR would not see them.
ROOM = len("/ssh.XXXXXXXX/mux") + 21


@pytest.fixture
def private(tmp_path):
    """TMPDIR of the test's own, to see what a session leaves behind: below
    the test's folder, or in /tmp where the front end would not use that
    (the suite's TMPDIR too long, or one it leaves for /tmp)."""
    folder = tmp_path / "tmp"
    if len(os.fsencode(str(folder))) + ROOM <= proc.SOCKET_PATH_MAX and \
            not UNPARSED.search(str(folder)):
        folder.mkdir()
        yield folder
        return
    folder = Path(tempfile.mkdtemp(prefix="t.", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def leftovers(private):
    """Processes that name the private folder, and what is left in it."""
    return processes_naming(str(private)), sorted(p.name for p in private.iterdir())


def copy_sources(folder, names):
    """Copies these files and folders of the checkout into folder, each at
    its own path there."""
    for name in names:
        source, dest = ROOT / name, folder / name
        dest.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, dest, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(source, dest)


def closed_port():
    """A port of 127.0.0.1 nothing listens on: one just given up."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
