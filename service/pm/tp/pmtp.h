// Tape protection: the modified-object manager's decisions turned into
// tape writes (object and orphan requests of media services with their
// callbacks), and the check of protection slots for the disk cache's
// verification pass.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cm/cm.h"
#include "service/dc/dc.h"

// Row "pm" runs these.
void pmtpInitialize();
void pmtpDeinitialize();
// Verifies one disk-cache slot of `slotType` (dcProtectionSlot) in
// `slotStatus`: queues what still needs a tape copy, raises what is safe.
void pmtpCacheSlotVerify(__dcCacheSlot slot, __cmCatalogID id, uint32_t slotType, uint32_t slotStatus);
// Raises the object's cache slot of `slotType` to safe (protection slot),
// or purges it (compaction slot); errors only log.
void _pmtpCacheStatusUpdateToSafe(__cmCatalogID id, uint32_t slotType);
