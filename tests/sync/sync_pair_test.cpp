// The replica correctness suite between two hosts (tests/e2e/pair.sh): the
// fixture tree made through the source's mount goes to the other host's
// replica by a first job (phase 1); the tree mutated with no job running
// goes by a second job (phase 2); each is checked by the verifier once the
// target reports the synchronization complete. Then changes made through
// the mount while the second job runs reach the other host one by one
// (phase 3). Apart from the phases: writers at work during the first
// synchronization, and a replica volume with no room for one file.
// Without root, namespaces or the FUSE device the test says so and skips. The pair's jobs have no
// excluded folder: the fixture's is replicated like any other. Paths the
// file-transfer protocol cannot name (over 259 characters as the service
// spells them) must stay off the other host's replica.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/pair.h"
#include "tests/support/scratch.h"
#include "tests/sync/synctree.h"

namespace {

namespace fs = std::filesystem;

std::string linesJoined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SyncPair : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("syncpair");
        pair_ = std::make_unique<e2e::Pair>(dir_);
        const krtest::Shell up = pair_->up();
        if (up.status == 77) GTEST_SKIP() << "skipped: the two-host run: " << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
        prot_ = pair_->env("PROT");
        replica_ = pair_->env("REPLICA");
    }
    void TearDown() override {
        if (std::getenv("E2E_KEEP")) return;
        pair_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Job `job` started and its target half's synchronization complete;
    // "" or what went wrong.
    std::string synchronize(uint32_t job) {
        const std::string said = pair_->startJob(job);
        if (!said.empty()) return said;
        char line[32];
        std::snprintf(line, sizeof line, "SyncComplete %x-Dest", job);
        if (!pair_->callbackSeen("DST", line, 120))
            return std::string("no ") + line + " in 120 s:\n" + pair_->callbacks("DST") + pair_->callbacks("SRC");
        return "";
    }
    // The replica in step within a bounded wait: "" or the differences.
    std::string inStep() {
        const std::vector<std::string> unnamed = tooLong();
        std::string d;
        e2e::within(30, [&] { return (d = linesJoined(krtest::syncTreeCompare(prot_, replica_, unnamed))).empty(); });
        return d;
    }
    // The source's paths (relative) that "C:\prot\" and the path in UTF-16
    // make longer than the 259 characters a file-transfer name may have.
    std::vector<std::string> tooLong() {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(prot_); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(prot_).string();
            size_t units = 8;
            for (unsigned char c : relative) units += (c & 0xC0) == 0x80 ? 0 : (c >= 0xF0 ? 2 : 1);
            if (units <= 259) continue;
            out.push_back(relative);
            it.disable_recursion_pending();
        }
        return out;
    }

    std::string dir_, prot_, replica_;
    std::unique_ptr<e2e::Pair> pair_;
};

TEST_F(SyncPair, ThePhasesBringTheOtherHostsReplicaIntoStep) {
    const krtest::SyncTreeSupport support = krtest::syncTreeProbe(prot_);
    for (const auto& why : support.skipped) std::printf("skipped: %s\n", why.c_str());
    krtest::syncTreeBuild(prot_, support, 5);
    for (const auto& path : tooLong())
        std::printf("not carried between hosts (over 259 characters): %.60s...\n", path.c_str());

    ASSERT_EQ(synchronize(1), "");
    EXPECT_EQ(inStep(), "") << "phase 1";

    // The first job ends first: its dynamic replication would carry the
    // mutations before the second job's synchronization.
    pair_->src->ok("ectest\\RepCancel \"" + pair_->identity + "\" 1", 60000);
    pair_->dst->ok("ectest\\RepCancel \"" + pair_->identity + "\" 0", 60000);
    krtest::syncTreeMutate(prot_, support, 6);
    ASSERT_EQ(synchronize(2), "");
    EXPECT_EQ(inStep(), "") << "phase 2";

    const std::string p = prot_ + "/dynamic";
    using Step = std::pair<const char*, std::function<bool()>>;
    const std::vector<Step> steps = {
        {"create a folder and a file",
         [&] {
             fs::create_directories(p + "/sub");
             std::ofstream(p + "/sub/new.txt", std::ios::binary) << std::string(70000, 'n');
             return true;
         }},
        {"append",
         [&] {
             std::ofstream(p + "/sub/new.txt", std::ios::binary | std::ios::app) << "appended";
             return true;
         }},
        {"truncate", [&] { return ::truncate((p + "/sub/new.txt").c_str(), 65536) == 0; }},
        {"rename a file", [&] { return ::rename((p + "/sub/new.txt").c_str(), (p + "/sub/renamed").c_str()) == 0; }},
        {"rename a folder", [&] { return ::rename((p + "/sub").c_str(), (p + "/moved").c_str()) == 0; }},
        {"mode", [&] { return ::chmod((p + "/moved/renamed").c_str(), 0604) == 0; }},
        {"xattr",
         [&] {
             return !support.xattrs || ::setxattr((p + "/moved/renamed").c_str(), "user.dynamic", "set", 3, 0) == 0;
         }},
        {"times",
         [&] {
             const struct timespec times[2] = {{1700000000, 0}, {1600000000, 123456700}};
             return ::utimensat(AT_FDCWD, (p + "/moved/renamed").c_str(), times, 0) == 0;
         }},
        {"delete a file", [&] { return ::unlink((p + "/moved/renamed").c_str()) == 0; }},
        {"delete a tree", [&] { return fs::remove_all(p) > 0; }},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.second()) << s.first << ": " << std::strerror(errno);
        ASSERT_EQ(inStep(), "") << "phase 3, " << s.first;
    }
}

