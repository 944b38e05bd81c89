"""make deb: a lintian-clean Debian package of each ARM variant (and of the
native build), whose programs run with their exact output and whose
-dbgsym holds the Debug build's debug information."""
import os
import re
import shutil
import subprocess

import pytest

from support.builds import EXPECTED, ROOT, TARGETS, get_variant

DEB_TARGETS = [t for t in ("armel", "armhf", "host") if t in TARGETS]
NAME = "undula-ordino"
MAINTAINER = "Ada Tester <ada@example.org>"


# An untracked file each package build plants in the tree: never packed.
PLANTED = ".untracked-by-deb-test-"


def git_status():
    if not (ROOT / ".git").exists():
        return None
    lines = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=ROOT,
                           capture_output=True, text=True, check=True).stdout.splitlines()
    return [line for line in lines if PLANTED not in line]


def beside_the_tree():
    """What a package build in the tree would leave in its parent folder."""
    return sorted(p.name for p in ROOT.parent.glob(NAME + "*"))


# All tests of one package in one worker, which builds it once.
@pytest.fixture(scope="module", params=[pytest.param(t, marks=pytest.mark.xdist_group("deb-" + t))
                                        for t in DEB_TARGETS])
def deb(request, tmp_path_factory):
    variant = get_variant(request.param)
    status, parent = git_status(), beside_the_tree()
    private = tmp_path_factory.mktemp("tmp-deb-" + variant.name)
    planted = ROOT / "tests" / (PLANTED + variant.name)
    planted.write_text("TOKEN=secret\n")
    # The maintainer as dch takes it, from DEBEMAIL's "Name <address>".
    env = {k: v for k, v in os.environ.items() if k != "DEBFULLNAME"}
    env.update(DEBEMAIL=MAINTAINER, TMPDIR=str(private))
    # The package goes to a folder of the test's own, not the build output.
    folder = tmp_path_factory.mktemp("deb-" + variant.name)
    try:
        done = subprocess.run(["make", "-s", "--no-print-directory", "deb",
                               "TARGET=" + variant.name, "DEB_OUT=%s" % folder], cwd=ROOT,
                              capture_output=True, text=True, timeout=600, env=env)
    finally:
        planted.unlink()
    assert done.returncode == 0, done.stdout + done.stderr
    # Built in a private copy: nothing new in the tree, nothing beside it,
    # and nothing left of the copy.
    assert git_status() == status
    assert beside_the_tree() == parent
    assert list(private.iterdir()) == []
    [changes] = folder.glob("*.changes")
    arch = re.search(r"^Architecture: source (\S+)$", changes.read_text(), re.M).group(1)
    return variant, folder, arch


def test_source_package_holds_what_git_tracks_and_nothing_else(deb):
    variant, folder, arch = deb
    [tarball] = folder.glob("*.tar.*")
    listing = subprocess.run(["tar", "-tf", str(tarball)], capture_output=True, text=True,
                             check=True).stdout.split()
    packed = sorted(p.split("/", 1)[1] for p in listing if not p.endswith("/"))
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout.split()
    # dpkg-source leaves out .gitignore and its like of its own accord.
    assert set(packed) <= set(tracked) and "debian/rules" in packed
    assert "tests/%s%s" % (PLANTED, variant.name) not in packed


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *map(str, args)], capture_output=True, text=True,
                          check=True).stdout


