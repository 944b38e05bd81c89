"""Exact execution profile of one run of a program on the user-mode
emulator: guest instructions by function, source line and call stack.

usage: python3 -m front.profile [--csv FILE] [--callgrind FILE] [--flame FILE.svg]
                                 [--stdout FILE] [--singlestep]
                                 --emu COMMAND --sysroot SYSROOT PROGRAM

The program runs once with an empty environment, argv[0] its own name and
its standard streams on /dev/null (or --stdout), so that the figures do not
depend on the caller; a copy of it runs by a fixed relative name from a
private folder, so that the loader sees the same file name and the same
stack wherever the checkout is, and the emulator's random bytes for the
program are seeded.  The guest's root is a private tree of the loader and
the libraries the program needs, taken from the sysroot, with a loader
cache naming them: the emulator looks a path up on the host when its root
lacks it, and this tree answers every path the loader asks for, so no
file of the host is read.  The emulator logs each block of guest code it
translates (in_asm), each execution of a block (exec, with chaining off so
that none is missed) and each system call (strace); the log is read from a
FIFO as it is written, never stored.

Functions are the ELF symbols of each object (the libraries' own from a
debug file found by build ID, when there is one), on ARM the starts the
unwind index lists, and the addresses the run called in code that no
symbol covers; these are named by their address in the file.  A call is counted where control enters a function's first
instruction other than by falling into it, or jumps into code that no
function symbol covers; it ends where control comes back into the code of
a function below it on the call stack.  Every instruction counts for the
function called last that has not returned: code that routines share
(one entry point branching into another's body) counts for the routine
that was called, and the stubs of the procedure linkage table count as
".plt", whose jump to the function called is that function's call by the
stub's caller.  Instructions that no symbol covers count under their
section's name, or "?" outside any object.  --singlestep makes every
block one instruction long, an independent way to the same counts.
"""

