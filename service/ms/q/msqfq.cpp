// File queues: the requests of one queue type for one tape. Memory holds a
// compact index (a RAM record with the caller's key per request); the full
// request and its argument block go to the tape queue's virtual temp file.
// An engine locks a sorted snapshot of the first index buffer, walks it,
// removes what it processed and unlocks, which compacts the index.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"

namespace {

using Buffer = __msqFileQueueInfoStruct;

constexpr uint32_t kFirstBufferSize = 32768;
constexpr uint32_t kAlertBuffers = 100;
constexpr uint32_t kOffsetMask = 0x3FFFFFFF;
// Keeps a buffer's size, multiplier x 32 KiB, well inside 32 bits.
constexpr uint32_t kMultiplierMax = 4096;
constexpr uint32_t kRequestSize = sizeof(msAFO);
// Where a RAM record keeps the stored request's data size.
constexpr uint32_t kRamDataSize = 8;

uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void u32Set(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint16_t u16At(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t countOf(const Buffer* b) { return b->ListBytesUsed / b->ElementSize; }
uint8_t* recordAt(Buffer* b, uint32_t local) { return b->List.get() + size_t(local) * b->ElementSize; }
bool removed(const uint8_t* r) { return (u32At(r) & msqRecordRemoved) != 0; }
bool deleted(const uint8_t* r) { return (u32At(r) & msqRecordDeleted) != 0; }

void dec(uint32_t& counter, uint32_t by = 1) { counter -= std::min(counter, by); }

void requireFileQueue(msqElementQueueHandle q) {
    if (q && q->EltType == _msqEltQueueTypeFileQueue && !q->Buffers.empty()) return;
    pitBreakpoint(pitBreakpointStackTrace);
    THROW(msqErrorNoElementQueue);
}

msqElementQueueHandle findFileQueue(msqTapeQueueHandle tq, uint32_t type) {
    for (auto& q : tq->ListOfElements->Queues)
        if (q->Type == type && q->EltType == _msqEltQueueTypeFileQueue) return q.get();
    return nullptr;
}

Buffer* first(msqElementQueueHandle q) { return q->Buffers.front().get(); }

struct Place {
    Buffer* buffer;
    uint32_t local;
};
// The buffer and place of an element numbered across the buffers.
Place locate(msqElementQueueHandle q, int32_t index) {
    if (index >= 0) {
        uint32_t i = uint32_t(index);
        for (auto& b : q->Buffers) {
            const uint32_t n = countOf(b.get());
            if (i < n) return {b.get(), i};
            i -= n;
        }
    }
    THROW(msqErrorIndexBeyondEnd);
}

uint32_t elementsOf(msqElementQueueHandle q) {
    uint32_t n = 0;
    for (auto& b : q->Buffers) n += countOf(b.get());
    return n;
}

std::unique_ptr<Buffer> bufferMake(uint16_t keySize, msqRAMRecordSortFunc sort, uint32_t size) {
    auto b = std::make_unique<Buffer>();
    b->KeySize = keySize;
    b->ElementSize = uint16_t(keySize + msqRAMRecordOverhead);
    b->SortFunc = sort;
    b->List = std::make_unique<uint8_t[]>(size);
    b->ListSize = size;
    return b;
}

__msqVirtFileStruct* fileOf(msqTapeQueueHandle tq, msqElementQueueHandle q, bool create) {
    auto& f = q->OpType == __msqRWOpTypeWrite ? tq->WriteOpsFile : tq->ReadOpsFile;
    if (!f && create) f.reset(msqVirtFileCreate());
    if (!f) THROW(msqErrorNoElementQueue);
    return f.get();
}

// The request of a RAM record (both locks held).
msAFO requestOf(msqTapeQueueHandle tq, msqElementQueueHandle q, const uint8_t* r) {
    msAFO request;
    std::memcpy(static_cast<void*>(&request),
                msqVirtFileRead(fileOf(tq, q, false), u32At(r) & kOffsetMask) + msqDiskRecordHeader, kRequestSize);
    return request;
}

// Whether the media set's current active or offsite tape cannot take
// writes now: none chosen, in no library, or its library paused.
bool currentTapeAway(_msMigrationHandle g) {
    if (!g->MediaSetList) return false;
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    if (!set) return false;
    for (uint16_t tape : {set->CurActive, set->CurOffsite}) {
        if (tape == msTapeIdNone) return true;
        _msJBHandle j = mssOLMJukeBoxFind(g, tape);
        if (!j || j->Public.Paused) return true;
    }
    return false;
}

// A run of removed elements at the head of the locked snapshot leaves the
// counts and the lock; the deleted among them were uncounted already.
void lockHeadDrop(msqElementQueueHandle q, Buffer* b, uint32_t run, uint32_t deletedCount) {
    dec(q->TotalElements, run - deletedCount);
    dec(b->Elements, run);
    dec(b->LockedElements, run);
    b->FirstLockedElement += run;
}

// The run of removed elements of a buffer from `from` (at most `cap`),
// and how many of them were already uncounted (deleted).
uint32_t removedRun(Buffer* b, uint32_t from, uint32_t cap, uint32_t& deletedCount) {
    uint32_t n = 0;
    deletedCount = 0;
    while (n < cap && removed(recordAt(b, from + n))) {
        if (deleted(recordAt(b, from + n))) ++deletedCount;
        ++n;
    }
    return n;
}

// Removed elements not yet uncounted can be no more than the queue counts
// beyond its active ones.
bool countCheck(msqElementQueueHandle q, uint32_t run, uint32_t deletedCount) {
    if (run - deletedCount <= q->TotalElements - std::min(q->TotalElements, q->ActiveElements)) return true;
    pitBreakpoint(pitBreakpointStackTrace);
    return false;
}

// Copy buffers for removals, one per nesting level: a completion called at
// once may remove another request of the same thread.
std::vector<uint8_t>& removalCopy(uint32_t depth) {
    // A deque keeps the outer levels' buffers where they are as it grows.
    thread_local std::deque<std::vector<uint8_t>> copies;
    if (copies.size() <= depth) copies.resize(depth + 1);
    return copies[depth];
}
thread_local uint32_t removalDepth = 0;

// Appends an element's RAM record to the receiving buffer (a new one when
// it is full) and counts it (the media-services mutex, the list and data
// locks held).
void ramAppend(msqElementQueueHandle q, uint32_t offset, int32_t entryTime, uint16_t dataSize, const void* key) {
    Buffer* b = q->Buffers.back().get();
    if (b->ListSize < b->ListBytesUsed + b->ElementSize) {
        const uint32_t multiplier = std::clamp<uint32_t>(ms::regU32(u"QueueSizeMultiplier", 1), 1, kMultiplierMax);
        q->Buffers.push_back(bufferMake(b->KeySize, b->SortFunc, multiplier * kFirstBufferSize));
        b = q->Buffers.back().get();
        q->AddQueue = b;
        msq::fileBufferAdded(b);
    }
    uint8_t* r = b->List.get() + b->ListBytesUsed;
    u32Set(r, offset);
    std::memcpy(r + 4, &entryTime, sizeof entryTime);
    std::memcpy(r + kRamDataSize, &dataSize, sizeof dataSize);
    if (key)
        std::memcpy(r + msqRAMRecordKeyOffset, key, b->KeySize);
    else
        std::memset(r + msqRAMRecordKeyOffset, 0, b->KeySize);
    r[msqRAMRecordKeyOffset + b->KeySize] = 0;
    b->ListBytesUsed += b->ElementSize;
    b->Elements += 1;
    q->OldestElement = std::min(q->OldestElement, entryTime);
    msqTapeQueueHandle tq = q->TapeQueue;
    tq->UnusedCount = 0;
    tq->TotalElements += 1;
    q->StartIdle = 0;
    q->TotalElements += 1;
    q->ActiveElements += 1;
    q->ElementsAdded = TRUE;
}

// The EOM compare queue reads back in the order the objects lie on tape.
int byTapePosition(const void* a, const void* b) {
    return std::memcmp(static_cast<const uint8_t*>(a) + msqRAMRecordKeyOffset,
                       static_cast<const uint8_t*>(b) + msqRAMRecordKeyOffset, 8);
}

}  // namespace

Buffer::~__msqFileQueueInfoStruct() {
    if (!Counted) return;
    _msMigrationHandle g = msGlobalFind();
    if (!g) return;
    // Freed by their owners under the media-services mutex.
    msMutexGuard lock(g);
    if (g->FileQueues) g->FileQueues -= 1;
    if (g->FileQueues < kAlertBuffers) g->FileQueueAlert = FALSE;
}

namespace msq {

void fileBufferAdded(Buffer* b) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    b->Counted = true;
    g->FileQueues += 1;
    if (g->FileQueues >= kAlertBuffers && !g->FileQueueAlert && currentTapeAway(g)) g->FileQueueAlert = TRUE;
}

BOOLEAN fileObjectsRemove(msqElementQueueHandle q, uint32_t status, BOOLEAN all, uint32_t requestId) {
    requireFileQueue(q);
    msqTapeQueueHandle tq = q->TapeQueue;
    BOOLEAN busy = FALSE;
    for (uint32_t i = 0;; ++i) {
        {
            std::lock_guard list(tq->ListMutex);
            std::lock_guard data(tq->DataMutex);
            if (i >= elementsOf(q)) break;
            Place p = locate(q, int32_t(i));
            const uint8_t* r = recordAt(p.buffer, p.local);
            if (removed(r)) continue;
            const msAFO request = requestOf(tq, q, r);
            if (!all && request.RequestId != requestId) continue;
            if (request.BeingProcessed) {
                busy = TRUE;
                continue;
            }
        }
        _msqFileObjectRemove(tq, q, int32_t(i), status, TRUE);
    }
    return busy;
}

void fileRequestsVisit(msqElementQueueHandle q, const std::function<void(const msAFO&)>& visit) {
    requireFileQueue(q);
    msqTapeQueueHandle tq = q->TapeQueue;
    std::lock_guard list(tq->ListMutex);
    std::lock_guard data(tq->DataMutex);
    for (auto& b : q->Buffers) {
        for (uint32_t i = 0; i < countOf(b.get()); ++i) {
            const uint8_t* r = recordAt(b.get(), i);
            if (removed(r)) continue;
            visit(requestOf(tq, q, r));
        }
    }
}

void fileQueueRecordsMove(msqElementQueueHandle q, msqTapeQueueHandle to) {
    msqTapeQueueHandle from = q->TapeQueue;
    std::scoped_lock data(from->DataMutex, to->DataMutex);
    __msqVirtFileStruct* source = fileOf(from, q, false);
    __msqVirtFileStruct* target = fileOf(to, q, true);
    thread_local std::vector<uint8_t> record;
    for (auto& b : q->Buffers) {
        for (uint32_t i = 0; i < countOf(b.get()); ++i) {
            uint8_t* r = recordAt(b.get(), i);
            // Removed requests are never read again: their records stay.
            if (removed(r)) continue;
            const uint8_t* disk = msqVirtFileRead(source, u32At(r));
            record.assign(disk, disk + u16At(disk));
            u32Set(r, msqVirtFileAppend(target, record.data(), uint16_t(record.size())));
        }
    }
}

}  // namespace msq

void msqFileQueueMove(msqTapeQueueHandle tq, uint16_t tape, uint32_t mediaSetId, uint32_t type, uint32_t operation) {
    msMutexGuard lock(msGlobalGet());
    msqTapeQueueHandle target = msqTapeQueueFind(tape, mediaSetId, operation);
    if (!target) target = msqTapeQueueCreate(tq->JukeBoxQueue, tape, mediaSetId, operation);
    if (target == tq) return;
    std::lock_guard source(tq->ListMutex);
    std::lock_guard destination(target->ListMutex);
    auto& queues = tq->ListOfElements->Queues;
    auto it = std::find_if(queues.begin(), queues.end(), [&](auto& q) { return q->Type == type; });
    if (it == queues.end() || (*it)->EltType != _msqEltQueueTypeFileQueue) THROW(msqErrorNoElementQueue);
    msqElementQueueHandle q = it->get();
    // An engine's snapshot holds indexes into this queue.
    if (q->BeingServiced || first(q)->LockedElements) THROW(msqErrorQueueServed);
    msq::fileQueueRecordsMove(q, target);
    q->TapeQueue = target;
    dec(tq->TotalElements, q->ActiveElements);
    target->TotalElements += q->ActiveElements;
    target->UnusedCount = 0;
    target->ListOfElements->Queues.push_back(std::move(*it));
    queues.erase(it);
}

msqElementQueueHandle msqFileQueueCreate(msqTapeQueueHandle tq, uint32_t type, uint16_t keySize,
                                         msqRAMRecordSortFunc sort) {
    if (!tq) THROW(msqErrorNoElementQueue);
    if (keySize + msqRAMRecordOverhead > kFirstBufferSize) THROW(msqErrorRequestTooLarge);
    msMutexGuard lock(msGlobalGet());
    std::lock_guard list(tq->ListMutex);
    if (msqElementQueueHandle q = findFileQueue(tq, type)) return q;
    msqElementQueueHandle q = msqElementQueueCreate(tq->ListOfElements.get(), type, _msqEltQueueTypeFileQueue);
    q->TapeQueue = tq;
    q->Buffers.push_back(bufferMake(keySize, sort, kFirstBufferSize));
    q->AddQueue = q->Buffers.back().get();
    msq::fileBufferAdded(first(q));
    return q;
}

void msqFileObjectAdd(msqTapeQueueHandle tq, uint32_t type, const msAFO* request, const void* key) {
    if (!tq || !request) THROW(msqErrorNoElementQueue);
    const uint32_t argSize = request->FuncArgSize;
    // Refused before anything is written: the record must fit one window
    // of the file and, for its completion, one dispatch element.
    if (uint64_t(msqDiskRecordHeader) + kRequestSize + argSize > msqVirtWindowSize || argSize > msqDispatchArgumentMax())
        THROW(msqErrorRequestTooLarge);
    const uint16_t length = uint16_t(msqDiskRecordHeader + kRequestSize + argSize);
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    std::lock_guard list(tq->ListMutex);
    msqElementQueueHandle q = findFileQueue(tq, type);
    if (!q) THROW(msqErrorNoElementQueue);
    {
        std::lock_guard data(tq->DataMutex);
        thread_local std::vector<uint8_t> record;
        record.assign(length, 0);
        std::memcpy(record.data(), &length, sizeof length);
        u32Set(record.data() + 4, type);
        std::memcpy(record.data() + msqDiskRecordHeader, request, kRequestSize);
        if (argSize && request->FuncArg)
            std::memcpy(record.data() + msqDiskRecordHeader + kRequestSize, request->FuncArg, argSize);
        const uint32_t offset = msqVirtFileAppend(fileOf(tq, q, true), record.data(), length);

        ramAppend(q, offset, msq::now(), uint16_t(kRequestSize + argSize), key);
    }
    g->FilesToBeProcessed = TRUE;
}

msqElementQueueHandle msqFileQueueLock(msqTapeQueueHandle tq, uint32_t type) {
    std::lock_guard list(tq->ListMutex);
    msqElementQueueHandle q = findFileQueue(tq, type);
    requireFileQueue(q);
    Buffer* b = first(q);
    if (b->LockedElements == 0) {
        std::lock_guard data(tq->DataMutex);
        b->FirstLockedElement = 0;
        b->LastLockedElement = b->LockedElements = b->Elements;
        b->ListBytesLocked = b->ElementSize * b->Elements;
        b->LastCompareElement = msqCompareMarkNone;
        if (b->SortFunc && b->Elements > 1) std::qsort(b->List.get(), b->Elements, b->ElementSize, b->SortFunc);
    }
    return q;
}

namespace {

// msqFileQueueScan with the list and data locks held.
int32_t scanLocked(msqElementQueueHandle q, BOOLEAN compare, int32_t last) {
    Buffer* b = first(q);
    const int64_t F = b->FirstLockedElement, L = b->LastLockedElement;
    const bool marked = b->LastCompareElement != msqCompareMarkNone;
    const int64_t C = b->LastCompareElement;
    int64_t i = last;
    if (i < F || (marked && !compare && i < C)) i = -1;
    if (b->LockedElements == 0 || (compare && !marked)) return msqScanEnd;
    int64_t index = i == -1 ? (!compare && marked ? C + 1 : F) : i + 1;
    if (index >= L || (compare && index > C)) return msqScanEnd;
    if (removed(recordAt(b, uint32_t(index)))) {
        uint32_t deletedCount = 0;
        const uint32_t run = removedRun(b, uint32_t(index), uint32_t(L - index), deletedCount);
        if (index == F && (compare || !marked)) {
            if (!countCheck(q, run, deletedCount))
                ms::infoPrint(1, u"In Scan DelObj = %u, Counted = %u, TotElts = %lu, AElts = %lu, Elts = %lu\n",
                              deletedCount, run, q->TotalElements, q->ActiveElements, b->Elements);
            lockHeadDrop(q, b, run, deletedCount);
        }
        index += run;
        if (index >= L || (compare && index > C)) return msqScanEnd;
    }
    return int32_t(index);
}

// The stored record of the element at `index` (both locks held): its
// offset in the file and the request's data size.
const uint8_t* storedAt(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index, uint32_t& offset,
                        uint32_t& dataSize) {
    Place p = locate(q, index);
    offset = u32At(recordAt(p.buffer, p.local)) & kOffsetMask;
    const uint8_t* disk = msqVirtFileRead(fileOf(tq, q, false), offset);
    dataSize = u16At(disk) - msqDiskRecordHeader;
    if (u16At(disk) < msqDiskRecordHeader + kRequestSize) THROW(pifErrorShortRead);
    return disk;
}

// Copies the stored record that storedAt found into `buffer` (both locks
// held).
void copyStored(msqTapeQueueHandle tq, msqElementQueueHandle q, const uint8_t* disk, uint32_t offset,
                uint32_t dataSize, msAFO* buffer, uint32_t bufferSize, BOOLEAN markProcessing) {
    if (bufferSize < dataSize) THROW(msqErrorRequestTooLarge);
    std::memcpy(static_cast<void*>(buffer), disk + msqDiskRecordHeader, dataSize);
    buffer->FuncArg = buffer->FuncArgSize ? reinterpret_cast<uint8_t*>(buffer) + kRequestSize : nullptr;
    if (markProcessing) {
        const uint8_t one = 1;
        buffer->BeingProcessed = 1;
        msqVirtFileRewrite(fileOf(tq, q, false), offset + msqDiskRecordHeader + offsetof(msAFO, BeingProcessed), &one,
                           1);
    }
}

// Copies the stored request into `buffer` (both locks held).
void getLocked(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index, msAFO* buffer, uint32_t bufferSize,
               BOOLEAN markProcessing) {
    uint32_t offset = 0, dataSize = 0;
    const uint8_t* disk = storedAt(tq, q, index, offset, dataSize);
    copyStored(tq, q, disk, offset, dataSize, buffer, bufferSize, markProcessing);
}

// The counts of an element just marked removed (both locks held): an
// element at the head of the locked snapshot leaves it at once when its
// completion runs on the dispatch thread.
void removedCount(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index, BOOLEAN callNow) {
    Place p = locate(q, index);
    Buffer* b = first(q);
    dec(q->ActiveElements);
    dec(tq->TotalElements);
    if (!q->BeingServiced && p.buffer->LockedElements == 0) {
        dec(q->TotalElements);
        uint8_t* r = recordAt(p.buffer, p.local);
        u32Set(r, u32At(r) | msqRecordDeleted);
    } else if (p.buffer == b && uint32_t(index) == b->FirstLockedElement &&
               uint32_t(index) < b->LastLockedElement && !callNow) {
        dec(q->TotalElements);
        dec(b->Elements);
        dec(b->LockedElements);
        b->FirstLockedElement += 1;
        if (q->TotalElements < q->ActiveElements) pitBreakpoint(pitBreakpointStackTrace);
    }
    if (p.buffer == b && uint32_t(index) == b->LastCompareElement) b->LastCompareElement = msqCompareMarkNone;
}

}  // namespace

int32_t msqFileQueueScan(msqElementQueueHandle q, BOOLEAN compare, int32_t last) {
    requireFileQueue(q);
    msqTapeQueueHandle tq = q->TapeQueue;
    std::lock_guard list(tq->ListMutex);
    std::lock_guard data(tq->DataMutex);
    return scanLocked(q, compare, last);
}

void msqFileObjectGet(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index, msAFO* buffer,
                      uint32_t bufferSize, BOOLEAN markProcessing) {
    requireFileQueue(q);
    std::lock_guard list(tq->ListMutex);
    std::lock_guard data(tq->DataMutex);
    getLocked(tq, q, index, buffer, bufferSize, markProcessing);
}

void msqObjectRun::clear() {
    Index.clear();
    Object.clear();
    used_ = 0;
}

void* msqObjectRun::room(size_t bytes) {
    // Whole max_align_t units, so that every request starts aligned.
    const size_t units = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (store_.size() < used_ + units) store_.resize(std::max(used_ + units, store_.size() * 2));
    void* p = &store_[used_];
    used_ += units;
    return p;
}

uint32_t msqFileObjectsGet(msqTapeQueueHandle tq, msqElementQueueHandle q, BOOLEAN compare, int32_t last,
                           uint32_t max, BOOLEAN markProcessing, msqObjectRun& run) {
    requireFileQueue(q);
    run.clear();
    std::vector<size_t> at;  // places in the store: it may move while it grows
    {
        std::lock_guard list(tq->ListMutex);
        std::lock_guard data(tq->DataMutex);
        for (int32_t index = last; run.Index.size() < max;) {
            index = scanLocked(q, compare, index);
            if (index == msqScanEnd) break;
            uint32_t offset = 0, dataSize = 0;
            const uint8_t* disk = storedAt(tq, q, index, offset, dataSize);
            auto* request = static_cast<msAFO*>(run.room(dataSize));
            copyStored(tq, q, disk, offset, dataSize, request, dataSize, markProcessing);
            run.Index.push_back(index);
            at.push_back(reinterpret_cast<std::max_align_t*>(request) - run.store_.data());
        }
    }
    for (size_t place : at) {
        auto* request = reinterpret_cast<msAFO*>(&run.store_[place]);
        request->FuncArg = request->FuncArgSize ? reinterpret_cast<uint8_t*>(request) + kRequestSize : nullptr;
        run.Object.push_back(request);
    }
    return uint32_t(run.Index.size());
}

void msqFileObjectsDone(msqTapeQueueHandle tq, msqElementQueueHandle q, const msqObjectDone* done, size_t count) {
    requireFileQueue(q);
    // The final requests, each pointing at its argument block: the
    // caller's, or a refused one's copy kept below.
    thread_local std::vector<msAFO> completions;
    completions.clear();
    // Stored requests of those whose final one was refused: they complete
    // with the refusal, as a put that failed and a removal would have it.
    std::deque<std::vector<uint8_t>> refused;
    uint32_t failure = 0;
    {
        std::lock_guard list(tq->ListMutex);
        std::lock_guard data(tq->DataMutex);
        for (size_t i = 0; i < count; ++i) {
            const msqObjectDone& d = done[i];
            TRY {
                Place p = locate(q, d.Index);
                uint8_t* r = recordAt(p.buffer, p.local);
                if (!removed(r)) {
                    msAFO c = *d.Object;
                    c.Internal.Status = d.Status;
                    // What msqFileObjectPut would store: the size queued,
                    // which the index keeps beside the record's offset. The
                    // stored record is read only for a refusal: between the
                    // takes of a run, a read of it here would move the
                    // file's window back and forth.
                    if (u16At(r + kRamDataSize) != kRequestSize + d.Object->FuncArgSize) {
                        uint32_t offset = 0, dataSize = 0;
                        const uint8_t* disk = storedAt(tq, q, d.Index, offset, dataSize);
                        failure = msqErrorRequestTooLarge;
                        const std::vector<uint8_t>& kept = refused.emplace_back(disk, disk + u16At(disk));
                        std::memcpy(&c, kept.data() + msqDiskRecordHeader, kRequestSize);
                        c.Internal.Status = failure;
                        c.FuncArg = const_cast<uint8_t*>(kept.data()) + msqDiskRecordHeader + kRequestSize;
                    }
                    if (!c.FuncArgSize) c.FuncArg = nullptr;
                    // A removed record is never read again: the final
                    // request goes to its completion, not to the file.
                    u32Set(r, u32At(r) | msqRecordRemoved);
                    removedCount(tq, q, d.Index, FALSE);
                    if (c.CompFunc) completions.push_back(c);
                }
            } CATCH {
                failure = CATCH_CODE;
            } END
        }
    }
    // One hold of the dispatch mutex for the lot, not one each.
    msqDispatchAdd(completions);
    if (failure) THROW(failure);
}

void msqFileObjectPut(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index, const msAFO* buffer) {
    requireFileQueue(q);
    std::lock_guard list(tq->ListMutex);
    std::lock_guard data(tq->DataMutex);
    Place p = locate(q, index);
    const uint32_t offset = u32At(recordAt(p.buffer, p.local)) & kOffsetMask;
    __msqVirtFileStruct* f = fileOf(tq, q, false);
    // The stored record keeps its size: a larger block would run into the
    // next record.
    if (u16At(msqVirtFileRead(f, offset)) != msqDiskRecordHeader + kRequestSize + buffer->FuncArgSize)
        THROW(msqErrorRequestTooLarge);
    msqVirtFileRewrite(f, offset + msqDiskRecordHeader, buffer, kRequestSize);
    if (buffer->FuncArgSize && buffer->FuncArg)
        msqVirtFileRewrite(f, offset + msqDiskRecordHeader + kRequestSize, buffer->FuncArg,
                           uint16_t(buffer->FuncArgSize));
}

void _msqFileObjectRemove(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index, uint32_t status,
                          BOOLEAN callNow) {
    requireFileQueue(q);
    std::vector<uint8_t>& copy = removalCopy(removalDepth);
    struct Depth {
        Depth() { ++removalDepth; }
        ~Depth() { --removalDepth; }
    } depth;
    msAFO request{};
    TRY {
        std::lock_guard list(tq->ListMutex);
        std::lock_guard data(tq->DataMutex);
        Place p = locate(q, index);
        uint8_t* r = recordAt(p.buffer, p.local);
        const uint32_t offset = u32At(r);
        if (offset & msqRecordRemoved) return;
        const uint8_t* disk = msqVirtFileRead(fileOf(tq, q, false), offset);
        const uint16_t length = u16At(disk);
        if (length < msqDiskRecordHeader + kRequestSize) THROW(pifErrorShortRead);
        copy.assign(disk, disk + length);
        u32Set(r, offset | msqRecordRemoved);
        std::memcpy(&request, copy.data() + msqDiskRecordHeader, kRequestSize);
    } CATCH {
        ms::errorPrint(u"_msqFileObjectRemove: caught 0x%x for object %x/%x\n", CATCH_CODE,
                       request.CatalogId.CatalogNumber, request.CatalogId.RecordNumber);
        THROW_LAST;
    } END

    if (request.CompFunc) {
        request.Internal.Status = status;
        request.FuncArg = request.FuncArgSize ? copy.data() + msqDiskRecordHeader + kRequestSize : nullptr;
        if (callNow) {
            TRY {
                request.CompFunc(&request, status);
            } CATCH {
                // The service's own codes are the caller's to report.
                if (((CATCH_CODE >> 16) & 0x7F) != 0x09)
                    ms::errorPrint(u"_msqFileObjectRemove: Callback function threw 0x%x for object %x/%x\n",
                                   CATCH_CODE, request.CatalogId.CatalogNumber, request.CatalogId.RecordNumber);
            } END
        } else {
            msqDispatchAdd(request);
        }
    }

    TRY {
        std::lock_guard list(tq->ListMutex);
        std::lock_guard data(tq->DataMutex);
        removedCount(tq, q, index, callNow);
    } CATCH {
        ms::errorPrint(u"_msqFileObjectRemove: caught 0x%x for object %x/%x\n", CATCH_CODE,
                       request.CatalogId.CatalogNumber, request.CatalogId.RecordNumber);
        THROW_LAST;
    } END
}

BOOLEAN msqFileObjectsRemove(msqElementQueueHandle q, uint32_t status, BOOLEAN all, uint32_t requestId) {
    // Held so that no unlock compacts the index under the walk.
    msMutexGuard lock(msGlobalGet());
    return msq::fileObjectsRemove(q, status, all, requestId);
}

void msqFileQueueCompareMarkSet(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index) {
    requireFileQueue(q);
    std::lock_guard list(tq->ListMutex);
    Buffer* b = first(q);
    if (index < 0 || uint32_t(index) < b->FirstLockedElement || uint32_t(index) >= b->LastLockedElement) {
        pitBreakpoint(pitBreakpointStackTrace);
        THROW(msqErrorIndexBeyondEnd);
    }
    b->LastCompareElement = uint32_t(index);
}

BOOLEAN msqFileObjectIsLocked(msqTapeQueueHandle tq, msqElementQueueHandle q, int32_t index) {
    requireFileQueue(q);
    std::lock_guard list(tq->ListMutex);
    std::lock_guard data(tq->DataMutex);
    Buffer* b = first(q);
    if (b->LockedElements == 0 || index < 0 || uint32_t(index) < b->FirstLockedElement ||
        uint32_t(index) >= b->LastLockedElement)
        return FALSE;
    return removed(recordAt(b, uint32_t(index))) ? FALSE : TRUE;
}

void msqFileQueueUnlock(msqElementQueueHandle q) {
    requireFileQueue(q);
    msqTapeQueueHandle tq = q->TapeQueue;
    msMutexGuard lock(msGlobalGet());
    std::lock_guard list(tq->ListMutex);
    std::lock_guard data(tq->DataMutex);
    Buffer* b = first(q);
    uint32_t deletedCount = 0;
    if (b->LastCompareElement == msqCompareMarkNone) {
        const uint32_t run = removedRun(b, b->FirstLockedElement, b->LastLockedElement - b->FirstLockedElement,
                                        deletedCount);
        if (!countCheck(q, run, deletedCount))
            ms::infoPrint(1, u"In Unlock Deleted Elts = %u, Counted = %u, AE = %u, TotElts = %u, Elts = %u\n",
                          deletedCount, run, q->ActiveElements, q->TotalElements, b->Elements);
        lockHeadDrop(q, b, run, deletedCount);
    }
    if (b->LockedElements != 0) return;
    uint32_t behind = 0;  // removed elements given back behind the snapshot
    while (q->ActiveElements || q->TotalElements) {
        const uint32_t records = countOf(b);
        const uint32_t from = std::min(b->LastLockedElement, records);
        behind = removedRun(b, from, records - from, deletedCount);
        if (!countCheck(q, behind, deletedCount))
            ms::infoPrint(1, u"In Unlock 2 Deleted Elts = %u, Counted = %u, AE = %u, TotElts = %u, Elts = %u\n",
                          deletedCount, behind, q->ActiveElements, q->TotalElements, b->Elements);
        dec(q->TotalElements, behind - deletedCount);
        dec(b->Elements, behind);
        if (b->Elements || q->Buffers.size() == 1) break;
        // An emptied buffer with more behind it is freed; the next one is
        // the first now.
        q->Buffers.pop_front();
        b = first(q);
        behind = 0;
    }
    if (b->Elements == 0) {
        q->OldestElement = INT_MAX;
        q->TotalElements = 0;
        b->ListBytesUsed = 0;
        if (b->ListSize > kFirstBufferSize) {
            b->List = std::make_unique<uint8_t[]>(kFirstBufferSize);
            b->ListSize = kFirstBufferSize;
        }
    } else {
        const uint32_t from = b->LastLockedElement + behind;
        std::memmove(b->List.get(), recordAt(b, from), size_t(b->Elements) * b->ElementSize);
        b->ListBytesUsed = b->ElementSize * b->Elements;
        int32_t entry;
        std::memcpy(&entry, b->List.get() + 4, sizeof entry);
        q->OldestElement = entry;
    }
    b->LockedElements = b->ListBytesLocked = b->FirstLockedElement = b->LastLockedElement = 0;
    b->LastCompareElement = msqCompareMarkNone;
}

void msqFileQueueActiveCountGet(msqTapeQueueHandle tq, uint32_t type, uint32_t* count) {
    std::lock_guard list(tq->ListMutex);
    msqElementQueueHandle q = findFileQueue(tq, type);
    *count = q ? q->ActiveElements : 0;
}

const uint8_t* msqRAMRecordGet(msqElementQueueHandle q, int32_t index) {
    requireFileQueue(q);
    std::lock_guard list(q->TapeQueue->ListMutex);
    Place p = locate(q, index);
    return recordAt(p.buffer, p.local);
}

__msqFileQueueInfoStruct* msqFileQueueBufferFind(msqElementQueueHandle q, int32_t index) {
    requireFileQueue(q);
    std::lock_guard list(q->TapeQueue->ListMutex);
    return locate(q, index).buffer;
}

uint16_t msqFileObjectDataSizeGet(msqElementQueueHandle q, int32_t index) {
    return u16At(msqRAMRecordGet(q, index) + kRamDataSize);
}

const uint8_t* msqFileObjectKeyGet(msqElementQueueHandle q, int32_t index) {
    return msqRAMRecordGet(q, index) + msqRAMRecordKeyOffset;
}

void msqEOMCompareMove(msqTapeQueueHandle tq, uint32_t type) {
    msqElementQueueHandle eom = msqFileQueueCreate(tq, msqQueueTypeEOMCompare, 8, byTapePosition);
    msMutexGuard lock(msGlobalGet());
    std::lock_guard list(tq->ListMutex);
    msqElementQueueHandle q = findFileQueue(tq, type);
    requireFileQueue(q);
    std::lock_guard data(tq->DataMutex);
    Buffer* b = first(q);
    const uint32_t mark = b->LastCompareElement;
    if (mark == msqCompareMarkNone) return;
    __msqVirtFileStruct* source = fileOf(tq, q, false);
    __msqVirtFileStruct* target = fileOf(tq, eom, true);
    thread_local std::vector<uint8_t> record;
    for (uint32_t i = b->FirstLockedElement; i <= mark && i < b->LastLockedElement; ++i) {
        uint8_t* r = recordAt(b, i);
        if (removed(r)) continue;
        const uint8_t* disk = msqVirtFileRead(source, u32At(r));
        record.assign(disk, disk + u16At(disk));
        u32Set(record.data() + 4, msqQueueTypeEOMCompare);
        msAFO request;
        std::memcpy(&request, record.data() + msqDiskRecordHeader, kRequestSize);
        // Big-endian, so that the bytes sort as the positions do.
        const uint32_t position[2] = {__builtin_bswap32(request.FileStamp.StartingTransferBuffer),
                                      __builtin_bswap32(request.FileStamp.BlockNumber)};
        int32_t entry;
        std::memcpy(&entry, r + 4, sizeof entry);
        const uint32_t offset = msqVirtFileAppend(target, record.data(), uint16_t(record.size()));
        ramAppend(eom, offset, entry, uint16_t(record.size() - msqDiskRecordHeader), position);
        // It leaves the write queue without a completion: the compare ends it.
        u32Set(r, u32At(r) | msqRecordRemoved | msqRecordDeleted);
        dec(q->ActiveElements);
        dec(q->TotalElements);
        dec(tq->TotalElements);
    }
    b->LastCompareElement = msqCompareMarkNone;
}