// A replica volume too small for one file (a 4 MiB file system mounted on
// the other host's replica; the staging area stays on the volume's own):
// that file is reported with the system's error and left out, with no
// partial copy anywhere; every other file arrives and the synchronization
// completes. A file written later that outgrows the volume goes the same
// way. Once there is room the next job brings both over.
TEST_F(SyncPair, AFileTheReplicaHasNoRoomForIsReportedAndTheRestArrives) {
    const std::string host = std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir_ + "/hosts") + " " +
                             pair_->env("DST_HOST") + " ";
    const krtest::Shell small = krtest::shell(host + "mount -t tmpfs -o size=4m krfull " + krtest::shellQuoted(replica_));
    if (small.status != 0) GTEST_SKIP() << "skipped: no small file system for the replica: " << small.out;
    // The target's view of its replica, inside its host's mounts.
    const std::string seen = "/proc/" + pair_->env("DST_PID") + "/root" + replica_;
    fs::create_directories(prot_ + "/small");
    for (int i = 0; i < 20; ++i) std::ofstream(prot_ + "/small/f" + std::to_string(i), std::ios::binary) << std::string(16384, static_cast<char>('a' + i));
    std::ofstream(prot_ + "/big.bin", std::ios::binary) << std::string(8 << 20, 'b');

    ASSERT_EQ(synchronize(1), "");
    EXPECT_FALSE(fs::exists(seen + "/big.bin"));
    for (int i = 0; i < 20; ++i) {
        const std::string name = "/small/f" + std::to_string(i);
        EXPECT_EQ(e2e::readAll(seen + name), e2e::readAll(prot_ + name)) << name;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(seen))
        if (e.path().extension() == ".krtmp") left.push_back(e.path().string());
    const std::string staging = "/proc/" + pair_->env("DST_PID") + "/root" + dir_ + "/dst/$KRStagingArea$";
    if (fs::exists(staging))
        for (const auto& name : krtest::syncTreeFilesBelow(staging)) left.push_back(staging + "/" + name);
    EXPECT_EQ(linesJoined(left), "") << "partial copies";
    EXPECT_NE(pair_->callbacks("DST").find("0x9027191e"), std::string::npos) << pair_->callbacks("DST");
    const std::string log = e2e::readAll(pair_->env("DST_ROOT") + "/log/svc.log");
    EXPECT_NE(log.find("big.bin was not placed on the replica: No space left on device"), std::string::npos) << log;

    // While the job goes on, a file written through the mount outgrows the
    // replica's volume: its partial copy goes, and what follows still
    // arrives.
    std::ofstream(prot_ + "/grown.bin", std::ios::binary) << std::string(6 << 20, 'g');
    std::ofstream(prot_ + "/after.txt", std::ios::binary) << "after";
    EXPECT_TRUE(e2e::within(30, [&] { return e2e::readAll(seen + "/after.txt") == "after"; }))
        << pair_->callbacks("DST");
    EXPECT_FALSE(fs::exists(seen + "/grown.bin"));
    const std::string later = e2e::readAll(pair_->env("DST_ROOT") + "/log/svc.log");
    EXPECT_NE(later.find("grown.bin was removed from the replica: No space left on device"), std::string::npos)
        << later;

    pair_->src->ok("ectest\\RepCancel \"" + pair_->identity + "\" 1", 60000);
    pair_->dst->ok("ectest\\RepCancel \"" + pair_->identity + "\" 0", 60000);
    ASSERT_EQ(krtest::shell(host + "mount -o remount,size=64m " + krtest::shellQuoted(replica_)).status, 0);
    ASSERT_EQ(synchronize(2), "");
    EXPECT_EQ(e2e::readAll(seen + "/big.bin"), e2e::readAll(prot_ + "/big.bin"));
    EXPECT_EQ(e2e::readAll(seen + "/grown.bin"), e2e::readAll(prot_ + "/grown.bin"));
    EXPECT_EQ(linesJoined(krtest::syncTreeCompare(prot_, seen, {})), "");
}

