// Play into the Holdfast store against play into the NT replica store, in
// one run: the same dynamic journals, written as jm_play_bench writes them
// (a create, 4 KiB writes and a close per file, journals of 2048 entries),
// received by a self-replicating task of each store while its play is
// paused; then the pause is lifted and the time until every entry is
// played is taken. Two sets: 64 files of 16 MiB and 10,000 files of 4 KiB
// (--smoke: 8 files of 4 MiB and 1,000 files). Every Holdfast cache file
// and every replica file is checked against the written data; the lines
// give MiB/s and files/s of both stores and the ratio with its goal: the
// Holdfast store at least 0.8 of the NT replica on the large files and 0.5
// on the small ones.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/hxselfrep.h"
#include "tests/support/jmselfrep.h"

namespace {

bool smoke = false;
constexpr uint32_t kWrite = 4096;
constexpr uint32_t kJournalEntries = 2048;

struct Set {
    const char* Name;
    uint32_t Files;
    uint32_t WritesPerFile;
    double Goal;  // the least share of the NT replica's speed
};

std::string fileName(uint32_t f) { return krtest::JournalBatches::fileName(f); }

// Write `w` of file `f`: a block of its own, so a mixed-up or misplaced
// write shows.
std::string block(uint32_t f, uint32_t w) {
    std::string b(kWrite, char('a' + (f + w) % 26));
    std::snprintf(b.data(), 32, "%u/%u", f, w);
    return b;
}

bool sameContent(const std::string& bytes, const Set& s, uint32_t f) {
    if (bytes.size() != size_t{s.WritesPerFile} * kWrite) return false;
    for (uint32_t w = 0; w < s.WritesPerFile; ++w)
        if (bytes.compare(size_t{w} * kWrite, kWrite, block(f, w)) != 0) return false;
    return true;
}

class HxPlayBench : public SelfReplicatingServer {
protected:
    std::string journalSettings() override {
        return "MaxOutboundJournalFileSize=1073741824\nMBytesPreProcessQuota=64\nMonitorThreadSleepTime=1\n"
               "MaxOutJrnlsInOneCall=8\n";
    }
    void SetUp() override {
        SelfReplicatingServer::SetUp();
        if (HasFatalFailure()) return;
        // The journals are the bench's own: the source halves give the
        // journal writer no set.
        sfStoreTable nt = sfStoreTableGet(sfNTFileStore);
        nt->ReplicationStart = nullptr;
        nt->ReplicationStop = nullptr;
        nt->ReplicationCancel = nullptr;
        // The replica of C:\DATA is C:\DATA itself, in the root's volume
        // (the journals' folder is there too).
        data_ = kr::fs::toOs(u"C:\\DATA");
        std::filesystem::create_directories(data_);
    }

    // Plays the set into the store of `storeTag`; the seconds from the
    // pause's end to the last entry played, 0 when not all were played.
    double play(const Set& s, uint32_t storeTag) {
        const Pair p = pairStart(job_++, storeTag);
        if (!p.Source || !p.Target) return 0;
        _jmInboundMemory& m = jmi::memoryOf(p.Target)->In;
        jmi::at(m.PauseCount).store(1);
        krtest::JournalBatches journals(p.Source, kJournalEntries);
        journals.appendFiles(s.Files, s.WritesPerFile, block);
        journals.finish();
        EXPECT_EQ(journals.refusal(), "");
        jmMonitorWake();
        for (int i = 0; i < 600'000 && jmOutboundJournalCountGet(p.Source); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        jmi::at(m.PauseCount).store(0);
        jmInboundPlayMe(p.Target);
        const auto deadline = start + std::chrono::minutes(30);
        while (played(p) < journals.entries() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(played(p), journals.entries()) << s.Name << ": entries played";
        EXPECT_EQ(jmi::at(m.Statistics[jmStatDynamicFailed]).load(), 0u) << s.Name << ": entries failed";
        const bool all = played(p) == journals.entries();
        pairStop(p);
        return all ? seconds : 0;
    }

    // Files whose data differs from what was written.
    uint32_t wrongReplicaFiles(const Set& s) {
        uint32_t wrong = 0;
        for (uint32_t f = 0; f < s.Files; ++f) wrong += !sameContent(krtest::readFile(data_ + "/" + fileName(f)), s, f);
        return wrong;
    }
    uint32_t wrongCacheFiles(const Set& s) {
        uint32_t wrong = 0;
        for (uint32_t f = 0; f < s.Files; ++f) {
            Held h;
            const std::u16string path = kr::u16("\\\\SOURCE\\C:\\DATA\\" + fileName(f));
            wrong += !held(path.c_str(), &h) || !h.HasCache || !sameContent(h.Data, s, f);
        }
        return wrong;
    }

    void measure(const Set& s) {
        const double nt = play(s, sfNTFileStore);
        ASSERT_GT(nt, 0) << "the NT replica's play did not end";
        EXPECT_EQ(wrongReplicaFiles(s), 0u) << "replica files that differ from the written data";
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        const double hx = play(s, sfHXFileStore);
        ASSERT_GT(hx, 0) << "the Holdfast play did not end";
        EXPECT_EQ(wrongCacheFiles(s), 0u) << "cache files that differ from the written data";

        const double mib = double(s.Files) * s.WritesPerFile * kWrite / double(1 << 20);
        const double ratio = nt / hx;
        std::printf("hx_play_bench %s: %u files of %u KiB (%.0f MiB)\n", s.Name, s.Files,
                    s.WritesPerFile * kWrite / 1024, mib);
        std::printf("  Holdfast    %8.1f MiB/s %9.0f files/s (%.2f s)\n", mib / hx, s.Files / hx, hx);
        std::printf("  NT replica  %8.1f MiB/s %9.0f files/s (%.2f s)\n", mib / nt, s.Files / nt, nt);
        std::printf("  ratio       %.2f of the NT replica (goal >= %.1f): goal %s\n", ratio, s.Goal,
                    ratio >= s.Goal ? "met" : "NOT met");
        std::fflush(stdout);
    }

    std::string data_;
    uint32_t job_ = 1;
};

TEST_F(HxPlayBench, LargeFiles) { measure(smoke ? Set{"large", 8, 1024, 0.8} : Set{"large", 64, 4096, 0.8}); }

TEST_F(HxPlayBench, SmallFiles) { measure(smoke ? Set{"small", 1000, 1, 0.5} : Set{"small", 10000, 1, 0.5}); }

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    return RUN_ALL_TESTS();
}
