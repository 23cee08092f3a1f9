// The restore manager: restores from the Holdfast store for restore tasks
// (rmro.h is the task manager's side). The service's row "rm" starts and
// stops it (rmInitialize, rmDeinitialize in service/im/iminit_rows.h).
#pragma once

#include "base/krtypes.h"
#include "base/pi/pici.h"

struct _rmroROLStruct;
struct _rmcsScanStruct;

__piciScreenHandle rmScreenGet();  // "Restore Manager"
// Registers rm\ScanInfoDump, rm\ROLHandleDump and rm\Global.
void rmCommandRegister();
// One listed scan, or every one (null), then the count.
void rmcsScanInfoDump(__piciScreenHandle screen, _rmcsScanStruct* scan);
// The list's state lines; the caller passes a live list.
void rmroROLHandleDump(__piciScreenHandle screen, _rmroROLStruct* rol);

// Media services as restores from tape use them. Media services link the
// Holdfast manager's modules, so the service program fills these before
// its rows start; unset, no tape is available and nothing is queued.
struct KRmsOLMStruct;
struct _msJukeBoxStruct;
struct msAFOStruct;
struct rmMediaHooksStruct {
    BOOLEAN (*TapeAvailable)(uint16_t tape, BOOLEAN expiredUsable) = nullptr;
    uint32_t (*OLMFind)(uint16_t tape, KRmsOLMStruct* out, _msJukeBoxStruct** jukebox) = nullptr;
    void (*ObjectQueue)(msAFOStruct* request) = nullptr;
    void (*RequestRemove)(uint32_t requestId, uint32_t kind) = nullptr;
};
extern rmMediaHooksStruct rmMediaHooks;
// A Restore slot the disk-cache verification found: kept while an instance
// of the object still has it, else freed.
struct __cmCatalogID;
void rmroCacheSlotInUseCheck(uint32_t slot, __cmCatalogID id);
// Called by the Holdfast store's start-up; nothing to set up.
void rmtrInitialize();
