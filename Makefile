# The two commands of the README. Both install what is missing, configure
# and build first. PRESET selects release (default), debug or asan.
PRESET ?= release
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build run test clean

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

clean:
	rm -rf build
