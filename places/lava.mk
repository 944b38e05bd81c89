# ON=lava: a board farm's job for the board, run here by Debian's
# dispatcher.  The job is the one make lava-job writes.
ifeq ($(BOARD_ARCH),)
$(error ON=lava runs the ARM userlands: use TARGET= one of $(BOARD_TARGETS))
endif
ifneq ($(REMOTE),)
$(error REMOTE names a gdbserver of your own board: leave ON out)
endif
ifneq ($(LAVA_URL),)
ifneq ($(filter run,$(MAKECMDGOALS)),)
$(error make run ON=lava runs the job here, on the files here: leave LAVA_URL out)
endif
endif
PLACE_BUILD = lava-board
PLACE_PKGS = qemu-system-arm python3-pyelftools $(LAVA_PKGS)
