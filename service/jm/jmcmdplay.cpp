// The jm\ commands of play and its pauses: the Holdfast play switch, the
// script-job, transaction-safe and restore pauses, the test play delay, a
// task's prescan summaries and its play statistics.
#include <algorithm>
#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/jm/jm_internal.h"

namespace jmi {

namespace {

// The grouped pause's callback record: one for the whole service, as
// designed (two concurrent group pauses overwrite each other's result).
struct {
    // Published last by the callback. A waiting command may read Status and Task once it has seen
    // this flag TRUE.
    BOOLEAN Called;
    BOOLEAN Status;
    KRtmTaskIDStruct Task;
} groupPause;

// Receives the result of the asynchronous group pause and leaves it for cmdXactSafeGroupPause,
// which polls the record. The identity is copied, so the pointer is not needed after the call.
void groupPauseCallback(KRtmTaskID task, BOOLEAN status) {
    groupPause.Status = status;
    groupPause.Task = *task;
    // Must stay the last store: set any earlier, it could let the waiting command read a status or
    // identity not yet written.
    at(groupPause.Called).store(TRUE);
}

// The target task of a command's PolicyName: its identity, or a line
// saying there is none.
bool targetTask(__piciScreenHandle screen, __cpHandle shell, KRtmTaskIDStruct* task) {
    char16_t name[kNameCharacters] = {};
    if (!cpArgGetCHARPZ(shell, u"PolicyName", name, kNameCharacters)) return false;
    // The identity is copied out inside the lookup, so callers work with the copy and do not hold
    // the specification afterwards.
    if (withTask(name, FALSE, [&](__tmpmPolicySpec spec) { *task = spec->TaskParams.TaskID; })) return true;
    piciPrintf(screen, u"Cannot find target policy: %s\n", name);
    return false;
}

// Returns the number and, through ok, whether it was readable. A plain 0 could not tell an
// unreadable argument from a typed 0, so callers must check ok before they pause or resume a pair.
uint32_t pairArgument(__cpHandle shell, bool* ok) {
    uint32_t pair = 0;
    *ok = cpArgGetUINT32(shell, u"PlatformPairID", &pair) != FALSE;
    return pair;
}

// Runs `f` on a destination task's summaries while no process thread
// serves the task (the summaries are the servicing thread's otherwise).
template <class F>
void summariesClaim(__tmpmPolicySpec spec, F f) {
    // Works by posing as the servicing thread: it sets the same two flags that mark the summaries
    // as taken, and gives them back afterwards. The callback must not claim the same task again,
    // as it would wait for flags that its own caller holds.
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memoryOf(spec)->In;
    {
        pismMutexGuard guard(g.InboundPolicyListMutex);
        // Both flags must be clear before the claim. They are tested again each time the mutex has
        // been retaken, because another thread may have claimed the task during the delay.
        while (m.SummaryListBusy || m.BeingServiced) {
            // The mutex is given up for the delay so that the thread now serving the task can get
            // in and finish. It is taken again before the loop goes on, which leaves the guard
            // with a mutex it can rightly release.
            pismMutexSignal(g.InboundPolicyListMutex);
            pitDelay(g.JournalTestThreadDelay);
            pismMutexWait(g.InboundPolicyListMutex);
        }
        // Set under the same hold of the mutex as the test above, so that two claimants cannot
        // both find the flags clear.
        m.SummaryListBusy = m.BeingServiced = TRUE;
    }
    // Gives the task back. If ServiceAgain was set in the meantime there is work left that nobody
    // could serve during the claim, so the task is queued for play again; without that it would
    // wait for some later event.
    auto release = [&] {
        pismMutexGuard guard(g.InboundPolicyListMutex);
        m.SummaryListBusy = m.BeingServiced = FALSE;
        if (m.ServiceAgain) jmInboundPlayMe(spec);
    };
    // The callback runs without the mutex, protected by the flags alone, so slow printing does not
    // hold up the list. The claim is released on the error path too, or the task would no longer
    // be served.
    TRY {
        f(m);
    } CATCH {
        release();
        THROW_LAST;
    } END
    release();
}

// The name of an object by its file number, or a placeholder when the lookup has none. The path
// returned belongs to this function: its text is copied before the path is freed.
std::u16string objectName(uint32_t fileID) {
    KRsfStorePath name = sfOFTEntryNameGet(fileID);
    if (!name) return u"<no name>";
    std::u16string text = name->Name;
    sfspStorePathFree(name);
    return text;
}

// An entry address may have no journal; it is then shown as journal 0.
uint32_t journalNumber(const _jmEntryAddressAndTime& a) { return a.Address.Journal ? a.Address.Journal->JournalID.JournalNumber : 0; }

}  // namespace

CP_COMMAND(cmdHoldfastPause, u"jm\\HoldfastPause", u"HoldfastPause: Pause playing journal entries into HX store\n",
           u"This function is called when it is necessary to get, and keep, the destination\n",
           u"NT store in quiesced state.  After this function is called, journal entries\n",
           u"will no longer be played into the HX store.  This function is called when\n",
           u"Holdfast Cache volume disk space is low.\n") {
    jmHoldfastPause2();
    return 0;
}

CP_COMMAND(cmdHoldfastResume, u"jm\\HoldfastResume", u"HoldfastResume: Resume playing journal entries\n",
           u"This resumes HX tasks which were paused due to low space\n", u"on the Holdfast cache volume.\n") {
    jmHoldfastResume2();
    return 0;
}

CP_COMMAND(cmdPlayToHxStorePause, u"jm\\PlayToHxStorePause <PlatformPairID:UINT32>",
           u"PlayToHxStorePause: Pause grouped play to HX store\n",
           u"This function pauses grouped policies which play to the HX store\n", u"for the specified platform pair.\n") {
    bool ok = false;
    const uint32_t pair = pairArgument(shell, &ok);
    // Without a readable pair number nothing is paused; the 0 in pair is then just a filler.
    if (ok) jmPlayToHxStorePause(pair);
    return 0;
}

CP_COMMAND(cmdPlayToHxStoreResume, u"jm\\PlayToHxStoreResume <PlatformPairID:UINT32>",
           u"PlayToHxStoreResume: Resume grouped play to HX store\n",
           u"This function resumes grouped policies which play to the HX store\n", u"for the specified platform pair.\n") {
    bool ok = false;
    const uint32_t pair = pairArgument(shell, &ok);
    if (ok) jmPlayToHxStoreResume(pair);
    return 0;
}

// Lists the destination task's open objects, the one longest without an entry first, and then the
// time since the last transactionally safe point. All of it runs under one claim, so the collected
// summary pointers stay good until the last line is printed.
CP_COMMAND(cmdStatsDisplay, u"jm\\StatsDisplay <TaskMem:__tmpmPolicySpec>",
           u"StatsDisplay: Display statistics about a specified task\n",
           u"This function displays journal management statistics about a\n", u"specified task.\n") {
    __tmpmPolicySpec spec = taskArgument(screen, shell);
    // A source task has no inbound summaries, so the command ends without output for it.
    if (!spec || memoryOf(spec)->SourceMachine) return 0;
    // An error is shown on the command's screen and then passed on. By that time summariesClaim
    // has already given the task back.
    TRY {
        summariesClaim(spec, [&](_jmInboundMemory& m) {
            std::vector<_jmSummaryEntry*> open;
            for (_jmSummaryEntry* s = summaryNext(m, nullptr); s; s = summaryNext(m, s))
                if (s->IsOpen) open.push_back(s);
            // Orders by the time of the last entry, earliest first. The sort is stable, so objects
            // with equal times keep the order in which summaryNext delivered them.
            std::stable_sort(open.begin(), open.end(), [](const _jmSummaryEntry* a, const _jmSummaryEntry* b) {
                return a->LastEntry.EntryTime < b->LastEntry.EntryTime;
            });
            for (_jmSummaryEntry* s : open) {
                piciPrintf(screen, u"ID=%x Name=%s\n", s->FileID, objectName(s->FileID));
                // Ends without a line break on purpose: the journal positions printed next
                // continue the same line.
                piciPrintf(screen, u"    Create-time=%I64d    last-access-time=%I64d", s->OpenEntry.EntryTime,
                           s->LastEntry.EntryTime);
                piciPrintf(screen, u"    Open->Journal=%x Open->Offset=%x Last->Journal=%x Last->Offset=%x\n",
                           journalNumber(s->OpenEntry), s->OpenEntry.Address.Offset, journalNumber(s->LastEntry),
                           s->LastEntry.Address.Offset);
            }
            if (syncPhaseComplete(spec)) {
                // The result is held at 0 if the clock reads earlier than the last play time, so
                // no negative time is shown.
                const int64_t since = std::max<int64_t>(0, int64_t{pidtTimeGet(nullptr)} - m.LastPlayTime);
                // Hours and minutes are left out when they are 0, while seconds are printed in
                // each case. 3725 gives "1 hours, 2 minutes, 5 seconds"; 3605 gives "1 hours, 5
                // seconds".
                if (since >= 3600) piciPrintf(screen, u"%d hours, ", static_cast<int32_t>(since / 3600));
                if ((since % 3600) / 60) piciPrintf(screen, u"%d minutes, ", static_cast<int32_t>((since % 3600) / 60));
                piciPrintf(screen, u"%d seconds since last transactionally safe\n", static_cast<int32_t>(since % 60));
            } else {
                // Before the sync phase is complete there is no safe point to count from, so no
                // time is shown.
                piciPrintf(screen, u"task sync in progress, so task has not been transactionally safe\n");
            }
        });
    } CATCH {
        gseaErrorStringPrint(u"StatsDisplay", CATCH_CODE, gseaThreadEASInfoGet(), screen);
        THROW_LAST;
    } END
    return 0;
}

CP_COMMAND(cmdStorePlayDelay, u"jm\\StorePlayDelay <Delay:UINT32>", u"StorePlayDelay: determine play delay into store\n",
           u"Just for debugging, determines how long we pause between plays\n",
           u"into the store.  Specifies delay in seconds.\n") {
    uint32_t seconds = 0;
    // Typed in seconds and stored in thousandths: 5 becomes 5000. The product is formed in 64 bits
    // and capped at the largest 32-bit value, so 4294967 still fits as 4294967000, while 4294968
    // and above are stored as 4294967295 and do not wrap round to a short delay.
    if (cpArgGetUINT32(shell, u"Delay", &seconds))
        at(_jmGlobals.StorePlayDelay).store(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, 0xFFFFFFFF)));
    return 0;
}

