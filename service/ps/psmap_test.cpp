// Drive mappings: the checks of a proposed buffer, conflicts with other
// pairs and their report, storing with the destination folders, and the
// store path mapping tables built from them.
#include <gtest/gtest.h>

#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>

#include "service/ps/ps_test_fixture.h"

using pstest::Mappings;

namespace {

class DriveMappings : public PolicyServicesTest {};

std::string text(std::u16string_view s) { return kr::toOs(s); }

// The error an operation throws, with the text field attached to it.
struct Outcome {
    // A code of 0 means that nothing was thrown, and field then stays empty.
    uint32_t code = 0;
    std::u16string field;
};
Outcome outcomeOf(const std::function<void()>& f, KRgseaFieldID id) {
    Outcome o;
    // The attached text is read in the handler together with the code, so both belong to the same
    // error.
    TRY {
        f();
    } CATCH {
        o.code = CATCH_CODE;
        o.field = krtest::attachedText(id);
    } END
    return o;
}

}  // namespace

TEST_F(DriveMappings, AProposedBufferIsCheckedBeforeAnythingIsStored) {
    const uint32_t pair = pairMake(u"SRC");
    // A volume whose file system keeps no owners and ACLs: tmpfs.
    std::string shm = "/dev/shm/krps-" + std::to_string(::getpid());
    std::filesystem::create_directories(shm);
    struct statfs fs {};
    // The last volume case needs a file system of this kind, so where /dev/shm is something else
    // that case is left out and the others still run.
    const bool tmpfs = ::statfs(shm.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
    ASSERT_TRUE(kr::fs::volumeSet(u'X', shm));

    // A code of 0 marks a buffer that must be accepted. The path name is the text attached to a
    // refusal, and it is empty where the error concerns the buffer as a whole or an entry without
    // a usable path.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t code;
        std::u16string pathName;
    };
    // The cases run in order on one pair, so an accepted buffer replaces the one before it. The
    // smallest valid buffer is 4 bytes of time and 28 offsets of 4 bytes, 4 + 112 = 116, which is
    // why 115 is refused. The overlap check ignores the case of the drive letter and the kind of
    // slash, but compares folder names exactly: m:\data holds M:/data/sub, while M:\data and
    // M:\DATA are two folders.
    std::vector<Case> cases = {
        {"115 bytes", std::vector<uint8_t>(115, 0), psErrorMappingsFormat, u""},
        {"116 bytes, no entry", Mappings().bytes(), 0, u""},
        {"overlap inside", Mappings().letter(u'C', u"m:\\data").letter(u'D', u"M:/data/sub").bytes(),
         psErrorMappingsOverlap, u"m:\\data"},
        {"a longer name is no overlap", Mappings().letter(u'C', u"M:\\data").letter(u'D', u"M:\\database").bytes(), 0,
         u""},
        {"names differ in case", Mappings().letter(u'C', u"M:\\data").letter(u'D', u"M:\\DATA").bytes(), 0, u""},
        {"a full stop at the end", Mappings().letter(u'C', u"M:\\dest.").bytes(), psErrorMappingFullStop,
         u"M:\\dest."},
        {"a \"..\" component", Mappings().letter(u'C', u"M:\\a\\..\\b").bytes(), psErrorMappingsFormat,
         u"M:\\a\\..\\b"},
        {"a \".\" component", Mappings().letter(u'C', u"M:\\a\\.\\b").bytes(), psErrorMappingsFormat, u"M:\\a\\.\\b"},
        {"an empty component", Mappings().letter(u'C', u"M:\\a\\\\b").bytes(), psErrorMappingsFormat, u"M:\\a\\\\b"},
        {"no drive letter", Mappings().letter(u'C', u"data").bytes(), psErrorMappingsFormat, u""},
        {"a volume with no folder", Mappings().letter(u'C', u"Q:\\data").bytes(), psErrorMappingVolume, u"Q:"},
    };
    // The path is given with a small x and the error names X:, so the attached volume is in
    // capitals whatever the caller wrote.
    if (tmpfs) cases.push_back({"a volume that reads 1", Mappings().letter(u'C', u"x:\\data").bytes(),
                                psErrorMappingVolume, u"X:"});
    // An offset beyond the buffer, and a string without its terminator.
    std::vector<uint8_t> outside = Mappings().bytes();
    // Entry C has index 2, so its offset lies at byte 4 + 4 * 2 = 12. The buffer is 116 bytes long
    // and 500 points past its end.
    kr::le::put32(&outside[4 + 4 * 2], 500);
    cases.push_back({"an offset beyond the buffer", outside, psErrorMappingsFormat, u""});
    std::vector<uint8_t> open = Mappings().letter(u'C', u"M:\\x").bytes();
    // The string of C is the last thing in the buffer, so dropping two bytes takes away just its
    // UTF-16 terminator. A reader that looked for the end without a limit would run out of the
    // buffer.
    open.resize(open.size() - 2);
    cases.push_back({"no terminator", open, psErrorMappingsFormat, u""});

    for (const Case& c : cases) {
        const Outcome o = outcomeOf([&] { psPPDriveMappingsSet(u"admin", pair, uint32_t(c.bytes.size()), c.bytes.data()); },
                                    KRgseaPathName);
        EXPECT_EQ(o.code, c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(text(o.field), text(c.pathName)) << c.what;
        }
        // An accepted buffer must come back with the length it was given, which shows that it was
        // stored and not merely passed by the checks.
        if (c.code == 0) {
            uint8_t stored[512];
            uint32_t length = 0;
            psPPDriveMappingsGet(pair, sizeof stored, &length, stored);
            EXPECT_EQ(length, c.bytes.size()) << c.what;
        }
    }
    std::filesystem::remove_all(shm);
}

