# The commands our users know; CMake does the work in build/.
#
#   make                 the programs and the prepared tables
#   make demo            converts and typesets the sample letter
#   make check           installs what the tests need (or says how) and runs them
#   make sanitize        the same suite built with AddressSanitizer and UBSan, in build-sanitize/
#   make format          formats every C++ file with clang-format (the tree's .clang-format)
#   make format-check    fails, naming the files, when one is not formatted
#   make install         PREFIX=/usr/local DESTDIR= (names as written, a "$" included)
#   make package         a Debian package in build/
#   make fuzz            each fuzz harness for FUZZ_SECONDS (clang-16)
#   make clean
#
# JOBS=N sets how many compilers and tests run at once (default: the processors).
PREFIX ?= /usr/local
DESTDIR ?=
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE_BUILD ?= build-sanitize
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 4
CLANG_FORMAT ?= clang-format

# No "Entering directory" lines from the make that CMake's build runs.
MAKEFLAGS += --no-print-directory

# Ninja where it is installed, for a folder that is new; a folder keeps the
# generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))

# Configures the folder $(1) with the build type $(2) and the flags $(3), on
# every run, so that the flags of this run (a CI's warnings as errors, say)
# always take effect; only warnings and errors are shown.
configure = cmake -S . -B $(1) $(call generator,$(1)) -DCMAKE_BUILD_TYPE=$(2) $(3) $(CMAKE_FLAGS) >/dev/null

# Builds the folder $(1) with its tests and runs the suite there.
test_in = sh tests/setup.sh && \
  $(call configure,$(1),$(2),-DBUILD_TESTING=ON $(3)) && \
  cmake --build $(1) -j $(JOBS) && \
  sh tests/run.sh $(1) $(JOBS)

# The C++ files of the tree: those git knows (and new ones it does not
# ignore), or every one outside the build folders where there is no git.
cxx_files = $(wildcard $(shell git ls-files -co --exclude-standard -- '*.cpp' '*.h' 2>/dev/null || \
  find . -path './build*' -prune -o -path ./.git -prune -o \( -name '*.cpp' -o -name '*.h' \) -print))

.PHONY: all check sanitize demo install package clean fuzz format format-check have-clang-format

all:
	@$(call configure,$(BUILD),$(BUILD_TYPE),)
	@cmake --build $(BUILD) -j $(JOBS)

check:
	@$(call test_in,$(BUILD),$(BUILD_TYPE),)

# As CI runs it: a debug build, every test under both sanitizers, which stop
# the test at the first fault they find.
sanitize:
	@$(call test_in,$(SANITIZE_BUILD),Debug,-DMORVALIK_SANITIZE=ON)

demo: all
	@sh examples/demo.sh $(BUILD)

format: have-clang-format
	@$(CLANG_FORMAT) -i $(cxx_files)

format-check: have-clang-format
	@$(CLANG_FORMAT) --dry-run -Werror $(cxx_files)

have-clang-format:
	@command -v $(CLANG_FORMAT) >/dev/null 2>&1 || { \
	  echo "make: $(CLANG_FORMAT) is not installed; install it with" >&2; \
	  echo "  sudo apt-get install clang-format" >&2; exit 1; }

# Each fuzz harness for FUZZ_SECONDS with FUZZ_WORKERS workers; needs clang-16.
fuzz:
	@cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# The variable named $(1) as one word for the shell, as it was given: a "$"
# in it is part of the name rather than a reference of make's, and each '
# is written as '\''. `make install PREFIX="$HOME/it's here"` installs there.
shell_word = '$(subst ','\'',$(value $(1)))'

install: all
	@DESTDIR=$(call shell_word,DESTDIR) cmake --install $(call shell_word,BUILD) \
	  --prefix $(call shell_word,PREFIX)

package: all
	@cd $(call shell_word,BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-fuzz
