# IBM Z: big-endian, 64-bit.
CROSS_COMPILE ?= s390x-linux-gnu-
ARCHFLAGS ?=
SYSROOT ?= /usr/s390x-linux-gnu
QEMU ?= qemu-s390x
TOOLCHAIN_PKGS := g++-s390x-linux-gnu
ELF_MACHINE := EM_S390 64 big
