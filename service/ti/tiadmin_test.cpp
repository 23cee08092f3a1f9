// The administration entries over real sessions on loopback: a console's
// UI session calls the procedures through their wrappers, the server's
// frame runs the module's entries against the real job control, status
// log, policy services and alert manager on a record database in the
// test's root.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csframe.h"
#include "service/cs/csprocs_samples.h"
#include "service/ec/am/ecam.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/jc/ecjc_test_row.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imseam.h"
#include "service/js/jspm.h"
#include "service/pm/ms/pmms.h"
#include "service/ps/ps_internal.h"
#include "service/ti/ti_internal.h"
#include "service/ti/ti_test_fixture.h"
#include "service/ti/tijob.h"
#include "service/ws/wsconfig.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oncrpc.h"

namespace {

using krtest::thrownBy;

class TiAdmin : public TiSessionTest {
protected:
    void servicesStart() override {
        wsConfigInitialize();
        // Status management runs already (the policy services' fixture's
        // status log); a second start would leak its datasets' handles.
        ecamInitialize();
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
        ecjctest::fixtureRowsSet();
        jc_ = std::make_unique<ecjctest::JobControl>(root(), false);
    }
    void servicesStop() override {
        if (!jc_) return;
        jc_.reset();
        ecjctest::fixtureRowsSet(false);
        ecsmHostServicesSet({});
        ecamDeinitialize();
        wsConfigDeinitialize();
    }
    void entriesSet(bool on) override {
        __tiJobEntriesSet(on);
        __tiPolicyEntriesSet(on);
        __tiAlertEntriesSet(on);
    }
    void SetUp() override {
        TiSessionTest::SetUp();
        if (serving_) engine_ = csSessionPairMake(true, transport());
    }
    void TearDown() override {
        csSessionPairClose(engine_);
        TiSessionTest::TearDown();
    }

    // Job history records 1..n, written as job control writes them.
    static void historyWrite(uint32_t n) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"JobHist", FALSE, 512);
        for (uint32_t i = 1; i <= n; ++i) {
            __ecjcJobDescriptorStruct hist{};
            hist.jobDesc = {0x0A000001, 2, dsdmUniqueNumberGet(h), 1};
            hist.jobState = KRecjcJobStateCompleted;
            hist.jobParams.jobtype = KRecjcTestType;
            kr::u16copy(hist.jobName, 260, kr::format(u"Job %d", i));
            __ecjcJobRecordCreate(h, hist.jobDesc.jobID, &hist);
        }
        dsdmDatasetClose(h);
    }
    // A job of this server alone, through the fixture row.
    static KRecJobDescriptorStruct activeJob(const char16_t* name) {
        char16_t host[128];
        csHostNameGet(host);
        KRpsJobParamsStruct p{};
        p.jobtype = KRecjcTestType;
        KRecJobDescriptorStruct id{};
        ecjcJobStart(nullptr, host, u"", u"", name, nullptr, nullptr, &p, 0, &id);
        return id;
    }

    struct Jobs {
        uint32_t code = 0;
        uint32_t handle = 0;
        std::vector<KRecjcJobInfoStruct> records;
    };
    Jobs jobEnum(bool history, uint32_t handle, uint32_t count, KRcsHandle session = nullptr) {
        Jobs j;
        j.handle = handle;
        std::vector<KRecjcJobInfoStruct> out(std::max(count, 1u));
        uint32_t returned = 0;
        j.code = thrownBy([&] { KRtiJobEnum_c(session ? session : ui_.client, history, &j.handle, count, &returned, out.data()); });
        out.resize(j.code ? 0 : returned);
        j.records = out;
        return j;
    }
    struct Bytes {
        uint32_t code = 0;
        uint32_t handle = 0;
        std::vector<uint8_t> bytes;
    };
    // The records of a byte listing, parsed by their sizes; empty when
    // they do not end exactly at the end.
    static std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& b, uint32_t sizeAt = 0) {
        std::vector<std::vector<uint8_t>> out;
        size_t at = 0;
        while (at < b.size()) {
            if (b.size() - at < sizeAt + 4) return {};
            uint32_t n;
            std::memcpy(&n, b.data() + at + sizeAt, 4);
            n = (n + 7) & ~7u;
            if (n == 0 || n > b.size() - at) return {};
            out.emplace_back(b.begin() + long(at), b.begin() + long(at + n));
            at += n;
        }
        return out;
    }

    std::unique_ptr<ecjctest::JobControl> jc_;
    csSessionPair engine_;
};

