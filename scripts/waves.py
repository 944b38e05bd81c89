"""Write undula's four buffers, dumped raw by gdb into DUMPDIR, as a CSV.

usage: waves.py DUMPDIR CSVFILE

Each value is printed with nine significant digits, enough for every
binary32 value to read back to itself.
"""
import struct
import sys

COLUMNS = ["data1", "results1", "data2", "results2"]


def byteorder(dumpdir):
    """struct's prefix for the byte order of the dumped target."""
    with open("%s/byteorder" % dumpdir) as f:
        return {"little": "<", "big": ">"}[f.read().strip()]


def load(dumpdir, name, order):
    with open("%s/%s.bin" % (dumpdir, name), "rb") as f:
        raw = f.read()
    return struct.unpack("%s%df" % (order, len(raw) // 4), raw)


def main(dumpdir, csvfile):
    order = byteorder(dumpdir)
    columns = [load(dumpdir, name, order) for name in COLUMNS]
    with open(csvfile, "w") as out:
        out.write("index," + ",".join(COLUMNS) + "\n")
        for i, row in enumerate(zip(*columns)):
            out.write("%d,%s\n" % (i, ",".join("%.9g" % v for v in row)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
