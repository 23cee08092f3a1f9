// "ds/Check": a read-only consistency check of an open dataset.
//
// The records are walked through the dataset manager, so that records
// changed in memory count as they are now; the free list is taken from
// memory and followed on disk. Cluster headers are read straight from the
// dataset file under the dataset's locks: the cluster manager's own read
// would put the record database into failure mode at the first damaged
// header, and a check must report damage, not act on it.
#include <cstdint>
#include <cstring>
#include <set>

#include "base/gs/gsda.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "service/ds/dm/dsdm_cmd_internal.h"
#include "service/ds/fj/dsfj.h"
#include "service/gs/gsh.h"

namespace dsdmcmd {

namespace {

// "Clusters correctly deleted: a, b, c" on one line, ended before any
// other line is printed.
class DeletedRun {
public:
    explicit DeletedRun(__piciScreenHandle screen) : screen_(screen) {}
    // The first cluster of a run prints the label and later ones only a comma and the number, so
    // 4, 6 and 7 give "Clusters correctly deleted: 4, 6, 7".
    void add(uint32_t cluster) {
        piciPrintf(screen_, open_ ? u", %d" : u"Clusters correctly deleted: %d", cluster);
        open_ = true;
    }
    // May be called when no run is open; it then prints nothing. After it, the next add starts a
    // new line with the label.
    void end() {
        if (open_) piciPrintf(screen_, u"\n");
        open_ = false;
    }

private:
    __piciScreenHandle screen_;
    bool open_ = false;
};

// Reads a cluster's header from the file; false when it cannot be read.
bool clusterHeaderRead(_dsdmDatasetSharedObject* s, uint32_t cluster, uint32_t total, _dsrmClusterHeader& out) {
    // Cleared first so that the caller gets zeros, not leftovers, when nothing is read.
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    // Cluster numbers start at 1, and 0 marks the end of a chain, so neither 0 nor a number above
    // the total has a place in the file.
    if (cluster == 0 || cluster > total) return false;
    // Clusters follow the file header back to back. With an allocation size of 512, cluster 3
    // starts 2 * 512 = 1024 bytes after that header. The 64-bit product keeps a large cluster
    // number from wrapping round to a wrong but plausible offset.
    const uint64_t offset = dsrmHeaderBytes + uint64_t(cluster - 1) * s->DatasetHeader.ClusterAllocationSize;
    // The file position is passed as 32 bits, so an offset beyond that range would be cut off and
    // another place read.
    if (offset + dsrmClusterHeaderBytes > UINT32_MAX) return false;
    bool read = false;
    TRY {
        pismMutexGuard guard(s->ClusterProtection);
        if (offset + dsrmClusterHeaderBytes <= dsfjFileSizeGet(s->DatasetFileHandle)) {
            // Positioning and reading are two calls on a shared file handle; the mutex keeps
            // another user of it from moving the position in between.
            dsfjPositionSet(s->DatasetFileHandle, uint32_t(offset));
            dsfjRead(s->DatasetFileHandle, &out, dsrmClusterHeaderBytes);
            read = true;
        }
    }
    // A failed read is a finding for the check, not an error to pass on: read stays false and the
    // caller reports the cluster.
    CATCH {}
    END
    return read && out.Checkfield == dsrmCheckfield;
}

// Steps through the package area, where each package is a 4-byte header followed by its data. A
// sound area ends exactly with an end package of size 0: with 16 bytes, a package of 8 moves the
// offset from 0 to 12, and the end package there closes at 16. The first fault found ends the
// walk, since later offsets could not be relied on.
void packagesCheck(__piciScreenHandle screen, uint32_t record, const _dsbmBufferInfo& b) {
    const uint32_t size = b.RecordHeader.ClusterSpecificData.Primary.PackageByteCount;
    if (size < 4 || !b.DataArea) {
        piciPrintf(screen, u"Record %d does not have any packages (including ending package)\n", record);
        return;
    }
    uint32_t at = 0;
    // The size is at least 4 here, so the subtraction cannot wrap, and a whole header fits at each
    // offset the loop accepts.
    while (at <= size - 4) {
        __dsdmPackageHeader h;
        std::memcpy(&h, b.DataArea + at, sizeof h);
        if (h.PackageType() == dsdmPackageLast) {
            if (h.PackageSize() != 0)
                piciPrintf(screen, u"End package in record %d is %d bytes (expected 0)\n", record, h.PackageSize());
            else if (at + 4 != size)
                piciPrintf(screen, u"Record %d has %d bytes after its ending package\n", record, size - at - 4);
            return;
        }
        // Compares with the room left instead of adding to the offset, so a huge damaged size
        // cannot overflow the sum and slip through.
        if (h.PackageSize() > size - at - 4) {
            piciPrintf(screen, u"Record %d has a package at offset %d that runs past its %d package bytes\n", record,
                       at, size);
            return;
        }
        at += 4 + h.PackageSize();
    }
    // Reached when the packages fill the area, or leave under 4 bytes, without an end package.
    piciPrintf(screen, u"Record %d has no ending package\n", record);
}

// Compares the record's own keys with the indexes: each key is looked up, and the index must lead
// back to this record's number. Unreadable keys end the check for the record, while a missing
// index skips only that key.
void keysCheck(__piciScreenHandle screen, uint32_t record, _dsdmDatasetSharedObject* s, const _dsbmBufferInfo& b) {
    const _dsrmDatasetHeader& header = s->DatasetHeader;
    std::vector<KeyValue> keys;
    if (!keysRead(header, b.KeyTable, b.RecordHeader.ClusterSpecificData.Primary.KeyByteCount, keys)) {
        piciPrintf(screen, u"Record %d has a key area that does not hold the dataset's keys\n", record);
        return;
    }
    for (uint32_t k = 0; k < keys.size(); ++k) {
        const KeyValue& v = keys[k];
        // Sizes are in bytes and include the terminator: "ABC" needs 2 * (3 + 1) = 8 bytes.
        if (v.type == dsdmKeyCHARPZ && 2 * (v.text.size() + 1) > header.KeySpecs[k].KeySize)
            piciPrintf(screen, u"Record %d key %d is longer than its key size of %d\n", record, k,
                       header.KeySpecs[k].KeySize);
        if (!s->IndexHandle[k]) {
            piciPrintf(screen, u"Record %d key %d has no open key index\n", record, k);
            continue;
        }
        uint32_t found = 0, code = 0;
        TRY {
            found = dsiiKeyLocate(s->IndexHandle[k],
                                  v.type == dsdmKeyCHARPZ ? static_cast<const void*>(v.text.c_str()) : &v.number);
        }
        // A failed lookup arrives as an exception. Its code is kept so that the loop can report it
        // and go on with the next key.
        CATCH { code = CATCH_CODE; }
        END
        if (code)
            piciPrintf(screen, u"Record %d key %d is not in its key index (error 0x%x)\n", record, k, code);
        else if (found != record)
            piciPrintf(screen, u"Record %d key %d leads to record %d in its key index\n", record, k, found);
    }
}

// The records: their packages, cluster chains, cross-links and keys.
// Gives the number of records; `used` receives every cluster in a record.
uint32_t recordsCheck(__piciScreenHandle screen, __dsdmDatasetHandle h, std::set<uint32_t>& used,
                      uint32_t& largest) {
    _dsdmDatasetSharedObject* s = h->SharedDatasetArea;
    // Cannot be zero or wrap, because cmdCheck turns away allocation sizes that do not exceed the
    // cluster header.
    const uint32_t payload = s->DatasetHeader.ClusterAllocationSize - dsrmClusterHeaderBytes;
    uint32_t records = 0;
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
        const _dsbmBufferInfo& b = *h->RecordBuffer;
        const _dsrmPrimaryCluster& p = b.RecordHeader.ClusterSpecificData.Primary;
        const uint32_t record = dsdmRecordNumberGet(h);
        ++records;
        packagesCheck(screen, record, b);
        const uint32_t chain = b.ClusterTable ? gsdaRecordCountGet(b.ClusterTable) : 0;
        const uint64_t bytes = uint64_t(p.KeyByteCount) + p.PackageByteCount;
        // Rounds up to whole clusters, with at least one for a record without data. With a payload
        // of 480, 1000 bytes need (1000 + 479) / 480 = 3 clusters. The sum is 64 bits wide so that
        // two damaged counts cannot wrap.
        const uint64_t needed = bytes ? (bytes + payload - 1) / payload : 1;
        if (chain != p.ClusterCount || needed != p.ClusterCount)
            piciPrintf(screen, u"Record %d has %d clusters in its chain and a count of %d for %I64d bytes\n",
                       record, chain, p.ClusterCount, bytes);
        for (uint32_t i = 0; i < chain; ++i) {
            uint32_t c = 0;
            std::memcpy(&c, gsdaRecordPointerGet(b.ClusterTable, i), 4);
            if (c > largest) largest = c;
            // The set is shared by all records of the walk, so insert fails as soon as a cluster
            // turns up a second time.
            if (!used.insert(c).second)
                piciPrintf(screen, u"Record %d uses cluster %d that is cross-linked with another record\n", record, c);
        }
        keysCheck(screen, record, s, b);
    }
    return records;
}

}  // namespace

