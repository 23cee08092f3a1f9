// The transfer buffers of a drive and their hand-over between the producer
// (or consumer) and the tape thread.
#include <algorithm>
#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/ms/ms_internal.h"

namespace {

constexpr uint32_t kMaxBufferBytes = 65536;
constexpr uint32_t kAppAreaSize = 12;
constexpr uint32_t kPollMs = 10;

_msaeDeviceState stateOf(_msDevHandle drive) { return drive->AE; }

uint32_t threadState(_msDevHandle drive) { return std::atomic_ref<uint32_t>(drive->ThreadState).load(); }

// The write side of a buffer taken for the producer: its data start after
// the header the storage device writes over the first bytes.
void prepare(_msaeDeviceState ae, _msXferBuffer b) {
    const uint32_t offset = ae->TransferBuffInfo.transferBufferDataOffset;
    b->TBBytesAvail = b->Size - std::min(offset, b->Size);
    b->XferBufPos = b->Buffer + std::min(offset, b->Size);
    NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
    c = NWSMSD_CONTROL_BLOCK{};
    c.transferBuffer = b->Buffer;
    c.transferBufferState = 1;
    c.finalTransferBuffer = 0;
    c.transferBufferSizeAllocated = b->Size;
    c.handle = ae->hSession;
    c.transferBufferSequence = ae->TBuffSeqNo;
    c.sessionDataType = smsSessionData;
    b->BlockNumber = 0xFFFFFFFF;
    b->TapeId = 0xFFFF;
    b->Reserved = 0xFFFF;
    b->Status = 0;
    b->SkippedBlocks = 0;
    b->Flag = _msXferBuffFlagNormal;
}

// The buffer handed over: its data size and the producer's block count.
void close(_msDevHandle drive, _msaeDeviceState ae, _msXferBuffer b) {
    NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
    c.transferBufferSizeData = ae->TransferBuffInfo.maxTransferBufferSize - b->TBBytesAvail;
    c.transferBufferState = 2;
    const uint32_t blockSize = drive->BlockSize ? drive->BlockSize : 1;
    ae->CurObjBlkNum += (c.transferBufferSizeAllocated + blockSize - 1) / blockSize;
}

// The next buffer for the producer after a hand-over; the time it waits
// for the tape thread to free one is the producer's wait.
void next(_msDevHandle drive, _msaeDeviceState ae) {
    ++ae->TBuffSeqNo;
    _msXferBuffer b = nullptr;
    {
        msae::TickSpan span(msae::ofKind(drive, &__msMigrationStruct::RTWaitTicsOn, &__msMigrationStruct::RTWaitTicsOff));
        b = __msaeBufferGet(drive, ae->FreeBuffList, TRUE, TRUE);
    }
    __msaeApplicationDataPut(drive, b);
    const uint32_t offset = ae->TransferBuffInfo.transferBufferDataOffset;
    b->TBBytesAvail = ae->TransferBuffInfo.maxTransferBufferSize - offset;
    b->ControlBlock->transferBufferState = 0;
    b->ControlBlock->transferBufferSequence = ae->TBuffSeqNo;
    b->ControlBlock->transferBufferDataOffset = offset;
    b->XferBufPos = b->Buffer + offset;
    ae->CurFreeBuff = b;
    msae::bufferCountsShow(drive);
}

}  // namespace

void msae::bufferCountsShow(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    const auto show = [&](CounterField on, CounterField off, msaeBufferList& list) {
        if (uint32_t* c = ofKind(drive, on, off)) std::atomic_ref<uint32_t>(*c).store(uint32_t(list.size()));
    };
    show(&__msMigrationStruct::FreeBuffsOn, &__msMigrationStruct::FreeBuffsOff, ae->FreeBuffList);
    show(&__msMigrationStruct::FullBuffsOn, &__msMigrationStruct::FullBuffsOff, ae->FullBuffList);
}

// ---- The synchronised list ---------------------------------------------------------------------

