// Instances and storage locations of Holdfast objects in one process over a
// scratch catalog and disk cache: new data in a protection slot, unique
// stamps, pushed instances, instances stored and not stored, quality,
// suspect locations, purges refused while a Modify request is served, the
// slot questions of the disk cache and the contents validation.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/krle.h"
#include "base/pi/pici.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

using cmtest::thrownBy;
using vmtest::Calls;
using vmtest::notifyCB;

// The location items of one catalog instance (0xFFFFFFFF: the
// object-level view), and the instance stamps.
struct CatalogView {
    // Kept in the order in which the catalog returns its data items, so tests can tell locations
    // apart by index.
    std::vector<vmStorageLocation> locations;
    std::vector<uint32_t> qualities;
    // Raw bytes of the catalog items. A vector stays empty when the instance has no such item.
    std::vector<uint8_t> properties, security;
    // False when the wanted instance could not be selected; the vectors above are then all empty,
    // so an empty result alone does not prove that the instance exists.
    bool selected = false;
};

// Base set-up runs first and base tear-down last, because registration, log and catalog calls in
// between work on what the base class opened. The helpers read the catalog directly through cm
// calls instead of asking the object under test, so a test can compare what vmao holds in memory
// with what was really written.
class Instances : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        // The callback and the address of calls_ form the pair that TearDown must pass again to
        // unregister.
        vmaoObjectNotifyRegister(notifyCB, &calls_);
        piciLogStart(vmScreenGet(), kr::u16(logPath()).c_str(), FALSE);
    }
    std::string logPath() { return root() + "/log/vm.log"; }
    // What the Holdfast manager's screen showed since the mark.
    struct Capture {
        // Must stay declared before start: members are initialized in declaration order, and start
        // calls size(), which reads path.
        std::string path;
        size_t start;
        explicit Capture(std::string p) : path(std::move(p)), start(size()) {}
        // A log file that does not exist yet counts as length 0, so the capture then begins at the
        // file's first byte.
        size_t size() const {
            std::error_code ec;
            const auto n = std::filesystem::file_size(path, ec);
            return ec ? 0 : size_t(n);
        }
        // Reads from the mark to the present end of the file. Each call reads again, so the text
        // grows as more is logged.
        std::string text() const {
            std::ifstream in(path, std::ios::binary);
            in.seekg(std::streamoff(start));
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    };
    Capture capture() { return Capture(logPath()); }
    void TearDown() override {
        // Done before calls_ is destroyed with the fixture; a later notification would otherwise
        // write into a dead object.
        vmaoObjectNotifyUnregister(notifyCB, &calls_);
        piciLogStop(vmScreenGet());
        // The level belongs to the process, not to the fixture, so a test that changed it would
        // influence the following ones.
        piciVolumeLevelSet(level_);
        VmObjects::TearDown();
    }
    __cmCatalogID idOf(_vmObjectHandle h) {
        __cmCatalogID id;
        vmaoObjectCatalogIDGet(h, &id);
        return id;
    }
    // An object whose catalog already has instance `stamp`, opened again.
    _vmObjectHandle withInstance(const char16_t* path, cmInstanceStamp stamp) {
        // The first open is only there to get a catalog ID for the path, which the instance can
        // then be added to.
        _vmObjectHandle h = open(path);
        const __cmCatalogID id = idOf(h);
        vmaoObjectClose(h);
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, stamp, FALSE, nullptr, nullptr, FALSE);
        // Drops the objects held in memory for this catalog. Without it the second open could
        // return the object as it was before the instance was added.
        vmaoCatalogObjectsRemove(id.CatalogNumber);
        return open(path);
    }
    static void modify(_vmObjectHandle h) {
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    }
    // Everything not set here is zero. Two packages with equal arguments compare as unchanged,
    // while another value for written makes a change of the properties alone: props(0x20, 5) and
    // props(0x20, 5, 9) differ just in the last write time, 7 against 9.
    static KRsfPropertiesPackage props(uint32_t attributes, int64_t size, uint32_t written = 7) {
        KRsfPropertiesPackage p{};
        p.Attributes = attributes;
        p.DefaultStreamSize = size;
        p.CreationTime.dwLowDateTime = 1;
        p.LastWrittenTime.dwLowDateTime = written;
        return p;
    }
    // Starts at the latest instance and walks back, inserting each stamp at the front, so the
    // result runs from oldest to newest. An object without a selectable instance gives an empty
    // vector.
    std::vector<uint32_t> stamps(__cmCatalogID id) {
        std::vector<uint32_t> out;
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = cmStampLatest;
        BOOLEAN c = FALSE, d = FALSE;
        if (thrownBy([&] { cmObjectInstanceSelect(o, &s, FALSE, &c, &d); }) == 0) {
            out.push_back(s);
            while (cmObjectInstancePreviousGet(o, &s, &c, &d)) out.insert(out.begin(), s);
        }
        cmObjectClose(o);
        return out;
    }
    CatalogView view(__cmCatalogID id, cmInstanceStamp stamp) {
        CatalogView v;
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = stamp;
        BOOLEAN c = FALSE, d = FALSE;
        // The stamp is passed in and out, and the selection may settle on another instance than
        // the one asked for. For an explicit stamp the result counts only if it came back
        // unchanged; for cmStampLatest any stamp is accepted.
        v.selected = thrownBy([&] { cmObjectInstanceSelect(o, &s, stamp == cmStampLatest, &c, &d); }) == 0 &&
                     (stamp == cmStampLatest || s == stamp);
        if (v.selected) {
            cmObjectDataItem item;
            cmInstanceStamp at = 0;
            while (cmObjectDataNext(o, &item, &at)) {
                const auto* b = static_cast<const uint8_t*>(item.DataPtr);
                // The item is 16 bytes, little-endian: two 16-bit values at offsets 0 and 2, then
                // three 32-bit values at 4, 8 and 12, in the order of the structure's fields.
                if (item.Type == cmObjectDataTypeVmStorageLocation)
                    v.locations.push_back({kr::le::get16(b), kr::le::get16(b + 2), kr::le::get32(b + 4),
                                           kr::le::get32(b + 8), kr::le::get32(b + 12)});
                if (item.Type == cmObjectDataTypeVmQualityInfo) v.qualities.push_back(kr::le::get32(b));
            }
            // The call throws when the item is absent. That is a normal outcome here and leaves
            // the vector empty.
            if (thrownBy([&] { cmObjectDataGet(o, cmObjectDataTypeVmProperties, &item, nullptr); }) == 0) {
                const auto* b = static_cast<const uint8_t*>(item.DataPtr);
                v.properties.assign(b, b + item.Size);
            }
            if (thrownBy([&] { cmObjectDataGet(o, cmObjectDataTypeVmSecurityData, &item, nullptr); }) == 0) {
                const auto* b = static_cast<const uint8_t*>(item.DataPtr);
                v.security.assign(b, b + item.Size);
            }
        }
        cmObjectClose(o);
        return v;
    }
    static void slotWrite(__dcCacheSlot slot, const std::string& data) {
        // O_TRUNC makes each write replace the whole content, so the slot file's size is exactly
        // data.size() afterwards.
        const int fd = dcCacheSlotFileOpen(slot, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ::close(fd);
    }
    // Counts the recorded notifications whose text ends in " 1", which marks the dynamic ones. The
    // lock is needed because the callback may add to the list from another thread.
    size_t dynamicCount() {
        std::lock_guard lock(calls_.m);
        return size_t(std::count_if(calls_.seen.begin(), calls_.seen.end(),
                                    [](const std::string& s) { return s.size() > 2 && s.substr(s.size() - 2) == " 1"; }));
    }
    Calls calls_;
    // Read while the fixture is constructed, before a test body can change the level; TearDown
    // puts this value back.
    uint32_t level_ = piciVolumeLevelGet();
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Instances, AWriteTakesAProtectionSlotAndNewDataAUniqueStampWithOneDynamicNotification) {
    piciVolumeLevelSet(2);
    _vmObjectHandle h = withInstance(u"\\\\SRV\\C:\\a\\f.txt", 100);
    const __cmCatalogID id = idOf(h);
    // Without a reservation nothing is given.
    BOOLEAN exists = TRUE;
    EXPECT_EQ(thrownBy([&] { vmaoObjectDiskCachePathGet(h, &exists); }), vmErrorObjectNotReserved);
    // A read reservation of an object without a slot: no cache location.
    ASSERT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    // The flag argument does not matter here: the read reservation is enough to ask, but no slot
    // is allocated for a reader.
    EXPECT_EQ(thrownBy([&] { vmaoObjectDiskCachePathGet(h, &exists); }), vmErrorNoCacheLocation);
    // For a change of data a read reservation counts as none at all, hence the same error as
    // without any.
    EXPECT_EQ(thrownBy([&] { vmaoObjectDataSet(h, nullptr, nullptr, 0); }), vmErrorObjectNotReserved);
    vmaoRelease(h);

    modify(h);
    auto log = capture();
    const auto props1 = props(0x20, 5);
    vmaoObjectDataSet(h, &props1, "SD", 2);
    // The new stamp is one above the latest one in the catalog: 100 + 1 = 101, which is 0x65 in
    // the message.
    EXPECT_TRUE(has(log.text(), "Making unique instance for 0x" + kr::toOs(kr::format(u"%X/0x%X", id.CatalogNumber,
                                                                                             id.RecordNumber)) +
                                         " instance = 0x00000065.")) << log.text();
    EXPECT_EQ(h->Object->CurrentInstance.InstanceStamp, 101u);
    // The data flag is still clear, since no cache path has been asked for yet.
    EXPECT_EQ(h->Object->CurrentInstance.ModifiedFlags, vmModifiedProperties | vmModifiedSecurity);
    EXPECT_EQ(dynamicCount(), 1u);
    // The same again changes nothing; a change is not notified twice.
    vmaoObjectDataSet(h, &props1, "SD", 2);
    // Only the last write time moves, from 7 to 9. This is a real change, but the instance already
    // has its unique stamp and its notification, so the count stays at 1.
    const auto props2 = props(0x20, 5, 9);
    // A null security pointer means unchanged, not removed: "SD" is still read back at the end of
    // the test.
    vmaoObjectDataSet(h, &props2, nullptr, 0);
    EXPECT_EQ(dynamicCount(), 1u);

    // Under the Modify reservation this call allocates the slot and records its location. The file
    // itself is not created, so exists comes back FALSE. The returned path belongs to the caller
    // and must be freed.
    KRsfStorePath path = vmaoObjectDiskCachePathGet(h, &exists);
    ASSERT_NE(path, nullptr);
    EXPECT_FALSE(exists);
    sfspStorePathFree(path);
    BOOLEAN placeholder = TRUE;
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(h, &placeholder);
    EXPECT_FALSE(placeholder);
    EXPECT_EQ(dcCacheSlotTypeGet(slot), dcProtectionSlot);
    // New data exists only in this slot until the instance is stored, and the status says so.
    EXPECT_EQ(dcCacheSlotStatusGet(slot, FALSE), dcStatusNotSafe);
    __cmCatalogID owner{};
    EXPECT_TRUE(dcCacheSlotOwnerGet(slot, &owner));
    EXPECT_EQ(owner, id);
    // Handing out the path is what sets the flag. Nothing has been written to the file at this
    // point.
    EXPECT_TRUE(h->Object->CurrentInstance.ModifiedFlags & vmModifiedData);
    // The location is recorded at the latest, not yet stored instance.
    const CatalogView latest = view(id, cmStampLatest);
    ASSERT_EQ(latest.locations.size(), 1u);
    EXPECT_EQ(latest.locations[0].Type, vmStorageLocationDiskCache);
    EXPECT_EQ(latest.locations[0].Value1, slot);
    // A second call finds the same slot and its file.
    slotWrite(slot, "hello");
    path = vmaoObjectDiskCachePathGet(h, &exists);
    EXPECT_TRUE(exists);
    sfspStorePathFree(path);
    EXPECT_EQ(vmaoObjectCacheSlotPathGet(h, nullptr), slot);
    uint64_t prior = 0, current = 0;
    vmaoObjectSizesGet(h, &prior, &current);
    EXPECT_EQ(current, 5u);
    KRsfPropertiesPackage got{};
    std::vector<uint8_t> sd;
    EXPECT_EQ(vmaoObjectPropertiesGet(h, &got, &sd), 101u);
    EXPECT_EQ(got.LastWrittenTime.dwLowDateTime, 9u);
    EXPECT_EQ(std::string(sd.begin(), sd.end()), "SD");
    // The 5 bytes in the slot file agree with the stream size of 5 in the properties, so no
    // difference is found. The last test covers the opposite case with 10 against 5.
    EXPECT_TRUE(vmaoObjectCacheChangeCheck(h));
    vmaoRelease(h);
}

