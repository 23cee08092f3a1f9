// The disk cache's slots on a scratch root: start-up, files and folders,
// paths both ways, quotas, owners, statuses and statistics, and the console
// commands; the volume's size is given by the test through the disk
// monitor's measurement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "service/dc/dc.h"
#include "service/dc/dc_internal.h"
#include "service/dc/dc_test_env.h"

namespace {

namespace fs = std::filesystem;
using krtest::thrownBy;
using Args = std::map<std::u16string, cpStandInValue>;

constexpr uint64_t kGiB = 1ull << 30;

class DiskCache : public DcTest {
protected:
    void SetUp() override {
        DcTest::SetUp();
        ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
        up_ = true;
    }
    void TearDown() override {
        if (up_) dcDeinitialize();
        DcTest::TearDown();
    }
    std::string cache() { return root() + "/cache"; }
    std::string unprotectedDir() { return root() + "/unprotected"; }
    std::string run(const char16_t* command, const Args& args = {}) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { cpStandInRun(command, args); }), 0u) << kr::toOs(command);
        return capture.text();
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    __dcCacheSlot slotPathParse(const std::u16string& text) {
        KRsfStorePath p = sfspStorePathCreate(NTVolumeRooted, text.c_str(), nullptr, nullptr);
        __dcCacheSlot slot = 0;
        const uint32_t code = thrownBy([&] { slot = dcCacheSlotFromPath(p); });
        sfspStorePathFree(p);
        return code ? 0xFFFFFFFF : slot;
    }
    bool up_ = false;
};

TEST_F(DiskCache, StartMakesTheCacheFolderAndItsSize) {
    EXPECT_TRUE(fs::exists(unprotectedDir() + "/CacheSlt.DSS"));
    EXPECT_TRUE(fs::is_directory(cache() + "/0"));
    EXPECT_EQ(modeOf(cache() + "/0"), 0700u);
    // 10 GiB less 100 MB kept free: 95 % of that, above usable less 1 GiB.
    const uint64_t usable = 10 * kGiB - 100ull * 1048576;
    EXPECT_EQ(dcCacheSizeGet(), usable * 95 / 100);
    EXPECT_TRUE(dcCacheVerifyPending());
    // A restart finds the dataset.
    dcDeinitialize();
    ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
}

// A start killed before the commit that keeps "CacheSlt" loses the dataset
// and its records but not the slot files it wrote: the next start removes
// those and says how many in one event-log entry. What is not a slot
// folder or slot file is someone else's: the start refuses and keeps it.
TEST_F(DiskCache, AStartWithoutItsSlotDatasetRemovesOnlySlotFileRemains) {
    dcDeinitialize();
    up_ = false;
    const struct {
        const char* name;
        std::vector<std::string> folders, files;
        uint32_t code;
        const char* removed;  // the count the event-log entry names, or none
    } cases[] = {
        {"empty folders", {"0", "1"}, {}, 0, nullptr},
        {"slot files", {"0", "1"}, {"0/3.9", "1/17.5", "1/17.6"}, 0, "3"},
        {"a stray file", {"0"}, {"0/3.9", "stray"}, dcErrorCacheNotEmpty, nullptr},
        {"a foreign file in a slot folder", {"1"}, {"1/notes.txt"}, dcErrorCacheNotEmpty, nullptr},
        {"an index past a folder's files", {"1"}, {"1/4000.5"}, dcErrorCacheNotEmpty, nullptr},
        {"a folder that is no slot folder", {"photos"}, {"photos/1.2"}, dcErrorCacheNotEmpty, nullptr},
    };
    const std::string log = kr::evl::logFilePath();
    auto entries = [&] {
        std::vector<std::string> found;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("0x4000290C") != std::string::npos) found.push_back(line);
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        fs::remove_all(cache());
        fs::remove(unprotectedDir() + "/CacheSlt.DSS");
        for (const std::string& f : c.folders) fs::create_directories(cache() + "/" + f);
        for (const std::string& f : c.files) std::ofstream(cache() + "/" + f) << "x";
        start();
        const std::size_t before = entries().size();
        ASSERT_EQ(thrownBy([] { dcInitialize(); }), c.code);
        if (c.code == 0) dcDeinitialize();
        for (const std::string& f : c.files) EXPECT_EQ(fs::exists(cache() + "/" + f), c.code != 0) << f;
        for (const std::string& f : c.folders) EXPECT_TRUE(fs::is_directory(cache() + "/" + f)) << f;
        EXPECT_EQ(fs::exists(unprotectedDir() + "/CacheSlt.DSS"), c.code == 0);
        const std::vector<std::string> after = entries();
        ASSERT_EQ(after.size(), before + (c.removed ? 1 : 0));
        if (c.removed) {
            EXPECT_NE(after.back().find(std::string("removed ") + c.removed + " slot files"), std::string::npos)
                << after.back();
        }
    }
}