TEST_F(DriveMappings, SetCreatesTheFoldersAndKeepsWhoChangedThem) {
    const uint32_t pair = pairMake(u"SRC");
    std::filesystem::create_directories(onM("exists"));
    std::ofstream(onM("file")) << "x";
    // Calls recorded so far are dropped, because the comparison below expects the one notice of
    // the set and nothing else.
    calls();
    // Neither new nor new\deep exists yet, so both levels have to be made. The folder of D exists
    // already, and its closing backslash is no error.
    mappingsSet(pair, Mappings().letter(u'C', u"M:\\new\\deep").letter(u'D', u"M:\\exists\\").time(0), u"a");
    EXPECT_TRUE(std::filesystem::is_directory(onM("new/deep")));
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmNotifyPPVolumeMappingsChange " + std::to_string(pair)}));
    EXPECT_NE(screenText().find("Modified Drive Mappings for PP 2, name='SRC'\n"), std::string::npos);

    // A destination that is a file is refused and the stored ones stay.
    EXPECT_EQ(thrownBy([&] { mappingsSet(pair, Mappings().letter(u'C', u"M:\\file"), u"b"); }),
              psErrorMappingNotFolder);
    uint8_t stored[512];
    uint32_t length = 0;
    psPPDriveMappingsGet(pair, sizeof stored, &length, stored);
    // The first 4 bytes hold the time of the last change. A caller sends it back with the next
    // write, and that is how the service can tell a write based on an older read.
    const int32_t time = int32_t(kr::le::get32(stored));
    EXPECT_EQ(ps::mappingEntry(stored, length, 2), u"M:\\new\\deep");

    // Another user's write based on what was read: no overwrite logged; a
    // write based on an older read: the change of 'a' is overwritten.
    mappingsSet(pair, Mappings().letter(u'C', u"M:\\new").time(time), u"b");
    EXPECT_EQ(screenText().find("Overwriting changes"), std::string::npos);
    // One less than the time read is older than b's write even if that write fell in the same
    // clock tick. The message names b, whose mappings are the stored ones at this moment.
    mappingsSet(pair, Mappings().letter(u'C', u"M:\\new").time(time - 1), u"c");
    EXPECT_NE(screenText().find("Overwriting changes made by User 'b'\n"), std::string::npos);

    // The caller's buffer must hold them.
    psPPDriveMappingsGet(pair, sizeof stored, &length, stored);
    // The error carries the size that would have been enough, so a caller can retry with it. It
    // must equal the length returned by the successful call before.
    uint32_t needed = 0;
    TRY {
        psPPDriveMappingsGet(pair, 10, &length, stored);
    } CATCH {
        needed = krtest::attachedNumber<uint32_t>(KRgseaUINT32);
    } END
    EXPECT_EQ(needed, length);

    psPPMappingsDelete(pair);
    EXPECT_EQ(thrownBy([&] { psPPMappingsDelete(pair); }), psErrorNoMappings);
    EXPECT_EQ(thrownBy([&] { psPPDriveMappingsGet(pair, sizeof stored, &length, stored); }), psErrorNoMappings);
    // No pair has the id 99. An unknown pair and a known pair without mappings give different
    // errors.
    EXPECT_EQ(thrownBy([&] { psPPDriveMappingsGet(99, sizeof stored, &length, stored); }), psErrorPPNotFound);
}

