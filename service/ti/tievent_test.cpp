// Notification events over a real administrator session in one process:
// the server's side of a UI partnership with its notification channel on
// loopback, the console played by the test on the other end of the
// connection. The session record, its thread, merging and batching are
// the module's own.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pisc.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csnotify.h"
#include "service/cs/csproto.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imseam.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tiwire.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oncrpc.h"

namespace {

using krtest::within;

uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

struct Event {
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint32_t at(uint32_t offset) const { return le32(bytes.data() + offset); }
};

// The events of one batch, parsed by nBytes; false when they do not end
// exactly at the batch's end.
bool parse(const std::vector<uint8_t>& batch, std::vector<Event>& events) {
    size_t at = 0;
    while (at < batch.size()) {
        if (batch.size() - at < 8) return false;
        const uint32_t n = le32(batch.data() + at);
        if (n < 8 || n > batch.size() - at) return false;
        events.push_back({le32(batch.data() + at + 4), {batch.begin() + at, batch.begin() + at + n}});
        at += n;
    }
    return true;
}

KRecJobDescriptorStruct job(uint32_t n) { return {0x0A000001, 1000, n, 0}; }

// The status log on a record database in the test's root, for the cases
// that need real running statuses; stopped with the case.
class StatusLog {
public:
    StatusLog() {
        kr::reg::Hive hive(kr::reg::Root::LocalMachine);
        const std::string folder = kr::rootPath() + "/datasets";
        std::filesystem::create_directories(folder);
        for (const char* v : {"ProtectedDatasetDirectory", "UnprotectedDatasetDirectory"})
            if (hive.setValue(dsdmDefaultRootKey, kr::fromOs(v), kr::reg::Value::sz(kr::fromOs(folder)), true) !=
                kr::reg::Status::Ok)
                return;
        dsdmHostServicesSet({});
        dsdmInitialize();
        ecsmInitialize();
        started_ = true;
    }
    ~StatusLog() {
        if (!started_) return;
        ecsmDeinitialize();
        dsdmDeinitialize();
    }
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;
    bool started() const { return started_; }

private:
    bool started_ = false;
};

class TiEvents : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = krtest::loopbackFreePort();
        base_ = std::make_unique<krtest::BaseLibrary>("[Communications]\nRPCNonIdempotentTimeout=2\nAdminPort=" +
                                                      std::to_string(port_) + "\n");
        csInit1();
        piscListen(kr::u16(std::to_string(port_)).c_str(), __csNotificationListen);
        imSeamReset();
        // Every job of these tests is an active source half.
        ecsmHostServicesSet({[](const KRecJobDescriptorStruct*, KRcsHandle* partner) -> BOOLEAN {
                                 if (partner) *partner = nullptr;
                                 return TRUE;
                             },
                             nullptr});
        __tiGlobal.dwClientNotifyMS = 300;
        __tiGlobal.bInited = true;
        open();
    }
    void TearDown() override {
        close();
        EXPECT_TRUE(within(5000, [] {
            std::lock_guard lock(__tiGlobal.MutexClientNotify);
            return __tiGlobal.ListClientNotify.empty();
        })) << "the session record outlived its session";
        __tiGlobal.bInited = false;
        __tiGlobal.dwClientNotifyMS = 2500;
        piscListenStop(kr::u16(std::to_string(port_)).c_str());
        csDeInit1();
        ecsmHostServicesSet({});
        imSeamReset();
    }

    // The server's session of a console at 127.0.0.1, its connection
    // set up as the console does it, and the session's record.
    void open() {
        __csServerComm* sc = __csServerCommCreate();
        sc->bIsRumbold = 0;
        sc->bIsOutbound = 0;
        sc->bIsDisconnected = 0;
        sc->partnerAddrs = inet_addr("127.0.0.1");
        sc->protocolVersions[KRcsPROT_CSCM] = 4;
        kr::u16copy(sc->partnerName, 128, u"console");
        csUuidCreate(reinterpret_cast<_csGUID*>(&sc->id));
        sc->notDesc = __csNotificationDescCreate();
        sc->notDesc->bIsInitialized = 1;
        __csSCListAdd(sc);
        session_ = __csHandleCreate(sc);
        csUuidCreate(&session_->sessionID);
        __csHandleLink(session_, u"test");
        session_->references = 1;
        __csHandleSlotAdd(session_);

        fd_ = krtest::oncConnect(port_);
        ASSERT_GE(fd_, 0);
        uint8_t id[16], answer[32];
        csGuidPut(id, sc->id);
        krtest::oncSendAll(fd_, id, sizeof id);
        ASSERT_TRUE(krtest::oncRecvExact(fd_, answer, sizeof answer, 5000));
        ASSERT_TRUE(within(2000, [&] {
            pismMutexGuard guard(sc->SCMutex);
            return sc->notDesc->socketOutbound != nullptr;
        }));
        record_ = __tiCSMemPtrGet(session_);
    }
    // The console goes: its session ends, and with it the record.
    void close() {
        if (record_) __tiCSMemPtrRelease(record_);
        record_ = nullptr;
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            EXPECT_TRUE(within(5000, [&] { return !__csHandleSlotFind(session_); }));
            ::close(fd_);
            fd_ = -1;
        }
        if (session_) csHandleDereference(session_, u"test");
        session_ = nullptr;
    }

    // The next batch from the channel (empty when none comes in time).
    std::vector<uint8_t> batch(int ms = 3000) {
        uint8_t length[4];
        if (!krtest::oncRecvExact(fd_, length, 4, ms)) return {};
        std::vector<uint8_t> b(le32(length));
        if (!b.empty() && !krtest::oncRecvExact(fd_, b.data(), b.size(), ms)) return {};
        return b;
    }

    std::unique_ptr<krtest::BaseLibrary> base_;
    uint16_t port_ = 0;
    KRcsHandle session_ = nullptr;
    int fd_ = -1;
    __tiClientState* record_ = nullptr;
};