// Follows one instance from change to catalog: data set, slot path, marked to be stored under
// stamp 200, reported as stored. Marking must come before reporting, because the report finds its
// instance by that stamp.
TEST_F(Instances, AStoredInstanceIsOneCatalogInstanceWithPropertiesSecurityAndLocation) {
    _vmObjectHandle h = withInstance(u"\\\\SRV\\C:\\a\\s.txt", 100);
    const __cmCatalogID id = idOf(h);
    modify(h);
    const auto p = props(0x20, 5);
    vmaoObjectDataSet(h, &p, "SD", 2);
    KRsfStorePath path = vmaoObjectDiskCachePathGet(h, nullptr);
    sfspStorePathFree(path);
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(h, nullptr);
    slotWrite(slot, "hello");
    vmaoObjectToBeStoredSet(h, 200, vmQualityGood, FALSE);
    EXPECT_TRUE(h->Object->ToBeStored);
    const vmStorageLocation tape{vmStorageLocationOnlineTape, 0, 7, 8, 9};
    vmaoObjectInstanceStoredByHandle(h, 200, &tape, dcStatusSafe, FALSE);
    // Only the stamp given when marking reaches the catalog. The interim stamp the change received
    // in memory leaves no instance behind.
    EXPECT_EQ(stamps(id), (std::vector<uint32_t>{100, 200}));
    const CatalogView stored = view(id, 200);
    ASSERT_TRUE(stored.selected);
    // The properties item has a fixed length of 56 bytes and ends with the 64-bit stream size at
    // offset 48.
    ASSERT_EQ(stored.properties.size(), 56u);
    EXPECT_EQ(kr::le::get64(stored.properties.data() + 48), 5u);
    // The two bytes of "SD" take up six in the catalog, so the item must not be compared directly
    // with the input.
    EXPECT_EQ(stored.security.size(), 6u);
    // The slot recorded when the path was asked for comes first; the tape location passed to the
    // stored call is added behind it.
    ASSERT_EQ(stored.locations.size(), 2u);
    EXPECT_EQ(stored.locations[0].Type, vmStorageLocationDiskCache);
    EXPECT_EQ(stored.locations[1].Type, vmStorageLocationOnlineTape);
    EXPECT_EQ(stored.locations[1].Value3, 9u);
    EXPECT_EQ(h->Object->LastInstanceMark, 200u);
    // Everything changed is now in the catalog, so the instance counts as unmodified and a further
    // change would start a new one.
    EXPECT_EQ(h->Object->CurrentInstance.ModifiedFlags, 0);
    EXPECT_FALSE(h->Object->ToBeStored);
    EXPECT_EQ(dcCacheSlotStatusGet(slot, FALSE), dcStatusSafe);
    EXPECT_EQ(vmaoObjectCacheStatusGet(h), dcStatusSafe);
    // Unknown stamps are refused.
    EXPECT_EQ(thrownBy([&] { vmaoObjectInstanceStoredByHandle(h, 150, nullptr, dcStatusSafe, FALSE); }),
              vmErrorNoSuchInstance);
    EXPECT_EQ(thrownBy([&] { vmaoObjectInstanceNotStored(h, 150); }), vmErrorNoSuchInstance);
    vmaoRelease(h);
    // A fresh load from the catalog sees the same.
    vmaoObjectClose(h);
    // Forces the next open to build the object from the catalog, which shows that nothing checked
    // above lived only in memory.
    vmaoCatalogObjectsRemove(id.CatalogNumber);
    h = open(u"\\\\SRV\\C:\\a\\s.txt");
    ASSERT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    KRsfPropertiesPackage got{};
    EXPECT_EQ(vmaoObjectPropertiesGet(h, &got, nullptr), 200u);
    EXPECT_EQ(got.DefaultStreamSize, 5);
    EXPECT_EQ(vmaoObjectCacheSlotPathGet(h, nullptr), slot);
    vmaoRelease(h);
}

