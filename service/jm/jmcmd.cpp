// The "jm\" console commands of threads, water marks, the disk-space
// pause, the play list and a task's live status screen, and the
// registration of every jm\ command in its designed place. Tasks are found
// by their policy name, which compares without regard to case.
#include <memory>
#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/jm/jm_internal.h"
#include "service/tm/tmpmfind.h"

using namespace jmi;

namespace {

// Both journal thread commands ask for this stack of 1 MiB (1048576 bytes). The status monitor
// started by cmdMonitor passes 0 for its stack instead.
constexpr uint32_t kThreadStack = 1024 * 1024;

// Tells an omitted optional argument from one that was given but cannot be read. Callers test this
// first, so that an omitted argument keeps its default while an unreadable one ends the command. A
// negative index means the argument was not on the line.
bool present(__cpHandle shell, const char16_t* name) {
    return __cpasArgLastIndex(shell, name, u"" __FILE__, __LINE__) >= 0;
}

// The policy name and the side of a command; false when not readable.
bool taskArgs(__cpHandle shell, char16_t* name, BOOLEAN* source) {
    *source = FALSE;
    // The caller's buffer must hold kNameCharacters characters, since that size is passed on here
    // without a check.
    if (!cpArgGetCHARPZ(shell, u"PolicyName", name, kNameCharacters)) return false;
    // Without Source the answer is true and the side stays FALSE, which means the target. With
    // Source, the result is whether its value could be read, so a malformed one stops the command
    // before any task is looked up.
    return !present(shell, u"Source") || cpArgGetBOOLEAN(shell, u"Source", source);
}

// A water mark from the command's 32-bit argument.
uintptr_t waterMarkSet(__cpHandle shell, uint64_t& mark) {
    // The argument has 32 bits and the mark 64, so the value is read into a local of its own and
    // then widened. The largest mark a command can set is 4294967295 bytes.
    uint32_t value = 0;
    // An unreadable argument leaves the old mark in force; it does not reset it to 0.
    if (cpArgGetUINT32(shell, u"WaterMark", &value)) mark = value;
    return 0;
}

// Each run asks for one more monitor thread, whatever number is running already. The command does
// not wait for the thread to come up, so a caller that needs it must watch
// JournalMonitorThreadsActive.
CP_COMMAND(cmdMonitorThreadStart, u"jm\\_JournalMonitorThreadStart",
           u"_JournalMonitorThreadStart: This function starts a journal monitor thread\n",
           u"This function starts a journal monitor thread\n") {
    threadStart(_jmJournalMonitorThread, u"Journal Monitor Thread", kThreadStack, false);
    return 0;
}

// Like the monitor thread command, this adds a thread on each run and returns without waiting; the
// running ones are counted in JournalProcessThreadsActive.
CP_COMMAND(cmdProcessThreadStart, u"jm\\_JournalProcessThreadStart",
           u"_JournalProcessThreadStart: This function starts a journal process thread\n",
           u"This function starts a journal process thread\n") {
    threadStart(_jmJournalProcessThread, u"Journal Process Thread", kThreadStack, false);
    return 0;
}

CP_COMMAND(cmdGlobalAddressGet, u"jm\\GlobalAddressGet:struct _jmGlobalsStruct *",
           u"GlobalAddressGet: return address of JM's globals\n", u"This function returns the address of JM's globals.\n") {
    // The address travels as the command's return value, which is uintptr_t wide, so no bits of it
    // are lost.
    return reinterpret_cast<uintptr_t>(&_jmGlobals);
}

CP_COMMAND(cmdHighWaterSet, u"jm\\HighWaterSet <WaterMark:UINT32>", u"HighWaterSet: Set journal high water mark\n",
           u"This function sets the journal management high water mark (in bytes)\n",
           u"As this function takes a UINT32, the max size is 4 Gig\n") {
    return waterMarkSet(shell, _jmGlobals.DiskHighWaterBytes);
}

CP_COMMAND(cmdInboundPlayMe, u"jm\\InboundPlayMe <PolicyName:CHARPZ>",
           u"InboundPlayMe: Play inbound journals for this task\n",
           u"This function requests JM to play inbound journals for the specified\n", u"task.\n") {
    char16_t name[kNameCharacters] = {};
    if (!cpArgGetCHARPZ(shell, u"PolicyName", name, kNameCharacters)) return 0;
    // FALSE selects the target side, as inbound journals are played there. The play request is
    // made inside the lookup's callback, and the lookup's result tells whether a task of that name
    // existed.
    if (!withTask(name, FALSE, [](__tmpmPolicySpec spec) { jmInboundPlayMe(spec); }))
        piciPrintf(screen, u"Cannot find target policy: %s\n", name);
    return 0;
}

CP_COMMAND(cmdLowWaterSet, u"jm\\LowWaterSet <WaterMark:UINT32>", u"LowWaterSet: Set journal low water mark\n",
           u"This function sets the journal management low water mark (in bytes)\n",
           u"As this function takes a UINT32, the max size is 4 Gig\n") {
    return waterMarkSet(shell, _jmGlobals.DiskLowWaterBytes);
}

// Stopping is a handshake with statusShow through two flags in the task's memory. This side sets
// DebugMonitorShuttingDown and then polls until DebugMonitorActive is clear. When the command
// returns, the status loop of a running monitor has ended. If no monitor is active the poll ends
// at once.
CP_COMMAND(cmdMonitorStop, u"jm\\MonitorStop <PolicyName:CHARPZ> [<Source:BOOLEAN>]", u"MonitorStop: Monitor a JM task\n",
           u"This function stops monitoring the status of a JM task.\n", u"PolicyName specifies the name of the task.\n",
           u"Source: TRUE => stop source monitor, else target (default).\n") {
    char16_t name[kNameCharacters] = {};
    BOOLEAN source = FALSE;
    if (!taskArgs(shell, name, &source)) return 0;
    // Filled in by the callback below; it stays null just when no task matched, and that case
    // returns before the pointer is used.
    _jmPolicySpecMemory* memory = nullptr;
    if (!withTask(name, source, [&](__tmpmPolicySpec spec) { memory = memoryOf(spec); })) {
        piciPrintf(screen, u"Task not found\n");
        return 0;
    }
    // The request must be set before the wait, as the drawing loop ends on nothing else. The loop
    // looks at it once per redraw, so the wait can last a whole refresh delay: about 10 seconds
    // for a monitor started with a delay of 10.
    at(memory->DebugMonitorShuttingDown).store(TRUE);
    while (at(memory->DebugMonitorActive).load()) pitDelay(_jmGlobals.JournalTestThreadDelay);
    return 0;
}

// Picks one of two words or word parts for a flag. Callers often pass just the part that differs,
// such as "" and "not " before "paused". The pointer returned is one of the two passed in.
const char16_t* yes(bool b, const char16_t* y, const char16_t* n) { return b ? y : n; }

// The short type name on the status screen. The order of the tests matters: the external and
// write-order settings win whatever the grouped flag says, and the flag decides between two names
// in the remaining cases.
const char16_t* taskKind(__tmpmPolicySpec spec) {
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
    // The common parameters can be missing. The setting then counts as 0 and the task as not
    // grouped, so the pointer is not followed.
    const uint32_t setting = common ? common->setting : 0;
    const bool grouped = common && (common->Flags & psFlagGrouped);
    if (setting == KRpsXActionSettingExternal) return u"TM";
    if (setting == KRpsXActionSettingWriteOrder) return u"WOF";
    if (setting == KRpsXActionSettingClose) return grouped ? u"GFC" : u"UGFC";
    return grouped ? u"G" : u"UG";
}

// The lines of a task's status screen; figures of modules still to come
// show 0.
std::vector<std::u16string> statusLines(__tmpmPolicySpec spec) {
    // The figures are gathered one by one without a lock, so a single screen can mix values from
    // slightly different moments. That is acceptable for display, but the lines should not be used
    // to decide anything.
    _jmGlobalsStruct& g = _jmGlobals;
    _jmPolicySpecMemory* memory = memoryOf(spec);
    auto& repl = spec->ComponentMemory.Replication;
    // These lines are common to both sides. Note the opposite senses: jmPauseActive is true when
    // script jobs pause the play, whereas HXStorePlayEnabled is true when play is allowed, hence
    // the negation for the disk cache.
    std::vector<std::u16string> lines{
        u"Global parameters:",
        kr::format(u" %-4d entries in task list", at(g.InboundPolicyList->CountOfRecords).load()),
        kr::format(u" %s for script job(s), ", yes(jmPauseActive(__jmPauseTypeNTStore), u"Paused", u"Not paused")) +
            kr::format(u" %s for low disk cache", yes(!g.HXStorePlayEnabled, u"Paused", u"Not paused")),
        kr::format(u" %s journal high water", yes(at(g.AboveHighWaterMark).load(), u"Above", u"Below")),
        u"Task parameters:",
        kr::format(u" Task type = %s, task = %x, rep = %x, JM = %x, SM = %x", taskKind(spec), addr(spec),
                   addr(&spec->TaskParams.U.Replication), addr(memory), addr(&repl.SyncMemory))};
    // SourceMachine decides which part of the task's memory is read: Out for a source, In for a
    // destination. Code that adds a line must keep to the part of its own side.
    if (memory->SourceMachine) {
        _jmOutboundMemory& m = memory->Out;
        lines.push_back(kr::format(u" %4d sync  journals, %4d dynamic journals", at(m.SyncJournalList->CountOfRecords).load(),
                                   at(m.DynamicJournalList->CountOfRecords).load()));
        lines.push_back(kr::format(u" Journals %s serviced, transmit %spaused, error %spaused",
                                   yes(at(m.BeingProcessed).load(), u"being", u"not being"),
                                   yes(at(m.XmitPaused).load(), u"", u"not "),
                                   yes(at(m.ProcessingError).load(), u"", u"not ")));
        // The count is decimal but the two journal numbers are hexadecimal, so a next sync number
        // of 0x80000000 appears as 80000000.
        lines.push_back(kr::format(u" Journal count %4d, next sync %8x, next dynamic %8x", at(m.OutstandingJournals).load(),
                                   m.NextSyncJournalNumber, m.NextDynamicJournalNumber));
        lines.push_back(kr::format(u" %I64d bytes processed in time slot", m.BytesSent));
    } else {
        _jmInboundMemory& m = memory->In;
        const uint32_t* s = m.Statistics;
        lines.push_back(kr::format(u" %-4d sync, %-4d dynamic journals", at(m.SyncJournalList->CountOfRecords).load(),
                                   at(m.DynamicJournalList->CountOfRecords).load()));
        lines.push_back(kr::format(u" Journals %s serviced, %swork to do", yes(m.BeingServiced, u"being", u"not being"),
                                   yes(m.ServiceAgain, u"", u"no ")));
        // The format holds just the tail "rror", and the argument supplies the start, giving
        // "Error" or "No error". The line for the grouped restore pause below is built the same
        // way from "P" and "Not p".
        lines.push_back(kr::format(u" %srror, Notify %sbeing serviced", yes(m.PlayError, u"E", u"No e"),
                                   yes(m.InboundNotifyBeingServiced, u"", u"not ")));
        lines.push_back(kr::format(u" Last dyn %s received, sync %s received", yes(m.LastDynamicJournalPlayed, u"was", u"not"),
                                   yes(m.LastSyncJournalPlayed, u"was", u"not")));
        lines.push_back(kr::format(u" Task %s complete, %4d mapped journals", yes(m.CompleteReported, u"is ", u"not yet"),
                                   at(m.MappedInboundDynamicJournals).load()));
        // Two of the lines below come from the store's own record of the destination and not from
        // the journal memory: whether a sync entry has been played, and whether the sync phase is
        // complete.
        const _ssscDestInfo& store = ssscPolicyMemGet(spec)->Info.Dest;
        // The prescan is shown as needing a sync entry for as long as the store has no
        // LastSyncEntryPlayed; the negation turns the stored value into that need.
        lines.push_back(kr::format(u" Last dyn end %sprescanned, prescan %s sync entry",
                                   yes(m.LastDynamicEntryPrescanned, u"", u"not "),
                                   yes(!store.LastSyncEntryPlayed, u"needs", u"does not need")));
        // This line appears for tasks in GFC mode alone, so their screen is one line longer than
        // that of other destination tasks.
        if (modeOf(spec) == Mode::GFC)
            lines.push_back(kr::format(u" Prescan open file count = %4d / is %splayable", m.OpenCount,
                                       yes(m.ReadyToPlay, u"", u"not ")));
        lines.push_back(kr::format(u" TranSafe pause count    = %4d, Objects %sreserved", at(m.PauseCount).load(),
                                   yes(m.ObjectsReserved, u"", u"not ")));
        lines.push_back(kr::format(u" %saused for grouped restore", yes(m.GroupedRestorePaused, u"P", u"Not p")));
        lines.push_back(kr::format(u" FOT %saused. %4d FOT Queue Entries", u"Not p", 0));
        lines.push_back(kr::format(u" Task %swaiting for TranSafe callback", yes(m.SafePauseCallback, u"", u"not ")));
        // Statistics is a plain array, and the position of a counter is its meaning. The lines do
        // not follow index order: 0 and 1 are here, 9 to 11 come next, and 2 to 8 after that.
        // Whoever moves a counter must change these indexes as well.
        lines.push_back(kr::format(u" %6d prescanned,        %6d prescanned denied", s[0], s[1]));
        lines.push_back(kr::format(u" %6d entries scanahead, %6d journals scanahead, %6d resets", s[9], s[10], s[11]));
        // Played and denied counts are paired across the array: 2 with 4 for dynamic entries, and
        // 3 with 5 for sync entries on the next line.
        lines.push_back(kr::format(u" %6d dynamic played,    %6d dynamic play denied", s[2], s[4]));
        lines.push_back(kr::format(u" %6d sync played,       %6d sync play denied", s[3], s[5]));
        // The accelerated plays are the sum of two counters, followed by its parts with index 8
        // first. With s[7] = 3 and s[8] = 2 the line shows 5 and then (2:3).
        lines.push_back(kr::format(u" %6d safe points found, %6d plays accelerated   (%6d:%6d)", s[6], s[7] + s[8], s[8], s[7]));
        // The two halves come from different places: prescanned from the journal memory, played
        // from the store's SyncPhaseIsComplete. The first can therefore be reported done while the
        // second is not.
        lines.push_back(kr::format(u" sync done %sprescanned, sync done %splayed", yes(m.SyncDonePrescanned, u"", u"not yet "),
                                   yes(store.SyncPhaseIsComplete, u"", u"not yet ")));
    }
    lines.push_back(kr::format(u" QCaches owned:max %4d:%4d , Pages owned:(max) %4d:%4d", 0, 0, 0, 0));
    return lines;
}

// The status screen of a task, redrawn every `delay` seconds (0: at once)
// until the task's monitor is stopped; then both monitor flags are clear.
void statusShow(__piciScreenHandle screen, __tmpmPolicySpec spec, uint32_t delay) {
    _jmPolicySpecMemory* memory = memoryOf(spec);
    // The stop flag is read before the first drawing, so a stop requested before the loop begins
    // shows nothing and goes straight to clearing the flags.
    for (bool stop = at(memory->DebugMonitorShuttingDown).load(); !stop;) {
        // Each pass starts again at the top left corner and writes over the previous screen, so
        // the screen does not scroll.
        piciCursorSet(screen, 0, 0);
        for (const std::u16string& line : statusLines(spec)) {
            // The finished line goes in as an argument and not as the format, so a percent sign
            // within it is not taken for a conversion.
            piciPrintf(screen, u"%s", line);
            // Removes what a longer line of the previous pass left behind, as when "not paused"
            // becomes "paused".
            piciScreenClearEOL(screen);
            piciPrintf(screen, u"\n");
        }
        // The delay is in seconds and pitDelay is given thousandths: 3 becomes 3000. With 0 the
        // call is left out and the loop redraws without a pause.
        if (delay) pitDelay(delay * 1000);
        stop = at(memory->DebugMonitorShuttingDown).load();
    }
    // The order matters. MonitorStop waits for the active flag, and a new monitor may start once
    // that is clear. Clearing the request last could wipe out a stop meant for the next monitor.
    at(memory->DebugMonitorShuttingDown).store(FALSE);
    at(memory->DebugMonitorActive).store(FALSE);
}

// Draws on the caller's own screen and thread, so the command does not return until another thread
// asks this task's monitor to stop.
CP_COMMAND(cmdShowTaskStatus, u"jm\\ShowTaskStatus <TaskMem:__tmpmPolicySpec> <DelayInSeconds:UINT32>",
           u"ShowTaskStatus: Shows status of a JM task\n", u"This function shows the status of a specified JM task.\n") {
    uint32_t delay = 0;
    // The address typed at the console is checked against the live tasks before it comes back as a
    // specification. Null ends the command here; taskArgument prints the message when no task
    // matched.
    __tmpmPolicySpec spec = taskArgument(screen, shell);
    if (!spec) return 0;
    if (present(shell, u"DelayInSeconds") && !cpArgGetUINT32(shell, u"DelayInSeconds", &delay)) return 0;
    statusShow(screen, spec, delay);
    return 0;
}

// A monitor's thread: the status screen on a screen of its own.
struct MonitorArgs {
    __tmpmPolicySpec Spec;
    uint32_t Delay;
    // Holds its own copy of the name, because the command's name buffer is on a stack that may be
    // gone while the thread still runs.
    std::u16string Screen;
};

void monitorThread(void* argument) {
    // The thread takes ownership of the record first of all, so the record is freed however the
    // function is left. The starter has given it up by then or is about to, and must not free it
    // too.
    std::unique_ptr<MonitorArgs> args(static_cast<MonitorArgs*>(argument));
    __piciScreenHandle screen = piciScreenCreate(args->Screen.c_str());
    statusShow(screen, args->Spec, args->Delay);
    piciScreenDestroy(screen);
}

// Starts the status screen on a thread of its own and returns at once. DebugMonitorActive allows
// one monitor per task and side: a second request prints a message and changes nothing. The flag
// stays set until statusShow ends.
CP_COMMAND(cmdMonitor, u"jm\\Monitor <PolicyName:CHARPZ> [<Source:BOOLEAN>] [<DelayInSeconds:UINT32>]",
           u"Monitor: Monitor a JM task\n", u"This function monitors the status of a JM task.\n",
           u"PolicyName specifies the name of the task to monitor.\n",
           u"Source: TRUE => monitor source, else target (default target).\n",
           u"DelayInSeconds is the screen refresh rate (default 1).\n") {
    char16_t name[kNameCharacters] = {};
    BOOLEAN source = FALSE;
    uint32_t delay = 5;
    if (!taskArgs(shell, name, &source)) return 0;
    if (present(shell, u"DelayInSeconds") && !cpArgGetUINT32(shell, u"DelayInSeconds", &delay)) return 0;
    const char16_t* side = source ? u"source" : u"target";
    // The result says just whether the task exists. An already monitored task counts as found, so
    // the "Cannot find" line below is not printed on top of the other message.
    const bool found = withTask(name, source, [&](__tmpmPolicySpec spec) {
        _jmPolicySpecMemory* memory = memoryOf(spec);
        if (at(memory->DebugMonitorActive).load()) {
            piciPrintf(screen, u"policy <%s> already being monitored\n", name);
            return;
        }
        // The status screen runs on a thread and a screen of its own. (A
        // launched "jm\\ShowTaskStatus" line cannot carry a specification's
        // address: the console's numbers have 32 bits.)
        auto args = std::make_unique<MonitorArgs>(MonitorArgs{spec, delay, kr::format(u"%s-%s", name, side)});
        // Backslashes in a policy name become dashes in the screen's name: for the target side,
        // Site\Job gives Site-Job-target.
        for (char16_t& c : args->Screen)
            if (c == u'\\') c = u'-';
        // A stop request can be left over from a MonitorStop given while nothing ran. It must be
        // cleared before the thread starts, or the new screen would end before its first drawing.
        at(memory->DebugMonitorShuttingDown).store(FALSE);
        // Set before the thread begins. A MonitorStop given right after this command then waits
        // for the thread, and a thread that ends quickly cannot have its own clearing of the flag
        // overwritten.
        at(memory->DebugMonitorActive).store(TRUE);
        // The record passes to the thread once pitThreadBegin has succeeded. On failure the
        // unique_ptr still owns and frees it, and the active flag is taken back, as otherwise the
        // task would count as monitored for good and MonitorStop would wait without end.
        TRY {
            pitThreadBegin(monitorThread, 0, args.get(), u"JM Task Monitor");
            args.release();
        } CATCH {
            at(memory->DebugMonitorActive).store(FALSE);
            THROW_LAST;
        } END
        piciPrintf(screen, u"type \"jm\\MonitorStop <PolicyName:CHARPZ> [<Source:BOOLEAN>]\" to stop\n");
    });
    if (!found) piciPrintf(screen, u"Cannot find %s policy: %s\n", side, name);
    return 0;
}

CP_COMMAND(cmdWatermarkOverride, u"jm\\WatermarkOverride <Override:UINT32>", u"WatermarkOverride: Override disk watermark\n",
           u"This function is used to force JM to think that the disk is in\n",
           u"a watermark state other than reality.  For non-debug builds of\n",
           u"the product, this function will have no effect.\n", u"1: force above high water\n",
           u"2: force below low water\n", u"3: force below high water and above low water\n",
           u"4: no override - query the disk\n") {
    uint32_t value = 0;
    // The number is stored as typed, and an unreadable argument keeps the override that was in
    // force.
    if (cpArgGetUINT32(shell, u"Override", &value)) _jmGlobals.WatermarkOverride = value;
    return 0;
}

// Takes no task name: it raises the service-wide high-water flag and then requests the pause, as
// if the disk had passed its mark. The status screen reads the same flag and shows "Above".
CP_COMMAND(cmdDiskSpacePause, u"jm\\DiskSpacePause", u"DiskSpacePause: Low journal space => pause journal transmission\n",
           u"This pauses a task due to low disk space\n") {
    at(_jmGlobals.AboveHighWaterMark).store(1);
    jmDiskSpacePause();
    return 0;
}

// The counterpart of DiskSpacePause, in the same order: the flag is lowered first, then play is
// resumed.
CP_COMMAND(cmdDiskSpaceResume, u"jm\\DiskSpaceResume", u"DiskSpaceResume: Resume playing journal entries\n",
           u"This resumes a task after disk space available\n") {
    at(_jmGlobals.AboveHighWaterMark).store(0);
    jmDiskSpaceResume();
    return 0;
}

}  // namespace

