// The stores' native file interface: native names, the options the
// wrappers add, the by-path calls and their last error, the log names and
// the path walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/store/sc/ssscnt.h"
#include "tests/support/volume.h"

namespace {

using namespace kr::nt;

// Adds nothing to KrVolumeTest; it gives these tests their suite name.
class NativeWrappers : public KrVolumeTest {};

// The numbers sit on the edges of each table: 27 and 28 around the last function, 253 to 255
// around the two extra names, 0, 1, 43 and 44 around the classes.
TEST_F(NativeWrappers, NamesOfFunctionsAndClasses) {
    struct Irp {
        uint32_t major;
        const char16_t* name;
    } irps[] = {{0, u"Create"}, {6, u"Set Info"}, {18, u"Cleanup"}, {27, u"PNP Power"}, {28, u"Invalid IRP function code"},
                {253, u"Invalid IRP function code"}, {254, u"Rename Helper"}, {255, u"Close Times"}};
    for (const Irp& i : irps) EXPECT_EQ(std::u16string(ssscIrpNameGet(i.major)), i.name) << i.major;
    struct Class {
        uint32_t cls;
        const char16_t* name;
    } classes[] = {{0, u"Bogus Setinfo Class"}, {1, u"FileDirectoryInformation"}, {10, u"FileRenameInformation"},
                   {22, u"FileStreamInformation"}, {43, u"FileMaximumInformation"}, {44, u"Bogus Setinfo Class"}};
    for (const Class& c : classes) EXPECT_EQ(std::u16string(ssscSetInfoClassNameGet(c.cls)), c.name) << c.cls;
}

TEST_F(NativeWrappers, NativePathsAndByPathCalls) {
    const char16_t* path = u"T:\\dir\\f.txt";
    // The path has 12 characters, so the native name has 24.
    EXPECT_EQ(ssscNativePathMake(path).size(), std::u16string(path).size() + 12);
    EXPECT_EQ(ssscNativePathMake(path), u"\\DosDevices\\T:\\dir\\f.txt");

    ssscFileHandle d = nullptr;
    ssscIoStatus io;
    // The folder comes first because its handle is the root for the relative calls below.
    ASSERT_EQ(ssscNtCreateFile(&d, 0x80000000, u"T:\\dir", &io, 0, 7, FILE_CREATE, FILE_DIRECTORY_FILE), 0);
    ssscFileHandle f = nullptr;
    ASSERT_EQ(ssscNtCreateFileRelative(&f, GENERIC_WRITE, u"f.txt", d, &io, 0, 7, FILE_CREATE, 0), 0);
    EXPECT_EQ(io.Information, FILE_CREATED);
    EXPECT_EQ(ssscNtWriteFile(f, &io, "12345", 5, 0), 0);
    KRsfPropertiesPackage p{};
    // Read while the file is open and kept in `p`, to be compared with the by-path answer after
    // the close.
    ASSERT_TRUE(ssscNtGetFileProperties(f, &p));
    EXPECT_EQ(p.DefaultStreamSize, 5);
    EXPECT_EQ(p.Attributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(p.StoreInfo, 0u);
    EXPECT_NE(p.LastWrittenTime.dwHighDateTime, 0u);
    EXPECT_EQ(ssscNtClose(f), 0);
    // FILE_OPEN_IF would create the file if the name were accepted, so this shows that a name
    // climbing out of the root is refused outright.
    EXPECT_EQ(ssscNtCreateFileRelative(&f, 0x80000000, u"..\\escape", d, &io, 0, 7, FILE_OPEN_IF, 0),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ssscNtClose(d), 0);

    uint32_t attributes = 0;
    uint64_t write = 0;
    EXPECT_TRUE(ssscNtGetFileInformation(path, &attributes, nullptr, nullptr, &write, nullptr));
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_NORMAL);
    // Joins the two halves again, the reverse of the split in ssscnt.cpp, so both routes must
    // report the same write time.
    EXPECT_EQ(write, uint64_t{p.LastWrittenTime.dwHighDateTime} << 32 | p.LastWrittenTime.dwLowDateTime);
    EXPECT_EQ(ssscNtGetFileAttributes(u"T:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(ssscNtGetFileAttributes(u"T:\\dir\\missing"), 0xFFFFFFFFu);
    // Error 2 is for a missing last component; the case below, with its folder missing too, gives
    // 3.
    EXPECT_EQ(ssscLastErrorGet(), 2u);
    EXPECT_EQ(lastErrno(), ENOENT);
    EXPECT_EQ(ssscNtGetFileAttributes(u"T:\\nowhere\\missing"), 0xFFFFFFFFu);
    EXPECT_EQ(ssscLastErrorGet(), 3u);

    uint8_t blob[256];
    uint32_t needed = 0;
    ASSERT_TRUE(ssscNtGetFileSecurity(path, 4, blob, sizeof blob, &needed));
    // Writes back exactly what was read, with the length the query reported; the next call cuts
    // one byte off and must fail.
    EXPECT_TRUE(ssscNtSetFileSecurity(path, 4, blob, needed));
    EXPECT_FALSE(ssscNtSetFileSecurity(path, 4, blob, needed - 1));
    EXPECT_EQ(ssscLastErrorGet(), 1338u);

    __pismEvent e = nullptr;
    EXPECT_EQ(ssscNtCreateEvent(&e), 0);
    ASSERT_NE(e, nullptr);
    pismEventClose(e);
}

TEST_F(NativeWrappers, PathWalkInPlace) {
    // The doubled backslash is an empty component, which the walk must skip without losing it from
    // the path.
    std::u16string path = u"C:\\\\a\\bc\\d";
    ssscPathCursor c{path.data(), nullptr};
    std::vector<std::u16string> parts;
    while (char16_t* part = ssscPathComponentNext(&c)) parts.push_back(part);
    EXPECT_EQ(parts, (std::vector<std::u16string>{u"C:", u"a", u"bc", u"d"}));
    // Comparing up to the first terminator shows that every cut backslash was put back.
    EXPECT_EQ(std::u16string(path.c_str()), u"C:\\\\a\\bc\\d");
    EXPECT_EQ(ssscPathComponentNext(&c), nullptr);
    // While a component is out, the path ends with it.
    ssscPathCursor first{path.data(), nullptr};
    EXPECT_EQ(std::u16string(ssscPathComponentNext(&first)), u"C:");
    // The string object still has its 10 characters; only reading through c_str() stops at the
    // terminator written after "C:".
    EXPECT_EQ(std::u16string(path.c_str()), u"C:");
}

}  // namespace
