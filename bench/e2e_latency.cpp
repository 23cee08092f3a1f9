// How long a change made on the source takes to reach the replica on the
// target, and how long a tree of small files with data takes to come into
// step the first time: ours (the two-server pair of tests/e2e/pair.sh, the
// folder protected by a policy of the target, its dynamic job run now)
// against lsyncd driving rsync to an rsync daemon in the target's
// namespace, on trees of 10^3, 10^4 and 10^5 files of 1 to 4 KiB (100 a
// folder). Each tree is made behind the filter, with plain system calls
// on several threads, before kr-jnl mounts over it (through the mount a
// tree is made at a few thousand files a second); the peer's is made the
// same, byte for byte. Ours is in step counted from the policy's run now,
// lsyncd from its start until its first rsync is done. For ours, the peak
// resident memory of both services and of kr-jnl, and the most
// descriptors kr-jnl held.
//
//   e2e_latency [--smoke] [--files N]
//       (root; --smoke: 300 files, 20 changes; --files: that size only)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pair.h"
#include "tests/e2e/tree.h"
#include "tests/support/krbase_env.h"
#include "tests/sync/pairjobs.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2etree::SmallFiles;

struct Result {
    double madeSeconds = -1;          // the tree made behind the filter
    double startSeconds = -1;         // until in step (-1: never)
    std::string differs;              // the replica after it, "" when equal
    std::vector<double> latenciesMs;  // -1: not seen within the cap
    // Ours: the peak resident memory (KiB) of both services and kr-jnl,
    // and the most descriptors kr-jnl held.
    uint64_t srcKiB = 0, dstKiB = 0, jnlKiB = 0;
    size_t jnlDescriptors = 0;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A process's peak resident memory in KiB (VmHWM), 0 when unknown.
uint64_t peakKiBOf(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

size_t descriptorsOf(const std::string& pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Counts a process's descriptors every 50 ms while it lives, keeping the
// most.
class DescriptorWatch {
public:
    explicit DescriptorWatch(std::string pid) : pid_(std::move(pid)), thread_([this] {
        while (!stop_) {
            peak_ = std::max(peak_.load(), descriptorsOf(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }) {}
    ~DescriptorWatch() {
        stop_ = true;
        thread_.join();
    }
    size_t peak() const { return peak_; }

private:
    std::string pid_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> peak_{0};
    std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string bytesOf(const fs::path& file) { return e2e::readAll(file.string()); }

// Rewrites a random file of the tree in place with new bytes of the same
// size and times until the replica's copy holds them (5 ms polls, 60 s cap).
std::vector<double> changes(const fs::path& source, const fs::path& replica, const SmallFiles& tree, int count) {
    std::mt19937_64 random(5);
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        const fs::path name = SmallFiles::name(static_cast<int>(random() % static_cast<uint64_t>(tree.count())));
        // rsync through its daemon takes a file of the same size and the
        // same mtime to the second for unchanged: a change in the second
        // its file was made would be skipped. The wait is not timed.
        struct stat before{};
        if (::stat((source / name).c_str(), &before) == 0)
            e2e::within(2, [&] { return ::time(nullptr) > before.st_mtim.tv_sec; }, 10);
        std::string bytes = bytesOf(source / name);
        for (auto& c : bytes) c = static_cast<char>(random());
        const int fd = ::open((source / name).c_str(), O_WRONLY | O_CLOEXEC);
        if (bytes.empty() || fd < 0 ||
            ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            std::fprintf(stderr, "e2e_latency: cannot rewrite %s\n", (source / name).c_str());
            if (fd >= 0) ::close(fd);
            continue;
        }
        ::close(fd);
        const auto written = Clock::now();
        const bool seen = e2e::within(60, [&] { return bytesOf(replica / name) == bytes; }, 5);
        if (!seen) std::fprintf(stderr, "e2e_latency: the change of %s did not reach %s in 60 s\n", name.c_str(),
                                replica.c_str());
        out.push_back(seen ? std::chrono::duration<double, std::milli>(Clock::now() - written).count() : -1);
    }
    return out;
}

// How long a first synchronization may take.
int startCap(int files) { return 120 + files / 50; }

// Ours: the tree made in DIR/tree and moved in as the protected folder
// before the filter mounts; the policy made with its schedule off and the
// pair Up (the administrator's steps, not timed); then its job run now at
// the target's console and timed until the target's half says the
// synchronization is complete.
Result ours(const std::string& dir, const SmallFiles& tree, int count) {
    Result r;
    const auto making = Clock::now();
    if (const std::string failed = tree.make(dir + "/tree"); !failed.empty()) {
        std::fprintf(stderr, "e2e_latency: the tree cannot be made: %s\n", failed.c_str());
        return r;
    }
    r.madeSeconds = secondsSince(making);
    e2e::Pair pair(dir);
    ::setenv("KR_PAIR_TREE", (dir + "/tree").c_str(), 1);
    const krtest::Shell up = pair.up();
    ::unsetenv("KR_PAIR_TREE");
    if (up.status != 0 || !pair.consoles()) {
        std::fprintf(stderr, "e2e_latency: the pair did not come up: %s\n", up.out.c_str());
        return r;
    }
    // The pair's drive mapping puts the source's C: into C:\\replica.
    const fs::path prot = pair.env("PROT"), replica = pair.env("REPLICA") + "/prot";
    const std::string jnl = pair.env("JNL_PID");
    DescriptorWatch watch(jnl);
    struct Peaks {
        Result& r;
        e2e::Pair& pair;
        DescriptorWatch& watch;
        ~Peaks() {
            r.srcKiB = peakKiBOf(pair.env("SRC_PID"));
            r.dstKiB = peakKiBOf(pair.env("DST_PID"));
            r.jnlKiB = peakKiBOf(pair.env("JNL_PID"));
            r.jnlDescriptors = watch.peak();
        }
    } peaks{r, pair, watch};
    e2e::PairJobs jobs(pair);
    if (const std::string why = jobs.protect(); !why.empty()) {
        std::fprintf(stderr, "e2e_latency: %s\n", why.c_str());
        return r;
    }
    // Nothing may have reached the replica before the run now, or the time
    // would hold less than the whole first synchronization.
    if (std::error_code ec; fs::exists(replica, ec) && !fs::is_empty(replica, ec))
        std::fprintf(stderr, "e2e_latency: the replica holds files before the job is run\n");
    const auto start = Clock::now();
    if (const std::string said = jobs.synchronize(startCap(tree.count())); !said.empty()) {
        std::fprintf(stderr, "e2e_latency: the first synchronization did not complete: %s\n", said.c_str());
        return r;
    }
    r.startSeconds = secondsSince(start);
    r.differs = tree.differences(replica);
    r.latenciesMs = changes(prot, replica, tree, count);
    return r;
}

// lsyncd (default.rsync, delay 0) in the source's host, from the same tree
// made in a plain folder, to an rsync daemon in the target's host; in step
// once its log says the startup's rsync finished.
Result peer(const std::string& dir, const SmallFiles& tree, int count) {
    Result r;
    e2e::Pair pair(dir);
    if (const krtest::Shell up = pair.up(); up.status != 0) {
        std::fprintf(stderr, "e2e_latency: the peer's hosts did not come up: %s\n", up.out.c_str());
        return r;
    }
    const std::string hosts = std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir + "/hosts") + " ";
    const fs::path source = dir + "/peer-src", target = dir + "/peer-dst";
    fs::create_directories(target);
    const auto making = Clock::now();
    if (const std::string failed = tree.make(source); !failed.empty()) {
        std::fprintf(stderr, "e2e_latency: the tree cannot be made: %s\n", failed.c_str());
        return r;
    }
    r.madeSeconds = secondsSince(making);
    std::ofstream(dir + "/rsyncd.conf") << "pid file = " << dir << "/rsyncd.pid\nuse chroot = no\n"
                                        << "[mod]\npath = " << target.string() << "\nread only = no\nuid = root\ngid = root\n";
    krtest::shell(hosts + pair.env("DST_HOST") + " rsync --daemon --port=8730 --config=" +
                  krtest::shellQuoted(dir + "/rsyncd.conf"));
    struct Daemon {
        std::string pidFile;
        ~Daemon() { krtest::shell("kill $(cat " + krtest::shellQuoted(pidFile) + ") 2>/dev/null"); }
    } daemon{dir + "/rsyncd.pid"};
    // The daemon listens once it has written its pid file.
    e2e::within(10, [&] { return fs::exists(daemon.pidFile); }, 10);
    const std::string log = dir + "/lsyncd.log";
    std::ofstream(dir + "/lsyncd.conf") << "settings { nodaemon = true, logfile = \"" << log << "\" }\n"
                                        << "sync { default.rsync, source = \"" << source.string() << "\", target = \"rsync://"
                                        << pair.env("DST_ADDR") << ":8730/mod/\", delay = 0 }\n";
    const auto start = Clock::now();
    const pid_t lsyncd = ::fork();
    if (lsyncd == 0) {
        const std::string line = "exec " + hosts + pair.env("SRC_HOST") + " lsyncd " +
                                 krtest::shellQuoted(dir + "/lsyncd.conf") + " >" +
                                 krtest::shellQuoted(dir + "/lsyncd.out") + " 2>&1";
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (e2e::within(startCap(tree.count()), [&] { return e2e::readAll(log).find("finished") != std::string::npos; },
                    10)) {
        r.startSeconds = secondsSince(start);
        r.differs = tree.differences(target);
        r.latenciesMs = changes(source, target, tree, count);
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
    std::printf("%-6s %7d files  in step after %8.2f s  changes %3zu  median %7.1f ms  p95 %7.1f ms  max %7.1f ms"
                "  not seen %zu  (tree made in %.1f s)\n",
                system, files, r.startSeconds, r.latenciesMs.size(), percentile(seen, 0.5), percentile(seen, 0.95),
                seen.empty() ? -1 : *std::max_element(seen.begin(), seen.end()), r.latenciesMs.size() - seen.size(),
                r.madeSeconds);
    if (!r.differs.empty()) std::printf("%-6s %7d files  THE REPLICA DIFFERS: %s\n", system, files, r.differs.c_str());
}

std::string load() {
    std::string line = e2e::readAll("/proc/loadavg");
    return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

const char* met(bool yes) { return yes ? "met" : "NOT MET"; }

// The figures of one size, ours against lsyncd's (when it ran), with the
// verdicts judged on the unrounded figures.
void compare(int files, const Result& a, const Result* b) {
    std::printf("ours   %7d files  peak memory: source krsvc %.1f MB, target krsvc %.1f MB, kr-jnl %.1f MB; kr-jnl at "
                "most %zu descriptors\n",
                files, a.srcKiB / 1024.0, a.dstKiB / 1024.0, a.jnlKiB / 1024.0, a.jnlDescriptors);
    const double p95 = percentile(seenOf(a), 0.95);
    std::printf("verdict %d files: p95 %.1f ms, goal <= 20 ms: %s\n", files, p95, met(p95 >= 0 && p95 <= 20));
    if (b && a.startSeconds > 0 && b->startSeconds > 0) {
        const double ratio = a.startSeconds / b->startSeconds;
        std::printf("verdict %d files: in step %.2f s against lsyncd's %.2f s, ratio %.3f; goal <= 1.5 (at 10^4 and "
                    "10^5): %s\n",
                    files, a.startSeconds, b->startSeconds, ratio, met(ratio <= 1.5));
        const double pb = percentile(seenOf(*b), 0.95);
        if (pb > 0 && p95 >= 0) std::printf("verdict %d files: p95 ratio ours/lsyncd %.3f\n", files, p95 / pb);
    }
    if (files >= 1000000)
        std::printf("verdict %d files: memory goal (each krsvc <= 40 MB, kr-jnl <= 300 MB): %s\n", files,
                    met(a.srcKiB > 0 && a.srcKiB <= 40 * 1024 && a.dstKiB <= 40 * 1024 && a.jnlKiB <= 300 * 1024));
}

}  // namespace

int main(int argc, char** argv) {
    // Our own arguments; the rest (--smoke) as every benchmark of the pair.
    int only = 0;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            only = std::atoi(argv[++i]);
            if (only <= 0) {
                std::fprintf(stderr, "e2e_latency: --files wants a number of files\n");
                return 2;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    bool smoke = false;
    if (!e2e::benchStart("e2e_latency", static_cast<int>(rest.size()), rest.data(), &smoke)) return 0;
    // The trees' modes are what their check expects.
    ::umask(022);
    const bool lsyncdHere = krtest::shell("command -v lsyncd && command -v rsync").status == 0;
    if (!lsyncdHere) std::printf("lsyncd or rsync is not installed: no peer run (scripts/install-deps installs them)\n");
    const std::vector<int> sizes = only    ? std::vector<int>{only}
                                   : smoke ? std::vector<int>{300}
                                           : std::vector<int>{1000, 10000, 100000};
    const int count = smoke ? 20 : 200;
    for (int files : sizes) {
        const auto begun = Clock::now();
        std::printf("%d files: load %s\n", files, load().c_str());
        const SmallFiles tree(files, 11);
        const std::string dir = krtest::freshDir("e2ebench");
        const Result a = ours(dir + "/ours", tree, count);
        report("ours", files, a);
        // E2E_KEEP leaves the pairs up, their trees beneath live mounts.
        const bool keep = std::getenv("E2E_KEEP") != nullptr;
        if (!keep) SmallFiles::remove(dir + "/ours");
        if (lsyncdHere) {
            const Result b = peer(dir + "/peer", tree, count);
            report("lsyncd", files, b);
            compare(files, a, &b);
        } else {
            compare(files, a, nullptr);
        }
        if (!keep) SmallFiles::remove(dir);
        std::printf("%d files: done in %.0f s, load %s\n", files, secondsSince(begun), load().c_str());
    }
    return 0;
}
