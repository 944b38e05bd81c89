# The reference build: ARMv7-A, soft float.  Every floating-point operation
# is a call into the compiler's run-time routines.
CROSS_COMPILE ?= arm-linux-gnueabi-
ARCHFLAGS ?= -march=armv7-a -marm -mfloat-abi=soft
SYSROOT ?= /usr/arm-linux-gnueabi
QEMU ?= qemu-arm
QEMU_CPU ?= cortex-a9
TOOLCHAIN_PKGS := g++-arm-linux-gnueabi
ELF_MACHINE := EM_ARM 32 little
# Runs on the emulated board too, with gdbserver from Debian's armel.
BOARD_ARCH := armel
