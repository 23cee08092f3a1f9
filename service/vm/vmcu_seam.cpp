// Holdfast manager, seam: the catalog compaction is not built yet.
#include "service/im/imseam.h"
#include "service/vm/vm.h"

void vmcuCatalogCompact(const void*) { imSeamCall("vmcuCatalogCompact"); }
void vmcuCatalogCompactCancel(const void*) { imSeamCall("vmcuCatalogCompactCancel"); }