// What one interval gathers: holding the client mutex keeps the sending
// thread from taking a batch meanwhile.
TEST_F(TiEvents, MergingWithinOneInterval) {
    record_->bJobList = true;
    KRecjcJobInfoStruct a{}, b{};
    a.jobID = job(1);
    b.jobID = job(2);
    b.jobState = 1;
    kr::u16copy(b.jobName, 260, u"nightly");
    kr::u16copy(b.sourceName, 128, u"src");
    kr::u16copy(b.destName, 128, u"target-server");
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        tiPPStateNotify(7, 2, 0x0100007F);
        tiPPStateNotify(7, 3, 0x0200007F);
        tiPPStateNotify(7, 1, 0x0300007F);
        tiJobNewNotify(&a);
        const KRecJobDescriptorStruct aId = job(1), bId = job(2);
        tiJobGoneNotify(&aId, 6);
        tiJobNewNotify(&b);
        tiJobStateNotify(&bId, 2);
        tiJobStateNotify(&bId, 4);
        for (int32_t t = 1; t <= 51; ++t) tiInstanceReportNotify(record_, 1000 + t);
    }
    const std::vector<uint8_t> got = batch();
    std::vector<Event> events;
    ASSERT_TRUE(parse(got, events));
    ASSERT_EQ(events.size(), 4u);

    const Event& pp = events[0];
    EXPECT_EQ(pp.type, KRtiEventPPState);
    EXPECT_EQ(pp.bytes.size(), 20u);
    EXPECT_EQ(pp.at(8), 7u);
    EXPECT_EQ(pp.at(12), 1u);           // the last state
    EXPECT_EQ(pp.at(16), 0x0100007Fu);  // the first address

    const Event& jn = events[1];
    EXPECT_EQ(jn.type, KRtiEventJobNew);
    EXPECT_EQ(jn.at(16), 2u);
    EXPECT_EQ(jn.at(24), 4u);  // the last state
    // Names at 8 + 840, then on multiples of 8 from offset 8.
    const uint32_t i2 = tiRound8(840 + 2 * 8), i3 = tiRound8(i2 + 2 * 4);
    EXPECT_EQ(jn.bytes.size(), 8 + tiRound8(i3 + 2 * 14));
    auto text = [&](uint32_t at) { return std::u16string(reinterpret_cast<const char16_t*>(jn.bytes.data() + 8 + at)); };
    EXPECT_EQ(text(840), u"nightly");
    EXPECT_EQ(text(i2), u"src");
    EXPECT_EQ(text(i3), u"target-server");

    EXPECT_EQ(events[2].type, KRtiEventInstanceReport);
    EXPECT_EQ(events[2].at(8), 50u);
    EXPECT_EQ(events[2].bytes.size(), 12u + 4 * 50);
    EXPECT_EQ(events[2].at(12), 1001u);
    EXPECT_EQ(events[3].at(8), 1u);
    EXPECT_EQ(events[3].at(12), 1051u);

    // Nothing more was pending.
    EXPECT_TRUE(batch(800).empty());
}

