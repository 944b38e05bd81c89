# ON=user: the variant's user-mode emulator, or the host for a native
# build; nothing of it is needed to attach to a REMOTE gdbserver.
PLACE_BUILD = all
PLACE_PKGS = $(if $(REMOTE),,$(EMU_PKGS))
