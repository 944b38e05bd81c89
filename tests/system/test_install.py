"""make install, install-strip and uninstall: exactly the files a packager
asks for, where it asks, and away again."""
import os
import shutil
import stat
import subprocess
import tempfile

import pytest
from elftools.elf.elffile import ELFFile

from support.builds import BUILDS, EXPECTED, REFERENCE, ROOT, build_id, copy_sources, get_variant

# The reference build and one other, as a packager of each would.
OTHER = [b for b in BUILDS if b.endswith(":Debug") and not b.startswith(REFERENCE + ":")]
INSTALL_BUILDS = [b for b in BUILDS if b == REFERENCE + ":Debug"] + OTHER[:1]

MAN = {"usr/local/share/man/man1/undula.1": 0o644, "usr/local/share/man/man1/ordino.1": 0o644}
LAYOUTS = [
    ([], dict({"usr/local/bin/undula": 0o755, "usr/local/bin/ordino": 0o755}, **MAN)),
    (["PREFIX=/usr", "OBJECTDIR=/usr/lib/undula"],
     {"usr/bin/undula": 0o755, "usr/bin/ordino": 0o755, "usr/lib/undula/undula.o": 0o644,
      "usr/share/man/man1/undula.1": 0o644, "usr/share/man/man1/ordino.1": 0o644}),
    (["BINDIR=/opt/w/libexec", "MANDIR=/opt/w/man"],
     {"opt/w/libexec/undula": 0o755, "opt/w/libexec/ordino": 0o755,
      "opt/w/man/man1/undula.1": 0o644, "opt/w/man/man1/ordino.1": 0o644}),
]


def make(*args, **kwargs):
    return subprocess.run(["make", "-s", "--no-print-directory", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=300, **kwargs)


def files(root):
    """Every file below root, with its mode."""
    return {str(p.relative_to(root)): stat.S_IMODE(p.lstat().st_mode)
            for p in root.rglob("*") if not p.is_dir()}


@pytest.fixture(params=INSTALL_BUILDS, ids=build_id)
def build(request):
    variant = get_variant(*request.param.split(":"))
    return variant, ["TARGET=" + variant.name, "CONFIG=" + variant.config]


@pytest.mark.parametrize("settings,expected", LAYOUTS, ids=["default", "packager", "own folders"])
def test_install_puts_exactly_the_files_and_uninstall_takes_them(build, settings, expected,
                                                                 tmp_path):
    variant, select = build
    # A space and a quote in the path: every path reaches the shell quoted.
    dest = tmp_path / "root of it's"
    done = make("install", "DESTDIR=" + str(dest), *select, *settings)
    assert done.returncode == 0, done.stderr
    assert files(dest) == expected
    for name in expected:
        program = os.path.basename(name)
        if program in EXPECTED:
            assert (dest / name).read_bytes() == variant.path(program).read_bytes()
            ran = variant.run([dest / name])
            assert (ran.returncode, ran.stdout) == (0, EXPECTED[program])
    # Something of the user's in the same folder stays.
    kept = dest / os.path.dirname(next(iter(expected))) / "kept"
    kept.write_text("mine\n")
    done = make("uninstall", "DESTDIR=" + str(dest), *select, *settings)
    assert done.returncode == 0, done.stderr
    assert files(dest) == {str(kept.relative_to(dest)): stat.S_IMODE(kept.stat().st_mode)}


def test_install_strip_leaves_programs_that_run(build, tmp_path):
    variant, select = build
    done = make("install-strip", "DESTDIR=" + str(tmp_path), *select)
    assert done.returncode == 0, done.stderr
    for program in EXPECTED:
        installed = tmp_path / "usr/local/bin" / program
        with open(installed, "rb") as f:
            sections = [s.name for s in ELFFile(f).iter_sections()]
        assert ".symtab" not in sections
        assert not [s for s in sections if s.startswith(".debug")]
        ran = variant.run([installed])
        assert (ran.returncode, ran.stdout) == (0, EXPECTED[program])


@pytest.fixture
def theirs():
    """A folder the user cannot write, that others can look into."""
    folder = tempfile.mkdtemp(prefix="theirs-")
    os.chmod(folder, 0o555)
    yield folder
    os.rmdir(folder)


# goal, settings (%(t)s is the test's folder, which holds a file "file";
# %(theirs)s one the user cannot write), and what follows "DESTDIR 'path' "
# in the message (None: a path that is not absolute).
REFUSALS = [
    ("install", ["DESTDIR=%(t)s/file"], "use a folder you can write: it is not a folder"),
    ("install", ["DESTDIR=%(t)s/file/root"],
     "use a folder you can write: '%(t)s/file' is not a folder"),
    ("uninstall", ["DESTDIR=%(t)s/file"], "use a folder you can write: it is not a folder"),
    ("install", ["DESTDIR=%(theirs)s/root"],
     "use a folder you can write: '%(theirs)s' is not writable"),
    ("install", ["DESTDIR=%(t)s/root", "PREFIX=usr"], None),
    ("install", ["DESTDIR=%(t)s/root", "OBJECTDIR=lib"], None),
    # Normalised, these would be outside DESTDIR.
    ("install", ["DESTDIR=%(t)s/root", "PREFIX=/..%(t)s/escaped"], None),
    ("install", ["DESTDIR=%(t)s/root", "BINDIR=/usr/../../bin"], None),
]


@pytest.mark.parametrize("goal,settings,message", REFUSALS,
                         ids=["a file", "below a file", "uninstall into a file",
                              "cannot write", "relative PREFIX", "relative OBJECTDIR",
                              "PREFIX climbs out", "BINDIR climbs out"])
def test_refused_destination_gives_one_line_and_writes_nothing(goal, settings, message, tmp_path,
                                                              theirs):
    (tmp_path / "file").write_text("")
    names = {"t": tmp_path, "theirs": theirs}
    args = [a % names for a in settings]
    command = ["make", "-s", "--no-print-directory", goal] + args
    if os.geteuid() == 0 and args[0].startswith("DESTDIR=" + theirs):
        # root may write anywhere: ask as someone who may not.
        setpriv = shutil.which("setpriv")
        if not setpriv:
            pytest.skip("no setpriv to drop root")
        # It may still read the checkout, wherever that is: the front end
        # is imported from it.
        command = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                   "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"] + command
    before = files(tmp_path)
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    [line] = done.stderr.splitlines()
    if message:
        destdir = args[0].split("=", 1)[1]
        assert "DESTDIR '%s': %s" % (destdir, message % names) in line
    else:
        name, value = args[1].split("=", 1)
        assert "%s '%s': use an absolute path" % (name, value) in line
    assert done.stdout == ""
    assert files(tmp_path) == before
    assert not (tmp_path / "root").exists() and not (tmp_path / "escaped").exists()
    assert os.listdir(theirs) == []


