// A restore through the Holdfast store's own transfer slots and a real
// file-transfer connection on loopback: cached objects of a scratch catalog
// leave their cache files, cross the channel as restore transfers and
// arrive whole at their destinations, each with its last-written time from
// the catalog; the restore's end reaches the other side after them. The
// receiving side is first the channel's recording store, then this server's
// own restore path, which writes each object at its place with the data,
// times and mode the catalog holds.
#include "service/rm/rmhx_test_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

TEST_F(HxRestore, CachedObjectsCrossTheConnectionWholeToTheirDestinations) {
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) >> 3);
    const std::map<std::u16string, std::string> files = {
        {restored_ + u"\\Data\\a.txt", "alpha"},
        {restored_ + u"\\Data\\sub\\big.bin", big},
    };
    file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    file(u"\\\\SRV\\C:\\Data\\sub\\big.bin", big);
    ASSERT_TRUE(run());
    ffxtest::Store& s = ffxtest::store();
    ASSERT_TRUE(ffxtest::within(10000, [&] {
        std::lock_guard g(s.m);
        size_t ended = 0;
        for (const auto& r : s.received) ended += r.ended && files.count(r.destination);
        return ended == files.size();
    }));
    std::lock_guard g(s.m);
    std::map<std::u16string, std::string> arrived;
    for (const auto& r : s.received)
        if (files.count(r.destination)) arrived[r.destination] = ffxtest::unpackaged(r.bytes);
    EXPECT_EQ(arrived, files);
    EXPECT_TRUE(s.taskErrors.empty());
    // The restore's end crossed too, after its objects.
    EXPECT_EQ(s.taskCompletes, 1);
    std::lock_guard e(errorsMutex);
    EXPECT_TRUE(errors.empty());
    // Each object's last-written time from the catalog goes with it.
    EXPECT_EQ(writtenTimes, (std::map<std::u16string, uint64_t>{{restored_ + u"\\Data\\a.txt", 1234},
                                                                 {restored_ + u"\\Data\\sub\\big.bin", 1234}}));
}

class HxRestoreToFilesAt : public HxRestoreToFiles, public testing::WithParamInterface<Placement> {
protected:
    Placement placement() const override { return GetParam(); }
};

TEST_P(HxRestoreToFilesAt, CachedObjectsBecomeFilesWithTheirDataTimesAndModes) {
    const Placement& where = GetParam();
    const std::u16string from = std::u16string(u"\\\\SRV\\") + where.volume + u":\\Data\\";
    const std::string to = root() + "/restored/" + where.folder;
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) >> 3);
    struct Object {
        std::u16string path;
        std::string data;
        uint64_t written;  // last-written time
        uint32_t mode;
        const char* restored;
        bool cached = true;  // false: an empty file the store keeps no cache file for
    };
    const uint64_t day = 864000000000ull, base = kr::nt::fileTimeFromUnix(1700000000, 0);
    const std::vector<Object> objects = {
        {from + u"a.txt", "alpha", base, 0640, "a.txt"},
        {from + u"sub\\big.bin", big, base + day, 0755, where.keepsFolders ? "sub/big.bin" : "big.bin"},
        {from + u"empty", "", base + 2 * day, 0600, "empty"},
        {from + u"Grüße Ωmega.txt", "non-ASCII name", base + 3 * day, 0644, "Grüße Ωmega.txt"},
        {from + u"uncached", "", base + 4 * day, 0604, "uncached", false},
    };
    for (const Object& o : objects) {
        if (o.cached) file(o.path.c_str(), o.data);
        describe(o.path.c_str(), o.data.size(), o.written, o.mode);
    }
    // A folder of the store, with its own properties and security.
    describe((from + u"sub").c_str(), 0, base, 0750, true);
    ASSERT_TRUE(run());
    for (const Object& o : objects) {
        SCOPED_TRACE(o.restored);
        const std::string path = to + o.restored;
        ASSERT_TRUE(ffxtest::within(10000, [&] {
            struct stat st{};
            return ::lstat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == o.data.size() &&
                   kr::nt::fileTimeFromUnix(st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)) == o.written;
        }));
        EXPECT_TRUE(krtest::readFile(path) == o.data);
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, o.mode);
    }
    {
        struct stat st{};
        ASSERT_TRUE(ffxtest::within(10000, [&] {
            return ::lstat((to + "sub").c_str(), &st) == 0 && (st.st_mode & 07777) == 0750;
        })) << std::oct << st.st_mode;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // No staged leftovers and nothing reported but the restores.
    const std::string staging = root() + "/restored/$KRStagingArea$";
    EXPECT_FALSE(std::filesystem::exists(staging) && !std::filesystem::is_empty(staging));
    std::lock_guard e(errorsMutex);
    EXPECT_TRUE(errors.empty());
    // The receiving task heard of each object being restored, and nothing else.
    std::vector<uint32_t> heard = receiverErrors;
    std::sort(heard.begin(), heard.end());
    std::vector<uint32_t> expected(objects.size() + 1, kRestoring);
    expected.resize(2 * objects.size() + 1, kFileRestored);
    expected.push_back(kFolderRestored);
    EXPECT_EQ(heard, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, HxRestoreToFilesAt,
    testing::Values(Placement{"underTheirFolders", u"T:\\Restored", 0x10, u'C', "Restored/Data/", true},
                    Placement{"leavesOnly", u"T:\\Restored", 0, u'C', "Restored/", false},
                    Placement{"backWhereTheyWere", u"", 0, u'T', "Data/", true}),
    [](const testing::TestParamInfo<Placement>& i) { return std::string(i.param.what); });

}  // namespace
