// Restores from tape as Holdfast objects ask for them: a Modify reservation
// of an object whose data lies only on tape asks the restore manager (real,
// with media services as a double), waits for the completion, and finds
// the slot attached; failures, cancels and prefetches.
#include <future>

#include "base/krle.h"
#include "service/rm/rmtr_test_env.h"

namespace {

struct Grants {
    std::mutex m;
    int calls = 0;
};
void grantedCB(void* context, _vmObjectHandle) {
    auto* g = static_cast<Grants*>(context);
    std::lock_guard l(g->m);
    ++g->calls;
}

class HsmObjects : public HsmRestore {
protected:
    void SetUp() override {
        HsmRestore::SetUp();
        vmaoHSMHooksSet({rmroHSMRestore, rmroHSMRestoreCancel, rmroHSMPolicyCancel});
        piciLogStart(vmScreenGet(), kr::u16(root() + "/log/vm.log").c_str(), FALSE);
    }
    void TearDown() override {
        piciLogStop(vmScreenGet());
        vmaoHSMHooksSet({});
        HsmRestore::TearDown();
    }
    // A file whose instance 100 (5 bytes) has its only copy on `tape`,
    // opened in the test's task and not in the cache.
    _vmObjectHandle onTape(const char16_t* path, uint16_t tapeId, __cmCatalogID* id) {
        _vmObjectHandle h = open(path);
        vmaoObjectCatalogIDGet(h, id);
        vmaoObjectClose(h);
        uint8_t p[56] = {};
        kr::le::put32(p, 1);
        kr::le::put32(p + vm::props::Attributes, 0x20);
        kr::le::put32(p + vm::props::StoreInfo, vm::props::NotEmpty);
        kr::le::put64(p + vm::props::DefaultStreamSize, 5);
        vm::Items items;
        items.add(cmObjectDataTypeVmProperties, p, sizeof p);
        cmObjectInstanceAdd(h_, id->CatalogNumber, id->RecordNumber, 100, FALSE, items.get(), nullptr, FALSE);
        const vmStorageLocation l = tape(vmStorageLocationOnlineTape, tapeId);
        vmcuStorageLocationAdd(*id, 100, &l);
        vmaoCatalogObjectsRemove(id->CatalogNumber);
        return inTask(path);
    }
    _vmObjectHandle inTask(const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        _vmObjectHandle h = nullptr;
        EXPECT_EQ(thrownBy([&] {
                      h = vmaoObjectOpenByPath(p, &spec_->TaskParams.TaskID, vmObjectTypeOrdinary, FALSE, nullptr);
                  }),
                  0u);
        sfspStorePathFree(p);
        open_.push_back(h);
        return h;
    }
    static BOOLEAN modify(_vmObjectHandle h, Grants* later = nullptr) {
        return vmaoReserve(h, vmReserveTypeModify, FALSE, 0, later ? grantedCB : nullptr, later, nullptr, nullptr);
    }
    static uint32_t cacheSlot(_vmObjectHandle h) {
        uint32_t slot = 0;
        const uint32_t code = thrownBy([&] { slot = vmaoObjectCacheSlotPathGet(h, nullptr); });
        return code ? 0 : slot;
    }
    std::string vmLog() {
        std::ifstream in(root() + "/log/vm.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(HsmObjects, AModifyWaitsForTheRestoreAndFindsTheSlotAttachedAndSafe) {
    __cmCatalogID id;
    _vmObjectHandle h = onTape(u"\\\\SRV\\C:\\back", 5, &id);
    _vmObjectHandle other = inTask(u"\\\\SRV\\C:\\back");
    const uint32_t handles = vmaoObjectOpenCountGet(h);
    Grants later;
    EXPECT_FALSE(modify(h, &later));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].request.Operation, uint32_t(mssMigrationOperationHSMRestore));
    EXPECT_EQ(vmaoObjectOpenCountGet(h), handles + 1);  // the request's own handle
    // A second Modify without a callback is refused and asks nothing more.
    EXPECT_FALSE(modify(other));
    EXPECT_EQ(queued.size(), 1u);
    readBack(queued[0], id);
    EXPECT_EQ(later.calls, 1);
    const uint32_t slot = cacheSlot(h);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(dcCacheSlotTypeGet(slot), dcProtectionSlot);
    EXPECT_EQ(vmaoObjectCacheStatusGet(h), dcStatusSafe);
    const vmStorageLocation cached{vmStorageLocationDiskCache, 0, slot, 0, 0};
    EXPECT_TRUE(vmcuStorageLocationFind(id, 100, &cached));
    EXPECT_EQ(vmaoObjectOpenCountGet(h), handles);
    vmaoRelease(h);
    EXPECT_NE(vmLog().find("HSM Restore Request for"), std::string::npos);
    EXPECT_NE(vmLog().find("HSM Restore Complete for"), std::string::npos);
}

TEST_F(HsmObjects, AFailedRestoreAnswersTheHoldersUntilNewDataArrives) {
    __cmCatalogID id;
    _vmObjectHandle h = onTape(u"\\\\SRV\\C:\\gone", 9, &id);  // tape 9 cannot be had
    const uint32_t handles = vmaoObjectOpenCountGet(h);
    ASSERT_TRUE(modify(h));  // the restore failed at once: nothing to wait for
    EXPECT_EQ(vmaoObjectOpenCountGet(h), handles);
    KRsfPropertiesPackage p{};
    p.DefaultStreamSize = 6;
    EXPECT_EQ(thrownBy([&] { vmaoObjectDataSet(h, &p, nullptr, 0); }), vmErrorHSMRestoreError);
    vmaoRelease(h);
    // Not asked again while the failure stands.
    ASSERT_TRUE(modify(h));
    EXPECT_EQ(errorCodes().size(), 1u);
    EXPECT_NE(vmLog().find("HSM Restore FAILED for"), std::string::npos);
    // New data clears it.
    const vmStorageLocation fresh = vmviDiskCacheLocationMake(dcProtectionSlot, id, FALSE);
    vmaoObjectStorageLocationAdd(h, &fresh, TRUE);
    EXPECT_EQ(thrownBy([&] { vmaoObjectDataSet(h, &p, nullptr, 0); }), 0u);
    vmaoRelease(h);
}

TEST_F(HsmObjects, ACancelledRestoreFreesTheSlotItDeliversLate) {
    __cmCatalogID id;
    _vmObjectHandle h = onTape(u"\\\\SRV\\C:\\late", 5, &id);
    const uint32_t handles = vmaoObjectOpenCountGet(h);
    EXPECT_FALSE(modify(h));
    ASSERT_EQ(queued.size(), 1u);
    vmaoObjectHSMRestoreCancel(h);
    readBack(queued[0], id);
    const std::string log = vmLog();
    const std::size_t at = log.find("purging cache slot 0x");
    ASSERT_NE(at, std::string::npos) << log;
    const uint32_t slot = uint32_t(std::stoul(log.substr(at + 21), nullptr, 16));
    EXPECT_FALSE(dcCacheSlotOwnerGet(slot, nullptr));
    EXPECT_EQ(cacheSlot(h), 0u);
    EXPECT_EQ(vmaoObjectOpenCountGet(h), handles);
    EXPECT_NE(log.find("HSM Restore cancelled for"), std::string::npos);
}

// The tape completion's thread would wait for ever for a holder whose
// release needs that thread: the completion queues its reservation and
// the holder's release finishes it, then grants the Modify that waited.
TEST_F(HsmObjects, TheCompletionNeverWaitsForAHolderAndTheHoldersReleaseFinishesIt) {
    __cmCatalogID id;
    _vmObjectHandle h = onTape(u"\\\\SRV\\C:\\held", 5, &id);
    _vmObjectHandle reader = inTask(u"\\\\SRV\\C:\\held");
    ASSERT_TRUE(vmaoReserve(reader, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    const uint32_t handles = vmaoObjectOpenCountGet(h);
    Grants later;
    EXPECT_FALSE(modify(h, &later));
    ASSERT_EQ(queued.size(), 1u);
    auto done = std::async(std::launch::async, [&] { readBack(queued[0], id); });
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    EXPECT_EQ(cacheSlot(h), 0u);
    EXPECT_EQ(later.calls, 0);
    vmaoRelease(reader);
    done.wait();
    EXPECT_EQ(later.calls, 1);
    EXPECT_NE(cacheSlot(h), 0u);
    EXPECT_EQ(vmaoObjectCacheStatusGet(h), dcStatusSafe);
    EXPECT_EQ(vmaoObjectOpenCountGet(h), handles);
    vmaoRelease(h);
}

TEST_F(HsmObjects, APrefetchedResultIsClaimedByTheNextModify) {
    __cmCatalogID id;
    _vmObjectHandle h = onTape(u"\\\\SRV\\C:\\ahead", 5, &id);
    vmaoObjectClose(h);
    vmaoCatalogObjectsRemove(id.CatalogNumber);
    KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\ahead\\", nullptr, nullptr);
    vmaoObjectHSMRestore(p, &spec_->TaskParams.TaskID, nullptr);
    sfspStorePathFree(p);
    ASSERT_EQ(queued.size(), 1u);
    readBack(queued[0], id);
    h = inTask(u"\\\\SRV\\C:\\ahead");
    EXPECT_TRUE(modify(h));
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_NE(cacheSlot(h), 0u);
    vmaoRelease(h);
}

// The stop of the Holdfast layer withdraws every pending restore: the
// restore manager is told once per policy, whatever the number of objects
// it restores for, and media services take the tape requests back; a
// restore whose data arrive while it is withdrawn gives its slot back.
std::vector<uint16_t> policiesCancelled;
std::vector<std::future<void>> removals;

TEST_F(HsmObjects, TheStopWithdrawsEveryPendingRestoreOncePerPolicy) {
    policiesCancelled.clear();
    vmaoHSMHooksSet({rmroHSMRestore, rmroHSMRestoreCancel, [](KRtmTaskID task) {
                         policiesCancelled.push_back(uint16_t(task->U.Holdfast.PolicyID));
                         rmroHSMPolicyCancel(task);
                     }});
    // Every object on tape first: each such set-up forgets the objects of
    // the catalog in memory.
    __cmCatalogID a, b, c;
    onTape(u"\\\\SRV\\C:\\a", 5, &a);
    onTape(u"\\\\SRV\\C:\\b", 6, &b);
    onTape(u"\\\\SRV\\C:\\c", 7, &c);
    _vmObjectHandle ha = inTask(u"\\\\SRV\\C:\\a");
    _vmObjectHandle hb = inTask(u"\\\\SRV\\C:\\b");
    // Object c is restored for a second policy of the same restore list.
    KRtmTaskIDStruct other = spec_->TaskParams.TaskID;
    other.U.Holdfast.PolicyID = 8;
    KRsfStorePath pc = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\c", nullptr, nullptr);
    _vmObjectHandle hc = nullptr;
    ASSERT_EQ(thrownBy([&] { hc = vmaoObjectOpenByPath(pc, &other, vmObjectTypeOrdinary, FALSE, nullptr); }), 0u);
    sfspStorePathFree(pc);
    open_.push_back(hc);
    // Media services complete removed requests on their own thread; the
    // first object's data arrive just then.
    removals.clear();
    rmMediaHooks.RequestRemove = [](uint32_t requestId, uint32_t) {
        for (Queued& q : queued)
            if (q.request.RequestId == requestId)
                removals.push_back(std::async(std::launch::async, [&q] {
                    if (&q == &queued[0])
                        readBack(q, {q.request.CatalogId.CatalogNumber, q.request.CatalogId.RecordNumber});
                    else
                        q.request.CompFunc(&q.request, msqErrorRequestRemoved);
                }));
    };
    Grants later;
    for (_vmObjectHandle h : {ha, hb, hc}) EXPECT_FALSE(modify(h, &later));
    ASSERT_EQ(queued.size(), 3u);
    const auto* first = static_cast<_rmroROLObjectStruct*>(ha->Object->HSMRequest);
    ASSERT_NE(first, nullptr);
    vmDeinitialize();
    for (std::future<void>& f : removals) f.wait();
    std::sort(policiesCancelled.begin(), policiesCancelled.end());
    EXPECT_EQ(policiesCancelled, (std::vector<uint16_t>{7, 8}));
    EXPECT_EQ(removals.size(), 3u);
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
    EXPECT_EQ(later.calls, 0);
    const uint32_t slot = first->CacheLocation.Value1;  // the record stays in the pool
    EXPECT_NE(slot, 0u);
    EXPECT_FALSE(dcCacheSlotOwnerGet(slot, nullptr));
    ASSERT_EQ(thrownBy([] { vmInitialize(); }), 0u);
    open_.clear();
}

}  // namespace
