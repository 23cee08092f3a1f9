// The job and status entries: the job history and the active jobs, the
// status log of a job or of the server, the jobs a console watches, and
// starting, cancelling and committing jobs.
#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm.h"
#include "service/store/sf/oq/oq.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tifind.h"
#include "service/ti/tijob.h"

namespace {

constexpr uint32_t kJobBatchMax = 10;
constexpr uint32_t kNoStatusLog = 0x90000803;

const KRecJobDescriptorStruct kNoJob{};

// A job identity of all zeros is the server's own: the one the system-log
// entry carries.
const KRecJobDescriptorStruct* jobOrNone(const KRecJobDescriptorStruct* job) {
    if (!job || std::memcmp(job, &kNoJob, sizeof kNoJob) == 0) return nullptr;
    return job;
}
const KRecJobDescriptorStruct& jobOrZero(const KRecJobDescriptorStruct* job) { return job ? *job : kNoJob; }

const tiRecordFind<__ecjcJobEnumHandle, KRecjcJobInfoStruct> kJobFind{
    ecjcJobEnumFirst, ecjcJobEnumNext, ecjcJobEnumNextAttach, ecjcJobEnumDetach, ecjcJobEnumClose};
const tiByteFind<__ecsmFindHandle> kStatusFind{ecsmStatusFindFirst, ecsmStatusFindNext, ecsmStatusFindNextAttach,
                                               ecsmStatusFindDetach, ecsmStatusFindClose};

void KRtiJobEnum_s(KRcsHandle session, uint8_t history, uint32_t* handle, uint32_t count, uint32_t* returned,
                   KRecjcJobInfoStruct* jobs) {
    *returned = 0;
    if (*handle == 0 && count == 0) return;
    if (*handle == 0 && history && count == 1) THROW(tiErrorJobCount);
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeJob;
    // The first batch of the history holds the system-log entry within
    // count - 1 records.
    kind.Limit = [history](uint32_t n, bool first) { return std::min(first && history ? n - 1 : n, kJobBatchMax); };
    const uint32_t room = std::min(count, kJobBatchMax);
    tiEnumOut out(jobs, room * static_cast<uint32_t>(sizeof *jobs), sizeof *jobs);
    *handle = tiEnumerate(record.get(), *handle, kind, count, out, [history](tiEnumOut& o) {
        if (history) __tiSystemLogJobInfoFill(o.slot<KRecjcJobInfoStruct>());
        return tiRecordScanMake(ecjcJobEnumOpen(history ? TRUE : FALSE), kJobFind);
    });
    *returned = out.count();
    record->bJobList = true;
}

void KRtiStatusEnum_s(KRcsHandle session, const KRecJobDescriptorStruct* job, uint32_t* handle, uint32_t,
                      uint32_t size, uint32_t* bytes, uint8_t* buffer) {
    *bytes = 0;
    tiServerRoleCheck(tiRoleNotDRMode);
    if (size != 0 && size < tiStatusRecordRoom) THROW(tiErrorBufferSize);
    if (*handle == 0 && size == 0) return;
    const KRecJobDescriptorStruct* target = jobOrNone(job);
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeStatus;
    kind.RoomMin = tiStatusRecordRoom;
    tiEnumOut out(buffer, size, 0);
    // Any size above 0 asks for as many records as fit.
    *handle = tiEnumerate(record.get(), *handle, kind, size, out, [target](tiEnumOut&) {
        __ecsmFindHandle find = nullptr;
        bool noLog = false;
        TRY {
            find = ecsmStatusFindOpen(target);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            if (code != kNoStatusLog && code != ecsmErrorNoJobLog) THROW_LAST;
            noLog = true;
        } END
        // Thrown once out of the CATCH block (a throw inside one is an
        // assertion of the error layer).
        if (noLog) THROW(tiErrorNoStatusLog);
        return tiByteScanMake(find, kStatusFind, tiStatusRecordRoom);
    });
    *bytes = out.bytes();
}

// Finds the session's watch of the job (under the session's event list,
// the client mutex held), adds one when asked, and drops it once it wants
// nothing.
template <class F>
void watchChange(__tiClientState* record, const KRecJobDescriptorStruct& job, bool add, F change) {
    std::lock_guard clients(__tiGlobal.MutexClientNotify);
    std::lock_guard events(record->MutexListEvents);
    auto& list = record->ListJobs;
    auto w = std::find_if(list.begin(), list.end(),
                          [&](const __tiJobWatch& j) { return std::memcmp(&j.JobID, &job, sizeof job) == 0; });
    if (w == list.end()) {
        if (!add) return;
        __tiJobWatch watch;
        watch.JobID = job;
        w = list.insert(list.end(), watch);
    }
    change(*w, record->ListEvents);
    if (!w->bWantRunning && !w->bWantMain) list.erase(w);
}

void KRtiStatusNotify_s(KRcsHandle session, const KRecJobDescriptorStruct* job, uint8_t on) {
    tiServerRoleCheck(tiRoleNotDRMode);
    const KRecJobDescriptorStruct& id = jobOrZero(job);
    tiSessionRecord record(session);
    watchChange(record.get(), id, on != 0, [&](__tiJobWatch& w, std::list<__tiEventHeader>& events) {
        w.bWantRunning = on != 0;
        if (!on) return;
        // The console gets the job's running statuses as they are now at
        // the next send.
        __tiEventHeader e;
        e.InfoGather = __tiRunningStatusBuild;
        e.Job = id;
        events.push_back(std::move(e));
    });
}

void KRtiJobNotify_s(KRcsHandle session, uint8_t on) {
    tiSessionRecord record(session);
    record->bJobList = on != 0;
}

void KRtiJobParamChange_s(KRcsHandle, const KRecJobDescriptorStruct*, const KRpsJobParamsStruct*) {}

void KRtiStatusGetMain_s(KRcsHandle session, const KRecJobDescriptorStruct* job, uint8_t on,
                         KRecsmStatusInfoStruct* status) {
    tiServerRoleCheck(tiRoleNotDRMode);
    std::memset(status, 0, sizeof *status);
    if (on) {
        uint32_t bytes = 0;
        TRY {
            ecsmRunningGet(jobOrNone(job), TRUE, sizeof *status, &bytes, status);
        } CATCH {
            // The records that fit are the answer.
            if (CATCH_CODE != ecsmErrorBufferSmall || bytes == 0) THROW_LAST;
        } END
    }
    tiSessionRecord record(session);
    watchChange(record.get(), jobOrZero(job), on != 0,
                [&](__tiJobWatch& w, std::list<__tiEventHeader>&) { w.bWantMain = on != 0; });
}

void KRtiJobLookup_s(KRcsHandle, const KRecJobDescriptorStruct* job, KRecjcJobInfoStruct* info) {
    const KRecJobDescriptorStruct* target = jobOrNone(job);
    if (!target) {
        __tiSystemLogJobInfoFill(info);
        return;
    }
    std::memset(info, 0, sizeof *info);
    if (!ecjcJobHistoryLookup(target, info)) THROW(tiErrorNoJobHistory);
}

void KRtiJobCancel_s(KRcsHandle, const KRecJobDescriptorStruct* job) {
    ecjcJobUserCancel(&jobOrZero(job));
}

void KRtiJobCommit_s(KRcsHandle, const KRecJobDescriptorStruct* job) {
    ecjcJobCommit(&jobOrZero(job));
}

void KRtiJobRun_s(KRcsHandle session, const char16_t* name, const KRpsJobParamsStruct* params, const char16_t* source,
                  const char16_t* dest, const KRoqRulesetBufferStruct* rules) {
    const std::u16string user = tiUserName(session);
    const std::u16string jobName(ti::fieldText(name, 260));
    // A rule set from the console is trusted only after the rule layer
    // checked the whole block: its length is what arrived.
    KRoqRuleset ruleset = nullptr;
    if (rules) ruleset = oqRulesetBufferRelocate(rules, rules->nBufferSize + 20);
    tiPrint(1, u"User '%s' running direct job '%s'\n", user, jobName);
    const KRpsJobParamsStruct none{};
    uint32_t code = 0;
    TRY {
        jspmDirectJobStart(source ? source : u"", dest ? dest : u"", jobName.c_str(), params ? params : &none,
                           ruleset);
    } CATCH {
        code = CATCH_CODE;
    } END
    if (ruleset) {
        TRY {
            oqRulesetFree(ruleset, FALSE);
        } CATCH {
            tiErrorPrint(u"KRtiJobRun_s error from oqRulesetFree", CATCH_CODE);
        } END
    }
    if (code) THROW(code);
}

}  // namespace