// Works in two stages. The record walk comes first and gathers the used clusters; then, under the
// read lock, the header, indexes and free list are compared with that result, and each remaining
// cluster is accounted for. Findings are printed and the check goes on where it can.
CP_COMMAND(cmdCheck, u"ds/Check <DatasetHandle:__dsdmDatasetHandle>",
             u"Check: Checks a dataset for overall consistency and validity\n",
             u"Walks every record and cluster of the dataset and reports packages,\n",
             u"cluster chains, cross-linked and lost clusters, the free list, the\n",
             u"header's counts and the key indexes that do not agree.  Nothing is changed.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    // The walk moves the handle from record to record, so a handle that still holds a record is
    // refused and keeps its place.
    if (h->CurrentLockStatus != Unlocked) {
        piciPrintf(screen, u"Dataset handle associated with a locked record\n");
        return 0;
    }
    _dsdmDatasetSharedObject* s = h->SharedDatasetArea;
    if (s->DatasetHeader.ClusterAllocationSize <= dsrmClusterHeaderBytes) {
        piciPrintf(screen, u"Cluster allocation size of %d leaves no room for records\n",
                   s->DatasetHeader.ClusterAllocationSize);
        return 0;
    }
    std::set<uint32_t> used;
    uint32_t largest = 0;
    const uint32_t records = recordsCheck(screen, h, used, largest);
    piciPrintf(screen, u"Dataset scan found %d clusters, with %d as the largest cluster\n", uint32_t(used.size()),
               largest);

    // The rest runs under the dataset's read lock, so that no record is
    // created or deleted and no flush writes meanwhile.
    pismLockSet(pismTimeOut(_dsdmGlobal.DatasetTimeout), pismLockReadLock, 1, s->DatasetLock);
    // Frees the lock on every way out, exceptions included. It is set up only after the lock was
    // obtained, so a lock call that throws is not followed by a release.
    struct Release {
        __pismLock lock;
        ~Release() { pismLockRelease(1, lock); }
    } release{s->DatasetLock};

    _dsrmDatasetHeader header;
    std::vector<uint32_t> memoryFree;
    uint32_t next = 0, chainStart = 0;
    {
        // Header, chain start and in-memory list are copied under one hold of the mutex so that
        // they belong together. The scope ends before clusterHeaderRead is used, which takes the
        // same mutex itself.
        pismMutexGuard guard(s->ClusterProtection);
        header = s->DatasetHeader;
        next = s->NextDeletedCluster;
        // Kept apart because next moves along the chain below, while the comparison with the
        // header needs the starting point.
        chainStart = next;
        const uint32_t n = s->DeletedClusters ? gsdaRecordCountGet(s->DeletedClusters) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            _dsbmDeletedClusters e;
            std::memcpy(&e, gsdaRecordPointerGet(s->DeletedClusters, i), sizeof e);
            memoryFree.push_back(e.ClusterNumber);
        }
    }
    if (records != header.TotalRecordCount)
        piciPrintf(screen, u"Dataset header counts %d records; the scan found %d\n", header.TotalRecordCount, records);
    // Also bounded by dsdmMaxKeys, so that a damaged key count does not lead past the index
    // handles.
    for (uint32_t k = 0; k < header.KeyCount && k < dsdmMaxKeys; ++k) {
        __dsiiHandle index = s->IndexHandle[k];
        if (!index || !index->HashHandle) continue;
        uint32_t keys = 0;
        {
            pismMutexGuard guard(index->HashProtection);
            keys = index->HashHandle->HashInfo.TotalKeys;
        }
        if (keys != records) piciPrintf(screen, u"Key index %d holds %d keys for %d records\n", k, keys, records);
    }

    // The free list: the part in memory, then the chain on disk.
    std::set<uint32_t> free;
    // Returns false only for a repeated cluster. One that is also in a record is reported but
    // still counts as free, so the chain walk goes on past it.
    auto freeAdd = [&](uint32_t c) {
        if (!free.insert(c).second) {
            piciPrintf(screen, u"Cluster %d is on the free list more than once\n", c);
            return false;
        }
        if (used.count(c)) piciPrintf(screen, u"Cluster %d is on the free list and in a record\n", c);
        return true;
    };
    for (uint32_t c : memoryFree) freeAdd(c);
    // Ends at 0, at an unreadable or non-empty cluster, or at a repeat; the step limit bounds it
    // in any case by the size of the dataset.
    for (uint32_t steps = 0; next && steps <= header.TotalClusterCount; ++steps) {
        _dsrmClusterHeader ch;
        if (!clusterHeaderRead(s, next, header.TotalClusterCount, ch) || ch.ClusterType != EmptyCluster) {
            piciPrintf(screen, u"Cluster %d on the free chain is not a readable empty cluster\n", next);
            break;
        }
        // A repeat means the chain has run into itself or into the part in memory: with 5, 9, 5
        // the walk stops at the second 5 instead of circling.
        if (!freeAdd(next)) break;
        next = ch.ClusterSpecificData.Empty.NextEmptyCluster;
    }
    if (free.size() != header.EmptyClusterCount)
        piciPrintf(screen, u"Dataset header counts %d empty clusters; the free list holds %d\n",
                   header.EmptyClusterCount, uint32_t(free.size()));
    // The part in memory comes before the chain on disk. With 7 and 4 in memory and a chain
    // starting at 9 the head is 7; with nothing in memory it is 9, and 0 if both are empty.
    const uint32_t head = !memoryFree.empty() ? memoryFree.front() : chainStart;
    if (header.FirstEmptyCluster != head)
        piciPrintf(screen, u"Dataset header's first empty cluster is %d; the free list starts at %d\n",
                   header.FirstEmptyCluster, head);

    // Every cluster that no record uses must be free.
    DeletedRun run(screen);
    for (uint32_t c = 1; c <= header.TotalClusterCount; ++c) {
        if (used.count(c)) continue;
        if (free.count(c)) {
            // Only free clusters below the largest used one are listed, that is, the gaps between
            // records. With 10 as the largest, free cluster 4 is shown and free cluster 12 is
            // passed over silently.
            if (c < largest) run.add(c);
            continue;
        }
        _dsrmClusterHeader ch;
        bool readable = clusterHeaderRead(s, c, header.TotalClusterCount, ch);
        run.end();
        // Tested first, because the cluster type means nothing unless the header was read and its
        // check field matched.
        if (!readable)
            piciPrintf(screen, u"Cluster %d cannot be read or is damaged\n", c);
        else if (ch.ClusterType == PrimaryCluster)
            piciPrintf(screen, u"Cluster %d is incorrectly identified as available (should be deleted)\n", c);
        else if (ch.ClusterType == SecondaryCluster)
            piciPrintf(screen, u"Cluster %d is a further cluster of no record\n", c);
        else
            piciPrintf(screen, u"Cluster %d is neither in a record nor on the free list\n", c);
    }
    // Closes the line if the last clusters looked at were free ones.
    run.end();
    piciPrintf(screen, u"Dataset consistency check completed\n");
    return 0;
}

}  // namespace dsdmcmd
