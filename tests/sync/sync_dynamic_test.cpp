// The replica correctness suite's dynamic phases (sync_suite.h), behind the
// kr-jnl daemon mounted over the protected folder: once the job's first
// synchronization is complete, phase 3 makes one change after another
// through the mount, and after each the verifier must find the replica in
// step; phase 4 changes the tree while the synchronization runs. Each runs
// with the "OrphanIORestart" settings 1 and 0. Mounting
// needs root and the FUSE device: without them the test says so and skips.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>

#include "tests/support/scratch.h"
#include "tests/sync/sync_suite.h"

namespace {

namespace fs = std::filesystem;

std::string filled(size_t n, char c) { return std::string(n, c); }

// Writes `bytes` at `offset` of an existing file; false on failure.
bool patch(const std::string& path, off_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) == ssize_t(bytes.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

class SyncDynamic : public krtest::SyncSuite, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        if (const std::string why = krtest::jnlMountRefusal(); !why.empty())
            GTEST_SKIP() << "skipped: phases 3 and 4 need the kr-jnl mount over the protected folder: " << why;
        SyncSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char16_t* restart = GetParam() ? u"1" : u"0";
        setting(u"NT File Store", u"OrphanIORestart", restart);
        setting(u"Store Common", u"OrphanIORestart", restart);
        prot_ = vol_ + "/prot";
        krtest::syncTreeBuild(prot_, support_, 3);
        fs::create_directories(prot_ + "/churn");
        daemon_ = std::make_unique<krtest::JnlDaemon>(KR_JNL, root_, prot_);
        if (const std::string why = daemon_->start(); !why.empty())
            GTEST_SKIP() << "skipped: phases 3 and 4: " << why;
        ASSERT_NO_FATAL_FAILURE(serviceStart());
    }
    void TearDown() override {
        // The daemon cannot unmount under an open file.
        if (held_ >= 0) ::close(held_);
        SyncSuite::TearDown();
    }
    // A file opened for writing before the job starts: the target never
    // sees it opened.
    void holdOpen() {
        held_ = ::open((prot_ + "/held").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(held_, 0);
        ASSERT_EQ(::write(held_, "before the job\n", 15), 15);
    }
    // The replica in step within a bounded wait: "" or the differences.
    std::string inStep() {
        std::string d;
        for (int i = 0; i < 300; ++i) {
            d = differences();
            if (d.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return d;
    }

    std::string prot_;
    int held_ = -1;
};

// Phase 3: one change at a time through the mount, once the first
// synchronization is complete.
TEST_P(SyncDynamic, ChangesThroughTheMountReachTheReplica) {
    for (const auto& why : support_.skipped) std::printf("skipped: %s\n", why.c_str());
    const std::string p = prot_;
    ASSERT_EQ(synchronize(), "") << log();
    ASSERT_EQ(inStep(), "");

    using Step = std::pair<const char*, std::function<bool()>>;
    const std::vector<Step> steps = {
        {"create a folder and a file",
         [&] {
             fs::create_directories(p + "/dyn/sub");
             krtest::writeFile(p + "/dyn/sub/new.txt", "created by a program");
             return true;
         }},
        {"write in place", [&] { return patch(p + "/sizes/" + std::to_string((1 << 20) + 1), 70000, filled(5000, 'w')); }},
        {"extend", [&] { return ::truncate((p + "/sizes/65535").c_str(), 200000) == 0; }},
        {"append",
         [&] {
             std::ofstream(p + "/sizes/65536", std::ios::binary | std::ios::app) << filled(70000, 'a');
             return true;
         }},
        {"truncate at a region boundary", [&] { return ::truncate((p + "/sizes/1048576").c_str(), 65536) == 0; }},
        {"truncate", [&] { return ::truncate((p + "/dyn/sub/new.txt").c_str(), 7) == 0; }},
        {"rename a file", [&] { return ::rename((p + "/names/Case.txt").c_str(), (p + "/names/Renamed").c_str()) == 0; }},
        {"rename a folder",
         [&] { return ::rename((p + "/folders/empty2").c_str(), (p + "/folders/moved").c_str()) == 0; }},
        {"rename out of the policy",
         [&] { return ::rename((p + "/names/case.txt").c_str(), (p + "/excluded/case.txt").c_str()) == 0; }},
        {"delete a file", [&] { return ::unlink((p + "/sizes/0").c_str()) == 0; }},
        {"delete a tree", [&] { return fs::remove_all(p + "/long") > 0; }},
        {"mode", [&] { return ::chmod((p + "/modes/private").c_str(), 0604) == 0; }},
        {"owner", [&] { return !support_.owners || ::lchown((p + "/modes/readonly").c_str(), 1000, 100) == 0; }},
        {"xattrs",
         [&] {
             if (!support_.xattrs) return true;
             return ::setxattr((p + "/xattrs/file").c_str(), "user.dynamic", "set", 3, 0) == 0 &&
                    ::setxattr((p + "/xattrs/file").c_str(), "user.comment", "changed", 7, 0) == 0 &&
                    ::removexattr((p + "/xattrs/file").c_str(), "user.binary") == 0;
         }},
        {"times",
         [&] {
             const struct timespec times[2] = {{1700000000, 0}, {1600000000, 123456700}};
             return ::utimensat(AT_FDCWD, (p + "/sizes/65536").c_str(), times, 0) == 0;
         }},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.second()) << s.first << ": " << std::strerror(errno);
        ASSERT_EQ(inStep(), "") << "phase 3, " << s.first << "\n" << log();
    }
    EXPECT_EQ(staged(), "");
    cancel();
    EXPECT_EQ(journalsLeft(), "");
}


// Phase 4: files created, rewritten, renamed and deleted, a large file
// patched and a small one appended to, while the first synchronization
// runs. A file renamed right after it was written keeps the times of its
// close, and one the play had to make before the synchronization placed
// it is still sent whole.
TEST_P(SyncDynamic, ChangesDuringASynchronizationReachTheReplica) {
    const std::string p = prot_;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        const std::string big = p + "/sizes/" + std::to_string(3 * (1 << 20) + 7);
        for (int i = 0; i < 400 && !stop; ++i, ++rounds) {
            const std::string f = p + "/churn/f" + std::to_string(i % 8);
            krtest::writeFile(f, filled(1000 + 37 * i, char('a' + i % 26)));
            if (i % 3 == 0) patch(big, (i * 40961) % (3 << 20), filled(4096, char(i)));
            if (i % 5 == 0) ::rename(f.c_str(), (p + "/churn/g" + std::to_string(i % 8)).c_str());
            if (i % 7 == 0) ::unlink((p + "/churn/g" + std::to_string((i + 3) % 8)).c_str());
            if (i % 11 == 0) {
                std::ofstream(p + "/sizes/65537", std::ios::binary | std::ios::app) << filled(700, 'x');
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The synchronization starts within jobStart, and may be over by the
    // time it returns.
    const int before = rounds;
    const std::string synced = synchronize();
    const int during = rounds - before;
    stop = true;
    writer.join();
    ASSERT_EQ(synced, "") << log();
    EXPECT_GT(during, 0) << "no change was made while the synchronization ran";
    ASSERT_EQ(inStep(), "") << "phase 4, " << during << " rounds of changes during the synchronization";
    EXPECT_EQ(staged(), "");
}

// A file opened for writing before the job starts and written after it:
// the target opens its replica from the open-file-table record, the
// synchronization then places the transferred file over it, and the later
// writes must reach the file now in place.
TEST_P(SyncDynamic, AFileOpenSinceBeforeTheJobIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(holdOpen());
    ASSERT_EQ(synchronize(), "") << log();
    ASSERT_EQ(::write(held_, "after the job\n", 14), 14);
    ASSERT_EQ(::close(std::exchange(held_, -1)), 0);
    EXPECT_EQ(inStep(), "") << "a file open since before the job\n" << log();
}

// A file and then a folder with its contents renamed from the excluded
// folder into the policy: the source sends each under one grouped transfer
// and the target's play of the rename puts it in place whole.
TEST_P(SyncDynamic, WhatIsRenamedIntoThePolicyArrivesWhole) {
    ASSERT_EQ(synchronize(), "") << log();
    const std::string out = prot_ + "/excluded";
    ASSERT_EQ(::rename((out + "/deeper/secret.txt").c_str(), (prot_ + "/names/secret").c_str()), 0);
    ASSERT_EQ(inStep(), "") << "a file renamed into the policy\n" << screens();
    fs::create_directories(out + "/tree/sub");
    krtest::writeFile(out + "/tree/a", "a file");
    krtest::writeFile(out + "/tree/sub/b", filled(100000, 'b'));
    ASSERT_EQ(::rename((out + "/tree").c_str(), (prot_ + "/folders/tree").c_str()), 0);
    EXPECT_EQ(inStep(), "") << "a folder renamed into the policy\n" << screens();
    EXPECT_EQ(staged(), "");
}

INSTANTIATE_TEST_SUITE_P(OrphanIORestart, SyncDynamic, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param ? "On" : "Off"; });

}  // namespace
