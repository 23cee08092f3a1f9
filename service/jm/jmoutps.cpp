// The source half's answer to its target: the transmit pause procedures
// (2030, 2031, 2061, 2135, 2136), which hold or release the task's queued
// transfers, keep XmitPaused and report the task's state to its job. The
// caller names the task as it sees it; the bodies flip the job-role bit.
#include "base/pi/pie.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

void report(KRtmTaskIDStruct& task, uint32_t code) { tmError(&task, code, gseaThreadEASInfoGet()); }

// The resume of both kinds of transfers; TRUE when the task was paused.
BOOLEAN resume(KRtmTaskIDStruct& task) {
    __tmpmPolicySpec spec = tmPolicySpecGet(&task);
    trace(2, u"_jmJournalXmitResume_s: resuming task=%x\n", addr(spec));
    const BOOLEAN paused = at(memoryOf(spec)->Out.XmitPaused).exchange(FALSE);
    fileTaskResume(spec, &task);
    return paused;
}

}  // namespace

BOOLEAN jmJournalLocalPause(KRtmTaskID task) {
    __tmpmPolicySpec spec = tmPolicySpecGet(task);
    if (at(memoryOf(spec)->Out.XmitPaused).exchange(TRUE)) return TRUE;
    trace(2, u"jmJournalLocalPause: pausing task=%x\n", addr(spec));
    fileTaskPause(spec, task);
    return FALSE;
}

void _jmJournalXmitPause_s(KRcsHandle, const KRtmTaskIDStruct* caller) {
    KRtmTaskIDStruct task = flipped(*caller);
    if (!jmJournalLocalPause(&task)) report(task, jmStatusSourcePaused);
}

void _jmJournalXmitPauseReason_s(KRcsHandle, const KRtmTaskIDStruct* caller, uint32_t code,
                                 const __gseaEAInfoStruct* errorInfo) {
    KRtmTaskIDStruct task = flipped(*caller);
    jmJournalLocalPause(&task);
    if (errorInfo) {
        __gseaInfo* info = gseaThreadEASInfoGet();
        *info = *errorInfo;
        gseaBufferSanitize(info);
        if (!gseaBufferWellFormed(info)) gseaInfoClearDammit(info);
    }
    report(task, code);
}

void _jmJournalXmitResume_s(KRcsHandle, const KRtmTaskIDStruct* caller) {
    KRtmTaskIDStruct task = flipped(*caller);
    if (resume(task)) report(task, jmStatusXmitResumed);
}

void _jmJournalXmitResume1_s(KRcsHandle, const KRtmTaskIDStruct* caller, uint8_t stillPaused) {
    KRtmTaskIDStruct task = flipped(*caller);
    if (resume(task))
        report(task, jmStatusXmitResumed);
    else if (!stillPaused)
        report(task, jmJobStateRunning);
}

void _jmJobStateUpdate_s(KRcsHandle, uint32_t code, const KRtmTaskIDStruct* caller) {
    KRtmTaskIDStruct task = flipped(*caller);
    __tmpmPolicySpec spec = tmPolicySpecGet(&task);
    if (at(memoryOf(spec)->Out.XmitPaused).load() && code == jmJobStateRunning) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        trace(2, u"_jmJobStateUpdate_s: BAD STATE task %x paused, state <- running ignored!\n", addr(spec));
        return;
    }
    report(task, code);
}
