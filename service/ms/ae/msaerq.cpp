// Reading a queue of objects from the tape in a drive: each object found
// in tape order, the tape positioned only when the object lies outside
// what the pool holds, and the place found again after a failure.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mssrec.h"

namespace {

bool readType(uint32_t type) {
    return type == msqQueueTypeHSM || type == msqQueueTypeUserRestore || type == msqQueueTypeMigrateIn;
}

// Positions the tape at `block` (mode 9); the device's result.
uint32_t positionTo(_msDevHandle drive, uint32_t block) {
    NWSMSD_MEDIA_POSITION pos{block, 0};
    uint32_t status = 0;
    uint32_t rc = NWSMSDMediaPosition(msae::connection(), drive->hMedia, &pos, smsPositionSeek, &status);
    if (rc == 0) rc = status;
    if (rc == 0) {
        drive->AE->BlockNumber = block;
        ++drive->AE->Seeks;
    }
    return rc;
}

uint32_t seekCode(uint32_t rc, _msDevHandle drive, uint32_t unmapped) {
    const uint32_t code = msae::mapQuiet(rc, FALSE, drive);
    return code == msErrorSDI ? unmapped : code;
}

// Whether the object starts before the consumer's place or beyond what
// the reader can hold ahead of it: reached by a seek, not by reading on.
bool outsidePool(_msaeDeviceState ae, const msFileStampStruct& stamp) {
    return stamp.BlockNumber < ae->CurObjBlkNum || stamp.BlockNumber > ae->BufferBlocks + ae->BlockNumber;
}

// Whether the object's first record lies in buffer `b`.
bool inBuffer(_msXferBuffer b, const msFileStampStruct& stamp) {
    return b && b->TapeBlock == stamp.BlockNumber &&
           b->ControlBlock->transferBufferSequence == stamp.StartingTransferBuffer;
}

// The buffer holding the object's first record made current, its position
// at the record (not yet read). FALSE when it was not found.
bool bufferFind(_msDevHandle drive, const msFileStampStruct& stamp) {
    _msaeDeviceState ae = drive->AE;
    for (;;) {
        _msXferBuffer b = ae->CurFullBuff;
        if (inBuffer(b, stamp)) break;
        if (b && b->TapeBlock > stamp.BlockNumber) return false;
        __msaeBufferNextGet(drive);
    }
    _msXferBuffer b = ae->CurFullBuff;
    const NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
    // The offset comes from the queue record: it must name a place in the
    // buffer's data.
    if (stamp.BufferOffset < c.transferBufferDataOffset || stamp.BufferOffset >= c.transferBufferSizeData) return false;
    b->XferBufPos = b->Buffer + stamp.BufferOffset;
    b->TBBytesAvail = c.transferBufferSizeData - stamp.BufferOffset;
    ae->RecBody = nullptr;
    return true;
}

// Seeks when forced or when the object lies outside the blocks the pool
// holds, then walks the buffers to it.
void fileObjectSeek(_msDevHandle drive, const msFileStampStruct& stamp, bool forced) {
    _msaeDeviceState ae = drive->AE;
    // Small objects share their buffer: the next one usually starts in the
    // current buffer, which no read can fail on the way to, so the error
    // frame below is spared.
    if (!forced && inBuffer(ae->CurFullBuff, stamp) && bufferFind(drive, stamp)) {
        msae::counterSet(msGlobalGet()->ReadMode, 0);
        return;
    }
    if (forced || outsidePool(ae, stamp) || !ae->CurFullBuff) {
        msae::counterSet(msGlobalGet()->ReadMode, 2);
        {
            msae::TickSpan span(msGlobalGet()->ReadSeekTicks);
            msae::readerPause(drive);
            __msaeBuffersReset(drive);
            ae->SkipCarry = 0;
            if (uint32_t rc = positionTo(drive, stamp.BlockNumber)) {
                ms::errorPrint(u"NWSMSDMediaPosition returned 0x%x in __msaeReadFileObjectSeek\n", rc);
            }
        }
        msae::readerResume(drive);
        TRY {
            __msaeBufferNextGet(drive);
        } CATCH {
            ms::errorPrint(u"A buffer was returned with a status of 0x%x in __msaeReadFileObjectSeek\n", CATCH_CODE);
            msae::counterSet(msGlobalGet()->ReadMode, 0);
            THROW_LAST;
        } END
    }
    bool found = false;
    TRY {
        found = bufferFind(drive, stamp);
    } CATCH {
        ms::errorPrint(u"A buffer was returned with a status of 0x%x in __msaeReadObjectSeek\n", CATCH_CODE);
        // The data ended before the object's buffer: its place is looked
        // for again below.
        if (CATCH_CODE != msErrorEndOfMedium) {
            msae::counterSet(msGlobalGet()->ReadMode, 0);
            THROW_LAST;
        }
    } END
    msae::counterSet(msGlobalGet()->ReadMode, 0);
    if (!found) {
        ms::errorPrint(u"The found header was not the desired header in __msaeMigrateIn\n");
        msAFO probe{};
        probe.FileStamp = stamp;
        __msaeReadErrorRecover(drive, &probe);
        // Read from wherever the search stopped, the object would be handed
        // another one's record.
        if (!bufferFind(drive, stamp)) THROW(msae::ioError(drive));
    }
}

// How many queued requests the consumer takes from the snapshot at once:
// about what one transfer buffer holds of small objects, so that the
// queue's locks are taken once per buffer, not once per object.
constexpr uint32_t kTakeMax = 16;

// The requests taken and those processed, not yet removed. The removals
// go together, inside one batch of completions that wakes the dispatch
// thread once, not once each (a wake-up costs more than reading a small
// object from a buffer in memory). The batch ends before a seek and
// before a wait for the reader, and after kBatchBuffers buffers; a
// completion held up otherwise (an object that waits for its next buffer)
// is seen by the dispatch thread's own poll.
class ObjectFlow {
public:
    static constexpr uint32_t kBatchBuffers = 16;

