// The end of a disaster recovery, as policy services report it: the
// administrators are told, and a successful one starts the normal mode and
// the import of the catalog data. (Apart from the entries: only the
// service program has the module tables the normal mode runs.)
#include "service/im/im.h"
#include "service/ti/ti_internal.h"

void __tiDRCompleteFunc(BOOLEAN success) {
    tiPrint(1, u"__tiDRCompleteFunc, bSuccess=%s\n", success ? u"TRUE" : u"FALSE");
    tiDRRestoreCompleteNotify(success);
    __tiGlobal.bDRDone = true;
    if (!success) return;
    imNormalModeStart();
    tiImportRecoveryJobStart();
}
