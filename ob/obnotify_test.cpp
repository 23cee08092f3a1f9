// The notification dispatcher fed batches directly (well-formed and
// malformed), with the job and pair caches it keeps and the callbacks it
// calls; job identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/objob.h"
#include "ob/obtape.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ti/tiwire.h"
#include "tests/support/scratch.h"

namespace {

// Builds event records byte by byte, joins them into batches and passes them to CObServer::Notify
// on the calling thread, then compares the callbacks made and the caches left behind. The job,
// pair and status callbacks each append a line of text to a Seen whose address travels as the
// callback context, so one comparison checks content, order and count. The fixture makes a new
// iterator, server and scratch directory for each test. Tests set the loaded flags by hand, since
// the dispatcher drops records such as new jobs and gone pairs until then.
struct Seen {
    std::vector<std::string> lines;
};

// The line gives reason, job id and state: "job 2 5 state 3" is job 5 changing to state 3. Reason
// 0 is a new job and 1 a job that is gone.
void jobSeen(uintptr_t context, CObServer*, CObJob* job, int reason) {
    reinterpret_cast<Seen*>(context)->lines.push_back("job " + std::to_string(reason) + " " +
                                                      std::to_string(job->m_Descriptor.jobID) + " state " +
                                                      std::to_string(job->m_State));
}
void pairSeen(uintptr_t context, CObPlatformPair* pair) {
    reinterpret_cast<Seen*>(context)->lines.push_back("pair " + std::to_string(pair->m_ID) + " state " +
                                                      std::to_string(pair->m_State) + " gone " +
                                                      std::to_string(pair->m_bGone));
}
void statusSeen(uintptr_t context, CObJob* job) {
    reinterpret_cast<Seen*>(context)->lines.push_back("status " + std::to_string(job->m_Descriptor.jobID));
}

// An event record under construction.
struct Ev {
    std::vector<uint8_t> b;
    // The length word keeps the size asked for even if put has to grow the vector: a size of 0
    // still yields 8 bytes, with 0 as their length. The malformed batches depend on this.
    Ev(uint32_t type, uint32_t size) : b(size, 0) {
        put(0, size);
        put(4, type);
    }
    Ev& put(uint32_t at, uint32_t v) {
        // Growing does not update the length word, so code that adds bytes has to put it again at
        // 0, as statusEvent does.
        if (b.size() < at + 4) b.resize(at + 4, 0);
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
        return *this;
    }
    // Fills the four descriptor words at 8 to 23. The default role 1 is the one cached() looks up.
    Ev& job(uint32_t id, uint32_t role = 1) { return put(8, 7).put(12, 99).put(16, id).put(20, role); }
    // Writes inside the size already given and does not grow b. The terminator is the zero that
    // was there, so the record needs room for it.
    Ev& text(uint32_t at, std::u16string_view t) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            b[at + 2 * i] = static_cast<uint8_t>(t[i]);
            b[at + 2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
        }
        return *this;
    }
};

// The empty destination at 864 takes one padded step of 8 bytes, which makes 872.
Ev jobNew(uint32_t id, uint32_t state) {
    // Name "n", source "kra", destination empty: 848, 856, 864.
    Ev e(2, 872);
    e.job(id).put(24, state).put(tiJobNewParams, 1).put(tiJobNewTimeStarted, 1000);
    return e.text(848, u"n").text(856, u"kra");
}

// A status record of `size` bytes (the head and zeros).
std::vector<uint8_t> status(uint32_t size, uint32_t code) {
    std::vector<uint8_t> s(size, 0);
    // The size goes into the word at 0 and the code into the word at 8, so size has to be at least
    // 12.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(size >> 8 * i), s[8 + i] = static_cast<uint8_t>(code >> 8 * i);
    return s;
}

Ev statusEvent(uint32_t type, uint32_t id, const std::vector<std::vector<uint8_t>>& records, uint32_t extra = 0) {
    Ev e(type, tiStatusEventHead);
    e.job(id);
    for (const auto& r : records) e.b.insert(e.b.end(), r.begin(), r.end());
    e.b.resize(((e.b.size() + 7) & ~std::size_t{7}) + extra, 0);
    // The length word is written last, once the records and the padding to a multiple of 8 have
    // settled the size.
    return e.put(0, static_cast<uint32_t>(e.b.size()));
}

