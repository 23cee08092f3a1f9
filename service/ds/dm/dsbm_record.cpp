// Changing records in their buffers: creating and deleting them with their
// key index entries, turning read locks into write locks (a transaction),
// releasing them, marking a change and resizing the package area together
// with the record's clusters.
#include <cstring>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

namespace {

// Prints the text and hits a debug-only breakpoint, but throws nothing: a caller that must stop
// has to throw for itself, as _dsbmBufferResize does for a bad cluster size.
void report(std::u16string_view text) {
    piciPrintf(nullptr, u"%s", text);
    pitBreakpointNT(__FILE__, __LINE__, pitBreakpointDebugOnly);
}

// Frees a cluster while another error is being handled. A failure here is printed and dropped, so
// that the undo loop goes on to the remaining clusters and the caller can rethrow its own error.
void eatFree(_dsdmDatasetSharedObject* shared, uint32_t cluster) {
    TRY {
        _dsbmClusterFree(shared, cluster);
    } CATCH {
        piciPrintf(nullptr, u"_dsbm: eating error %08X freeing cluster %d\n", CATCH_CODE, cluster);
    } END
}

// The record's key values, copied out of its key area (a number key may
// lie at any byte offset there).
struct StoredKey {
    uint32_t number = 0;
    // For a number key this points at the object's own `number`, so a StoredKey must stay where it
    // was filled: a copy would still point into the original.
    const void* value = nullptr;
};

}  // namespace

