// The read engine's core: the read thread that fills transfer buffers from
// raw tape data and finds the transfer buffer in them, and the consumer
// that walks records and hands objects to their callbacks. Everything read
// from tape is outside input: every length and count is checked against
// the buffer it lies in before it is used.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"

namespace {

constexpr uint32_t kPollMs = 10;
// A data section's opening: FID, A5 5A, then FID 0x01 with a 32-bit length.
constexpr uint32_t kSectionOpening = 12;
// A data section's close (C0 0D 0x 00).
constexpr uint32_t kSectionClose = 4;

std::atomic_ref<uint32_t> threadState(_msDevHandle drive) { return std::atomic_ref<uint32_t>(drive->ThreadState); }

bool begins(const uint8_t* p, uint32_t length, std::initializer_list<uint8_t> bytes) {
    return length >= bytes.size() && std::equal(bytes.begin(), bytes.end(), p);
}

// The header section of a transfer buffer at the start of `b`, with
// `bytes` of it read: the control block filled, or Status set when its
// values do not fit.
void headerRead(_msDevHandle drive, _msXferBuffer b, uint32_t bytes) {
    uint8_t length[2] = {}, sequence[4] = {}, final[1] = {}, unused[4] = {}, size[4] = {}, sector[4] = {};
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidLength, length, 2, 0},          {msfidTransferSequence, sequence, 4, 0},
        {msfidFinalBuffer, final, 1, 0},      {msfidUnusedBytes, unused, 4, 0},
        {msfidTransferBufferSize, size, 4, 0}, {msfidSessionSectorAlt, sector, 4, 0},
        {msfidTableEnd, nullptr, 0, 0},
    };
    const uint8_t* p = b->Buffer;
    uint32_t left = std::min(bytes, b->Size);
    const uint32_t rc = _msfidFieldsGet(msfidTransferBuffer, table, &p, &left);
    const uint32_t total = uint32_t(msfidGetLe(size, 4));
    const uint32_t free = uint32_t(msfidGetLe(unused, 4));
    const uint32_t offset = uint32_t(msfidGetLe(length, 2)) + 10;
    const uint32_t blockSize = msae::readBlockSize(drive);
    NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
    if (rc != 0) ms::errorPrint(u"_msfidFieldsGet returned 0x%x\n in __msaeReadErrorRecover", rc);
    // The sizes come from tape: a buffer that would not fit ours, or whose
    // data would start past their end, is a read error of that buffer.
    if (rc != 0 || !table[0].found || !table[4].found || total == 0 || total > b->Size || total % blockSize != 0 ||
        free > total || offset > total - free) {
        b->Status = msae::ioError(drive);
        c.transferBufferSizeAllocated = std::min(b->Size, (total && total <= b->Size && total % blockSize == 0)
                                                              ? total
                                                              : b->Size);
        c.transferBufferSizeData = 0;
        c.transferBufferDataOffset = 0;
        return;
    }
    c.transferBufferState = smsTransferDone;
    c.transferBufferSizeAllocated = total;
    c.transferBufferSizeData = total - free;
    c.transferBufferDataOffset = offset;
    c.transferBufferSequence = uint32_t(msfidGetLe(sequence, 4));
    c.sessionDataType = final[0] ? smsSessionFinalData : smsSessionData;
    c.completionStatus = 0;
    __msaeApplicationDataGet(drive, b);
}

// A session header block: its description decides the data type of the
// buffers that follow.
void sessionType(_msDevHandle drive, const uint8_t* block, uint32_t length) {
    uint8_t description[80] = {};
    NWSM_GET_FIELDS_TABLE table[] = {{msfidDescription, description, sizeof description, 0},
                                     {msfidTableEnd, nullptr, 0, 0}};
    const uint8_t* p = block;
    uint32_t left = length;
    if (uint32_t rc = _msfidFieldsGet(msfidSessionHeader, table, &p, &left)) {
        ms::errorPrint(u"_msfidFieldsGet returned 0x%x\n in __msaeBufferParse", rc);
        THROW(msaeErrorFieldPut);
    }
    static const char16_t kCache[] = u"CACHEFILES";
    bool cache = true;
    for (size_t i = 0; i + 1 < std::size(kCache); ++i) {
        char16_t c = char16_t(msfidGetLe(description + 2 * i, 2));
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        if (c != kCache[i]) cache = false;
    }
    drive->AE->DataType = cache ? _msXferBuffDataTypeCache : _msXferBuffDataTypeIS;
}

