// A test build of the service (krsvc_cachewater) whose disk cache acts as
// on a server outside the evaluation set-up: its trigger and high-water
// points compact the cache instead of stopping the service. The product
// runs in the evaluation set-up (its tapes are simulated), so a console
// that wants a compaction to purge a slot of a running service, and the
// object to come back from tape, needs this build.
// The linker sends the cache start-up's call of dcCommandRegister here
// (--wrap of its mangled name): the cache's hooks are filled by then, and
// the evaluation flag is taken off them after the real registration.
#include "service/dc/dc.h"

extern "C" {
void __real__Z17dcCommandRegisterv();

void __wrap__Z17dcCommandRegisterv() {
    __real__Z17dcCommandRegisterv();
    dcHooks.imEvalGet = []() -> BOOLEAN { return FALSE; };
}
}