// ---- Jobs -----------------------------------------------------------------------------------

// The history's first batch holds the system-log entry within the count
// lowered by one; later batches and the active jobs hold min(count, 10).
TEST_F(TiAdmin, JobHistoryAndActiveJobsInBatches) {
    historyWrite(20);
    char16_t host[129] = {};
    csHostNameGet(host);
    struct Case {
        uint32_t count;
        uint32_t jobs;  // after the system-log entry
    };
    for (const Case& c : {Case{10, 8}, Case{12, 9}, Case{2, 1}}) {
        SCOPED_TRACE(c.count);
        Jobs first = jobEnum(true, 0, c.count);
        ASSERT_EQ(first.code, 0u);
        ASSERT_EQ(first.records.size(), c.jobs + 1);
        EXPECT_EQ(std::u16string(first.records[0].jobName), u"<System Log - " + std::u16string(host) + u">");
        EXPECT_EQ(std::u16string(first.records[0].sourceName), std::u16string(host));
        EXPECT_EQ(first.records[0].jobParams.jobtype, uint32_t{KRecjcJanitorType});
        EXPECT_EQ(first.records[0].jobID.jobID, 0u);
        EXPECT_EQ(first.records[1].jobID.jobID, 20u);  // newest first
        ASSERT_NE(first.handle, 0u);
        Jobs next = jobEnum(true, first.handle, c.count);
        ASSERT_EQ(next.code, 0u);
        ASSERT_EQ(next.records.size(), std::min(c.count, 10u));
        EXPECT_EQ(next.records[0].jobID.jobID, 20u - c.jobs);
        // A count of 0 ends the listing; the handle is gone.
        Jobs end = jobEnum(true, next.handle, 0);
        EXPECT_EQ(end.handle, 0u);
        EXPECT_EQ(jobEnum(true, next.handle, 5).code, tiErrorHandle);
    }
    // Read to the end: the last batch closes the listing.
    Jobs all = jobEnum(true, 0, 30);
    uint32_t seen = static_cast<uint32_t>(all.records.size());
    for (int i = 0; i < 10 && all.handle; ++i) {
        all = jobEnum(true, all.handle, 30);
        seen += static_cast<uint32_t>(all.records.size());
    }
    EXPECT_EQ(seen, 21u);
    EXPECT_EQ(all.handle, 0u);

    // Active jobs: never the system-log entry.
    const KRecJobDescriptorStruct a = activeJob(u"First"), b = activeJob(u"Second");
    Jobs active = jobEnum(false, 0, 1);
    ASSERT_EQ(active.records.size(), 1u);
    EXPECT_EQ(std::u16string(active.records[0].jobName), u"First");
    Jobs rest = jobEnum(false, active.handle, 5);
    ASSERT_EQ(rest.records.size(), 1u);
    EXPECT_EQ(std::u16string(rest.records[0].jobName), u"Second");
    EXPECT_EQ(rest.handle, 0u);
    // Listing jobs subscribes the console to the job events.
    ASSERT_NE(record(ui_), nullptr);
    EXPECT_TRUE(record(ui_)->bJobList.load());
    ecjcJobCancel(&a, FALSE);
    ecjcJobCancel(&b, FALSE);
}

