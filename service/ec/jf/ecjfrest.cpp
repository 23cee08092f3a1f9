// The rows of the restore (type 7) and registry restore (type 11) job
// types: start, cancel, completion and parameter change of a half. The
// task callbacks, the notices and the wait thread are in ecjfrestwait.cpp;
// errors go through the job error policy (ecjfresterr.cpp).
#include "service/ec/jf/ecjfrest.h"

#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/csprocs.h"
#include "service/cs/csthrottle.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/sm/ecsm.h"

using ecjc::print;
using ecjc::printError;
using ecjc::shortText;
using ecjc::verbose;

namespace ecjfrest {

namespace {

// start uses this one value both as the status it posts and as the main type it sets, so the two
// cannot drift apart.
constexpr uint32_t kStatusRunning = 0x98332B0F;

// These four wrappers give the restore and registry notify calls matching signatures, so a Kind
// can carry either pair and shared code need not ask which job type it serves. The first form
// passes one number ahead of e, the second passes two.
uint32_t notifyOldRest(KRcsHandle h, const KRecJobDescriptorStruct* id, uint32_t n, uint32_t e) {
    return __ecjfrestJobCompleteNotify_c(h, id, n, e);
}
uint32_t notifyNewRest(KRcsHandle h, const KRecJobDescriptorStruct* id, uint32_t d, uint32_t f, uint32_t e) {
    return __ecjfrestJobCompleteNotify2_c(h, id, d, f, e);
}
uint32_t notifyOldRegr(KRcsHandle h, const KRecJobDescriptorStruct* id, uint32_t n, uint32_t e) {
    return __ecjfregrJobCompleteNotify_c(h, id, n, e);
}
uint32_t notifyNewRegr(KRcsHandle h, const KRecJobDescriptorStruct* id, uint32_t d, uint32_t f, uint32_t e) {
    return __ecjfregrJobCompleteNotify2_c(h, id, d, f, e);
}

// The record holds its share of the state through this.
struct Holder {
    std::shared_ptr<State> state;
};

// Deleting the Holder drops only the record's share. The State itself lives on until the last
// shared_ptr to it goes. A null pointer is harmless here, and clearing the field makes state() and
// shared() return null afterwards.
void cleanup(ecjcActiveJobDescriptor r) {
    delete static_cast<Holder*>(r->pPrivateJobState);
    r->pPrivateJobState = nullptr;
}

// n is the capacity of the array, not a text length. It bounds the scan, so what lies behind the
// terminator does not count as a difference.
bool sameIgnoringCase(const char16_t* a, const char16_t* b, size_t n) {
    return kr::u16iequal(std::u16string_view(a, kr::u16nlen(a, n)), std::u16string_view(b, kr::u16nlen(b, n)));
}

}  // namespace

// Both rows are filled by position, so a member added to or moved within Kind must be matched in
// each of them.
const Kind restore = {u"rest", "ecjfrest", u"RestoreFileSuccess", u"Rest exec - ", u"Dest Test job exec",
                      u"rest wait - ", &ecjfrestCallbacks, notifyOldRest, notifyNewRest, true, true, false};
const Kind registry = {u"regr", "ecjfregr", u"RestoreHiveSuccess", u"Regr exec - ", u"Dest test job exec",
                       u"regr wait - ", &ecjfregrCallbacks, notifyOldRegr, notifyNewRegr, true, false, true};

State::State() { hDestCompleteEvent = pismEventOpen(nullptr, FALSE, TRUE); }

// Runs when the last holder lets go, so the events stay open for as long as a thread keeps its
// share. The State owns pTestExec, and the event has to be closed before the struct holding its
// handle is deleted.
State::~State() {
    if (hDestCompleteEvent) pismEventClose(hDestCompleteEvent);
    if (pTestExec) {
        if (pTestExec->hEvent) pismEventClose(pTestExec->hEvent);
        delete pTestExec;
    }
}

// The pointer is borrowed: it is good only while the record keeps this Holder, and a new start or
// the cleanup can end that. It is null before the first start. Code that may outlast the record's
// share should take shared() instead.
State* state(ecjcActiveJobDescriptor r) {
    auto* h = static_cast<Holder*>(r->pPrivateJobState);
    return h ? h->state.get() : nullptr;
}

std::shared_ptr<State> shared(ecjcActiveJobDescriptor r) {
    auto* h = static_cast<Holder*>(r->pPrivateJobState);
    return h ? h->state : nullptr;
}

// Allocates the new Holder before touching the old one, so a failed allocation leaves the record
// with its earlier state and cleanup intact.
State* fresh(ecjcActiveJobDescriptor r) {
    auto made = std::make_unique<Holder>(Holder{std::make_shared<State>()});
    // Must run before pPrivateJobState is overwritten, because the cleanup finds the old Holder
    // through that field.
    if (r->pPrivateJobCleanup) r->pPrivateJobCleanup(r);
    r->pPrivateJobState = made.release();
    r->pPrivateJobCleanup = cleanup;
    return state(r);
}

// Every job type other than registry restore gets the restore row, so the caller must pass only
// records of these two types.
const Kind& kindOf(ecjcActiveJobDescriptor r) {
    return r->jobHistDescriptor.jobParams.jobtype == KRecjcRegistryRestore ? registry : restore;
}

// The source half posts its status and starts the task, while the destination half only prepares
// for it. In test mode both halves go to testExecStart instead. An error is logged and thrown on
// to the caller.
void start(const Kind& k, ecjcActiveJobDescriptor r) {
    print(u"%s: Job Start - %s\n", k.word, shortText(r));
    TRY {
        // A new state at every start: a restart leaves the old one to the
        // threads that still hold it.
        State* s = fresh(r);
        const BOOLEAN testMode = ecjfTestModeGet();
        KRtmTaskIDStruct task = taskOf(r);
        if (r->bSource) {
            ecjc::attachJobName(r);
            ecsmStatusSetNoLookup(r, ecjcStatusJobStarted, TRUE);
            gseaAttachNumber(KRgseaPercentComplete, 0);
            gseaAttachNumber(KRgseaRestoreBytes, 0);
            gseaAttachNumber(KRgseaRestoreBytesTotal, 0);
            ecsmStatusSetNoLookup(r, kStatusRunning, FALSE);
            ecsmMainTypeSet(r, kStatusRunning);
            if (!testMode) {
                tmSourceStart(&task, r, k.callbacks);
                // Set at once rather than left to the common line below: if the bandwidth call
                // throws, the task is already started, and a later cancel must still see the flag
                // to call tmCancel.
                s->bTaskActive = TRUE;
                const KRpsRestoreParamsStruct& p = params(r);
                if (r->hcsPartner) csHandleBandwidthSet(r->hcsPartner, p.netPercent, p.netCapacity);
            } else {
                testExecStart(k, r);
            }
            // A kind without runningAtTaskStart does not get the running state here when a real
            // task is started. The destination half does not set it here either.
            if (testMode || k.runningAtTaskStart) ecjcJobStateSet(r, KRecjcJobStateRunning);
        } else if (!testMode) {
            tmDestinationPrepare(&task, r, k.callbacks);
        } else {
            testExecStart(k, r);
        }
        s->bTaskActive = TRUE;
    } CATCH {
        printError(kr::u16(fn(k, "JobStart failed").c_str()).c_str(), CATCH_CODE);
        THROW_LAST;
    } END
}

// Each stopping step is wrapped by itself, so one that throws does not keep the later ones from
// running. A record without a state, such as one canceled before its first start, skips the thread
// and task steps but still ends as canceled.
void cancel(const Kind& k, ecjcActiveJobDescriptor r) {
    print(u"%s: JobCancel - %s\n", k.word, shortText(r));
    const std::u16string F = kr::u16(k.fn);
    TRY {
        ecjcJobStateSet(r, KRecjcJobStateCanceling);
        State* s = state(r);
        if (s && r->bSource && s->bWaitStarted) {
            if (verbose(1)) print(u"%s: SetEvent Exit (because of cancel) - %s\n", k.word, shortText(r));
            // The flag goes first, so that a wait thread woken by the event finds it already set.
            s->bExit = TRUE;
            ecjc::eat((F + u"JobCancel Call to set wait thread exit event threw...Continue anyway").c_str(),
                      [&] { pismEventSet(s->hDestCompleteEvent); });
        }
        if (s && s->pTestExec) {
            // With a test exec present, only its thread is told to end; tmCancel and the bandwidth
            // reset belong to the other branch.
            s->bTestEnd = TRUE;
            ecjc::eat((u"\t" + F + u"JobCancel Call to set testexec thread exit event threw...Continue anyway").c_str(),
                      [&] { pismEventSet(s->pTestExec->hEvent); });
        } else {
            // complete and an earlier cancel both clear bTaskActive, so a task that is already
            // over is not canceled again.
            if (s && s->bTaskActive) {
                KRtmTaskIDStruct task = taskOf(r);
                ecjc::eat((F + u"JobCancel Call to tmcancel threw...Continue anyway").c_str(), [&] { tmCancel(&task); });
            }
            // Undoes the bandwidth setting made by start or parameterChange. It does not depend on
            // the state, only on there being a partner handle.
            if (r->bSource && r->hcsPartner)
                ecjc::eat((F + u"JobCancel Call to csHandleBandwidthClear threw...Continue anyway").c_str(),
                          [&] { csHandleBandwidthReset(r->hcsPartner); });
        }
        if (s) s->bTaskActive = FALSE;
        if (r->bSource)
            ecjc::eat((F + u"JobCancel Call to ecsmStatusSetNoLookup threw...Continue anyway").c_str(), [&] {
                ecjc::attachJobName(r);
                ecsmStatusSetNoLookup(r, ecjcStatusJobCanceled, TRUE);
            });
        ecjcJobStateSet(r, KRecjcJobStateCanceled);
    } CATCH {
        printError((F + u"JobCancel failed").c_str(), CATCH_CODE);
        THROW_LAST;
    } END
    print(u"%sJobCancel: Job has been canceled - %s\n", F, shortText(r));
    // Kept last, after the print that still reads the record. It is not reached when the block
    // above rethrows.
    ecjcJobIsGone(r);
}

void complete(const Kind& k, ecjcActiveJobDescriptor r) {
    print(u"%s: JobComplete - %s \n", k.word, shortText(r));
    TRY {
        if (State* s = state(r)) {
            // Cleared first, so a cancel arriving after completion does not call tmCancel for a
            // finished task.
            s->bTaskActive = FALSE;
            if (ecjfTestModeGet() && s->pTestExec)
                ecjc::eat(u"\tecjfrestJobComplete Call to set testexec thread exit event threw...Continue anyway", [&] {
                    // bComplete tells the test thread that the job completed, whereas cancel sets
                    // bTestEnd. As there, the flag is written before the event that wakes the
                    // thread.
                    s->pTestExec->bComplete = TRUE;
                    pismEventSet(s->pTestExec->hEvent);
                });
        }
    } CATCH {
        printError(kr::u16(fn(k, "JobComplete").c_str()).c_str(), CATCH_CODE);
        THROW_LAST;
    } END
    ecjcJobStateSet(r, KRecjcJobStateCompleted);
    print(u"%s: Job has completed - %s\n", k.word, shortText(r));
    ecjcJobIsGone(r);
}

// Returns TRUE when a change needs a restart. The destination half, or a call without previous
// parameters, gets FALSE and changes nothing.
BOOLEAN parameterChange(const Kind& k, ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    const std::u16string F = kr::u16(k.fn);
    print(u"Entering %sJobParameterChange - %s\n", F, shortText(r));
    BOOLEAN restart = FALSE;
    if (r->bSource && previous) {
        const KRpsRestoreParamsStruct& now = params(r);
        // Registry jobs are read through U.restore as well, so the fields compared here must lie
        // at the same place in both parameter structs.
        const KRpsRestoreParamsStruct& was = previous->U.restore;
        // Taking the lengths from the struct keeps the compare bounds right if the arrays are
        // resized.
        constexpr size_t kPath = std::size(KRpsRestoreParamsStruct{}.RedirectionPath);
        constexpr size_t kServer = std::size(KRpsRestoreParamsStruct{}.OriginalServer);
        // Path and server differ only if more than case changed: C:\Data against c:\data asks for
        // no restart. RegFlags is looked at only for a kind with regFlags set.
        restart = now.ViewTime != was.ViewTime || now.Flags != was.Flags ||
                          !sameIgnoringCase(now.RedirectionPath, was.RedirectionPath, kPath) ||
                          !sameIgnoringCase(now.OriginalServer, was.OriginalServer, kServer) ||
                          (k.regFlags && r->jobHistDescriptor.jobParams.U.regRestore.RegFlags !=
                                             previous->U.regRestore.RegFlags)
                      ? TRUE
                      : FALSE;
        // Bandwidth is applied to the open partner handle and does not count towards a restart. If
        // netPercent goes from 50 to 80 and all else is equal, the handle is updated and the
        // result stays FALSE.
        if ((now.netPercent != was.netPercent || now.netCapacity != was.netCapacity) && r->hcsPartner)
            csHandleBandwidthSet(r->hcsPartner, now.netPercent, now.netCapacity);
    }
    print(u"Leaving %sJobParameterChange - %s\n", F, shortText(r));
    return restart;
}

}  // namespace ecjfrest

