# RISC-V, 64-bit, with the double-precision FPU of the Debian baseline.
CROSS_COMPILE ?= riscv64-linux-gnu-
ARCHFLAGS ?=
SYSROOT ?= /usr/riscv64-linux-gnu
QEMU ?= qemu-riscv64
TOOLCHAIN_PKGS := g++-riscv64-linux-gnu
ELF_MACHINE := EM_RISCV 64 little
