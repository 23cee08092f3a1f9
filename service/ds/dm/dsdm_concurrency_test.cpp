// The record database under several threads: racing transactions on one
// record, readers and writers on shared and separate records, transactions
// of ten records across datasets that stay whole, and the waits of
// transaction sessions for a due commit.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm_test_env.h"

using namespace dsdmtest;

namespace {

class DsdmThreads : public DsdmTest {};

// Runs `body(i)` on `n` threads and joins them.
void onThreads(uint32_t n, const std::function<void(uint32_t)>& body) {
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < n; ++i) threads.emplace_back(body, i);
    for (auto& t : threads) t.join();
}

// Adds `delta` to the record's value in a transaction, starting again when
// another writer changed the record since it was read. Bounded.
bool increment(__dsdmDatasetHandle h, uint32_t key, uint32_t delta) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        dsdmRecordLocateByKey(h, 0, &key);
        const uint32_t code = thrownBy([&] { dsdmTransactionBegin(FALSE, h); });
        if (code == dsdmErrorStamp) continue;
        if (code != 0) return false;
        valueSet(h, valueGet(h) + delta);
        dsdmRecordRelease(h);
        return true;
    }
    return false;
}

}  // namespace

// Two threads hold one record read-locked on two handles and both begin a
// transaction: the first to get the write lock wins; the other sees what
// the winner did.
TEST_F(DsdmThreads, RacingTransactionsOnOneRecord) {
    enum Winner { Releases, Deletes };
    struct Case {
        const char* name;
        BOOLEAN ignoreStamps;
        Winner winner;
        uint32_t loserCode;
    };
    const Case cases[] = {
        {"stamp", FALSE, Releases, dsdmErrorStamp},
        {"ignore stamps", TRUE, Releases, 0},
        {"deleted", FALSE, Deletes, dsdmErrorFreeCluster},
        {"deleted, ignore stamps", TRUE, Deletes, dsdmErrorFreeCluster},
    };
    numberDatasetCreate(u"Race");
    uint32_t key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++key;
        __dsdmDatasetHandle setup = dsdmDatasetOpen(u"Race", TRUE, 512);
        numberRecordNew(setup, key, 0);
        dsdmDatasetClose(setup);

        std::barrier located(2);
        std::atomic<uint32_t> winners{0};
        uint32_t codes[2] = {};
        onThreads(2, [&](uint32_t i) {
            __dsdmDatasetHandle h = dsdmDatasetOpen(u"Race", TRUE, 512);
            dsdmRecordLocateByKey(h, 0, &key);
            located.arrive_and_wait();
            codes[i] = thrownBy([&] { dsdmTransactionBegin(c.ignoreStamps, h); });
            if (codes[i] == 0 && winners++ == 0) {
                valueSet(h, 1);
                if (c.winner == Deletes)
                    dsdmRecordDelete(h);
                else
                    dsdmRecordRelease(h);
            } else if (codes[i] == 0) {
                valueSet(h, valueGet(h) + 1);
                dsdmRecordRelease(h);
            } else {
                EXPECT_EQ(h->CurrentLockStatus, Unlocked);
            }
            dsdmDatasetClose(h);
        });
        const uint32_t first = codes[0] == 0 ? codes[1] : codes[0];
        EXPECT_TRUE(codes[0] == 0 || codes[1] == 0);
        EXPECT_EQ(first, c.loserCode);
        __dsdmDatasetHandle check = dsdmDatasetOpen(u"Race", TRUE, 512);
        if (c.winner == Deletes)
            EXPECT_FALSE(dsdmRecordKeyExists(check, 0, &key));
        else
            EXPECT_EQ(valueByKey(check, key), c.loserCode == 0 ? 2u : 1u);
        dsdmDatasetClose(check);
    }
}

