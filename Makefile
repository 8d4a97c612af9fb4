# Thin wrapper around CMake; every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check check-arm64 demo bench clean format

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

check: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory check-arm64

# The library and every test cross-built for arm64, run under qemu-aarch64.
check-arm64:
	@scripts/check-arm64.sh build-arm64 $(JOBS)

demo: build
	@tools/demo.sh $(BUILD)

# Figures of the library beside minimal baselines, built in Release in
# build-bench/ (never part of check).
bench: deps
	@bench/run.sh $(JOBS)

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	@rm -rf $(BUILD)
