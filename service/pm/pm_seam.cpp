// Protection manager, seam: tape imports.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/dr/pmdr.h"

// The tape import is not built yet: an import job runs in test mode only.
void pmdrImportStart(const KRecJobDescriptorStruct*, const KRpsJobParamsStruct* params,
                     const ecjfJobCallbackTableStruct*) {
    imSeamCall("pmdrImportStart " + std::to_string(params ? params->U.import.TapeID : 0));
}
void pmdrImportCancel(const KRecJobDescriptorStruct*) { imSeamCall("pmdrImportCancel"); }
