# `make test`: installs what is missing, builds with sanitizers and runs every test through CTest.
# `make run`:  installs, builds a Release build and starts the agent in the foreground on a local platform root.
# `make bench`: runs every benchmark of bench/ (*_bench.sh) on a Release build; never part of `make test`.
# `make fuzz`: builds the fuzz targets in build/fuzz and runs each FUZZ_SECONDS, FUZZ_JOBS at once.
JOBS ?= $(shell nproc)
DEBUG_DIR ?= build/debug
RELEASE_DIR ?= build/release
RUN_ROOT ?= $(CURDIR)/run/platform
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
# A new build folder compiles in batches (cold builds, CI); cmake alone or UNITY=OFF compiles file by file (cacheable).
UNITY ?= ON
# One compiler for every build: clang compiles this code faster than gcc, its sanitizer builds start the many small
# programs of the tests faster, and the tests then compile everything the fuzz build compiles.
CLANG ?= -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_MAXSIZE ?= 5G

.PHONY: all deps build build-release test run fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(DEBUG_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(DEBUG_DIR) $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DZUR_SANITIZE=ON -DZUR_UNITY=$(UNITY)

$(RELEASE_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(RELEASE_DIR) $(CLANG) -DCMAKE_BUILD_TYPE=Release -DZUR_UNITY=$(UNITY)

build: deps $(DEBUG_DIR)/CMakeCache.txt
	cmake --build $(DEBUG_DIR) -j $(JOBS)

build-release: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) -j $(JOBS)

test: build
	cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	@bash scripts/install-deps.sh bench
	@for script in bench/*_bench.sh; do echo "== $$script"; bash "$$script" || exit 1; done

run: build-release
	@bash scripts/run-agent.sh $(RELEASE_DIR)/bin/ZurOzira $(RUN_ROOT)

fuzz:
	@bash scripts/install-deps.sh
	UNITY=$(UNITY) FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) JOBS=$(JOBS) bash scripts/run-fuzz.sh

clean:
	rm -rf build
