// The notify operations: each puts its event into the event list of every
// session record that wants it, merging with an unsent event of the same
// kind where the kind only reports a current value.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>

#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tiwire.h"

// Turns changes in the server's state into events queued for client sessions. Most notify
// functions hand queueAll or queueSession up to three pieces: a test for the sessions that want
// the event, a merge that may update an event still pending, and a maker that builds a new one
// when the merge declines. A finished record is a little-endian byte vector whose first word is
// its length and whose second is its type; other events carry only an InfoGather builder. Where
// locks nest, the order is pitGlobalLock, then MutexClientNotify, then the session's
// MutexListEvents.
static_assert(sizeof(KRpsJobParamsStruct) == tiJobParamsSize);
// The job parameters travel as their memory image (all fields 32 or 16
// bits wide at their natural places, as the record was laid out); the one
// gap of that image, after an import's 16-bit tape id, is written as 0.
static_assert(std::is_trivially_copyable_v<KRpsJobParamsStruct>);
// Pins Reserved at byte 12 of the image. The 16-bit gap before it is then bytes 10 and 11, which
// tiJobNewRecord overwrites by number.
static_assert(offsetof(KRpsJobParamsStruct, U) + offsetof(KRpsImportParams, Reserved) == 12);

namespace {
constexpr uint32_t kImportJob = 8;  // KRecjcJobType: the import's parameters have the gap
}

namespace ti {

// Writes in place, low byte first: 0x1234 becomes 34 12. The vector is not grown, so the caller
// must have sized it to cover at + 2 bytes; put32 needs at + 4.
void put16(std::vector<uint8_t>& r, uint32_t at, uint32_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& r, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& r, uint32_t at) {
    return uint32_t{r[at]} | uint32_t{r[at + 1]} << 8 | uint32_t{r[at + 2]} << 16 | uint32_t{r[at + 3]} << 24;
}
// Writes no terminator. Callers leave room for one, and the zero fill of eventRecord supplies it.
void putText(std::vector<uint8_t>& r, uint32_t at, std::u16string_view text) {
    for (char16_t c : text) {
        put16(r, at, c);
        at += 2;
    }
}
void putJob(std::vector<uint8_t>& r, uint32_t at, const KRecJobDescriptorStruct& job) {
    put32(r, at, job.serverID);
    put32(r, at + 4, job.serverTimeStamp);
    put32(r, at + 8, job.jobID);
    put32(r, at + 12, job.jobRole);
}
// Reads bytes 8 to 23 without a size check, so it may only be asked about records that hold a job
// where putJob(r, 8, ...) puts it. Callers test the type first.
bool sameJob(const std::vector<uint8_t>& r, const KRecJobDescriptorStruct& job) {
    return get32(r, 8) == job.serverID && get32(r, 12) == job.serverTimeStamp && get32(r, 16) == job.jobID &&
           get32(r, 20) == job.jobRole;
}

// The zero fill is relied on: padding, text terminators and unused trailing words are never
// written separately.
std::vector<uint8_t> eventRecord(uint32_t type, uint32_t nBytes) {
    std::vector<uint8_t> r(nBytes, 0);
    put32(r, 0, nBytes);
    put32(r, 4, type);
    return r;
}

// Stops at the first zero, or one short of the capacity when there is none: a full 128-unit field
// yields 127 characters, so text and terminator always fit the field's size.
std::u16string_view fieldText(const char16_t* field, size_t capacity) {
    return std::u16string_view(field, std::min(kr::u16nlen(field, capacity), capacity - 1));
}

}  // namespace ti

