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

// The header writer fills from the window's Buffer and moves it on as a
// reader does: it is given the window's free part, and the window is put
// back.
BOOLEAN pmdrObjectHeaderWriteBehind(_vmObjectHandle object, uint32_t instance, msObjectData* data, BOOLEAN suspect) {
    uint8_t* const start = data->Buffer;
    const uint32_t room = data->BytesAvail;
    data->Buffer = start + data->BytesUsed;
    data->BytesAvail = room - data->BytesUsed;
    BOOLEAN done = FALSE;
    TRY {
        done = pmdrObjectHeaderWrite(object, instance, data, 0, suspect);
    } CATCH {
        data->Buffer = start;
        data->BytesAvail = room;
        THROW_LAST;
    } END
    data->Buffer = start;
    data->BytesAvail = room;
    return done;
}
