// The queue-cache manager's records that the console's type dictionary
// shows: the find handle and the module's settings and pool figures.
#pragma once

#include <cstdint>

#include "service/cs/csrecords.h"

struct __ruqmFindHandleStruct {
    KRruqmQCacheHandle QCache;
    uint32_t NextObjectID;
};
typedef __ruqmFindHandleStruct* __ruqmFindHandle;

// "QCache Management" settings and the pool's figures.
struct __ruqmGlobalsStruct {
    uint32_t PageSize;           // 4096
    uint32_t InitialPages;       // 256
    uint32_t MaximumPages;       // 1024
    uint32_t MaxQCachesPerTask;  // 3
    uint32_t FreePages;          // pool pages not in use
    uint32_t PoolPages;          // pool pages in all
    uint32_t NextContainerID;
};
