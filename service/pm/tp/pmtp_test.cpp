// Tape protection's object requests with the version manager, the disk
// cache, the Holdfast store's packaging and media services real: requests
// are queued with media services (which do not arbitrate here), and the
// test plays the tape writer, calling each queued request's callbacks in
// the writer's order with windows of its size.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/pi/pidt_internal.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "sdbridge/sdbridge.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/pm.h"
#include "service/pm/tp/pmtp_internal.h"
#include "service/store/hx/hx.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntfot.h"
#include "service/store/sc/sssc.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"

namespace {

std::atomic<uint32_t> ticks{1000000};
uint32_t testTicks() { return ticks.load(); }
void advance(uint64_t ms) { ticks += uint32_t(ms); }

constexpr uint32_t kActive = 60000, kOffsite = 120000;
constexpr uint32_t kWindow = 7000;

// A queued request as media services hand it out: the record and its own
// copy of the argument block.
struct Queued {
    msAFO r{};
    __pmtpObjectArg arg{};
    msAFO* get() {
        r.FuncArg = &arg;
        return &r;
    }
};

class Pmtp : public VmObjects {
protected:
    std::string catalogSettings() override {
        return "[ModifiedObjectManager]\nDefMaxActiveTapeInterval=" + std::to_string(kActive) +
               "\nDefMaxOffsiteTapeInterval=" + std::to_string(kOffsite) +
               "\nDefaultCommitInterval=6000\nModificationCheckInterval=3000\n";
    }
    void SetUp() override {
        VmObjects::SetUp();
        if (HasFatalFailure()) return;
        _pidtTickSourceSet(testTicks);
        __pmmomGlobal = {};
        __pmmomSettingsRead();
        tmpmInitialize();
        ssscInitialize();
        ASSERT_EQ(cmtest::thrownBy([] { hxInitialize(); }), 0u);
        ntdsEntryPointsSet(&points);
        // Media services with one changer and two tapes, serving nothing.
        sdbLibraryReset();
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                      .setValue(imRegRootKeyNameGet(), u"UseAutoloaders", kr::reg::Value::binary({1}), true),
                  kr::reg::Status::Ok);
        const std::string temp = root() + "/tmp";
        std::filesystem::create_directories(temp);
        pifTempNamePathSet(kr::fs::fromOs(temp).c_str());
        krtest::MediaLibrary l;
        l.slots = 4;
        l.drives = 1;
        l.tapes = {0, 1};
        krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", l.ini());
        msInitialize();
        msInitialize2();
        msGlobalGet()->NoArbitrate = TRUE;
        pmtpInitialize();
        imSeamCallsClear();
    }
    void TearDown() override {
        for (__tmpmPolicySpec s : specs_) _pmtpTaskRequestsRemove(&s->TaskParams.TaskID);
        pmtpDeinitialize();
        if (msGlobalFind()) msDeinitialize();
        sdbLibraryReset();
        ntdsEntryPointsSet(nullptr);
        hxDeinitialize();
        ssscDeinitialize();
        for (__tmpmPolicySpec s : specs_) tmpmPolicyDestroy(s, nullptr, nullptr);
        tmpmDeinitialize();
        _pidtTickSourceSet(nullptr);
        VmObjects::TearDown();
    }
    static constexpr ntdsEntryPointsStruct points{
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ssscftPackagingOpen,
        ssscftObjectDataGet, ssscftObjectDataPut};

