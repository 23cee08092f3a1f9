// Tape imports with the catalog, the disk cache and media services real on
// an sdbridge changer: the tapes an import chooses and their totals, the
// ends of an import (at once, after its last tape, on a cancel), the
// recovery-tape members, the progress steps, and objects as tape
// protection writes them read back and merged into the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/krle.h"
#include "service/pm/dr/pmdr_internal.h"
#include "service/pm/dr/pmdrdss.h"
#include "service/pm/dr/pmdrimp.h"
#include "service/pm/tp/pmtp_test_env.h"
#include "service/store/sc/ssscft.h"
#include "service/vm/vmvi.h"

namespace {

// What the import reported its job.
struct Reported {
    std::mutex m;
    int completes = 0;
    std::vector<uint32_t> errors;
};
Reported reported;
void completed(const KRecJobDescriptorStruct*) {
    std::lock_guard l(reported.m);
    ++reported.completes;
}
void failed(const KRecJobDescriptorStruct*, uint32_t code, __gseaInfo*) {
    std::lock_guard l(reported.m);
    reported.errors.push_back(code);
}
const ecjfJobCallbackTable kCallbacks{completed, failed};

constexpr uint32_t kIndividual = pmdrImportTypeIndividual;
constexpr uint32_t kRecovery = pmdrImportTypeRecovery;

class Import : public PmtpDrive {
protected:
    void SetUp() override {
        PmtpDrive::SetUp();
        if (HasFatalFailure()) return;
        std::lock_guard l(reported.m);
        reported.completes = 0;
        reported.errors.clear();
        __pmdrGlobals.RecoveryList.clear();
        __pmdrGlobals.RecoveryWasRun = FALSE;
    }
    void TearDown() override {
        std::vector<KRecJobDescriptorStruct> left;
        {
            std::lock_guard l(__pmdrGlobals.ListMutex);
            for (__pmdrImportJob* j : __pmdrGlobals.ImportList) left.push_back(j->Job);
        }
        for (const KRecJobDescriptorStruct& j : left) pmdrImportCancel(&j);
        PmtpDrive::TearDown();
    }
    static KRecJobDescriptorStruct job(uint32_t id) { return {0x7F000001, 1, id, 1}; }
    static uint32_t start(uint32_t id, uint32_t type, uint16_t tape = 0) {
        KRpsJobParamsStruct p{};
        p.U.import.Type = type;
        p.U.import.TapeID = tape;
        const KRecJobDescriptorStruct j = job(id);
        return cmtest::thrownBy([&] { pmdrImportStart(&j, &p, &kCallbacks); });
    }
    static void cancel(uint32_t id) {
        const KRecJobDescriptorStruct j = job(id);
        pmdrImportCancel(&j);
    }
    static __pmdrImportJob* running(uint32_t id) {
        std::lock_guard l(__pmdrGlobals.ListMutex);
        for (__pmdrImportJob* j : __pmdrGlobals.ImportList)
            if (j->Job.jobID == id) return j;
        return nullptr;
    }
    static std::vector<uint16_t> tapesOf(uint32_t id) {
        std::vector<uint16_t> out;
        __pmdrImportJob* j = running(id);
        if (!j) return out;
        std::lock_guard l(j->ListMutex);
        for (const auto& t : j->TapeList) out.push_back(t->TapeId);
        return out;
    }
    static uint16_t tapeMake(uint32_t kb, uint32_t dataType = msMediaDataTypeActive) {
        KRmsMediaStruct m{};
        m.DataType = dataType;
        m.CreationDateTime = 1000000000;
        m.KBytesWritten = kb;
        mssMediaCreate(&m);
        return m.Id;
    }
    static int completes() {
        std::lock_guard l(reported.m);
        return reported.completes;
    }
    static std::vector<uint32_t> errors() {
        std::lock_guard l(reported.m);
        return reported.errors;
    }
    static int called(const std::string& name) {
        const std::vector<std::string> calls = imSeamCallsGet();
        return int(std::count(calls.begin(), calls.end(), name));
    }
    static std::vector<uint16_t> members() {
        std::vector<uint16_t> m = mssMediaSetRecoveryTapesGet();
        std::sort(m.begin(), m.end());
        return m;
    }
};

TEST_F(Import, AnIndividualImportQueuesItsTapeOnceAndATapeAlreadyReadEndsAtOnce) {
    const uint16_t empty = tapeMake(0);
    ASSERT_EQ(start(1, kIndividual, empty), 0u);
    ASSERT_NE(running(1), nullptr);
    EXPECT_EQ(tapesOf(1), std::vector<uint16_t>{empty});
    // A tape of 0 KiB counts as 1 in both totals.
    EXPECT_EQ(running(1)->TotalKBytes, 1u);
    EXPECT_EQ(running(1)->TapeList[0]->TotalKBytes, 1u);
    EXPECT_EQ(running(1)->TapesToProcess, 1u);

    // Another import of the same tape has nothing to read.
    ASSERT_EQ(start(2, kIndividual, empty), 0u);
    EXPECT_EQ(running(2), nullptr);
    EXPECT_EQ(completes(), 1);
    EXPECT_EQ(tapesOf(1), std::vector<uint16_t>{empty});

    // The cancel removes the queued read: the job ends without its
    // completion, and the tape may be imported again.
    cancel(1);
    EXPECT_EQ(running(1), nullptr);
    EXPECT_EQ(completes(), 1);
    EXPECT_EQ(errors(), std::vector<uint32_t>{msqErrorRequestRemoved});
    ASSERT_EQ(start(3, kIndividual, empty), 0u);
    EXPECT_EQ(tapesOf(3), std::vector<uint16_t>{empty});
    // A tape without a record fails the start and leaves nothing behind.
    EXPECT_NE(start(4, kIndividual, 4321), 0u);
    EXPECT_EQ(running(4), nullptr);
    EXPECT_EQ(errors().size(), 2u);
}

TEST_F(Import, ARecoveryListOfUnavailableTapesCompletesAtOnceAndTheMembersStay) {
    const uint16_t a = tapeMake(10), b = tapeMake(10);
    for (uint16_t t : {a, b}) {
        _mssMediaMarkUnavailable(t);
        mssMediaSetRecoveryTapeAdd(t);
    }
    pmdrInit2();
    EXPECT_EQ(called("tiImportRecoveryJobStart"), 1);
    ASSERT_EQ(start(1, kRecovery), 0u);
    EXPECT_EQ(running(1), nullptr);
    EXPECT_EQ(completes(), 1);
    EXPECT_TRUE(__pmdrGlobals.RecoveryList.empty());
    // The end of a recovery import lets compaction go on.
    EXPECT_EQ(called("pmmsMediaCompactRecoveryComplete"), 1);
    EXPECT_NE(mssMediaSetScan(nullptr)->ImportTime, 0u);
    // Unread, they are still to be read at the next start.
    EXPECT_EQ(members(), (std::vector<uint16_t>{std::min(a, b), std::max(a, b)}));
}

TEST_F(Import, AfterARestartTheRecoveryImportReadsExactlyTheAvailableMembers) {
    const uint16_t a = tapeMake(100), b = tapeMake(100), c = tapeMake(300);
    for (uint16_t t : {a, b, c}) mssMediaSetRecoveryTapeAdd(t);
    _mssMediaMarkUnavailable(b);
    pmdrInit2();
    ASSERT_EQ(start(1, kRecovery), 0u);
    EXPECT_EQ(tapesOf(1), (std::vector<uint16_t>{a, c}));
    EXPECT_EQ(running(1)->TotalKBytes, 400u);
    EXPECT_EQ(completes(), 0);

    // Media services' tape threads end the reads, the second with a read
    // error: both are done with, the job ends without its completion.
    __pmdrImportStreamComplete(a, 0);
    EXPECT_NE(running(1), nullptr);
    EXPECT_EQ(members(), (std::vector<uint16_t>{b, c}));
    EXPECT_EQ(mssMediaSetScan(nullptr)->ImportTime, 0u);
    __pmdrImportStreamComplete(c, msErrorIoTapeId);
    EXPECT_EQ(running(1), nullptr);
    EXPECT_EQ(members(), std::vector<uint16_t>{b});
    EXPECT_EQ(completes(), 0);
    EXPECT_EQ(errors(), std::vector<uint32_t>{msErrorIoTapeId});
    EXPECT_NE(mssMediaSetScan(nullptr)->ImportTime, 0u);
    // A tape no import reads is nobody's.
    __pmdrImportStreamComplete(a, 0);
    EXPECT_EQ(completes(), 0);
}

TEST_F(Import, ProgressComesInStepsOfMoreThan5120KiBAndNeverAbove100) {
    __pmdrImportJob j;
    j.Job = job(9);
    j.TotalKBytes = 40000;
    __pmdrImportTape t;
    t.TotalKBytes = 20000;
    struct Step {
        uint32_t readKB, tapeKB, tapePercent, jobPercent;
    };
    const Step steps[] = {{5120, 0, 0, 0},         {5121, 5121, 25, 12},   {10000, 5121, 25, 12},
                          {10242, 10242, 51, 25},  {4000, 10242, 51, 25},  {50000, 50000, 100, 100},
                          {90000, 90000, 100, 100}};
    for (const Step& s : steps) {
        __pmdrImportProgress(&j, &t, s.readKB);
        EXPECT_EQ(t.KBytesProcessed, s.tapeKB) << s.readKB;
        EXPECT_EQ(t.PercentComplete, s.tapePercent) << s.readKB;
        EXPECT_EQ(j.PercentComplete, s.jobPercent) << s.readKB;
    }
}

TEST_F(Import, ATapeThatTapeProtectionWroteIsReadByTheQueueManagerAndItsObjectMerged) {
    KRtmTaskID t = task(1);
    const uint16_t active = tapeCreate(0, mssMigrationOperationMigrateActive);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\w\\imported", 100 * 1024, &instance);
    _pmtpObjectQueue(t, id, FALSE, instance);
    ASSERT_EQ(migrateOut(active, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
    ASSERT_TRUE(waitFor([&] { return dcCacheSlotStatusGet(slot_, FALSE) == dcStatusPendingOffsite; }));
    _msmsDeviceUnloadMedia(drive_);
    // The place of the copy as the writer filed it, taken out of the
    // catalog: only the import can bring it back.
    vmStorageLocation copy{};
    {
        __vmviScanHandle scan = vmviScanOpenByID(id, stamp_, 0);
        vmviScanObjectDataGet(scan);
        for (vmStorageLocation l; vmviScanNextStorageLocation(scan, &l);)
            if (l.Type == vmStorageLocationOnlineTape) copy = l;
        vmviScanClose(scan);
    }
    ASSERT_EQ(copy.Type, vmStorageLocationOnlineTape);
    ASSERT_TRUE(vmcuStorageLocationRemove(id, stamp_, &copy));
    ASSERT_FALSE(vmcuStorageLocationFind(id, stamp_, &copy));

    ASSERT_EQ(start(1, kIndividual, active), 0u);
    msqTapeQueueHandle tq = msqTapeQueueFind(active, 0, 0x7FFF);
    ASSERT_NE(tq, nullptr);
    drive_->RunMode = _msDevRunModeRunning;
    _mssQMTapeServiceFunc(tq, drive_);
    ASSERT_TRUE(waitFor([] { return completes() == 1; }));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(running(1), nullptr);
    EXPECT_TRUE(vmcuStorageLocationFind(id, stamp_, &copy));
}

// Objects as tape protection writes them, handed to the import's process
// callback as the read engine hands them over.
class ImportObjects : public Import {
protected:
    void SetUp() override {
        Import::SetUp();
        if (HasFatalFailure()) return;
        tape_ = tapeMake(64 * 1024);
        ASSERT_EQ(start(1, kIndividual, tape_), 0u);
        Queued q = validated(task(1), u"\\\\SRV\\C:\\w\\one", 30000, &id_);
        bytes_ = write(q);
        ASSERT_GT(bytes_.size(), pmdrCatalogHeaderSize);
        headerEnd_ = pmdrCatalogHeaderSize + kr::le::get32(&bytes_[20]) + kr::le::get32(&bytes_[24]);
        ASSERT_LT(headerEnd_, bytes_.size());
    }
    // The header and catalog data in windows of `window` bytes, then the
    // object's data in one; the actions answered.
    std::vector<uint32_t> feed(uint32_t window, const msFileStampStruct& stamp, size_t from = 0) {
        std::vector<uint32_t> actions;
        msObjectData d{};
        d.DataType = msMediaDataTypeActive;
        d.BlockSize = 65536;
        d.FileStamp = stamp;
        msTapeActionRunningStatus running{};
        for (size_t at = from; at < bytes_.size() && actions.size() < 100000;) {
            const size_t n = at < headerEnd_ ? std::min<size_t>(window, headerEnd_ - at) : bytes_.size() - at;
            d.Buffer = &bytes_[at];
            d.BytesAvail = uint32_t(n);
            d.BytesUsed = 0;
            uint32_t status = 0, action = 0;
            __pmdrImportObjectProcess(&d, &status, &action, nullptr, &running);
            actions.push_back(action);
            if (action != msObjActionMoreData) break;
            at += n;
        }
        return actions;
    }
    static std::vector<uint32_t> completeAfter(size_t more) {
        std::vector<uint32_t> a(more, msObjActionMoreData);
        a.push_back(msObjActionComplete);
        return a;
    }
    bool locatedAt(uint32_t block) { return located(id_, vmStorageLocationOnlineTape, {0, block, tape_, 0}); }

    uint16_t tape_ = 0;
    __cmCatalogID id_{};
    std::vector<uint8_t> bytes_;
    size_t headerEnd_ = 0;
};

TEST_F(ImportObjects, AnObjectIsMergedWithItsTapeLocationWhateverTheWindows) {
    for (uint32_t window : {1u, 7u, 28u, 29u, 4096u, 1u << 20}) {
        SCOPED_TRACE(window);
        const uint32_t block = 100 + window % 1000;
        EXPECT_FALSE(locatedAt(block));
        const size_t windows = (headerEnd_ + window - 1) / window;
        EXPECT_EQ(feed(window, {0, block, tape_, 0}), completeAfter(windows));
        EXPECT_TRUE(locatedAt(block));
    }
}

TEST_F(ImportObjects, ABadObjectIsSkippedAndTheNextOneIsRead) {
    // A header out of range: skipped, the tape goes on.
    std::vector<uint8_t> good = bytes_;
    bytes_[20] = 1;  // an odd name length
    EXPECT_EQ(feed(4096, {0, 1, tape_, 0}), std::vector<uint32_t>{msObjActionSkip});
    bytes_ = good;
    // The engine's error in the middle of an object drops it.
    msObjectData d{};
    d.FileStamp = {0, 2, tape_, 0};
    d.Buffer = bytes_.data();
    d.BytesAvail = 10;
    uint32_t status = 0, action = 0;
    __pmdrImportObjectProcess(&d, &status, &action, nullptr, nullptr);
    EXPECT_EQ(action, uint32_t(msObjActionMoreData));
    status = msaeErrorDataEnded;
    __pmdrImportObjectProcess(&d, &status, &action, nullptr, nullptr);
    EXPECT_EQ(action, uint32_t(msObjActionSkip));
    EXPECT_EQ(feed(1 << 20, {0, 3, tape_, 0}), completeAfter(1));
    EXPECT_TRUE(locatedAt(3));
    // Catalog data the version manager refuses: skipped, nothing merged.
    bytes_[pmdrCatalogHeaderSize + kr::le::get32(&bytes_[20])] ^= 0xFF;
    EXPECT_EQ(feed(1 << 20, {0, 4, tape_, 0}).back(), uint32_t(msObjActionSkip));
    EXPECT_FALSE(locatedAt(4));
}

TEST_F(ImportObjects, ACancelledImportAndATapeOfNoImportStopTheRead) {
    EXPECT_EQ(feed(1 << 20, {0, 5, uint16_t(tape_ + 1), 0}), std::vector<uint32_t>{msObjActionStop});
    running(1)->Canceled = TRUE;
    EXPECT_EQ(feed(1 << 20, {0, 6, tape_, 0}), std::vector<uint32_t>{msObjActionStop});
    EXPECT_FALSE(locatedAt(6));
}

}  // namespace
