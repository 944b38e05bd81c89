"""The board's kernel unpacked ahead of its boots.  Debian's zImage holds
the kernel as an XZ stream that its own decompressor unpacks on the
emulated CPU, about two seconds of each boot; unpacked here once, from
the checked kernel part, into a part of its own beside it (kernel-image),
as a legacy U-Boot image that the emulator loads straight to where the
kernel runs and enters as it enters a zImage.

Where it runs matters: the kernel takes its physical base to be where it
runs less its TEXT_OFFSET, which Debian's multiplatform kernel has at
2 MiB + 32 KiB (one of its platforms needs the room); loaded at the start
of RAM + 32 KiB, it puts its base 2 MiB below RAM and ends in a loop of
undefined instructions at its first interrupt.  So the offset is read
from the kernel's own first instructions.

The part records, beside the image, the SHA-256 of the zImage it was
unpacked from: a board boots the image only for that kernel.

usage: python3 -m front.board.unpacked KERNEL FOLDER
"""
import os
import shutil
import struct
import sys
import zlib

from . import headers, parts

IMAGE = "uImage"
SOURCE = "source.sha256"
XZ_MAGIC = b"\xfd7zXZ\x00"
# The U-Boot legacy header: an ARM Linux kernel, uncompressed.
UIMAGE_MAGIC = headers.UIMAGE_MAGIC
OS_LINUX, ARCH_ARM, TYPE_KERNEL, COMP_NONE = 5, 2, 2, 0
# The head's "sub r8, r8, #TEXT_OFFSET", which finds the physical base
# from where the kernel runs: its immediate is the offset.
SUB_R8_R8 = 0xe2488000
HEAD_WORDS = 64


def kernel_of(zimage):
    """The kernel a zImage holds: its XZ stream, followed by the unpacked
    size the decompressor checks (the magic may also occur in the
    decompressor's own code before it)."""
    import lzma
    start = zimage.find(XZ_MAGIC)
    while start >= 0:
        unpacker = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        try:
            kernel = unpacker.decompress(zimage[start:])
        except lzma.LZMAError:
            kernel = None
        if kernel and unpacker.eof and unpacker.unused_data[:4] == struct.pack("<I", len(kernel)):
            return kernel
        start = zimage.find(XZ_MAGIC, start + 1)
    return None


def rotated(word):
    """An ARM data-processing instruction's immediate operand."""
    value, rotation = word & 0xff, (word >> 8 & 0xf) * 2
    return (value >> rotation | value << (32 - rotation)) & 0xffffffff


def text_offset(kernel):
    """How far past its physical base the kernel expects to run, or None."""
    for (word,) in struct.iter_unpack("<I", kernel[:HEAD_WORDS * 4]):
        if word & 0xfffff000 == SUB_R8_R8:
            return rotated(word)
    return None


def uimage(kernel, address):
    """The kernel with a legacy U-Boot header: loaded and entered at
    address.  Its time stamp is 0, so that the same kernel gives the same
    file."""
    name = b"Linux".ljust(32, b"\0")

    def header(crc):
        return struct.pack(">7I4B32s", UIMAGE_MAGIC, crc, 0, len(kernel), address, address,
                           zlib.crc32(kernel), OS_LINUX, ARCH_ARM, TYPE_KERNEL, COMP_NONE, name)
    return header(zlib.crc32(header(0))) + kernel


def unpack(path, ram):
    """The image of the zImage at path, for a board whose RAM starts at ram."""
    with open(path, "rb") as f:
        kernel = kernel_of(f.read())
    if kernel is None:
        raise SystemExit("board: %s holds no whole XZ stream: a kernel this board cannot "
                         "unpack ahead of its boot" % path)
    offset = text_offset(kernel)
    if offset is None:
        raise SystemExit("board: %s: its kernel's head names no TEXT_OFFSET" % path)
    return uimage(kernel, ram + offset)


def damage(folder):
    """What is wrong with the part, naming the file; None when it is whole."""
    return parts.fault(folder) or headers.fault(os.path.join(folder, IMAGE))


def source_of(folder):
    with open(os.path.join(folder, SOURCE)) as f:
        return f.read().strip()


def write(kernel, folder, ram):
    """The part, made beside its final place and put there whole, under
    the cache's lock; one a make beside this one made meanwhile from the
    same kernel is kept (a board may be booting it)."""
    folder = os.path.abspath(folder)
    parts.verify(kernel)
    digest = parts.file_sha256(kernel)
    cache = os.path.dirname(folder)
    if parts.own_cache(cache):
        raise SystemExit(1)
    with parts.lock(cache):
        if os.path.isdir(folder) and not damage(folder) and source_of(folder) == digest:
            os.utime(os.path.join(folder, IMAGE))
            return
        data = unpack(kernel, ram)
        made = folder + ".new"
        shutil.rmtree(made, ignore_errors=True)
        os.mkdir(made, 0o755)
        with open(os.path.join(made, IMAGE), "wb") as f:
            f.write(data)
        with open(os.path.join(made, SOURCE), "w") as f:
            f.write(digest + "\n")
        parts.seal(made)
        shutil.rmtree(folder, ignore_errors=True)
        os.replace(made, folder)


def booted(kernel, image):
    """What a board boots for kernel: the unpacked image when image is the
    whole part made from this very kernel, else the kernel itself (one of
    the user's own, or a part fetched since)."""
    if not image or not os.path.exists(image):
        return kernel
    folder = os.path.dirname(os.path.abspath(image))
    why = damage(folder)
    if why:
        raise SystemExit("board: %s: remove %s, and make builds it again" % (why, folder))
    return image if source_of(folder) == parts.file_sha256(kernel) else kernel


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__.rsplit("\n\n", 1)[1] + "\n")
        return 2
    from .machine import MACHINE
    write(argv[0], argv[1], MACHINE["ram"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
