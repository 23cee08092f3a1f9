// Holdfast objects in one process over a scratch catalog: the object list,
// handles and zombies, reservations with real threads and bounded waits,
// the current instance, queries and notification.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/cp/cp_standin.h"
#include "base/gs/gsdm_internal.h"
#include "base/krle.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cm/cm_test_env.h"
#include "service/dc/dc.h"
#include "service/ds/dm/dsdm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmao_test_env.h"
#include "service/vm/vmvi.h"
#include "tests/support/krbase_env.h"

namespace {

using cmtest::thrownBy;
using vmtest::Calls;
using vmtest::notifyCB;

// Gives these tests a suite name of their own; set-up, open() and the list of handles to close
// come from VmObjects.
class Objects : public VmObjects {};

// Case is ignored in the server and volume parts of a path but counts below them: \\SRV\C: and
// \\srv\c: lead to one record, while f.txt and F.txt get two records with different catalog ids.
TEST_F(Objects, OpensShareOneRecordAndPathsCompareAsDesigned) {
    _vmObjectHandle a = open(u"\\\\SRV\\C:\\a\\f.txt");
    _vmObjectHandle b = open(u"\\\\srv\\c:\\a\\f.txt");
    EXPECT_EQ(a->Object, b->Object);
    EXPECT_EQ(vmaoObjectOpenCountGet(a), 2u);
    // This counts records that have a handle, not handles: a and b are two opens of one record.
    EXPECT_EQ(vm::ao().ObjectListOpenCount.load(), 1u);
    _vmObjectHandle c = open(u"\\\\SRV\\C:\\a\\F.txt");
    EXPECT_NE(c->Object, a->Object);
    __cmCatalogID ia, ic;
    vmaoObjectCatalogIDGet(a, &ia);
    vmaoObjectCatalogIDGet(c, &ic);
    EXPECT_NE(ia, ic);
    // By id: the same record.
    _vmObjectHandle d = vmaoObjectOpenByID(ia);
    open_.push_back(d);
    EXPECT_EQ(d->Object, a->Object);
    // The three opens are a, b and d; c belongs to the other record.
    EXPECT_EQ(vmaoObjectOpenCountGet(a), 3u);
    // An object without instances: properties version 1, no catalog mark.
    vmaoObjectCurrentInstanceEnsure(a);
    EXPECT_EQ(a->Object->LastInstanceMark, cmStampLatest);
    EXPECT_EQ(kr::le::get32(a->Object->CurrentInstance.Properties), 1u);
    for (_vmObjectHandle h : {a, b, c, d}) vmaoObjectClose(h);
    // A closed handle may still be passed to vmaoHandleLive; TearDown relies on that to skip
    // handles a test has closed itself.
    EXPECT_FALSE(vmaoHandleLive(a));
    EXPECT_EQ(vm::ao().ObjectListOpenCount.load(), 0u);
    // Closing does not take a record off the list: those of f.txt and F.txt both stay, with no
    // handle on them.
    EXPECT_EQ(vm::ao().ObjectListTotalCount.load(), 2u);
    // The exists flag: a new object, then one with an instance.
    uint8_t exists = 9;
    _vmObjectHandle e = open(u"\\\\SRV\\C:\\new", vmObjectTypeOrdinary, &exists);
    // The flag started as 9, so a 0 here must have been written by the open.
    EXPECT_EQ(exists, 0);
    // The catalog's record was new: no instance, without reading it.
    EXPECT_TRUE(e->Object->CurrentInstanceValid);
    EXPECT_EQ(e->Object->LastInstanceMark, cmStampLatest);
    EXPECT_EQ(kr::le::get32(e->Object->CurrentInstance.Properties), 1u);
    EXPECT_EQ(e->Object->OpenType, vmObjectTypeOrdinary);
    __cmCatalogID ie;
    vmaoObjectCatalogIDGet(e, &ie);
    vmaoObjectClose(e);
    // The instance goes straight into the catalog, behind the back of the listed record, which
    // still holds that there is none. That record has to be dropped before an open can see the new
    // instance.
    cmObjectInstanceAdd(h_, ie.CatalogNumber, ie.RecordNumber, 100, FALSE, nullptr, nullptr, FALSE);
    vmaoPolicyCancel(nullptr);
    vmaoCatalogObjectsRemove(ie.CatalogNumber);  // forget the listed record
    e = open(u"\\\\SRV\\C:\\new", vmObjectTypeOrdinary, &exists);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(vmaoObjectQueryByID(ie, nullptr), vmObjectQueryTypeArchived);
    EXPECT_EQ(vmaoObjectQueryByID({99, 99}, nullptr), vmObjectQueryTypeNotPresent);
    KRsfStorePath yes = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\new", nullptr, nullptr);
    KRsfStorePath no = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\none", nullptr, nullptr);
    EXPECT_TRUE(vmaoPathAccessCheck(yes));
    EXPECT_FALSE(vmaoPathAccessCheck(no));
    sfspStorePathFree(yes);
    sfspStorePathFree(no);
}

TEST_F(Objects, ARemovedObjectWithAnOpenHandleIsAZombie) {
    _vmObjectHandle a = open(u"\\\\SRV\\C:\\z");
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(a, &id);
    // The handle stays open across the removal. The record leaves the list at once, but its memory
    // has to last until the last handle is closed.
    vmaoCatalogObjectsRemove(id.CatalogNumber);
    EXPECT_EQ(vm::ao().ObjectListTotalCount.load(), 0u);
    EXPECT_EQ(thrownBy([&] { vmaoReserve(a, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr); }),
              vmErrorInvalidObject);
    EXPECT_EQ(thrownBy([&] { vmaoObjectCatalogIDGet(a, &id); }), vmErrorInvalidObject);
    EXPECT_EQ(thrownBy([&] { vmaoObjectClose(a); }), 0u);  // the last close frees it silently
    EXPECT_FALSE(vmaoHandleLive(a));
    // A new open makes a new record.
    _vmObjectHandle b = open(u"\\\\SRV\\C:\\z");
    EXPECT_EQ(vmaoObjectOpenCountGet(b), 1u);
}

// Context for the reservation callbacks: the name under which calls are recorded and the thread
// the grant ran on, 0 until there is one. It is atomic because a grant may run on a thread other
// than the one that reads it.
struct Holder {
    Calls* calls;
    std::string name;
    std::atomic<__pitThreadId> grantedOn{0};
};

// The thread is stored before the call is recorded, so whoever finds the entry through waitFor
// also finds grantedOn set.
void grantedCB(void* context, _vmObjectHandle) {
    auto* h = static_cast<Holder*>(context);
    h->grantedOn = pitThreadIdGet();
    h->calls->add("granted " + h->name);
}
// Records the request and gives nothing up. The test releases later with vmaoRelease, so the
// waiting Modify stays queued after this has run.
void releaseCB(void* context, _vmObjectHandle) {
    auto* h = static_cast<Holder*>(context);
    h->calls->add("release " + h->name);
}

TEST_F(Objects, ReadersShareAndAQueuedModifyAsksEachOnceAndIsGrantedOnTheLastReleaser) {
    _vmObjectHandle r1 = open(u"\\\\SRV\\C:\\r"), r2 = open(u"\\\\SRV\\C:\\r"), m = open(u"\\\\SRV\\C:\\r");
    Calls calls;
    Holder h1{&calls, "r1"}, h2{&calls, "r2"}, hm{&calls, "m"};
    EXPECT_TRUE(vmaoReserve(r1, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, releaseCB, &h1));
    EXPECT_TRUE(vmaoReserve(r2, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, releaseCB, &h2));
    // FALSE means not granted yet. Because a grant callback was given, the request stays in the
    // queue and the callback reports the grant later.
    EXPECT_FALSE(vmaoReserve(m, vmReserveTypeModify, FALSE, 0, grantedCB, &hm, nullptr, nullptr));
    // The holders are asked within the vmaoReserve call, in the order they reserved, so the list
    // can be read at once without waiting.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"release r1", "release r2"}));
    // Two Reads held and one Modify waiting: granted and waiting entries share one queue.
    EXPECT_EQ(queueSize(m), 3u);
    // A second Modify request asks nobody again.
    _vmObjectHandle m2 = open(u"\\\\SRV\\C:\\r");
    EXPECT_FALSE(vmaoReserve(m2, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(calls.seen.size(), 2u);
    EXPECT_EQ(queueSize(m), 3u);  // wait 0 without callback: no entry
    // The last reader releases on another thread: the grant runs there.
    EXPECT_TRUE(vmaoRelease(r1));
    // r2 still reads, so the first release grants nothing and the count stays at the two release
    // requests.
    EXPECT_EQ(calls.seen.size(), 2u);
    __pitThreadId releaser = 0;
    std::thread t([&] {
        releaser = pitThreadIdGet();
        vmaoRelease(r2);
    });
    t.join();
    // The third entry is the grant; the first two are the release requests.
    ASSERT_TRUE(calls.waitFor(3));
    EXPECT_EQ(calls.seen[2], "granted m");
    EXPECT_EQ(hm.grantedOn.load(), releaser);
    // What is left is m's granted Modify; each reader's entry went with its release.
    EXPECT_EQ(queueSize(m), 1u);
    // r1 gave up its entry above. A second release has to throw and must not touch the reservation
    // that m now holds.
    EXPECT_EQ(thrownBy([&] { vmaoRelease(r1); }), vmErrorObjectNotReserved);
    EXPECT_TRUE(vmaoRelease(m));
}

TEST_F(Objects, ReadsQueuedBehindAModifyAreGrantedTogetherAndTheNextModifyWaits) {
    // Reservations belong to handles, so four opens of one path act as four independent
    // contenders.
    _vmObjectHandle w = open(u"\\\\SRV\\C:\\q"), a = open(u"\\\\SRV\\C:\\q"), b = open(u"\\\\SRV\\C:\\q"),
                    c = open(u"\\\\SRV\\C:\\q");
    Calls calls;
    Holder ha{&calls, "a"}, hb{&calls, "b"}, hc{&calls, "c"};
    EXPECT_TRUE(vmaoReserve(w, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(vmaoReserve(a, vmReserveTypeRead, FALSE, 0, grantedCB, &ha, nullptr, nullptr));
    EXPECT_FALSE(vmaoReserve(b, vmReserveTypeRead, FALSE, 0, grantedCB, &hb, nullptr, nullptr));
    EXPECT_FALSE(vmaoReserve(c, vmReserveTypeModify, FALSE, 0, grantedCB, &hc, nullptr, nullptr));
    const __pitThreadId self = pitThreadIdGet();
    vmaoRelease(w);
    // One release grants the run of Reads at the head of the queue, in queue order, and stops at
    // c's Modify behind them.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"granted a", "granted b"}));
    // Grants run inside vmaoRelease on the thread that calls it, here the test's own.
    EXPECT_EQ(ha.grantedOn.load(), self);
    EXPECT_EQ(hb.grantedOn.load(), self);
    vmaoRelease(a);
    // b is still reading, so releasing a must not grant c.
    EXPECT_EQ(calls.seen.size(), 2u);
    vmaoRelease(b);
    EXPECT_EQ(calls.seen.back(), "granted c");
    // A bounded wait that runs out leaves nothing behind.
    const auto start = std::chrono::steady_clock::now();
    // c now holds the Modify, so this Read can do nothing but wait out its 150 ms and fail.
    EXPECT_FALSE(vmaoReserve(a, vmReserveTypeRead, FALSE, 150, nullptr, nullptr, nullptr, nullptr));
    // The bound is 140 and not 150, which leaves 10 ms for a wait that ends slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    // The one entry is c's Modify; the Read that ran out has taken its own away.
    EXPECT_EQ(queueSize(a), 1u);
    // A waiting reader is granted when the writer releases within its wait.
    std::thread t([&] {
        // The release comes about 50 ms into a wait of up to 5000 ms, so the Read is normally
        // blocked by then. Should the release come first, the Read is granted at once and the
        // check still holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vmaoRelease(c);
    });
    EXPECT_TRUE(vmaoReserve(a, vmReserveTypeRead, FALSE, 5000, nullptr, nullptr, nullptr, nullptr));
    t.join();
    vmaoRelease(a);
    // Closing a handle that holds a reservation releases it.
    EXPECT_TRUE(vmaoReserve(b, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    vmaoObjectClose(b);
    // With no wait and no callback, TRUE means that b's Modify is gone from the queue.
    EXPECT_TRUE(vmaoReserve(a, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    vmaoRelease(a);
}

TEST_F(Objects, NotificationAndTransactionSafePoints) {
    Calls calls;
    vmaoObjectNotifyRegister(notifyCB, &calls);
    EXPECT_EQ(thrownBy([&] { vmaoObjectNotifyRegister(notifyCB, &calls); }), vmErrorNotifyRegistered);
    vmaoObjectNotifyUnregister(notifyCB, nullptr);  // another context: nothing changes
    // Registering again still throws, which shows that the unregister with the wrong context left
    // the entry in place.
    EXPECT_EQ(thrownBy([&] { vmaoObjectNotifyRegister(notifyCB, &calls); }), vmErrorNotifyRegistered);
    _vmObjectHandle h = open(u"\\\\SRV\\C:\\n");
    EXPECT_EQ(thrownBy([&] { vmaoObjectModifiedSet(h); }), vmErrorObjectNotReserved);
    vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr);
    // Cleared after the open and the reservation, so the count below covers just the modification
    // and the transaction call.
    imSeamCallsClear();
    vmaoObjectModifiedSet(h);
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(h, &id);
    ASSERT_EQ(calls.seen.size(), 1u);
    // The text is the one notifyCB builds: catalog number, slash, record number, then the notify
    // type as a number.
    EXPECT_EQ(calls.seen[0], std::to_string(id.CatalogNumber) + "/" + std::to_string(id.RecordNumber) + " 2");
    vmaoObjectTransactionSafe(h, 500);
    const auto seams = imSeamCallsGet();
    // rfind with position 0 is a prefix test, so the arguments logged after the name do not
    // matter.
    EXPECT_EQ(std::count_if(seams.begin(), seams.end(),
                            [](const std::string& s) { return s.rfind("pmmomObjectXActionSafe", 0) == 0; }),
              2);
    // With the right context the entry does go; were it still there, the registration on the next
    // line would throw.
    vmaoObjectNotifyUnregister(notifyCB, &calls);
    vmaoObjectNotifyRegister(notifyCB, &calls);
    vmaoObjectNotifyUnregister(notifyCB, &calls);
}

TEST_F(Objects, AStopRemovesEveryObject) {
    open(u"\\\\SRV\\C:\\s1");
    open(u"\\\\SRV\\C:\\s2");
    EXPECT_EQ(vm::ao().ObjectListTotalCount.load(), 2u);
    for (_vmObjectHandle h : open_) vmaoObjectClose(h);
    // Emptying open_ leaves TearDown no handle to look up after the manager has stopped.
    open_.clear();
    vmDeinitialize();
    vmUp_ = false;
    EXPECT_EQ(vm::ao().ObjectListTotalCount.load(), 0u);
    EXPECT_TRUE(vm::ao().ObjectList.empty());
}

}  // namespace

TEST_F(Objects, EveryCommandIsRegistered) {
    // The capture must start before the registration, since the checks at the end search it for
    // messages that registering prints.
    krtest::ScreenCapture capture;
    vmCommandRegister();  // again: each replaces its own
    for (const char16_t* name :
         {u"NotifySet", u"OpenByID", u"OpenByPath", u"AOLDump", u"AOLOpenDump", u"Counters", u"CountersZero", u"Params",
          u"LocationGetFromPath", u"TestListHandleCreate", u"TestListHandleDestroy", u"TestListHandleDump",
          u"TestObjectOpen", u"TestObjectClose", u"TestObjectReserve", u"TestObjectRelease", u"TestObjectModify",
          u"ObjCatalogIDGet", u"Dir", u"ScanObjectOpen", u"ScanObjectDataGet", u"ReserveTest", u"VolumeMapDump",
          u"InstancePrior", u"ScanNextSL", u"ScanClose", u"ReserveTestCancel", u"ObjectReserve", u"ObjectClose",
          u"slsave", u"slremove", u"cachefind", u"InstanceStored", u"SLSuspect", u"RemoveCatalog", u"PolicyCancel",
          u"access", u"ScanDetach", u"PruneObjects", u"ValidateObjectContents", u"ReadObject", u"DumpObject", u"HsmPiciLevel",
          u"AOLMemory", u"ObjectRename", u"Delete", u"GroupedDataGet"})
        EXPECT_TRUE(cpStandInSyntaxGet(u"vm/" + std::u16string(name))) << kr::toOs(name);
    EXPECT_EQ(capture.text().find("registration ignored"), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("is unknown"), std::string::npos) << capture.text();
}

// Pruning: nothing starts at or below the limit; a prune drops the least
// recently used records nobody holds down to three quarters of the limit,
// and never a record whose state the catalog does not have yet.
TEST_F(Objects, APruneDropsTheOldestCleanRecordsToThreeQuartersOfTheLimit) {
    const auto path = [](int i) { return u"\\\\SRV\\C:\\p\\" + kr::u16(std::to_string(i)); };
    // Leaves a listed record without a handle, which is what a prune may drop. open() has just
    // pushed the handle, so pop_back takes out the right one.
    const auto closedObject = [&](int i) {
        // The temporary string from path(i) lives until the end of this statement, so its c_str()
        // stays valid during the open.
        vmaoObjectClose(open(path(i).c_str()));
        open_.pop_back();
    };
    for (int i = 0; i < 20; ++i) closedObject(i);
    // A changed record, among the oldest.
    _vmObjectHandle changed = open(u"\\\\SRV\\C:\\p\\changed");
    ASSERT_TRUE(vmaoReserve(changed, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    KRsfPropertiesPackage p{};
    p.Attributes = 0x20;
    vmaoObjectDataSet(changed, &p, nullptr, 0);
    vmaoRelease(changed);
    vmaoObjectClose(changed);
    open_.pop_back();
    for (int i = 20; i < 40; ++i) closedObject(i);
    const uint32_t total = vm::ao().ObjectListTotalCount;
    // 20 records, the changed one, and 20 more.
    ASSERT_EQ(total, 41u);

    vmaoObjectListPruneStart(41);  // at the limit: none
    EXPECT_FALSE(vmaoObjectListPruneRunning());
    EXPECT_EQ(vm::ao().ObjectListTotalCount.load(), total);

    vmaoObjectListPruneStart(16);  // down to 12
    // The prune goes on after its start has returned. The poll gives up after 1000 rounds, so a
    // prune that hangs fails the next check and does not block the test.
    for (int i = 0; i < 1000 && vmaoObjectListPruneRunning(); ++i) pitDelay(10);
    EXPECT_FALSE(vmaoObjectListPruneRunning());
    // Three quarters of 16 is 12, so 29 of the 41 go. The changed record takes one of the 12
    // places, which leaves eleven for clean ones.
    EXPECT_EQ(vm::ao().ObjectListTotalCount.load(), 12u);
    std::vector<std::u16string> left;
    for (_vmaoObject* o : vm::ao().ObjectList) left.push_back(o->Path->Name);
    EXPECT_NE(std::find(left.begin(), left.end(), u"\\\\SRV\\C:\\p\\changed"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), path(39)), left.end());  // the newest stay
    EXPECT_EQ(std::find(left.begin(), left.end(), path(0)), left.end());
}

// The grouped store: a record whose newest state the catalog does not have
// is saved before a prune drops it and comes back, whole, when the object
// is opened again, without the catalog; one with an older instance waiting
// for tape stays listed; the dataset lives only while it holds records.
TEST_F(Objects, AChangedRecordGoesToTheGroupedStoreAndComesBackWhole) {
    // The open throws when there is no such dataset. thrownBy turns that into a code, so 0 means
    // that it opened and was closed again.
    const auto datasetExists = [] {
        return thrownBy([] { dsdmDatasetClose(dsdmDatasetOpen(u"GroupedStore", FALSE, 512)); }) == 0;
    };
    // Returns the handle with its Modify reservation still held, so the caller can go on changing
    // the object; closeAll gives up both.
    const auto changed = [&](const char16_t* path, uint32_t attributes) {
        _vmObjectHandle h = open(path);
        // EXPECT and not ASSERT: ASSERT returns without a value, which a lambda returning a handle
        // cannot do.
        EXPECT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        KRsfPropertiesPackage p{};
        p.Attributes = attributes;
        p.DefaultStreamSize = 5;
        vmaoObjectDataSet(h, &p, "SD", 2);
        // Asking for the path under a Modify reservation is what gives the object its disk-cache
        // slot. The path itself belongs to the caller and is freed unused.
        sfspStorePathFree(vmaoObjectDiskCachePathGet(h, nullptr));
        return h;
    };
    // pop_back removes the newest entry of open_, so this may be called just for the handle opened
    // last.
    const auto closeAll = [&](_vmObjectHandle h) {
        vmaoRelease(h);
        vmaoObjectClose(h);
        open_.pop_back();
    };
    _vmObjectHandle a = changed(u"\\\\SRV\\C:\\g\\a", 0x20);
    // 500 becomes the stamp of the instance; the saved record and the reopened object both have to
    // give it back.
    vmaoObjectToBeStoredSet(a, 500, vmQualityGood, FALSE);
    __cmCatalogID aID;
    vmaoObjectCatalogIDGet(a, &aID);
    // Copied, because the prune drops the record that a->Object points to.
    const vmStorageLocation aLocation = a->Object->StorageLocation;
    ASSERT_EQ(aLocation.Type, vmStorageLocationDiskCache);
    closeAll(a);
    // An instance waiting for tape, and a newer change on top of it.
    _vmObjectHandle b = changed(u"\\\\SRV\\C:\\g\\b", 0x20);
    vmaoObjectToBeStoredSet(b, 600, vmQualityGood, FALSE);
    KRsfPropertiesPackage p{};
    p.Attributes = 0x21;
    // New data on top of an instance still to be stored moves that one to Older. This is what sets
    // b apart from a and keeps it listed.
    vmaoObjectDataSet(b, &p, nullptr, 0);
    ASSERT_FALSE(b->Object->Older.empty());
    closeAll(b);
    vmaoObjectClose(open(u"\\\\SRV\\C:\\g\\clean"));
    open_.pop_back();
    EXPECT_FALSE(datasetExists());

    // Compared as a difference, since earlier work may already have raised the counter.
    const uint32_t grouped = vm::counters().ObjectListRemoveGrouped;
    // With a limit of 0 each record is a candidate: a is saved and dropped, the clean one is just
    // dropped, and b stays.
    vmaoObjectListPruneStart(0);
    for (int i = 0; i < 1000 && vmaoObjectListPruneRunning(); ++i) pitDelay(10);
    ASSERT_FALSE(vmaoObjectListPruneRunning());
    EXPECT_EQ(vm::counters().ObjectListRemoveGrouped - grouped, 1u);
    ASSERT_EQ(vm::ao().ObjectListTotalCount.load(), 1u);  // b only
    EXPECT_EQ(vm::ao().ObjectList.front()->Path->Name, std::u16string(u"\\\\SRV\\C:\\g\\b"));
    EXPECT_EQ(vmaoGroupedStoreCountGet(), 1u);
    EXPECT_TRUE(datasetExists());
    const std::optional<_vmaoGroupedOverflowData> d = vmaoGroupedDataGet(aID);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->InstanceStamp, 500u);
    EXPECT_EQ(d->Properties.Attributes, 0x20u);
    EXPECT_EQ(d->SecurityDataSize, 6u);
    EXPECT_EQ(d->ToBeStored, 1);
    EXPECT_EQ(d->StorageLocation.Value1, aLocation.Value1);
    EXPECT_FALSE(vmaoGroupedDataGet(__cmCatalogID{aID.CatalogNumber, aID.RecordNumber + 100}));
    // A scan of the folder (the store's find, a directory listing) shows
    // the record's state and leaves the record where it is.
    {
        KRsfStorePath folder = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\g", nullptr, nullptr);
        __vmviScanHandle scan = vmviScanOpen(folder, vmviProperties | vmviSecurity, nullptr, cmStampLatest);
        bool listed = false;
        // This d hides the saved record's d from the outer scope.
        while (vmviScanObjectData* d = vmviScanNextObject(scan)) {
            // The scan gives names relative to the folder, so the object is "a" here and not its
            // full path.
            if (std::u16string(d->Path->Name) != u"a") continue;
            listed = true;
            ASSERT_TRUE(d->Properties);
            EXPECT_EQ(d->Properties->Attributes, 0x20u);
            EXPECT_EQ(d->Properties->DefaultStreamSize, 5);
            EXPECT_EQ(std::string(static_cast<const char*>(d->Security), d->SecurityLength), "SD");
        }
        vmviScanClose(scan);
        sfspStorePathFree(folder);
        EXPECT_TRUE(listed);
        // The scan has read the saved record without taking it; the open that follows is what
        // takes it out.
        EXPECT_EQ(vmaoGroupedStoreCountGet(), 1u);
    }

    a = open(u"\\\\SRV\\C:\\g\\a");
    ASSERT_TRUE(vmaoReserve(a, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    // None of this reached the catalog: it can only come from the record.
    KRsfPropertiesPackage back{};
    std::vector<uint8_t> security;
    // The result is the stamp of the current instance, the 500 set before the prune.
    EXPECT_EQ(vmaoObjectPropertiesGet(a, &back, &security), 500u);
    EXPECT_EQ(back.Attributes, 0x20u);
    EXPECT_EQ(back.DefaultStreamSize, 5);
    EXPECT_EQ(std::string(security.begin(), security.end()), "SD");
    EXPECT_TRUE(a->Object->ToBeStored);
    EXPECT_NE(a->Object->CurrentInstance.ModifiedFlags & vmModifiedData, 0);
    EXPECT_EQ(a->Object->StorageLocation.Value1, aLocation.Value1);
    // The open has moved the record back to the list, and with the last record gone the dataset
    // goes too.
    EXPECT_EQ(vmaoGroupedStoreCountGet(), 0u);
    EXPECT_FALSE(datasetExists());
    vmaoRelease(a);
    vmaoObjectClose(a);
    open_.pop_back();

    // Saved again, then the volume's catalog removal drops the record.
    vmaoObjectListPruneStart(0);
    for (int i = 0; i < 1000 && vmaoObjectListPruneRunning(); ++i) pitDelay(10);
    // b was listed during this prune as well and again was not saved, so the one record is a's.
    ASSERT_EQ(vmaoGroupedStoreCountGet(), 1u);
    // A removal by catalog number reaches saved records as well as listed ones.
    vmaoCatalogObjectsRemove(aID.CatalogNumber);
    EXPECT_EQ(vmaoGroupedStoreCountGet(), 0u);
    EXPECT_FALSE(datasetExists());
}
