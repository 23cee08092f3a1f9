// Self-replication runs outside the unit tests (the stress program, the
// streaming benchmark): the service's journal road in one process, a
// stand-in for the journal writer on the source and one for the play on
// the target.
//
// JournalService starts the base library (with its counters, under a
// service name of its own), the stores' common code and the task and
// journal managers under a fresh root. A self-replicating pair is one
// job from a server to itself: its source half writes outbound journals,
// the monitor hands them to its destination half in the same process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "base/pi/pis.h"
#include "base/prf/prf.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm_test_env.h"
#include "tests/support/jmdisk.h"
#include "tests/support/scratch.h"

namespace krtest {

class JournalService {
public:
    JournalService(const std::string& journalSettings, bool counters) : counters_(counters) {
        root_ = freshDir("jmroot");
        setenv("KR_ROOT", root_.c_str(), 1);
        kr::rootSet(root_);
        std::filesystem::create_directories(root_ + "/etc");
        writeFile(root_ + "/etc/QBSVC.INI",
                  journalDiskSettings(std::string(counters ? "[PerfMon]\nEnableCounters=1\n" : "") +
                                      "[Journal Management]\n" + journalSettings));
        if (counters) {
            // A counter block of the run's own: other runs on this
            // machine (test suites side by side) would move its counters.
            const std::u16string name = kr::u16("KRjmSelfRep" + std::to_string(::getpid()));
            prfServiceNameSet(name.c_str());
            prfStartup();
        }
        piciServerWantedSet(FALSE);  // no terminal watches a run
        started_ = LIBBaseInit() == TRUE;
        if (!started_) return;
        ssscInitialize();
        tmpmInitialize();
        jmInitialize();
        tmInitialize();
    }
    ~JournalService() {
        if (started_) {
            tmDeinitialize();
            jmDeinitialize();
            tmpmDeinitialize();
            ssscDeinitialize();
            jobs_.clear();
            LIBBaseDeinit();
        }
        if (counters_) prfShutdown();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    JournalService(const JournalService&) = delete;
    JournalService& operator=(const JournalService&) = delete;
    bool started() const { return started_; }

    struct Pair {
        __tmpmPolicySpec Source;
        __tmpmPolicySpec Target;
        KRtmTaskIDStruct SourceID;
        KRtmTaskIDStruct TargetID;
    };
    // Both halves of job `jobID` from SOURCE to SOURCE.
    Pair pairStart(uint32_t jobID) {
        static const ecjfCallbackTable none{};
        Pair p{};
        for (bool source : {true, false}) {
            jobs_.push_back(tmtest::jobMake(KRecjcDynamicReplicationType, source, jobID, 0, sfNTFileStore, 0, u"SOURCE"));
            KRtmTaskIDStruct id = tmtest::idOf(jobs_.back());
            if (source) {
                tmSourceStart(&id, jobs_.back().get(), &none);
                p.SourceID = id;
                p.Source = tmPolicySpecGet(&id);
            } else {
                tmDestinationPrepare(&id, jobs_.back().get(), &none);
                p.TargetID = id;
                p.Target = tmPolicySpecGet(&id);
            }
        }
        return p;
    }

private:
    bool counters_;
    bool started_ = false;
    std::string root_;
    std::vector<tmtest::Job> jobs_;
};

// The journal writer's stand-in on a source half: entries appended to
// the current journal of one kind, a switch to a new journal when the
// monitor asks for one (the old one is released once no more is written
// to it, as the writer lets go of a file), and what was written to each
// journal: the offset and CRC-32 of every entry, by journal number.
class StandInWriter {
public:
    struct Written {
        std::vector<std::pair<uint32_t, uint32_t>> Entries;  // offset, CRC-32
        bool Released = false;
    };

    StandInWriter(__tmpmPolicySpec source, uint32_t journalType) : source_(source), type_(journalType) { next(); }
    ~StandInWriter() {
        std::lock_guard<std::mutex> lock(registry());
        writers().erase(current_);
    }
    StandInWriter(const StandInWriter&) = delete;
    StandInWriter& operator=(const StandInWriter&) = delete;