void msaeBufferList::pushBack(_msXferBuffer buffer) {
    {
        std::lock_guard l(m_);
        items_.push_back(buffer);
        count_.store(items_.size(), std::memory_order_release);
    }
    cv_.notify_all();
}

bool msaeBufferList::soonHas(uint32_t us) const {
    if (count_.load(std::memory_order_acquire)) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i) {
            if (count_.load(std::memory_order_acquire)) return true;
            __builtin_ia32_pause();
        }
    }
    return count_.load(std::memory_order_acquire) != 0;
}

void msaeBufferList::wake() {
    // Under the mutex: a waiter between its look at its reason and its
    // wait cannot miss the call.
    std::lock_guard l(m_);
    cv_.notify_all();
}

BOOLEAN msaeBufferList::remove(_msXferBuffer buffer) {
    std::lock_guard l(m_);
    auto it = std::find(items_.begin(), items_.end(), buffer);
    if (it == items_.end()) return FALSE;
    items_.erase(it);
    count_.store(items_.size(), std::memory_order_release);
    return TRUE;
}

// The count every change stores under the mutex: a look at it is the
// list as it stood at one moment, without taking the mutex from the other
// side's hand-over (the tape thread shows both counts for every buffer).
BOOLEAN msaeBufferList::empty() { return count_.load(std::memory_order_acquire) == 0; }

size_t msaeBufferList::size() { return count_.load(std::memory_order_acquire); }

std::vector<_msXferBuffer> msaeBufferList::takeAll() {
    std::lock_guard l(m_);
    std::vector<_msXferBuffer> out(items_.begin(), items_.end());
    items_.clear();
    count_.store(0, std::memory_order_release);
    return out;
}

// ---- The tape thread's state -----------------------------------------------------------------

void msae::threadStateSet(_msDevHandle drive, uint32_t state) {
    _msaeDeviceState ae = stateOf(drive);
    if (!ae) {
        std::atomic_ref<uint32_t>(drive->ThreadState).store(state);
        return;
    }
    // Stored and told under the mutex: a waiter between its check and its
    // wait cannot miss the change, and one that returns (and may end the
    // session) finds this thread done with the state.
    std::lock_guard l(ae->StateMutex);
    std::atomic_ref<uint32_t>(drive->ThreadState).store(state);
    ae->StateChanged.notify_all();
}

void msae::threadStateWait(_msDevHandle drive, uint32_t from, uint32_t ms) {
    _msaeDeviceState ae = stateOf(drive);
    std::unique_lock l(ae->StateMutex);
    ae->StateChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return threadState(drive) != from; });
}

// ---- Settings -----------------------------------------------------------------------------------

msaeSettings msaeSettingsRead() {
    msaeSettings s{};
    s.BufCount = std::max<uint32_t>(ms::regU32(u"BUFCOUNT", 5), 2);
    s.BlockSize = ms::regU32(u"BLOCKSIZE", 4096);
    s.BlksPerBuff = ms::regU32(u"BLKSPERBUFF", 16);
    // Positions inside a buffer are kept in 16 bits: a buffer never holds
    // more than 64 KiB, nor less than one block.
    if (s.BlockSize == 0 || s.BlockSize > kMaxBufferBytes) s.BlockSize = 4096;
    if (s.BlksPerBuff == 0 || uint64_t(s.BlksPerBuff) * s.BlockSize > kMaxBufferBytes)
        s.BlksPerBuff = kMaxBufferBytes / s.BlockSize;
    s.MaxWriteBlocks = ms::regU32(u"MAXWRITEBLOCKS", 0xFFFFFFFF);
    s.BackBuffers = static_cast<uint16_t>(ms::regU32(u"BACKBUFFERS", 10));
    s.BuffersToRead = ms::regU32(u"BUFFERSTOREAD", 100);
    return s;
}

// ---- The pool ----------------------------------------------------------------------------------