TEST_F(DiskCache, ACachePathOutsideTheVolumeTableStillStarts) {
    dcDeinitialize();
    up_ = false;
    const std::string elsewhere = root() + "/volume-c";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(kr::fs::volumeSet(u'C', elsewhere));
    const uint32_t code = thrownBy([] { dcInitialize(); });
    kr::fs::volumesReset();
    ASSERT_EQ(code, 0u);
    up_ = true;
    EXPECT_GT(dcCacheSizeGet(), 0u);
    const __dcCacheSlot s = dcCacheSlotAllocate(dcProtectionSlot, 1, 1, dcStatusNotSafe);
    KRsfStorePath p = dcCacheSlotStorePathGet(s, nullptr, nullptr);
    EXPECT_EQ(slotPathParse(p->Name), s);
    sfspStorePathFree(p);
}

TEST_F(DiskCache, SlotFilesFoldersAndPaths) {
    // Slots are record numbers: 4000 per folder by default. Make enough
    // that one lands in folder 1.
    std::vector<__dcCacheSlot> slots;
    __dcCacheSlot last = 0;
    while (last < 4001) slots.push_back(last = dcCacheSlotAllocate(dcProtectionSlot, 1, 7, dcStatusNotSafe));
    const __dcCacheSlot in1 = slots.back();
    EXPECT_TRUE(fs::is_directory(cache() + "/1"));
    EXPECT_EQ(modeOf(cache() + "/1"), 0700u);
    BOOLEAN missing = FALSE;
    KRsfStorePath p = dcCacheSlotStorePathGet(in1, &missing, nullptr);
    const std::u16string text = p->Name;
    sfspStorePathFree(p);
    EXPECT_TRUE(missing);
    const std::u16string prefix = dcCachePathGet() + u"\\1\\" + kr::format(u"%d.", in1 - 4000);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << kr::toOs(text);
    EXPECT_EQ(slotPathParse(text), in1);
    // The file is made 0600 beneath the cache path.
    const int fd = dcCacheSlotFileOpen(in1, O_CREAT | O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(modeOf(kr::fs::toOs(text)), 0600u);
    EXPECT_TRUE(dcCacheSlotValidate(in1, {1, 7}));
    EXPECT_FALSE(dcCacheSlotValidate(in1, {1, 8}));

    struct Case {
        std::u16string path;
        __dcCacheSlot slot;
    };
    const std::u16string c = dcCachePathGet();
    const Case cases[] = {
        {c + u"\\2\\17.123456", 8017},
        {c + u"\\0\\0.1", 0},
        {c + u"\\2\\..\\x", 0xFFFFFFFF},
        {c + u"\\2\\17", 0xFFFFFFFF},
        {c + u"\\2\\4000.1", 0xFFFFFFFF},       // f not below FilesPerCacheDir
        {c + u"\\x\\17.1", 0xFFFFFFFF},
        {c + u"\\2\\17.1\\more", 0xFFFFFFFF},
        {c + u"\\9999999999\\1.1", 0xFFFFFFFF},  // past 32 bits
        {c + u"\\1073742\\0.1", 0xFFFFFFFF},     // the product past 32 bits
        {u"C:\\elsewhere\\2\\17.1", 0xFFFFFFFF},
        {c + u"X\\2\\17.1", 0xFFFFFFFF},
    };
    for (const Case& t : cases) EXPECT_EQ(slotPathParse(t.path), t.slot) << kr::toOs(t.path);
}

TEST_F(DiskCache, OwnersStatusesQuotasAndStatistics) {
    const __dcCacheSlot s = dcCacheSlotAllocate(dcRestoreSlot, 0, 0, dcStatusNotSafe);
    uint32_t fileID = 0;
    dcCatalogIDAssign(s, 1, 5, FALSE, &fileID);
    EXPECT_NE(fileID, 0u);
    dcCatalogIDAssign(s, 1, 5, FALSE, nullptr);  // the same owner again
    EXPECT_EQ(thrownBy([&] { dcCatalogIDAssign(s, 1, 6, FALSE, nullptr); }), dcErrorOwner);
    dcCatalogIDAssign(s, 1, 6, TRUE, nullptr);
    __cmCatalogID owner;
    EXPECT_TRUE(dcCacheSlotOwnerGet(s, &owner));
    EXPECT_EQ(owner, (__cmCatalogID{1, 6}));
    EXPECT_FALSE(dcCacheSlotOwnerGet(s + 1000, &owner));
    // A slot of this run reads Safe with the flag.
    EXPECT_EQ(dcCacheSlotStatusGet(s, FALSE), dcStatusNotSafe);
    EXPECT_EQ(dcCacheSlotStatusGet(s, TRUE), dcStatusSafe);
    // Restore slots are refused at 20 % of the cache, protection never.
    const uint64_t size = dcCacheSizeGet();
    dcCacheTypeCheck(dcRestoreSlot);
    dcCacheSlotStatusSet(s, dcStatusSafe, size / 5 + 100);
    EXPECT_EQ(dcCacheSlotStatusGet(s, FALSE), dcStatusSafe);
    EXPECT_EQ(thrownBy([] { dcCacheTypeCheck(dcRestoreSlot); }), dcErrorQuota);
    EXPECT_NE(run(u"dc\\TypeCheck", {{u"Type", u"restore"}}).find("Type: restore; Allowed? No; Limit 20%; Current 20%"),
              std::string::npos);
    const __dcCacheSlot big = dcCacheSlotAllocate(dcProtectionSlot, 2, 2, dcStatusNotSafe);
    dcCacheSlotStatusSet(big, dcStatusNotSafe, size);
    dcCacheTypeCheck(dcProtectionSlot);
    // Moving the restore slot's bytes to another type frees the quota.
    dcCacheSlotTypeSet(s, dcCompactionSlot);
    dcCacheTypeCheck(dcRestoreSlot);
    EXPECT_EQ(thrownBy([] { dcCacheTypeCheck(dcCompactionSlot); }), dcErrorQuota);
    const std::string stats = run(u"dc\\StatsDump");
    EXPECT_NE(stats.find("Type: Compaction; Max% 20; Slots 1; Bytes " + std::to_string(size / 5 + 100)), std::string::npos)
        << stats;
    EXPECT_NE(stats.find("Status: Safe; Slots 1;"), std::string::npos) << stats;
    // A purge by another owner does nothing; by its owner it goes.
    dcCacheSlotPurge(s, {9, 9});
    EXPECT_TRUE(dcCacheSlotOwnerGet(s, &owner));
    dcCacheSlotPurge(s, {1, 6});
    EXPECT_FALSE(dcCacheSlotOwnerGet(s, &owner));
    dcCacheTypeCheck(dcCompactionSlot);
    // Contents purge renews the FileID and deletes the files.
    uint32_t before = 0, after = 0;
    dcCatalogIDAssign(big, 2, 2, FALSE, &before);
    ::close(dcCacheSlotFileOpen(big, O_CREAT | O_WRONLY));
    dcCacheSlotContentsPurge(big);
    dcCatalogIDAssign(big, 2, 2, FALSE, &after);
    EXPECT_NE(before, after);
    EXPECT_FALSE(dcCacheSlotValidate(big, {}));
}

TEST_F(DiskCache, SlotNumbersLeaveNoFileOfAnEarlierRunBehind) {
    // An earlier run's files under slot numbers its lost records had (a
    // crash before the commit), and one of a live slot's older FileID.
    const __dcCacheSlot live = dcCacheSlotAllocate(dcProtectionSlot, 1, 1, dcStatusNotSafe);
    ::close(dcCacheSlotFileOpen(live, O_CREAT | O_WRONLY));
    dcDeinitialize();
    up_ = false;
    const std::string folder = cache() + "/0/";
    auto name = [](__dcCacheSlot slot, uint32_t id) { return std::to_string(slot) + "." + std::to_string(id); };
    for (__dcCacheSlot s = live + 1; s <= live + 3; ++s) std::ofstream(folder + name(s, 7)) << "stale";
    std::ofstream(folder + name(live, 8)) << "stale";
    std::ofstream(folder + name(live + 1, 9)) << "stale";
    ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
    up_ = true;
    auto files = [&](__dcCacheSlot slot) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(std::to_string(slot) + ".", 0) == 0)
                found.push_back(e.path().filename().string());
        return found;
    };
    const __dcCacheSlot first = dcCacheSlotAllocate(dcProtectionSlot, 1, 2, dcStatusNotSafe);
    ASSERT_EQ(first, live + 1);
    EXPECT_TRUE(files(first).empty());
    EXPECT_EQ(files(live + 2).size(), 1u);  // nothing of a number not handed out
    EXPECT_EQ(files(live).size(), 2u);
    EXPECT_TRUE(dcCacheSlotValidate(live, {1, 1}));
    {
        // What the run keeps of the listing is the remains alone, never a
        // live slot's current file.
        std::lock_guard lock(dc::globals().LeftoverMutex);
        auto kept = dc::globals().Leftovers.at(0);
        std::sort(kept.begin(), kept.end());
        const std::vector<std::pair<uint32_t, uint32_t>> remains{{live, 8}, {live + 2, 7}, {live + 3, 7}};
        EXPECT_EQ(kept, remains);
    }
    const __dcCacheSlot second = dcCacheSlotAllocate(dcProtectionSlot, 1, 3, dcStatusNotSafe);
    ASSERT_EQ(second, live + 2);
    EXPECT_TRUE(files(second).empty());
    BOOLEAN missing = FALSE;
    sfspStorePathFree(dcCacheSlotStorePathGet(second, &missing, nullptr));
    EXPECT_TRUE(missing);
    // Emptying a slot and purging it take the older file with the current.
    dcCacheSlotContentsPurge(live);
    EXPECT_TRUE(files(live).empty());
    ::close(dcCacheSlotFileOpen(live, O_CREAT | O_WRONLY));
    EXPECT_TRUE(dcCacheSlotValidate(live, {1, 1}));
    ::close(dcCacheSlotFileOpen(second, O_CREAT | O_WRONLY));
    dcCacheSlotPurge(second, {1, 3});
    EXPECT_TRUE(files(second).empty());
    EXPECT_EQ(files(live).size(), 1u);
    // Numbers handed out next (the one given back again among them, as the
    // dataset reuses it) start empty.
    for (int i = 0; i < 4; ++i) {
        const __dcCacheSlot s = dcCacheSlotAllocate(dcProtectionSlot, 1, 4, dcStatusNotSafe);
        EXPECT_TRUE(files(s).empty()) << s;
    }
}

