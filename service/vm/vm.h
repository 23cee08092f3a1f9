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
// passed, and the first call only records the time), a forced pass, and
// the cancel, which returns once a running pass has stopped. A pass runs
// on the caller's thread; a second one while it runs only says so.
void vmcuCatalogCompact(const void* janitorJob);
void vmcuCatalogCompactRun(const void* job);
void vmcuCatalogCompactCancel(const void* janitorJob);
BOOLEAN vmcuCatalogCompactRunningGet();

// Media services' table of the tapes whose copies compaction drops, its
// lookup and its release. Media services build on the Holdfast manager,
// so the service program fills these before its rows start; unset (a
// program without media services) a pass drops no tape location.
struct __gshHandleStruct;
struct KRmsOLMStruct;
struct _msJukeBoxStruct;
struct vmcuHooksStruct {
    __gshHandleStruct* (*mssMediaSetTapeIdTableBuild)(BOOLEAN withUnavailable) = nullptr;
    BOOLEAN (*mssTapeListEntryGet)(__gshHandleStruct* table, uint16_t tape, uint32_t* state, BOOLEAN* lost) = nullptr;
    void (*gshFree)(__gshHandleStruct* table) = nullptr;
    // A tape's on-line medium record and its state (2 when not on line);
    // unset, every tape counts as not mountable.
    uint32_t (*mssOLMFind)(uint16_t tape, KRmsOLMStruct* out, _msJukeBoxStruct** jukebox) = nullptr;
};
extern vmcuHooksStruct vmcuHooks;
