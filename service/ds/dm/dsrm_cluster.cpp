// The cluster manager's I/O: cluster headers and payloads, a record's chain
// read into a record buffer and written back, empty clusters, new clusters
// and the file layer's transaction bracket.
//
// Everything read from a file is checked before it is used: cluster
// numbers lie in 1..TotalClusterCount, a record's sizes agree with its
// cluster count, its chain links back and forth and ends where its count
// says, and its key and package areas are well formed.
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

namespace {

// Clusters are numbered from 1, so cluster 3 of a dataset with 512-byte clusters starts at 80 + 2
// * 512 = 1104, and its payload follows its header there. Number 0 ends a chain and has no place
// in the file. The cast loses nothing, because headerCheck in dsrm.cpp and _dsrmClusterNew keep
// the whole file within 32 bits.
uint32_t clusterOffset(const _dsdmDatasetSharedObject* shared, uint32_t cluster, bool header) {
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    if (cluster == 0 || cluster > h.TotalClusterCount)
        _dsbmCorrupt(shared, kr::format(u"invalid cluster number %d of %d", cluster, h.TotalClusterCount));
    const uint64_t at = dsrmHeaderBytes + uint64_t(cluster - 1) * h.ClusterAllocationSize +
                        (header ? 0 : dsrmClusterHeaderBytes);
    return static_cast<uint32_t>(at);
}

[[noreturn]] void recordCorrupt(const _dsdmDatasetSharedObject* shared, uint32_t record,
                                std::u16string_view text) {
    gseaAttachNumber(KRgseaRecordNumber, record);
    _dsbmCorrupt(shared, text);
}

// The key area holds one well-formed value per key, nothing more; the
// package area is a run of packages that ends with the end package
// exactly at its end.
void areasCheck(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer, uint32_t record) {
    // Expects the complete payload in KeyTable, keys first and packages right behind. Neither
    // offset nor at can pass the end of its area, since each step is tested against what is left;
    // that is why the unsigned subtractions below cannot wrap.
    const _dsrmPrimaryCluster& p = buffer->RecordHeader.ClusterSpecificData.Primary;
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    const uint8_t* keys = buffer->KeyTable;
    uint32_t offset = 0;
    for (uint32_t k = 0; k < h.KeyCount; ++k) {
        const _dsrmKeyInfo& spec = h.KeySpecs[k];
        uint32_t bytes = 0;
        if (spec.KeyType == dsdmKeyUINT32) {
            bytes = p.KeyByteCount - offset >= 4 ? 4 : 0;
        } else {
            // Looks for the 16-bit zero that ends a text key, in steps of 2 bytes. The bytes 61 00
            // 62 00 00 00 give a match at o = 4, so the value takes 6 bytes and the next key
            // starts behind it. The limit includes the terminator: a key size of 8 leaves room for
            // three characters. If bytes stays 0, no valid value was found.
            const uint32_t limit = std::min<uint32_t>(spec.KeySize, p.KeyByteCount - offset);
            for (uint32_t o = 0; o + 2 <= limit && !bytes; o += 2)
                if (keys[offset + o] == 0 && keys[offset + o + 1] == 0) bytes = o + 2;
        }
        if (bytes == 0) recordCorrupt(shared, record, kr::format(u"invalid key area, key %d, record %d", k, record));
        offset += bytes;
    }
    if (offset != p.KeyByteCount)
        recordCorrupt(shared, record, kr::format(u"invalid key byte count %d, record %d", p.KeyByteCount, record));
    const uint8_t* packages = buffer->KeyTable + p.KeyByteCount;
    uint32_t at = 0;
    for (;;) {
        if (p.PackageByteCount - at < sizeof(__dsdmPackageHeader))
            recordCorrupt(shared, record, kr::format(u"package area without end, record %d", record));
        __dsdmPackageHeader ph;
        // Copied out instead of read in place, because the packages start wherever the keys end
        // and may not be aligned for the header type.
        std::memcpy(&ph, packages + at, sizeof ph);
        at += sizeof ph;
        if (ph.PackageType() == dsdmPackageLast) {
            if (ph.PackageSize() != 0 || at != p.PackageByteCount)
                recordCorrupt(shared, record, kr::format(u"invalid end package, record %d", record));
            return;
        }
        // Comparing with the remaining bytes avoids at + PackageSize, which could wrap for a wild
        // size. A package of size 0 still moves on by its header, so the loop comes to an end.
        if (ph.PackageSize() > p.PackageByteCount - at)
            recordCorrupt(shared, record, kr::format(u"package beyond the record, record %d", record));
        at += ph.PackageSize();
    }
}

// Reads the header of cluster `cluster` (when `header`) and `bytes` of its
// payload into `to`, each where it goes, in one read of the file layer; a
// read failure enters failure mode.
void clusterBytesRead(_dsdmDatasetSharedObject* shared, uint32_t cluster, _dsrmClusterHeader* header, uint8_t* to,
                      uint32_t bytes) {
    // The offsets are worked out before the TRY block, so an invalid cluster number is reported by
    // _dsbmCorrupt and not taken for a read failure. The length is not checked against the cluster
    // size here; the callers see to that.
    dsfjReadPiece pieces[2];
    size_t count = 0;
    if (header) pieces[count++] = {clusterOffset(shared, cluster, true), header, dsrmClusterHeaderBytes};
    if (bytes) pieces[count++] = {clusterOffset(shared, cluster, false), to, bytes};
    TRY {
        if (count) dsfjReadPieces(shared->DatasetFileHandle, pieces, count);
        _dsbmCount(shared->ReadActualBytes, (header ? dsrmClusterHeaderBytes : 0) + bytes);
    } CATCH {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        dsdmFailureSet(dsdmErrorCorrupt);
        THROW_LAST;
    } END
}

// Shares its name with the dataset header check in dsrm.cpp; both sit in unnamed namespaces and do
// not clash. This one tests just the checkfield and leaves the cluster type to the callers.
void headerCheck(const _dsdmDatasetSharedObject* shared, const _dsrmClusterHeader& header, uint32_t cluster) {
    if (header.Checkfield != dsrmCheckfield)
        _dsbmCorrupt(shared, kr::format(u"invalid checkfield %x, cluster %d", header.Checkfield, cluster));
}

}  // namespace

