# ON=board: the emulated ARM board, for the variants that name a
# BOARD_ARCH.  ON=lava starts from it.
ifeq ($(BOARD_ARCH),)
$(error ON=$(ON) runs the ARM userlands: use TARGET= one of $(BOARD_TARGETS))
endif
PLACE_BUILD = board-image
PLACE_PKGS = qemu-system-arm python3-pyelftools
# make serve and make shell: ssh-keygen and the user-mode emulator make
# the keys.
PLACE_SSH_BUILD = board-keys
PLACE_SSH_PKGS = openssh-client qemu-user
