// The store front: store tables, find result comparison, entry time
// stamps, the "Store Front" settings and the volume table from the
// registry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/krle.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/im/im.h"
#include "service/store/sf/sf.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

// Checks the store front against hand-built inputs: store tables, find results, journal entry
// views and a registry written by the tests themselves. The fixture supplies the environment and a
// helper that writes one entry of the volume table; each test then calls the sf function directly
// and compares its result or the code it threw. The store tables and the volume mapping outlive a
// single call, so a test that replaces a table puts it back, and the teardown resets the mapping.
class StoreFront : public KrBaseTest {
protected:
    void TearDown() override {
        // The mapping is reached through free functions, so without this reset a drive mapped by
        // one test would still apply in the next.
        kr::fs::volumesReset();
        KrBaseTest::TearDown();
    }
    void volume(const std::u16string& name, kr::reg::Value value) {
        kr::reg::Hive(kr::reg::Root::LocalMachine)
            .setValue(std::u16string(imRootKeyNameGet()) + u"\\Volumes", name, value, true);
    }
};

TEST_F(StoreFront, TablesByTag) {
    EXPECT_NE(sfStoreTableGet(sfNTFileStore), nullptr);
    EXPECT_NE(sfStoreTableGet(sfHXFileStore), sfStoreTableGet(sfNTFileStore));
    // 0 and 3 lie just outside the two valid tags, 1 and 2, so both ends of the range check are
    // covered.
    for (uint32_t tag : {0u, 3u}) EXPECT_EQ(thrownBy([&] { sfStoreTableGet(tag); }), sfErrorStoreTag) << tag;
    // The store-common memory fills slots 0 and 1; the other slots wait
    // for their modules.
    sfStoreTable nt = sfStoreTableGet(sfNTFileStore);
    EXPECT_NE(nt->PolicyMemInit, nullptr);
    EXPECT_NE(nt->PolicyMemDeinit, nullptr);
    EXPECT_EQ(nt->DirectoryCreate, nullptr);
    EXPECT_EQ(nt->FindOpen, nullptr);
    // A test's table in place of a tag's.
    sfStoreTableStruct mine{};
    // The call returns the table that was in place. As `mine` lives on this stack, the null set
    // below has to bring that table back before the test ends.
    sfStoreTable own = sfStoreTableSet(sfHXFileStore, &mine);
    EXPECT_EQ(sfStoreTableGet(sfHXFileStore), &mine);
    sfStoreTableSet(sfHXFileStore, nullptr);
    EXPECT_EQ(sfStoreTableGet(sfHXFileStore), own);
}

TEST_F(StoreFront, FindResultsCompare) {
    struct Case {
        const char* what;
        bool directory;
        // Lambdas without captures convert to a plain function pointer, so each row carries its
        // own one-field change.
        void (*change)(sfFindResults&);
        BOOLEAN changeTime;
        BOOLEAN same;
    } cases[] = {
        {"directory, other write time", true, [](sfFindResults& r) { r.LastWriteTime.dwLowDateTime++; }, TRUE, TRUE},
        {"file, other write time", false, [](sfFindResults& r) { r.LastWriteTime.dwLowDateTime++; }, TRUE, FALSE},
        {"file, other size", false, [](sfFindResults& r) { r.Size++; }, TRUE, FALSE},
        {"file, change time 0 on one side", false, [](sfFindResults& r) { r.ChangeTime = {}; }, TRUE, TRUE},
        {"file, other change time", false, [](sfFindResults& r) { r.ChangeTime.dwHighDateTime++; }, TRUE, FALSE},
        {"file, other change time not asked", false, [](sfFindResults& r) { r.ChangeTime.dwHighDateTime++; }, FALSE, TRUE},
        {"archive bit", false, [](sfFindResults& r) { r.Attributes ^= 0x20; }, TRUE, TRUE},
        {"read-only bit", false, [](sfFindResults& r) { r.Attributes ^= 0x1; }, TRUE, FALSE},
        {"open for writing", false, [](sfFindResults& r) { r.Flags ^= sfFindOpenForWrite; }, TRUE, FALSE},
        {"container flag", false, [](sfFindResults& r) { r.Flags ^= sfFindContainer; }, TRUE, TRUE},
        {"checksum, valid", false, [](sfFindResults& r) { r.SecInfoChecksum++; }, TRUE, FALSE},
    };
    // Both sides start equal and only b is changed, so the result depends on that one field. The
    // base attributes are 0x10 for a directory and 0x80 for a file; the archive row, for example,
    // compares 0x80 with 0xA0 and still expects equality.
    for (const Case& c : cases) {
        sfFindResults a{};
        a.Attributes = c.directory ? 0x10 : 0x80;
        a.LastWriteTime = {100, 2};
        a.ChangeTime = {200, 3};
        a.Size = 10;
        a.Flags = sfFindChecksumValid;
        a.SecInfoChecksum = 5;
        sfFindResults b = a;
        c.change(b);
        krtest::ScreenCapture capture;
        EXPECT_EQ(sfFindResultsCompare(&a, &b, c.changeTime, nullptr), c.same) << c.what;
    }
    // The first difference is written to the screen given.
    sfFindResults a{}, b{};
    // The attributes are 0x80 and 0x81, yet the expected log line shows 0 and 1: bit 0x80 is
    // masked out before the values are compared and printed.
    a.Attributes = 0x80;
    b.Attributes = 0x81;
    __piciScreenHandle screen = piciScreenCreate(u"compare");
    piciLogStart(screen, u"compare.log", FALSE);
    EXPECT_FALSE(sfFindResultsCompare(&a, &b, TRUE, screen));
    // The log is stopped before the file is read back, so that the search below sees the finished
    // text.
    piciLogStop(screen);
    piciScreenDestroy(screen);
    std::ifstream in(root() + "/log/compare.log");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("sfFindResultsCompare: Attributes different (       0:       1)"), std::string::npos) << text;
    // 56 bytes of head plus 2 for each of 5 characters gives 66, checked at compile time.
    static_assert(sfFindResultsSize(5) == 66);
}