void statusWithAlert(_msDevHandle drive, uint32_t code, uint32_t line) {
    gseaAttachNumber(KRgseaTapeId, msae::tapeId(drive));
    if (drive->ParentJB)
        gseaAttachText(KRgseaJukeBoxName,
                       ms::fieldText(drive->ParentJB->Public.Name, std::size(drive->ParentJB->Public.Name)));
    gseaAttachText(KRgseaDriveName, ms::fieldText(drive->Public.Name, std::size(drive->Public.Name)));
    ms::statusRaise(code, line, u"ms\\ae\\msaerd", true);
}

// The buffer goes to the consumer.
}  // namespace

void msae::bufferQueueRead(_msDevHandle drive, _msXferBuffer b) {
    _msaeDeviceState ae = drive->AE;
    const NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
    if (b->Status == 0) {
        b->XferBufPos = b->Buffer + c.transferBufferDataOffset;
        b->TBBytesAvail = c.transferBufferSizeData - c.transferBufferDataOffset;
    } else {
        b->XferBufPos = b->Buffer;
        b->TBBytesAvail = 0;
    }
    b->DataType = ae->DataType;
    b->SkippedBlocks += ae->SkipCarry;
    ae->SkipCarry = 0;
    if (ae->ReadErrorStart != 0xFFFFFFFF && b->Status == 0) ae->ReadErrorEnd = b->TapeBlock;
    __msaeBufferMove(ae->FreeBuffList, b, ae->FullBuffList);
}

namespace {

// The blocks after the transfer buffer's first `have` bytes, read behind
// them; a raw read that went past its end steps the tape back.
uint32_t bufferComplete(_msDevHandle drive, _msXferBuffer b, uint32_t have) {
    _msaeDeviceState ae = drive->AE;
    const uint32_t size = b->ControlBlock->transferBufferSizeAllocated;
    const uint32_t blockSize = msae::readBlockSize(drive);
    if (have < size) {
        NWSMSD_CONTROL_BLOCK c{};
        const uint32_t rc = __msaeBufferReadOne(drive, &c, b->Buffer + have, size - have);
        ae->BlockNumber += c.transferBufferSizeData / blockSize;
        if (rc != 0) {
            ms::errorPrint(u"NWSMDReadRawData returned 0x%x in __msaeTransferBufferResync\n", rc);
            return rc;
        }
    } else if (have > size) {
        const uint32_t back = (have - size) / blockSize;
        NWSMSD_MEDIA_POSITION pos{ae->BlockNumber.load() - back, 0};
        uint32_t status = 0;
        const uint32_t rc = NWSMSDMediaPosition(msae::connection(), drive->hMedia, &pos, smsPositionSeek, &status);
        if (rc != 0) return rc;
        ae->BlockNumber -= back;
    }
    return 0;
}

// One pass of the read thread: a raw buffer read and, when it holds a
// transfer buffer, queued. FALSE when the reader is to pause.
bool readOne(_msDevHandle drive, _msXferBuffer b) {
    _msaeDeviceState ae = drive->AE;
    const uint32_t blockSize = msae::readBlockSize(drive);
    b->Status = 0;
    b->SkippedBlocks = 0;
    const uint32_t start = ae->BlockNumber.load();
    const uint32_t rc = __msaeBufferReadOne(drive, b->ControlBlock, b->Buffer, b->Size);
    const uint32_t bytes = std::min(b->ControlBlock->transferBufferSizeData, b->Size);
    const uint32_t blocks = bytes / blockSize;
    if (rc == smsResultEndOfMedium || rc == 0xFFFCFFDD) {
        ae->BlockNumber += blocks;
        b->Status = msErrorEndOfMedium;
        b->TapeBlock = ae->BlockNumber.load();
        msae::bufferQueueRead(drive, b);
        return false;
    }
    if (rc == smsResultSetMark) {
        ae->BlockNumber += blocks + 1;
        ae->SkipCarry += blocks + 1;
        return true;
    }
    if (rc != 0 && rc != smsResultFileMark) {
        uint32_t code = msae::mapQuiet(rc, FALSE, drive);
        if (code == msErrorSDI) code = msErrorIoTapeId;
        statusWithAlert(drive, code, __LINE__);
        if (ae->ReadErrorStart == 0xFFFFFFFF) {
            ae->ReadErrorStart = start;
        }
        ae->ReadErrorEnd = 0xFFFFFFFF;
        ae->BlockNumber += blocks;
        b->Status = code;
        b->TapeBlock = start;
        msae::bufferQueueRead(drive, b);
        return false;
    }
    drive->DataTransfered += bytes / 1024;
    const int32_t at = __msaeBufferParse(drive, b, bytes);
    if (rc == smsResultFileMark) {
        ae->BlockNumber += blocks + 1;
        // A mark behind session blocks only (header, trailer, label) ends a
        // session; a mark inside a transfer buffer is a hole in the data.
        if (at < 0) {
            ae->SkipCarry += b->SkippedBlocks + 1;
            return true;
        }
        b->Status = smsResultFileMark;
        b->TapeBlock = start + uint32_t(at);
        statusWithAlert(drive, msErrorFileMark, __LINE__);
        msae::bufferQueueRead(drive, b);
        return false;
    }
    ae->BlockNumber += blocks;
    if (at < 0) {
        ae->SkipCarry += b->SkippedBlocks;
        return true;
    }
    b->TapeBlock = start + uint32_t(at);
    if (b->Status == 0) {
        const uint32_t fill = bufferComplete(drive, b, bytes - uint32_t(at) * blockSize);
        if (fill == smsResultFileMark) {
            ae->BlockNumber += 1;
            b->Status = fill;
            statusWithAlert(drive, msErrorFileMark, __LINE__);
        } else if (fill != 0) {
            b->Status = fill == smsResultEndOfMedium ? msErrorEndOfMedium : msae::ioError(drive);
        }
    }
    msae::bufferQueueRead(drive, b);
    return b->Status == 0;
}

}  // namespace

