"""The board's fetched parts: kept once per user for every checkout, each
checked against the hashes its packages gave it before each use, and
damaged parts and build files named in one line, never run or booted."""
import os
import resource
import shutil
import subprocess
import time

import pytest

from support.builds import BOARD_TARGETS, BOTH, ROOT, TIMEOUT, copy_sources, get_variant, leftovers
from support.builds import BOARD_SOURCES, make_vars

from front.board import parts


def cache_of(settings):
    return settings["BOARD_CACHE"] if settings["BOARD_CACHE"].startswith("/") else \
        str(ROOT / settings["BOARD_CACHE"])


@pytest.fixture
def armel():
    if "armel" not in BOARD_TARGETS:
        pytest.skip("the reference build is not under test")
    settings = get_variant("armel").settings
    if not os.path.isdir(os.path.join(cache_of(settings), "lava")) or \
            not (ROOT / settings["INITRD"]).exists():
        pytest.skip("the board's parts and image are not there (make test makes them)")
    return settings


def vars_of(*settings, env=None, cwd=ROOT):
    return make_vars(*settings, env=env, cwd=cwd)


@pytest.mark.parametrize("xdg,given,where", [
    (None, None, "HOME/.cache/undula-board/parts"),
    ("ABS", None, "ABS/undula-board/parts"),
    # Not an absolute path: ignored, as the XDG rules say.
    ("relative/cache", None, "HOME/.cache/undula-board/parts"),
    ("ABS", "/elsewhere/parts", "/elsewhere/parts"),
])
def test_the_parts_are_kept_per_user(tmp_path, xdg, given, where):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "BOARD_CACHE")}
    env["HOME"] = str(tmp_path / "home")
    if xdg:
        env["XDG_CACHE_HOME"] = xdg.replace("ABS", str(tmp_path / "xdg"))
    found = vars_of(*(["BOARD_CACHE=" + given] if given else []), env=env)
    expected = where.replace("HOME", env["HOME"]).replace("ABS", str(tmp_path / "xdg"))
    assert found["BOARD_CACHE"] == expected
    assert found["LAVA_CACHE"] == expected + "/lava"


def failing_tool(folder, log):
    """A tool that reaches no archive: it notes how it was called and fails."""
    folder.mkdir(exist_ok=True)
    for name in ("apt-get", "apt-cache"):
        tool = folder / name
        tool.write_text('#!/bin/sh\necho "$0 $*" >> "%s"\nexit 100\n' % log)
        tool.chmod(0o755)


@pytest.mark.slow
def test_a_second_checkout_boots_from_the_users_parts_and_fetches_nothing(armel, tmp_path):
    copy = tmp_path / "second"
    copy_sources(copy, BOARD_SOURCES)
    fetches = tmp_path / "fetch.log"
    failing_tool(tmp_path / "bin", fetches)
    private = tmp_path / "tmp"
    private.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "BOARD_CACHE"}
    env.update(PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]), TMPDIR=str(private))
    assert vars_of(env=env, cwd=copy)["BOARD_CACHE"] == armel["BOARD_CACHE"]
    proc = subprocess.run(["make", "-s", "--no-print-directory", "run", "ON=board"], cwd=copy,
                          env=env, capture_output=True, timeout=TIMEOUT)
    assert (proc.returncode, proc.stdout) == (0, BOTH), proc.stderr.decode()
    assert not fetches.exists(), fetches.read_text()
    assert not (copy / ".cache").exists()
    assert leftovers(private) == ([], [])


def copy_part(settings, name, dest):
    """A private cache holding a copy of one part."""
    shutil.copytree(os.path.join(cache_of(settings), name), dest / name, symlinks=True)
    return dest / name


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def change_a_byte(path):
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 3)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 1]))


def truncate_and_reseal(path):
    """Cut short, its part's record made again to match."""
    truncate(path)
    parts.seal(parts.part_of(path))


def add_line(path):
    with open(path, "a") as f:
        f.write("\nimport os; os.mknod(os.environ['RAN'])\n")


def lava_run(settings, part, tmp_path):
    (tmp_path / "job.yaml").write_text("{}\n")
    return ["/usr/bin/python3", "-m", "front.lava.run", str(tmp_path / "job.yaml")], \
        {"LAVA_CACHE": str(part)}


def board_run(settings, part, tmp_path):
    env = {"KERNEL": str(ROOT / settings["KERNEL"]), "DTB": str(ROOT / settings["DTB"]),
           "INITRD": str(ROOT / settings["INITRD"]), "BOARD_DIR": str(tmp_path)}
    if part.name == "kernel":
        env.update(KERNEL=str(part / "vmlinuz"), DTB=str(part / "vexpress-v2p-ca9.dtb"))
    elif part.name == "kernel-image":
        env["BOOT_KERNEL"] = str(part / "uImage")
    else:
        env["INITRD"] = str(part / "initramfs.cpio")
    return ["/usr/bin/python3", "-m", "front.places", "board", "run", "undula"], env