// Refusals of the job entries: each with the code its caller sees.
TEST_F(TiAdmin, JobEntriesRefuse) {
    historyWrite(3);
    const KRecJobDescriptorStruct unknown{0x0A000001, 2, 99, 1};
    KRecjcJobInfoStruct info{};
    const struct {
        const char* what;
        std::function<void()> call;
        uint32_t code;
    } cases[] = {
        {"history count 1", [&] { ASSERT_EQ(jobEnum(true, 0, 1).code, tiErrorJobCount); }, 0},
        {"a handle of no listing", [&] { ASSERT_EQ(jobEnum(false, 77, 3).code, tiErrorHandle); }, 0},
        {"lookup of a job not in the history", [&] { KRtiJobLookup_c(engine_.client, &unknown, &info); },
         tiErrorNoJobHistory},
        {"cancel of a job that does not run", [&] { KRtiJobCancel_c(ui_.client, &unknown); }, ecjcErrorNoActiveJob},
        {"commit of a job that does not run", [&] { KRtiJobCommit_c(ui_.client, &unknown); }, ecjcErrorNoActiveJob},
        {"an engine session", [&] { KRtiJobCancel_c(engine_.client, &unknown); }, csErrorInvalidSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(thrownBy(c.call), c.code);
    }
}

TEST_F(TiAdmin, JobLookupCancelCommitAndParameterChange) {
    historyWrite(2);
    char16_t host[129] = {};
    csHostNameGet(host);
    KRecjcJobInfoStruct info{};
    // Without a job: the system-log entry.
    KRtiJobLookup_c(engine_.client, nullptr, &info);
    EXPECT_EQ(std::u16string(info.jobName), u"<System Log - " + std::u16string(host) + u">");
    EXPECT_EQ(info.jobState, uint32_t{KRecjcJobStateStarting});
    const KRecJobDescriptorStruct two{0x0A000001, 2, 2, 1};
    KRtiJobLookup_c(engine_.client, &two, &info);
    EXPECT_EQ(std::u16string(info.jobName), u"Job 2");

    const KRecJobDescriptorStruct id = activeJob(u"Running");
    KRpsJobParamsStruct params{};
    params.jobtype = KRecjcScanReplicationType;
    KRtiJobParamChange_c(ui_.client, &id, &params);
    KRtiJobCommit_c(ui_.client, &id);
    EXPECT_EQ(ecsmtest::storedCount(&id, ecjcStatusCommitted), 1u);
    KRtiJobCancel_c(ui_.client, &id);
    EXPECT_TRUE(krtest::within(5000, [&] {
        KRecjcJobInfoStruct now{};
        return ecjcJobHistoryLookup(&id, &now) && now.jobState == KRecjcJobStateCanceled;
    }));
}

// A direct job: the rule set from the console is checked whole before job
// services see it; a block whose offsets point outside it fails with the
// rule layer's error and starts nothing.
TEST_F(TiAdmin, DirectJobsAndTheirRuleSets) {
    KRpsJobParamsStruct params{};
    params.jobtype = KRecjcTestType;
    const pstest::Rules rules = pstest::rulesOf({u"C:\\data"});
    imSeamCallsClear();
    KRtiJobRun_c(ui_.client, u"Direct", &params, u"source", u"target", rules.get());
    EXPECT_EQ(callsOf("jspmDirectJobStart"),
              std::vector<std::string>{"jspmDirectJobStart source target Direct 6 rules"});
    KRtiJobRun_c(ui_.client, u"Bare", &params, u"", u"", nullptr);
    EXPECT_EQ(callsOf("jspmDirectJobStart"), std::vector<std::string>{"jspmDirectJobStart   Bare 6"});

    pstest::Rules bad = rules;
    // The array table far beyond the block.
    kr::le::put32(bad.block.data() + 12, 0x7FFFFFF0);
    EXPECT_EQ(thrownBy([&] { KRtiJobRun_c(ui_.client, u"Bad", &params, u"", u"", bad.get()); }), oqErrorBufferSize);
    EXPECT_EQ(callsOf("jspmDirectJobStart"), std::vector<std::string>{});
    // The start's own error comes back.
    imSeamFailSet("jspmDirectJobStart", jspmErrorPPNotUp);
    EXPECT_EQ(thrownBy([&] { KRtiJobRun_c(ui_.client, u"Fails", &params, u"", u"", rules.get()); }),
              jspmErrorPPNotUp);
}

// ---- Statuses -------------------------------------------------------------------------------

TEST_F(TiAdmin, StatusListingsOneRecordPerMinimalBuffer) {
    for (int i = 0; i < 3; ++i) ecsmStatusSet(nullptr, ecsmStatusTest, FALSE);
    auto list = [&](const KRecJobDescriptorStruct* job, uint32_t handle, uint32_t size) {
        Bytes b;
        b.handle = handle;
        std::vector<uint8_t> out(std::max(size, 1u));
        uint32_t bytes = 0;
        b.code = thrownBy([&] { KRtiStatusEnum_c(ui_.client, job, &b.handle, 0, size, &bytes, out.data()); });
        out.resize(b.code ? 0 : bytes);
        b.bytes = out;
        return b;
    };
    // The server's log, one record per call of 2076 bytes.
    Bytes first = list(nullptr, 0, tiStatusRecordRoom);
    ASSERT_EQ(first.code, 0u);
    ASSERT_EQ(split(first.bytes).size(), 1u);
    uint32_t records = 1;
    uint32_t handle = first.handle;
    for (int i = 0; i < 10 && handle; ++i) {
        Bytes next = list(nullptr, handle, tiStatusRecordRoom);
        ASSERT_EQ(next.code, 0u);
        EXPECT_LE(split(next.bytes).size(), 1u);
        records += static_cast<uint32_t>(split(next.bytes).size());
        handle = next.handle;
    }
    EXPECT_GE(records, 3u);
    EXPECT_EQ(handle, 0u);
    // A large buffer takes them all at once.
    Bytes whole = list(nullptr, 0, 64 * 1024);
    EXPECT_EQ(split(whole.bytes).size(), records);
    EXPECT_EQ(whole.handle, 0u);

    const KRecJobDescriptorStruct none{0x0A000001, 2, 4242, 1};
    const struct {
        const char* what;
        const KRecJobDescriptorStruct* job;
        uint32_t size;
        uint32_t code;
    } refusals[] = {
        {"1 byte", nullptr, 1, tiErrorBufferSize},
        {"2075 bytes", nullptr, 2075, tiErrorBufferSize},
        {"a job without status log", &none, tiStatusRecordRoom, tiErrorNoStatusLog},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        krtest::ScreenCapture capture;
        EXPECT_EQ(list(r.job, 0, r.size).code, r.code);
        // A refusal is an answer, not an assertion of the error layer.
        EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW WITHIN A CATCH BLOCK"), std::string::npos);
    }
    EXPECT_EQ(list(nullptr, 0, 0).handle, 0u);
}

// Watches: each "on" of the running status queues a builder of event 7;
// the main status's "off" returns nothing and only ends its watch.
TEST_F(TiAdmin, StatusWatches) {
    const KRecJobDescriptorStruct job = activeJob(u"Watched");
    KRtiStatusNotify_c(ui_.client, &job, 1);
    KRtiStatusNotify_c(ui_.client, &job, 1);
    __tiClientState* r = record(ui_);
    ASSERT_NE(r, nullptr);
    auto pending = [&](__tiInfoGather gather) {
        std::lock_guard lock(r->MutexListEvents);
        uint32_t n = 0;
        for (const __tiEventHeader& e : r->ListEvents)
            if (e.InfoGather == gather && std::memcmp(&e.Job, &job, sizeof job) == 0) ++n;
        return n;
    };
    auto watch = [&]() -> std::pair<bool, bool> {
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiJobWatch& w : r->ListJobs)
            if (std::memcmp(&w.JobID, &job, sizeof job) == 0) return {w.bWantRunning, w.bWantMain};
        return {false, false};
    };
    EXPECT_EQ(pending(__tiRunningStatusBuild), 2u);
    EXPECT_EQ(watch(), std::make_pair(true, false));

    KRecsmStatusInfoStruct main{};
    std::memset(&main, 0xAB, sizeof main);
    KRtiStatusGetMain_c(ui_.client, &job, 1, &main);
    EXPECT_EQ(main.size, 0u);  // no running statuses
    EXPECT_EQ(watch(), std::make_pair(true, true));
    KRtiStatusGetMain_c(ui_.client, &job, 0, &main);
    EXPECT_EQ(main.size, 0u);
    EXPECT_EQ(watch(), std::make_pair(true, false));
    KRtiStatusNotify_c(ui_.client, &job, 0);
    EXPECT_EQ(watch(), std::make_pair(false, false));
    {
        std::lock_guard lock(r->MutexListEvents);
        EXPECT_TRUE(r->ListJobs.empty());
    }
    KRtiJobNotify_c(ui_.client, 1);
    EXPECT_TRUE(r->bJobList.load());
    KRtiJobNotify_c(ui_.client, 0);
    EXPECT_FALSE(r->bJobList.load());
    // A job that does not run has no running statuses to give.
    const KRecJobDescriptorStruct gone{0x0A000001, 2, 4242, 1};
    EXPECT_EQ(thrownBy([&] { KRtiStatusGetMain_c(ui_.client, &gone, 1, &main); }), ecjcErrorNoActiveJob);
    ecjcJobCancel(&job, FALSE);
}

