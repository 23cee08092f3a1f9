/*
 * Exercises the lists through their public calls and by looking into the record and list headers.
 * The parameterised tests run on one thread, once with an unsynchronized and once with a
 * synchronized list, and compare a string of one letter per record with the expected order. The
 * thread tests use synchronized lists to check blocking: a writer held by a full list, a reader
 * waiting for a record, and a queue shared by producers and consumers. There, a short wait on a
 * future that must time out shows a thread still held, and a long one that must succeed shows it
 * released.
 */
#include "base/gs/gsl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "tests/support/krbase_env.h"

namespace {

using namespace std::chrono_literals;

// Expected both for a record in the wrong link state and for a null data address.
constexpr uint32_t kNotARecord = 0x90010C03;
constexpr auto kHang = 30s;  // only to end a test that would hang

using krtest::thrownBy;

// Runs f on a new thread that has a thread context.
template <class F>
std::future<void> onThread(F f) {
    // The async policy forces a real thread; a deferred call would run inside the caller's wait
    // and block the test itself. `f` is copied, but what it captured by reference must outlive the
    // future.
    return std::async(std::launch::async, [f] {
        pitThreadContextCreate();
        f();
        pitThreadContextDestroy(nullptr);
    });
}

// The cast comes before the subtraction, so this steps back one whole header, not one byte.
__gslListRecord* headerOf(void* data) { return reinterpret_cast<__gslListRecord*>(data) - 1; }

// The records' first bytes, front to back, checked against the walk back.
std::string contents(__gslListHandle list) {
    // Nothing locks the list across the two walks, so no other thread may change it meanwhile.
    // Both walks pass a wait of 0, so an empty list gives an empty string instead of blocking.
    std::string forward, backward;
    for (void* d = gslListGetAbsolute(list, 0, 0); d; d = gslListGetRelative(list, d, gslListRecordNext))
        forward += *static_cast<char*>(d);
    // Follows the previous links from the end and puts each letter in front, so a sound list gives
    // the same string both ways.
    for (void* d = gslListGetAbsolute(list, gslPositionEnd, 0); d;
         d = gslListGetRelative(list, d, gslListRecordPrevious))
        backward.insert(backward.begin(), *static_cast<char*>(d));
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), list->CountOfRecords);
    return forward;
}

void* add(__gslListHandle list, uint32_t position, char c) { return gslListAdd(list, position, &c, 1); }

// A time-out of 0 makes this a look at the event without waiting.
bool eventSet(__pismEvent event) { return pismEventWaitTimeout(pismEventWaitForOne, 0, 1, event) != nullptr; }

class GslTest : public KrBaseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GslTest, AddAtPositionsAndWalk) {
    __gslListHandle list = gslListCreate(nullptr, GetParam());
    EXPECT_EQ(nullptr, gslListGetAbsolute(list, 0, 0));
    EXPECT_EQ(nullptr, gslListGetAbsolute(list, gslPositionEnd, 0));
    // Inserting before index 2 of "abd" gives "abcd". Position 4 equals the count at that point
    // and 1000 lies far past it; both append.
    struct Step {
        uint32_t position;
        char c;
        const char* after;
    } steps[] = {{gslPositionEnd, 'b', "b"}, {gslPositionEnd, 'd', "bd"}, {0, 'a', "abd"},
                 {2, 'c', "abcd"},          {4, 'e', "abcde"},          {1000, 'f', "abcdef"}};
    for (const auto& s : steps) {
        void* d = add(list, s.position, s.c);
        EXPECT_EQ(gslSignatureLinked, headerOf(d)->Signature);
        EXPECT_EQ(1u, headerOf(d)->RecordSize);
        EXPECT_EQ(s.after, contents(list));
    }
    EXPECT_EQ('c', *static_cast<char*>(gslListGetAbsolute(list, 2, 0)));
    EXPECT_EQ('f', *static_cast<char*>(gslListGetAbsolute(list, gslPositionEnd, 0)));
    EXPECT_EQ(nullptr, gslListGetAbsolute(list, 6, 0));
    void* first = gslListGetAbsolute(list, 0, 0);
    void* last = gslListGetAbsolute(list, gslPositionEnd, 0);
    EXPECT_EQ(nullptr, gslListGetRelative(list, first, gslListRecordPrevious));
    EXPECT_EQ(nullptr, gslListGetRelative(list, last, gslListRecordNext));
    // 7 is neither enumerator, so it must act as next: from 'a' to 'b'.
    EXPECT_EQ('b', *static_cast<char*>(gslListGetRelative(list, first, static_cast<gslListDirection>(7))));

    // No data: a zero-filled record; size 0 becomes 1.
    auto* zeros = static_cast<uint8_t*>(gslListAdd(list, 0, nullptr, 300));
    EXPECT_EQ(0u, pimMemTest(zeros, 0, 300));
    EXPECT_EQ(300u, headerOf(zeros)->RecordSize);
    auto* one = static_cast<uint8_t*>(gslListAdd(list, 0, nullptr, 0));
    EXPECT_EQ(0u, one[0]);
    EXPECT_EQ(1u, headerOf(one)->RecordSize);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(one) % 16);
    // Six letters plus the two zero-filled records.
    EXPECT_EQ(8u, list->CountOfRecords);
    gslListDestroy(list);
}

