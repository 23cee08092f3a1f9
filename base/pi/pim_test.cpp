/*
 * Drives the allocation functions through their public calls while looking inside at block
 * headers, lookaside cells, deferred-free lists and counters. The fixture writes a settings file
 * and runs pimInitialize again, so a test picks its allocator table and heap set by the text it
 * hands to start. Failures arrive as thrown codes, which thrownBy turns into return values along
 * with the attached request size. The closing tests cover named shared memory, opened a second
 * time through the platform's region class, and pimMemTest, the byte comparison that earlier tests
 * rely on for checking contents.
 */
#include "base/pi/pim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim_mt.h"
#include "base/pi/pit.h"
#include "platform/shm/krshm.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

// Requests that can never be met must fail as exhaustion, not end the
// program, when the sanitizer's allocator is in use.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Also expected from a named allocation without a name or with size zero; a name already in use
// gives 0x9000080A instead.
constexpr uint32_t kExhausted = 0x90000809;
// 2^60 still passes the overflow test in pimmtSizeClassGet, so with the heap set the refusal has
// to come from the heap underneath.
constexpr size_t kHopeless = size_t(1) << 60;

// The code thrown by f (0 when none) and the MemoryRequest attached to it.
template <class F>
uint32_t thrownBy(F f, uint32_t* request = nullptr) {
    uint32_t code = 0;
    TRY {
        f();
    } CATCH {
        code = CATCH_CODE;
        if (request) {
            // A throw without this field leaves 0 in request; when f throws nothing, request keeps
            // whatever the caller had there.
            void* value = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaMemoryRequest);
            *request = 0;
            if (value) std::memcpy(request, value, sizeof *request);
        }
    } END
    return code;
}

// The five counters of the heap set, counted here instead of in the
// counter block: allocs, frees, re-allocs, lookaside hits, delayed frees.
struct Counters {
    uint32_t value[5] = {};
    // Counting starts here, so blocks allocated before the object exists do not appear in the
    // numbers.
    Counters() {
        uint32_t* const pointers[5] = {&value[0], &value[1], &value[2], &value[3], &value[4]};
        __pimmtCountersSet(pointers);
    }
    // The heap set holds pointers into value, so they must be withdrawn before this object's
    // storage ends.
    ~Counters() {
        uint32_t* const none[5] = {};
        __pimmtCountersSet(none);
    }
    std::vector<uint32_t> get() const { return {value, value + 5}; }
};
using Counts = std::vector<uint32_t>;

// The base library is up; each test restarts the memory family with the
// "Memory Debug" settings it needs.
class PimTest : public KrBaseTest {
protected:
    // A test may leave the family shut down, without a heap set or on the C library's table;
    // default settings are restored before the base class tears down.
    void TearDown() override {
        start("");
        KrBaseTest::TearDown();
    }
    // The file has to be written first, because the settings are read during initialization.
    void start(const std::string& settings) {
        krtest::writeFile(kr::rootSub("etc") + "/QBSVC.INI", "[Memory Debug]\n" + settings);
        pimInitialize();
    }
    // Works only for a block in use that came from a heap set: a C library block has a null Heap,
    // and a deferred block's first word is a list link.
    static __pimmtHeapSlot& slotOf(void* block) { return *pimmtHeaderOf(block)->Heap; }
};