// ---- Mail, alerts and the drive mappings' prefix ------------------------------------------

TEST_F(TiAdmin, MailSettingsAlertDeliveryAndListings) {
    KRtiSMTPSettingsStruct smtp{};
    kr::u16copy(smtp.ServiceName, 128, u"mail.example:25");
    kr::u16copy(smtp.SenderName, 128, u"kr@example");
    smtp.Reserved = 1;
    EXPECT_EQ(thrownBy([&] { KRtiSetSMTP_c(ui_.client, &smtp); }), tiErrorSmtpReserved);
    smtp.Reserved = 0;
    KRtiSetSMTP_c(ui_.client, &smtp);
    KRtiSMTPSettingsStruct read{};
    KRtiGetSMTP_c(ui_.client, &read);
    EXPECT_EQ(std::u16string(read.ServiceName), u"mail.example:25");
    EXPECT_EQ(std::u16string(read.SenderName), u"kr@example");

    // Texts that would add SMTP commands or headers are refused when set,
    // and the settings stay as they were.
    const struct {
        const char16_t* service;
        const char16_t* sender;
        uint32_t code;
    } unsafe[] = {
        {u"mail.example:25", u"a\r\nRCPT TO:<x>", ecamErrorNoSmtpSender},
        {u"mail.example:25", u"<kr@example>", ecamErrorNoSmtpSender},
        {u"mail.example\n:25", u"kr@example", ecamErrorNoSmtpService},
    };
    for (const auto& u : unsafe) {
        KRtiSMTPSettingsStruct bad{};
        kr::u16copy(bad.ServiceName, 128, u.service);
        kr::u16copy(bad.SenderName, 128, u.sender);
        EXPECT_EQ(thrownBy([&] { KRtiSetSMTP_c(ui_.client, &bad); }), u.code);
        KRtiGetSMTP_c(ui_.client, &read);
        EXPECT_EQ(std::u16string(read.ServiceName), u"mail.example:25");
        EXPECT_EQ(std::u16string(read.SenderName), u"kr@example");
    }

    // Changes of the delivery: recorded once per series from one console.
    const std::u16string list = std::u16string(u"a@example") + u'\0' + u"b@example" + u'\0' + u'\0';
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.data());
    const uint32_t size = static_cast<uint32_t>(list.size() * 2);
    KRcsHandle one = console(0x0A000010), other = console(0x0A000020);
    const uint32_t alert = 1030;
    for (KRcsHandle c : {one, one, other}) KRtiAlertConfigSet_c(c, alert, ecamRouteEventLog | ecamRouteMail, size, bytes, 0, nullptr);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusAlertConfig), 2u);
    uint32_t flags = 0, mailBytes = 0, netBytes = 0;
    std::vector<uint8_t> mail(256), net(16);
    KRtiAlertConfigGet_c(ui_.client, alert, 256, 16, &flags, &mailBytes, mail.data(), &netBytes, net.data());
    EXPECT_EQ(flags & ecamRouteMail, uint32_t{ecamRouteMail});
    ASSERT_GE(mailBytes, 20u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mail.data())), u"a@example");
    EXPECT_EQ(thrownBy([&] { KRtiAlertConfigGet_c(ui_.client, alert, 8, 16, &flags, &mailBytes, mail.data(), &netBytes, net.data()); }),
              tiErrorBufferSize);
    EXPECT_NE(KRtiAlertRedirectionGet_c(ui_.client) & ecamRouteMail, 0u);
    // A recipient that would end its command line, anywhere in the list.
    const std::u16string injected = std::u16string(u"c@example") + u'\0' + u"d@example>\r\nDATA" + u'\0' + u'\0';
    EXPECT_EQ(thrownBy([&] {
                  KRtiAlertConfigSet_c(one, alert, ecamRouteMail, static_cast<uint32_t>(injected.size() * 2),
                                       reinterpret_cast<const uint8_t*>(injected.data()), 0, nullptr);
              }),
              uint32_t{ecamErrorNoRecipients});
    KRtiAlertConfigGet_c(ui_.client, alert, 256, 16, &flags, &mailBytes, mail.data(), &netBytes, net.data());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mail.data())), u"a@example");

    // The stored alerts, one per call of 2360 bytes, each parsing by its size.
    for (int i = 0; i < 2; ++i) {
        gseaAttachText(KRgseaUserName, u"test");
        ecsmStatusSet(nullptr, ecsmStatusTest, TRUE);
    }
    uint32_t handle = 0, got = 0, alerts = 0;
    std::vector<uint8_t> buffer(tiAlertRecordRoom);
    EXPECT_EQ(thrownBy([&] { KRtiAlertEnum_c(ui_.client, &handle, tiAlertRecordRoom - 1, &got, buffer.data()); }),
              tiErrorBufferSize);
    for (int i = 0; i < 10; ++i) {
        KRtiAlertEnum_c(ui_.client, &handle, tiAlertRecordRoom, &got, buffer.data());
        const auto records = split({buffer.begin(), buffer.begin() + got});
        if (!records.empty()) {
            uint32_t own, status;
            std::memcpy(&own, records[0].data(), 4);
            std::memcpy(&status, records[0].data() + 28, 4);
            EXPECT_EQ(own, status + 32);
            EXPECT_EQ(own, got);
        }
        EXPECT_LE(records.size(), 1u);
        EXPECT_EQ(got == 0, records.empty());
        alerts += static_cast<uint32_t>(records.size());
        if (handle == 0) break;
    }
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(alerts, ecamAlertCountGet());
}

