// The write engine: the objects of a write queue packed into transfer
// buffers on the drive's queue service thread, and the tape thread that
// hands the full buffers to the storage device and completes each object
// once the buffer holding its end is on tape.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/pm/dr/pmdr.h"

namespace {

// In milliseconds, so 129.6 seconds. The wait is on RunSemHandle, not on the buffer list; when it
// runs out, dataWrite ends with msaeErrorTimeOut.
constexpr uint32_t kTapeWaitMs = 129600;       // the tape thread's wait for work
constexpr uint32_t kPollMs = 10;
// The written buffers whose objects' completions wake the dispatch thread
// once (a wake-up costs more than packing a small object).
constexpr uint32_t kCompletionBuffers = 16;
constexpr uint32_t kErrorPollMs = 100;
// Marks a queue entry that no session has packed. The rollback in writeQueueObjectsRemove writes
// it back into the entries and also ends its scan on it.
constexpr uint32_t kUnstarted = 0xFFFFFFFF;
// KRmsCompareOptions.
constexpr uint32_t kCompareOffsite = 1;
// With this setting the written objects of every queue type are marked for compare; with
// kCompareOffsite only those of the types in compareQueue are, and the rest are removed once
// written.
constexpr uint32_t kCompareAll = 2;

// Where the first record of an object begins. It is kept apart from the object's FileStamp because
// objectDataGet moves that stamp on with every new record of the same object, while the queue
// entry must end up naming the first one.
struct BackupData {
    msAFO* FileObject;
    uint32_t StartingTransferBuffer;
    uint32_t BlockNumber;
    uint16_t BufferOffset;
};

uint32_t connection() { return msGlobalGet()->hSDIConnection; }

// ThreadState is a plain integer that the packer and the tape thread both use, so reads go through
// an atomic view of it; a direct read next to a concurrent write would be a data race.
std::atomic_ref<uint32_t> threadState(_msDevHandle drive) { return std::atomic_ref<uint32_t>(drive->ThreadState); }

// Without a medium the id is 0xFFFF, the same value the rollback stores in an entry that is on no
// tape.
uint16_t tapeId(_msDevHandle drive) { return drive->MediaInfo ? drive->MediaInfo->Public.Media.Id : 0xFFFF; }

bool shuttingDown() { return msGlobalGet()->ShutDown.load(); }

// Stopped, shut down or switched, or a stronger reservation waits.
bool stopping(_msDevHandle drive) { return __msaeDriveStopping(drive, TRUE); }

uint16_t offsetIn(_msXferBuffer b) { return uint16_t(b->XferBufPos - b->Buffer); }

uint32_t* formatTicks() { return msGlobalGet()->RTFormatTics; }

// Closes the open piece: its record size covers the body written so far.
void recordClose(_msaeDeviceState ae, const uint8_t* end, const uint8_t* bodyStart) {
    // The size is added to what the header already holds, and the body counts from just behind the
    // header, section fields included. A body that starts at offset 300 and ends at 1300 adds
    // 1000. It has to run while the piece's buffer is still the current one, because the header
    // being updated lies in that buffer.
    msae::TickSpan span(formatTicks());
    ae->RecHeader.recordSize += uint32_t(end - bodyStart);
    if (uint32_t rc = _msfidRecordInfoUpdate(&ae->RecHeader)) {
        ms::errorPrint(u"_msfidRecordInfoUpdate returned 0x%x in __msaeObjectDataGet\n", rc);
        THROW(msaeErrorRecordHeader);
    }
}

// Tells the object how its packing ended; a throw from it then changes
// nothing, the outcome is already decided.
void objectTell(_msDevHandle drive, msAFO* obj, msObjectData& d, uint32_t& code, uint32_t& action) {
    TRY {
        obj->ProcessFunc(obj, &d, &code, &action, &drive->ProcessStatusBuffer);
    } CATCH {
    } END
}

// Packs one object into the current buffer and those after it; the status
// is the object's outcome (0, or the error that ended it).
void objectDataGet(_msDevHandle drive, BackupData& backup, BOOLEAN stopOnShutdown, uint32_t& status) {
    _msaeDeviceState ae = drive->AE;
    msAFO* obj = backup.FileObject;
    // One argument block serves all callback calls for this object. The buffer, byte counts,
    // confirmation number and stamp are set again before each call; the data type and block size
    // are set once here.
    msObjectData d{};
    d.DataType = drive->MediaInfo ? drive->MediaInfo->Public.Media.DataType : msMediaDataTypeUnknown;
    d.BlockSize = drive->BlockSize;
    // newRecord asks for a fresh header and stamp, firstRecord lets that stamp go into backup as
    // well, and open says that a header has been written whose size is not final yet. The error
    // paths rely on open to know whether the object still has to be told.
    bool newRecord = true, firstRecord = true, open = false;
    const uint8_t* bodyStart = nullptr;
    uint32_t action = msObjActionComplete;
    status = 0;
    TRY {
        for (;;) {
            _msXferBuffer b = ae->CurFreeBuff;
            // The check comes before anything of the next piece is written, so a header is not
            // started in a buffer that is nearly full. An open piece is closed first, since after
            // the switch its header is no longer in the current buffer.
            if (b->TBBytesAvail <= msae::kSwitchRoom) {
                if (open) recordClose(ae, b->XferBufPos, bodyStart);
                open = false;
                __msaeBufferSwitch(drive);
                b = ae->CurFreeBuff;
            }
            if (newRecord) {
                // Taken after a possible switch, so the stamp names the buffer and offset where
                // the record really begins and not the end of the buffer before.
                obj->FileStamp = {ae->TBuffSeqNo, ae->CurObjBlkNum, tapeId(drive), offsetIn(b)};
                if (firstRecord) {
                    backup.StartingTransferBuffer = ae->TBuffSeqNo;
                    backup.BlockNumber = ae->CurObjBlkNum;
                    backup.BufferOffset = offsetIn(b);
                }
                ae->RecHeader = NWSM_RECORD_HEADER_INFO{};
                msmsTimeToDate(uint32_t(::time(nullptr)), &ae->RecHeader.archiveDateAndTime);
            } else {
                // A continued piece keeps the rest of RecHeader, including the date set when its
                // record began; only a new record clears it.
                ae->RecHeader.isSubRecord = 1;
            }
            uint8_t* pos = b->XferBufPos;
            uint32_t room = b->TBBytesAvail, written = 0;
            // The same field id opens the section and, with no data, closes it again after the
            // callback, so it must not change between the two.
            const uint32_t fid = newRecord ? msfidDataSection : msfidDataContinued;
            {
                msae::TickSpan span(formatTicks());
                if (uint32_t rc = _msfidRecordInfoSet(&pos, &room, &written, 0, &ae->RecHeader)) {
                    ms::errorPrint(u"_msfidRecordInfoSet returned 0x%x in __msaeObjectDataGet\n", rc);
                    gseaAttachNumber(KRgseaSMSError, rc);
                    THROW(msaeErrorRecordHeader);
                }
                bodyStart = pos;
                open = true;
                static const uint8_t sectionOpen[2] = {0xA5, 0x5A};
                _msaeNextFieldPut(fid, 2, sectionOpen, &pos, &room, nullptr);
                // A placeholder: the length is unknown until the callback returns and is then
                // written over these four bytes.
                const uint8_t zero[4] = {};
                _msaeNextFieldPut(msfidLength, 4, zero, &pos, &room, nullptr);
            }
            // The field writer has moved pos just past the four value bytes, so they start four
            // bytes back. This holds only directly after the length field is put.
            uint8_t* lengthAt = pos - 4;
            // Room for the section's close after the data.
            d.Buffer = pos;
            // Both numbers are unsigned, so at least 4 bytes must be left here or the result wraps
            // to a huge size. The switch check at the top of the loop has to leave enough room for
            // the header, the section fields and these 4 bytes.
            d.BytesAvail = room - 4;
            d.BytesUsed = 0;
            d.ConfirmationNumber = ae->CurObjBlkNum;
            d.FileStamp = obj->FileStamp;
            // Reset before each call, so a callback that leaves the action alone ends its object
            // instead of repeating the last request for more data.
            action = msObjActionComplete;
            // A throw from the callback is turned into a status and its bytes are dropped. The
            // section is then still closed with length 0, which keeps the stream well formed for
            // the objects packed behind it, and the session goes on.
            TRY {
                msae::TickSpan span(msGlobalGet()->RTReadTics);
                obj->ProcessFunc(obj, &d, &status, &action, &drive->ProcessStatusBuffer);
            } CATCH {
                d.BytesUsed = 0;
                status = CATCH_CODE;
                ms::errorPrint(u"__msaeObjectDataGet caught error %x for object with catid 0x%x/0x%x\n", status,
                               obj->CatalogId.CatalogNumber, obj->CatalogId.RecordNumber);
            } END
            msae::statusShow(drive);
            // A callback that claims more than it was given would move the
            // position past the buffer: the object fails instead.
            if (d.BytesUsed > d.BytesAvail) {
                ms::errorPrint(u"__msaeObjectDataGet: %u bytes used of %u for object with catid 0x%x/0x%x\n",
                               d.BytesUsed, d.BytesAvail, obj->CatalogId.CatalogNumber, obj->CatalogId.RecordNumber);
                // Nothing of the oversized claim is kept, and an error the callback reported
                // itself takes precedence over the one set here.
                d.BytesUsed = 0;
                if (status == 0) status = msaeErrorRecordHeader;
            }
            pos += d.BytesUsed;
            room -= d.BytesUsed;
            {
                msae::TickSpan span(formatTicks());
                // If the callback used 1000 bytes, pos has moved on by 1000, the placeholder
                // becomes 1000, and the empty closing field follows directly after the data.
                msfidPutLe(lengthAt, d.BytesUsed, 4);
                _msaeNextFieldPut(fid, 0, nullptr, &pos, &room, nullptr);
            }
            // The position is stored before the outcome is looked at, so the next piece or object
            // starts behind this one even when this one failed.
            b->XferBufPos = pos;
            b->TBBytesAvail = room;
            // The section is already closed and open is still true, so the code after the loop
            // completes the record. A failed object therefore leaves a finished record in the
            // buffer, not a torn one.
            if (status != 0) break;
            // The callback has a further object to pack under the same queue entry. The current
            // record is finished and counted, and the next turn writes a new header with its own
            // stamp; backup keeps the place of the first.
            if (action == msObjActionNewObject) {
                // The break between two records is the one point where a stop can end an entry
                // early. The status set here makes lockedQueueMigrateOut put the entry back
                // instead of removing it as failed.
                if (stopping(drive) || (stopOnShutdown && shuttingDown())) {
                    status = msaeErrorObjectStopped;
                    objectTell(drive, obj, d, status, action);
                    break;
                }
                recordClose(ae, pos, bodyStart);
                open = false;
                msae::objCount(drive);
                newRecord = true;
                firstRecord = false;
                continue;
            }
            // Any action other than a new object or more data counts as complete. More data
            // continues the same record with a sub-record header.
            if (action != msObjActionMoreData) break;
            newRecord = false;
        }
        if (open) {
            // Cleared before the close is tried: if the close throws, the handler here tells the
            // object and rethrows, and the outer handler must not tell it a second time.
            open = false;
            TRY {
                recordClose(ae, ae->CurFreeBuff->XferBufPos, bodyStart);
            } CATCH {
                uint32_t code = CATCH_CODE;
                objectTell(drive, obj, d, code, action);
                THROW_LAST;
            } END
        }
        drive->ProcessStatusBuffer = {};
        msae::objCount(drive);
    } CATCH {
        ms::errorPrint(u"__msaeObjectDataGet caught 0x%x\n", CATCH_CODE);
        if (open) {
            // A copy of the error is passed, so the callback cannot alter what is rethrown. When
            // no piece was open, for example after a failed buffer switch, the object is not told
            // here but hears of the failure through its ErrorFunc in writeQueueObjectsRemove.
            uint32_t code = CATCH_CODE;
            objectTell(drive, obj, d, code, action);
        }
        drive->ProcessStatusBuffer = {};
        THROW_LAST;
    } END
}

void objectBackup(_msDevHandle drive, BackupData& backup, BOOLEAN stopOnShutdown, uint32_t& status) {
    msae::reservedCheck(drive, u"Device was not reserved in __msaeObjectBackup\n");
    objectDataGet(drive, backup, stopOnShutdown, status);
}

// A copy of the queue entry at `index`, in a block-sized record.
msAFO* entryGet(_msaeDeviceState ae, std::vector<uint8_t>& record, int32_t index, BOOLEAN markProcessing) {
    // The returned pointer leads into the caller's record. The next call with the same vector
    // overwrites the copy and may move it by growing, so a pointer from an earlier call must not
    // be used after it. Changes to the copy reach the queue only through msqFileObjectPut.
    const uint16_t size = msqFileObjectDataSizeGet(ae->WriteQueue, index);
    if (record.size() < size) record.resize(size);
    auto* obj = reinterpret_cast<msAFO*>(record.data());
    msqFileObjectGet(ae->WriteTapeQueue, ae->WriteQueue, index, obj, uint32_t(record.size()), markProcessing);
    return obj;
}

// The queue types that count as offsite when only offsite objects are to be compared.
bool compareQueue(uint32_t type) {
    return type == msqQueueTypeOffsite || type == msqQueueTypeHighOffsite || type == msqQueueTypeRecommitOffsite;
}

// The objects whose last bytes are now on tape leave the queue (or stay
// for a compare pass), in the order they were packed. Only objects packed
// without error are listed, and their entries already name this tape with
// status 0 (the packer wrote them back so): nothing is read or written
// again per object. The packer does it, between objects and after each
// flush, for the buffers the tape thread has told it are written: the tape
// thread, which every buffer waits for, only writes, and the queue is
// never locked by two threads at once. Their completions wake the
// dispatch thread once.
void writeQueueObjectRemove(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    if (!ae->WriteQueue) return;
    std::lock_guard l(ae->AccessQueueMutex);
    // Read once, so the whole pass works against one limit. Packed is in packing order and its
    // sequence numbers do not fall, so the front entry decides. With (5, 3), (6, 3), (7, 4) listed
    // as index and last buffer, and 3 written, entries 5 and 6 leave and 7 stays until buffer 4 is
    // on tape.
    const uint32_t written = ae->WrittenSequence.load();
    if (ae->Packed.empty() || written == 0 || ae->Packed.front().second > written) return;
    msae::TickSpan span(msGlobalGet()->WTUpdateTics);
    // The batch stays open across calls, so the completions of many small objects can go out
    // together.
    if (!ae->Completions) {
        ae->Completions.emplace();
        ae->CompletionBuffers = 0;
    }
    const uint32_t compare = msGlobalGet()->Compare;
    const bool marked = compare == kCompareAll || (compare == kCompareOffsite && compareQueue(drive->CurQueueType));
    while (!ae->Packed.empty() && ae->Packed.front().second <= written) {
        const int32_t index = ae->Packed.front().first;
        ae->Packed.pop_front();
        if (marked)
            msqFileQueueCompareMarkSet(ae->WriteTapeQueue, ae->WriteQueue, index);
        else
            _msqFileObjectRemove(ae->WriteTapeQueue, ae->WriteQueue, index, 0, FALSE);
    }
    // Counts the passes that found something to complete, so a pass that covers several buffers
    // counts once. At 16 the batch is released; a smaller rest is released when the session
    // function returns.
    if (++ae->CompletionBuffers >= kCompletionBuffers) ae->Completions.reset();
}

// After a failure: every object started in this session is to be written
// again; the one being processed (at `processingIndex`) hears of it first,
// and what its callback changed in its argument block goes back to the
// queue with it: the next session hands that block to the callbacks again.
void writeQueueObjectsRemove(_msDevHandle drive, msAFO* processing, int32_t processingIndex = -1) {
    _msaeDeviceState ae = drive->AE;
    if (!ae->WriteQueue) return;
    // What reached the tape before the failure is stored: it completes.
    writeQueueObjectRemove(drive);
    // Handed to the error callbacks as the reason, so callers must have set PendingError before
    // they come here.
    const uint32_t pending = ae->PendingError.load();
    if (processing)
        ms::errorPrint(u"UpdateOnError: catalog id being processed 0x%x/0x%x\n", processing->CatalogId.CatalogNumber,
                       processing->CatalogId.RecordNumber);
    std::lock_guard l(ae->AccessQueueMutex);
    // The callback works on the caller's copy, and the put below stores it before the scan starts.
    // The scan then reads the entry back with those changes and resets its stamp like the others.
    if (processing && processing->ErrorFunc) processing->ErrorFunc(processing, pending, drive);
    if (processing && processingIndex >= 0)
        msqFileObjectPut(ae->WriteTapeQueue, ae->WriteQueue, processingIndex, processing);
    std::vector<uint8_t> record;
    for (int32_t i = msqFileQueueScan(ae->WriteQueue, FALSE, -1); i != msqScanEnd;
         i = msqFileQueueScan(ae->WriteQueue, FALSE, i)) {
        msAFO* obj = entryGet(ae, record, i, FALSE);
        ms::errorPrint(u"UpdateOnError: Obj:0x%x/0x%x XferBuff %lu\n", obj->CatalogId.CatalogNumber,
                       obj->CatalogId.RecordNumber, obj->FileStamp.StartingTransferBuffer);
        // Entries are packed in scan order, so the first one that is neither stamped nor being
        // processed marks the end of what this session touched, and everything behind it can stay
        // as it is.
        if (obj->FileStamp.StartingTransferBuffer == kUnstarted && !obj->BeingProcessed) break;
        // The object being processed has had its ErrorFunc called above and must not get it twice,
        // but its stamp still has to be reset. Request id and both parts of the catalog id must
        // match.
        const bool same = processing && processing->RequestId == obj->RequestId &&
                          processing->CatalogId.RecordNumber == obj->CatalogId.RecordNumber &&
                          processing->CatalogId.CatalogNumber == obj->CatalogId.CatalogNumber;
        if (!same && obj->ErrorFunc) obj->ErrorFunc(obj, pending, drive);
        // Back to the state of an entry that was never packed, so that a later session starts the
        // object from its beginning.
        obj->FileStamp.StartingTransferBuffer = kUnstarted;
        obj->FileStamp.Tape = 0xFFFF;
        obj->Internal.EndingTransferBuffer = kUnstarted;
        obj->BeingProcessed = 0;
        msqFileObjectPut(ae->WriteTapeQueue, ae->WriteQueue, i, obj);
    }
    // These entries are to be written again, so a later removal pass must not take them for
    // stored. The empty list also tells the handler in __msaeMigrateOut that the rollback has been
    // done.
    ae->Packed.clear();
    ms::errorPrint(u"UpdateOnError: No more objects found\n");
}

// The tape thread of a session.
void dataWrite(void* argument) {
    auto* drive = static_cast<_msDevHandle>(argument);
    _msaeDeviceState ae = drive->AE;
    _msXferBuffer b = nullptr;
    // No error leaves this thread. The handler stores it in PendingError unless an earlier one is
    // there, returns the buffer it held to the free list, and sets the Exit state; the session
    // thread has to check PendingError after its waits.
    TRY {
        if (drive->Status != _msDevStatusReserved) {
            ms::errorPrint(u"Device was not reserved in _msaeDataWrite\n");
            gseaAttachText(KRgseaDriveName, ms::fieldText(drive->Public.Name, std::size(drive->Public.Name)));
            THROW(msErrorDeviceNotReserved);
        }
        bool first = true;
        const uint32_t blockSize = drive->BlockSize ? drive->BlockSize : 4096;
        for (;;) {
            // The semaphore starts at 1 and each pass that goes on gives its count back, so the
            // thread normally gets through at once. A stop request releases one more.
            if (!ae->RunSemHandle->try_acquire_for(std::chrono::milliseconds(kTapeWaitMs))) THROW(msaeErrorTimeOut);
            const uint32_t state = threadState(drive).load();
            if (state == _msDevThreadStateStop) break;
            if (state == _msDevThreadStatePause) {
                // The count just taken is given back before the pause, or the pass after it would
                // find none and run into the timeout.
                ae->RunSemHandle->release();
                msae::threadStateWait(drive, _msDevThreadStatePause, kPollMs);
                continue;
            }
            if (first) drive->StartTime = int32_t(::time(nullptr));
            first = false;
            {
                msae::TickSpan span(msae::ofKind(drive, &__msMigrationStruct::WTWaitTicksOn,
                                                 &__msMigrationStruct::WTWaitTicksOff));
                (void)ae->FullBuffList.soonHas(msae::kSoonUs);
                // Ends with no buffer once the state is Stop, which is how a thread that waits on
                // an empty list gets out. The buffer stays in the full list while it is written
                // and moves to the free list afterwards.
                b = ae->FullBuffList.front(kPollMs, [&] { return threadState(drive).load() != _msDevThreadStateStop; });
            }
            if (!b) break;
            ae->CurFullBuff = b;
            NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
            uint32_t rc = 0;
            {
                msae::TickSpan span(msae::ofKind(drive, &__msMigrationStruct::WTWriteTicsOn,
                                                 &__msMigrationStruct::WTWriteTicsOff));
                rc = NWSMSDSessionWriteData(connection(), &c);
            }
            const uint32_t blocks = c.transferBufferSizeAllocated / blockSize;
            // 0xFFFFFFFF means no limit. BlockNumber does not include this buffer yet: with a
            // limit of 1000, 984 blocks written and a buffer of 16, the sum reaches 1000 and the
            // buffer is treated as end of medium although the write succeeded. WrittenSequence is
            // then not advanced, so the objects ending in this buffer are packed again later.
            if (rc == 0 && ae->MaxWriteBlocks != 0xFFFFFFFF && ae->BlockNumber.load() + blocks >= ae->MaxWriteBlocks)
                rc = c.completionStatus = smsResultEndOfMedium;
            if (rc) {
                // Whatever the error, end of medium included, this medium is not to be chosen for
                // further writing.
                if (drive->MediaInfo) drive->MediaInfo->DoNotUseForWrite = TRUE;
                uint32_t code = msae::mapQuiet(rc, TRUE, drive);
                if (code != msErrorEndOfMediumFlag) drive->Public.HeadUsageCount = 0xFFFFFFFF;
                ms::errorPrint(u"NWSMSDWriteSessionData returned 0x%x in __msaeDataWrite\n", rc);
                gseaAttachNumber(KRgseaTapeId, tapeId(drive));
                gseaAttachText(KRgseaDriveName, ms::fieldText(drive->Public.Name, std::size(drive->Public.Name)));
                if (code == msErrorSDI) code = msErrorIoFlag;
                ms::statusRaise(code, __LINE__, u"ms\\ae\\msaewr", true);
                THROW(code);
            }
            {
                msae::TickSpan span(msGlobalGet()->WTFormatTics);
                msae::headUsageCount(drive);
                // Counted in units of 1024 bytes, from the allocated size of the buffer and not
                // from the bytes packed into it.
                drive->DataTransfered += c.transferBufferSizeAllocated / 1024;
                ae->BlockNumber += blocks;
                msae::kbytesWrittenSet(drive);
                msae::kbCount(drive, c.transferBufferSizeAllocated / 1024);
            }
            // The flag is copied and the sequence number read before the buffer goes to the free
            // list; from then on the packer may take it and fill it anew.
            const uint32_t flag = b->Flag;
            // This store is what lets the packer complete objects, so it must come only after a
            // successful write. Any earlier, and objects could leave the queue without being on
            // tape.
            ae->WrittenSequence.store(c.transferBufferSequence);
            {
                msae::TickSpan span(msGlobalGet()->WTMoveTics);
                __msaeBufferMove(ae->FullBuffList, b, ae->FreeBuffList);
            }
            msae::bufferCountsShow(drive);
            ae->CurFullBuff = nullptr;
            b = nullptr;
            // The last buffer ends the thread without a Stop from outside. After a pause buffer
            // the thread sets its own state to Pause and stays idle until another thread changes
            // it.
            if (flag == _msXferBuffFlagLast) break;
            if (flag == _msXferBuffFlagPause) msae::threadStateSet(drive, _msDevThreadStatePause);
            ae->RunSemHandle->release();
        }
        // The semaphore first: once Exit is seen, the session may drop it.
        ae->RunSemHandle->release();
        msae::threadStateSet(drive, _msDevThreadStateExit);
    } CATCH {
        ms::errorPrint(u"__msaeDataWrite in thread %x caught 0x%x\n", pitThreadIdGet(), CATCH_CODE);
        {
            std::lock_guard l(drive->HandleAccess);
            uint32_t expected = 0;
            const uint32_t code = b && b->ControlBlock->completionStatus && CATCH_CODE != msaeErrorTimeOut &&
                                          CATCH_CODE != msErrorEndOfMediumFlag
                                      ? msae::mapQuiet(b->ControlBlock->completionStatus, TRUE, drive)
                                      : CATCH_CODE;
            ae->PendingError.compare_exchange_strong(expected, code);
        }
        if (b) __msaeBufferMove(ae->FullBuffList, b, ae->FreeBuffList);
        ae->CurFullBuff = nullptr;
        ae->RunSemHandle->release();
        msae::threadStateSet(drive, _msDevThreadStateExit);
    } END
}

// The semaphore and the Run state must be in place before the thread begins, because it uses both
// in its first pass. The initial count of 1 lets that pass through without a release.
void tapeThreadStart(_msDevHandle drive, const char16_t* name) {
    _msaeDeviceState ae = drive->AE;
    ae->RunSemHandle = std::make_unique<std::counting_semaphore<(1 << 20)>>(1);
    msae::threadStateSet(drive, _msDevThreadStateRun);
    pitThreadBegin(dataWrite, 16384, drive, name);
}

// Returns only once the thread has reached Exit; other state changes just start another turn. The
// caller must have seen to it that the thread will end, by a last buffer or by a Stop with a
// release, unless it failed by itself.
void tapeThreadWait(_msDevHandle drive) {
    for (uint32_t s; (s = threadState(drive).load()) != _msDevThreadStateExit;)
        msae::threadStateWait(drive, s, kErrorPollMs);
}

// The first buffer of a session, its application area written.
void firstBuffer(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    ae->CurFreeBuff = __msaeBufferGet(drive, ae->FreeBuffList, TRUE, TRUE);
    ae->CurFreeBuff->ControlBlock->transferBufferDataOffset = ae->TransferBuffInfo.transferBufferDataOffset;
    __msaeApplicationDataPut(drive, ae->CurFreeBuff);
}

// Packs the objects of the locked snapshot until the queue is done or the
// drive is to stop; returns how many were taken.
uint32_t lockedQueueMigrateOut(_msDevHandle drive, bool& stop) {
    _msaeDeviceState ae = drive->AE;
    std::vector<uint8_t> record(drive->BlockSize ? drive->BlockSize : 4096);
    msAFO* obj = nullptr;
    uint32_t taken = 0;
    int32_t index = -1;
    TRY {
        for (;;) {
            // A switch may allow a few more objects. With StopItems at 2 the next two checks count
            // it down to 1 and 0 and still pack an object each; the third finds 0 and ends the
            // pass. A new active request is handled in the same way.
            if (stopping(drive) || msGlobalGet()->NewActiveRequest) {
                if (drive->StopItems == 0) {
                    stop = true;
                    break;
                }
                --drive->StopItems;
            }
            BackupData backup{};
            writeQueueObjectRemove(drive);
            {
                index = msqFileQueueScan(ae->WriteQueue, FALSE, index);
                if (index == msqScanEnd) break;
                obj = entryGet(ae, record, index, TRUE);
            }
            // Counts entries taken from the queue, including those that then fail or prove
            // invalid. __msaeMigrateOut ends the session when a pass took none.
            ++taken;
            // Provisional: if the first piece does not fit, objectDataGet switches buffers and
            // writes the real start over these values.
            backup = {obj, ae->TBuffSeqNo, ae->CurObjBlkNum, offsetIn(ae->CurFreeBuff)};
            uint32_t status = 0;
            // An object that is no longer valid, or whose check throws, is not packed. It goes
            // through the error branch below and leaves the queue with msaeErrorNotValid.
            if (obj->ValidateFunc) {
                BOOLEAN valid = FALSE;
                TRY {
                    valid = obj->ValidateFunc(obj, ae->WriteQueue);
                } CATCH {
                    valid = FALSE;
                } END
                if (!valid) status = msaeErrorNotValid;
            }
            // The entry was marked as being processed when it was fetched, so that mark is taken
            // back before the pass ends. This holds whatever the validation said; an invalid entry
            // is dealt with when the queue runs again.
            if (ae->WriteQueue->SuspendCount > 0) {
                stop = true;
                obj->BeingProcessed = 0;
                msqFileObjectPut(ae->WriteTapeQueue, ae->WriteQueue, index, obj);
                break;
            }
            if (status == 0) objectBackup(drive, backup, TRUE, status);
            // A stop is not a failure of the object: the entry stays in the queue and is not
            // listed in Packed, so the bytes already written for it do not complete it.
            if (status == msaeErrorObjectStopped) {
                obj->BeingProcessed = 0;
                std::lock_guard l(ae->AccessQueueMutex);
                msqFileObjectPut(ae->WriteTapeQueue, ae->WriteQueue, index, obj);
                stop = true;
                break;
            }
            if (status == 0) {
                // The callback may have begun several records, leaving the stamp at the last one,
                // so the start is restored from backup. An object that starts in buffer 7 and ends
                // in 9 is stamped with 7 and listed in Packed with 9, and it leaves the queue once
                // WrittenSequence reaches 9.
                obj->FileStamp.StartingTransferBuffer = backup.StartingTransferBuffer;
                obj->FileStamp.BlockNumber = backup.BlockNumber;
                obj->FileStamp.BufferOffset = backup.BufferOffset;
                obj->FileStamp.Tape = tapeId(drive);
                obj->Internal.EndingTransferBuffer = ae->TBuffSeqNo;
                obj->Internal.Status = 0;
                msqFileObjectPut(ae->WriteTapeQueue, ae->WriteQueue, index, obj);
                std::lock_guard l(ae->AccessQueueMutex);
                ae->Packed.emplace_back(index, ae->TBuffSeqNo);
            } else {
                // A failed object has nothing to wait for on tape, so it is removed at once with
                // its status and never enters Packed.
                std::lock_guard l(ae->AccessQueueMutex);
                obj->Internal.Status = status;
                msqFileObjectPut(ae->WriteTapeQueue, ae->WriteQueue, index, obj);
                _msqFileObjectRemove(ae->WriteTapeQueue, ae->WriteQueue, index, status, FALSE);
            }
            // The entry is settled. If the next turn throws before another is fetched, the handler
            // must not take this one for the object being processed and call its ErrorFunc as
            // such.
            obj = nullptr;
        }
    } CATCH {
        ms::errorPrint(u"__msaeLockedQueueMigrateOut caught 0x%x\n", CATCH_CODE);
        if (obj) {
            ms::errorPrint(u"Object being processed in __msaeLockedQueueMigrate Out CatID = %lu/%lu\n",
                           obj->CatalogId.CatalogNumber, obj->CatalogId.RecordNumber);
            msae::statusClear(drive);
        }
        if (ae->PendingError.load() == 0) ae->PendingError = CATCH_CODE;
        // The object being processed goes back to its queue after its
        // error callback, with what the callback changed.
        writeQueueObjectsRemove(drive, obj, obj ? index : -1);
        THROW_LAST;
    } END
    return taken;
}

}  // namespace

