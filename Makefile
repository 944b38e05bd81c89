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

# make test with no TARGET tests every variant; everything else builds the
# reference variant unless told otherwise.
VARIANTS = armel armhf host
ifeq ($(origin TARGET),undefined)
TEST_TARGETS = $(VARIANTS)
else
TEST_TARGETS = $(TARGET)
endif
TARGET ?= armel

ifeq ($(TARGET),armel)
# The reference build: ARMv7-A, soft float.
CROSS_COMPILE ?= arm-linux-gnueabi-
ARCHFLAGS ?= -march=armv7-a -marm -mfloat-abi=soft
SYSROOT ?= /usr/arm-linux-gnueabi
OUT := Debug
TOOLCHAIN_PKGS := g++-arm-linux-gnueabi
else ifeq ($(TARGET),armhf)
# ARMv7-A hard float with the Debian armhf baseline FPU.
CROSS_COMPILE ?= arm-linux-gnueabihf-
ARCHFLAGS ?= -march=armv7-a -marm -mfpu=vfpv3-d16 -mfloat-abi=hard
SYSROOT ?= /usr/arm-linux-gnueabihf
OUT := Debug-armhf
TOOLCHAIN_PKGS := g++-arm-linux-gnueabihf
else ifeq ($(TARGET),host)
# Native, for any Linux: no emulator.
CROSS_COMPILE ?=
ARCHFLAGS ?=
SYSROOT ?= /
EMU ?=
GDB ?= gdb
OUT := Debug-host
TOOLCHAIN_PKGS := g++ binutils
else
$(error unknown TARGET '$(TARGET)': use one of $(VARIANTS))
endif

QEMU ?= qemu-arm
QEMU_CPU ?= cortex-a9

ifeq ($(origin CXX),default)
CXX = $(CROSS_COMPILE)g++
endif
ifeq ($(origin CC),default)
CC = $(CROSS_COMPILE)gcc
endif
OBJCOPY ?= $(CROSS_COMPILE)objcopy

CXXFLAGS ?= -O0 -g3 -Wall -Wextra
LDFLAGS ?=

# Kept whatever CXXFLAGS say: no exception tables (no unwinder personality
# is referenced), no PIC (no GOT), no contraction of multiply and add, and
# the build folder mapped out of the debug information so that builds in
# different folders are byte-identical.
REQFLAGS = -fno-exceptions -fno-rtti -fno-pic -ffp-contract=off \
	-ffile-prefix-map=$(CURDIR)=.

# The programs are linked with the C driver: the C++ driver would add
# libstdc++ and libgcc_s, which nothing here uses.
LINK = $(CC) $(ARCHFLAGS) $(LDFLAGS) -no-pie

EMU ?= $(QEMU) -cpu $(QEMU_CPU) -L $(SYSROOT)
GDB ?= gdb-multiarch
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
	$(Q)$(CXX) $(ARCHFLAGS) $(CXXFLAGS) $(REQFLAGS) -c -o $@ undula/undula.cpp

$(UNDULA): $(UNDULA_OBJ)
	$(msg) LD $@
	$(Q)$(LINK) -o $@ $(UNDULA_OBJ) -lm

$(ORDINO_OBJ): ordino/ordino.cpp | ordino/$(OUT)
	$(msg) CXX $@
	$(Q)$(CXX) $(ARCHFLAGS) $(CXXFLAGS) $(REQFLAGS) -c -o $@ ordino/ordino.cpp

$(ORDINO): $(ORDINO_OBJ)
	$(msg) LD $@
	$(Q)$(LINK) -o $@ $(ORDINO_OBJ)

# --- unit tests: GoogleTest, built by the same compiler from Debian's sources,
# linked against the delivered objects with their main renamed.

GTEST_DIR ?= /usr/src/googletest/googletest
T = tests/$(OUT)
TEST_CXXFLAGS = $(ARCHFLAGS) -O0 -g -Wall -Wextra -Wno-psabi -fno-pic -ffp-contract=off \
	-isystem $(GTEST_DIR)/include -pthread