// Either part may be left out: a null payload reads the header alone, as _dsrmEmptyClusterRead
// does, and a null header reads the payload without testing the checkfield. ClusterProtection is
// not taken here; _dsrmRecordRead already holds it when it calls.
void __dsrmClusterRead(_dsdmDatasetSharedObject* shared, uint32_t cluster, _dsrmClusterHeader* header,
                       void* payload, uint32_t payloadBytes) {
    if (payload && payloadBytes > shared->DatasetHeader.ClusterAllocationSize - dsrmClusterHeaderBytes)
        _dsbmCorrupt(shared, kr::format(u"payload of %d bytes, cluster %d", payloadBytes, cluster));
    clusterBytesRead(shared, cluster, header, static_cast<uint8_t*>(payload), payload ? payloadBytes : 0);
    if (header) headerCheck(shared, *header, cluster);
}

// Waits for an open transaction, then checks length, cluster number and checkfield before anything
// goes to the file layer, so a damaged header in memory does not reach the file. An error while
// writing enters failure mode, since a record may then be partly written.
void __dsrmClusterWrite(_dsdmDatasetSharedObject* shared, uint32_t cluster, const _dsrmClusterHeader* header,
                        const void* payload, uint32_t payloadBytes) {
    _dsrmBracketWait(u"__dsrmClusterWrite");
    if (payload && payloadBytes > shared->DatasetHeader.ClusterAllocationSize - dsrmClusterHeaderBytes)
        _dsbmCorrupt(shared, kr::format(u"payload of %d bytes, cluster %d", payloadBytes, cluster));
    // One position serves both writes. With a header, the payload goes right behind it; without
    // one, the offset already points past the header's place.
    const uint32_t offset = clusterOffset(shared, cluster, header != nullptr);
    if (header && header->Checkfield != dsrmCheckfield)
        _dsbmCorrupt(shared, kr::format(u"invalid checkfield %x, cluster %d", header->Checkfield, cluster));
    TRY {
        dsfjPositionSet(shared->DatasetFileHandle, offset);
        if (header) {
            dsfjGroupWriteAdd(shared->DatasetFileHandle, header, dsrmClusterHeaderBytes, TRUE);
            _dsbmCount(shared->WriteActualBytes, dsrmClusterHeaderBytes);
        }
        if (payload) {
            dsfjGroupWriteAdd(shared->DatasetFileHandle, payload, payloadBytes, FALSE);
            _dsbmCount(shared->WriteActualBytes, payloadBytes);
        }
    } CATCH {
        dsdmFailureSet(CATCH_CODE);
        THROW_LAST;
    } END
}

