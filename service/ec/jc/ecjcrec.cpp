// Job identities, kinds and states, and the job history "JobHist": its
// records, the state written to them, the lookup and the two job
// enumerations, the start-up check and the janitor.
#include <bit>
#include <cstring>
#include <optional>

#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/sm/ecsm.h"
#include "service/ti/ti.h"

using namespace ecjc;

// ---- The history record's byte layout ---------------------------------------------------

namespace {

// Each offset is the one before plus its field's size: four 32-bit identity fields give 16, 260
// UTF-16 units give 16 + 520 = 536, two names of 128 units give 792 and 1048, and three 32-bit
// values lead to 1060. Changing a length moves everything behind it and makes stored records
// unreadable.
constexpr uint32_t kOffName = 16, kOffSource = 536, kOffDest = 792, kOffStarted = 1048, kOffUpdated = 1052,
                   kOffState = 1056, kOffParams = 1060;
// Ties the layout to the record size that is allocated and checked elsewhere, so a changed
// parameter structure fails to build instead of shifting stored data.
static_assert(kOffParams + sizeof(KRpsJobParamsStruct) == ecjcHistorySize);
// The job parameters are the management program's fixed-width record; on
// this little-endian host its memory is its stored form.
static_assert(std::endian::native == std::endian::little, "job parameters are stored as they lie in memory");

void textPut(uint8_t* at, const char16_t* text, uint32_t chars) {
    for (uint32_t i = 0; i < chars; ++i) kr::le::put16(at + 2 * i, text[i]);
}
// The last unit is overwritten with zero, so a stored name that fills its whole field loses one
// character but is still terminated.
void textGet(const uint8_t* at, char16_t* text, uint32_t chars) {
    for (uint32_t i = 0; i < chars; ++i) text[i] = kr::le::get16(at + 2 * i);
    text[chars - 1] = 0;
}

}  // namespace

// The caller provides ecjcHistorySize bytes at out. Offsets and widths must match ecjcHistoryGet
// exactly; times are cut to 32 bits on the way out.
void ecjcHistoryPut(uint8_t* out, const __ecjcJobDescriptorStruct& h) {
    kr::le::put32(out, h.jobDesc.serverID);
    kr::le::put32(out + 4, h.jobDesc.serverTimeStamp);
    kr::le::put32(out + 8, h.jobDesc.jobID);
    kr::le::put32(out + 12, h.jobDesc.jobRole);
    textPut(out + kOffName, h.jobName, 260);
    textPut(out + kOffSource, h.sourceName, 128);
    textPut(out + kOffDest, h.destName, 128);
    kr::le::put32(out + kOffStarted, static_cast<uint32_t>(h.timeStarted));
    kr::le::put32(out + kOffUpdated, static_cast<uint32_t>(h.timeUpdated));
    kr::le::put32(out + kOffState, h.jobState);
    std::memcpy(out + kOffParams, &h.jobParams, sizeof h.jobParams);
}

void ecjcHistoryGet(const uint8_t* in, __ecjcJobDescriptorStruct* h) {
    h->jobDesc = {kr::le::get32(in), kr::le::get32(in + 4), kr::le::get32(in + 8), kr::le::get32(in + 12)};
    textGet(in + kOffName, h->jobName, 260);
    textGet(in + kOffSource, h->sourceName, 128);
    textGet(in + kOffDest, h->destName, 128);
    h->timeStarted = static_cast<pidtTime>(kr::le::get32(in + kOffStarted));
    h->timeUpdated = static_cast<pidtTime>(kr::le::get32(in + kOffUpdated));
    h->jobState = kr::le::get32(in + kOffState);
    std::memcpy(&h->jobParams, in + kOffParams, sizeof h->jobParams);
}

// ---- Identities, kinds and states ---------------------------------------------------------

const char16_t* ecjcJobDescriptorFormat(char16_t* out, const KRecJobDescriptorStruct* id, BOOLEAN bLong) {
    // 27 units just hold the long form: three groups of eight digits, two hyphens and the
    // terminator.
    kr::u16copy(out, 27, ecjcJobDescriptorText(*id, bLong).c_str());
    return out;
}

