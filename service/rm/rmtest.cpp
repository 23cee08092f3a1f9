// The restore manager's console commands: the running scans, one restore
// object list, and the controls.
#include "base/cp/cp.h"
#include "base/pi/pis.h"
#include "service/rm/rm_internal.h"

namespace {

// Gives an operator console commands to print the running scans, to print one restore object list,
// and to show or change the global controls. The handlers are defined with CP_COMMAND and must be
// registered through rmCommandRegister. Changes go straight into the atomic fields of rmGlobals,
// so code reading those fields sees them without a restart.
constexpr uint32_t kTextSize = 100;  // Control and Value: at most 99 characters

CP_COMMAND(cmdScanInfoDump, u"rm\\ScanInfoDump", u"ScanInfoDump: Displays status information about all running scans\n",
           u"Information about each of the known running scans is output.\n") {
    rmcsScanInfoDump(screen, nullptr);
    return 0;
}

CP_COMMAND(cmdROLHandleDump, u"rm\\ROLHandleDump <ROLHandle:VOIDP>",
           u"ROLHandleDump: dumps contents of the specified ROL Handle.\n",
           u"Information about the specified ROL handle is output. This does\n",
           u"  not include information about each of the specific entries in\n", u"  the transfer lists.\n") {
    // Only a list that is alive is read; any other number is refused.
    void* rol = nullptr;
    if (!cpArgGetAddress(shell, u"ROLHandle", 0, rmroROLHandleLive, u"a restore object list handle", &rol)) return 0;
    // The list can end between the argument check and this call, so the dump tests again whether
    // it is alive and the command reports it if not.
    if (!rmroROLHandleDumpIfLive(screen, rol)) piciPrintf(screen, u"ROLHandle 0x%x is not a restore object list\n", rmAddress(rol));
    return 0;
}

// Names compare without regard to case (ASCII).
bool sameName(std::u16string_view a, std::u16string_view b) {
    // Only A to Z are shifted, by 32, so A (65) becomes a (97); other characters must match
    // exactly.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    // Equal lengths are also what keeps the index into b within range below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Anything but Y or YES, in either case, clears the flag; TRUE or 1 therefore turns it off.
void flagSet(std::atomic<bool>& flag, const char16_t* value) {
    flag = sameName(value, u"Y") || sameName(value, u"YES");
}

const char16_t* yesNo(bool v) { return v ? u"YES" : u"NO"; }

CP_COMMAND(cmdGlobal, u"rm\\Global % [ <Control#TOKEN> <#\"=\"> <Value#TOKEN> ] %",
           u"Global: display with optional modification of rm control values.\n",
           u"If no parameters are specified then all rm control values are\n",
           u"   output. Otherwise, the parameters specify modifications to\n", u"   these values.\n",
           u"Available controls are:\n", u"    ROLListInit, ROLListInc, ROLListMax, ROLTapeObjLimit - UINT32 values\n",
           u"    ReserveTimeout - UINT32 value\n",
           u"    AssertActive, StatsToUser, UseFOT, TapeBeforeDisk - Y[es] else implied NO\n") {
    _rmGlobalStruct& g = rmGlobals();
    // Control and Value are read as pairs with the same index. A last index below zero skips the
    // loop and leaves just the display.
    const int last = __cpasArgLastIndex(shell, u"Control", u"" __FILE__, __LINE__);
    for (int i = 0; i <= last; ++i) {
        // Both buffers are cleared for each pair, so no text of an earlier pair is carried over.
        char16_t control[kTextSize] = {}, value[kTextSize] = {};
        // A pair with either half unreadable is skipped, and the later pairs are still applied.
        if (!__cpasArgVGetCHARPZ(shell, u"Control", i, control, kTextSize, u"" __FILE__, __LINE__)) continue;
        if (!__cpasArgVGetCHARPZ(shell, u"Value", i, value, kTextSize, u"" __FILE__, __LINE__)) continue;
        struct Number {
            const char16_t* name;
            std::atomic<uint32_t>* field;
        };
        // Ties each console name to its field; a new numeric control needs a row here and a
        // mention in the help text.
        const Number numbers[] = {{u"ROLListInit", &g.ROLListObjectsInitial},
                                  {u"ROLListInc", &g.ROLListObjectsIncrement},
                                  {u"ROLListMax", &g.ROLListObjectsMaximum},
                                  {u"ROLTapeObjLimit", &g.ROLTapeObjectLimit},
                                  {u"ReserveTimeout", &g.ReserveTimeout}};
        struct Flag {
            const char16_t* name;
            std::atomic<bool>* field;
        };
        // These controls go through flagSet instead of the number conversion, so they have a table
        // of their own.
        const Flag flags[] = {{u"AssertActive", &g.bAssertActive},
                              {u"StatsToUser", &g.bStatsToUser},
                              {u"UseFOT", &g.bUseFOT},
                              {u"TapeBeforeDisk", &g.bTapeBeforeDisk}};
        bool known = false;
        for (const Number& n : numbers)
            if (sameName(control, n.name)) {
                *n.field = pisAToL(value);
                known = true;
            }
        for (const Flag& f : flags)
            if (sameName(control, f.name)) {
                flagSet(*f.field, value);
                known = true;
            }
        // An unknown name changes nothing and does not undo the pairs already applied.
        if (!known) piciPrintf(screen, u" *** Control %s is unknown ***\n", control);
    }
    // The values are printed after the changes, so the output shows the new settings.
    piciPrintf(screen, u"Global structure %x\n", rmAddress(&g));
    // The maximum is shown as a signed number, so a stored 4294967295 appears as -1.
    piciPrintf(screen, u"ROLList Init %d Inc %d Max %d TapeObj %d\n", g.ROLListObjectsInitial.load(),
               g.ROLListObjectsIncrement.load(), int32_t(g.ROLListObjectsMaximum.load()), g.ROLTapeObjectLimit.load());
    piciPrintf(screen, u"Reserve Timeout: %d minutes\n", g.ReserveTimeout.load());
    piciPrintf(screen, u"Assert Active: %s\n", yesNo(g.bAssertActive));
    piciPrintf(screen, u"Stats to User: %s\n", yesNo(g.bStatsToUser));
    piciPrintf(screen, u"Use FOT: %s\n", yesNo(g.bUseFOT));
    piciPrintf(screen, u"Tape before disk: %s\n", yesNo(g.bTapeBeforeDisk));
    // This value is only shown; it has no row in the tables above.
    piciPrintf(screen, u"Update cache slot mode time: %s\n", g.UpdateCacheSlotModTime ? u"TRUE" : u"FALSE");
    return 0;
}

}  // namespace

void rmCommandRegister() {
    cpCommandRegister(cmdScanInfoDump);
    cpCommandRegister(cmdROLHandleDump);
    cpCommandRegister(cmdGlobal);
}
