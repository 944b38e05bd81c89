# Native, for any Linux: no emulator, the host's own gdb.
CROSS_COMPILE ?=
ARCHFLAGS ?=
SYSROOT ?= /
EMU ?=
GDB ?= gdb
TOOLCHAIN_PKGS := g++ binutils
ELF_MACHINE := native