TEST_F(Instances, PushedInstancesAreStoredOnceAndTheCurrentKeepsItsChanges) {
    piciVolumeLevelSet(2);
    _vmObjectHandle h = withInstance(u"\\\\SRV\\C:\\p", 100);
    const __cmCatalogID id = idOf(h);
    modify(h);
    // The two packages differ in the last write time, 7 against 99, so switching from one to the
    // other is always a change of properties.
    const auto a = props(0x20, 0), b = props(0x20, 0, 99);
    vmaoObjectDataSet(h, &a, "A", 1);
    // From here on the content of instance 300 is promised to the store and must not change. The
    // next change therefore moves it to Older and goes on in a new current instance.
    vmaoObjectToBeStoredSet(h, 300, vmQualityGood, FALSE);
    // The rename record of the pushed instance and of the current one are
    // two copies.
    h->Object->CurrentInstance.RenameDest = {1, 2, 3};
    auto log = capture();
    vmaoObjectDataSet(h, &b, nullptr, 0);
    EXPECT_TRUE(has(log.text(), "Instance Pushed for")) << log.text();
    ASSERT_EQ(h->Object->Older.size(), 1u);
    EXPECT_EQ(h->Object->Older[0]->InstanceStamp, 300u);
    EXPECT_EQ(h->Object->Older[0]->RenameDest, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(h->Object->CurrentInstance.RenameDest.empty());
    // Equal content in separate buffers: the security is carried over because the change passed
    // none, and a later change to one instance cannot alter the other.
    EXPECT_EQ(h->Object->CurrentInstance.Security, h->Object->Older[0]->Security);
    EXPECT_NE(h->Object->CurrentInstance.Security.data(), h->Object->Older[0]->Security.data());
    // Gives the current instance its own stamp, so that the following calls can name the older one
    // by 300 without ambiguity.
    vmaoObjectTransactionSafe(h, 400);
    EXPECT_EQ(h->Object->CurrentInstance.InstanceStamp, 400u);
    vmaoObjectInstanceStoredByHandle(h, 300, nullptr, dcStatusSafe, FALSE);
    EXPECT_TRUE(h->Object->Older.empty());
    // The security was stored with instance 300 and the current one has not changed it since. Only
    // its new write time is still unsaved.
    EXPECT_EQ(h->Object->CurrentInstance.ModifiedFlags, vmModifiedProperties);
    EXPECT_EQ(stamps(id), (std::vector<uint32_t>{100, 300}));
    // The same older stamp again: it was unlinked.
    EXPECT_EQ(thrownBy([&] { vmaoObjectInstanceStoredByHandle(h, 300, nullptr, dcStatusSafe, FALSE); }),
              vmErrorNoSuchInstance);
    // Not stored: an older instance's changes pass to the newer one.
    vmaoObjectToBeStoredSet(h, 400, vmQualityGood, FALSE);
    vmaoObjectDataSet(h, &a, "C", 1);
    vmaoObjectTransactionSafe(h, 500);
    ASSERT_EQ(h->Object->Older.size(), 1u);
    // Instance 400 leaves the list without reaching the catalog. Its unsaved properties change is
    // merged into the current instance, which also has new security "C", so both flags must be
    // set; losing one would mean the change is never stored.
    vmaoObjectInstanceNotStored(h, 400);
    EXPECT_TRUE(h->Object->Older.empty());
    EXPECT_EQ(h->Object->CurrentInstance.ModifiedFlags, vmModifiedProperties | vmModifiedSecurity);
    vmaoRelease(h);
}

TEST_F(Instances, QualityDeletedInstancesAndSuspectLocations) {
    _vmObjectHandle h = withInstance(u"\\\\SRV\\C:\\q", 100);
    const __cmCatalogID id = idOf(h);
    ASSERT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(thrownBy([&] { vmaoObjectInstanceQualitySet(h, 200, vmQualityBad); }), vmErrorNoSuchInstance);
    // Quality belongs to one definite instance, so the symbolic latest stamp is refused just like
    // an unknown one.
    EXPECT_EQ(thrownBy([&] { vmaoObjectInstanceQualitySet(h, cmStampLatest, vmQualityBad); }), vmErrorNoSuchInstance);
    vmaoObjectInstanceQualitySet(h, 100, vmQualityBad);
    EXPECT_EQ(view(id, 100).qualities, (std::vector<uint32_t>{vmQualityBad}));
    vmaoObjectInstanceQualitySet(h, 100, vmQualityGood);
    // Good quality is expressed by having no quality item at all; setting it removes the item that
    // Bad added.
    EXPECT_TRUE(view(id, 100).qualities.empty());
    // A suspect location is written again with flag 0x1.
    const vmStorageLocation tape{vmStorageLocationOnlineTape, 0, 1, 2, 3};
    vmcuStorageLocationAdd(id, 100, &tape);
    EXPECT_TRUE(vmcuStorageLocationFind(id, 100, &tape));
    vmaoStorageLocationSuspect(h, 100, &tape);
    // Still one location: the entry was replaced, not joined by a flagged copy.
    ASSERT_EQ(view(id, 100).locations.size(), 1u);
    EXPECT_EQ(view(id, 100).locations[0].Flags, vmLocationSuspect);
    vmaoRelease(h);
    vmaoObjectClose(h);

    // A deleted, unmodified instance stored without a location writes
    // nothing; with an offsite location only the location is added.
    cmObjectDelete(h_, id.CatalogNumber, id.RecordNumber, 200, nullptr, nullptr, FALSE);
    // The delete went straight to the catalog, so the object in memory has to be dropped before
    // the reopen can see instance 200.
    vmaoCatalogObjectsRemove(id.CatalogNumber);
    h = open(u"\\\\SRV\\C:\\q", vmObjectTypeUnknown);
    ASSERT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    // Loads the latest catalog instance into CurrentInstance, which is examined directly on the
    // next line.
    vmaoObjectCurrentInstanceEnsure(h);
    EXPECT_TRUE(h->Object->CurrentInstance.IsDeleted);
    vmaoObjectToBeStoredSet(h, 200, vmQualityGood, TRUE);
    vmaoObjectInstanceStoredByHandle(h, 200, nullptr, dcStatusSafe, FALSE);
    EXPECT_EQ(stamps(id), (std::vector<uint32_t>{100, 200}));
    EXPECT_TRUE(view(id, 200).locations.empty());
    // The stored call before this ended the marking, so the instance is marked again before it is
    // reported a second time.
    vmaoObjectToBeStoredSet(h, 200, vmQualityGood, TRUE);
    const vmStorageLocation offsite{vmStorageLocationOffSiteTape, 0, 4, 5, 6};
    vmaoObjectInstanceStoredByHandle(h, 200, &offsite, dcStatusSafe, FALSE);
    EXPECT_EQ(stamps(id), (std::vector<uint32_t>{100, 200}));
    ASSERT_EQ(view(id, 200).locations.size(), 1u);
    EXPECT_EQ(view(id, 200).locations[0].Type, vmStorageLocationOffSiteTape);
    vmaoRelease(h);
}

// Two handles share one object. While the holder has it reserved, the waiter's Modify request sets
// ContentsLock, and both purge and slot removal are then ignored with a warning instead of an
// error. After the waiter is granted, the same calls take effect.
TEST_F(Instances, APurgeWhileAModifyRequestIsServedIsRefused) {
    _vmObjectHandle holder = open(u"\\\\SRV\\C:\\c"), waiter = open(u"\\\\SRV\\C:\\c");
    modify(holder);
    KRsfStorePath path = vmaoObjectDiskCachePathGet(holder, nullptr);
    sfspStorePathFree(path);
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(holder, nullptr);
    slotWrite(slot, "data");
    std::atomic<bool> granted{false};
    std::thread t([&] { granted = vmaoReserve(waiter, vmReserveTypeModify, FALSE, 5000, nullptr, nullptr, nullptr, nullptr); });
    // Waits for the other thread to get as far as setting ContentsLock, at most 500 rounds of 2
    // ms, about one second. The inner block releases the object's mutex before each sleep, since
    // the waiter needs it to make progress.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(holder->Object->Mutex);
            if (holder->Object->ContentsLock) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto log = capture();
    vmaoObjectCachePurge(holder);
    vmaoObjectCacheSlotRemove(holder);
    EXPECT_TRUE(has(log.text(), "WARNING: Cache purge ignored because contents locked for")) << log.text();
    // The slot file still belongs to this object and the location is unchanged, so neither call
    // had an effect.
    EXPECT_TRUE(dcCacheSlotValidate(slot, idOf(holder)));
    EXPECT_EQ(vmaoObjectCacheSlotPathGet(holder, nullptr), slot);
    // Must come before the join: the waiter's request cannot be granted while the holder keeps its
    // reservation. The result is read only after the join.
    vmaoRelease(holder);
    t.join();
    EXPECT_TRUE(granted);
    // Served: the purge renews the slot's file, the location stays.
    vmaoObjectCachePurge(waiter);
    // The renewed file no longer validates for this object although the slot number is kept. A
    // location alone therefore does not prove that the data is there.
    EXPECT_FALSE(dcCacheSlotValidate(slot, idOf(waiter)));
    EXPECT_EQ(vmaoObjectCacheSlotPathGet(waiter, nullptr), slot);
    // Removed: no location, the slot freed.
    vmaoObjectCacheSlotRemove(waiter);
    EXPECT_EQ(thrownBy([&] { vmaoObjectCacheSlotPathGet(waiter, nullptr); }), vmErrorNoCacheLocation);
    EXPECT_EQ(thrownBy([&] { vmaoObjectCacheSlotRemove(waiter); }), vmErrorNoCacheLocation);
    EXPECT_EQ(thrownBy([&] { vmaoObjectCacheStatusGet(waiter); }), vmErrorNoCacheLocation);
    EXPECT_FALSE(dcCacheSlotOwnerGet(slot, nullptr));
    vmaoRelease(waiter);
}

TEST_F(Instances, TheDiskCacheAsksBeforeItFreesASlotAndPlaceholdersGoToTheLatest) {
    _vmObjectHandle h = withInstance(u"\\\\SRV\\C:\\u", 100);
    const __cmCatalogID id = idOf(h);
    modify(h);
    KRsfStorePath path = vmaoObjectDiskCachePathGet(h, nullptr);
    sfspStorePathFree(path);
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(h, nullptr);
    auto log = capture();
    // An instance of the object names this slot, so the request is denied and the slot keeps its
    // owner, as the next checks show.
    vmcuCacheSlotInUseCheck(slot, id);
    EXPECT_TRUE(has(log.text(), "denied by VM")) << log.text();
    EXPECT_TRUE(dcCacheSlotOwnerGet(slot, nullptr));
    cmInstanceStamp at = cmStampLatest;
    vmStorageLocation* l = vmcuDiskCacheLocationGet(id, 0, &at);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Value1, slot);
    // The location was allocated for the caller and has to go back through its own free function.
    vmcuDiskCacheLocationFree(l);
    EXPECT_EQ(vmcuDiskCacheLocationGet({0, 0}, 0, &at), nullptr);
    // A slot no instance names is freed.
    const __dcCacheSlot stray = dcCacheSlotAllocate(dcProtectionSlot, id.CatalogNumber, id.RecordNumber, dcStatusUnknown);
    vmcuCacheSlotInUseCheck(stray, id);
    EXPECT_FALSE(dcCacheSlotOwnerGet(stray, nullptr));
    // Stored, then a placeholder at the latest instance.
    const auto p = props(0x20, 5);
    vmaoObjectDataSet(h, &p, "SD", 2);
    slotWrite(slot, "hello");
    vmaoObjectToBeStoredSet(h, 200, vmQualityGood, FALSE);
    // The status passed here is set on the slot as it is, so a slot can remain pending after its
    // instance is in the catalog.
    vmaoObjectInstanceStoredByHandle(h, 200, nullptr, dcStatusPendingOffsite, FALSE);
    EXPECT_EQ(dcCacheSlotStatusGet(slot, FALSE), dcStatusPendingOffsite);
    // The object gets a fresh slot for its next data, recorded at the latest instance with the
    // placeholder flag, while instance 200 keeps the slot holding its own data.
    vmaoObjectCacheSlotToLatest(h);
    BOOLEAN placeholder = FALSE;
    const __dcCacheSlot newSlot = vmaoObjectCacheSlotPathGet(h, &placeholder);
    EXPECT_TRUE(placeholder);
    EXPECT_NE(newSlot, slot);
    bool found = false;
    // Searches all locations instead of relying on an index, as only the presence of the flagged
    // entry matters.
    for (const auto& loc : view(id, cmStampLatest).locations)
        if (loc.Value1 == newSlot && (loc.Flags & vmLocationPlaceholder)) found = true;
    EXPECT_TRUE(found);
    // The slot of instance 200 stays in the catalog.
    ASSERT_EQ(view(id, 200).locations.size(), 1u);
    EXPECT_EQ(view(id, 200).locations[0].Value1, slot);
    vmaoRelease(h);

    // An empty file is stored with an Empty location and a placeholder
    // slot for its next data.
    _vmObjectHandle e = withInstance(u"\\\\SRV\\C:\\empty", 100);
    const __cmCatalogID ie = idOf(e);
    modify(e);
    const auto none = props(0x20, 0);
    vmaoObjectDataSet(e, &none, "SD", 2);
    vmaoObjectToBeStoredSet(e, 200, vmQualityGood, FALSE);
    // Follows from the stream size of 0. No cache path was requested, so there is no slot for this
    // instance up to here.
    EXPECT_TRUE(e->Object->CurrentInstance.IsEmpty);
    vmaoObjectInstanceStoredByHandle(e, 200, nullptr, dcStatusSafe, FALSE);
    const CatalogView stored = view(ie, 200);
    ASSERT_EQ(stored.locations.size(), 2u);
    EXPECT_EQ(stored.locations[0].Type, vmStorageLocationEmpty);
    EXPECT_EQ(stored.locations[1].Type, vmStorageLocationDiskCache);
    EXPECT_EQ(stored.locations[1].Flags, vmLocationPlaceholder);
    BOOLEAN isPlaceholder = FALSE;
    // The object in memory and the catalog must name the same slot, or the next data would go to a
    // place the catalog does not know.
    EXPECT_EQ(vmaoObjectCacheSlotPathGet(e, &isPlaceholder), stored.locations[1].Value1);
    EXPECT_TRUE(isPlaceholder);
    vmaoRelease(e);
}

