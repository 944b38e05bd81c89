# Build undula and ordino: make builds files, and hands every command
# (make help lists them) to the front end, the Python package in front/.
#
#   make                 both programs and undula.o for TARGET (default armel)
#   make V=1             show the commands
#   make install         DESTDIR=, PREFIX=, BINDIR=, MANDIR=, OBJECTDIR=
#   make deb             the Debian package of TARGET's programs
#   make vars            what the build is made of, one NAME=VALUE a line
#   make help            every command and setting, with the values each takes
#
# A variant is one file in targets/, named by TARGET; a configuration one
# in configs/, named by CONFIG.  Another toolchain: make
# CROSS_COMPILE=armv7a-unknown-linux-gnueabi- SYSROOT=/path/to/its/sysroot
# (or CXX=..., CC=...).  CXXFLAGS, CFLAGS and LDFLAGS add to the build; the
# flags the deliverables depend on are kept apart in ARCHFLAGS, CONFIGFLAGS
# and REQFLAGS.

# Settings are text.  The front end gets the command line's as make
# passes them to a sub-make (quoted, each $ doubled); here every value of
# the command line and of the environment is taken as it stands, so a $
# stays a $ and nothing in a value is ever run.
export FRONT_SETTINGS := $(MAKEOVERRIDES)
# Said by the front end to the makes it starts, in their environment alone.
override front_checked := $(and $(filter environment,$(origin FRONT_CHECKED)),$(filter 1,$(FRONT_CHECKED)))
$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $v)),\
	$(eval override $v := $$(value $v))))
$(foreach v,$(.VARIABLES),$(if $(filter environment,$(origin $v)),\
	$(eval $v := $$(value $v))))

# A value for the shell, in single quotes.
sq = '$(subst ','\'',$1)'

PYTHON ?= /usr/bin/python3
# Started with SIGINT blocked, the front end takes a Ctrl-C that comes
# while Python starts as it takes any other: it ends, with no traceback.
FRONT = env --block-signal=INT $(PYTHON) -m front
.DEFAULT_GOAL := all

# The front end is Python: a machine without Debian's gets it first,
# through the same install step as every other package.
ifeq ($(wildcard $(PYTHON)),)
ifeq ($(PYTHON),/usr/bin/python3)
$(shell INSTALL_WAIT=300 sh scripts/install-deps python3 >&2)
endif
endif

# The commands, each one class of front/commands/, which make help and a
# test read this list against.
COMMANDS = run debug attach plot profile bench serve shell lava-job lava-check lava-publish \
	test test-quick help

# Every setting is checked by the front end before anything else, once
# for a command line: here, unless this make is one the front end started
# for a command whose settings it has checked (FRONT_CHECKED=1 in its
# environment).  The faults come back one line each, apart by a unit
# separator ($(shell) joins lines).
define newline


endef
REFERENCE = armel
ifeq ($(front_checked),)
override faults := $(shell $(FRONT) check $(REFERENCE) $(call sq,$(FRONT_SETTINGS)) \
	$(foreach g,$(MAKECMDGOALS),$(call sq,$g)))
