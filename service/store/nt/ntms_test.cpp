// The NT store's path mapping, staging names, stream lists and the parts
// of a security blob.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <set>
#include <vector>

#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntms.h"
#include "service/store/sf/sfsp.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

// A mapping table of store paths (volume-rooted, or system-rooted with a
// server name) that the test keeps alive.
struct Table {
    // Holds bare pointers to the store paths that the vector below owns, so a mapping object must
    // be created while the Table is alive.
    KRpsStorepathMappingTableStruct t{};
    std::vector<KRsfStorePath> paths;
    // Paths alternate source and destination, in the order in which the mapping tries them. A
    // registry path, if given, is kept outside the pairs.
    explicit Table(std::vector<std::u16string> pairs, std::u16string registry = {}) {
        for (auto& p : pairs) {
            paths.push_back(sfspStorePathCreate(NTVolumeRooted, p.c_str(), nullptr, nullptr));
            t.StorePaths[t.NumStorePaths++] = paths.back();
        }
        if (!registry.empty()) {
            paths.push_back(sfspStorePathCreate(NTVolumeRooted, registry.c_str(), nullptr, nullptr));
            t.RegistryMapping = paths.back();
        }
    }
    // Frees each store path once. A Table must therefore not be copied, as both copies would hold
    // the same pointers.
    ~Table() {
        for (auto p : paths) sfspStorePathFree(p);
    }
};

// Code is 0 when nothing was thrown; otherwise Result and Path keep their initial values and say
// nothing about the mapping.
struct Mapped {
    BOOLEAN Result;
    std::u16string Path;
    uint32_t Code;
};

// Runs one mapping from creating the object to destroying it. A throw is turned into a code by
// thrownBy, so the destroy below is still reached.
Mapped mapThrough(const Table& table, const std::u16string& source, uint32_t bytes = 1024) {
    void* m = ntmsMappingObjectCreate(const_cast<KRpsStorepathMappingTableStruct*>(&table.t));
    // One character longer than the size passed on and filled with "#", so a missing terminator
    // would show up as extra characters in the path.
    std::u16string buffer(bytes / 2 + 1, u'#');
    Mapped out{FALSE, {}, 0};
    out.Code = thrownBy([&] {
        out.Result = ntmsPathMap(buffer.data(), bytes, source.c_str(), static_cast<ntmsMappingObject*>(m));
    });
    if (!out.Code) out.Path = buffer.c_str();
    ntmsMappingObjectDestroy(m);
    return out;
}

using NtMapping = KrBaseTest;

