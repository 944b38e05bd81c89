"""Independent reference for undula's four sample buffers, from the
formulas alone: binary32 rounding by struct, binary64 arithmetic and the
host's double-precision sine."""
import math
import struct

SIZE_DATASET = 1024
PI = 3.14159


def f32(x):
    """Round a binary64 value to the nearest binary32 (ties to even)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def ramp(periods):
    # A binary32 quotient is the binary64 quotient rounded once: binary64
    # has more than twice the bits, so the double rounding is harmless.
    factor = 2 * periods * PI
    return [f32(f32(f32(i) / f32(SIZE_DATASET)) * factor)
            for i in range(SIZE_DATASET)]


def sines(data):
    return [f32(math.sin(x)) for x in data]


def buffers():
    """The four buffers as lists of Python floats holding binary32 values."""
    data1 = ramp(2)
    data2 = ramp(3)
    return {"data1": data1, "results1": sines(data1),
            "data2": data2, "results2": sines(data2)}


# struct's prefix for a byte order, as ELF facts and buffer dumps name it.
ORDER = {"little": "<", "big": ">"}


def bits(values, order="<"):
    """binary32 bytes of a list of values, in struct's byte order."""
    return struct.pack("%s%df" % (order, len(values)), *values)
