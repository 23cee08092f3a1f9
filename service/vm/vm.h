// The Holdfast manager: the module "vm" of the start-up table. It owns the
// Holdfast root container of the catalog ("Holdfast" directly below
// catalog 0's root, under which every source server and volume is filed),
// the volume map (vmop.h) and its console screen.
#pragma once

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/cm/cm.h"
#include "service/store/sf/sfsp.h"

void vmInitialize();
void vmDeinitialize();
// The id of the container "Holdfast" (the null id before start-up).
__cmCatalogID vmHoldfastRootIDGet();
// The "Holdfast Manager" screen (null before start-up).
__piciScreenHandle vmScreenGet();
// TRUE once the manager's stop has begun.
BOOLEAN vmShutdownGet();
// The pool of catalog handles that the manager's operations borrow.
__cmHandle vmcuCatalogHandleGet();
void vmcuCatalogHandleRelease(__cmHandle handle);
// A catalog transaction for other modules' dataset updates (nested).
uint32_t vmCatalogTransactionBegin();
void vmCatalogTransactionEnd(uint32_t token);
// Removes a server or a volume (a path below a volume: 0x90322a08).
void vmCatalogRemove(const KRsfStorePathStruct* path);
void vmCommandRegister();
// The janitor's catalog compaction (it compacts only when its interval has
// passed) and its cancel, which returns once the compaction has stopped
// (seams until the compaction is built).
void vmcuCatalogCompact(const void* janitorJob);
void vmcuCatalogCompactCancel(const void* janitorJob);
