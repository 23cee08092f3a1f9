// The tape entries over a console's real UI session on loopback, against
// media services on the simulated library: the pending tape actions as
// 1032-byte records, the media set, the tape monitor's events.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdbridge.h"
#include "service/cs/cs.h"
#include "service/cs/csframe.h"
#include "service/cs/csprocs_samples.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ps/ps_test_fixture.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tiwire.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"
#include "tests/support/oncrpc.h"

namespace {

using krtest::thrownBy;

static_assert(sizeof(KRtiTapeActionStruct) == 1032);

class TiTape : public PolicyServicesTest {
protected:
    std::string extraSettings() override {
        return "[Communications]\nRPCNonIdempotentTimeout=5\nRPCIdempotentTimeout=5\nAdminPort=" +
               std::to_string(krtest::loopbackFreePort()) + "\n";
    }
    void SetUp() override {
        PolicyServicesTest::SetUp();
        if (IsSkipped()) return;
        // Media services on a library of 10 empty slots.
        sdbLibraryReset();
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                      .setValue(imRegRootKeyNameGet(), u"UseAutoloaders", kr::reg::Value::binary({1}), true),
                  kr::reg::Status::Ok);
        krtest::MediaLibrary library;
        krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", library.ini());
        msInitialize();
        msInitialize2();
        {
            msMutexGuard lock(msGlobalGet());
            msGlobalGet()->UseOffsiteTapes = FALSE;
        }
        csInit1();
        tsDispatchTableSet(csProcedureTable, csProcedureCount);
        tsServerOptions options;
        options.registerWithPortmapper = false;
        options.loopbackOnly = true;
        ASSERT_TRUE(tsServerStart(options));
        serving_ = true;
        // Events stay queued where the test can see them.
        __tiGlobal.dwClientNotifyMS = 60000;
        __tiGlobal.bInited = true;
        __tiTapeEntriesSet(true);
        ui_ = csSessionPairMake(false, tsOpenTransportAt("127.0.0.1", tsServerTcpPort(), 0, 0));
    }
    void TearDown() override {
        if (serving_) {
            csSessionPairClose(ui_);
            EXPECT_TRUE(krtest::within(5000, [] {
                std::lock_guard lock(__tiGlobal.MutexClientNotify);
                return __tiGlobal.ListClientNotify.empty();
            })) << "a session record outlived its session";
            __tiTapeEntriesSet(false);
            __tiGlobal.bInited = false;
            __tiGlobal.dwClientNotifyMS = 2500;
            __tiGlobal.bGotTapeDetails = false;
            tsServerInterrupt();
            tsServerFinish(5000);
            tsDispatchTableSet(nullptr, 0);
            csDeInit1();
        }
        if (msGlobalFind()) msDeinitialize();
        sdbLibraryReset();
        PolicyServicesTest::TearDown();
    }
    __tiClientState* record() {
        return static_cast<__tiClientState*>(csHandleMemoryGet(ui_.server, __csCallerMemoryID_ti));
    }
    // The types and first values of the events queued for the console.
    std::vector<std::pair<uint32_t, uint32_t>> queued() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        __tiClientState* r = record();
        if (!r) return out;
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiEventHeader& e : r->ListEvents) {
            if (e.InfoGather) {
                out.emplace_back(KRtiEventTapeDetails, 0);
                continue;
            }
            uint32_t type = 0, value = 0;
            std::memcpy(&type, e.EventBuffer.data() + 4, 4);
            std::memcpy(&value, e.EventBuffer.data() + 8, 4);
            out.emplace_back(type, value);
        }
        return out;
    }

    bool serving_ = false;
    csSessionPair ui_;
};