    KRtmTaskID task(uint32_t policy) {
        tmpmCreatePolicyParmsStruct parms{};
        parms.TaskID.TaskType = KRtmTaskTypeDS;
        parms.TaskID.U.Holdfast.PolicyID = policy;
        parms.Parameters.jobtype = KRecjcDynamicReplicationType;
        kr::u16copy(parms.U.Holdfast.JobNameText, 260, u"Nightly");
        __tmpmPolicySpec s = tmpmPolicyCreate(&parms, sfHXFileStore, nullptr, nullptr, nullptr, FALSE);
        specs_.push_back(s);
        return &s->TaskParams.TaskID;
    }
    // A cached file of `size` bytes, changed in the task and at a safe
    // point, aged: the state in which the tape queue thread queues it.
    // Returns its catalog id; `instance` gets the element's instance.
    __cmCatalogID agedFile(KRtmTaskID t, const char16_t* path, size_t size, uint32_t* instance) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = char('a' + i % 23);
        slot_ = cachedFile(path, data);
        _vmObjectHandle h = open(path);
        __cmCatalogID id{};
        vmaoObjectCatalogIDGet(h, &id);
        // The stamp of the store's transaction-safe point, which becomes
        // the catalog instance once the copy is on tape.
        stamp_ = 500;
        if (!suspect_) pmmomTaskEventNotify(t, tmRTaskSyncComplete);
        __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
        pmmomObjectXActionSafe(id.CatalogNumber, id.RecordNumber, t, stamp_);
        __pmmomMOLElement* e = _pmmomObjectFind(t, id);
        EXPECT_NE(e, nullptr);
        _pmmomObjectStatusUpdate(t, e, _pmmomEventObjectAged);
        *instance = e->U.NonGrouped.InstanceNumber;
        _pmmomObjectUnlock(e);
        return id;
    }
    // An aged file queued by the task, taken by the writer and validated.
    Queued validated(KRtmTaskID t, const char16_t* path, size_t size, __cmCatalogID* id) {
        uint32_t instance = 0;
        *id = agedFile(t, path, size, &instance);
        _pmtpObjectQueue(t, *id, FALSE, instance);
        std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
        EXPECT_EQ(active.size(), 1u);
        if (active.empty()) return {};
        EXPECT_TRUE(active[0].r.ValidateFunc(active[0].get(), nullptr));
        return active[0];
    }
    // The requests queued for `operation`, oldest first, taken out of their
    // queue as the writer takes them (without their completion: the test
    // plays it).
    static std::vector<Queued> queued(uint32_t operation) {
        static const std::pair<uint32_t, uint32_t> types[] = {
            {mssMigrationOperationMigrateActive, msqQueueTypeActive},
            {mssMigrationOperationMigrateOffsite, msqQueueTypeOffsite},
            {mssMigrationOperationMigrateHighActive, msqQueueTypeHighActive},
            {mssMigrationOperationMigrateHighOffsite, msqQueueTypeHighOffsite}};
        uint32_t type = 0;
        for (auto [op, t] : types)
            if (op == operation) type = t;
        msAFO probe{};
        uint32_t set = 0;
        uint16_t tape = 0;
        {
            msMutexGuard guard(msGlobalGet());
            tape = mssOperationTapeGet(&probe, operation, &set);
        }
        std::vector<Queued> out;
        msqTapeQueueHandle tq = msqTapeQueueFind(tape, set, operation);
        if (!tq) return out;
        msqElementQueueHandle q = nullptr;
        if (cmtest::thrownBy([&] { q = msqFileQueueLock(tq, type); }) != 0 || !q) return out;
        std::vector<int32_t> at;
        for (int32_t i = msqFileQueueScan(q, FALSE, -1); i != msqScanEnd; i = msqFileQueueScan(q, FALSE, i)) {
            std::vector<uint8_t> record(msqFileObjectDataSizeGet(q, i));
            auto* r = reinterpret_cast<msAFO*>(record.data());
            msqFileObjectGet(tq, q, i, r, uint32_t(record.size()), FALSE);
            Queued one;
            one.r = *r;
            EXPECT_EQ(r->FuncArgSize, sizeof(__pmtpObjectArg));
            std::memcpy(&one.arg, r->FuncArg, sizeof one.arg);
            out.push_back(one);
            r->CompFunc = nullptr;
            msqFileObjectPut(tq, q, i, r);
            at.push_back(i);
        }
        msqFileQueueUnlock(q);
        for (int32_t i : at) _msqFileObjectRemove(tq, q, i, 0, TRUE);
        return out;
    }
    // The writer's part: windows of kWindow bytes until the object is
    // complete; the bytes written.
    static std::vector<uint8_t> write(Queued& q, uint32_t dataType = msMediaDataTypeActive) {
        std::vector<uint8_t> out;
        msObjectData d{};
        d.DataType = dataType;
        msTapeActionRunningStatus progress{};
        for (int i = 0; i < 1000; ++i) {
            std::vector<uint8_t> window(kWindow);
            d.Buffer = window.data();
            d.BytesAvail = kWindow;
            d.BytesUsed = 0;
            uint32_t status = 0, action = 0;
            q.r.ProcessFunc(q.get(), &d, &status, &action, &progress);
            EXPECT_EQ(status, 0u);
            out.insert(out.end(), window.begin(), window.begin() + d.BytesUsed);
            if (action == msObjActionComplete) return out;
            EXPECT_EQ(action, uint32_t(msObjActionMoreData));
        }
        ADD_FAILURE() << "the object never completed";
        return out;
    }
    bool located(__cmCatalogID id, uint16_t type, const msFileStampStruct& stamp) {
        vmStorageLocation l{};
        __pmtpLocation(&l, stamp, type == vmStorageLocationOffSiteTape, FALSE);
        return vmcuStorageLocationFind(id, stamp_, &l);
    }
    static bool listed(KRtmTaskID t, __cmCatalogID id, __pmmomMOLElement* out = nullptr) {
        __pmmomMOLElement* e = _pmmomObjectFind(t, id);
        if (!e) return false;
        if (out) *out = *e;
        _pmmomObjectUnlock(e);
        return true;
    }
    // The seams' calls of the media-set accounting and of suspects.
    static std::vector<std::string> told() {
        std::vector<std::string> out;
        for (const std::string& c : imSeamCallsGet())
            if (c.rfind("pmmsMediaSet", 0) == 0 || c.rfind("_pmmomSuspectObject", 0) == 0) out.push_back(c);
        return out;
    }
    void agedObjectWritten(bool retainNone);
    std::vector<__tmpmPolicySpec> specs_;
    bool suspect_ = false;  // changes made during the first synchronization
    __dcCacheSlot slot_ = 0;
    uint32_t stamp_ = 0;
};