// One session on one tape: header, passes over the queue, trailer, close. The calling thread packs
// while the tape thread writes, and it waits for that thread's exit before it drops the semaphore.
// On failure the unfinished objects go back to the queue, the session is still closed, and the
// error is thrown on.
void __msaeMigrateOut(_msDevHandle drive) {
    msae::reservedCheck(drive, u"Device was not reserved in _msaeINIRestore\n");
    _msaeDeviceState ae = drive->AE;
    // The completions held in the packer's batch go out however the
    // session ends.
    struct CompletionsRelease {
        _msaeDeviceState ae;
        ~CompletionsRelease() { ae->Completions.reset(); }
    } release{ae};
    ae->WriteQueue = drive->ElementQueue;
    ae->WriteTapeQueue = ae->WriteQueue ? ae->WriteQueue->TapeQueue : nullptr;
    ae->Packed.clear();
    ae->WrittenSequence = 0;
    __msaeBuffersReset(drive);
    ae->DataType = _msXferBuffDataTypeCache;
    ae->PendingError = 0;
    // These record how far the session got, so the handler undoes only what was really done.
    bool opened = false, started = false, trailer = false, locked = false;
    TRY {
        __msaeSessionHeaderWrite(drive, u"CACHEFILES");
        opened = true;
        tapeThreadStart(drive, u"msae mig out");
        started = true;
        firstBuffer(drive);
        for (;;) {
            msqFileQueueLock(ae->WriteTapeQueue, drive->CurQueueType);
            locked = true;
            bool stop = false;
            const uint32_t taken = lockedQueueMigrateOut(drive, stop);
            uint32_t left = 0;
            {
                // Packed objects stay queued until their buffer is written:
                // only the others are work for another pass.
                std::lock_guard l(ae->AccessQueueMutex);
                msqFileQueueActiveCountGet(ae->WriteTapeQueue, drive->CurQueueType, &left);
                // The subtraction is capped so that it cannot wrap. With 10 active entries and 4
                // packed, 6 are left for another pass; with 3 active and 4 packed the result is 0.
                left -= std::min<uint32_t>(left, uint32_t(ae->Packed.size()));
            }
            // A pass that took nothing ends the session even when entries are left; otherwise the
            // loop would go round over entries the scan does not yield.
            stop = stop || left == 0 || taken == 0;
            // With stop set, the tape thread has to end by itself after this flush, because the
            // wait behind the loop returns only on its Exit.
            __msaeBufferFlush(drive, stop);
            // Thrown with the queue still locked, so the handler returns the objects to it before
            // it unlocks.
            if (ae->PendingError.load()) THROW(msaeErrorPending);
            // Nothing behind the loop completes objects, so this call relies on the flush having
            // seen its buffers written.
            writeQueueObjectRemove(drive);
            msqFileQueueUnlock(ae->WriteQueue);
            locked = false;
            if (stop) break;
        }
        tapeThreadWait(drive);
        if (ae->PendingError.load()) THROW(msaeErrorPending);
        __msaeBuffersReset(drive);
        if (!shuttingDown()) {
            // Set before the attempt, so that a trailer that fails is not tried again by the
            // handler. On shutdown the trailer is left out and the session is just closed.
            trailer = true;
            __msaeSessionTrailerWrite(drive);
        }
        __msaeSessionClose(drive);
        ae->RunSemHandle.reset();
        ae->WriteQueue = nullptr;
    } CATCH {
        ms::errorPrint(u"__msaeMigrateOut in Thread %x caught 0x%x\n", pitThreadIdGet(), CATCH_CODE);
        if (ae->PendingError.load() == 0) ae->PendingError = CATCH_CODE;
        if (!ae->Packed.empty()) {
            // Packed is still filled when the error did not come out of lockedQueueMigrateOut, for
            // example a write error found after the flush. A throw from the rollback is logged and
            // dropped so that the session still gets closed.
            ms::errorPrint(u"__msaeMigrateOut calling __msaeQueueObjectsUpdateOnError\n");
            TRY {
                writeQueueObjectsRemove(drive, nullptr);
            } CATCH {
                ms::errorPrint(u"__msaeMigrateOut caught 0x%x calling __msaeQueueObjectsUpdateOnError\n", CATCH_CODE);
            } END
        }
        if (opened) {
            if (started) {
                if (threadState(drive).load() != _msDevThreadStateExit) {
                    // State first, then the release: the thread reads the state right after it
                    // gets the semaphore, and in the other order it could begin another pass.
                    msae::threadStateSet(drive, _msDevThreadStateStop);
                    ae->RunSemHandle->release();
                }
                tapeThreadWait(drive);
            }
            // Only after the objects are back in the queue and the tape thread has ended.
            if (locked) msqFileQueueUnlock(ae->WriteQueue);
            __msaeBuffersReset(drive);
            if (!trailer) {
                // The trailer is tried even after a failure, and an error from it is dropped: the
                // first error is the one to report, and the close must still run.
                TRY {
                    __msaeSessionTrailerWrite(drive);
                } CATCH {
                    ms::errorPrint(u"__msaeSessionTrailerWrite in __msaeMigrateOut caught 0x%x\n", CATCH_CODE);
                } END
            }
            __msaeSessionClose(drive);
        }
        ae->RunSemHandle.reset();
        ae->WriteQueue = nullptr;
        THROW_LAST;
    } END
}

