// Renames, deletes and type conflicts of Holdfast objects in one process
// over a scratch catalog and disk cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "service/vm/vmao_test_env.h"
#include "tests/support/commands.h"
#include "tests/support/krbase_env.h"

namespace {

using cmtest::thrownBy;
using vmtest::Calls;
using vmtest::notifyCB;

class Renames : public VmObjects, public krtest::CommandRunner {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        vmaoObjectNotifyRegister(notifyCB, &calls_);
    }
    void TearDown() override {
        vmaoObjectNotifyUnregister(notifyCB, &calls_);
        VmObjects::TearDown();
    }
    static void modify(_vmObjectHandle h) {
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    }
    // An object opened for Modify with a size and, for a file, data in
    // its protection slot.
    _vmObjectHandle written(const char16_t* path, vmObjectType type, int64_t size) {
        _vmObjectHandle h = open(path, type);
        modify(h);
        KRsfPropertiesPackage p{};
        p.Attributes = type == vmObjectTypeContainer ? 0x10 : 0x20;
        p.DefaultStreamSize = size;
        p.LastWrittenTime.dwLowDateTime = 7;
        vmaoObjectDataSet(h, &p, "SD", 2);
        if (type != vmObjectTypeContainer) {
            BOOLEAN exists = FALSE;
            sfspStorePathFree(vmaoObjectDiskCachePathGet(h, &exists));
        }
        return h;
    }
    static KRsfStorePath path(const char16_t* name) { return sfspStorePathCreate(NTSystemRooted, name, nullptr, nullptr); }
    uint32_t rename(_vmObjectHandle h, const char16_t* to, uint32_t stamp, _vmObjectHandle* out = nullptr) {
        KRsfStorePath p = path(to);
        const uint32_t code = thrownBy([&] { vmaoObjectRename(h, p, stamp, out); });
        sfspStorePathFree(p);
        if (out && *out) open_.push_back(*out);
        return code;
    }
    static bool deleted(_vmObjectHandle h) {
        std::lock_guard lock(h->Object->Mutex);
        return h->Object->CurrentInstance.IsDeleted != 0;
    }
    static int64_t size(_vmObjectHandle h) {
        std::lock_guard lock(h->Object->Mutex);
        return int64_t(vm::props::get64(h->Object->CurrentInstance, vm::props::DefaultStreamSize));
    }
    // The latest catalog instance's kind: deleted, container.
    std::pair<bool, bool> catalogLatest(_vmObjectHandle h) {
        __cmCatalogID id;
        vmaoObjectCatalogIDGet(h, &id);
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = cmStampLatest;
        BOOLEAN c = FALSE, d = FALSE;
        EXPECT_EQ(thrownBy([&] { cmObjectInstanceSelect(o, &s, FALSE, &c, &d); }), 0u);
        cmObjectClose(o);
        return {d != FALSE, c != FALSE};
    }
    // Every handle closed, then the catalog, the Holdfast layer and the
    // disk cache started again: memory forgets every object.
    void restart() {
        for (_vmObjectHandle h : open_)
            if (vmaoHandleLive(h)) vmaoObjectClose(h);
        open_.clear();
        dcDeinitialize();
        restartAll();
        ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
    }
    Calls calls_;
};

