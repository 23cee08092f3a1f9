// The Holdfast store's part of the common play: the reservation of each
// entry's object for modify, and the release requests of other users;
// its entry handlers are in hxdsplay.h.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/store/sc/sssc.h"

struct __tmpmPolicySpecStruct;
struct scStoreTypeOpsStruct;

// OFTState bits of the Holdfast store's reservations (beside the common
// ssscOFTReservedForPlay and ssscOFTHeld).
inline constexpr uint32_t hxdsOFTReservationPending = 0x20000;
inline constexpr uint32_t hxdsOFTReleaseRequested = 0x40000;

// The handlers the common play uses before the store starts (seam: none).
const scStoreTypeOpsStruct* hxdsPlayHandlersGet();
// The store's own, which its start puts in.
const scStoreTypeOpsStruct* hxdsHandlersGet();
// The file entry's object reserved for the play (TRUE), or asked for and
// pending (FALSE: the entry waits; the granted callback wakes the play).
// `hold` keeps it reserved until _hxdsObjectRelease.
BOOLEAN _hxdsObjectReserve(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, BOOLEAN newObject,
                           BOOLEAN hold);
// Ends a hold; a pending reservation or one asked back is given up.
void _hxdsObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
// After every entry played: the release requests that came in meanwhile.
void _hxdsObjectReleaseCheck(__tmpmPolicySpecStruct* spec);
// An entry that goes leaves the list of release requests.
void _hxdsReleaseListRemove(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