// Writes a session holding one object that comes from no queue: a local msAFO whose callback
// supplies the dataset contents. There is no entry to roll back, so an error status from the
// object fails the whole session.
void __msaeISDataSetsBackup(_msDevHandle drive) {
    msae::reservedCheck(drive, u"Device was not reserved in _msaeINIRestore\n");
    _msaeDeviceState ae = drive->AE;
    _msMigrationHandle g = msGlobalGet();
    ae->WriteQueue = nullptr;
    ae->Packed.clear();
    __msaeBuffersReset(drive);
    ae->DataType = _msXferBuffDataTypeIS;
    ae->PendingError = 0;
    bool opened = false, started = false, trailer = false, counted = false;
    // Does nothing unless the claim was made and not yet given back, so both the normal path and
    // the handler can call it.
    const auto uncount = [&] {
        if (!counted) return;
        msMutexGuard guard(g);
        g->DatasetsProtect = FALSE;
        g->ProtectDevice = nullptr;
        --g->DatasetActions;
        counted = false;
    };
    TRY {
        __msaeSessionHeaderWrite(drive, u"ISDATASETS");
        opened = true;
        tapeThreadStart(drive, u"msae wr data sets");
        started = true;
        firstBuffer(drive);
        msAFO datasets{};
        datasets.ProcessFunc = __pmdrDatasetsProtectProcess;
        datasets.FileStamp.StartingTransferBuffer = kUnstarted;
        BackupData backup{&datasets, ae->TBuffSeqNo, ae->CurObjBlkNum, offsetIn(ae->CurFreeBuff)};
        // The tape operations that touch the media database finish first;
        // new ones wait until the datasets are on tape.
        for (;;) {
            {
                // Test and claim happen under one guard, so two drives cannot both find the count
                // at 0. The claim raises it from 0 to 1, which holds off another drive in this
                // same loop until uncount lowers it again.
                msMutexGuard guard(g);
                if (g->DatasetActions == 0) {
                    g->DatasetsProtect = TRUE;
                    g->ProtectDevice = drive;
                    ++g->DatasetActions;
                    counted = true;
                    break;
                }
            }
            // The guard is already gone here. Sleeping while holding it would keep the running
            // actions from lowering the count that this loop waits for.
            if (g->ShutDown.load()) THROW(msaeErrorStopped);
            pitDelay(kPollMs);
        }
        uint32_t status = 0;
        objectBackup(drive, backup, FALSE, status);
        msae::statusClear(drive);
        uncount();
        if (status) THROW(status);
        __msaeBufferFlush(drive, TRUE);
        tapeThreadWait(drive);
        if (ae->PendingError.load()) THROW(msaeErrorPending);
        __msaeBuffersReset(drive);
        trailer = true;
        __msaeSessionTrailerWrite(drive);
        __msaeSessionClose(drive);
        ae->RunSemHandle.reset();
    } CATCH {
        ms::errorPrint(u"__msaeISDataSetsBackup caught 0x%x\n", CATCH_CODE);
        uncount();
        if (ae->PendingError.load() == 0) ae->PendingError = CATCH_CODE;
        if (opened) {
            if (started && threadState(drive).load() != _msDevThreadStateExit) {
                msae::threadStateSet(drive, _msDevThreadStateStop);
                ae->RunSemHandle->release();
            }
            // The thread may still be using a buffer, so the reset below has to wait for its exit.
            if (started) tapeThreadWait(drive);
            __msaeBuffersReset(drive);
            if (!trailer) {
                TRY {
                    __msaeSessionTrailerWrite(drive);
                } CATCH {
                    ms::errorPrint(u"__msaeSessionTrailerWrite in __msaeISDataSetsBackup caught 0x%x\n", CATCH_CODE);
                } END
            }
            __msaeSessionClose(drive);
        }
        ae->RunSemHandle.reset();
        THROW_LAST;
    } END
}

