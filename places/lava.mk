# ON=lava: a board farm's job for the board, run here by Debian's
# dispatcher.  The job is the one make lava-job writes.
include places/board.mk
ifneq ($(filter run,$(MAKECMDGOALS)),)
# The dispatcher splits its own commands at white space.
ifneq ($(word 2,$(TMPDIR)),)
$(error TMPDIR '$(TMPDIR)' holds a space, which the board farm's dispatcher cannot take: choose a TMPDIR without one)
endif
ifneq ($(LAVA_URL),)
$(error make run ON=lava runs the job here, on the files here: leave LAVA_URL out)
endif
ifneq ($(filter-out qemu,$(LAVA_DEVICE)),)
$(error make run ON=lava runs the qemu job: a $(LAVA_DEVICE) is a lab's (make lava-check validates its job))
endif
endif
PLACE_BUILD = lava-board
PLACE_PKGS += $(LAVA_PKGS)
# Refused before the job is built: nothing of a farm's board reaches here
# but its console.
ifneq ($(filter debug plot serve shell,$(MAKECMDGOALS)),)
$(error make $(firstword $(filter debug plot serve shell,$(MAKECMDGOALS))) ON=lava: a board farm's board has no link to this machine but its job's console: use ON=board)
endif
