"""The emulated board served over ssh, and ON=ssh against it as against a
board of the user's: run, faults, refusals, debug and plot."""
import contextlib
import hashlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from front.proc import free_port
from support.builds import (BOARD_TARGETS, BOTH, EXPECTED, ROOT, SOURCES, TARGETS, TIMEOUT,
                            built_copy, closed_port, copy_sources, get_variant, make)
from support.own_sockets import processes_naming, tcp_addresses
from support.served import Served, serve, settings_of
from support.terminal import CTRL_C, Terminal
from support.debugging import LISTENERS, check_waves_csv, interrupted_session

LOADERS = {"armel": "/lib/ld-linux.so.3", "armhf": "/lib/ld-linux-armhf.so.3"}
# Seconds a session over ssh takes at most, on a loaded machine too.
BOUND = 60


@pytest.fixture(scope="session")
def served(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp("served-" + request.param)
    board = Served(request.param, folder)
    yield board
    board.close()


def on_boards(board, targets=BOARD_TARGETS):
    """The served boards of a test: for each target, the one numbered board.
    The tests of one board run in one worker, which boots it once; they
    are spread over boards of about fifteen seconds' tests each (on an idle
    machine), the longest (a profile, a board left without gdbserver or
    without room, a Ctrl-C in a session) each on one of its own."""
    # BOARD_TARGETS' own strings: pytest keeps a session fixture's value
    # for the next test only when its parameter is the same object, and
    # would boot the board again for an equal string.
    return [pytest.param(t, marks=pytest.mark.xdist_group("served-%s-%d" % (t, board)))
            for t in BOARD_TARGETS if t in targets]


def on_reference(board):
    return on_boards(board, ["armel"])


def left_here(private):
    return processes_naming(str(private)), sorted(p.name for p in private.iterdir())


@pytest.mark.skipif("armel" not in TARGETS, reason="the reference build is not under test")
def test_serve_gives_settings_for_ssh_and_ends_with_its_stdin(tmp_path):
    folder = tmp_path / "tmp"
    folder.mkdir()
    proc = serve("armel", folder)
    try:
        settings = settings_of(proc.stdout.readline())
        # The commands to paste, and how it stops without a terminal.
        config = shlex.quote(settings["SSH_CONFIG"])
        said = [proc.stdout.readline().strip() for _ in range(4)]
        assert said[1:] == [
            "make run ON=ssh SSH_CONFIG=%s SSH_HOST=board" % config,
            "ssh -F %s board" % config,
            "The board stops when standard input closes (or at SIGINT)."], said
        ssh = ["ssh", "-F", settings["SSH_CONFIG"], "board"]
        done = subprocess.run(ssh + ["uname -m; id -u"], capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout) == (0, "armv7l\n0\n"), done.stderr
        # Keys only: without the client key, no other way in is offered.
        done = subprocess.run(ssh[:3] + ["-o", "PubkeyAuthentication=no", "board", "true"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 255
        assert done.stderr.strip().endswith("Permission denied (publickey)."), done.stderr
        # The one listener: the emulator's forward, on 127.0.0.1 at the
        # configuration's port.
        port = re.search(r"Port (\d+)", Path(settings["SSH_CONFIG"]).read_text()).group(1)
        assert tcp_addresses(str(folder)) == ["127.0.0.1:" + port]
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    assert proc.returncode == 0
    err = (folder / "serve.err").read_text()
    assert "board: ssh ready" in err
    assert err.endswith("board: standard input closed: the board stops\n"), err
    assert processes_naming(str(folder)) == []
    assert sorted(p.name for p in folder.iterdir()) == ["console.log", "serve.err"]
    # Its settings, used once it stopped, say the board is gone.
    done = make("armel", "run", "ON=ssh", env=dict(os.environ, **settings), text=True)
    assert done.returncode == 2
    assert "SSH_CONFIG '%s': the board served with it is gone" % settings["SSH_CONFIG"] \
        in done.stderr, done.stderr


@pytest.mark.skipif("armel" not in TARGETS, reason="the reference build is not under test")
@pytest.mark.parametrize("output", ["terminal", "tee"])
def test_serve_ended_by_ctrl_c_at_a_terminal_ends_well(tmp_path, output):
    # Ctrl-C is how a served board is meant to end: status 0, nothing
    # from make, and its log goes into place.  Its output copied by tee
    # at the same terminal, tee sees no Ctrl-C either.  The log's place is
    # the build folder's: a copy's of the test's own.
    copy = built_copy(tmp_path / "copy")
    log = copy / get_variant("armel").settings["BOARD_DIR"] / "ssh-console.log"
    started = time.time()
    argv = {"terminal": ["make", "-s", "serve", "ON=board"],
            "tee": ["sh", "-c", 'make -s serve ON=board | tee "$1"', "sh",
                    str(tmp_path / "serve.out")]}[output]
    term = Terminal(argv, copy, dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        term.expect(r"Ctrl-C here stops the board", TIMEOUT)
        term.send(CTRL_C)
        status = term.wait()
    finally:
        term.close()
    assert status == 0, term.text
    assert "make:" not in term.text
    assert re.search(r"\n    ssh -F /\S+/ssh_config board\r?\n", term.text), term.text
    if output == "tee":
        assert "Ctrl-C here stops the board" in (tmp_path / "serve.out").read_text()
    assert log.stat().st_mtime >= started
    assert "Run /init as init process" in log.read_text(errors="replace")
    assert processes_naming(str(tmp_path)) == []


@pytest.mark.parametrize("served", on_reference(1), indirect=True)
def test_the_served_board_opens_no_connection(served):
    # The board's network reaches nothing: not the host's address on it
    # (10.0.2.2), through which the emulator would reach a listener of
    # this machine's 127.0.0.1, nor its name server.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        said = served.ssh("for to in '10.0.2.2 %d' '10.0.2.3 53'; do "
                          "busybox timeout 10 busybox nc $to </dev/null; echo \"$to: $?\"; "
                          "done 2>&1" % port)
        listener.settimeout(0)
        with pytest.raises(BlockingIOError):
            listener.accept()
    assert said.returncode == 0, said.stderr
    assert said.stdout.count("Connection refused") == 2, said.stdout
    assert "10.0.2.2 %d: 1\n" % port in said.stdout, said.stdout


@pytest.mark.skipif("armel" not in TARGETS, reason="the reference build is not under test")
def test_a_killed_make_serve_leaves_nothing_of_the_board(tmp_path):
    # kill -9 of make leaves it no time to clean up: the board, its keys
    # and its folder go all the same.
    folder = tmp_path / "tmp"
    folder.mkdir()
    proc = serve("armel", folder)
    try:
        settings_of(proc.stdout.readline())
        proc.kill()
        proc.wait(timeout=60)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (processes_naming(str(folder)) or
                                               list(folder.glob("board.*"))):
            time.sleep(0.2)
        assert processes_naming(str(folder)) == []
        assert list(folder.glob("board.*")) == []
    finally:
        proc.stdin.close()


def wait_until_true(check, seconds=30):
    deadline = time.monotonic() + seconds
    while not check() and time.monotonic() < deadline:
        time.sleep(0.2)
    return check()


@pytest.mark.parametrize("served", on_reference(10), indirect=True)
def test_a_killed_ssh_driver_leaves_nothing_there_and_nothing_here_past_the_next_start(
        served, private, faulty):
    env = dict(served.env, TMPDIR=str(private))
    driver = subprocess.Popen(["/usr/bin/python3", "-m", "front.places", "ssh", "debug",
                               str(faulty / "hangs")], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert driver.stdout.readline().startswith(b"| exec ssh ")
        assert served.leftovers()[0] != []
        driver.kill()
        driver.wait(timeout=60)
    finally:
        driver.stdin.close()
    # The board's folder goes with the driver.
    assert wait_until_true(lambda: served.leftovers() == ([], [])), served.leftovers()
    assert wait_until_true(lambda: processes_naming(str(private)) == [])
    # Its folder here, with its control socket, goes at the next start.
    proc = place_ssh(served, private, "run", str(get_variant("armel").path("undula")))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    assert left_here(private) == ([], [])


def shell_session(argv, env):
    """make shell at a terminal: a Ctrl-C that stops the board's command,
    then exit.  Its status and what the terminal showed."""
    term = Terminal(argv, ROOT, env)
    # The board's shell asks the terminal where its cursor is after its
    # prompt.
    prompt = r"~ # "
    try:
        term.expect(prompt, TIMEOUT)
        # The Ctrl-C once the command runs, however slow the board is.
        term.send(b"echo started; sleep 600\n")
        term.expect(r"started\r?\n")
        time.sleep(0.5)
        term.send(CTRL_C)
        term.expect(prompt)
        term.send(b"uname -m\n")
        term.expect(r"armv7l")
        term.send(b"exit\n")
        return term.wait(), term.text
    finally:
        term.close()


@pytest.mark.skipif("armel" not in TARGETS, reason="the reference build is not under test")
def test_shell_on_the_board_at_a_terminal_ends_well(tmp_path):
    status, shown = shell_session(["make", "-s", "shell", "ON=board"], dict(
        os.environ, TMPDIR=str(tmp_path), BOARD_LOG=str(tmp_path / "console.log")))
    assert status == 0, shown
    assert "make:" not in shown
    assert processes_naming(str(tmp_path)) == []


@pytest.mark.parametrize("served", on_reference(4), indirect=True)
def test_shell_over_ssh_at_a_terminal_ends_well(served, private):
    status, shown = shell_session(["make", "-s", "shell", "ON=ssh"],
                                  dict(served.env, TMPDIR=str(private)))
    assert status == 0, shown
    assert "make:" not in shown
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_boards(1), indirect=True)
def test_run_over_ssh_gives_the_output_byte_exact(served, private):
    proc = make(served.target, "run", "ON=ssh", env=dict(served.env, TMPDIR=str(private)),
                stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == BOTH
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])
    # The served board's terminal: its own lines, not the emulator's note of
    # each packet the NIC dropped.
    said = (served.folder / "serve.err").read_text().splitlines()
    assert [line for line in said if not line.startswith("board: ")] == [], said


@pytest.mark.parametrize("served", on_reference(11), indirect=True)
def test_program_chooses_what_runs_over_ssh(served, private):
    proc = make(served.target, "run", "ON=ssh", "PROGRAM=undula",
                env=dict(served.env, TMPDIR=str(private)), stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, EXPECTED["undula"], b"")
    assert left_here(private) == ([], [])


@pytest.fixture(scope="module")
def faulty(tmp_path_factory):
    """The fixture program under each of its names, for the reference
    userland."""
    settings = get_variant("armel").settings
    folder = tmp_path_factory.mktemp("faulty")
    binary = folder / "fixture"
    subprocess.run(settings["CXX"].split() + settings["ARCHFLAGS"].split() +
                   ["-o", str(binary), str(ROOT / "tests" / "board_fixture.cpp")], check=True)
    for name in ("fails", "segfaults", "exits139", "hangs"):
        shutil.copy(binary, folder / name)
    return folder


def place_ssh(served, private, *args, **kwargs):
    env = dict(served.env, TMPDIR=str(private))
    return subprocess.Popen(["/usr/bin/python3", "-m", "front.places", "ssh", *args], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


@pytest.mark.parametrize("served", on_reference(2), indirect=True)
@pytest.mark.parametrize("names,stdout,message", [
    ("fails ordino", EXPECTED["ordino"], b"ssh: fails exited with status 3\n"),
    ("segfaults", b"", b"ssh: segfaults was killed by signal 11 (SIGSEGV)\n"),
    # Not a signal, though a shell would say 139 for a SIGSEGV too.
    ("exits139", b"", b"ssh: exits139 exited with status 139\n"),
])
def test_faults_are_named_and_nothing_is_left(served, private, faulty, names, stdout,
                                              message):
    programs = [str(faulty / n) if n != "ordino" else str(get_variant("armel").path(n))
                for n in names.split()]
    proc = place_ssh(served, private, "run", *programs)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, out, err) == (1, stdout, message)
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_reference(10), indirect=True)
def test_interrupted_run_leaves_nothing_on_the_board(served, private, faulty):
    proc = place_ssh(served, private, "run", str(faulty / "hangs"), start_new_session=True)
    deadline = time.monotonic() + 60
    while not served.leftovers()[1] and time.monotonic() < deadline:
        time.sleep(0.2)
    assert served.leftovers()[1], "the program never started"
    # As a Ctrl-C at the terminal: the whole process group.
    os.killpg(proc.pid, signal.SIGINT)
    proc.communicate(timeout=60)
    assert proc.returncode != 0
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


# Values make refuses before the place sees them; the place, driven on its
# own, refuses them too, before ssh runs.
@pytest.mark.parametrize("mode", ["run", "shell"])
@pytest.mark.parametrize("host", ["root@b -p 2222", "-oProxyCommand=touch {mark}", "b\tx", ""])
def test_place_itself_refuses_a_destination_ssh_would_split(private, tmp_path, mode, host):
    mark = tmp_path / "mark"
    host = host.format(mark=mark)
    env = dict(os.environ, TMPDIR=str(private), SSH_HOST=host, SSH_CONFIG=os.devnull)
    args = [mode] + ([str(ROOT / "Makefile")] if mode == "run" else [])
    done = subprocess.run(["/usr/bin/python3", "-m", "front.places", "ssh", *args], cwd=ROOT,
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode != 0 and done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith("ssh: SSH_HOST '%s': use user@host" % host.replace("\t", "\\x09")), line
    assert not mark.exists() and list(private.iterdir()) == []


def altered_config(served, folder, case):
    """The served board's configuration with one thing wrong."""
    text = Path(served.config).read_text()
    if case == "changed host key":
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        str(folder / "other")], check=True)
        kind, key = (folder / "other.pub").read_text().split()[:2]
        (folder / "known_hosts").write_text("board %s %s\n" % (kind, key))
        text = re.sub(r"UserKnownHostsFile .*", 'UserKnownHostsFile "%s/known_hosts"'
                      % folder, text)
    elif case == "unknown client key":
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        str(folder / "stranger")], check=True)
        text = re.sub(r"IdentityFile .*", 'IdentityFile "%s/stranger"' % folder, text)
    elif case == "unreachable port":
        text = re.sub(r"Port \d+", "Port %d" % closed_port(), text)
    elif case == "no configuration":
        return os.devnull
    config = folder / "ssh_config"
    config.write_text(text)
    return str(config)


