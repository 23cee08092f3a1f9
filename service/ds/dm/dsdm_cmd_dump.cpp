// The "ds" console commands that show records and record buffers.
#include <cstring>

#include "base/gs/gsda.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm_cmd_internal.h"

namespace dsdmcmd {

namespace {

// Holds a dataset's lock for reading for a scope.
class DatasetReadLock {
public:
    // If the lock cannot be had and the call throws, the object was never completed and its
    // destructor does not run, so nothing is released that was not taken.
    explicit DatasetReadLock(_dsdmDatasetSharedObject* s) : lock_(s->DatasetLock) {
        pismLockSet(pismTimeOut(_dsdmGlobal.DatasetTimeout), pismLockReadLock, 1, lock_);
    }
    ~DatasetReadLock() { pismLockRelease(1, lock_); }
    // A copy would release the same lock a second time.
    DatasetReadLock(const DatasetReadLock&) = delete;
    DatasetReadLock& operator=(const DatasetReadLock&) = delete;

private:
    __pismLock lock_;
};

// The keys of a buffer as ", Key n=..." texts. Another handle may be
// resizing a write-locked record, which moves its record area: the keys
// are read under the buffer's lock, taken as briefly as the flush thread
// takes it, unless this thread holds the record write-locked itself.
std::u16string bufferKeys(const _dsrmDatasetHeader& header, _dsbmBufferInfo& b) {
    // A buffer may have no lock at all, in which case the keys are read directly. A thread that
    // has the write lock already keeps others out and needs no read lock.
    bool own = b.BufferLock && pismLockThreadHasWriteLock(b.BufferLock);
    bool locked = false;
    if (!own && b.BufferLock) {
        TRY {
            pismLockSet(pismTimeOut(_dsdmGlobal.LRUTimeout), pismLockReadLock, 1, b.BufferLock);
            locked = true;
        }
        CATCH {}
        END
        if (!locked) return u", Keys not shown (record locked for writing)";
    }
    std::vector<KeyValue> keys;
    keysRead(header, b.KeyTable, b.RecordHeader.ClusterSpecificData.Primary.KeyByteCount, keys);
    // Released before the texts are built; the formatting below works on the values collected in
    // keys and no longer touches the buffer.
    if (locked) pismLockRelease(1, b.BufferLock);
    std::u16string out;
    for (uint32_t k = 0; k < keys.size(); ++k) {
        if (keys[k].type == dsdmKeyCHARPZ)
            out += kr::format(u", Key %d=\"%s\"", k, keys[k].text);
        else if (keys[k].type == dsdmKeyUINT32)
            out += kr::format(u", Key %d=%ld", k, keys[k].number);
        else
            out += kr::format(u", Key %d=(unknown type)", k);
    }
    return out;
}

}  // namespace

CP_COMMAND(cmdDatasetBuffers, u"ds/DatasetBuffers <DatasetHandle:__dsdmDatasetHandle>",
             u"DatasetBuffers: Display buffer information for a dataset\n",
             u"Shows the dataset header, every record buffer in memory and the free\n",
             u"clusters held in memory.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    _dsdmDatasetSharedObject* s = h->SharedDatasetArea;
    DatasetReadLock datasetLock(s);
    // A reference to the live header, not a copy, so the dataset's read lock must last as long as
    // it is used.
    const _dsrmDatasetHeader& d = s->DatasetHeader;
    piciPrintf(screen, u"Dataset header: Unique number=%d, First empty cluster=%d\n", d.UniqueNumber,
               d.FirstEmptyCluster);
    piciPrintf(screen, u"                Total clusters=%d, Total records=%d\n", d.TotalClusterCount,
               d.TotalRecordCount);
    piciPrintf(screen, u"                Empty clusters=%d, Cluster size=%d\n", d.EmptyClusterCount,
               d.ClusterAllocationSize);
    piciPrintf(screen, s->DirtyHeader.load() ? u"                Dataset header is dirty\n"
                                             : u"                Dataset header is clean\n");
    for (uint32_t n = 0; n < s->BufferSlots; ++n) {
        _dsbmBufferInfo& b = s->LRUBuffers[n];
        // Slots without a cluster table or data hold no record. They are skipped but still
        // counted, so the numbers printed are true slot positions and may have gaps.
        if (!b.ClusterTable || !b.BufferDataSize) continue;
        // Loaded once, so that the count shown and the test for the last access time agree even if
        // another thread changes it meanwhile.
        int32_t handles = b.OutstandingHandleCount.load();
        std::u16string line = kr::format(u"%02d: Record %s, Handles %02d", n, clusterList(b), handles);
        // The last access time is shown only for buffers that no handle is using.
        if (!handles) line += kr::format(u", Last access %ld", b.LastAccessTime);
        line += bufferKeys(d, b);
        if (b.WriteBackRequired.load()) line += u" (DIRTY)";
        piciPrintf(screen, u"%s\n", line);
    }
    std::u16string free;
    {
        // Taken while the dataset's read lock is held, the same order as in ds/Check; keep that
        // order when adding code here. The mutex covers only the collecting, and the line is
        // printed after it is released.
        pismMutexGuard guard(s->ClusterProtection);
        const uint32_t n = s->DeletedClusters ? gsdaRecordCountGet(s->DeletedClusters) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            _dsbmDeletedClusters e;
            std::memcpy(&e, gsdaRecordPointerGet(s->DeletedClusters, i), sizeof e);
            // Numbers are joined with a slash, so 7, 4 and 9 appear as "7/4/9"; an empty list
            // leaves the text empty.
            free += kr::format(i ? u"/%ld" : u"%ld", e.ClusterNumber);
        }
    }
    piciPrintf(screen, u"RAM free clusters: %s\n", free);
    return 0;
}

CP_COMMAND(cmdRecordDump, u"ds/RecordDump <DatasetHandle:__dsdmDatasetHandle>",
             u"RecordDump: Dump the contents of a record\n",
             u"Shows the current record's clusters, sizes, lock and packages.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    // Both conditions are needed: recordPrint works on the handle's current record, which must be
    // locked and have a buffer.
    if (h->CurrentLockStatus == Unlocked || !h->RecordBuffer) {
        piciPrintf(screen, u"Dataset handle not associated with a locked record\n");
        return 0;
    }
    recordPrint(screen, h);
    return 0;
}

CP_COMMAND(cmdDatasetDumpAll, u"ds/DatasetDumpAll <DatasetHandle:__dsdmDatasetHandle>",
             u"DatasetDumpAll: Dump the contents of all records in a dataset\n",
             u"Shows every record of the dataset in physical order.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    // The opposite condition to ds/RecordDump: this command moves the handle through the whole
    // dataset and would lose the record it holds.
    if (h->CurrentLockStatus != Unlocked) {
        piciPrintf(screen, u"Dataset handle associated with a locked record\n");
        return 0;
    }
    // This call both tests for an empty dataset and makes the first record current, so the loop
    // prints before it moves on. Starting it with a locate of the next record would leave out the
    // first.
    if (!dsdmRecordLocateFirst(h)) {
        piciPrintf(screen, u"Dataset is empty\n");
        return 0;
    }
    do {
        recordPrint(screen, h);
    } while (dsdmRecordLocateNext(h));
    return 0;
}

}  // namespace dsdmcmd
