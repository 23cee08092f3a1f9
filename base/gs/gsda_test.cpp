/*
 * Checks the record arrays through their public calls and, for sizes and settings, by reading the
 * header fields directly. Most tests store uint32_t values, so that a whole array can be compared
 * with a plain vector. Arrays come from the fixture's make, which keeps each handle until TearDown
 * destroys it. Refusals are caught by thrownBy and turned into a code and a record number, while
 * an assertion is looked for in the event log.
 */
#include "base/gs/gsda.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr uint32_t kBadRecordType = 0x90010C05;
constexpr uint32_t kBadRecordNumber = 0x90010C06;

struct Thrown {
    uint32_t code = 0;
    // A filler unlike the record numbers used in these tests, so a missing attachment cannot pass
    // for a match.
    uint32_t recordNumber = 0xDEADBEEF;  // as attached, when it was
};

// Runs f and returns what it threw as a value; a code of 0 means that it returned normally. The
// attachment is read inside the CATCH block, while the exception is still the current one.
template <class F>
Thrown thrownBy(F f) {
    Thrown t;
    TRY {
        f();
    } CATCH {
        t.code = CATCH_CODE;
        t.recordNumber = krtest::attachedNumber(KRgseaRecordNumber, t.recordNumber);
    } END
    return t;
}

