# Two entry points that do everything on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: CMakeLists.txt | bootstrap
	cmake -S . -B $(BUILD) -G Ninja

configure: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/vplatform/flashdrv_run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks of the image routines against the C library's and zlib's;
# prints the ratios.
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target image_bench crc_bench
	$(BUILD)/bench/image_bench
	$(BUILD)/bench/crc_bench

clean:
	rm -rf $(BUILD)