std::vector<uint8_t> batch(std::initializer_list<Ev> events) {
    std::vector<uint8_t> out;
    for (const Ev& e : events) out.insert(out.end(), e.b.begin(), e.b.end());
    return out;
}

class ObNotify : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("obnotify");
        setenv("KR_ROOT", (dir_ + "/root").c_str(), 1);
        // The roots are pointed at the scratch directory before the iterator and server are made,
        // so both start out with them.
        kr::rootSet(dir_ + "/root");
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, dir_ + "/user");
        it_ = std::make_unique<CObServerIterator>();
        server_ = it_->NewCServer(u"kra", 0, 0, u"");
        server_->m_pfnJobNotify = jobSeen;
        server_->m_JobNotifyContext = reinterpret_cast<uintptr_t>(&seen_);
        server_->m_pfnPairNotify = pairSeen;
        server_->m_PairNotifyContext = reinterpret_cast<uintptr_t>(&seen_);
    }
    void TearDown() override {
        // The iterator goes first, while the directory it was made with still exists.
        it_.reset();
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
        std::error_code ec;
        // With an error_code this overload reports failure there instead of throwing, so a failed
        // clean-up does not fail the test.
        std::filesystem::remove_all(dir_, ec);
    }
    void feed(const std::vector<uint8_t>& b) { server_->Notify(static_cast<uint32_t>(b.size()), b.data()); }
    CObJob* cached(uint32_t id) {
        KRecJobDescriptorStruct d{7, 99, id, 1};
        return server_->CachedJob(d);
    }

    std::string dir_;
    std::unique_ptr<CObServerIterator> it_;
    CObServer* server_ = nullptr;
    Seen seen_;
};

TEST_F(ObNotify, JobIdentity) {
    KRecjcJobInfoStruct r{};
    // The job is given role 0 and its source is this server. It then compares equal to a
    // descriptor with role 1 and not to one with role 2.
    r.jobID = {7, 99, 5, 0};
    r.jobParams.jobtype = 3;
    kr::u16copy(r.sourceName, 128, u"kra");
    CObJob job(server_, r);
    KRecJobDescriptorStruct one{7, 99, 5, 1}, two{7, 99, 5, 2};
    EXPECT_EQ(job.IsSameJob(&one), 1);
    EXPECT_EQ(job.IsSameJob(&two), 0);
    EXPECT_EQ(job.m_JobParams.jobtype, 3u);
    EXPECT_EQ(job.m_pSource, server_);
    EXPECT_EQ(job.m_pDestination, nullptr);
    // r still carries jobtype 3 from above, yet the job made from this descriptor reads 0.
    r.jobID = {0, 99, 0, 0};
    CObJob none(server_, r);
    EXPECT_EQ(none.m_JobParams.jobtype, 0u);
    EXPECT_EQ(none.m_Normalised.jobRole, 0u) << "a job of no server keeps role 0";
    // A default-made job can be asked for its state, but cancelling it throws.
    CObJob empty;
    EXPECT_EQ(empty.GetState(), 0u);
    EXPECT_THROW(empty.CancelJob(), CObLibException);
}

TEST_F(ObNotify, JobEventsKeepTheCache) {
    // Before the job list was read nothing is kept.
    feed(batch({jobNew(5, 1), Ev(3, 32).job(5).put(24, 2), Ev(4, 32).job(5)}));
    EXPECT_TRUE(seen_.lines.empty());
    server_->m_bJobsLoaded = true;
    // Five records give three lines: the job is added, its repeat in the same state is silent, the
    // two state records for state 2 give one change between them, and the last announcement counts
    // as a change to 3.
    feed(batch({jobNew(5, 1), jobNew(5, 1), Ev(3, 32).job(5, 0).put(24, 2), Ev(3, 32).job(5).put(24, 2),
                jobNew(5, 3)}));
    ASSERT_NE(cached(5), nullptr);
    EXPECT_EQ(cached(5)->m_Name, u"n");
    EXPECT_EQ(cached(5)->m_Started, 1000);
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"job 0 5 state 1", "job 2 5 state 2", "job 2 5 state 3"}));
    seen_.lines.clear();
    // The first record removes the job with its final state 4. The second finds nothing cached and
    // makes no callback.
    feed(batch({Ev(4, 32).job(5).put(24, 4), Ev(4, 32).job(5)}));
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"job 1 5 state 4"}));
    EXPECT_EQ(cached(5), nullptr);
}

