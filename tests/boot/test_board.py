"""The programs on the emulated ARM board, under Debian's ARMv7 kernel, and
debugged there through gdbserver on a serial line."""
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import types

import pytest

from support.builds import (BOARD_SOURCES, BOARD_TARGETS, BOTH, BUILDS, EXPECTED, ROOT, TARGETS,
                            TIMEOUT, built_copy, copy_sources, get_variant, leftovers, make)
from support.own_sockets import listeners
from support.terminal import CTRL_C, Terminal
from support.debugging import LISTENERS, check_waves_csv, interrupted_session


@pytest.mark.parametrize("target", BOARD_TARGETS)
def test_run_on_board_output_statuses_and_kernel(target, private, tmp_path):
    log = tmp_path / "console.log"
    seen = {"emulator": False, "tcp": 0}
    done = threading.Event()

    def watch():
        # While the board runs: an emulator of this run, and no TCP port.
        while not done.is_set():
            processes, tcp, _ = listeners(str(private))
            if processes:
                seen["emulator"] = True
                seen["tcp"] += tcp
            time.sleep(0.2)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        proc = make(target, "run", "ON=board",
                    env=dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(log)))
    finally:
        done.set()
        watcher.join()
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == BOTH
    assert proc.stderr == b""
    assert seen == {"emulator": True, "tcp": 0}
    console = log.read_text(errors="replace")
    assert re.search(r"Linux version \S+-armmp ", console), console[:2000]
    # Cortex-A9: implementer 0x41, part 0xc09.
    assert re.search(r"CPU: ARMv7 Processor \[410fc09\w\]", console), console[:2000]
    assert leftovers(private) == ([], [])


def test_program_chooses_what_runs_on_the_board(reference_build, private, tmp_path):
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    proc = make("armel", "run", "ON=board", "PROGRAM=ordino", env=env)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, EXPECTED["ordino"], b"")
    assert leftovers(private) == ([], [])


def test_make_run_keeps_to_the_board_timeout_given(reference_build, private, tmp_path):
    # No kernel is up within a second: the run stops at the timeout given.
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    start = time.monotonic()
    proc = make("armel", "run", "ON=board", "BOARD_TIMEOUT=1", env=env, text=True)
    elapsed = time.monotonic() - start
    assert proc.returncode != 0
    assert "board: no power-off within BOARD_TIMEOUT=1 s" in proc.stderr, proc.stderr
    assert elapsed < 60
    assert leftovers(private) == ([], [])


# make plot writes into the build folder: a copy's of the test's own.
@pytest.mark.parametrize("target", BOARD_TARGETS)
def test_plot_reads_buffers_through_gdbserver_bit_exact(target, private, tmp_path):
    copy = tmp_path / "copy"
    copy_sources(copy, BOARD_SOURCES)
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    proc = make(target, "plot", "ON=board", env=env, cwd=copy)
    assert proc.returncode == 0, (proc.stdout + proc.stderr).decode()
    check_waves_csv(copy / "undula" / get_variant(target).out / "waves.csv")
    assert "Remote debugging using /dev/ttyAMA1" in (tmp_path / "console.log").read_text()
    assert leftovers(private) == ([], [])


SESSION_CHECKS = """info macro ARRAYSIZE
break SelectionSort
continue
print a[0]@array_size
""" + LISTENERS + "kill\n"


@pytest.mark.parametrize("target", BOARD_TARGETS)
def test_debug_session_on_board(target, private, tmp_path):
    script = tmp_path / "session.gdb"
    script.write_text(SESSION_CHECKS)
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    proc = make(target, "debug", "ON=board", "PROGRAM=ordino",
                "GDBFLAGS=-batch -x %s" % script, env=env, text=True)
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr
    assert "main () at ordino/ordino.cpp:" in out
    assert "#define ARRAYSIZE 8\n" in out
    # The bubble sort has run on the board; the selection sort's copy is
    # still unsorted.
    assert "$1 = {8, 6, 10, 3, 1, 2, 5, 4}\n" in out
    # What the program printed until it was killed came to the terminal
    # as it ran, as on the user-mode emulator, and nothing of the kernel's;
    # the console log keeps the kernel's.
    bubble = EXPECTED["ordino"].decode().split("Starting Selection")[0]
    assert proc.stderr == bubble
    console = (tmp_path / "console.log").read_text(errors="replace")
    assert "Linux version" in console and "Remote debugging using" in console
    # The emulator and gdb name the socket; the emulator's only listener is
    # the socket, in a folder of 0700.
    assert "processes=2 tcp_listeners=0 unix_listeners=1 folder_modes=['0o700']" in out
    assert leftovers(private) == ([], [])