// Shows the summaries in pool order. The designed dump took no lock; it
// claims the summaries as the statistics do, since the servicing thread
// frees their records.
CP_COMMAND(cmdSummaryListDump, u"jm\\SummaryListDump <TaskMem:__tmpmPolicySpec>",
           u"SummaryListDump: Dump prescan journal summary list\n",
           u"This function dumps the prescan journal summary list for\n", u"the specified task.\n") {
    __tmpmPolicySpec spec = taskArgument(screen, shell);
    if (!spec || memoryOf(spec)->SourceMachine) return 0;
    // Unlike StatsDisplay this shows closed summaries as well and does not sort them.
    summariesClaim(spec, [&](_jmInboundMemory& m) {
        uint32_t n = 0;
        for (_jmSummaryEntry* s = summaryNext(m, nullptr); s; s = summaryNext(m, s), ++n)
            piciPrintf(screen, u"ID=%x Open->Journal=%x Open->Offset=%x Last->Journal=%x Last->Offset=%x %s\n", s->FileID,
                       journalNumber(s->OpenEntry), s->OpenEntry.Address.Offset, journalNumber(s->LastEntry),
                       s->LastEntry.Address.Offset, s->IsOpen ? u"OPEN" : u"CLOSED");
        // Printed for an empty list too, so that a count of 0 can be told from a command that did
        // not run.
        piciPrintf(screen, u"SummaryListDump: %d entries found\n", n);
    });
    return 0;
}

