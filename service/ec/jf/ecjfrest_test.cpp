// The restore, registry restore and import rows in one process: what the
// error policy makes of the restore task's codes (counts, statuses, main
// type), the rows' parameter changes, that none of them expires, and the
// import's error callback while its job is still starting. Jobs of one
// server run the fixture row (service/ec/jc/ecjc_test_row.h); each half is
// then given the restore row's private state.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "service/cs/cs.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/jc/ecjc_test_row.h"
#include "service/ec/jf/ecjfrest.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imseam.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr uint32_t kMainRestore = 0x98332B0F;

class RestoreRows : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        imSeamReset();
        ecjctest::rowCallsTake();
        ecjctest::fixtureRowsSet();
        jc_ = std::make_unique<ecjctest::JobControl>(root());
    }
    void TearDown() override {
        jc_.reset();
        ecjctest::fixtureRowsSet(false);
        KrBaseTest::TearDown();
    }

    // A running source half of one server of `type`, with the restore
    // row's private state when `restoreState`.
    static ecjcActiveJobDescriptor sourceJob(KRecJobDescriptorStruct* id, const KRpsJobParamsStruct& p,
                                             bool restoreState = true) {
        char16_t host[128];
        csHostNameGet(host);
        ecjcJobStart(nullptr, host, u"", u"", u"Restore", nullptr, nullptr, &p, 0, id);
        ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(id, TRUE, FALSE, "test");
        if (restoreState) ecjfrest::fresh(r);
        ecjcJobStateSet(r, KRecjcJobStateRunning);
        ecjcActiveJobDescUnlock(r, "test");
        return r;
    }
    static std::vector<uint32_t> mainRunning(const KRecJobDescriptorStruct& id) {
        uint8_t buffer[4096];
        uint32_t bytes = 0;
        ecsmRunningGet(&id, TRUE, sizeof buffer, &bytes, buffer);
        std::vector<ecsmtest::Status> out;
        ecsmtest::detail::recordsAppend(buffer, bytes, out);
        return ecsmtest::codesOf(out);
    }
    std::unique_ptr<ecjctest::JobControl> jc_;
};

// The restore task's Continue codes: restored objects are counted, and
// recorded only with Flags bit 0x40; objects in error are counted and
// recorded; 0x90332B1C and 0x90332B1D switch the main type.
TEST_F(RestoreRows, RestoreCountsStatusesAndMainType) {
    struct Case {
        uint32_t type;
        uint32_t flags;
        uint32_t code;
        uint32_t dirs, second, inError;
        uint32_t recorded;
    };
    const Case cases[] = {
        {KRecjcRestoreType, 0x40, 0x90271966, 0, 1, 0, 1},
        {KRecjcRestoreType, 0, 0x90271966, 0, 1, 0, 0},
        {KRecjcRestoreType, 0x40, 0x90271967, 1, 0, 0, 1},
        {KRecjcRestoreType, 0, 0x90271967, 1, 0, 0, 0},
        {KRecjcRestoreType, 0, 0x90271956, 0, 0, 1, 1},
        {KRecjcRestoreType, 0x40, 0x9027195A, 0, 0, 0, 1},
        {KRecjcRegistryRestore, 0x40, 0x90271968, 0, 1, 0, 1},
        {KRecjcRegistryRestore, 0, 0x90271968, 0, 1, 0, 0},
        {KRecjcRegistryRestore, 0, 0x9027195B, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << c.flags << " " << c.code);
        KRpsJobParamsStruct p{};
        p.jobtype = c.type;
        p.U.restore.Flags = c.flags;
        KRecJobDescriptorStruct id{};
        ecjcActiveJobDescriptor r = sourceJob(&id, p);
        const uint32_t before = ecsmtest::statusCount(&id, c.code);
        KRtmTaskIDStruct task = ecjfrest::taskOf(r);
        __gseaInfo info{};
        (c.type == KRecjcRestoreType ? ecjfrestError : ecjfregrError)(&task, c.code, &info);
        ecjfrest::State* s = ecjfrest::state(r);
        EXPECT_EQ(s->RestoreDirSuccess.load(), c.dirs);
        EXPECT_EQ(s->RestoreFileSuccess.load(), c.second);
        EXPECT_EQ(s->RestoreObjectsInError.load(), c.inError);
        EXPECT_EQ(ecsmtest::statusCount(&id, c.code) - before, c.recorded);
        EXPECT_EQ(r->jobState, KRecjcJobStateRunning);
        ecjcJobCancel(&id, FALSE);
    }
    // The main type follows the task's two codes.
    KRpsJobParamsStruct p{};
    p.jobtype = KRecjcRestoreType;
    KRecJobDescriptorStruct id{};
    ecjcActiveJobDescriptor r = sourceJob(&id, p);
    gseaAttachNumber(KRgseaPercentComplete, 0);
    ecsmStatusSetNoLookup(r, kMainRestore, FALSE);
    ecsmMainTypeSet(r, kMainRestore);
    KRtmTaskIDStruct task = ecjfrest::taskOf(r);
    __gseaInfo info{};
    ecjfrestError(&task, 0x90332B1C, &info);
    EXPECT_EQ(mainRunning(id), std::vector<uint32_t>{});
    ecjfrestError(&task, 0x90332B1D, &info);
    EXPECT_EQ(mainRunning(id), std::vector<uint32_t>{kMainRestore});
    EXPECT_EQ(ecjfrest::state(r)->RestoreObjectsInError.load(), 0u);
    ecjcJobCancel(&id, FALSE);
}

