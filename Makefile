# The two set-up commands (see README.md): `make run` and `make test`.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_TIME ?= 60
JOBS      ?= $(shell nproc)
# Evaluated when used, i.e. after `deps` has installed ninja on a fresh machine.
CMAKE_GEN = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# The programs the demo runs: the viewer and the two simulators (with the libraries they link),
# not the tests and benchmarks, so that `make run` opens the viewer as soon as they are built.
DEMO_TARGETS = depthscope-tui depthscope-relay-sim depthscope-gateway-sim
# With ccache installed, every build compiles through it (a rebuild after a checkout or a
# `git clean` then costs seconds); without it, nothing changes.
CCACHE = $(shell command -v ccache 2>/dev/null)
CMAKE_LAUNCHER = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))

# Release build of the programs only (no GoogleTest needed), for installing and packaging.
RELEASE_DIR ?= build-release
PREFIX      ?= /usr/local

.PHONY: run test bench deps configure build test-asan test-tsan test-release fuzz fuzz-build release install package clean

deps:
	./scripts/install-deps

# Our own builds treat warnings as errors (DS_WERROR); a plain `cmake` build does not.
configure: deps
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake -S . -B $(BUILD_DIR) -DDS_WERROR=ON $(CMAKE_LAUNCHER) >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	./scripts/run-demo $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The tests once more under AddressSanitizer + UndefinedBehaviorSanitizer (CI runs this too).
test-asan: deps
	@[ -f $(ASAN_DIR)/CMakeCache.txt ] || cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DDS_SANITIZE=ON -DDS_BUILD_BENCH=OFF
	cmake -S . -B $(ASAN_DIR) -DDS_WERROR=ON $(CMAKE_LAUNCHER) >/dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 900

# The tests under ThreadSanitizer (gcc, -O1): not part of CI, whose time it would double. The
# suppressions (tests/tsan.supp) name the reports known to be false.
test-tsan: deps
	@[ -f $(TSAN_DIR)/CMakeCache.txt ] || cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DDS_TSAN=ON -DDS_BUILD_BENCH=OFF
	cmake -S . -B $(TSAN_DIR) -DDS_WERROR=ON $(CMAKE_LAUNCHER) >/dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=0 second_deadlock_stack=1 $(TSAN_OPTIONS)" ctest --output-on-failure -j $(JOBS) --timeout 1800

# libFuzzer targets, built with clang in their own tree, each run for FUZZ_TIME seconds.
fuzz-build: deps
	@command -v clang++-14 >/dev/null || { echo "make fuzz needs clang-14 and libclang-rt-14-dev" >&2; exit 1; }
	@[ -f $(FUZZ_DIR)/CMakeCache.txt ] || CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DDS_BUILD_FUZZ=ON -DDS_BUILD_BENCH=OFF
	cmake -S . -B $(FUZZ_DIR) -DDS_WERROR=ON $(CMAKE_LAUNCHER) >/dev/null
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	./scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_TIME)

release:
	@[ -f $(RELEASE_DIR)/CMakeCache.txt ] || cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake -S . -B $(RELEASE_DIR) -DBUILD_TESTING=OFF $(CMAKE_LAUNCHER) >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The Release build a packager makes (warnings shown, not fatal) with the whole test suite run
# against it; the programs it builds are the ones `make install` and `make package` use.
test-release: deps
	@[ -f $(RELEASE_DIR)/CMakeCache.txt ] || cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DDS_BUILD_BENCH=OFF
	cmake -S . -B $(RELEASE_DIR) -DBUILD_TESTING=ON $(CMAKE_LAUNCHER) >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# `make install PREFIX=/opt/depthscope DESTDIR=/tmp/stage` (DESTDIR is honoured by cmake --install).
install: release
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# depthscope_<version>_amd64.deb in $(RELEASE_DIR), installing under /usr.
package: release
	cd $(RELEASE_DIR) && cpack -G DEB

bench: build
	./scripts/run-bench $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(RELEASE_DIR)