TEST_F(NtMapping, PairsMapInTableOrderAndRefuseWhatTheyDoNotCover) {
    const Table one({u"C:\\", u"D:\\REPLICA\\C\\"});
    // Both sources cover "C:\DATA\A.TXT"; the result under "D:\R1\" shows that table order
    // decides, not the longer source.
    const Table two({u"C:\\", u"D:\\R1\\", u"C:\\DATA\\", u"D:\\R2\\"});
    // Given without a closing backslash, which creating the mapping object adds: the results start
    // with "D:\HIVES\".
    const Table registry({}, u"D:\\HIVES");
    const Table folder({u"C:\\PROT\\", u"C:\\REPLICA\\"});
    // The bytes field is the buffer size handed to the mapping. The expected
    // "D:\REPLICA\C\DATA\A.TXT" has 23 characters, so 2 * 23 bytes fail and 2 * 24 are just
    // enough.
    struct Case {
        const Table* table;
        std::u16string source;
        uint32_t bytes;
        Mapped expected;
    } cases[] = {
        {&one, u"C:\\DATA\\A.TXT", 1024, {TRUE, u"D:\\REPLICA\\C\\DATA\\A.TXT", 0}},
        {&one, u"c:\\DATA\\A.TXT", 1024, {TRUE, u"D:\\REPLICA\\C\\DATA\\A.TXT", 0}},
        {&two, u"C:\\DATA\\A.TXT", 1024, {TRUE, u"D:\\R1\\DATA\\A.TXT", 0}},
        // The mapped folder itself is the replica's root folder; a longer
        // name that only begins alike is not covered.
        {&folder, u"C:\\PROT", 1024, {TRUE, u"C:\\REPLICA", 0}},
        {&folder, u"C:\\PROT\\A", 1024, {TRUE, u"C:\\REPLICA\\A", 0}},
        {&folder, u"C:\\PROTX", 1024, {FALSE, {}, ntmsErrorPathCreate}},
        {&folder, u"C:\\", 1024, {FALSE, {}, ntmsErrorPathCreate}},
        // Exactly the characters of the result: no room for the terminator.
        {&one, u"C:\\DATA\\A.TXT", 2 * 23, {FALSE, {}, ntmsErrorBufferTooSmall}},
        {&one, u"C:\\DATA\\A.TXT", 2 * 24, {TRUE, u"D:\\REPLICA\\C\\DATA\\A.TXT", 0}},
        {&one, u"E:\\DATA\\A.TXT", 1024, {FALSE, {}, ntmsErrorPathCreate}},
        {&one, u"C:\\DATA\\..\\X", 1024, {FALSE, {}, ntmsErrorPathCreate}},
        {&one, u"C:\\DATA\\.\\X", 1024, {FALSE, {}, ntmsErrorPathCreate}},
        {&registry, u"C:\\WINNT\\$KRRegistryBackup$\\SYSTEM.SAV", 1024, {TRUE, u"D:\\HIVES\\WINNT\\SYST", 0}},
        {&registry, u"C:\\WINNT\\SYSTEM32\\CONFIG\\SAM", 1024, {TRUE, u"D:\\HIVES\\WINNT\\SYSTEM32\\CONFIG\\SAM", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kr::toOs(c.source));
        const Mapped got = mapThrough(*c.table, c.source, c.bytes);
        EXPECT_EQ(got.Code, c.expected.Code);
        // After an expected throw only the code is compared, since there is no path to look at.
        if (!c.expected.Code) {
            EXPECT_EQ(got.Result, c.expected.Result);
            EXPECT_EQ(kr::toOs(got.Path), kr::toOs(c.expected.Path));
        }
    }
}

TEST_F(NtMapping, WithoutAMappingObjectThePathIsCopied) {
    char16_t buffer[64];
    EXPECT_EQ(ntmsPathMap(buffer, sizeof buffer, u"C:\\A\\B.TXT", nullptr), FALSE);
    EXPECT_EQ(std::u16string(buffer), u"C:\\A\\B.TXT");
    // 20 bytes hold 10 characters, and "C:\A\B.TXT" needs 11 with its terminator. The size is
    // checked on the plain copy too.
    EXPECT_EQ(thrownBy([&] { ntmsPathMapIf(buffer, 20, u"C:\\A\\B.TXT", TRUE, nullptr); }), ntmsErrorBufferTooSmall);
}

TEST_F(NtMapping, StagingNamesCountUpOnTheReceivingVolume) {
    // The counter belongs to the process, so without the reset the numbers expected below would
    // depend on the tests run before.
    ntmsStagingCounterReset();
    char16_t buffer[128];
    // 2 characters for "C:", 1 backslash, 15 for the folder, 1 backslash and 8 hex digits make 27;
    // the terminator is not counted.
    EXPECT_EQ(ntmsStagingNameMake(buffer, sizeof buffer, u"C:\\A\\B.TXT", nullptr), 27u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\$KRStagingArea$\\00000000");
    ntmsStagingNameMake(buffer, sizeof buffer, u"C:\\A\\C.TXT", nullptr);
    EXPECT_EQ(std::u16string(buffer), u"C:\\$KRStagingArea$\\00000001");
    const Table one({u"C:\\", u"D:\\REPLICA\\C\\"});
    void* m = ntmsMappingObjectCreate(const_cast<KRpsStorepathMappingTableStruct*>(&one.t));
    ntmsStagingNameMake(buffer, sizeof buffer, u"C:\\A\\B.TXT", static_cast<ntmsMappingObject*>(m));
    // The volume changes to the destination's, but the number goes on from the two names made
    // without a mapping object.
    EXPECT_EQ(std::u16string(buffer), u"D:\\$KRStagingArea$\\00000002");
    EXPECT_EQ(thrownBy([&] { ntmsStagingNameMake(buffer, 20, u"C:\\A", static_cast<ntmsMappingObject*>(m)); }),
              ntmsErrorBufferTooSmall);
    ntmsMappingObjectDestroy(m);
}

TEST_F(NtMapping, StreamListsPutTheDefaultStreamFirst) {
    const std::string dir = root() + "/streams";
    std::filesystem::create_directories(dir);
    krtest::writeFile(dir + "/f", "12345");
    // Extended attributes stand for named streams here. Not every file system accepts them, so the
    // checks on the named ones depend on this result.
    const bool xattrs = ::setxattr((dir + "/f").c_str(), "user.one", "abc", 3, 0) == 0 &&
                        ::setxattr((dir + "/f").c_str(), "user.two", "", 0, 0) == 0;
    const std::u16string file = kr::fs::fromOs(dir + "/f");
    std::vector<_ntStreamListEntry> list;
    ASSERT_EQ(_ntFileStreamListGet(file.c_str(), FALSE, &list), 0);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].StreamName, u":");
    EXPECT_EQ(list[0].Length, 5);
    if (xattrs) {
        ASSERT_EQ(list.size(), 3u);
        // Compared as a set because the order of the named streams is left to the file system;
        // only the default stream has a fixed place.
        std::set<std::u16string> names{list[1].StreamName, list[2].StreamName};
        EXPECT_EQ(names, (std::set<std::u16string>{u":user.one", u":user.two"}));
    }
    ASSERT_EQ(_ntFileStreamListGet(kr::fs::fromOs(dir).c_str(), TRUE, &list), 0);
    // A folder has no data of its own, so its default stream is listed with length 0.
    EXPECT_EQ(list[0].Length, 0);
    // Failing native statuses are negative, so the test does not depend on which one a missing
    // file gives.
    EXPECT_LT(_ntFileStreamListGet(kr::fs::fromOs(dir + "/none").c_str(), FALSE, &list), 0);
}

