// Version and instance iteration in one process over a scratch catalog
// and disk cache: changes not yet stored come from memory, deleted and bad
// instances are passed over as the options say, view times pick older
// instances, storage locations are returned one by one.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/pi/pici.h"
#include "service/vm/vmao_test_env.h"
#include "service/vm/vmvi.h"

namespace {

using cmtest::thrownBy;

constexpr uint32_t kProps = vmviProperties | vmviSecurity;

struct Seen {
    std::string path;
    cmInstanceStamp instance;
    uint64_t size;
    bool deleted;
    uint32_t storeInfo;
};

class Iteration : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        piciLogStart(vmScreenGet(), kr::u16(root() + "/log/vm.log").c_str(), FALSE);
    }
    void TearDown() override {
        piciLogStop(vmScreenGet());
        piciVolumeLevelSet(level_);
        VmObjects::TearDown();
    }
    std::string vmLog() {
        std::ifstream in(root() + "/log/vm.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static KRsfPropertiesPackage props(int64_t size) {
        KRsfPropertiesPackage p{};
        p.Attributes = 0x20;
        p.StoreInfo = 4;
        p.DefaultStreamSize = size;
        p.CreationTime.dwLowDateTime = 1;
        p.LastWrittenTime.dwLowDateTime = uint32_t(size);
        return p;
    }
    // A version of the file stored at `stamp` with a tape location.
    void version(const char16_t* path, cmInstanceStamp stamp, int64_t size, bool keepOpen = false) {
        _vmObjectHandle h = open(path);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        const auto p = props(size);
        vmaoObjectDataSet(h, &p, "SD", 2);
        vmaoObjectToBeStoredSet(h, stamp, vmQualityGood, FALSE);
        const vmStorageLocation tape{vmStorageLocationOnlineTape, 0, stamp, 0, 1};
        vmaoObjectInstanceStoredByHandle(h, stamp, &tape, dcStatusSafe, FALSE);
        vmaoRelease(h);
        if (!keepOpen) vmaoObjectClose(h);
    }
    __cmCatalogID idOf(const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        const __cmCatalogID id = vmviPathToCatalogID(p);
        sfspStorePathFree(p);
        return id;
    }
    std::vector<Seen> scan(const char16_t* start, uint32_t options, cmInstanceStamp viewTime = cmStampLatest) {
        std::vector<Seen> out;
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, start, nullptr, nullptr);
        __vmviScanHandle h = nullptr;
        EXPECT_EQ(thrownBy([&] { h = vmviScanOpen(p, options, nullptr, viewTime); }), 0u);
        sfspStorePathFree(p);
        if (!h) return out;
        EXPECT_TRUE(vmviScanHandleLive(h));
        while (vmviScanObjectData* d = vmviScanNextObject(h))
            out.push_back({kr::toOs(d->Path->Name), d->Instance,
                           d->Properties ? uint64_t(d->Properties->DefaultStreamSize) : ~0ull, d->IsDeleted != 0,
                           d->Properties ? d->Properties->StoreInfo : 0});
        vmviScanClose(h);
        EXPECT_FALSE(vmviScanHandleLive(h));
        return out;
    }
    static const Seen* find(const std::vector<Seen>& seen, const std::string& name) {
        for (const auto& s : seen)
            if (s.path == name) return &s;
        return nullptr;
    }
    // The files of directory d: "old" (100: 1 byte, 200: 2 bytes), "gone"
    // (100, deleted at 300), "new" (changed in memory, not stored).
    void files() {
        version(u"\\\\SRV\\C:\\d\\old", 100, 1);
        version(u"\\\\SRV\\C:\\d\\old", 200, 2);
        version(u"\\\\SRV\\C:\\d\\gone", 100, 5);
        const __cmCatalogID gone = idOf(u"\\\\SRV\\C:\\d\\gone");
        cmObjectDelete(h_, gone.CatalogNumber, gone.RecordNumber, 300, nullptr, nullptr, FALSE);
        version(u"\\\\SRV\\C:\\d\\new", 100, 3);
        vmaoCatalogObjectsRemove(gone.CatalogNumber);  // memory forgets all three
        newHandle_ = open(u"\\\\SRV\\C:\\d\\new");
        ASSERT_TRUE(vmaoReserve(newHandle_, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        const auto p = props(7);
        vmaoObjectDataSet(newHandle_, &p, nullptr, 0);
        KRsfStorePath cache = vmaoObjectDiskCachePathGet(newHandle_, nullptr);
        sfspStorePathFree(cache);
        newSlot_ = vmaoObjectCacheSlotPathGet(newHandle_, nullptr);
    }
    _vmObjectHandle newHandle_ = nullptr;
    __dcCacheSlot newSlot_ = 0;
    uint32_t level_ = piciVolumeLevelGet();
};

TEST_F(Iteration, AChangedFileComesFromMemoryWithItsCacheLocationFirst) {
    files();
    const auto seen = scan(u"\\\\SRV\\C:\\d", kProps);
    ASSERT_EQ(seen.size(), 2u);  // "gone" is deleted
    EXPECT_EQ(seen[0].path, "new");
    EXPECT_EQ(seen[0].instance, cmStampLatest);
    EXPECT_EQ(seen[0].size, 7u);
    // The slot of the change is not safe, but it was made in this run of
    // the cache: it reads Safe, no must-sync.
    EXPECT_TRUE(dcCacheVerifyPending());
    EXPECT_EQ(seen[0].storeInfo & 1, 0u);
    EXPECT_EQ(seen[1].path, "old");
    EXPECT_EQ(seen[1].instance, 200u);
    EXPECT_EQ(seen[1].size, 2u);
    EXPECT_EQ(seen[1].storeInfo & 1, 0u);
    // After a restart of the cache (a slot of an earlier run, its
    // verification not run yet) the change must be synced.
    dcDeinitialize();
    ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
    piciVolumeLevelSet(2);
    const auto again = scan(u"\\\\SRV\\C:\\d", kProps);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].storeInfo & 1, 1u);
    EXPECT_EQ(again[1].storeInfo & 1, 0u);
    EXPECT_NE(vmLog().find("vmvi Indicating MustSync for 0x"), std::string::npos);

    // One object's instances and locations: memory's cache slot, then the
    // catalog's; then the stored instance 100 with its tape.
    __vmviScanHandle h = vmviScanOpenByID(idOf(u"\\\\SRV\\C:\\d\\new"), cmStampLatest, kProps | vmviAbsolutePathing);
    vmviScanObjectData* d = vmviScanObjectDataGet(h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kr::toOs(d->Path->Name), "\\\\SRV\\C:\\d\\new");
    EXPECT_EQ(d->Instance, cmStampLatest);
    vmStorageLocation l{};
    ASSERT_TRUE(vmviScanNextStorageLocation(h, &l));
    EXPECT_EQ(l.Type, vmStorageLocationDiskCache);
    EXPECT_EQ(l.Value1, newSlot_);
    EXPECT_FALSE(vmviScanNextStorageLocation(h, &l));
    cmInstanceStamp prior = 0;
    ASSERT_TRUE(vmviInstancePrior(h, &prior));
    EXPECT_EQ(prior, 100u);
    d = vmviScanObjectDataGet(h);
    EXPECT_EQ(d->Properties->DefaultStreamSize, 3);
    ASSERT_TRUE(vmviScanNextStorageLocation(h, &l));
    EXPECT_EQ(l.Type, vmStorageLocationOnlineTape);
    EXPECT_EQ(l.Value1, 100u);
    EXPECT_FALSE(vmviScanNextStorageLocation(h, &l));
    EXPECT_FALSE(vmviInstancePrior(h, &prior));
    vmviScanClose(h);
    vmaoRelease(newHandle_);
}

