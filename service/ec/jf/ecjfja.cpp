// The janitor job type (row 5): the daily housekeeping of a server, the
// job of the built-in policy "Janitor". One worker runs six clean-up steps
// in a fixed order; an expiry never stops it, a cancel is looked at between
// steps and while the catalog compaction runs.
#include <atomic>
#include <memory>

#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/dc/dc.h"
#include "service/ec/am/ecam.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/jf/ecjfthread.h"
#include "service/ec/sm/ecsm.h"
#include "service/ps/ps.h"
#include "service/vm/vm.h"

using ecjc::print;
using ecjc::shortText;

namespace {

// Tests: the compaction thread is refused its start, as pitThreadBegin
// refuses one (0x9000080C), and the pause after each step is shorter.
std::atomic<bool> compactionRefused{false};
constexpr uint32_t kThreadRefused = 0x9000080C;
constexpr uint32_t kStepPauseMs = 1000;
std::atomic<uint32_t> stepPauseMs{kStepPauseMs};

constexpr uint32_t kRunning = 0x9824211D;

// The text is attached before the status that carries it. With `main` the same code also becomes
// the job's main type; only the first stage of a run asks for that.
void stage(ecjcActiveJobDescriptor r, const char16_t* text, bool main = false) {
    gseaAttachText(KRgseaStageString, text);
    ecsmStatusSetNoLookup(r, kRunning, FALSE);
    if (main) ecsmMainTypeSet(r, kRunning);
}

// What the compaction thread shares with the worker; the last holder
// closes the event.
struct Compaction {
    // The job descriptor is copied, not pointed to, because the compaction thread holds no
    // reference on the record and must not depend on it.
    explicit Compaction(const KRecJobDescriptorStruct& j) : done(pismEventOpen(nullptr, FALSE, TRUE)), job(j) {}
    ~Compaction() { pismEventClose(done); }
    Compaction(const Compaction&) = delete;
    Compaction& operator=(const Compaction&) = delete;
    __pismEvent done;
    KRecJobDescriptorStruct job;
};

// Takes its own share of the block and then frees the heap carrier that brought it here. The event
// is set after a failure as well as after success, since the worker waits for it in both cases.
void compactThread(void* raw) {
    const std::shared_ptr<Compaction> c = *static_cast<std::shared_ptr<Compaction>*>(raw);
    delete static_cast<std::shared_ptr<Compaction>*>(raw);
    TRY {
        vmcuCatalogCompact(&c->job);
    } CATCH {
        print(u"ja: Error thrown from vmcuCatalogCompact");
    } END
    pismEventSet(c->done);
}

// The catalog compaction on a thread of its own, waited for or canceled.
// A thread that cannot start is recorded, and the job goes on to its end
// instead of waiting for an event nobody will set.
void compact(ecjcActiveJobDescriptor r, ecjfthread::Block& b) {
    // Two shares exist from here: the worker's own and the one in the heap carrier for the thread.
    // The carrier belongs to the thread once it has started; when the start fails it is deleted
    // here.
    auto c = std::make_shared<Compaction>(r->jobHistDescriptor.jobDesc);
    auto* arg = new std::shared_ptr<Compaction>(c);
    bool started = false;
    TRY {
        if (compactionRefused) THROW(kThreadRefused);
        pitThreadBegin(compactThread, 0, arg, u"Catalog compaction");
        started = true;
    } CATCH {
        delete arg;
        const uint32_t code = CATCH_CODE;
        ecjc::printError(kr::format(u"ja: Can't spawn thread for catalog compaction - %s", shortText(r)).c_str(), code);
        ecjc::eat(u"ja: compaction status", [&] { ecsmStatusSetNoLookup(r, code, FALSE); });
    } END
    if (started && pismEventWait(pismEventWaitForOne, 2, c->done, b.cancelEvent) != 0) {
        // Reached when the wait returned anything but 0, the index of c->done, as it does for a
        // cancel. An error from the cancel request is swallowed, because the wait below is needed
        // either way.
        ecjc::eat(u"ja: vmcuCatalogCompactCancel", [&] { vmcuCatalogCompactCancel(&c->job); });
        // Waits for the thread alone, with no cancel event to cut it short, so that the job does
        // not end while its compaction is still running.
        pismEventWait(pismEventWaitForOne, 1, c->done);
    }
}

// The worker's body: started status, Running, five scans, then the compaction. An error thrown by
// a scan skips the remaining steps and leaves the state at Aborting, while a compaction that fails
// on its own thread is only traced there and does not abort the job.
void work(ecjcActiveJobDescriptor r, ecjfthread::Block& b) {
    print(u"ja: Entering __ecjfjaJanitorThread - %s\n", shortText(r));
    const KRecJobDescriptorStruct* job = &r->jobHistDescriptor.jobDesc;
    // Read once per run, after ecjfjaJobStart has settled the value, so the status and alert scans
    // work with the same number of days.
    const uint32_t days = r->jobHistDescriptor.jobParams.U.janitor.DaysToKeepStatus;
    TRY {
        ecjfthread::startedStatus(r);
        stage(r, u"start", true);
        ecjfthread::stateSet(r, KRecjcJobStateRunning);
        struct Step {
            const char16_t* text;
            // One signature for all steps lets the loop treat them alike; those that do not go by
            // age ignore `days`.
            void (*run)(const KRecJobDescriptorStruct* job, uint32_t days);
        };
        static const Step steps[] = {
            {u"Scanning Policy data", [](const KRecJobDescriptorStruct* j, uint32_t) { psJanitor(j); }},
            {u"Scanning historical job data", [](const KRecJobDescriptorStruct* j, uint32_t d) { ecjcJanitor(j, d); }},
            {u"Scanning status", [](const KRecJobDescriptorStruct* j, uint32_t d) { ecsmJanitor(j, d); }},
            {u"Scanning alerts", [](const KRecJobDescriptorStruct* j, uint32_t d) { ecamJanitor(j, d); }},
            {u"Scanning cache", [](const KRecJobDescriptorStruct* j, uint32_t) { dcCacheVerify(j); }},
        };
        bool canceled = false;
        for (const Step& s : steps) {
            // Asked with a wait of 0 before each step, so a cancel takes effect between steps and
            // a scan already begun runs to its end.
            if (ecjfthread::wait(b, 0, false) == ecjfthread::Signal::Cancel) {
                canceled = true;
                break;
            }
            stage(r, s.text);
            s.run(job, days);
            // A plain delay that a cancel does not interrupt; one that comes during the pause is
            // noticed at the next check, up to 1000 ms later with the default.
            pitDelay(stepPauseMs);
        }
        if (!canceled && ecjfthread::wait(b, 0, false) == ecjfthread::Signal::Cancel) canceled = true;
        if (!canceled) {
            stage(r, u"Catalog compaction");
            compact(r, b);
        }
        if (canceled || ecjfthread::wait(b, 0, false) == ecjfthread::Signal::Cancel)
            ecjfthread::stateSet(r, KRecjcJobStateCanceling);
    } CATCH {
        print(u"ja: Thread caught error, terminating");
        ecjc::eat(u"__ecjfjaJanitorThread", [&] { ecjfthread::stateSet(r, KRecjcJobStateAborting); });
    } END
}

void ended(ecjcActiveJobDescriptor r) { print(u"ja: Leaving __ecjfjaJanitorThread - %s\n", shortText(r)); }

// Filled by position, so the texts and the two functions must stay in the order in which
// ecjfthread::Kind declares them.
const ecjfthread::Kind kind{
    u"ecjfjaJanitorThread",
    u"Attempting to restart janitor job - %s, but must wait for previous thread to finish\n",
    u"Restart of janitor job - %s, may proceed, previous thread finished\n",
    "ecjfjaJobStart prep for thread",
    "ecjfjaJobStart err",
    "__ecjfjaJanitorThread exit",
    u"ja: job completed - %s\n",
    u"ja: job canceled - %s\n",
    u"ja: job canceled for restart - %s\n",
    nullptr,
    u"ja: job aborted - %s\n",
    work,
    ended,
};

}  // namespace

