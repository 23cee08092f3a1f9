// Finding records: in the record buffers first, then through a key index
// and the file. A located record comes back read-locked with its handle
// count raised; the count keeps the slot from being given to another
// record, and BufferNumber tells a holder that it was given all the same
// (the record was deleted meanwhile).
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

namespace {

// The buffer's read lock for a holder already counted; a failure gives
// the holder's share back. The clean-ups on the paths of every located
// record here need no error frame of their own: they rethrow.
void readLockTake(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* b) {
    try {
        _dsbmLockTake(shared, b->BufferLock, pismLockReadLock, _dsdmGlobal.BufferTimeout, u"buffer read lock");
    } catch (...) {
        if (--b->OutstandingHandleCount == 0) b->OutstandingWriteLock = 0;
        throw;
    }
}

// Takes the found buffer for its caller: the dataset lock (held by the
// caller) is released in every case. Null when the slot went to another
// record while the caller waited for it.
// The access time is not taken here: a holder keeps the slot from being
// given away, and its release stamps the time of the last use.
_dsbmBufferInfo* hit(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* b) {
    const uint32_t number = b->BufferNumber;
    ++b->OutstandingHandleCount;
    _dsbmLockFree(shared->DatasetLock);
    readLockTake(shared, b);
    if (b->BufferNumber == number) return b;
    --b->OutstandingHandleCount;
    _dsbmLockFree(b->BufferLock);
    return nullptr;
}

template <class Match>
_dsbmBufferInfo* find(_dsdmDatasetSharedObject* shared, Match match) {
    for (uint32_t i = 0; i < shared->BufferSlots; ++i) {
        _dsbmBufferInfo* b = &shared->LRUBuffers[i];
        if (_dsbmSlotUsed(b) && match(b)) return b;
    }
    return nullptr;
}

// The slots of one chain of the slot index that `match` accepts.
template <class Next, class Match>
_dsbmBufferInfo* findChained(_dsdmDatasetSharedObject* shared, uint32_t head, Next next, Match match) {
    for (uint32_t s = head; s != 0;) {
        _dsbmBufferInfo* b = &shared->LRUBuffers[s - 1];
        if (_dsbmSlotUsed(b) && match(b)) return b;
        s = next(b);
    }
    return nullptr;
}

_dsbmBufferInfo* findNumber(_dsdmDatasetSharedObject* shared, uint32_t number) {
    auto match = [&](_dsbmBufferInfo* b) { return b->SearchNumber == number && _dsbmRecordNumber(b) == number; };
    const _dsbmSlotIndex& x = shared->SlotIndex;
    if (x.NumberHeads.empty()) return find(shared, match);
    return findChained(shared, x.NumberHeads[_dsbmIndexBucket(shared, number)],
                       [](const _dsbmBufferInfo* b) { return b->NumberNext; }, match);
}

// The search by key compares stored keys, which may be corrupt: the
// dataset lock is given back before the error travels on. Sound key
// areas are compared without an error frame; the first unsound one sends
// the search through the framed walk that reports it.
_dsbmBufferInfo* findKey(_dsdmDatasetSharedObject* shared, uint16_t key, const void* value) {
    const uint32_t type = key < dsdmMaxKeys ? shared->DatasetHeader.KeySpecs[key].KeyType : 0;
    // Slots whose digest differs hold another value: only the others are
    // compared in full. A value longer than a stored key can be is in no
    // buffer.
    uint32_t digest = 0;
    const bool digestible =
        key < dsdmMaxKeys && _dsbmKeyDigest(type, value, shared->DatasetHeader.KeySpecs[key].KeySize, &digest);
    bool sound = true;
    auto match = [&](_dsbmBufferInfo* b) {
        if (!sound) return false;
        if (b->SearchSound && b->SearchKeyBytes == b->RecordHeader.ClusterSpecificData.Primary.KeyByteCount &&
            (!digestible || b->SearchKey[key] != digest))
            return false;
        const uint8_t* at = _dsbmKeyAtQuiet(shared, b, key);
        sound = at != nullptr;
        return sound && _dsbmKeyEqualsAt(type, at, value);
    };
    // A slot holding the value is in the chain of its digest, unless some
    // slot's digests could not be taken: then every slot is compared.
    const _dsbmSlotIndex& x = shared->SlotIndex;
    _dsbmBufferInfo* found =
        digestible && x.Unsound == 0 && !x.KeyHeads[key].empty()
            ? findChained(shared, x.KeyHeads[key][_dsbmIndexBucket(shared, digest)],
                          [key](const _dsbmBufferInfo* b) { return b->KeyNext[key]; }, match)
            : find(shared, match);
    if (sound) return found;
    TRY {
        found = find(shared, [&](_dsbmBufferInfo* b) { return _dsbmKeyEquals(shared, b, key, value); });
    } CATCH {
        _dsbmLockFree(shared->DatasetLock);
        THROW_LAST;
    } END
    return found;
}

void numberAttach(_dsdmDatasetSharedObject* shared, uint32_t number) {
    gseaAttachNumber(KRgseaRecordNumber, number);
    gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
}

// What the buffers know against `number` naming a record: a free cluster
// of the list in memory (0x90060A0A), or a further cluster of a record in
// a buffer (0x90060A08); either may not have reached the file yet. 0 when
// they know nothing against it.
uint32_t numberProbe(_dsdmDatasetSharedObject* shared, uint32_t number) {
    {
        pismMutexGuard guard(shared->ClusterProtection);
        const uint32_t n = gsdaRecordCountGet(shared->DeletedClusters);
        for (uint32_t i = 0; i < n; ++i) {
            if (static_cast<_dsbmDeletedClusters*>(gsdaRecordPointerGet(shared->DeletedClusters, i))->ClusterNumber ==
                number)
                return dsdmErrorFreeCluster;
        }
    }
    for (uint32_t s = 0; s < shared->BufferSlots; ++s) {
        _dsbmBufferInfo* b = &shared->LRUBuffers[s];
        if (!_dsbmSlotUsed(b)) continue;
        for (uint32_t i = 1; i < _dsbmClusterCount(b); ++i)
            if (*_dsbmClusterTableAt(b, i) == number) return dsdmErrorSecondary;
    }
    return 0;
}

// Reads record `number` into a slot, with the dataset lock held for
// writing; the buffer comes back read-locked with one handle. A number
// that names no record throws, or with `notRecord` stores the code there
// (see _dsrmRecordRead) and gives null: a scan skips such numbers without
// the cost of an error.
_dsbmBufferInfo* load(_dsdmDatasetSharedObject* shared, uint32_t number, uint32_t* notRecord = nullptr) {
    if (const uint32_t code = numberProbe(shared, number)) {
        if (notRecord) {
            *notRecord = code;
            return nullptr;
        }
        if (code == dsdmErrorFreeCluster) pitThreadCallStackStore();
        numberAttach(shared, number);
        THROW(code);
    }
    _dsbmBufferInfo* b = _dsbmBufferGet(shared);
    if (!b->BufferLock) b->BufferLock = pismLockOpen(nullptr);
    // Nobody finds the slot before the dataset lock goes: the record is
    // read into it under its read lock, which the caller then keeps (a
    // write lock taken and given up for a read lock would cost two more
    // lock operations for every record read).
    ++b->OutstandingHandleCount;
    readLockTake(shared, b);
    try {
        _dsrmRecordRead(shared, number, b, notRecord);
    } catch (...) {
        _dsbmSlotForget(b);
        if (--b->OutstandingHandleCount == 0) b->OutstandingWriteLock = 0;
        _dsbmLockFree(b->BufferLock);
        throw;
    }
    if (notRecord && *notRecord) {
        _dsbmSlotForget(b);
        if (--b->OutstandingHandleCount == 0) b->OutstandingWriteLock = 0;
        _dsbmLockFree(b->BufferLock);
        return nullptr;
    }
    b->LastAccessTime = _dsbmClock();
    // A free slot may still count holders of a deleted record that wait
    // for it in a transaction: they give their share back when they see
    // the new BufferNumber.
    b->OutstandingWriteLock = 0;
    b->WriteBackRequired = FALSE;
    return b;
}

// A held buffer is looked for with the dataset lock read-locked; a miss
// looks again with it write-locked before `loadLocked` reads the record
// (it runs with the write lock held and gives the read-locked buffer or
// null). With `expectMiss` (a scan in storage order, which finds its
// records in the file) the search starts write-locked.
template <class Find, class Load>
_dsbmBufferInfo* locateWith(_dsdmDatasetSharedObject* shared, Find find, Load loadLocked, bool expectMiss = false) {
    for (;;) {
        if (!expectMiss) {
            _dsbmLockTake(shared, shared->DatasetLock, pismLockReadLock, _dsdmGlobal.DatasetTimeout,
                          u"dataset read lock");
            if (_dsbmBufferInfo* b = find()) {
                if (_dsbmBufferInfo* got = hit(shared, b)) return got;
                continue;
            }
            _dsbmLockFree(shared->DatasetLock);
        }
        _dsbmLockTake(shared, shared->DatasetLock, pismLockWriteLock, _dsdmGlobal.DatasetTimeout,
                      u"dataset write lock");
        if (_dsbmBufferInfo* b = find()) {
            if (_dsbmBufferInfo* got = hit(shared, b)) return got;
            continue;
        }
        _dsbmBufferInfo* b = nullptr;
        try {
            b = loadLocked();
        } catch (...) {
            _dsbmLockFree(shared->DatasetLock);
            throw;
        }
        _dsbmLockFree(shared->DatasetLock);
        return b;
    }
}

// The record `recordNumber`, as _dsbmRecordLocateByRecordNumber; with
// `notRecord`, a number that names no record gives null and its code
// there (0x90060A07 beyond the last cluster).
_dsbmBufferInfo* locateNumber(_dsdmDatasetSharedObject* shared, uint32_t recordNumber, uint32_t* notRecord,
                              bool expectMiss = false) {
    if (recordNumber == 0 || recordNumber >= shared->DatasetHeader.TotalClusterCount) {
        if (notRecord) {
            *notRecord = dsdmErrorNoRecord;
            return nullptr;
        }
        numberAttach(shared, recordNumber);
        THROW(dsdmErrorNoRecord);
    }
    return locateWith(
        shared, [&] { return findNumber(shared, recordNumber); },
        [&] { return load(shared, recordNumber, notRecord); }, expectMiss);
}

// A stored string key (it ends inside the key area, checked by the walk).
std::u16string storedText(const uint8_t* at) {
    std::u16string text;
    for (char16_t c; std::memcpy(&c, at + 2 * text.size(), 2), c != 0;) text.push_back(c);
    return text;
}

}  // namespace