// ---- Raw reads and parsing ---------------------------------------------------------------------------

uint32_t __msaeBufferReadOne(_msDevHandle drive, NWSMSD_CONTROL_BLOCK* c, uint8_t* into, uint32_t size) {
    *c = NWSMSD_CONTROL_BLOCK{};
    c->transferBuffer = into;
    c->transferBufferState = 2;
    c->handle = drive->hMedia;
    c->transferBufferSequence = 0xFFFFFFFF;
    c->sessionDataType = smsSessionData;
    c->transferBufferSizeAllocated = size;
    uint32_t rc = NWSMSDReadRawData(msae::connection(), c);
    if (rc == 0) rc = c->completionStatus;
    // Never more than was asked, whatever the device says.
    c->transferBufferSizeData = std::min(c->transferBufferSizeData, size);
    msae::counterAdd(msGlobalGet()->KBReadCounter, size / 1024);
    msae::headUsageCount(drive);
    return rc;
}

int32_t __msaeBufferParse(_msDevHandle drive, _msXferBuffer b, uint32_t bytes) {
    const uint32_t blockSize = msae::readBlockSize(drive);
    bytes = std::min(bytes, b->Size);
    for (uint32_t k = 0; uint64_t(k + 1) * blockSize <= bytes; ++k) {
        uint8_t* p = b->Buffer + size_t(k) * blockSize;
        const uint32_t rest = bytes - k * blockSize;
        if (begins(p, rest, {0x05, 0x02, 0xA5, 0x5A})) {
            // The header lies inside the raw data: it is moved to the start
            // and the rest of the transfer buffer is read behind it.
            if (k > 0) std::memmove(b->Buffer, p, rest);
            headerRead(drive, b, rest);
            return int32_t(k);
        }
        if (begins(p, rest, {0x80, 0x80, 0x04})) sessionType(drive, p, blockSize);
        ++b->SkippedBlocks;
    }
    return -1;
}