// Loads a whole record into the buffer under ClusterProtection. When notRecord is given, a number
// out of range, a secondary cluster and an empty cluster are returned as codes instead of thrown;
// corruption is thrown either way. *notRecord is not written on success, so the caller must set it
// beforehand.
void _dsrmRecordRead(_dsdmDatasetSharedObject* shared, uint32_t recordNumber, _dsbmBufferInfo* buffer,
                     uint32_t* notRecord) {
    pismMutexGuard guard(shared->ClusterProtection);
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    // The number comes from the caller and not from the file, so a bad one means there is no such
    // record and is not treated as corruption.
    if (recordNumber == 0 || recordNumber > h.TotalClusterCount) {
        if (notRecord) {
            *notRecord = dsdmErrorNoRecord;
            return;
        }
        gseaAttachNumber(KRgseaRecordNumber, recordNumber);
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        THROW(dsdmErrorNoRecord);
    }
    // The header first: its sizes place every payload straight in the
    // record's area, read once.
    const uint32_t piece = h.ClusterAllocationSize - dsrmClusterHeaderBytes;
    // Overwrites the buffer's header even if the cluster turns out to be secondary or empty. The
    // data area and the cluster table are left alone until the sizes have passed their checks.
    clusterBytesRead(shared, recordNumber, &buffer->RecordHeader, nullptr, 0);
    headerCheck(shared, buffer->RecordHeader, recordNumber);
    const _dsrmPrimaryCluster& p = buffer->RecordHeader.ClusterSpecificData.Primary;
    switch (buffer->RecordHeader.ClusterType) {
        case PrimaryCluster:
            break;
        // The number belongs to a later piece of some record; a record can be read just by the
        // number of its primary cluster.
        case SecondaryCluster:
            if (notRecord) {
                *notRecord = dsdmErrorSecondary;
                return;
            }
            gseaAttachNumber(KRgseaRecordNumber, recordNumber);
            gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
            THROW(dsdmErrorSecondary);
        case EmptyCluster:
            if (notRecord) {
                *notRecord = dsdmErrorFreeCluster;
                return;
            }
            pitThreadCallStackStore();
            gseaAttachNumber(KRgseaRecordNumber, recordNumber);
            gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
            THROW(dsdmErrorFreeCluster);
        default:
            recordCorrupt(shared, recordNumber,
                          kr::format(u"unknown cluster type %d, cluster %d", buffer->RecordHeader.ClusterType,
                                     recordNumber));
    }
    // Added in 64 bits because both counts come from the file and their 32-bit sum could wrap. A
    // valid record has room for at least the end package, and its cluster count must match its
    // size: if a cluster carried 500 payload bytes, 1001 bytes would take 3 clusters. A next link
    // of 0 must go with a count of 1, and with no other.
    const uint64_t payload = uint64_t(p.KeyByteCount) + p.PackageByteCount;
    if (p.PackageByteCount < sizeof(__dsdmPackageHeader) || p.ClusterCount == 0 ||
        p.ClusterCount > h.TotalClusterCount || p.ClusterCount != _dsbmClustersFor(payload, h.ClusterAllocationSize) ||
        (p.ClusterCount == 1) != (p.NextClusterInRecord == 0))
        recordCorrupt(shared, recordNumber,
                      kr::format(u"invalid sizes: keys %d, packages %d, clusters %d, record %d", p.KeyByteCount,
                                 p.PackageByteCount, p.ClusterCount, recordNumber));
    const uint32_t size = static_cast<uint32_t>(payload);  // below the file size, see above
    TRY {
        buffer->BufferDataSize = size;
        _dsbmClusterTableReset(buffer, p.ClusterCount + 16);
        if (!(buffer->KeyTable && buffer->BufferAllocatedSize >= size &&
              uint64_t(buffer->BufferAllocatedSize) <= uint64_t(size) + 0x8000)) {
            // The old area is kept if it is large enough and has at most 0x8000 (32768) bytes to
            // spare. For a record of 10000 bytes an area of 40000 stays, while one of 50000 is
            // replaced. A new area holds at least one full cluster size, even for a small record.
            _dsbmAreaFree(buffer);
            _dsbmAreaAllocate(buffer, std::max(size, h.ClusterAllocationSize));
        }
    } CATCH {
        dsdmFailureSet(CATCH_CODE);
        if (buffer->ClusterTable) gsdaArrayDestroy(buffer->ClusterTable);
        buffer->ClusterTable = nullptr;
        buffer->KeyTable = nullptr;
        buffer->DataArea = nullptr;
        buffer->BufferAllocatedSize = 0;
        buffer->BufferDataSize = 0;
        THROW_LAST;
    } END
    buffer->DataArea = buffer->KeyTable + p.KeyByteCount;
    // Runs for every record read: no error frame, the clean-up rethrows.
    try {
        // Follows the chain and puts the payloads end to end in KeyTable. With 500 bytes per
        // cluster and a record of 1200, the steps read 500, 500 and 200 bytes. The cluster count
        // agrees with the size, so each step has something left to read.
        uint32_t cluster = recordNumber;
        uint32_t previous = 0;
        uint32_t remaining = size;
        uint8_t* to = buffer->KeyTable;
        for (uint32_t i = 0; i < p.ClusterCount; ++i) {
            bool seen = false;
            // Compares with the clusters already visited, so a chain that loops back is reported
            // instead of being read twice. The cost grows with the square of the cluster count.
            for (uint32_t j = 0; j < i && !seen; ++j) seen = *_dsbmClusterTableAt(buffer, j) == cluster;
            if (cluster == 0 || cluster > h.TotalClusterCount || seen)
                recordCorrupt(shared, recordNumber,
                              kr::format(u"invalid chain to cluster %d, record %d", cluster, recordNumber));
            const uint32_t bytes = std::min(piece, remaining);
            _dsrmClusterHeader local;
            // The first header has already been read and checked, so just its payload is fetched.
            // Copying the header to local lets the tests below serve both cases.
            if (i == 0) {
                local = buffer->RecordHeader;
                clusterBytesRead(shared, cluster, nullptr, to, bytes);
            } else {
                __dsrmClusterRead(shared, cluster, &local, to, bytes);
            }
            // A primary cluster further down the chain is the start of another record, so two
            // records would share clusters.
            if (i >= 1 && local.ClusterType == PrimaryCluster)
                recordCorrupt(shared, recordNumber, kr::format(u"cross-linked to primary cluster, cluster %d", cluster));
            if (local.ClusterType != PrimaryCluster && local.ClusterType != SecondaryCluster)
                recordCorrupt(shared, recordNumber,
                              kr::format(u"unknown cluster type %d, cluster %d", local.ClusterType, cluster));
            // In a chain 4, 9, 12 the header of cluster 12 must name 9 as its predecessor. This
            // catches a forward link into the chain of another record.
            if (i >= 1 && local.ClusterSpecificData.Secondary.PrevClusterInRecord != previous)
                recordCorrupt(shared, recordNumber, kr::format(u"broken back link, cluster %d", cluster));
            // Appended after the checks and in chain order, so entry i is the cluster that holds
            // piece i. __dsrmRecordWrite relies on this order.
            gsdaRecordAdd(buffer->ClusterTable, gsdaAppend, &cluster);
            to += bytes;
            remaining -= bytes;
            previous = cluster;
            cluster = local.ClusterSpecificData.Primary.NextClusterInRecord;  // same place in both kinds
        }
        // The last cluster's link must be 0. A chain that ends too early is caught inside the
        // loop, where the next number is then 0.
        if (cluster != 0)
            recordCorrupt(shared, recordNumber, kr::format(u"chain longer than %d clusters, record %d",
                                                           p.ClusterCount, recordNumber));
        // Must wait until all pieces are in place, since keys and packages may cross cluster
        // borders. _dsbmSearchSet comes after it, so it works on areas known to be well formed.
        areasCheck(shared, buffer, recordNumber);
        _dsbmSearchSet(shared, buffer);
    } catch (...) {
        // Without this the slot would keep a record that is half read or failed its checks.
        _dsbmSlotForget(buffer);
        throw;
    }
}

