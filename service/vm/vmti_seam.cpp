// Administration procedures, seam for the tests that link the Holdfast
// manager without the administration module: the call is recorded. Weak:
// where the module is linked its definition takes the place.
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/vm/vmti.h"

__attribute__((weak)) void tiCatalogServerAdd(const KRsfStorePathStruct* path) {
    imSeamCall("tiCatalogServerAdd " + kr::toOs(path->Name));
}