// Both settings are process-wide and stay until the next call. They are read when needed, not at
// job start, so they also affect a janitor that is already running.
void ecjfjaTestSet(bool refuseCompaction, uint32_t stepPause) {
    compactionRefused = refuseCompaction;
    stepPauseMs = stepPause;
}

BOOLEAN ecjfjaJobCheckParams(KRpsJobParamsStruct* params, KRoqRuleset) {
    // A wrong job type stops at the breakpoint but is not refused; the answer is TRUE in any case.
    if (params->jobtype != KRecjcJanitorType) pitBreakpoint(pitBreakpointStackTrace);
    return TRUE;
}

// The previous run's thread must be over before the parameters are changed and a new block is
// launched, as that thread uses the same record.
void ecjfjaJobStart(ecjcActiveJobDescriptor r) {
    print(u"ja: JobStart - %s\n", shortText(r));
    ecjfthread::restartWait(r, kind);
    KRpsBasuraParamsStruct& p = r->jobHistDescriptor.jobParams.U.janitor;
    // Written back into the record through the reference, where the worker reads it. The policy's
    // value is passed as the default: with 30 in the policy, a profile entry of 14 gives 14, and
    // no entry leaves 30.
    p.DaysToKeepStatus =
        static_cast<uint32_t>(piiProfileIntGet(u"Janitor", u"DaysToKeepStatus", static_cast<int32_t>(p.DaysToKeepStatus)));
    auto* b = new ecjfthread::Block(kind, false);
    print(u"ja: starting janitor thread - %s\n", shortText(r));
    ecjfthread::launch(r, b);
}

void ecjfjaJobExpire(ecjcActiveJobDescriptor r) { print(u"ja: JobExpire (ignored) - %s\n", shortText(r)); }

// Only raises the signal and returns. The worker notices it between steps or while it waits for
// the compaction, and sets Canceling itself.
void ecjfjaJobCancel(ecjcActiveJobDescriptor r) {
    ecjfthread::cancelSet(r);
    print(u"ja: JobCancel - %s\n", shortText(r));
}

// Only the source half asks for a restart, and there `previous` must not be null. The destination
// half answers FALSE without reading it.
BOOLEAN ecjfjaJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    print(u"ja: JobParameterChange - %s \n", shortText(r));
    return r->bSource &&
                   r->jobHistDescriptor.jobParams.U.janitor.DaysToKeepStatus != previous->U.janitor.DaysToKeepStatus
               ? TRUE
               : FALSE;
}

// Pause and resume only trace; the worker carries on unchanged.
void ecjfjaJobPause(ecjcActiveJobDescriptor) { print(u"ecjfjaJobPause: not implemented\n"); }
void ecjfjaJobResume(ecjcActiveJobDescriptor) { print(u"ecjfjaJobResume: not implemented\n"); }
