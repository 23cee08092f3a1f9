// Disk cache, seam for the janitor's tests: the verification pass records
// its call instead of running.
#include "service/dc/dc.h"
#include "service/im/imseam.h"

void dcCacheVerify(const void*) { imSeamCall("dcCacheVerify"); }