TEST_F(ObNotify, StatusEvents) {
    server_->m_bJobsLoaded = true;
    feed(batch({jobNew(6, 2)}));
    CObJob* job = cached(6);
    ASSERT_NE(job, nullptr);
    job->m_pfnMainStatus = job->m_pfnRunningStatus = statusSeen;
    job->m_MainContext = job->m_RunningContext = reinterpret_cast<uintptr_t>(&seen_);
    seen_.lines.clear();
    // 2077 bytes are refused and the 2076 sent next are taken. The refused status makes no
    // callback, so the three lines expected at the end come from the later events.
    feed(batch({statusEvent(5, 6, {status(2077, 0x11)})}));
    EXPECT_FALSE(job->m_pMainStatus) << "a size of 2077 is ignored";
    feed(batch({statusEvent(5, 6, {status(2076, 0x12)})}));
    ASSERT_TRUE(job->m_pMainStatus);
    EXPECT_EQ(job->m_pMainStatus->GetStatusCode(), 0x12u);
    // Running status: the records until one runs past the list, or one
    // too short to move on.
    auto overrun = status(40, 0x22);
    // Replaces the low byte of the size, so the record claims 200 bytes where 40 were built.
    overrun[0] = 200;
    feed(batch({statusEvent(7, 6, {status(24, 0x21), overrun})}));
    ASSERT_EQ(job->m_RunningStatus.size(), 1u);
    EXPECT_EQ(job->m_RunningStatus[0].GetStatusCode(), 0x21u);
    auto zero = status(24, 0x23);
    zero[0] = 0;
    // The record of size 0 ends the reading, so 0x25 behind it is not reached. The count of 1 also
    // shows that each event replaces the earlier list instead of adding to it.
    feed(batch({statusEvent(7, 6, {status(32, 0x24), zero, status(24, 0x25)})}));
    ASSERT_EQ(job->m_RunningStatus.size(), 1u);
    EXPECT_EQ(job->m_RunningStatus[0].GetStatusCode(), 0x24u);
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"status 6", "status 6", "status 6"}));
}

TEST_F(ObNotify, PairGoneThenItsState) {
    KRpsPlatformPairStruct r{};
    r.idPP = 4;
    r.State = 2;
    kr::u16copy(r.PSName, 128, u"krb");
    {
        std::lock_guard lock(server_->m_pInfo->lock);
        server_->m_Pairs.push_back(std::make_unique<CObPlatformPair>(server_, it_->NewCServer(u"krb", 0, 0, u""), r));
        // Without this flag the gone record would be ignored.
        server_->m_bPairsLoaded = true;
    }
    // The pair starts in state 2. The gone record sets state 1 and the mark; the state record then
    // sets 3 and leaves the mark in place.
    feed(batch({Ev(9, 16).put(8, 4), Ev(1, 24).put(8, 4).put(12, 3).put(16, 0x0100007F)}));
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"pair 4 state 1 gone 1", "pair 4 state 3 gone 1"}));
    void* h = server_->PPFindOpen();
    EXPECT_EQ(server_->PPFindNext(h), nullptr) << "a gone pair is passed over";
    server_->PPFindClose(h);
}

