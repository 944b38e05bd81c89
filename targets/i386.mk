# 32-bit x86.  The x87 unit keeps intermediates in 80-bit registers, so a
# double product would be rounded once, from extended precision, straight
# to the float it is stored in; SSE2 arithmetic rounds every operation to
# its own type, as binary32/binary64 require.
CROSS_COMPILE ?= i686-linux-gnu-
ARCHFLAGS ?= -msse2 -mfpmath=sse
SYSROOT ?= /usr/i686-linux-gnu
QEMU ?= qemu-i386
TOOLCHAIN_PKGS := g++-i686-linux-gnu
ELF_MACHINE := EM_386 32 little
