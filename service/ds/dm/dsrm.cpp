// The cluster manager: dataset files (.DSS) with their key index files,
// created, opened, closed, deleted and renamed; the 80-byte header.
#include <errno.h>
#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

// The file's numbers are little-endian and the header and cluster headers
// go to the file as they lie in memory (fields of 4 and 2 bytes, no gaps).
static_assert(std::endian::native == std::endian::little);

namespace {

// Any failure of stat counts as absence, so a path that cannot be reached for lack of permission
// also reads as not there. errno is left as stat set it, and _dsrmDatasetOpen picks it up for its
// error report.
bool pathExists(const char16_t* path) {
    struct stat st;
    return ::stat(kr::fs::toOs(path).c_str(), &st) == 0;
}

// Logs an error that a clean-up path swallows, so that its code and the file concerned still show
// up in the console output.
void eat(const char16_t* what, const std::u16string& name, uint32_t code) {
    piciPrintf(nullptr, u"_dsrm: eating error %08X %s %s\n", code, what, name.c_str());
}

// Removes a dataset file made by a failed create; its own error is eaten
// so the create's error is the one reported.
void unlinkQuietly(const char16_t* path) {
    TRY {
        dsfjUnlink(path);
    } CATCH {
        eat(u"deleting", path, CATCH_CODE);
    } END
}

// The header of a file that is opened must describe a file this layer
// could have written; anything else would lead to divisions by zero,
// wild offsets or key walks beyond the record area.
void headerCheck(_dsdmDatasetSharedObject* shared) {
    // The file size is worked out in 64 bits because 0x01000000 clusters of 512 bytes make
    // 0x200000000 bytes, which would wrap to 0 in 32 bits and pass. Once this test has passed, the
    // 32-bit size computed in _dsrmDatasetOpen and the offsets of existing clusters cannot
    // overflow.
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    std::u16string fault;
    if (h.Checkfield1 != dsrmCheckfield || h.Checkfield2 != dsrmCheckfield)
        fault = kr::format(u"invalid header checkfield %x %x", h.Checkfield1, h.Checkfield2);
    else if (h.ClusterAllocationSize <= dsrmClusterHeaderBytes)
        fault = kr::format(u"invalid cluster size %d", h.ClusterAllocationSize);
    else if (h.KeyCount > dsdmMaxKeys)
        fault = kr::format(u"invalid key count %d", h.KeyCount);
    else if (uint64_t(dsrmHeaderBytes) + uint64_t(h.TotalClusterCount) * h.ClusterAllocationSize > 0xFFFFFFFFull)
        fault = kr::format(u"invalid cluster count %d", h.TotalClusterCount);
    else if (h.FirstEmptyCluster > h.TotalClusterCount || h.EmptyClusterCount > h.TotalClusterCount ||
             h.TotalRecordCount > h.TotalClusterCount)
        fault = kr::format(u"invalid counts: first empty %d, empty %d, records %d, clusters %d",
                           h.FirstEmptyCluster, h.EmptyClusterCount, h.TotalRecordCount, h.TotalClusterCount);
    // A key count above the limit has already set a fault, which keeps this loop from starting, so
    // k stays inside KeySpecs. A text key needs at least 2 bytes because its value ends with a
    // 16-bit zero.
    for (uint32_t k = 0; fault.empty() && k < h.KeyCount; ++k) {
        const _dsrmKeyInfo& key = h.KeySpecs[k];
        if (key.KeyType != dsdmKeyCHARPZ && key.KeyType != dsdmKeyUINT32)
            fault = kr::format(u"invalid key type %d, key %d", key.KeyType, k);
        else if (key.KeyType == dsdmKeyCHARPZ && key.KeySize < 2)
            fault = kr::format(u"invalid key size %d, key %d", key.KeySize, k);
    }
    if (!fault.empty()) _dsbmCorrupt(shared, fault);
}

// Everything an open made, given back; errors are eaten (the caller
// rethrows the one that made it give up).
void openUndo(_dsdmDatasetSharedObject* shared) {
    // The open may have stopped at any key, or before KeyCount was read, so all slots are tried
    // and null ones skipped. This relies on the handles being null before the open began. Counting
    // k down to 1 and using k - 1 keeps the unsigned index from wrapping below zero.
    for (uint32_t k = dsdmMaxKeys; k > 0; --k) {
        if (!shared->IndexHandle[k - 1]) continue;
        // Each close has its own error frame, so one that fails does not keep the remaining
        // handles from being closed.
        TRY {
            dsiiClose(shared->IndexHandle[k - 1]);
        } CATCH {
            eat(u"closing the key index of", shared->DatasetFilename, CATCH_CODE);
        } END
        shared->IndexHandle[k - 1] = nullptr;
    }
    if (shared->DatasetFileHandle) {
        TRY {
            CloseFile(shared->DatasetFileHandle);
        } CATCH {
            eat(u"closing", shared->DatasetFilename, CATCH_CODE);
        } END
        shared->DatasetFileHandle = nullptr;
    }
    if (shared->ClusterProtection) pismMutexClose(shared->ClusterProtection);
    shared->ClusterProtection = nullptr;
}

}  // namespace