    ObjectFlow(_msDevHandle drive, msqTapeQueueHandle tq, msqElementQueueHandle q)
        : drive_(drive), tq_(tq), q_(q) {}

    // The next request to process and its index; null at the end of the
    // snapshot. What was processed is removed before the next take.
    msAFO* next(int32_t& index) {
        if (next_ == run_.size()) {
            flush();
            std::lock_guard l(drive_->AE->AccessQueueMutex);
            const int32_t last = run_.size() ? run_.Index.back() : -1;
            if (msqFileObjectsGet(tq_, q_, drive_->CompareFlag, last, kTakeMax, TRUE, run_) == 0) return nullptr;
            next_ = 0;
        }
        index = run_.Index[next_];
        return run_.Object[next_++];
    }
    // The snapshot ends: the next one is taken from its start.
    void restart() {
        flush();
        run_.clear();
        next_ = 0;
    }
    // Ends the batch when the object lies outside the current buffer and
    // the reader holds none ready: a seek or a wait comes.
    void before(const msFileStampStruct& stamp) {
        if (!batch_) return;
        _msaeDeviceState ae = drive_->AE;
        if (!inBuffer(ae->CurFullBuff, stamp) && (outsidePool(ae, stamp) || ae->FullBuffList.empty())) end();
    }
    // The object taken last is processed with its final status; `current`
    // is the buffer the reading has reached.
    void done(msAFO* obj, int32_t index, uint32_t status, _msXferBuffer current) {
        if (!batch_) {
            batch_.emplace();
            buffer_ = current;
            buffers_ = 0;
        }
        done_.push_back({index, status, obj});
        if (current != buffer_) {
            buffer_ = current;
            if (++buffers_ >= kBatchBuffers) end();
        }
    }
    void end() {
        flush();
        batch_.reset();
    }
    // Leaving: what was processed is removed; what was taken and not begun
    // stays queued, its mark cleared.
    void leave() {
        TRY {
            end();
        } CATCH {
            batch_.reset();
        } END
        std::lock_guard l(drive_->AE->AccessQueueMutex);
        for (; next_ < run_.size(); ++next_) {
            msAFO* obj = run_.Object[next_];
            obj->BeingProcessed = 0;
            TRY {
                msqFileObjectPut(tq_, q_, run_.Index[next_], obj);
            } CATCH {
            } END
        }
    }

private:
    void flush() {
        if (done_.empty()) return;
        std::lock_guard l(drive_->AE->AccessQueueMutex);
        std::vector<msqObjectDone> done;
        done.swap(done_);
        msqFileObjectsDone(tq_, q_, done.data(), done.size());
        done.clear();
        done_.swap(done);
    }

