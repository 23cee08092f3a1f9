// The Holdfast store's synchronization support: the handlers of the
// synchronization entries of an object's open, close and metadata, the
// cache file a received object is written into, and the region
// analysis's access to Holdfast objects.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "service/store/sf/sfrec.h"
#include "service/store/sf/sfsp.h"

struct __tmpmPolicySpecStruct;
struct scssSyncEntry;

enum : uint32_t {
    hxssErrorPathBuffer = 0x9027192F,   // UINT32: the buffer's size
    hxssErrorNotInTable = 0x902F2503,   // UINT32: the entry's identity
};

BOOLEAN _hxssObjectOpenProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN _hxssObjectCloseProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
// FALSE while the object's reservation is pending.
BOOLEAN _hxssObjectMetaDataProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
// An object the source no longer has: its Holdfast object is deleted at
// the entry's time (FALSE while its reservation is pending).
BOOLEAN _hxssObjectDeleteProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);

// A new protection slot's file, for a received object to be written into
// (the object's path plays no part); `size` in characters.
void _hxssCacheSlotPathGet(const char16_t* objectPath, uint32_t size, char16_t* out);

// The region analysis's object: null when another user keeps it longer
// than "OLMWaitMaxTime" or the task is being cancelled.
void* _hxssORDAObjectOpen(__tmpmPolicySpecStruct* spec, KRsfStorePath container, const sfFindResults* object);
// The object's slot file; 0x90322A07 for an object without one.
BOOLEAN _hxssORDAObjectPathGet(void* handle, std::u16string* path);
uint32_t _hxssORDAObjectAttributesGet(void* handle);
uint8_t* _hxssORDAObjectMetaDataGet(void* handle, uint64_t streamLength, uint32_t* size);
void _hxssORDAObjectClose(void* handle);
