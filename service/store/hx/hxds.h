// The Holdfast store's dynamic play as the common play uses it. Not built
// yet: seams (hxds_seam.cpp).
#pragma once

#include "base/krtypes.h"
#include "service/store/sc/sssc.h"

struct __tmpmPolicySpecStruct;
struct scStoreTypeOpsStruct;

// The Holdfast store's handlers of the common play (scplay.h). Until the
// Holdfast store lands they play every entry with nothing to do; its
// reservations are recorded seams.
const scStoreTypeOpsStruct* hxdsPlayHandlersGet();
BOOLEAN _hxdsObjectReserve(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, BOOLEAN newObject,
                           BOOLEAN hold);
void _hxdsObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
