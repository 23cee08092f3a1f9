// The test job type (row 6): moves no data; it runs for nSecs seconds,
// records its remaining time every second, and can be made to record a
// status every second (Flags bit 0) and raise its alert once half-way
// (bit 1), to exercise job control, job services, statuses and alerts.
#include <cstdio>
#include <ctime>

#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/jf/ecjfthread.h"
#include "service/ec/sm/ecsm.h"

using ecjc::print;
using ecjc::shortText;

namespace {

constexpr uint32_t kRunning = 0x982E2402;
constexpr uint32_t kTestStatus = 0x9024210B;

// The count is cast to unsigned, so callers must not pass a negative value; work clamps it to 0
// first.
void running(ecjcActiveJobDescriptor r, int64_t secondsLeft, bool main = false) {
    ecjfthread::runningStatus(r, kRunning, KRgseaTimeInSeconds, static_cast<uint64_t>(secondsLeft), main);
}

// The job name and text are attached before the status is set, because setting a status takes the
// fields attached on the calling thread and then clears them.
void testStatus(ecjcActiveJobDescriptor r, const char16_t* text, bool alert) {
    ecjc::attachJobName(r);
    gseaAttachText(KRgseaStatusTest, text);
    ecsmStatusSetNoLookup(r, kTestStatus, alert ? TRUE : FALSE);
}

// Body of the worker thread. A cancel or expiry leaves the loop with Canceling or Expiring set,
// running out leaves the state at Running, and an exception sets Aborting.
void work(ecjcActiveJobDescriptor r, ecjfthread::Block& b) {
    const std::u16string me = shortText(r);
    print(u"Entering __ecjftstTestThread (ecjftst.c) - %s\n", me);
    const KRpsTestParamsStruct& p = r->jobHistDescriptor.jobParams.U.test;
    // Held as signed 64-bit so that n - elapsed can drop below zero, rather than wrap, when a pass
    // comes late.
    const int64_t n = p.nSecs;
    time_t t0 = time(nullptr);
    TRY {
        running(r, n, true);
        ecjfthread::stateSet(r, KRecjcJobStateRunning);
        ecjfthread::startedStatus(r);
        uint32_t counter = 0;
        bool halfWay = false;
        for (;;) {
            // The wait paces the loop, and its signal is looked at before the clock, so a cancel
            // seen on the last pass wins over running out.
            const ecjfthread::Signal s = ecjfthread::wait(b, 1000);
            if (s == ecjfthread::Signal::Expire) {
                ecjfthread::stateSet(r, KRecjcJobStateExpiring);
                break;
            }
            if (s == ecjfthread::Signal::Cancel) {
                ecjfthread::stateSet(r, KRecjcJobStateCanceling);
                break;
            }
            time_t now = time(nullptr);
            // Without this, elapsed would be negative and the time left would exceed n. The count
            // starts again from the new time, so the job may run longer than n seconds in all.
            if (now < t0) t0 = now;  // the clock went back
            const int64_t elapsed = now - t0;
            running(r, n - elapsed > 0 ? n - elapsed : 0);
            if (p.Flags & 1) {
                testStatus(r, kr::format(u"%d", ++counter).c_str(), false);
            }
            // Integer division: with n = 5 the alert is due from 2 seconds on, with n = 1 on the
            // first pass. The test is >= because a late pass can skip a second, and halfWay keeps
            // the alert to one.
            if ((p.Flags & 2) && !halfWay && elapsed >= n / 2) {
                halfWay = true;
                testStatus(r, u"Alert", true);
            }
            // Tested at the end of the pass, so even nSecs = 0 waits once and records its statuses
            // once.
            if (t0 + n <= now) break;
        }
    } CATCH {
        ecjc::eat(u"__ecjftstTestThread", [&] { ecjfthread::stateSet(r, KRecjcJobStateAborting); });
    } END
}

void ended(ecjcActiveJobDescriptor r) { running(r, 0); }

// Filled by position, so the texts, lock labels and the two functions must stay in the order of
// the fields of Kind.
const ecjfthread::Kind kind{
    u"ecjftstTestThread",
    u"Attempting to restart test job - %s, but must wait for previous thread to finish\n",
    u"Restart of test job - %s, may proceed, previous thread finished\n",
    "ecjftstJobStart",
    "ecjftstJobStart err",
    "__ecjftstTestThread done",
    u"Test Job completed normally - %s\n",
    u"Test Job - canceled - %s\n",
    u"Test Job - canceled for restart - %s\n",
    u"Test Job - expired - %s\n",
    u"Test Job aborted - %s\n",
    work,
    ended,
};

}  // namespace

// Puts no limit on Flags or nSecs; a wrong job type hits the breakpoint but is still answered with
// TRUE.
BOOLEAN ecjftstJobCheckParams(KRpsJobParamsStruct* params, KRoqRuleset) {
    if (params->jobtype != KRecjcTestType) pitBreakpoint(pitBreakpointStackTrace);
    return TRUE;
}

void ecjftstJobStart(ecjcActiveJobDescriptor r) {
    const std::u16string me = shortText(r);
    print(u"Entering ecjftstStartJob (ecjftst.c) - %s\n", me);
    // Must come before the launch, so that two workers never run on one record.
    ecjfthread::restartWait(r, kind);
    auto* b = new ecjfthread::Block(kind, true);
    print(u"ecjftstJobStart - job ID = %s starting thread. (ecjftst.c)\n", me);
    ecjfthread::launch(r, b);
    print(u"Leaving ecjftstStartJob (ecjftst.c) - %s\n", me);
}

// Only signals: the worker sees the expiry at its next wait and changes the state itself.
void ecjftstJobExpire(ecjcActiveJobDescriptor r) {
    ecjfthread::expireSet(r);
    print(u"ecjftstJobExpire\n");
}

void ecjftstJobCancel(ecjcActiveJobDescriptor r) {
    ecjfthread::cancelSet(r);
    print(u"ecjftstJobCancel  - canceling job %s (ecjftst.c)\n", shortText(r));
}

// TRUE asks for a restart. Only the source half compares; the destination half answers FALSE
// whatever changed.
BOOLEAN ecjftstJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    print(u"Entering ecjftstJobParameterChange - %s \n", shortText(r));
    BOOLEAN restart = FALSE;
    if (r->bSource) {
        const KRpsTestParamsStruct& now = r->jobHistDescriptor.jobParams.U.test;
        const KRpsTestParamsStruct& was = previous->U.test;
        // The Param32 values count as a change too, although work reads just Flags and nSecs.
        restart = now.Flags != was.Flags || now.nSecs != was.nSecs || now.Param32[0] != was.Param32[0] ||
                          now.Param32[1] != was.Param32[1] || now.Param32[2] != was.Param32[2]
                      ? TRUE
                      : FALSE;
    }
    print(u"Leaving ecjftstJobParameterChange - %s \n", shortText(r));
    return restart;
}

// Pause and resume only print; the worker keeps counting down.
void ecjftstJobPause(ecjcActiveJobDescriptor) { print(u"ecjftstJobPause: not implemented\n"); }
void ecjftstJobResume(ecjcActiveJobDescriptor) { print(u"ecjftstJobResume: not implemented\n"); }