// Builds the record in stages under the dataset write lock: check the keys, take the slot's lock,
// allocate clusters, fill the slot, then enter the keys in the indexes. Each stage undoes the
// earlier ones when it fails. On success the dataset lock is given back, but the slot comes back
// with its write lock held and one handle counted; _dsbmRecordRelease or _dsbmRecordDelete ends
// that.
_dsbmBufferInfo* _dsbmRecordNew(_dsdmDatasetSharedObject* shared, const void* const* keyValues) {
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    const uint32_t clusterSize = h.ClusterAllocationSize;
    _dsbmLockTake(shared, shared->DatasetLock, pismLockWriteLock, _dsdmGlobal.DatasetTimeout, u"dataset write lock");
    _dsbmBufferInfo* b = nullptr;
    uint32_t keyBytes = 0;
    uint32_t sizes[dsdmMaxKeys] = {};
    // Every key is checked before a cluster is taken or an index touched, so a refused key leaves
    // only the dataset lock to give back. The slot's lock is taken last for the same reason.
    TRY {
        b = _dsbmBufferGet(shared);
        for (uint32_t k = 0; k < h.KeyCount; ++k) {
            const uint32_t type = h.KeySpecs[k].KeyType;
            auto refuse = [&](uint32_t code, const char16_t* text) {
                gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
                gseaAttachNumber(KRgseaKeyNumber, k);
                if (text) gseaAttachText(KRgseaDatasetText, text);
                THROW(code);
            };
            if (!keyValues || !keyValues[k]) refuse(dsdmErrorHandle, u"key value is NULL");
            if (type != dsdmKeyCHARPZ && type != dsdmKeyUINT32) refuse(dsdmErrorKeyType, nullptr);
            sizes[k] = _dsbmKeyBytes(type, keyValues[k], h.KeySpecs[k].KeySize);
            // A size of 0 means that the string does not end within the key's KeySize bytes.
            if (sizes[k] == 0) refuse(dsdmErrorKeySize, nullptr);
            keyBytes += sizes[k];
        }
        if (!b->BufferLock) b->BufferLock = pismLockOpen(nullptr);
        _dsbmLockTake(shared, b->BufferLock, pismLockWriteLock, _dsdmGlobal.BufferTimeout, u"buffer write lock");
    } CATCH {
        _dsbmLockFree(shared->DatasetLock);
        THROW_LAST;
    } END
    uint32_t cluster = 0;
    // Keys longer than one cluster's payload need further clusters from
    // the start: nothing else resizes a record that never gets a package.
    std::vector<uint32_t> clusters;
    // Tells the CATCH block whether the handle count was already raised; allocating the area or
    // the clusters can throw before that.
    bool counted = false;
    // The slot may keep the area of its earlier record. With clusters of 40 bytes and a first key
    // of 4 bytes the area has 44 bytes; a second record with a 600-byte key needs 604, so 640 are
    // allocated. An area left by a very large record is given up rather than kept. The clusters
    // needed are rounded up by payload: keys and package header of 70 bytes at 32 bytes of payload
    // each take (70 + 31) / 32 = 3.
    TRY {
        const uint32_t previous = b->BufferDataSize;
        _dsbmClusterTableReset(b, 16);
        if (previous > uint64_t(clusterSize) + 0x8012) _dsbmAreaFree(b);
        // A kept area must also hold this record's keys and end package: the
        // earlier record's size alone does not promise that.
        if (!b->KeyTable || b->BufferAllocatedSize < keyBytes + sizeof(__dsdmPackageHeader))
            _dsbmAreaAllocate(b, uint64_t(clusterSize) + keyBytes);
        const uint64_t payload = clusterSize - dsrmClusterHeaderBytes;
        const uint64_t needed = (uint64_t(keyBytes) + sizeof(__dsdmPackageHeader) + payload - 1) / payload;
        while (clusters.size() < needed) clusters.push_back(_dsbmClusterAllocate(shared));
        cluster = clusters.front();
        b->LastAccessTime = pidtClockGet();
        ++b->OutstandingHandleCount;  // see load(): holders of a deleted record may still count
        counted = true;
        b->OutstandingWriteLock = 1;
        b->WriteBackRequired = TRUE;
        b->RecordHeader = _dsrmClusterHeader{};
        _dsrmPrimaryCluster& p = b->RecordHeader.ClusterSpecificData.Primary;
        p.RecordStamp = 1;
        p.KeyByteCount = keyBytes;
        p.ClusterCount = uint32_t(clusters.size());
        p.PackageByteCount = sizeof(__dsdmPackageHeader);
        b->BufferDataSize = keyBytes + sizeof(__dsdmPackageHeader);
        b->DataArea = b->KeyTable + keyBytes;
        for (uint32_t& c : clusters) gsdaRecordAdd(b->ClusterTable, gsdaAppend, &c);
    } CATCH {
        for (uint32_t c : clusters) eatFree(shared, c);
        if (counted) --b->OutstandingHandleCount;
        b->OutstandingWriteLock = 0;
        b->WriteBackRequired = FALSE;
        _dsbmSlotForget(b);
        _dsbmLockFree(b->BufferLock);
        _dsbmLockFree(shared->DatasetLock);
        THROW_LAST;
    } END
    uint32_t added = 0;
    // `added` counts the keys whose index entry exists, and the key area is filled in the same
    // order, one key directly behind the other. When dsiiKeyAdd throws, the key at `added` itself
    // has not been counted.
    TRY {
        uint32_t offset = 0;
        for (; added < h.KeyCount; ++added) {
            dsiiKeyAdd(shared->IndexHandle[added], keyValues[added], cluster);
            std::memcpy(b->KeyTable + offset, keyValues[added], sizes[added]);
            offset += sizes[added];
        }
    } CATCH {
        if (CATCH_CODE == dsdmErrorDuplicateKey) {
            // Takes back only this record's own entries. If key 0 went in and key 1 is a
            // duplicate, `added` is 1 and only key 0 is deleted; the entry that caused the refusal
            // belongs to another record. Counting down to 1 and using k - 1 keeps the unsigned
            // index from wrapping.
            for (uint32_t k = added; k > 0; --k) {
                TRY {
                    dsiiKeyDelete(shared->IndexHandle[k - 1], keyValues[k - 1]);
                } CATCH {
                    dsdmFailureSet(CATCH_CODE);
                } END
            }
        } else {
            // Any error other than a duplicate leaves the state of the index unknown, so nothing
            // is taken back there and failure mode is entered.
            dsdmFailureSet(CATCH_CODE);
        }
        for (uint32_t c : clusters) eatFree(shared, c);
        --b->OutstandingHandleCount;
        b->OutstandingWriteLock = 0;
        b->WriteBackRequired = FALSE;
        _dsbmLockFree(b->BufferLock);
        _dsbmSlotForget(b);
        _dsbmLockFree(shared->DatasetLock);
        THROW_LAST;
    } END
    std::memset(b->DataArea, 0, sizeof(__dsdmPackageHeader));
    // Must follow the copying of the keys and the filling of the cluster table, because the search
    // values are derived from the record in the slot.
    _dsbmSearchSet(shared, b);
    // Counted only after all indexes have accepted the keys, so neither of the failure paths above
    // has to correct the header.
    ++shared->DatasetHeader.TotalRecordCount;
    shared->DirtyHeader = TRUE;
    ++shared->ModifiedCount;
    shared->DirtyBuffers = TRUE;
    _dsbmLockFree(shared->DatasetLock);
    return b;
}