TEST_F(Renames, AFileTakesItsDataAndSlotToTheNewNameAndTheOldNameIsDeleted) {
    _vmObjectHandle h = written(u"\\\\SRV\\C:\\old", vmObjectTypeOrdinary, 5);
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(h, nullptr);
    // Refusals: the latest stamp, an object not reserved for Modify.
    EXPECT_EQ(rename(h, u"\\\\SRV\\C:\\new", 0xFFFFFFFF), vmErrorNoSuchInstance);
    _vmObjectHandle reader = open(u"\\\\SRV\\C:\\old");
    EXPECT_EQ(rename(reader, u"\\\\SRV\\C:\\new", 500), vmErrorObjectNotReserved);

    _vmObjectHandle renamed = nullptr;
    ASSERT_EQ(rename(h, u"\\\\SRV\\C:\\new", 500, &renamed), 0u);
    ASSERT_NE(renamed, nullptr);
    EXPECT_TRUE(deleted(h));
    EXPECT_FALSE(deleted(renamed));
    EXPECT_EQ(size(renamed), 5);
    EXPECT_EQ(renamed->Object->CurrentInstance.Security.size(), 6u);
    EXPECT_TRUE(renamed->Object->CurrentInstance.ModifiedFlags & vmModifiedProperties);
    // The slot and its owner went over.
    __cmCatalogID newID, owner{};
    vmaoObjectCatalogIDGet(renamed, &newID);
    EXPECT_EQ(renamed->Object->StorageLocation.Value1, slot);
    EXPECT_TRUE(dcCacheSlotOwnerGet(slot, &owner));
    EXPECT_EQ(owner, newID);
    // The deleted source keeps only a placeholder slot.
    EXPECT_NE(h->Object->StorageLocation.Value1, slot);
    EXPECT_TRUE(h->Object->StorageLocation.Type != vmStorageLocationDiskCache ||
                (h->Object->StorageLocation.Flags & vmLocationPlaceholder));
    // A deleted object cannot be renamed; a second delete changes nothing.
    EXPECT_EQ(rename(h, u"\\\\SRV\\C:\\again", 600), vmErrorRenameDeleted);
    const uint32_t stamp = h->Object->CurrentInstance.InstanceStamp;
    EXPECT_EQ(thrownBy([&] { vmaoObjectDelete(h, 700); }), 0u);
    EXPECT_EQ(h->Object->CurrentInstance.InstanceStamp, stamp);
    // The same name (without case) is no rename.
    modify(renamed);
    _vmObjectHandle same = nullptr;
    ASSERT_EQ(rename(renamed, u"\\\\srv\\c:\\NEW", 800, &same), 0u);
    EXPECT_EQ(same->Object, renamed->Object);
    EXPECT_FALSE(deleted(renamed));
}

TEST_F(Renames, AFolderRenamesItsChildrenFirstAndLeavesTheSourceTreeDeleted) {
    _vmObjectHandle folder = written(u"\\\\SRV\\C:\\d", vmObjectTypeContainer, 0);
    _vmObjectHandle a = written(u"\\\\SRV\\C:\\d\\a", vmObjectTypeOrdinary, 3);
    _vmObjectHandle sub = written(u"\\\\SRV\\C:\\d\\sub", vmObjectTypeContainer, 0);
    _vmObjectHandle b = written(u"\\\\SRV\\C:\\d\\sub\\b", vmObjectTypeOrdinary, 4);
    for (_vmObjectHandle h : {a, sub, b}) vmaoRelease(h);
    ASSERT_EQ(rename(folder, u"\\\\SRV\\C:\\e", 500), 0u);
    for (_vmObjectHandle h : {folder, a, sub, b}) EXPECT_TRUE(deleted(h));
    _vmObjectHandle e = open(u"\\\\SRV\\C:\\e", vmObjectTypeContainer);
    _vmObjectHandle ea = open(u"\\\\SRV\\C:\\e\\a");
    _vmObjectHandle eb = open(u"\\\\SRV\\C:\\e\\sub\\b");
    for (_vmObjectHandle h : {e, ea, eb}) EXPECT_FALSE(deleted(h));
    EXPECT_EQ(size(ea), 3);
    EXPECT_EQ(size(eb), 4);
    // Deleting the new folder deletes what it holds.
    modify(e);
    EXPECT_EQ(thrownBy([&] { vmaoObjectDelete(e, 900); }), 0u);
    for (_vmObjectHandle h : {e, ea, eb}) EXPECT_TRUE(deleted(h));
    EXPECT_EQ(thrownBy([&] { vmaoObjectDelete(e, 0xFFFFFFFF); }), vmErrorNoSuchInstance);
}