constexpr msFileStampStruct kActiveAt{3, 40, 10000, 12};
constexpr msFileStampStruct kOffsiteAt{5, 80, 10001, 0};

void Pmtp::agedObjectWritten(bool retainNone) {
    {
        SCOPED_TRACE(retainNone ? "offsite tapes retain none" : "offsite tapes kept");
        imSeamValueSet("pmmsRotationInfoGet", retainNone ? pmtpRetainNone : 0);
        imSeamCallsClear();
        KRtmTaskID t = task(retainNone ? 2 : 1);
        uint32_t instance = 0;
        const __cmCatalogID id =
            agedFile(t, retainNone ? u"\\\\SRV\\C:\\d\\none" : u"\\\\SRV\\C:\\d\\kept", 20000, &instance);
        _pmtpObjectQueue(t, id, FALSE, instance);
        std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
        ASSERT_EQ(active.size(), 1u);
        Queued& a = active[0];
        EXPECT_EQ(a.r.RequestId, t->U.Holdfast.PolicyID);
        EXPECT_EQ(a.r.TaskID, t);
        EXPECT_EQ(a.arg.InstanceNumber, instance);

        ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
        EXPECT_EQ(a.r.InstanceStamp, stamp_);
        EXPECT_TRUE(a.arg.Reserved);
        __pmmomMOLElement e{};
        ASSERT_TRUE(listed(t, id, &e));
        EXPECT_TRUE(e.ObjBeingProcessed);
        const std::vector<uint8_t> bytes = write(a);
        EXPECT_GT(bytes.size(), 20000u);  // the header, then the packaged data
        EXPECT_FALSE(a.arg.Reserved);     // the offsite deadline is far
        a.r.FileStamp = kActiveAt;
        a.r.CompFunc(a.get(), 0);
        EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
        const std::vector<std::string> accounted = told();
        ASSERT_EQ(accounted.size(), 1u);
        EXPECT_EQ(accounted[0].substr(accounted[0].size() - 6), " 20000");
        std::vector<Queued> offsite = queued(mssMigrationOperationMigrateOffsite);
        if (retainNone) {
            EXPECT_TRUE(offsite.empty());
            EXPECT_FALSE(listed(t, id));
            EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
            return;
        }
        EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusPendingOffsite);
        ASSERT_TRUE(listed(t, id, &e));
        EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusPendingOffsite);
        EXPECT_FALSE(e.ObjBeingProcessed);
        ASSERT_EQ(offsite.size(), 1u);
        Queued& o = offsite[0];
        EXPECT_EQ(o.r.InstanceStamp, stamp_);
        ASSERT_TRUE(o.r.ValidateFunc(o.get(), nullptr));
        write(o, msMediaDataTypeOffsite);
        o.r.FileStamp = kOffsiteAt;
        o.r.CompFunc(o.get(), 0);
        EXPECT_TRUE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
        EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
        EXPECT_FALSE(listed(t, id));  // complete, its last reference gone
    }
}

