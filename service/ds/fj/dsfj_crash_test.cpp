// Crash tests of the file layer: a worker process is killed with SIGKILL
// between steps, inside writes, inside commits and inside replays, and the
// next start must show every file exactly as at the last commit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/ds/fj/dsfj_crash_harness.h"

namespace {

using dsfjcrash::Files;
using dsfjcrash::KillPoint;

const Files kInitial = {
    {"a.dss", std::string(5000, 'a')},
    {"b.dss", std::string(300, 'b')},
    {"c.dss", std::string(100, 'c')},
};

// Steps are numbered from 1; every kind of change, growth past one
// journal entry and the journal's own growth, three commits.
const std::vector<std::string> kScript = {
    "W:a.dss:100:50:x",    // 1
    "C",                   // 2
    "W:a.dss:1000:9000:y", // 3: several entries, growth, journal grows
    "N:n.dss:700:n",       // 4
    "D:b.dss",             // 5: a file the layer has not seen
    "R:c.dss:d.dss",       // 6
    "C",                   // 7
    "W:a.dss:0:10:z",      // 8
    "R:n.dss:a.dss",       // 9: over an existing file
    "W:d.dss:50:100:q",    // 10
    "C",                   // 11
};

// Every start must leave the data folder exactly at a committed state,
// saved copies ("-DELnnn") included: none may be left behind.
std::string check(const KillPoint& kill, bool killReplays, const std::vector<std::string>& script) {
    return dsfjcrash::crashAndCheck("dsfjcrash", kInitial, script, kill, killReplays);
}

class DsfjCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        io_ = dsfjcrash::ioProfile(kInitial, kScript, &error);
        ASSERT_EQ(kScript.size() + 1, io_.size()) << error;
    }
    // The changing calls of step `step` are io_[step-1]+1 .. io_[step].
    uint64_t callOf(size_t step, uint64_t nth) const { return io_[step - 1] + nth; }
    uint64_t callsIn(size_t step) const { return io_[step] - io_[step - 1]; }
    std::vector<uint64_t> io_;
};

TEST_F(DsfjCrashTest, KilledBetweenSteps) {
    for (uint64_t step : {0u, 1u, 2u, 5u, 6u, 9u, 10u}) {
        SCOPED_TRACE(step);
        KillPoint kill;
        kill.step = step;
        EXPECT_EQ("", check(kill, false, kScript));
    }
}

TEST_F(DsfjCrashTest, KilledInsideOperations) {
    // A write's first call journals the before-image, its second writes
    // the data, its last syncs the file at the close.
    struct Case {
        const char* name;
        size_t step;
        uint64_t nth;
        bool half;
    } cases[] = {
        {"inside the journal entry write", 1, 1, true},
        {"between journal entry and data write", 1, 2, false},
        {"inside the data write", 1, 2, true},
        {"before the close's sync", 1, 3, false},
        {"inside a write that grows the journal", 3, 1, true},
        {"inside the last call of a growing write", 3, callsIn(3), true},
        {"inside a create", 4, 1, true},
        {"inside an unlink", 5, 1, false},
        {"inside a rename over a file", 9, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.nth, callsIn(c.step));
        KillPoint kill;
        kill.killIo = callOf(c.step, c.nth);
        kill.half = c.half;
        EXPECT_EQ("", check(kill, false, kScript));
    }
}

// Step 3 grows the journal: its new slots are allocated, synced, then
// filled with the step's entries, and a kill between any two of these
// calls must undo the step.
TEST_F(DsfjCrashTest, KilledAtEveryCallOfEveryCommitUnlinkRenameAndJournalGrowth) {
    for (size_t step : {2u, 3u, 5u, 6u, 7u, 9u, 11u}) {
        for (uint64_t nth = 1; nth <= callsIn(step); ++nth) {
            SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(nth));
            KillPoint kill;
            kill.killIo = callOf(step, nth);
            kill.half = false;
            EXPECT_EQ("", check(kill, false, kScript));
        }
    }
}

// A killed process (or a power loss) loses whole pages of a write: every
// call of every commit cut after half its pages. A torn commit record
// must neither block the next start nor undo a finished transaction.
TEST_F(DsfjCrashTest, TornCommitRecordDoesNotBlockTheStart) {
    for (size_t step : {2u, 7u, 11u}) {
        for (uint64_t nth = 1; nth <= callsIn(step); ++nth) {
            SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(nth));
            KillPoint kill;
            kill.killIo = callOf(step, nth);
            EXPECT_EQ("", check(kill, false, kScript));
        }
    }
}

// A power loss can leave a journal write of several sectors in part, in
// any order of its sectors: an entry whose last sector (its type and
// transaction) is new but whose name, offset and data are an earlier
// transaction's must not be undone, nor must any other torn entry be.
TEST(DsfjTornEntries, ATornEntryIsNotUndone) {
    // The second transaction's entry takes the slot of the first one's,
    // which saved the bytes at 0 as they were before the first commit.
    const std::vector<std::string> script = {"W:a.dss:0:100:x", "C", "W:a.dss:2000:100:y", "C"};
    std::string error;
    const std::vector<uint64_t> io = dsfjcrash::ioProfile(kInitial, script, &error);
    ASSERT_EQ(script.size() + 1, io.size()) << error;
    for (const char* sectors : {"00000001", "10000000", "01010101", "11111110", "00001111"}) {
        SCOPED_TRACE(sectors);
        KillPoint kill;
        kill.killIo = io[2] + 1;  // the third step's first call: its journal entry
        kill.tear = sectors;
        EXPECT_EQ("", check(kill, false, script));
    }
}

TEST_F(DsfjCrashTest, EveryReplayKilledInTurnStillEndsAtTheCommit) {
    // Killed in the middle of the second transaction, which has every kind
    // of change; then each start dies one call later than the one before.
    for (size_t step : {6u, 10u}) {
        SCOPED_TRACE(step);
        KillPoint kill;
        kill.step = step;
        EXPECT_EQ("", check(kill, true, kScript));
    }
}

TEST(DsfjCrashStress, ShortRun) {
    const std::string cmd = std::string(DSFJ_CRASHSTRESS_PATH) + " 7 6 --torn";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