// Writers add to shared and private records while readers read them; no
// increment is lost and every reader sees whole values.
TEST_F(DsdmThreads, ReadersAndWritersOnSharedAndSeparateRecords) {
    constexpr uint32_t kWriters = 4, kReaders = 3, kRounds = 60;
    numberDatasetCreate(u"Mix");
    {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"Mix", TRUE, 512);
        numberRecordNew(h, 1000, 0);  // shared by all writers
        for (uint32_t w = 0; w < kWriters; ++w) numberRecordNew(h, w + 1, 0);
        dsdmDatasetClose(h);
    }
    std::atomic<uint32_t> failures{0}, writersLeft{kWriters};
    onThreads(kWriters + kReaders, [&](uint32_t i) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"Mix", TRUE, 512);
        if (i < kWriters) {
            for (uint32_t r = 0; r < kRounds; ++r)
                if (!increment(h, 1000, 1) || !increment(h, i + 1, 2)) ++failures;
            --writersLeft;
        } else {
            for (uint32_t r = 0; r < 10000 && writersLeft > 0; ++r) {
                const uint32_t key = r % 2 ? 1000 : 1 + r % kWriters;
                const uint32_t v = valueByKey(h, key);
                if (key != 1000 && v % 2 != 0) ++failures;
            }
        }
        dsdmDatasetClose(h);
    });
    EXPECT_EQ(failures, 0u);
    restart();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Mix", TRUE, 512);
    EXPECT_EQ(valueByKey(h, 1000), kWriters * kRounds);
    for (uint32_t w = 0; w < kWriters; ++w) EXPECT_EQ(valueByKey(h, w + 1), 2 * kRounds);
    dsdmDatasetClose(h);
}

// Threads move amounts between ten records of five datasets, ten records
// per transaction, while the flush thread commits: the sum never changes,
// neither in memory nor after a restart.
TEST_F(DsdmThreads, TenRecordTransactionsAcrossDatasetsStayWhole) {
    constexpr uint32_t kDatasets = 5, kThreads = 4, kRounds = 40, kStart = 1000;
    for (uint32_t d = 0; d < kDatasets; ++d) {
        const std::u16string name = kr::format(u"Bank%u", d);
        numberDatasetCreate(name.c_str());
        __dsdmDatasetHandle h = dsdmDatasetOpen(name.c_str(), TRUE, 512);
        numberRecordNew(h, 1, kStart);
        numberRecordNew(h, 2, kStart);
        dsdmDatasetClose(h);
    }
    // All ten read-locked at once (in the writers' order), so the sum is
    // one consistent picture.
    auto total = [&](std::vector<__dsdmDatasetHandle>& handles) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t key = i % 2 + 1;
            dsdmRecordLocateByKey(handles[i], 0, &key);
            sum += valueGet(handles[i]);
        }
        dsdmRecordReleaseArray(10, handles.data());
        return sum;
    };
    auto open = [&] {
        std::vector<__dsdmDatasetHandle> handles;
        for (uint32_t i = 0; i < 10; ++i)
            handles.push_back(dsdmDatasetOpen(kr::format(u"Bank%u", i / 2).c_str(), TRUE, 512));
        return handles;
    };
    std::atomic<uint32_t> failures{0}, badSums{0};
    onThreads(kThreads, [&](uint32_t t) {
        std::vector<__dsdmDatasetHandle> handles = open();
        for (uint32_t r = 0; r < kRounds; ++r) {
            bool done = false;
            for (int attempt = 0; attempt < 10000 && !done; ++attempt) {
                for (uint32_t i = 0; i < 10; ++i) {
                    const uint32_t key = i % 2 + 1;
                    dsdmRecordLocateByKey(handles[i], 0, &key);
                }
                const uint32_t code = thrownBy([&] { dsdmTransactionBeginArray(FALSE, 10, handles.data()); });
                if (code == dsdmErrorStamp) {
                    dsdmRecordReleaseArray(10, handles.data());
                    continue;
                }
                if (code != 0) break;
                // Record (t + r) % 10 gives 9, each other record gets 1.
                const uint32_t giver = (t + r) % 10;
                for (uint32_t i = 0; i < 10; ++i)
                    valueSet(handles[i], i == giver ? valueGet(handles[i]) - 9 : valueGet(handles[i]) + 1);
                dsdmRecordReleaseArray(10, handles.data());
                done = true;
            }
            if (!done) ++failures;
            if (total(handles) != 10 * kStart) ++badSums;
        }
        for (auto* h : handles) dsdmDatasetClose(h);
    });
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(badSums, 0u);
    restart();
    std::vector<__dsdmDatasetHandle> handles = open();
    EXPECT_EQ(total(handles), 10 * kStart);
    for (auto* h : handles) dsdmDatasetClose(h);
}

