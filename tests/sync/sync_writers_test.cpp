// The first synchronization between two hosts (tests/e2e/pair.sh) while
// twelve writer processes (sync_writer) change the protected folder: each
// writes, truncates, renames and deletes files of a folder of its own,
// appends to files of the seeded tree and renames them to NAMEr and back,
// and one patches bytes at scattered offsets of the large files. Once the
// synchronization is complete and the writers have stopped, the replica
// equals the source byte for byte: no file of it may keep the source's
// size and times over contents the synchronization never sent.
//
// KR_SYNC_WRITERS=bench makes it the benchmark-sized run: 15,000 files in
// 150 folders and three 100 MB files (`--gtest_repeat=N` runs it N times).
// Without root, namespaces or the FUSE device the test says so and skips.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/sync/pairjobs.h"
#include "tests/sync/synctree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Scale {
    int folders, files, minSize, maxSize, large;
    uint64_t largeSize;
    int writers, syncSeconds, stepSeconds;
};

Scale scale() {
    const char* s = std::getenv("KR_SYNC_WRITERS");
    if (s && std::string(s) == "bench") return {150, 100, 512, 16384, 3, 100ull << 20, 12, 3600, 600};
    return {40, 25, 512, 12288, 2, 8ull << 20, 12, 300, 120};
}

void seeded(const std::string& path, size_t size, std::mt19937_64& random) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = random();
        for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
}

class SyncWriters : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("syncwriters");
        pair_ = std::make_unique<e2e::Pair>(dir_);
        const krtest::Shell up = pair_->up();
        if (up.status == 77) GTEST_SKIP() << "skipped: the two-host run: " << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
        prot_ = pair_->env("PROT");
        replica_ = pair_->env("REPLICA") + "/prot";
        fs::create_directories(replica_);
        jobs_ = std::make_unique<e2e::PairJobs>(*pair_);
        ASSERT_EQ(jobs_->protect(), "");
    }
    void TearDown() override {
        stopWriters();
        if (std::getenv("E2E_KEEP")) return;
        jobs_.reset();
        pair_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void startWriters(const Scale& s) {
        // The writer program (KR_SYNC_WRITER names another build of it).
        const char* named = std::getenv("KR_SYNC_WRITER");
        const std::string writer = named && *named ? named : KR_SYNC_WRITER;
        for (int w = 0; w < s.writers; ++w) {
            const std::vector<std::string> args = {writer,
                                                   prot_,
                                                   std::to_string(w),
                                                   std::to_string(s.writers),
                                                   std::to_string(s.folders),
                                                   std::to_string(s.files),
                                                   std::to_string(s.large),
                                                   stopFile(),
                                                   dir_ + "/rounds" + std::to_string(w)};
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid = 0;
            ASSERT_EQ(::posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
            writers_.push_back(pid);
        }
    }
    // Every writer stopped; the rounds they made in all.
    long stopWriters() {
        if (writers_.empty()) return 0;
        std::ofstream(stopFile()) << "stop\n";
        long rounds = 0;
        for (size_t w = 0; w < writers_.size(); ++w) {
            int status = 0;
            ::waitpid(writers_[w], &status, 0);
            long r = 0;
            std::ifstream(dir_ + "/rounds" + std::to_string(w)) >> r;
            rounds += r;
        }
        writers_.clear();
        return rounds;
    }
    std::string stopFile() const { return dir_ + "/stop"; }

    std::string dir_, prot_, replica_;
    std::unique_ptr<e2e::Pair> pair_;
    std::unique_ptr<e2e::PairJobs> jobs_;
    std::vector<pid_t> writers_;
};

TEST_F(SyncWriters, TheReplicaEqualsTheSourceAfterAFirstSynchronizationUnderWriters) {
    const Scale s = scale();
    std::mt19937_64 random(86);
    for (int d = 0; d < s.folders; ++d) {
        fs::create_directories(prot_ + "/d" + std::to_string(d));
        for (int f = 0; f < s.files; ++f)
            seeded(prot_ + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                   s.minSize + random() % (s.maxSize - s.minSize + 1), random);
    }
    for (int b = 0; b < s.large; ++b) seeded(prot_ + "/big" + std::to_string(b), s.largeSize, random);

    startWriters(s);
    const auto started = e2e::Clock::now();
    // The writers under way before the job starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string synced = jobs_->synchronize(s.syncSeconds);
    const double seconds = std::chrono::duration<double>(e2e::Clock::now() - started).count();
    const long rounds = stopWriters();
    ASSERT_EQ(synced, "");
    std::printf("%d files in %d folders and %d of %llu MiB, %d writers: synchronization complete after %.1f s of "
                "writers; %ld rounds of changes in all\n",
                s.folders * s.files, s.folders, s.large, static_cast<unsigned long long>(s.largeSize >> 20), s.writers,
                seconds, rounds);
    EXPECT_GT(rounds, 0);

    std::vector<std::string> differences;
    const bool inStep = e2e::within(s.stepSeconds, [&] {
        differences = krtest::syncTreeCompare(prot_, replica_, {});
        return differences.empty();
    }, 1000);
    std::string shown;
    for (size_t i = 0; i < differences.size() && i < 40; ++i) shown += differences[i] + "\n";
    EXPECT_TRUE(inStep) << differences.size() << " differences once the writers stopped:\n" << shown;
}

}  // namespace