// The caller must hold the slot. Its handle and lock are given up on every path, also when the
// dataset lock cannot be had, so the buffer must not be used after the call whether it throws or
// not.
void _dsbmRecordDelete(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer) {
    TRY {
        _dsbmLockTake(shared, shared->DatasetLock, pismLockWriteLock, _dsdmGlobal.DatasetTimeout,
                      u"dataset write lock");
    } CATCH {
        _dsbmRecordRelease(buffer);
        THROW_LAST;
    } END
    TRY {
        if (_dsbmSlotUsed(buffer)) {
            const _dsrmDatasetHeader& h = shared->DatasetHeader;
            // All keys are located before the first index entry is deleted: _dsbmKeyAt throws on
            // an unsound key area, and it does so while the indexes are still whole.
            StoredKey keys[dsdmMaxKeys];
            for (uint16_t k = 0; k < h.KeyCount; ++k) {
                const uint8_t* at = _dsbmKeyAt(shared, buffer, k);
                if (h.KeySpecs[k].KeyType == dsdmKeyUINT32) {
                    std::memcpy(&keys[k].number, at, 4);
                    keys[k].value = &keys[k].number;
                } else {
                    // A string key is used in place; the key area stays allocated and unchanged
                    // until the index entries are gone.
                    keys[k].value = at;
                }
            }
            for (uint32_t k = 0; k < h.KeyCount; ++k) dsiiKeyDelete(shared->IndexHandle[k], keys[k].value);
            for (uint32_t i = 0; i < _dsbmClusterCount(buffer); ++i)
                _dsbmClusterFree(shared, *_dsbmClusterTableAt(buffer, i));
            _dsbmIndexRemove(shared, buffer);
            // The new number tells a thread waiting in _dsbmTransactionBegin for this slot's lock
            // that the record it had is gone.
            ++buffer->BufferNumber;
            buffer->LoadSerial = _dsbmLoadSerialNext();
            // Size 0 alone makes the slot free for _dsbmSlotUsed. The area stays allocated, and
            // _dsbmRecordNew may use it again.
            buffer->BufferDataSize = 0;
            buffer->WriteBackRequired = FALSE;
            --shared->DatasetHeader.TotalRecordCount;
            shared->DirtyHeader = TRUE;
            ++shared->ModifiedCount;
            shared->DirtyBuffers = TRUE;
        }
    } CATCH {
        dsdmFailureSet(CATCH_CODE);
        _dsbmRecordRelease(buffer);
        _dsbmLockFree(shared->DatasetLock);
        THROW_LAST;
    } END
    _dsbmRecordRelease(buffer);
    _dsbmLockFree(shared->DatasetLock);
}