def image(settings, part, tmp_path):
    return ["/usr/bin/python3", "-m", "front.board.image", str(tmp_path / "written"),
            settings["SYSROOT"], str(ROOT / settings["BOARD_DIR"] / "init"),
            str(part / "gdbserver"), str(ROOT / settings["UNDULA"])], {}


def image_of(settings, part, tmp_path):
    return ["/usr/bin/python3", "-m", "front.board.image", str(tmp_path / "written"),
            settings["SYSROOT"], str(ROOT / settings["BOARD_DIR"] / "init"),
            str(ROOT / settings["GDBSERVER"]), str(part / "undula")], {}


def image_with_libc(settings, part, tmp_path):
    return ["/usr/bin/python3", "-m", "front.board.image", "--libc", str(part / "root"),
            str(tmp_path / "written"), settings["SYSROOT"],
            str(ROOT / settings["BOARD_DIR"] / "init"), str(ROOT / settings["GDBSERVER"]),
            str(ROOT / settings["UNDULA"])], {}


def lava_job(settings, part, tmp_path):
    # The job would record the hash of the damaged kernel.
    code = ("import sys; from front.lava import job as lava_job; "
            "lava_job.write(*sys.argv[1:4], None, *sys.argv[4:], [])")
    return ["/usr/bin/python3", "-c", code, str(tmp_path / "written"), "job", "qemu",
            str(part / "vmlinuz"), str(part / "vexpress-v2p-ca9.dtb"),
            str(ROOT / settings["INITRD"])], {}


def keys(settings, part, tmp_path):
    return [str(ROOT / "board" / "keys"), str(tmp_path / "keys"), str(part / "root")], \
        {"EMU": settings["EMU"]}


def build_file(settings, name, dest):
    """A private copy of a build file, in a folder of its own."""
    (dest / "build").mkdir()
    shutil.copy(ROOT / settings[name], dest / "build")
    return dest / "build"