TEST_F(StoreFront, EntryTimeStamps) {
    std::vector<uint8_t> bytes(600, 0);
    // Each stamp holds 0x1000 plus its own offset, so a result names the place it was read from:
    // 0x1018 came from offset 24, 0x1020 from offset 32.
    for (uint32_t at : {16u, 24u, 32u, 552u}) kr::le::put64(bytes.data() + at, 0x1000 + at);
    struct Case {
        uint32_t type, size;
        BOOLEAN ok;
        uint64_t stamp;
    } cases[] = {{jmEntryTypeSkip, 8, TRUE, 0},          {jmEntryTypeHeader, 568, TRUE, 0x1000 + 552},
                 {jmEntryTypeNTDynamic, 64, TRUE, 0x1018}, {jmEntryTypeNTSync, 40, TRUE, 0x1018},
                 {jmEntryTypeTrailer, 40, TRUE, 0x1020},   {jmEntryTypeDynamicOpenFileTable, 60, TRUE, 0x1010},
                 {jmEntryTypeTransactionMarker, 24, TRUE, 0x1010}, {jmEntryTypeDeleteRequest, 40, TRUE, 0x1010},
                 {11, 24, FALSE, 77},                      {jmEntryTypeTrailer, 36, FALSE, 77}};
    for (const Case& c : cases) {
        jmEntryView v{0, c.type, c.size, bytes.data()};
        // 77 marks an output that was not written. The Skip row succeeds and must overwrite it
        // with 0, while the two failing rows must leave it alone; the 36-byte trailer fails
        // because its stamp at offset 32 would end at byte 40.
        uint64_t stamp = 77;
        EXPECT_EQ(sfEntryTimeStampGet(&v, &stamp), c.ok) << c.type;
        EXPECT_EQ(stamp, c.stamp) << c.type;
    }
}

TEST_F(StoreFront, SettingsAndVolumes) {
    sfInitialize();
    // The test writes no settings first, so these are the values that sfInitialize leaves when it
    // finds none.
    EXPECT_EQ(sfGlobals.MaxStreamRegionDescriptorArraySize, 0x10000u);
    EXPECT_EQ(sfGlobals.RegionSizeMultiple, 0x1000u);
    EXPECT_EQ(sfGlobals.MinimumRegionSize, 0x1000u);
    EXPECT_EQ(sfGlobals.DefaultStreamCount, 4u);
    EXPECT_NE(piciScreenGet(u"Store Common (Dynamic)"), nullptr);
    EXPECT_NE(piciScreenGet(u"Store Common (Sync)"), nullptr);
    sfDeinitialize();
    // Before a table is loaded, drive C maps to the root of the host file system.
    EXPECT_EQ(kr::fs::toOs(u"C:\\x"), "/x");

    // The value name is lower case but the lookup below uses "D:", so loading must fold the drive
    // letter.
    volume(u"d", kr::reg::Value::sz(kr::u16(root() + "/replica")));
    volume(u"C", kr::reg::Value::sz(u"/srv"));
    sfVolumesLoad();
    EXPECT_EQ(kr::fs::toOs(u"D:\\a"), root() + "/replica/a");
    EXPECT_EQ(kr::fs::toOs(u"C:\\x"), "/srv/x");

    // One row for each rejected form: a name of two letters, a name that is a digit, a path that
    // is not absolute, and a value that is not a string.
    struct Bad {
        const char16_t* name;
        kr::reg::Value value;
    } bad[] = {{u"DD", kr::reg::Value::sz(u"/x")}, {u"1", kr::reg::Value::sz(u"/x")},
               {u"E", kr::reg::Value::sz(u"relative")}, {u"F", kr::reg::Value::dword(1)}};
    for (const Bad& b : bad) {
        // The key is dropped in each round; otherwise a bad value from an earlier row would still
        // be there and could be the one reported.
        kr::reg::Hive(kr::reg::Root::LocalMachine).deleteKey(std::u16string(imRootKeyNameGet()) + u"\\Volumes", true);
        volume(b.name, b.value);
        // Zero remains if nothing is thrown, so a load that wrongly succeeds fails the comparison
        // below.
        uint32_t code = 0;
        std::u16string key, value;
        TRY {
            sfVolumesLoad();
        } CATCH {
            code = CATCH_CODE;
            key = krtest::attachedText(KRgseaRegistryKey);
            value = krtest::attachedText(KRgseaRegistryValue);
        } END
        EXPECT_EQ(code, sfErrorVolumes) << kr::toOs(b.name);
        EXPECT_TRUE(key.ends_with(u"\\Volumes")) << kr::toOs(key);
        EXPECT_EQ(value, b.name);
    }
}

}  // namespace