// For 25 bytes the rounded size is (25 + 7) & ~7 = 32 and the class 32 / 8 = 4. 1017 rounds to
// 1024, above the 1016 limit, and so has no class.
TEST_F(PimTest, SizeClassesAndAlignment) {
    start("");
    struct Case {
        size_t size, rounded;
        uint32_t sizeClass;
    } cases[] = {{0, 0, 0}, {1, 8, 1}, {24, 24, 3}, {25, 32, 4}, {1016, 1016, 127}, {1017, 1024, pimmtNoClass},
                 {5000, 5000, pimmtNoClass}};
    for (const auto& c : cases) {
        size_t rounded;
        uint32_t sizeClass;
        ASSERT_TRUE(pimmtSizeClassGet(c.size, &rounded, &sizeClass));
        EXPECT_EQ(c.rounded, rounded) << c.size;
        EXPECT_EQ(c.sizeClass, sizeClass) << c.size;
        void* block = pimMalloc(c.size);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 16) << c.size;
        EXPECT_EQ(c.sizeClass, pimmtHeaderOf(block)->SizeClass) << c.size;
        std::memset(block, 0x5A, c.size);
        pimFree(block);
    }
    size_t rounded;
    uint32_t sizeClass;
    // The largest representable request is SIZE_MAX - 23: 7 bytes for rounding and 16 for the
    // header must still fit.
    EXPECT_FALSE(pimmtSizeClassGet(SIZE_MAX - 8, &rounded, &sizeClass));
}

// Follows blocks of class 3 through a cell that holds one block, then a block without a class
// through the deferred list. The expected counts read allocs, frees, re-allocs, lookaside hits,
// delayed frees.
TEST_F(PimTest, FreesParkInTheCellThenGoBackOrWait) {
    start("");
    void* a = pimMalloc(24);
    void* b = pimMalloc(24);
    __pimmtHeapSlot& slot = slotOf(a);
    ASSERT_EQ(&slot, &slotOf(b));  // one thread, no contention: one sub-heap
    // The cell must start empty, or the first free below would go back to the heap instead of
    // parking.
    ASSERT_EQ(nullptr, slot.Lookaside[3].load());

    Counters counters;
    pimFree(a);
    EXPECT_EQ(pimmtHeaderOf(a), slot.Lookaside[3].load());
    pimFree(b);  // the cell is taken: back to the heap
    EXPECT_EQ(pimmtHeaderOf(a), slot.Lookaside[3].load());
    EXPECT_EQ((Counts{0, 2, 0, 0, 0}), counters.get());

    EXPECT_EQ(a, pimMalloc(24));  // from the cell, without a lock
    EXPECT_EQ(nullptr, slot.Lookaside[3].load());
    EXPECT_EQ((Counts{1, 2, 0, 1, 0}), counters.get());
    // 30 bytes belong to class (30 + 7) / 8 = 4, so the block changes class. This counts as one
    // re-alloc, without an additional alloc or free.
    a = pimRealloc(a, 30);
    EXPECT_EQ(4u, pimmtHeaderOf(a)->SizeClass);
    EXPECT_EQ((Counts{1, 2, 1, 1, 0}), counters.get());
    pimFree(a);

    // A free that finds its sub-heap busy is deferred to the next
    // allocation that holds the lock.
    void* big = pimMalloc(4000);
    // Taken before the free, since deferring the block overwrites the header word that names its
    // sub-heap.
    __pimmtHeapSlot& bigSlot = slotOf(big);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The lock needs a second thread: a std::mutex must not be locked or tried again by the thread
    // that already owns it.
    std::thread holder([&] {
        std::lock_guard slotLock(bigSlot.Lock);
        std::unique_lock lk(m);
        held = true;
        cv.notify_all();
        // Waiting gives up m but keeps the slot's lock, so the sub-heap stays busy until release
        // is set; the 30 seconds bound a run that goes wrong.
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
    });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return held; }));
    }
    pimFree(big);
    // Since the last check came one alloc (big) and two frees (a and big), the second of them
    // delayed.
    EXPECT_EQ((Counts{2, 4, 1, 1, 1}), counters.get());
    EXPECT_EQ(pimmtHeaderOf(big), bigSlot.DeferredFree.load());
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    pimHeapCompact();  // drains every deferred list under its lock
    EXPECT_EQ(nullptr, bigSlot.DeferredFree.load());
}