@pytest.mark.parametrize("served", on_reference(2), indirect=True)
@pytest.mark.parametrize("case,host,message", [
    ("changed host key", "board", "ssh: could not reach board: Host key verification failed."),
    ("unknown client key", "board", "ssh: could not reach board: root@127.0.0.1: Permission "
                                    "denied (publickey)."),
    ("unreachable port", "board", "ssh: could not reach board: ssh: connect to host 127.0.0.1 "
                                  "port "),
    # ssh's own way to leave every configuration file out.
    ("no configuration", "ssh://root@127.0.0.1:{port}", "ssh: could not reach "
                                                       "ssh://root@127.0.0.1:"),
    ("option", "-oProxyCommand=touch {mark}", "SSH_HOST '-oProxyCommand=touch "),
    ("empty", "", "SSH_HOST '': use user@host"),
    ("control character", "board\rx", "SSH_HOST 'board\\x0dx': use user@host"),
])
def test_refusals_are_one_line_and_fail_make(served, private, tmp_path, case, host,
                                             message):
    mark = tmp_path / "mark"
    config = altered_config(served, tmp_path, case)
    env = dict(served.env, TMPDIR=str(private), SSH_CONFIG=config,
               SSH_HOST=host.format(mark=mark, port=closed_port()))
    proc = make("armel", "run", "ON=ssh", env=env, stdin=subprocess.DEVNULL)
    lines = proc.stderr.decode().splitlines()
    assert proc.returncode != 0
    if len(lines) == 1:
        # Refused by make itself, before anything is built.
        line = re.sub(r"^\S+:\d+: \*\*\* ", "", lines[0])
    else:
        assert len(lines) == 2 and re.match(r"make(\[\d+\])?: \*\*\*", lines[1]), lines
        line = lines[0]
    assert line.startswith(message), lines
    assert proc.stdout == b""
    assert not mark.exists()
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_boards(1), indirect=True)
def test_a_build_for_the_other_userland_names_its_loader(served, private, tmp_path):
    # make builds the other userland's programs when they are not under
    # test: in a copy of the test's own, not the user's build output.
    other = {"armel": "armhf", "armhf": "armel"}[served.target]
    copy_sources(tmp_path / "copy", SOURCES)
    proc = make(other, "run", "ON=ssh", env=dict(served.env, TMPDIR=str(private)),
                stdin=subprocess.DEVNULL, cwd=tmp_path / "copy")
    assert proc.returncode != 0
    assert proc.stderr.decode().splitlines()[0] == (
        "ssh: board has no %s, the loader of TARGET=%s builds: use TARGET=%s"
        % (LOADERS[other], other, served.target))
    assert proc.stdout == b""
    assert served.leftovers() == ([], [])


