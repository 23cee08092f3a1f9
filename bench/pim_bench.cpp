// Small blocks allocated and freed by many threads at once: the memory
// family's multi-thread heap set against the C library's malloc and free.
//
//   pim_bench [--benchmark_filter=...]
//
// Two patterns per thread count: "pair" frees each block right after
// allocating it (the lookaside cells' case), "batch" holds 32 blocks of
// mixed sizes before freeing them. The last lines give the time of each
// pim run divided by the time of its malloc peer (below 1: pim is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pim.h"

namespace {

void* pimAlloc(size_t size) { return pimMalloc(size); }

using Alloc = void* (*)(size_t);
using Release = void (*)(void*);

// A small deterministic generator per thread: sizes 8 to 256 bytes.
struct Sizes {
    uint32_t x;
    size_t next() {
        x = x * 1103515245u + 12345u;
        return 8 + (x >> 16) % 249;
    }
};

void pair(benchmark::State& state, Alloc alloc, Release release) {
    Sizes sizes{static_cast<uint32_t>(state.thread_index()) * 7919u + 1};
    for (auto _ : state) {
        void* p = alloc(sizes.next());
        benchmark::DoNotOptimize(p);
        release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void batch(benchmark::State& state, Alloc alloc, Release release) {
    Sizes sizes{static_cast<uint32_t>(state.thread_index()) * 7919u + 1};
    std::vector<void*> held(32);
    for (auto _ : state) {
        for (auto& p : held) {
            p = alloc(sizes.next());
            benchmark::DoNotOptimize(p);
        }
        for (void* p : held) release(p);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(held.size()));
}

// Keeps the real time of every run to pair "/pim" runs with "/malloc".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void printRatios() const {
        std::printf("\nratio pim / malloc (time per block):\n");
        for (const auto& [name, time] : times_) {
            const auto at = name.find("/pim");
            if (at == std::string::npos) continue;
            std::string peer = name;
            peer.replace(at, 4, "/malloc");
            auto other = times_.find(peer);
            if (other != times_.end() && other->second > 0)
                std::printf("  %-40s %.2f\n", name.c_str(), time / other->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // The default settings: a root without a settings file.
    char root[] = "/tmp/pim_bench.XXXXXX";
    const bool ownRoot = !std::getenv("KR_ROOT") && mkdtemp(root);
    if (ownRoot) setenv("KR_ROOT", root, 1);
    pimInitialize();

    const int most = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    for (int threads : {1, 4, most}) {
        benchmark::RegisterBenchmark("pair/pim", pair, pimAlloc, pimFree)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("pair/malloc", pair, std::malloc, std::free)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("batch/pim", batch, pimAlloc, pimFree)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("batch/malloc", batch, std::malloc, std::free)->Threads(threads)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();

    pimDeinitialize();
    std::error_code ec;
    if (ownRoot) std::filesystem::remove_all(root, ec);
    return 0;
}