// Option 8 asks for zeroed blocks from the whole set, even where the call itself passes FALSE.
TEST_F(PimTest, OptionsZeroAcceptOrRefuse) {
    start("MTOptions=8\n");
    ASSERT_NE(nullptr, __pimmtHeapSetGet());
    uint8_t* small = static_cast<uint8_t*>(pimMalloc(24));
    EXPECT_EQ(0u, pimMemTest(small, 0, 24));
    std::memset(small, 0xAA, 24);
    pimFree(small);  // parked dirty in its cell
    uint8_t* again = static_cast<uint8_t*>(pimMalloc(24));
    // Getting the same address back shows that the zeroing also covers blocks taken from a cell.
    EXPECT_EQ(small, again);
    EXPECT_EQ(0u, pimMemTest(again, 0, 24));
    pimFree(again);
    // 100000 bytes have no size class, so this block takes the path past the cells.
    void* large = pimMallocEx(100000, FALSE, KR_TAG("test"));
    EXPECT_EQ(0u, pimMemTest(large, 0, 100000));
    pimFree(large);

    start("MTOptions=2\n");
    ASSERT_NE(nullptr, __pimmtHeapSetGet());
    pimFree(pimMalloc(10));

    // The mask 0x100000FA contains bit 2, but not 1, 4 or 0x20000000 (536870912); one bit outside
    // it refuses the whole set.
    for (const char* refused : {"MTOptions=1\n", "MTOptions=4\n", "MTOptions=536870912\n"}) {
        start(refused);
        EXPECT_EQ(nullptr, __pimmtHeapSetGet()) << refused;
        uint32_t request = 0;
        // Without a set the allocation still throws in the usual way and reports the 77 bytes
        // asked for.
        EXPECT_EQ(kExhausted, thrownBy([] { pimMalloc(77); }, &request)) << refused;
        EXPECT_EQ(77u, request);
        EXPECT_EQ(kExhausted, thrownBy([] { pimMallocEx(5, TRUE, KR_TAG("test")); }));
        EXPECT_EQ(kExhausted, thrownBy([] { pimCalloc(2, 3); }));
        pimFree(nullptr);
    }
}

// hardware_concurrency may return 0 when the number is unknown; it then counts as one processor,
// giving 4 sub-heaps. A setting of 0 means the default, and -1 taken as unsigned lies far above
// pimmtMaxParallelism.
TEST_F(PimTest, ParallelismDefaultsToProcessorsPlusThree) {
    struct Case {
        const char* settings;
        uint32_t heaps;  // 0: refused
    } cases[] = {
        {"", std::max(1u, std::thread::hardware_concurrency()) + 3},
        {"MTParallelism=0\nMTInitialSize=100000\n", std::max(1u, std::thread::hardware_concurrency()) + 3},
        {"MTParallelism=2\n", 2},
        {"MTParallelism=1\n", 1},
        {"MTParallelism=-1\n", 0},
    };
    for (const auto& c : cases) {
        start(c.settings);
        __pimmtHeapSet* set = __pimmtHeapSetGet();
        if (c.heaps == 0) {
            EXPECT_EQ(nullptr, set) << c.settings;
            continue;
        }
        ASSERT_NE(nullptr, set) << c.settings;
        EXPECT_EQ(c.heaps, set->NumberOfHeaps.load()) << c.settings;
    }
}

