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