TEST_F(NtMapping, SecurityBlobPartsNeverIncludeASacl) {
    // Bytes 4 to 7 hold the parts in little-endian order. 0xF sets four bits, and the highest, 8,
    // must be missing from the result.
    uint8_t blob[28] = {1, 0, 0, 0, 0xF, 0, 0, 0};
    EXPECT_EQ(ntSecurityInformationGet(blob, sizeof blob), 7u);
    blob[4] = 2;
    EXPECT_EQ(ntSecurityInformationGet(blob, sizeof blob), 2u);
    // Ten bytes are less than the blob's head, so the answer is 0 although the parts field itself
    // would fit.
    EXPECT_EQ(ntSecurityInformationGet(blob, 10), 0u);
}

TEST_F(NtMapping, StartRemovesStagingFoldersOnSecureVolumesOnly) {
    const std::string secure = root() + "/volD";
    std::filesystem::create_directories(secure + "/$KRStagingArea$/sub");
    krtest::writeFile(secure + "/$KRStagingArea$/sub/x", "x");
    // A tmpfs folder is a fixed volume without owners and ACLs: marked 1.
    std::string shm = "/dev/shm/krstage-XXXXXX";
    const bool haveShm = mkdtemp(shm.data()) != nullptr;
    if (haveShm) std::filesystem::create_directories(shm + "/$KRStagingArea$");
    // The table holds this test's volumes only: with the default C:, the
    // machine's root, the removal would take the staging folder of every
    // service running on this machine.
    std::vector<kr::fs::Volume> volumes{{u'D', secure}};
    if (haveShm) volumes.push_back({u'E', shm});
    // The volumes must be replaced before the removal runs, because it works on whatever the
    // fixed-volume table lists at that moment.
    ASSERT_TRUE(kr::fs::volumesSet(volumes));
    ntmsStagingAreasRemove();
    EXPECT_FALSE(std::filesystem::exists(secure + "/$KRStagingArea$"));
    // The removal takes the staging folder and what is in it, but the volume's own folder has to
    // stay.
    EXPECT_TRUE(std::filesystem::exists(secure));
    if (haveShm) {
        EXPECT_TRUE(std::filesystem::exists(shm + "/$KRStagingArea$"));
        // The folder was made outside the test's root, so it is deleted here explicitly.
        std::filesystem::remove_all(shm);
    }
    // Restores the volume table for the tests that follow in the same process.
    kr::fs::volumesReset();
}

}  // namespace