// Requests the pause and then polls once a second for the callback's result, so the console is
// held until the callback comes or the task disappears. A return of 1 means that an earlier
// callback was still pending and nothing was requested.
CP_COMMAND(cmdXactSafeGroupPause, u"jm\\XactSafeGroupPause:UINT32 <PolicyName:CHARPZ>",
           u"XactSafeGroupPause: Pause a grouped task asynchronously\n",
           u"This function tests jmTransactionallySafeGroupedPause.  It requests the\n",
           u"async pause and this function waits for it's own callback to return\n",
           u"indicating the function completed.  This function should be called\n", u"on the destination system.\n",
           u"This function returns 1 if a callback is already outstanding for this\n",
           u"task (in which case this call has no effect).  Otherwise this returns\n",
           u"zero indicating the callback will be called back.\n", u"This should only be called for grouped tasks.\n") {
    KRtmTaskIDStruct task{};
    if (!targetTask(screen, shell, &task)) return 0;
    // The record is reset before the request. The callback may run before the request returns, and
    // a reset after that point would erase its answer and leave the loop waiting.
    at(groupPause.Called).store(FALSE);
    groupPause.Status = FALSE;
    groupPause.Task = {};
    if (jmTransactionallySafeGroupedPause(&task, groupPauseCallback)) {
        piciPrintf(screen, u"jmTransactionallySafeGroupedPause returned %d, (callback already pending)\n", 1);
        return 1;
    }
    piciPrintf(screen, u"jmTransactionallySafeGroupedPause returned %d, waiting for callback...\n", 0);
    while (!at(groupPause.Called).load()) {
        // Checked on each round, because a task that has ended may not call back and the wait has
        // no time limit of its own. An error from tmPolicySpecGet is taken to mean that the task
        // is gone.
        bool gone = false;
        TRY {
            tmPolicySpecGet(&task);
        } CATCH {
            gone = true;
        } END
        if (gone) {
            piciPrintf(screen, u"task went away - returning\n");
            return 0;
        }
        // Looks at the flag again so that an answer that arrived during the task check is not held
        // back for another second.
        if (!at(groupPause.Called).load()) pitDelay(1000);
    }
    piciPrintf(screen, u"Callback called back, status %s", groupPause.Status ? u"True" : u"False");
    // Completes the line begun above. The identities are compared for a true status alone; after a
    // false one the line just ends.
    if (groupPause.Status)
        piciPrintf(screen, tmTaskIDCompare(&groupPause.Task, &task) ? u"and task ID matched\n" : u"and task ID mismatched\n");
    else
        piciPrintf(screen, u"\n");
    return 0;
}

