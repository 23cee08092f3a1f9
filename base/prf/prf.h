// Performance counters of the service, as modules see them.
//
// Every counter of the process lives in one named shared-memory block laid
// out in the performance library's data format, so that a reader process
// (krprfread, the provider krprfinfo) sees the values without the
// service's help. A module asks once for the address of its counter and
// then updates it in place, without a lock.
//
// While the block is not mapped (counters off, start-up failed, or after
// shutdown) every counter is one static dummy, the instance-adding calls
// return -1 and prfRemoveInstance does nothing, so callers need no test of
// their own. Nothing here throws.
#pragma once

#include <cstring>

#include "base/krtypes.h"

// The address of a counter's 8-byte slot, used as a 32-bit counter. The
// instance slot is ignored for objects without instances. Never null: an
// unknown counter, or an instance slot beyond the object's maximum, gets
// the dummy.
uint32_t* prfGetCtr32(uint32_t counterId, uint32_t instanceSlot);
uint64_t* prfGetCtr64(uint32_t counterId, uint32_t instanceSlot);

// The designed layout puts some 64-bit slots 4 bytes past an 8-byte
// boundary; read and change them through these rather than through a
// plain dereference.
inline uint64_t prfCtr64Get(const uint64_t* slot) {
    uint64_t v;
    std::memcpy(&v, slot, sizeof v);
    return v;
}
inline void prfCtr64Set(uint64_t* slot, uint64_t value) { std::memcpy(slot, &value, sizeof value); }
inline void prfCtr64Add(uint64_t* slot, uint64_t delta) { prfCtr64Set(slot, prfCtr64Get(slot) + delta); }

// Instance slots of an object with instances (the dataset object, 900).
// A new slot starts with every counter 0. Returns the slot number, or -1
// when every slot is in use, the object has no instances, the name is
// empty, or the block is not mapped. A name is cut to the object's slot
// length less one.
int32_t prfAddInstanceByID(uint32_t objectId, uint32_t uniqueId);
int32_t prfAddInstanceByName(uint32_t objectId, const char16_t* name);
// Frees a slot; a slot number out of range is ignored.
void prfRemoveInstance(uint32_t objectId, int32_t slot);

// ---- start-up and shutdown (LIBBaseInit, LIBBaseDeinit) ----

// The service name that the block, its lock block and the registry key
// derive from; unless set, the environment's KR_PRF_SERVICE or "KRSvc"
// (null or empty sets that default again). Set it before prfStartup.
void prfServiceNameSet(const char16_t* name);
const char16_t* prfServiceNameGet();

// Removes the service's names and help texts from the performance
// library's tables and deletes its "Performance" key (when present).
void prfUnregister();
// Adds them again and writes the service's "Performance" key, naming
// `libraryPath` as the provider. 0, or ERANGE when the performance
// library's "Last Counter"/"Last Help" leave no room for our indices.
uint32_t prfRegister(const char16_t* libraryPath);
// Creates the block and its lock block (removing stale ones of this
// service), or attaches to the ones a running process of the service
// made; then counters are live. 0 or an errno value.
uint32_t prfOpen();

// The whole counter step of library start-up: unregister, register with
// the provider beside this library (libkrprfinfo.so), open. 0 or an errno value.
// A second call while the block is mapped does nothing.
uint32_t prfStartup();
// Detaches from the block: when this process made it, its names go (a
// reader that has it mapped keeps its copy). Counter addresses handed out
// stay writable (they no longer reach any reader), so a module that
// updates a counter late does no harm. Safe to call when not started.
void prfShutdown();

// TRUE while the block is mapped.
BOOLEAN prfIsMapped();