namespace {

using namespace ti;

// An unsent event that is complete when queued, of that type.
bool unsent(const __tiEventHeader& e, uint32_t type) {
    // Deferred events are ruled out first, and the size test must come before get32, which would
    // otherwise read past a short buffer.
    return e.InfoGather == nullptr && e.EventBuffer.size() >= tiEventHeaderSize && get32(e.EventBuffer, 4) == type;
}

__tiEventHeader complete(std::vector<uint8_t> record) {
    __tiEventHeader e;
    e.EventBuffer = std::move(record);
    return e;
}

// Queues in one session: `merge` changes a pending event and answers
// true, or answers false and the event `make` gives is appended. The
// caller holds the session's event-list mutex.
using Merge = std::function<bool(std::list<__tiEventHeader>&)>;
using Make = std::function<__tiEventHeader()>;
// Without a merge the event is always appended. A merge may also change the list and still answer
// false, as tiJobGoneNotify does to replace one event with another.
void queueOne(__tiClientState& r, const Merge& merge, const Make& make) {
    if (merge && merge(r.ListEvents)) return;
    r.ListEvents.push_back(make());
}

// Queues in every session that `wants` it.
void queueAll(const std::function<bool(__tiClientState&)>& wants, const Merge& merge, const Make& make) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    for (__tiClientState* r : __tiGlobal.ListClientNotify) {
        // This test runs before the session's event mutex is taken, so it must not look at
        // ListEvents; the tests passed in here read only flags of the session.
        if (wants && !wants(*r)) continue;
        std::lock_guard events(r->MutexListEvents);
        queueOne(*r, merge, make);
    }
}

// Merging that replaces the 32-bit values at `at` of the first unsent
// event of `type` whose key (the value at `keyAt`, when given) matches.
Merge replaceValues(uint32_t type, std::vector<std::pair<uint32_t, uint32_t>> values, int keyAt = -1,
                    uint32_t key = 0) {
    // Captures by value, because the returned function runs after the arguments of replaceValues
    // are gone.
    return [=](std::list<__tiEventHeader>& list) {
        for (__tiEventHeader& e : list) {
            if (!unsent(e, type)) continue;
            if (keyAt >= 0 && get32(e.EventBuffer, static_cast<uint32_t>(keyAt)) != key) continue;
            for (auto [at, v] : values) put32(e.EventBuffer, at, v);
            return true;
        }
        return false;
    };
}

Make simple(uint32_t type, uint32_t nBytes, std::vector<std::pair<uint32_t, uint32_t>> values) {
    // The maker runs once per session that needs a new event, so each list owns its own record.
    // nBytes must cover the highest offset in values plus 4.
    return [=] {
        std::vector<uint8_t> r = eventRecord(type, nBytes);
        for (auto [at, v] : values) put32(r, at, v);
        return complete(std::move(r));
    };
}

// Events 3 and 4: the job and its state.
Make jobEvent(uint32_t type, const KRecJobDescriptorStruct& job, uint32_t state) {
    // Of the 32 bytes, 8 are the header, 16 the job and 4 the state at offset 24; the last 4 stay
    // zero.
    return [=] {
        std::vector<uint8_t> r = eventRecord(type, 32);
        putJob(r, 8, job);
        put32(r, 24, state);
        return complete(std::move(r));
    };
}

bool inited() { return __tiGlobal.bInited.load(); }

// The deferred job-status builder of `gather` for the job is pending.
bool builderPending(const std::list<__tiEventHeader>& list, __tiInfoGather gather,
                    const KRecJobDescriptorStruct& job) {
    // The gather function is part of the match, so a running-status and a main-status builder for
    // the same job can both be pending.
    return std::any_of(list.begin(), list.end(), [&](const __tiEventHeader& e) {
        return e.InfoGather == gather && std::memcmp(&e.Job, &job, sizeof job) == 0;
    });
}

// A session record's pending list, for the two operations of a historic
// scan, which serve only the scanning session.
void queueSession(__tiClientState* session, const Merge& merge, const Make& make) {
    if (!session) return;
    // MutexClientNotify is not needed, as the list of sessions is not walked. The caller must keep
    // the session alive during the call.
    std::lock_guard events(session->MutexListEvents);
    queueOne(*session, merge, make);
}

}  // namespace

