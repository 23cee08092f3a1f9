// Holdfast objects as the store-common code uses them: open by path,
// reservations, transaction-safe points. Not built yet: seams
// (vmao_seam.cpp); an object handle is then a small token.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmid.h"

struct _vmObjectStruct;
typedef _vmObjectStruct* _vmObjectHandle;

enum vmReserveType : uint32_t {
    vmReserveRead = 1,
    vmReserveWrite = 2,
};

// Object kinds of vmaoObjectOpenByPath.
enum : uint32_t { vmKindUnknown = 1, vmKindFile = 2, vmKindDirectory = 3 };

typedef void (*vmReserveCallback)(void* context);

_vmObjectHandle vmaoObjectOpenByPath(KRsfStorePath systemRootedPath, KRtmTaskID task, uint32_t kind, uint32_t flags,
                                     BOOLEAN* created);
void vmaoObjectClose(_vmObjectHandle handle);
BOOLEAN vmaoReserve(_vmObjectHandle handle, uint32_t type, BOOLEAN wait, uint32_t timeoutMs,
                    vmReserveCallback granted, void* grantedContext, vmReserveCallback releaseRequest,
                    void* releaseContext);
void vmaoRelease(_vmObjectHandle handle);
void vmaoObjectTransactionSafe(_vmObjectHandle handle, uint32_t timeStamp);
// Asks for the object's data to be brought back from tape into the disk
// cache, by its system-rooted path (or null) or its handle (or null).
void vmaoObjectHSMRestore(KRsfStorePath systemRootedPath, const void* taskParameters, _vmObjectHandle handle);
