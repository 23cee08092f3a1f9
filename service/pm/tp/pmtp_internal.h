// Tape protection inside: the module state, the argument block each object
// or orphan request carries through media services, the callbacks, and
// the shared steps of the callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/pi/pici.h"
#include "service/ms/q/msq.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/pm/tp/pmtp.h"
#include "service/store/sf/sf.h"
#include "service/vm/vmao.h"

struct __pmtpGlobalStruct {
    __piciScreenHandle DebugScreen;
    std::atomic<BOOLEAN> ShuttingDown;
};
extern __pmtpGlobalStruct __pmtpGlobal;

// The requester identity of every orphan request, so that one removal
// takes them all; object requests carry the task's policy id.
inline constexpr uint32_t pmtpOrphanRequestId = 0xFFFFFFFF;
// Media services' statuses a completion meets.
inline constexpr uint32_t pmtpStatusDropped = 0x90092746;
inline constexpr uint32_t pmtpStatusRemoved = 0x90092742;
inline constexpr uint32_t pmtpStatusOffsitesRefused = 0x90092701;
// The catalog's "no such object".
inline constexpr uint32_t pmtpCatalogNoObject = 0x90302804;
// KRpmmsExpirationType of a rotation bin that keeps no tapes.
inline constexpr uint32_t pmtpRetainNone = 2;

// The argument block of one object or orphan request. Media services keep
// their own copy and hand it to every callback, so it names its task by
// value rather than through a pointer into the task's memory.
struct __pmtpObjectArg {
    BOOLEAN HeaderWritten;
    BOOLEAN KeepReservation;
    BOOLEAN ReachedEOM;
    BOOLEAN GiveUp;
    BOOLEAN Reserved;
    BOOLEAN NoCache;
    uint32_t InstanceNumber;
    __pmmomMOLElement* Element;
    _vmObjectHandle ObjectHandle;
    uint64_t PreviousFileSize;
    uint64_t CurrentFileSize;
    sfPackagingEntry PackagingHandle;
    KRtmTaskIDStruct Task;  // zero for orphans
};

inline __pmtpObjectArg* __pmtpArg(msAFO* request) { return static_cast<__pmtpObjectArg*>(request->FuncArg); }
inline KRtmTaskID __pmtpTask(msAFO* request) { return &__pmtpArg(request)->Task; }

// Prints on the module's screen when the console's verbosity reaches `level`.
void __pmtpPrint(std::u16string_view text);
template <class... A>
void __pmtpLog(uint32_t level, std::u16string_view format, const A&... args) {
    if (piciVolumeLevelGet() < level) return;
    __pmtpPrint(kr::format(format, args...));
}

// Adds the milliseconds of its lifetime to a timing counter (when the
// counter block gave one), on a monotonic clock.
class __pmtpTimer {
public:
    explicit __pmtpTimer(uint32_t* counter) : counter_(counter), start_(std::chrono::steady_clock::now()) {}
    ~__pmtpTimer() {
        if (!counter_) return;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
        std::atomic_ref<uint32_t>(*counter_).fetch_add(uint32_t(ms), std::memory_order_relaxed);
    }
    __pmtpTimer(const __pmtpTimer&) = delete;
    __pmtpTimer& operator=(const __pmtpTimer&) = delete;

private:
    uint32_t* counter_;
    std::chrono::steady_clock::time_point start_;
};

// A request of this module without its callbacks (`task` null for an
// orphan); `arg` is copied by media services when it is queued.
msAFO __pmtpRequest(uint32_t requestId, KRtmTaskID task, __cmCatalogID id, uint32_t stamp, uint32_t operation,
                    __pmtpObjectArg* arg);
// An object request of the task with the object callbacks.
msAFO __pmtpObjectRequest(KRtmTaskID task, __cmCatalogID id, uint32_t stamp, uint32_t operation,
                          __pmtpObjectArg* arg, BOOLEAN offsite);
// Queues the request with media services (the MSAddTics counter).
void __pmtpQueue(msAFO* request);
// TRUE when the offsite rotation keeps no tapes.
BOOLEAN __pmtpOffsitesNotKept();
// The tape location of a written copy (null when `noCache`).
const vmStorageLocation* __pmtpLocation(vmStorageLocation* out, const msFileStampStruct& stamp, BOOLEAN offsite,
                                        BOOLEAN noCache);
// Records the instance stored at `location` with the new cache status.
void __pmtpInstanceStored(__pmtpObjectArg* arg, __cmCatalogID id, uint32_t stamp, const vmStorageLocation* location,
                          dcCacheSlotStatus status, BOOLEAN renamed);
