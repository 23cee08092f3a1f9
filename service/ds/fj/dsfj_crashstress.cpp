// Randomised crash stress of the file layer: random files and scripts,
// the worker killed at a random changing I/O call, sometimes every replay
// killed in turn too; every result compared with the committed state.
//
//   dsfj_crashstress <seed> <count> [--torn]     (count at most 100000)
// With --torn a killed write may also be cut after some of its pages, or
// reach the disk in some of its sectors only (each entry's last one, or a
// random pattern).
// Exit 0 when every iteration matched, 1 on the first mismatch.
#include <cstdio>
#include <random>
#include <string>

#include "service/ds/fj/dsfj_crash_harness.h"

namespace {

using dsfjcrash::Files;

bool number(const char* text, uint64_t* out) {
    std::string s = text;
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoull(s);
    return true;
}

// A script valid for the model it is built on; it ends with a commit.
std::vector<std::string> randomScript(std::mt19937_64& rng, Files files) {
    auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
    auto name = [&] { return "f" + std::to_string(pick(5)) + ".dss"; };
    auto existing = [&] {
        auto it = files.begin();
        std::advance(it, static_cast<long>(pick(files.size())));
        return it->first;
    };
    std::vector<std::string> script;
    const size_t steps = 4 + pick(10);
    for (size_t i = 0; i < steps; ++i) {
        std::string step;
        const size_t kind = pick(10);
        const char fill = static_cast<char>('A' + pick(26));
        if (kind < 4 && !files.empty()) {
            // Written and closed, or kept open with its writes waiting.
            std::string f = existing();
            size_t offset = pick(files[f].size() + 2000);
            step = (pick(2) ? "W:" : "K:") + f + ":" + std::to_string(offset) + ":" + std::to_string(1 + pick(9000)) +
                   ":" + fill;
        } else if (kind == 4 && pick(3) == 0) {
            step = "P";
        } else if (kind < 5) {
            step = "N:" + name() + ":" + std::to_string(pick(6000)) + ":" + fill;
        } else if (kind < 6 && !files.empty()) {
            step = (pick(2) ? "U:" : "D:") + existing();
        } else if (kind < 7 && !files.empty()) {
            std::string from = existing(), to = name();
            if (from == to) continue;
            step = "R:" + from + ":" + to;
        } else {
            step = "C";
        }
        dsfjcrash::applyStep(&files, step);
        script.push_back(step);
    }
    script.push_back("C");
    return script;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 0, count = 0;
    const bool torn = argc == 4 && std::string(argv[3]) == "--torn";
    if ((argc != 3 && !torn) || !number(argv[1], &seed) || !number(argv[2], &count) || count > 100000) {
        std::fprintf(stderr, "usage: dsfj_crashstress <seed> <count (at most 100000)> [--torn]\n");
        return 2;
    }
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < count; ++i) {
        Files initial;
        const size_t n = 1 + rng() % 3;
        for (size_t k = 0; k < n; ++k)
            initial["f" + std::to_string(k) + ".dss"] = std::string(rng() % 9000, static_cast<char>('a' + k));
        const std::vector<std::string> script = randomScript(rng, initial);
        std::string error;
        const std::vector<uint64_t> io = dsfjcrash::ioProfile(initial, script, &error);
        if (io.empty()) {
            std::fprintf(stderr, "iteration %llu: %s\n", static_cast<unsigned long long>(i), error.c_str());
            return 1;
        }
        dsfjcrash::KillPoint kill;
        // Anywhere from the start's first call to the last step's end.
        kill.killIo = 1 + rng() % io.back();
        kill.half = rng() % 2 == 0 && torn;
        // Or, as a power loss may leave a write, only some of its sectors.
        if (torn && rng() % 3 == 0) {
            kill.tear = rng() % 2 ? "00000001" : "";
            while (kill.tear.size() < 8) kill.tear += rng() % 2 ? '1' : '0';
        }
        const bool killReplays = rng() % 3 == 0;
        // Saved copies left behind count as mismatches too.
        std::string why = dsfjcrash::crashAndCheck("dsfjstress", initial, script, kill, killReplays);
        if (!why.empty()) {
            std::string text;
            for (const auto& s : script) text += " " + s;
            std::fprintf(stderr, "iteration %llu (seed %llu): killed at call %llu%s%s%s:%s\n  %s\n",
                         static_cast<unsigned long long>(i), static_cast<unsigned long long>(seed),
                         static_cast<unsigned long long>(kill.killIo), kill.half ? " (half)" : "",
                         kill.tear.empty() ? "" : (" (sectors " + kill.tear + ")").c_str(),
                         killReplays ? ", replays killed" : "", text.c_str(), why.c_str());
            return 1;
        }
    }
    std::printf("dsfj_crashstress: %llu iterations passed\n", static_cast<unsigned long long>(count));
    return 0;
}