// Sets the state and returns without waiting or releasing the semaphore. A thread that waits for a
// full buffer notices through its polling; one that is writing finishes that buffer and sees the
// state in its next pass.
void _msaeDeviceThreadStop(_msDevHandle drive) { msae::threadStateSet(drive, _msDevThreadStateStop); }

// Asks the drive to end its session after at most count more objects. A drive that is already
// switched, stopped or shut down, or whose reservation is about to change, keeps its state and its
// remaining count.
void _msaeDeviceSwitch(_msDevHandle drive, uint16_t count) {
    std::lock_guard l(drive->HandleAccess);
    if (drive->RunMode == _msDevRunModeSwitched || drive->RunMode == _msDevRunModeStopped ||
        drive->RunMode == _msDevRunModeShutDown || (drive->ResHandle && drive->ResHandle->ReservationChange.load()))
        return;
    drive->RunMode = _msDevRunModeSwitched;
    drive->StopItems = count;
}

// Sorts ascending by a 48-bit key: a 4-byte little-endian number and, below it, a 2-byte one. The
// pair 1 and 65535 gives 131071 and the pair 2 and 5 gives 131077, so the first sorts ahead.
int __msaeMigrateInKeyCompare(const void* a, const void* b) {
    const auto* x = static_cast<const uint8_t*>(a) + msqRAMRecordKeyOffset;
    const auto* y = static_cast<const uint8_t*>(b) + msqRAMRecordKeyOffset;
    const uint64_t kx = msfidGetLe(x, 4) << 16 | msfidGetLe(x + 4, 2);
    const uint64_t ky = msfidGetLe(y, 4) << 16 | msfidGetLe(y + 4, 2);
    return kx < ky ? -1 : kx > ky;
}

// Orders only records with the same catalog id, the larger signed number at offset 4 first: 9
// against 4 gives -1. Records with different ids give 0, so a result of 0 does not mean that they
// are the same object.
int __msaeMigrateOutKeyCompare(const void* a, const void* b) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    if (std::memcmp(x + msqRAMRecordKeyOffset, y + msqRAMRecordKeyOffset, sizeof(msCatalogIdStruct)) != 0) return 0;
    // Read as signed, so 0xFFFFFFFF counts as -1 and comes after 0.
    const int32_t tx = int32_t(msfidGetLe(x + 4, 4)), ty = int32_t(msfidGetLe(y + 4, 4));
    return tx > ty ? -1 : tx < ty;
}