// Both tables must behave alike, so the same steps run with the heap set and with the C library's
// table.
TEST_F(PimTest, ExhaustionThrowsAndKeepsTheOldBlock) {
    for (const char* settings : {"MultiThread=1\n", "MultiThread=0\n"}) {
        start(settings);
        uint8_t* block = static_cast<uint8_t*>(pimMalloc(100));
        std::memset(block, 0x3C, 100);
        uint32_t request = 0;
        EXPECT_EQ(kExhausted, thrownBy([&] { pimRealloc(block, kHopeless); }, &request)) << settings;
        // The low 32 bits of 2^60 are zero, so a plain cast would report 0; the value has to be
        // capped instead.
        EXPECT_EQ(0xFFFFFFFFu, request);  // the field is 32-bit
        // A failed re-allocation leaves the old block valid and unchanged, still owned by the
        // caller.
        EXPECT_EQ(0u, pimMemTest(block, 0x3C, 100));
        block = static_cast<uint8_t*>(pimRealloc(block, 3000));
        EXPECT_EQ(0u, pimMemTest(block, 0x3C, 100));
        block = static_cast<uint8_t*>(pimRealloc(block, 8));
        EXPECT_EQ(0u, pimMemTest(block, 0x3C, 8));
        pimFree(block);

        EXPECT_EQ(kExhausted, thrownBy([] { pimMalloc(kHopeless); }));
        EXPECT_EQ(kExhausted, thrownBy([] { pimMallocEx(SIZE_MAX, FALSE, KR_TAG("test")); }));
        // count x size overflows: never a short block.
        EXPECT_EQ(kExhausted, thrownBy([] { pimCalloc(SIZE_MAX / 2, 4); }, &request));
        EXPECT_EQ(0xFFFFFFFFu, request);
        uint8_t* zeroed = static_cast<uint8_t*>(pimCalloc(30, 7));
        EXPECT_EQ(0u, pimMemTest(zeroed, 0, 210));
        pimFree(zeroed);
        void* fresh = pimRealloc(nullptr, 12);
        pimFree(fresh);
        pimFree(nullptr);
    }
}

// The header's Heap word tells where a block came from, so it can be resized or freed while a
// different table is active.
TEST_F(PimTest, BlocksOutliveTheTableThatMadeThem) {
    pimDeinitialize();
    void* early = pimMalloc(40);  // the C library's heap
    std::memset(early, 1, 40);
    start("");
    void* mt = pimMalloc(40);
    EXPECT_EQ(nullptr, pimmtHeaderOf(early)->Heap);
    EXPECT_NE(nullptr, pimmtHeaderOf(mt)->Heap);
    early = pimRealloc(early, 50);
    EXPECT_EQ(0u, pimMemTest(early, 1, 40));
    pimFree(early);
    pimDeinitialize();
    // The set that made this block is gone by now, yet the block must remain usable.
    mt = pimRealloc(mt, 60);  // after shutdown: the C library's table
    pimFree(mt);
    void* late = pimMalloc(8);
    start("MultiThread=0\n");
    EXPECT_EQ(nullptr, __pimmtHeapSetGet());
    EXPECT_EQ(0u, pimHeapCompact());
    pimFree(late);
    pimFree(pimMallocEx(0, TRUE, KR_TAG("test")));

    // With HeapDebug the heap set stays up through shutdown.
    start("HeapDebug=1\n");
    __pimmtHeapSet* set = __pimmtHeapSetGet();
    pimDeinitialize();
    EXPECT_EQ(set, __pimmtHeapSetGet());
    void* kept = pimMalloc(16);
    // The block's slot leads back to the set, which shows that allocation did not switch to the C
    // library's table.
    EXPECT_EQ(set, pimmtHeaderOf(kept)->Heap->Set);
    pimFree(kept);
}

