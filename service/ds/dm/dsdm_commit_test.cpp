// Commits under a steady stream of writes: a thread that creates or
// changes records one after another, without transaction sessions, or
// threads whose sessions always overlap, must not keep the flush thread
// from committing; and a killed process loses at most what was written
// since the last commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "service/ds/fj/dsfj.h"

using namespace dsdmtest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kChildRoot[] = "DSDM_STEADY_ROOT";
constexpr uint32_t kRecords = 300;  // made before the steady writer starts

// Commits happen at least every 100 ms (the settings of the tests); one
// that waits longer than this has been kept off.
constexpr auto kLongestGap = std::chrono::milliseconds(1500);

// What a steady writer does: create record after record, or change the
// records in turn, each a complete transaction of its own that keeps its
// record write-locked for a while, as a module (or a console script) does
// that works on the record between its lock and its release.
enum class Writer { Creator, Updater };

void work() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

struct Steady {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> done{0};  // records created or changed
    std::thread thread;

    void start(__dsdmDatasetHandle h, Writer kind) {
        thread = std::thread([this, h, kind] {
            TRY {
                for (uint32_t i = 0; !stop; ++i) {
                    uint32_t key = kRecords + 1 + i;
                    if (kind == Writer::Creator) {
                        dsdmRecordNew(h, &key);
                    } else {
                        key = 1 + i % kRecords;
                        dsdmRecordLocateByKey(h, 0, &key);
                        dsdmTransactionBegin(FALSE, h);
                    }
                    work();
                    valueSet(h, 7 * key);
                    dsdmRecordRelease(h);
                    ++done;
                }
            } CATCH {
                ADD_FAILURE() << "steady writer: error " << std::hex << CATCH_CODE;
            } END
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

// The transaction the journal is at: every commit that journalled
// something raises it (the commit record at the journal's start carries
// it, and so does every entry of the next transaction). The counters of
// the flush thread would not do: every process of the service on the
// machine shares them.
uint32_t commits() {
    std::ifstream in(kr::fs::toOs(dsfjJournalPathGet()), std::ios::binary);
    uint8_t head[4] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const uint32_t e = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    if (!in || e < 8) return 0;
    uint8_t suffix[8] = {};
    in.seekg(e - 8);
    in.read(reinterpret_cast<char*>(suffix), sizeof suffix);
    return suffix[4] | suffix[5] << 8 | suffix[6] << 16 | uint32_t(suffix[7]) << 24;
}

// The times at which commits were seen during `length`, with the start
// and the end.
std::vector<Clock::time_point> commitsSeen(std::chrono::milliseconds length) {
    std::vector<Clock::time_point> seen{Clock::now()};
    uint32_t last = commits();
    for (const auto end = Clock::now() + length; Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (commits() != last) {
            last = commits();
            seen.push_back(Clock::now());
        }
    }
    seen.push_back(Clock::now());
    return seen;
}

// Enough commits seen and none kept off for long.
void commitsExpected(const std::vector<Clock::time_point>& seen) {
    EXPECT_GE(seen.size(), 5u) << "too few commits";
    Clock::duration longest{};
    for (size_t i = 1; i < seen.size(); ++i) longest = std::max(longest, seen[i] - seen[i - 1]);
    EXPECT_LT(longest, kLongestGap) << "a commit waited "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                    << " ms";
}

class DsdmSteady : public DsdmTest {};

TEST_F(DsdmSteady, CommitsKeepTheirIntervalUnderASteadyWriter) {
    for (Writer kind : {Writer::Creator, Writer::Updater}) {
        SCOPED_TRACE(kind == Writer::Creator ? "creator" : "updater");
        const char16_t* name = kind == Writer::Creator ? u"Create" : u"Update";
        numberDatasetCreate(name);
        __dsdmDatasetHandle h = dsdmDatasetOpen(name, TRUE, 512);
        for (uint32_t k = 1; k <= kRecords; ++k) numberRecordNew(h, k, k);
        commitWait();

        Steady writer;
        writer.start(h, kind);
        // Every commit seen, for two seconds of writing.
        const std::vector<Clock::time_point> seen = commitsSeen(std::chrono::seconds(2));
        writer.finish();
        dsdmDatasetClose(h);

        EXPECT_GT(writer.done.load(), 50u) << "the writer hardly wrote";
        commitsExpected(seen);
    }
}

// Threads that each open their next transaction session as soon as they
// have ended the last, so that some session is open at every moment, as
// the services do when busy. A due commit still comes: the open sessions
// end, new ones wait for it. What the sessions did is whole after a
// restart.
TEST_F(DsdmSteady, CommitsComeThroughSessionsThatAlwaysOverlap) {
    constexpr uint32_t kThreads = 4;
    numberDatasetCreate(u"Sessions");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Sessions", TRUE, 512);
    for (uint32_t k = 1; k <= kThreads; ++k) numberRecordNew(h, k, 0);
    commitWait();

    std::atomic<bool> stop{false};
    uint32_t done[kThreads] = {};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            __dsdmDatasetHandle own = dsdmDatasetDup(h);
            uint32_t key = t + 1;
            bool open = false;
            TRY {
                while (!stop) {
                    dsdmTransactionSessionBegin();
                    open = true;
                    dsdmRecordLocateByKey(own, 0, &key);
                    dsdmTransactionBegin(FALSE, own);
                    valueSet(own, valueGet(own) + 1);
                    dsdmRecordRelease(own);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * t));
                    open = false;
                    dsdmTransactionSessionEnd();
                    ++done[t];
                }
            } CATCH {
                ADD_FAILURE() << "session thread " << t << ": error " << std::hex << CATCH_CODE;
                if (open) dsdmTransactionSessionEnd();
            } END
            dsdmDatasetClose(own);
        });
    const std::vector<Clock::time_point> seen = commitsSeen(std::chrono::seconds(2));
    stop = true;
    for (auto& t : threads) t.join();
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_GT(done[t], 10u) << "thread " << t << " hardly worked";
    commitsExpected(seen);

