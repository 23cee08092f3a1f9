// How long a change made on the source takes to reach the replica on the
// target, ours (the two-server pair of tests/e2e/pair.sh, a job started
// from the consoles) against lsyncd driving rsync to an rsync daemon in the
// target's namespace, on seeded trees of 10^3 and 10^5 files.
//
//   e2e_latency [--smoke]      (root; --smoke: 300 files, 20 changes)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/pair.h"
#include "tests/e2e/tree.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;

struct Result {
    double startSeconds = -1;
    std::vector<double> latenciesMs;  // -1: not seen within the cap
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string bytesOf(const fs::path& file) { return e2e::readAll(file.string()); }

// Rewrites a random file of the tree in place with new bytes of the same
// size and times until the replica's copy holds them (5 ms polls, 60 s cap).
std::vector<double> changes(const fs::path& source, const fs::path& replica, int count, uint64_t seed) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(source))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), source));
    std::mt19937_64 random(seed);
    std::vector<double> out;
    for (int i = 0; i < count && !files.empty(); ++i) {
        const fs::path name = files[random() % files.size()];
        std::string bytes = bytesOf(source / name);
        for (auto& c : bytes) c = static_cast<char>(random());
        const int fd = ::open((source / name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            std::fprintf(stderr, "e2e_latency: cannot rewrite %s\n", (source / name).c_str());
            if (fd >= 0) ::close(fd);
            continue;
        }
        ::close(fd);
        const auto written = Clock::now();
        const bool seen = e2e::within(60, [&] { return bytesOf(replica / name) == bytes; }, 5);
        out.push_back(seen ? std::chrono::duration<double, std::milli>(Clock::now() - written).count() : -1);
    }
    return out;
}

// The tree of `files` files below `root`; false (said why) when it cannot
// be made, for instance when the filter runs out of descriptors.
bool seeded(const fs::path& root, int files) {
    try {
        e2etree::seedUniform(root, files, 11);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_latency: the tree of %d files cannot be made: %s\n", files, e.what());
        return false;
    }
}

// How long a first synchronization may take.
int startCap(int files) { return 120 + files / 50; }

Result ours(const std::string& dir, int files, int count) {
    Result r;
    e2e::Pair pair(dir);
    const krtest::Shell up = pair.up();
    if (up.status != 0) {
        std::fprintf(stderr, "e2e_latency: the pair did not come up: %s\n", up.out.c_str());
        return r;
    }
    const fs::path prot = pair.env("PROT"), replica = pair.env("REPLICA");
    if (!seeded(prot, files)) return r;
    if (!pair.consoles()) {
        std::fprintf(stderr, "e2e_latency: the consoles cannot be opened\n");
        return r;
    }
    const auto start = Clock::now();
    const std::string said = pair.startJob(1);
    if (!said.empty()) {
        std::fprintf(stderr, "e2e_latency: the job did not start: %s\n", said.c_str());
        return r;
    }
    if (!pair.callbackSeen("DST", "SyncComplete 1-Dest", startCap(files)) || !e2etree::differences(prot, replica).empty()) {
        std::fprintf(stderr, "e2e_latency: the replica did not come into step\n");
        return r;
    }
    r.startSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.latenciesMs = changes(prot, replica, count, 5);
    return r;
}

