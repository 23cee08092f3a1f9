// Holdfast store dynamic play, seam: the handlers the common play uses
// until the Holdfast store starts (hxInitialize puts in its own). Every
// entry is played with nothing to do.
#include "service/store/hx/hxds.h"
#include "service/store/sc/scplay.h"

const scStoreTypeOpsStruct* hxdsPlayHandlersGet() {
    static const scStoreTypeOpsStruct ops{};
    return &ops;
}
