// Datasets and handles: create, open, share, close, delete, rename, and
// the dataset's unique number.
#include <functional>
#include <string>

#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "service/ds/dm/dsdm_local.h"

using dsdm::LockHold;

namespace {

// Does not touch OpenDatasetCount; the callers take care of it.
__dsdmDatasetHandle handleNew(_dsdmDatasetSharedObject* shared) {
    auto* handle = new __dsdmDatasetObject;
    handle->SharedDatasetArea = shared;
    return handle;
}

// The caller must keep the list still, by holding DataProtection or being inside the protect
// window, because dsdmDatasetOpen adds to it.
_dsdmDatasetSharedObject* openFind(const std::u16string& path) {
    // Linux file names are case-sensitive: the same path is the same text.
    for (_dsdmDatasetSharedObject* shared : _dsdmGlobal.OpenDatasets)
        if (path == shared->DatasetFilename) return shared;
    return nullptr;
}

// Deletes or renames a closed dataset's files inside the protect window.
// An open dataset is first given to the flush thread to close; the whole
// wait is limited by GlobalTimeout, and refused at once when the caller
// itself keeps the flush thread from committing (it would wait for itself).
void closedDatasetChange(const char16_t* name, BOOLEAN isProtected,
                         const std::function<void(const std::u16string&)>& change) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    const std::u16string path = dsdm::datasetPath(name, isProtected);
    // Taken once before the loop, so all rounds share one limit instead of each starting a new
    // one.
    const pidtClock start = pidtClockGet();
    auto remaining = [&]() -> pismTimeOut {
        // A clock tick counts as 10 ms: with a GlobalTimeout of 5000, 120 ticks make 1200 waited
        // and 3800 left. The check before the subtraction keeps the unsigned result from wrapping.
        const uint32_t waited = (pidtClockGet() - start) * 10;
        if (waited >= g.GlobalTimeout) dsdm::fail(dsdm::kLockTimeout, name, u"global write lock");
        return pismTimeOut(g.GlobalTimeout - waited);
    };
    for (;;) {
        _dsdmFailureCheck();
        LockHold protection(g.DataProtection, pismLockWriteLock, remaining(), name, u"global write lock");
        if (_dsdmDatasetSharedObject* shared = openFind(path)) {
            // A dataset with open handles is refused at once, since waiting would depend on their
            // owners closing them.
            if (shared->OpenDatasetCount != 0) dsdm::fail(dsdmErrorInUse, name, u"");
            LockHold dataset(shared->DatasetLock, pismLockWriteLock, pismTimeOut(g.DatasetTimeout), name,
                             u"dataset write lock");
            // Set under the dataset's write lock, before the flush is asked for. Both locks are
            // then released so that other threads can get them during the delay. The next round
            // looks the path up again, as the shared object may be gone by then.
            shared->DeleteRequest = TRUE;
            _dsbmDatasetFlush(shared, TRUE, FALSE);
            dataset.release();
            protection.release();
            pitDelay(1);
            continue;
        }
        // Asked while DataProtection is still held, because threadBlocksCommit walks the list of
        // open datasets.
        if (dsdm::threadBlocksCommit())
            dsdm::fail(dsdmErrorHandle, name, u"caller holds a write-locked record or a transaction session");
        // Has to come before protectStart: the window needs DataProtection for the flush thread,
        // which could not get it while this thread keeps it.
        protection.release();

        dsdm::protectStart(remaining());
        // The window holds DataProtection for the flush thread, so the
        // list of open datasets stands still; an open that slipped in
        // before the window was granted sends us round again.
        if (openFind(path)) {
            // Each way out of the granted window, this retry, a failed change and success, must
            // complete it, or it would stay open.
            dsdmProtectComplete();
            continue;
        }
        TRY {
            change(path);
        } CATCH {
            dsdmProtectComplete();
            THROW_LAST;
        } END
        dsdmProtectComplete();
        // The change is already done here, so running out of time just ends this wait and, unlike
        // remaining(), reports no timeout.
        while (!g.TActionInProgress) {
            _dsdmFailureCheck();
            if ((pidtClockGet() - start) * 10 >= g.GlobalTimeout) break;
            pitDelay(1);
        }
        return;
    }
}

}  // namespace