// Forty running-status events of some 18 KiB in one interval: batches of
// at most 65536 bytes, in order, none lost.
TEST_F(TiEvents, LongListsGoOutInBatchesOfAConsolesRead) {
    // The status log on a record database: ten long running statuses per job.
    StatusLog log;
    ASSERT_TRUE(log.started());
    for (uint32_t j = 1; j <= 40; ++j) {
        const KRecJobDescriptorStruct id = job(j);
        for (int i = 0; i < 10; ++i) {
            gseaAttachText(KRgseaPathName, std::u16string(900, u'a' + i));
            ecsmStatusSet(&id, 0x98242003, FALSE);
        }
    }
    std::vector<uint8_t> scratch(tiRunningStatusEventSize);
    uint32_t perJob = 0;
    const KRecJobDescriptorStruct first = job(1);
    ecsmRunningGet(&first, FALSE, tiRunningStatusEventSize - tiStatusEventHead, &perJob, scratch.data());
    ASSERT_GT(perJob, tiBatchMax / 4);
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        {
            std::lock_guard events(record_->MutexListEvents);
            for (uint32_t j = 1; j <= 40; ++j) record_->ListJobs.push_back({job(j), true, true});
        }
        for (uint32_t j = 1; j <= 40; ++j) {
            const KRecJobDescriptorStruct id = job(j);
            tiJobStatusChangeNotify(&id, FALSE);
            tiJobStatusChangeNotify(&id, FALSE);  // one builder per job and kind
        }
    }
    std::vector<uint32_t> jobs;
    for (int i = 0; i < 40 && jobs.size() < 40; ++i) {
        const std::vector<uint8_t> got = batch();
        ASSERT_FALSE(got.empty()) << "after " << jobs.size() << " events";
        EXPECT_LE(got.size(), tiBatchMax);
        std::vector<Event> events;
        ASSERT_TRUE(parse(got, events));
        for (const Event& e : events) {
            EXPECT_EQ(e.type, KRtiEventRunningStatus);
            EXPECT_EQ(e.bytes.size(), tiStatusEventHead + perJob);
            jobs.push_back(e.at(16));
        }
    }
    std::vector<uint32_t> expected(40);
    for (uint32_t j = 0; j < 40; ++j) expected[j] = j + 1;
    EXPECT_EQ(jobs, expected);
    EXPECT_TRUE(batch(800).empty());
}

// A job whose running statuses outgrow one event: the event carries those
// that fit instead of being dropped.
TEST_F(TiEvents, RunningStatusesThatDoNotAllFitGoOutAsFarAsTheyFit) {
    StatusLog log;
    ASSERT_TRUE(log.started());
    const KRecJobDescriptorStruct id = job(1);
    // Two kinds that keep their last ten statuses, some 1.8 KiB each.
    for (uint32_t code : {0x98242003u, 0x98242B1Eu})
        for (int i = 0; i < 10; ++i) {
            gseaAttachText(KRgseaPathName, std::u16string(900, u'a' + i));
            ecsmStatusSet(&id, code, FALSE);
        }
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        {
            std::lock_guard events(record_->MutexListEvents);
            record_->ListJobs.push_back({job(1), true, true});
        }
        tiJobStatusChangeNotify(&id, FALSE);
    }
    std::vector<Event> events;
    ASSERT_TRUE(parse(batch(), events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, KRtiEventRunningStatus);
    EXPECT_GT(events[0].bytes.size(), tiRunningStatusEventSize / 2);
    EXPECT_LE(events[0].bytes.size(), tiRunningStatusEventSize);
}

// Deferred status events: a main-status event without a status is not
// sent; a running-status event goes even empty; neither for a job the
// session does not watch.
TEST_F(TiEvents, StatusBuildersAndWatches) {
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        {
            std::lock_guard events(record_->MutexListEvents);
            record_->ListJobs.push_back({job(1), true, true});
        }
        const KRecJobDescriptorStruct watched = job(1), other = job(2);
        tiJobStatusChangeNotify(&watched, TRUE);
        tiJobStatusChangeNotify(&other, TRUE);
    }
    std::vector<Event> events;
    ASSERT_TRUE(parse(batch(), events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, KRtiEventRunningStatus);
    EXPECT_EQ(events[0].bytes.size(), tiStatusEventHead);
    EXPECT_EQ(events[0].at(16), 1u);
}