def test_remote_attaches_to_a_board_gdbserver(reference_build, private, tmp_path):
    # The board serves gdbserver on its socket, as a real board would on
    # its port; make debug REMOTE= attaches to it.
    settings = reference_build.settings
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"),
               KERNEL=settings["KERNEL"], DTB=settings["DTB"], INITRD=settings["INITRD"])
    env["BOARD_DIR"] = str(tmp_path)
    server = subprocess.Popen(["/usr/bin/python3", "-m", "front.places", "board", "debug",
                               str(reference_build.path("undula"))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=env, cwd=ROOT)
    try:
        sock = server.stdout.readline().strip()
        assert sock.endswith("gdb.sock"), sock
        script = tmp_path / "remote.gdb"
        script.write_text("break sleep\ncontinue\nprint results2[768]\nprint count\n"
                          "info sharedlibrary\nkill\n")
        proc = make("armel", "debug", "PROGRAM=undula", "REMOTE=" + sock,
                    "GDBFLAGS=-batch -x %s" % script, text=True)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "main () at undula/undula.cpp:" in proc.stdout
        assert "$1 = 1\n$2 = 1024\n" in proc.stdout
        assert "/usr/arm-linux-gnueabi/lib/libm.so.6" in proc.stdout
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    assert leftovers(private) == ([], [])


@pytest.fixture(scope="module")
def fixture_image(tmp_path_factory):
    """A board image whose /bin holds the fixture under each of its names,
    beside ordino."""
    if "armel" not in TARGETS:
        pytest.skip("the reference build is not under test")
    settings = get_variant("armel").settings
    folder = tmp_path_factory.mktemp("fixture")
    binary = folder / "fixture"
    subprocess.run(settings["CXX"].split() + settings["ARCHFLAGS"].split() +
                   ["-static", "-o", str(binary), str(ROOT / "tests" / "board_fixture.cpp")],
                   check=True)
    programs = []
    for name in ("fails", "aborts", "hangs", "reads", "powersoff"):
        shutil.copy(binary, folder / name)
        programs.append(str(folder / name))
    image = folder / "initramfs.cpio"
    gdbserver = ROOT / settings["GDBSERVER"]
    subprocess.run(["/usr/bin/python3", "-m", "front.board.image", str(image), settings["SYSROOT"],
                    str(ROOT / settings["BOARD_DIR"] / "init"), str(gdbserver),
                    str(get_variant("armel").path("ordino"))] + programs, check=True)
    env = dict(os.environ, KERNEL=str(ROOT / settings["KERNEL"]),
               DTB=str(ROOT / settings["DTB"]), INITRD=str(image))
    return types.SimpleNamespace(env=env, folder=folder)


@pytest.mark.parametrize("names,timeout,status,stdout,message", [
    ("fails ordino", "", 1, EXPECTED["ordino"], "board: fails exited with status 3\n"),
    ("ordino aborts", "", 1, EXPECTED["ordino"],
     "board: aborts was killed by signal 6 (SIGABRT)\n"),
    # Standard input is at its end at once: nothing waits for a terminal.
    ("reads ordino", "60", 0, b"read 0 bytes\n" + EXPECTED["ordino"], ""),
    # The board goes down before a status is reported: a failure, whatever
    # came out before; the programs after it never ran.
    ("ordino powersoff fails", "", 1, EXPECTED["ordino"],
     "board: powersoff reported no exit status; last lines of "),
    # A short bound, past the kernel's start even on a loaded machine.
    ("hangs", "8", 1, b"", "board: no power-off within BOARD_TIMEOUT=8 s, the emulator "
                           "is stopped; last lines of "),
])
def test_faults_are_reported_and_nothing_is_left(fixture_image, private, tmp_path, names,
                                                 timeout, status, stdout, message):
    log = tmp_path / "console.log"
    env = dict(fixture_image.env, TMPDIR=str(private), BOARD_LOG=str(log), BOARD_TIMEOUT=timeout)
    start = time.monotonic()
    env["BOARD_DIR"] = str(tmp_path)
    proc = subprocess.run(["/usr/bin/python3", "-m", "front.places", "board", "run"] +
                          names.split(), capture_output=True, env=env, timeout=TIMEOUT)
    elapsed = time.monotonic() - start
    assert proc.returncode == status, proc.stderr
    assert proc.stdout == stdout
    err = proc.stderr.decode()
    assert err.startswith(message) if status else err == "", err
    if status:
        # The run's own console log is named, last.
        assert err.endswith("board: the console log of this session is %s\n" % log), err
        assert "Run /init as init process" in log.read_text(errors="replace")
    if "BOARD_TIMEOUT" in message:
        # The console's last lines follow: the kernel had started init.
        assert "Run /init as init process" in err or "uart-pl011" in err, err
    if timeout:
        # The board's own timeout, not a default: a boot takes seconds.
        assert elapsed < float(timeout) + 60
    if "BOARD_TIMEOUT" in message:
        # Stopped at the bound, not before.
        assert elapsed >= float(timeout)
    assert leftovers(private) == ([], [])


def whole_boot(console):
    """Whether a console log is one boot, whole: one kernel, its messages
    in the order of their times, to the power-off."""
    times = [float(t) for t in re.findall(r"^\[ *(\d+\.\d+)\]", console, re.M)]
    return (len(re.findall(r"Linux version \S+-armmp ", console)) == 1 and "\0" not in console
            and times == sorted(times) and console.rstrip().endswith("reboot: Power down"))


def test_two_runs_of_one_build_at_once(reference_build, private, tmp_path):
    # The second starts once the first's kernel writes to its console.
    # Each shows its own console log (V=1), whole; the build folder's is
    # then one whole boot too: a copy's of the test's own.
    copy = built_copy(tmp_path / "copy")
    board_dir = copy / reference_build.settings["BOARD_DIR"]
    env = dict(os.environ, TMPDIR=str(private))

    def start():
        return subprocess.Popen(["make", "-s", "--no-print-directory", "run", "ON=board",
                                 "V=1"], cwd=copy, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def written_since(t):
        return [p for p in board_dir.glob("console*.log")
                if p.stat().st_mtime >= t and p.stat().st_size > 0]
    began = time.time()
    procs = [start()]
    deadline = time.monotonic() + 60
    while not written_since(began) and time.monotonic() < deadline:
        time.sleep(0.02)
    procs.append(start())
    for proc in procs:
        out, err = proc.communicate(timeout=TIMEOUT)
        console = err.decode(errors="replace")
        assert (proc.returncode, out) == (0, BOTH), console[-2000:]
        assert whole_boot(console), console
    assert whole_boot((board_dir / "console.log").read_text(errors="replace"))
    assert sorted(board_dir.glob("console.*.log")) == []
    assert leftovers(private) == ([], [])


def test_interrupted_make_leaves_nothing_running(reference_build, private, tmp_path):
    # A log of its own: the build folder's is another test's.
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    term = Terminal(["make", "-s", "--no-print-directory", "run", "ON=board"], ROOT, env)
    try:
        deadline = time.monotonic() + 60
        while not leftovers(private)[0] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert leftovers(private)[0], "the board never started"
        term.send(CTRL_C)
        status = term.wait()
    finally:
        term.close()
    # Stopped, and failed as a shell says it: 130.
    assert status == -signal.SIGINT, term.text
    assert "Traceback" not in term.text
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("mode", ["run", "debug"])
def test_emulator_goes_with_a_killed_board_driver(fixture_image, private, tmp_path, mode):
    # kill -9 leaves the driver no time to clean up; the emulator goes
    # with it all the same.
    env = dict(fixture_image.env, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"),
               BOARD_TIMEOUT="120")
    # run takes a name in the board's /bin, serve a program's path.
    program = "hangs" if mode == "run" else str(fixture_image.folder / "hangs")
    env["BOARD_DIR"] = str(tmp_path)
    driver = subprocess.Popen(["/usr/bin/python3", "-m", "front.places", "board", mode, program],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        if mode == "debug":
            assert driver.stdout.readline().endswith(b"gdb.sock\n")
        deadline = time.monotonic() + 60
        while not leftovers(private)[0] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert leftovers(private)[0], "the board never started"
        driver.kill()
        driver.wait(timeout=60)
        deadline = time.monotonic() + 10
        while leftovers(private)[0] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert leftovers(private)[0] == []
    finally:
        driver.kill()
        for pid in leftovers(private)[0]:
            os.kill(int(pid), signal.SIGKILL)


@pytest.mark.parametrize("how", ["ON=board", "REMOTE"])
def test_ctrl_c_in_a_debug_session_at_a_terminal(reference_build, private, tmp_path, how):
    # The board's gdbserver acts on gdb's interrupt itself, served by make
    # debug ON=board or on a socket that REMOTE names.
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    server = None
    if how == "REMOTE":
        settings = reference_build.settings
        server = subprocess.Popen(["/usr/bin/python3", "-m", "front.places", "board", "debug",
                                   str(reference_build.path("undula"))],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  cwd=ROOT, env=dict(env, BOARD_DIR=str(tmp_path),
                                                     KERNEL=settings["KERNEL"],
                                                     DTB=settings["DTB"],
                                                     INITRD=settings["INITRD"]))
        how = "REMOTE=" + server.stdout.readline().strip()
    try:
        status, shown, interrupted = interrupted_session(
            ["make", "-s", "debug", "PROGRAM=undula", how], env)
    finally:
        if server is not None:
            server.stdin.close()
            server.wait(timeout=60)
    # On the board the sleep goes on after each interrupt.
    assert (status, interrupted) == (0, 2), shown
    assert "make:" not in shown, shown
    assert leftovers(private) == ([], [])


BOARD_BUILDS = [b for b in BUILDS if b.split(":")[0] in BOARD_TARGETS]


@pytest.mark.parametrize("build", BOARD_BUILDS)
def test_build_step_left_the_board_up_to_date(build):
    # Nothing the suite boots is rebuilt under the feet of the tests.
    target, config = build.split(":")
    settings = get_variant(target, config).settings
    files = [settings[k] for k in ("INITRD", "KERNEL", "DTB", "GDBSERVER")]
    proc = subprocess.run(["make", "-q", "TARGET=" + target, "CONFIG=" + config, *files],
                          cwd=ROOT, capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, "out of date after the build step: " + " ".join(files)


@pytest.mark.parametrize("part,keys", [
    ("kernel", ("KERNEL", "DTB")),
    ("gdbserver", ("GDBSERVER",)),
])
def test_fetches_at_once_of_a_cached_part_change_nothing(reference_build, part, keys):
    settings = reference_build.settings
    files = [ROOT / settings[k] for k in keys]
    before = [(f.stat().st_ino, f.stat().st_mtime_ns) for f in files]
    cache = ROOT / settings["KERNEL"].rsplit("/kernel/", 1)[0]
    argv = [str(ROOT / "board" / "fetch"), part, str(cache)]
    if part == "gdbserver":
        argv.append(settings["BOARD_ARCH"])
    procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
             for _ in range(3)]
    outputs = [p.communicate(timeout=TIMEOUT)[0] for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0], outputs
    assert [(f.stat().st_ino, f.stat().st_mtime_ns) for f in files] == before


@pytest.mark.parametrize("changed", [
    # Only the image is rebuilt: the makes write it at the same moment.
    ["front/board/image.py"],
    # The init and the programs are rebuilt first.
    ["board/init.cpp", "undula/undula.cpp", "ordino/ordino.cpp"],
])
def test_makes_rebuilding_one_image_at_once_all_succeed(reference_build, private, tmp_path,
                                                        changed):
    copy = tmp_path / "project"
    copy_sources(copy, BOARD_SOURCES)
    cache = ROOT / reference_build.settings["KERNEL"].rsplit("/kernel/", 1)[0]
    argv = ["make", "-s", "--no-print-directory", "TARGET=armel", "BOARD_CACHE=%s" % cache]
    subprocess.run(argv + ["board-image"], cwd=copy, check=True, capture_output=True,
                   timeout=TIMEOUT)
    for name in changed:
        os.utime(copy / name)
    procs = [subprocess.Popen(argv + ["board-image"], cwd=copy, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT) for _ in range(4)]
    outputs = [p.communicate(timeout=TIMEOUT)[0].decode() for p in procs]
    assert [p.returncode for p in procs] == [0] * 4, outputs
    assert sorted(copy.glob("*/Debug/*.tmp")) == []
    # The image is whole: the board boots it and runs both programs.
    proc = subprocess.run(argv + ["run", "ON=board"], cwd=copy, capture_output=True,
                          timeout=TIMEOUT, env=dict(os.environ, TMPDIR=str(private)))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, BOTH, b"")