// lsyncd (default.rsync, delay 0) in the source's namespace, from a plain
// copy of the same tree, to an rsync daemon in the target's namespace.
Result peer(const std::string& dir, int files, int count) {
    Result r;
    e2e::Pair pair(dir);
    const krtest::Shell up = pair.up();
    if (up.status != 0) return r;
    const std::string hosts = std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir + "/hosts") + " ";
    const fs::path source = dir + "/peer-src", target = dir + "/peer-dst";
    fs::create_directories(source);
    fs::create_directories(target);
    if (!seeded(source, files)) return r;
    std::ofstream(dir + "/rsyncd.conf") << "pid file = " << dir << "/rsyncd.pid\nuse chroot = no\n"
                                        << "[mod]\npath = " << target.string() << "\nread only = no\nuid = root\ngid = root\n";
    krtest::shell(hosts + pair.env("DST_HOST") + " rsync --daemon --port=8730 --config=" +
                  krtest::shellQuoted(dir + "/rsyncd.conf"));
    const std::string log = dir + "/lsyncd.log";
    std::ofstream(dir + "/lsyncd.conf") << "settings { nodaemon = true, logfile = \"" << log << "\" }\n"
                                        << "sync { default.rsync, source = \"" << source.string() << "\", target = \"rsync://"
                                        << pair.env("DST_ADDR") << ":8730/mod/\", delay = 0 }\n";
    const auto start = Clock::now();
    const pid_t lsyncd = ::fork();
    if (lsyncd == 0) {
        const std::string line = hosts + pair.env("SRC_HOST") + " lsyncd " + krtest::shellQuoted(dir + "/lsyncd.conf") +
                                 " >" + krtest::shellQuoted(dir + "/lsyncd.out") + " 2>&1";
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (e2e::within(startCap(files), [&] { return e2e::readAll(log).find("finished") != std::string::npos; })) {
        r.startSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.latenciesMs = changes(source, target, count, 5);
    } else {
        std::fprintf(stderr, "e2e_latency: lsyncd did not finish its first sync: %s\n",
                     e2e::readAll(dir + "/lsyncd.out").c_str());
    }
    ::kill(lsyncd, SIGTERM);
    ::waitpid(lsyncd, nullptr, 0);
    return r;
}

// The changes that reached the replica within the cap.
std::vector<double> seenOf(const Result& r) {
    std::vector<double> seen;
    for (double ms : r.latenciesMs)
        if (ms >= 0) seen.push_back(ms);
    return seen;
}

void report(const char* system, int files, const Result& r) {
    const std::vector<double> seen = seenOf(r);
    const size_t lost = r.latenciesMs.size() - seen.size();
    std::printf("%-7s %7d files  in step after %8.1f s  changes %3zu  median %8.1f ms  p95 %8.1f ms  max %8.1f ms"
                "  not seen %zu\n",
                system, files, r.startSeconds, r.latenciesMs.size(), percentile(seen, 0.5), percentile(seen, 0.95),
                seen.empty() ? -1 : *std::max_element(seen.begin(), seen.end()), lost);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    if (!e2e::benchStart("e2e_latency", argc, argv, &smoke)) return 0;
    const bool lsyncdHere = krtest::shell("command -v lsyncd && command -v rsync").status == 0;
    const std::vector<int> sizes = smoke ? std::vector<int>{300} : std::vector<int>{1000, 100000};
    const int count = smoke ? 20 : 200;
    std::vector<double> ourP95;
    for (int files : sizes) {
        const std::string dir = krtest::freshDir("e2ebench");
        const Result a = ours(dir + "/ours", files, count);
        report("ours", files, a);
        const std::vector<double> seenA = seenOf(a);
        ourP95.push_back(percentile(seenA, 0.95));
        if (lsyncdHere) {
            const Result b = peer(dir + "/peer", files, count);
            report("lsyncd", files, b);
            const std::vector<double> seenB = seenOf(b);
            const double pb = percentile(seenB, 0.95);
            if (pb > 0 && ourP95.back() >= 0)
                std::printf("ratio ours/lsyncd at %d files: start %.2f  p95 %.2f  median %.2f\n", files,
                            b.startSeconds > 0 ? a.startSeconds / b.startSeconds : -1, ourP95.back() / pb,
                            percentile(seenA, 0.5) / percentile(seenB, 0.5));
        } else {
            std::printf("lsyncd or rsync is not installed: no peer run (scripts/install-deps installs them)\n");
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    if (ourP95.size() == 2)
        std::printf("goal: p95 below 1000 ms at both sizes (%s); p95 at 10^5 at most 1.5 x p95 at 10^3 (%s)\n",
                    ourP95[0] >= 0 && ourP95[0] < 1000 && ourP95[1] >= 0 && ourP95[1] < 1000 ? "met" : "not met",
                    ourP95[0] > 0 && ourP95[1] >= 0 && ourP95[1] <= 1.5 * ourP95[0] ? "met" : "not met");
    return 0;
}