// The long form leaves out the role, so both halves of a job give the same text. The short form
// names the half but not the server: job 31 as source is "1f-Src".
std::u16string ecjcJobDescriptorText(const KRecJobDescriptorStruct& id, BOOLEAN bLong) {
    if (bLong) return kr::format(u"%08x-%08x-%08x", id.serverID, id.serverTimeStamp, id.jobID);
    return kr::format(u"%x-%s", id.jobID, id.jobRole ? u"Src" : u"Dest");
}

// A total order over identities: server, time stamp, job number, then role. Zero means the very
// same half, not merely the same job. The active enumeration relies on this order to find its
// place again.
int ecjcJobDescriptorCompare(const KRecJobDescriptorStruct* a, const KRecJobDescriptorStruct* b) {
    initCheck();
    for (auto field : {&KRecJobDescriptorStruct::serverID, &KRecJobDescriptorStruct::serverTimeStamp,
                       &KRecJobDescriptorStruct::jobID}) {
        if (a->*field != b->*field) return a->*field < b->*field ? -1 : 1;
    }
    // The greater role first: a source half before its destination half.
    if (a->jobRole != b->jobRole) return a->jobRole > b->jobRole ? -1 : 1;
    return 0;
}

const char16_t* ecjcJobTypeNameGet(KRecjcJobType type, char16_t* out) {
    // Entry 0 of the name table is not a valid type, so 0 is shown as unknown just like a number
    // past the end.
    if (type >= 1 && type < std::size(ecjcJobTypeNames))
        kr::u16copy(out, 32, ecjcJobTypeNames[type]);
    else
        kr::u16copy(out, 32, kr::format(u"?Unknown type %d", static_cast<int32_t>(type)).c_str());
    return out;
}

// Decides at start-up which records are marked crashed: a state not listed here, such as paused,
// counts as interrupted. Crashed itself is final, so a record is marked once and not again at the
// next start.
BOOLEAN ecjcJobStateIsFinal(KRecjcJobState state) {
    switch (state) {
    case KRecjcJobStateCanceled:
    case KRecjcJobStateExpired:
    case KRecjcJobStateAborted:
    case KRecjcJobStateCompleted:
    case KRecjcJobStateCompletedErrors:
    case KRecjcJobStateDisconnected:
    case KRecjcJobStateCrashed: return TRUE;
    default: return FALSE;
    }
}

BOOLEAN ecjcServerNameIsLocal(const char16_t* name) {
    return name && kr::u16iequal(name, hostName()) ? TRUE : FALSE;
}

// Compares the two server names with each other, ignoring case; whether that server is this one is
// not asked.
BOOLEAN ecjcJobIsLocal(ecjcActiveJobDescriptor record) {
    const __ecjcJobDescriptor& h = record->jobHistDescriptor;
    return kr::u16iequal(h.sourceName, h.destName) ? TRUE : FALSE;
}

// ---- States and history records -------------------------------------------------------------