// Turns the caller's locks into write locks by releasing them all and taking them again in one
// call. Other threads can change the records in the gap, so slot number and stamp are noted first
// and compared afterwards. The handles stay counted meanwhile. On any failure both locks and
// handles are gone, and the caller must locate the records again.
void _dsbmTransactionBegin(BOOLEAN ignoreStamps, uint32_t count, _dsbmBufferInfo* const* buffers,
                           BOOLEAN waitForCommit) {
    std::vector<uint32_t> numbers(count), stamps(count);
    std::vector<__pismLock> locks(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Read before the lock is freed, since the values may change as soon as it is.
        numbers[i] = buffers[i]->BufferNumber;
        stamps[i] = buffers[i]->RecordHeader.ClusterSpecificData.Primary.RecordStamp;
        locks[i] = buffers[i]->BufferLock;
        _dsbmLockFree(locks[i]);
    }
    // Drops this call's handles without touching locks, so it runs only when the locks are not
    // held. The write mark is cleared only with the last handle, because another holder may have
    // set it.
    auto giveUp = [&] {
        for (uint32_t i = 0; i < count; ++i) {
            buffers[i]->LastAccessTime = pidtClockGet();
            if (--buffers[i]->OutstandingHandleCount == 0) buffers[i]->OutstandingWriteLock = 0;
        }
    };
    // The commit wait is inside the TRY because it throws in failure mode, and the handles must be
    // dropped then too. A timeout too large for a signed value is passed as -1.
    TRY {
        if (waitForCommit) _dsbmCommitWait(u"dsdmTransactionBegin");
        const pismTimeOut limit = _dsdmGlobal.BufferTimeout > 0x7FFFFFFFu
                                      ? -1
                                      : static_cast<pismTimeOut>(_dsdmGlobal.BufferTimeout);
        pismLockSetArray(limit, pismLockWriteLock, count, locks.data());
    } CATCH {
        giveUp();
        gseaAttachText(KRgseaDatasetText, u"buffer write lock(s)");
        THROW_LAST;
    } END
    for (uint32_t i = 0; i < count; ++i) {
        // A reused slot is refused even with `ignoreStamps`, since it no longer stands for the
        // same record. A changed stamp matters only without it: noted as 4 and found as 5, it
        // means that _dsbmRecordModified ran in the gap.
        const bool reused = buffers[i]->BufferNumber != numbers[i];
        if (!reused && (ignoreStamps ||
                        buffers[i]->RecordHeader.ClusterSpecificData.Primary.RecordStamp == stamps[i]))
            continue;
        pismLockReleaseArray(count, locks.data());
        giveUp();
        if (reused) {
            pitThreadCallStackStore();
            THROW(dsdmErrorFreeCluster);
        }
        THROW(dsdmErrorStamp);
    }
    for (uint32_t i = 0; i < count; ++i) buffers[i]->OutstandingWriteLock = 1;
}

