// Empty routines of the media-services parts not built yet (mshooks.h).
#include "service/ms/ms/mshooks.h"

void _mstmTapeSystemStatusThreadFunc(void*) {}
