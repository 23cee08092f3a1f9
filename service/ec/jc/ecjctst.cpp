// Job control's diagnostic commands (group "ec").
#include <atomic>

#include "base/cp/cp.h"
#include "platform/text/krfmt.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/jf/ecjftst.h"

using namespace ecjc;

namespace {

// Returns the address of the structure as the command's value and prints nothing itself.
CP_COMMAND(cmdGlobalGet, u"ec\\GlobalGet:VOIDP", u"GlobalGet: Return ptr to ec Globals (__ecjcGlobal)\n",
           u"This command will return the pointer to the __ecGlobal structure. \n") {
    return reinterpret_cast<uintptr_t>(&__ecjcGlobal);
}

CP_COMMAND(cmdDumpAJDList, u"ec\\ecjcDumpAJDList:VOIDP",
           u"ecjcDumpAJDList: Prints out the contents of the global active job descriptor list\n",
           u"This command will iterate through the ec global active job descriptor list and print out the contents "
           u"for each descriptor in the list.\n") {
    // Held for the whole walk and its output, so that no record leaves the list while its fields
    // are being read.
    JobControlLock jc;
    if (!__ecjcGlobal.activeJobs || __ecjcGlobal.activeJobs->empty()) {
        piciPrintf(screen, u"AJDList is empty.\n");
        return 0;
    }
    for (const auto& r : *__ecjcGlobal.activeJobs) {
        // The second figure appears only when there are extra references. A descRefCount of 3 with
        // 2 ExtraRefs prints "RefCount:3+2", and with none it prints "RefCount:3".
        const std::u16string refs = r->ExtraRefs ? kr::format(u"RefCount:%d+%d", r->descRefCount.load(), r->ExtraRefs.load())
                                                 : kr::format(u"RefCount:%d", r->descRefCount.load());
        const __ecjcJobDescriptor& h = r->jobHistDescriptor;
        const std::u16string line = kr::format(
            u"%s\t%s\t- Type:%d\tState:%d   Role:%d\tDeleted:%d\tRestart:%d\tErrorRestart:%d\tNumErrorRestarts:%ld\t"
            u"Disconnected:%d\t%s",
            shortText(h.jobDesc), h.jobName, h.jobParams.jobtype, r->jobState, h.jobDesc.jobRole, r->bDescDeleted,
            r->bRestart, r->bErrorRestart, r->numErrorRestarts, r->bDisconnected.load(), refs);
        // The finished line is passed as an argument and not as the format, so a percent sign in a
        // job name is printed as it is.
        piciPrintf(screen, u"%s.\n", line);
    }
    return 0;
}

CP_COMMAND(cmdShowINIExcludes, u"ec\\ShowINIExcludes:VOID", u"ShowINIExcludes: Show excludes specified by the INI file\n",
           u"This command will display the excludes that were specified in the INI file\n") {
    uint32_t count = 0;
    KRoqRule* rules = nullptr;
    // A false result means there are no rules, and count and rules are not used then.
    if (!ecjcExcludePathsGet(&count, &rules)) {
        piciPrintf(screen, u"<There are no INI exclude rules>\n");
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) piciPrintf(screen, u"%d. %s\n", i + 1, rules[i]->StorePath.Name);
    return 0;
}

// The procedures of the delay hook's slots, by slot index; the console
// numbers them from 1.
constexpr const char16_t* kDelayNames[ecjcDelayCount] = {
    u"KRecjcJobStart",          u"__ecjcDestJobStart",       u"__ecjcDestJobStartConfirm",
    u"KRecjcJobRestart",        u"__ecjcDestJobComplete",    u"KRecjcJobCancel",
    u"__ecjcDestJobCancel",     u"KRecjcJobExpire",          u"__ecjcDestJobExpire",
    u"KRecjcDestJobSummaryStatus", u"KRecjcJobParameterChange", u"__ecjcDestJobParameterChange"};

// The seconds an armed slot sleeps; lives until the service stops.
std::atomic<uint32_t> delayValue{30};

// Arms one slot of the delay hook. The console counts from 1 and the slots from 0: "RPCTimeout 2
// 0" arms slot 1, __ecjcDestJobStart, with bAfter FALSE, so the pause comes before the procedure's
// work.
CP_COMMAND(cmdRPCTimeout, u"ec\\RPCTimeout:VOID <RPCNumber:UINT32> <bAfter:BOOLEAN>",
           u"RPCTimeout: Tell next specified ecjc RPC to take a long time\n",
           u"This command will make the processing of the next specified ecjc RPC\n",
           u"take a long time.  You specify whether the pause will occur before or after\n",
           u"the RPC is processed.  Example: RPCTimeout 2 0 means that\n",
           u"a pause will occur *before* __ecjcDestJobStart (RPC #2) is processed\n", u" 1 - KRecjcJobStart\n",
           u" 2 - __ecjcDestJobStart\n", u" 3 - __ecjcDestJobStartConfirm\n", u" 4 - KRecjcJobRestart\n",
           u" 5 - __ecjcDestJobComplete\n", u" 6 - KRecjcJobCancel\n", u" 7 - __ecjcDestJobCancel\n",
           u" 8 - KRecjcJobExpire\n", u" 9 - __ecjcDestJobExpire\n", u" 10 - KRecjcDestJobSummaryStatus\n",
           u" 11 - KRecjcJobParameterChange\n", u" 12 - __ecjcDestJobParameterChange\n") {
    uint32_t number = 0;
    BOOLEAN bAfter = FALSE;
    // If either argument can't be read, the command ends without arming anything.
    if (!cpArgGetUINT32(shell, u"RPCNumber", &number) || !cpArgGetBOOLEAN(shell, u"bAfter", &bAfter)) return 0;
    // Zero must be refused as well as too large a number: number is unsigned, so number - 1 would
    // wrap and index far outside kDelayNames.
    if (number == 0 || number > ecjcDelayCount) {
        piciPrintf(screen, u"?? RPCNumber is out of range\n");
        return 0;
    }
    // Read once, so that the seconds printed and the seconds armed agree even if RPCTimeoutValue
    // runs in between. A slot keeps the value it was armed with; a later change applies to slots
    // armed after it.
    const uint32_t seconds = delayValue.load();
    piciPrintf(screen, u" [KRSVC will wait for %d seconds at %s of %s_s]\n", seconds, bAfter ? u"end" : u"start",
               kDelayNames[number - 1]);
    ecjcTestRPCDelaySet(number - 1, bAfter, seconds);
    return 0;
}

CP_COMMAND(cmdRPCTimeoutValue, u"ec\\RPCTimeoutValue:VOID <Seconds:UINT32>",
           u"RPCTimeoutValue: Set how long the timeouts are\n", u"This command will set the number of seconds to wait\n",
           u"for the RPC specified by the RPCTimeout command.  Specify\n",
           u"number of seconds.  The previous value is reported.  If you\n",
           u"specify 0 seconds, the value will not be changed.\n") {
    uint32_t seconds = 0;
    if (!cpArgGetUINT32(shell, u"Seconds", &seconds)) return 0;
    // The old value is printed before the zero check, so 0 serves as a query. Starting from the
    // initial 30, entering 90 reports 30 as the previous value and 90 as the new one, while
    // entering 0 reports 30 and changes nothing.
    piciPrintf(screen, u" [Previous value = %d seconds]\n", delayValue.load());
    if (seconds) {
        delayValue = seconds;
        piciPrintf(screen, u" [New timeouts will be %d seconds]\n", seconds);
    }
    return 0;
}

CP_COMMAND(cmdRPCTimeoutClearAll, u"ec\\RPCTimeoutClearAll:VOID",
           u"RPCTimeoutClearAll: Clear all RPC Timeouts set by RPCTimeout commands\n",
           u"This command will undo all RPCTimeout calls.\n") {
    // Each slot has separate delays for before and after, and both are taken. Taking a delay also
    // clears it, so a line is printed only for those that were armed.
    for (uint32_t i = 0; i < ecjcDelayCount; ++i) {
        if (ecjcTestRPCDelayTake(i, FALSE)) piciPrintf(screen, u" [%s_s (before) delay set to 0]\n", kDelayNames[i]);
        if (ecjcTestRPCDelayTake(i, TRUE)) piciPrintf(screen, u" [%s_s (after) delay set to 0]\n", kDelayNames[i]);
    }
    return 0;
}

CP_COMMAND(cmdRPCTimeoutDisplayAll, u"ec\\RPCTimeoutDisplayAll:VOID",
           u"RPCTimeoutDisplayAll: Display all RPC Timeouts set by RPCTimeout commands\n",
           u"This command will display which RPCs have been configured to take a long time\n") {
    for (uint32_t i = 0; i < ecjcDelayCount; ++i) {
        // Peek leaves the delay armed, where the clearing command uses Take; listing the delays
        // therefore doesn't use them up.
        if (const uint32_t s = ecjcTestRPCDelayPeek(i, FALSE))
            piciPrintf(screen, u" [%s_s (before) delay = %d seconds]\n", kDelayNames[i], s);
        if (const uint32_t s = ecjcTestRPCDelayPeek(i, TRUE))
            piciPrintf(screen, u" [%s_s (after) delay = %d seconds]\n", kDelayNames[i], s);
    }
    return 0;
}

}  // namespace

// Makes the commands known to the console. Besides those defined here it registers
// ecjfTestJobInjectCommand, which comes from ecjftst.h.
void ecjcCommandRegister() {
    cpCommandRegister(cmdGlobalGet);
    cpCommandRegister(cmdDumpAJDList);
    cpCommandRegister(ecjfTestJobInjectCommand);
    cpCommandRegister(cmdRPCTimeout);
    cpCommandRegister(cmdRPCTimeoutDisplayAll);
    cpCommandRegister(cmdRPCTimeoutClearAll);
    cpCommandRegister(cmdRPCTimeoutValue);
    cpCommandRegister(cmdShowINIExcludes);
}