TEST_P(GslTest, RemoveInsertDeleteAndRefusals) {
    __gslListHandle list = gslListCreate(u"work", GetParam());
    EXPECT_EQ(std::u16string(u"work"), list->ListName);
    void* a = add(list, gslPositionEnd, 'a');
    void* b = add(list, gslPositionEnd, 'b');
    void* c = add(list, gslPositionEnd, 'c');

    gslListRemove(list, b);
    EXPECT_EQ(gslSignatureUnlinked, headerOf(b)->Signature);
    EXPECT_EQ("ac", contents(list));
    // The same address comes back because the record is linked, not copied. Position 1 of "ac" is
    // before 'c', which restores "abc".
    EXPECT_EQ(b, gslListInsert(list, 1, b));
    // The add had stored 1 here; an inserted record carries 0.
    EXPECT_EQ(0u, headerOf(b)->RecordSize);
    EXPECT_EQ("abc", contents(list));

    void* fresh = gslListRecordAllocate(40);
    EXPECT_EQ(gslSignatureUnlinked, headerOf(fresh)->Signature);
    *static_cast<char*>(fresh) = 'z';
    gslListInsert(list, gslPositionEnd, fresh);
    EXPECT_EQ("abcz", contents(list));
    // An inserted record belongs to the list, so it can be deleted like one the list allocated.
    gslListDelete(list, fresh);
    gslListDelete(list, a);
    EXPECT_EQ("bc", contents(list));

    // Leaves one record in each state for the table below: `c` unlinked, `b` the only one linked.
    gslListRemove(list, c);
    struct Refusal {
        const char* what;
        std::function<void()> call;
    } refusals[] = {
        {"relative of unlinked", [&] { gslListGetRelative(list, c, gslListRecordNext); }},
        {"delete of unlinked", [&] { gslListDelete(list, c); }},
        {"remove of unlinked", [&] { gslListRemove(list, c); }},
        {"move of unlinked", [&] { gslListMove(list, c, list, 0); }},
        {"free of linked", [&] { gslListRemovedRecordFree(b); }},
        {"insert of linked", [&] { gslListInsert(list, 0, b); }},
        {"delete of null", [&] { gslListDelete(list, nullptr); }},
        {"insert of null", [&] { gslListInsert(list, 0, nullptr); }},
        {"free of null", [&] { gslListRemovedRecordFree(nullptr); }},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(kNotARecord, thrownBy(r.call)) << r.what;
        EXPECT_EQ("b", contents(list)) << r.what;  // unchanged
        EXPECT_EQ(nullptr, pismMutexLockedByThread(pitThreadIdGet())) << r.what;  // lock given back
    }
    gslListRemovedRecordFree(c);

    // Records removed and not re-inserted are the caller's: destroy leaves them.
    void* kept = add(list, 0, 'k');
    gslListRemove(list, kept);
    gslListDestroy(list);
    EXPECT_EQ(gslSignatureUnlinked, headerOf(kept)->Signature);
    gslListRemovedRecordFree(kept);
}

TEST_P(GslTest, MoveKeepsTheRecord) {
    __gslListHandle from = gslListCreate(nullptr, GetParam());
    __gslListHandle to = gslBoundedListCreate(nullptr, GetParam(), 2);
    void* a = add(from, gslPositionEnd, 'a');
    add(from, gslPositionEnd, 'b');
    const char payload[] = "a-payload";
    // The first byte is 'a', so this record also shows as 'a' in contents().
    void* big = gslListAdd(from, gslPositionEnd, payload, sizeof payload);
    add(to, gslPositionEnd, 'x');

    gslListMove(from, big, to, 0);
    EXPECT_STREQ(payload, static_cast<char*>(big));
    EXPECT_EQ("ab", contents(from));
    EXPECT_EQ("ax", contents(to));  // 'a' of the payload
    // Within a full bounded list the count does not change: no wait.
    gslListMove(to, big, to, gslPositionEnd);
    EXPECT_EQ("xa", contents(to));
    // With `a` taken out only "b" remains; 99 is past its end, so `a` is appended.
    gslListMove(from, a, from, 99);
    EXPECT_EQ("ba", contents(from));
    // Only a synchronized list has the event. No read of `to` has come up empty, so nothing has
    // cleared it.
    if (GetParam()) {
        EXPECT_TRUE(eventSet(to->ListAddEvent));
    }
    gslListDestroy(from);
    gslListDestroy(to);
}

