#include "base/gs/gscb.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pis.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr uint32_t kEmpty = 0x90010C15;
constexpr uint32_t kNoRoom = 0x90010C16;
constexpr uint32_t kNoMemory = 0x90000809;

using krtest::thrownBy;

class Ring : public KrBaseTest {
protected:
    void TearDown() override {
        gscbFree(ring_);
        KrBaseTest::TearDown();
    }
    __gscbBuffer make(int32_t size) { return ring_ = gscbNew(size); }

    void add(const std::string& data, BOOLEAN overwrite = FALSE) {
        gscbDataAdd(ring_, data.data(), static_cast<uint32_t>(data.size()), overwrite);
    }
    uint32_t addFails(const std::string& data, BOOLEAN overwrite = FALSE) {
        return thrownBy([&] { add(data, overwrite); });
    }
    size_t offsetOf(const void* data) const { return static_cast<const uint8_t*>(data) - ring_->Base; }

    // The records oldest first, walked with gscbDataGet and gscbDataGetNext.
    std::deque<std::string> records() const {
        std::deque<std::string> out;
        uint32_t length = 0;
        for (void* d = gscbDataGet(ring_, &length); d; d = gscbDataGetNext(ring_, d, &length)) {
            out.emplace_back(static_cast<const char*>(d), length);
            if (out.size() > static_cast<size_t>(ring_->BufferSize)) break;  // a walk gone round in circles
        }
        return out;
    }

    __gscbBuffer ring_ = nullptr;
};

