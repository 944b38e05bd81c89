# 64-bit ARM, the successor of the reference target.
CROSS_COMPILE ?= aarch64-linux-gnu-
ARCHFLAGS ?=
SYSROOT ?= /usr/aarch64-linux-gnu
QEMU ?= qemu-aarch64
TOOLCHAIN_PKGS := g++-aarch64-linux-gnu
ELF_MACHINE := EM_AARCH64 64 little