TEST_F(Pmtp, AnAgedObjectGoesToTheActiveThenTheOffsiteTapeAndEndsSafe) { agedObjectWritten(false); }
TEST_F(Pmtp, WithOffsiteTapesRetainingNoneAnObjectIsSafeAfterItsActiveCopy) { agedObjectWritten(true); }

// A copy written during the first synchronization is suspect; once the
// offsite deadline has passed the read reservation stays for the offsite
// copy, queued high.
TEST_F(Pmtp, ASuspectCopyIsRecordedAndAnOverdueOffsiteCopyKeepsTheReservation) {
    suspect_ = true;
    KRtmTaskID t = task(1);
    __cmCatalogID id{};
    Queued a = validated(t, u"\\\\SRV\\C:\\d\\late", 5000, &id);
    ASSERT_TRUE(a.arg.Reserved);
    advance(kOffsite + 1000);
    write(a);
    EXPECT_TRUE(a.arg.KeepReservation);
    EXPECT_TRUE(a.arg.Reserved);
    EXPECT_EQ(told(), std::vector<std::string>{"_pmmomSuspectObjectAdd 1/" + std::to_string(id.RecordNumber) + " 500"});
    a.r.FileStamp = kActiveAt;
    a.r.CompFunc(a.get(), 0);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
    std::vector<Queued> high = queued(mssMigrationOperationMigrateHighOffsite);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_TRUE(high[0].arg.Reserved);
    EXPECT_NE(high[0].arg.ObjectHandle, nullptr);
    ASSERT_TRUE(high[0].r.ValidateFunc(high[0].get(), nullptr));
    write(high[0], msMediaDataTypeOffsite);
    high[0].r.FileStamp = kOffsiteAt;
    high[0].r.CompFunc(high[0].get(), 0);
    EXPECT_TRUE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
    EXPECT_FALSE(listed(t, id));
}

TEST_F(Pmtp, AnObjectChangedBeforeItsTurnIsNotQueued) {
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\d\\f", 100, &instance);
    advance(20);
    __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
    _pmtpObjectQueue(t, id, TRUE, instance);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateHighActive).empty());
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
}

TEST_F(Pmtp, AReservationRefusedAtValidateIsFollowedByAHighRequestFromTheGrant) {
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\d\\busy", 3000, &instance);
    _vmObjectHandle writer = open(u"\\\\SRV\\C:\\d\\busy");
    ASSERT_TRUE(vmaoReserve(writer, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    _pmtpObjectQueue(t, id, FALSE, instance);
    std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_FALSE(active[0].r.ValidateFunc(active[0].get(), nullptr));
    active[0].r.CompFunc(active[0].get(), pmtpStatusDropped);
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_TRUE(e.ObjBeingProcessed);  // the grant is on its way
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateHighActive).empty());

    vmaoRelease(writer);  // grants the pending read: its callback queues high
    std::vector<Queued> high = queued(mssMigrationOperationMigrateHighActive);
    ASSERT_EQ(high.size(), 1u);
    Queued& h = high[0];
    EXPECT_TRUE(h.arg.Reserved);
    EXPECT_NE(h.arg.ObjectHandle, nullptr);
    EXPECT_EQ(h.r.InstanceStamp, stamp_);
    ASSERT_TRUE(h.r.ValidateFunc(h.get(), nullptr));
    write(h);
    h.r.FileStamp = kActiveAt;
    h.r.CompFunc(h.get(), 0);
    EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusPendingOffsite);
}