void _dsrmInitialize() {}
void _dsrmDeinitialize() {}

// The bracket opens in _dsrmTransactionBegin, which wakes the waiters at
// once; a step still ends after a second, so that a flag changed without
// a signal (tests set it directly) is seen all the same.
namespace {
// The condition itself is the flag TActionInProgress in _dsdmGlobal. This mutex protects no data;
// it orders a change of the flag against a waiter's step from checking to sleeping.
std::mutex bracketMutex;
std::condition_variable bracketOpened;
}  // namespace

// Call this after setting the flag. A waiter that has just seen the flag clear holds the mutex
// until it sleeps, so passing through the mutex means the notify cannot fall between its check and
// its sleep.
void _dsrmBracketSignal() {
    // Taking the mutex orders the flag's change before a waiter's check.
    { std::lock_guard<std::mutex> guard(bracketMutex); }
    bracketOpened.notify_all();
}

// Returns at once, without touching the mutex, when a transaction is already open. Otherwise it
// blocks with no time limit until _dsrmTransactionBegin opens one, so the thread that is to begin
// the transaction must not call this first.
void _dsrmBracketWait(const char16_t* routine) {
    if (_dsdmGlobal.TActionInProgress) return;
    piciPrintf(nullptr, u"%s: waiting for a transaction to complete\n", routine);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto elapsed = [&] {
        return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    };
    uint32_t minutes = 0;
    {
        std::unique_lock<std::mutex> lock(bracketMutex);
        while (!_dsdmGlobal.TActionInProgress) {
            // The predicate is tested before sleeping and after each wake-up, so a spurious
            // wake-up does not end the wait. A step that times out falls through to the minute
            // report, and the outer loop tests the flag again.
            bracketOpened.wait_for(lock, std::chrono::milliseconds(1000),
                                   [] { return _dsdmGlobal.TActionInProgress.load() != FALSE; });
            // Reports once per full minute: at 59 seconds 59 / 60 is 0 and nothing is printed, at
            // 60 seconds it is 1 and one line appears, and the next one follows at 120 seconds.
            if (elapsed() / 60 > minutes) {
                minutes = elapsed() / 60;
                // The mutex is released while printing so that slow output does not hold up
                // _dsrmBracketSignal. It must be taken again before the loop goes on, because
                // wait_for requires it to be held.
                lock.unlock();
                piciPrintf(nullptr, u"%s: Stuck waiting for a transaction to complete %lu minutes\n", routine,
                           minutes);
                lock.lock();
            }
        }
    }
    piciPrintf(nullptr, u"%s: Done waiting for a transaction to complete %lu seconds\n", routine, elapsed());
}

