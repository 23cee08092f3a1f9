// The protection manager as the task manager sees it: the modified-object
// memory of a Holdfast store task (pm.cpp; pmtm_seam.cpp for programs
// without the protection manager).
#pragma once

#include "service/pm/mom/pmmom.h"

void pmTaskMemoryInitialize(__pmmomTaskMemory* memory);
void pmTaskMemoryDeinitialize(__pmmomTaskMemory* memory);

#include <functional>

#include "service/cm/cm.h"
#include "service/dc/dc.h"

// TRUE when the disk-cache slot holds the object's newest disk-cache copy;
// `noCache` (optional) gets the location's no-cache bit, `stamp` its
// instance (a location kept with the object itself belongs to its current
// instance; 0xFFFFFFFF when it has none), `deleted` whether the
// object's current instance is a deletion. A slot no instance should keep
// is given back (to the disk cache, or removed from its object).
BOOLEAN _pmCacheSlotValidate(__dcCacheSlot slot, __cmCatalogID id, BOOLEAN* noCache, uint32_t* stamp,
                             BOOLEAN* deleted);
// The instance stamp of the object's newest disk-cache location, found as
// _pmCacheSlotValidate finds a slot's; 0xFFFFFFFF when none (or on error,
// which is logged).
uint32_t _pmCacheLocationStampGet(__cmCatalogID id);
// Opens the object and, when a modify-new reservation is had at once,
// runs `step` on it; the handle is closed (its reservation with it).
struct _vmObjectHandleStruct;
void _pmModifyNow(__cmCatalogID id, const std::function<void(_vmObjectHandleStruct*)>& step);
