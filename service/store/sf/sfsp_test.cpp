// Store paths: building, joining, appending, splitting, the volume parts,
// abbreviation, and names too long for the 16-bit length fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/store/sf/sfsp.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

// Exercises store path records: each test builds some, either from a name or empty with a given
// capacity, changes or takes them apart, and compares the resulting text, type and length.
// NameLength counts the terminator, so each length expected here is one more than the visible
// characters. A unique_ptr owns each record and returns it through sfspStorePathFree, also when an
// assertion ends a test early. Refusals are checked through thrownBy, whose result is compared
// with the expected error code. No record is shared between tests.
struct Free {
    void operator()(KRsfStorePath p) const { sfspStorePathFree(p); }
};
using Path = std::unique_ptr<KRsfStorePathStruct, Free>;

Path make(uint32_t type, const char16_t* name) { return Path(sfspStorePathCreate(type, name, nullptr, nullptr)); }
Path room(uint32_t capacity) { return Path(sfspStorePathAlloc(capacity)); }
// Copies the text up to its terminator, so a comparison looks at characters rather than pointers,
// and the result outlives a temporary record.
std::u16string name(const KRsfStorePathStruct* p) { return p->Name; }

class StorePath : public KrBaseTest {};

TEST_F(StorePath, CreateSystemRootedAndIntoAnExistingRecord) {
    Path p(sfspStorePathCreate(NTSystemRooted, u"C:\\a", u"SRV", nullptr));
    EXPECT_EQ(name(p.get()), u"\\\\SRV\\C:\\a");
    // Two backslashes, SRV, one backslash and the four characters of C:\a make 10, and the
    // terminator makes 11.
    EXPECT_EQ(p->NameLength, 11);
    EXPECT_EQ(p->MaximumLength, 11);
    // Without a name the system prefix still ends in its backslash.
    EXPECT_EQ(name(Path(sfspStorePathCreate(NTSystemRooted, nullptr, u"SRV", nullptr)).get()), u"\\\\SRV\\");

    // Capacity includes the terminator: C:\abcd needs 8 and is refused, while C:\a needs exactly 5
    // and fits.
    Path small = room(5);
    EXPECT_EQ(thrownBy([&] { sfspStorePathCreate(NTVolumeRooted, u"C:\\abcd", nullptr, small.get()); }),
              sfspErrorNameTooLong);
    EXPECT_EQ(small->NameLength, 1);  // untouched
    // Given a record, the call returns that same one. It must not be wrapped in a second Path,
    // which would free it twice.
    EXPECT_EQ(sfspStorePathCreate(NTVolumeRooted, u"C:\\a", nullptr, small.get()), small.get());
    EXPECT_EQ(name(small.get()), u"C:\\a");
    EXPECT_EQ(small->Type, uint32_t{NTVolumeRooted});
}

TEST_F(StorePath, JoinAppendAndStreams) {
    // A join leaves exactly one backslash between the parts, whether or not the base ends in one.
    // An empty base still gets it.
    struct Case {
        const char16_t* base;
        const char16_t* relative;
        const char16_t* joined;
    } joins[] = {{u"C:\\A\\", u"B", u"C:\\A\\B"}, {u"C:\\A", u"B", u"C:\\A\\B"}, {u"", u"B", u"\\B"}};
    for (const auto& c : joins) {
        Path base = make(NTVolumeRooted, c.base), out = room(20);
        sfspStorePathJoin(out.get(), base.get(), c.relative);
        EXPECT_EQ(name(out.get()), c.joined);
        // The output record was made without a type, so this one can only come from the base.
        EXPECT_EQ(out->Type, uint32_t{NTVolumeRooted});
    }
    // Unlike the join, appending to an empty name adds no backslash.
    struct Append {
        const char16_t* start;
        const char16_t* component;
        const char16_t* result;
    } appends[] = {{u"", u"x", u"x"}, {u"C:\\", u"x", u"C:\\x"}, {u"C:\\a", u"x", u"C:\\a\\x"}};
    for (const auto& c : appends) {
        Path p = room(20);
        sfspStorePathSet(p.get(), NTRelative, c.start);
        sfspStorePathAppend(p.get(), c.component);
        EXPECT_EQ(name(p.get()), c.result);
    }
    // The colon is supplied when missing and not doubled when present.
    for (const char16_t* stream : {u":s", u"s"}) {
        Path p = room(20);
        sfspStorePathSet(p.get(), NTVolumeRooted, u"C:\\f");
        sfspStreamNameAppend(p.get(), stream);
        EXPECT_EQ(name(p.get()), u"C:\\f:s");
    }
    // Appending onto itself and failing leaves the record as it was.
    Path p = room(6);
    sfspStorePathSet(p.get(), NTRelative, u"ab");
    // The result ab\cdef would need 8 with its terminator, and the record holds 6.
    EXPECT_EQ(thrownBy([&] { sfspStorePathAppend(p.get(), u"cdef"); }), sfspErrorNameTooLong);
    EXPECT_EQ(name(p.get()), u"ab");
    EXPECT_EQ(p->NameLength, 3);
}