// Writes the whole record, not just the changed pieces. The cluster table must already hold as
// many clusters as the data needs; none are added or freed here, and a mismatch is reported as
// corruption. The failure check comes first, so nothing is written once the database is in failure
// mode.
void __dsrmRecordWrite(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer) {
    _dsdmFailureCheck();
    pismMutexGuard guard(shared->ClusterProtection);
    TRY {
        const uint32_t piece = shared->DatasetHeader.ClusterAllocationSize - dsrmClusterHeaderBytes;
        _dsrmPrimaryCluster& p = buffer->RecordHeader.ClusterSpecificData.Primary;
        const uint32_t count = p.ClusterCount;
        if (count != _dsbmClusterCount(buffer) || count != _dsbmClustersFor(buffer->BufferDataSize,
                                                                            shared->DatasetHeader.ClusterAllocationSize))
            _dsbmCorrupt(shared, kr::format(u"record buffer of %d clusters holds %d", count, _dsbmClusterCount(buffer)));
        const uint8_t* from = buffer->KeyTable;
        for (uint32_t i = 0; i < count; ++i) {
            // The links are rebuilt from the cluster table on each write, and the last cluster
            // gets 0 as the end of the chain.
            const uint32_t next = i + 1 < count ? *_dsbmClusterTableAt(buffer, i + 1) : 0;
            // All pieces but the last are full. With 500 bytes per piece and 1200 bytes of data,
            // the third takes 1200 - 2 * 500 = 200.
            const uint32_t bytes = i + 1 < count ? piece : buffer->BufferDataSize - i * piece;
            const uint32_t cluster = *_dsbmClusterTableAt(buffer, i);
            if (i == 0) {
                // Stored in the buffer's own header, so the copy in memory agrees with what goes
                // to the file.
                p.NextClusterInRecord = next;
                __dsrmClusterWrite(shared, cluster, &buffer->RecordHeader, from, bytes);
            } else {
                // The checkfield is not set here and comes from the type's initial value;
                // __dsrmClusterWrite refuses a header without it.
                _dsrmClusterHeader secondary;
                secondary.ClusterType = SecondaryCluster;
                secondary.ClusterSpecificData.Secondary.NextClusterInRecord = next;
                secondary.ClusterSpecificData.Secondary.PrevClusterInRecord = *_dsbmClusterTableAt(buffer, i - 1);
                __dsrmClusterWrite(shared, cluster, &secondary, from, bytes);
            }
            from += piece;
        }
    } CATCH {
        dsdmFailureSet(CATCH_CODE);
        THROW_LAST;
    } END
}

