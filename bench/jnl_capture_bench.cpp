// Change capture through the kr-jnl mount against the plain pass-through
// and the backing folder, in one run (needs root: the daemon mounts).
//
//   jnl_capture_bench [--dir DIR] [--mib N] [--files N]
//
// Two workloads: sequential (N MiB, 256 by default, in 1 MiB writes to one
// new file, then one fsync) and small files (N files, 10,000 by default,
// of 4 KiB each: create, write, close). Each runs on the backing folder
// before the daemon mounts over it, then through the mount with journaling
// not enabled (the plain pass-through), then through the mount with one
// journal covering the folder. Prints MB/s and files/s, and the journalled
// time as a ratio to the pass-through's (goal: at most 1.2). The scratch
// folders go under DIR (default /var/tmp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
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
// folder; the folder is removed afterwards (not timed).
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
    const double seconds = since(start);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return seconds;
}

struct Result {
    const char* Name;
    double Sequential = 0, Small = 0;
};

Result measure(const char* name, const std::string& dir, uint64_t mib, uint64_t files) {
    Result r{name};
    r.Sequential = sequential(dir, mib);
    r.Small = smallFiles(dir, files);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/var/tmp";
    uint64_t mib = 256, files = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--files" && i + 1 < argc) {
            files = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: jnl_capture_bench [--dir DIR] [--mib N] [--files N]\n");
            return 2;
        }
    }
    if (mib == 0 || files == 0) fail("--mib and --files must be at least 1");
    if (const std::string why = krtest::jnlMountRefusal(); !why.empty()) {
        std::printf("jnl_capture_bench: skipped (%s): the daemon must mount over a folder\n", why.c_str());
        return 0;
    }
    ::setenv("KR_TEST_TMP", dir.c_str(), 1);
    krtest::JnlDaemon daemon(KR_JNL);
    const std::string& folder = daemon.folder();
    if (folder.empty()) fail("no scratch folder under " + dir);

    std::vector<Result> results;
    results.push_back(measure("backing folder", folder, mib, files));
    if (const std::string why = daemon.start(); !why.empty()) fail(why);
    krtest::JnlService service;
    if (const std::string why = service.connect(daemon); !why.empty()) fail(why);
    results.push_back(measure("mount, not journalled", folder, mib, files));
    // One journal that neither times out nor reaches its high-water mark
    // during the run, growing 16 MiB at a time.
    if (const std::string why = service.journal(daemon, 0xFFFFFFFFu, 0xFFFFFFFFu, 64); !why.empty()) fail(why);
    results.push_back(measure("mount, one journal", folder, mib, files));
    const uint32_t journalled = KrJnlWritePositionRead(service.Journal);
    if (journalled < (mib << 20)) fail("the journal holds " + std::to_string(journalled) + " bytes only");
    daemon.stop(SIGTERM);

    std::printf("jnl_capture_bench: sequential %llu MiB in 1 MiB writes and one fsync; %llu files of 4 KiB\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(files));
    for (const Result& r : results)
        std::printf("  %-22s %9.1f MB/s %9.0f files/s\n", r.Name, (mib << 20) / r.Sequential / 1e6, files / r.Small);
    const Result &plain = results[1], &journal = results[2];
    std::printf("  journalled time / pass-through time: sequential %.2f, small files %.2f (goal <= 1.2); "
                "journal %u bytes\n",
                journal.Sequential / plain.Sequential, journal.Small / plain.Small, journalled);
    return 0;
}
