// TEMPORARY: weak stand-ins until the socket family lands (removed then).
#include "base/pi/pisc.h"
#include "base/pi/pie.h"
// Lets programs link without the real socket functions: an ordinary definition of the same name
// takes precedence over a weak one. Where none is linked, connecting and listening throw, a
// receive reports 0 bytes, the remote address reads 0 and the remaining calls do nothing.
__attribute__((weak)) void piscRecv(__piscHandle, void*, uint32_t* l, BOOLEAN) { if (l) *l = 0; }
__attribute__((weak)) void piscTimeoutSet(__piscHandle, int32_t, int32_t) {}
__attribute__((weak)) __piscHandle piscConnect(const char16_t*, const char16_t*) { THROW(0x90000833); }
__attribute__((weak)) void piscListenStop(const char16_t*) {}
__attribute__((weak)) void piscListen(const char16_t*, __piscConnectionRoutine) { THROW(0x90000836); }
__attribute__((weak)) void piscClose(__piscHandle) {}
__attribute__((weak)) void piscDeinitialize() {}
__attribute__((weak)) void piscRemoteAddressGet(__piscHandle, uint32_t* a) { if (a) *a = 0; }
__attribute__((weak)) void piscInitialize() {}
__attribute__((weak)) void piscSend(__piscHandle, const void*, uint32_t) {}
