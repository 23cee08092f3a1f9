// Status management: where a status goes (printed, running, stored, or to
// the source half), the running lists and the log descriptors.
#include "service/ec/sm/ecsm.h"

#include <algorithm>
#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/am/ecam.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/sm/ecsm_internal.h"

using namespace ecsm;

namespace {

// Thrown to a peer's call when no job lookup is set; ecsmRunningDelete leaves it out of its error
// print.
constexpr uint32_t kNotActive = 0x90242103;
constexpr uint32_t kJobControlStopped = 0x9024211B;

// Status IDs that keep more than their latest running status.
struct KeepType {
    // The low 14 bits of a status code, as runningAdd cuts them out.
    uint32_t statusID;
    uint32_t keepCount;
};
constexpr KeepType kKeepTypes[] = {{0x2003, 10}, {0x2B1E, 10}};

// An unlisted ID keeps one status, so each new one replaces the last.
uint32_t keepCountOf(uint32_t statusID) {
    for (const KeepType& k : kKeepTypes)
        if (k.statusID == statusID) return k.keepCount;
    return 1;
}

// Compares raw bytes, the role included, so the two halves of a job differ. Descriptors must be
// zeroed or copied whole, or stray padding would make equal ones differ.
bool sameJob(const KRecJobDescriptorStruct& a, const KRecJobDescriptorStruct& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Call with the mutex held; the result is good only as long as it stays held. A null job means the
// system log, a null result that the job has no descriptor yet.
LogDescriptor* findLog(const KRecJobDescriptorStruct* job) {
    Global& g = global();
    if (!job) return &g.system;
    for (auto& d : g.jobs)
        if (sameJob(d->job, *job)) return d.get();
    return nullptr;
}

// Creates the descriptor on a job's first status. The dataset name leaves out the role, for
// example S00000001-00000002-00000003. A null job is answered by findLog and never reaches the
// creation.
LogDescriptor& logGet(const KRecJobDescriptorStruct* job) {
    if (LogDescriptor* d = findLog(job)) return *d;
    auto d = std::make_unique<LogDescriptor>();
    d->job = *job;
    d->datasetName = u"S" + longText(*job);
    print(u"Descriptor created - %s\n", shortText(*job));
    global().jobs.push_back(std::move(d));
    return *global().jobs.back();
}

// Tells the administration sessions, without the status mutex.
void changeNotify(std::unique_lock<std::recursive_mutex>& lock, const KRecJobDescriptorStruct& job, BOOLEAN main) {
    auto notify = global().host.StatusChangeNotify;
    if (!notify) return;
    // The callback may take other locks or call back in, so the mutex is let go and taken again on
    // both paths. Callers must look up afresh whatever they found before this call.
    lock.unlock();
    TRY {
        notify(&job, main);
    } CATCH {
        lock.lock();
        THROW_LAST;
    } END
    lock.lock();
}

void runningAdd(std::unique_lock<std::recursive_mutex>& lock, LogDescriptor& log, uint32_t code,
                const __gseaInfo& info) {
    // The upper bits do not count: 0x982E2402 is filed under 0x2402.
    const uint32_t id = code & 0x3FFF;
    RunningType* type = nullptr;
    for (RunningType& t : log.running)
        if (t.statusID == id) type = &t;
    if (type) {
        // The oldest goes before the new one is added, so a type never holds more than keepCount
        // statuses.
        if (type->statuses.size() >= type->keepCount) type->statuses.pop_front();
    } else {
        log.running.push_back({id, keepCountOf(id), {}});
        type = &log.running.back();
        if (verbose(1)) print(u"+Stat - %s - '%s'\n", shortText(log.job), templateText(code));
    }
    // The bytes in use are copied into the entry, since info belongs to the caller and may be gone
    // when the status is read.
    uint32_t used = 0;
    void* data = nullptr;
    gseaBufferGet(const_cast<__gseaInfo*>(&info), &used, &data);
    const auto* bytes = static_cast<const uint8_t*>(data);
    type->statuses.push_back({static_cast<int32_t>(pidtTimeGet(nullptr)), code, {bytes, bytes + used}});
    // Comes last because it frees the mutex, after which the log may have been deleted.
    changeNotify(lock, log.job, code == log.mainType);
}

// Bit 31 clear means print only; otherwise bit 27 chooses the running list over the store. So
// 0x982E2402 is running, while 0x9024210B is stored.
void statusRecord(const KRecJobDescriptorStruct* job, uint32_t code, BOOLEAN bIsAlert, __gseaInfo& info) {
    const std::u16string text = gseaErrorStringGet(code, &info);
    if (!(code & 0x80000000u)) {
        print(u"PRIVATE STATUS: %s\n", text);
        return;
    }
    // Stays 0 for a running status, which has no stored entry for the alert to point to.
    uint32_t key = 0;
    {
        std::unique_lock lock(global().mutex);
        LogDescriptor& log = logGet(job);
        if (code & 0x08000000u)
            runningAdd(lock, log, code, info);
        else
            key = statusStore(log, code, info);
    }
    // Done after the block above has released the mutex, so alert management is not entered with
    // it held.
    if (bIsAlert) _ecamAlertStore(code, &info, job, key);
}

// Steps common to both forms: the alert, then where the status goes.
template <class Send>
void statusSet(const char16_t* who, uint32_t code, BOOLEAN bIsAlert, Send&& route) {
    if (code == 0) pitBreakpoint(pitBreakpointStackTrace);
    if (!global().started) {
        // The fields attached for this status must not reach the next.
        gseaInfoClearDammit(nullptr);
        return;
    }
    const uint32_t alert = bIsAlert ? gseaAssociatedAlertGet(code) : 0;
    // Attached before the fields are copied below, so both the alert and the status carry the
    // status code.
    if (alert) gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
    // The thread's fields move to a local copy and are cleared before anything is routed. A status
    // set by the calls below then starts with no fields, and a failure leaves none behind.
    __gseaInfo info{};
    if (__gseaInfo* own = gseaThreadEASInfoGet()) info = *own;
    gseaInfoClearDammit(nullptr);
    // The status itself still goes out, only without the alert.
    if (bIsAlert && !alert) {
        print(u"--> %s caller error: %x has no associated alert\n", who, code);
        pitBreakpoint(pitBreakpointStackTrace);
        bIsAlert = FALSE;
    }
    // Errors end here: failing to record a status must not fail the work that reports it.
    TRY {
        if (alert) {
            // A TRY of its own, so that an alert that cannot be raised does not stop the status.
            TRY {
                _ecamAlertRaise(alert, &info);
            } CATCH {
            } END
        }
        route(bIsAlert, info);
    } CATCH {
    } END
}

// A destination half without a partner session belongs to a job whose
// source half runs here (a job of one server): its statuses go to the
// source's log; with no such source they are dropped.
void sourceHereRecord(const KRecJobDescriptorStruct& dest, uint32_t code, BOOLEAN bIsAlert, __gseaInfo& info) {
    KRecJobDescriptorStruct source = dest;
    // Role 0 is the destination and 1 the source, so flipping the low bit names the other half.
    source.jobRole ^= 1u;
    auto lookup = global().host.JobLookup;
    if (!lookup) return;
    // The partner is not used, but the lookup may hand out a reference that has to be released.
    KRcsHandle partner = nullptr;
    BOOLEAN here = FALSE;
    TRY {
        here = lookup(&source, &partner);
    } CATCH {
        here = FALSE;
    } END
    if (partner) csHandleDereference(partner, u"ecsmStatusSet");
    if (here) statusRecord(&source, code, bIsAlert, info);
}

void datasetCloseThread(void* dataset) {
    TRY {
        dsdmDatasetClose(static_cast<__dsdmDatasetHandle>(dataset));
    } CATCH {
        printError(u"__ecsmDatasetCloseThread", CATCH_CODE);
    } END
    std::lock_guard hold(global().mutex);
    // Done after the close and also when the close failed, because ecsmDeinitialize waits until
    // this list is empty.
    global().closing.remove(static_cast<__dsdmDatasetHandle>(dataset));
}

}  // namespace

namespace ecsm {

// Built on first use, so ecsmHostServicesSet can be called before ecsmInitialize.
Global& global() {
    static Global g;
    return g;
}

void printError(const char16_t* prefix, uint32_t code) {
    if (global().screen) gseaErrorStringPrint(prefix, code, nullptr, global().screen);
}

// Strictly greater: verbose(1) needs a volume level of at least 2.
bool verbose(uint32_t level) { return piciVolumeLevelGet() > level; }

std::u16string shortText(const KRecJobDescriptorStruct& job) {
    return kr::format(u"%x-%s", job.jobID, job.jobRole & 1 ? u"Src" : u"Dest");
}

// Has no role in it, so both halves of a job give the same text.
std::u16string longText(const KRecJobDescriptorStruct& job) {
    return kr::format(u"%08x-%08x-%08x", job.serverID, job.serverTimeStamp, job.jobID);
}

std::u16string templateText(uint32_t code) { return code ? gseaErrorFormatStringGet(code) : u"<none>"; }

// Copies bytes because the caller's pointer is untyped and may be unaligned; it must not be null.
KRecJobDescriptorStruct jobOf(const void* job) {
    KRecJobDescriptorStruct id{};
    std::memcpy(&id, job, sizeof id);
    return id;
}

}  // namespace ecsm

// Replaces all callbacks at once. Without JobLookup, statuses for a job are dropped, while those
// for the system log are still recorded.
void ecsmHostServicesSet(const ecsmHostServices& services) {
    std::lock_guard lock(global().mutex);
    global().host = services;
}

void ecsmStatusSet(const void* job, uint32_t code, BOOLEAN bIsAlert) {
    statusSet(u"ecsmStatusSet", code, bIsAlert, [&](BOOLEAN alert, __gseaInfo& info) {
        if (!job) return statusRecord(nullptr, code, alert, info);
        const KRecJobDescriptorStruct id = jobOf(job);
        auto lookup = global().host.JobLookup;
        // Caught inside statusSet, so the status is dropped and the caller is not told.
        if (!lookup) THROW(kJobControlStopped);
        KRcsHandle partner = nullptr;
        // A partner handle comes with a reference, which both the normal and the error path below
        // must release.
        const BOOLEAN source = lookup(&id, &partner);
        TRY {
            if (source)
                statusRecord(&id, code, alert, info);
            else if (partner)
                _ecsmStatusSet_c(partner, &id, code, alert, &info);
            else
                sourceHereRecord(id, code, alert, info);
        } CATCH {
            if (partner) csHandleDereference(partner, u"ecsmStatusSet");
            THROW_LAST;
        } END
        if (partner) csHandleDereference(partner, u"ecsmStatusSet");
    });
}

// Takes from the record what the lookup would tell, so job control is not entered. No reference is
// taken on hcsPartner; the caller must keep the record valid during the call.
void ecsmStatusSetNoLookup(ecjcActiveJobDescriptorStruct* record, uint32_t code, BOOLEAN bIsAlert) {
    const KRecJobDescriptorStruct* job = record ? &record->jobHistDescriptor.jobDesc : nullptr;
    statusSet(u"ecsmStatusSetNoLookup", code, bIsAlert, [&](BOOLEAN alert, __gseaInfo& info) {
        if (!record || record->bSource)
            statusRecord(job, code, alert, info);
        else if (record->hcsPartner)
            _ecsmStatusSet_c(record->hcsPartner, job, code, alert, &info);
        else
            sourceHereRecord(*job, code, alert, info);
    });
}

void _ecsmStatusSet_s(KRcsHandle, const KRecJobDescriptorStruct* job, uint32_t code, uint8_t bIsAlert,
                      const __gseaInfo* info) {
    KRecJobDescriptorStruct source = *job;
    source.jobRole ^= 1u;
    auto lookup = global().host.JobLookup;
    // Unlike in ecsmStatusSet, nothing here catches this, so it reaches the caller.
    if (!lookup) THROW(kNotActive);
    KRcsHandle partner = nullptr;
    lookup(&source, &partner);
    if (partner) csHandleDereference(partner, u"_ecsmStatusSet_s");
    // What a peer sends is checked before it is used.
    __gseaInfo copy{};
    // Cleaning changes the buffer, so it works on a copy; a null info gives an empty one.
    if (info) copy = *info;
    gseaBufferSanitize(&copy);
    // A malformed buffer costs the status its fields, not its place in the log.
    if (!gseaBufferWellFormed(&copy)) gseaInfoClearDammit(&copy);
    statusRecord(&source, code, bIsAlert ? TRUE : FALSE, copy);
}

// Creates no descriptor, so a status must have been recorded for the job first.
void ecsmMainTypeSet(ecjcActiveJobDescriptorStruct* record, uint32_t code) {
    const KRecJobDescriptorStruct& job = record->jobHistDescriptor.jobDesc;
    bool found = false;
    {
        std::lock_guard lock(global().mutex);
        if (LogDescriptor* log = findLog(&job)) {
            log->mainType = code;
            found = true;
            if (verbose(1)) print(u"ecsmMainTypeSet - %s - '%s'\n", shortText(job), templateText(code));
        } else {
            print(u"ecsmMainTypeSet logdesc not found! - %s\n", shortText(job));
            pitBreakpoint(pitBreakpointStackTrace);
        }
    }
    // Called after the mutex is released; a failed notification is ignored, as the main type is
    // already set.
    if (!found || !global().host.StatusChangeNotify) return;
    TRY {
        global().host.StatusChangeNotify(&job, TRUE);
    } CATCH {
    } END
}

// A null job reads the system log. A job whose source half is not here gives 0 bytes.
void ecsmRunningGet(const void* job, BOOLEAN bMainTypeOnly, uint32_t size, uint32_t* bytes, void* buffer) {
    KRecJobDescriptorStruct id{};
    BOOLEAN source = TRUE;
    if (job) {
        id = jobOf(job);
        auto lookup = global().host.JobLookup;
        if (!lookup) THROW(kJobControlStopped);
        KRcsHandle partner = nullptr;
        source = lookup(&id, &partner);
        if (partner) csHandleDereference(partner, u"ecsmRunningGet");
    }
    std::lock_guard lock(global().mutex);
    *bytes = 0;
    if (!source) return;
    const LogDescriptor* log = findLog(job ? &id : nullptr);
    auto* out = static_cast<uint8_t*>(buffer);
    if (!log) {
        // The first 16 bytes are zeroed for a reader of the buffer, though the reported length
        // stays 0.
        if (size >= 16) std::memset(out, 0, 16);
        return;
    }
    for (const RunningType& type : log->running) {
        if (bMainTypeOnly && type.statusID != (log->mainType & 0x3FFF)) continue;
        for (const RunningStatus& s : type.statuses) {
            // Entries are packed end to end: *bytes is both the next write offset and the total so
            // far, and size - *bytes is the room left.
            const uint32_t n = statusInfoCopy(out + *bytes, size - *bytes, 0, s.time, s.code, s.info.data(),
                                              static_cast<uint32_t>(s.info.size()));
            *bytes += n;
        }
    }
}

void ecsmRunningDelete(const void* job, uint32_t code) {
    const KRecJobDescriptorStruct id = job ? jobOf(job) : KRecJobDescriptorStruct{};
    std::unique_lock lock(global().mutex);
    LogDescriptor* log = findLog(job ? &id : nullptr);
    if (!log) return;
    const uint32_t statusID = code & 0x3FFF;
    // The sessions are told before the type is removed, and a failure here does not prevent the
    // removal.
    TRY {
        if (verbose(1)) print(u"-Stat - %s - '%s'\n", shortText(log->job), templateText(code));
        changeNotify(lock, log->job, code == log->mainType);
    } CATCH {
        if (CATCH_CODE != kNotActive) printError(u"ecsmRunningDelete Err", CATCH_CODE);
    } END
    // The descriptor may have gone while the mutex was free.
    log = findLog(job ? &id : nullptr);
    // Drops all kept statuses of the type, up to 10 for the listed IDs, not just the latest.
    if (log) log->running.remove_if([&](const RunningType& t) { return t.statusID == statusID; });
}

// Deletes the job's descriptor and with it its running statuses; a job that never recorded a
// status has none, and nothing happens.
void ecsmJobStopNotify(ecjcActiveJobDescriptorStruct* record) {
    const KRecJobDescriptorStruct& job = record->jobHistDescriptor.jobDesc;
    if (verbose(1)) print(u"JobStopNotify - %s\n", shortText(job));
    Global& g = global();
    std::lock_guard lock(g.mutex);
    auto it = std::find_if(g.jobs.begin(), g.jobs.end(), [&](const auto& d) { return sameJob(d->job, job); });
    if (it == g.jobs.end()) return;
    const size_t types = (*it)->running.size();
    if (__dsdmDatasetHandle dataset = (*it)->dataset) {
        // Closing flushes; the job's end does not wait for it.
        g.closing.push_back(dataset);
        // If no thread can be started, the dataset is closed right here. The function locks the
        // mutex again, which works only because it is recursive.
        TRY {
            pitThreadBegin(datasetCloseThread, 0, dataset, u"__ecsmDatasetCloseThread");
        } CATCH {
            g.closing.remove(dataset);
            datasetCloseThread(dataset);
        } END
    }
    g.jobs.erase(it);
    // job refers to the record, not to the erased descriptor, so it can still be printed.
    if (verbose(1)) print(u"Descriptor deleted - %s, nStatusEntries=%d\n", shortText(job), types);
}

// Null before ecsmInitialize and after ecsmDeinitialize.
__dsdmDatasetHandle ecsmAlertDatasetGet() { return global().alerts.dataset; }

// Skips jobs without running statuses and the system log; entries counts status types, not single
// statuses.
void __ecsmStatusDump(__piciScreenHandle screen) {
    std::lock_guard lock(global().mutex);
    for (const auto& d : global().jobs)
        if (!d->running.empty())
            piciPrintf(screen, u"%s: maintype='%s', entries=%d\n", shortText(d->job), templateText(d->mainType),
                       d->running.size());
}

// If the second dataset fails to open, the first is closed again and the error passed on. The
// started flag is set last, so no status is routed before its dataset is open.
void ecsmInitialize() {
    Global& g = global();
    g.screen = piciScreenCreate(u"Status Management");
    print(u"Status Management Initializing...\n");
    g.alerts.dataset = datasetOpen(u"Alerts", true);
    TRY {
        g.system.dataset = datasetOpen(u"Status", true);
    } CATCH {
        dsdmDatasetClose(g.alerts.dataset);
        g.alerts.dataset = nullptr;
        THROW_LAST;
    } END
    commandsRegister();
    csModuleEntries._ecsmStatusSet_s = _ecsmStatusSet_s;
    g.started = true;
}

void ecsmDeinitialize() {
    Global& g = global();
    // Cleared first, so that new statuses are dropped while the datasets are closed below.
    g.started = false;
    csModuleEntries._ecsmStatusSet_s = nullptr;
    print(u"Status Management De-Initializing...\n");
    for (;;) {
        size_t n = 0;
        {
            // Held only for the count: a closing thread needs the mutex to take its dataset off
            // the list, so holding it through the delay would block the wait for good.
            std::lock_guard lock(g.mutex);
            n = g.closing.size();
        }
        if (n == 0) break;
        print(u"Waiting for %d datasets to be closed\n", n);
        pitDelay(100);
    }
    std::lock_guard lock(g.mutex);
    // These two are part of the global state and are not erased, so they are emptied for a later
    // ecsmInitialize.
    for (LogDescriptor* fixed : {&g.system, &g.alerts}) {
        fixed->running.clear();
        if (fixed->dataset) dsdmDatasetClose(fixed->dataset);
        fixed->dataset = nullptr;
    }
    for (auto& d : g.jobs)
        if (d->dataset) dsdmDatasetClose(d->dataset);
    g.jobs.clear();
    // Enumerations left open hold handles of their own.
    for (const auto& f : g.finds) {
        // One handle that fails to close does not keep the others open.
        TRY {
            if (f->dataset) dsdmDatasetClose(f->dataset);
        } CATCH {
        } END
    }
    g.finds.clear();
    if (g.screen) piciScreenDestroy(g.screen);
    // printError tests this pointer, so errors after this point print nothing.
    g.screen = nullptr;
}