std::vector<uint8_t> tiJobNewRecord(const KRecjcJobInfoStruct& job) {
    const std::u16string_view name = fieldText(job.jobName, std::size(job.jobName));
    const std::u16string_view source = fieldText(job.sourceName, std::size(job.sourceName));
    const std::u16string_view dest = fieldText(job.destName, std::size(job.destName));
    // Offsets of the names counted from offset 8.
    const uint32_t i1 = tiJobNewNames;
    // Each name takes two bytes per character plus a terminator, and the next starts at the
    // rounded end. A name of 3 characters needs 2 * (3 + 1) = 8 bytes, so i2 is tiRound8(i1 + 8).
    const uint32_t i2 = tiRound8(i1 + 2 * static_cast<uint32_t>(name.size() + 1));
    const uint32_t i3 = tiRound8(i2 + 2 * static_cast<uint32_t>(source.size() + 1));
    // The offsets count from byte 8, so the total adds those 8 bytes back, as do the putText calls
    // below.
    const uint32_t nBytes = 8 + tiRound8(i3 + 2 * static_cast<uint32_t>(dest.size() + 1));
    std::vector<uint8_t> r = eventRecord(KRtiEventJobNew, nBytes);
    putJob(r, 8, job.jobID);
    put32(r, 24, job.jobState);
    std::memcpy(r.data() + tiJobNewParams, &job.jobParams, tiJobParamsSize);
    // Has to follow the memcpy, which copies whatever the padding held. Other job types may use
    // these two bytes for real values, so they are left alone.
    if (job.jobParams.jobtype == kImportJob) put16(r, tiJobNewParams + 10, 0);
    put32(r, tiJobNewTimeStarted, job.timeStarted);
    putText(r, 8 + i1, name);
    putText(r, 8 + i2, source);
    putText(r, 8 + i3, dest);
    return r;
}

std::vector<uint8_t> tiPPNewRecord(const KRpsPlatformPairStruct& pair) {
    std::vector<uint8_t> r = eventRecord(KRtiEventPPNew, tiEventHeaderSize + tiPPRecordSize);
    put32(r, 8, pair.idPP);
    // The name's place runs from 12 to 268, which is 256 bytes or 128 UTF-16 units with the
    // terminator.
    putText(r, 12, fieldText(pair.PSName, std::size(pair.PSName)));
    put32(r, 268, pair.timLastUpdated);
    put32(r, 272, pair.State);
    put32(r, 276, pair.IPAddr);
    for (uint32_t i = 0; i < std::size(pair.Reserved); ++i) put32(r, 280 + 4 * i, pair.Reserved[i]);
    return r;
}

void tiPPStateNotify(uint32_t idPP, uint32_t state, uint32_t ipAddress) {
    // Taken before bInited is read and released by the destructor on every way out, including the
    // early return.
    pitGlobalLock();
    struct Unlock {
        ~Unlock() { pitGlobalUnlock(); }
    } unlock;
    if (!inited()) return;
    // The pair id at offset 8 is the key, so pairs never overwrite each other. Two changes of pair
    // 7 before the event is sent leave one event with the later state.
    queueAll(nullptr, replaceValues(KRtiEventPPState, {{12, state}}, 8, idPP),
             simple(KRtiEventPPState, 20, {{8, idPP}, {12, state}, {16, ipAddress}}));
}

void tiPPNewNotify(const KRpsPlatformPairStruct* pair) {
    if (!pair) return;
    const KRpsPlatformPairStruct copy = *pair;
    queueAll(nullptr, nullptr, [copy] { return complete(tiPPNewRecord(copy)); });
}

void tiPPGoneNotify(uint32_t idPP) { queueAll(nullptr, nullptr, simple(KRtiEventPPGone, 12, {{8, idPP}})); }