// Returns the number that follows this cluster in the chain of empty clusters, or 0 at its end.
// Nothing is changed, neither the file nor the counts in the dataset header.
uint32_t _dsrmEmptyClusterRead(_dsdmDatasetSharedObject* shared, uint32_t cluster) {
    _dsrmClusterHeader header;
    std::u16string unreadable;
    TRY {
        __dsrmClusterRead(shared, cluster, &header, nullptr, 0);
    } CATCH {
        if (CATCH_CODE == dsdmErrorCorrupt) {
            // The error already says what is corrupt, so it just gains the cluster number and goes
            // on. Other errors are turned into text and reported as corruption below.
            gseaAttachNumber(KRgseaRecordNumber, cluster);
            THROW_LAST;
        }
        unreadable = kr::format(u"unable to read cluster %d [", cluster) + gseaErrorStringGet(CATCH_CODE, nullptr) + u"]";
    } END
    // Thrown once out of the CATCH block (END clears the error's
    // information, so it is attached here): a throw from inside it is an
    // assertion of the error layer.
    if (!unreadable.empty()) {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        gseaAttachText(KRgseaDatasetText, unreadable);
        dsdmFailureSet(dsdmErrorCorrupt);
        THROW(dsdmErrorCorrupt);
    }
    // A cluster in use on this chain would be handed out as free and its record overwritten, so it
    // is reported with an error code of its own.
    if (header.ClusterType != EmptyCluster) {
        gseaAttachNumber(KRgseaRecordNumber, cluster);
        _dsbmCorrupt(shared, kr::format(u"cluster not empty, cluster %d", cluster), dsdmErrorUsedOnFreeChain);
    }
    const uint32_t next = header.ClusterSpecificData.Empty.NextEmptyCluster;
    // Zero passes as the end of the chain. A cluster that names itself would be returned again and
    // again, so it is rejected along with numbers beyond the file.
    if (next > shared->DatasetHeader.TotalClusterCount || next == cluster) {
        gseaAttachNumber(KRgseaRecordNumber, cluster);
        _dsbmCorrupt(shared, kr::format(u"invalid next empty cluster %d, cluster %d", next, cluster));
    }
    return next;
}

