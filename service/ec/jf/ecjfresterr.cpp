// The restore and registry restore members of the job error policy: what
// their tasks report is an Abort unless it is a lost connection or one of
// the codes a restore goes on after; those count restored objects and
// objects in error, which travel to the source in the completion notice.
#include "service/ec/jf/ecjferr.h"
#include "service/ec/jf/ecjfrest.h"
#include "service/cs/cscall.h"
#include "service/ec/sm/ecsm.h"

namespace {

// Supplies ecjfErrorPolicy with one member table per job type; both run the same code and differ
// in a registry flag and a few texts. classify sorts a reported code into connection loss,
// continue or abort, and onContinue applies a continuable one to the half's State: it raises a
// counter, records a status or switches the main status type. The counters live in the State,
// where the task's completion later reads them for the notice. A code listed as continuable but
// matched by no branch of onContinue leaves no trace there.
constexpr uint32_t kFileRestored = 0x90271966;
constexpr uint32_t kDirRestored = 0x90271967;
constexpr uint32_t kHiveRestored = 0x90271968;
constexpr uint32_t kMainRestore = 0x98332B0F;
constexpr uint32_t kMainRestoreErrors = 0x98332B10;
constexpr uint32_t kToErrorsMain = 0x90332B1C;
constexpr uint32_t kToRestoreMain = 0x90332B1D;
constexpr uint32_t kFlagEachObject = 0x40;

bool inRange(uint32_t code, uint32_t first, uint32_t last) { return code >= first && code <= last; }

// Objects that could not be restored: counted and recorded.
bool inError(uint32_t code) {
    // The ranges include both ends: 0x90271959 still counts as an object in error, while
    // 0x9027195A, one past it, does not and is only recorded by onContinue.
    return code == 0x102F250B || inRange(code, 0x90271956, 0x90271959) || code == 0x9027195F || code == 0x90271960 ||
           code == 0x90271962 || inRange(code, 0x902F2502, 0x902F2508) || code == 0x90332B0C ||
           inRange(code, 0x90332B17, 0x90332B19);
}

// The set T of a restore; T' of a registry restore is T without a
// restored file and with a restored hive.
bool continuable(uint32_t code, bool registry) {
    // Each of these two codes belongs to one job type. 0x90271966 from a registry restore gives
    // false here, so classify turns it into an Abort, as it does 0x90271968 from a plain restore.
    if (code == kFileRestored) return !registry;
    if (code == kHiveRestored) return registry;
    // Asking inError here keeps each counted error continuable, so a code added there needs no
    // second entry in this list.
    return inError(code) || code == 0x9024212A || code == 0x9024212E || code == 0x90261B04 ||
           inRange(code, 0x9027195A, 0x9027195B) || code == 0x90271963 || code == kDirRestored ||
           code == 0x902F2509 || code == 0x902F250C || code == kToErrorsMain || code == kToRestoreMain ||
           code == 0x98332B1E;
}

ecjfErrorKind classify(uint32_t code, bool registry) {
    // Tested before the continuable list, so a communication failure is a connection loss even if
    // its code were listed there too.
    if (csErrorIsCommFailure(code) || code == 0x9024212D || code == 0x90242131) return ecjfErrorKind::ConnectionLoss;
    if (continuable(code, registry)) return ecjfErrorKind::Continue;
    return ecjfErrorKind::Abort;
}
// The second argument is ignored: the kind depends on the code and the job type alone.
ecjfErrorKind restClassify(uint32_t code, BOOLEAN) { return classify(code, false); }
ecjfErrorKind regrClassify(uint32_t code, BOOLEAN) { return classify(code, true); }

bool waits(ecjfErrorKind kind) { return kind != ecjfErrorKind::ConnectionLoss; }

// The pointer reaches into the State, so it is good only as long as that State lives; a restart
// gives the record another one. Null before the half's first start.
std::atomic<uint8_t>* inErrorOf(ecjcActiveJobDescriptor r) {
    ecjfrest::State* s = ecjfrest::state(r);
    return s ? &s->bInError : nullptr;
}

void record(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info) {
    // The caller's info is copied into the thread's own area before the status is set; with a null
    // info that area stays as it is. A failure to record is dropped here, so it cannot turn a
    // continuable error into a failed callback.
    TRY {
        if (info) *gseaThreadEASInfoGet() = *info;
        ecsmStatusSetNoLookup(r, code, FALSE);
    } CATCH {
    } END
}

void onContinue(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info, bool registry) {
    ecjfrest::State* s = ecjfrest::state(r);
    const bool eachObject = (ecjfrest::params(r).Flags & kFlagEachObject) != 0;
    if (inError(code)) {
        // Counted before recording, so the count holds even when the status cannot be recorded.
        ++s->RestoreObjectsInError;
        record(r, code, info);
    } else if (code == 0x9027195A || (registry && code == 0x9027195B)) {
        record(r, code, info);
    } else if (code == kDirRestored || code == (registry ? kHiveRestored : kFileRestored)) {
        // The conditional yields the atomic itself, so the increment reaches the State. A restored
        // hive, 0x90271968, raises RestoreFileSuccess; without bit 0x40 in Flags nothing more
        // happens.
        ++(code == kDirRestored ? s->RestoreDirSuccess : s->RestoreFileSuccess);
        if (eachObject) record(r, code, info);
    } else if (code == kToErrorsMain || code == kToRestoreMain) {
        ecjc::eat(u"", [&] { ecsmMainTypeSet(r, code == kToErrorsMain ? kMainRestoreErrors : kMainRestore); });
    }
}
void restContinue(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info) { onContinue(r, code, info, false); }
void regrContinue(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info) { onContinue(r, code, info, true); }

const ecjfErrorTexts restTexts = {
    "ecjfrestError",
    u"restError no AJD found - %s",
    u"restError - %s - Type='%s'",
    u"restError: Job in process of terminating. Ignoring error - %s\n",
    "restError Error after job completing",
    "restError ConnectionLoss within start/restart",
    nullptr,
    nullptr,
    u"restError: Waited too long - aborting job - %s\n",
    u"restError: Job already restarting or not yet started.  Waiting to report error - %s\n",
    "ecjfrestError Before delay",
    "ecjfrestError InError",
    "ecjfrestError Continuable",
    "ecjfrestError ConnectionLoss",
    u"rest: ErrAbort - %s\n",
    u"restErrAbort THROW - %s",
    "__ecjfrestErrAbort",
    nullptr,
    nullptr,
    nullptr,
    u"ecjfrestError",
};

// The registry restore shares the restore's texts but for its own few.
const ecjfErrorTexts regrTexts = [] {
    // restTexts stands earlier in this file and so is initialized before this copy is made. Texts
    // not replaced below keep the restore's wording, so a registry restore also logs "restError:
    // ..." lines.
    ecjfErrorTexts t = restTexts;
    t.withinConnectionLoss = "regrError ConnectionLoss within start/restart";
    t.continuable = "ecjfregrError Continuable";
    t.connectionLoss = "ecjfregrError ConnectionLoss";
    t.abortStart = u"regr: ErrAbort - %s\n";
    t.abortFailed = u"regrErrAbort THROW - %s";
    t.abortThread = "__ecjfregrErrAbort";
    t.invalidateCaller = u"ecjfregrError";
    return t;
}();

void restAbort(ecjcActiveJobDescriptor r) { ecjferr::abortThread(r, restTexts, true); }
void regrAbort(ecjcActiveJobDescriptor r) { ecjferr::abortThread(r, regrTexts, true); }

// The entries are matched by position, so their order must follow the fields of ecjfErrorMember.
const ecjfErrorMember restMember = {&restTexts, restClassify, waits, inErrorOf, restContinue, true, restAbort, nullptr,
                                     nullptr};
const ecjfErrorMember regrMember = {&regrTexts, regrClassify, waits, inErrorOf, regrContinue, true, regrAbort, nullptr,
                                     nullptr};

}  // namespace

void ecjfrestError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo) {
    ecjfErrorPolicy(restMember, task, code, errorInfo);
}

void ecjfregrError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo) {
    ecjfErrorPolicy(regrMember, task, code, errorInfo);
}