TEST_LINK = $(CXX) $(ARCHFLAGS) $(LDFLAGS) -no-pie -pthread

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
	$(Q)$(CXX) $(CXXFLAGS) $(REQFLAGS) $(SANFLAGS) -c -o $@ undula/undula.cpp
	$(Q)$(OBJCOPY) --redefine-sym main=undula_main $@

$(S)/ordino.o: ordino/ordino.cpp | $(S)
	$(msg) CXX $@
	$(Q)$(CXX) $(CXXFLAGS) $(REQFLAGS) $(SANFLAGS) -c -o $@ ordino/ordino.cpp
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

ifeq ($(TARGET),host)
RUN_PKGS = $(TOOLCHAIN_PKGS)
DEBUG_PKGS = $(RUN_PKGS) gdb
else
RUN_PKGS = $(TOOLCHAIN_PKGS) qemu-user
DEBUG_PKGS = $(RUN_PKGS) gdb-multiarch
endif
PLOT_PKGS = $(DEBUG_PKGS) gnuplot-nox fonts-dejavu-core
# g++ and libc6-dev give clang-tidy the host's headers; procps gives pgrep.
TEST_PKGS = $(PLOT_PKGS) googletest python3-pytest python3-pyelftools \
	cppcheck clang-tidy g++ libc6-dev locales procps
ifeq ($(TARGET),host)
TEST_PKGS += valgrind
endif

deps-run:
	$(Q)scripts/install-deps $(RUN_PKGS)

deps-debug:
	$(Q)scripts/install-deps $(DEBUG_PKGS)

deps-plot:
	$(Q)scripts/install-deps $(PLOT_PKGS)

deps-test:
	$(Q)scripts/install-deps $(TEST_PKGS)

run: deps-run
	$(Q)$(MAKE) --no-print-directory all
	$(Q)$(EMU) $(UNDULA)
	$(Q)$(EMU) $(ORDINO)

# Each variant is built with its own make, then one pytest run tests them
# all; the suite asks "make test-env" how to reach each variant.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

test:
	$(Q)for t in $(TEST_TARGETS); do \
		$(MAKE) --no-print-directory TARGET=$$t deps-test || exit 1; \
	done
	$(Q)$(MAKE) --no-print-directory -j$(JOBS) $(addprefix build-,$(TEST_TARGETS))
	$(Q)TARGETS='$(TEST_TARGETS)' $(PYTHON) -m pytest -q tests

# Builds one variant with its tests; the variants build side by side.
build-%:
	$(Q)$(MAKE) --no-print-directory TARGET=$* all unittests

test-env:
	@printf '%s\n' 'OUT=$(OUT)' 'EMU=$(EMU)' 'GDB=$(GDB)' 'SYSROOT=$(SYSROOT)' \
	    'CROSS_COMPILE=$(CROSS_COMPILE)'

# make debug PROGRAM=undula|ordino [GDBFLAGS='-batch -x my.gdb']
PROGRAM ?= undula
GDBFLAGS ?=
DEBUG_ENV = EMU='$(EMU)' GDB='$(GDB)' SYSROOT='$(SYSROOT)'

debug: deps-debug
	$(Q)$(MAKE) --no-print-directory all
	$(Q)$(DEBUG_ENV) scripts/debug $(PROGRAM)/$(OUT)/$(PROGRAM) $(GDBFLAGS)

plot: deps-plot
	$(Q)$(MAKE) --no-print-directory all
	$(Q)$(DEBUG_ENV) scripts/plot $(UNDULA) undula/$(OUT)

bench: deps-run
	$(Q)$(MAKE) --no-print-directory all
	$(Q)EMU='$(EMU)' CROSS_COMPILE='$(CROSS_COMPILE)' CC='$(CC)' \
	    ARCHFLAGS='$(ARCHFLAGS)' CXXFLAGS='$(CXXFLAGS)' scripts/bench

clean:
	rm -rf undula/Debug* ordino/Debug* tests/Debug*

.PHONY: all unittests deps-run deps-debug deps-plot deps-test run test test-env debug plot bench clean