// Checks all of its arguments before _dsrmDatasetCreate is called, so a refused call creates no
// file. The new dataset is not entered in OpenDatasets; that takes a dsdmDatasetOpen.
void dsdmDatasetCreate(const char16_t* name, BOOLEAN isProtected, uint32_t version, uint32_t clusterSize,
                       uint32_t keyCount, const dsdmKeySpec* keys) {
    _dsdmFailureCheck();
    const std::u16string path = dsdm::datasetPath(name, isProtected);
    // A size equal to the header is refused too, as it would leave no room for data.
    if (clusterSize <= dsrmClusterHeaderBytes) {
        piciPrintf(nullptr, u"dsdmDatasetCreate: Cluster allocation of %d is <= %d (sizeof(struct _dsrmClusterHeader))\n",
                   clusterSize, dsrmClusterHeaderBytes);
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        dsdm::fail(dsdmErrorHandle, name, u"cluster size too small");
    }
    // This bound also protects the fixed array info below, which is filled up to keyCount.
    if (keyCount > dsdmMaxKeys) dsdm::fail(dsdmErrorHandle, name, u"too many keys");
    if (keyCount && !keys) dsdm::fail(dsdmErrorHandle, name, u"key specifications missing");
    _dsrmKeyInfo info[dsdmMaxKeys] = {};
    for (uint32_t k = 0; k < keyCount; ++k) {
        if (keys[k].KeyType != dsdmKeyCHARPZ && keys[k].KeyType != dsdmKeyUINT32) dsdm::fail(dsdmErrorKeyType, name, u"");
        info[k].KeyType = keys[k].KeyType;
        info[k].KeySize = keys[k].KeySize;
    }
    _dsrmDatasetCreate(path.c_str(), version, clusterSize, keyCount, info);
}

// For example, 100 data bytes and 4 key bytes give 144.
uint32_t dsdmRecordSizeCompute(uint32_t dataBytes, uint32_t keyBytes) { return dataBytes + keyBytes + 40; }

// Finds or adds the shared object under one hold of DataProtection, so two threads opening the
// same path end up with the same object. The version is used only when the file is really opened,
// not when the dataset is already in the list.
__dsdmDatasetHandle dsdmDatasetOpen(const char16_t* name, BOOLEAN isProtected, uint32_t version) {
    _dsdmFailureCheck();
    _dsdmGlobalStruct& g = _dsdmGlobal;
    const std::u16string path = dsdm::datasetPath(name, isProtected);
    LockHold protection(g.DataProtection, pismLockWriteLock, pismTimeOut(g.GlobalTimeout), name,
                        u"Global write lock");
    _dsdmDatasetSharedObject* shared = openFind(path);
    if (shared) {
        // An object whose last handle was closed can still be in the list with count 0; opening it
        // again gives 1. A result below 1 means the count had gone negative.
        if (++shared->OpenDatasetCount < 1) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    } else {
        // Enters the list only after the file has opened, so no other thread can find a
        // half-opened object, and a failure has just this object to delete.
        shared = new _dsdmDatasetSharedObject;
        dsdm::counterBind(shared, g.DefaultCounterID);
        TRY {
            _dsrmDatasetOpen(path.c_str(), version, shared);
        } CATCH {
            delete shared;
            THROW_LAST;
        } END
        g.OpenDatasets.push_back(shared);
    }
    protection.release();
    return handleNew(shared);
}

__dsdmDatasetHandle dsdmDatasetDup(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    // The source handle is already counted, so the result must be at least 2. That handle also
    // keeps the dataset in use, which is why DataProtection is not needed; the caller must not
    // close it meanwhile.
    if (++shared->OpenDatasetCount <= 1) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    return handleNew(shared);
}