void tiJobNewNotify(const KRecjcJobInfoStruct* job) {
    if (!job) return;
    // Built once and copied into each session's list. Capturing it by reference works because
    // queueAll has finished with the maker before this function returns.
    const std::vector<uint8_t> record = tiJobNewRecord(*job);
    queueAll([](__tiClientState& r) { return r.bJobList.load(); }, nullptr, [&record] { return complete(record); });
}

void tiJobStateNotify(const KRecJobDescriptorStruct* job, uint32_t state) {
    if (!job) return;
    const KRecJobDescriptorStruct id = *job;
    queueAll([](__tiClientState& r) { return r.bJobList.load(); },
             [&](std::list<__tiEventHeader>& list) {
                 for (__tiEventHeader& e : list) {
                     // Both record types keep the job at 8 and the state at 24, so one write
                     // serves either. A job still unannounced is then announced with its newest
                     // state, and no separate state event follows.
                     if ((unsent(e, KRtiEventJobNew) || unsent(e, KRtiEventJobState)) && sameJob(e.EventBuffer, id)) {
                         put32(e.EventBuffer, 24, state);
                         return true;
                     }
                 }
                 return false;
             },
             jobEvent(KRtiEventJobState, id, state));
}

void tiJobGoneNotify(const KRecJobDescriptorStruct* job, uint32_t state) {
    if (!job) return;
    const KRecJobDescriptorStruct id = *job;
    queueAll([](__tiClientState& r) { return r.bJobList.load(); },
             [&](std::list<__tiEventHeader>& list) {
                 // A job the console has not yet been told of goes unseen; a
                 // pending state change gives way to the end.
                 for (auto it = list.begin(); it != list.end(); ++it) {
                     // Answering true after the erase suppresses the end event as well: a job that
                     // starts and ends between two deliveries leaves no trace.
                     if (unsent(*it, KRtiEventJobNew) && sameJob(it->EventBuffer, id)) {
                         list.erase(it);
                         return true;
                     }
                     if (unsent(*it, KRtiEventJobState) && sameJob(it->EventBuffer, id)) {
                         // The erase invalidates the iterator, so the walk has to stop here.
                         // Answering false makes queueOne append the JobGone event.
                         list.erase(it);
                         return false;
                     }
                 }
                 return false;
             },
             jobEvent(KRtiEventJobGone, id, state));
}

void tiJobStatusChangeNotify(const KRecJobDescriptorStruct* job, BOOLEAN mainStatusChanged) {
    if (!job || !inited()) return;
    const KRecJobDescriptorStruct id = *job;
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    for (__tiClientState* r : __tiGlobal.ListClientNotify) {
        std::lock_guard events(r->MutexListEvents);
        // Only sessions watching this very job are served; the whole descriptor is compared, not
        // just the job number.
        auto w = std::find_if(r->ListJobs.begin(), r->ListJobs.end(), [&](const __tiJobWatch& j) {
            return std::memcmp(&j.JobID, &id, sizeof id) == 0;
        });
        if (w == r->ListJobs.end()) continue;
        auto deferred = [&](__tiInfoGather gather) {
            // One pending builder is enough: it carries no status of its own, only the job and the
            // function that will gather it. Ten quick changes therefore queue one event per kind
            // of status.
            if (builderPending(r->ListEvents, gather, id)) return;
            __tiEventHeader e;
            e.InfoGather = gather;
            e.Job = id;
            r->ListEvents.push_back(std::move(e));
        };
        if (w->bWantRunning) deferred(__tiRunningStatusBuild);
        if (mainStatusChanged && w->bWantMain) deferred(__tiMainStatusBuild);
    }
}

