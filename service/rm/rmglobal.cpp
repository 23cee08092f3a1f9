// The restore manager's row: its controls from the settings, its screen,
// the scan list and its commands; and the few helpers all its parts share.
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "service/rm/rm_internal.h"
#include "service/tm/tm.h"

namespace {

// Holds the settings and the screen that the restore manager's parts share, along with small
// helpers for printing, asserting and reporting errors. rmInitialize fills the settings and must
// come before a restore reads them. Calls into the task manager go through rmReportHooks, so that
// they can be replaced.
_rmGlobalStruct globals;

constexpr char16_t kSection[] = u"Restore Manager";

// A default of -1 becomes 4294967295, so a maximum missing from the settings is the largest 32-bit
// number.
uint32_t setting(const char16_t* key, int32_t def) { return uint32_t(piiProfileIntGet(kSection, key, def)); }

__tmpmPolicySpec associatedSpecGet(KRtmTaskID task) { return tmPolicySpecGet(tmAssociatedTaskGet(task)); }

}  // namespace

// Filled by position: the order must follow the fields of the struct.
rmReportHooksStruct rmReportHooks{tmError, tmStatusSet, associatedSpecGet, tmRunningDelete, tmPolicySpecGet};

_rmGlobalStruct& rmGlobals() { return globals; }

__piciScreenHandle rmScreenGet() { return globals.ScreenHandle; }

void rmSettingsRead() {
    _rmGlobalStruct& g = globals;
    g.ROLListObjectsInitial = setting(u"ROLRecordsInitial", 1000);
    g.ROLListObjectsIncrement = setting(u"ROLRecordsIncrement", 1000);
    g.ROLListObjectsMaximum = setting(u"ROLRecordsMaximum", -1);
    g.ROLTapeObjectLimit = setting(u"TapeObjectLimit", 7000);
    g.TapeRestoreEntriesInitial = setting(u"TapeRestoreEntriesInitial", 5000);
    g.TapeRestoreEntriesIncrement = setting(u"TapeRestoreEntriesIncrement", 5000);
    g.TapeRestoreEntriesMaximum = setting(u"TapeRestoreEntriesMaximum", -1);
    g.ReserveTimeout = setting(u"ReserveTimeout", 1);
    g.bAssertActive = setting(u"AssertActive", 1) != 0;
    g.bStatsToUser = setting(u"StatsToUser", 1) != 0;
    g.bUseFOT = setting(u"UseFOT", 1) != 0;
    g.bTapeBeforeDisk = setting(u"TapeBeforeDisk", 0) != 0;
    g.UpdateCacheSlotModTime = true;
}

void rmInitialize() {
    rmCommandRegister();
    rmcsInitialize();
    rmSettingsRead();
    // A second call keeps the screen that is already there.
    if (!globals.ScreenHandle) globals.ScreenHandle = piciScreenCreate(u"Restore Manager");
}

void rmDeinitialize() {
    if (globals.ScreenHandle) piciScreenDestroy(globals.ScreenHandle);
    // Null lets the next rmInitialize create a new screen.
    globals.ScreenHandle = nullptr;
    rmcsDeinitialize();
}

void rmErrorPrint(const char16_t* label, uint32_t code) {
    gseaErrorStringPrint(label, code, nullptr, globals.ScreenHandle);
}

void rmAssert() {
    // With the setting off this returns and the caller goes on, so callers must still cope with
    // the bad state themselves.
    if (globals.bAssertActive) pitBreakpoint(pitBreakpointStackTrace);
}

// For printing only: 0x7f0012345678 becomes 0x12345678, so two addresses can look the same.
uint32_t rmAddress(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

std::u16string rmPathText(const KRsfStorePathStruct* path) {
    if (!path || path->NameLength == 0) return {};
    // NameLength includes the closing zero: a length of 4 gives three characters. A zero further
    // in cuts the text there.
    std::u16string text(path->Name, path->NameLength - 1);
    return text.substr(0, text.find(u'\0'));
}

void rmTaskError(_rmroROLStruct* rol, uint32_t code, const std::u16string& fileName) {
    // Nothing is thrown from here, because callers use it inside their own error handlers.
    TRY {
        gseaInfoClear();
        if (!fileName.empty()) gseaAttachText(KRgseaFileName, fileName);
        rmReportHooks.Error(&rol->TaskID, code, gseaThreadEASInfoGet());
    } CATCH {
        rmErrorPrint(u"rmTaskError", CATCH_CODE);
    } END
}
