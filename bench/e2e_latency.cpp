// How long a change made on the source takes to reach the replica on the
// target, ours (the two-server pair of tests/e2e/pair.sh, the folder
// protected by a policy whose weekly schedule starts its dynamic job) against lsyncd driving rsync to an rsync daemon in the
// target's namespace, on trees of 10^3, 10^4 and 10^5 files (100 a folder)
// made through the journal writer's mount. Ours is in step counted from
// the administrator's first step (the policy made, the source registered,
// the job started by its schedule). Beside each of ours: kr-jnl's peak
// resident memory and the most descriptors it held meanwhile.
//
// --first-sync N instead makes N empty files (1,000 a folder) through the
// mount and times their first synchronization against rsync -a of the
// same tree to the rsync daemon, with the peak memory of kr-jnl and of
// both services. --create N makes the tree only (the first half of
// --first-sync: a run of 10^6 files that fits a shorter slot).
//
//   e2e_latency [--smoke] [--files N] [--first-sync N] [--create N]
//       (root; --smoke: 300 files, 20 changes; --files: that size only)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pair.h"
#include "tests/e2e/tree.h"
#include "tests/support/krbase_env.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;

struct Result {
    double startSeconds = -1;
    std::vector<double> latenciesMs;  // -1: not seen within the cap
    uint64_t peakKiB = 0;             // kr-jnl's peak resident memory
    size_t peakDescriptors = 0;       // the most kr-jnl held meanwhile
};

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

// What a screen of a host's service shows, read through a socket made in
// the host's network namespace ("" when it cannot be).
std::string screenOf(e2e::Pair& pair, const std::string& side, const std::string& name) {
    std::string shown;
    const std::string ns = "/proc/" + pair.env(side + "_PID") + "/ns/net";
    const auto port = static_cast<uint16_t>(std::stoi(pair.env(side + "_PORT")));
    std::thread t([&] {
        const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) shown = krtest::screenShows(port, name);
    });
    t.join();
    return shown;
}

// The lines of the source's job-control screen: the job's start by its
// schedule, and its first synchronization complete.
constexpr char kJobStarted[] = "-Src - 'protect'";
constexpr char kComplete[] = "dest synch complete event set";

// When each line first showed on a watched job-control screen. The
// administrator's client hears of the job only at its session's next
// notification pass (every 2.5 s), by which time a small tree's first
// synchronization may be over: the job's own time is taken from its lines.
struct JobLines {
    std::optional<Clock::time_point> started, complete;
    void look(krtest::ScreenWatch& jobs) {
        if (!started && jobs.count(kJobStarted) > 0) started = Clock::now();
        if (started && !complete && jobs.count(kComplete) > 0) complete = Clock::now();
    }
    // Seconds from the job's start to its synchronization complete (-1: not seen).
    double seconds() const {
        return started && complete ? std::chrono::duration<double>(*complete - *started).count() : -1;
    }
};

// What an administrator does on the target: the pair, its drive mapping,
// the rules, a schedule on all week and a dynamic policy (pair.sh
// protect), and the source registered with the target, which brings the
// pair Up and lets the schedule start the job. "" once it runs, else what
// went wrong. With `lines`, the watched screen is read while the
// administrator's client waits.
std::string protect(e2e::Pair& pair, krtest::ScreenWatch* jobs = nullptr, JobLines* lines = nullptr) {
    const std::string dir = pair.dir();
    auto client = std::async(std::launch::async, [&] {
        return krtest::shell(krtest::shellQuoted(KR_PAIR_SCRIPT) + " protect " + krtest::shellQuoted(dir) + " mark " +
                             krtest::shellQuoted(dir + "/protected") + " wait " +
                             krtest::shellQuoted(dir + "/registered") + " await 1");
    });
    const bool made = e2e::within(60, [&] { return fs::exists(dir + "/protected"); });
    const std::string added = made ? pair.src->type("im\\TSAdd \"" + pair.env("DST_HOST") + "\"", 60000) : "";
    std::ofstream(dir + "/registered") << "go";
    // Bounded: the client's own steps time out.
    while (client.wait_for(std::chrono::milliseconds(jobs && lines ? 0 : 50)) != std::future_status::ready)
        if (jobs && lines) lines->look(*jobs);
    const krtest::Shell r = client.get();
    if (!made || r.status != 0 || added.find("**") != std::string::npos) return r.out + added;
    // The job's source half logs its start on the source's job-control
    // screen.
    if (!e2e::within(60, [&] {
            return jobs ? jobs->count(kJobStarted) > 0
                        : screenOf(pair, "SRC", "Execution Control - Job Control").find(kJobStarted) !=
                              std::string::npos;
        }, jobs ? 2 : 500))
        return "the schedule did not start the job:\n" + screenOf(pair, "SRC", "Execution Control - Job Control");
    return "";
}