TEST_F(Renames, AFileReplacedByAFolderAndBackEndsAsTheNewKindWithTheOldOneRecordedDeleted) {
    _vmObjectHandle file = written(u"\\\\SRV\\C:\\x", vmObjectTypeOrdinary, 2);
    vmaoRelease(file);
    _vmObjectHandle folder = open(u"\\\\SRV\\C:\\x", vmObjectTypeContainer);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->Object->OpenType, vmObjectTypeContainer);
    EXPECT_EQ(catalogLatest(folder), std::make_pair(true, false));
    // A file below it: the folder stands.
    _vmObjectHandle inner = open(u"\\\\SRV\\C:\\x\\in");
    ASSERT_NE(inner, nullptr);
    modify(folder);
    KRsfPropertiesPackage p{};
    p.Attributes = 0x10;
    vmaoObjectDataSet(folder, &p, "SD", 2);
    vmaoRelease(folder);
    // And back: the folder is recorded deleted and the path is a file.
    _vmObjectHandle again = open(u"\\\\SRV\\C:\\x", vmObjectTypeOrdinary);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Object->OpenType, vmObjectTypeOrdinary);
    EXPECT_EQ(catalogLatest(again).first, true);
    EXPECT_TRUE(deleted(inner));
}

TEST_F(Renames, TheConsoleCommandsRenameAndDeleteAtTheCurrentTime) {
    _vmObjectHandle h = written(u"\\\\SRV\\C:\\c", vmObjectTypeOrdinary, 1);
    vmaoRelease(h);
    EXPECT_NE(output(u"vm/ObjectRename", {{u"Source", u"C:\\c"}, {u"Dest", u"\\\\SRV\\C:\\c2"}})
                  .find("ObjectRename: Paths must be system-rooted"),
              std::string::npos);
    EXPECT_FALSE(deleted(h));
    const uintptr_t renamed = run(u"vm/ObjectRename", {{u"Source", u"\\\\SRV\\C:\\c"}, {u"Dest", u"\\\\SRV\\C:\\c2"}});
    ASSERT_NE(renamed, 0u);
    auto* to = reinterpret_cast<_vmObjectHandle>(renamed);
    open_.push_back(to);
    EXPECT_TRUE(deleted(h));
    EXPECT_EQ(size(to), 1);
    const std::string out = output(u"vm/Delete", {{u"Path", u"\\\\SRV\\C:\\c2"}});
    EXPECT_NE(out.find("Deleted \\\\SRV\\C:\\c2"), std::string::npos) << out;
    EXPECT_TRUE(deleted(to));
    // A failure is printed with the command's prefix.
    EXPECT_NE(output(u"vm/ObjectRename", {{u"Source", u"\\\\SRV\\C:\\c"}, {u"Dest", u"\\\\SRV\\C:\\c3"}})
                  .find("TESTvmRename"),
              std::string::npos);
}

// The catalog's live children of a folder, by leaf name.
std::vector<std::u16string> liveChildren(__cmHandle h, _vmObjectHandle folder) {
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(folder, &id);
    __cmCatalogScanHandle scan = cmCatalogScanOpen(h, id.CatalogNumber, id.RecordNumber, nullptr, cmStampLatest, 0);
    __cmCatalogID child;
    std::vector<std::u16string> live;
    while (cmCatalogScanNext(scan, &child, nullptr, nullptr)) {
        __cmObjectHandle o = cmObjectOpen(h, child.CatalogNumber, child.RecordNumber, FALSE);
        const std::u16string path = cmtest::pathText(cmObjectStorePathGet(o, {}));
        cmObjectClose(o);
        live.push_back(path.substr(path.rfind(u'\\') + 1));
    }
    cmCatalogScanClose(scan);
    std::sort(live.begin(), live.end());
    return live;
}