// A transaction that begins while a commit is due waits a little for it,
// and sessions hold every commit until the last one ends.
TEST_F(DsdmThreads, SessionsHoldTheCommitUntilTheLastEnds) {
    numberDatasetCreate(u"Hold");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Hold", TRUE, 512);
    numberRecordNew(h, 1, 0);
    commitWait();
    std::barrier opened(3);
    std::atomic<bool> release{false};
    std::vector<std::thread> sessions;
    for (int i = 0; i < 2; ++i)
        sessions.emplace_back([&] {
            dsdmTransactionSessionBegin();
            opened.arrive_and_wait();
            waitFor([&] { return release.load(); });
            dsdmTransactionSessionEnd();
        });
    opened.arrive_and_wait();
    EXPECT_TRUE(increment(h, 1, 5));
    // No commit while sessions are open: a protect window is not granted.
    std::atomic<bool> granted{false};
    std::thread window([&] {
        dsdmProtectStart();
        granted = true;
        dsdmProtectComplete();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(granted.load());
    release = true;
    for (auto& t : sessions) t.join();
    window.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(valueByKey(h, 1), 5u);
    dsdmDatasetClose(h);
}

// A session begin while a commit is due waits for it only when the caller
// does not keep that commit off itself: a session begin nested in its own
// session, or one made while it holds a record write-locked, returns at
// once (a wait there would last until the long limit of this fixture).
class DsdmLongCommitWait : public DsdmThreads {
protected:
    std::string extraSettings() override { return "TransactionTimeout=3000\n"; }
};

TEST_F(DsdmLongCommitWait, ABeginThatWouldWaitOnItselfDoesNot) {
    enum Hold { OwnSession, WriteLockedRecord };
    numberDatasetCreate(u"Self");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Self", TRUE, 512);
    numberRecordNew(h, 1, 0);
    uint32_t one = 1;
    for (Hold hold : {OwnSession, WriteLockedRecord}) {
        SCOPED_TRACE(hold == OwnSession ? "own session" : "write-locked record");
        commitWait();
        if (hold == OwnSession) {
            dsdmTransactionSessionBegin();
        } else {
            dsdmRecordLocateByKey(h, 0, &one);
            dsdmTransactionBegin(FALSE, h);
        }
        std::atomic<bool> granted{false};
        std::thread window([&] {
            dsdmProtectStart();
            granted = true;
            dsdmProtectComplete();
        });
        EXPECT_TRUE(waitFor([] { return _dsdmGlobal.CommitRequired.load() != FALSE; }));
        const auto begun = std::chrono::steady_clock::now();
        dsdmTransactionSessionBegin();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
        EXPECT_FALSE(granted.load());
        dsdmTransactionSessionEnd();
        if (hold == OwnSession)
            dsdmTransactionSessionEnd();
        else
            dsdmRecordRelease(h);
        window.join();
        EXPECT_TRUE(granted.load());
    }
    dsdmDatasetClose(h);
}

// A begin that waits for a due commit while another thread's session is
// open gives up after TransactionTimeout: that session may itself wait for
// the caller, as when the caller holds a lock the other needs.
TEST_F(DsdmThreads, ASessionBeginWaitingOnOpenSessionsGivesUpAfterItsLimit) {
    commitWait();
    std::atomic<bool> opened{false}, callerIn{false};
    bool waitedOut = false;
    std::thread other([&] {
        dsdmTransactionSessionBegin();
        opened = true;
        waitedOut = waitFor([&] { return callerIn.load(); });
        dsdmTransactionSessionEnd();
    });
    EXPECT_TRUE(waitFor([&] { return opened.load(); }));
    std::atomic<bool> granted{false};
    std::thread window([&] {
        dsdmProtectStart();
        granted = true;
        dsdmProtectComplete();
    });
    EXPECT_TRUE(waitFor([] { return _dsdmGlobal.CommitRequired.load() != FALSE; }));
    dsdmTransactionSessionBegin();
    callerIn = true;
    other.join();
    EXPECT_TRUE(waitedOut) << "the begin waited until the other session gave up";
    EXPECT_FALSE(granted.load());
    dsdmTransactionSessionEnd();
    window.join();
    EXPECT_TRUE(granted.load());
}
