// The synchronization of a tree onto its replica, ours (the two-server
// pair of tests/e2e/pair.sh, a job of the source folder's policy run now
// at the target's console, tests/sync/pairjobs.h) against
// `rsync -a` over TCP to an rsync daemon in the target's namespace, on a
// seeded tree: 8,000 files of 1-64 KiB in 800 folders and 24 files of
// 8-48 MiB (--smoke: a tenth). Workloads: "initial" (to an empty target),
// then on an in-step replica "unchanged", "appended" and "scattered".
// Time: ours from the run now until the target reports its
// synchronization complete; rsync's run. Bytes: both directions of the
// source host's link. Every run, ours and rsync's, is checked with the
// suite's verifier; each settings profile has its own rsync run.
//
//   sync_bench [--smoke]      (root: namespaces and a FUSE mount)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sync/pairjobs.h"
#include "tests/support/krbase_env.h"
#include "tests/sync/synctree.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;

const char* const kWorkloads[] = {"initial", "unchanged", "appended", "scattered"};

struct Figures {
    double seconds = -1;
    uint64_t bytes = 0;
    bool identical = false;
};

struct Tree {
    std::vector<fs::path> small, large;  // relative
};

void put(const fs::path& file, uint64_t size, std::mt19937_64& random) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
}

Tree seed(const fs::path& top, bool smoke) {
    Tree t;
    std::mt19937_64 random(22);
    const int folders = smoke ? 80 : 800, files = smoke ? 800 : 8000, large = smoke ? 3 : 24;
    for (int i = 0; i < files; ++i) {
        const fs::path rel = fs::path("d" + std::to_string(i % folders)) / ("f" + std::to_string(i));
        fs::create_directories(top / rel.parent_path());
        put(top / rel, 1024 + random() % (63 * 1024 + 1), random);
        t.small.push_back(rel);
    }
    fs::create_directories(top / "big");
    for (int i = 0; i < large; ++i) {
        const fs::path rel = fs::path("big") / ("b" + std::to_string(i));
        put(top / rel, (8 + random() % 41) * 1024 * 1024, random);
        t.large.push_back(rel);
    }
    return t;
}

// Every n-th of `files` (at least one).
std::vector<fs::path> share(const std::vector<fs::path>& files, size_t n) {
    std::vector<fs::path> out;
    for (size_t i = 0; i < files.size(); i += n) out.push_back(files[i]);
    return out;
}

// An edit moves the file's modification time forward, as a person's edit
// a while after the last synchronization would. The workloads follow each
// other within a second, and a tool that compares sizes and times to the
// second (rsync's default) would otherwise take a rewrite of the same size
// for no change and leave its replica behind.
void writeAt(const fs::path& file, uint64_t offset, size_t length, std::mt19937_64& random, bool append) {
    std::string bytes(length, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
    if (fd < 0) return;
    struct stat before{};
    (void)::fstat(fd, &before);
    if (append) (void)!::write(fd, bytes.data(), length);
    else (void)!::pwrite(fd, bytes.data(), length, static_cast<off_t>(offset));
    struct stat after{};
    if (::fstat(fd, &after) == 0 && after.st_mtim.tv_sec <= before.st_mtim.tv_sec) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, after.st_mtim.tv_nsec}};
        (void)::futimens(fd, times);
    }
    ::close(fd);
}

// The same seeded changes on either tree.
void mutate(const fs::path& top, const Tree& t, const std::string& workload) {
    std::mt19937_64 random(workload == "appended" ? 3 : 5);
    if (workload == "appended") {
        for (const auto& f : share(t.large, 10)) writeAt(top / f, 0, 64 * 1024, random, true);
        for (const auto& f : share(t.small, 100)) writeAt(top / f, 0, 4 * 1024, random, true);
    } else if (workload == "scattered") {
        for (const auto& f : share(t.large, 10)) {
            const uint64_t size = fs::file_size(top / f);
            for (int b = 0; b < 8; ++b) writeAt(top / f, (random() % (size / 4096)) * 4096, 4096, random, false);
        }
        for (const auto& f : share(t.small, 100)) writeAt(top / f, 0, fs::file_size(top / f), random, false);
    }
}

