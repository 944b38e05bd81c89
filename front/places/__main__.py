"""A place driven on its own, as the tests drive one: the build's facts
as make has them, any of them overridden by the environment (KERNEL,
INITRD, BOARD_DIR, EMU...), the settings from the environment too.

usage: python3 -m front.places PLACE run PROGRAM...
       python3 -m front.places PLACE debug PROGRAM
       python3 -m front.places PLACE serve|shell

debug prints the address gdb attaches to and holds until standard input
closes; serve prints the settings for ON=ssh and holds the same way.
"""
import sys

from .. import proc
from ..context import Driven
from . import get


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__.split("\n\n")[1])
    place, mode, rest = get(argv[0]), argv[1], argv[2:]
    ctx = Driven()
    if mode == "run":
        return place.run(ctx, rest)
    if mode == "debug":
        proc.stop_on_signals()
        with place.stub(ctx, rest[0]) as address:
            proc.hold([address])
        return 0
    if mode == "serve":
        return place.serve(ctx)
    if mode == "shell":
        return place.shell(ctx)
    raise SystemExit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