ifneq ($(faults),)
us := $(shell printf '\037')
$(error $(subst $(us),$(newline),$(faults)))
endif
ifneq ($(.SHELLSTATUS),0)
$(error the front end could not check the settings: $(PYTHON) -m front failed)
endif
endif
# Nothing from outside stands for the build's own variables.
ifneq ($(findstring e,$(firstword -$(MAKEFLAGS))),)
$(error make -e: the environment would stand for the build's own variables: run make without -e)
endif

# Commands go to the front end; so does a goal make has no rule for.  The
# command is told that its settings were checked, and gets the build's
# facts as make vars prints them: it asks make for nothing twice.
$(COMMANDS) .DEFAULT: export FRONT_CHECKED = 1
facts = $(subst $(newline) ,$(newline),$(foreach v,$(VARS),$v=$($v)$(newline)))
$(COMMANDS) .DEFAULT: export FRONT_FACTS = $(facts)
$(COMMANDS):
	@$(FRONT) $@
.DEFAULT:
	@$(FRONT) $(call sq,$@)
.PHONY: $(COMMANDS)

TARGET ?= $(REFERENCE)
CONFIG ?= Debug
# A variant with a board sets it.
BOARD_ARCH :=
include targets/$(TARGET).mk
# What a configuration decides, whatever CXXFLAGS say: optimisation and
# the level of debug information.  Neither changes a floating-point result.
include configs/$(CONFIG).mk

# The reference build keeps the plain folder names.
OUT := $(if $(filter $(REFERENCE),$(TARGET)),$(CONFIG),$(CONFIG)-$(TARGET))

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
# in place (or, when the command fails, nothing left of it), the command
# line kept.
define run_cmd
$(msg) $1 $@
$(Q)$(cmd) && $(publish) || { rm -f $(tmp); exit 1; }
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

# Each program's compile command, writing $1: the build's, and the one
# compile_commands.json names.
compile_undula = $(COMPILE) -c -o $1 undula/undula.cpp
compile_ordino = $(COMPILE) -c -o $1 ordino/ordino.cpp

$(UNDULA_OBJ): private cmd = $(call compile_undula,$(tmp))
$(UNDULA_OBJ): undula/undula.cpp $$(changed) | undula/$(OUT)
	$(call run_cmd,CXX)

$(UNDULA): private cmd = $(LINK) -o $(tmp) $(UNDULA_OBJ) -lm
$(UNDULA): $(UNDULA_OBJ) $$(changed)
	$(call run_cmd,LD)

$(ORDINO_OBJ): private cmd = $(call compile_ordino,$(tmp))
$(ORDINO_OBJ): ordino/ordino.cpp $$(changed) | ordino/$(OUT)
	$(call run_cmd,CXX)

$(ORDINO): private cmd = $(LINK) -o $(tmp) $(ORDINO_OBJ)
$(ORDINO): $(ORDINO_OBJ) $$(changed)
	$(call run_cmd,LD)

# For clangd and other editors: both programs' compile commands for TARGET
# and CONFIG, in the checkout's root (make compile_commands.json).
compile_commands.json: private cmd = $(PYTHON) -m front.compile_db $(tmp) $(call sq,$(CURDIR)) \
	undula/undula.cpp $(call sq,$(call compile_undula,$(UNDULA_OBJ))) \
	ordino/ordino.cpp $(call sq,$(call compile_ordino,$(ORDINO_OBJ)))
compile_commands.json: front/compile_db.py $$(changed)
	$(call run_cmd,GEN)

# --- unit tests: GoogleTest, built by the same compiler from Debian's sources,
# linked against the delivered objects with their main renamed.

GTEST_DIR ?= /usr/src/googletest/googletest
T = tests/$(OUT)
TEST_CXXFLAGS = $(CXXFLAGS) $(ARCHFLAGS) -O0 -g -Wall -Wextra -Wno-psabi -fno-pic -ffp-contract=off \
	-isystem $(GTEST_DIR)/include -pthread
TEST_LINK = $(CXX) $(LDFLAGS) $(ARCHFLAGS) -no-pie -pthread

# The tests' compile and link, named once (as the kernel's build names its
# cmd_X): $1 the flags a kind of build adds, $2 the inputs.
cmd_cxx = $(CXX) $(TEST_CXXFLAGS) $(if $1,$1 )-c -o $(tmp) $2
cmd_ld = $(TEST_LINK) $(if $1,$1 )-o $(tmp) $2
# A program's object with its main renamed, $1 the program: the tests'
# main is GoogleTest's.
cmd_main = $(OBJCOPY) --redefine-sym main=$1_main $2

$(T)/gtest-all.o: private cmd = $(call cmd_cxx,-I$(GTEST_DIR),$(GTEST_DIR)/src/gtest-all.cc)
$(T)/gtest-all.o: $$(changed) | $(T)
	$(call run_cmd,CXX)

$(T)/gtest_main.o: private cmd = $(call cmd_cxx,-I$(GTEST_DIR),$(GTEST_DIR)/src/gtest_main.cc)
$(T)/gtest_main.o: $$(changed) | $(T)
	$(call run_cmd,CXX)

# The object under test of each kind of test build, named by its folder's
# variable: its name, what it is made from, its step and its command.  In
# T, the delivered object, its main renamed; in S, sanitized, the source
# compiled afresh.
under_T = $1_under_test
from_T = $1/$(OUT)/$1.o
step_T = OBJCOPY
cmd_T = $(call cmd_main,$1,$1/$(OUT)/$1.o $(tmp))
under_S = $1
from_S = $1/$1.cpp
step_S = CXX
cmd_S = $(COMPILE) $(SANFLAGS) -c -o $(tmp) $1/$1.cpp && $(call cmd_main,$1,$(tmp))

# The program $1's tests, linked with $2, in the folder $3 names (T, or S
# for the sanitized builds), built with the flags $4 names.  Every
# reference stays one ($$): eval reads this file's own words and nothing
# of a setting, whose value is read as the command runs, as text.
define unit_test
$$($3)/$$(call under_$3,$1).o: private cmd = $$(call cmd_$3,$1)
$$($3)/$$(call under_$3,$1).o: $$(call from_$3,$1) $$$$(changed) | $$($3)
	$$(call run_cmd,$$(step_$3))

$$($3)/$1_test.o: private cmd = $$(call cmd_cxx,$4,tests/$1_test.cpp)
$$($3)/$1_test.o: tests/$1_test.cpp $$$$(changed) | $$($3)
	$$(call run_cmd,CXX)

$$($3)/$1_test: private cmd = $$(call cmd_ld,$4,$$($3)/$1_test.o $$($3)/$$(call under_$3,$1).o \
	$$(GTEST_OBJS) $2)
$$($3)/$1_test: $$($3)/$1_test.o $$($3)/$$(call under_$3,$1).o $$(GTEST_OBJS) $$$$(changed)
	$$(call run_cmd,LD)
endef
GTEST_OBJS = $(T)/gtest-all.o $(T)/gtest_main.o
$(eval $(call unit_test,undula,-lm,T))
$(eval $(call unit_test,ordino,,T))

UNITTESTS = $(T)/undula_test $(T)/ordino_test

# On the host the same tests also run on sanitized builds of the sources:
# AddressSanitizer and UndefinedBehaviorSanitizer, any report fatal.
ifeq ($(TARGET),host)
S = $(T)/sanitize
SANFLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
UNITTESTS += $(S)/undula_test $(S)/ordino_test

$(S):
	$(Q)mkdir -p $@

$(eval $(call unit_test,undula,-lm,S,$$(SANFLAGS)))
$(eval $(call unit_test,ordino,,S,$$(SANFLAGS)))
endif

unittests: $(UNITTESTS)
	@:

# --- the board: Debian's kernel with the board's driver modules, gdbserver,
# ssh server and busybox, fetched once into a cache of the user's that make
# clean leaves alone; an initramfs of the programs, their libraries, those
# parts and a small init of our own; and the keys of the board served over
# ssh, made once in a private folder outside the repository.
# Once per user, shared by every checkout; an XDG_CACHE_HOME that is not
# an absolute path is ignored, as the XDG base directory rules say.
USER_CACHE = $(if $(filter /%,$(XDG_CACHE_HOME)),$(XDG_CACHE_HOME),$(HOME)/.cache)
BOARD_CACHE ?= $(USER_CACHE)/undula-board/parts
BOARD_KEYS ?= $(USER_CACHE)/undula-board/keys
KERNEL = $(BOARD_CACHE)/kernel/vmlinuz
# The kernel unpacked ahead of its boots (front/board/unpacked.py), in a
# part of its own.
BOOT_KERNEL = $(BOARD_CACHE)/kernel-image/uImage
DTB = $(BOARD_CACHE)/kernel/vexpress-v2p-ca9.dtb
# A BeagleBone Black's, for a board farm's job.
BBB_DTB = $(BOARD_CACHE)/kernel/am335x-boneblack.dtb
MODULES = $(BOARD_CACHE)/kernel/modules/order
GDBSERVER = $(BOARD_CACHE)/gdbserver-$(BOARD_ARCH)/gdbserver
USERLAND = $(BOARD_CACHE)/userland-$(BOARD_ARCH)/root
DROPBEAR = $(USERLAND)/usr/sbin/dropbear
SFTP_SERVER = $(USERLAND)/usr/lib/openssh/sftp-server
# Debian's C library with its debug files: the board's loader and
# libraries, and the profile's.
LIBC_PART = $(BOARD_CACHE)/libc-$(BOARD_ARCH)
BOARD_LIBC = $(LIBC_PART)/root
HOST_KEY = $(BOARD_KEYS)/host.dropbear
# Debian's armhf valgrind, whose callgrind profiles on either userland's board.
VALGRIND_PART = $(BOARD_CACHE)/valgrind
LAVA_CACHE = $(BOARD_CACHE)/lava
LAVA_RUN = $(LAVA_CACHE)/lava-run
LAB_CACHE = $(BOARD_CACHE)/lab
LAB_WORKER = $(LAB_CACHE)/bin/lava-worker
B = board/$(OUT)
BOARD_DIR = $(B)
BOARD_INIT = $(B)/init
INITRD = $(B)/initramfs.cpio

$(B):
	$(Q)mkdir -p $@

# The fetch leaves a file already in the cache as it is, so that makes
# side by side fetch each once and nothing built from it goes out of date.
$(KERNEL) $(DTB) $(BBB_DTB) $(MODULES) &:
	$(msg) FETCH $(call sq,$(KERNEL))
	$(Q)board/fetch kernel $(call sq,$(BOARD_CACHE))

# Made from the fetched kernel, so made again when it is fetched again.
$(BOOT_KERNEL): $$(KERNEL)
	$(msg) UNPACK $(call sq,$@)
	$(Q)$(PYTHON) -m front.board.unpacked $(call sq,$(KERNEL)) $(call sq,$(BOARD_CACHE)/kernel-image)

# Fetches side by side wait for each other on the cache's lock: they
# share apt's private state.
$(GDBSERVER):
	$(msg) FETCH $(call sq,$@)
	$(Q)board/fetch gdbserver $(call sq,$(BOARD_CACHE)) $(BOARD_ARCH)

$(DROPBEAR) $(SFTP_SERVER) &:
	$(msg) FETCH $(call sq,$(USERLAND))
	$(Q)board/fetch userland $(call sq,$(BOARD_CACHE)) $(BOARD_ARCH)

$(LIBC_PART)/packages.sha256:
	$(msg) FETCH $(call sq,$(LIBC_PART))
	$(Q)board/fetch libc $(call sq,$(BOARD_CACHE)) $(BOARD_ARCH)

$(VALGRIND_PART)/packages.sha256:
	$(msg) FETCH $(call sq,$(VALGRIND_PART))
	$(Q)board/fetch valgrind $(call sq,$(BOARD_CACHE))

# The dispatcher, unpacked with the server's device templates: the package
# would enable and start a worker service.
$(LAVA_RUN):
	$(msg) FETCH $(call sq,$(LAVA_CACHE))
	$(Q)board/fetch lava $(call sq,$(BOARD_CACHE))

# The tests' private lab: a server, a worker and a database, unpacked.
$(LAB_WORKER):
	$(msg) FETCH $(call sq,$(LAB_CACHE))
	$(Q)board/fetch lab $(call sq,$(BOARD_CACHE))

# Made once and then left alone, whatever is newer: boards served from
# them stay pinned.
$(HOST_KEY): | $$(DROPBEAR)
	$(msg) KEYGEN $(call sq,$(BOARD_KEYS))
	$(Q)EMU=$(call sq,$(EMU)) PYTHON=$(call sq,$(PYTHON)) \
	    board/keys $(call sq,$(BOARD_KEYS)) $(call sq,$(USERLAND))

# Static: it runs before anything is mounted.
$(BOARD_INIT): private cmd = $(CXX) $(WARNFLAGS) $(CXXFLAGS) $(ARCHFLAGS) -O2 \
	$(REQFLAGS) $(LDFLAGS) -static -o $(tmp) board/init.cpp
$(BOARD_INIT): board/init.cpp $$(changed) | $(B)
	$(call run_cmd,CXX)

$(INITRD): private cmd = $(PYTHON) -m front.board.image --userland $(call sq,$(USERLAND)) \
	--libc $(call sq,$(BOARD_LIBC)) \
	--modules $(call sq,$(dir $(MODULES))) $(tmp) $(call sq,$(SYSROOT)) $(BOARD_INIT) \
	$(call sq,$(GDBSERVER)) $(UNDULA) $(ORDINO)
$(INITRD): $(BOARD_INIT) $$(GDBSERVER) $$(DROPBEAR) $$(SFTP_SERVER) \
    $$(LIBC_PART)/packages.sha256 $$(MODULES) \
    $(UNDULA) $(ORDINO) front/board/image.py front/board/cpio.py $$(changed)
	$(call run_cmd,CPIO)

board-image: all $(INITRD) $$(KERNEL) $$(BOOT_KERNEL) $$(DTB)
	@:

# A path of the user's is expanded once only (second expansion defers
# it): a $ in BOARD_KEYS or BOARD_CACHE stays a $.
board-keys: $$(HOST_KEY)
	@:

board-gdbserver: $$(GDBSERVER)
	@:

board-libc: $$(LIBC_PART)/packages.sha256
	@:

board-valgrind: $$(VALGRIND_PART)/packages.sha256
	@:

# A board farm's job names the image and either board's device tree; the
# dispatcher runs it here.
job-files: board-image $$(BBB_DTB)
	@:

lava-files: job-files $$(LAVA_RUN)
	@:

# Everything make test needs of one build: its programs and unit tests,
# and its board where it has one.
test-files: all unittests $(if $(BOARD_ARCH),lava-files $$(LAB_WORKER) board-keys)
	@:

# What the build is made of, for the front end and the tests.
VARS = REFERENCE TARGET CONFIG OUT EMU GDB SYSROOT CROSS_COMPILE CXX CC OBJCOPY ARCHFLAGS \
	CONFIGFLAGS WARNFLAGS CXXFLAGS ELF_MACHINE TOOLCHAIN_PKGS UNDULA UNDULA_OBJ ORDINO \
	BOARD_ARCH BOARD_CACHE BOARD_KEYS HOST_KEY KERNEL BOOT_KERNEL DTB BBB_DTB MODULES GDBSERVER \
	USERLAND DROPBEAR BOARD_LIBC VALGRIND_PART BOARD_DIR INITRD LAVA_CACHE LAVA_RUN LAB_CACHE CFLAGS LDFLAGS QEMU QEMU_CPU \
	PYTHON GTEST_DIR DESTDIR PREFIX BINDIR MANDIR OBJECTDIR INSTALL INSTALL_PROGRAM \
	INSTALL_DATA STRIP REQFLAGS USER_CACHE
vars:
	@printf '%s\n' $(foreach v,$(VARS),$(call sq,$v=$($v)))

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
# install-strip's own.
STRIPFLAGS :=

# Each file is written under a new name of its own beside its place, then
# renamed: a full disk or a failed copy leaves no half of one under its
# name.  $1 copies, $2 is the source, $3 the destination.
put = d=$(call sq,$3) && t=$$(mktemp "$${d%/*}/.$${d\#\#*/}.XXXXXX") && \
	{ $1 -- $2 "$$t" && mv -f -- "$$t" "$$d" || { rm -f -- "$$t"; exit 1; }; }

install install-strip: $(UNDULA) $(ORDINO) $(if $(OBJECTDIR),$(UNDULA_OBJ))
	$(msg) INSTALL $(call sq,$(DESTDIR)$(BINDIR))
	$(Q)$(INSTALL) -d -- $(call sq,$(DESTDIR)$(BINDIR)) $(call sq,$(DESTDIR)$(MANDIR)/man1)
	$(Q)$(call put,$(INSTALL_PROGRAM) $(STRIPFLAGS),$(UNDULA),$(DESTDIR)$(BINDIR)/undula)
	$(Q)$(call put,$(INSTALL_PROGRAM) $(STRIPFLAGS),$(ORDINO),$(DESTDIR)$(BINDIR)/ordino)
	$(Q)$(call put,$(INSTALL_DATA),undula/undula.1,$(DESTDIR)$(MANDIR)/man1/undula.1)
	$(Q)$(call put,$(INSTALL_DATA),ordino/ordino.1,$(DESTDIR)$(MANDIR)/man1/ordino.1)
	$(if $(OBJECTDIR),$(Q)$(INSTALL) -d -- $(call sq,$(DESTDIR)$(OBJECTDIR)))
	$(if $(OBJECTDIR),$(Q)$(call put,$(INSTALL_DATA),$(UNDULA_OBJ),$(DESTDIR)$(OBJECTDIR)/undula.o))

# The variant's own strip: the host's does not know its machine.
install-strip: STRIPFLAGS = -s --strip-program=$(call sq,$(STRIP))

# Files only: the folders may have been there before.
uninstall:
	$(msg) RM $(call sq,$(DESTDIR)$(BINDIR))
	$(Q)rm -f -- $(call sq,$(DESTDIR)$(BINDIR)/undula) $(call sq,$(DESTDIR)$(BINDIR)/ordino) \
	    $(call sq,$(DESTDIR)$(MANDIR)/man1/undula.1) $(call sq,$(DESTDIR)$(MANDIR)/man1/ordino.1) \
	    $(if $(OBJECTDIR),$(call sq,$(DESTDIR)$(OBJECTDIR)/undula.o))

# --- make deb: the Debian package of TARGET's programs, built by
# dpkg-buildpackage through this Makefile (debian/rules) with Debian's
# cross toolchain, in a private copy of the sources.  The package, its
# -dbgsym with the debug information, the source package and the .changes
# go into deb/$(OUT)/.
DEB_OUT = deb/$(OUT)

deb:
	@$(FRONT) install-deps deb
	$(msg) DEB $(DEB_OUT)
	$(Q)CONFIG=$(call sq,$(CONFIG)) V=$(call sq,$(V)) scripts/deb $(call sq,$(CROSS_COMPILE:-=)) $(call sq,$(DEB_OUT))

FORCE:

# The command lines that made what is there.
include $(wildcard $(addsuffix /.*.cmd,undula/$(OUT) ordino/$(OUT) $(T) $(T)/sanitize $(B)) \
	.compile_commands.json.cmd)

# What Debian's helpers look for first.
distclean: clean

# The folders whose build output clean removes.
BUILT = undula ordino tests board deb
clean:
	$(msg) CLEAN '$(BUILT)'
	$(Q)rm -rf $(foreach d,$(BUILT),$(d)/Debug $(d)/Debug-* $(d)/Release $(d)/Release-*) \
	    compile_commands.json .compile_commands.json.cmd
	$(Q)if [ -d deb ]; then rmdir --ignore-fail-on-non-empty deb; fi

.PHONY: FORCE all unittests board-image board-keys board-gdbserver board-libc board-valgrind job-files lava-files test-files vars \
	install install-strip uninstall deb distclean clean