// The drive mapping puts the source's C:\\ into the target's C:\\replica,
// so C:\\prot lands in the target's C:\\replica\\prot.
fs::path replicaOf(e2e::Pair& pair) { return fs::path(pair.dir()) / "dst" / "replica" / "prot"; }

// The first synchronization of the policy's job: the target's Inbound
// told the source that it is complete.
// With the source's job-control screen watched from before the job, the
// line is looked for every few milliseconds: a fresh console a poll, twice
// a second, added most of a second to each figure.
bool synchronized(e2e::Pair& pair, int seconds, krtest::ScreenWatch* jobs = nullptr, JobLines* lines = nullptr) {
    if (jobs && lines)
        return e2e::within(seconds, [&] {
            lines->look(*jobs);
            return lines->complete.has_value();
        }, 2);
    if (jobs) return e2e::within(seconds, [&] { return jobs->count(kComplete) > 0; }, 2);
    return e2e::within(seconds, [&] {
        return screenOf(pair, "SRC", "Execution Control - Job Control").find(kComplete) != std::string::npos;
    }, 500);
}

Result ours(const std::string& dir, int files, int count) {
    Result r;
    e2e::Pair pair(dir);
    const krtest::Shell up = pair.up();
    if (up.status != 0) {
        std::fprintf(stderr, "e2e_latency: the pair did not come up: %s\n", up.out.c_str());
        return r;
    }
    const fs::path prot = pair.env("PROT"), replica = replicaOf(pair);
    const std::string jnl = pair.env("JNL_PID");
    DescriptorWatch watch(jnl);
    struct Peaks {
        Result& r;
        const std::string& jnl;
        DescriptorWatch& watch;
        ~Peaks() {
            r.peakKiB = peakKiBOf(jnl);
            r.peakDescriptors = watch.peak();
        }
    } peaks{r, jnl, watch};
    if (!seeded(prot, files)) return r;
    if (!pair.consoles()) {
        std::fprintf(stderr, "e2e_latency: the consoles cannot be opened\n");
        return r;
    }
    const auto jobs = pair.watch("SRC", "Execution Control - Job Control");
    const auto start = Clock::now();
    if (const std::string said = protect(pair, jobs.get()); !said.empty()) {
        std::fprintf(stderr, "e2e_latency: the job did not start: %s\n", said.c_str());
        return r;
    }
    if (!synchronized(pair, startCap(files), jobs.get()) || !e2etree::differences(prot, replica).empty()) {
        std::fprintf(stderr, "e2e_latency: the replica did not come into step:\n%s\n%s\n%s\n",
                     e2etree::differences(prot, replica).substr(0, 2000).c_str(),
                     screenOf(pair, "SRC", "Execution Control - Job Control").c_str(),
                     screenOf(pair, "DST", "Execution Control - Job Control").c_str());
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
                "  not seen %zu",
                system, files, r.startSeconds, r.latenciesMs.size(), percentile(seen, 0.5), percentile(seen, 0.95),
                seen.empty() ? -1 : *std::max_element(seen.begin(), seen.end()), lost);
    if (r.peakKiB) std::printf("  kr-jnl peak %.1f MB, at most %zu descriptors", r.peakKiB / 1024.0, r.peakDescriptors);
    std::printf("\n");
}

// N empty files, 1,000 a folder, made through the mount: the seconds it
// took, -1 (said why) on a failure.
double emptyTree(const fs::path& root, int files) {
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0 && ::mkdir(folder.c_str(), 0755) != 0) {
            std::fprintf(stderr, "e2e_latency: mkdir %s: %s\n", folder.c_str(), std::strerror(errno));
            return -1;
        }
        const fs::path file = folder / ("f" + std::to_string(i));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "e2e_latency: file %d of %d, %s: %s\n", i, files, file.c_str(), std::strerror(errno));
            return -1;
        }
        ::close(fd);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first synchronization of `files` empty files made through the mount,
