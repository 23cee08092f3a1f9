// Restore manager, seam for the tests of the modules that call it (the task
// manager, job control): each entry records its call. The definitions are
// weak: where the restore manager itself is linked (the service, its own
// tests) its definitions take their place.
#include "service/im/imseam.h"
#include "service/rm/rmro.h"

__attribute__((weak)) void rmroTaskMemoryInit(_rmroTaskMemory* memory) {
    imSeamCall("rmroTaskMemoryInit");
    *memory = _rmroTaskMemory{};
}
__attribute__((weak)) void rmroTaskMemoryFree(_rmroTaskMemory*) { imSeamCall("rmroTaskMemoryFree"); }
__attribute__((weak)) void rmroRestoreProcessingStart(__tmpmPolicySpecStruct*) {
    imSeamCall("rmroRestoreProcessingStart");
}
__attribute__((weak)) void rmroRestoreCancel(__tmpmPolicySpecStruct*) { imSeamCall("rmroRestoreCancel"); }
__attribute__((weak)) void rmroTransferBytesAdd(__csObjectIDStruct*, uint32_t bytes) {
    imSeamCall("rmroTransferBytesAdd " + std::to_string(bytes));
}
__attribute__((weak)) void rmroTaskEventNotify(KRtmTaskID, uint32_t event) {
    imSeamCall("rmroTaskEventNotify " + std::to_string(event));
}