// Checks the arguments, waits for an open transaction, writes a file that holds just the header,
// then makes one index file per key. A failure after the dataset file was opened removes what was
// made and rethrows the first error. Nothing stays open on success; use _dsrmDatasetOpen to work
// with the new dataset.
void _dsrmDatasetCreate(const char16_t* path, uint32_t version, uint32_t clusterSize, uint32_t keyCount,
                        const _dsrmKeyInfo keys[dsdmMaxKeys]) {
    // A cluster must carry payload behind its header, and the header has
    // room for five keys only.
    if (clusterSize <= dsrmClusterHeaderBytes || keyCount > dsdmMaxKeys) {
        gseaAttachText(KRgseaDatasetName, path);
        gseaAttachText(KRgseaDatasetText,
                       clusterSize <= dsrmClusterHeaderBytes
                           ? kr::format(u"cluster size %d is not above %d", clusterSize, dsrmClusterHeaderBytes)
                           : kr::format(u"key count %d is above %d", keyCount, dsdmMaxKeys));
        THROW(dsdmErrorHandle);
    }
    _dsrmBracketWait(u"_dsrmDatasetCreate");
    // Fields not set below keep the initial values of the type. The two checkfields are among
    // them, and headerCheck demands both at the next open.
    _dsrmDatasetHeader header;
    header.VersionNumber = version;
    header.ClusterAllocationSize = clusterSize;
    header.KeyCount = keyCount;
    for (uint32_t k = 0; k < keyCount; ++k) {
        header.KeySpecs[k].KeyType = keys[k].KeyType;
        header.KeySpecs[k].KeySize = keys[k].KeySize;
    }
    // This test must come before the file is opened for creation: the error paths below delete the
    // file at this path, which must not be a dataset that was there already.
    if (pathExists(path)) {
        gseaAttachText(KRgseaDatasetName, path);
        THROW(dsdmErrorExists);
    }
    __dsfjHandle file = dsfjOpen(path, TRUE);
    TRY {
        dsfjPositionSet(file, 0);
        dsfjWrite(file, &header, dsrmHeaderBytes);
    } CATCH {
        TRY {
            CloseFile(file);
        } CATCH {
        } END
        unlinkQuietly(path);
        THROW_LAST;
    } END
    CloseFile(file);
    // Declared outside the TRY block because the clean-up needs it: on failure k is the number of
    // indexes finished so far. If the third of three keys fails, k is 2, and indexes 1 and 0 are
    // deleted, then the dataset file.
    uint32_t k = 0;
    TRY {
        for (; k < keyCount; ++k) {
            const std::u16string index = dsiiFilename(path, k);
            dsiiClose(dsiiCreate(index.c_str(), keys[k].KeyType, keys[k].KeySize));
        }
    } CATCH {
        for (uint32_t j = k; j > 0; --j) {
            const std::u16string index = dsiiFilename(path, j - 1);
            TRY {
                dsiiDelete(index.c_str());
            } CATCH {
                eat(u"deleting", index, CATCH_CODE);
            } END
        }
        unlinkQuietly(path);
        THROW_LAST;
    } END
}