uint64_t _dsbmLoadSerialNext() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

_dsbmBufferInfo* _dsbmBufferGet(_dsdmDatasetSharedObject* shared) {
    for (int round = 0; round < 2; ++round) {
        _dsbmBufferInfo* oldest = nullptr;
        for (uint32_t i = 0; i < shared->BufferSlots; ++i) {
            _dsbmBufferInfo* b = &shared->LRUBuffers[i];
            if (!_dsbmSlotUsed(b)) {
                _dsbmIndexRemove(shared, b);
                ++b->BufferNumber;
                b->LoadSerial = _dsbmLoadSerialNext();
                return b;
            }
            if (b->OutstandingHandleCount == 0 && !b->WriteBackRequired &&
                (!oldest || b->LastAccessTime < oldest->LastAccessTime))
                oldest = b;
        }
        if (oldest) {
            _dsbmIndexRemove(shared, oldest);
            ++oldest->BufferNumber;
            oldest->LoadSerial = _dsbmLoadSerialNext();
            return oldest;
        }
        // Every slot is held or changed: write the changes so that clean
        // slots come free, never in the middle of a commit.
        _dsbmLockTake(shared, _dsdmGlobal.CommitLock, pismLockReadLock, 0xFFFFFFFF, u"commit read lock");
        TRY {
            _dsbmDatasetFlush(shared, TRUE, FALSE);
        } CATCH {
            _dsbmLockFree(_dsdmGlobal.CommitLock);
            THROW_LAST;
        } END
        _dsdmGlobal.RejectTTSCommit = TRUE;
        _dsbmLockFree(_dsdmGlobal.CommitLock);
    }
    gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
    THROW(dsdmErrorNoBuffer);
}