CP_COMMAND(cmdXactSafeResume, u"jm\\XactSafeResume <PolicyName:CHARPZ>", u"XactSafeResume: Resume a task\n",
           u"This function resumes a task previously paused by XactSafeDynamicPause\n",
           u"or XactSafeGroupPause.  This function should be called on the\n", u"destination system.\n") {
    KRtmTaskIDStruct task{};
    // When the name matches no target task, targetTask has already told the user and nothing is
    // resumed.
    if (targetTask(screen, shell, &task)) jmTransactionallySafeResume(&task);
    return 0;
}

CP_COMMAND(cmdXactSafeDynamicPause, u"jm\\XactSafeDynamicPause <PolicyName:CHARPZ>",
           u"XactSafeDynamicPause: Pause a task synchronously\n",
           u"This function tests jmTransactionallySafeDynamicPause.  This function \n",
           u"should be called on the destination system.\n") {
    KRtmTaskIDStruct task{};
    if (!targetTask(screen, shell, &task)) return 0;
    // This form of the pause is synchronous: it needs no callback record, and the message below is
    // printed after the call has returned.
    jmTransactionallySafeDynamicPause(&task);
    piciPrintf(screen, u"task paused\n");
    return 0;
}

CP_COMMAND(cmdScriptJobPause, u"jm\\ScriptJobPause", u"ScriptJobPause: Pause playing journal entries while a script job runs\n",
           u"This pauses playing journal entries into the NT store\n", u"while a script job runs\n") {
    // Both figures are handed over by address for the call to fill in. They are then shown and not
    // used further; the command returns 0 whatever they are.
    uint32_t tasks = 0, level = 0;
    tmScriptJobPause(&tasks, &level, 0x90281D19, gseaThreadEASInfoGet());
    piciPrintf(screen, u"TESTScriptJobPause: %d tasks, pause level %d\n", tasks, level);
    return 0;
}

CP_COMMAND(cmdScriptJobResume, u"jm\\ScriptJobResume", u"ScriptJobResume: Resume playing journal entries\n",
           u"This resumes a task paused for a script job\n") {
    // As in the pause command, these are filled in by the call and serve the message alone.
    uint32_t tasks = 0, level = 0;
    tmScriptJobResume(&tasks, &level);
    piciPrintf(screen, u"TESTScriptJobResume: %d tasks, pause level %d\n", tasks, level);
    return 0;
}

}  // namespace jmi
