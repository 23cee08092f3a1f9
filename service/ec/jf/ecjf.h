// Job functions: the task callbacks of a job half, which the task manager
// calls (their failures are swallowed there).
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "service/tm/tmid.h"

typedef void (*ecjfTaskCompleteFunc)(KRtmTaskID task);
typedef void (*ecjfSyncCompleteFunc)(KRtmTaskID task, const uint8_t* syncData /* 48 bytes */);
typedef void (*ecjfTaskErrorFunc)(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);

struct ecjfCallbackTableStruct {
    ecjfTaskCompleteFunc ecjfTaskComplete;
    ecjfSyncCompleteFunc ecjfSyncComplete;
    ecjfTaskErrorFunc ecjfTaskError;
};
typedef ecjfCallbackTableStruct ecjfCallbackTable;
