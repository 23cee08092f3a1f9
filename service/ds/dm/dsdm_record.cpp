// Records through a handle: locate, create, delete, release, the
// transaction that write-locks up to ten records at once, detach and attach.
#include <cstring>
#include <string>

#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm_local.h"

using dsdm::LockHold;

namespace {

constexpr uint32_t kCorrupt = dsdmErrorCorrupt;

// Enters failure mode for a record whose bytes are not what the file
// format allows, and throws 0x90060A09.
[[noreturn]] void corrupt(const _dsdmDatasetSharedObject* shared, const std::u16string& text) {
    dsdm::attachDataset(shared);
    gseaAttachText(KRgseaDatasetText, text);
    dsdmFailureSet(kCorrupt);
    THROW(kCorrupt);
}

// A key value as text for the error information.
std::u16string keyText(const _dsdmDatasetSharedObject* shared, uint16_t keyNumber, const void* value) {
    if (!value) return u"(null)";
    if (keyNumber < dsdmMaxKeys && shared->DatasetHeader.KeySpecs[keyNumber].KeyType == dsdmKeyUINT32) {
        uint32_t n;
        std::memcpy(&n, value, sizeof n);
        return kr::format(u"%u", n);
    }
    return static_cast<const char16_t*>(value);
}

// The key area's bytes of key `keyNumber`, from the record itself; every
// step stays inside the key area.
uint8_t* keyAddress(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer, uint16_t keyNumber) {
    const uint32_t record = dsdm::recordNumberOf(buffer);
    const uint32_t bytes = dsdm::primaryOf(buffer).KeyByteCount;
    uint8_t* area = buffer->KeyTable;
    uint32_t offset = 0;
    for (uint16_t k = 0;; ++k) {
        const uint32_t type = shared->DatasetHeader.KeySpecs[k].KeyType;
        uint32_t size = 0;
        if (type == dsdmKeyUINT32) {
            size = 4;
        } else if (type == dsdmKeyCHARPZ) {
            uint32_t at = offset;
            for (;; at += 2) {
                if (at + 2 > bytes) corrupt(shared, kr::format(u"unterminated key %d, record %d", k, record));
                char16_t c;
                std::memcpy(&c, area + at, sizeof c);
                if (c == 0) break;
            }
            size = at + 2 - offset;
        } else {
            corrupt(shared, kr::format(u"invalid key type %d, key %d, record %d", type, k, record));
        }
        if (offset + size > bytes) corrupt(shared, kr::format(u"key %d beyond the key area, record %d", k, record));
        if (k == keyNumber) return area + offset;
        offset += size;
    }
}

// The cluster manager checked the record's areas when it read them.
void located(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer) { dsdm::locatedSet(handle, buffer); }

void handleClear(__dsdmDatasetHandle handle) {
    handle->RecordBuffer = nullptr;
    handle->CurrentLockStatus = Unlocked;
}

// Locates the next record above `number`; false at the end.
BOOLEAN locateNext(__dsdmDatasetHandle handle, uint32_t number) {
    _dsdmDatasetSharedObject* shared = handle->SharedDatasetArea;
    _dsbmBufferInfo* buffer = nullptr;
    // A scan's every step: no error frame, the attachments ride along.
    try {
        buffer = _dsbmRecordLocateNext(shared, number);
    } catch (...) {
        dsdm::attachDataset(shared);
        gseaAttachNumber(KRgseaRecordNumber, number);
        throw;
    }
    if (!buffer) return FALSE;
    located(handle, buffer);
    return TRUE;
}

}  // namespace

void dsdmRecordLocateByKey(__dsdmDatasetHandle handle, uint16_t keyNumber, const void* keyValue) {
    _dsdmFailureCheck();
    dsdm::requireUnlocked(handle);
    _dsdmDatasetSharedObject* shared = handle->SharedDatasetArea;
    if (keyNumber >= shared->DatasetHeader.KeyCount) dsdm::fail(dsdmErrorHandle, shared, u"unknown key number");
    if (!keyValue) dsdm::fail(dsdmErrorHandle, shared, u"key value is NULL");
    _dsbmBufferInfo* buffer = nullptr;
    try {
        buffer = _dsbmRecordLocateByKey(shared, keyNumber, keyValue);
    } catch (...) {
        dsdm::attachDataset(shared);
        gseaAttachNumber(KRgseaKeyNumber, keyNumber);
        gseaAttachText(KRgseaKeyValue, keyText(shared, keyNumber, keyValue));
        throw;
    }
    located(handle, buffer);
}

void dsdmRecordLocateByRecordNumber(__dsdmDatasetHandle handle, uint32_t recordNumber) {
    _dsdmFailureCheck();
    dsdm::requireUnlocked(handle);
    _dsdmDatasetSharedObject* shared = handle->SharedDatasetArea;
    if (recordNumber == 0) {
        if (!locateNext(handle, 0)) {
            gseaAttachNumber(KRgseaRecordNumber, 0);
            dsdm::fail(dsdmErrorNoRecord, shared, u"");
        }
        return;
    }
    _dsbmBufferInfo* buffer = nullptr;
    // As the key's locate: the error always travels on. A rethrow to an
    // outer frame returns when the thread has none, and the handle would
    // then be set to no record.
    try {
        buffer = _dsbmRecordLocateByRecordNumber(shared, recordNumber);
    } catch (...) {
        dsdm::attachDataset(shared);
        gseaAttachNumber(KRgseaRecordNumber, recordNumber);
        throw;
    }
    located(handle, buffer);
}

