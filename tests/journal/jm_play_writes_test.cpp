// Writes played by the process threads into the file-backed test store,
// where runs of adjacent writes of one file go to the disk as one gathered
// write: the files must end with the bytes the writes, in their order,
// give them. Each file is one case, played in write order and in the
// ungrouped file-close mode (where a file's entries are its chain, with
// other files' entries between them in the journal).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/krfs.h"
#include "service/store/sc/sc_test_store.h"
#include "tests/support/jmselfrep.h"

namespace {

using Clock = std::chrono::steady_clock;

// One operation on a file: a write of `Data` at `Offset`, or (empty data)
// a cut of the file to `Offset` bytes.
struct Op {
    uint64_t Offset;
    std::string Data;
};

struct Case {
    const char* Name;
    std::vector<Op> Ops;
};

std::string bytes(char c, size_t n) { return std::string(n, c); }

// The bytes the operations give a new file.
std::string model(const std::vector<Op>& ops) {
    std::string file;
    for (const Op& op : ops) {
        if (op.Data.empty()) {
            file.resize(op.Offset, '\0');
            continue;
        }
        if (file.size() < op.Offset + op.Data.size()) file.resize(op.Offset + op.Data.size(), '\0');
        file.replace(op.Offset, op.Data.size(), op.Data);
    }
    return file;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"adjacent writes of odd lengths",
         {{0, bytes('a', 7)}, {7, bytes('b', 13)}, {20, bytes('c', 4096)}, {4116, bytes('d', 1)}, {4117, bytes('e', 999)}}},
        {"adjacent writes past a hole", {{8192, bytes('a', 4096)}, {12288, bytes('b', 4096)}, {16384, bytes('c', 3)}}},
        {"overlapping writes",
         {{0, bytes('a', 3000)}, {2000, bytes('b', 3000)}, {5000, bytes('c', 100)}, {4990, bytes('d', 20)},
          {5010, bytes('e', 90)}, {0, bytes('f', 10)}, {10, bytes('g', 10)}}},
        {"a write after a cut",
         {{0, bytes('a', 4096)}, {4096, bytes('b', 4096)}, {1000, {}}, {1000, bytes('c', 500)}, {1500, bytes('d', 500)},
          {3000, bytes('e', 10)}}},
        {"a cut between adjacent writes", {{0, bytes('a', 100)}, {100, bytes('b', 100)}, {50, {}}, {200, bytes('c', 100)}}},
        // Entries of 5 KiB: the writer pads each block's end with a skip
        // entry, which lies between the writes of a run.
        {"adjacent writes with skip entries between them",
         {{0, bytes('a', 5000)}, {5000, bytes('b', 5000)}, {10000, bytes('c', 5000)}, {15000, bytes('d', 5000)}}},
        {"the same bytes written again", {{0, bytes('a', 64)}, {64, bytes('b', 64)}, {0, bytes('c', 64)}, {64, bytes('d', 64)}}},
    };
    return all;
}

std::string fileName(size_t i) { return "W" + std::to_string(i); }