// ---- Tape rotation settings ---------------------------------------------------------------

// Two changes in quick succession: queued by the entry, applied in order by
// one worker (the second worker leaves it the work), read back as the
// newest while pending; a failing change reaches only the screen.
TEST_F(TiAdmin, RotationSettingsAppliedInOrderByOneWorker) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    imSeamActionSet("pmmsRotationInfoSet", [&] {
        std::unique_lock lock(gate);
        opened.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    });
    auto change = [&](uint32_t daily, uint32_t overwrite) {
        KRpmmsRotationInfoStruct offsite{}, legacy{};
        offsite.Type = pmmsRotationOffsite;
        offsite.Daily = daily;
        legacy.Type = pmmsRotationLegacy;
        legacy.Daily = daily + 1;
        KRtiSetRotationSettings_c(ui_.client, &offsite, &legacy, overwrite);
    };
    KRpmmsRotationInfoStruct offsite{}, legacy{};
    uint32_t overwrite = 9;
    change(10, 1);
    change(20, 2);
    KRtiGetRotationSettings_c(ui_.client, &offsite, &legacy, &overwrite);
    EXPECT_EQ(offsite.Daily, 20u);
    EXPECT_EQ(legacy.Daily, 21u);
    EXPECT_EQ(overwrite, 2u);
    // The first worker waits inside the first change; the second has left.
    EXPECT_TRUE(krtest::within(5000, [] { return __tiGlobal.nWorkerThreads.load() == 1; }));
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusRotationSettings), 2u);
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(krtest::within(5000, [] { return __tiGlobal.nWorkerThreads.load() == 0; }));
    std::vector<std::string> applied;
    for (const std::string& c : imSeamCallsGet())
        if (c.find("Set ") != std::string::npos) applied.push_back(c);
    EXPECT_EQ(applied, (std::vector<std::string>{"pmmsRotationInfoSet offsite 10", "pmmsRotationInfoSet legacy 11",
                                                 "pmmsOverwriteOptionsSet 1", "pmmsRotationInfoSet offsite 20",
                                                 "pmmsRotationInfoSet legacy 21", "pmmsOverwriteOptionsSet 2"}));
    // Nothing pending: the protection manager's own settings.
    KRtiGetRotationSettings_c(ui_.client, &offsite, &legacy, &overwrite);
    EXPECT_EQ(overwrite, 2u);
    EXPECT_EQ(offsite.Type, uint32_t{pmmsRotationOffsite});
    EXPECT_EQ(legacy.Type, uint32_t{pmmsRotationLegacy});

    // A change the protection manager refuses: the console is not told, the
    // next change is applied.
    imSeamActionSet("pmmsRotationInfoSet", {});
    imSeamFailSet("pmmsOverwriteOptionsSet", 0x90251234);
    change(30, 3);
    ASSERT_TRUE(krtest::within(5000, [] { return __tiGlobal.nWorkerThreads.load() == 0; }));
    imSeamFailSet("pmmsOverwriteOptionsSet", 0);
    change(40, 4);
    ASSERT_TRUE(krtest::within(5000, [] { return __tiGlobal.nWorkerThreads.load() == 0; }));
    KRtiGetRotationSettings_c(ui_.client, &offsite, &legacy, &overwrite);
    EXPECT_EQ(overwrite, 4u);
}