# Without DESTDIR, make install puts programs into this machine's own
# folders: only those of a variant it runs.  (-n: nothing is installed.)
@pytest.mark.parametrize("goal", ["install", "install-strip"])
@pytest.mark.parametrize("target,destdir,refused", [
    ("armel", None, True), ("armhf", None, True), ("armel", "stage", False),
    ("host", None, False),
])
def test_install_without_destdir_only_of_what_runs_here(goal, target, destdir, refused,
                                                        tmp_path):
    # A staging folder of the test's own: the user may not write /.
    destdir = destdir and str(tmp_path / destdir)
    done = make("-n", goal, "TARGET=" + target, *(["DESTDIR=" + destdir] if destdir else []),
                env={k: v for k, v in os.environ.items() if k != "DESTDIR"})
    if refused:
        assert done.returncode != 0 and done.stdout == ""
        [line] = done.stderr.splitlines()
        assert "TARGET=%s do not run on this machine: give DESTDIR" % target in line, line
    else:
        assert done.returncode == 0, done.stderr
        assert "/usr/local/bin/undula" in done.stdout


# A tmpfs too small for undula, in a mount namespace of the test's own.
FULL_DISK = """
mount -t tmpfs -o size=100k tmpfs "$1" || exit 0
echo mounted
make -s --no-print-directory install DESTDIR="$1" >/dev/null 2>&1
echo "status $?"
find "$1" -type f -printf '%P %s\n'
"""


def test_install_onto_a_full_disk_leaves_no_part_of_a_file(reference_build, tmp_path):
    unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-rm"]
    root = tmp_path / "root"
    root.mkdir()
    done = subprocess.run(unshare + ["sh", "-c", FULL_DISK, "sh", str(root)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    said = done.stdout.splitlines()
    if said[:1] != ["mounted"]:
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert said[1] != "status 0"
    assert said[2:] == []


def test_install_builds_what_is_missing_first(reference_build, tmp_path):
    checkout = tmp_path / "checkout"
    copy_sources(checkout, ["Makefile", "configs", "targets/armel.mk", "front", "undula/undula.cpp",
                            "ordino/ordino.cpp", "undula/undula.1", "ordino/ordino.1"])
    done = subprocess.run(["make", "-s", "--no-print-directory", "install",
                           "DESTDIR=" + str(tmp_path / "root")],
                          cwd=checkout, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for program in EXPECTED:
        built = checkout / program / reference_build.out / program
        assert (tmp_path / "root/usr/local/bin" / program).read_bytes() == built.read_bytes()