void dsdmDatasetClose(__dsdmDatasetHandle handle) {
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    // The record goes first, while the handle and its count still keep the dataset in use.
    if (handle->RecordBuffer) dsdmRecordRelease(handle);
    // At 0 the shared object stays listed, but closedDatasetChange may now have it closed, so it
    // must not be used after this.
    --shared->OpenDatasetCount;
    delete handle;
}

void dsdmDatasetDelete(const char16_t* name, BOOLEAN isProtected) {
    closedDatasetChange(name, isProtected, [](const std::u16string& path) { _dsrmDatasetDelete(path.c_str()); });
}

void dsdmDatasetRename(const char16_t* oldName, const char16_t* newName, BOOLEAN isProtected) {
    _dsdmFailureCheck();
    // Built before any waiting, so a missing or overlong new name fails early. Both names use the
    // same isProtected and thus stay in one directory.
    const std::u16string target = dsdm::datasetPath(newName, isProtected);
    closedDatasetChange(oldName, isProtected, [&target](const std::u16string& path) {
        _dsrmDatasetRename(path.c_str(), target.c_str());
    });
}

// Either argument may be null if not wanted. The results point to the global strings themselves,
// so the caller must not free them.
void dsdmDirectoriesGet(const char16_t** protectedPath, const char16_t** unprotectedPath) {
    if (protectedPath) *protectedPath = _dsdmGlobal.ProtectedDirectory;
    if (unprotectedPath) *unprotectedPath = _dsdmGlobal.UnprotectedDirectory;
}

// --- The unique number ----------------------------------------------------------------

namespace {

// A null value means add one, otherwise the value is stored; both return the new number. After
// 4294967295 the count wraps to 0.
uint32_t uniqueNumberChange(__dsdmDatasetHandle handle, const uint32_t* value) {
    _dsdmFailureCheck();
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    LockHold lock(shared->DatasetLock, pismLockWriteLock, pismTimeOut(_dsdmGlobal.DatasetTimeout),
                  shared->DatasetFilename, u"dataset write lock");
    uint32_t& number = shared->DatasetHeader.UniqueNumber;
    number = value ? *value : number + 1;
    // Marked under the same lock as the change; the header is not written to the file here.
    shared->DirtyHeader = TRUE;
    return number;
}

}  // namespace

// Changes the number on every call: from 7 it stores and returns 8. Use dsdmUniqueNumberCurrentGet
// to look without changing.
uint32_t dsdmUniqueNumberGet(__dsdmDatasetHandle handle) { return uniqueNumberChange(handle, nullptr); }

void dsdmUniqueNumberSet(__dsdmDatasetHandle handle, uint32_t value) { uniqueNumberChange(handle, &value); }

// The lock covers just the read of the number and is not left with the caller.
uint32_t dsdmDatasetReadLock(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    LockHold lock(shared->DatasetLock, pismLockReadLock, pismTimeOut(_dsdmGlobal.DatasetTimeout),
                  shared->DatasetFilename, u"dataset read lock");
    return shared->DatasetHeader.UniqueNumber;
}

uint32_t dsdmUniqueNumberCurrentGet(__dsdmDatasetHandle handle) { return dsdmDatasetReadLock(handle); }

// A snapshot: writers may change the count as soon as the lock is gone.
uint32_t dsdmRecordCountGet(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    LockHold lock(shared->DatasetLock, pismLockReadLock, pismTimeOut(_dsdmGlobal.DatasetTimeout),
                  shared->DatasetFilename, u"dataset read lock");
    return shared->DatasetHeader.TotalRecordCount;
}

// Reads the atomic without DatasetLock, so it does not wait for a writer.
uint32_t dsdmDatasetChangeCountGet(__dsdmDatasetHandle handle) {
    return dsdm::sharedOf(handle)->ModifiedCount.load(std::memory_order_acquire);
}