# Run inside gdb while the program is stopped, after LISTENERS (the
# listeners of this session's processes here): the ports the board listens
# on, and the gdbservers running there.
ON_BOARD = r'''
python
import subprocess
tcp = subprocess.run(["ssh", "-F", "%(config)s", "board", "cat /proc/net/tcp /proc/net/tcp6"],
                     capture_output=True, text=True).stdout
ports = sorted({int(r.split()[1].split(":")[1], 16) for r in tcp.splitlines()
                if len(r.split()) > 3 and r.split()[3] == "0A"})
ps = subprocess.run(["ssh", "-F", "%(config)s", "board", "ps -o args"],
                    capture_output=True, text=True).stdout
print("board_listens=%%s" %% ports)
print("gdbservers=%%s" %% [l.split()[0] for l in ps.splitlines() if " - /" in l])
end
'''


def debug_over_ssh(served, private, tmp_path, script):
    """make debug ON=ssh PROGRAM=ordino with a script; its stderr, where
    the program's output comes, is the file STDERR names in the script."""
    path = tmp_path / "session.gdb"
    err = tmp_path / "stderr"
    path.write_text(script.replace("STDERR", str(err)) + LISTENERS +
                    ON_BOARD % {"config": served.config} + "kill\n")
    with open(err, "wb") as f:
        proc = subprocess.run(["make", "-s", "--no-print-directory", "debug", "ON=ssh",
                               "TARGET=" + served.target, "PROGRAM=ordino",
                               "GDBFLAGS=-batch -x %s" % path], cwd=ROOT, timeout=TIMEOUT,
                              env=dict(served.env, TMPDIR=str(private)),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=f)
    return proc.returncode, proc.stdout.decode(), err.read_text()