TEST_F(Pmtp, EndOfMediaTwiceGivesTheObjectUp) {
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\d\\big", 50000, &instance);
    _pmtpObjectQueue(t, id, FALSE, instance);
    std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
    ASSERT_EQ(active.size(), 1u);
    Queued& a = active[0];
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
        msObjectData d{};
        std::vector<uint8_t> window(kWindow);
        d.Buffer = window.data();
        d.BytesAvail = kWindow;
        d.DataType = msMediaDataTypeActive;
        uint32_t status = 0, action = 0;
        a.r.ProcessFunc(a.get(), &d, &status, &action, nullptr);
        EXPECT_EQ(action, uint32_t(msObjActionMoreData));
        // The tape ends under the object: the writer's status, then the error.
        status = msaeErrorNotValid;
        a.r.ProcessFunc(a.get(), &d, &status, &action, nullptr);
        a.r.ErrorFunc(a.get(), status);
        EXPECT_EQ(a.arg.ObjectHandle, nullptr);
        EXPECT_FALSE(a.arg.Reserved);
        EXPECT_EQ(bool(a.arg.HeaderWritten), pass == 1);  // the second end leaves it be
        EXPECT_TRUE(a.arg.ReachedEOM);
        EXPECT_EQ(bool(a.arg.GiveUp), pass == 1);
        __pmmomMOLElement e{};
        ASSERT_TRUE(listed(t, id, &e));
        if (pass == 0) {
            EXPECT_FALSE(e.ObjBeingProcessed);
        }
    }
    EXPECT_FALSE(a.r.ValidateFunc(a.get(), nullptr));
    a.r.CompFunc(a.get(), pmtpStatusDropped);
    EXPECT_FALSE(located(id, vmStorageLocationOnlineTape, kActiveAt));
}

TEST_F(Pmtp, ARequestOfATaskShuttingDownOrOfAnElementGoneEndsQuietly) {
    KRtmTaskID t = task(1);
    __cmCatalogID id{};
    Queued a = validated(t, u"\\\\SRV\\C:\\d\\s", 100, &id);
    ASSERT_TRUE(a.arg.Reserved);
    {
        __pmmomTaskHold hold(t);
        hold.memory()->ShutDown = TRUE;
    }
    msObjectData d{};
    std::vector<uint8_t> window(kWindow);
    d.Buffer = window.data();
    d.BytesAvail = kWindow;
    uint32_t status = 0, action = 0;
    a.r.ProcessFunc(a.get(), &d, &status, &action, nullptr);
    EXPECT_EQ(action, uint32_t(msObjActionComplete));
    EXPECT_EQ(status, pmmomErrorGroupInstance);
    EXPECT_EQ(a.arg.ObjectHandle, nullptr);
    EXPECT_FALSE(a.r.ValidateFunc(a.get(), nullptr));
    a.r.CompFunc(a.get(), status);
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
    EXPECT_FALSE(e.ObjBeingProcessed);
    {
        __pmmomTaskHold hold(t);
        hold.memory()->ShutDown = FALSE;
    }
    // Removed by media services: no task error, the reference returned.
    __pmmomMOLElement now{};
    ASSERT_TRUE(listed(t, id, &now));
    _pmtpObjectQueue(t, id, FALSE, now.U.NonGrouped.InstanceNumber);
    _pmtpTaskRequestsRemove(t);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateActive).empty());
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
}

