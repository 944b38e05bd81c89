"""undula's four buffers, dumped raw by gdb into a folder, as a CSV.  Each
value is printed with nine significant digits, enough for every binary32
value to read back to itself."""
import struct

COLUMNS = ["data1", "results1", "data2", "results2"]


def byteorder(dumpdir):
    """struct's prefix for the byte order of the dumped target."""
    with open("%s/byteorder" % dumpdir) as f:
        return {"little": "<", "big": ">"}[f.read().strip()]


def load(dumpdir, name, order):
    with open("%s/%s.bin" % (dumpdir, name), "rb") as f:
        raw = f.read()
    return struct.unpack("%s%df" % (order, len(raw) // 4), raw)


def write(dumpdir, out):
    order = byteorder(dumpdir)
    columns = [load(dumpdir, name, order) for name in COLUMNS]
    out.write("index," + ",".join(COLUMNS) + "\n")
    for i, row in enumerate(zip(*columns)):
        out.write("%d,%s\n" % (i, ",".join("%.9g" % v for v in row)))