    // Appends one entry (dynamic journals through the codec's writer,
    // synchronization journals through the service's writes). Once the
    // service has refused a journal nothing more is written.
    void append(uint32_t type, const std::string& data) {
        if (switch_.exchange(false)) next();
        if (!current_) return;
        uint32_t offset;
        std::string entry(jmEntryHeaderSize, '\0');
        jmEntryHeaderPut(reinterpret_cast<uint8_t*>(entry.data()), uint32_t(entry.size() + data.size()), type);
        entry += data;
        if (writer_) {
            offset = writer_->Append(type, data);
        } else {
            offset = jmi::writePositionGet(current_);
            jmJournalEntryWrite(current_, type, uint32_t(data.size()), 0, data.data(), nullptr);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        written_[current_->DestJournalID.JournalNumber].Entries.emplace_back(
            offset, pickGenCRC32(entry.data(), uint32_t(entry.size())));
    }
    // Releases the current journal (the last of its kind when `last`).
    void finish(BOOLEAN last) { release(last); }

    // Why the service refused the writer a journal, as its message
    // catalog says it ("" while it has not).
    std::string refusal() {
        std::lock_guard<std::mutex> lock(mutex_);
        return refusal_;
    }

    // What was written to a journal, once it was released.
    bool released(uint32_t number, Written* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = written_.find(number);
        if (it == written_.end() || !it->second.Released) return false;
        *out = it->second;
        written_.erase(it);
        return true;
    }

private:
    static std::mutex& registry() {
        static std::mutex m;
        return m;
    }
    static std::map<__jmJournalHandle, StandInWriter*>& writers() {
        static std::map<__jmJournalHandle, StandInWriter*> w;
        return w;
    }
    // The owner's journal change callback (on the monitor thread).
    static void change(__tmpmPolicySpecStruct*, __jmJournalHandle h) {
        std::lock_guard<std::mutex> lock(registry());
        auto it = writers().find(h);
        if (it != writers().end()) it->second->switch_ = true;
    }
    void release(BOOLEAN last) {
        if (!current_) return;
        writer_.reset();
        sink_.reset();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        {
            std::lock_guard<std::mutex> lock(registry());
            writers().erase(current_);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_[current_->DestJournalID.JournalNumber].Released = true;
        }
        jmJournalFileRelease(current_, last);
        current_ = nullptr;
    }
    void next() {
        __jmJournalHandle h = nullptr;
        TRY {
            h = jmJournalFileGet(source_, type_, change);
        } CATCH {
            const std::string text = kr::toOs(gseaErrorStringGet(CATCH_CODE, gseaThreadEASInfoGet()));
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", CATCH_CODE);
            std::lock_guard<std::mutex> lock(mutex_);
            refusal_ = "the service refused a journal: " + text + " (" + code + ")";
        } END
        release(FALSE);
        if (!h) return;
        current_ = h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_[h->DestJournalID.JournalNumber];
        }
        {
            std::lock_guard<std::mutex> lock(registry());
            writers()[h] = this;
        }
        if (type_ == jmDynamicJournal) {
            fd_ = ::open(kr::fs::toOs(h->FileName).c_str(), O_RDWR | O_CLOEXEC);
            sink_ = std::make_unique<jmFileSink>(fd_, h->FileName);
            writer_ = std::make_unique<jmJournalWriter>(*sink_, jmi::writePositionGet(h), true);
        }
    }

    __tmpmPolicySpec source_;
    uint32_t type_;
    __jmJournalHandle current_ = nullptr;
    int fd_ = -1;
    std::unique_ptr<jmFileSink> sink_;
    std::unique_ptr<jmJournalWriter> writer_;
    std::atomic<bool> switch_{false};
    std::mutex mutex_;
    std::map<uint32_t, Written> written_;
    std::string refusal_;
};

// Dynamic entries written to a source half's journals, at most
// `perJournal` a journal: a full one is released and the monitor woken to
// send it. Once the service refuses a journal nothing more is written and
// refusal() says why.
class JournalBatches {
public:
    JournalBatches(__tmpmPolicySpec source, uint32_t perJournal) : source_(source), perJournal_(perJournal) {}

