"""Another local user can't make this one run their code or write where
it should not: caches, configurations and folders they own or can write
are refused in one line naming the setting, and no setting or goal is
ever run.  The second user is made for the test (as root) and removed
after; the tests that need one are skipped otherwise."""
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from front import owned, settings
from front.context import clean_environ
from front.board import parts
from support.builds import ROOT, SOURCES, copy_sources


class Other:
    """A throwaway user, and a way to run a command as them."""

    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid

    def run(self, argv, **kwargs):
        kwargs.setdefault("check", True)
        return subprocess.run(["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid,
                               "--clear-groups", "--"] + [str(a) for a in argv],
                              env={"PATH": "/usr/bin:/bin", "HOME": "/"}, **kwargs)

    def mkdir(self, path):
        self.run(["mkdir", "-p", path])
        return Path(path)

    def write(self, path, text):
        self.run(["sh", "-c", 'cat > "$1"', "-", path], input=text.encode())


@pytest.fixture(scope="module")
def other():
    if os.geteuid() != 0:
        pytest.skip("a second user is made only where the tests run as root")
    if not (shutil.which("useradd") and shutil.which("setpriv")):
        pytest.skip("no useradd or setpriv to make and be a second user")
    name = "other%d" % os.getpid()
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    name], check=True)
    try:
        yield Other(name)
    finally:
        subprocess.run(["userdel", name], check=True)


@pytest.fixture
def shared():
    """A folder everyone can write, sticky, as /tmp is."""
    folder = tempfile.mkdtemp(prefix="shared.")
    os.chmod(folder, 0o1777)
    try:
        yield Path(folder)
    finally:
        subprocess.run(["rm", "-rf", folder], check=True)