TEST_F(TiEvents, SessionsChooseTheirEvents) {
    KRmsJukeBoxStruct jukebox{};
    jukebox.ObjectId = 0x11;
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        // Not asked for by this session.
        KRecjcJobInfoStruct j{};
        tiJobNewNotify(&j);
        tiLibraryStatusNotify(&jukebox, 0x90092775);
        tiTapeSystemStatusNotify(2);
        tiTapeActionsAvailableNotify();
        // For every session, merged.
        tiDRScanProgressNotify(1, 10);
        tiDRScanProgressNotify(5, 10);
        tiDRStateChangeNotify(3);
        tiDRStateChangeNotify(7);
        tiPPGoneNotify(9);
    }
    std::vector<Event> events;
    ASSERT_TRUE(parse(batch(), events));
    std::vector<uint32_t> types;
    for (const Event& e : events) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<uint32_t>{KRtiEventDRScanProgress, KRtiEventDRStateChange, KRtiEventPPGone}));
    EXPECT_EQ(events[0].at(8), 5u);
    EXPECT_EQ(events[1].at(8), 7u);

    record_->bLibraryUpdate = true;
    record_->bTapeSystemStatus = true;
    record_->bTapeDetails = true;
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        tiLibraryStatusNotify(&jukebox, 0x90092775);
        tiLibraryStatusNotify(&jukebox, 0x90092778);
        tiTapeSystemStatusNotify(3);
        tiTapeActionsAvailableNotify();
    }
    events.clear();
    ASSERT_TRUE(parse(batch(), events));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, KRtiEventLibraryStatusUpdate);
    EXPECT_EQ(events[0].at(8), 0x11u);
    EXPECT_EQ(events[0].at(12), 0x90092778u);
    EXPECT_EQ(events[1].type, KRtiEventLibMainStatus);
    EXPECT_EQ(events[1].at(8), 3u);
    EXPECT_EQ(events[2].type, KRtiEventTapeDetails);
    EXPECT_EQ(events[2].at(8), 3u);  // the cached status
    EXPECT_EQ(events[2].at(12), 0u);
}

