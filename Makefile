# Front end: `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
# ON: unity batches, no precompiled header and one test program per module, which cost far less
# CPU time than a translation unit per file (see cmake/Module.cmake); read when a build folder is
# configured. The release build (what `make run` starts, the benchmarks) and the test and fuzz
# builds all use it.
UNITY ?= ON
export UNITY
# The sanitizer build compiles with clang: on this code (coroutines, Asio, large variants) it
# needs about three quarters of g++'s time at the same optimisation. It compiles unoptimised: a
# third to a half of the time -O1 takes for the same unit, while the tests, whose time goes
# mostly to processes, shells, git and the browser, take about a sixth more CPU.
TEST_CXX ?= clang++
TEST_CC ?= clang
# The release build compiles with clang too: g++ 12 stops with an internal error on some of the
# daemon's coroutines, and clang needs less time and memory at -O3.
RELEASE_CXX ?= clang++
RELEASE_CC ?= clang
# What `make run` starts: the server, and the probe that tries its native service by hand.
RUN_TARGETS := calloverdine-server calloverdine-probe

# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: setup build run daemon run-build run-page test test-build tsan fuzz bench clean

setup:
	@scripts/setup

$(RELEASE_DIR)/build.ninja: | setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALLOVERDINE_UNITY=$(UNITY) \
	  -DCMAKE_CXX_COMPILER=$(RELEASE_CXX) -DCMAKE_C_COMPILER=$(RELEASE_CC) \
	  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(CURDIR)/build/bin

# Everything of the release build: programs, tests and benchmarks.
build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Only the programs `make run` starts, and the libraries they link.
run-build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(RUN_TARGETS)

# The browser page when npm is there; without it (or when its packages cannot be fetched) the
# host starts all the same and its Browser UI says how to build the page.
run-page:
	@if ! command -v npm >/dev/null; then \
	  echo "run: npm is missing, so the browser page is not built; install Node.js with npm" \
	    "(apt-get install npm; beside a Node.js from elsewhere, which Debian's npm conflicts" \
	    "with, the npm that goes with that Node.js), then make web-build" >&2; \
	elif ! $(MAKE) --no-print-directory web-build; then \
	  echo "run: the browser page could not be built; the host starts without it" >&2; \
	fi

# The terminal host with its Browser UI on loopback, in the foreground; its state (certificate,
# token, workspace) in the state folder the daemon uses. Ctrl+C stops it. `ARGS="--daemon"`
# starts the private daemon instead, as `make daemon` does.
run: run-build run-page
	@scripts/run $(ARGS)

# The private daemon in the foreground: native clients only, no browser listener. When another
# host serves its state folder, says which and fails (the daemon itself would end quietly).
daemon: run-build
	@scripts/run --daemon $(ARGS)

$(TEST_DIR)/build.ninja: | setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALLOVERDINE_SANITIZE=ON \
	  -DCALLOVERDINE_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCALLOVERDINE_UNITY=$(UNITY) \
	  -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_C_COMPILER=$(TEST_CC)

test-build: setup $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

# Each test runs once: a test that fails only sometimes is a fault to mend, not to retry. The
# time each stage took is printed at the end (and kept in build/timings).
test: setup $(TEST_DIR)/build.ninja
	@rm -f build/timings
	@$(MAKE) --no-print-directory test-page
	@CTEST_ARGS="$(CTEST_ARGS)" scripts/test-stages $(TEST_DIR) $(FUZZ_DIR) $(JOBS)
	@cat build/timings

$(TSAN_DIR)/build.ninja: | setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALLOVERDINE_TSAN=ON \
	  -DCALLOVERDINE_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

# Concurrency tests under ThreadSanitizer (run by hand after changing the async kit).
tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L core

# Then keystroke to screen in the terminal page, in headless Chromium when it is installed.
bench: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target benches $(RUN_TARGETS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done
	@if [ -x "$${CHROMIUM:-/usr/bin/chromium}" ] && command -v node >/dev/null; then \
	  $(MAKE) --no-print-directory web-build && echo "== bench/page_latency_bench.mjs" && \
	  node bench/page_latency_bench.mjs; fi

# The terminal page the browser gateway serves from apps/web/dist, built from apps/web: its npm
# packages are pinned in apps/web/package-lock.json and installed again only when that file
# changes (from npm's cache once fetched; no package install script runs), then bundled; the page
# fetches nothing at run time. `make run` and `make test` build it when npm is there; the page's
# own logic tests need none of these packages.
.PHONY: web-build client
WEB_MODULES := apps/web/node_modules/.package-lock.json
$(WEB_MODULES): apps/web/package-lock.json apps/web/package.json
	@command -v npm >/dev/null || { echo "web-build: npm is missing; install Node.js with npm" >&2; exit 1; }
	cd apps/web && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts
	@touch $@

web-build: $(WEB_MODULES)
	cd apps/web && node build.mjs

# The page for the browser test that drives the built page, built whenever npm is there; without
# it that test skips, unless CI is set: CI must build the page and run the test.
.PHONY: test-page
test-page:
	@if ! command -v npm >/dev/null; then \
	  if [ -n "$$CI" ]; then echo "test: npm is missing; CI needs it for the page" >&2; exit 1; fi; \
	  echo "test: npm is missing: the browser test of the built page skips" >&2; \
	elif ! $(MAKE) --no-print-directory web-build; then \
	  if [ -n "$$CI" ]; then exit 1; fi; \
	  echo "test: the page could not be built: the browser test of the built page skips" >&2; \
	fi

# Opens the browser UI of the terminal host serving the state folder (started without --daemon
# and --no-web; `ARGS="--state-dir <folder>"` names another folder), at the address it listens
# on; CLIENT_URL=<address> opens another.
client:
	@scripts/client $(ARGS)

clean:
	rm -rf build