namespace {

// States not listed change only the descriptor in memory. Crashed is missing because historyCheck
// writes it straight into the record.
bool writtenToHistory(KRecjcJobState state) {
    switch (state) {
    case KRecjcJobStateRunning:
    case KRecjcJobStateCanceled:
    case KRecjcJobStateExpired:
    case KRecjcJobStateAborted:
    case KRecjcJobStatePaused:
    case KRecjcJobStateCompleted:
    case KRecjcJobStateCompletedErrors:
    case KRecjcJobStateDisconnected: return true;
    default: return false;
    }
}

// Releases the current record and closes the handle; a failure is eaten
// (clean-up of a handle whose work is done).
void historyClose(__dsdmDatasetHandle h) {
    eat(u"JobHist handle close failed", [h] {
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    });
}

// A handle of its own on "JobHist", closed at the end of the scope.
class History {
public:
    // A duplicate gives each user a current record of its own, so moving or releasing it does not
    // disturb the shared hJobHist or another walk.
    History() : h_(dsdmDatasetDup(__ecjcGlobal.hJobHist)) {}
    ~History() { historyClose(h_); }
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    __dsdmDatasetHandle get() const { return h_; }

private:
    // Owned by this object alone; copying is deleted because two owners would close the handle
    // twice.
    __dsdmDatasetHandle h_;
};

// The stored history record of the current record of `h`.
bool historyRead(__dsdmDatasetHandle h, __ecjcJobDescriptorStruct* out) {
    void* data = dsdmPackageDataPtrGet(h);
    // Type and size are checked before decoding because ecjcHistoryGet reads ecjcHistorySize bytes
    // without any check. On false, out is left as it was.
    if (!data || dsdmPackageTypeGet(data) != dsdmPackageHistoricalJob || dsdmPackageDataSizeGet(data) < ecjcHistorySize)
        return false;
    ecjcHistoryGet(static_cast<const uint8_t*>(data), out);
    return true;
}

// The state is a separate argument because an active job's current state lies in its descriptor's
// jobState, which ecjcJobStateSet changes without touching the history part h.
void infoFrom(const __ecjcJobDescriptorStruct& h, KRecjcJobState state, KRecjcJobInfoStruct* info) {
    // Clears padding and the tails of the names too, so nothing left in the caller's buffer stays
    // in the result.
    std::memset(info, 0, sizeof *info);
    info->jobID = h.jobDesc;
    info->jobState = state;
    kr::u16copy(info->jobName, 260, h.jobName);
    kr::u16copy(info->sourceName, 128, h.sourceName);
    kr::u16copy(info->destName, 128, h.destName);
    info->timeStarted = static_cast<uint32_t>(h.timeStarted);
    info->timeUpdated = static_cast<uint32_t>(h.timeUpdated);
    info->jobParams = h.jobParams;
}

// From the dataset a job that never wrote a stable state is running.
KRecjcJobState storedShown(KRecjcJobState state) {
    return state == KRecjcJobStateStarting ? KRecjcJobStateRunning : state;
}

}  // namespace

void ecjcJobStateSet(ecjcActiveJobDescriptor record, KRecjcJobState state) {
    initCheck();
    // Set before the history write, because __ecjcJobRecordUpdate takes the state from the
    // descriptor. If that write fails the error is eaten and the new state stands in memory.
    record->jobState = state;
    if (!record->bSuppressDisplay) tiJobStateNotify(&record->jobHistDescriptor.jobDesc, state);
    if (writtenToHistory(state))
        eat(u"ecjcJobStateSet error calling __ecjcJobRecordUpdate", [&] { __ecjcJobRecordUpdate(record); });
}

void ecjcJobRestartSet(ecjcActiveJobDescriptor record, BOOLEAN bRestart, BOOLEAN bErrorRestart) {
    initCheck();
    record->bRestart = bRestart;
    record->bErrorRestart = bErrorRestart;
}

void __ecjcJobRecordCreate(__dsdmDatasetHandle handle, uint32_t key, const __ecjcJobDescriptorStruct* history) {
    // Key 0 means no record. The history enumeration also takes 0 as its end, so a record under
    // that key would never be listed.
    if (key == 0) return;
    dsdmRecordNew(handle, &key);
    TRY {
        auto* data = static_cast<uint8_t*>(dsdmPackageAdd(handle, nullptr, dsdmPackageHistoricalJob, ecjcHistorySize));
        ecjcHistoryPut(data, *history);
    } CATCH {
        TRY {
            dsdmRecordRelease(handle);
        } CATCH {
        } END
        THROW_LAST;
    } END
    dsdmRecordRelease(handle);
}

// Rewrites only the state and the update time in place; names, parameters and start time stay as
// __ecjcJobRecordCreate stored them. A job without a record is passed over silently, while a
// missing record for one that should have it throws.
void __ecjcJobRecordUpdate(ecjcActiveJobDescriptor record) {
    if (!record->bRecordCreated) return;
    History h;
    uint32_t key = record->jobRecID;
    dsdmRecordLocateByKey(h.get(), 0, &key);
    TRY {
        dsdmTransactionBegin(FALSE, h.get());
    } CATCH {
        pitBreakpoint(pitBreakpointStackTrace);
        THROW_LAST;
    } END
    auto* data = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h.get()));
    // A record too short for the fixed offsets is left unchanged.
    if (data && dsdmPackageDataSizeGet(data) >= ecjcHistorySize) {
        kr::le::put32(data + kOffState, record->jobState);
        kr::le::put32(data + kOffUpdated, static_cast<uint32_t>(pidtTimeGet(nullptr)));
    }
    // Released here although History's destructor releases as well: an error at this point reaches
    // the caller, whereas the destructor would eat it.
    dsdmRecordRelease(h.get());
}