// Both directions of the source host's links, from its /proc/net/dev.
uint64_t linkBytes(const std::string& hosts, const std::string& host) {
    const krtest::Shell r = krtest::shell(hosts + host + " cat /proc/net/dev");
    std::istringstream in(r.out);
    uint64_t total = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name == "lo") continue;
        std::istringstream fields(line.substr(colon + 1));
        uint64_t v[16] = {};
        for (auto& x : v) fields >> x;
        total += v[0] + v[8];  // received and sent bytes
    }
    return total;
}

// Equal to its source; a replica that is not says where, so that a ratio
// against a run that did not do the work is seen for what it is.
bool identical(const fs::path& source, const fs::path& replica, const char* who, const std::string& workload) {
    const std::vector<std::string> diffs = krtest::syncTreeCompare(source.string(), replica.string(), {});
    for (size_t i = 0; i < diffs.size() && i < 5; ++i)
        std::fprintf(stderr, "sync_bench: %s %s: %s\n", who, workload.c_str(), diffs[i].c_str());
    return diffs.empty();
}

// Ours: one pair per profile, one job per workload on the same replica.
std::map<std::string, Figures> ours(const std::string& dir, bool smoke, const std::string& settings) {
    std::map<std::string, Figures> out;
    setenv("KR_PAIR_SETTINGS", settings.c_str(), 1);
    e2e::Pair pair(dir);
    const krtest::Shell up = pair.up();
    unsetenv("KR_PAIR_SETTINGS");
    if (up.status != 0 || !pair.consoles()) {
        std::fprintf(stderr, "sync_bench: the pair did not come up: %s\n", up.out.c_str());
        return out;
    }
    const std::string hosts = std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir + "/hosts") + " ";
    // The pair's drive mapping puts the source's C: into C:\replica.
    const fs::path prot = pair.env("PROT"), replica = pair.env("REPLICA") + "/prot";
    const Tree tree = seed(prot, smoke);
    e2e::PairJobs jobs(pair);
    if (const std::string why = jobs.protect(); !why.empty()) {
        std::fprintf(stderr, "sync_bench: %s\n", why.c_str());
        return out;
    }
    bool first = true;
    for (const std::string workload : kWorkloads) {
        // The previous job ends first: its dynamic replication would carry
        // the changes before the synchronization that is measured.
        if (!first) {
            if (const std::string left = jobs.cancel(); !left.empty())
                std::fprintf(stderr, "sync_bench: %s: the last job did not end: %s\n", workload.c_str(), left.c_str());
        }
        first = false;
        mutate(prot, tree, workload);
        // Scheduling the policy again is setup, not part of the run now.
        if (const std::string sched = jobs.schedule(); !sched.empty())
            std::fprintf(stderr, "sync_bench: %s: %s\n", workload.c_str(), sched.c_str());
        Figures f;
        const uint64_t before = linkBytes(hosts, pair.env("SRC_HOST"));
        const auto start = Clock::now();
        const std::string said = jobs.synchronize(smoke ? 300 : 1800);
        if (said.empty()) {
            f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (std::getenv("SYNC_BENCH_MARKS")) {
                struct timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                std::fprintf(stderr, "sync_bench: mark %s ended %.6f after %.6f s\n", workload.c_str(),
                             static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9, f.seconds);
            }
            f.bytes = linkBytes(hosts, pair.env("SRC_HOST")) - before;
            f.identical = identical(prot, replica, "ours", workload);
        } else {
            std::fprintf(stderr, "sync_bench: %s: no completion: %s\n", workload.c_str(), said.c_str());
        }
        out[workload] = f;
    }
    return out;
}

