# The two commands of the README. Both install what is missing, configure
# and build first. PRESET selects release (default), debug or asan.
# `make fuzz` builds the clang fuzz preset and fuzzes the command
# processor's front end for FUZZ_TIME seconds. `make bench` runs the
# record database benchmark (BENCH_ARGS, e.g. "-n 50000" or "--smoke").
PRESET    ?= release
JOBS      ?= $(shell nproc)
FUZZ_TIME ?= 60
BENCH_ARGS ?=

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

build/$(PRESET)/build.ninja: | deps
	cmake --preset $(PRESET)

configure: build/$(PRESET)/build.ninja

build: deps configure
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/run $(PRESET)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: build
	build/$(PRESET)/bin/dsdm_bench $(BENCH_ARGS)

# The seed corpus is copied to a scratch folder: the fuzzer adds what it
# finds there, and crashing inputs land in build/fuzz/run/artifacts.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf build/fuzz/run
	mkdir -p build/fuzz/run/corpus build/fuzz/run/artifacts
	cp fuzz/corpus/* build/fuzz/run/corpus/
	cd build/fuzz/run && ../bin/cp_fuzz -max_total_time=$(FUZZ_TIME) -artifact_prefix=artifacts/ corpus

clean:
	rm -rf build