// The console commands on the same session: a job-state notice typed at the
// console reaches it; an address that is no job identity of the command
// processor's memory is refused and nothing is queued.
TEST_F(TiEvents, Commands) {
    tiCommandRegister();
    record_->bJobList = true;
    auto* id = static_cast<KRecJobDescriptorStruct*>(_cpvdMalloc(sizeof(KRecJobDescriptorStruct)));
    *id = job(9);
    krtest::ScreenCapture screen;
    {
        std::lock_guard hold(__tiGlobal.MutexClientNotify);
        EXPECT_EQ(krtest::thrownBy([&] {
                      cpStandInRun(u"ti\\JobNotify", {{u"JobID", static_cast<void*>(id)}, {u"State", uint64_t{3}}});
                  }),
                  0u);
        KRecJobDescriptorStruct local = job(10);
        const uint32_t refused = krtest::thrownBy([&] {
            cpStandInRun(u"ti\\JobNotify", {{u"JobID", static_cast<void*>(&local)}, {u"State", uint64_t{4}}});
        });
        EXPECT_EQ(refused, 0u);  // refused with an error on the screen, not thrown
        EXPECT_EQ(krtest::thrownBy([] { cpStandInRun(u"ti\\ClientDisplay", {}); }), 0u);
        EXPECT_EQ(krtest::thrownBy([] { cpStandInRun(u"ti\\ClientScanDisplay", {}); }), 0u);
    }
    std::vector<Event> events;
    ASSERT_TRUE(parse(batch(), events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, KRtiEventJobState);
    EXPECT_EQ(events[0].at(16), 9u);
    EXPECT_EQ(events[0].at(24), 3u);
    _cpvdFree(id);
    const std::string shown = screen.text();
    EXPECT_NE(shown.find("CliSta "), std::string::npos) << shown;
    EXPECT_NE(shown.find("No Scan handles are open"), std::string::npos) << shown;
    uintptr_t global = 0;
    EXPECT_EQ(krtest::thrownBy([&] { global = cpStandInRun(u"ti\\GlobalGet", {}); }), 0u);
    EXPECT_EQ(global, reinterpret_cast<uintptr_t>(&__tiGlobal));
}

// ---- Records without a channel --------------------------------------------------------------

TEST(TiEventRecords, TapeDetailsKeepWhatFitsOneBatch) {
    msTapeActionRunningStatus file{}, stream{};
    kr::u16copy(file.ProcessedObject, 100, u"C:\\data\\a.txt");
    file.Type = msTapeActionRunningStatusTypeFile;
    file.Grouped = TRUE;
    kr::u16copy(file.PolicyName, 260, std::u16string(200, u'p'));
    file.SubObjectsProcessed = 3;
    kr::u16copy(stream.ProcessedObject, 100, u"dataset");
    stream.Type = msTapeActionRunningStatusTypeStream;
    stream.KBProcessedForTape = 77;
    KRmsJukeBoxStruct jukebox{};
    jukebox.ObjectId = 5;
    std::vector<msTapeActionStatus> items;
    items.push_back({0xFFFF, &jukebox, 1, msDriveStatusWaiting, 1, 0, nullptr});
    items.push_back({12, nullptr, 7, msDriveStatusRunning, 4, 30, &stream});
    for (int i = 0; i < 200; ++i) items.push_back({13, &jukebox, 7, msDriveStatusRunning, 1, 0, &file});

    const std::vector<uint8_t> r = __tiTapeDetailsRecord(2, items);
    ASSERT_LE(r.size(), tiBatchMax);
    EXPECT_EQ(le32(r.data()), r.size());
    EXPECT_EQ(le32(r.data() + 8), 2u);
    const uint32_t n = le32(r.data() + 12);
    const uint32_t fileItem = tiRound8(tiRound8(64 + 2 * 14) + 2 * 201);
    EXPECT_EQ(n, 2 + (tiBatchMax - 16 - 32 - tiRound8(64 + 2 * 8)) / fileItem);
    // The items parse by their nBytes to the record's end.
    uint32_t at = 16, items_ = 0;
    while (at < r.size()) {
        const uint32_t size = le32(r.data() + at);
        ASSERT_GE(size, 32u);
        at += size;
        ++items_;
    }
    EXPECT_EQ(at, r.size());
    EXPECT_EQ(items_, n);
    // The plain item, the stream's, and a file's texts.
    EXPECT_EQ(le32(r.data() + 16), 32u);
    EXPECT_EQ(le32(r.data() + 16 + 8), 5u);
    EXPECT_EQ(le32(r.data() + 16 + 28), 0u);
    const uint8_t* s = r.data() + 48;
    EXPECT_EQ(le32(s + 28), 32u);
    EXPECT_EQ(le32(s + 44), msTapeActionRunningStatusTypeStream);
    EXPECT_EQ(le32(s + 48), 77u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s + 64)), u"dataset");
    const uint8_t* f = s + le32(s);
    EXPECT_EQ(le32(f), fileItem);
    EXPECT_EQ(f[48], 1);
    EXPECT_EQ(le32(f + 52), tiRound8(64 + 2 * 14));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(f + le32(f + 52))), std::u16string(200, u'p'));
}

TEST(TiEventRecords, PlatformPairAsStored) {
    KRpsPlatformPairStruct pair{};
    pair.idPP = 3;
    kr::u16copy(pair.PSName, 128, u"srv");
    pair.State = 2;
    pair.IPAddr = 0x0A0B0C0D;
    pair.Reserved[7] = 0xEE;
    const std::vector<uint8_t> r = tiPPNewRecord(pair);
    ASSERT_EQ(r.size(), 316u);
    EXPECT_EQ(le32(r.data() + 4), KRtiEventPPNew);
    EXPECT_EQ(le32(r.data() + 8), 3u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.data() + 12)), u"srv");
    EXPECT_EQ(le32(r.data() + 272), 2u);
    EXPECT_EQ(le32(r.data() + 276), 0x0A0B0C0Du);
    EXPECT_EQ(le32(r.data() + 308), 0xEEu);
    EXPECT_EQ(le32(r.data() + 312), 0u);
}

}  // namespace
