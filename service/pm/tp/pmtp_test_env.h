// The fixture of tape protection's tests: the version manager, the disk
// cache, the Holdfast store's packaging and media services real; requests
// are queued with media services (which do not arbitrate here), and the
// test plays the tape writer, calling each queued request's callbacks in
// the writer's order with windows of its size.
#pragma once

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
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/pm.h"
#include "service/pm/tp/pmtp_internal.h"
#include "service/store/hx/hx.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntfot.h"
#include "service/store/sc/sssc.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/hxtape.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"

namespace {

std::atomic<uint32_t> ticks{1000000};
uint32_t testTicks() { return ticks.load(); }
[[maybe_unused]] void advance(uint64_t ms) { ticks += uint32_t(ms); }

constexpr uint32_t kActive = 60000, kOffsite = 120000;
constexpr uint32_t kWindow = 7000;

// One window of the writer's, of kWindow bytes of `dataType`.
struct Window {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kWindow);
    msObjectData d{};
    explicit Window(uint32_t dataType = msMediaDataTypeActive) {
        d.Buffer = bytes.data();
        d.BytesAvail = kWindow;
        d.DataType = dataType;
    }
};

// A queued request as media services hand it out: the record and its own
// copy of the argument block.
struct Queued {
    msAFO r{};
    __pmtpObjectArg arg{};
    __pmtpGroupArg group{};  // a group request's block
    msAFO* get() {
        r.FuncArg = r.FuncArgSize == sizeof group ? static_cast<void*>(&group) : &arg;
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
        ssscftObjectDataGet, ssscftObjectDataPut, nullptr};

    KRtmTaskID task(uint32_t policy, bool grouped = false) {
        __tmpmPolicySpec s = krtest::holdfastTask(policy, grouped);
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
        stamp_ = 500;
        *instance = krtest::holdfastObjectAged(t, id, stamp_, !suspect_);
        EXPECT_NE(*instance, 0u);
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
            if (r->FuncArgSize == sizeof one.group)
                std::memcpy(&one.group, r->FuncArg, sizeof one.group);
            else
                std::memcpy(&one.arg, r->FuncArg, sizeof one.arg);
            EXPECT_TRUE(r->FuncArgSize == sizeof one.group || r->FuncArgSize == sizeof one.arg);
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

// The changer's drive reserved by the test, and its two tapes.
inline void driveReserve(_msJBHandle* jukebox, _msDevHandle* drive, std::vector<_msOLMHandle>* tapes) {
    *jukebox = msmsJukeBoxScan(msGlobalGet(), nullptr);
    ASSERT_NE(*jukebox, nullptr);
    *drive = msmsDeviceScan(*jukebox, nullptr);
    ASSERT_NE(*drive, nullptr);
    _msmsDeviceReserve(*drive);
    for (_msOLMHandle m = msmsOLMScan(*jukebox, nullptr); m; m = msmsOLMScan(*jukebox, m))
        if (m->hMedia) tapes->push_back(m);
    ASSERT_EQ(tapes->size(), 2u);
}

// Tape protection on a real drive: the changer's drive reserved by the
// test, its two tapes, writes played by the tape writer itself.
// The changer's drive and tapes a test reserved for itself
// (driveReserve), and the wait for what media services complete.
struct PmtpDriveHeld {
    // Completions run on media services' dispatch thread.
    template <class Done>
    static bool waitFor(Done done) {
        for (int i = 0; i < 1000 && !done(); ++i) pitDelay(10);
        return done();
    }
    _msJBHandle jukebox_ = nullptr;
    _msDevHandle drive_ = nullptr;
    std::vector<_msOLMHandle> tapes_;
};

class PmtpDrive : public Pmtp, protected PmtpDriveHeld {
protected:
    void SetUp() override {
        Pmtp::SetUp();
        if (HasFatalFailure()) return;
        driveReserve(&jukebox_, &drive_, &tapes_);
        if (HasFatalFailure()) return;
        // A drive whose queues are served lets its tape go at once.
        for (__msqArbValueStruct& v : msGlobalGet()->ArbTable) {
            v.KeepLoadedTime = 0;
            v.KeepInDrive = FALSE;
        }
    }
    // A tape made the current tape of `operation` in the drive, as media
    // services do with a blank tape.
    uint16_t tapeCreate(size_t k, uint32_t operation) {
        if (drive_->MediaInfo) _msmsDeviceUnloadMedia(drive_);
        uint16_t id = 0;
        __mssDSSITapeCreate(drive_, tapes_[k], mssMediaSetScan(nullptr)->MediaSetId, operation, &id);
        return id;
    }
    // One write session over what is queued for `tape` under `operation`.
    uint32_t migrateOut(uint16_t tape, uint32_t operation, uint32_t type) {
        const uint32_t code = krtest::queueWrite(drive_, tape, operation, type);
        EXPECT_NE(code, ~0u) << "nothing queued for tape " << tape;
        return code;
    }
};

constexpr msFileStampStruct kActiveAt{3, 40, 10000, 12};
constexpr msFileStampStruct kOffsiteAt{5, 80, 10001, 0};

}  // namespace
