// Media compaction's repair of one object, seam: records the call; the
// object stays as it is.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/ms/pmms.h"

void pmmsMediaCompactObjectFixup(__cmCatalogID id) {
    imSeamCall("pmmsMediaCompactObjectFixup " + std::to_string(id.CatalogNumber) + "/" + std::to_string(id.RecordNumber));
}
