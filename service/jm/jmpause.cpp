// Pauses of the target that act on the sources: the journal disk above its
// high-water mark holds every destination task's source until the disk is
// below its low-water mark again. Calls to a source never stop the walk.
#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/im/imseam.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

BOOLEAN jmi::__jmTaskVisiblyPaused(_jmInboundMemory* m) {
    return at(_jmGlobals.ScriptJobPauseRequested).load() || m->GroupedRestorePaused ||
                   at(_jmGlobals.AboveHighWaterMark).load()
               ? TRUE
               : FALSE;
}

void jmDiskSpacePause() {
    const __gseaInfo reason = *gseaThreadEASInfoGet();
    TRY {
        destinationsWalk([&](__tmpmPolicySpec spec) {
            KRtmTaskIDStruct task = spec->TaskParams.TaskID;
            sourceCall(u"jmDiskSpacePause: unexpected error (continuing)", [&] {
                trace(1, u"jmDiskSpacePause: Pausing task %x due to low disk space ...\n", addr(spec));
                memoryOf(spec)->In.DiskSpacePauseReported = TRUE;
                halfCall(spec, _jmJournalXmitPauseReason_s, _jmJournalXmitPauseReason_c, &task, jmStatusSourcePaused,
                         &reason);
                *gseaThreadEASInfoGet() = reason;
                tmError(&task, jmStatusDiskPaused, gseaThreadEASInfoGet());
            });
        });
    } CATCH {
        eat(u"jmDiskSpacePause", CATCH_CODE);
        THROW_LAST;
    } END
}

void jmDiskSpaceResume() {
    TRY {
        destinationsWalk([](__tmpmPolicySpec spec) {
            _jmInboundMemory& m = memoryOf(spec)->In;
            KRtmTaskIDStruct task = spec->TaskParams.TaskID;
            jmInboundPlayMe(spec);
            if (spec->StoreTag == __jmPauseTypeNTStore && at(_jmGlobals.ScriptJobPauseRequested).load()) {
                trace(1, u"jmDiskSpaceResume: leaving task %x suspended as paused for %s\n", addr(spec), u"script job");
                return;
            }
            if (at(m.PlayError).load()) {
                trace(1, u"jmDiskSpaceResume: task %x in error state - not resuming\n", addr(spec));
                return;
            }
            trace(1, u"jmDiskSpaceResume: Resuming task %x from disk space pause...\n", addr(spec));
            sourceCall(u"jmDiskSpaceResume: unexpected error (continuing)", [&] {
                if (journalProtocolGet(spec) >= 2)
                    halfCall(spec, _jmJournalXmitResume1_s, _jmJournalXmitResume1_c, &task, __jmTaskVisiblyPaused(&m));
                else
                    halfCall(spec, _jmJournalXmitResume_s, _jmJournalXmitResume_c, &task);
            });
            tmError(&task, jmStatusDiskResumed, gseaThreadEASInfoGet());
        });
    } CATCH {
        eat(u"jmDiskSpaceResume", CATCH_CODE);
        THROW_LAST;
    } END
}

// The script-job pause of play comes with the pauses of play; until then
// the task manager's calls are recorded as seams are (service/im/imseam.h).
void jmScriptJobPause(__gseaInfo*) { imSeamCall("jmScriptJobPause"); }
void jmScriptJobResume() { imSeamCall("jmScriptJobResume"); }
