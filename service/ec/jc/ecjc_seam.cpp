// Job control, seam: the two calls the task manager makes on active job
// records.
#include "platform/text/krtext.h"
#include "service/ec/jc/ecjc.h"
#include "service/im/imseam.h"

void ecjcActiveJobDescDereference(ecjcActiveJobDescriptor record, const char* caller) {
    imSeamCall(std::string("ecjcActiveJobDescDereference ") + caller);
    --record->descRefCount;
}

BOOLEAN ecjcJobIsLocal(ecjcActiveJobDescriptor record) {
    imSeamCall("ecjcJobIsLocal");
    const __ecjcJobDescriptor& j = record->jobHistDescriptor;
    return kr::u16iequal(j.sourceName, j.destName) ? TRUE : FALSE;
}

BOOLEAN ecjcExcludePathsGet(uint32_t* count, KRoqRule** rules) {
    imSeamCall("ecjcExcludePathsGet");
    *count = 0;
    *rules = nullptr;
    return FALSE;
}
