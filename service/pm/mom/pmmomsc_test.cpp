// Suspect objects: the dataset "Suspect" with its marks record, the records
// tape protection adds, and the update that resets unchanged instances to
// good after their task's synchronization completed; real catalog, version
// manager and record database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/krle.h"
#include "base/pi/pidt.h"
#include "service/ds/dm/dsdm.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr uint32_t kTask = 7;

class PmmomSuspect : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        if (HasFatalFailure()) return;
        __pmmomGlobal = {};
        __pmmomSuspectUpdateDelay = 3600;  // the test runs the updates
        __pmmomSuspectObjectInit();
        task_.TaskType = KRtmTaskTypeDS;
        task_.U.Holdfast.PolicyID = kTask;
    }
    void TearDown() override {
        __pmmomGlobal.ShuttingDown = TRUE;  // a queued update finds nothing to do
        __pmmomSuspectObjectDeinit();
        VmObjects::TearDown();
    }
    static __dsdmDatasetHandle dataset() { return static_cast<__dsdmDatasetHandle>(__pmmomGlobal.SuspectDSHandle); }
    // The object with catalog instance 100 marked suspect.
    __cmCatalogID suspectObject(const char16_t* path) {
        _vmObjectHandle h = open(path);
        __cmCatalogID id;
        vmaoObjectCatalogIDGet(h, &id);
        vmaoObjectClose(h);
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, 100, FALSE, nullptr, nullptr, FALSE);
        vmaoCatalogObjectsRemove(id.CatalogNumber);
        h = vmaoObjectOpenByID(id);
        EXPECT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        vmaoObjectInstanceQualitySet(h, 100, vmQualityDataSuspect);
        vmaoObjectClose(h);
        return id;
    }
    // The qualities the catalog keeps for the instance (none: good).
    std::vector<uint32_t> qualities(__cmCatalogID id, cmInstanceStamp stamp) {
        std::vector<uint32_t> out;
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = stamp;
        BOOLEAN c = FALSE, d = FALSE;
        cmObjectInstanceSelect(o, &s, FALSE, &c, &d);
        cmObjectDataItem item;
        cmInstanceStamp at = 0;
        while (cmObjectDataNext(o, &item, &at))
            if (item.Type == cmObjectDataTypeVmQualityInfo)
                out.push_back(kr::le::get32(static_cast<const uint8_t*>(item.DataPtr)));
        cmObjectClose(o);
        return out;
    }
    static uint32_t records() { return dsdmRecordCountGet(dataset()); }
    // Package types of the marks record.
    static std::vector<uint32_t> marks() {
        std::vector<uint32_t> out;
        const std::vector<uint8_t> m = __pmmomSuspectSyncListGet();
        for (size_t i = 0; i + 8 <= m.size(); i += 8) out.push_back(kr::le::get32(&m[i]));
        return out;
    }
    // A mark of the task written `offset` seconds away from now.
    static void markAt(uint32_t task, int32_t offset) {
        __dsdmDatasetHandle h = dataset();
        ASSERT_TRUE(dsdmRecordLocateFirst(h));
        dsdmTransactionBegin(TRUE, h);
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageSyncComplete, 8));
        kr::le::put32(p, task);
        kr::le::put32(p + 4, uint32_t(pidtTimeGet(nullptr) + offset));
        dsdmRecordRelease(h);
    }
    // Marks count only when later than the record, to the second.
    static void nextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
    KRtmTaskIDStruct task_{};
};

TEST_F(PmmomSuspect, TheDatasetIsCreatedWithItsMarksRecordAndKeptOverARestart) {
    EXPECT_EQ(records(), 1u);
    EXPECT_TRUE(marks().empty());
    _pmmomSuspectObjectAdd(1, 5, kTask, 100);
    __pmmomSuspectObjectDeinit();
    __pmmomSuspectObjectInit();
    EXPECT_EQ(records(), 2u);  // opened, not created again
}

TEST_F(PmmomSuspect, AnUnchangedObjectIsResetToGoodAfterItsTasksSyncCompletes) {
    struct Case {
        const char16_t* path;
        bool changed;        // a newer instance came before the completion
        uint32_t markTask;   // the task whose synchronization completed
        bool resolved;       // the record is dealt with and deleted
        bool good;           // instance 100 is good again
    } cases[] = {
        {u"\\\\SRV\\C:\\same", false, kTask, true, true},
        {u"\\\\SRV\\C:\\changed", true, kTask, true, false},
        {u"\\\\SRV\\C:\\other", false, kTask + 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.path));
        const __cmCatalogID id = suspectObject(c.path);
        _pmmomSuspectObjectAdd(id.CatalogNumber, id.RecordNumber, kTask, 100);
        if (c.changed) {
            cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, 200, FALSE, nullptr, nullptr, FALSE);
            vmaoCatalogObjectsRemove(id.CatalogNumber);
        }
        const uint32_t before = records();
        nextSecond();
        KRtmTaskIDStruct t = task_;
        t.U.Holdfast.PolicyID = c.markTask;
        _pmmomSuspectSyncComplete(&t);
        EXPECT_EQ(marks(), std::vector<uint32_t>{c.markTask});
        nextSecond();  // the update starts after the mark: it goes
        __pmmomSuspectObjectUpdateThread(nullptr);
        EXPECT_FALSE(__pmmomGlobal.SuspectThreadRunning);
        EXPECT_EQ(records(), c.resolved ? before - 1 : before);
        EXPECT_EQ(qualities(id, 100).empty(), c.good);
        EXPECT_TRUE(marks().empty());
    }
}

// A mark newer than the update's start (one added while it ran) survives
// it and makes it queue another update, which takes the mark once it is
// older than that update's start.
TEST_F(PmmomSuspect, AMarkNewerThanTheUpdateSurvivesItAndOlderOnesGo) {
    markAt(kTask, -100);
    markAt(kTask + 1, 1);
    __pmmomSuspectUpdateDelay = 1;
    __pmmomSuspectObjectUpdateThread(nullptr);
    EXPECT_EQ(marks(), std::vector<uint32_t>{kTask + 1});
    EXPECT_TRUE(dsdmtest::waitFor([] { return marks().empty(); }, 15)) << marks().size();
}

TEST_F(PmmomSuspect, TheCheckWantsAMarkOfTheSameTaskLaterThanTheRecord) {
    uint8_t record[20] = {};
    kr::le::put32(record, kTask);
    kr::le::put32(record + 16, 1000);
    const auto mark = [](uint32_t task, uint32_t time) {
        std::vector<uint8_t> m(8);
        kr::le::put32(m.data(), task);
        kr::le::put32(m.data() + 4, time);
        return m;
    };
    EXPECT_TRUE(__pmmomSuspectSyncCheck(mark(kTask, 1001), record));
    EXPECT_FALSE(__pmmomSuspectSyncCheck(mark(kTask, 1000), record));
    EXPECT_FALSE(__pmmomSuspectSyncCheck(mark(kTask + 1, 2000), record));
    EXPECT_FALSE(__pmmomSuspectSyncCheck({}, record));
}

}  // namespace