// Writes just the header, so the old payload bytes stay in the file. A nextEmpty of 0 ends the
// chain. FirstEmptyCluster and EmptyClusterCount are not touched and remain the caller's job.
void _dsrmEmptyClusterWrite(_dsdmDatasetSharedObject* shared, uint32_t cluster, uint32_t nextEmpty) {
    _dsrmClusterHeader header;
    header.ClusterType = EmptyCluster;
    header.ClusterSpecificData.Empty.NextEmptyCluster = nextEmpty;
    __dsrmClusterWrite(shared, cluster, &header, nullptr, 0);
}

uint32_t _dsrmClusterNew(_dsdmDatasetSharedObject* shared) {
    // With 512-byte clusters the limit is 8388607 clusters; one more would push the file past
    // 0xFFFFFFFF bytes. The check at open uses the same limit, so a dataset grown here passes it
    // again.
    _dsrmDatasetHeader& h = shared->DatasetHeader;
    // The file layer addresses files with 32-bit offsets.
    if (dsrmHeaderBytes + (uint64_t(h.TotalClusterCount) + 1) * h.ClusterAllocationSize > 0xFFFFFFFFull) {
        // Nothing has been changed at this point and failure mode is not entered, so the dataset
        // stays usable at its present size.
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        gseaAttachText(KRgseaDatasetText, u"dataset file full");
        gseaAttachNumber(KRgseaNTError, EFBIG);
        THROW(dsErrorFJWrite);
    }
    // The new cluster is simply the next number: with 10 clusters the count becomes 11 and 11 is
    // returned. Nothing is written here; the caller has to write the cluster, and DirtyHeader
    // marks that the new count must reach the file too.
    ++h.TotalClusterCount;
    shared->DirtyHeader = TRUE;
    return h.TotalClusterCount;
}

// Opens the bracket that the writing functions wait for. Once the database has failed it returns
// quietly without opening one. A second begin without an end in between is itself treated as a
// failure.
void _dsrmTransactionBegin() {
    if (_dsdmGlobal.FailureEncountered) return;
    if (_dsdmGlobal.TActionInProgress) {
        gseaAttachText(KRgseaDatasetName, u"n/a");
        gseaAttachText(KRgseaDatasetText, u"TTS transaction attempted when transaction in progress");
        dsdmFailureSet(dsdmErrorCorrupt);
        THROW(dsdmErrorCorrupt);
    }
    // The flag must be set before the signal, or a woken waiter would find it still clear and go
    // back to sleep.
    _dsdmGlobal.TActionInProgress = TRUE;
    _dsrmBracketSignal();
}

void _dsrmTransactionEnd() {
    if (_dsdmGlobal.FailureEncountered) return;
    // The commit comes before the flag is cleared, so if it throws, the bracket stays marked as
    // open. No signal is needed after clearing, because waiters wait for the bracket to open and
    // not for it to close; later writers block until the next begin.
    dsfjCommit();
    _dsdmGlobal.TActionInProgress = FALSE;
}
