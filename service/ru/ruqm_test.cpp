// Queue caches: pages and their boundaries, deletion to the end, the
// error codes, the pool's soft limit and its wake-up, the self-test,
// concurrent deleters, and received QCaches.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/cs/csxdr.h"
#include "service/cs/tsxdr.h"
#include "service/sm/sm_test_env.h"

using namespace smtest;

namespace {

// Atomic because the cleanup runs on whichever thread destroys the QCache, and in the racing test
// that is one of four.
std::atomic<int> cleanups{0};
void countCleanup(KRruqmQCacheHandle) { ++cleanups; }
std::atomic<int> reschedules{0};
void countReschedule() { ++reschedules; }

class QCaches : public KrBaseTest {
protected:
    std::string settings() override { return "[QCache Management]\nInitialPages=8\n"; }
    // The base goes up before the queue caches and comes down after them. The counters are globals
    // that outlive each test, so they start again from zero here.
    void SetUp() override {
        KrBaseTest::SetUp();
        ruqmInitialize();
        cleanups = 0;
        reschedules = 0;
    }
    void TearDown() override {
        // The hook is global as well; clearing it keeps countReschedule from being called in a
        // later test.
        ruqmRescheduleHookSet(nullptr);
        ruqmDeinitialize();
        KrBaseTest::TearDown();
    }
    static uint32_t pages(KRruqmQCacheHandle q) { return gsdaRecordCountGet(q->PageList); }
};

TEST_F(QCaches, FirstContainerIDIsZeroAndEntriesFillPagesNeverToTheirEnd) {
    KRruqmQCacheHandle q = ruqmQCacheCreate(countCleanup, nullptr);
    EXPECT_EQ(q->ContainerID, 0u);
    ruqmQCacheEntryAllocate(q, 2048);
    // 2048 + 2047 = 4095, one byte short of a 4096-byte page, so both entries share the first
    // page.
    ruqmQCacheEntryAllocate(q, 2047);
    EXPECT_EQ(pages(q), 1u);
    // 4095 + 1 ends exactly at the page's end: a new page.
    ruqmQCacheEntryAllocate(q, 1);
    EXPECT_EQ(pages(q), 2u);
    // An entry larger than a page gets a page of its own size.
    auto* big = static_cast<uint8_t*>(ruqmQCacheEntryAllocate(q, 9000));
    // Writing all 9000 bytes makes the test touch the whole entry, so a page of ordinary size
    // would be overrun.
    std::memset(big, 0xAB, 9000);
    EXPECT_EQ(pages(q), 3u);
    // IDs count up from 0. This second QCache has no cleanup routine, so the count checked below
    // can come only from q.
    EXPECT_EQ(ruqmQCacheCreate(nullptr, nullptr)->ContainerID, 1u);
    ruqmQCacheDestroy(q);
    EXPECT_EQ(cleanups, 1);
}

TEST_F(QCaches, DeletingEveryEntryDestroysItOnceAndGivesItsPagesBack) {
    KRruqmQCacheHandle q = ruqmQCacheCreate(countCleanup, nullptr);
    // Read after the creation, which has already taken one page from the pool; that is why the
    // final figure is one higher.
    const uint32_t free = __ruqmGlobals.FreePages;
    // Two entries of 1500 bytes share a page, ending at 1504 + 1500 = 3004. A third would start at
    // 3008, end at 4508 and so needs another page. Object 3, with 5000 bytes, has a page to
    // itself.
    for (uint32_t n = 0; n < 6; ++n) ruqmQCacheEntryAllocate(q, n == 3 ? 5000 : 1500);
    std::vector<BOOLEAN> results;
    // The order is mixed so that pages empty out of sequence, and the oversized entry goes last.
    // Only that deletion may return FALSE.
    for (uint32_t n : {5u, 0u, 2u, 4u, 1u, 3u}) results.push_back(ruqmQCacheEntryDelete(q, n));
    EXPECT_EQ(results, (std::vector<BOOLEAN>{TRUE, TRUE, TRUE, TRUE, TRUE, FALSE}));
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(ruqmQCacheIsLive(q));
    EXPECT_EQ(__ruqmGlobals.FreePages, free + 1);  // the first page too
}

TEST_F(QCaches, ErrorCodes) {
    KRruqmQCacheHandle q = ruqmQCacheCreate(nullptr, nullptr);
    void* first = ruqmQCacheEntryAllocate(q, 100);
    void* last = ruqmQCacheEntryAllocate(q, 100);
    __ruqmFindHandle f = ruqmQCacheFindOpen(q);
    // Object 1 remains, so the QCache survives and each case below runs against a live one.
    ruqmQCacheEntryDelete(q, 0);
    // The two allocations gave out IDs 0 and 1. Deleting 0 does not shorten the index, so 0 still
    // answers as deleted and 2 is the first ID beyond it.
    const struct {
        const char* what;
        std::function<void()> call;
        uint32_t code;
    } cases[] = {
        {"double delete", [&] { ruqmQCacheEntryDelete(q, 0); }, ruqmErrorDeleted},
        {"get of a deleted entry", [&] { ruqmQCacheEntryGet(q, 0); }, ruqmErrorDeleted},
        {"find ID before any entry", [&] { ruqmQCacheFindObjectIDGet(f); }, ruqmErrorNoEntryYet},
        {"beyond the index", [&] { ruqmQCacheEntryGet(q, 2); }, ruqmErrorBeyondIndex},
        {"shrink of an earlier entry", [&] { ruqmQCacheEntryShrink(q, first, 50); }, ruqmErrorNotLastEntry},
        {"shrink to the same size", [&] { ruqmQCacheEntryShrink(q, last, 100); }, ruqmErrorNotSmaller},
        {"unknown container", [&] { ruqmQCacheFind(12345); }, ruqmErrorNoQCache},
    };
    for (const auto& c : cases) EXPECT_EQ(thrownBy(c.call), c.code) << c.what;
    // The find walk skips the deleted first entry.
    EXPECT_EQ(ruqmQCacheFindNext(f), last);
    // The surviving entry keeps ID 1: a deletion does not renumber the others.
    EXPECT_EQ(ruqmQCacheFindObjectIDGet(f), 1u);
    EXPECT_EQ(ruqmQCacheFindNext(f), nullptr);
    ruqmQCacheFindClose(f);
    ruqmQCacheDestroy(q);
}

class QCacheLimits : public QCaches {
protected:
    std::string settings() override { return "[QCache Management]\nInitialPages=16\nMaximumPages=1024\n"; }
};

TEST_F(QCacheLimits, ATaskOverTheLimitMayHoldOneMoreThanMaxQCachesPerTask) {
    ruqmRescheduleHookSet(countReschedule);
    // A made-up address that serves only as an identity. The test depends on the operations used
    // here comparing the task pointer and not reading through it.
    auto* task = reinterpret_cast<__tmpmPolicySpecStruct*>(0x1000);
    std::vector<KRruqmQCacheHandle> own;
    for (int n = 0; n < 3; ++n) own.push_back(ruqmQCacheCreate(nullptr, task));
    KRruqmQCacheHandle filler = ruqmQCacheCreate(nullptr, nullptr);
    ruqmQCacheEntryAllocate(filler, 3000);
    // Two entries of 3000 bytes cannot share a page, so each takes one. The three QCaches above
    // hold 3 pages, the filler's first entry sits in its first page, and these add 1020: 3 + 1 +
    // 1020 = 1024.
    for (uint32_t n = 0; n < 1020; ++n) ruqmQCacheEntryAllocate(filler, 3000);
    EXPECT_EQ(__ruqmGlobals.PoolPages - __ruqmGlobals.FreePages, 1024u);
    EXPECT_TRUE(ruqmQCacheAvailable(task));
    own.push_back(ruqmQCacheCreate(nullptr, task));
    // With the limit reached, three QCaches still left room for one more; the fourth uses it up
    // and brings the pages in use to 1025.
    EXPECT_FALSE(ruqmQCacheAvailable(task));
    EXPECT_EQ(ruqmQCacheHandlesOwned(task), 4u);
    // No entry was added to these four, so the four pages are the ones taken at creation.
    EXPECT_EQ(ruqmQCachePagesOwned(task), 4u);
    // A page given back below the limit wakes the stages.
    ruqmQCacheEntryDelete(filler, 0);
    EXPECT_EQ(reschedules, 0);  // 1024 pages still in use
    // The first deletion went from 1025 pages to 1024, which is not below the limit. This one
    // reaches 1023 and calls the hook.
    ruqmQCacheEntryDelete(filler, 1);
    EXPECT_EQ(reschedules, 1);
    EXPECT_TRUE(ruqmQCacheAvailable(task));
    for (KRruqmQCacheHandle q : own) ruqmQCacheDestroy(q);
    ruqmQCacheDestroy(filler);
}

TEST_F(QCaches, DeletersRacingOnOneQCacheDestroyItExactlyOnce) {
    // The outcome depends on thread timing, so the race is repeated with a new QCache each round.
    for (int round = 0; round < 20; ++round) {
        cleanups = 0;
        KRruqmQCacheHandle q = ruqmQCacheCreate(countCleanup, nullptr);
        const uint32_t id = q->ContainerID;
        for (uint32_t n = 0; n < 400; ++n) ruqmQCacheEntryAllocate(q, 40);
        std::atomic<int> destroyed{0};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // The threads take every fourth ID, so no entry is deleted twice and neighbours in
                // one page belong to different threads.
                for (uint32_t n = t; n < 400; n += 4) {
                    // The hold cannot fail here: entry n is still undeleted, so the QCache cannot
                    // have been destroyed yet. It keeps the memory valid while other threads
                    // delete their entries.
                    ruqmQCacheHold hold(id, nullptr);
                    if (!ruqmQCacheEntryDelete(hold.get(), n)) ++destroyed;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(cleanups, 1);
        EXPECT_EQ(thrownBy([&] { ruqmQCacheHold hold(id, nullptr); }), ruqmErrorNoQCache);
    }
}

// A QCache as the partner's decoder gives it.
KRruqmQCacheHandle received(KRruqmQCacheHandle live) {
    // The encoded QCache has to fit in these 65536 bytes, or the encoding fails.
    std::vector<char> buffer(1 << 16);
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    EXPECT_TRUE(xdr_KRruqmQCacheHandleStruct(&x, live, 0));
    xdr_destroy(&x);
    // The record must start zeroed: XDR allocates what a null pointer stands for, but would decode
    // into whatever a stray pointer names.
    auto* copy = static_cast<KRruqmQCacheHandle>(std::calloc(1, sizeof(KRruqmQCacheHandleStruct)));
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_DECODE);
    EXPECT_TRUE(xdr_KRruqmQCacheHandleStruct(&x, copy, 0));
    xdr_destroy(&x);
    return copy;
}

TEST_F(QCaches, AReceivedQCacheIsCheckedBeforeUse) {
    KRruqmQCacheHandle live = ruqmQCacheCreate(nullptr, nullptr);
    entryAdd(live, u"alpha.txt");
    entryAdd(live, u"beta.txt");
    KRruqmQCacheHandle sound = received(live);
    ruqmQCacheRPCAccept(sound);
    __ruqmFindHandle f = ruqmQCacheFindOpen(sound);
    auto* r = static_cast<sfFindResults*>(ruqmQCacheFindNext(f));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::u16string(r->LongName.Name), u"alpha.txt");
    ruqmQCacheFindClose(f);
    ruqmQCacheRPCFree(sound);