TEST_F(TiAdmin, DriveMappingPrefix) {
    std::vector<char16_t> prefix(8192);
    KRtiDefaultMappingPrefixGet_c(ui_.client, prefix.data());
    // The test's journal root is <root>/journal: "Replicas" beside it.
    EXPECT_EQ(std::u16string(prefix.data()), kr::fromOs(root() + "/Replicas"));
    KRtiDefaultMappingPrefixSet_c(ui_.client, u"R:\\replicas");
    KRtiDefaultMappingPrefixGet_c(ui_.client, prefix.data());
    EXPECT_EQ(std::u16string(prefix.data()), u"R:\\replicas");
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusMappingPrefix), 1u);
}

// ---- Platform pairs and policies --------------------------------------------------------------

// Schedules, rule sets, drive mappings, priorities and run-now through the
// procedures against the real policy services; a source's registration
// reaches a console that listed the pairs as event 1 with state 2.
TEST_F(TiAdmin, SchedulesRulesMappingsPrioritiesAndRunNow) {
    KRpsSchedStruct sched{};
    std::memset(sched.aEnableTimes, '0', 336);
    std::memset(sched.aEnableTimes + 48, '1', 4);
    KRtiSchedCreate_c(ui_.client, &sched);
    ASSERT_NE(sched.idSched, 0u);
    KRpsSchedStruct read{};
    KRtiSchedLookup_c(ui_.client, sched.idSched, &read);
    EXPECT_EQ(std::memcmp(read.aEnableTimes, sched.aEnableTimes, 336), 0);
    read.aEnableTimes[0] = '1';
    KRtiSchedModify_c(ui_.client, &read);
    KRpsSchedStruct changed{};
    KRtiSchedLookup_c(ui_.client, sched.idSched, &changed);
    EXPECT_EQ(changed.aEnableTimes[0], '1');

    // Drive mappings (a policy needs them): set and read back.
    const uint32_t pair = pairMake(u"SRC");
    const std::vector<uint8_t> mine = pstest::Mappings().letter(u'C', u"M:\\src").bytes();
    uint32_t result = 9;
    KRtiDriveMappingsSet_c(ui_.client, pair, static_cast<uint32_t>(mine.size()), mine.data(), &result);
    EXPECT_EQ(result, 0u);
    std::vector<uint8_t> got(512);
    uint32_t length = 0;
    KRtiDriveMappingsGet_c(ui_.client, pair, static_cast<uint32_t>(got.size()), &length, got.data());
    EXPECT_EQ(ps::mappingEntry(got.data(), length, 2), u"M:\\src");

    // Two members of one group, the first with the schedule; the rule set
    // comes back as it was sent.
    const pstest::Rules rules = pstest::rulesOf({u"C:\\data", u"C:\\more"});
    KRpsPolicyStruct a = pstest::policyOf(u"A", 2, pair, sfNTFileStore, sched.idSched);
    KRpsPolicyStruct b = pstest::policyOf(u"B", 2, pair);
    KRtiPolicyCreate_c(ui_.client, &a, rules.get());
    const pstest::Rules other = pstest::rulesOf({u"C:\\b"});
    KRtiPolicyCreate_c(ui_.client, &b, other.get());
    KRpsPolicyStruct stored{};
    KRtiPolicyLookup_c(ui_.client, a.idPolicy, &stored);
    EXPECT_EQ(stored.idSched, sched.idSched);
    KRpsRulesStruct head{};
    auto ruleset = std::make_unique<KRoqRulesetBufferStruct>();
    KRtiRulesLookup_c(ui_.client, stored.idRules, &head, ruleset.get());
    EXPECT_EQ(head.idRules, stored.idRules);
    ASSERT_EQ(size_t{ruleset->nBufferSize} + oqRulesetBufferHeadSize, rules.block.size());
    EXPECT_EQ(std::memcmp(ruleset.get(), rules.block.data(), rules.block.size()), 0);

    // Priorities: the listed order, a repeat refused unchanged.
    const uint32_t order[] = {b.idPolicy, a.idPolicy};
    KRtiPolicyPrioritize_c(ui_.client, 2, order);
    KRtiPolicyLookup_c(ui_.client, b.idPolicy, &stored);
    EXPECT_EQ(stored.Priority, 1u);
    KRtiPolicyLookup_c(ui_.client, a.idPolicy, &stored);
    EXPECT_EQ(stored.Priority, 2u);
    const uint32_t twice[] = {a.idPolicy, a.idPolicy};
    EXPECT_EQ(thrownBy([&] { KRtiPolicyPrioritize_c(ui_.client, 2, twice); }), psErrorPrioritize);

    callsOf("");
    KRtiPolicyRunNow_c(ui_.client, a.idPolicy);
    EXPECT_EQ(callsOf("jspmPolicyRunNow"), std::vector<std::string>{"jspmPolicyRunNow " + std::to_string(a.idPolicy)});

    // Another pair's overlapping mappings are refused, and reported by the
    // check.
    const uint32_t second = pairMake(u"OTHER");
    const std::vector<uint8_t> overlap = pstest::Mappings().letter(u'D', u"M:\\src\\sub").bytes();
    EXPECT_EQ(thrownBy([&] {
                  KRtiDriveMappingsSet_c(ui_.client, second, static_cast<uint32_t>(overlap.size()), overlap.data(),
                                         &result);
              }),
              psErrorMappingsConflict);
    std::vector<uint8_t> report(300, 0xEE);
    uint32_t reported = 0;
    KRtiDriveMappingsCheck_c(ui_.client, second, static_cast<uint32_t>(overlap.size()), overlap.data(),
                             static_cast<uint32_t>(report.size()), &reported, report.data());
    EXPECT_EQ(reported, report.size());
    EXPECT_EQ(ps::mappingEntry(report.data(), reported, 3), u"SRC");

    // The console lists the pairs; the source registers.
    uint32_t handle = 0, n = 0;
    std::vector<KRpsPlatformPairStruct> pairs(5);
    KRtiPPEnum_c(ui_.client, &handle, 5, &n, pairs.data());
    psPPStateSet(pair, KRps_STATE_UP, 0x0A000002);
    schedulingWait();
    __tiClientState* r = record(ui_);
    ASSERT_NE(r, nullptr);
    std::lock_guard lock(r->MutexListEvents);
    std::vector<std::pair<uint32_t, uint32_t>> states;  // pair, state
    for (const __tiEventHeader& e : r->ListEvents)
        if (e.EventBuffer.size() >= 20 && e.EventBuffer[4] == 1)
            states.emplace_back(kr::le::get32(&e.EventBuffer[8]), kr::le::get32(&e.EventBuffer[12]));
    EXPECT_EQ(states, (std::vector<std::pair<uint32_t, uint32_t>>{{pair, KRps_STATE_UP}}));
}

