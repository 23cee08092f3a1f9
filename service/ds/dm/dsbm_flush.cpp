// Writing an open dataset back: its changed records, its free list and its
// header in one journalled write group, then its key indexes. Called with
// the dataset's lock held for writing.
//
// A record's bytes go to the write group by reference, so each written
// buffer stays read-locked until the group has reached the file: no
// transaction may change or move the record area in between.
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

namespace {

// _dsbmDatasetFlush first scans the slots to count the changed ones and to see whether the dataset
// could be given up, then decides whether to write at all. Records that someone holds for writing,
// or whose lock cannot be had in time, are left out; the result is then DatasetDirty, and free
// list, header and indexes wait for a later flush. `show` only prints the state of the slots and
// changes no data.
constexpr uint32_t lockTimeout = 0x90000819;

void show(_dsdmDatasetSharedObject* shared) {
    std::u16string line = kr::format(u"Dataset %s", _dsbmName(shared));
    const int32_t handles = shared->OpenDatasetCount;
    line += handles == 0 ? std::u16string(u"(closed):        ") : kr::format(u"(%d):        ", handles);
    // Cuts the line back to a multiple of 8 characters. At most 7 go, all from the trailing
    // spaces: a line of 28 becomes 24.
    line.resize(line.size() - line.size() % 8);
    for (uint32_t i = 0; i < shared->BufferSlots; ++i) {
        _dsbmBufferInfo* b = &shared->LRUBuffers[i];
        if (!_dsbmSlotUsed(b)) continue;
        // The lock is only tried for; if it cannot be had, the slot is printed without it.
        bool locked = false;
        TRY {
            _dsbmLockTake(shared, b->BufferLock, pismLockReadLock, _dsdmGlobal.LRUTimeout, u"buffer read lock");
            locked = true;
        } CATCH {
        } END
        line += kr::format(u"%lu", _dsbmRecordNumber(b));
        // A slot with two holders, a pending change and a write lock shows as "12 (2DW)"; an idle,
        // unchanged one shows its number alone.
        if (b->OutstandingHandleCount > 0 || b->WriteBackRequired) {
            line += kr::format(u" (%d", int32_t(b->OutstandingHandleCount));
            if (b->WriteBackRequired) line += u"D";
            if (b->OutstandingWriteLock) line += u"W";
            line += u")";
        }
        line += u" ";
        if (locked) _dsbmLockFree(b->BufferLock);
    }
    piciPrintf(_dsdmGlobal.DebugScreen, u"%s\n", line);
}

}  // namespace

_dsbmDatasetLRUStatusEnum _dsbmDatasetFlush(_dsdmDatasetSharedObject* shared, BOOLEAN commitRequired,
                                            BOOLEAN showIt) {
    if (showIt && _dsdmGlobal.DebugScreen) show(shared);
    const uint32_t modified = shared->ModifiedCount;
    const pidtClock now = pidtClockGet();
    // Stays true only if the dataset has no open handle, no changed slot and no slot used too
    // recently; a DeleteRequest waives the age but not the changes. It is settled before anything
    // is written, so a flush that writes records returns DatasetClean, and DatasetUnused can come
    // from a later call at the earliest.
    bool candidate = shared->OpenDatasetCount == 0;
    uint32_t dirty = 0;
    for (uint32_t i = 0; i < shared->BufferSlots; ++i) {
        const _dsbmBufferInfo* b = &shared->LRUBuffers[i];
        if (!_dsbmSlotUsed(b)) continue;
        if (b->WriteBackRequired) {
            ++dirty;
            candidate = false;
        } else if (!shared->DeleteRequest &&
                   static_cast<int32_t>(now - b->LastAccessTime) < static_cast<int32_t>(_dsdmGlobal.MinimumAgeBeforePurge)) {
            // The signed difference survives a wrap of a 32-bit clock: now 5 and last access
            // 0xFFFFFFFB give an age of 10.
            candidate = false;
        }
    }
    if (!commitRequired) {
        if (!shared->DirtyBuffers && !shared->DirtyHeader) return candidate ? DatasetUnused : DatasetClean;
        // Without a commit, changes are left to gather: with a limit of 10, nine changed slots
        // return here and the tenth starts the write. A changed header alone never reaches a limit
        // above zero.
        if (dirty < _dsdmGlobal.MaximumDirtyBuffersPerDataset) return DatasetDirty;
    }
    __dsfjHandle file = shared->DatasetFileHandle;
    std::vector<__pismLock> held;
    auto releaseHeld = [&] {
        for (__pismLock lock : held) _dsbmLockFree(lock);
        held.clear();
    };
    bool allWritten = true;
    // Cleared before the regular dsfjGroupWriteEnd, so that an error from that call does not make
    // the CATCH end the group a second time.
    bool groupOpen = false;
    TRY {
        dsfjGroupWriteBegin(file);
        groupOpen = true;
        if (shared->DirtyBuffers) {
            for (uint32_t i = 0; i < shared->BufferSlots; ++i) {
                _dsbmBufferInfo* b = &shared->LRUBuffers[i];
                if (!_dsbmSlotUsed(b) || !b->WriteBackRequired) continue;
                // Not waited for: the holder may still be changing the record, so it stays marked
                // for the next flush.
                if (b->OutstandingWriteLock) {
                    allWritten = false;
                    continue;
                }
                bool locked = false;
                TRY {
                    _dsbmLockTake(shared, b->BufferLock, pismLockReadLock, _dsdmGlobal.LRUTimeout, u"buffer read lock");
                    locked = true;
                } CATCH {
                    if (CATCH_CODE != lockTimeout) THROW_LAST;
                    allWritten = false;
                } END
                if (!locked) continue;
                // Listed before the write, so that releaseHeld frees the lock even if the write
                // throws.
                held.push_back(b->BufferLock);
                __dsrmRecordWrite(shared, b);
                b->WriteBackRequired = FALSE;
                _dsdmGlobal.CommitBytesWritten += b->BufferDataSize;
            }
        }
        if (allWritten) {
            // If ModifiedCount has moved since the start, DirtyBuffers stays set and the next
            // flush scans the slots again.
            if (shared->ModifiedCount == modified) shared->DirtyBuffers = FALSE;
            _dsbmFreeListWrite(shared);
            if (shared->DirtyHeader) {
                _dsrmHeaderWrite(shared);
                shared->DirtyHeader = FALSE;
            }
        }
        groupOpen = false;
        dsfjGroupWriteEnd(file);
    } CATCH {
        if (groupOpen) {
            // A second error is swallowed here so that the held locks are still released below.
            TRY {
                dsfjGroupWriteEnd(file);
            } CATCH {
            } END
        }
        releaseHeld();
        THROW_LAST;
    } END
    releaseHeld();
    if (!allWritten) return DatasetDirty;
    for (uint32_t k = 0; k < dsdmMaxKeys; ++k) {
        if (!shared->IndexHandle[k]) continue;
        TRY {
            dsiiFlush(shared->IndexHandle[k]);
        } CATCH {
            dsdmFailureSet(CATCH_CODE);
            THROW_LAST;
        } END
    }
    return candidate ? DatasetUnused : DatasetClean;
}