// rsync: a plain copy of the same tree, to an rsync daemon in the target's
// namespace.
std::map<std::string, Figures> peer(const std::string& dir, bool smoke) {
    std::map<std::string, Figures> out;
    e2e::Pair pair(dir);
    if (pair.up().status != 0) return out;
    const std::string hosts = std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir + "/hosts") + " ";
    const fs::path source = dir + "/peer-src", target = dir + "/peer-dst";
    fs::create_directories(source);
    fs::create_directories(target);
    const Tree tree = seed(source, smoke);
    std::ofstream(dir + "/rsyncd.conf") << "pid file = " << dir << "/rsyncd.pid\nuse chroot = no\n"
                                        << "[mod]\npath = " << target.string()
                                        << "\nread only = no\nuid = root\ngid = root\n";
    krtest::shell(hosts + pair.env("DST_HOST") + " rsync --daemon --port=8730 --config=" +
                  krtest::shellQuoted(dir + "/rsyncd.conf"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string run = hosts + pair.env("SRC_HOST") +
                            " rsync -a -X -A --numeric-ids --delete --no-whole-file --stats " +
                            krtest::shellQuoted(source.string() + "/") + " rsync://" + pair.env("DST_ADDR") +
                            ":8730/mod/";
    for (const std::string workload : kWorkloads) {
        mutate(source, tree, workload);
        Figures f;
        const uint64_t before = linkBytes(hosts, pair.env("SRC_HOST"));
        const auto start = Clock::now();
        const krtest::Shell r = krtest::shell(run);
        if (r.status == 0) {
            f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            f.bytes = linkBytes(hosts, pair.env("SRC_HOST")) - before;
            f.identical = identical(source, target, "rsync", workload);
        } else {
            std::fprintf(stderr, "sync_bench: rsync %s failed: %s\n", workload.c_str(), r.out.c_str());
        }
        out[workload] = f;
    }
    krtest::shell("kill $(cat " + krtest::shellQuoted(dir + "/rsyncd.pid") + ") 2>/dev/null");
    return out;
}

double ratio(double a, double b) { return a >= 0 && b > 0 ? a / b : -1; }

// The most each workload may cost against rsync: time, bytes on the wire.
struct Goal {
    double time, bytes;
};
Goal goalOf(const std::string& workload) {
    return workload == "unchanged" || workload == "appended" ? Goal{1.0, 1.5} : Goal{1.0, 1.0};
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    if (!e2e::benchStart("sync_bench", argc, argv, &smoke)) return 0;
    if (krtest::shell("command -v rsync").status != 0) {
        std::printf("sync_bench: skipped: rsync is not installed (scripts/install-deps installs it)\n");
        return 0;
    }
    const std::string dir = krtest::freshDir("syncbench");
    // Settings profiles (INI text added to both services); the goal is the
    // defaults'.
    const std::pair<const char*, std::string> profiles[] = {
        {"defaults", ""},
    };
    bool met = true;
    for (const auto& [profile, settings] : profiles) {
        if (!settings.empty()) {
            std::string shown = settings;
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            std::printf("sync_bench: profile %s: %s\n", profile, shown.c_str());
        }
        // Each profile has a peer run of its own, right before it, so that
        // both meet the machine in the same state.
        const auto rsync = peer(dir + "/" + profile + "-peer", smoke);
        const auto mine = ours(dir + "/" + profile, smoke, settings);
        for (const std::string workload : kWorkloads) {
            const Figures a = mine.count(workload) ? mine.at(workload) : Figures{};
            const Figures b = rsync.count(workload) ? rsync.at(workload) : Figures{};
            const double tr = ratio(a.seconds, b.seconds);
            const double br = ratio(static_cast<double>(a.bytes), static_cast<double>(b.bytes));
            const Goal goal = goalOf(workload);
            // A ratio means something only when both replicas came out equal
            // to their sources.
            const bool lineMet =
                a.identical && b.identical && tr >= 0 && tr <= goal.time && br >= 0 && br <= goal.bytes;
            std::printf("sync_bench: %s %s ours %.2fs %llu B rsync %.2fs %llu B time-ratio %.2f bytes-ratio %.2f "
                        "replica ours %s rsync %s goal %s\n",
                        profile, workload.c_str(), a.seconds, static_cast<unsigned long long>(a.bytes), b.seconds,
                        static_cast<unsigned long long>(b.bytes), tr, br, a.identical ? "identical" : "DIFFERS",
                        b.identical ? "identical" : "DIFFERS", lineMet ? "met" : "NOT met");
            if (std::string(profile) == "defaults") met = met && lineMet;
        }
    }
    std::printf("sync_bench: goal (defaults; time-ratio <= 1; bytes-ratio <= 1, unchanged and appended <= 1.5; "
                "both replicas identical): %s\n",
                met ? "met" : "NOT met");
    // E2E_KEEP=1 leaves the pairs up and their folders in place to look at.
    if (std::getenv("E2E_KEEP")) {
        std::printf("sync_bench: kept %s\n", dir.c_str());
        return 0;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
