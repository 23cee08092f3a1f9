// The type dictionary: built-in types, sorting and lookup by name and kind.
#include "base/cp/tsxr.h"

#include <gtest/gtest.h>

#include "base/cp/cptest_support.h"

namespace {

// The dictionary is shared by the whole process, so it is installed before each test and reset
// afterwards, and no test depends on what an earlier one left.
class Dictionary : public ::testing::Test {
protected:
    void SetUp() override { cptest::installDictionary(); }
    void TearDown() override { tsxrReset(); }
};

// Results are compared by address, so a case passes only with the exact entry expected. The three
// spellings of void show that case is ignored.
TEST_F(Dictionary, LookupByNameAndKind) {
    struct Case {
        const char16_t* name;
        uint32_t kind;
        const __tsxrEntry* expected;
    } cases[] = {
        {u"VOID", tsxrKindAny, tsxrBase_void},
        {u"void", tsxrKindAny, tsxrBase_void},
        {u"Void", tsxrKindAny, tsxrBase_void},
        {u"unsignedlong", tsxrKindAny, tsxrBase_unsignedlong},
        {u"uint16", tsxrKindAny, tsxrBase_UINT16},
        // A struct's tag needs the qualifier; the bare name finds the typedef.
        {u"cpTestRecord", tsxrTypeStruct, cptest::recordEntryData},
        {u"cpTestRecord", tsxrKindAny, cptest::recordTypedefEntry},
        {u"cpTestInner", tsxrKindAny, nullptr},
        {u"cpTestInner", tsxrTypeStruct, cptest::innerEntry},
        {u"cpTestInner", tsxrTypeUnion, nullptr},
        {u"cpTestColour", tsxrTypeEnum, cptest::colourEntry},
        {u"cpTestHandle", tsxrKindAny, cptest::handleEntry},
        {u"__cptestword", tsxrKindAny, cptest::underEntry},
        // Only member records reach anonymous types.
        {u"__000210(LoadType)", tsxrKindAny, nullptr},
        {u"NoSuchType", tsxrKindAny, nullptr},
        {u"", tsxrKindAny, nullptr},
    };
    // An EXPECT keeps the loop going after a failure, so the message has to say which case it was.
    for (const auto& c : cases)
        EXPECT_EQ(tsxrLookup(c.name, c.kind), c.expected) << cptest::narrow(c.name) << " kind " << c.kind;
}

TEST_F(Dictionary, SortedUnderscoreNamesComeFirst) {
    uint32_t n = tsxrCount();
    uint32_t library = 0;
    tsxrGeneratedHeads(&library);
    // The generated part is counted at run time, so adding headers to the generator's list does
    // not break this sum. Changing either fixed set does.
    ASSERT_EQ(n, 22u + 7u + library);
    // Once a plain name has been seen, no underscore name may follow. Only this grouping is
    // checked, not the order inside each group. It is not plain character order, where '_' comes
    // after the capital letters.
    bool plainSeen = false;
    for (uint32_t i = 0; i < n; ++i) {
        const __tsxrEntry* e = tsxrAt(i);
        bool underscore = e->Name[0] == u'_';
        EXPECT_FALSE(plainSeen && underscore) << cptest::narrow(e->Name) << " after a plain name";
        plainSeen = plainSeen || !underscore;
    }
    // One name from each group: `unsigned__int64` has underscores but does not begin with one, so
    // it sorts among the plain names.
    EXPECT_NE(tsxrLookup(u"__int64"), nullptr);
    EXPECT_NE(tsxrLookup(u"unsigned__int64"), nullptr);
}

TEST_F(Dictionary, BuiltinSizesComeFromTheBuild) {
    EXPECT_EQ(tsxrBase_VOIDP[0].Size, sizeof(void*));
    EXPECT_EQ(tsxrBase_CHARPZ[0].Size, sizeof(char16_t*));
    EXPECT_EQ(tsxrBase_CHARZ[0].Size, sizeof(char16_t));
    EXPECT_EQ(tsxrBase_long[0].Size, 4u);  // the system's long is 32-bit
    EXPECT_EQ(tsxrBuiltin(tsxrTypeUINT64), tsxrBase_UINT64);
    // A structure is no built-in type, so its code has no entry to return.
    EXPECT_EQ(tsxrBuiltin(tsxrTypeStruct), nullptr);
}

TEST_F(Dictionary, MembersAreFoundThroughTypedefs) {
    const __tsxrEntry* def = tsxrDefinitionOf(cptest::handleEntry);
    ASSERT_EQ(def, cptest::recordEntryData);
    // Written in lower case: member lookup ignores case as type lookup does.
    const __tsxrEntry* m = tsxrMemberFind(def, u"grid");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Offset, offsetof(cptest::Record, Grid));
    EXPECT_NE(tsxrMemberFind(def, u"In"), nullptr);  // a struct held by value
    // The definition's own head carries this name, and it must not be taken for a member.
    EXPECT_EQ(tsxrMemberFind(def, u"cpTestRecord"), nullptr);
}

}  // namespace
