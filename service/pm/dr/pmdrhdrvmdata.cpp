// The version manager's recovery data as the object header's pieces.
#include <cstddef>

#include "service/pm/dr/pmdr.h"
#include "service/vm/vmao.h"

pmdrRecoveryPiece* pmdrRecoveryDataGet(_vmObjectHandle object) {
    vmCatalogRecoveryDataItem* items = vmaoRecoveryDataGet(object);
    std::size_t n = 0;
    while (items[n].Data) ++n;
    // The piece before the first keeps the version manager's list for the
    // free; the header writer sees only what follows it.
    auto* all = new pmdrRecoveryPiece[n + 2];
    all[0] = {0, items};
    for (std::size_t i = 0; i < n; ++i) all[i + 1] = {items[i].Size, items[i].Data};
    all[n + 1] = {0, nullptr};
    return all + 1;
}

void pmdrRecoveryDataFree(_vmObjectHandle object, pmdrRecoveryPiece* pieces) {
    pmdrRecoveryPiece* all = pieces - 1;
    vmaoRecoveryDataFree(object, static_cast<vmCatalogRecoveryDataItem*>(const_cast<void*>(all[0].Data)));
    delete[] all;
}