// Polls once a millisecond until no commit is required. Running into TransactionTimeout is no
// error: the wait just ends and the caller goes on, so a return does not prove that the commit is
// over. Failure mode does throw. The timeout is in hundredths of a second, so 3000 is printed as
// 30s.
void _dsbmCommitWait(const char16_t* routine) {
    const pidtClock start = pidtClockGet();
    while (_dsdmGlobal.CommitRequired) {
        _dsdmFailureCheck();
        if (pidtClockGet() - start >= _dsdmGlobal.TransactionTimeout) {
            if (piciVolumeLevelGet() > 1)
                piciPrintf(nullptr, u"%s:  Thread %08x break out of commit wait after %ds timeout\n", routine,
                           pitThreadIdGet(), _dsdmGlobal.TransactionTimeout / 100);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Gives up one handle together with the slot's lock. The lock goes last, because another thread
// may take the slot from then on and the fields must be settled.
void _dsbmRecordRelease(_dsbmBufferInfo* buffer) {
    buffer->LastAccessTime = _dsbmClock();
    --buffer->OutstandingHandleCount;
    buffer->OutstandingWriteLock = 0;
    _dsbmLockFree(buffer->BufferLock);
}

// To be called with the slot's write lock held, as it takes none itself. The raised stamp is what
// makes a waiting _dsbmTransactionBegin in another thread fail with dsdmErrorStamp.
void _dsbmRecordModified(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer) {
    ++buffer->RecordHeader.ClusterSpecificData.Primary.RecordStamp;
    buffer->WriteBackRequired = TRUE;
    ++shared->ModifiedCount;
    shared->DirtyBuffers = TRUE;
}

// Sets the package area to `packageBytes` and fits the cluster count to keys plus package. The
// memory area grows when needed but is never reduced here. With clusters of 64 bytes, 32 of them
// payload, a 4-byte key and a 29-byte package make 33 bytes and take two clusters; a 4-byte
// package goes back to one.
void _dsbmBufferResize(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer, uint32_t packageBytes) {
    const uint32_t c = shared->DatasetHeader.ClusterAllocationSize;
    _dsrmPrimaryCluster& p = buffer->RecordHeader.ClusterSpecificData.Primary;
    // _dsbmClustersFor divides by the cluster size less its header, so an equal size would divide
    // by zero and a smaller one would wrap.
    if (c <= dsrmClusterHeaderBytes) {
        report(kr::format(u"_dsbmBufferResize: Cluster allocation of %d is <= %d (sizeof(struct _dsrmClusterHeader))\n",
                          c, dsrmClusterHeaderBytes));
        _dsbmCorrupt(shared, kr::format(u"invalid cluster size %d", c));
    }
    if (buffer->BufferAllocatedSize < c)
        report(kr::format(u"_dsbmBufferResize: Allocated size of %d is smaller than cluster size of %d\n",
                          buffer->BufferAllocatedSize, c));
    if (buffer->BufferAllocatedSize < p.PackageByteCount)
        report(kr::format(u"_dsbmBufferResize: Allocated size of %d is smaller than package byte count of %d\n",
                          buffer->BufferAllocatedSize, p.PackageByteCount));
    // Added in 64 bits, so that a huge `packageBytes` is caught by the limit instead of wrapping
    // to a small sum.
    const uint64_t wanted = uint64_t(p.KeyByteCount) + packageBytes;
    if (packageBytes < sizeof(__dsdmPackageHeader) || wanted > 0x7FFFFFFF) {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        gseaAttachText(KRgseaDatasetText, kr::format(u"invalid package area of %lu bytes", packageBytes));
        THROW(dsdmErrorHandle);
    }
    const uint32_t h = static_cast<uint32_t>(wanted);
    if (buffer->BufferAllocatedSize < h) {
        if (h < c)
            report(kr::format(u"_dsbmBufferResize: New buffer size of %d is smaller than cluster size of %d\n", h, c));
        // Spare room saves a new allocation on each small growth: 33 bytes with 64-byte clusters
        // get 33 + 256 = 289, and 40000 bytes get 72768.
        const uint64_t bytes = h < 32769 ? uint64_t(h) + 4ull * c : uint64_t(h) + 0x8000;
        _dsbmAreaAllocate(buffer, bytes);
        // The area may have moved, so the pointer to the package is derived again from its new
        // start.
        buffer->DataArea = buffer->KeyTable + p.KeyByteCount;
    }
    const uint32_t n = static_cast<uint32_t>(_dsbmClustersFor(h, c));
    // Runs after the steps that can throw, so the record's sizes change only once its clusters
    // match them.
    auto sizesSet = [&] {
        p.ClusterCount = n;
        buffer->BufferDataSize = h;
        buffer->DataArea = buffer->KeyTable + p.KeyByteCount;
        p.PackageByteCount = packageBytes;
        buffer->WriteBackRequired = TRUE;
        ++shared->ModifiedCount;
        shared->DirtyBuffers = TRUE;
    };
    // The dataset lock guards the slots' cluster tables, which its holders
    // read (a record's further clusters, the free list). A resize within
    // the record's clusters (most package changes) touches only what the
    // buffer's own write lock guards and the dataset's atomic flags.
    const uint32_t old = _dsbmClusterCount(buffer);
    if (n == old) {
        sizesSet();
        return;
    }
    _dsbmLockTake(shared, shared->DatasetLock, pismLockReadLock, _dsdmGlobal.DatasetTimeout, u"dataset read lock");
    TRY {
        if (n > old) {
            // All new clusters first, so that a failure leaves the record
            // as it was.
            std::vector<uint32_t> taken;
            TRY {
                for (uint32_t i = old; i < n; ++i) taken.push_back(_dsbmClusterAllocate(shared));
            } CATCH {
                for (auto it = taken.rbegin(); it != taken.rend(); ++it) eatFree(shared, *it);
                THROW_LAST;
            } END
            for (uint32_t cluster : taken) gsdaRecordAdd(buffer->ClusterTable, gsdaAppend, &cluster);
        }
        for (uint32_t i = old; i > n; --i) {
            // Frees from the end, so the lower indexes stay valid: going from 3 clusters to 1
            // drops entries 2 and 1. Entry 0, the record's number, always stays because `n` is at
            // least 1. The number is read before its entry is deleted.
            _dsbmClusterFree(shared, *_dsbmClusterTableAt(buffer, i - 1));
            gsdaRecordDelete(buffer->ClusterTable, i - 1);
        }
        sizesSet();
    } CATCH {
        _dsbmLockFree(shared->DatasetLock);
        THROW_LAST;
    } END
    _dsbmLockFree(shared->DatasetLock);
}
