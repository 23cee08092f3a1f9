// Media compaction, seam: records the calls; no compaction runs.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/ms/pmms.h"

void pmmsMediaCompactInit() { imSeamCall("pmmsMediaCompactInit"); }
void pmmsMediaCompactDeinit() { imSeamCall("pmmsMediaCompactDeinit"); }

void pmmsMediaSetBytesUpdate(uint64_t previousSize, uint64_t size) {
    imSeamCall("pmmsMediaSetBytesUpdate " + std::to_string(previousSize) + " " + std::to_string(size));
}

void pmmsMediaCompactObjectFixup(__cmCatalogID id) {
    imSeamCall("pmmsMediaCompactObjectFixup " + std::to_string(id.CatalogNumber) + "/" + std::to_string(id.RecordNumber));
}
