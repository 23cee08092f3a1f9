// The cm\ console commands, run in one process over a scratch catalog
// with the volume map.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "service/cm/cm_test_env.h"

namespace {

namespace fs = std::filesystem;
using Args = std::map<std::u16string, cpStandInValue>;

// Runs console commands by name with an argument map, captures what they print, and checks that
// text along with the catalog records and dump files left behind. A test usually fills the scratch
// catalog first and then lists, validates, dumps or edits it, so later commands depend on what
// earlier ones in the same test stored. Bad arguments and unknown volumes are expected as printed
// messages, because the shared helper fails a test when a command lets an error escape.
class Commands : public CmTest {
protected:
    bool withHoldfast() override { return true; }
    // The capture must exist before the command starts, or its output would be missed. A thrown
    // error is recorded as a failure naming the command, but the test goes on and still gets the
    // text printed so far.
    std::string run(const char16_t* command, const Args& args) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(cmtest::thrownBy([&] { cpStandInRun(command, args); }), 0u) << kr::toOs(command);
        return capture.text();
    }
    static bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(Commands, HexDumpPrintsEightBytesALine) {
    const uint8_t bytes[10] = {0x20, 'A', 0x7E, 0x7D, 0x21, 0, 0xFF, '0', 'z', 0x0A};
    krtest::ScreenCapture capture;
    cmTestHexDump(nullptr, bytes, 10);
    cmTestHexDump(nullptr, bytes, 0);
    cmTestHexDump(nullptr, bytes, -3);
    // The screen log shows tabs as blanks to the next stop of four.
    EXPECT_EQ(capture.text(), "    20 41 7E 7D 21 00 FF 30     .A.}!..0\n    7A 0A   z.\n");
}

TEST_F(Commands, FillDirAndValidate) {
    std::string out = run(u"cm\\FillCatalog", {{u"NumberOfObjects", 50ull},
                                               {u"AddData", 1ull},
                                               {u"RootPath", u"\\\\SRV\\C:"},
                                               {u"FilesPerDir", 10ull},
                                               {u"Dirwidth", 3ull}});
    EXPECT_TRUE(has(out, "FillCatalog: Objects added")) << out;
    out = run(u"cm\\Dir", {{u"Path", u"\\\\SRV\\C:"}, {u"Options", 256ull}});
    // 50 objects at 10 per directory make 5 directories. The volume itself is not counted.
    EXPECT_TRUE(has(out, "Number of containers: 5\n")) << out;
    EXPECT_TRUE(has(out, "Number of Files: 50\n")) << out;
    EXPECT_TRUE(has(out, "Number of objects without instance marks: 0\n")) << out;
    // Options 0 lists just what lies directly under the volume: two of the five directories and no
    // files, where 256 went through the whole tree. The lower-case server and volume names must
    // still find the same volume.
    out = run(u"cm\\Dir", {{u"Path", u"\\\\srv\\c:"}, {u"Options", 0ull}});
    EXPECT_TRUE(has(out, "Number of containers: 2\n")) << out;
    EXPECT_TRUE(has(out, "Number of Files: 0\n")) << out;
    // A SearchFor text, a cancel, an unknown volume.
    out = run(u"cm\\Dir", {{u"Path", u"\\\\SRV\\C:"}, {u"Options", 256ull}, {u"SearchFor", u"d10\\d20"}});
    // The search text matches part of a path, here one directory, so its 10 files are counted out
    // of the 50.
    EXPECT_TRUE(has(out, "Number of Files: 10\n")) << out;
    out = run(u"cm\\Dir", {{u"Path", u"\\\\SRV\\C:"}, {u"Options", 256ull}, {u"CancelAfter", 5ull}});
    // The command catches the cancellation itself and reports how far it got, so nothing reaches
    // the helper as an error.
    EXPECT_TRUE(has(out, "cmErrorOperationCanceled Caught!")) << out;
    EXPECT_TRUE(has(out, "Scanned 5 Objects")) << out;
    out = run(u"cm\\Dir", {{u"Path", u"\\\\SRV\\Q:"}});
    EXPECT_TRUE(has(out, "VMOP threw: System volume name not correct? \\\\SRV\\Q:")) << out;
    // A failed volume lookup must end the listing before any totals are printed.
    EXPECT_FALSE(has(out, "Number of")) << out;

    out = run(u"cm\\ValidateObjectDS", {{u"CatalogNumber", 1ull}});
    EXPECT_TRUE(has(out, "Starting Catalog 1 Validation...")) << out;
    EXPECT_TRUE(has(out, "Number of Corrupt Record = 0\n")) << out;
    EXPECT_TRUE(has(out, "Number of records without Instance Marks = 0\n")) << out;
    // Catalog number 0 with range 0 covers more than one catalog: both 0 and 1 must be announced.
    out = run(u"cm\\ValidateObjectDS", {{u"CatalogNumber", 0ull}, {u"Range", 0ull}});
    EXPECT_TRUE(has(out, "Starting Catalog 0 Validation...")) << out;
    EXPECT_TRUE(has(out, "Starting Catalog 1 Validation...")) << out;
    EXPECT_FALSE(has(out, "Number of Corrupt Record = 1")) << out;
    out = run(u"cm\\ValidateObjectDS", {{u"CatalogNumber", 9ull}});
    // The catalog number appears in the name padded to four digits, 9 becoming 0009. A catalog
    // that cannot be opened is reported in the output and not thrown.
    EXPECT_TRUE(has(out, "***ERROR*** Could not open Catalog CatOb0009")) << out;
}

TEST_F(Commands, CaseMakesTwoCatalogs) {
    run(u"cm\\FillCatalog", {{u"NumberOfObjects", 3ull}, {u"AddData", 1ull}, {u"RootPath", u"\\\\SRV\\E:\\Ab"}});
    run(u"cm\\FillCatalog", {{u"NumberOfObjects", 3ull}, {u"AddData", 1ull}, {u"RootPath", u"\\\\SRV\\E:\\ab"}});
    const std::string out = run(u"cm\\Dir", {{u"Path", u"\\\\SRV\\E:"}, {u"Options", 0ull}});
    EXPECT_TRUE(has(out, "Number of containers: 2\n")) << out;
    // Directories differing only in case share one volume entry but are kept in two catalogs, so
    // the map lists both numbers. The listing above has to combine both catalogs to reach two
    // containers.
    EXPECT_NE(run(u"vm\\VolumeMapDump", {}).find("EDrive00001  CatID:{1, 2}"), std::string::npos);
}

TEST_F(Commands, DirStructCreateAndItsArguments) {
    std::string out = run(u"cm\\DirStructCreate", {{u"RootPath", u"\\\\SRV\\D:"},
                                                   {u"DirWidth", 2ull},
                                                   {u"DirDepth", 3ull},
                                                   {u"ObjPerDir", 4ull},
                                                   {u"ObjPerStatus", 0xFFFFFFFFull},
                                                   {u"AddData", 1ull},
                                                   {u"StandardNames", 1ull}});
    // Width 2 and depth 3 give 2 x 3 = 6 directories, not the 2 + 4 + 8 of a full tree. With 4
    // objects in each, that makes 24 files.
    EXPECT_TRUE(has(out, "Created 6 Directories\n")) << out;
    EXPECT_TRUE(has(out, "Created 24 Files\n")) << out;
    out = run(u"cm\\Dir", {{u"Path", u"\\\\SRV\\D:"}, {u"Options", 256ull}});
    EXPECT_TRUE(has(out, "Number of containers: 6\n")) << out;
    EXPECT_TRUE(has(out, "Number of Files: 24\n")) << out;
    // ObjPerStatus 0 reports at the end only.
    out = run(u"cm\\DirStructCreate", {{u"RootPath", u"\\\\SRV\\D:"}, {u"DirWidth", 1ull}, {u"DirDepth", 1ull},
                                       {u"ObjPerDir", 2ull}, {u"ObjPerStatus", 0ull}, {u"AddData", 0ull},
                                       {u"StandardNames", 1ull}});
    EXPECT_TRUE(has(out, "Created 1 Directories\n")) << out;
    EXPECT_FALSE(has(out, "Objects per second")) << out;
    out = run(u"cm\\DirStructCreate", {{u"RootPath", u"\\\\SRV\\D:"}, {u"DirWidth", 1ull}, {u"DirDepth", 1ull},
                                       {u"ObjPerDir", 1ull}, {u"ObjPerStatus", 1ull}, {u"AddData", 0ull},
                                       {u"StandardNames", 0ull}, {u"NameLength", 261ull}});
    // 261 is one past the upper limit. The whole output is compared, so the refusal must be the
    // sole text, with no creation report after it.
    EXPECT_EQ(out, "NameLength must be between 1 and 260\n");
    out = run(u"cm\\DirStructCreate", {{u"RootPath", u"\\\\SRV\\D:"}, {u"DirWidth", 1ull}, {u"DirDepth", 1ull},
                                       {u"ObjPerDir", 1ull}, {u"ObjPerStatus", 1ull}, {u"AddData", 0ull},
                                       {u"StandardNames", 0ull}});
    EXPECT_EQ(out, "When not using StandardNames you must supply a NameLenth parameter\n");
}

TEST_F(Commands, ReadDSObjectAndSetInstanceTime) {
    run(u"cm\\FillCatalog", {{u"NumberOfObjects", 2ull}, {u"RootPath", u"\\\\SRV\\C:"}});
    std::string out = run(u"cm\\ReadDSObject", {{u"CatalogNumber", 1ull}, {u"RecordNumber", 1ull}, {u"Range", 0ull}});
    EXPECT_TRUE(has(out, "ReadDSObject: Total number of Records = ")) << out;
    // Range 0 prints the record total without listing any record.
    EXPECT_FALSE(has(out, "Record: ")) << out;
    out = run(u"cm\\ReadDSObject", {{u"CatalogNumber", 1ull}, {u"RecordNumber", 1ull}, {u"Range", 10ull}});
    EXPECT_TRUE(has(out, "Record: 1 Path: Holdfast\\SRV\\CDrive00001 Parent ID = 0, ")) << out;
    EXPECT_TRUE(has(out, "Instance Data type 1, VM type OnlineTape; size = 16\n")) << out;
    EXPECT_TRUE(has(out, "Persistent Data type 3, size 100\n")) << out;
    EXPECT_TRUE(has(out, "Instance Mark 0x")) << out;
    EXPECT_TRUE(has(out, "File  (T: 2)")) << out;
    // The instance of record 3 (the first directory) moves to a later time.
    const __cmCatalogID d0 = get(u"D0", cmIDGetTypeExistingObject, {1, 2});
    __cmObjectHandle o = cmObjectOpen(h_, d0.CatalogNumber, d0.RecordNumber, FALSE);
    cmInstanceStamp s = cmStampLatest;
    BOOLEAN c, d;
    // The select replaces cmStampLatest in s with the instance's real stamp, which the command
    // below needs to find that instance.
    cmObjectInstanceSelect(o, &s, TRUE, &c, &d);
    cmObjectClose(o);
    run(u"cm\\SetInstanceTime", {{u"CatalogNumber", 1ull}, {u"RecordNumber", uint64_t(d0.RecordNumber)},
                                 {u"Time", uint64_t(s)}, {u"NewTime", uint64_t(s + 5)}});
    o = cmObjectOpen(h_, d0.CatalogNumber, d0.RecordNumber, FALSE);
    cmInstanceStamp t = cmStampLatest;
    cmObjectInstanceSelect(o, &t, TRUE, &c, &d);
    cmObjectClose(o);
    // The latest instance is selected again through a fresh handle. If s was 1000, t must now be
    // 1005; an unchanged record would give 1000 again.
    EXPECT_EQ(t, s + 5);
}

TEST_F(Commands, CatalogDumpWritesItsTwoFiles) {
    run(u"cm\\FillCatalog", {{u"NumberOfObjects", 4ull}, {u"RootPath", u"\\\\SRV\\C:"}});
    const std::string base = root() + "/dump";
    std::string out = run(u"cm\\CatalogDump", {{u"Dumpfile", kr::u16(base)}});
    EXPECT_EQ(out, "") << out;
    // A file that cannot be opened reads as an empty string, so the header checks below fail
    // instead of the helper.
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string data = read(base + ".Data"), paths = read(base + ".Path");
    // Searching backwards from position 0 can match just at the start, so this tests that the file
    // begins with the header.
    EXPECT_EQ(data.rfind("Catalog;Record;Time;Directory;Deleted;Size;Cache;Online;Offsite\n", 0), 0u) << data;
    EXPECT_EQ(paths.rfind("Catalog;Record;Path;\n", 0), 0u) << paths;
    // Every object has a path line, the server container too (it has no
    // instance, and no data line).
    EXPECT_TRUE(has(paths, ";\\\\SRV\n")) << paths;
    EXPECT_TRUE(has(paths, "1;2;\\\\SRV\\CDrive00001\n")) << paths;
    EXPECT_TRUE(has(paths, "\\\\SRV\\CDrive00001\\D0\\3\n")) << paths;
    // One header, the server and the volume, one directory and four files: 8 lines. The data file
    // has 7, since the server is left out there.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), '\n'), 1 + 2 + 1 + 4) << paths;
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1 + 1 + 1 + 4);
    // The size is the 32-bit value at bytes 48-51 of the properties (0xAA
    // filled by the test data); the instance's cache location has flags
    // (the time) and is not shown, its tape location is 0xEE filled.
    EXPECT_TRUE(has(data, ";F;N;-1431655766;0x0;61166;0;\n")) << data;
    struct stat st {};
    ASSERT_EQ(stat((base + ".Data").c_str(), &st), 0);
    // The mask keeps the permission bits alone: the owner may read and write, and group and others
    // get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Refusals.
    EXPECT_EQ(run(u"cm\\CatalogDump", {{u"Dumpfile", kr::u16(base)}, {u"Path", u"SRV"}}),
              "Path must be system rooted: SRV\n");
    const std::u16string longName = kr::u16(root() + "/" + std::string(250, 'n'));
    EXPECT_TRUE(has(run(u"cm\\CatalogDump", {{u"Dumpfile", longName}}), "Dumpfile too long"));
    // A path below a server dumps only that server's objects.
    run(u"cm\\FillCatalog", {{u"NumberOfObjects", 2ull}, {u"RootPath", u"\\\\OTHER\\C:"}});
    // This reuses the earlier file names, so the old content must be replaced and not appended to,
    // or the \\SRV lines would still be found. The server name is matched without regard to case.
    run(u"cm\\CatalogDump", {{u"Dumpfile", kr::u16(base)}, {u"Path", u"\\\\other"}});
    const std::string other = read(base + ".Path");
    EXPECT_TRUE(has(other, "\\\\OTHER\\CDrive")) << other;
    EXPECT_FALSE(has(other, "\\\\SRV")) << other;
}

