# The commands our users know; CMake does the work in build/.
#
#   make                 the programs and the prepared tables
#   make demo            converts and typesets the sample letter
#   make check           installs what the tests need (or says how) and runs them
#   make install         PREFIX=/usr/local DESTDIR=
#   make package         a Debian package in build/
#   make fuzz            each fuzz harness for FUZZ_SECONDS (clang-16)
#   make clean
PREFIX ?= /usr/local
DESTDIR ?=
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 4

# No "Entering directory" lines from the make that CMake's build runs.
MAKEFLAGS += --no-print-directory

# Ninja where it is installed, for a folder that is new; a folder keeps the
# generator it was made with.
GENERATOR := $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))

# Configured on every run, so that the flags of this run (a CI's warnings as
# errors, say) always take effect; only warnings and errors are shown.
configure = cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(1) $(CMAKE_FLAGS) >/dev/null

.PHONY: all check demo install package clean fuzz

all:
	@$(call configure,)
	@cmake --build $(BUILD) -j

check:
	@sh tests/setup.sh
	@$(call configure,-DBUILD_TESTING=ON)
	@cmake --build $(BUILD) -j
	@sh tests/run.sh $(BUILD)

demo: all
	@sh examples/demo.sh $(BUILD)

# Each fuzz harness for FUZZ_SECONDS with FUZZ_WORKERS workers; needs clang-16.
fuzz:
	@cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build build-fuzz -j4
	@bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

install: all
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: all
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-fuzz
