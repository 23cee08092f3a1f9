// Test support of the journal manager: the base library with its counters,
// the store front, the task manager and the journal manager started under
// a fresh root; tasks made from job records; a stand-in for the journal
// writer; and the journal screen's lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/pi/pici.h"
#include "base/prf/prf.h"
#include "base/prf/prf_test_env.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm_test_env.h"
#include "tests/support/jmdisk.h"

namespace jmtest {

using tmtest::Job;

// What the jobs' callbacks received: errors and statuses by code.
struct JobReports {
    std::mutex Mutex;
    std::vector<std::pair<uint32_t, uint32_t>> Errors;  // job identity, code
    std::vector<uint32_t> Completed;

    uint32_t countOf(uint32_t code) {
        std::lock_guard<std::mutex> lock(Mutex);
        uint32_t n = 0;
        for (auto& e : Errors) n += e.second == code;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(Mutex);
        Errors.clear();
        Completed.clear();
    }
};
inline JobReports reports;

// The half's own reports (the copy the other half is told of is the task
// manager's).
inline void jobError(KRtmTaskID task, uint32_t code, __gseaInfo*) {
    if (tmErrorReportedByPartner()) return;
    std::lock_guard<std::mutex> lock(reports.Mutex);
    reports.Errors.emplace_back(task->U.Replication.JobID, code);
}
inline void jobComplete(KRtmTaskID task) {
    std::lock_guard<std::mutex> lock(reports.Mutex);
    reports.Completed.push_back(task->U.Replication.JobID);
}
inline void jobSync(KRtmTaskID, const uint8_t*) {}
inline const ecjfCallbackTable callbacks{jobComplete, jobSync, jobError};

// The journal writer's part: entries appended to a journal file from a
// descriptor of its own, the write position stored after each.
class Writer {
public:
    explicit Writer(__jmJournalHandle h, bool blocks = true)
        : fd_(::open(kr::fs::toOs(h->FileName).c_str(), O_RDWR | O_CLOEXEC)),
          sink_(fd_, h->FileName),
          writer_(sink_, jmi::writePositionGet(h), blocks) {}
    ~Writer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // One write entry (type 4) of `size` bytes (at least 64).
    uint32_t write(uint32_t size, uint8_t fill = 0x5A) {
        KR_JNL_DATA_AREA area{};
        area.FileID = 0x80000001;
        area.MajorFunction = jmMajorWrite;
        area.Parameters[0] = size - jmDynamicDataOffset;
        return writer_.Append(jmEntryTypeNTDynamic, jmDynamicEntryData(area, std::string(size - jmDynamicDataOffset, char(fill))));
    }
    // Entries of `size` bytes until `bytes` more are written.
    void fill(uint64_t bytes, uint32_t size) {
        const uint64_t end = writer_.WritePosition() + bytes;
        while (writer_.WritePosition() < end) write(size);
    }
    jmJournalWriter& codec() { return writer_; }

private:
    int fd_;
    jmFileSink sink_;
    jmJournalWriter writer_;
};

inline uint32_t counter(uint32_t n) { return *prfGetCtr32(n, 0); }

// What a call threw: its code (0: nothing) and the fields attached to it.
struct Thrown {
    uint32_t Code = 0;
    __gseaInfo Info{};
    std::u16string text(KRgseaFieldID id) {
        const void* v = gseaInfoFieldIDGet(&Info, TRUE, id);
        return v ? std::u16string(static_cast<const char16_t*>(v)) : std::u16string();
    }
    uint32_t number(KRgseaFieldID id) {
        uint32_t value = 0;
        if (const void* v = gseaInfoFieldIDGet(&Info, TRUE, id)) std::memcpy(&value, v, sizeof value);
        return value;
    }
};
template <class F>
Thrown thrown(F f) {
    Thrown t;
    TRY {
        f();
    } CATCH {
        t.Code = CATCH_CODE;
        t.Info = *gseaThreadEASInfoGet();
    } END
    return t;
}

// A transmit side that records each request and, like the transmit thread
// once it has written an end or cancel packet, reports the journal sent at
// once.
struct Transfer {
    static inline std::mutex Mutex;
    static inline std::vector<std::string> Calls;
    static void record(std::string call) {
        std::lock_guard<std::mutex> lock(Mutex);
        Calls.push_back(std::move(call));
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(Mutex);
        return std::exchange(Calls, {});
    }
    static std::string number(const __jmJournalID* id) { return std::to_string(id->JournalNumber); }
    static void begin(KRcsHandle, const char16_t*, const char16_t* destination, const __jmJournalID* id) {
        record("begin " + number(id) + " " + kr::toOs(destination));
    }
    static void send(KRcsHandle, const __jmJournalID* id, const void*, uint32_t, uint32_t offset, uint32_t length) {
        record("send " + number(id) + " " + std::to_string(offset) + " " + std::to_string(length));
    }
    static void end(KRcsHandle, const __jmJournalID* id, const void*, uint32_t) {
        record("end " + number(id));
        jmJournalSentNotify(id, nullptr);
    }
    static void cancel(KRcsHandle, const __jmJournalID* id) {
        record("cancel " + number(id));
        jmJournalSentNotify(id, nullptr);
    }
    static void pause(KRcsHandle, const KRtmTaskIDStruct*, uint32_t flags) { record("pause " + std::to_string(flags)); }
    static void resume(KRcsHandle, const KRtmTaskIDStruct*, uint32_t flags) { record("resume " + std::to_string(flags)); }
    static void install() {
        static const jmFileTransferHooks hooks{begin, send, end, cancel, pause, resume};
        take();
        jmFileTransferHooksSet(&hooks);
    }
};

// The base library, the store front's common code, the task manager and
// the journal manager, with the settings the test gives; the monitor's
// passes can be held (held()) so that a test makes them itself.
class JournalTest : public PrfCountersOn {
protected:
    // A counter block of the program's own: the journal tests run side by
    // side.
    JournalTest() : PrfCountersOn(kr::u16("KRjm" + std::to_string(::getpid()))) {}
    std::string settings() override {
        return krtest::journalDiskSettings("[PerfMon]\nEnableCounters=1\n[Journal Management]\n" + journalSettings());
    }
    virtual std::string journalSettings() { return ""; }
    // Tests that look at the jobs' statuses have their jobs made by job
    // control, over the record database and the status log.
    virtual bool underJobControl() const { return false; }
    void SetUp() override {
        PrfCountersOn::SetUp();
        if (underJobControl()) jobControl_ = std::make_unique<ecjctest::JobControl>(root());
        ssscInitialize();
        imSeamReset();
        tmpmInitialize();
        // The journal screen is the test's from the start: its log shows
        // start-up too, and restarts keep it.
        screen_ = piciScreenCreate(u"Journal Management");
        piciLogStart(screen_, u"jm.log", FALSE);
        jmInitialize();
        tmInitialize();
        reports.clear();
        // Even the highest mark leaves MaxInitialFreeSpace free: a disk
        // with less refuses every journal, and the test says so rather
        // than failing on it (unless it names a mark of its own).
        if (journalSettings().find("DiskHighWaterPercent=") == std::string::npos && jmi::__jmDiskAboveHighWater())
            GTEST_SKIP() << "the journal disk " << kr::fs::toOs(_jmGlobals.JournalPath)
                         << " is above its high-water mark (less than " << (_jmGlobals.MaxInitialFreeSpace >> 20)
                         << " MiB free): free space there to run this test";
    }
    void TearDown() override {
        if (held_) pismMutexSignal(_jmGlobals.OutboundPolicyListMutex);
        held_ = false;
        for (auto& id : tasks_) {
            TRY {
                tmCancel(&id);
            } CATCH {
            } END
        }
        tasks_.clear();
        const std::string journals = kr::fs::toOs(_jmGlobals.JournalPath);
        tmDeinitialize();
        jmDeinitialize();
        std::error_code ignored;
        std::filesystem::remove_all(journals, ignored);  // its files are megabytes each
        piciLogStop(screen_);
        piciScreenDestroy(screen_);
        tmpmDeinitialize();
        records_.clear();
        jobControl_.reset();
        sfStoreTableSet(sfNTFileStore, nullptr);
        jmi::diskQuerySet(nullptr);
        jmFileTransferHooksSet(nullptr);
        ssscDeinitialize();
        imSeamReset();
        piciVolumeLevelSet(1);
        PrfCountersOn::TearDown();
    }