@pytest.mark.parametrize("part,damaged,damage,command", [
    # A line added to the dispatcher, or to a module of its, never runs.
    ("lava", "lava-run", add_line, lava_run),
    ("lava", "python/lava_common/schemas/__init__.py", add_line, lava_run),
    # With the record gone, nothing is trusted.
    ("lava", parts.MANIFEST, os.unlink, lava_run),
    # A truncated kernel is never booted.
    ("kernel", "vmlinuz", truncate, board_run),
    ("kernel", "vexpress-v2p-ca9.dtb", truncate, board_run),
    ("kernel", "vmlinuz", truncate, lava_job),
    # A truncated gdbserver never goes into an image.
    ("gdbserver-armel", "gdbserver", truncate, image),
    # Nor a changed C library, the board's and the profile's.
    ("libc-armel", "root/lib/arm-linux-gnueabi/libm.so.6", add_line, image_with_libc),
    # The keys step's converter runs here, under the user-mode emulator.
    ("userland-armel", "root/usr/lib/dropbear/dropbearconvert", add_line, keys),
    # Nor one cut short whose record says so: its own header tells.
    ("kernel", "vmlinuz", truncate_and_reseal, board_run),
    # The kernel unpacked ahead of its boot, likewise.
    ("kernel-image", "uImage", truncate, board_run),
    ("kernel-image", "uImage", truncate_and_reseal, board_run),
    # A build file: a truncated image, or one with a byte changed, is never booted.
    ("INITRD", "initramfs.cpio", truncate, board_run),
    ("INITRD", "initramfs.cpio", change_a_byte, board_run),
    # A truncated program is no program for the image.
    ("UNDULA", "undula", truncate, image_of),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_damaged_part_is_named_in_one_line_and_never_used(armel, tmp_path, part, damaged,
                                                           damage, command):
    if part.isupper():
        folder = build_file(armel, part, tmp_path)
    else:
        folder = copy_part(armel, part, tmp_path)
    # A link's target is what changes.
    damaged = os.path.realpath(folder / damaged)
    damage(damaged)
    argv, env = command(armel, folder, tmp_path)
    private = tmp_path / "tmp"
    private.mkdir()
    env = dict(os.environ, TMPDIR=str(private), RAN=str(tmp_path / "ran"), **env)
    start = time.monotonic()
    proc = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert time.monotonic() - start < 30
    assert proc.returncode != 0
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and damaged in lines[0], proc.stderr
    assert "make" in lines[0] and "remove" in lines[0], lines
    assert not (tmp_path / "ran").exists()
    assert not (tmp_path / "written").exists()
    assert not (tmp_path / "keys" / "host.dropbear").exists()
    assert leftovers(private) == ([], [])


def fake_archive(bin_folder, deb_folder, log):
    """An apt-get whose download gives the .debs of deb_folder."""
    bin_folder.mkdir()
    tool = bin_folder / "apt-get"
    tool.write_text('#!/bin/sh\necho "$*" >> "%s"\ncp "%s"/*.deb .\n' % (log, deb_folder))
    tool.chmod(0o755)


def test_a_damaged_part_is_fetched_again(armel, tmp_path):
    cache = tmp_path / "cache"
    part = copy_part(armel, "gdbserver-armel", cache)
    whole = (part / "gdbserver").read_bytes()
    (cache / "apt").mkdir()
    (cache / "apt" / "updated").touch()
    # The package the archive would give: the same gdbserver.
    tree = tmp_path / "deb" / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        "Package: gdbserver\nVersion: 1\nArchitecture: armel\nMaintainer: x <x@x>\n"
        "Description: x\n")
    (tree / "usr" / "bin").mkdir(parents=True)
    (tree / "usr" / "bin" / "gdbserver").write_bytes(whole)
    subprocess.run(["dpkg-deb", "-b", str(tree), str(tmp_path / "deb" / "gdbserver.deb")],
                   check=True, capture_output=True)
    log = tmp_path / "apt.log"
    fake_archive(tmp_path / "bin", tmp_path / "deb", log)
    env = dict(os.environ, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]))
    fetch = [str(ROOT / "board" / "fetch"), "gdbserver", str(cache), "armel"]

    # Whole: left as it is, nothing fetched.
    subprocess.run(fetch, env=env, check=True, capture_output=True, timeout=TIMEOUT)
    assert not log.exists()
    truncate(part / "gdbserver")
    proc = subprocess.run(fetch, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    assert "%s is not as its packages gave it: fetching it again" % part in proc.stderr
    assert "download gdbserver:armel" in log.read_text()
    assert (part / "gdbserver").read_bytes() == whole
    assert (part / "packages.sha256").read_text() == "%s  gdbserver.deb\n" % parts.sha256(
        tmp_path / "deb" / "gdbserver.deb")
    assert parts.fault(str(part)) is None


def test_renewal_removes_the_damaged_parts_alone(armel, tmp_path):
    cache = tmp_path / "cache"
    for name in ("gdbserver-armel", "gdbserver-armhf", "lava"):
        copy_part(armel, name, cache)
    (cache / "gdbserver-armhf" / "stray").write_text("")
    os.unlink(cache / "lava" / parts.MANIFEST)
    # Not a part, though its name starts as one's.
    (cache / "kernels").mkdir()
    # A folder the fetch did not make is left as it is.
    parts.renew(str(cache))
    assert len(kept(cache)) == 4
    (cache / "apt").mkdir()
    parts.renew(str(cache))
    assert kept(cache) == [".lock", "apt", "gdbserver-armel", "kernels"]


def kept(cache):
    """What a cache holds but the notes of its checks."""
    notes = {os.path.basename(parts.notes_path(str(p))) for p in cache.iterdir()}
    return sorted(p.name for p in cache.iterdir() if p.name not in notes)


def small_files(size):
    """As a full disk: no file grows past size bytes."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


@pytest.mark.slow
def test_a_full_disk_while_the_image_is_made_is_one_line_and_leaves_nothing(armel, tmp_path):
    copy = tmp_path / "project"
    copy_sources(copy, BOARD_SOURCES)
    argv = ["make", "-s", "--no-print-directory", "board-image"]
    subprocess.run(argv[:-1] + ["all", "board/Debug/init"], cwd=copy,
                   check=True, capture_output=True, timeout=TIMEOUT)
    for attempt in range(2):
        proc = subprocess.run(argv, cwd=copy, capture_output=True, text=True,
                              timeout=TIMEOUT, preexec_fn=small_files(1 << 20))
        assert proc.returncode != 0
        assert "Traceback" not in proc.stderr, proc.stderr
        said = [line for line in proc.stderr.splitlines() if line.startswith("image: ")]
        assert len(said) == 1 and "initramfs.cpio" in said[0], proc.stderr
        assert sorted(p.name for p in (copy / "board" / "Debug").iterdir()
                      if p.name.endswith(".tmp")) == []


def test_a_full_tmpdir_while_a_board_is_served_is_one_line_and_leaves_nothing(armel, tmp_path):
    private = tmp_path / "tmp"
    private.mkdir()
    env = dict(os.environ, TMPDIR=str(private), BOARD_DIR=str(tmp_path))
    proc = subprocess.run(["/usr/bin/python3", "-m", "front.places", "board", "serve"],
                          cwd=ROOT, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=TIMEOUT, preexec_fn=small_files(1 << 20))
    assert proc.returncode != 0
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and "initramfs.cpio" in lines[0], proc.stderr
    assert "free some space" in lines[0]
    assert leftovers(private) == ([], [])
