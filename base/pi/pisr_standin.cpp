// Stand-in for the service restart until the restart program exists.
#include "base/pi/pisr.h"

void pisrRegistryLocationSet(const char16_t*, BOOLEAN) {}
void pisrDisableRestart(BOOLEAN) {}
void pisrServiceRestart() {}
