# ON=ssh: a board of your own, reached by ssh as SSH_HOST (user@host, a
# Host of your ssh configuration, or ssh://user@host:port); the programs
# run in a private folder there.  SSH_CONFIG=FILE is passed as ssh -F.
# Through the environment, never through a shell's command line.
export SSH_HOST SSH_CONFIG
# Refused before anything is built; places/ssh checks the rest.
ifneq ($(filter run debug plot shell,$(MAKECMDGOALS)),)
ifneq ($(or $(if $(SSH_HOST),,empty),$(filter -%,$(firstword $(SSH_HOST)))),)
$(error ssh: SSH_HOST='$(SSH_HOST)' is not a destination: give user@host, a Host of your ssh configuration or ssh://user@host:port)
endif
endif
# The project's gdbserver goes to a board that has none.
PLACE_BUILD = all $(if $(BOARD_ARCH),board-gdbserver)
PLACE_PKGS = openssh-client python3-pyelftools