// against rsync -a of the same tree to an rsync daemon on the target host
// (with `syncToo` false, the tree is made and the run ends).
int firstSync(int files, bool syncToo) {
    const std::string dir = krtest::freshDir("e2esync");
    e2e::Pair pair(dir + "/ours");
    const krtest::Shell up = pair.up();
    if (up.status != 0) {
        std::fprintf(stderr, "e2e_latency: the pair did not come up: %s\n", up.out.c_str());
        return 1;
    }
    const fs::path prot = pair.env("PROT"), replica = replicaOf(pair);
    const std::string jnl = pair.env("JNL_PID");
    DescriptorWatch watch(jnl);
    const double made = emptyTree(prot, files);
    if (made < 0) return 1;
    std::printf("first-sync %d empty files made through the mount in %.1f s (%.0f files/s); kr-jnl %.1f MB, "
                "at most %zu descriptors\n",
                files, made, files / made, peakKiBOf(jnl) / 1024.0, watch.peak());
    std::fflush(stdout);
    if (!syncToo) {
        pair.down();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return 0;
    }
    if (!pair.consoles()) {
        std::fprintf(stderr, "e2e_latency: the consoles cannot be opened\n");
        return 1;
    }
    const auto jobs = pair.watch("SRC", "Execution Control - Job Control");
    JobLines lines;
    const auto start = Clock::now();
    if (const std::string said = protect(pair, jobs.get(), &lines); !said.empty()) {
        std::fprintf(stderr, "e2e_latency: the job did not start: %s\n", said.c_str());
        return 1;
    }
    if (!synchronized(pair, startCap(files), jobs.get(), &lines)) {
        std::fprintf(stderr, "e2e_latency: the first synchronization did not complete\n");
        return 1;
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string differ = e2etree::differences(prot, replica);
    // rsync -a of the same tree, from the source's host to the target's.
    const std::string hosts = std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir + "/ours/hosts") + " ";
    const fs::path target = dir + "/rsync-dst";
    fs::create_directories(target);
    std::ofstream(dir + "/rsyncd.conf") << "pid file = " << dir << "/rsyncd.pid\nuse chroot = no\n"
                                        << "[mod]\npath = " << target.string() << "\nread only = no\nuid = root\ngid = root\n";
    krtest::shell(hosts + pair.env("DST_HOST") + " rsync --daemon --port=8730 --config=" +
                  krtest::shellQuoted(dir + "/rsyncd.conf"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto rsyncStart = Clock::now();
    const krtest::Shell copied = krtest::shell(hosts + pair.env("SRC_HOST") + " rsync -a " +
                                               krtest::shellQuoted(prot.string() + "/") + " rsync://" +
                                               pair.env("DST_ADDR") + ":8730/mod/");
    const double rsync = std::chrono::duration<double>(Clock::now() - rsyncStart).count();
    std::printf("first-sync %d files: ours %.1f s%s, rsync -a %.1f s%s, ratio %.2f; peak memory kr-jnl %.1f MB, "
                "source service %.1f MB, target service %.1f MB; kr-jnl at most %zu descriptors\n",
                files, ours, differ.empty() ? "" : " (the replica differs)", rsync,
                copied.status == 0 ? "" : " (rsync failed)", ours / rsync, peakKiBOf(jnl) / 1024.0,
                peakKiBOf(pair.env("SRC_PID")) / 1024.0, peakKiBOf(pair.env("DST_PID")) / 1024.0, watch.peak());
    // The job alone, from its start by the schedule (the administrator's
    // steps and the pair's coming Up before it).
    const double job = lines.seconds();
    std::printf("first-sync %d files: the job started %.1f s after the first step; from its start to in step "
                "%.2f s, ratio to rsync -a %.2f\n",
                files, lines.started ? std::chrono::duration<double>(*lines.started - start).count() : -1.0, job,
                job >= 0 && rsync > 0 ? job / rsync : -1.0);
    krtest::shell("kill $(cat " + krtest::shellQuoted(dir + "/rsyncd.pid") + ") 2>/dev/null");
    pair.down();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Our own arguments; the rest (--smoke) as every benchmark of the pair.
    int only = 0, first = 0;
    bool syncToo = true;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--files" || arg == "--first-sync" || arg == "--create") && i + 1 < argc) {
            const int n = std::atoi(argv[++i]);
            if (n <= 0) {
                std::fprintf(stderr, "e2e_latency: %s wants a number of files\n", arg.c_str());
                return 2;
            }
            (arg == "--files" ? only : first) = n;
            if (arg == "--create") syncToo = false;
        } else {
            rest.push_back(argv[i]);
        }
    }
    bool smoke = false;
    if (!e2e::benchStart("e2e_latency", static_cast<int>(rest.size()), rest.data(), &smoke)) return 0;
    if (first) return firstSync(smoke ? std::min(first, 10000) : first, syncToo);
    const bool lsyncdHere = krtest::shell("command -v lsyncd && command -v rsync").status == 0;
    const std::vector<int> sizes = only    ? std::vector<int>{only}
                                   : smoke ? std::vector<int>{300}
                                           : std::vector<int>{1000, 10000, 100000};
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
    if (ourP95.size() == 3) {
        const bool below = std::all_of(ourP95.begin(), ourP95.end(), [](double p) { return p >= 0 && p < 1000; });
        std::printf("goal: p95 below 1000 ms at every size (%s); p95 at 10^5 at most 1.5 x p95 at 10^3 (%s)\n",
                    below ? "met" : "not met",
                    ourP95[0] > 0 && ourP95[2] >= 0 && ourP95[2] <= 1.5 * ourP95[0] ? "met" : "not met");
    }
    return 0;
}
