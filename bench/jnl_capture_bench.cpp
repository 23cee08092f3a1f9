// Change capture through the kr-jnl mount against the plain pass-through
// and the backing folder, in one run (needs root: the daemon mounts).
//
//   jnl_capture_bench [--dir DIR] [--mib N] [--files N] [--rounds N] [--cycles N]
//   jnl_capture_bench [--dir DIR] --tree N
//
// Two workloads: sequential (N MiB, 256 by default, in 1 MiB writes to one
// new file, then one fsync) and small files (N files, 10,000 by default,
// of 4 KiB each: create, write, close), each on three sides: the backing
// file system (a folder beside the mounted one), the mount's plain
// pass-through (a folder no journal covers) and the mount with one journal
// covering a folder. The work is split into rounds (5 by default) that go
// through the three sides in turn, so that the machine's load, its dirty
// pages and its caches weigh on each side alike. Prints each side's median
// MB/s and files/s, the daemon's processor time, sleeps and preemptions
// per MiB and per file, the journalled time as a ratio to the pass-through's
// (the median of each round's ratio; goals: at most 1.2 sequential, 1.3
// small files) and the pass-through's small-file rate as a share of the
// backing file system's (goal: at least a quarter), each with its verdict
// and the range the rounds gave.
// Then the descriptor leak check: N cycles (100,000 by default) of create,
// close and unlink through the mount, and the daemon's descriptors before
// and after. The scratch folders go under DIR (default /var/tmp).
//
// --tree N instead creates a tree of N empty files, 1,000 to a folder, on
// the backing folder and then through the mount with one journal, and
// prints both rates, the daemon's peak and final resident memory and its
// descriptors at the end (the scale run: N = 1,000,000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/krjnl_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "jnl_capture_bench: %s\n", what.c_str());
    std::exit(1);
}

// Seconds for `mib` 1 MiB writes to a new file and one fsync; the file is
// removed afterwards (not timed).
double sequential(const std::string& dir, uint64_t mib) {
    const std::string path = dir + "/sequential";
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("create " + path + ": " + std::strerror(errno));
    for (uint64_t i = 0; i < mib; ++i)
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            fail("write " + path + ": " + std::strerror(errno));
    if (::fsync(fd) != 0 || ::close(fd) != 0) fail("fsync " + path + ": " + std::strerror(errno));
    const double seconds = since(start);
    ::unlink(path.c_str());
    return seconds;
}

// Seconds for `count` new files of 4 KiB (create, write, close) in a new
// folder "small" beneath `dir` (the caller removes it).
double smallFiles(const std::string& dir, uint64_t count) {
    const std::string folder = dir + "/small";
    if (::mkdir(folder.c_str(), 0755) != 0) fail("mkdir " + folder + ": " + std::strerror(errno));
    const std::vector<char> bytes(4096, 's');
    const auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        const std::string path = folder + "/f" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
            fail("small file " + path + ": " + std::strerror(errno));
    }
    return since(start);
}

size_t descriptorsOf(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// `cycles` files created, closed and removed one after the other.
void cycle(const std::string& dir, uint64_t cycles) {
    const std::string folder = dir + "/cycles";
    if (::mkdir(folder.c_str(), 0755) != 0) fail("mkdir " + folder + ": " + std::strerror(errno));
    for (uint64_t i = 0; i < cycles; ++i) {
        const std::string path = folder + "/c" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0 || ::unlink(path.c_str()) != 0)
            fail("cycle " + path + ": " + std::strerror(errno));
    }
    ::rmdir(folder.c_str());
}

// Seconds to make `count` empty files under `dir`/`leaf`, 1,000 to a folder.
double tree(const std::string& dir, const std::string& leaf, uint64_t count) {
    const std::string top = dir + "/" + leaf;
    if (::mkdir(top.c_str(), 0755) != 0) fail("mkdir " + top + ": " + std::strerror(errno));
    const auto start = Clock::now();
    std::string folder;
    for (uint64_t i = 0; i < count; ++i) {
        if (i % 1000 == 0) {
            folder = top + "/d" + std::to_string(i / 1000);
            if (::mkdir(folder.c_str(), 0755) != 0) fail("mkdir " + folder + ": " + std::strerror(errno));
        }
        const std::string path = folder + "/f" + std::to_string(i % 1000);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0) fail("tree file " + path + ": " + std::strerror(errno));
    }
    return since(start);
}

// A "VmHWM:"-style line of the process's status, in KiB.
uint64_t statusKib(pid_t pid, const char* key) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    unsigned long long v = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) v = std::strtoull(line + n, nullptr, 10);
    std::fclose(f);
    return v;
}

const char* verdict(bool met) { return met ? "goal met" : "goal NOT met"; }

