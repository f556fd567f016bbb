# Two entry points that do everything on a fresh Debian machine.
BUILD ?= build
# The drivers and their unit and integration tests at 32 bits, as the IA32
# image runs them (see HOST32 in CMakeLists.txt).
BUILD32 ?= $(BUILD)-32
JOBS ?= $(shell nproc)

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap configure configure32 build build32 run test test32 bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: CMakeLists.txt | bootstrap
	cmake -S . -B $(BUILD) -G Ninja

configure: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure32: bootstrap
	@test -f $(BUILD32)/build.ninja || cmake -S . -B $(BUILD32) -G Ninja -DHOST32=ON

build32: configure32
	cmake --build $(BUILD32) -j $(JOBS)

# The shell flash utility on the virtual board with a newer BIOS (options
# with ARGS="..."), then the driver's whole-update summary.
run: build
	$(BUILD)/vplatform/tflash_run $(ARGS)
	$(BUILD)/vplatform/flashdrv_run

test: build build32
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD32) && ctest --output-on-failure -j $(JOBS)

# The 32-bit suite alone.
test32: build32
	cd $(BUILD32) && ctest --output-on-failure -j $(JOBS)

# Benchmarks of the image routines against the C library's and zlib's, and
# of a whole 16 MB update against memcpy; prints the ratios and SMI counts.
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target image_bench crc_bench update_bench
	$(BUILD)/bench/image_bench
	$(BUILD)/bench/crc_bench
	$(BUILD)/bench/update_bench

# Every fuzz harness for FUZZ_SECONDS (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, libFuzzer) in its own build directory; prints
# executions and findings per harness.
fuzz: bootstrap
	@test -f $(FUZZ_BUILD)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DFLASHDRV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run_fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD32)