TEST_F(ObNotify, MalformedBatches) {
    server_->m_bJobsLoaded = true;
    // The cases share one server and run in order: the first three must leave job 8 unknown, the
    // fourth adds it in state 1, the fifth moves it to 5 and the last removes it.
    struct Case {
        const char* what;
        std::vector<uint8_t> b;
        std::vector<std::string> lines;
    } cases[] = {
        {"a record of 0 bytes ends the walk", batch({Ev(3, 0), jobNew(8, 1)}), {}},
        {"a record below its head ends the walk", batch({Ev(3, 4), jobNew(8, 1)}), {}},
        {"a record longer than the batch is not read", batch({Ev(3, 32).job(8).put(0, 4096)}), {}},
        {"a record too short for its fields is passed over", batch({Ev(2, 64).job(8), jobNew(8, 1)}),
         {"job 0 8 state 1"}},
        {"an unknown type is passed over", batch({Ev(40, 16), Ev(3, 32).job(8).put(24, 5)}), {"job 2 8 state 5"}},
        {"the first record filling the batch is the only one", batch({Ev(4, 32).job(8)}), {"job 1 8 state 0"}},
    };
    for (Case& c : cases) {
        seen_.lines.clear();
        feed(c.b);
        EXPECT_EQ(seen_.lines, c.lines) << c.what;
    }
    // A cut batch: the walk stops at what is left.
    std::vector<uint8_t> cut = batch({jobNew(9, 1)});
    // The record still claims 872 bytes while 20 are offered, so it is refused as longer than what
    // is left.
    server_->Notify(20, cut.data());
    EXPECT_EQ(cached(9), nullptr);
}

// Two libraries paused: the completion comes with the second one's
// report; the tape monitor's details are kept from the event.
TEST_F(ObNotify, LibraryEvents) {
    // Static, because a lambda passed as a plain function pointer cannot capture a local variable.
    static int done = 0;
    {
        std::lock_guard lock(server_->m_pInfo->lock);
        for (uint32_t id : {1u, 2u}) {
            KRmsJukeBoxStruct r{};
            r.ObjectId = id;
            server_->m_Libraries.push_back(std::make_shared<CObLibrary>(server_, r));
        }
        server_->m_bLibrariesLoaded = true;
        server_->m_pfnPauseDone = [](uintptr_t context) { done += static_cast<int>(context); };
        // The callback adds its context, so done counts the calls.
        server_->m_PauseContext = 1;
    }
    // Library 1 reports the pause and then status 5. Library 2 has not reported yet, so nothing is
    // called.
    feed(batch({Ev(16, 16).put(8, 1).put(12, OB_LIBRARY_PAUSED), Ev(16, 16).put(8, 1).put(12, 5)}));
    EXPECT_EQ(done, 0);
    // The second library completes the pause, and its repeated report must not call again.
    feed(batch({Ev(16, 16).put(8, 2).put(12, OB_LIBRARY_PAUSED), Ev(16, 16).put(8, 2).put(12, OB_LIBRARY_PAUSED)}));
    EXPECT_EQ(done, 1) << "called once";
    std::vector<CObTapeDetail> details;
    EXPECT_THROW(server_->GetLibTapeDetails(details), CObLibException) << "before any details";
    server_->m_pfnTapeDetails = [](uintptr_t, CObServer*, uint32_t status) { done += static_cast<int>(status); };
    // Status 10 is added to the 1 from before, giving 11. The item count at 12 is 0, so the
    // details are now known but empty, which no longer throws.
    feed(batch({Ev(21, 16).put(8, 10)}));
    EXPECT_EQ(done, 11);
    server_->GetLibTapeDetails(details);
    EXPECT_TRUE(details.empty());
}

// Catalog events count once the list was read; a report's completion is
// called once.
TEST_F(ObNotify, CatalogAndReportEvents) {
    // The name starts at 8, and 264 is the least length accepted for types 18 and 19.
    auto named = [](uint32_t type, std::u16string_view name) { return Ev(type, 264).text(8, name); };
    feed(batch({named(18, u"kra")}));
    EXPECT_TRUE(server_->m_CatalogServers.empty()) << "before the list was read";
    server_->m_bCatalogKnown = true;
    // Adding kra twice and krb once, then deleting kra, leaves krb alone, so no second copy of kra
    // remains.
    feed(batch({named(18, u"kra"), named(18, u"kra"), named(18, u"krb"), named(19, u"kra")}));
    EXPECT_EQ(server_->m_CatalogServers, (std::vector<std::u16string>{u"krb"}));
    static int ready = 0;
    server_->m_pfnReportDone = [](uintptr_t, CObServer*, int success) { ready += 1 + success; };
    // A single call with success 1 adds 2. A call for the second record would raise ready further.
    feed(batch({Ev(10, 16).put(8, 1), Ev(10, 16).put(8, 1)}));
    EXPECT_EQ(ready, 2);
}

}  // namespace