// The daemon's processor time and context switches (its threads' sum):
// on a loaded machine the wall-clock figures follow the scheduler, these
// follow the daemon's own work and hand-offs. Its sleeps (voluntary
// switches) are what a quiet machine pays most for: each needs a wake-up,
// mostly of an idle processor that must first come out of its halt.
struct Usage {
    double Cpu = 0;
    uint64_t Sleeps = 0;
    uint64_t Preempted = 0;
};

Usage usageOf(pid_t pid) {
    Usage u;
    if (pid <= 0) return u;
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
        char line[1024];
        const size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = 0;
        // Fields 14 and 15 (user and system ticks) follow the command's ')'.
        if (const char* at = std::strrchr(line, ')')) {
            unsigned long long user = 0, system = 0;
            if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) == 2)
                u.Cpu = static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        FILE* f = std::fopen((it->path().string() + "/status").c_str(), "r");
        if (!f) continue;
        char line[256];
        unsigned long long v = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1)
                u.Sleeps += v;
            else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
                u.Preempted += v;
        std::fclose(f);
    }
    return u;
}

// One side's figures: each round's seconds, and the daemon's use during
// them (summed).
struct Side {
    const char* Name;
    std::string Dir;
    std::vector<double> Sequential, Small;
    Usage SequentialUse, SmallUse;
};

Usage operator-(const Usage& a, const Usage& b) {
    return {a.Cpu - b.Cpu, a.Sleeps - b.Sleeps, a.Preempted - b.Preempted};
}
Usage& operator+=(Usage& a, const Usage& b) {
    a.Cpu += b.Cpu;
    a.Sleeps += b.Sleeps;
    a.Preempted += b.Preempted;
    return a;
}