// ---- Protection slots and orphans -------------------------------------------------------------

class PmtpSlots : public Pmtp {
protected:
    // A cached file whose active copy is on tape at stamp 500: its slot
    // waits for the offsite copy. No task's list holds it.
    __cmCatalogID pendingOffsite(const char16_t* path) {
        slot_ = cachedFile(path, std::string(3000, 'x'));
        _vmObjectHandle h = open(path);
        __cmCatalogID id{};
        vmaoObjectCatalogIDGet(h, &id);
        stamp_ = 500;
        EXPECT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        vmaoObjectToBeStoredSet(h, stamp_, vmQualityGood, FALSE);
        vmStorageLocation l;
        vmaoObjectInstanceStoredByHandle(h, stamp_, __pmtpLocation(&l, kActiveAt, FALSE, FALSE), dcStatusPendingOffsite,
                                         FALSE);
        vmaoRelease(h);
        return id;
    }
};

TEST_F(PmtpSlots, SlotValidationAnswersForTheObjectsNewestCopyOnly) {
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\a");
    BOOLEAN noCache = TRUE, deleted = TRUE;
    uint32_t stamp = 0;
    EXPECT_TRUE(_pmCacheSlotValidate(slot_, id, &noCache, &stamp, &deleted));
    EXPECT_EQ(stamp, stamp_);
    EXPECT_FALSE(noCache);
    EXPECT_FALSE(deleted);
    // Another object's slot, and no object at all: not this object's copy.
    const __dcCacheSlot other = cachedFile(u"\\\\SRV\\C:\\v\\b", "bee");
    EXPECT_FALSE(_pmCacheSlotValidate(other, id, nullptr, nullptr, nullptr));
    EXPECT_FALSE(_pmCacheSlotValidate(slot_, {0, 0}, nullptr, nullptr, nullptr));
    EXPECT_FALSE(_pmCacheSlotValidate(slot_, {1, 99999}, nullptr, nullptr, nullptr));
    // The object's own slot stays with it through all of that.
    EXPECT_TRUE(_pmCacheSlotValidate(slot_, id, nullptr, nullptr, nullptr));
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusPendingOffsite);
}

TEST_F(PmtpSlots, AVerifiedPendingOffsiteSlotGetsItsOffsiteCopyAsAnOrphan) {
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\o");
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusPendingOffsite);
    std::vector<Queued> offsite = queued(mssMigrationOperationMigrateOffsite);
    ASSERT_EQ(offsite.size(), 1u);
    Queued& o = offsite[0];
    EXPECT_EQ(o.r.RequestId, pmtpOrphanRequestId);
    EXPECT_EQ(o.r.TaskID, nullptr);
    EXPECT_EQ(o.r.InstanceStamp, stamp_);
    ASSERT_TRUE(o.r.ValidateFunc(o.get(), nullptr));
    EXPECT_GT(write(o, msMediaDataTypeOffsite).size(), 3000u);
    o.r.FileStamp = kOffsiteAt;
    o.r.CompFunc(o.get(), 0);
    EXPECT_TRUE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
    // A safe slot needs nothing more.
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusSafe);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
}

TEST_F(PmtpSlots, WithOffsiteTapesRetainingNoneAPendingOffsiteSlotIsRaisedToSafe) {
    imSeamValueSet("pmmsRotationInfoGet", pmtpRetainNone);
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\n");
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusPendingOffsite);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
}

TEST_F(PmtpSlots, AnOrphanThatATaskTookOverIsNotWritten) {
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\t");
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusPendingOffsite);
    std::vector<Queued> offsite = queued(mssMigrationOperationMigrateOffsite);
    ASSERT_EQ(offsite.size(), 1u);
    KRtmTaskID t = task(7);
    __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
    EXPECT_FALSE(offsite[0].r.ValidateFunc(offsite[0].get(), nullptr));
    offsite[0].r.CompFunc(offsite[0].get(), pmtpStatusDropped);
    EXPECT_FALSE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusPendingOffsite);
}

}  // namespace
