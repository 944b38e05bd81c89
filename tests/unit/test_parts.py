"""A fetched part's check: what a whole check found is noted beside the
part, so the next reads no file; a file changed after the note is named
all the same."""
import os

import pytest

from front.board import parts


def sealed_part(tmp_path):
    part = tmp_path / "cache" / "kernel"
    (part / "dtbs").mkdir(parents=True)
    (part / "vmlinuz").write_bytes(bytes(range(256)) * 64)
    (part / "dtbs" / "board.dtb").write_bytes(b"\xd0\x0d\xfe\xed" * 100)
    os.symlink("dtbs/board.dtb", part / "board.dtb")
    parts.seal(str(part))
    return part


def all_settled(monkeypatch):
    """Everything made so far counts as settled."""
    later = parts.settled() + 60 * 10 ** 9
    monkeypatch.setattr(parts, "settled", lambda: later)


def counted_reads(monkeypatch):
    """The files a check reads from here on."""
    reads = []
    real = parts.sha256
    monkeypatch.setattr(parts, "sha256", lambda path: reads.append(path) or real(path))
    return reads


def after_a_tick(path):
    """Until a write's change time is past the file's: the clock's grain
    is coarse, and the check trusts only what a write would move."""
    probe = path.parent / ".probe"
    before = os.lstat(path).st_ctime_ns
    while True:
        probe.write_bytes(b"")
        if os.lstat(probe).st_ctime_ns > before:
            probe.unlink()
            return


def cut_short(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 1)


def a_byte_changed_times_kept(path):
    st = os.lstat(path)
    with open(path, "r+b") as f:
        f.seek(10)
        f.write(b"\xff")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def replaced(path):
    new = path.parent / "new"
    new.write_bytes(path.read_bytes()[::-1])
    os.replace(new, path)


@pytest.mark.parametrize("damage", [cut_short, a_byte_changed_times_kept, replaced])
@pytest.mark.parametrize("name", ["vmlinuz", "dtbs/board.dtb"])
def test_a_file_changed_after_a_whole_check_is_named(tmp_path, monkeypatch, damage, name):
    part = sealed_part(tmp_path)
    all_settled(monkeypatch)
    assert parts.fault(str(part)) is None
    reads = counted_reads(monkeypatch)
    assert parts.fault(str(part)) is None
    assert parts.file_fault(str(part / name)) is None
    assert reads == []

    after_a_tick(part / name)
    damage(part / name)
    why = parts.fault(str(part))
    assert why and str(part / name) in why and "not as its package gave it" in why
    assert str(part / name) in parts.file_fault(str(part / name))


def test_a_file_changed_as_it_is_checked_is_read_again(tmp_path, monkeypatch):
    # Changed within the clock's grain of the check: its note would not
    # show a later change, so it is not noted.
    part = sealed_part(tmp_path)
    assert parts.fault(str(part)) is None
    reads = counted_reads(monkeypatch)
    assert parts.fault(str(part)) is None
    assert sorted(reads) == [str(part / "dtbs" / "board.dtb"), str(part / "vmlinuz")]


@pytest.mark.parametrize("notes", ["[1, 2]", "not json", '{"vmlinuz": "x"}',
                                   '{"vmlinuz": [0, 0, 0, 0, 0, "0"]}'])
def test_damaged_notes_only_cost_the_reads(tmp_path, monkeypatch, notes):
    part = sealed_part(tmp_path)
    all_settled(monkeypatch)
    with open(parts.notes_path(str(part)), "w") as f:
        f.write(notes)
    assert parts.fault(str(part)) is None
    cut_short(part / "vmlinuz")
    with open(parts.notes_path(str(part)), "w") as f:
        f.write(notes)
    assert "not as its package gave it" in parts.fault(str(part))


def test_notes_that_are_a_link_or_a_pipe_are_not_read(tmp_path, monkeypatch):
    part = sealed_part(tmp_path)
    all_settled(monkeypatch)
    assert parts.fault(str(part)) is None
    elsewhere = tmp_path / "planted"
    os.replace(parts.notes_path(str(part)), elsewhere)
    os.symlink(elsewhere, parts.notes_path(str(part)))
    assert parts.read_notes(str(part)) == {}
    os.unlink(parts.notes_path(str(part)))
    os.mkfifo(parts.notes_path(str(part)))
    assert parts.read_notes(str(part)) == {}