TEST_F(Instances, TheContentsValidationReportsSizeMismatchAndMissingSecurity) {
    // A process-wide switch; it is turned off again right after the release so that other tests
    // run without the validation.
    vm::ao().ValidateObjectContents = true;
    _vmObjectHandle h = open(u"\\\\SRV\\C:\\v");
    modify(h);
    const auto p = props(0x20, 10);
    // No security is passed and the object was opened without a prepared instance, which produces
    // the first of the two expected messages.
    vmaoObjectDataSet(h, &p, nullptr, 0);
    KRsfStorePath path = vmaoObjectDiskCachePathGet(h, nullptr);
    sfspStorePathFree(path);
    // Five bytes are written against a stream size of 10 in the properties, which produces the
    // size mismatch message.
    slotWrite(vmaoObjectCacheSlotPathGet(h, nullptr), "12345");
    auto log = capture();
    // The validation runs as part of the release, so the capture has to start before it. Findings
    // are only logged; the release is not refused.
    vmaoRelease(h);
    vm::ao().ValidateObjectContents = false;
    const std::string text = log.text();
    EXPECT_TRUE(has(text, "vm object with no security for object")) << text;
    EXPECT_TRUE(has(text, "vm object with property size, cache slot size mismatch")) << text;
    // The cache change check records the difference with a sync.
    modify(h);
    // The same 10 against 5 difference makes the check return false, and it leaves the MustSync
    // bit in the StoreInfo property of the current instance. The release above ended the
    // reservation, which is why the object is reserved again first.
    EXPECT_FALSE(vmaoObjectCacheChangeCheck(h));
    EXPECT_TRUE(vm::props::get32(h->Object->CurrentInstance, vm::props::StoreInfo) & vm::props::MustSync);
    vmaoRelease(h);
}

}  // namespace
