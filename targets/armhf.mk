# ARMv7-A hard float with the Debian armhf baseline FPU.
CROSS_COMPILE ?= arm-linux-gnueabihf-
ARCHFLAGS ?= -march=armv7-a -marm -mfpu=vfpv3-d16 -mfloat-abi=hard
SYSROOT ?= /usr/arm-linux-gnueabihf
QEMU ?= qemu-arm
QEMU_CPU ?= cortex-a9
TOOLCHAIN_PKGS := g++-arm-linux-gnueabihf
ELF_MACHINE := EM_ARM 32 little
# Runs on the emulated board too, with gdbserver from Debian's armhf.
BOARD_ARCH := armhf