void _msaeDeviceInit(_msDevHandle drive) {
    auto ae = std::make_unique<_msaeDeviceStateStruct>();
    drive->AE = ae.get();
    TRY {
        __msaeBuffersCreate(drive);
    } CATCH {
        drive->AE = nullptr;
        THROW_LAST;
    } END
    ae.release();
}

void _msaeDeviceDeinit(_msDevHandle drive) {
    if (!drive->AE) return;
    __msaeBuffersDestroy(drive);
    delete drive->AE;
    drive->AE = nullptr;
}

void __msaeBuffersCreate(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    const msaeSettings s = msaeSettingsRead();
    ae->BufferSize = s.BlksPerBuff * s.BlockSize;
    ae->MaxWriteBlocks = s.MaxWriteBlocks;
    const uint32_t blockSize = drive->BlockSize ? drive->BlockSize : s.BlockSize;
    for (uint32_t i = 0; i < s.BufCount; ++i) {
        auto b = std::make_unique<_msXferBufferInfoStruct>();
        b->Size = ae->BufferSize;
        b->Data = std::make_unique<uint8_t[]>(b->Size);
        b->Buffer = b->Data.get();
        b->ControlBlock = &b->Control;
        ae->FreeBuffList.pushBack(b.get());
        ae->Pool.push_back(std::move(b));
        ae->BufferBlocks += ae->BufferSize / blockSize;
    }
}

void __msaeBuffersDestroy(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    ae->FreeBuffList.takeAll();
    ae->FullBuffList.takeAll();
    ae->StagingList.takeAll();
    ae->CurFreeBuff = ae->CurFullBuff = nullptr;
    ae->Pool.clear();
    ae->BufferBlocks = 0;
}

void __msaeBuffersReset(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    ae->CurFreeBuff = ae->CurFullBuff = nullptr;
    for (_msXferBuffer b : ae->StagingList.takeAll()) ae->FreeBuffList.pushBack(b);
    for (_msXferBuffer b : ae->FullBuffList.takeAll()) ae->FreeBuffList.pushBack(b);
}

_msXferBuffer __msaeBufferGet(_msDevHandle drive, msaeBufferList& list, BOOLEAN prepareIt, BOOLEAN checkPending) {
    _msaeDeviceState ae = stateOf(drive);
    if (checkPending) {
        std::lock_guard l(drive->HandleAccess);
        if (ae->PendingError.load()) THROW(msaeErrorPending);
    }
    // A buffer comes back when the tape thread has written or read one; a
    // thread that failed or ended gives none back, so the wait ends with
    // its error (or with the drive stopping) instead of hanging.
    // The packer's held completions go out before it sleeps.
    if (!list.soonHas(msae::kSoonUs) && &list == &ae->FreeBuffList) ae->Completions.reset();
    _msXferBuffer b = list.front(kPollMs, [&] {
        if (ae->PendingError.load()) return false;
        const uint32_t t = threadState(drive);
        return t != _msDevThreadStateExit && t != _msDevThreadStateNotRunning;
    });
    if (!b) {
        if (!list.empty()) b = list.front(kPollMs, [] { return false; });
        if (!b) THROW(ae->PendingError.load() ? msaeErrorPending : msaeErrorStopped);
    }
    if (prepareIt) prepare(ae, b);
    return b;
}

void __msaeBufferMove(msaeBufferList& from, _msXferBuffer buffer, msaeBufferList& to) {
    from.remove(buffer);
    to.pushBack(buffer);
}

BOOLEAN __msaeBufferListEmpty(msaeBufferList& list) { return list.empty(); }

