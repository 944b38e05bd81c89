"""The board's initramfs format: cpio (newc) archives whose owners are
root and times zero, so that the same inputs give the same bytes.  The
kernel unpacks archives laid end to end one after another."""
import hashlib
import stat


HEADER = 110
TRAILER = b"TRAILER!!!\0"


def whole(data):
    """Whether data is newc archives laid end to end, each to its trailer,
    with nothing cut off."""
    at, ended = 0, False
    while at < len(data):
        if data[at:at + 4] == b"\0\0\0\0" and ended:
            at += 4
            continue
        head = data[at:at + HEADER]
        if len(head) < HEADER or head[:6] != b"070701":
            return False
        try:
            size, namesize = int(head[54:62], 16), int(head[94:102], 16)
        except ValueError:
            return False
        name_end = at + HEADER + namesize
        data_at = name_end + (-name_end % 4)
        ended = data[at + HEADER:name_end] == TRAILER
        at = data_at + size + (-(data_at + size) % 4)
        if at > len(data) + (-len(data) % 4) or data_at + size > len(data):
            return False
    return ended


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


# The last archive of an image make built: the SHA-256 of all before it,
# which the board unpacks as a file of its own.
SEAL = "initramfs.sha256"


def sealed(data):
    """data, followed by the archive of its seal."""
    digest = hashlib.sha256(data).hexdigest().encode()
    return data + archive({SEAL: (0o444, digest)})


def intact(data):
    """Whether data ends with the seal of all before it: no byte changed."""
    size = len(sealed(b""))
    return len(data) > size and sealed(data[:-size]) == data