TEST_F(TiAdmin, PairsAndPoliciesInBatchesOfFive) {
    const uint32_t a = pairMake(u"SRC"), b = pairMake(u"OTHER");
    for (int i = 0; i < 13; ++i) {
        KRpsPolicyStruct p = pstest::policyOf(kr::format(u"P%d", i).c_str(), KRecjcTestType, i < 12 ? a : b);
        KRtiPolicyCreate_c(ui_.client, &p, nullptr);
    }
    // The batches of one listing, until its handle comes back 0.
    auto batches = [&](auto call) {
        std::vector<uint32_t> sizes;
        uint32_t handle = 0;
        for (int i = 0; i < 10; ++i) {
            sizes.push_back(call(handle));
            if (handle == 0) break;
        }
        return sizes;
    };
    auto policies = [&](uint32_t pp) {
        return batches([&](uint32_t& handle) {
            std::vector<KRpsPolicyStruct> out(5);
            uint32_t n = 0;
            KRtiPolicyEnum_c(ui_.client, pp, &handle, 5, &n, out.data());
            return n;
        });
    };
    EXPECT_EQ(policies(a), (std::vector<uint32_t>{5, 5, 2}));
    EXPECT_EQ(policies(b), (std::vector<uint32_t>{1}));
    // Every pair's: the server's own policies too, full batches but the last.
    const std::vector<uint32_t> every = policies(psEveryPP);
    uint32_t total = 0;
    for (size_t i = 0; i < every.size(); ++i) {
        total += every[i];
        if (i + 1 < every.size()) {
            EXPECT_EQ(every[i], 5u);
        }
    }
    EXPECT_GE(total, 13u);

    // Pairs: listing them gives the console the pairs' events; a new pair
    // through the procedure reaches it as event 8.
    const std::vector<uint32_t> pairs = batches([&](uint32_t& handle) {
        std::vector<KRpsPlatformPairStruct> out(5);
        uint32_t n = 0;
        KRtiPPEnum_c(ui_.client, &handle, 5, &n, out.data());
        return n;
    });
    ASSERT_FALSE(pairs.empty());
    EXPECT_GE(pairs[0], 2u);
    KRpsPlatformPairStruct pp{};
    kr::u16copy(pp.PSName, 128, u"NEW");
    const std::vector<uint8_t> mappings = pstest::Mappings().letter(u'C', u"M:\\c").bytes();
    KRtiPPCreate_c(ui_.client, &pp, static_cast<uint32_t>(mappings.size()), mappings.data());
    EXPECT_NE(pp.idPP, 0u);
    KRpsPlatformPairStruct read{};
    KRtiPPLookup_c(ui_.client, pp.idPP, &read);
    EXPECT_EQ(std::u16string(read.PSName), u"NEW");
    __tiClientState* r = record(ui_);
    ASSERT_NE(r, nullptr);
    std::lock_guard lock(r->MutexListEvents);
    uint32_t newPairs = 0;
    for (const __tiEventHeader& e : r->ListEvents)
        if (e.EventBuffer.size() >= 12 && e.EventBuffer[4] == 8) ++newPairs;
    EXPECT_EQ(newPairs, 1u);
}

}  // namespace