void __msaeApplicationDataGet(_msDevHandle drive, _msXferBuffer b) {
    uint8_t block[4] = {0xFF, 0xFF, 0xFF, 0xFF}, tape[2] = {0xFF, 0xFF};
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidAppBlockNumber, block, 4, 0}, {msfidAppTapeId, tape, 2, 0}, {msfidTableEnd, nullptr, 0, 0}};
    const uint8_t* p = b->Buffer;
    // The walk ends at the section's close, a field the codec reads only
    // with a byte behind it: bounded by the data offset, where the close
    // ends, it would fail on every buffer. The transfer buffer bounds it.
    uint32_t left = std::min(b->ControlBlock->transferBufferSizeAllocated, b->Size);
    if (uint32_t rc = _msfidFieldsGet(msfidTransferBuffer, table, &p, &left))
        ms::errorPrint(u"_msfidFieldsGet returned 0x%x in __msaeApplicationDataGet\n", rc);
    if (!table[0].found || !table[1].found) {
        ms::errorPrint(u"******* THE APPLICATION INFO WASN'T FOUND IN THE TRANSFER BUFFER ****\n");
        ms::errorPrint(u"You need to upgrade your TSDI_ and DUREDER\n");
    }
    b->BlockNumber = uint32_t(msfidGetLe(block, 4));
    b->TapeId = uint16_t(msfidGetLe(tape, 2));
    (void)drive;
}

// ---- The read thread -----------------------------------------------------------------------------

