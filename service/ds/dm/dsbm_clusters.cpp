// The free clusters of an open dataset: the head of the chain of empty
// clusters kept in memory (DeletedClusters) and its continuation on disk
// (NextDeletedCluster). New clusters go to the end of the list and are
// taken from its front only after a refill, so the highest-numbered
// cluster stays free and every record number stays below the count.
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

namespace {

_dsbmDeletedClusters* entryAt(_dsdmDatasetSharedObject* shared, uint32_t index) {
    return static_cast<_dsbmDeletedClusters*>(gsdaRecordPointerGet(shared->DeletedClusters, index));
}

bool listed(_dsdmDatasetSharedObject* shared, uint32_t cluster) {
    const uint32_t n = gsdaRecordCountGet(shared->DeletedClusters);
    for (uint32_t i = 0; i < n; ++i)
        if (entryAt(shared, i)->ClusterNumber == cluster) return true;
    return false;
}

void append(_dsdmDatasetSharedObject* shared, uint32_t cluster, bool dirty) {
    _dsbmDeletedClusters entry{cluster, BOOLEAN(dirty ? TRUE : FALSE), {}};
    gsdaRecordAdd(shared->DeletedClusters, gsdaAppend, &entry);
}

}  // namespace

uint32_t _dsbmClusterAllocate(_dsdmDatasetSharedObject* shared) {
    pismMutexGuard guard(shared->ClusterProtection);
    _dsrmDatasetHeader& h = shared->DatasetHeader;
    if (gsdaRecordCountGet(shared->DeletedClusters) < 2) {
        for (int i = 0; i < 10; ++i) {
            const uint32_t count = gsdaRecordCountGet(shared->DeletedClusters);
            if (shared->NextDeletedCluster != 0) {
                const uint32_t cluster = shared->NextDeletedCluster;
                // The chain on disk holds no more clusters than the count
                // says are free, and none twice: a cycle ends here.
                if (h.EmptyClusterCount <= count || listed(shared, cluster))
                    _dsbmCorrupt(shared, kr::format(u"invalid chain of empty clusters at cluster %d", cluster));
                shared->NextDeletedCluster = _dsrmEmptyClusterRead(shared, cluster);
                append(shared, cluster, false);
            } else {
                const uint32_t cluster = _dsrmClusterNew(shared);
                // The entry before a new cluster now links to it, not to the
                // end of the chain on disk: it must be written again.
                if (count > 0) entryAt(shared, count - 1)->Dirty = TRUE;
                append(shared, cluster, true);
                ++h.EmptyClusterCount;
            }
        }
    }
    const uint32_t cluster = entryAt(shared, 0)->ClusterNumber;
    gsdaRecordDelete(shared->DeletedClusters, 0);
    --h.EmptyClusterCount;
    h.FirstEmptyCluster = entryAt(shared, 0)->ClusterNumber;
    shared->DirtyHeader = TRUE;
    return cluster;
}

void _dsbmClusterFree(_dsdmDatasetSharedObject* shared, uint32_t cluster) {
    pismMutexGuard guard(shared->ClusterProtection);
    _dsrmDatasetHeader& h = shared->DatasetHeader;
    if (cluster == 0 || cluster > h.TotalClusterCount)
        _dsbmCorrupt(shared, kr::format(u"invalid cluster number %d of %d", cluster, h.TotalClusterCount));
    if (listed(shared, cluster)) {
        piciPrintf(nullptr, u"Trying to delete a cluster that is already deleted!\n");
        gseaAttachNumber(KRgseaRecordNumber, cluster);
        _dsbmCorrupt(shared, kr::format(u"cluster %d deleted twice", cluster));
    }
    _dsbmDeletedClusters entry{cluster, TRUE, {}};
    gsdaRecordAdd(shared->DeletedClusters, 0, &entry);
    ++h.EmptyClusterCount;
    h.FirstEmptyCluster = cluster;
    shared->DirtyHeader = TRUE;
}

void _dsbmFreeListWrite(_dsdmDatasetSharedObject* shared) {
    pismMutexGuard guard(shared->ClusterProtection);
    const uint32_t n = gsdaRecordCountGet(shared->DeletedClusters);
    for (uint32_t i = 0; i < n; ++i) {
        _dsbmDeletedClusters* entry = entryAt(shared, i);
        if (!entry->Dirty) continue;
        const uint32_t next = i + 1 < n ? entryAt(shared, i + 1)->ClusterNumber : shared->NextDeletedCluster;
        _dsrmEmptyClusterWrite(shared, entry->ClusterNumber, next);
        entryAt(shared, i)->Dirty = FALSE;
    }
    if (n > 50) {
        shared->NextDeletedCluster = entryAt(shared, 10)->ClusterNumber;
        for (uint32_t i = n; i > 10; --i) gsdaRecordDelete(shared->DeletedClusters, i - 1);
    }
}
