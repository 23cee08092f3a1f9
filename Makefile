# The two commands of the README. Both install what is missing, configure
# and build first. PRESET selects release (default), debug or asan.
# `make fuzz` builds the clang fuzz preset and runs each fuzzer (the
# command processor's front end, table and index files, the journal,
# tape blocks, the terminal's screen records, the MS RPC layer's frames,
# binding strings and name-service entries, journal entries and flattened
# rule sets, the journal writer's device requests).
# `make bench` runs the record database benchmark, the rule
# qualification benchmark (BENCH_ARGS, e.g. "-n 50000" or "--smoke"), the
# journal streaming and journal play benchmarks, the file-transfer journal stream against
# a raw TCP copy (--smoke makes it short), the change capture benchmark
# (root only: it mounts the journal writer's filter) and the two-server
# latency benchmark against lsyncd and rsync (root; --smoke makes it short)
# and the synchronization of a replica against rsync -a (root; --smoke: a
# tenth of the tree), restores from the Holdfast disk cache against
# cp -a (--smoke makes it short), and the modified-object manager's lists
# against a std::deque with a std::unordered_set (--smoke: 2,000 objects).
SHELL     := /bin/bash
PRESET    ?= release
JOBS      ?= $(shell nproc)
FUZZ_TIME ?= 60
BENCH_ARGS ?=

.PHONY: all deps configure build run test bench fuzz clean build-time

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

# The service's tests register its RPC program with this machine's rpcbind.
# A test program that faults leaves a crash report (its path + ".RPT", with
# the call stack); a failed run prints the reports of this run, since on a
# fresh CI machine nothing else is left to read afterwards.
test: build
	@scripts/rpcbind-ensure
	@rm -f build/$(PRESET)/bin/*.RPT
	@set -o pipefail; ctest --preset $(PRESET) -j $(JOBS) 2>&1 | tee build/$(PRESET)/ctest-last.log || { \
	  for f in build/$(PRESET)/bin/*.RPT; do [ -f "$$f" ] && { echo "== crash report $$f"; cat "$$f"; }; done; \
	  exit 1; }

bench: build
	build/$(PRESET)/bin/dsdm_bench $(BENCH_ARGS)
	build/$(PRESET)/bin/oq_bench $(BENCH_ARGS)
	build/$(PRESET)/bin/cm_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/jm_stream_bench
	build/$(PRESET)/bin/jm_play_bench
	build/$(PRESET)/bin/ffx_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/jnl_capture_bench
	build/$(PRESET)/bin/e2e_latency $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/sync_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/hx_restore_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/hx_play_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/pmmom_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/tape_bench $(filter --smoke,$(BENCH_ARGS))
	build/$(PRESET)/bin/pmdr_dss_bench $(filter --smoke,$(BENCH_ARGS))

# Each fuzzer's seed corpus is copied to a scratch folder: the fuzzer adds
# what it finds there, and crashing inputs land in
# build/fuzz/run/<name>/artifacts. Each runs for FUZZ_TIME seconds.
FUZZERS ?= cp:corpus gsh:gsh_corpus dsfj:dsfj_corpus sdb:sdb_corpus picirec:picirec_corpus cs:cs_corpus msrpc:msrpc_corpus jmoq:jmoq_corpus krjnl:krjnl_corpus ffx:ffx_corpus ntstore:ntstore_corpus cm:cm_corpus pmdr:pmdr_corpus msae:msae_corpus vmrec:vmrec_corpus
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf build/fuzz/run
	set -e; for f in $(FUZZERS); do \
	  name=$${f%%:*}; run=build/fuzz/run/$$name; \
	  mkdir -p $$run/corpus $$run/artifacts; \
	  cp fuzz/$${f#*:}/* $$run/corpus/; \
	  (cd $$run && ../../bin/$${name}_fuzz -max_total_time=$(FUZZ_TIME) -artifact_prefix=artifacts/ corpus); \
	done

# The compile steps' time, the slowest steps and the last test run's wall
# time (the budget the README's test section quotes).
build-time:
	@scripts/build-time $(PRESET)

clean:
	rm -rf build