TEST_F(DriveMappings, MappingsOfTwoPairsNeverOverlapAndTheCheckNamesTheOtherPair) {
    const uint32_t a = pairMake(u"ALPHA"), b = pairMake(u"BETA");
    mappingsSet(a, Mappings().letter(u'C', u"M:\\shared").letter(u'E', u"M:\\alpha"));
    // C lies below a folder of ALPHA and conflicts, D is free, and E differs from ALPHA's folder
    // in case alone, which makes it another folder.
    const std::vector<uint8_t> proposed =
        Mappings().letter(u'C', u"M:\\shared\\sub").letter(u'D', u"M:\\beta").letter(u'E', u"M:\\ALPHA\\x").bytes();
    const Outcome o = outcomeOf(
        [&] { psPPDriveMappingsSet(u"admin", b, uint32_t(proposed.size()), proposed.data()); }, KRgseaServerName);
    EXPECT_EQ(o.code, psErrorMappingsConflict);
    EXPECT_EQ(text(o.field), "ALPHA");

    // The check reports instead: ALPHA at entry C only (names compare
    // exactly, so ALPHA\x is no folder of alpha).
    std::vector<uint8_t> report(300, 0xEE);
    psPPDriveMappingsCheck(b, uint32_t(proposed.size()), proposed.data(), uint32_t(report.size()), report.data());
    const uint32_t at = kr::le::get32(&report[4 + 4 * 2]);
    // The report has the layout of a mappings buffer, with its total size in the first 4 bytes.
    // One name follows the 116 bytes: ALPHA and its terminator are 6 units of 2 bytes, 128 in
    // total.
    EXPECT_EQ(kr::le::get32(report.data()), 116u + 2 * 6);
    EXPECT_EQ(at, 116u);
    for (uint32_t i = 0; i < 28; ++i)
        if (i != 2) {
            EXPECT_EQ(kr::le::get32(&report[4 + 4 * i]), 0u) << i;
        }
    EXPECT_EQ(ps::mappingEntry(report.data(), uint32_t(report.size()), 2), u"ALPHA");
    // 100 bytes do not even hold the offsets, and 120 hold them but not the 12 bytes of the name.
    for (uint32_t size : {100u, 120u})
        EXPECT_EQ(thrownBy([&] {
                      psPPDriveMappingsCheck(b, uint32_t(proposed.size()), proposed.data(), size, report.data());
                  }),
                  psErrorReportSize)
            << size;
    // A pair's own stored mappings are no conflict for it; a new pair's
    // are checked against every pair.
    mappingsSet(a, Mappings().letter(u'C', u"M:\\shared\\deeper"));
    KRpsPlatformPairStruct added{};
    ps::fieldSet(added.PSName, u"GAMMA");
    const std::vector<uint8_t> overlapping = Mappings().letter(u'F', u"M:\\shared").bytes();
    EXPECT_EQ(thrownBy([&] { psPPAdd(u"admin", &added, uint32_t(overlapping.size()), overlapping.data()); }),
              psErrorMappingsConflict);
}

