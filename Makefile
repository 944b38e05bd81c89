# Build, run and test undula and ordino.
#
#   make            build both programs for the target (default: armel)
#   make run        install what is missing, build, run on the emulator
#   make test       install what is missing, build, run the test suite
#   make V=1        show the commands
#
# Another toolchain: make CROSS_COMPILE=armv7a-unknown-linux-gnueabi-
# SYSROOT=/path/to/its/sysroot (or CXX=..., CC=...).  CXXFLAGS and LDFLAGS
# may be overridden; the flags the deliverables depend on are kept apart
# in ARCHFLAGS and REQFLAGS.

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
# different folders are byte-identical.
REQFLAGS = -fno-exceptions -fno-rtti -fno-pic -ffp-contract=off \
	-ffile-prefix-map=$(CURDIR)=.

# The programs are linked with the C driver: the C++ driver would add
# libstdc++ and libgcc_s, which nothing here uses.
LINK = $(CC) $(CFLAGS) $(LDFLAGS) $(ARCHFLAGS) $(CONFIGFLAGS) -no-pie
COMPILE = $(CXX) $(WARNFLAGS) $(CXXFLAGS) $(ARCHFLAGS) $(CONFIGFLAGS) $(REQFLAGS)
PYTHON ?= /usr/bin/python3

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

UNDULA_OBJ = undula/$(OUT)/undula.o
UNDULA = undula/$(OUT)/undula
ORDINO_OBJ = ordino/$(OUT)/ordino.o
ORDINO = ordino/$(OUT)/ordino

all: $(UNDULA) $(UNDULA_OBJ) $(ORDINO)
	@:

undula/$(OUT) ordino/$(OUT) tests/$(OUT):
	$(Q)mkdir -p $@

$(UNDULA_OBJ): undula/undula.cpp | undula/$(OUT)
	$(msg) CXX $@
	$(Q)$(COMPILE) -c -o $@ undula/undula.cpp

$(UNDULA): $(UNDULA_OBJ)
	$(msg) LD $@
	$(Q)$(LINK) -o $@ $(UNDULA_OBJ) -lm

$(ORDINO_OBJ): ordino/ordino.cpp | ordino/$(OUT)
	$(msg) CXX $@
	$(Q)$(COMPILE) -c -o $@ ordino/ordino.cpp

$(ORDINO): $(ORDINO_OBJ)
	$(msg) LD $@
	$(Q)$(LINK) -o $@ $(ORDINO_OBJ)

# --- unit tests: GoogleTest, built by the same compiler from Debian's sources,
# linked against the delivered objects with their main renamed.

GTEST_DIR ?= /usr/src/googletest/googletest
T = tests/$(OUT)
TEST_CXXFLAGS = $(CXXFLAGS) $(ARCHFLAGS) -O0 -g -Wall -Wextra -Wno-psabi -fno-pic -ffp-contract=off \
	-isystem $(GTEST_DIR)/include -pthread
TEST_LINK = $(CXX) $(LDFLAGS) $(ARCHFLAGS) -no-pie -pthread

$(T)/gtest-all.o: | $(T)
	$(msg) CXX $@
	$(Q)$(CXX) $(TEST_CXXFLAGS) -I$(GTEST_DIR) -c -o $@ $(GTEST_DIR)/src/gtest-all.cc

$(T)/gtest_main.o: | $(T)
	$(msg) CXX $@
	$(Q)$(CXX) $(TEST_CXXFLAGS) -I$(GTEST_DIR) -c -o $@ $(GTEST_DIR)/src/gtest_main.cc

$(T)/undula_under_test.o: $(UNDULA_OBJ) | $(T)
	$(msg) OBJCOPY $@
	$(Q)$(OBJCOPY) --redefine-sym main=undula_main $(UNDULA_OBJ) $@

$(T)/ordino_under_test.o: $(ORDINO_OBJ) | $(T)
	$(msg) OBJCOPY $@
	$(Q)$(OBJCOPY) --redefine-sym main=ordino_main $(ORDINO_OBJ) $@

$(T)/undula_test.o: tests/undula_test.cpp | $(T)
	$(msg) CXX $@
	$(Q)$(CXX) $(TEST_CXXFLAGS) -c -o $@ tests/undula_test.cpp

