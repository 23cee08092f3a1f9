// The vmcu\ console commands: start a catalog compaction, show and change
// its two registry values, and tell whether a pass runs or would run.
#include <string>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "service/vm/cu/vmcu.h"
#include "service/vm/vm.h"
#include "service/ws/wsreg.h"

namespace {

// Offers console commands over the compaction pass and its two registry values, and holds no state
// of its own. Reads and writes go through the vmcu helpers, which return error codes, so each
// command prints a failure on the caller's screen and carries on or stops there. The start command
// runs the pass inside the command itself, either by way of the schedule check or directly.
// Nothing can be called from the console until commandsRegister has run.
std::u16string timeText(uint32_t t) {
    const pidtTime time = pidtTime(t);
    const char16_t* text = pidtCTimeGet(&time);
    // The date line in scheduleShow has no line end of its own, so the fallback is a bare newline
    // rather than empty text.
    return text ? text : u"\n";
}

// Last 0 clears the date, -100 to 100 moves it by days, anything else is
// the date itself.
void lastRunChange(__piciScreenHandle screen, int32_t last) {
    // The old date is read even when it is about to be cleared or replaced, so a read error other
    // than a missing value leaves the registry untouched.
    uint32_t current = 0;
    const uint32_t code = vmcu::valueRead(vmcu::kLastRunValue, &current);
    if (code != 0 && code != wsErrorValueRead) {
        gseaErrorStringPrint(u"Compaction date get", code, nullptr, screen);
        return;
    }
    // A missing date counts as 0, so an offset is then measured from the start of 1970.
    if (code != 0) current = 0;
    uint32_t value = uint32_t(last);
    // The range test is inclusive: 100 means 100 days forward, while 101 is the date 101 seconds
    // after the start of 1970. With 1000000 stored, 2 gives 1000000 + 2 * 86400 = 1172800.
    if (last == 0)
        value = 0;
    else if (last >= -100 && last <= 100)
        value = uint32_t(int64_t(current) + int64_t(last) * vmcu::kDay);
    // The write is the last step, and its failure is only printed; the registry command goes on to
    // the interval and the display.
    if (const uint32_t set = vmcu::valueWrite(vmcu::kLastRunValue, value))
        gseaErrorStringPrint(u"Compaction date set", set, nullptr, screen);
}

// Reads the registry afresh and reports each value by itself, so an error on one does not hide the
// other. A missing value is shown as missing with its key path, not as the default that
// scheduleRead would put in its place.
void scheduleShow(__piciScreenHandle screen) {
    uint32_t last = 0;
    uint32_t code = vmcu::valueRead(vmcu::kLastRunValue, &last);
    if (code == 0)
        piciPrintf(screen, u"Last compact date: %d >> %s", last, timeText(last));
    else if (code == wsErrorValueRead)
        piciPrintf(screen, u"No registry entry for last compact (%s\\%s)\n", vmcu::rootKey(), vmcu::kLastRunValue);
    else
        gseaErrorStringPrint(u"Compaction date get", code, nullptr, screen);
    uint32_t days = 0;
    code = vmcu::valueRead(vmcu::kIntervalValue, &days);
    if (code == 0)
        piciPrintf(screen, u"Interval between compactions: %d days (%d seconds)\n", days, days * vmcu::kDay);
    else if (code == wsErrorValueRead)
        piciPrintf(screen, u"No registry entry for compact interval (%s\\%s)\n", vmcu::rootKey(), vmcu::kIntervalValue);
    else
        gseaErrorStringPrint(u"Compaction Interval get", code, nullptr, screen);
}

CP_COMMAND(cmdCompactStart, u"vmcu\\CatalogCompactStart [<RegistryControl:BOOLEAN>]",
           u"CatalogCompactStart: Start a catalog compaction.\n",
           u"If a catalog compaction is currently running then a message is generated and\n",
           u"    there is no further processing. Otherwise the start of a catalog compaction\n",
           u"    is requested. If the optional argument RegistryControl is non-zero then\n",
           u"    registry values are used to determine if a compaction should run.\n",
           u"    Otherwise, a catalog compaction is forced.\n",
           u"NOTE: This command does not start a separate thread for the compaction. When\n",
           u"    the command returns either a compaction was already running or the\n",
           u"    compaction requested has been completed.\n") {
    // This test only gives the console user a direct answer. Two starts at the same moment are
    // kept apart by the locked test in vmcuCatalogCompactRun, which prints its refusal on the
    // compaction screen instead.
    if (vmcu::running()) {
        piciPrintf(screen, u"==> Compaction currently running <==\n");
        return 0;
    }
    BOOLEAN registry = FALSE;
    // Without the argument the pass is forced, whatever the registry says.
    if (!cpArgGetBOOLEAN(shell, u"RegistryControl", &registry)) registry = FALSE;
    // The registry way may end without a pass: when none is due, or when no date is stored yet and
    // only the current time is recorded. A forced pass skips both checks but still records its
    // date when it completes.
    if (registry)
        vmcu::compact(nullptr);
    else
        vmcuCatalogCompactRun(nullptr);
    // The result is 0 in all cases; how the pass went is told on the compaction screen.
    return 0;
}

CP_COMMAND(cmdCompactRegistry, u"vmcu\\CatalogCompactRegistry [ <Interval:INT32> [ <Last:INT32> ]]",
           u"CatalogCompactRegistry: display and modify catalog compaction registry values.\n",
           u"If no parameters are specified then all registry values relating to catalog\n",
           u"    compaction are output. Otherwise, the parameters specify modifications to\n",
           u"    these values.\n", u"Interval - Days between compactions. 0 to leave unchanged.\n",
           u"Last - 0 sets to zero. Non-zero in the range -100 to +100 inclusive is a\n",
           u"    relative offset in days. All other non-zero values are an exact date\n",
           u"    expressed in seconds.\n") {
    int32_t last = 0, interval = 0;
    // Whether Last was given matters, not only its value, because an explicit 0 clears the date
    // while leaving it out changes nothing.
    if (cpArgGetINT32(shell, u"Last", &last)) lastRunChange(screen, last);
    // Interval comes first on the command line, so 0 is the way to reach Last without changing the
    // interval.
    if (cpArgGetINT32(shell, u"Interval", &interval) && interval != 0) {
        if (const uint32_t code = vmcu::valueWrite(vmcu::kIntervalValue, uint32_t(interval)))
            gseaErrorStringPrint(u"Compaction interval set", code, nullptr, screen);
    }
    // Shown after the writes, so the output is what the registry now holds, even if one of them
    // failed.
    scheduleShow(screen);
    return 0;
}

CP_COMMAND(cmdCompactIsRunning, u"vmcu\\CatalogCompactIsRunning:BOOLEAN",
           u"CatalogCompactIsRunning: return state of catalog compaction processing.\n",
           u"A return of 1 (TRUE) indicates that catalog compaction is currently running.\n",
           u"    A return of 0 (FALSE) indicates that catalog compaction is not currently\n", u"    Running.\n") {
    return vmcu::running() ? 1 : 0;
}

CP_COMMAND(cmdCompactWouldRun, u"vmcu\\CatalogCompactWouldRun:BOOLEAN",
           u"CatalogCompactWouldRun: will a compact request run a compaction.\n",
           u"A return of 1 (TRUE) indicates that information in the registry as qualified\n",
           u"    by the current time would cause a compaction to occur. A return of\n",
           u"    0 (FALSE) indicates that a compaction would not occur.\n") {
    uint32_t last = 0, days = 0;
    // A read failure has already been printed by scheduleRead and answers 0; missing values are no
    // failure and go on as date 0 and 15 days.
    if (!vmcu::scheduleRead(screen, &last, &days)) return 0;
    return vmcu::due(last, days, vmcu::now()) ? 1 : 0;
}

}  // namespace

void vmcu::commandsRegister() {
    // A new command has to be added to this list as well, or it is defined but never registered
    // here.
    for (cpCallback c : {cmdCompactStart, cmdCompactRegistry, cmdCompactIsRunning, cmdCompactWouldRun})
        __cpcdCommandRegister(nullptr, c, CommandCallback, nullptr, KR_WFILE, __LINE__);
}
