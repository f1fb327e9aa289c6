# The commands our users know; CMake does the work in build/.
PREFIX ?= /usr/local
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 4

.PHONY: all check demo install clean fuzz

all: $(BUILD)/Makefile
	cmake --build $(BUILD) -j

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest --output-on-failure -j4

demo: all
	@sh examples/demo.sh $(BUILD)

# Each fuzz harness for FUZZ_SECONDS with FUZZ_WORKERS workers; needs clang-16.
fuzz:
	cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build build-fuzz -j4
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

install: all
	cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)