$(T)/ordino_test.o: tests/ordino_test.cpp | $(T)
	$(msg) CXX $@
	$(Q)$(CXX) $(TEST_CXXFLAGS) -c -o $@ tests/ordino_test.cpp

$(T)/undula_test: $(T)/undula_test.o $(T)/undula_under_test.o $(T)/gtest-all.o $(T)/gtest_main.o
	$(msg) LD $@
	$(Q)$(TEST_LINK) -o $@ $^ -lm

$(T)/ordino_test: $(T)/ordino_test.o $(T)/ordino_under_test.o $(T)/gtest-all.o $(T)/gtest_main.o
	$(msg) LD $@
	$(Q)$(TEST_LINK) -o $@ $^

UNITTESTS = $(T)/undula_test $(T)/ordino_test

# On the host the same tests also run on sanitized builds of the sources:
# AddressSanitizer and UndefinedBehaviorSanitizer, any report fatal.
ifeq ($(TARGET),host)
S = $(T)/sanitize
SANFLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
UNITTESTS += $(S)/undula_test $(S)/ordino_test

$(S):
	$(Q)mkdir -p $@

$(S)/undula.o: undula/undula.cpp | $(S)
	$(msg) CXX $@
	$(Q)$(COMPILE) $(SANFLAGS) -c -o $@ undula/undula.cpp
	$(Q)$(OBJCOPY) --redefine-sym main=undula_main $@

$(S)/ordino.o: ordino/ordino.cpp | $(S)
	$(msg) CXX $@
	$(Q)$(COMPILE) $(SANFLAGS) -c -o $@ ordino/ordino.cpp
	$(Q)$(OBJCOPY) --redefine-sym main=ordino_main $@

$(S)/undula_test.o: tests/undula_test.cpp | $(S)
	$(msg) CXX $@
	$(Q)$(CXX) $(TEST_CXXFLAGS) $(SANFLAGS) -c -o $@ tests/undula_test.cpp

$(S)/ordino_test.o: tests/ordino_test.cpp | $(S)
	$(msg) CXX $@
	$(Q)$(CXX) $(TEST_CXXFLAGS) $(SANFLAGS) -c -o $@ tests/ordino_test.cpp

$(S)/undula_test: $(S)/undula_test.o $(S)/undula.o $(T)/gtest-all.o $(T)/gtest_main.o
	$(msg) LD $@
	$(Q)$(TEST_LINK) $(SANFLAGS) -o $@ $^ -lm

$(S)/ordino_test: $(S)/ordino_test.o $(S)/ordino.o $(T)/gtest-all.o $(T)/gtest_main.o
	$(msg) LD $@
	$(Q)$(TEST_LINK) $(SANFLAGS) -o $@ $^
endif

unittests: $(UNITTESTS)
	@:

# --- commands that install what is missing first

ifeq ($(EMU),)
EMU_PKGS =
GDB_PKGS = gdb
else
EMU_PKGS = qemu-user
GDB_PKGS = gdb-multiarch
endif
RUN_PKGS = $(TOOLCHAIN_PKGS) $(EMU_PKGS)
DEBUG_PKGS = $(RUN_PKGS) $(GDB_PKGS)
PLOT_PKGS = $(DEBUG_PKGS) gnuplot-nox fonts-dejavu-core
# binutils gives c++filt.
PROFILE_PKGS = $(RUN_PKGS) python3-pyelftools binutils
# g++ and libc6-dev give clang-tidy the host's headers; procps gives pgrep.
TEST_PKGS = $(PLOT_PKGS) $(PROFILE_PKGS) googletest python3-pytest python3-pytest-xdist \
	python3-pyelftools cppcheck clang-tidy g++ libc6-dev locales procps
ifeq ($(TARGET),host)
TEST_PKGS += valgrind
endif

deps-run:
	$(Q)scripts/install-deps $(RUN_PKGS)

deps-debug:
	$(Q)scripts/install-deps $(DEBUG_PKGS)

deps-plot:
	$(Q)scripts/install-deps $(PLOT_PKGS)

deps-profile:
	$(Q)scripts/install-deps $(PROFILE_PKGS)

# Used by make test, which installs for all its variants at once.
test-pkgs:
	@echo $(TEST_PKGS)

