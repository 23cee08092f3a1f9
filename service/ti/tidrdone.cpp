// The end of a disaster recovery, as policy services report it: the
// administrators are told, and a successful one starts the normal mode and
// the import of the catalog data.
#include "service/im/im.h"
#include "service/ti/ti_internal.h"

// Only the service program has module tables; a test program without them
// leaves the normal mode to its own stand-in, or to nothing.
extern void imNormalModeStart() __attribute__((weak));

void __tiDRCompleteFunc(BOOLEAN success, uint32_t) {
    tiPrint(1, u"__tiDRCompleteFunc, bSuccess=%s\n", success ? u"TRUE" : u"FALSE");
    tiDRRestoreCompleteNotify(success);
    __tiGlobal.bDRDone = true;
    if (!success) return;
    if (imNormalModeStart) imNormalModeStart();
    tiImportRecoveryJobStart();
}