    // The monitor passes no more until the test ends: the test's own
    // passes (pass()) are the only ones.
    void hold() {
        if (!held_) pismMutexWait(_jmGlobals.OutboundPolicyListMutex);
        held_ = true;
    }
    static void pass(__tmpmPolicySpec spec) {
        _jmOutboundMemory& m = jmi::memoryOf(spec)->Out;
        jmi::__jmOutboundListProcess(spec, m.SyncJournalList);
        jmi::__jmOutboundListProcess(spec, m.DynamicJournalList);
    }

    // A started source half (tmSourceStart) or prepared destination half of
    // job `jobID`; `destName` "SOURCE" makes a self-replicating job. The
    // fixture keeps the job record until the task has ended.
    __tmpmPolicySpec start(uint32_t jobID, bool source, const char16_t* destName = u"TARGET",
                           uint32_t type = KRecjcDynamicReplicationType, const char16_t* destJournalRoot = u"") {
        ecjcActiveJobDescriptor job = nullptr;
        if (jobControl_) {
            records_.push_back(tmtest::jobCreate(type, source ? TRUE : FALSE, jobID, 0, sfNTFileStore, 0, destName));
            job = records_.back().get();
        } else {
            jobs_.push_back(tmtest::jobMake(type, source ? TRUE : FALSE, jobID, 0, sfNTFileStore, 0, destName));
            job = jobs_.back().get();
        }
        kr::u16copy(job->destJournalRoot, 260, destJournalRoot);
        KRtmTaskIDStruct id = tmtest::idOf(job);
        if (source)
            tmSourceStart(&id, job, &callbacks);
        else
            tmDestinationPrepare(&id, job, &callbacks);
        tasks_.push_back(id);
        return tmPolicySpecGet(&id);
    }

    // The journal screen's lines since the test began.
    std::string screen() const {
        std::ifstream in(root() + "/log/jm.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string folder(const char* name) const {
        return kr::fs::toOs(std::u16string(_jmGlobals.JournalPath) + kr::u16(name));
    }

private:
    std::vector<KRtmTaskIDStruct> tasks_;
    std::unique_ptr<ecjctest::JobControl> jobControl_;
    std::vector<ecjctest::Record> records_;
    std::vector<Job> jobs_;
    bool held_ = false;
    __piciScreenHandle screen_ = nullptr;
};

}  // namespace jmtest
