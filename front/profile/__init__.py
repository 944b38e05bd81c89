"""Exact execution profile of one run of a program on the user-mode
emulator: guest instructions by function, source line and call stack.

python3 -m front.profile runs one (front/profile/runner.py says how).

The program runs once with an empty environment, argv[0] its own name and
its standard streams on /dev/null (or --stdout), so that the figures do not
depend on the caller; a copy of it runs by a fixed relative name from a
private folder, so that the loader sees the same file name and the same
stack wherever the checkout is, and the emulator's random bytes for the
program are seeded.  The guest's root is a private tree of the loader and
the libraries the program needs, taken as the board's image takes them
(the C library's part, --libc, first, then the sysroot), with a loader
cache naming them: the emulator looks a path up on the host when its root
lacks it, and this tree answers every path the loader asks for, so no
file of the host is read.  The emulator logs each block of guest code it
translates (in_asm), each execution of a block (exec, with chaining off so
that none is missed) and each system call (strace); the log is read from a
FIFO as it is written, never stored.  A second run, untraced and side by
side, gives the wall time and the time spent blocked in system calls.

Functions are the ELF symbols of each object (the libraries' own from a
debug file found by build ID, when there is one), on ARM the starts the
unwind index lists, and the addresses the run called in code that no
symbol covers; these are named by their address in the file.  A call is
counted where control enters a function's first
instruction other than by falling into it, or jumps into code that no
function symbol covers; it ends where control comes back into the code of
a function below it on the call stack.  Every instruction counts for the
function called last that has not returned: code that routines share
(one entry point branching into another's body) counts for the routine
that was called.  Each stub of the procedure linkage table is a function,
named for the function it leads to; its jump there is that function's
call by the stub's caller, and where the loader binds it lazily, the
jump to the loader's resolver is the resolver's call by the stub's
caller, and the resolver's jump to the function bound the function's.
A call of a function already running charges its caller none of what
that function runs itself, so a recursion counts once.  Instructions that no symbol covers count under their
section's name, or "?" outside any object.  --singlestep makes every
block one instruction long, an independent way to the same counts.
"""