TEST_F(Ring, SixteenBytesTakeTenAndOverwriteMakesRoomForFour) {
    make(16);
    add("0123456789");
    EXPECT_EQ(gscbUsedSpaceGet(ring_), 11);
    EXPECT_EQ(addFails("abcd"), kNoRoom);
    EXPECT_EQ(records(), std::deque<std::string>{"0123456789"});

    add("abcd", TRUE);
    EXPECT_EQ(records(), std::deque<std::string>{"abcd"});
    // The end had only 5 bytes: the record went to Base behind a wrap marker.
    uint32_t length = 0;
    EXPECT_EQ(offsetOf(gscbDataGet(ring_, &length)), 1u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(gscbAllocSizeGet(ring_), 16);
}

// Free space split by the wrap is not room for a record that needs it in
// one piece: callers ask gscbRecordFits, not the free space.
TEST_F(Ring, SplitFreeSpaceIsNotRoomForALargerRecord) {
    make(100);
    for (int i = 0; i < 10; ++i) add(std::string(8, char('a' + i)));
    gscbDataRelease(ring_);
    ASSERT_GE(gscbFreeSpaceGet(ring_), 13);
    EXPECT_FALSE(gscbRecordFits(ring_, 12));
    EXPECT_EQ(addFails(std::string(12, 'x')), kNoRoom);
    EXPECT_TRUE(gscbRecordFits(ring_, 8));
    EXPECT_FALSE(gscbRecordFits(ring_, 0));
    EXPECT_FALSE(gscbRecordFits(ring_, 256));
    add(std::string(8, 'y'));
}

TEST_F(Ring, WalkAndReleaseFollowTheWrapMarker) {
    make(16);
    add("AAAAA");  // 0..5
    add("BBBBB");  // 6..11
    gscbDataRelease(ring_);
    add("CCC");  // 4 bytes left before End are too few: marker at 12, record at Base
    EXPECT_EQ(ring_->Base[12], 0);
    EXPECT_EQ(records(), (std::deque<std::string>{"BBBBB", "CCC"}));
    // From Tail (6) round to Head (4); the bytes behind the marker count as used.
    EXPECT_EQ(gscbUsedSpaceGet(ring_), 14);
    EXPECT_EQ(gscbFreeSpaceGet(ring_), 2);

    gscbDataRelease(ring_);
    EXPECT_EQ(ring_->Tail, ring_->Base);
    EXPECT_EQ(records(), std::deque<std::string>{"CCC"});
    gscbDataRelease(ring_);
    EXPECT_EQ(gscbDataGet(ring_, nullptr), nullptr);
    EXPECT_EQ(gscbUsedSpaceGet(ring_), 0);
    EXPECT_EQ(thrownBy([&] { gscbDataRelease(ring_); }), kEmpty);
}

TEST_F(Ring, AnEmptiedRingRestartsAtBaseWhenTheEndIsTooShort) {
    make(16);
    add("123456789");
    gscbDataRelease(ring_);
    EXPECT_EQ(ring_->Head, ring_->Tail);
    EXPECT_EQ(offsetOf(ring_->Head), 10u);  // emptied where it was

    add("abcdefgh");  // 9 bytes: not before End (6), but before Tail (10)
    EXPECT_EQ(ring_->Tail, ring_->Base);
    EXPECT_EQ(records(), std::deque<std::string>{"abcdefgh"});
}

// Head and Tail rest at 8: neither piece holds 11 bytes, the empty ring does.
TEST_F(Ring, AnEmptyRingTakesAnyRecordSmallerThanItself) {
    for (BOOLEAN overwrite : {FALSE, TRUE}) {
        SCOPED_TRACE(overwrite);
        gscbFree(ring_);
        make(16);
        add("1234567");
        gscbDataRelease(ring_);
        add("0123456789", overwrite);
        EXPECT_EQ(records(), std::deque<std::string>{"0123456789"});
    }
}

TEST_F(Ring, RecordsThatCanNeverFitAreRefusedAndCostNothing) {
    make(16);
    add("keep");
    struct Case {
        std::string data;
        BOOLEAN overwrite;
    };
    const Case cases[] = {
        {std::string(15, 'x'), FALSE},   // 16 bytes with its length: the whole ring
        {std::string(15, 'x'), TRUE},
        {std::string(), FALSE},          // a length of 0 is the wrap marker
        {std::string(), TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(addFails(c.data, c.overwrite), kNoRoom);
        EXPECT_EQ(records(), std::deque<std::string>{"keep"});
    }
    gscbFree(ring_);
    make(1000);
    EXPECT_EQ(addFails(std::string(256, 'x'), TRUE), kNoRoom);  // beyond one length byte
    add(std::string(255, 'x'));
    EXPECT_EQ(records().front().size(), 255u);

    gscbFree(ring_);
    make(16);
    add(std::string(14, 'y'));  // the largest record of a 16-byte ring
    EXPECT_EQ(records(), std::deque<std::string>{std::string(14, 'y')});
}

TEST_F(Ring, ANegativeSizeIsTheMemoryError) {
    EXPECT_EQ(thrownBy([&] { make(-1); }), kNoMemory);
    EXPECT_EQ(ring_, nullptr);
}

// Many records of random lengths round a small ring with overwrite: what
// the ring holds is always the newest records, in order, whole.
TEST_F(Ring, OverwriteKeepsTheNewestRecordsInOrder) {
    make(64);
    uint32_t seed = 12345;
    std::deque<std::string> written;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t length = 1 + piRandomNumGetWithMax(&seed, 30);
        std::string data(length, static_cast<char>('a' + i % 26));
        data[0] = static_cast<char>(i & 0x7F);
        if (piRandomNumGetWithMax(&seed, 3) == 0 && gscbDataGet(ring_, nullptr)) {
            gscbDataRelease(ring_);
            written.pop_front();
        }
        add(data, TRUE);
        written.push_back(data);
        const std::deque<std::string> held = records();
        ASSERT_FALSE(held.empty());
        ASSERT_LE(held.size(), written.size());
        while (written.size() > held.size()) written.pop_front();
        ASSERT_EQ(held, written) << "after record " << i;
        ASSERT_GE(gscbUsedSpaceGet(ring_), 0);
        ASSERT_EQ(gscbUsedSpaceGet(ring_) + gscbFreeSpaceGet(ring_), 64);
    }
}

}  // namespace