// Maps the commands' Source flag to a side and runs f on the task found there. The return value is
// the callers' sole sign that no task matched. Since f works within the lookup, callers copy out
// what they need later.
bool jmi::withTask(const char16_t* name, BOOLEAN source, const std::function<void(__tmpmPolicySpec)>& f) {
    return tmpmPolicyNamedDo(name, source ? tmpmSideSource : tmpmSideTarget, f);
}

// An address from the console is used only when a live task has it: a
// wrong one would be read as a specification.
__tmpmPolicySpec jmi::taskArgument(__piciScreenHandle screen, __cpHandle shell) {
    void* address = nullptr;
    // A missing, unreadable or zero address returns null without a message; "Task not found" is
    // kept for an address that matches no task.
    if (!cpArgGetVOIDP(shell, u"TaskMem", &address) || !address) return nullptr;
    bool live = false;
    __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeRS);
    // The typed address is merely compared with the addresses of listed tasks and is not followed.
    // The search ends at the first match. A restore task does not count as live, so its address is
    // refused like an unknown one. The find handle is closed on both the normal and the error
    // path.
    TRY {
        for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s && !live; s = tmpmPolicyFindNext(find))
            live = s == address && !tmpmIsRestoreKind(s->TaskParams.Parameters.jobtype);
    } CATCH {
        tmpmPolicyFindClose(find);
        THROW_LAST;
    } END
    tmpmPolicyFindClose(find);
    if (live) return static_cast<__tmpmPolicySpec>(address);
    piciPrintf(screen, u"Task not found\n");
    return nullptr;
}

// Registers the commands of both command sources, in the order of this list. A new CP_COMMAND
// needs an entry here before the console can find it.
void jmi::jmCommandRegister() {
    for (cpCallback c :
         {cmdHoldfastPause, cmdHoldfastResume, cmdMonitorThreadStart, cmdProcessThreadStart, cmdGlobalAddressGet,
          cmdHighWaterSet, cmdInboundPlayMe, cmdLowWaterSet, cmdMonitor, cmdMonitorStop, cmdShowTaskStatus,
          cmdPlayToHxStorePause, cmdPlayToHxStoreResume, cmdStatsDisplay, cmdStorePlayDelay, cmdSummaryListDump,
          cmdWatermarkOverride, cmdXactSafeGroupPause, cmdXactSafeResume, cmdXactSafeDynamicPause, cmdDiskSpacePause,
          cmdDiskSpaceResume, cmdScriptJobPause, cmdScriptJobResume})
        cpCommandRegister(c);
}