BOOLEAN dsdmRecordLocateFirst(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    dsdm::requireUnlocked(handle);
    return locateNext(handle, 0);
}

BOOLEAN dsdmRecordLocateNext(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = dsdm::currentRecord(handle, u"dataset handle not locked");
    const uint32_t number = dsdm::recordNumberOf(buffer);
    dsdmRecordRelease(handle);
    return locateNext(handle, number);
}

BOOLEAN dsdmRecordLocateNextByRecordNumber(__dsdmDatasetHandle handle, uint32_t recordNumber) {
    _dsdmFailureCheck();
    dsdm::requireUnlocked(handle);
    return locateNext(handle, recordNumber);
}

BOOLEAN dsdmRecordKeyExists(__dsdmDatasetHandle handle, uint16_t keyNumber, const void* keyValue) {
    _dsdmFailureCheck();
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    if (keyNumber >= shared->DatasetHeader.KeyCount) dsdm::fail(dsdmErrorHandle, shared, u"unknown key number");
    if (!keyValue) dsdm::fail(dsdmErrorHandle, shared, u"key value is NULL");
    BOOLEAN exists = TRUE;
    TRY {
        dsiiKeyLocate(shared->IndexHandle[keyNumber], keyValue);
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) {
            dsdm::attachDataset(shared);
            THROW_LAST;
        }
        exists = FALSE;
    } END
    return exists;
}

void* dsdmRecordKeyValueGet(__dsdmDatasetHandle handle, uint16_t keyNumber) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = dsdm::currentRecord(handle, u"dataset handle unlocked");
    _dsdmDatasetSharedObject* shared = handle->SharedDatasetArea;
    if (keyNumber >= shared->DatasetHeader.KeyCount) dsdm::fail(dsdmErrorHandle, shared, u"unknown key number");
    return keyAddress(shared, buffer, keyNumber);
}

uint32_t dsdmRecordNumberGet(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    return dsdm::recordNumberOf(dsdm::currentRecord(handle, u"dataset handle unlocked"));
}

uint64_t dsdmRecordLoadSerialGet(__dsdmDatasetHandle handle) {
    return dsdm::currentRecord(handle, u"dataset handle unlocked")->LoadSerial;
}

namespace {

// Whether a write lock about to be taken by the calling thread waits
// first for the commit that is due: only when that commit can happen, that
// is no transaction session keeps it off (other threads' sessions end, and
// new ones wait, so once the commit is starved they no longer count), none
// of `buffers` (records to be write-locked) has a writer, and the thread
// holds no record write-locked. The wait is bounded (_dsbmCommitWait).
bool commitWaitUseful(_dsbmBufferInfo* const* buffers, uint32_t count) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (!g.CommitRequired) return false;
    if (dsdm::threadSessions() != 0) return false;
    {
        pismMutexGuard guard(g.DebugDatasetMutex);
        if (g.TransactionSessions != 0 && !dsdm::commitStarved()) return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (buffers[i]->BufferLock && pismLockWriteLockPending(buffers[i]->BufferLock)) return false;
    LockHold protection(g.DataProtection, pismLockReadLock, pismTimeOut(g.GlobalTimeout), u"(unknown)",
                        u"global read lock");
    for (_dsdmDatasetSharedObject* shared : g.OpenDatasets)
        if (_dsbmThreadHoldsWriteLock(shared)) return false;
    // The caller waits: the flush thread commits now, not after its step.
    dsdm::commitDueWake();
    return true;
}

}  // namespace

void dsdmRecordNewArray(__dsdmDatasetHandle handle, uint32_t count, const void* const* keys) {
    _dsdmFailureCheck();
    dsdm::requireUnlocked(handle);
    _dsdmGlobalStruct& g = _dsdmGlobal;
    _dsdmDatasetSharedObject* shared = handle->SharedDatasetArea;
    const uint32_t keyCount = shared->DatasetHeader.KeyCount;
    if (keyCount > dsdmMaxKeys) corrupt(shared, kr::format(u"invalid key count %d", keyCount));
    if (count > keyCount) dsdm::fail(dsdmErrorHandle, shared, u"not NULL for last key");
    for (uint32_t k = 0; k < keyCount; ++k) {
        if (!keys || k >= count || !keys[k]) dsdm::fail(dsdmErrorHandle, shared, u"key value is NULL");
        const uint32_t type = shared->DatasetHeader.KeySpecs[k].KeyType;
        if (type != dsdmKeyCHARPZ && type != dsdmKeyUINT32) dsdm::fail(dsdmErrorKeyType, shared, u"");
    }
    // A new record is write-locked as a transaction's are, and waits for a
    // pending commit as they do: else a steady creator keeps a record
    // write-locked at nearly every pass and no commit ever happens.
    if (commitWaitUseful(nullptr, 0)) _dsbmCommitWait(u"dsdmRecordNew");
    LockHold protection(g.DataProtection, pismLockReadLock, pismTimeOut(g.GlobalTimeout), shared->DatasetFilename,
                        u"global read lock");
    _dsbmBufferInfo* buffer = nullptr;
    TRY {
        buffer = _dsbmRecordNew(shared, keys);
    } CATCH {
        dsdm::attachDataset(shared);
        for (uint32_t k = 0; k < keyCount; ++k)
            gseaAttachText(KRgseaKeyValue, keyText(shared, uint16_t(k), keys[k]), gseaAllowMultiple);
        THROW_LAST;
    } END
    handle->RecordBuffer = buffer;
    handle->CurrentLockStatus = WriteLocked;
    g.RejectTTSCommit = TRUE;
    dsdm::counterAdd(shared->WriteRecordBytes, buffer->BufferDataSize);
}

