# Build, run and test undula and ordino.
#
#   make            build both programs for the target (default: armel)
#   make run        install what is missing, build, run on the emulator
#   make test       install what is missing, build, run the test suite
#   make debug      PROGRAM=undula|ordino under gdb, stopped at main
#   make plot       undula's buffers as a CSV and a picture
#   make profile    PROGRAM=undula|ordino: instructions and calls by function
#   make install    DESTDIR=, PREFIX=, BINDIR=: the programs, as packagers expect
#   make help       every command and setting, with the values each takes
#   make lava-job   a board farm's test job for the board [LAVA_URL=...]
#   make lava-check the same, checked by the dispatcher's own validation
#   make serve      ON=board: the board as an ssh server, for ON=ssh
#   make shell      a shell ON=board or ON=ssh
#   make V=1        show the commands
#
# Three settings combine with each: TARGET (a variant, described in
# targets/), CONFIG (Debug or Release) and ON (user: the user-mode emulator;
# board: the emulated ARM board; ssh: a board of your own, reached by ssh
# as SSH_HOST; lava: a board farm's job for it, run here by Debian's
# dispatcher).  REMOTE=HOST:PORT debugs with a gdbserver already running
# on a board.
#
# Another toolchain: make CROSS_COMPILE=armv7a-unknown-linux-gnueabi-
# SYSROOT=/path/to/its/sysroot (or CXX=..., CC=...).  CXXFLAGS, CFLAGS and
# LDFLAGS add to the build; the flags the deliverables depend on are kept
# apart in ARCHFLAGS, CONFIGFLAGS and REQFLAGS.

