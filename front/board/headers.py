"""What the kernel's and the device tree's own headers say of their size:
a file shorter than that is cut short, and would boot to a silent
console until BOARD_TIMEOUT, whatever its part's record says."""
import struct

# An ARM zImage: its magic at 0x24, then the image's start and end.
ZIMAGE_MAGIC = 0x016F2818
# A legacy U-Boot image (the kernel unpacked ahead of its boot): its magic,
# then its payload's size after a 64-byte header (big-endian).
UIMAGE_MAGIC, UIMAGE_HEADER = 0x27051956, 64
# A flattened device tree: its magic, then its whole size (big-endian).
FDT_MAGIC = 0xD00DFEED


def declared(data):
    """The size a zImage's, a U-Boot image's or a device tree's header
    declares, or None for a file that is none of them."""
    if len(data) >= 0x30 and struct.unpack_from("<I", data, 0x24)[0] == ZIMAGE_MAGIC:
        start, end = struct.unpack_from("<II", data, 0x28)
        return end - start
    if len(data) >= UIMAGE_HEADER and struct.unpack_from(">I", data, 0)[0] == UIMAGE_MAGIC:
        return UIMAGE_HEADER + struct.unpack_from(">I", data, 12)[0]
    if len(data) >= 8 and struct.unpack_from(">I", data, 0)[0] == FDT_MAGIC:
        return struct.unpack_from(">I", data, 4)[0]
    return None


def fault(path):
    """Why a kernel or device tree is cut short, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return "%s cannot be read (%s)" % (path, e.strerror)
    size = declared(data)
    # A kernel of another format is the user's to know.
    if size is not None and len(data) < size:
        return "%s is cut short: its header says %d bytes, it holds %d" % (path, size, len(data))
    return None