// Renames and deletes of objects the catalog has no instance of (nothing
// went to tape yet): the deletion is recorded in the catalog, so a restart
// does not bring the old names back as live objects without properties;
// an object written again after its delete stays listed until then.
TEST_F(Renames, DeletesOfObjectsNeverStoredOutliveARestart) {
    _vmObjectHandle d = written(u"\\\\SRV\\C:\\d", vmObjectTypeContainer, 0);
    _vmObjectHandle sub = written(u"\\\\SRV\\C:\\d\\sub", vmObjectTypeContainer, 0);
    _vmObjectHandle b = written(u"\\\\SRV\\C:\\d\\sub\\b", vmObjectTypeOrdinary, 4);
    _vmObjectHandle gone = written(u"\\\\SRV\\C:\\d\\gone", vmObjectTypeOrdinary, 2);
    _vmObjectHandle again = written(u"\\\\SRV\\C:\\d\\again", vmObjectTypeOrdinary, 3);
    _vmObjectHandle bare = written(u"\\\\SRV\\C:\\d\\bare", vmObjectTypeContainer, 0);
    for (_vmObjectHandle h : {d, b, bare}) vmaoRelease(h);
    ASSERT_EQ(rename(sub, u"\\\\SRV\\C:\\d\\sub2", 500), 0u);
    ASSERT_EQ(thrownBy([&] { vmaoObjectDelete(gone, 510); }), 0u);
    ASSERT_EQ(thrownBy([&] { vmaoObjectDelete(again, 520); }), 0u);
    vmaoRelease(again);
    _vmObjectHandle rewritten = written(u"\\\\SRV\\C:\\d\\again", vmObjectTypeOrdinary, 6);
    EXPECT_FALSE(deleted(rewritten));
    EXPECT_EQ(liveChildren(h_, d), (std::vector<std::u16string>{u"again", u"bare", u"sub2"}));
    restart();
    _vmObjectHandle folder = open(u"\\\\SRV\\C:\\d", vmObjectTypeContainer);
    const std::vector<std::u16string> live = liveChildren(h_, folder);
    EXPECT_EQ(std::count(live.begin(), live.end(), u"sub"), 0);
    EXPECT_EQ(std::count(live.begin(), live.end(), u"gone"), 0);
    EXPECT_EQ(std::count(live.begin(), live.end(), u"sub2"), 1);
    // The old name is recorded deleted as the kind it was.
    _vmObjectHandle old = open(u"\\\\SRV\\C:\\d\\sub", vmObjectTypeContainer);
    EXPECT_EQ(catalogLatest(old), std::make_pair(true, true));
    // A folder that lost its properties in the restart, deleted through a
    // handle opened without a kind (as a delete request of a
    // synchronization opens it), is recorded deleted as a folder.
    _vmObjectHandle unknown = open(u"\\\\SRV\\C:\\d\\bare", vmObjectTypeUnknown);
    modify(unknown);
    ASSERT_EQ(thrownBy([&] { vmaoObjectDelete(unknown, 900); }), 0u);
    EXPECT_EQ(catalogLatest(unknown), std::make_pair(true, true));
    const std::vector<std::u16string> after = liveChildren(h_, folder);
    EXPECT_EQ(std::count(after.begin(), after.end(), u"bare"), 0);
}

// A folder the catalog knows only by its name entry (nothing of it
// stored yet), deleted through a handle opened without a kind, as a
// delete request opens it: what it holds is deleted with it.
TEST_F(Renames, AFolderDeletedThroughAHandleWithoutAKindDeletesWhatItHolds) {
    for (_vmObjectHandle h : {written(u"\\\\SRV\\C:\\t", vmObjectTypeContainer, 0),
                              written(u"\\\\SRV\\C:\\t\\sub", vmObjectTypeContainer, 0),
                              written(u"\\\\SRV\\C:\\t\\f", vmObjectTypeOrdinary, 2),
                              written(u"\\\\SRV\\C:\\t\\sub\\g", vmObjectTypeOrdinary, 3)})
        vmaoRelease(h);
    restart();
    _vmObjectHandle folder = open(u"\\\\SRV\\C:\\t", vmObjectTypeUnknown);
    modify(folder);
    ASSERT_EQ(thrownBy([&] { vmaoObjectDelete(folder, 900); }), 0u);
    EXPECT_EQ(catalogLatest(folder), std::make_pair(true, true));
    const std::pair<const char16_t*, bool> held[] = {
        {u"\\\\SRV\\C:\\t\\sub", true}, {u"\\\\SRV\\C:\\t\\f", false}, {u"\\\\SRV\\C:\\t\\sub\\g", false}};
    for (const auto& [path, container] : held) {
        _vmObjectHandle h = open(path, vmObjectTypeUnknown);
        EXPECT_TRUE(deleted(h)) << kr::toOs(path);
        EXPECT_EQ(catalogLatest(h), std::make_pair(true, container)) << kr::toOs(path);
    }
    // And so after another restart.
    restart();
    for (const auto& [path, container] : held) {
        _vmObjectHandle h = open(path, vmObjectTypeUnknown);
        vmaoObjectCurrentInstanceEnsure(h);
        EXPECT_TRUE(deleted(h)) << kr::toOs(path);
    }
}

}  // namespace