void _msaeDataRead(void* argument) {
    auto* drive = static_cast<_msDevHandle>(argument);
    _msaeDeviceState ae = drive->AE;
    TRY {
        if (drive->Status != _msDevStatusReserved) {
            ms::errorPrint(u"Device was not reserved in _msaeDataRead\n");
            if (drive->ParentJB)
                gseaAttachText(KRgseaJukeBoxName,
                               ms::fieldText(drive->ParentJB->Public.Name, std::size(drive->ParentJB->Public.Name)));
            gseaAttachText(KRgseaDriveName, ms::fieldText(drive->Public.Name, std::size(drive->Public.Name)));
            THROW(msErrorDeviceNotReserved);
        }
        bool first = true;
        for (;;) {
            uint32_t state = threadState(drive).load();
            if (state == _msDevThreadStatePause) {
                // Signalled when the consumer lets the reader go on.
                (void)ae->RunSemHandle->try_acquire_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            std::unique_lock lock(ae->ReadLock);
            state = threadState(drive).load();
            if (state == _msDevThreadStateStop || state == _msDevThreadStateExit) break;
            if (state != _msDevThreadStateRun) continue;
            if (first) drive->StartTime = int32_t(::time(nullptr));
            first = false;
            // A pause or stop asked while no buffer is free is seen at once:
            // the consumer holding them waits for this thread to let go.
            // The consumer gives a buffer back every few microseconds when
            // it keeps up: looked for first, the buffer spares the consumer
            // the wake-up of a sleeping reader.
            (void)ae->FreeBuffList.soonHas(msae::kSoonUs);
            _msXferBuffer b = ae->FreeBuffList.front(
                kPollMs, [&] { return threadState(drive).load() == _msDevThreadStateRun; });
            if (!b) continue;
            ae->CurFreeBuff = b;
            const bool goOn = readOne(drive, b);
            ae->CurFreeBuff = nullptr;
            if (!goOn) {
                uint32_t expected = _msDevThreadStateRun;
                threadState(drive).compare_exchange_strong(expected, _msDevThreadStatePause);
            }
        }
        // The semaphore first: once Exit is seen, the session may drop it.
        ae->RunSemHandle->release();
        msae::threadStateSet(drive, _msDevThreadStateExit);
    } CATCH {
        ms::errorPrint(u"_msaeDataRead in thread %x caught 0x%x\n", pitThreadIdGet(), CATCH_CODE);
        {
            uint32_t expected = 0;
            ae->PendingError.compare_exchange_strong(expected, CATCH_CODE);
        }
        statusWithAlert(drive, msErrorIoTapeId, __LINE__);
        // The semaphore first: once Exit is seen, the session may drop it.
        ae->RunSemHandle->release();
        msae::threadStateSet(drive, _msDevThreadStateExit);
    } END
}

void _msaeISDataSetsRecovery(_msDevHandle drive) {
    msae::reservedCheck(drive, u"Device was not reserved in _msaeISDataSetsRecovery\n");
    msae::TickSpan span(msGlobalGet()->ReadSetupTicks);
    _msaeDeviceState ae = drive->AE;
    __msaeBuffersReset(drive);
    ae->RunSemHandle = std::make_unique<std::counting_semaphore<(1 << 20)>>(1);
    ae->ReadErrorStart = 0xFFFFFFFF;
    ae->ReadErrorEnd = 0;
    ae->SkipCarry = 0;
    ae->RecBody = nullptr;
    threadState(drive).store(_msDevThreadStateNotRunning);
}

void __msaeReadStart(_msDevHandle drive, const char16_t* name) {
    msae::TickSpan span(msGlobalGet()->ReadSetupTicks);
    drive->AE->ReaderName = name;
    threadState(drive).store(_msDevThreadStateRun);
    pitThreadBegin(_msaeDataRead, 16384, drive, name);
}

void __msaeReadStop(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    if (ae->RunSemHandle) {
        const uint32_t s = threadState(drive).load();
        if (s != _msDevThreadStateExit && s != _msDevThreadStateNotRunning) {
            threadState(drive).store(_msDevThreadStateStop);
            ae->RunSemHandle->release();
            ae->FreeBuffList.wake();
            for (uint32_t t; (t = threadState(drive).load()) != _msDevThreadStateExit;)
                msae::threadStateWait(drive, t, kPollMs);
        }
        ae->RunSemHandle.reset();
    }
    __msaeBuffersReset(drive);
    ae->RecBody = nullptr;
}

void msae::readerPause(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    const uint32_t s = threadState(drive).load();
    if (s == _msDevThreadStateExit || s == _msDevThreadStateNotRunning) return;
    threadState(drive).store(_msDevThreadStatePause);
    // A reader waiting for a free buffer holds the read lock: it sees the
    // pause at once, not at the end of its wait's step.
    ae->FreeBuffList.wake();
    std::lock_guard wait(ae->ReadLock);
}

void msae::readerResume(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    const uint32_t s = threadState(drive).load();
    if (s == _msDevThreadStateExit || s == _msDevThreadStateNotRunning) {
        __msaeReadStart(drive, ae->ReaderName);
        return;
    }
    threadState(drive).store(_msDevThreadStateRun);
    if (ae->RunSemHandle) ae->RunSemHandle->release();
}

// ---- The consumer --------------------------------------------------------------------------------

void msae::bufferRelease(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    if (!ae->CurFullBuff) return;
    __msaeBufferMove(ae->FullBuffList, ae->CurFullBuff, ae->FreeBuffList);
    ae->CurFullBuff = nullptr;
    ae->RecBody = nullptr;
}

_msXferBuffer __msaeBufferNextGet(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    msae::TickSpan span(msGlobalGet()->ReadNextBuffTicks);
    msae::bufferRelease(drive);
    for (;;) {
        // The reader is usually a few microseconds from its next buffer.
        (void)ae->FullBuffList.soonHas(msae::kSoonUs);
        _msXferBuffer b = ae->FullBuffList.front(kPollMs, [&] {
            const uint32_t s = threadState(drive).load();
            return s != _msDevThreadStateExit && s != _msDevThreadStateNotRunning && ae->PendingError.load() == 0;
        });
        if (!b) {
            if (!ae->FullBuffList.empty()) continue;
            THROW(ae->PendingError.load() ? ae->PendingError.load() : msaeErrorStopped);
        }
        ae->CurFullBuff = b;
        drive->AE->CurObjBlkNum = b->TapeBlock;
        if (b->Status != 0) {
            // The reader paused itself on it; what follows is not read
            // until a seek lets it go on or the read stops.
            const uint32_t status = b->Status;
            if (status == msErrorEndOfMedium) THROW(msErrorEndOfMedium);
            if (status == smsResultFileMark) THROW(msErrorFileMark);
            THROW(status);
        }
        const bool wanted = ae->WantedType == 0xFFFFFFFF || b->DataType == ae->WantedType;
        if (b->TBBytesAvail == 0 || !wanted) {
            msae::bufferRelease(drive);
            continue;
        }
        return b;
    }
}

void __msaeRecordGet(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    _msXferBuffer b = ae->CurFullBuff;
    uint8_t* p = b->XferBufPos;
    uint32_t left = b->TBBytesAvail;
    NWSM_RECORD_HEADER_INFO h{};
    uint32_t rc = _msfidRecordInfoGet(&p, &left, &h);
    // The record lies whole in its buffer; a size past the buffer's data is
    // as bad as a broken header.
    if (rc == 0 && h.recordSize > left) rc = msfidResultOverrun;
    if (rc != 0) {
        ms::errorPrint(u"_msfidRecordInfoGet returned 0x%x in __msaeRecordGet\n", rc);
        gseaAttachNumber(KRgseaSMSError, rc);
        gseaAttachNumber(KRgseaTapeId, msae::tapeId(drive));
        THROW(msae::ioError(drive));
    }
    ae->RecHeader = h;
    ae->RecXferBuff = uint16_t(b->ControlBlock->transferBufferSequence);
    ae->RecOffset = uint16_t(b->XferBufPos - b->Buffer);
    b->XferBufPos = p;
    b->TBBytesAvail = left;
    ae->RecBody = p;
}

void msae::recordEnd(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    _msXferBuffer b = ae->CurFullBuff;
    if (!ae->RecBody || !b) return;
    const uint8_t* end = ae->RecBody + ae->RecHeader.recordSize;
    if (end > b->XferBufPos) {
        const uint32_t step = std::min<uint32_t>(uint32_t(end - b->XferBufPos), b->TBBytesAvail);
        b->XferBufPos += step;
        b->TBBytesAvail -= step;
    }
    ae->RecBody = nullptr;
}

void msae::nextHeader(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    if (!ae->CurFullBuff || ae->CurFullBuff->TBBytesAvail == 0) __msaeBufferNextGet(drive);
    __msaeRecordGet(drive);
}

void __msaeRecordSkip(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    do {
        msae::recordEnd(drive);
        msae::nextHeader(drive);
    } while (ae->RecHeader.isSubRecord);
}

uint32_t __msaeCatalogDataSizeGet(const uint8_t* section, uint32_t recordSize) {
    SMDF_FIELD_DATA f{};
    if (recordSize < kSectionOpening || _msfidFieldGetNext(section, recordSize, &f) != 0 || f.dataSize != 2) {
        ms::errorPrint(u"No offset to end found in the buffer in __msaeCatalogDataSizeGet\n");
        return 0;
    }
    const uint32_t first = f.bytesTransfered;
    if (uint32_t rc = _msfidFieldGetNext(section + first, recordSize - first, &f)) {
        ms::errorPrint(u"_msfidFieldGetNext returned 0x%x in __msaeCatalogDataSizeGet\n", rc);
        return 0;
    }
    if (f.fid != msfidLength || f.dataSize != 4 || first + f.bytesTransfered != kSectionOpening) {
        ms::errorPrint(u"No offset to end found in the buffer in __msaeCatalogDataSizeGet\n");
        return 0;
    }
    const uint32_t length = uint32_t(msfidGetLe(f.data, 4));
    if (uint64_t(length) + kSectionOpening + kSectionClose > recordSize) {
        ms::errorPrint(u"Record Size to small in __msaeCatalogDataSizeGet RecSize = %lu OTE = %lu\n", recordSize,
                       length);
        THROW(msaeErrorRecordSize);
    }
    return length;
}

namespace {

// The data section at the start of the current record's body: its FID,
// or 0 when the body holds none.
uint32_t sectionAt(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    _msXferBuffer b = ae->CurFullBuff;
    if (!b || !ae->RecBody) return 0;
    SMDF_FIELD_DATA f{};
    const uint32_t room = std::min(ae->RecHeader.recordSize, b->TBBytesAvail);
    if (room < kSectionOpening || _msfidFieldGetNext(b->XferBufPos, room, &f) != 0) return 0;
    return f.fid == msfidDataSection || f.fid == msfidDataContinued ? f.fid : 0;
}

// The requester's callback, its time counted apart from the engine's.
void timedCall(msaeSectionFunc call, void* context, msObjectData* d, uint32_t* status, uint32_t* action) {
    msae::TickSpan span(msGlobalGet()->ReadProcessFuncTicks);
    call(context, d, status, action);
}

}  // namespace

uint32_t __msaeObjectWalk(_msDevHandle drive, msObjectData* d, uint32_t* status, msaeSectionFunc call,
                          void* context) {
    _msaeDeviceState ae = drive->AE;
    uint32_t action = msObjActionComplete;
    while (sectionAt(drive)) {
        _msXferBuffer b = ae->CurFullBuff;
        const uint32_t length = __msaeCatalogDataSizeGet(b->XferBufPos, ae->RecHeader.recordSize);
        d->Buffer = b->XferBufPos + kSectionOpening;
        d->BytesAvail = length;
        d->BytesUsed = 0;
        action = msObjActionComplete;
        timedCall(call, context, d, status, &action);
        if (*status != 0) return action;
        if (action != msObjActionMoreData && action != msObjActionNewObject) return action;
        const bool more = action == msObjActionMoreData;
        TRY {
            // More data: the continuation; a new object: the requester
            // takes the next record as more of its own.
            if (more) {
                msae::recordEnd(drive);
                msae::nextHeader(drive);
            } else {
                __msaeRecordSkip(drive);
            }
        } CATCH {
            // The end of the recorded data ends the object's data too.
            *status = CATCH_CODE == msErrorEndOfMedium ? msaeErrorDataEnded : CATCH_CODE;
        } END
        if (*status == msaeErrorDataEnded) {
            d->Buffer = nullptr;
            d->BytesAvail = 0;
            d->BytesUsed = 0;
            timedCall(call, context, d, status, &action);
            return action;
        }
        if (*status == 0 && (more ? ae->RecHeader.isSubRecord != 0 : true) && sectionAt(drive)) continue;
        // The object's data ended (or its next buffer failed): told once more.
        const bool nextRecord = *status == 0 && !ae->RecHeader.isSubRecord;
        if (*status == 0) *status = msaeErrorDataEnded;
        if (nextRecord) action = msObjActionNewObject;
        d->Buffer = nullptr;
        d->BytesAvail = 0;
        d->BytesUsed = 0;
        timedCall(call, context, d, status, &action);
        // The position is at the next record's body: nothing to skip.
        return nextRecord ? msObjActionNewObject : action;
    }
    return action;
}

namespace {

struct QueuedObject {
    _msDevHandle Drive;
    msAFO* Object;
};

void queuedSection(void* context, msObjectData* d, uint32_t* status, uint32_t* action) {
    auto* q = static_cast<QueuedObject*>(context);
    msAFO* obj = q->Object;
    TRY {
        obj->ProcessFunc(obj, d, status, action, &q->Drive->ProcessStatusBuffer);
    } CATCH {
        *status = CATCH_CODE;
        ms::errorPrint(u"__msaeObjectReadData caught error %x for object with catid 0x%x/0x%x\n", *status,
                       obj->CatalogId.CatalogNumber, obj->CatalogId.RecordNumber);
    } END
    msae::statusShow(q->Drive);
}

}  // namespace

uint32_t __msaeObjectReadData(_msDevHandle drive, msObjectData* d, msAFO* obj, uint32_t* status) {
    _msaeDeviceState ae = drive->AE;
    *d = msObjectData{};
    d->Buffer = ae->CurFullBuff->XferBufPos;
    d->BytesAvail = ae->CurFullBuff->TBBytesAvail;
    d->DataType = drive->MediaInfo ? drive->MediaInfo->Public.Media.DataType : msMediaDataTypeUnknown;
    d->Recovered = drive->MediaInfo ? drive->MediaInfo->Public.Media.LSRecovered : FALSE;
    d->FileStamp = obj->FileStamp;
    d->BlockSize = drive->BlockSize;
    QueuedObject q{drive, obj};
    // The callback's running status goes with the object, however the
    // walk ends (an error passes on through it).
    struct StatusClear {
        _msDevHandle drive;
        ~StatusClear() { drive->ProcessStatusBuffer = {}; }
    } clear{drive};
    return __msaeObjectWalk(drive, d, status, queuedSection, &q);
}

uint32_t msae::connection() { return msGlobalGet()->hSDIConnection; }