// Fills the shared object in steps: name, file, checked header, locks, empty buffer slots and key
// indexes. If a step fails, openUndo closes the indexes, the file and the cluster mutex, and the
// CATCH block releases the lock, the slots and the deleted-cluster list. The name is stored first
// because the clean-up's messages print it.
void _dsrmDatasetOpen(const char16_t* path, uint32_t /*version*/, _dsdmDatasetSharedObject* shared) {
    const std::u16string_view name(path);
    // A name as long as the array is refused too, since the last element is needed for the
    // terminating zero that the memset below provides.
    if (name.size() >= std::size(shared->DatasetFilename)) {
        gseaAttachText(KRgseaDatasetName, name);
        gseaAttachText(KRgseaDatasetText, u"dataset path too long");
        THROW(dsdmErrorHandle);
    }
    std::memset(shared->DatasetFilename, 0, sizeof(shared->DatasetFilename));
    std::memcpy(shared->DatasetFilename, path, name.size() * sizeof(char16_t));
    if (!pathExists(path)) {
        // Saved at once, because the calls that attach the error's details may change errno.
        const int error = errno;
        gseaAttachText(KRgseaDatasetName, name);
        gseaAttachText(KRgseaFileName, name);
        gseaAttachNumber(KRgseaNTError, uint32_t(error));
        THROW(dsfjErrorOpen);
    }
    TRY {
        shared->DatasetFileHandle = dsfjOpen(path, FALSE);
        const uint32_t size = dsfjFileSizeGet(shared->DatasetFileHandle);
        if (size < dsrmHeaderBytes)
            _dsbmCorrupt(shared, kr::format(u"file of %d bytes is shorter than its header", size));
        _dsrmHeaderRead(shared);
        headerCheck(shared);
        const _dsrmDatasetHeader& h = shared->DatasetHeader;
        const uint32_t expected = dsrmHeaderBytes + h.TotalClusterCount * h.ClusterAllocationSize;
        if (size > expected) {
            // Left behind by an undone transaction that had grown the file.
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            // With an 80-byte header and 10 clusters of 512 bytes the expected size is 5200, so a
            // file of 5712 bytes loses its last 512. The header was checked just before, so the
            // expected size cannot have wrapped.
            dsfjTruncate(shared->DatasetFileHandle, expected);
        }
        shared->DatasetLock = pismLockOpen(nullptr);
        shared->ClusterProtection = pismMutexOpen(nullptr, FALSE);
        shared->OpenDatasetCount = 1;
        shared->DirtyBuffers = FALSE;
        shared->DirtyHeader = FALSE;
        shared->DeleteRequest = FALSE;
        shared->NextDeletedCluster = h.FirstEmptyCluster;
        shared->BufferSlots = _dsdmGlobal.MaximumBuffersPerDataset;
        shared->LRUBuffers = new _dsbmBufferInfo[shared->BufferSlots];
        _dsbmIndexInit(shared);
        shared->DeletedClusters = gsdaArrayCreate(sizeof(_dsbmDeletedClusters), 20, 20, gsdaGeneric);
        for (uint32_t k = 0; k < h.KeyCount; ++k) {
            // Index names are derived from the dataset path and the key's position. Create, open,
            // delete and rename all build them through dsiiFilename and must go on agreeing.
            const std::u16string index = dsiiFilename(path, k);
            shared->IndexHandle[k] = dsiiOpen(index.c_str());
        }
    } CATCH {
        openUndo(shared);
        if (shared->DatasetLock) pismLockClose(shared->DatasetLock);
        shared->DatasetLock = nullptr;
        delete[] shared->LRUBuffers;
        shared->LRUBuffers = nullptr;
        if (shared->DeletedClusters) gsdaArrayDestroy(shared->DeletedClusters);
        shared->DeletedClusters = nullptr;
        THROW_LAST;
    } END
}

// Runs through all the releases even when some fail, and reports the first failure at the end.
// DirtyBuffers and DirtyHeader are not looked at here, so a caller that wants pending changes in
// the file has to write them before.
void _dsrmDatasetClose(_dsdmDatasetSharedObject* shared) {
    uint32_t failure = 0;
    // Runs one release and swallows its error, remembering just the first code; 0 means that
    // nothing has failed so far.
    auto step = [&](auto&& action) {
        TRY {
            action();
        } CATCH {
            if (!failure) failure = CATCH_CODE;
        } END
    };
    // The null test lets an object without buffer slots be closed as well.
    for (uint32_t i = 0; shared->LRUBuffers && i < shared->BufferSlots; ++i) {
        _dsbmBufferInfo& b = shared->LRUBuffers[i];
        step([&] { pismLockClose(b.BufferLock); });
        b.BufferLock = nullptr;
        step([&] { _dsbmSlotForget(&b); });
    }
    step([&] {
        if (shared->DeletedClusters) gsdaArrayDestroy(shared->DeletedClusters);
    });
    shared->DeletedClusters = nullptr;
    delete[] shared->LRUBuffers;
    shared->LRUBuffers = nullptr;
    for (uint32_t k = 0; k < dsdmMaxKeys; ++k) {
        if (!shared->IndexHandle[k]) continue;
        step([&] { dsiiClose(shared->IndexHandle[k]); });
        shared->IndexHandle[k] = nullptr;
    }
    // The handle is cleared below whether or not the close succeeded, so that no later call closes
    // it a second time.
    if (shared->DatasetFileHandle) step([&] { CloseFile(shared->DatasetFileHandle); });
    shared->DatasetFileHandle = nullptr;
    if (shared->ClusterProtection) pismMutexClose(shared->ClusterProtection);
    shared->ClusterProtection = nullptr;
    if (shared->DatasetLock) pismLockClose(shared->DatasetLock);
    shared->DatasetLock = nullptr;
    // Thrown after everything has been given back, so the caller must not repeat the close. A
    // fresh THROW with the saved code is used because the CATCH block that saw the error has long
    // ended. The database enters failure mode as well.
    if (failure) {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        dsdmFailureSet(failure);
        THROW(failure);
    }
}