TEST_F(PimTest, ManyThreadsAllocateAndFreeAcrossThreads) {
    // Eight threads on three sub-heaps make busy locks likely, and with them deferred frees.
    start("MTParallelism=3\n");
    constexpr int kThreads = 8, kRounds = 3000;
    std::mutex handMutex;
    std::vector<std::pair<uint8_t*, size_t>> handed;  // blocks freed by another thread
    std::atomic<int> bad{0};
    auto worker = [&](int id) {
        // Seeding with the thread's number repeats its random sequence from run to run; only the
        // interleaving varies.
        std::mt19937 rnd(static_cast<uint32_t>(id));
        std::vector<std::pair<uint8_t*, size_t>> mine;
        for (int i = 0; i < kRounds; ++i) {
            // About a third of the sizes fall in 1000 to 3999, on both sides of the 1016 limit;
            // the rest are 0 to 199.
            size_t size = rnd() % 3 == 0 ? 1000 + rnd() % 3000 : rnd() % 200;
            auto* p = static_cast<uint8_t*>(rnd() % 2 ? pimMalloc(size) : pimCalloc(1, size));
            // The fill byte is derived from the size, so whoever frees the block can check it
            // without further bookkeeping.
            std::memset(p, size & 0xFF, size);
            mine.emplace_back(p, size);
            if (mine.size() > 16 || rnd() % 4 == 0) {
                // The pair is copied out, so q and n stay valid after the erase below.
                auto [q, n] = mine[rnd() % mine.size()];
                std::erase(mine, std::make_pair(q, n));
                if (pimMemTest(q, n & 0xFF, static_cast<uint32_t>(n)) != 0) ++bad;
                if (rnd() % 3 == 0) {
                    std::lock_guard lk(handMutex);
                    handed.emplace_back(q, n);
                } else {
                    pimFree(q);
                }
            }
            if (rnd() % 8 == 0) {
                std::lock_guard lk(handMutex);
                if (!handed.empty()) {
                    auto [q, n] = handed.back();
                    handed.pop_back();
                    if (pimMemTest(q, n & 0xFF, static_cast<uint32_t>(n)) != 0) ++bad;
                    pimFree(q);
                }
            }
        }
        for (auto [q, n] : mine) pimFree(q);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    for (auto [q, n] : handed) {
        if (pimMemTest(q, n & 0xFF, static_cast<uint32_t>(n)) != 0) ++bad;
        pimFree(q);
    }
    EXPECT_EQ(0, bad.load());
}

TEST_F(PimTest, NamedAllocationsAreExclusiveAndReleased) {
    start("");
    // The process id keeps test runs at the same time from meeting on one name.
    const std::u16string name = u"pimtest." + kr::fromOs(std::to_string(getpid()));
    __pimNamedHandle h = pimNamedAlloc(name.c_str(), 10000);
    auto* view = static_cast<char*>(pimNamedGet(h));
    EXPECT_EQ(view, pimNamedGet(h));
    // Offset 9000 lies beyond the first two 4 KiB pages, so the text also shows that the later
    // part is mapped.
    std::strcpy(view + 9000, "shared");
    EXPECT_EQ(0x9000080Au, thrownBy([&] { pimNamedAlloc(name.c_str(), 10000); }));

    kr::shm::Region other;  // as another process sees it
    ASSERT_EQ(0, other.open(kr::toOs(name)));
    ASSERT_EQ(0, other.map());
    EXPECT_STREQ("shared", static_cast<char*>(other.address()) + 9000);

    pimNamedFree(h);
    kr::shm::Region gone;
    // The name disappears on free even though the other region still has the memory mapped.
    EXPECT_EQ(ENOENT, gone.open(kr::toOs(name)));
    h = pimNamedAlloc(name.c_str(), 100);  // the name is free again
    pimNamedFree(h);

    EXPECT_EQ(kExhausted, thrownBy([&] { pimNamedAlloc(name.c_str(), 0); }));
    EXPECT_EQ(kExhausted, thrownBy([] { pimNamedAlloc(nullptr, 10); }));
    EXPECT_EQ(9999u, thrownBy([] { pimNamedGet(nullptr); }));
    pimNamedFree(nullptr);
}

TEST_F(PimTest, MemTestCountsDifferingBytes) {
    const uint8_t bytes[] = {7, 7, 0, 7, 255};
    EXPECT_EQ(0u, pimMemTest(bytes, 7, 0));
    EXPECT_EQ(0u, pimMemTest(bytes, 7, 2));
    // Against 7 the bytes 0 and 255 differ, giving 2; against 0 the three sevens and 255 differ,
    // giving 4.
    EXPECT_EQ(2u, pimMemTest(bytes, 7, 5));
    EXPECT_EQ(4u, pimMemTest(bytes, 0, 5));
}

}  // namespace
