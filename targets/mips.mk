# 32-bit MIPS, big-endian, as on many embedded boards.
CROSS_COMPILE ?= mips-linux-gnu-
ARCHFLAGS ?=
SYSROOT ?= /usr/mips-linux-gnu
QEMU ?= qemu-mips
TOOLCHAIN_PKGS := g++-mips-linux-gnu
ELF_MACHINE := EM_MIPS 32 big