// Closes the request's object handle (its reservation with it), clears Reserved.
void __pmtpHandleClose(__pmtpObjectArg* arg);
// Closes the store's packaging handle when one is open.
void __pmtpPackagingClose(__pmtpObjectArg* arg);
// Reads the next packaged piece of the object into the window; TRUE when
// the object is complete (the packaging handle is closed then).
BOOLEAN __pmtpPackagingRead(__pmtpObjectArg* arg, msObjectData* data, BOOLEAN active);
// What the next window took of the request's object: its header (the
// object's path shown in `progress` once written), then its packaged data.
enum class __pmtpPut { MoreCatalogData, MoreFileData, Complete };
struct msTapeActionRunningStatus;
__pmtpPut __pmtpObjectDataPut(msAFO* request, msObjectData* data, BOOLEAN active, BOOLEAN suspect,
                              msTapeActionRunningStatus* progress);
// A new call's progress record: action Backup, type File, not grouped.
void __pmtpProgressClear(msTapeActionRunningStatus* progress);
// Lets the header writer drop its progress in the window.
void __pmtpHeaderDrop(msAFO* request, msObjectData* data);
// The catalog id and its two words for messages.
inline uint32_t __pmtpCat(const msAFO* r) { return r->CatalogId.CatalogNumber; }
inline uint32_t __pmtpRec(const msAFO* r) { return r->CatalogId.RecordNumber; }
inline __cmCatalogID __pmtpId(const msAFO* r) { return {r->CatalogId.CatalogNumber, r->CatalogId.RecordNumber}; }

// An orphan request: no task, the orphan callbacks.
msAFO __pmtpOrphanRequest(__cmCatalogID id, uint32_t stamp, uint32_t operation, __pmtpObjectArg* arg,
                          BOOLEAN offsite);

// The argument block of a group request: the element being written (its
// handle, header and packaging in `Object`, which also names the task) and
// the pass's place in the task's list.
struct __pmtpGroupArg {
    __pmtpObjectArg Object;  // InstanceNumber: the group's when queued
    __cmCatalogID Element;   // the element being written, or the one finished last
    uint32_t State;          // 0 not started, 1 writing Element, 2 Element finished
    BOOLEAN HighOffsite;
    BOOLEAN ActivePass;
    uint32_t ObjectsDone;
};
inline __pmtpGroupArg* __pmtpGroup(msAFO* request) { return static_cast<__pmtpGroupArg*>(request->FuncArg); }

// The group callbacks (pmtpgroup.cpp).
BOOLEAN __pmtpValidateGroup(msAFO* request, msqElementQueueHandle queue);
void __pmtpProcessGroup(msAFO* request, void* data, uint32_t* status, uint32_t* action, void* runningStatus);
void __pmtpErrorGroup(msAFO* request, uint32_t status, _msDevHandle drive);
void __pmtpCompleteGroupActive(msAFO* request, uint32_t status);
void __pmtpCompleteGroupOffsite(msAFO* request, uint32_t status);
void __pmtpTransactionallySafe(KRtmTaskID task, BOOLEAN safe);
void __pmtpReleaseVM(KRtmTaskID task);
void __pmtpGroupElementsReset(KRtmTaskID task, __pmmomTaskMemory* memory);

// The orphan callbacks (pmtporphan.cpp).
BOOLEAN __pmtpValidateOrphan(msAFO* request, msqElementQueueHandle queue);
void __pmtpProcessOrphan(msAFO* request, void* data, uint32_t* status, uint32_t* action, void* runningStatus);
void __pmtpErrorOrphan(msAFO* request, uint32_t status, _msDevHandle drive);
void __pmtpCompleteOrphanActive(msAFO* request, uint32_t status);
void __pmtpCompleteOrphanOffsite(msAFO* request, uint32_t status);

// The object callbacks (pmtpobj.cpp).
BOOLEAN __pmtpValidateObject(msAFO* request, msqElementQueueHandle queue);
void __pmtpProcessObject(msAFO* request, void* data, uint32_t* status, uint32_t* action, void* runningStatus);
void __pmtpErrorObject(msAFO* request, uint32_t status, _msDevHandle drive);
void __pmtpCompleteObjectActive(msAFO* request, uint32_t status);
void __pmtpCompleteObjectOffsite(msAFO* request, uint32_t status);
void __pmtpReserveGranted(void* context, _vmObjectHandle handle);
