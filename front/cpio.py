"""The board's initramfs format: cpio (newc) archives whose owners are
root and times zero, so that the same inputs give the same bytes.  The
kernel unpacks archives laid end to end one after another."""
import stat


def read(path):
    with open(path, "rb") as f:
        return f.read()


def entry(name, mode, data=b"", rdev=(0, 0)):
    """One newc record: header, name and data, each padded to four bytes."""
    fields = [0, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08x" % v for v in fields) + name.encode() + b"\0"
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def archive(files, dirs=None, devices=()):
    """files: archive path -> (permissions, bytes); dirs: archive path ->
    permissions, for folders that are not 0755; devices: newc records of
    device nodes.  Every folder that holds a file is in the archive."""
    modes = dict(dirs or {})
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            modes.setdefault("/".join(parts[:i]), 0o755)
    out = [entry(d, stat.S_IFDIR | modes[d]) for d in sorted(modes)]
    out += list(devices)
    for name in sorted(files):
        perms, data = files[name]
        out.append(entry(name, stat.S_IFREG | perms, data))
    out.append(entry("TRAILER!!!", 0))
    return b"".join(out)