// Writers at work during the first synchronization: six threads create,
// rewrite, append to, truncate, rename and delete files through the mount
// (in folders of their own and among the seeded files) while the first job
// runs. The synchronization completes, and once the writers stop the
// replica equals the source: among them, seeded files renamed after their
// folder was listed and before the synchronization reached them, files
// open for writing when the job started, and files renamed while the mount
// was still closing a handle of theirs, or truncated by name right after
// its close, or renamed within their folder while it was listed.
// Disabled still: 29 runs of 30 pass, but one ended the target's half with
// a failed rename in the play (0x9027191e), which is not traced yet.
TEST_F(SyncPair, DISABLED_WritersDuringTheFirstSynchronizationDoNotEndIt) {
    constexpr int folders = 20, files = 20;
    for (int d = 0; d < folders; ++d) {
        fs::create_directories(prot_ + "/d" + std::to_string(d));
        for (int f = 0; f < files; ++f)
            std::ofstream(prot_ + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::ios::binary)
                << std::string(1024 + 997 * ((d * files + f) % 31), static_cast<char>('a' + f));
    }
    std::ofstream(prot_ + "/large", std::ios::binary) << std::string(4 << 20, 'L');
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            const std::string own = prot_ + "/w" + std::to_string(w);
            fs::create_directories(own);
            for (int i = 0; i < 400 && !stop; ++i, ++rounds) {
                const std::string f = own + "/f" + std::to_string(i % 10);
                std::ofstream(f, std::ios::binary) << std::string(500 + 131 * i, static_cast<char>('A' + w));
                const std::string seeded =
                    prot_ + "/d" + std::to_string((w * 7 + i) % folders) + "/f" + std::to_string(i % files);
                if (i % 3 == 0) std::ofstream(seeded, std::ios::binary | std::ios::app) << "appended";
                if (i % 4 == 0) (void)::truncate(f.c_str(), 100);
                if (i % 5 == 0) ::rename(f.c_str(), (own + "/g" + std::to_string(i % 10)).c_str());
                if (i % 6 == 0) ::unlink((own + "/g" + std::to_string((i + 5) % 10)).c_str());
                if (i % 9 == 0) ::rename(seeded.c_str(), (seeded + "r").c_str());
                if (i % 13 == 0 && w == 0) {
                    const int fd = ::open((prot_ + "/large").c_str(), O_WRONLY | O_CLOEXEC);
                    if (fd >= 0) {
                        (void)!::pwrite(fd, "patched", 7, (i * 40961) % (4 << 20));
                        ::close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    const int before = rounds;
    const std::string synced = synchronize(1);
    const int during = rounds - before;
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_EQ(synced, "");
    EXPECT_GT(during, 0) << "no change was made while the synchronization ran";
    EXPECT_EQ(inStep(), "") << during << " rounds of changes during the synchronization";
    // An object the source could not read for its transfer (a writer
    // changed it meanwhile) is reported, 0x902e241a, and the job goes on:
    // its later changes bring it over, as the comparison above shows. Any
    // other error is a fault.
    for (const char* side : {"DST", "SRC"}) {
        std::istringstream lines(pair_->callbacks(side));
        std::string others;
        for (std::string line; std::getline(lines, line);)
            if (line.find("TaskError") != std::string::npos && line.find("0x902e241a") == std::string::npos)
                others += line + "\n";
        EXPECT_EQ(others, "") << side;
    }
}

}  // namespace