// The State keeps ownership, so the caller must not delete the result. Null means either no state
// yet or no test exec.
ecjfTestExecInfo* ecjfrestTestExecGet(ecjcActiveJobDescriptor r) {
    ecjfrest::State* s = ecjfrest::state(r);
    return s ? s->pTestExec : nullptr;
}

// ---- The two rows ------------------------------------------------------------------------

#define ECJF_RESTORE_ROW(p, kind, checkName)                                                         \
    BOOLEAN p##JobCheckParams(KRpsJobParamsStruct*, KRoqRuleset) {                                  \
        if (verbose(2)) {                                                                            \
            print(u"Entering " checkName u"\n");                                                     \
            print(u"Leaving " checkName u"....Noop\n");                                              \
        }                                                                                            \
        return TRUE;                                                                                 \
    }                                                                                                \
    void p##JobStart(ecjcActiveJobDescriptor r) { ecjfrest::start(kind, r); }                       \
    BOOLEAN p##JobCheckExpire(ecjcActiveJobDescriptor) { return FALSE; }                            \
    void p##JobExpire(ecjcActiveJobDescriptor r) {                                                  \
        print(u"%s: JobExpire Should not be called!!! - %s\n", kind.word, shortText(r));             \
        pitBreakpoint(pitBreakpointStackTrace);                                                      \
    }                                                                                                \
    void p##JobCancel(ecjcActiveJobDescriptor r) { ecjfrest::cancel(kind, r); }                     \
    BOOLEAN p##JobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {       \
        return ecjfrest::parameterChange(kind, r, previous);                                         \
    }                                                                                                \
    void p##JobComplete(ecjcActiveJobDescriptor r) { ecjfrest::complete(kind, r); }

// The first argument is pasted in front of each function name, giving ecjfrestJobStart and so on.
// The last must be a u"" literal, since it is joined to its neighbours at compile time. The
// parameter check accepts everything, and the expire check always answers FALSE, which is why the
// expire function breaks into the debugger if it is ever called.
ECJF_RESTORE_ROW(ecjfrest, ecjfrest::restore, u"ecjfrestJobCheckParams")
ECJF_RESTORE_ROW(ecjfregr, ecjfrest::registry, u"ecjfregrJobCheckParams")
