"""Files the front end writes (the job, the dispatcher's log, profiles,
plots) go into place whole, under a new name of their own meanwhile: a
symlink planted in a shared folder at a name they might take is never
written through."""
import os
import signal
import stat
import time
from pathlib import Path

import pytest

from front import proc


def test_planted_symlinks_at_temporary_names_are_left_alone(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    victim = tmp_path / "victim"
    victim.write_text("kept\n")
    # The names a writer of this process might take: NAME.PID.tmp and the like.
    planted = [shared / ("job.yaml.%d.tmp" % (os.getpid() + i)) for i in range(-2, 3)]
    for link in planted:
        link.symlink_to(victim)
    proc.write_whole(str(shared / "job.yaml"), lambda f: f.write("job\n"))
    assert victim.read_text() == "kept\n"
    assert all(link.is_symlink() and os.readlink(link) == str(victim) for link in planted)
    assert (shared / "job.yaml").read_text() == "job\n"
    assert sorted(shared.iterdir()) == sorted(planted + [shared / "job.yaml"])
    mode = stat.S_IMODE((shared / "job.yaml").stat().st_mode)
    assert mode == 0o666 & ~proc.umask()


def test_a_failed_write_leaves_what_was_there(tmp_path):
    target = tmp_path / "log.yaml"
    target.write_text("before\n")

    def half(f):
        f.write("half")
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError):
        proc.write_whole(str(target), half)
    assert list(tmp_path.iterdir()) == [target] and target.read_text() == "before\n"


def test_a_ctrl_c_as_a_private_folder_is_made_leaves_no_folder(tmp_path, monkeypatch):
    # The Ctrl-C comes the moment the folder is there, before any cleanup
    # could know of it.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr("tempfile.tempdir", None)
    made = proc.private_folder

    def interrupted(prefix, room, **options):
        folder = made(prefix, room, **options)
        os.kill(os.getpid(), signal.SIGINT)
        return folder
    monkeypatch.setattr(proc, "private_folder", interrupted)
    with pytest.raises(KeyboardInterrupt):
        with proc.private("t.", 0):
            pytest.fail("the block ran past the Ctrl-C")
    assert [p for p in tmp_path.iterdir() if p.name.startswith("t.")] == []


def test_a_kept_folder_goes_with_the_next_of_its_prefix_behind_its_back(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr("tempfile.tempdir", None)
    with proc.private("k.", 0, keep=True) as first:
        (Path(first) / "left").write_text("a test's file\n")
    assert (Path(first) / "left").exists()
    # Its process gone, as once make test has ended.
    (Path(first) / proc.OWNER).write_text("1 0\n")
    with proc.private("k.", 0, keep=True) as second:
        assert not os.path.exists(first)
        deadline = time.monotonic() + 30
        while [p for p in tmp_path.iterdir() if p.name != os.path.basename(second)]:
            assert time.monotonic() < deadline, list(tmp_path.iterdir())
            time.sleep(0.05)
    assert os.path.isdir(second)