# Where the programs run: ON=user, the default, is the variant's user-mode
# emulator (or the host itself for TARGET=host).
PLACES = user
ON ?= user
ifeq ($(filter $(ON),$(PLACES)),)
$(error unknown ON '$(ON)': use one of $(PLACES))
endif

run: deps-run
	$(Q)$(MAKE) --no-print-directory all
	$(Q)$(EMU) $(UNDULA)
	$(Q)$(EMU) $(ORDINO)

# Each build (variant and configuration) is made by its own make, side by
# side; then pytest tests them all, side by side too.  The suite asks "make
# test-env" how to reach each build.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_BUILDS = $(foreach t,$(TEST_TARGETS),$(foreach c,$(TEST_CONFIGS),$(t):$(c)))

test:
	$(Q)pkgs=$$(for t in $(TEST_TARGETS); do \
		$(MAKE) -s --no-print-directory TARGET=$$t test-pkgs || exit 1; done) && \
	    scripts/install-deps $$(printf '%s\n' $$pkgs | sort -u)
	$(Q)$(MAKE) --no-print-directory -j$(JOBS) $(addprefix build-,$(TEST_BUILDS))
	$(Q)BUILDS='$(TEST_BUILDS)' $(PYTHON) -m pytest -q -n $(JOBS) --dist loadgroup tests

# build-TARGET:CONFIG builds one variant in one configuration with its tests.
build-%:
	$(Q)$(MAKE) --no-print-directory TARGET=$(word 1,$(subst :, ,$*)) \
	    CONFIG=$(word 2,$(subst :, ,$*)) all unittests

test-env:
	@printf '%s\n' 'OUT=$(OUT)' 'EMU=$(EMU)' 'GDB=$(GDB)' 'SYSROOT=$(SYSROOT)' \
	    'CROSS_COMPILE=$(CROSS_COMPILE)' 'ELF_MACHINE=$(ELF_MACHINE)'

# make debug PROGRAM=undula|ordino [GDBFLAGS='-batch -x my.gdb']
PROGRAMS = undula ordino
PROGRAM ?= undula
GDBFLAGS ?=
DEBUG_ENV = EMU='$(EMU)' GDB='$(GDB)' SYSROOT='$(SYSROOT)'

ifneq ($(filter debug profile,$(MAKECMDGOALS)),)
ifeq ($(filter $(PROGRAM),$(PROGRAMS)),)
$(error unknown PROGRAM '$(PROGRAM)': use one of $(PROGRAMS))
endif
endif

debug: deps-debug
	$(Q)$(MAKE) --no-print-directory all
	$(Q)$(DEBUG_ENV) scripts/debug $(PROGRAM)/$(OUT)/$(PROGRAM) $(GDBFLAGS)

plot: deps-plot
	$(Q)$(MAKE) --no-print-directory all
	$(Q)$(DEBUG_ENV) scripts/plot $(UNDULA) undula/$(OUT)

# make profile PROGRAM=undula|ordino: guest instructions and calls by
# function, counted by the emulator, as a table and as profile.csv.
ifneq ($(filter profile,$(MAKECMDGOALS)),)
ifeq ($(EMU),)
$(error make profile counts on an emulator: TARGET=$(TARGET) runs natively)
endif
endif

profile: deps-profile
	$(Q)$(MAKE) --no-print-directory all
	$(Q)EMU='$(EMU)' SYSROOT='$(SYSROOT)' $(PYTHON) scripts/profile \
	    --csv $(PROGRAM)/$(OUT)/profile.csv $(PROGRAM)/$(OUT)/$(PROGRAM)

bench: deps-run
	$(Q)$(MAKE) --no-print-directory all
	$(Q)EMU='$(EMU)' CROSS_COMPILE='$(CROSS_COMPILE)' CC='$(CC)' \
	    ARCHFLAGS='$(ARCHFLAGS)' CXXFLAGS='$(WARNFLAGS) $(CXXFLAGS) $(CONFIGFLAGS)' \
	    PROG='$(UNDULA)' scripts/bench

clean:
	rm -rf $(foreach d,undula ordino tests,$(d)/Debug $(d)/Debug-* $(d)/Release $(d)/Release-*)

.PHONY: all unittests deps-run deps-debug deps-plot deps-profile test-pkgs run test \
	test-env debug plot profile bench clean
