// Suspect objects: active copies written while their task's first
// synchronization still ran. Each is a record of the dataset "Suspect";
// the first record holds the sync-complete marks. An update, run as a work
// item, sets every suspect instance still current at a later mark of its
// task back to good and deletes the records it dealt with.
#include <cstring>
#include <mutex>
#include <vector>

#include "base/gs/gswm.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ds/dm/dsdm.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/vm/vmao.h"

namespace {

constexpr char16_t kDataset[] = u"Suspect";
// The one open error that __pmmomSuspectObjectInit accepts, as a sign that the dataset has yet to
// be created.
constexpr uint32_t kDatasetMissing = 0x90000803;
// A mark is two 32-bit words, the task's word and the time. A suspect record has the five words of
// SuspectRecord, hence 20 bytes.
constexpr uint32_t kMarkSize = 8;
constexpr uint32_t kRecordSize = 20;

// Kept for the life of the process: a work item queued before a stop may
// still run, and finds the dataset closed under it.
std::mutex suspectMutex;

// Null before the init and after the deinit, so users test it while they hold the mutex.
__dsdmDatasetHandle dataset() { return static_cast<__dsdmDatasetHandle>(__pmmomGlobal.SuspectDSHandle); }

uint32_t now() { return uint32_t(pidtTimeGet(nullptr)); }

// The fields stand in the order in which they are stored, and recordRead fills them by position.
struct SuspectRecord {
    uint32_t Task, Stamp, CatalogNumber, RecordNumber, Time;
};

SuspectRecord recordRead(const void* data) {
    // Read word by word as little-endian, so neither the host's byte order nor the alignment of
    // the data matters.
    const auto* p = static_cast<const uint8_t*>(data);
    return {kr::le::get32(p), kr::le::get32(p + 4), kr::le::get32(p + 8), kr::le::get32(p + 12),
            kr::le::get32(p + 16)};
}

void updateQueue() { gswmWorkToDo(__pmmomSuspectObjectUpdateThread, nullptr, 0, __pmmomSuspectUpdateDelay); }

// The marks record, current and write-locked; FALSE when the dataset has
// none. Caller holds the mutex.
bool marksTake(__dsdmDatasetHandle h) {
    if (!dsdmRecordLocateFirst(h)) return false;
    // On true the caller owns the open record and has to end with dsdmRecordRelease, on its error
    // paths too.
    dsdmTransactionBegin(TRUE, h);
    return true;
}

// Resets the instance to good when it is still the object's current one.
void instanceReset(const SuspectRecord& r) {
    // Declared before the TRY so that the close at the end is reached after an error as well.
    // Errors are logged and go no further: one object must not stop the records after it.
    _vmObjectHandle h = nullptr;
    TRY {
        h = vmaoObjectOpenByID({r.CatalogNumber, r.RecordNumber});
        if (!vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr)) {
            __pmmomLog(2, u"Suspect object 0x%x/0x%x Not Reserved!\n", r.CatalogNumber, r.RecordNumber);
        } else if (vmaoObjectPropertiesGet(h, nullptr, nullptr) == r.Stamp) {
            // The stamp comparison guards this: if the object has been written again, the current
            // instance is a different one, and the suspect copy's result says nothing about it.
            vmaoObjectInstanceQualitySet(h, r.Stamp, vmQualityGood);
            __pmmomLog(1, u"Suspect Reset for object 0x%x/0x%x Instance 0x%x\n", r.CatalogNumber, r.RecordNumber,
                       r.Stamp);
        } else {
            __pmmomLog(1, u"Suspect NOT Reset for object 0x%x/0x%x Instance 0x%x\n", r.CatalogNumber,
                       r.RecordNumber, r.Stamp);
        }
    } CATCH {
        __pmmomLog(1, u"Suspect, vm functions through 0x%x\n", CATCH_CODE);
    } END
    vmaoObjectCloseQuiet(h);
}