TEST_F(DiskCache, Commands) {
    std::string out = run(u"dc\\CacheDump");
    EXPECT_NE(out.find("TESTdcCacheDump"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const __dcCacheSlot s = dcCacheSlotAllocate(dcProtectionSlot, 1, 3, dcStatusNotSafe);
    out = run(u"dc\\CacheDump");
    EXPECT_NE(out.find(kr::toOs(kr::format(u"CacheSlot %x\nCatalogID 1 3; Slot Type Protection; Status Not Safe\n", s))),
              std::string::npos)
        << out;
    EXPECT_NE(run(u"dc\\TypeCheck", {{u"Type", u"restore"}}).find("Type: restore; Allowed? Yes; Limit 20%; Current 0%"),
              std::string::npos);
    EXPECT_EQ(run(u"dc\\TypeCheck", {{u"Type", u"bogus"}}),
              "Invalid type. Must be one of the following words: Protection, Restore, Compaction, "
              "ProtectionBeingCompacted\n");
    out = run(u"dc\\globalsdump");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20) << out;
    EXPECT_NE(out.find("FilesPerCacheDir: 4000\n"), std::string::npos) << out;
    out = run(u"dc\\PathToSlot", {{u"Path", kr::u16(cache() + "/2/17.123456")}});
    EXPECT_EQ(out, "CacheSlot 1f51 returned\n");
}

}  // namespace