class Arrays : public KrBaseTest {
protected:
    void TearDown() override {
        for (__gsdaArrayHandle a : arrays_) gsdaArrayDestroy(a);
        KrBaseTest::TearDown();
    }
    // When gsdaArrayCreate throws, push_back is never reached, so a refused array leaves nothing
    // for TearDown to destroy.
    __gsdaArrayHandle make(uint32_t initial, uint32_t increment, uint32_t size = sizeof(uint32_t),
                           gsdaRecordType type = gsdaGeneric) {
        arrays_.push_back(gsdaArrayCreate(size, initial, increment, type));
        return arrays_.back();
    }
    static void append(__gsdaArrayHandle a, uint32_t value) { gsdaRecordAdd(a, gsdaAppend, &value); }
    // Reads each record as a uint32_t, so it suits only arrays made with the default record size.
    static std::vector<uint32_t> values(__gsdaArrayHandle a) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < gsdaRecordCountGet(a); ++i)
            out.push_back(*static_cast<uint32_t*>(gsdaRecordPointerGet(a, i)));
        return out;
    }
    // Gives an empty string when the log cannot be opened.
    std::string eventLog() const {
        std::ifstream in(root() + "/log/EventLog.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<__gsdaArrayHandle> arrays_;
};

// 4 is the first value past the enumeration and 0xFFFFFFFF the last that fits. The enumeration has
// a fixed underlying type, so both casts are well defined.
TEST_F(Arrays, RecordTypesOutsideTheEnumerationAreRefused) {
    EXPECT_EQ(thrownBy([&] { make(1, 1, 4, static_cast<gsdaRecordType>(4)); }).code, kBadRecordType);
    EXPECT_EQ(thrownBy([&] { make(1, 1, 4, static_cast<gsdaRecordType>(0xFFFFFFFF)); }).code, kBadRecordType);
    for (gsdaRecordType type : {gsdaGeneric, gsdaMessageBuffer, gsdaQCacheIndex, gsdaQCachePageList})
        EXPECT_EQ(make(1, 1, 4, type)->RecordType, type);
}

TEST_F(Arrays, AddPlacesTheRecordBeforeTheNumber) {
    struct Case {
        uint32_t number;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {gsdaAppend, {1, 2, 3, 9}},
        {3, {1, 2, 3, 9}},  // the count appends
        {0, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // Two records at the start and steps of one: the third append already has to grow the
        // storage, and so does the insertion of 9, which therefore meets a full array in each
        // case.
        __gsdaArrayHandle a = make(2, 1);
        for (uint32_t v : {1, 2, 3}) append(a, v);
        const uint32_t nine = 9;
        void* slot = gsdaRecordAdd(a, c.number, &nine);
        EXPECT_EQ(*static_cast<uint32_t*>(slot), 9u);
        EXPECT_EQ(values(a), c.expected);
    }
}

// With three records, 3 is still a valid number for add, where it appends, so add is first refused
// at 4, while delete and pointer are refused at 3. 0xFFFFFFFE is the largest number that is not
// gsdaAppend.
TEST_F(Arrays, NumbersOutOfRangeAreRefusedWithTheNumber) {
    __gsdaArrayHandle a = make(4, 4);
    for (uint32_t v : {1, 2, 3}) append(a, v);
    const uint32_t one = 1;
    const struct {
        const char* what;
        std::function<void()> call;
        uint32_t number;
    } cases[] = {
        {"add beyond the count", [&] { gsdaRecordAdd(a, 4, &one); }, 4},
        {"delete at the count", [&] { gsdaRecordDelete(a, 3); }, 3},
        {"pointer at the count", [&] { gsdaRecordPointerGet(a, 3); }, 3},
        {"pointer far out", [&] { gsdaRecordPointerGet(a, 0xFFFFFFFE); }, 0xFFFFFFFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Thrown t = thrownBy(c.call);
        EXPECT_EQ(t.code, kBadRecordNumber);
        EXPECT_EQ(t.recordNumber, c.number);
        // A refused call must leave both the records and the storage as they were.
        EXPECT_EQ(values(a), (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(a->AllocatedRecords, 4u);
    }
}

TEST_F(Arrays, GrowsAndShrinksInIncrementsNeverBelowTheStart) {
    __gsdaArrayHandle a = make(10, 5);
    for (uint32_t v = 0; v < 10; ++v) append(a, v);
    EXPECT_EQ(a->AllocatedRecords, 10u);
    append(a, 10);
    EXPECT_EQ(a->AllocatedRecords, 15u);

    // 15 > count + 10 first holds at 4 records.
    for (uint32_t count = 10; count > 4; --count) {
        // Eleven records are stored when the loop starts, so its last delete leaves 5, and 15 > 5
        // + 10 is still false.
        gsdaRecordDelete(a, 0);
        EXPECT_EQ(a->AllocatedRecords, 15u) << count;
    }
    gsdaRecordDelete(a, 0);
    EXPECT_EQ(a->AllocatedRecords, 10u);
    // Deleting from the front seven times removed 0 to 6.
    EXPECT_EQ(values(a), (std::vector<uint32_t>{7, 8, 9, 10}));
    while (gsdaRecordCountGet(a)) gsdaRecordDelete(a, 0);
    EXPECT_EQ(a->AllocatedRecords, 10u);
}

TEST_F(Arrays, AnIncrementOfZeroStillGrows) {
    __gsdaArrayHandle a = make(1, 0);
    EXPECT_EQ(a->AllocateIncrement, 1u);
    for (uint32_t v = 0; v < 5; ++v) append(a, v);
    EXPECT_EQ(values(a), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// From {1, 2} the append gives {1, 2, 1}, and inserting record 1 at the front gives {2, 1, 2, 1}.
// If the value were read from position 1 after the shift, the front would receive 1 instead of 2.
TEST_F(Arrays, ARecordOfTheArrayItselfCanBeAddedWhileItGrows) {
    __gsdaArrayHandle a = make(2, 1);
    append(a, 1);
    append(a, 2);
    gsdaRecordAdd(a, gsdaAppend, gsdaRecordPointerGet(a, 0));  // storage moves
    gsdaRecordAdd(a, 0, gsdaRecordPointerGet(a, 1));           // records move under it
    EXPECT_EQ(values(a), (std::vector<uint32_t>{2, 1, 2, 1}));
}

TEST_F(Arrays, ConcatenateGrowsByWholeIncrements) {
    __gsdaArrayHandle target = make(10, 5);
    __gsdaArrayHandle source = make(3, 2);
    for (uint32_t v = 0; v < 10; ++v) append(target, v);
    for (uint32_t v = 100; v < 103; ++v) append(source, v);
    // 10 + 3 records need 13 places, which one increment of 5 covers: 15.
    gsdaArrayConcatenate(target, source);
    EXPECT_EQ(target->AllocatedRecords, 15u);
    EXPECT_EQ(gsdaRecordCountGet(target), 13u);
    EXPECT_EQ(values(target).back(), 102u);
    EXPECT_EQ(values(source), (std::vector<uint32_t>{100, 101, 102}));

    // Joined to itself, the array needs 26 places and grows from 15 by three increments to 30.
    // Record 13 is the first of the second half, hence a copy of record 0.
    gsdaArrayConcatenate(target, target);
    EXPECT_EQ(gsdaRecordCountGet(target), 26u);
    EXPECT_EQ(target->AllocatedRecords, 30u);
    EXPECT_EQ(values(target)[13], 0u);
}

TEST_F(Arrays, ConcatenateOfAnotherRecordSizeIsAnAssertionAndCopiesNothing) {
    __gsdaArrayHandle target = make(2, 2);
    __gsdaArrayHandle wide = make(2, 2, 64);
    append(target, 7);
    gsdaRecordAdd(wide, gsdaAppend, std::string(64, 'w').data());
    // The call returns instead of throwing, so the refusal shows only in the unchanged target and
    // in the log.
    gsdaArrayConcatenate(target, wide);
    EXPECT_EQ(values(target), std::vector<uint32_t>{7});
    EXPECT_NE(eventLog().find("Assertion"), std::string::npos);
}

TEST_F(Arrays, CopyTakesTheSourceAndKeepsOrTrimsTheStorage) {
    struct Case {
        const char* what;
        uint32_t targetInitial;
        uint32_t sourceRecords;
        uint32_t expectedAllocated;
    };
    // The source starts at 4 and grows by 5, so 12 records take it through 9 to 14, while 3
    // records leave it at 4.
    const Case cases[] = {
        {"a smaller target takes the source's size", 2, 12, 14},
        {"a larger target keeps its storage", 40, 3, 40},
        {"a target far beyond a grown source shrinks", 40, 12, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        __gsdaArrayHandle source = make(4, 5);
        for (uint32_t v = 0; v < c.sourceRecords; ++v) append(source, v);
        __gsdaArrayHandle target = make(c.targetInitial, 1);
        append(target, 99);
        gsdaArrayCopy(target, source);
        EXPECT_EQ(values(target), values(source));
        EXPECT_EQ(target->AllocatedRecords, c.expectedAllocated);
        // The growth settings come from the source too, replacing the target's own start and its
        // increment of 1.
        EXPECT_EQ(target->AllocateInitial, 4u);
        EXPECT_EQ(target->AllocateIncrement, 5u);
    }
}

// The target has room for 8 records but only 32 bytes, while the source's 4 records take 256.
// Comparing record counts alone would find the storage large enough; reading back record 3 checks
// the last 64 of those bytes.
TEST_F(Arrays, CopyOfAnotherRecordSizeStaysInsideTheStorage) {
    __gsdaArrayHandle target = make(8, 1, 4);
    __gsdaArrayHandle source = make(4, 1, 64);
    const std::string record(64, 's');
    for (int i = 0; i < 4; ++i) gsdaRecordAdd(source, gsdaAppend, record.data());
    gsdaArrayCopy(target, source);
    EXPECT_EQ(target->RecordSize, 64u);
    EXPECT_EQ(target->AllocatedRecords, 4u);
    EXPECT_EQ(std::string(static_cast<char*>(gsdaRecordPointerGet(target, 3)), 64), record);
}

}  // namespace