    _msDevHandle drive_;
    msqTapeQueueHandle tq_;
    msqElementQueueHandle q_;
    msqObjectRun run_;
    size_t next_ = 0;
    std::vector<msqObjectDone> done_;
    std::optional<msqDispatchBatch> batch_;
    _msXferBuffer buffer_ = nullptr;
    uint32_t buffers_ = 0;
};

// The locked snapshot is done: while the service would stay on this read
// queue, its next part is locked and read in the same run, so the reader
// goes on with what it has read ahead instead of starting again with a
// seek. FALSE when the run ends.
bool nextSnapshot(_msDevHandle drive, msqElementQueueHandle q, uint32_t type) {
    if (!readType(type) || drive->CompareFlag || !msqDeviceQueueStays(drive)) return false;
    msqTapeQueueHandle tq = q->TapeQueue;
    msqFileQueueUnlock(q);
    msqFileQueueLock(tq, type);
    return true;
}

}  // namespace

void __msaeLocationSeek(_msDevHandle drive, const msTapeLocationObject* location) {
    msae::TickSpan span(msGlobalGet()->ReadSeekTicks);
    _msaeDeviceState ae = drive->AE;
    if (location->Position == 0) {
        NWSMSD_MEDIA_POSITION pos{0, 0};
        uint32_t status = 0;
        uint32_t rc = NWSMSDMediaPosition(msae::connection(), drive->hMedia, &pos, smsPositionRewind, &status);
        if (rc == 0) rc = status;
        if (rc != 0) {
            ms::errorPrint(u"NWSMSDMediaPosition returned 0x%x in __msaeLocationSeek\n", rc);
            THROW(seekCode(rc, drive, msaeErrorRewind));
        }
        ae->BlockNumber = 0;
        ae->CurObjBlkNum = 0;
        return;
    }
    if (location->Position == 1) {
        if (uint32_t rc = positionTo(drive, location->BlockNumber)) {
            ms::errorPrint(u"NWSMSDMediaPosition returned 0x%x in __msaeLocationSeek\n", rc);
            THROW(seekCode(rc, drive, msErrorSeek));
        }
        ae->CurObjBlkNum = location->BlockNumber;
        return;
    }
    THROW(msaeErrorLocationEnd);
}

void __msaeReadErrorRecover(_msDevHandle drive, const msAFO* object) {
    _msaeDeviceState ae = drive->AE;
    const msaeSettings s = msaeSettingsRead();
    const uint32_t blockSize = msae::readBlockSize(drive);
    const uint32_t perBuffer = std::max<uint32_t>(ae->BufferSize / blockSize, 1);
    const msFileStampStruct& stamp = object->FileStamp;
    msae::readerPause(drive);
    TRY {
        const int64_t target = int64_t(ae->BlockNumber.load()) - int64_t(s.BackBuffers) * perBuffer;
        __msaeBuffersReset(drive);
        ae->SkipCarry = 0;
        if (uint32_t rc = positionTo(drive, target <= 0 ? 0 : uint32_t(target))) {
            ms::errorPrint(u"NWSMSDMediaPosition returned 0x%x in __msaeReadErrorRecover\n", rc);
            THROW(seekCode(rc, drive, msErrorSeek));
        }
        uint64_t allowed = s.BuffersToRead;
        bool widened = false;
        for (uint64_t reads = 0; reads < allowed; ++reads) {
            _msXferBuffer b = __msaeBufferGet(drive, ae->FreeBuffList, FALSE, FALSE);
            b->Status = 0;
            b->SkippedBlocks = 0;
            const uint32_t start = ae->BlockNumber.load();
            const uint32_t rc = __msaeBufferReadOne(drive, b->ControlBlock, b->Buffer, b->Size);
            const uint32_t bytes = b->ControlBlock->transferBufferSizeData;
            if (rc == smsResultEndOfMedium) {
                ms::errorPrint(u"NWSMDReadRawData returned 0x%x in __msaeReadErrorRecover\n", rc);
                THROW(msae::ioError(drive));
            }
            ae->BlockNumber += bytes / blockSize + (rc == smsResultFileMark || rc == smsResultSetMark ? 1 : 0);
            if (rc != 0 && rc != smsResultFileMark && rc != smsResultSetMark) THROW(msae::ioError(drive));
            const int32_t at = __msaeBufferParse(drive, b, bytes);
            if (at < 0 || b->Status != 0) continue;
            b->TapeBlock = start + uint32_t(at);
            const uint32_t have = bytes - uint32_t(at) * blockSize;
            if (rc == 0 && have != b->ControlBlock->transferBufferSizeAllocated) {
                // The rest of the buffer, or back to its end.
                const uint32_t size = b->ControlBlock->transferBufferSizeAllocated;
                if (have < size) {
                    NWSMSD_CONTROL_BLOCK c{};
                    const uint32_t r = __msaeBufferReadOne(drive, &c, b->Buffer + have, size - have);
                    ae->BlockNumber += c.transferBufferSizeData / blockSize;
                    if (r != 0) {
                        ms::errorPrint(u"NWSMDReadRawData returned 0x%x in __msaeTransferBufferResync\n", r);
                        continue;
                    }
                } else if (positionTo(drive, b->TapeBlock + size / blockSize) != 0) {
                    THROW(msErrorSeek);
                }
            }
            // The application area tells how far the object still is.
            if (!widened && b->BlockNumber != 0xFFFFFFFF && b->BlockNumber < stamp.BlockNumber) {
                allowed += (stamp.BlockNumber - b->BlockNumber) / perBuffer;
                widened = true;
            }
            const uint32_t block = b->BlockNumber != 0xFFFFFFFF ? b->BlockNumber : b->TapeBlock;
            if (b->ControlBlock->transferBufferSequence == stamp.StartingTransferBuffer &&
                block == stamp.BlockNumber) {
                b->TapeBlock = block;
                msae::bufferQueueRead(drive, b);
                ae->CurObjBlkNum = block;
                msae::readerResume(drive);
                return;
            }
        }
        ms::errorPrint(u"Read the maximum buffers in __msaeReadErrorRecover\n");
        THROW(msae::ioError(drive));
    } CATCH {
        __msaeBuffersReset(drive);
        THROW_LAST;
    } END
}

