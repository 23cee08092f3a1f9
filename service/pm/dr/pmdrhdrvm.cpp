// The object header of an open object of the version manager: its
// catalog id, store path and recovery data.
#include "base/pi/pie.h"
#include "service/pm/dr/pmdr.h"
#include "service/store/sf/sfsp.h"
#include "service/vm/vmao.h"

BOOLEAN pmdrObjectHeaderWrite(_vmObjectHandle object, uint32_t instance, msObjectData* data, uint32_t error,
                              BOOLEAN suspect) {
    if (error) return __pmdrObjectHeaderWrite({}, nullptr, nullptr, instance, data, error, suspect);
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(object, &id);
    KRsfStorePath path = vmaoObjectPathGet(object);
    pmdrRecoveryPiece* pieces = nullptr;
    BOOLEAN done = FALSE;
    TRY {
        // The catalog data is needed only to start a header.
        if (!data->Context) pieces = pmdrRecoveryDataGet(object);
        done = __pmdrObjectHeaderWrite(id, path, pieces, instance, data, error, suspect);
    } CATCH {
        if (pieces) pmdrRecoveryDataFree(object, pieces);
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    if (pieces) pmdrRecoveryDataFree(object, pieces);
    sfspStorePathFree(path);
    return done;
}