BOOLEAN ecjcJobHistoryLookup(const KRecJobDescriptorStruct* id, KRecjcJobInfoStruct* info) {
    initCheck();
    History h;
    // The job number alone selects the record; the other fields of id are not compared.
    uint32_t key = id->jobID;
    BOOLEAN found = TRUE;
    TRY {
        dsdmRecordLocateByKey(h.get(), 0, &key);
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
        found = FALSE;
    } END
    if (!found) return FALSE;
    __ecjcJobDescriptorStruct history;
    // A record of another type or too short counts as not found, and info is left untouched as in
    // the case above.
    if (!historyRead(h.get(), &history)) return FALSE;
    infoFrom(history, storedShown(history.jobState), info);
    return TRUE;
}

// ---- Enumerations -------------------------------------------------------------------------------

struct __ecjcJobEnumStruct {
    BOOLEAN bHistory = FALSE;
    // History: a handle of its own and the key returned last.
    __dsdmDatasetHandle dataset = nullptr;
    // Zero before the first step and after the walk has run down to the end, so a further step
    // returns FALSE.
    uint32_t key = 0;
    // Active jobs: the position (the last record returned) and whether the
    // job-control mutex is held.
    BOOLEAN attached = FALSE;
    // Kept as a copy of the sort key instead of a pointer or iterator, because the job may end and
    // leave the list while the mutex is released.
    std::optional<std::pair<pidtTime, KRecJobDescriptorStruct>> last;
};