    // One entry; the area's time is stamped now.
    void append(KR_JNL_DATA_AREA& area, std::string_view data) {
        if (!refusal_.empty()) return;
        if (!writer_) writer_ = std::make_unique<StandInWriter>(source_, jmDynamicJournal);
        if (!(refusal_ = writer_->refusal()).empty()) return;
        area.Time = jmi::clock64Get();
        writer_->append(jmEntryTypeNTDynamic, jmDynamicEntryData(area, data));
        ++entries_;
        if (++inJournal_ == perJournal_) finish();
    }
    // Releases the journal being written.
    void finish() {
        if (!writer_) return;
        writer_->finish(FALSE);
        writer_.reset();
        inJournal_ = 0;
        jmMonitorWake();
    }
    // The name appendFiles gives file f, inside C:\DATA.
    static std::string fileName(uint32_t f) { return "F" + std::to_string(f); }
    // Files C:\DATA\<fileName(n)>, n below `files`: each created, written with
    // `writes` blocks one after another from its start (block w of file f
    // is `blockOf(f, w)`) and closed.
    template <class BlockOf>
    void appendFiles(uint32_t files, uint32_t writes, BlockOf&& blockOf) {
        for (uint32_t f = 0; f < files && refusal_.empty(); ++f) {
            const std::u16string name = kr::u16("C:\\DATA\\" + fileName(f));
            KR_JNL_DATA_AREA area{};
            area.FileID = 0x80000000u | (f + 1);
            area.MajorFunction = jmMajorCreate;
            area.Parameters[1] = kr::nt::FILE_NON_DIRECTORY_FILE | kr::nt::FILE_OPEN_IF << 24;
            append(area, jmCreateData({}, "", "", "", name));
            area.MajorFunction = jmMajorWrite;
            uint64_t at = 0;
            for (uint32_t w = 0; w < writes; ++w) {
                const auto& block = blockOf(f, w);  // a returned copy lives on here
                area.Parameters[0] = static_cast<uint32_t>(block.size());
                area.Parameters[1] = 0;
                area.Parameters[2] = static_cast<uint32_t>(at);
                area.Parameters[3] = static_cast<uint32_t>(at >> 32);
                append(area, block);
                at += block.size();
            }
            const uint32_t id = area.FileID;
            area = {};
            area.FileID = id;
            area.MajorFunction = 2;  // close
            append(area, {});
        }
    }
    uint64_t entries() const { return entries_; }
    const std::string& refusal() const { return refusal_; }

private:
    __tmpmPolicySpec source_;
    uint32_t perJournal_;
    uint32_t inJournal_ = 0;
    uint64_t entries_ = 0;
    std::unique_ptr<StandInWriter> writer_;
    std::string refusal_;
};

// The play's stand-in on a destination half: every inbound journal that
// has arrived whole is taken off its list, its received bytes are read
// from its file and shown to `check`, and it is let go of, as play does
// once a journal is played.
class StandInPlay {
public:
    using Check = std::function<void(_jmInboundJournal journal, const uint8_t* view)>;
    explicit StandInPlay(__tmpmPolicySpec target) : target_(target) {}

    // The journals taken this time.
    uint32_t consume(const Check& check) {
        _jmInboundMemory& m = jmi::memoryOf(target_)->In;
        std::vector<_jmInboundJournal> whole;
        for (auto [list, mutex] : {std::pair{m.SyncJournalList, m.SyncJournalListMutex},
                                   std::pair{m.DynamicJournalList, m.DynamicJournalListMutex}}) {
            pismMutexGuard guard(mutex);
            for (void* r = gslListGetAbsolute(list, 0, 0); r;) {
                void* next = gslListGetRelative(list, r, gslListRecordNext);
                _jmInboundJournal j = *static_cast<_jmInboundJournal*>(r);
                if (jmi::at(j->CloseReceived).load()) {
                    if (m.PrescanJournal == r) m.PrescanJournal = next;
                    gslListDelete(list, r);
                    whole.push_back(j);
                }
                r = next;
            }
        }
        for (_jmInboundJournal j : whole) {
            jmi::__jmInboundJournalOpen(j, &m);
            std::string bytes = readFile(kr::fs::toOs(j->FileName));
            bytes.resize(j->FileSize);
            check(j, reinterpret_cast<const uint8_t*>(bytes.data()));
            jmi::__jmInboundJournalClose(j, &m);
            jmi::__jmInboundJournalDestroy(j);
        }
        return static_cast<uint32_t>(whole.size());
    }

private:
    __tmpmPolicySpec target_;
};

}  // namespace krtest
