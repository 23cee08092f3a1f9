// Holdfast manager, seam for the janitor's tests: the catalog compaction
// records its calls instead of running.
#include "service/im/imseam.h"
#include "service/vm/vm.h"

void vmcuCatalogCompact(const void*) { imSeamCall("vmcuCatalogCompact"); }
void vmcuCatalogCompactCancel(const void*) { imSeamCall("vmcuCatalogCompactCancel"); }