TEST_F(StorePath, LeafParentAndVolumeParts) {
    Path p = make(NTVolumeRooted, u"C:\\dir\\leaf.txt");
    EXPECT_EQ(std::u16string(sfspLeafNameGet(p.get())), u"leaf.txt");
    // The split shortens the record in place and returns the leaf, so the parent is read from the
    // same record afterwards.
    EXPECT_EQ(std::u16string(sfspParentSplit(p.get())), u"leaf.txt");
    EXPECT_EQ(name(p.get()), u"C:\\dir");
    EXPECT_EQ(p->NameLength, 7);
    Path bare = make(NTLeafName, u"leaf");
    // With no backslash to cut at, the whole name is the leaf: the returned pointer is the start
    // of Name and the record stays whole.
    EXPECT_EQ(sfspParentSplit(bare.get()), bare->Name);
    EXPECT_EQ(name(bare.get()), u"leaf");

    Path sys(sfspStorePathCreate(NTSystemRooted, u"C:\\d", u"SRV", nullptr));
    EXPECT_EQ(std::u16string(sfspVolumePathGet(sys.get())), u"C:\\d");
    // The volume path drops the system prefix; the relative path drops the drive and colon too but
    // keeps the leading backslash.
    EXPECT_EQ(std::u16string(sfspVolumeRelativePathGet(sys.get())), u"\\d");
    Path sysOnly(sfspStorePathCreate(NTSystemRooted, nullptr, u"SRV", nullptr));
    EXPECT_EQ(sfspVolumePathGet(sysOnly.get()), nullptr);
    char16_t system[4];
    // SRV and its terminator need exactly 4, so a capacity of 3 is refused rather than cut short.
    sfspSystemNameGet(sys.get(), system, 4);
    EXPECT_EQ(std::u16string(system), u"SRV");
    EXPECT_EQ(thrownBy([&] { sfspSystemNameGet(sys.get(), system, 3); }), sfspErrorNameTooLong);

    // A root is drive, colon and backslash with nothing after them; X: alone and a lone backslash
    // do not count.
    struct Root {
        const char16_t* path;
        BOOLEAN root;
    } roots[] = {{u"X:\\", TRUE}, {u"X:\\a", FALSE}, {u"X:", FALSE}, {u"\\", FALSE}};
    for (const auto& r : roots) EXPECT_EQ(sfspIsVolumeRoot(make(NTVolumeRooted, r.path).get()), r.root) << kr::toOs(r.path);
    EXPECT_TRUE(sfspIsVolumeRoot(Path(sfspStorePathCreate(NTSystemRooted, u"X:\\", u"S", nullptr)).get()));
}

TEST_F(StorePath, CompareIsExactAndUpperStaysForItsCallers) {
    Path a = make(NTVolumeRooted, u"C:\\Data"), b = make(NTVolumeRooted, u"C:\\DATA"), c = make(NTVolumeRooted, u"C:\\Data");
    EXPECT_NE(sfspStorePathCompare(a.get(), b.get()), 0);
    EXPECT_EQ(sfspStorePathCompare(a.get(), c.get()), 0);
    EXPECT_LT(sfspStorePathCompare(make(NTVolumeRooted, u"C:\\a").get(), make(NTVolumeRooted, u"C:\\ab").get()), 0);
    // Upper changes the record in place, so it has to come after the comparisons that need the
    // mixed case.
    sfspStorePathUpper(a.get());
    EXPECT_EQ(name(a.get()), u"C:\\DATA");
}

TEST_F(StorePath, AbbreviateFitsEveryCapacity) {
    Path p = make(NTRelative, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789wxyz");
    ASSERT_EQ(p->NameLength, 41);
    char16_t out[64];
    sfspStorePathAbbreviate(p.get(), out, 20);
    // The middle gives way to three dots: 8 leading characters, 3 dots and 7 trailing ones make
    // 18, or 19 with the terminator, within the capacity of 20.
    EXPECT_EQ(std::u16string(out), u"ABCDEFGH...789wxyz");
    EXPECT_EQ(std::u16string(out).size(), 18u);
    // The 40 characters and terminator fit exactly, so nothing is shortened.
    sfspStorePathAbbreviate(p.get(), out, 41);
    EXPECT_EQ(std::u16string(out), std::u16string(p->Name));
    for (uint32_t capacity = 1; capacity < 12; ++capacity) {
        // The filler shows a write past the capacity: out[capacity] must still hold it after the
        // call.
        std::fill(std::begin(out), std::end(out), u'#');
        sfspStorePathAbbreviate(p.get(), out, capacity);
        EXPECT_LT(std::u16string(out).size(), capacity) << capacity;
        EXPECT_EQ(out[capacity], u'#') << capacity;
    }
    char16_t text[4] = u"ab";
    // The first call adds the backslash and returns the new length without terminator; the second
    // finds it there and changes nothing.
    EXPECT_EQ(sfspBackslashAppend(text, 4), 3u);
    EXPECT_EQ(sfspBackslashAppend(text, 4), 3u);
    EXPECT_EQ(std::u16string(text), u"ab\\");
    char16_t full[3] = u"ab";
    EXPECT_EQ(thrownBy([&] { sfspBackslashAppend(full, 3); }), sfspErrorNameTooLong);
}

TEST_F(StorePath, NamesBeyondTheLengthFieldThrow) {
    // With its terminator the first name has length 65535, the largest a 16-bit field holds; the
    // second would need 65536.
    std::u16string longest(65534, u'a'), tooLong(65535, u'a');
    Path ok = make(NTRelative, longest.c_str());
    EXPECT_EQ(ok->NameLength, 65535);
    EXPECT_EQ(thrownBy([&] { Path(sfspStorePathCreate(NTRelative, tooLong.c_str(), nullptr, nullptr)); }),
              sfspErrorNameTooLong);
    EXPECT_EQ(thrownBy([&] { sfspStorePathAppend(ok.get(), u"b"); }), sfspErrorNameTooLong);
    EXPECT_EQ(thrownBy([&] { sfspStorePathAlloc(65536); }), sfspErrorNameTooLong);
}

}  // namespace