void tiReportReadyNotify(BOOLEAN success) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    for (__tiClientState* r : __tiGlobal.ListClientNotify) {
        // The exchange uses up the session's request, so one request yields one event and a second
        // notification without a new request queues nothing here.
        if (!r->bReport.exchange(false)) continue;
        std::lock_guard events(r->MutexListEvents);
        // Eight header bytes and a single flag byte, hence 9, with no padding.
        std::vector<uint8_t> record = eventRecord(KRtiEventReportReady, 9);
        record[8] = success ? 1 : 0;
        r->ListEvents.push_back(complete(std::move(record)));
    }
}

void tiHistoricScanProgressNotify(__tiClientState* session, uint32_t count) {
    queueSession(session, replaceValues(KRtiEventHistoricScanProgress, {{8, count}}),
                 simple(KRtiEventHistoricScanProgress, 12, {{8, count}}));
}

void tiInstanceReportNotify(__tiClientState* session, int32_t instanceTime) {
    const auto time = static_cast<uint32_t>(instanceTime);
    queueSession(session,
                 [time](std::list<__tiEventHeader>& list) {
                     for (__tiEventHeader& e : list) {
                         if (!unsent(e, KRtiEventInstanceReport)) continue;
                         // Word 8 counts the times, which start at offset 12. With n = 1 the
                         // buffer grows from 16 to 20 bytes, the new time goes to 16, the count
                         // becomes 2 and the length word 20.
                         const uint32_t n = get32(e.EventBuffer, 8);
                         // A full record is passed over; if no other has room, a new event with a
                         // single time is appended.
                         if (n >= tiInstanceTimesMax) continue;
                         e.EventBuffer.resize(e.EventBuffer.size() + 4);
                         // Needs the resize above, since put32 does not extend the buffer.
                         put32(e.EventBuffer, 12 + 4 * n, time);
                         put32(e.EventBuffer, 8, n + 1);
                         put32(e.EventBuffer, 0, static_cast<uint32_t>(e.EventBuffer.size()));
                         return true;
                     }
                     return false;
                 },
                 simple(KRtiEventInstanceReport, 16, {{8, 1}, {12, time}}));
}

void tiDRScanProgressNotify(uint32_t slotsScanned, uint32_t slotsTotal) {
    queueAll(nullptr, replaceValues(KRtiEventDRScanProgress, {{8, slotsScanned}, {12, slotsTotal}}),
             simple(KRtiEventDRScanProgress, 16, {{8, slotsScanned}, {12, slotsTotal}}));
}

void tiDRTapeProgressNotify(uint16_t tapeId, uint32_t stage) {
    // The tape id is 16 bits followed by 2 bytes of padding.
    queueAll(nullptr, replaceValues(KRtiEventDRTapeProgress, {{8, tapeId}, {12, stage}}),
             simple(KRtiEventDRTapeProgress, 16, {{8, tapeId}, {12, stage}}));
}

const char16_t* tiDRStateName(uint32_t state) {
    static const char16_t* const names[] = {u"NotInDRMode",        u"NotRunningRestore", u"ScanningFast",
                                            u"ScanningSlow",       u"ScanningExhaustive", u"Deleting",
                                            u"Restoring"};
    // States count from 1 and the table from 0: state 1 gives "NotInDRMode", state 7 "Restoring",
    // while 0 and 8 give null.
    return state >= 1 && state <= 7 ? names[state - 1] : nullptr;
}

void tiDRRestoreCompleteNotify(BOOLEAN success) {
    queueAll(nullptr, nullptr, [success] {
        std::vector<uint8_t> record = eventRecord(KRtiEventDRRestoreComplete, 9);
        record[8] = success ? 1 : 0;
        return complete(std::move(record));
    });
}

