// The module state and its printing. Apart from the rows, so that a
// program that only raises events needs nothing of the service host.
#include "base/gs/gsea.h"
#include "service/ti/ti_internal.h"

__tiGlobalStruct __tiGlobal;

void tiErrorPrint(const char16_t* prefix, uint32_t code) {
    if (__tiGlobal.tiScreen && piciVolumeLevelGet() >= 1)
        gseaErrorStringPrint(prefix, code, gseaThreadEASInfoGet(), __tiGlobal.tiScreen);
}
