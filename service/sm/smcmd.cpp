// The "sm\" console commands: the statistics monitor of a task, log files
// of the screens, difference tracing, the stage monitor screens and what
// the stage threads are doing.
#include <string>
#include <utility>

#include "base/cp/cp.h"
#include "service/sm/sm_internal.h"
#include "service/tm/tmpmfind.h"

namespace {

// Lets an operator watch the synchronization stages from the console. The handlers read their
// arguments from the shell and stop without acting when a needed one cannot be read; then they
// start a monitor or log, switch a screen in _smGlobals, or print what the stages hold. They
// return 0 on success and failure alike, so an operator learns of a problem only from the screen,
// if at all. smCommandRegister makes the handlers known to the console.
constexpr uint32_t kNameCharacters = 200;  // 199 and the terminator

// Tells an omitted argument from an unreadable one: handlers keep their default for the first and
// give up on the second. The empty u"" literal joins with __FILE__ and makes the whole literal
// char16_t.
bool present(__cpHandle shell, const char16_t* name) {
    return __cpasArgLastIndex(shell, name, u"" __FILE__, __LINE__) >= 0;
}

CP_COMMAND(cmdStatsStart, u"sm\\StatsStart <PolicyName:CHARPZ> [<RefreshPeriod:UINT32>] [<Source:BOOLEAN>]",
           u"StatsStart: Monitors synchronization management statistics\n",
           u"This function monitor the statistics of synchronization management for a\n",
           u"given policy spec.  A pici screen will be created for this information.\n",
           u"The user can control how often this will be refreshed (in seconds).\n",
           u"PolicyName:     Policy to monitor\n", u"RefreshPeriond: Refresh rate in seconds (default 5)\n",
           u"Source:         TRUE (default) => monitor source\n") {
    char16_t name[kNameCharacters] = {};
    uint32_t period = 5;
    BOOLEAN source = TRUE;
    if (!cpArgGetCHARPZ(shell, u"PolicyName", name, kNameCharacters)) return 0;
    if (present(shell, u"RefreshPeriod") && !cpArgGetUINT32(shell, u"RefreshPeriod", &period)) return 0;
    if (present(shell, u"Source") && !cpArgGetBOOLEAN(shell, u"Source", &source)) return 0;
    // The callback runs on the task of the chosen side. A task whose memory has no QCacheMutex is
    // passed over without a message, so silence does not prove that a monitor was started.
    const bool found = tmpmPolicyNamedDo(name, source ? tmpmSideSource : tmpmSideTarget, [&](__tmpmPolicySpec spec) {
        if (smMemoryOf(spec)->QCacheMutex) _smStatsMonitorStart(spec, period);
    });
    if (!found) piciPrintf(screen, u"Task not found\n");
    return 0;
}

CP_COMMAND(cmdLogFiles, u"sm\\LogFiles <SourceMachine:BOOLEAN>",
           u"smLogFiles: This function turns on file logging for selected sm screens\n",
           u"This function turns on file logging for selected sm screens.  It takes a\n",
           u"BOOLEAN parameter which indicates if it is the source machine.\n", u"\n") {
    BOOLEAN source = FALSE;
    if (!cpArgGetBOOLEAN(shell, u"SourceMachine", &source)) return 0;
    // The general log is started for either side, before the logs of the side's own stages.
    piciLogStart(_smGlobals.PiciScreen, u"sm.log", FALSE);
    struct Log {
        const char16_t* Screen;
        const char16_t* File;
    };
    static const Log sourceLogs[] = {{u"Synch Mgmt Container Walk", u"smcw.log"},
                                     {u"Synch Mgmt Object Analysis", u"smoa.log"},
                                     {u"Synch Mgmt Region Analysis", u"smra.log"}};
    static const Log targetLogs[] = {{u"Synch Mgmt Container To Object", u"smcto.log"},
                                     {u"Synch Mgmt Object To Region", u"smotr.log"}};
    // The two tables differ in length, so the end must be chosen by the same flag as the start:
    // three logs for the source, two for the target.
    for (const Log* l = source ? sourceLogs : targetLogs; l != (source ? std::end(sourceLogs) : std::end(targetLogs)); ++l)
        piciLogStart(piciScreenCreate(l->Screen), l->File, FALSE);
    return 0;
}

CP_COMMAND(cmdShowDifferences, u"sm\\ShowDifferences <Show:BOOLEAN>",
           u"ShowDifferences: This function turns on/off display of file differences\n",
           u"This function turns on/off display of file differences.  These will be shown on\n",
           u"the object analysis screen whenever the waterfall decides an object needs to be\n", u"updated.\n") {
    BOOLEAN show = FALSE;
    if (!cpArgGetBOOLEAN(shell, u"Show", &show)) return 0;
    // The pointer itself is the switch: a screen turns tracing on, null turns it off.
    _smGlobals.DifferencePiciScreen = show ? piciScreenCreate(u"Synch Mgmt Object Analysis") : nullptr;
    piciPrintf(screen, show ? u"Difference tracing enabled\n" : u"Difference tracing disabled\n");
    return 0;
}

CP_COMMAND(cmdQDump, u"sm\\QDump <Stage:UINT32> <On:BOOLEAN>", u"QDump: This function controls dumping of waterfall queues\n",
           u"This function controls dumping of waterfall queues.\n", u"Stage (1-5) indicates the waterfall stage\n",
           u"On == TRUE will turn it on, else off\n") {
    uint32_t stage = 0;
    BOOLEAN on = FALSE;
    if (!cpArgGetBOOLEAN(shell, u"On", &on) || !cpArgGetUINT32(shell, u"Stage", &stage)) return 0;
    // The stage number comes from the operator and indexes an array, so it is checked first. Stage
    // 0 is refused too.
    if (stage < 1 || stage >= _smMaxStagePlusOne) return 0;
    _smStage& st = _smGlobals.Stages[stage];
    // A stage without this mutex has nothing to guard its screen with, so the command leaves it
    // alone.
    if (!st.QDumpScreenMutex) return 0;
    pismMutexGuard guard(st.QDumpScreenMutex);
    // Only a change of state acts, so repeating On or Off does nothing. When turning off, the
    // field is cleared before the screen is destroyed, so no pointer to a destroyed screen stays
    // behind even if that call throws.
    TRY {
        if (on && !st.QDumpScreen)
            st.QDumpScreen = piciScreenCreate(kr::format(u"Stage %d monitor", stage).c_str());
        else if (!on && st.QDumpScreen)
            piciScreenDestroy(std::exchange(st.QDumpScreen, nullptr));
    } CATCH {
        gseaErrorStringPrint(u"TESTsmQDump", CATCH_CODE, gseaThreadEASInfoGet(), screen);
    } END
    return 0;
}

CP_COMMAND(cmdWorkList, u"sm\\WorkList", u"WorkList: List what the sm threads are doing\n",
           u"This function lists what the sm threads are working on for each waterfall stage\n") {
    for (uint32_t s = 1; s < _smMaxStagePlusOne; ++s) {
        _smStage& st = _smGlobals.Stages[s];
        // A stage whose list does not exist is shown with 0 pending.
        std::u16string line = kr::format(u"%d, %3d pending, threads (MMJJ): ", s, st.List ? st.List->CountOfRecords : 0);
        // Each thread shows as the top byte of Machine and the low byte of JobID: 0x0A000005 and
        // 0x1234 print as 0a34. The two are loaded one after the other, so a pair may mix two
        // jobs. Without a ThreadJobs array the line ends after the heading.
        for (uint32_t t = 0; st.ThreadJobs && t < st.ThreadsToStart; ++t)
            line += kr::format(u"%2.2x%2.2x ", smAt(st.ThreadJobs[t].Machine).load() >> 24,
                               smAt(st.ThreadJobs[t].JobID).load() & 0xFF);
        piciPrintf(screen, u"%s\n", line.c_str());
    }
    return 0;
}

}  // namespace

void smCommandRegister() {
    // A command added above must be entered in this list as well.
    for (auto handler : {cmdLogFiles, cmdQDump, cmdShowDifferences, cmdStatsStart, cmdWorkList})
        cpCommandRegister(handler);
}
