// Queue caches (QCaches): the description of one container for the
// synchronization pipeline, one entry per object, each entry a copy of the
// object's find result kept as opaque bytes. Entries live in pages of one
// pool that every QCache of the process shares; an index gives each entry
// its object ID (its position in insertion order) and can be sorted.
//
// The handle is the record that travels (csrecords.h); a QCache made here
// carries more behind it (its task, cleanup routine and lock), a QCache
// decoded from a procedure argument is only that record and may be read
// with find handles and freed with ruqmQCacheRPCFree, nothing else.
//
// Every deletion and every find walk of one QCache is serialised by the
// QCache's own lock, and exactly one deleter sees the last page freed and
// destroys it. Callers that may race another deleter find the QCache with
// ruqmQCacheHold, which keeps its memory valid until they let go; the
// operations then answer 0x902D2201 for a QCache destroyed meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include "base/gs/gsda.h"
#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/ru/ruqmrec.h"
#include "service/store/sf/sfsp.h"

struct __tmpmPolicySpecStruct;

enum : uint32_t {
    ruqmErrorNoQCache = 0x902D2201,       // no QCache with that container ID
    ruqmErrorNoEntryYet = 0x902D2202,     // the find handle has returned nothing yet
    ruqmErrorBeyondIndex = 0x902D2203,    // object ID beyond the index; a received QCache that is unsound
    ruqmErrorDeleted = 0x902D2204,        // the entry has been deleted
    ruqmErrorNotLastEntry = 0x902D2205,   // shrink of an entry that was not allocated last
    ruqmErrorNotSmaller = 0x902D2206,     // shrink to a size that is not smaller
};

// Runs first when a QCache is destroyed, on the destroying thread.
typedef void (*ruqmCleanupFunc)(KRruqmQCacheHandle qcache);

extern __ruqmGlobalsStruct __ruqmGlobals;

// Started and stopped by the store front.
void ruqmInitialize();
void ruqmDeinitialize();
// Called whenever a page given back leaves fewer than MaximumPages pages of
// the pool in use (the pipeline's reschedule event); null: nothing.
void ruqmRescheduleHookSet(void (*hook)());

KRruqmQCacheHandle ruqmQCacheCreate(ruqmCleanupFunc cleanup, __tmpmPolicySpecStruct* task);
void ruqmQCacheContainerSet(KRruqmQCacheHandle qcache, const KRsfStorePathStruct* container);
// The QCache with that container ID (0x902D2201 when none). Only for a
// caller that no other thread may race in destroying it.
KRruqmQCacheHandle ruqmQCacheFind(uint32_t containerID);
// Nothing when the QCache is already destroyed (by another deleter).
void ruqmQCacheDestroy(KRruqmQCacheHandle qcache);
// The task a QCache made here belongs to (null for a received one).
__tmpmPolicySpecStruct* ruqmQCacheTaskGet(KRruqmQCacheHandle qcache);

// A new entry of `size` bytes, on an 8-byte boundary of its page; an entry
// of PageSize bytes or more gets a page of its own size.
void* ruqmQCacheEntryAllocate(KRruqmQCacheHandle qcache, uint32_t size);
void ruqmQCacheEntryShrink(KRruqmQCacheHandle qcache, void* entry, uint32_t newSize);
// The entry's address: valid while nobody else may delete from the QCache.
void* ruqmQCacheEntryGet(KRruqmQCacheHandle qcache, uint32_t objectID);
// Runs `f` with the entry's address under the QCache's lock.
void ruqmQCacheEntryVisit(KRruqmQCacheHandle qcache, uint32_t objectID, const std::function<void(void* entry)>& f);
// FALSE when the deletion freed the last page and destroyed the QCache.
BOOLEAN ruqmQCacheEntryDelete(KRruqmQCacheHandle qcache, uint32_t objectID);
void ruqmQCacheSort(KRruqmQCacheHandle qcache, int (*compare)(const void* a, const void* b));

__ruqmFindHandle ruqmQCacheFindOpen(KRruqmQCacheHandle qcache);
void* ruqmQCacheFindNext(__ruqmFindHandle find);
uint32_t ruqmQCacheFindObjectIDGet(__ruqmFindHandle find);
void ruqmQCacheFindClose(__ruqmFindHandle find);

BOOLEAN ruqmQCacheAvailable(__tmpmPolicySpecStruct* task);
uint32_t ruqmQCachePagesOwned(__tmpmPolicySpecStruct* task);
uint32_t ruqmQCacheHandlesOwned(__tmpmPolicySpecStruct* task);
uint32_t ruqmMaxQCachesPerTaskGet();
uint32_t ruqmMaximumPagesGet();

// A QCache decoded from a procedure argument: marks it received and checks
// that every live index entry lies inside its page and that its find
// result (56 bytes, the name, and the security descriptor when flagged)
// fits there. An unsound one throws 0x902D2203 and is left to the caller,
// which frees it (or leaves it in the argument for the RPC layer to free).
void ruqmQCacheRPCAccept(KRruqmQCacheHandle qcache);
void ruqmQCacheRPCFree(KRruqmQCacheHandle qcache);

// Tests and commands: TRUE when the address is a live QCache made here, or
// a live find handle.
BOOLEAN ruqmQCacheIsLive(const void* qcache);
BOOLEAN ruqmFindHandleIsLive(const void* find);

// A QCache of `task` found by container ID and kept allocated until the
// holder lets go; another task's QCache counts as none (0x902D2201).
class ruqmQCacheHold {
public:
    ruqmQCacheHold(uint32_t containerID, const __tmpmPolicySpecStruct* task);
    ~ruqmQCacheHold();
    ruqmQCacheHold(const ruqmQCacheHold&) = delete;
    ruqmQCacheHold& operator=(const ruqmQCacheHold&) = delete;
    KRruqmQCacheHandle get() const { return qcache_; }

private:
    KRruqmQCacheHandle qcache_;
};

void ruqmCommandRegister();