def test_lintian_finds_no_error_or_warning(deb):
    variant, folder, arch = deb
    [changes] = folder.glob("*.changes")
    done = subprocess.run(["lintian", "--fail-on", "error,warning", str(changes)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not re.search(r"^[EW]: ", done.stdout, re.M), done.stdout


def test_package_holds_the_programs_and_their_pages(deb):
    variant, folder, arch = deb
    package = folder / ("%s_1.0_%s.deb" % (NAME, arch))
    listing = {}
    for line in dpkg_deb("-c", package).splitlines():
        mode, _, _, _, _, path = line.split(None, 5)
        if not mode.startswith("d"):
            listing[path.split(" -> ")[0]] = mode
    assert listing == {
        "./usr/bin/undula": "-rwxr-xr-x", "./usr/bin/ordino": "-rwxr-xr-x",
        "./usr/share/man/man1/undula.1.gz": "-rw-r--r--",
        "./usr/share/man/man1/ordino.1.gz": "-rw-r--r--",
        "./usr/share/doc/%s/changelog.gz" % NAME: "-rw-r--r--",
        "./usr/share/doc/%s/copyright" % NAME: "-rw-r--r--",
        "./usr/share/lintian/overrides/%s" % NAME: "-rw-r--r--",
    }
    assert dpkg_deb("-f", package, "Maintainer") == MAINTAINER + "\n"
    [changes] = folder.glob("*.changes")
    assert "\nChanged-By: %s\n" % MAINTAINER in changes.read_text()
    depends = dpkg_deb("-f", package, "Depends")
    # A package of the target's own architecture names its C library plainly.
    assert re.fullmatch(r"libc6 \(>= [0-9.]+\)\n", depends), depends
    if variant.name != "host":
        assert dpkg_deb("-f", package, "Architecture").strip() == variant.settings["BOARD_ARCH"]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    """The package and its -dbgsym, unpacked as on a board."""
    variant, folder, arch = deb
    root = tmp_path_factory.mktemp("unpacked-" + variant.name)
    for package in folder.glob("*.deb"):
        dpkg_deb("-x", package, root)
    return variant, root


@pytest.mark.parametrize("program", list(EXPECTED))
def test_unpacked_programs_give_the_exact_output(unpacked, program):
    variant, root = unpacked
    done = variant.run([root / "usr/bin" / program])
    assert (done.returncode, done.stdout, done.stderr) == (0, EXPECTED[program], b"")


def test_dbgsym_gives_gdb_the_debug_builds_macros_and_types(unpacked):
    variant, root = unpacked
    gdb = shutil.which(variant.gdb) or pytest.skip("no " + variant.gdb)

    def ask(debug_files, *commands):
        argv = [gdb, "-batch", "-nx", "-ex", "set debug-file-directory " + debug_files,
                "-ex", "file %s/usr/bin/undula" % root]
        for c in commands:
            argv += ["-ex", c]
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60).stdout

    # The installed program itself is stripped.
    assert "No symbol table" in ask("/nonexistent", "ptype results1")
    answer = ask("%s/usr/lib/debug" % root, "list main", "info macro PI",
                 "info macro SIZE_DATASET", "ptype results1")
    assert "#define PI 3.14159" in answer
    assert "#define SIZE_DATASET 1024" in answer
    assert "type = float [1024]" in answer


@pytest.mark.skipif(not DEB_TARGETS, reason="no package under test")
def test_tmpdir_that_make_would_split_or_expand_is_left_for_tmp(tmp_path):
    folder = tmp_path / "a b\nc$HOME"
    folder.mkdir()
    variant = get_variant(DEB_TARGETS[-1])
    # The package script itself, into a folder of the test's own.
    done = subprocess.run([str(ROOT / "scripts" / "deb"), variant.settings["CROSS_COMPILE"][:-1],
                           str(tmp_path / "out")], cwd=ROOT, capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, TMPDIR=str(folder), CONFIG="Debug"))
    assert done.returncode == 0, done.stderr
    assert len(list((tmp_path / "out").glob("*.changes"))) == 1
    assert list(folder.iterdir()) == []


@pytest.mark.skipif(not DEB_TARGETS, reason="no package under test")
def test_a_maintainer_without_a_name_is_refused(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "DEBFULLNAME"}
    done = subprocess.run(["make", "-s", "--no-print-directory", "deb", "TARGET=" + DEB_TARGETS[0],
                           "DEB_OUT=%s" % tmp_path], cwd=ROOT, capture_output=True, text=True,
                          timeout=120, env=dict(env, DEBEMAIL="ada@example.org"))
    assert done.returncode != 0
    assert "error: the maintainer needs both a name and an address" in done.stderr
    assert list(tmp_path.iterdir()) == []