void __msaeReadQueueProcess(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    _msMigrationHandle g = msGlobalGet();
    msqElementQueueHandle q = drive->ElementQueue;
    msqTapeQueueHandle tq = q ? q->TapeQueue : nullptr;
    if (!q) return;
    const uint32_t type = drive->CurQueueType;
    __msaeReadStart(drive, u"mase queue read");
    msqFileQueueLock(tq, type);
    bool forced = true;
    int32_t index = -1;
    msAFO* obj = nullptr;  // taken, not yet done
    ObjectFlow flow(drive, tq, q);
    TRY {
        for (;;) {
            if (g->ShutDown.load()) break;
            if (__msaeDriveStopping(drive, TRUE)) {
                if (drive->StopItems == 0) break;
                --drive->StopItems;
            }
            obj = flow.next(index);
            if (!obj) {
                flow.restart();
                if (!nextSnapshot(drive, q, type) || !(obj = flow.next(index))) break;
            }
            flow.before(obj->FileStamp);
            uint32_t status = 0;
            TRY {
                fileObjectSeek(drive, obj->FileStamp, forced);
                __msaeRecordGet(drive);
            } CATCH {
                status = CATCH_CODE;
            } END
            forced = status != 0;
            if (status != 0) {
                flow.done(obj, index, status, ae->CurFullBuff);
                obj = nullptr;
                flow.end();
                msae::readerPause(drive);
                __msaeBuffersReset(drive);
                continue;
            }
            obj->Compare = readType(type) ? 0 : 1;
            bool valid = true;
            if (obj->ValidateFunc) {
                TRY {
                    valid = obj->ValidateFunc(obj, q) != FALSE;
                } CATCH {
                    status = msaeErrorNotValid;
                } END
            }
            if (valid && status == 0) {
                msObjectData d{};
                const uint32_t action = __msaeObjectReadData(drive, &d, obj, &status);
                msae::counterAdd(g->ObjReadCounter, 1);
                const bool bufferFailed = !ae->CurFullBuff || (status != 0 && status != msaeErrorDataEnded &&
                                                               status == ae->CurFullBuff->Status);
                // Only the position moves: nothing there can fail.
                if (action != msObjActionNewObject && !bufferFailed) msae::recordEnd(drive);
            }
            flow.done(obj, index, status, ae->CurFullBuff);
            obj = nullptr;
        }
        flow.leave();
        msae::statusClear(drive);
        msqFileQueueUnlock(q);
    } CATCH {
        msae::statusClear(drive);
        gseaErrorStringPrint(u"__msaeReadQueueProcess", CATCH_CODE, nullptr, g->ErrorScreen);
        if (obj) flow.done(obj, index, CATCH_CODE, nullptr);
        flow.leave();
        msqFileQueueUnlock(q);
        THROW_LAST;
    } END
}

void _msaeReadQueueRun(_msDevHandle drive) {
    _msaeISDataSetsRecovery(drive);
    _msaeDeviceState ae = drive->AE;
    ae->DataType = _msXferBuffDataTypeCache;
    ae->WantedType = _msXferBuffDataTypeCache;
    TRY {
        __msaeReadQueueProcess(drive);
    } CATCH {
        __msaeReadStop(drive);
        THROW_LAST;
    } END
    __msaeReadStop(drive);
}