// Each data line shows its instance's own locations: the newest
// instance's tape copy too, while the open segment (the object's current
// data) holds a cache location.
TEST_F(Commands, CatalogDumpShowsTheLocationsOfEachInstance) {
    const __cmCatalogID f = get(u"taped", cmIDGetTypeCreateObject);
    // Builds a 16-byte location: the type in byte 0, the slot in bytes 4 to 7, the tape number in
    // bytes 12 and 13, and zeros elsewhere. Just the low byte of the type is stored, which is
    // enough for the 2 and 3 used here.
    auto location = [](uint16_t type, uint32_t slot, uint16_t tape) {
        std::vector<uint8_t> b(16);
        b[0] = uint8_t(type);
        std::memcpy(b.data() + 4, &slot, 4);
        std::memcpy(b.data() + 12, &tape, 2);
        return b;
    };
    const std::vector<uint8_t> older = location(3, 0, 7), newer = location(3, 0, 9), cache = location(2, 0x42, 0);
    auto add = [&](cmInstanceStamp stamp, const std::vector<uint8_t>& bytes) {
        // No count is passed with the list, so the empty last item marks its end. The item points
        // into the caller's vector, which must stay alive during the call.
        const cmObjectDataItem items[] = {{cmObjectDataTypeVmStorageLocation, uint32_t(bytes.size()),
                                           const_cast<uint8_t*>(bytes.data())},
                                          {}};
        const cmObjectDataItem none[] = {{}};
        cmObjectInstanceAdd(h_, f.CatalogNumber, f.RecordNumber, stamp, FALSE, none, items, FALSE);
    };
    add(100, older);
    add(200, newer);
    // This puts the cache location in the current data after the two stamped instances, so a dump
    // that took the newest instance's location from there would miss tape 9.
    add(cmStampLatest, cache);
    const std::string base = root() + "/dump";
    run(u"cm\\CatalogDump", {{u"Dumpfile", kr::u16(base)}});
    std::ifstream in(base + ".Data");
    std::stringstream data;
    data << in.rdbuf();
    const std::string id = std::to_string(f.CatalogNumber) + ";" + std::to_string(f.RecordNumber) + ";";
    // The two lines are searched as one string, so they must be adjacent with the newest first:
    // stamp 200 with tape 9, then stamp 100 with tape 7. The cache column stays 0x0 in both, so
    // slot 0x42 must not leak into either line.
    EXPECT_TRUE(has(data.str(), id + "200;F;N;0;0x0;9;0;\n" + id + "100;F;N;0;0x0;7;0;\n")) << data.str();
}

}  // namespace