namespace {

// Walks downwards by key, newest number first, probing each number and skipping gaps. With a
// lowest key of 40, a position of 41 looks up 40, and the next step reaches 39 and ends.
BOOLEAN historyStep(__ecjcJobEnumHandle e, KRecjcJobInfoStruct* info) {
    for (;;) {
        // Stops the decrement below from wrapping 0 to the largest number.
        if (e->key == 0) return FALSE;
        --e->key;
        // The lowest key spares a lookup for every number whose record is long gone. When it is 0
        // the walk simply goes down to 1.
        if (e->key == 0 || e->key < __ecjcGlobal.lowestHistKey) return FALSE;
        uint32_t key = e->key;
        BOOLEAN found = TRUE;
        TRY {
            dsdmRecordLocateByKey(e->dataset, 0, &key);
        } CATCH {
            if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
            found = FALSE;
        } END
        if (!found) continue;  // deleted by the janitor, or never written
        __ecjcJobDescriptorStruct history;
        const bool read = historyRead(e->dataset, &history);
        // The fields have already been copied into history, so the record can be released before
        // they are used, and it is released for an unreadable record too.
        dsdmRecordRelease(e->dataset);
        if (!read) continue;
        infoFrom(history, storedShown(history.jobState), info);
        return TRUE;
    }
}

// Strictly after: the half at the position itself gives false, so it is not returned twice. Start
// times decide first, and the identity separates jobs started in the same second.
bool sortsAfter(const ecjcActiveJobDescriptorStruct& r, const std::pair<pidtTime, KRecJobDescriptorStruct>& at) {
    if (r.jobHistDescriptor.timeStarted != at.first) return r.jobHistDescriptor.timeStarted > at.first;
    return ecjcJobDescriptorCompare(&r.jobHistDescriptor.jobDesc, &at.second) > 0;
}

// The caller holds the job-control mutex. The first match in list order is taken, so a complete
// walk needs activeJobs to be kept in the order of sortsAfter. A job that vanished while detached
// does no harm, since only its sort key is compared.
BOOLEAN activeStep(__ecjcJobEnumHandle e, KRecjcJobInfoStruct* info) {
    for (const auto& r : *__ecjcGlobal.activeJobs) {
        // Suppressed jobs are skipped without moving the position.
        if (r->bSuppressDisplay || (e->last && !sortsAfter(*r, *e->last))) continue;
        infoFrom(r->jobHistDescriptor, r->jobState, info);
        e->last.emplace(r->jobHistDescriptor.timeStarted, r->jobHistDescriptor.jobDesc);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// Opening takes no mutex; for active jobs that happens in First or NextAttach. The handle belongs
// to the caller until ecjcJobEnumClose.
__ecjcJobEnumHandle ecjcJobEnumOpen(BOOLEAN bHistory) {
    initCheck();
    auto* e = new __ecjcJobEnumStruct;
    e->bHistory = bHistory;
    if (bHistory) {
        TRY {
            e->dataset = dsdmDatasetDup(__ecjcGlobal.hJobHist);
        } CATCH {
            delete e;
            THROW_LAST;
        } END
    }
    return e;
}

BOOLEAN ecjcJobEnumFirst(__ecjcJobEnumHandle e, KRecjcJobInfoStruct* info) {
    if (e->bHistory) {
        // One above the current number, because historyStep counts down before it looks: with 57
        // as the current number, 57 is the first key tried.
        e->key = dsdmUniqueNumberCurrentGet(e->dataset) + 1;
        return historyStep(e, info);
    }
    e->last.reset();
    // A restart while attached keeps the mutex already held instead of waiting for it again. It
    // stays held even when no job is found, so Detach or Close must follow in either case.
    if (!e->attached) {
        __ecjcMutexWait();
        e->attached = TRUE;
    }
    return activeStep(e, info);
}

// For active jobs this needs the mutex held since First or NextAttach; after a Detach, NextAttach
// is the way to continue.
BOOLEAN ecjcJobEnumNext(__ecjcJobEnumHandle e, KRecjcJobInfoStruct* info) {
    if (e->bHistory) return historyStep(e, info);
    if (!e->attached) THROW(ecjcErrorEnumNotAttached);
    return activeStep(e, info);
}

// Lets other threads at the job list between two steps. The position survives, and for history
// there is nothing to release.
void ecjcJobEnumDetach(__ecjcJobEnumHandle e) {
    if (e->bHistory) return;
    if (!e->attached) THROW(ecjcErrorEnumNotAttached);
    e->attached = FALSE;
    __ecjcMutexSignal();
}

BOOLEAN ecjcJobEnumNextAttach(__ecjcJobEnumHandle e, KRecjcJobInfoStruct* info) {
    if (e->bHistory) return historyStep(e, info);
    if (e->attached) THROW(ecjcErrorEnumAttached);
    // Continues behind the last returned half, or at the start of the list if none was returned
    // yet. As with First, the mutex stays held when the result is FALSE.
    __ecjcMutexWait();
    e->attached = TRUE;
    return activeStep(e, info);
}

void ecjcJobEnumClose(__ecjcJobEnumHandle e) {
    if (!e) return;
    // Closing while attached gives the mutex back, so a caller may leave a walk early without
    // detaching.
    if (e->attached) __ecjcMutexSignal();
    if (e->dataset) {
        TRY {
            dsdmRecordRelease(e->dataset);
            dsdmDatasetClose(e->dataset);
        } CATCH {
        } END
    }
    delete e;
}

// ---- Start-up check and janitor -----------------------------------------------------------------

namespace {

// Does not return, and historyCheck relies on that: the code after each of its tests uses the data
// without asking again. The status is set before the throw so that it is recorded whatever the
// caller does.
[[noreturn]] void corrupt(const std::u16string& line) {
    print(u"%s", line);
    print(u"ecjcInitialize:  JobHistory dataset corrupt!\n");
    ecsmStatusSet(nullptr, ecjcErrorHistoryCorrupt, FALSE);
    THROW(ecjcErrorHistoryCorrupt);
}

// Local midnight at the start of today, `days` days back.
pidtTime cutOff(uint32_t days) {
    pidtTime now = pidtTimeGet(nullptr);
    // Copied before it is changed, since the library may hand out a shared buffer.
    pidtTm midnight = *pidtLocalTime(&now);
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    // With 7 days on the 10th at 15:30 the result is midnight of the 3rd; 0 days gives today's
    // midnight. Each day counts as 86400 seconds, so a clock change in between shifts the result
    // by that hour.
    return pidtMkTime(&midnight) - static_cast<pidtTime>(days) * 86400;
}

}  // namespace

// Returns the lowest key present, or 0 for an empty dataset; historyOpen stores it as the end of
// the history walk. One malformed record stops the whole start-up.
uint32_t ecjc::historyCheck() {
    History h;
    uint32_t lowest = 0;
    for (BOOLEAN more = dsdmRecordLocateFirst(h.get()); more; more = dsdmRecordLocateNext(h.get())) {
        const uint32_t number = dsdmRecordNumberGet(h.get());
        void* data = dsdmPackageDataPtrGet(h.get());
        if (!data)
            corrupt(kr::format(u"ecjcInitialize:  Record %d does not have any packages (including ending package)\n",
                               number));
        if (dsdmPackageTypeGet(data) != dsdmPackageHistoricalJob || dsdmPackageDataSizeGet(data) < ecjcHistorySize)
            corrupt(kr::format(
                u"ecjcInitialize:  Record %d has invalid ending package information.  Wrong package type\n", number));
        if (dsdmPackageDataPtrGetNext(data))
            corrupt(kr::format(u"ecjcInitialize:  Record %d has more than one package.  Should only have 1.\n",
                               number));
        __ecjcJobDescriptorStruct history;
        ecjcHistoryGet(static_cast<const uint8_t*>(data), &history);
        // Nothing runs yet at this point, so a record without a final state belongs to a job that
        // was cut off. Only its state is rewritten; the update time keeps the last moment the job
        // itself recorded.
        if (!ecjcJobStateIsFinal(history.jobState)) {
            dsdmTransactionBegin(FALSE, h.get());
            kr::le::put32(static_cast<uint8_t*>(dsdmPackageDataPtrGet(h.get())) + kOffState, KRecjcJobStateCrashed);
            gseaAttachText(KRgseaJobName, history.jobName);
            ecsmStatusSet(nullptr, ecjcStatusJobCrashed, FALSE);
        }
        const uint32_t key = *static_cast<const uint32_t*>(dsdmRecordKeyValueGet(h.get(), 0));
        // 0 stands for none seen yet. The minimum is taken over all records, so it does not depend
        // on the order of the walk.
        if (lowest == 0 || key < lowest) lowest = key;
    }
    return lowest;
}

void ecjcJanitor(const KRecJobDescriptorStruct* janitorJob, uint32_t days) {
    initCheck();
    // Fixed once before the walk, so a run that passes midnight judges all records by the same
    // limit.
    const pidtTime limit = cutOff(days);
    uint32_t deleted = 0, lowest = 0;
    TRY {
        History walker, deleter;
        BOOLEAN more = dsdmRecordLocateFirst(walker.get());
        while (more) {
            __ecjcJobDescriptorStruct history{};
            const bool read = historyRead(walker.get(), &history);
            // Strictly older: a record updated exactly at the limit stays. One that cannot be
            // decoded stays too and still counts towards the lowest key.
            if (read && history.timeUpdated < limit) {
                print(u"ecjcJanitor Deleted job history for %s\n", history.jobName);
                const uint32_t number = dsdmRecordNumberGet(walker.get());
                // The walker moves on before the deletion, which would otherwise take away the
                // record that marks its place. The second handle then finds the old record by the
                // number saved above.
                more = dsdmRecordLocateNext(walker.get());
                dsdmRecordLocateByRecordNumber(deleter.get(), number);
                dsdmRecordDelete(deleter.get());
                ++deleted;
                continue;
            }
            // Only surviving records get here, so the new lowest key rises past what was deleted
            // and becomes 0 when nothing is left.
            const uint32_t key = *static_cast<const uint32_t*>(dsdmRecordKeyValueGet(walker.get(), 0));
            if (lowest == 0 || key < lowest) lowest = key;
            more = dsdmRecordLocateNext(walker.get());
        }
    } CATCH {
        printError(u"\tecjcJanitor caught an error while trying to delete job history records.  ERROR...", CATCH_CODE);
        THROW_LAST;
    } END
    __ecjcGlobal.lowestHistKey = lowest;
    if (deleted) {
        // Both numbers use the same tag, hence the flag that permits several; the count comes
        // first and the days second.
        gseaAttachNumber(KRgseaUINT32, deleted, gseaAllowMultiple);
        gseaAttachNumber(KRgseaUINT32, days, gseaAllowMultiple);
        ecsmStatusSet(janitorJob, ecjcStatusHistoryDeleted, FALSE);
    }
}