    dsdmDatasetClose(h);
    restart();
    h = dsdmDatasetOpen(u"Sessions", TRUE, 512);
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(valueByKey(h, t + 1), done[t]) << "thread " << t;
    dsdmDatasetClose(h);
}

// A dataset kept busy nearly all the time (its lock held for 400 ms at a
// time, as record reads that wait on a loaded disk hold it), while records
// of another dataset change: the flush thread, which passes a busy dataset
// over after 10 ms, waits for it once a required commit has been missed a
// few times, so commits still come.
TEST_F(DsdmSteady, CommitsComeThroughADatasetKeptBusy) {
    numberDatasetCreate(u"Busy");
    numberDatasetCreate(u"Changed");
    __dsdmDatasetHandle busy = dsdmDatasetOpen(u"Busy", TRUE, 512);
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Changed", TRUE, 512);
    for (uint32_t k = 1; k <= 10; ++k) numberRecordNew(h, k, k);
    commitWait();
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        __pismLock lock = busy->SharedDatasetArea->DatasetLock;
        while (!stop) {
            pismLockSet(-1, pismLockReadLock, 1, lock);
            for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pismLockRelease(1, lock);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread changer([&] {
        __dsdmDatasetHandle own = dsdmDatasetDup(h);
        TRY {
            for (uint32_t i = 0; !stop; ++i) {
                uint32_t key = 1 + i % 10;
                dsdmRecordLocateByKey(own, 0, &key);
                dsdmTransactionBegin(FALSE, own);
                valueSet(own, valueGet(own) + 1);
                dsdmRecordRelease(own);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } CATCH {
            ADD_FAILURE() << "changer: error " << std::hex << CATCH_CODE;
        } END
        dsdmDatasetClose(own);
    });
    const std::vector<Clock::time_point> seen = commitsSeen(std::chrono::seconds(10));
    stop = true;
    holder.join();
    changer.join();
    // The start and the end, and at least three commits between them.
    EXPECT_GE(seen.size(), 5u) << "commits kept off by a busy dataset";
    dsdmDatasetClose(h);
    dsdmDatasetClose(busy);
}

// Run by the crash test in a process of its own, which it then kills:
// creates records with the keys 1, 2, ... as fast as it can and notes in
// the file "durable" how many of them a commit has made durable.
TEST(DsdmSteadyChild, DISABLED_CreateUntilKilled) {
    const std::string root = childStart(kChildRoot);
    if (root.empty()) GTEST_SKIP();
    numberDatasetCreate(u"Steady");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Steady", TRUE, 512);
    commitWait();
    std::atomic<uint32_t> created{0};
    std::atomic<bool> stop{false};
    std::thread creator([&] {
        TRY {
            for (uint32_t k = 1; k < 10000000 && !stop; ++k) {
                dsdmRecordNew(h, &k);
                work();
                valueSet(h, 7 * k);
                dsdmRecordRelease(h);
                created = k;
            }
        } CATCH {
        } END
    });
    // A commit seen between two polls makes durable at least what was
    // created before the earlier poll: a commit's pass can begin only when
    // no record is being created (creation and the pass exclude each
    // other), and it commits only when no record is write-locked.
    const std::string durablePath = root + "/durable";
    uint32_t lastCommits = commits(), before = created;
    // Killed long before the minute is over.
    for (int polls = 0; polls < 30000; ++polls) {
        const uint32_t now = created;
        if (commits() != lastCommits) {
            lastCommits = commits();
            krtest::writeFile(durablePath + ".new", std::to_string(before));
            std::filesystem::rename(durablePath + ".new", durablePath);
        }
        before = now;
        if (polls == 1000) krtest::writeFile(root + "/ready", "1");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    creator.join();
}

class DsdmSteadyCrash : public DsdmTest {
protected:
    bool startDatabase() override { return false; }
};

TEST_F(DsdmSteadyCrash, AKilledCreatorLosesOnlyWhatFollowedTheLastCommit) {
    ASSERT_TRUE(childRunAndKill(root(), kChildRoot, "DsdmSteadyChild.*")) << "the child did not get going";
    std::ifstream in(root() + "/durable");
    uint32_t durable = 0;
    in >> durable;
    EXPECT_GT(durable, 0u) << "no commit happened under the steady creator";

    start();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Steady", TRUE, 512);
    // The records are 1 .. n without a gap, n at least what was durable.
    const uint32_t n = dsdmRecordCountGet(h);
    EXPECT_GE(n, durable);
    for (uint32_t k = 1; k <= n + 1; ++k) {
        if (k <= n) {
            ASSERT_EQ(valueByKey(h, k), 7 * k) << k;
        } else {
            EXPECT_FALSE(dsdmRecordKeyExists(h, 0, &k));
        }
    }
    dsdmDatasetClose(h);
}

// A commit asked for at once (dsdmCommitNow), with the flush thread's own
// commits ten minutes apart: what was changed before the call is durable
// when it returns, also while a steady writer and overlapping sessions
// keep records and sessions busy. Run as a child that is then killed.
constexpr char kNowChildRoot[] = "DSDM_NOW_ROOT";
constexpr char kNowSettings[] = "MaximumTimeBetweenTransactions=600000\n";

TEST(DsdmCommitNowChild, DISABLED_ChangeThenCommitUntilKilled) {
    const std::string root = childStart(kNowChildRoot);
    if (root.empty()) GTEST_SKIP();
    numberDatasetCreate(u"Busy");
    numberDatasetCreate(u"Now");
    __dsdmDatasetHandle busy = dsdmDatasetOpen(u"Busy", TRUE, 512);
    for (uint32_t k = 1; k <= kRecords; ++k) numberRecordNew(busy, k, k);
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Now", TRUE, 512);
    Steady writer;
    writer.start(busy, Writer::Updater);
    std::atomic<bool> stop{false};
    std::thread sessions([&] {
        __dsdmDatasetHandle own = dsdmDatasetDup(busy);
        TRY {
            for (uint32_t key = 1; !stop; key = key % kRecords + 1) {
                dsdmTransactionSessionBegin();
                dsdmRecordLocateByKey(own, 0, &key);
                dsdmTransactionBegin(FALSE, own);
                valueSet(own, valueGet(own) + 1);
                dsdmRecordRelease(own);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                dsdmTransactionSessionEnd();
            }
        } CATCH {
        } END
        dsdmDatasetClose(own);
    });
    // Each record is answered for once the commit has returned. An error
    // (a time-out on a starved machine) ends the answers; the threads are
    // still joined, and the parent finds what was answered.
    TRY {
        for (uint32_t k = 1; k <= 1000; ++k) {
            numberRecordNew(h, k, 7 * k);
            if (!dsdmCommitNow()) break;
            krtest::writeFile(root + "/answered.new", std::to_string(k));
            std::filesystem::rename(root + "/answered.new", root + "/answered");
            if (k == 5) krtest::writeFile(root + "/ready", "1");
        }
    } CATCH {
        ADD_FAILURE() << "child: error " << std::hex << CATCH_CODE;
    } END
    stop = true;
    sessions.join();
    writer.finish();
}

class DsdmCommitNow : public DsdmTest {
protected:
    std::string extraSettings() override { return kNowSettings; }
};

TEST_F(DsdmCommitNow, ACallerThatKeepsTheCommitOffItselfIsToldAtOnce) {
    numberDatasetCreate(u"Own");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Own", TRUE, 512);
    uint32_t key = 1;
    dsdmRecordNew(h, &key);
    EXPECT_FALSE(dsdmCommitNow());
    dsdmRecordRelease(h);
    dsdmTransactionSessionBegin();
    EXPECT_FALSE(dsdmCommitNow());
    dsdmTransactionSessionEnd();
    EXPECT_TRUE(dsdmCommitNow());
    dsdmDatasetClose(h);
}

class DsdmCommitNowCrash : public DsdmCommitNow {
protected:
    bool startDatabase() override { return false; }
};

TEST_F(DsdmCommitNowCrash, WhatWasCommittedAtOnceSurvivesAKill) {
    ASSERT_TRUE(childRunAndKill(root(), kNowChildRoot, "DsdmCommitNowChild.*")) << "the child did not get going";
    std::ifstream in(root() + "/answered");
    uint32_t answered = 0;
    in >> answered;
    ASSERT_GE(answered, 5u);

    start();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Now", TRUE, 512);
    EXPECT_GE(dsdmRecordCountGet(h), answered);
    for (uint32_t k = 1; k <= answered; ++k) ASSERT_EQ(valueByKey(h, k), 7 * k) << k;
    dsdmDatasetClose(h);
}

}  // namespace
