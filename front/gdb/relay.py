"""Run by gdb as its remote target ("| exec python3 relay.py ADDRESS
PID"): relays gdb's remote protocol between gdb's pipe and the user-mode
emulator's debugger stub at ADDRESS (a Unix socket's path, or HOST:PORT).  That stub does not read while the
program runs, so it never sees gdb's interrupt (a 0x03 byte outside any
packet); here the interrupt becomes a SIGINT to the emulator PID, which
hands it to the program, and its stub reports the stop to gdb."""
import contextlib
import os
import select
import signal
import socket
import sys

INTERRUPT = 0x03


class Framing:
    """Where the bytes from gdb are: between packets, in a packet
    ($...#), or in the two digits of its checksum."""

    def __init__(self):
        self.inside = False
        self.checksum = 0

    def interrupts(self, data):
        """The data less its interrupts, and how many there were."""
        kept, count = bytearray(), 0
        for byte in data:
            if self.checksum:
                self.checksum -= 1
            elif self.inside:
                if byte == ord("#"):
                    self.inside, self.checksum = False, 2
            elif byte == ord("$"):
                self.inside = True
            elif byte == INTERRUPT:
                count += 1
                continue
            kept.append(byte)
        return bytes(kept), count


def relay(stub, pid):
    framing = Framing()
    while True:
        ready, _, _ = select.select([0, stub], [], [])
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                return
            data, interrupts = framing.interrupts(data)
            if interrupts:
                # An emulator already gone has nothing to stop.
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGINT)
            stub.sendall(data)
        if stub in ready:
            data = stub.recv(65536)
            if not data:
                return
            while data:
                data = data[os.write(1, data):]


def connect(address):
    if address.startswith(("/", "./")):
        stub = socket.socket(socket.AF_UNIX)
        stub.connect(address)
        return stub
    host, _, port = address.rpartition(":")
    return socket.create_connection((host.strip("[]") or "127.0.0.1", int(port)))


def main(argv):
    path, pid = argv[0], int(argv[1])
    try:
        stub = connect(path)
        relay(stub, pid)
    except OSError as error:
        sys.stderr.write("debug: the emulator's stub at %s: %s\n" % (path, error.strerror))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