# Run at a breakpoint: whether the lines of BubbleSort, printed before it,
# have come (over ssh, within seconds).
BUBBLE_SEEN = r'''
python
import time
deadline = time.monotonic() + 20
while time.monotonic() < deadline and "after sort:" not in open("STDERR").read():
    time.sleep(0.1)
print("bubble_seen=%s" % ("after sort:" in open("STDERR").read()))
end
'''


@pytest.mark.parametrize("served", on_boards(3), indirect=True)
def test_debug_over_ssh_stops_at_main_and_opens_no_port(served, private, tmp_path):
    status, out, err = debug_over_ssh(served, private, tmp_path, """info macro ARRAYSIZE
break SelectionSort
continue
up
print unsortedforBubble
""" + BUBBLE_SEEN)
    assert status == 0, out + err
    assert "main () at ordino/ordino.cpp:" in out
    assert "#define ARRAYSIZE 8\n" in out
    # The bubble sort has run on the board, and what it printed came as it
    # printed it, as on a terminal, before the program ended.
    assert "$1 = {1, 2, 3, 4, 5, 6, 8, 10}\n" in out
    assert "bubble_seen=True\n" in out, err
    # The program's words, and none of gdbserver's.
    assert not re.search("redirected|created; pid|Remote debugging", err), err
    # Here: no TCP listener, one control socket in a folder of 0700; there:
    # the ssh server alone, and the board's own gdbserver.
    assert "tcp_listeners=0 unix_listeners=1 folder_modes=['0o700']" in out
    assert "board_listens=[22]\n" in out
    assert "gdbservers=['/bin/gdbserver']\n" in out
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_reference(6), indirect=True)
def test_a_board_without_gdbserver_gets_the_projects(served, private, tmp_path):
    assert served.ssh("mv /bin/gdbserver /bin/gdbserver.away").returncode == 0
    start = time.monotonic()
    try:
        status, out, err = debug_over_ssh(served, private, tmp_path, "info macro ARRAYSIZE\n")
    finally:
        assert served.ssh("mv /bin/gdbserver.away /bin/gdbserver").returncode == 0
    assert status == 0, out + err
    # About ten seconds, twenty on a loaded machine.  The copy of the
    # project's gdbserver once stalled for two minutes in one run of
    # twenty: the served board's NIC left with no room for a full frame.
    assert time.monotonic() - start < BOUND, "took %.0f s" % (time.monotonic() - start)
    assert "main () at ordino/ordino.cpp:" in out
    assert re.search(r"gdbservers=\['/tmp/ssh-run\.\w+/gdbserver'\]\n", out), out
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_reference(1), indirect=True)
def test_a_damaged_gdbserver_of_the_cache_never_goes_to_the_board(served, private, tmp_path):
    variant = get_variant(served.target)
    part = tmp_path / "gdbserver-armel"
    shutil.copytree(ROOT / os.path.dirname(variant.settings["GDBSERVER"]), part)
    with open(part / "gdbserver", "r+b") as f:
        f.truncate(os.path.getsize(part / "gdbserver") // 2)
    env = dict(variant.debug_env(), **served.settings, ON="ssh", TMPDIR=str(private),
               GDBSERVER=str(part / "gdbserver"))
    assert served.ssh("mv /bin/gdbserver /bin/gdbserver.away").returncode == 0
    try:
        proc = subprocess.run(["/usr/bin/python3", "-m", "front.places", "ssh", "debug",
                               str(variant.path("ordino"))], capture_output=True, text=True,
                              timeout=TIMEOUT, cwd=ROOT, env=env, stdin=subprocess.DEVNULL)
    finally:
        assert served.ssh("mv /bin/gdbserver.away /bin/gdbserver").returncode == 0
    assert (proc.returncode, proc.stdout) == (1, ""), proc.stdout + proc.stderr
    assert proc.stderr == "ssh: %s/gdbserver is not as its package gave it (truncated or " \
        "changed): remove %s, and make fetches it again\n" % (part, part)
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_reference(11), indirect=True)
def test_the_remote_recipe_works_against_the_served_board(served, private, tmp_path):
    # docs/debugging.md's: the program copied with OpenSSH's scp (SFTP),
    # gdbserver :PORT there, reached through ssh's forward of that port.
    variant = get_variant(served.target)
    port = free_port()
    copied = subprocess.run(["scp", "-F", served.config, str(variant.path("undula")),
                             "board:/tmp/recipe-undula"], capture_output=True, text=True,
                            timeout=TIMEOUT)
    assert copied.returncode == 0, copied.stderr
    server = subprocess.Popen(["ssh", "-F", served.config, "-o", "ExitOnForwardFailure=yes",
                               "-L", "%d:localhost:%d" % (port, port), "board",
                               "gdbserver :%d /tmp/recipe-undula" % port],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        said = [server.stdout.readline() for _ in range(2)]
        assert said[1] == "Listening on port %d\n" % port, said
        (tmp_path / "session.gdb").write_text("continue\n")
        done = subprocess.run(["make", "-s", "--no-print-directory", "debug", "PROGRAM=undula",
                               "TARGET=" + served.target, "REMOTE=:%d" % port,
                               "GDBFLAGS=-batch -x %s" % (tmp_path / "session.gdb")],
                              cwd=ROOT, capture_output=True, text=True, timeout=TIMEOUT,
                              env=dict(os.environ, TMPDIR=str(private)),
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "main () at undula/undula.cpp:" in done.stdout
        assert re.search(r"\[Inferior 1 \(process \d+\) exited normally\]", done.stdout)
        # gdbserver ends with its program, and the program printed there.
        assert server.wait(timeout=60) == 0
        assert "Value of PI is: 3.141590\n" in server.stdout.read()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        served.ssh("rm -f /tmp/recipe-undula")
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_boards(4), indirect=True)
def test_plot_over_ssh_reads_the_buffers_bit_exact(served, private, tmp_path):
    variant = get_variant(served.target)
    env = dict(variant.debug_env(), **served.settings, ON="ssh", TMPDIR=str(private),
               GDBSERVER=str(ROOT / variant.settings["GDBSERVER"]))
    proc = subprocess.run(["/usr/bin/python3", "-m", "front.gdb.plot", str(variant.path("undula")),
                           str(tmp_path)], capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=ROOT, env=env, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    check_waves_csv(tmp_path / "waves.csv")
    # What undula printed came as it printed it: held in its buffer, the
    # line would have gone with the program, killed before its flush.
    assert "Value of PI is: 3.141590\n" in proc.stderr
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


# An editor's gdb (.vscode/launch.json's command) runs ordino to its end.
ENDS = """source %s/front/gdb/build_script.py
python load('ordino', 'ssh')
set remotetimeout 300
target remote | make -s --no-print-directory attach PROGRAM=ordino ON=ssh
python import time; began = time.monotonic()
continue
python print("reported_after=%%.1f" %% (time.monotonic() - began))
""" % ROOT
# An ssh to a board that never answers the cleanup of a session's folder
# once the session is over; the keeper's own cleanup (its script makes the
# folder) still goes on.
UNANSWERED = """#!/bin/sh
case "$*" in
*mktemp*) ;;
*"rm -rf"*) echo $$ > "$0.stalled"; exec sleep 600 ;;
esac
exec %s "$@"
""" % shutil.which("ssh")
# Seconds from the continue to gdb's report of the end: ordino runs for
# about one.
REPORTED_WITHIN = 30


def end_stalled(bin_):
    """Ends the stalled cleanup's sleep, if it is still there."""
    with contextlib.suppress(OSError, ValueError):
        pid = int((bin_ / "ssh.stalled").read_text())
        if Path("/proc/%d/cmdline" % pid).read_bytes() == b"sleep\0" + b"600\0":
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("served", on_reference(10), indirect=True)
def test_a_programs_end_is_reported_while_the_board_does_not_answer(served, private, tmp_path):
    # gdb reports the program's end only once its pipe's command (make
    # attach) has ended: an editor showed an ended program as running for
    # minutes while make attach waited on the board.
    script, bin_ = tmp_path / "session.gdb", tmp_path / "bin"
    script.write_text(ENDS)
    bin_.mkdir()
    (bin_ / "ssh").write_text(UNANSWERED)
    (bin_ / "ssh").chmod(0o700)
    env = dict(served.env, TARGET=served.target, TMPDIR=str(private),
               PATH="%s:%s" % (bin_, os.environ["PATH"]))
    gdb = subprocess.Popen(["gdb-multiarch", "-q", "-nx", "-batch", "-x", str(script)],
                           cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = gdb.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        end_stalled(bin_)
        out, _ = gdb.communicate(timeout=BOUND)
    finally:
        end_stalled(bin_)
    assert re.search(r"\[Inferior 1 \(process \d+\) exited normally\]", out), out
    reported = re.search(r"reported_after=([0-9.]+)", out)
    assert reported and float(reported.group(1)) < REPORTED_WITHIN, out
    # The board has cleaned up on its own, as the keeper's input closed.
    assert wait_until_true(lambda: served.leftovers() == ([], [])), served.leftovers()
    assert wait_until_true(lambda: left_here(private) == ([], [])), left_here(private)


@pytest.mark.parametrize("served", on_reference(7), indirect=True)
def test_ctrl_c_in_a_debug_session_over_ssh(served, private):
    status, shown, interrupted = interrupted_session(
        ["make", "-s", "debug", "ON=ssh", "PROGRAM=undula"], dict(served.env, TMPDIR=str(private)))
    assert (status, interrupted) == (0, 2), shown
    assert "make:" not in shown, shown
    assert served.leftovers() == ([], [])
    assert left_here(private) == ([], [])


@pytest.mark.parametrize("served", on_boards(1), indirect=True)
def test_a_large_copy_reaches_the_served_board_without_a_resend(served, tmp_path):
    # The board's NIC drops what comes faster than it takes it, and the
    # host sends a dropped segment again only 1.5 s later: 2 MB took 20 s
    # so, and takes about a second when nothing is dropped.
    data = os.urandom(2 << 20)
    started = time.monotonic()
    sent = subprocess.run(["ssh", "-F", served.config, "board", "cat > /tmp/large && "
                           "md5sum /tmp/large && rm /tmp/large"], input=data,
                          capture_output=True, timeout=60)
    took = time.monotonic() - started
    assert sent.returncode == 0, sent.stderr
    assert sent.stdout.split()[0].decode() == hashlib.md5(data).hexdigest()
    assert took < 10, "2 MB took %.1f s" % took