// The header is not read, so a dataset with a damaged header can be deleted too. The key count is
// therefore unknown, and all possible index names are tried. Errors on index files are logged and
// swallowed; an error on the dataset file itself reaches the caller.
void _dsrmDatasetDelete(const char16_t* path) {
    for (uint32_t k = 0; k < dsdmMaxKeys; ++k) {
        const std::u16string index = dsiiFilename(path, k);
        if (!pathExists(index.c_str())) continue;
        TRY {
            dsiiDelete(index.c_str());
        } CATCH {
            eat(u"deleting", index, CATCH_CODE);
        } END
    }
    dsfjUnlink(path);
}

void _dsrmDatasetRename(const char16_t* oldPath, const char16_t* newPath) {
    // Tested before anything moves, so that a dataset already at the new path is not replaced.
    if (pathExists(newPath)) {
        gseaAttachText(KRgseaDatasetName, oldPath);
        THROW(dsdmErrorExists);
    }
    // The dataset must open before its files move.
    uint32_t keyCount = 0;
    {
        // The trial open checks the header and opens each index file. It also yields the key
        // count, which tells how many index files have to move. The probe is closed again before
        // the first rename, so this call holds no handle on a file under its old name.
        _dsdmDatasetSharedObject probe;
        _dsrmDatasetOpen(oldPath, 0, &probe);
        keyCount = probe.DatasetHeader.KeyCount;
        _dsrmDatasetClose(&probe);
    }
    dsfjRename(oldPath, newPath);
    uint32_t k = 0;
    TRY {
        for (; k < keyCount; ++k)
            dsfjRename(dsiiFilename(oldPath, k).c_str(), dsiiFilename(newPath, k).c_str());
    } CATCH {
        for (uint32_t j = k; j > 0; --j) {
            TRY {
                dsfjRename(dsiiFilename(newPath, j - 1).c_str(), dsiiFilename(oldPath, j - 1).c_str());
            } CATCH {
                eat(u"renaming back", dsiiFilename(newPath, j - 1), CATCH_CODE);
            } END
        }
        THROW_LAST;
    } END
}

// Fetches the raw header without judging it; _dsrmDatasetOpen checks the file size before and the
// contents after. On failure the database is marked with dsdmErrorCorrupt, while the caller gets
// the file layer's own error.
void _dsrmHeaderRead(_dsdmDatasetSharedObject* shared) {
    TRY {
        dsfjPositionSet(shared->DatasetFileHandle, 0);
        dsfjRead(shared->DatasetFileHandle, &shared->DatasetHeader, dsrmHeaderBytes);
    } CATCH {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        dsdmFailureSet(dsdmErrorCorrupt);
        THROW_LAST;
    } END
}

// Writes the header as it stands in memory once a transaction is open. DirtyHeader is left
// unchanged, so clearing it is up to the caller. A failed write puts the database in failure mode.
void _dsrmHeaderWrite(_dsdmDatasetSharedObject* shared) {
    _dsrmBracketWait(u"_dsrmHeaderWrite");
    TRY {
        dsfjPositionSet(shared->DatasetFileHandle, 0);
        dsfjGroupWriteAdd(shared->DatasetFileHandle, &shared->DatasetHeader, dsrmHeaderBytes, FALSE);
        _dsbmCount(shared->WriteActualBytes, dsrmHeaderBytes);
    } CATCH {
        dsdmFailureSet(CATCH_CODE);
        THROW_LAST;
    } END
}
