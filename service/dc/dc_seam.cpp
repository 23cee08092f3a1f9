// Disk cache, seam: the janitor's cache check is not built yet.
#include "service/dc/dc.h"
#include "service/im/imseam.h"

void dcCacheVerify(const void*) { imSeamCall("dcCacheVerify"); }