_dsbmBufferInfo* _dsbmRecordLocateByRecordNumber(_dsdmDatasetSharedObject* shared, uint32_t recordNumber) {
    return locateNumber(shared, recordNumber, nullptr);
}

_dsbmBufferInfo* _dsbmRecordLocateByKey(_dsdmDatasetSharedObject* shared, uint16_t keyNumber,
                                        const void* keyValue) {
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    if (keyNumber >= h.KeyCount || !keyValue) {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        gseaAttachNumber(KRgseaKeyNumber, keyNumber);
        gseaAttachText(KRgseaDatasetText, keyValue ? u"unknown key number" : u"key value is NULL");
        THROW(dsdmErrorHandle);
    }
    auto find = [&] { return findKey(shared, keyNumber, keyValue); };
    return locateWith(shared, find, [&] {
        _dsbmBufferInfo* b = nullptr;
        uint32_t number = 0;
        TRY {
            number = dsiiKeyLocate(shared->IndexHandle[keyNumber], keyValue);
        } CATCH {
            if (CATCH_CODE != dsdmErrorNoRecord) dsdmFailureSet(CATCH_CODE);
            THROW_LAST;
        } END
        // The index names a record the buffers do not hold: anything
        // but a record there is a broken index.
        if (number == 0 || number >= h.TotalClusterCount || findNumber(shared, number))
            _dsbmCorrupt(shared, kr::format(u"key index names record %d, key %d", number, keyNumber));
        bool noRecord = false;
        TRY {
            b = load(shared, number);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            if (code != dsdmErrorNoRecord && code != dsdmErrorSecondary && code != dsdmErrorFreeCluster)
                THROW_LAST;
            noRecord = true;
        } END
        // Reported after the frame: a throw inside CATCH is an assertion.
        if (noRecord)
            _dsbmCorrupt(shared, kr::format(u"key index names cluster %d without a record, key %d", number,
                                            keyNumber));
        if (!_dsbmKeyEquals(shared, b, keyNumber, keyValue)) {
            const uint32_t type = h.KeySpecs[keyNumber].KeyType;
            const uint8_t* stored = _dsbmKeyAt(shared, b, keyNumber);
            if (type == dsdmKeyUINT32) {
                uint32_t value;
                std::memcpy(&value, stored, 4);
                piciPrintf(nullptr, u"_dsbmRecordLocateByKey: Key mismatch: In Memory = %u Key %lu, Record %lu",
                           0u, *static_cast<const uint32_t*>(keyValue), value);
            } else {
                piciPrintf(nullptr, u"_dsbmRecordLocateByKey: Key mismatch: In Memory = %u Key %s, Record %s", 0u,
                           static_cast<const char16_t*>(keyValue), storedText(stored));
            }
            _dsbmRecordRelease(b);
            _dsbmCorrupt(shared, kr::format(u"key mismatch type %d, key %d, record %d", type, keyNumber, number));
        }
        return b;
    });
}

// Further and free clusters are skipped without an error: a scan meets
// one at nearly every number of a dataset of long or deleted records.
_dsbmBufferInfo* _dsbmRecordLocateNext(_dsdmDatasetSharedObject* shared, uint32_t recordNumber) {
    for (uint32_t n = recordNumber + 1; n != 0; ++n) {
        uint32_t notRecord = 0;
        if (_dsbmBufferInfo* b = locateNumber(shared, n, &notRecord, true)) return b;
        if (notRecord == dsdmErrorNoRecord) return nullptr;
    }
    return nullptr;
}

BOOLEAN _dsbmThreadHoldsWriteLock(_dsdmDatasetSharedObject* shared) {
    for (uint32_t i = 0; i < shared->BufferSlots; ++i) {
        const _dsbmBufferInfo& b = shared->LRUBuffers[i];
        if (b.BufferLock && pismLockThreadHasWriteLock(b.BufferLock)) return TRUE;
    }
    return FALSE;
}