void tiDRStateChangeNotify(uint32_t state) {
    // A dataset scan that ended without a restore running has found what
    // it could: the administrator may now choose a copy.
    const uint32_t before = __tiGlobal.DRState.exchange(state);
    // The range test relies on the scanning states having consecutive values. The exchange above
    // returns the state this call replaced, so the transition is judged on that one.
    if (before >= pmdrScanningFast && before <= pmdrScanningExhaustive && state == pmdrNotRunningRestore)
        __tiGlobal.bDatasetScanDone = true;
    if (const char16_t* name = tiDRStateName(state))
        tiPrint(1, u"tiDRStateChangeNotify: %s\n", name);
    else
        tiPrint(1, u"tiDRStateChangeNotify: ** unknown state %d **\n", state);
    // A client that has not fetched the previous change sees only the latest state; those in
    // between are overwritten.
    queueAll(nullptr, replaceValues(KRtiEventDRStateChange, {{8, state}}),
             simple(KRtiEventDRStateChange, 12, {{8, state}}));
}

void tiLibraryStatusNotify(const KRmsJukeBoxStruct* jukebox, uint32_t status) {
    pitGlobalLock();
    struct Unlock {
        ~Unlock() { pitGlobalUnlock(); }
    } unlock;
    if (!inited() || !jukebox) return;
    const uint32_t id = jukebox->ObjectId;
    // Merged by the library's id at offset 8, so an unsent status of one library is not replaced
    // by that of another.
    queueAll([](__tiClientState& r) { return r.bLibraryUpdate.load(); },
             replaceValues(KRtiEventLibraryStatusUpdate, {{12, status}}, 8, id),
             simple(KRtiEventLibraryStatusUpdate, 16, {{8, id}, {12, status}}));
}

void tiTapeSystemStatusNotify(uint32_t status) {
    // Stored before the bInited test, so a status reported early is not lost:
    // tiSessionTapeSystemStatusQueue reads it from here later.
    const uint32_t before = __tiGlobal.CachedLibMainStatus.exchange(status);
    if (!inited()) return;
    // Only the trace line depends on a change; a repeated status is still queued or merged for the
    // sessions.
    if (before != status) tiPrint(2, u"tiTapeSystemStatusNotify: %d\n", status);
    queueAll([](__tiClientState& r) { return r.bTapeSystemStatus.load(); },
             replaceValues(KRtiEventLibMainStatus, {{8, status}}), simple(KRtiEventLibMainStatus, 16, {{8, status}}));
}

void tiTapeActionsAvailableNotify() {
    // Set ahead of the bInited test, so the fact is remembered even when no event can be queued
    // yet.
    __tiGlobal.bGotTapeDetails = true;
    if (!inited()) return;
    if (!__tiGlobal.bTapeActionsPrinted.exchange(true)) tiPrint(1, u"Tape actions are available\n");
    // There is no merge, so each call appends another builder to every session that wants tape
    // details.
    queueAll([](__tiClientState& r) { return r.bTapeDetails.load(); }, nullptr, [] {
        __tiEventHeader e;
        e.InfoGather = __tiTapeDetailsBuild;
        return e;
    });
}

void tiSessionTapeSystemStatusQueue(__tiClientState* record) {
    const uint32_t status = __tiGlobal.CachedLibMainStatus.load();
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    std::lock_guard events(record->MutexListEvents);
    // Goes through the same merge as the broadcast, so a status already waiting in this session is
    // updated rather than doubled. The session's bTapeSystemStatus flag is not consulted.
    queueOne(*record, replaceValues(KRtiEventLibMainStatus, {{8, status}}),
             simple(KRtiEventLibMainStatus, 16, {{8, status}}));
}

void tiSessionTapeDetailsQueue(__tiClientState* record) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    std::lock_guard events(record->MutexListEvents);
    // Queues the builder for this one session whatever its bTapeDetails flag says; the details are
    // not gathered under these locks.
    queueOne(*record, nullptr, [] {
        __tiEventHeader e;
        e.InfoGather = __tiTapeDetailsBuild;
        return e;
    });
}

// Media services announce these; consoles are not told of them.
void tiInventoryAlertNotify(uint32_t) {}
void tiTapeAlertNotify(uint32_t, uint16_t) {}
void tiTapeQueueAlertNotify() {}
