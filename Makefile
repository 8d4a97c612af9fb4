# Thin wrapper around CMake; every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check check-host check-install check-arm64 conformance-repeat demo bench clean format \
	sanitize sanitize-asan sanitize-tsan fuzz install soak soak-asan soak-tsan

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every suite runs even when one before it failed; the summary at the end
# lists each and exits non-zero if any failed.  One line a suite:
# $(call check_suite,NAME,MAKE TARGET AND ARGUMENTS).
CHECK_RESULTS = $(BUILD)/check-results
check_suite = scripts/check-suite.sh $(CHECK_RESULTS) "$(1)" $(MAKE) --no-print-directory $(2)

check: deps
	@rm -rf $(CHECK_RESULTS)
	@$(call check_suite,host,check-host)
	@$(call check_suite,installed tree,check-install)
	@$(call check_suite,arm64,check-arm64)
	@$(call check_suite,ASan+UBSan,sanitize-asan)
	@$(call check_suite,TSan,sanitize-tsan)
	@$(call check_suite,fuzz targets,fuzz FUZZ_SECONDS=$(CHECK_FUZZ_SECONDS))
	@$(call check_suite,soak (ASan),soak-asan SOAK_SECONDS=$(CHECK_SOAK_SECONDS))
	@$(call check_suite,device platform,check-device JOBS=$(JOBS))
	@scripts/check-summary.sh $(CHECK_RESULTS)

# The whole suite on the host build.
check-host: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The correct reference app against zubfa conformance, 10 runs in 10 online,
# offline and with periodic downloads delivered at once (not part of check).
CONFORMANCE_RUNS ?= 10
conformance-repeat: build
	@tests/conformance_repeat.sh $(BUILD) tools/demo $(CONFORMANCE_RUNS)

# The library, its header, zub_file_agent.pc and the CMake package config
# (find_package(ZubFileAgent)) below PREFIX.
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The example client built from an installed tree and run.
check-install: build
	@scripts/check-install.sh $(BUILD)

# The library and every test cross-built for arm64, run under qemu-aarch64.
check-arm64:
	@scripts/check-arm64.sh build-arm64 $(JOBS)

# The device side on Android's own libraries: Android.bp analysed by Soong,
# and the platform layer's device code with the whole suite on the real
# device paths in a private mount namespace (docs/on-a-device.md).
.PHONY: check-device
check-device: deps
	@scripts/check-soong.sh build-soong
	@scripts/check-device-platform.sh build-device $(JOBS)

demo:
	@[ -x $(BUILD)/zubfa ] || echo "make demo: the first run installs what is missing and builds the library, its tools and the tests (about 3 minutes on 8 cores)"
	@$(MAKE) --no-print-directory build
	@tools/demo.sh $(BUILD)

# Figures of the library beside minimal baselines, built in Release in
# build-bench/ (never part of check).
bench: deps
	@bench/run.sh $(JOBS)

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# Reliability runs (docs/reliability.md): the whole suite under ASan+UBSan,
# the threaded suites under TSan, each libFuzzer target for FUZZ_SECONDS.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CHECK_FUZZ_SECONDS ?= 5
# Test executables (CTest labels) that start threads; left out of the
# ThreadSanitizer run: a test that counts the process's threads exactly and
# measures the C library's heap (TSan has a thread and an allocator of its own).
TSAN_LABELS ?= event_queue|socket|dropbox|reliability
TSAN_EXCLUDE ?= ^SocketCycles.ManyAgentsLeakNoMemoryDescriptorsOrThreads$$
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Model-based tests (tests/model/README.md) try fewer sequences under the
# sanitizers and on the device platform than on the host build.
SANITIZER_RC_PARAMS ?= max_success=200
MODEL_LONG_SEQUENCES ?= 100000
# Processes each model case runs in at once, the sequences shared among them.
MODEL_LONG_COPIES ?= 1

sanitize: sanitize-asan sanitize-tsan

sanitize-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_SANITIZE=address \
		-DZUB_RC_PARAMS=$(SANITIZER_RC_PARAMS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '^exported_symbols$$'

sanitize-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_SANITIZE=thread \
		-DZUB_RC_PARAMS=$(SANITIZER_RC_PARAMS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)' \
		-E '$(TSAN_EXCLUDE)'

fuzz:
	@scripts/install-deps.sh clang libclang-rt-14-dev
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target zub_fuzzers
	@rm -f $(FUZZ_BUILD)/fuzz-work/*/summary
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz \
		--timeout $$(($(FUZZ_SECONDS) + 300))
	@cat $(FUZZ_BUILD)/fuzz-work/*/summary

# Long randomized runs (docs/reliability.md): each variant in its own
# process, several client threads making every kind of request against the
# fake app playing faults, invariants checked as it runs.  SOAK_SEED repeats
# a run.  soak-asan and soak-tsan run it on the sanitizer builds.
SOAK_SECONDS ?= 60
CHECK_SOAK_SECONDS ?= 60
SOAK_SEED ?=
SOAK_ENV = ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

soak: build
	@scripts/soak.sh $(BUILD) $(SOAK_SECONDS) $(SOAK_SEED)
	@$(MAKE) --no-print-directory model-long

# The model-based tests with MODEL_LONG_SEQUENCES sequences each.
.PHONY: model-long
model-long: build
	@scripts/model-long.sh $(BUILD) $(MODEL_LONG_SEQUENCES) $(JOBS) $(MODEL_LONG_COPIES)

soak-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target zub_soak
	@$(SOAK_ENV) scripts/soak.sh $(ASAN_BUILD) $(SOAK_SECONDS) $(SOAK_SEED)

soak-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target zub_soak
	@$(SOAK_ENV) scripts/soak.sh $(TSAN_BUILD) $(SOAK_SECONDS) $(SOAK_SEED)