TEST_F(Iteration, DeletedFilesViewTimesAndDetachedData) {
    files();
    // Deleted files with 0x200: reported deleted with their data before
    // the deletion.
    auto seen = scan(u"\\\\SRV\\C:\\d", kProps | vmviIncludeDeleted);
    const Seen* gone = find(seen, "gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->deleted);
    EXPECT_EQ(gone->instance, 100u);
    EXPECT_EQ(gone->size, 5u);
    // As it is: the deleted instance itself.
    seen = scan(u"\\\\SRV\\C:\\d", kProps | vmviIncludeDeleted | vmviAsIs);
    gone = find(seen, "gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->instance, 300u);
    // At view time 150: "old" as of 100, "gone" still there, "new" as the
    // catalog had it.
    seen = scan(u"\\\\SRV\\C:\\d", kProps, 150);
    ASSERT_NE(find(seen, "old"), nullptr);
    EXPECT_EQ(find(seen, "old")->instance, 100u);
    EXPECT_EQ(find(seen, "old")->size, 1u);
    ASSERT_NE(find(seen, "gone"), nullptr);
    EXPECT_FALSE(find(seen, "gone")->deleted);
    ASSERT_NE(find(seen, "new"), nullptr);
    EXPECT_EQ(find(seen, "new")->instance, 100u);
    // Before anything was stored: nothing.
    EXPECT_TRUE(scan(u"\\\\SRV\\C:\\d", kProps, 50).empty());

    // Detached data stays readable while the object changes.
    __vmviScanHandle h = vmviScanOpenByID(idOf(u"\\\\SRV\\C:\\d\\new"), cmStampLatest, kProps);
    vmviScanObjectData* d = vmviScanObjectDataGet(h);
    vmviScanDetach(h);
    const auto p = props(99);
    vmaoObjectDataSet(newHandle_, &p, "XY", 2);
    EXPECT_EQ(d->Properties->DefaultStreamSize, 7);
    ASSERT_NE(d->Security, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(d->Security), d->SecurityLength), "SD");
    vmviScanClose(h);
    vmaoRelease(newHandle_);

    // A start path that memory shows deleted is refused without 0x200.
    _vmObjectHandle g = open(u"\\\\SRV\\C:\\d\\gone", vmObjectTypeUnknown);
    vmaoObjectCurrentInstanceEnsure(g);
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\d\\gone", nullptr, nullptr);
    EXPECT_EQ(thrownBy([&] { vmviScanOpen(path, 0, nullptr, cmStampLatest); }), cmErrorNoInstance);
    __vmviScanHandle s = nullptr;
    EXPECT_EQ(thrownBy([&] { s = vmviScanOpen(path, vmviIncludeDeleted, nullptr, cmStampLatest); }), 0u);
    vmviScanClose(s);
    sfspStorePathFree(path);
}

// A folder the catalog holds no instance of, deleted where the catalog
// cannot record it (a delete without a time): memory's deleted mark holds
// when the catalog is asked for the folder.
TEST_F(Iteration, AFolderWithoutInstancesDeletedInMemoryIsListedDeleted) {
    _vmObjectHandle folder = open(u"\\\\SRV\\C:\\v\\sub", vmObjectTypeContainer);
    open(u"\\\\SRV\\C:\\v\\keep", vmObjectTypeContainer);
    ASSERT_TRUE(vmaoReserve(folder, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(thrownBy([&] { vmaoObjectDelete(folder, 0); }), 0u);
    vmaoRelease(folder);
    auto seen = scan(u"\\\\SRV\\C:\\v", 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "keep");
    seen = scan(u"\\\\SRV\\C:\\v", vmviIncludeDeleted);
    ASSERT_NE(find(seen, "sub"), nullptr);
    EXPECT_TRUE(find(seen, "sub")->deleted);
    ASSERT_NE(find(seen, "keep"), nullptr);
    EXPECT_FALSE(find(seen, "keep")->deleted);
}

TEST_F(Iteration, ABadInstanceIsSkippedWithItsLineUnlessTakenAsItIs) {
    piciVolumeLevelSet(2);
    version(u"\\\\SRV\\C:\\b\\only", 100, 1);
    version(u"\\\\SRV\\C:\\b\\two", 100, 1);
    version(u"\\\\SRV\\C:\\b\\two", 200, 2);
    for (const char16_t* path : {u"\\\\SRV\\C:\\b\\only", u"\\\\SRV\\C:\\b\\two"}) {
        _vmObjectHandle h = open(path);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        vmaoObjectInstanceQualitySet(h, path[std::char_traits<char16_t>::length(path) - 1] == u'y' ? 100 : 200,
                                     vmQualityBad);
        vmaoRelease(h);
        vmaoObjectClose(h);
    }
    vmaoCatalogObjectsRemove(idOf(u"\\\\SRV\\C:\\b\\only").CatalogNumber);
    auto seen = scan(u"\\\\SRV\\C:\\b", kProps);
    // "two" falls back to its good instance 100; "only" has none and is skipped.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "two");
    EXPECT_EQ(seen[0].instance, 100u);
    const std::string log = vmLog();
    EXPECT_NE(log.find("vmvi Skipping 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("instance=0x64 with quality=2"), std::string::npos) << log;
    seen = scan(u"\\\\SRV\\C:\\b", kProps | vmviAsIs);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(find(seen, "two")->instance, 200u);
    EXPECT_EQ(find(seen, "only")->instance, 100u);
}

TEST_F(Iteration, PathsAndSlotHelpers) {
    version(u"\\\\SRV\\C:\\h\\f", 100, 1);
    const __cmCatalogID id = idOf(u"\\\\SRV\\C:\\h\\f");
    KRsfStorePath p = vmviObjectPathGet(id);
    EXPECT_EQ(kr::toOs(p->Name), "\\\\SRV\\C:\\h\\f");
    sfspStorePathFree(p);
    KRsfStorePath missing = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\h\\none", nullptr, nullptr);
    EXPECT_EQ(thrownBy([&] { vmviPathToCatalogID(missing); }), cmErrorNoInstance);
    sfspStorePathFree(missing);
    KRsfStorePath volume = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\Q:\\x", nullptr, nullptr);
    EXPECT_EQ(thrownBy([&] { vmviPathToCatalogID(volume); }), 0x90322A03u);
    sfspStorePathFree(volume);
    const vmStorageLocation l = vmviDiskCacheLocationMake(dcRestoreSlot, id, FALSE);
    EXPECT_EQ(l.Type, vmStorageLocationDiskCache);
    EXPECT_EQ(dcCacheSlotTypeGet(l.Value1), dcRestoreSlot);
    BOOLEAN exists = TRUE;
    KRsfStorePath file = vmviDiskCacheLocationPathGet(&l, &exists);
    EXPECT_FALSE(exists);
    // The slot file's path gives the slot back.
    const vmStorageLocation back = vmviLocationGetFromPath(file);
    sfspStorePathFree(file);
    EXPECT_EQ(back.Type, vmStorageLocationDiskCache);
    EXPECT_EQ(back.Value1, l.Value1);
    vmviDiskCacheLocationRemove(&l);
    EXPECT_FALSE(dcCacheSlotOwnerGet(l.Value1, nullptr));
}

// The record database's buffer time-out lowered, so that a writer stuck
// behind a scan gives up within the test.
class IterationBesideAWriter : public Iteration {
protected:
    std::string extraSettings() override { return "BufferTimeout=3\n"; }
};

// A scan that holds an instance's record (its storage locations being
// read) steps to the older instance while a completion waits to write that
// record: the step gives up its hold first, so the writer goes through and
// the step follows it. Were the step to ask a second hold, it would queue
// behind the writer, which waits for the first: the writer times out.
TEST_F(IterationBesideAWriter, AStepToAnOlderInstanceLetsAWriterOfTheRecordThrough) {
    version(u"\\\\SRV\\C:\\w\\f", 100, 1);
    version(u"\\\\SRV\\C:\\w\\f", 200, 2);
    const __cmCatalogID id = idOf(u"\\\\SRV\\C:\\w\\f");
    __vmviScanHandle h = vmviScanOpenByID(id, cmStampLatest, kProps);
    vmviScanObjectData* d = vmviScanObjectDataGet(h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Instance, 200u);
    vmStorageLocation l{};
    ASSERT_TRUE(vmviScanNextStorageLocation(h, &l));
    EXPECT_EQ(l.Type, vmStorageLocationOnlineTape);

    std::atomic<uint32_t> written{~0u};
    std::thread writer([&] {
        written = thrownBy([&] { cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, 300, FALSE, nullptr,
                                                     nullptr, FALSE); });
    });
    // Time for the writer to queue for the record's write lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cmInstanceStamp prior = 0;
    BOOLEAN stepped = FALSE;
    EXPECT_EQ(thrownBy([&] { stepped = vmviInstancePrior(h, &prior); }), 0u);
    writer.join();
    EXPECT_EQ(written.load(), 0u);
    EXPECT_TRUE(stepped);
    EXPECT_EQ(prior, 100u);
    ASSERT_TRUE(vmviScanNextStorageLocation(h, &l));
    EXPECT_EQ(l.Value1, 100u);
    vmviScanClose(h);
}

}  // namespace
