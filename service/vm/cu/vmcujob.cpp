// The janitor's calls of catalog compaction (service/vm/cu/vmcu.h says why
// they stand alone).
#include "service/vm/cu/vmcu.h"
#include "service/vm/vm.h"

void vmcuCatalogCompact(const void* job) { vmcu::compact(job); }
void vmcuCatalogCompactCancel(const void*) { vmcu::cancel(); }