// Step 2: the records after the marks record, the mutex held only while
// one is current.
void recordsResolve(__dsdmDatasetHandle h, const std::vector<uint8_t>& marks) {
    std::unique_lock lock(suspectMutex);
    if (!dsdmRecordLocateFirst(h)) return;
    // The place is remembered by record number because the handle's current record is given up
    // between steps. Starting from the first record's number skips the marks.
    uint32_t at = dsdmRecordNumberGet(h);
    dsdmRecordRelease(h);
    while (!__pmmomGlobal.ShuttingDown && dsdmRecordLocateNextByRecordNumber(h, at)) {
        at = dsdmRecordNumberGet(h);
        uint8_t copy[kRecordSize];
        void* data = dsdmPackageDataPtrGet(h);
        // Records of another type or shorter than 20 bytes are passed over and stay in the
        // dataset.
        const bool whole = data && dsdmPackageTypeGet(data) == dsdmPackageSuspectObject &&
                           dsdmPackageDataSizeGet(data) >= kRecordSize;
        // Copied because the data belongs to the record, which is released before the check and
        // the reset use it.
        if (whole) std::memcpy(copy, data, kRecordSize);
        dsdmRecordRelease(h);
        // Without a later mark for its task the record is kept for a future update.
        if (!whole || !__pmmomSuspectSyncCheck(marks, copy)) continue;
        // Opening and reserving an object may take long, so the mutex is free meanwhile and new
        // suspects and marks can be written.
        lock.unlock();
        instanceReset(recordRead(copy));
        lock.lock();
        // Others may have moved the shared handle while the mutex was free, so the record is made
        // current again before it is deleted.
        dsdmRecordLocateByRecordNumber(h, at);
        dsdmTransactionBegin(TRUE, h);
        // The record goes whether or not the quality was set: an instance that is no longer
        // current needs no further handling.
        dsdmRecordDelete(h);
    }
}

// Step 3: drops the marks older than the update; TRUE when a later one
// stays.
bool marksExpire(__dsdmDatasetHandle h, uint32_t start) {
    std::lock_guard lock(suspectMutex);
    if (!marksTake(h)) return false;
    bool later = false;
    void* p = dsdmPackageDataPtrGet(h);
    while (p) {
        const bool mark = dsdmPackageTypeGet(p) == dsdmPackageSyncComplete && dsdmPackageDataSizeGet(p) >= kMarkSize;
        // With a start of 1000, a mark from 990 is dropped, while one from 1000 or later stays and
        // makes the result true, since it may have been written after the list of marks was read.
        if (mark && kr::le::get32(static_cast<uint8_t*>(p) + 4) < start) {
            // The delete already returns the following package, so advancing here as well would
            // skip one.
            p = dsdmPackageDelete(h, p);
            continue;
        }
        later = later || mark;
        p = dsdmPackageDataPtrGetNext(p);
    }
    dsdmRecordRelease(h);
    return later;
}

}  // namespace

// Read each time an update is queued, so a new value applies from the next queueing.
uint32_t __pmmomSuspectUpdateDelay = 10;

// Opens the dataset, creating it the first time, and queues an update for marks left over from an
// earlier run. Errors other than a missing dataset are passed on.
void __pmmomSuspectObjectInit() {
    __pmmomGlobal.SuspectMutex = &suspectMutex;
    std::lock_guard lock(suspectMutex);
    __dsdmDatasetHandle h = nullptr;
    TRY {
        h = dsdmDatasetOpen(kDataset, FALSE, 0);
    } CATCH {
        if (CATCH_CODE != kDatasetMissing) THROW_LAST;
    } END
    if (!h) {
        // A new dataset gets an empty first record at once. Marks are written to whatever record
        // is first, so without it they would end up in the first suspect's record.
        TRY {
            dsdmDatasetCreate(kDataset, FALSE, 512, 1024, {});
            h = dsdmDatasetOpen(kDataset, FALSE, 0);
            TRY {
                dsdmRecordNew(h);
                dsdmRecordRelease(h);
            } CATCH {
                dsdmDatasetClose(h);
                THROW_LAST;
            } END
        } CATCH {
            piciPrintf(nullptr, u"__pmmomSuspectObjectInit: Dataset was not created/opened.  Aborting\n");
            THROW_LAST;
        } END
    }
    __pmmomGlobal.SuspectDSHandle = h;
    __pmmomGlobal.SuspectThreadRunning = FALSE;
    updateQueue();
}

// Waits for a running update before closing the dataset it works on. The update leaves its record
// loop early once ShuttingDown is set, so setting that beforehand shortens the wait.
void __pmmomSuspectObjectDeinit() {
    for (;;) {
        {
            std::lock_guard lock(suspectMutex);
            if (!__pmmomGlobal.SuspectThreadRunning) {
                if (__dsdmDatasetHandle h = dataset()) dsdmDatasetClose(h);
                // Cleared under the mutex, so an update still queued finds null and returns.
                __pmmomGlobal.SuspectDSHandle = nullptr;
                return;
            }
        }
        pitDelay(100);
    }
}