void measure(Side& side, uint64_t mib, uint64_t files, pid_t daemon) {
    const Usage start = usageOf(daemon);
    side.Sequential.push_back(sequential(side.Dir, mib));
    const Usage middle = usageOf(daemon);
    side.Small.push_back(smallFiles(side.Dir, files));
    side.SequentialUse += middle - start;
    side.SmallUse += usageOf(daemon) - middle;
    std::error_code ec;
    std::filesystem::remove_all(side.Dir + "/small", ec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round's a[i] / b[i]: their median, least and most.
struct Ratio {
    double Median, Least, Most;
};
Ratio ratioOf(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/var/tmp";
    uint64_t mib = 256, files = 10000, rounds = 5, cycles = 100000, treeFiles = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--files" && i + 1 < argc) {
            files = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--cycles" && i + 1 < argc) {
            cycles = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--tree" && i + 1 < argc) {
            treeFiles = std::strtoull(argv[++i], nullptr, 10);
            if (treeFiles == 0) fail("--tree must be at least 1");
        } else {
            std::fprintf(stderr, "usage: jnl_capture_bench [--dir DIR] [--mib N] [--files N] [--rounds N] [--cycles N] | "
                                 "[--dir DIR] --tree N\n");
            return 2;
        }
    }
    if (rounds == 0 || mib < rounds || files < rounds) fail("--rounds must be at least 1, --mib and --files at least --rounds");
    if (const std::string why = krtest::jnlMountRefusal(); !why.empty()) {
        std::printf("jnl_capture_bench: skipped (%s): the daemon must mount over a folder\n", why.c_str());
        return 0;
    }
    ::setenv("KR_TEST_TMP", dir.c_str(), 1);
    krtest::JnlDaemon daemon(KR_JNL);
    const std::string& folder = daemon.folder();
    if (folder.empty()) fail("no scratch folder under " + dir);

    if (treeFiles) {
        const double backing = tree(folder, "backing", treeFiles);
        if (const std::string why = daemon.start(); !why.empty()) fail(why);
        krtest::JnlService service;
        if (const std::string why = service.connect(daemon); !why.empty()) fail(why);
        if (const std::string why = service.journal(daemon, 0xFFFFFFFFu, 0xFFFFFFFFu, 64); !why.empty()) fail(why);
        const double mounted = tree(folder, "mounted", treeFiles);
        const uint32_t journalled = KrJnlWritePositionRead(service.Journal);
        std::printf("jnl_capture_bench: a tree of %llu empty files, 1,000 to a folder\n",
                    static_cast<unsigned long long>(treeFiles));
        std::printf("  backing folder         %9.0f files/s (%.1f s)\n", treeFiles / backing, backing);
        std::printf("  mount, one journal     %9.0f files/s (%.1f s)\n", treeFiles / mounted, mounted);
        std::printf("  the daemon: peak resident %.1f MB, at the end %.1f MB; %zu descriptors; journal %u bytes\n",
                    statusKib(daemon.pid(), "VmHWM:") / 1024.0, statusKib(daemon.pid(), "VmRSS:") / 1024.0,
                    descriptorsOf(daemon.pid()), journalled);
        daemon.stop(SIGTERM);
        return 0;
    }
    const std::string backingDir = daemon.root() + "/backing";
    if (::mkdir(backingDir.c_str(), 0755) != 0) fail("mkdir " + backingDir + ": " + std::strerror(errno));
    if (const std::string why = daemon.start(); !why.empty()) fail(why);
    krtest::JnlService service;
    if (const std::string why = service.connect(daemon); !why.empty()) fail(why);
    // One journal over the folder "journalled" that neither times out nor
    // reaches its high-water mark during the run, growing 16 MiB at a time;
    // "plain" beside it is the pass-through.
    for (const char* leaf : {"plain", "journalled"})
        if (::mkdir((folder + "/" + leaf).c_str(), 0755) != 0) fail("mkdir " + folder + "/" + leaf + ": " + std::strerror(errno));
    if (const std::string why = service.journal(daemon, 0xFFFFFFFFu, 0xFFFFFFFFu, 64, "journalled"); !why.empty()) fail(why);
    Side sides[] = {{"backing file system", backingDir, {}, {}, {}, {}},
                    {"mount, not journalled", folder + "/plain", {}, {}, {}, {}},
                    {"mount, one journal", folder + "/journalled", {}, {}, {}, {}}};
    Side &backing = sides[0], &plain = sides[1], &journal = sides[2];
    const uint64_t roundMib = mib / rounds, roundFiles = files / rounds;
    for (uint64_t r = 0; r < rounds; ++r)
        for (Side& side : sides) measure(side, roundMib, roundFiles, &side == &backing ? 0 : daemon.pid());
    const uint32_t journalled = KrJnlWritePositionRead(service.Journal);
    if (journalled < ((roundMib * rounds) << 20)) fail("the journal holds " + std::to_string(journalled) + " bytes only");
    const size_t descriptorsBefore = descriptorsOf(daemon.pid());
    const auto cyclesStart = Clock::now();
    cycle(folder, cycles);
    const double cyclesSeconds = since(cyclesStart);
    // Releases reach the daemon after close returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t descriptorsAfter = descriptorsOf(daemon.pid());
    daemon.stop(SIGTERM);

    std::printf("jnl_capture_bench: %llu rounds of sequential %llu MiB in 1 MiB writes and one fsync, and %llu files of "
                "4 KiB (medians)\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(roundMib),
                static_cast<unsigned long long>(roundFiles));
    for (const Side& side : sides)
        std::printf("  %-22s %9.1f MB/s %9.0f files/s\n", side.Name, (roundMib << 20) / median(side.Sequential) / 1e6,
                    roundFiles / median(side.Small));
    std::printf("  the daemon's processor time, sleeps and preemptions (threads alive at the end):\n");
    for (const Side* side : {&plain, &journal}) {
        const double totalMib = static_cast<double>(roundMib * rounds), totalFiles = static_cast<double>(roundFiles * rounds);
        const Usage &s = side->SequentialUse, &f = side->SmallUse;
        std::printf("  %-22s %6.2f s, %5.1f + %4.1f per MiB; %6.2f s, %4.1f + %4.1f per file\n", side->Name, s.Cpu,
                    static_cast<double>(s.Sleeps) / totalMib, static_cast<double>(s.Preempted) / totalMib, f.Cpu,
                    static_cast<double>(f.Sleeps) / totalFiles, static_cast<double>(f.Preempted) / totalFiles);
    }
    const Ratio sequentialRatio = ratioOf(journal.Sequential, plain.Sequential);
    const Ratio smallRatio = ratioOf(journal.Small, plain.Small);
    const Ratio share = ratioOf(backing.Small, plain.Small);  // rate of the pass-through / rate of the backing side
    std::printf("  journalled / pass-through time, sequential: %.2f (rounds %.2f-%.2f; goal <= 1.2) %s\n",
                sequentialRatio.Median, sequentialRatio.Least, sequentialRatio.Most, verdict(sequentialRatio.Median <= 1.2));
    std::printf("  journalled / pass-through time, small files: %.2f (rounds %.2f-%.2f; goal <= 1.3) %s\n",
                smallRatio.Median, smallRatio.Least, smallRatio.Most, verdict(smallRatio.Median <= 1.3));
    std::printf("  pass-through / backing small-file rate: %.3f (rounds %.3f-%.3f; goal >= 0.25) %s\n", share.Median,
                share.Least, share.Most, verdict(share.Median >= 0.25));
    std::printf("  journal %u bytes; %llu create/close/unlink cycles in %.1f s: the daemon's descriptors %zu before, "
                "%zu after\n",
                journalled, static_cast<unsigned long long>(cycles), cyclesSeconds, descriptorsBefore, descriptorsAfter);
    return 0;
}