class PlayedWrites : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new krtest::JournalService("MonitorThreadSleepTime=1\n", false);
        volume_ = krtest::freshDir("jmplaywrites");
        std::filesystem::create_directories(volume_ + "/DATA");
        kr::fs::volumeSet(u'T', volume_);
        scStoreTypeOpsSet(sfNTFileStore, sctest::FileStore::ops());
    }
    static void TearDownTestSuite() {
        scStoreTypeOpsSet(sfNTFileStore, nullptr);
        kr::fs::volumesReset();
        delete service_;
        service_ = nullptr;
        std::filesystem::remove_all(volume_);
    }

    // Every case's entries, the files' entries interleaved operation by
    // operation, in journals of `perJournal` entries; the entries written.
    static uint64_t journalsWrite(__tmpmPolicySpec source, uint32_t perJournal, std::string* refusal) {
        krtest::JournalBatches journals(source, perJournal);
        const std::vector<Case>& all = cases();
        auto idOf = [](size_t i) { return 0x80000000u | static_cast<uint32_t>(i + 1); };
        for (size_t i = 0; i < all.size(); ++i) {
            KR_JNL_DATA_AREA area{};
            area.FileID = idOf(i);
            area.MajorFunction = jmMajorCreate;
            area.Parameters[1] = kr::nt::FILE_NON_DIRECTORY_FILE | kr::nt::FILE_OPEN_IF << 24;
            journals.append(area, jmCreateData({}, "", "", "", kr::u16("C:\\DATA\\" + fileName(i))));
        }
        // A file's operations in order; two of each file at a time, so that
        // runs meet another file's entries between them.
        size_t most = 0;
        for (const Case& c : all) most = std::max(most, c.Ops.size());
        for (size_t step = 0; step < most; step += 2)
            for (size_t i = 0; i < all.size(); ++i)
                for (size_t k = step; k < std::min(step + 2, all[i].Ops.size()); ++k) {
                    const Op& op = all[i].Ops[k];
                    KR_JNL_DATA_AREA area{};
                    area.FileID = idOf(i);
                    if (op.Data.empty()) {
                        std::string size(8, '\0');
                        kr::le::put64(reinterpret_cast<uint8_t*>(size.data()), op.Offset);
                        area.MajorFunction = jmMajorSetInformation;
                        area.Parameters[0] = 8;
                        area.Parameters[1] = kr::nt::FileEndOfFileInformation;
                        journals.append(area, size);
                    } else {
                        area.MajorFunction = jmMajorWrite;
                        area.Parameters[0] = static_cast<uint32_t>(op.Data.size());
                        area.Parameters[2] = static_cast<uint32_t>(op.Offset);
                        area.Parameters[3] = static_cast<uint32_t>(op.Offset >> 32);
                        journals.append(area, op.Data);
                    }
                }
        for (size_t i = 0; i < all.size(); ++i) {
            KR_JNL_DATA_AREA area{};
            area.FileID = idOf(i);
            area.MajorFunction = 2;  // close
            journals.append(area, {});
        }
        journals.finish();
        *refusal = journals.refusal();
        return journals.entries();
    }

    // Plays every case in `setting` with the play paused until all
    // journals are there (so that whole runs lie in its windows); the
    // entries played, of `written`.
    static uint64_t play(uint32_t job, uint32_t setting, uint32_t perJournal, uint64_t* written) {
        const krtest::JournalService::Pair pair = service_->pairStart(job);
        if (KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&pair.Target->TaskParams.Parameters)) {
            common->setting = setting;
            common->Flags &= ~psFlagGrouped;
        }
        ssscPolicyMemGet(pair.Target)->Info.Dest.LastSyncEntryPlayed = TRUE;
        _jmInboundMemory& m = jmi::memoryOf(pair.Target)->In;
        jmi::at(m.PauseCount).store(1);
        std::string refusal;
        *written = journalsWrite(pair.Source, perJournal, &refusal);
        EXPECT_EQ(refusal, "");
        jmMonitorWake();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (jmOutboundJournalCountGet(pair.Source) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jmi::at(m.PauseCount).store(0);
        jmInboundPlayMe(pair.Target);
        while (jmi::at(m.Statistics[jmStatDynamicPlayed]).load() < *written && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t played = jmi::at(m.Statistics[jmStatDynamicPlayed]).load();
        KRtmTaskIDStruct source = pair.SourceID, target = pair.TargetID;
        tmStop(&source);
        tmStop(&target);
        sctest::DynamicFiles::forget(pair.Target);
        return played;
    }

    static inline krtest::JournalService* service_ = nullptr;
    static inline std::string volume_;
};

TEST_F(PlayedWrites, AdjacentOverlappingAndCutWritesEndInTheirBytes) {
    ASSERT_TRUE(service_->started());
    struct Mode {
        const char* Name;
        uint32_t Setting;
        uint32_t PerJournal;  // entries a journal
    };
    // Small journals too: runs end at a journal's end.
    const Mode modes[] = {{"write order", KRpsXActionSettingWriteOrder, 1000},
                          {"write order, journals of 5 entries", KRpsXActionSettingWriteOrder, 5},
                          {"UGFC", KRpsXActionSettingClose, 1000},
                          {"UGFC, journals of 5 entries", KRpsXActionSettingClose, 5}};
    uint32_t job = 1;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.Name);
        sctest::DynamicFiles::Failures = 0;
        sctest::DynamicFiles::Runs = 0;
        uint64_t written = 0;
        EXPECT_EQ(play(job++, mode.Setting, mode.PerJournal, &written), written);
        EXPECT_EQ(sctest::DynamicFiles::Failures.load(), 0u);
        // Runs were played at once, not entry by entry.
        EXPECT_NE(sctest::DynamicFiles::Runs.load(), 0u);
        for (size_t i = 0; i < cases().size(); ++i) {
            SCOPED_TRACE(cases()[i].Name);
            const std::string path = volume_ + "/DATA/" + fileName(i);
            EXPECT_TRUE(krtest::readFile(path) == model(cases()[i].Ops)) << path;
            std::filesystem::remove(path);
        }
    }
}

}  // namespace