void __msaeApplicationDataPut(_msDevHandle drive, _msXferBuffer buffer) {
    _msaeDeviceState ae = stateOf(drive);
    const NWSMSD_TRANSFER_BUF_INFO& t = ae->TransferBuffInfo;
    if (t.applicationAreaSize < kAppAreaSize || t.applicationAreaOffset > buffer->Size ||
        buffer->Size - t.applicationAreaOffset < kAppAreaSize) {
        ms::errorPrint(u"Not enough room in the appliation area of xfer buff.  Size = %u\n", t.applicationAreaSize);
        return;
    }
    uint8_t* p = buffer->Buffer + t.applicationAreaOffset;
    uint32_t room = kAppAreaSize;
    const uint16_t tape = drive->MediaInfo ? drive->MediaInfo->Public.Media.Id : 0xFFFF;
    uint8_t block[4], id[2];
    msfidPutLe(block, ae->CurObjBlkNum, 4);
    msfidPutLe(id, tape, 2);
    _msaeNextFieldPut(msfidAppBlockNumber, 4, block, &p, &room, nullptr);
    _msaeNextFieldPut(msfidAppTapeId, 2, id, &p, &room, nullptr);
}

void __msaeBufferSwitch(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    _msXferBuffer b = ae->CurFreeBuff;
    close(drive, ae, b);
    __msaeBufferMove(ae->FreeBuffList, b, ae->FullBuffList);
    ae->CurFreeBuff = nullptr;
    next(drive, ae);
}

void __msaeBufferFlush(_msDevHandle drive, BOOLEAN last) {
    _msaeDeviceState ae = stateOf(drive);
    _msXferBuffer b = ae->CurFreeBuff;
    uint32_t awaited = _msDevThreadStatePause;
    if (last) {
        b->ControlBlock->sessionDataType = smsSessionFinalData;
        b->ControlBlock->finalTransferBuffer = 1;
        b->Flag = _msXferBuffFlagLast;
        awaited = _msDevThreadStateExit;
    } else {
        b->Flag = _msXferBuffFlagPause;
    }
    close(drive, ae, b);
    if (threadState(drive) == _msDevThreadStatePause && ae->RunSemHandle) ae->RunSemHandle->release();
    __msaeBufferMove(ae->FreeBuffList, b, ae->FullBuffList);
    ae->CurFreeBuff = nullptr;
    for (;;) {
        const uint32_t t = threadState(drive);
        if (t == awaited || t == _msDevThreadStateExit) break;
        msae::threadStateWait(drive, t, kPollMs);
    }
    if (last || threadState(drive) == _msDevThreadStateExit) return;
    msae::threadStateSet(drive, _msDevThreadStateRun);
    next(drive, ae);
    if (ae->RunSemHandle) ae->RunSemHandle->release();
}

BOOLEAN __msaeDriveStopping(_msDevHandle drive, BOOLEAN switched) {
    uint32_t mode;
    {
        std::lock_guard l(drive->HandleAccess);
        mode = drive->RunMode;
    }
    if (mode == _msDevRunModeStopped || mode == _msDevRunModeShutDown) return TRUE;
    if (switched && mode == _msDevRunModeSwitched) return TRUE;
    if (drive->ResHandle && drive->ResHandle->ReservationChange.load()) return TRUE;
    if (drive->ParentJB && drive->ParentJB->ResHandle && drive->ParentJB->ResHandle->ReservationChange.load())
        return TRUE;
    return FALSE;
}

void _msaeCompletionWait(_msDevHandle drive, std::atomic<uint32_t>& status, uint32_t pending) {
    while (status.load() == pending) {
        if (__msaeDriveStopping(drive, FALSE)) {
            status.store(msaeErrorStopped);
            return;
        }
        pitDelay(kPollMs);
    }
}

// ---- The running status ---------------------------------------------------------------------------

void msae::statusShow(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    const uint64_t refreshed = msGlobalGet()->ScreenLastUpdate.load();
    if (!ae || refreshed <= ae->LastStatusUpdate) return;
    std::lock_guard l(drive->StatusLock);
    drive->UserStatusBuffer = drive->ProcessStatusBuffer;
    ae->LastStatusUpdate = refreshed;
}

void msae::statusClear(_msDevHandle drive) {
    _msaeDeviceState ae = stateOf(drive);
    std::lock_guard l(drive->StatusLock);
    drive->UserStatusBuffer = {};
    if (ae) ae->LastStatusUpdate = msGlobalGet()->ScreenLastUpdate.load();
}
