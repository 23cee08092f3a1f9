// Holdfast store dynamic play, seam. The entry handlers are left empty (an
// entry is played with nothing to do); the reservations, once per object
// of a play range, are recorded.
#include "service/im/imseam.h"
#include "service/store/hx/hxds.h"
#include "service/store/sc/scplay.h"

const scStoreTypeOpsStruct* hxdsPlayHandlersGet() {
    static const scStoreTypeOpsStruct ops = [] {
        scStoreTypeOpsStruct o{};
        o.ObjectReserve = _hxdsObjectReserve;
        o.ObjectRelease = _hxdsObjectRelease;
        return o;
    }();
    return &ops;
}

BOOLEAN _hxdsObjectReserve(__tmpmPolicySpecStruct*, __ssscOpenFileTableEntry, BOOLEAN newObject, BOOLEAN hold) {
    imSeamCall("_hxdsObjectReserve " + std::to_string(newObject) + " " + std::to_string(hold));
    return imSeamValueGet("_hxdsObjectReserve", TRUE) ? TRUE : FALSE;
}

void _hxdsObjectRelease(__tmpmPolicySpecStruct*, __ssscOpenFileTableEntry) { imSeamCall("_hxdsObjectRelease"); }