# make splits words at white space: a checkout whose path holds some
# cannot be built.
ifneq ($(words $(CURDIR)),1)
$(error the checkout's path '$(CURDIR)' holds a space, which make cannot take: move the checkout to a path without one)
endif

# The variants: one description each in targets/, named by TARGET.  The
# configurations: Debug (the default) and Release, named by CONFIG.
VARIANTS = $(sort $(patsubst targets/%.mk,%,$(wildcard targets/*.mk)))
CONFIGS = Debug Release
REFERENCE = armel

# make test with no TARGET tests every variant, with no CONFIG every
# configuration; everything else builds the reference Debug build unless
# told otherwise.
ifeq ($(origin TARGET),undefined)
TEST_TARGETS = $(VARIANTS)
else
TEST_TARGETS = $(TARGET)
endif
ifeq ($(origin CONFIG),undefined)
TEST_CONFIGS = $(CONFIGS)
else
TEST_CONFIGS = $(CONFIG)
endif
TARGET ?= $(REFERENCE)
CONFIG ?= Debug

ifeq ($(filter $(TARGET),$(VARIANTS)),)
$(error unknown TARGET '$(TARGET)': use one of $(VARIANTS))
endif
include targets/$(TARGET).mk

# What a configuration decides, whatever CXXFLAGS say: optimisation and
# the level of debug information.  Neither changes a floating-point result.
ifeq ($(CONFIG),Debug)
CONFIGFLAGS = -O0 -g3
else ifeq ($(CONFIG),Release)
CONFIGFLAGS = -O2 -g
else
$(error unknown CONFIG '$(CONFIG)': use one of $(CONFIGS))
endif

# The reference build keeps the plain folder names.
ifeq ($(TARGET),$(REFERENCE))
OUT := $(CONFIG)
else
OUT := $(CONFIG)-$(TARGET)
endif

EMU ?= $(strip $(QEMU) $(if $(QEMU_CPU),-cpu $(QEMU_CPU)) -L $(SYSROOT))
GDB ?= gdb-multiarch

ifeq ($(origin CXX),default)
CXX = $(CROSS_COMPILE)g++
endif
ifeq ($(origin CC),default)
CC = $(CROSS_COMPILE)gcc
endif
OBJCOPY ?= $(CROSS_COMPILE)objcopy

# Additions of the caller's (an SDK environment exports them); they come
# before the target's and the configuration's own flags, which decide.
CXXFLAGS ?=
CFLAGS ?=
LDFLAGS ?=
WARNFLAGS = -Wall -Wextra

# Kept whatever CXXFLAGS say: no exception tables (no unwinder personality
# is referenced), no PIC (no GOT), no contraction of multiply and add, and
# the build folder mapped out of the debug information so that builds in
# different folders are byte-identical and name the sources by their own
# relative paths (the compilation folder becomes empty, a path under it
# relative; of two maps the later wins).
REQFLAGS = -fno-exceptions -fno-rtti -fno-pic -ffp-contract=off \
	-ffile-prefix-map=$(CURDIR)= -ffile-prefix-map=$(CURDIR)/=

# The programs are linked with the C driver: the C++ driver would add
# libstdc++ and libgcc_s, which nothing here uses.
LINK = $(CC) $(CFLAGS) $(LDFLAGS) $(ARCHFLAGS) $(CONFIGFLAGS) -no-pie
COMPILE = $(CXX) $(WARNFLAGS) $(CXXFLAGS) $(ARCHFLAGS) $(CONFIGFLAGS) $(REQFLAGS)
PYTHON ?= /usr/bin/python3

# Numbers a user passes are checked here, in make alone, before anything
# runs or any value reaches a shell.  nondigits is what is left of a
# value without its digits.
nondigits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst \
	6,,$(subst 7,,$(subst 8,,$(subst 9,,$1))))))))))
# A positive integer: digits alone, not all zeros.
count = $(and $(filter 1,$(words $1)),$(if $(call nondigits,$1),,$1),$(subst 0,,$1))
# A positive number: digits and at most one point, not all zeros.
positive = $(and $(filter 1,$(words $1)),$(if $(filter-out .,$(call nondigits,$1)),,$1),\
	$(subst .,,$(subst 0,,$1)))

# Quiet by default, one line a step; V=1 shows the commands, -s nothing.
ifeq ($(V),1)
Q =
msg = @:
else ifneq ($(findstring s,$(firstword -$(MAKEFLAGS))),)
Q = @
msg = @:
else
Q = @
msg = @printf '  %-7s %s\n'
endif

# Each output is written under a name of its own, then renamed into place:
# makes that build the same file at once never see half of one.
tmp = $@.$$$$.tmp
publish = mv -f $(tmp) $@

# Each output's command line is kept beside it in .NAME.cmd, as the Linux
# kernel's build keeps it.  A rule names its command in cmd; $$(changed)
# among its prerequisites is FORCE when that command is not the one that
# made the output (a flag, a toolchain or a variant's description
# changed), so the output is remade, and nothing when nothing changed.
cmdfile = $(dir $@).$(notdir $@).cmd
differ = $(or $(subst x$1,,x$2),$(subst x$2,,x$1))
changed = $(if $(call differ,$(strip $(cmd)),$(strip $(savedcmd_$@))),FORCE)
# Written as make reads it back ($ doubled, # escaped), whole.
savecmd = printf '%s\n' 'savedcmd_$@ := $(subst ','\'',$(subst \#,\\\#,$(subst $$,$$$$,$(cmd))))' \
	>$(cmdfile).$$$$.tmp && mv -f $(cmdfile).$$$$.tmp $(cmdfile)
# The recipe of such a rule: the step's line, its command, the output put
# in place, the command line kept.
define run_cmd
$(msg) $1 $@
$(Q)$(cmd) && $(publish)
@$(savecmd)
endef
.SECONDEXPANSION:

UNDULA_OBJ = undula/$(OUT)/undula.o
UNDULA = undula/$(OUT)/undula
ORDINO_OBJ = ordino/$(OUT)/ordino.o
ORDINO = ordino/$(OUT)/ordino

all: $(UNDULA) $(UNDULA_OBJ) $(ORDINO)
	@:

undula/$(OUT) ordino/$(OUT) tests/$(OUT):
	$(Q)mkdir -p $@

$(UNDULA_OBJ): private cmd = $(COMPILE) -c -o $(tmp) undula/undula.cpp
$(UNDULA_OBJ): undula/undula.cpp $$(changed) | undula/$(OUT)
	$(call run_cmd,CXX)

$(UNDULA): private cmd = $(LINK) -o $(tmp) $(UNDULA_OBJ) -lm
$(UNDULA): $(UNDULA_OBJ) $$(changed)
	$(call run_cmd,LD)

$(ORDINO_OBJ): private cmd = $(COMPILE) -c -o $(tmp) ordino/ordino.cpp
$(ORDINO_OBJ): ordino/ordino.cpp $$(changed) | ordino/$(OUT)
	$(call run_cmd,CXX)

$(ORDINO): private cmd = $(LINK) -o $(tmp) $(ORDINO_OBJ)
$(ORDINO): $(ORDINO_OBJ) $$(changed)
	$(call run_cmd,LD)

# --- unit tests: GoogleTest, built by the same compiler from Debian's sources,
# linked against the delivered objects with their main renamed.

GTEST_DIR ?= /usr/src/googletest/googletest
T = tests/$(OUT)
TEST_CXXFLAGS = $(CXXFLAGS) $(ARCHFLAGS) -O0 -g -Wall -Wextra -Wno-psabi -fno-pic -ffp-contract=off \
	-isystem $(GTEST_DIR)/include -pthread
TEST_LINK = $(CXX) $(LDFLAGS) $(ARCHFLAGS) -no-pie -pthread

$(T)/gtest-all.o: private cmd = $(CXX) $(TEST_CXXFLAGS) -I$(GTEST_DIR) \
	-c -o $(tmp) $(GTEST_DIR)/src/gtest-all.cc
$(T)/gtest-all.o: $$(changed) | $(T)
	$(call run_cmd,CXX)

$(T)/gtest_main.o: private cmd = $(CXX) $(TEST_CXXFLAGS) -I$(GTEST_DIR) \
	-c -o $(tmp) $(GTEST_DIR)/src/gtest_main.cc
$(T)/gtest_main.o: $$(changed) | $(T)
	$(call run_cmd,CXX)

$(T)/undula_under_test.o: private cmd = \
	$(OBJCOPY) --redefine-sym main=undula_main $(UNDULA_OBJ) $(tmp)
$(T)/undula_under_test.o: $(UNDULA_OBJ) $$(changed) | $(T)
	$(call run_cmd,OBJCOPY)

$(T)/ordino_under_test.o: private cmd = \
	$(OBJCOPY) --redefine-sym main=ordino_main $(ORDINO_OBJ) $(tmp)
$(T)/ordino_under_test.o: $(ORDINO_OBJ) $$(changed) | $(T)
	$(call run_cmd,OBJCOPY)

$(T)/undula_test.o: private cmd = $(CXX) $(TEST_CXXFLAGS) -c -o $(tmp) \
	tests/undula_test.cpp
$(T)/undula_test.o: tests/undula_test.cpp $$(changed) | $(T)
	$(call run_cmd,CXX)

$(T)/ordino_test.o: private cmd = $(CXX) $(TEST_CXXFLAGS) -c -o $(tmp) \
	tests/ordino_test.cpp
$(T)/ordino_test.o: tests/ordino_test.cpp $$(changed) | $(T)
	$(call run_cmd,CXX)

GTEST_OBJS = $(T)/gtest-all.o $(T)/gtest_main.o
UNDULA_TEST_OBJS = $(T)/undula_test.o $(T)/undula_under_test.o $(GTEST_OBJS)
ORDINO_TEST_OBJS = $(T)/ordino_test.o $(T)/ordino_under_test.o $(GTEST_OBJS)

$(T)/undula_test: private cmd = $(TEST_LINK) -o $(tmp) $(UNDULA_TEST_OBJS) -lm
$(T)/undula_test: $(UNDULA_TEST_OBJS) $$(changed)
	$(call run_cmd,LD)

$(T)/ordino_test: private cmd = $(TEST_LINK) -o $(tmp) $(ORDINO_TEST_OBJS)
$(T)/ordino_test: $(ORDINO_TEST_OBJS) $$(changed)
	$(call run_cmd,LD)

UNITTESTS = $(T)/undula_test $(T)/ordino_test

# On the host the same tests also run on sanitized builds of the sources:
# AddressSanitizer and UndefinedBehaviorSanitizer, any report fatal.
ifeq ($(TARGET),host)
S = $(T)/sanitize
SANFLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
UNITTESTS += $(S)/undula_test $(S)/ordino_test

$(S):
	$(Q)mkdir -p $@

$(S)/undula.o: private cmd = $(COMPILE) $(SANFLAGS) -c -o $(tmp) undula/undula.cpp && \
	$(OBJCOPY) --redefine-sym main=undula_main $(tmp)
$(S)/undula.o: undula/undula.cpp $$(changed) | $(S)
	$(call run_cmd,CXX)

$(S)/ordino.o: private cmd = $(COMPILE) $(SANFLAGS) -c -o $(tmp) ordino/ordino.cpp && \
	$(OBJCOPY) --redefine-sym main=ordino_main $(tmp)
$(S)/ordino.o: ordino/ordino.cpp $$(changed) | $(S)
	$(call run_cmd,CXX)

$(S)/undula_test.o: private cmd = $(CXX) $(TEST_CXXFLAGS) $(SANFLAGS) \
	-c -o $(tmp) tests/undula_test.cpp
$(S)/undula_test.o: tests/undula_test.cpp $$(changed) | $(S)
	$(call run_cmd,CXX)

$(S)/ordino_test.o: private cmd = $(CXX) $(TEST_CXXFLAGS) $(SANFLAGS) \
	-c -o $(tmp) tests/ordino_test.cpp
$(S)/ordino_test.o: tests/ordino_test.cpp $$(changed) | $(S)
	$(call run_cmd,CXX)

SAN_UNDULA_OBJS = $(S)/undula_test.o $(S)/undula.o $(GTEST_OBJS)
SAN_ORDINO_OBJS = $(S)/ordino_test.o $(S)/ordino.o $(GTEST_OBJS)

$(S)/undula_test: private cmd = $(TEST_LINK) $(SANFLAGS) -o $(tmp) $(SAN_UNDULA_OBJS) -lm
$(S)/undula_test: $(SAN_UNDULA_OBJS) $$(changed)
	$(call run_cmd,LD)

$(S)/ordino_test: private cmd = $(TEST_LINK) $(SANFLAGS) -o $(tmp) $(SAN_ORDINO_OBJS)
$(S)/ordino_test: $(SAN_ORDINO_OBJS) $$(changed)
	$(call run_cmd,LD)
endif

unittests: $(UNITTESTS)
	@:

# Read by the install step, which every command runs first.
INSTALL_WAIT ?= 300
ifeq ($(call count,$(INSTALL_WAIT)),)
$(error INSTALL_WAIT '$(INSTALL_WAIT)': use a positive number of seconds)
endif
export INSTALL_WAIT

# --- where the programs run: one piece each in places/, named by ON.
# places/ON runs the programs and serves one to a debugger; places/ON.mk
# says what it needs built and installed.  ON=user, the default, is the
# variant's user-mode emulator (or the host itself for TARGET=host);
# ON=board an emulated ARM board under a real Linux kernel, for the
# variants that name a BOARD_ARCH; ON=ssh a board of the user's, reached by
# ssh.  REMOTE=ADDRESS is a gdbserver already running on a board.

PLACES = $(sort $(patsubst places/%.mk,%,$(wildcard places/*.mk)))
ON ?= user
REMOTE ?=
# In the environment, never in a command line: an address with a quote in
# it stays an address, which scripts/debug checks.
export REMOTE
help.ON.user.REMOTE = make debug: gdb attaches to this gdbserver of your own board (HOST:PORT, a device or a socket)
# HOST:PORT (or :PORT) with a port gdb can reach, or a path.
port = $(and $(call count,$1),$(shell [ $1 -le 65535 ] 2>/dev/null && echo $1))
remote_ok = $(and $(filter 1,$(words $1)),$(or $(filter /% ./%,$1),$(and $(findstring :,$1),\
	$(filter-out %:,$1),$(call port,$(lastword $(subst :, ,$1))))))
ifneq ($(REMOTE),)
ifeq ($(call remote_ok,$(REMOTE)),)
$(error REMOTE '$(REMOTE)': use HOST:PORT with a port from 1 to 65535, or the path of a Unix socket or serial device)
endif
ifneq ($(ON),user)
$(error REMOTE names a gdbserver of your own board: leave ON out)
endif
endif
SSH_HOST ?=
help.ON.ssh.SSH_HOST = the board's ssh destination: user@host, a Host of your ssh configuration, ssh://user@host:port
SSH_CONFIG ?=
help.ON.ssh.SSH_CONFIG = a file of ssh configuration for ssh -F (default: your own)
BOARD_TARGETS = $(patsubst targets/%.mk,%,$(shell grep -l '^BOARD_ARCH' targets/*.mk))
ifeq ($(filter $(ON),$(PLACES)),)
$(error unknown ON '$(ON)': use one of $(PLACES))
endif
include places/$(ON).mk

# The board: Debian's kernel with the board's driver modules, gdbserver,
# ssh server and busybox, fetched once into a cache that make clean leaves
# alone; an initramfs of the programs, their libraries, those parts and a
# small init of our own; and the keys of the board served over ssh, made
# once in a private folder outside the repository.
BOARD_CACHE ?= .cache/board
help.ON.board.BOARD_CACHE = where the board's kernel, gdbserver and ssh server are kept once fetched
BOARD_KEYS ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/undula-board/keys
help.ON.board.BOARD_KEYS = the private folder of the served board's host key and client key
# Keys never go into the checkout, and a target's path has no spaces.  (A
# package's build, whose HOME is in its tree, makes none.)
ifneq ($(filter command line environment,$(origin BOARD_KEYS)),)
ifneq ($(or $(filter-out /%,$(BOARD_KEYS)),$(word 2,$(BOARD_KEYS)),\
	$(filter $(CURDIR) $(CURDIR)/%,$(BOARD_KEYS))),)
$(error BOARD_KEYS '$(BOARD_KEYS)': use the absolute path of a folder outside the checkout, without spaces)
endif
endif
KERNEL = $(BOARD_CACHE)/kernel/vmlinuz
DTB = $(BOARD_CACHE)/kernel/vexpress-v2p-ca9.dtb
# A BeagleBone Black's, for a board farm's job.
BBB_DTB = $(BOARD_CACHE)/kernel/am335x-boneblack.dtb
MODULES = $(BOARD_CACHE)/kernel/modules/order
GDBSERVER = $(BOARD_CACHE)/gdbserver-$(BOARD_ARCH)/gdbserver
USERLAND = $(BOARD_CACHE)/userland-$(BOARD_ARCH)/root
DROPBEAR = $(USERLAND)/usr/sbin/dropbear
HOST_KEY = $(BOARD_KEYS)/host.dropbear
B = board/$(OUT)
BOARD_INIT = $(B)/init
INITRD = $(B)/initramfs.cpio
BOARD_TIMEOUT ?= 180
help.ON.board.BOARD_TIMEOUT = seconds before a board that does not power off is stopped
ifeq ($(call positive,$(BOARD_TIMEOUT)),)
$(error BOARD_TIMEOUT '$(BOARD_TIMEOUT)': use a positive number of seconds)
endif
BOARD_ENV = KERNEL='$(KERNEL)' DTB='$(DTB)' INITRD='$(INITRD)' \
	BOARD_TIMEOUT='$(BOARD_TIMEOUT)' BOARD_KEYS=$(call sq,$(BOARD_KEYS)) V='$(V)'

$(B):
	$(Q)mkdir -p $@

# The fetch leaves a file already in the cache as it is, so that makes
# side by side fetch each once and nothing built from it goes out of date.
$(KERNEL) $(DTB) $(BBB_DTB) $(MODULES) &:
	$(msg) FETCH $(KERNEL)
	$(Q)board/fetch kernel $(BOARD_CACHE)

# Fetches side by side wait for each other on the cache's lock: they
# share apt's private state.
$(GDBSERVER):
	$(msg) FETCH $@
	$(Q)board/fetch gdbserver $(BOARD_CACHE) $(BOARD_ARCH)

$(DROPBEAR):
	$(msg) FETCH $(USERLAND)
	$(Q)board/fetch userland $(BOARD_CACHE) $(BOARD_ARCH)

# Made once and then left alone, whatever is newer: boards served from
# them stay pinned.
$(HOST_KEY): | $(DROPBEAR)
	$(msg) KEYGEN $(BOARD_KEYS)
	$(Q)EMU='$(EMU)' board/keys $(call sq,$(BOARD_KEYS)) $(USERLAND)

# Static: it runs before anything is mounted.
$(BOARD_INIT): private cmd = $(CXX) $(WARNFLAGS) $(CXXFLAGS) $(ARCHFLAGS) -O2 \
	$(REQFLAGS) $(LDFLAGS) -static -o $(tmp) board/init.cpp
$(BOARD_INIT): board/init.cpp $$(changed) | $(B)
	$(call run_cmd,CXX)

$(INITRD): private cmd = $(PYTHON) board/image --userland $(USERLAND) \
	--modules $(dir $(MODULES)) $(tmp) $(SYSROOT) $(BOARD_INIT) $(GDBSERVER) $(UNDULA) $(ORDINO)
$(INITRD): $(BOARD_INIT) $(GDBSERVER) $(DROPBEAR) $(MODULES) $(UNDULA) $(ORDINO) \
    board/image board/cpio.py $$(changed)
	$(call run_cmd,CPIO)

board-image: all $(INITRD) $(KERNEL) $(DTB)
	@:

board-keys: $(HOST_KEY)
	@:

board-gdbserver: $(GDBSERVER)
	@:

# A board farm's test job for the board: make lava-job [LAVA_URL=...]
# writes it, make run ON=lava runs it here with Debian's dispatcher,
# fetched unpacked into the cache with the server's device templates (the
# package would enable and start a worker service).  LAVA_URL is where
# the kernel, its device tree and the initramfs are published; it reaches
# the generator through the environment, never a shell.
LAVA_URL ?=
help.set.LAVA_URL = make lava-job: the base URL where the lab finds the kernel, its device tree and the initramfs
export LAVA_URL
LAVA_DEVICES = qemu beaglebone-black
LAVA_DEVICE ?= qemu
help.set.LAVA_DEVICE = make lava-job: the job's device type, qemu (this board, emulated) or beaglebone-black (a lab's real board)
ifeq ($(filter $(LAVA_DEVICE),$(LAVA_DEVICES)),)
$(error unknown LAVA_DEVICE '$(LAVA_DEVICE)': use one of $(LAVA_DEVICES))
endif
LAVA_DTB = $(if $(filter qemu,$(LAVA_DEVICE)),$(DTB),$(BBB_DTB))
LAVA_JOB ?= $(B)/lava-job$(if $(filter-out qemu,$(LAVA_DEVICE)),-$(LAVA_DEVICE)).yaml
help.set.LAVA_JOB = NAME.yaml: make lava-job, lava-check and run ON=lava write the job there, over any file of that name; lava-check and run ON=lava then check or run it, and write the dispatcher's log to NAME-log.yaml
# Each of them writes the file: a name that is plainly a job's keeps them
# off a file of another kind.
ifneq ($(filter -%,$(LAVA_JOB))$(if $(filter %.yaml,$(filter-out .yaml,$(notdir $(lastword $(LAVA_JOB))))),,no),)
$(error LAVA_JOB '$(LAVA_JOB)': use the path of a file NAME.yaml, not starting with -, for make lava-job, lava-check and run ON=lava to write the job to)
endif
LAVA_CACHE = $(BOARD_CACHE)/lava
LAVA_RUN = $(LAVA_CACHE)/lava-run
# The dispatcher's log of the last run, beside the job.
LAVA_LOG = $(LAVA_JOB:.yaml=)-log.yaml
LAVA_ENV = LAVA_JOB=$(call sq,$(LAVA_JOB)) LAVA_CACHE='$(LAVA_CACHE)' \
	LAVA_LOG=$(call sq,$(LAVA_LOG))
LAVA_EXPECTED = $(foreach p,$(PROGRAMS),$(p)/expected.txt)
# What Debian's dispatcher imports, less what only its other deployments
# and its worker service use.
LAVA_PKGS = python3-yaml python3-jinja2 python3-voluptuous python3-pexpect \
	python3-requests python3-setproctitle python3-tz python3-netifaces \
	python3-pyudev python3-magic python3-configobj
# A BeagleBone Black's job is validated with u-boot's mkimage too.
LAVA_CHECK_PKGS = $(LAVA_PKGS) u-boot-tools

$(LAVA_RUN):
	$(msg) FETCH $(LAVA_CACHE)
	$(Q)board/fetch lava $(BOARD_CACHE)

# Written each time: it names LAVA_URL, which make cannot date.
lava-job-file: board-image $(LAVA_DTB)
	$(msg) JOB $(LAVA_JOB)
	$(Q)$(PYTHON) board/lava/job --name 'undula and ordino, $(TARGET) $(CONFIG)' \
	    --device-type $(LAVA_DEVICE) $(call sq,$(LAVA_JOB)) $(KERNEL) $(LAVA_DTB) \
	    $(INITRD) $(LAVA_EXPECTED)

lava-board: lava-job-file $(LAVA_RUN)
	@:

lava-job: deps-lava-job
	$(Q)$(MAKE) --no-print-directory lava-job-file

# The dispatcher's own validation of the job, as a lab's worker would
# validate it: with LAVA_URL the files must be there already.
lava-check: deps-lava-check
	$(Q)$(MAKE) --no-print-directory lava-board
	$(Q)$(LAVA_ENV) board/lava/run --validate $(call sq,$(LAVA_JOB))

# --- commands that install what is missing first

ifeq ($(EMU),)
EMU_PKGS =
GDB_PKGS = gdb gdbserver
else
EMU_PKGS = qemu-user
GDB_PKGS = gdb-multiarch
endif
RUN_PKGS = $(TOOLCHAIN_PKGS) $(PLACE_PKGS)
DEBUG_PKGS = $(RUN_PKGS) $(GDB_PKGS)
SERVE_PKGS = $(RUN_PKGS) $(PLACE_SSH_PKGS)
PLOT_PKGS = $(DEBUG_PKGS) gnuplot-nox fonts-dejavu-core
# binutils gives c++filt.
PROFILE_PKGS = $(RUN_PKGS) python3-pyelftools binutils
# g++ and libc6-dev give clang-tidy the host's headers; procps gives pgrep.
TEST_PKGS = $(PLOT_PKGS) $(PROFILE_PKGS) googletest python3-pytest python3-pytest-xdist \
	python3-pyelftools cppcheck clang-tidy g++ libc6-dev locales procps
ifeq ($(TARGET),host)
TEST_PKGS += valgrind
endif
ifneq ($(BOARD_ARCH),)
TEST_PKGS += qemu-system-arm openssh-client $(LAVA_CHECK_PKGS)
endif

deps-run:
	$(Q)scripts/install-deps $(RUN_PKGS)

deps-serve:
	$(Q)scripts/install-deps $(SERVE_PKGS)

deps-debug:
	$(Q)scripts/install-deps $(DEBUG_PKGS)

deps-plot:
	$(Q)scripts/install-deps $(PLOT_PKGS)

deps-profile:
	$(Q)scripts/install-deps $(PROFILE_PKGS)

deps-lava-job:
	$(Q)scripts/install-deps $(TOOLCHAIN_PKGS) python3-pyelftools python3-yaml

deps-lava-check:
	$(Q)scripts/install-deps $(TOOLCHAIN_PKGS) python3-pyelftools $(LAVA_CHECK_PKGS)

# Used by make test, which installs for all its variants at once.
test-pkgs:
	@echo $(TEST_PKGS)

run: deps-run
	$(Q)$(MAKE) --no-print-directory $(PLACE_BUILD)
	$(Q)$(PLACE_ENV) places/$(ON) run $(UNDULA) $(ORDINO)

# make serve ON=board: the board as an ssh server until Ctrl-C, with the
# settings for ON=ssh; make shell: a shell there.
serve shell: deps-serve
	$(Q)$(MAKE) --no-print-directory $(PLACE_BUILD) $(PLACE_SSH_BUILD)
	$(Q)$(PLACE_ENV) places/$(ON) $(if $(filter serve,$@),sshd,shell)

# Each build (variant and configuration) is made by its own make, side by
# side; then pytest tests them all, side by side too.  The suite asks "make
# test-env" how to reach each build.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(call count,$(JOBS)),)
$(error JOBS '$(JOBS)': use a positive integer, the number of tests and builds at once)
endif
TEST_BUILDS = $(foreach t,$(TEST_TARGETS),$(foreach c,$(TEST_CONFIGS),$(t):$(c)))

test:
	$(Q)pkgs=$$(for t in $(TEST_TARGETS); do \
		$(MAKE) -s --no-print-directory TARGET=$$t test-pkgs || exit 1; done) && \
	    scripts/install-deps $$(printf '%s\n' $$pkgs | sort -u)
	$(Q)$(MAKE) --no-print-directory -j$(JOBS) $(addprefix build-,$(TEST_BUILDS))
	$(Q)BUILDS='$(TEST_BUILDS)' $(PYTHON) -m pytest -q -n $(JOBS) --dist loadgroup tests

# build-TARGET:CONFIG builds one variant in one configuration with its
# tests, and its board image where it has one.
build_target = $(word 1,$(subst :, ,$1))
build_config = $(word 2,$(subst :, ,$1))

build-%:
	$(Q)$(MAKE) --no-print-directory TARGET=$(call build_target,$*) \
	    CONFIG=$(call build_config,$*) all unittests \
	    $(if $(filter $(call build_target,$*),$(BOARD_TARGETS)),board-image board-keys $(LAVA_RUN) $(BBB_DTB))

test-env:
	@printf '%s\n' 'OUT=$(OUT)' 'EMU=$(EMU)' 'GDB=$(GDB)' 'SYSROOT=$(SYSROOT)' \
	    'CROSS_COMPILE=$(CROSS_COMPILE)' 'ELF_MACHINE=$(ELF_MACHINE)' \
	    'BOARD_ARCH=$(BOARD_ARCH)' 'BOARD_DIR=$(B)' 'KERNEL=$(KERNEL)' 'DTB=$(DTB)' \
	    'INITRD=$(INITRD)' 'GDBSERVER=$(GDBSERVER)' 'CXX=$(CXX)' 'ARCHFLAGS=$(ARCHFLAGS)' \
	    'MODULES=$(MODULES)' 'DROPBEAR=$(DROPBEAR)' BOARD_KEYS=$(call sq,$(BOARD_KEYS)) \
	    HOST_KEY=$(call sq,$(HOST_KEY))

# make debug PROGRAM=undula|ordino [GDBFLAGS='-batch -x my.gdb']
PROGRAMS = undula ordino
PROGRAM ?= undula
GDBFLAGS ?=
# What every place may need, and what the debugger needs.
PLACE_ENV = EMU='$(EMU)' BOARD_DIR='$(B)' GDBSERVER='$(if $(BOARD_ARCH),$(GDBSERVER))' \
	$(BOARD_ENV) $(LAVA_ENV)
DEBUG_ENV = $(PLACE_ENV) GDB='$(GDB)' SYSROOT='$(SYSROOT)' ON='$(ON)'

ifneq ($(filter debug profile,$(MAKECMDGOALS)),)
ifeq ($(filter $(PROGRAM),$(PROGRAMS)),)
$(error unknown PROGRAM '$(PROGRAM)': use one of $(PROGRAMS))
endif
endif

debug: deps-debug
	$(Q)$(MAKE) --no-print-directory $(PLACE_BUILD)
	$(Q)$(DEBUG_ENV) scripts/debug $(PROGRAM)/$(OUT)/$(PROGRAM) $(GDBFLAGS)

plot: deps-plot
	$(Q)$(MAKE) --no-print-directory $(PLACE_BUILD)
	$(Q)$(DEBUG_ENV) scripts/plot $(UNDULA) undula/$(OUT)

# make profile PROGRAM=undula|ordino: guest instructions and calls by
# function, counted by the emulator, as a table and as profile.csv.
ifneq ($(filter profile,$(MAKECMDGOALS)),)
ifeq ($(EMU),)
$(error make profile counts on an emulator: TARGET=$(TARGET) runs natively)
endif
ifneq ($(ON),user)
$(error make profile counts on the user-mode emulator: leave ON out)
endif
endif

profile: deps-profile
	$(Q)$(MAKE) --no-print-directory all
	$(Q)EMU='$(EMU)' SYSROOT='$(SYSROOT)' $(PYTHON) scripts/profile \
	    --csv $(PROGRAM)/$(OUT)/profile.csv $(PROGRAM)/$(OUT)/$(PROGRAM)

ifneq ($(filter bench,$(MAKECMDGOALS)),)
ifneq ($(ON),user)
$(error make bench times the user-mode emulator: leave ON out)
endif
endif

bench: deps-run
	$(Q)$(MAKE) --no-print-directory all
	$(Q)EMU='$(EMU)' CROSS_COMPILE='$(CROSS_COMPILE)' CC='$(CC)' \
	    ARCHFLAGS='$(ARCHFLAGS)' CXXFLAGS='$(WARNFLAGS) $(CXXFLAGS) $(CONFIGFLAGS)' \
	    PROG='$(UNDULA)' scripts/bench

# --- make install, make uninstall: the conventions a packager's recipe
# calls, as in "make CROSS_COMPILE=... && make install DESTDIR=$ROOTFS".
# The two programs of TARGET and CONFIG (built first if needed) go into
# BINDIR, their manual pages into MANDIR, and undula.o into OBJECTDIR only
# when one is named.  make install-strip strips the programs on the way;
# make uninstall, with the same settings, removes what install put there.

PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
OBJECTDIR ?=
DESTDIR ?=
INSTALL ?= install
INSTALL_PROGRAM ?= $(INSTALL) -m 755
INSTALL_DATA ?= $(INSTALL) -m 644
STRIP ?= $(CROSS_COMPILE)strip

# A value for the shell, in single quotes.
sq = '$(subst ','\'',$1)'

# Checked before anything is built or written.  DESTDIR may not exist yet
# (install makes it); the nearest folder that does must be one the user
# can write.
ifneq ($(filter install install-strip uninstall,$(MAKECMDGOALS)),)
$(foreach v,PREFIX BINDIR MANDIR $(if $(OBJECTDIR),OBJECTDIR),\
    $(if $(filter /%,$(firstword $($(v)))),,$(error $(v) '$($(v))' is not an absolute path: use one such as /usr/local)))
ifneq ($(DESTDIR),)
destdir_fault := $(shell d=$(call sq,$(DESTDIR)); \
	while [ ! -e "$$d" ] && [ ! -L "$$d" ]; do d=$$(dirname -- "$$d"); done; \
	[ "$$d" = $(call sq,$(DESTDIR)) ] && what=it || what="'$$d'"; \
	if [ ! -d "$$d" ]; then echo "$$what is not a folder"; \
	elif [ ! -w "$$d" ]; then echo "$$what is not writable"; fi)
ifneq ($(destdir_fault),)
$(error DESTDIR '$(DESTDIR)' is not a folder you can write: $(destdir_fault))
endif
endif
endif

install: $(UNDULA) $(ORDINO) $(if $(OBJECTDIR),$(UNDULA_OBJ))
	$(msg) INSTALL $(call sq,$(DESTDIR)$(BINDIR))
	$(Q)$(INSTALL) -d -- $(call sq,$(DESTDIR)$(BINDIR)) $(call sq,$(DESTDIR)$(MANDIR)/man1)
	$(Q)$(INSTALL_PROGRAM) -- $(UNDULA) $(call sq,$(DESTDIR)$(BINDIR)/undula)
	$(Q)$(INSTALL_PROGRAM) -- $(ORDINO) $(call sq,$(DESTDIR)$(BINDIR)/ordino)
	$(Q)$(INSTALL_DATA) -- undula/undula.1 $(call sq,$(DESTDIR)$(MANDIR)/man1/undula.1)
	$(Q)$(INSTALL_DATA) -- ordino/ordino.1 $(call sq,$(DESTDIR)$(MANDIR)/man1/ordino.1)
ifneq ($(OBJECTDIR),)
	$(Q)$(INSTALL) -d -- $(call sq,$(DESTDIR)$(OBJECTDIR))
	$(Q)$(INSTALL_DATA) -- $(UNDULA_OBJ) $(call sq,$(DESTDIR)$(OBJECTDIR)/undula.o)
endif

# The variant's own strip: the host's does not know its machine.
install-strip:
	$(Q)$(MAKE) --no-print-directory install \
	    INSTALL_PROGRAM='$(INSTALL_PROGRAM) -s --strip-program=$(STRIP)'

# Files only: the folders may have been there before.
uninstall:
	$(msg) RM $(call sq,$(DESTDIR)$(BINDIR))
	$(Q)rm -f -- $(call sq,$(DESTDIR)$(BINDIR)/undula) $(call sq,$(DESTDIR)$(BINDIR)/ordino) \
	    $(call sq,$(DESTDIR)$(MANDIR)/man1/undula.1) $(call sq,$(DESTDIR)$(MANDIR)/man1/ordino.1) \
	    $(if $(OBJECTDIR),$(call sq,$(DESTDIR)$(OBJECTDIR)/undula.o))

# --- make help: generated from the lists that the settings are checked
# against (VARIANTS, CONFIGS, PLACES).  What a variant or a place is, is
# the first sentence of its file in targets/ or places/; commands and
# settings carry one line of text where they are defined:
#   help.cmd.NAME        what make NAME does
#   help.config.NAME     what CONFIG=NAME is
#   help.ON.PLACE.NAME   a setting of that place alone
#   help.set.NAME        any other setting
# Each setting is shown with the value it has now.

help.cmd.all = build both programs and undula.o (the default)
help.cmd.run = install what is missing, build, run both programs ON= the place
help.cmd.serve = ON=board: the board as an ssh server until Ctrl-C, with the settings for ON=ssh
help.cmd.shell = a shell ON= the board
help.cmd.test = install what is missing, build every variant and configuration, run the tests
help.cmd.debug = PROGRAM= under gdb, stopped at main
help.cmd.plot = undula's buffers as a CSV file and a picture
help.cmd.profile = PROGRAM='s instructions and calls by function, on the emulator
help.cmd.bench = time undula on the emulator, compare its code with a plain C build
help.cmd.lava-job = a board farm's test job for the board, for LAVA_URL= or this machine
help.cmd.lava-check = write the job and check it with the dispatcher's own validation
help.cmd.install = install the programs, their manual pages (and undula.o into OBJECTDIR)
help.cmd.install-strip = install, with the programs stripped
help.cmd.uninstall = remove what install put there (give the same settings)
help.cmd.clean = remove the build output (the board's fetched parts stay)
help.cmd.help = this text

help.config.Debug = -O0 -g3: every line, local and macro in the debugger
help.config.Release = -O2 -g: optimised, still with symbols and lines

help.set.V = 1 shows the commands
help.set.PROGRAM = the program of debug and profile: undula or ordino
help.set.GDBFLAGS = more options for gdb, such as -batch -x my.gdb
help.set.JOBS = makes and tests side by side in make test
help.set.INSTALL_WAIT = seconds the install step waits for a package manager busy elsewhere
help.set.CROSS_COMPILE = the toolchain's prefix
help.set.SYSROOT = the toolchain's sysroot, for the emulator and gdb
help.set.CXX = the C++ compiler
help.set.CC = the C compiler, which links
help.set.CXXFLAGS = added to the compiler's flags, before the build's own
help.set.CFLAGS = added to the link's flags, before the build's own
help.set.LDFLAGS = added to the link's flags
help.set.ARCHFLAGS = the variant's target flags
help.set.OBJCOPY = the toolchain's objcopy
help.set.QEMU = the user-mode emulator
help.set.QEMU_CPU = the processor it emulates
help.set.EMU = the whole command that runs a program (empty: natively)
help.set.GDB = the debugger
help.set.PYTHON = the Python that sees Debian's packages
help.set.GTEST_DIR = GoogleTest's sources
help.set.DESTDIR = a staging folder put before every installed path
help.set.PREFIX = where install puts things
help.set.BINDIR = where install puts the programs
help.set.MANDIR = where install puts the manual pages
help.set.OBJECTDIR = where install puts undula.o (empty: nowhere)
help.set.INSTALL = the install program
help.set.INSTALL_PROGRAM = how install copies a program
help.set.INSTALL_DATA = how install copies a manual page or undula.o
help.set.STRIP = the strip of install-strip

help_names = $(sort $(patsubst $1%,%,$(filter $1%,$(.VARIABLES))))
help_commands = $(call help_names,help.cmd.)
help_place_settings = $(call help_names,help.ON.$1.)
help_settings = $(call help_names,help.set.)

# The first sentence of a file's opening comment, without "ON=PLACE: ".
about = sed -n '/^\#/!q; s/^\# *//; p' $1 | tr '\n' ' ' | \
	sed 's/\.  .*//; s/\. [A-Z].*//; s/ *$$//; s/\.$$//; s/^ON=[^:]*: //'

# NAME, its text, and the value it has now in brackets.
help_row = printf '  %-16s %s\n' $(call sq,$1) $(call sq,$2$(if $($1), [$($1)]));
help_choice = printf '  %-16s %s\n' $(call sq,$1) $(call sq,$2 [$($1)]; one of:);
help_value = printf '    %-14s %s\n' $(call sq,$1) $(call sq,$2);
help_place_row = printf '      %-14s %s\n' $(call sq,$1) $(call sq,$2$(if $($1), [$($1)]));

help:
	@printf '%s\n' 'usage: make [COMMAND] [SETTING=VALUE]...' '' 'Commands:'
	@$(foreach c,$(help_commands),printf '  %-16s %s\n' $(call sq,$c) $(call sq,$(help.cmd.$c));)
	@printf '\n%s\n' 'Settings:'
	@$(call help_choice,TARGET,the variant)
	@$(foreach v,$(VARIANTS),printf '    %-14s %s\n' $(call sq,$v) "$$($(call about,targets/$v.mk))";)
	@$(call help_choice,CONFIG,the configuration)
	@$(foreach c,$(CONFIGS),$(call help_value,$c,$(help.config.$c)))
	@$(call help_choice,ON,where the programs run)
	@$(foreach p,$(PLACES),printf '    %-14s %s\n' $(call sq,$p) "$$($(call about,places/$p.mk))"; \
	    $(foreach s,$(call help_place_settings,$p),$(call help_place_row,$s,$(help.ON.$p.$s))))
	@$(foreach s,$(help_settings),$(call help_row,$s,$(help.set.$s)))

.PHONY: install install-strip uninstall help

# --- make deb: the Debian package of TARGET's programs, built by
# dpkg-buildpackage through this Makefile (debian/rules) with Debian's
# cross toolchain, in a private copy of the sources.  The package, its
# -dbgsym with the debug information, the source package and the .changes
# go into deb/$(OUT)/.

DEB_OUT = deb/$(OUT)
DEB_PKGS = $(TOOLCHAIN_PKGS) build-essential debhelper
# git tells the tests what a package build left in the checkout.
TEST_PKGS += $(DEB_PKGS) lintian git
help.cmd.deb = the Debian package of the variant and its -dbgsym, in deb/OUTPUT-FOLDER/

deps-deb:
	$(Q)scripts/install-deps $(DEB_PKGS)

deb: deps-deb
	$(msg) DEB $(DEB_OUT)
	$(Q)CONFIG='$(CONFIG)' V='$(V)' scripts/deb $(call sq,$(CROSS_COMPILE:-=)) $(DEB_OUT)

.PHONY: deps-deb deb

FORCE:

# The command lines that made what is there.
include $(wildcard $(addsuffix /.*.cmd,undula/$(OUT) ordino/$(OUT) $(T) $(T)/sanitize $(B)))

clean:
	$(msg) CLEAN
	$(Q)rm -rf $(foreach d,undula ordino tests board deb,$(d)/Debug $(d)/Debug-* $(d)/Release $(d)/Release-*)

.PHONY: FORCE all unittests board-image board-keys board-gdbserver serve shell deps-serve lava-job-file lava-board lava-job lava-check deps-lava-job deps-lava-check deps-run deps-debug deps-plot deps-profile test-pkgs run test \
	test-env debug plot profile bench clean
