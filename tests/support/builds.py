"""The builds under test and what the tests do with them.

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
import threading
from pathlib import Path

from front import variants
from front.context import facts
from support import reference
from support.own_sockets import processes_naming

ROOT = Path(__file__).resolve().parents[2]
BUILDS = os.environ.get("BUILDS", "armel:Debug").split()
TARGETS = sorted({b.split(":")[0] for b in BUILDS})
BOARD_TARGETS = [t for t in variants.with_board() if t in TARGETS]
# What each program prints, whole.
EXPECTED = {p: variants.expected(p) for p in variants.PROGRAMS}
BOTH = EXPECTED["undula"] + EXPECTED["ordino"]
# A boot takes some seconds, more while the rest of the suite runs.
TIMEOUT = 300


def make_vars(*settings, env=None, cwd=ROOT, **kwargs):
    """The build's facts as make vars prints them, read as the front end
    reads them."""
    return facts(subprocess.run(["make", "-s", "--no-print-directory", "vars", *settings],
                                cwd=cwd, env=env, capture_output=True, text=True, check=True,
                                **kwargs).stdout)


REFERENCE = make_vars()["REFERENCE"]


class Variant:
    """One build: a variant (name) in a configuration (config)."""

    def __init__(self, name, config="Debug", settings=None):
        self.name = name
        self.config = config
        env = settings or make_vars("TARGET=" + name, "CONFIG=" + config)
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


def shared_base(tmp_path_factory):
    """The session's base folder, which its workers share: above each
    worker's own under pytest-xdist."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


_variants = {}


def get_variant(name, config="Debug"):
    if (name, config) not in _variants:
        _variants[name, config] = Variant(name, config)
    return _variants[name, config]


def known_variants(settings):
    """Variants whose make vars another process read: build -> facts."""
    for build, facts in settings.items():
        name, config = build.split(":")
        if (name, config) not in _variants:
            _variants[name, config] = Variant(name, config, facts)


def get_variants(builds):
    """The variants of these builds ("armel:Debug"), each one's make vars
    read side by side with the others'."""
    from concurrent.futures import ThreadPoolExecutor
    pairs = [build.split(":") for build in builds]
    with ThreadPoolExecutor(max_workers=max(1, len(pairs))) as pool:
        return list(pool.map(lambda pair: get_variant(*pair), pairs))


def build_id(build):
    if not isinstance(build, str):
        # pytest asks for the id of its placeholder when no build fits.
        return None
    name, config = build.split(":")
    return name if config == "Debug" else "%s-%s" % (name, config)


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


def make(target, *args, env=None, cwd=ROOT, **kwargs):
    return subprocess.run(["make", "-s", "--no-print-directory", "TARGET=" + target, *args],
                          capture_output=True, timeout=TIMEOUT, cwd=cwd,
                          env=env or os.environ, **kwargs)


# The room the front end's private folders need below TMPDIR for their
# sockets (ssh's control socket the most); with less they go to /tmp,
# where a test looking below its own TMPDIR would not see them.
ROOM = len("/ssh.XXXXXXXX/mux") + 21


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


def built_copy(folder, target="armel"):
    """A copy of the checkout in folder, its programs and board image built
    (from the user's fetched parts), for a test of what a command writes
    into the build folder by default: the user's build output stays as it
    was."""
    copy_sources(folder, BOARD_SOURCES)
    done = make(target, "all", "board-image", cwd=folder)
    assert done.returncode == 0, done.stderr.decode()
    return folder


def closed_port():
    """A port of 127.0.0.1 nothing listens on: one just given up."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What a copy of the project needs to build and run the programs: the
# tests whose commands write into the build output (plot, profile, the
# compile database) run in such a copy of their own, never in the user's.
SOURCES = ["Makefile", "configs", "targets", "front", "scripts/install-deps", "undula/undula.cpp",
           "ordino/ordino.cpp", "undula/expected.txt", "ordino/expected.txt"]
# What a copy of the project needs to build and boot the board.
BOARD_SOURCES = ["Makefile", "configs", "targets", "scripts", "front", "board/init.cpp",
                 "board/fetch", "board/keys", "undula/undula.cpp",
                 "ordino/ordino.cpp", "undula/expected.txt", "ordino/expected.txt"]