// Writes one suspect record stamped with the current time. `taskWord` has to be the word that
// _pmmomSuspectSyncComplete takes from the task's ID, or no mark will ever match. With the dataset
// closed nothing is recorded.
void _pmmomSuspectObjectAdd(uint32_t catalogNumber, uint32_t recordNumber, uint32_t taskWord, uint32_t stamp) {
    std::lock_guard lock(suspectMutex);
    __dsdmDatasetHandle h = dataset();
    if (!h) return;
    dsdmRecordNew(h);
    TRY {
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageSuspectObject, kRecordSize));
        kr::le::put32(p, taskWord);
        kr::le::put32(p + 4, stamp);
        kr::le::put32(p + 8, catalogNumber);
        kr::le::put32(p + 12, recordNumber);
        kr::le::put32(p + 16, now());
    } CATCH {
        dsdmRecordRelease(h);
        THROW_LAST;
    } END
    dsdmRecordRelease(h);
}

void _pmmomSuspectSyncComplete(KRtmTaskID task) {
    uint32_t word = 0;
    // The first four bytes of the ID's U identify the task in the marks.
    std::memcpy(&word, &task->U, sizeof word);
    {
        std::lock_guard lock(suspectMutex);
        __dsdmDatasetHandle h = dataset();
        // Without a dataset or a first record there is nowhere to put the mark, and no update is
        // queued either.
        if (!h || !marksTake(h)) return;
        TRY {
            auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageSyncComplete, kMarkSize));
            kr::le::put32(p, word);
            kr::le::put32(p + 4, now());
        } CATCH {
            dsdmRecordRelease(h);
            THROW_LAST;
        } END
        dsdmRecordRelease(h);
    }
    updateQueue();
}

// Copies the marks into one flat array of 8 bytes each, so they can be checked without the mutex.
// An empty result lets the update skip the suspect records.
std::vector<uint8_t> __pmmomSuspectSyncListGet() {
    std::vector<uint8_t> marks;
    std::lock_guard lock(suspectMutex);
    __dsdmDatasetHandle h = dataset();
    if (!h || !dsdmRecordLocateFirst(h)) return marks;
    for (void* p = dsdmPackageDataPtrGet(h); p; p = dsdmPackageDataPtrGetNext(p)) {
        if (dsdmPackageTypeGet(p) != dsdmPackageSyncComplete || dsdmPackageDataSizeGet(p) < kMarkSize) continue;
        const auto* b = static_cast<const uint8_t*>(p);
        marks.insert(marks.end(), b, b + kMarkSize);
    }
    dsdmRecordRelease(h);
    return marks;
}

BOOLEAN __pmmomSuspectSyncCheck(const std::vector<uint8_t>& marks, const void* suspect) {
    const SuspectRecord r = recordRead(suspect);
    // The bound stops before an incomplete mark. The time has to be strictly later: a suspect from
    // 500 is resolved by its task's mark of 501 but not by one of 500, nor by another task's.
    for (size_t i = 0; i + kMarkSize <= marks.size(); i += kMarkSize)
        if (kr::le::get32(&marks[i]) == r.Task && kr::le::get32(&marks[i + 4]) > r.Time) return TRUE;
    return FALSE;
}

void __pmmomSuspectObjectUpdateThread(void*) {
    // Taken before the marks are read: a mark added during the run then carries this time or a
    // later one, and marksExpire leaves it for the next update.
    const uint32_t start = now();
    if (__pmmomGlobal.ShuttingDown) return;
    __dsdmDatasetHandle h = nullptr;
    {
        std::lock_guard lock(suspectMutex);
        h = dataset();
        // One update runs at a time. One that finds another running just returns, and a mark it
        // was queued for is picked up through `again`.
        if (!h || __pmmomGlobal.SuspectThreadRunning) return;
        __pmmomGlobal.SuspectThreadRunning = TRUE;
    }
    bool again = false;
    TRY {
        const std::vector<uint8_t> marks = __pmmomSuspectSyncListGet();
        if (!marks.empty()) recordsResolve(h, marks);
        again = marksExpire(h, start);
    } CATCH {
        {
            std::lock_guard lock(suspectMutex);
            if (h->CurrentLockStatus != Unlocked) dsdmRecordRelease(h);
        }
        __pmmomPrint(0, kr::format(u"__pmmomSuspectObjectUpdateThread caught error 0x%x - Exiting\n", CATCH_CODE));
    } END
    {
        std::lock_guard lock(suspectMutex);
        __pmmomGlobal.SuspectThreadRunning = FALSE;
    }
    // Marks that arrived during the run need another pass. If queueing fails the error is dropped,
    // and the marks stay in the dataset until a later sync-complete or init queues an update.
    if (again && !__pmmomGlobal.ShuttingDown) {
        TRY {
            updateQueue();
        } CATCH {
        } END
    }
}