    const struct {
        const char* what;
        std::function<void(KRruqmQCacheHandle)> damage;
    } cases[] = {
        {"entry beyond its page",
         [](KRruqmQCacheHandle q) { static_cast<__ruqmQCacheIndexEntryStruct*>(gsdaRecordPointerGet(q->Index, 1))->Offset = 4000; }},
        {"page number beyond the list",
         [](KRruqmQCacheHandle q) { static_cast<__ruqmQCacheIndexEntryStruct*>(gsdaRecordPointerGet(q->Index, 0))->PageNumber = 7; }},
        {"name longer than the page",
         [](KRruqmQCacheHandle q) {
             // A page list record holds a pointer to the page, hence the double indirection. The
             // first entry starts at the page's beginning, so its find result can be read there.
             auto* page = *static_cast<__ruqmPageStruct**>(gsdaRecordPointerGet(q->PageList, 0));
             // 30000 characters take 60000 bytes, far more than a 4096-byte page.
             reinterpret_cast<sfFindResults*>(page->Page)->LongName.NameLength = 30000;
         }},
        {"security descriptor beyond the page",
         [](KRruqmQCacheHandle q) {
             auto* page = *static_cast<__ruqmPageStruct**>(gsdaRecordPointerGet(q->PageList, 0));
             auto* result = reinterpret_cast<sfFindResults*>(page->Page);
             result->Flags |= sfFindSecurityInfo;
             // The descriptor is made to start ten bytes before the end of the written part, too
             // close for it to fit.
             result->SecInfoOfs = static_cast<uint16_t>(page->WriteOffset - 10);
         }},
    };
    for (const auto& c : cases) {
        // Each case damages its own decoded copy, so one fault cannot hide another and the live
        // QCache stays intact.
        KRruqmQCacheHandle bad = received(live);
        c.damage(bad);
        EXPECT_EQ(thrownBy([&] { ruqmQCacheRPCAccept(bad); }), ruqmErrorBeyondIndex) << c.what;
        ruqmQCacheRPCFree(bad);
    }
    ruqmQCacheDestroy(live);
}

TEST_F(QCaches, SelfTestWithSmallAndWithPageSizedEntries) {
    // Sizes stay below 300 in the first run, so many entries share a page. In the second they
    // reach up to 8999, so some need a page of their own.
    for (auto [count, size] : {std::pair{2000u, 300u}, std::pair{50u, 9000u}}) {
        krtest::ScreenCapture capture;
        cpStandInRun(u"ruqm\\QCacheAutoTest", {{u"EntryCount", uint64_t{count}}, {u"MaxEntrySize", uint64_t{size}}});
        // The command returns 0 whether the checks held or not, so the outcome is read from the
        // screen text.
        EXPECT_NE(capture.text().find("Qcache auto test succeeded"), std::string::npos) << count << " " << size;
    }
    // Equal figures mean that no pool page is in use, so both runs gave back all they took.
    EXPECT_EQ(__ruqmGlobals.PoolPages, __ruqmGlobals.FreePages);
}

}  // namespace