void __tiSystemLogJobInfoFill(KRecjcJobInfoStruct* info) {
    std::memset(info, 0, sizeof *info);
    char16_t host[129] = {};
    csHostNameGet(host);
    info->jobState = KRecjcJobStateStarting;
    kr::u16copy(info->jobName, std::size(info->jobName), kr::format(u"<System Log - %s>", host));
    kr::u16copy(info->sourceName, std::size(info->sourceName), host);
    info->jobParams.jobtype = KRecjcJanitorType;
}

void __tiJobEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiJobEnum_s, KRtiJobEnum_s, on);
    tiEntrySet(t.KRtiStatusEnum_s, KRtiStatusEnum_s, on);
    tiEntrySet(t.KRtiStatusNotify_s, KRtiStatusNotify_s, on);
    tiEntrySet(t.KRtiJobNotify_s, KRtiJobNotify_s, on);
    tiEntrySet(t.KRtiJobParamChange_s, KRtiJobParamChange_s, on);
    tiEntrySet(t.KRtiStatusGetMain_s, KRtiStatusGetMain_s, on);
    tiEntrySet(t.KRtiJobLookup_s, KRtiJobLookup_s, on);
    tiEntrySet(t.KRtiJobCancel_s, KRtiJobCancel_s, on);
    tiEntrySet(t.KRtiJobRun_s, KRtiJobRun_s, on);
    tiEntrySet(t.KRtiJobCommit_s, KRtiJobCommit_s, on);
}