// What restarts the three rows, and that none of them expires.
TEST_F(RestoreRows, ParameterChangesAndNoExpiry) {
    struct Case {
        const char* what;
        uint32_t type;
        void (*change)(KRpsJobParamsStruct&);
        BOOLEAN restart;
    };
    const Case cases[] = {
        {"netPercent", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.netPercent = 40; }, FALSE},
        {"netCapacity", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.netCapacity = 9; }, FALSE},
        {"path in case", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.RedirectionPath[0] = u'c'; }, FALSE},
        {"server in case", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.OriginalServer[1] = u'R'; }, FALSE},
        {"path", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.RedirectionPath[3] = u'x'; }, TRUE},
        {"server", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.OriginalServer[0] = u'Q'; }, TRUE},
        {"ViewTime", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.ViewTime = 5; }, TRUE},
        {"Flags", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.restore.Flags = 0x40; }, TRUE},
        {"RegFlags of a restore", KRecjcRestoreType, [](KRpsJobParamsStruct& p) { p.U.regRestore.RegFlags = 1; }, FALSE},
        {"RegFlags", KRecjcRegistryRestore, [](KRpsJobParamsStruct& p) { p.U.regRestore.RegFlags = 1; }, TRUE},
        {"registry netPercent", KRecjcRegistryRestore, [](KRpsJobParamsStruct& p) { p.U.restore.netPercent = 3; }, FALSE},
        {"tape", KRecjcImportType, [](KRpsJobParamsStruct& p) { p.U.import.TapeID = 8; }, TRUE},
        {"import type", KRecjcImportType, [](KRpsJobParamsStruct& p) { p.U.import.Type = 2; }, TRUE},
        {"import reserved", KRecjcImportType, [](KRpsJobParamsStruct& p) { p.U.import.Reserved[2] = 2; }, FALSE},
    };
    uint32_t job = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KRecJobDescriptorStruct id{1, 2, ++job, 1};
        KRpsJobParamsStruct p{};
        p.jobtype = c.type;
        if (c.type != KRecjcImportType) {
            kr::u16copy(p.U.restore.RedirectionPath, 260, u"C:\\Restored");
            kr::u16copy(p.U.restore.OriginalServer, 128, u"Origin");
        }
        ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Change", &p, 0);
        ecjctest::Record end(r);
        r->bSource = TRUE;
        // The designed rows (the fixture's stand in job control's table).
        const auto [checkExpire, change] =
            c.type == KRecjcRestoreType       ? std::pair(&ecjfrestJobCheckExpire, &ecjfrestJobParameterChange)
            : c.type == KRecjcRegistryRestore ? std::pair(&ecjfregrJobCheckExpire, &ecjfregrJobParameterChange)
                                              : std::pair(&ecjfimpJobCheckExpire, &ecjfimpJobParameterChange);
        EXPECT_FALSE(checkExpire(r));
        KRpsJobParamsStruct previous = r->jobHistDescriptor.jobParams;
        c.change(r->jobHistDescriptor.jobParams);
        EXPECT_EQ(change(r, &previous), c.restart);
        if (c.type != KRecjcImportType) {
            r->bSource = FALSE;  // a destination half never restarts for a change
            EXPECT_FALSE(change(r, &previous));
        }
    }
}

// A continuable error of an import that is still starting is ignored; once
// it runs the error is its status. A fatal one is recorded with 0x9024210D
// and cancels the job on a thread of its own.
TEST_F(RestoreRows, ImportErrorCallbackByState) {
    KRpsJobParamsStruct p{};
    p.jobtype = KRecjcImportType;
    KRecJobDescriptorStruct id{};
    ecjcActiveJobDescriptor r = sourceJob(&id, p, false);
    __gseaInfo info{};
    for (const uint32_t code : {0x9024212Au, 0x90092725u, 0x90342C13u, 0x9024212Eu}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const uint32_t before = ecsmtest::statusCount(&id, code);
        r->jobState = KRecjcJobStateStarting;
        ecjfimpJobErrorCallback(&id, code, &info);
        EXPECT_EQ(ecsmtest::statusCount(&id, code), before);
        r->jobState = KRecjcJobStateRunning;
        ecjfimpJobErrorCallback(&id, code, &info);
        EXPECT_EQ(ecsmtest::statusCount(&id, code), before + 1);
        r->jobState = KRecjcJobStateCompleting;
        ecjfimpJobErrorCallback(&id, code, &info);
        EXPECT_EQ(ecsmtest::statusCount(&id, code), before + 1);
    }
    r->jobState = KRecjcJobStateRunning;
    ecjfimpJobErrorCallback(&id, 0x9024212C, &info);
    EXPECT_EQ(ecsmtest::statusCount(&id, ecjcStatusJobFatal), 1u);
    EXPECT_TRUE(krtest::within(10000, [&] { return __ecjcGlobal.workerThreads.load() == 0; }));
    const std::vector<std::string> calls = imSeamCallsGet();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pmdrImportCancel"), 1);
}

}  // namespace