TEST_F(TiTape, TheTapeActionsAsRecords) {
    uint32_t status = 0;
    uint8_t paused = 1;
    const uint32_t handle = KRtiTapeActionEnumOpen_c(ui_.client, 0, &status, &paused);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(status, msTapeSystemStatusAttentionRequiredNow);
    EXPECT_EQ(paused, 0);

    // One action (a blank for the active set): the first call fills its
    // count and keeps the handle, the next finds nothing and ends.
    std::vector<KRtiTapeActionStruct> out(4);
    std::memset(out.data(), 0xEE, out.size() * sizeof(KRtiTapeActionStruct));
    uint32_t returned = 0;
    EXPECT_EQ(KRtiTapeActionEnum_c(ui_.client, handle, 1, &returned, out.data()), handle);
    ASSERT_EQ(returned, 1u);
    const KRtiTapeActionStruct& a = out[0];
    EXPECT_EQ(a.Type, uint32_t(mstmTapeActionTypeInsert));
    EXPECT_EQ(a.InsertReason, uint32_t(mstmInsertReasonActiveBlank));
    EXPECT_GE(a.Slot, 1u);
    EXPECT_LE(a.Slot, 10u);
    EXPECT_EQ(a.TapeType, uint32_t(msMediaDataTypeBlank));
    EXPECT_EQ(a.idLibrary, msmsJukeBoxScan(msGlobalGet(), nullptr)->Public.ObjectId);
    EXPECT_EQ(a.JobName[0], u'\0');
    EXPECT_EQ(a.RemoveReason, 0u);  // zero-filled
    EXPECT_EQ(a.OLM.Media.Id, msTapeIdNone);
    EXPECT_EQ(a.OLM.Media.DataType, uint32_t(msMediaDataTypeBlank));
    EXPECT_EQ(a.OLM.HomeSlotNumber, 0u);

    EXPECT_EQ(KRtiTapeActionEnum_c(ui_.client, handle, 4, &returned, out.data()), 0u);
    EXPECT_EQ(returned, 0u);
    // The handle is gone; none comes from this entry itself.
    EXPECT_EQ(thrownBy([&] { KRtiTapeActionEnum_c(ui_.client, handle, 4, &returned, out.data()); }), tiErrorHandle);
    EXPECT_EQ(thrownBy([&] { KRtiTapeActionEnum_c(ui_.client, 0, 4, &returned, out.data()); }), tiErrorHandle);

    // A count of 0 closes an open list.
    const uint32_t again = KRtiTapeActionEnumOpen_c(ui_.client, 0, &status, &paused);
    EXPECT_EQ(KRtiTapeActionEnum_c(ui_.client, again, 0, &returned, out.data()), 0u);
    EXPECT_EQ(thrownBy([&] { KRtiTapeActionEnum_c(ui_.client, again, 1, &returned, out.data()); }), tiErrorHandle);
}

TEST_F(TiTape, TheMediaSetAndItsTapesOnLine) {
    KRmsMediaSetStruct set{};
    KRmsOLMStruct olm{};
    uint32_t library = 7;
    KRtiMediasetGet_c(ui_.client, &set, &olm, &library);
    EXPECT_EQ(set.MediaSetId, mssMediaSetScan(nullptr)->MediaSetId);
    EXPECT_EQ(set.CurOffsite, msTapeIdNone);
    EXPECT_EQ(library, 0u);
    EXPECT_EQ(KRtiTapeUnmountedActiveCheck_c(ui_.client), 0);
}

TEST_F(TiTape, TheTapeMonitor) {
    EXPECT_EQ(thrownBy([&] { KRtiTapeMonitorNotify_c(ui_.client, 3, 1); }), 0x90211021u);
    // Media services announce tape details with each refresh of their
    // queue screen: without it, none were announced yet.
    msQueueScreenControl(FALSE, FALSE, FALSE);
    __tiGlobal.bGotTapeDetails = false;
    KRtiTapeMonitorNotify_c(ui_.client, 2, 0);
    {
        std::lock_guard lock(record()->MutexListEvents);
        record()->ListEvents.clear();
    }
    // Details before any were announced: nothing queued.
    KRtiTapeMonitorNotify_c(ui_.client, 2, 1);
    EXPECT_TRUE(record()->bTapeDetails);
    EXPECT_TRUE(queued().empty());
    // The library status: event 20 with the status at once.
    __tiGlobal.CachedLibMainStatus = 2;
    KRtiTapeMonitorNotify_c(ui_.client, 1, 1);
    EXPECT_TRUE(record()->bTapeSystemStatus);
    EXPECT_EQ(queued(), (std::vector<std::pair<uint32_t, uint32_t>>{{KRtiEventLibMainStatus, 2}}));
    // Details once announced: a builder of event 21.
    __tiGlobal.bGotTapeDetails = true;
    KRtiTapeMonitorNotify_c(ui_.client, 2, 1);
    EXPECT_EQ(queued().back().first, uint32_t(KRtiEventTapeDetails));
    KRtiTapeMonitorNotify_c(ui_.client, 1, 0);
    KRtiTapeMonitorNotify_c(ui_.client, 2, 0);
    EXPECT_FALSE(record()->bTapeSystemStatus);
    EXPECT_FALSE(record()->bTapeDetails);
}

}  // namespace