INSTANTIATE_TEST_SUITE_P(Lists, GslTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Synchronized" : "Unsynchronized"; });

class GslThreadTest : public KrBaseTest {};

// A bounded list of 2 holds a third add until a place is freed by each
// of the ways out of the list.
TEST_F(GslThreadTest, BoundedListBlocksTheThirdAdd) {
    enum Way { Delete, Remove, MoveOut };
    for (Way way : {Delete, Remove, MoveOut}) {
        __gslListHandle list = gslBoundedListCreate(nullptr, TRUE, 2);
        __gslListHandle other = gslListCreate(nullptr, TRUE);
        void* first = add(list, gslPositionEnd, '1');
        add(list, gslPositionEnd, '2');
        std::atomic<bool> added{false};
        auto third = onThread([&] {
            add(list, gslPositionEnd, '3');
            added = true;
        });
        EXPECT_EQ(std::future_status::timeout, third.wait_for(200ms)) << way;
        EXPECT_FALSE(added);
        if (way == Delete) gslListDelete(list, first);
        if (way == Remove) gslListRemove(list, first);
        if (way == MoveOut) gslListMove(list, first, other, gslPositionEnd);
        ASSERT_EQ(std::future_status::ready, third.wait_for(kHang)) << way;
        // The first record has left and the held add was appended behind '2'.
        EXPECT_EQ("23", contents(list)) << way;
        // Only a removed record is the caller's to free; a moved one goes with `other`.
        if (way == Remove) gslListRemovedRecordFree(first);
        gslListDestroy(list);
        gslListDestroy(other);
    }
}

TEST_F(GslThreadTest, WaitingReaderIsWokenByAnAdd) {
    __gslListHandle list = gslListCreate(nullptr, TRUE);
    add(list, gslPositionEnd, 'a');
    EXPECT_TRUE(eventSet(list->ListAddEvent));
    EXPECT_EQ(nullptr, gslListGetAbsolute(list, 1, 0));  // nothing there: the hint is cleared
    EXPECT_FALSE(eventSet(list->ListAddEvent));

    // Position 2 needs a third record, so the next add alone must not satisfy this reader.
    auto reader = onThread([&] {
        void* d = gslListGetAbsolute(list, 2, 1);
        EXPECT_EQ('c', *static_cast<char*>(d));
    });
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(100ms));
    add(list, gslPositionEnd, 'b');  // wakes the reader, which waits again
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(100ms));
    add(list, gslPositionEnd, 'c');
    // The reader must be finished before the list is destroyed.
    ASSERT_EQ(std::future_status::ready, reader.wait_for(kHang));
    gslListDestroy(list);

    // Without synchronization there is no event to wait on: refused.
    __gslListHandle plain = gslListCreate(nullptr, FALSE);
    EXPECT_EQ(nullptr, gslListGetAbsolute(plain, 0, 1));
    gslListDestroy(plain);
}

// Producers and consumers on one synchronized bounded work list; each
// consumer takes a record atomically under the (recursive) list lock.
TEST_F(GslThreadTest, WorkQueueCarriesEveryRecordOnce) {
    constexpr int kProducers = 4, kConsumers = 4, kEach = 500;
    // The bound of 8 is far below the 2000 values, so producers depend on consumers freeing
    // places.
    __gslListHandle queue = gslBoundedListCreate(u"queue", TRUE, 8);
    std::atomic<int64_t> sum{0};
    std::atomic<int> received{0};
    std::vector<std::future<void>> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.push_back(onThread([&, p] {
            for (int i = 1; i <= kEach; ++i) {
                // Gives each producer its own range: 1 to 500 for p = 0, 1501 to 2000 for p = 3.
                // Values are positive, which leaves negative ones for the end mark.
                int32_t value = p * kEach + i;
                gslListAdd(queue, gslPositionEnd, &value, sizeof value);
            }
        }));
    for (int c = 0; c < kConsumers; ++c)
        threads.push_back(onThread([&] {
            // The limit of 2004 covers all values and end marks; a consumer normally leaves
            // through the end mark.
            for (int taken = 0; taken < kProducers * kEach + kConsumers;) {
                // Waits without holding the lock, which producers need to add. The result is
                // ignored because another consumer may take that record first.
                gslListGetAbsolute(queue, 0, 1);
                pismMutexGuard lock(queue->ListLockMutex);
                // Looks again under the lock, without waiting. From here to the delete no other
                // consumer can take the same record.
                void* d = gslListGetAbsolute(queue, 0, 0);
                if (!d) continue;
                int32_t value;
                // Copied out first, since the delete frees the record.
                std::memcpy(&value, d, sizeof value);
                gslListDelete(queue, d);
                ++taken;
                // The mark is already deleted, so each one stops exactly one consumer.
                if (value < 0) return;  // the end mark
                sum += value;
                ++received;
            }
        }));
    // All values must be queued before the first end mark; otherwise consumers could leave with
    // work still behind the marks.
    for (int p = 0; p < kProducers; ++p) threads[p].wait();
    for (int c = 0; c < kConsumers; ++c) {
        int32_t end = -1;
        gslListAdd(queue, gslPositionEnd, &end, sizeof end);
    }
    for (auto& t : threads) ASSERT_EQ(std::future_status::ready, t.wait_for(kHang));
    const int64_t n = kProducers * kEach;
    EXPECT_EQ(n, received.load());
    // For n = 2000 the sum is 2001000. Together with the count it shows up a lost or repeated
    // value.
    EXPECT_EQ(n * (n + 1) / 2, sum.load());
    EXPECT_EQ(0u, queue->CountOfRecords);
    gslListDestroy(queue);
}

}  // namespace