TEST_F(DriveMappings, TheStorePathTablesMapEachSourceVolumeAndTheRegistry) {
    const std::u16string h = ps::hostName();
    const uint32_t pair = pairMake(u"SRC");
    // Entry 27 is no drive letter and must add nothing to the table.
    mappingsSet(pair, Mappings().letter(u'C', u"M:\\c").letter(u'E', u"M:/e/").set(27, u"M:\\spare"));
    KRpsStorepathMappingTable t = psPPStorepathMappingTableBuild(pair, FALSE);
    // Paths come in twos, the source volume and then its destination on this host, so two letters
    // make four. Slashes in the destination become backslashes, and it ends in one.
    ASSERT_EQ(t->NumStorePaths, 4u);
    auto name = [](const KRsfStorePathStruct* p) { return text(std::u16string(p->Name)); };
    EXPECT_EQ(name(t->StorePaths[0]), "\\\\SRC\\C:\\");
    EXPECT_EQ(name(t->StorePaths[1]), "\\\\" + text(h) + "\\M:\\c\\");
    EXPECT_EQ(name(t->StorePaths[2]), "\\\\SRC\\E:\\");
    EXPECT_EQ(name(t->StorePaths[3]), "\\\\" + text(h) + "\\M:\\e\\");
    EXPECT_EQ(t->StorePaths[0]->Type, uint32_t{NTSystemRooted});
    EXPECT_EQ(t->RegistryMapping, nullptr);
    KRpsStorepathMappingTable copy = psPPStorepathMappingTableCopy(t);
    ASSERT_EQ(copy->NumStorePaths, 4u);
    // The copy has path structures of its own, so each table is freed separately.
    EXPECT_NE(copy->StorePaths[3], t->StorePaths[3]);
    EXPECT_EQ(name(copy->StorePaths[3]), name(t->StorePaths[3]));
    psPPStorepathMappingTableFree(copy);
    psPPStorepathMappingTableFree(t);

    // A pair that maps only its registry has no volume table.
    const uint32_t registry = pairMake(u"REGONLY");
    mappingsSet(registry, Mappings().set(psMappingRegistryEntry, u"M:\\reg"));
    // If the build should succeed against expectation, the table is freed at once instead of
    // leaking.
    EXPECT_EQ(thrownBy([&] { psPPStorepathMappingTableFree(psPPStorepathMappingTableBuild(registry, FALSE)); }),
              psErrorNoMappings);
    t = psPPStorepathMappingTableBuild(registry, TRUE);
    ASSERT_NE(t->RegistryMapping, nullptr);
    EXPECT_EQ(name(t->RegistryMapping), "\\\\" + text(h) + "\\M:\\reg\\");
    EXPECT_EQ(t->NumStorePaths, 0u);
    psPPStorepathMappingTableFree(t);
    // Asking for the registry is no error for a pair that does not map it; the pointer is just
    // null.
    t = psPPStorepathMappingTableBuild(pair, TRUE);
    EXPECT_EQ(t->RegistryMapping, nullptr);
    psPPStorepathMappingTableFree(t);
    EXPECT_EQ(thrownBy([&] { psPPStorepathMappingTableBuild(pairMake(u"NONE"), FALSE); }), psErrorNoMappings);
}

// A damaged mappings package in the dataset is reported and read as none,
// never beyond its end.
TEST_F(DriveMappings, ADamagedStoredPackageCountsAsNoMappings) {
    const uint32_t damaged = pairMake(u"DAMAGED"), other = pairMake(u"OTHER");
    mappingsSet(damaged, Mappings().letter(u'C', u"M:\\d"));
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"PltfrmPr", TRUE, 512);
    uint32_t id = damaged;
    dsdmRecordLocateByKey(h, 0, &id);
    dsdmTransactionBegin(FALSE, h);
    auto* m = static_cast<uint8_t*>(ps::packageFind(h, dsdmPackagePPMappings));
    // The offset is close to the 32-bit limit, so a bounds check that adds 256 or more to it in 32
    // bits would wrap around and pass.
    kr::le::put32(m + 524 + 4 + 4 * 2, 0xFFFFFF00);  // entry C far beyond the package
    // The record is released before the service is called, since the next set has to read the
    // mappings of the other pairs.
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
    // The same folder would conflict if the damaged mappings still counted.
    mappingsSet(other, Mappings().letter(u'C', u"M:\\d"));
    EXPECT_EQ(thrownBy([&] { psPPStorepathMappingTableBuild(damaged, FALSE); }), psErrorNoMappings);
    EXPECT_NE(screenText().find("are damaged and are ignored"), std::string::npos);
}
