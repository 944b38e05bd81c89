"""The kernel unpacked ahead of its boot: found in its zImage past a false
start, put where its own head says it runs, and booted only for the very
kernel it came from."""
import lzma
import struct
import zlib

import pytest

from front.board import headers, unpacked

RAM = 0x60000000
# The head's "sub r8, r8, #0x208000", after a few other instructions.
KERNEL = struct.pack("<4I", 0xe1a00000, 0xe10f9000, 0xe2488982, 0xe1a0f00e) + bytes(range(256)) * 64


def zimage(kernel, size=None):
    """A decompressor with the XZ magic in its code, the stream, the
    unpacked size, the decompressor's data."""
    stream = lzma.compress(kernel, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
    return b"code" + unpacked.XZ_MAGIC + b"more code" + stream + \
        struct.pack("<I", len(kernel) if size is None else size) + b"data"


def test_the_kernel_is_loaded_where_its_head_says_it_runs(tmp_path):
    path = tmp_path / "vmlinuz"
    path.write_bytes(zimage(KERNEL))
    image = unpacked.unpack(str(path), RAM)
    magic, crc, stamp, size, load, entry, data_crc = struct.unpack_from(">7I", image)
    os_, arch, kind, comp = image[28:32]
    assert (magic, stamp, size, load, entry) == (headers.UIMAGE_MAGIC, 0, len(KERNEL),
                                                 0x60208000, 0x60208000)
    assert (os_, arch, kind, comp) == (5, 2, 2, 0)
    assert crc == zlib.crc32(image[:4] + bytes(4) + image[8:64])
    assert data_crc == zlib.crc32(KERNEL) and image[64:] == KERNEL
    assert headers.declared(image) == len(image)


@pytest.mark.parametrize("data,why", [
    # A stream whose size word is not its own: not the decompressor's.
    (zimage(KERNEL, size=5), "no whole XZ stream"),
    (zimage(KERNEL)[:-100], "no whole XZ stream"),
    (zimage(b"\0" * 4096), "no TEXT_OFFSET"),
], ids=["its size", "cut short", "no offset"])
def test_a_kernel_it_cannot_place_is_refused(tmp_path, data, why):
    path = tmp_path / "vmlinuz"
    path.write_bytes(data)
    with pytest.raises(SystemExit, match=why):
        unpacked.unpack(str(path), RAM)


def test_the_image_is_booted_for_its_own_kernel_alone(tmp_path):
    kernel, other = tmp_path / "vmlinuz", tmp_path / "other"
    kernel.write_bytes(zimage(KERNEL))
    other.write_bytes(zimage(KERNEL + b"another"))
    folder = tmp_path / "cache" / "kernel-image"
    folder.parent.mkdir()
    unpacked.write(str(kernel), str(folder), RAM)
    image = str(folder / unpacked.IMAGE)
    assert unpacked.booted(str(kernel), image) == image
    assert unpacked.booted(str(other), image) == str(other)
    assert unpacked.booted(str(kernel), str(tmp_path / "none")) == str(kernel)
    # Made meanwhile by a make beside this one: kept, as a board may boot it.
    made = (folder / unpacked.IMAGE).stat().st_ino
    unpacked.write(str(kernel), str(folder), RAM)
    assert (folder / unpacked.IMAGE).stat().st_ino == made
    # Made again over the old one, whole.
    unpacked.write(str(other), str(folder), RAM)
    assert unpacked.booted(str(other), image) == image
    with open(image, "r+b") as f:
        f.truncate(1000)
    with pytest.raises(SystemExit, match="remove %s, and make builds it again" % folder):
        unpacked.booted(str(other), image)
