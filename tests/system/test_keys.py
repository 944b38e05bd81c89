"""The served board's keys folder: made private, or used only when it is
the user's alone; never re-moded, never in the checkout; its files never
followed through a symlink nor taken from another user."""
import os
import stat
import subprocess

import pytest

from support.builds import BOARD_TARGETS, ROOT, TIMEOUT, make_vars
from front.board import keys

KEY_NAMES = ["host", "host.pub", "host.dropbear", "client", "client.pub"]
AS_ROOT = os.geteuid() == 0
NOBODY = 65534


def make_env(tmp_path, **more):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKELEVEL")}
    env.update(TMPDIR=str(tmp_path), **more)
    return env


def key_set(folder, mode=0o700):
    folder.mkdir(mode=mode)
    folder.chmod(mode)
    for name in KEY_NAMES:
        (folder / name).write_text(name + "\n")
        (folder / name).chmod(0o600)
    return folder


def shared(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    (folder / "theirs").write_text("another user's\n")
    return folder


def with_more(tmp_path):
    folder = key_set(tmp_path / "keys")
    (folder / ".env").write_text("TOKEN=x\n")
    return folder


def foreign(tmp_path):
    folder = key_set(tmp_path / "keys")
    os.chown(folder, NOBODY, NOBODY)
    return folder


def into_checkout_by_slashes(tmp_path):
    return str(ROOT).replace("/", "//") + "/.keys"


def into_checkout_by_symlink(tmp_path):
    (tmp_path / "link").symlink_to(ROOT)
    return str(tmp_path / "link" / ".keys")


# A BOARD_KEYS that make refuses in one line, and what the line says.
REFUSED = [
    (shared, "others can write it"),
    (with_more, "holds more than the board's keys (.env)"),
    pytest.param(foreign, "belongs to another user",
                 marks=pytest.mark.skipif(not AS_ROOT, reason="only root gives a folder away")),
    (into_checkout_by_slashes, "outside the checkout"),
    (into_checkout_by_symlink, "outside the checkout"),
]


@pytest.mark.parametrize("folder,says", REFUSED, ids=lambda x: getattr(x, "__name__", None))
def test_unfit_keys_folder_refused_in_one_line_and_left_as_it_was(tmp_path, folder, says):
    path = folder(tmp_path)
    real = os.path.realpath(path)
    before = (os.stat(real).st_mode, sorted(os.listdir(real))) if os.path.exists(real) else None
    done = subprocess.run(["make", "--no-print-directory", "board-keys", "BOARD_KEYS=%s" % path],
                          cwd=ROOT, env=make_env(tmp_path), capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode != 0 and done.stdout == ""
    [line] = done.stderr.splitlines()
    assert "BOARD_KEYS '%s'" % path in line and says in line, line
    after = (os.stat(real).st_mode, sorted(os.listdir(real))) if os.path.exists(real) else None
    assert after == before
    assert not (ROOT / ".keys").exists()


def planted_symlink(folder, victim):
    (folder / ".lock").symlink_to(victim)


def planted_key_symlink(folder, victim):
    (folder / "client.pub").unlink()
    (folder / "client.pub").symlink_to(victim)


def writable_key(folder, victim):
    (folder / "client.pub").chmod(0o666)


def foreign_key(folder, victim):
    os.chown(folder / "client.pub", NOBODY, NOBODY)


# What another user could have done to a keys folder of the user's, and
# what the refusal names.
TAMPERED = [
    (planted_symlink, ".lock is a symlink"),
    (planted_key_symlink, "client.pub is a symlink"),
    (writable_key, "client.pub: others can write it"),
    pytest.param(foreign_key, "client.pub: it belongs to another user",
                 marks=pytest.mark.skipif(not AS_ROOT, reason="only root gives a file away")),
]


@pytest.mark.parametrize("tamper,says", TAMPERED, ids=lambda x: getattr(x, "__name__", None))
def test_tampered_key_files_refused_by_the_keys_step_and_the_board(tmp_path, tamper, says):
    folder = key_set(tmp_path / "keys")
    victim = tmp_path / "victim"
    victim.write_text("kept\n")
    tamper(folder, victim)
    # The keys step, as make runs it: refused before it opens anything.
    done = subprocess.run([str(ROOT / "board" / "keys"), str(folder), str(tmp_path)],
                          env=dict(os.environ, EMU="false"), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode != 0
    [line] = done.stderr.splitlines()
    assert "BOARD_KEYS '%s'" % folder in line and says in line, line
    assert victim.read_text() == "kept\n"
    # The board's use of them: the image and the ssh configuration.
    if not says.startswith(".lock"):
        with pytest.raises(SystemExit, match=says.replace(".", r"\.")):
            keys.read(str(keys.checked(str(folder))), "client.pub")


def test_a_folder_made_for_the_keys_is_private_and_an_existing_one_keeps_its_mode(tmp_path):
    made = tmp_path / "new" / "keys"
    keys.prepare(str(made))
    assert stat.S_IMODE(made.stat().st_mode) == 0o700
    # The user's own, readable by others but writable by them alone: used,
    # not re-moded.
    theirs = key_set(tmp_path / "own", mode=0o755)
    keys.prepare(str(theirs))
    assert stat.S_IMODE(theirs.stat().st_mode) == 0o755


def test_a_relative_xdg_cache_home_is_ignored(tmp_path):
    found = make_vars("XDG_CACHE_HOME=rel", env=make_env(tmp_path), timeout=60)
    assert found["BOARD_KEYS"] == os.environ["HOME"] + "/.cache/undula-board/keys"


@pytest.mark.skipif(not BOARD_TARGETS, reason="no board under test")
def test_keys_made_by_make_are_private(tmp_path):
    folder = tmp_path / "cache" / "keys"
    subprocess.run(["make", "-s", "--no-print-directory", "board-keys",
                    "TARGET=" + BOARD_TARGETS[0], "BOARD_KEYS=%s" % folder], cwd=ROOT, env=make_env(tmp_path),
                   capture_output=True, timeout=TIMEOUT, check=True)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    modes = {name: stat.S_IMODE((folder / name).stat().st_mode) for name in KEY_NAMES}
    assert {n: m for n, m in modes.items() if not n.endswith(".pub")} == \
        {"host": 0o600, "host.dropbear": 0o600, "client": 0o600}
    assert all(m & 0o022 == 0 for m in modes.values())