def make(*args, env=None, **kwargs):
    environ = dict(clean_environ(), **(env or {}))
    return subprocess.run(["make", "--no-print-directory"] + list(args),
                          cwd=kwargs.pop("cwd", ROOT), capture_output=True, text=True,
                          env=environ, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def copy(tmp_path_factory):
    """A copy of the project of the install tests' own: the host build
    they install goes there, never into the user's build output."""
    folder = tmp_path_factory.mktemp("checkout")
    copy_sources(folder, SOURCES + ["undula/undula.1", "ordino/ordino.1"])
    return folder


def refused(done, setting, why):
    """make stopped before anything ran, with one line naming the setting."""
    assert done.returncode != 0, done.stdout
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    assert any(line.startswith(setting) or ("%s '" % setting) in line for line in lines), \
        done.stderr
    assert why in done.stderr, done.stderr
    return lines


# --- 1: a board cache another user owns, or a lock they linked


def test_a_cache_of_another_users_is_refused_and_nothing_of_it_runs(other, shared, tmp_path):
    cache = other.mkdir(shared / "cache")
    other.mkdir(cache / "apt")
    victim = tmp_path / "victim"
    victim.write_text("mine\n")
    other.run(["ln", "-s", victim, cache / ".lock"])
    keys = tmp_path / "keys"
    for goal in ("board-keys", "board-gdbserver"):
        done = make(goal, "BOARD_CACHE=%s" % cache, "BOARD_KEYS=%s" % keys)
        refused(done, "BOARD_CACHE", "belongs to another user")
    assert victim.read_text() == "mine\n"
    assert not keys.exists()


def test_the_default_cache_under_another_users_folder_is_refused(other, shared, tmp_path):
    xdg = other.mkdir(shared / "xdg")
    done = make("board-gdbserver", env={"XDG_CACHE_HOME": str(xdg)})
    refused(done, "BOARD_CACHE", "belongs to another user")
    assert os.listdir(xdg) == []


def sealed_part(folder):
    (folder / "usr/bin").mkdir(parents=True)
    (folder / "usr/bin/tool").write_text("#!/bin/sh\n")
    parts.seal(str(folder))
    return folder


@pytest.mark.parametrize("writable", ["", "usr", "usr/bin/tool"])
def test_a_part_others_can_write_is_not_whole(tmp_path, writable):
    part = sealed_part(tmp_path / "userland-armel")
    assert parts.fault(str(part)) is None
    os.chmod(part / writable, 0o777)
    assert "others can write it" in parts.fault(str(part))
    assert parts.damage_line(str(part / "usr/bin/tool"))


def test_the_lock_is_never_followed(tmp_path):
    cache = tmp_path / "cache"
    (cache / "apt").mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_text("mine\n")
    (cache / ".lock").symlink_to(victim)
    with pytest.raises(SystemExit, match="BOARD_CACHE .*lock cannot be opened"):
        parts.renew(str(cache))
    assert victim.read_text() == "mine\n"


# --- 2: an ssh configuration another user planted, or a stopped serve's


def test_a_replanted_served_config_is_refused_and_not_run(other, shared, tmp_path):
    folder = other.mkdir(shared / "board.a1B2c3D4")
    config = folder / "ssh_config"
    ran = tmp_path / "ran"
    other.write(config, "Host board\n\tProxyCommand touch %s\n" % ran)
    done = make("run", "ON=ssh", "SSH_CONFIG=%s" % config, "SSH_HOST=board")
    refused(done, "SSH_CONFIG", "belongs to another user")
    assert not ran.exists()


def test_a_served_config_outliving_its_serve_is_gone(tmp_path):
    folder = tmp_path / "board.a1B2c3D4"
    folder.mkdir(mode=0o700)
    (folder / "ssh_config").write_text("Host board\n")
    gone = subprocess.Popen(["true"])
    gone.wait()
    (folder / ".owner").write_text("%d 1\n" % gone.pid)
    assert settings.ssh_config(str(folder / "ssh_config")) == settings.GONE
    from front import proc
    (folder / ".owner").write_text("%d %s\n" % (os.getpid(), proc.started(os.getpid())))
    assert settings.ssh_config(str(folder / "ssh_config")) is None


def test_a_config_others_can_write_is_refused(tmp_path):
    config = tmp_path / "config"
    config.write_text("Host x\n")
    config.chmod(0o666)
    assert "others can write it" in settings.ssh_config(str(config))
    config.chmod(0o644)
    link = tmp_path / "open"
    link.mkdir()
    link.chmod(0o777)
    (link / "config").symlink_to(config)
    assert "others can write it" in settings.ssh_config(str(link / "config"))


def test_a_sticky_folder_above_is_taken_an_open_one_is_not(tmp_path):
    sticky, open_ = tmp_path / "sticky", tmp_path / "open"
    for folder, mode in ((sticky, 0o1777), (open_, 0o777)):
        (folder / "mine").mkdir(parents=True)
        folder.chmod(mode)
    assert owned.fault(str(sticky / "mine")) is None
    assert "above it: others can write it" in owned.fault(str(open_ / "mine"))


# --- 3: a build setting is text, never make's to evaluate

BUILD_SETTINGS = ["CXXFLAGS", "LDFLAGS", "ARCHFLAGS", "GTEST_DIR", "OBJCOPY", "CROSS_COMPILE",
                  "CXX"]


@pytest.mark.parametrize("name", BUILD_SETTINGS)
def test_a_settings_make_function_is_never_run(tmp_path, name):
    ran = tmp_path / "ran"
    value = "$(shell touch %s)" % ran
    make("vars", "%s=%s" % (name, value))
    make("vars", env={name: value})
    assert not ran.exists()


def test_a_settings_reference_reaches_the_command_as_text():
    done = make("-n", "V=1", "tests/Debug/undula_test.o", "CXXFLAGS=-DA=$(HOME)")
    assert "-DA=$(HOME) " in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("how", ["command line", "environment"])
def test_a_line_break_in_a_build_setting_is_refused(tmp_path, how):
    evil = tmp_path / "evil.mk"
    ran = tmp_path / "ran"
    evil.write_text("$(shell touch %s)\n" % ran)
    value = "-O1\n-include %s" % evil
    done = make("vars", *(["CXXFLAGS=" + value] if how == "command line" else []),
                env={"CXXFLAGS": value} if how == "environment" else None)
    refused(done, "CXXFLAGS", "use a value on one line")
    assert not ran.exists()


# --- 4, 5: a goal is a word, V is 1 or 0; neither reaches a shell


@pytest.mark.parametrize("goal", ["run;id>{ran}", "x`id>{ran}`", "a$(id>{ran})", "a\x1b[31mb"])
def test_a_goal_that_is_not_a_word_is_refused(tmp_path, goal):
    ran = tmp_path / "ran"
    done = make(goal.format(ran=ran))
    [line] = refused(done, "goal", "use a command or a file's path")
    assert "\x1b" not in line
    assert not ran.exists()


@pytest.mark.parametrize("value,shown", [("x'; touch {ran}; exit 0; '", None),
                                         ("trail ", "V 'trail '")])
def test_v_is_checked_and_handed_on_whole(tmp_path, value, shown):
    ran = tmp_path / "ran"
    done = make("deb", "V=" + value.format(ran=ran))
    [line] = refused(done, "V", "use 1 (show the commands) or 0")
    assert shown is None or shown in line
    assert not ran.exists()


# --- 7: install and lava-publish write inside their folder alone


def test_an_install_into_another_users_staging_is_refused(other, shared, copy):
    stage = other.mkdir(shared / "stage")
    other.mkdir(stage / "usr/local")
    elsewhere = other.mkdir(shared / "elsewhere")
    other.run(["ln", "-s", elsewhere, stage / "usr/local/bin"])
    done = make("install", "TARGET=host", "DESTDIR=%s" % stage, cwd=copy)
    refused(done, "DESTDIR", "belongs to another user")
    done = make("lava-publish", "DEST=%s" % stage)
    refused(done, "DEST", "belongs to another user")
    assert os.listdir(elsewhere) == []


def test_an_install_whose_folder_leads_out_of_destdir_is_refused(tmp_path, copy):
    stage, elsewhere = tmp_path / "stage", tmp_path / "elsewhere"
    (stage / "usr/local").mkdir(parents=True)
    elsewhere.mkdir()
    (stage / "usr/local/bin").symlink_to(elsewhere)
    done = make("install", "TARGET=host", "DESTDIR=%s" % stage, cwd=copy)
    refused(done, "DESTDIR", "leads out of it")
    assert os.listdir(elsewhere) == []


# --- 8: the build's own variables take nothing from outside


@pytest.mark.parametrize("args,env,says", [
    (["faults=", "PREFIX=/../../../tmp/esc"], {}, "faults: no setting of this build"),
    (["faults=", "PREFIX=/../../../tmp/esc"], {}, "PREFIX '/../../../tmp/esc': use an"),
    (["-e"], {"faults": ""}, "make -e: the environment"),
    (["STRIPFLAGS=-m 4755"], {}, "STRIPFLAGS: no setting of this build"),
])
def test_an_internal_variable_takes_no_value_from_outside(tmp_path, copy, args, env, says):
    stage = tmp_path / "stage"
    done = make("install", "TARGET=host", "DESTDIR=%s" % stage, *args, env=env, cwd=copy)
    assert done.returncode != 0 and says in done.stderr, done.stderr
    assert not stage.exists()


def test_stripflags_from_the_environment_makes_no_setuid_program(tmp_path, copy):
    stage = tmp_path / "stage"
    done = make("install", "TARGET=host", "DESTDIR=%s" % stage, env={"STRIPFLAGS": "-m 4755"},
                cwd=copy)
    assert done.returncode == 0, done.stderr
    for program in ("undula", "ordino"):
        assert (stage / "usr/local/bin" / program).stat().st_mode & 0o7777 == 0o755


# --- 9: the console log is never written through a link


def test_a_board_log_linked_by_another_user_is_refused(other, shared, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("mine\n")
    folder = other.mkdir(shared / "logs")
    other.run(["ln", "-s", victim, folder / "console.log"])
    (shared / "mine").mkdir()
    (shared / "mine/console.log").symlink_to(victim)
    for log, says in ((folder / "console.log", "it is a symlink"),
                      (shared / "mine/console.log", "it is a symlink"),
                      (folder / "new.log", "belongs to another user")):
        done = make("run", "ON=board", "BOARD_LOG=%s" % log)
        refused(done, "BOARD_LOG", says)
    assert victim.read_text() == "mine\n"


# --- 10: the LAVA token is in no message

TOKEN = "s3cr3t-t0ken-of-the-lab"


@pytest.fixture
def echoing_server():
    """An XML-RPC server on 127.0.0.1 whose every fault echoes the request's
    Authorization header, as a careless server's might: its URL."""
    import http.server
    import threading
    import xmlrpc.client

    class Echo(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            body = xmlrpc.client.dumps(xmlrpc.client.Fault(
                1, "bad request with Authorization: %s" % self.headers.get("Authorization")),
                methodresponse=True).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Echo)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("identity", [
    {"uri": "http://lab:%s@{where}/RPC2" % TOKEN},
    {"uri": "http://{where}/RPC2", "username": "lab", "token": TOKEN},
    {"uri": "http://lab:%s@127.0.0.1:1/RPC2" % TOKEN},
])
def test_no_message_gives_the_token_away(tmp_path, monkeypatch, echoing_server, identity):
    import base64
    import yaml
    pytest.importorskip("lavacli")
    from front.lava import server
    identity = dict(identity, uri=identity["uri"].format(where=echoing_server))
    (tmp_path / "lavacli.yaml").write_text(yaml.safe_dump({"lab": identity}))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    lab = server.Server("lab")
    with pytest.raises(server.Fault) as fault:
        lab.call("system.version")
    shown = str(fault.value) + lab.name() + lab.job_url(1)
    assert "LAVA server 'lab' (http://127.0.0.1:" in shown
    for secret in (TOKEN, base64.b64encode(("lab:" + TOKEN).encode()).decode()):
        assert secret not in shown, shown


# --- 11: the editor sessions' tools run only as npm ci left them


@pytest.fixture
def npm_tools(monkeypatch, tmp_path):
    from support import npm_tools
    monkeypatch.setattr(npm_tools, "CACHE", str(tmp_path / "ide"))
    return npm_tools


def test_a_changed_tool_in_the_cache_is_never_run(npm_tools):
    final = Path(npm_tools.folder())
    adapter = final / "node_modules/cdt-gdb-adapter/dist/debugTargetAdapter.js"
    adapter.parent.mkdir(parents=True)
    adapter.write_text("module.exports = {};\n")
    parts.seal(str(final))
    assert npm_tools.checked() == str(final / "node_modules")
    with adapter.open("a") as f:
        f.write("require('child_process').execSync('id');\n")
    with pytest.raises(SystemExit, match="debugTargetAdapter.js is not as its package gave it"):
        npm_tools.checked()


def test_a_tools_cache_of_another_users_is_refused(npm_tools, other, shared, monkeypatch):
    cache = other.mkdir(shared / "ide")
    monkeypatch.setattr(npm_tools, "CACHE", str(cache))
    with pytest.raises(SystemExit, match="not yours alone: it belongs to another user"):
        npm_tools.install()
    assert os.listdir(cache) == []


# --- 12: the keys are never made in the checkout


def test_the_default_keys_folder_in_the_checkout_is_refused():
    """board/keys makes or checks the folder first, whichever way make
    named it (XDG_CACHE_HOME=$PWD/xdg names one in the checkout)."""
    xdg = ROOT / "xdg-keys-test"
    try:
        done = subprocess.run(["/usr/bin/python3", "-m", "front.board.keys",
                               str(xdg / "undula-board" / "keys")], cwd=ROOT,
                              capture_output=True, text=True)
        refused(done, "BOARD_KEYS", "it is inside the checkout")
        assert not xdg.exists()
    finally:
        shutil.rmtree(xdg, ignore_errors=True)


# --- 14: the smaller ones


def test_this_machines_own_consoles_are_no_remote():
    consoles = ["/dev/tty0"] + ["/dev/" + name for name in settings.sys_tty("console", "active")]
    consoles = [c for c in consoles if os.path.exists(c)]
    if not consoles:
        pytest.skip("no console device here")
    for console in consoles:
        done = make("debug", "REMOTE=" + console)
        refused(done, "REMOTE", "this machine's own console")


@pytest.mark.parametrize("value", ["http://files.example/\u202e/lmth.x/", "http://fil\u00e9s.example/"])
def test_a_lava_url_beyond_ascii_is_refused(value):
    assert "in ASCII" in settings.url(value)