void dsdmRecordDelete(__dsdmDatasetHandle handle) {
    _dsdmFailureCheck();
    dsdm::currentRecord(handle, u"dataset handle unlocked");
    if (handle->CurrentLockStatus == ReadLocked) dsdmTransactionBegin(TRUE, handle);
    _dsdmDatasetSharedObject* shared = handle->SharedDatasetArea;
    _dsbmBufferInfo* buffer = handle->RecordBuffer;
    const uint32_t number = dsdm::recordNumberOf(buffer);
    handleClear(handle);
    TRY {
        _dsbmRecordDelete(shared, buffer);
    } CATCH {
        dsdm::attachDataset(shared);
        gseaAttachNumber(KRgseaRecordNumber, number);
        THROW_LAST;
    } END
}

void dsdmRecordReleaseArray(uint32_t count, const __dsdmDatasetHandle* handles) {
    if (!handles) return;
    for (uint32_t i = 0; i < count; ++i) {
        __dsdmDatasetHandle handle = handles[i];
        if (!handle) continue;
        if (handle->RecordBuffer) _dsbmRecordRelease(handle->RecordBuffer);
        handleClear(handle);
    }
}

void dsdmTransactionBeginArray(BOOLEAN ignoreStamps, uint32_t count, const __dsdmDatasetHandle* handles) {
    _dsdmFailureCheck();
    _dsdmGlobalStruct& g = _dsdmGlobal;
    __dsdmDatasetHandle list[dsdmMaxTransactionHandles];
    _dsbmBufferInfo* buffers[dsdmMaxTransactionHandles];
    uint32_t n = 0;
    for (uint32_t i = 0; handles && i < count; ++i) {
        if (!handles[i]) continue;
        if (n == dsdmMaxTransactionHandles) dsdm::fail(dsdmErrorTooMany, u"n/a", u"too many datasets");
        list[n++] = handles[i];
    }
    for (uint32_t i = 0; i < n; ++i) {
        _dsdmDatasetSharedObject* shared = dsdm::sharedOf(list[i]);
        if (list[i]->CurrentLockStatus != ReadLocked || !list[i]->RecordBuffer)
            dsdm::fail(dsdmErrorHandle, shared, u"not read locked");
        buffers[i] = list[i]->RecordBuffer;
    }
    if (n == 0) return;

    const bool wait = commitWaitUseful(buffers, n);
    TRY {
        _dsbmTransactionBegin(ignoreStamps, n, buffers, wait ? TRUE : FALSE);
    } CATCH {
        for (uint32_t i = 0; i < n; ++i) {
            dsdm::attachDataset(list[i]->SharedDatasetArea);
            handleClear(list[i]);
        }
        THROW_LAST;
    } END
    for (uint32_t i = 0; i < n; ++i) {
        _dsbmRecordModified(list[i]->SharedDatasetArea, buffers[i]);
        list[i]->CurrentLockStatus = WriteLocked;
        dsdm::counterAdd(list[i]->SharedDatasetArea->WriteRecordBytes, buffers[i]->BufferDataSize);
    }
    g.RejectTTSCommit = TRUE;
}

void dsdmRecordDetach(__dsdmDatasetHandle handle, _dsdmDetachInfo* info, BOOLEAN keep) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = dsdm::currentRecord(handle, u"dataset handle unlocked");
    if (!info) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"detach information is NULL");
    info->RecordStamp = dsdm::primaryOf(buffer).RecordStamp;
    info->RecordNumber = dsdm::recordNumberOf(buffer);
    if (!keep) dsdmRecordRelease(handle);
}

void dsdmRecordAttach(__dsdmDatasetHandle handle, const _dsdmDetachInfo* info) {
    _dsdmFailureCheck();
    dsdm::requireUnlocked(handle);
    if (!info) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"detach information is NULL");
    dsdmRecordLocateByRecordNumber(handle, info->RecordNumber);
    if (dsdm::primaryOf(handle->RecordBuffer).RecordStamp != info->RecordStamp) {
        dsdmRecordRelease(handle);
        gseaAttachNumber(KRgseaRecordNumber, info->RecordNumber);
        dsdm::fail(dsdmErrorStamp, handle->SharedDatasetArea, u"");
    }
}
