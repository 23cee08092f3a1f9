// Writer threads: one per journal. Entries are built in the journal's
// batch and reach the file with one pwritev per operation (or per batch
// of the open-file table), at offsets inside space that fallocate has
// given the file, so that a full disk is a failed reservation and never a
// fault on a mapped page; only the header's page stays mapped, so that
// WritePosition follows each batch with a store. A requester that finds
// its journal idle writes its own item there and then (Busy); otherwise
// the item waits in the queue for the writer thread, in order. A cleanup
// whose close follows keeps the journal for that close, and both entries
// reach the file with one pwritev.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "base/pi/pidt.h"
#include "driver/krjnl_internal.h"
#include "service/jm/jmfile.h"
#include "service/jm/jmwake.h"

using namespace kr::nt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kPositionLimit = uint64_t{1} << 32;  // write positions are 32-bit
constexpr uint32_t kUnitsLimit = kPositionLimit / KR_JNL_WINDOW;
constexpr uint32_t kCommandClose = 1;  // 2: switch
// A batch is written early once it holds this much (the open-file table).
constexpr uint32_t kBatchBytes = 1u << 20;
// Below the journal monitor's gather after a wake (jmmon.cpp).
constexpr std::chrono::microseconds kWakeSpacing{250};
constexpr size_t kBatchPieces = 512;
alignas(8) const uint8_t kZeros[KR_JNL_BLOCK] = {};

void batchClear(KR_JNL_BATCH& b) {
    b.Own.clear();
    b.Pieces.clear();
    b.Length = 0;
    b.Pad = 0;
}

void batchOwn(KR_JNL_BATCH& b, const uint8_t* bytes, uint32_t n) {
    if (n == 0) return;
    const auto at = static_cast<uint32_t>(b.Own.size());
    KR_JNL_BATCH::Piece* last = b.Pieces.empty() ? nullptr : &b.Pieces.back();
    if (last && !last->Foreign && last->OwnAt + last->Length == at)
        last->Length += n;
    else
        b.Pieces.push_back({nullptr, at, n});
    b.Own.insert(b.Own.end(), bytes, bytes + n);
    b.Length += n;
}

void batchForeign(KR_JNL_BATCH& b, const uint8_t* bytes, uint32_t n) {
    if (n == 0) return;
    b.Pieces.push_back({bytes, 0, n});
    b.Length += n;
}

void batchZeros(KR_JNL_BATCH& b, uint32_t n) {
    while (n) {
        const uint32_t chunk = std::min<uint32_t>(n, sizeof kZeros);
        batchForeign(b, kZeros, chunk);
        n -= chunk;
    }
}

// The open entry's padding to its 8-byte length.
void padClose(KR_JNL_BATCH& b) {
    batchZeros(b, b.Pad);
    b.Pad = 0;
}

void viewClose(KR_JNL_FILE_VIEW& v) {
    if (v.HeaderView) munmap(v.HeaderView, KR_JNL_HEADER_VIEW);
    if (v.File >= 0) ::close(v.File);
    v = KR_JNL_FILE_VIEW{};
}

NTSTATUS errnoStatus(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG ? STATUS_DISK_FULL : statusFromErrno(e); }

// Gives the file real blocks up to `size` bytes.
NTSTATUS extend(int fd, uint64_t size) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return errnoStatus(errno);
    if (static_cast<uint64_t>(st.st_size) >= size && static_cast<uint64_t>(st.st_blocks) * 512 >= size)
        return STATUS_SUCCESS;
    const int e = posix_fallocate(fd, 0, static_cast<off_t>(size));
    return e == 0 ? STATUS_SUCCESS : errnoStatus(e);
}

// The journal's file is published for the journal-file test of the queues.
void streamPublish(KR_JNL_CONTEXT* c, KR_JNL_STREAM_CONTEXT stream) {
    KR_JNL_DEVICE_EXTENSION* d = c->Device;
    std::unique_lock lock(d->JournalStreamsLock);
    if (bool(c->JournalStream) != bool(stream)) d->JournalFilesOpen += stream ? 1 : -1;
    c->JournalStream = stream;
}

void fileClose(KR_JNL_CONTEXT* c) {
    batchClear(c->Batch);
    if (c->View.File < 0) return;
    streamPublish(c, {});
    viewClose(c->View);
}

// The file grows by the device's growth units once its space is used up.
// A failure closes the file.
bool grow(KR_JNL_CONTEXT* c) {
    KR_JNL_FILE_VIEW& v = c->View;
    const uint32_t units = std::min(v.SectionUnits + c->Device->AllocationUnitsGrow, kUnitsLimit);
    const uint64_t size = uint64_t{units} * KR_JNL_WINDOW;
    if (units <= v.SectionUnits || extend(v.File, size) != STATUS_SUCCESS) {
        fileClose(c);
        return false;
    }
    v.SectionUnits = units;
    v.SectionSize = size;
    return true;
}

// A new file: its space of AllocationUnits windows and the header page.
// The header's first three fields are the driver's from now on.
NTSTATUS fileOpen(KR_JNL_CONTEXT* c, int fd, KR_JNL_FILE_VIEW& v) {
    const uint32_t units = c->Device->AllocationUnitsOpen;
    v.File = fd;
    v.SectionUnits = units;
    v.SectionSize = uint64_t{units} * KR_JNL_WINDOW;
    struct stat st{};
    if (fstat(fd, &st) != 0) return errnoStatus(errno);
    v.Stream = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (NTSTATUS s = extend(fd, v.SectionSize); s != STATUS_SUCCESS) return s;
    void* header = mmap(nullptr, KR_JNL_HEADER_VIEW, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (header == MAP_FAILED) return errnoStatus(errno);
    v.HeaderView = static_cast<uint8_t*>(header);
    v.WritePosition = jmHeaderEntrySize;  // past the service's header entry
    uint8_t* fields = v.HeaderView + jmEntryHeaderSize;
    kr::le::put32(fields, KR_JNL_VERSION);
    kr::le::put32(fields + 4, KR_JNL_OS_VERSION);
    kr::le::put32(fields + 8, KR_JNL_MAGIC);
    return STATUS_SUCCESS;
}

// The open-file table: one entry per file open for change in this set,
// unless the file object already went through its cleanup.
NTSTATUS oftWrite(KR_JNL_CONTEXT* c) {
    KR_JNL_DEVICE_EXTENSION* d = c->Device;
    auto lock = KrJnlFileRecordsLock(d);
    for (auto& [key, f] : d->Files) {
        if (!(f->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE) || !f->Stream || !(f->Mask & c->OwnBit)) continue;
        if (f->CleanupComplete) {
            f->Flags |= KR_JNL_FILE_NOT_CAPTURED;
            continue;
        }
        if (KrJnlOftEntryWrite(c, f.get()) != STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Requests completed by a command are answered after its done event, so
// that an answer's callback never holds up the requester.
using Answers = std::vector<KrJnlPending>;

void pendingTake(KR_JNL_CONTEXT* c, Answers& later) {
    std::lock_guard sync(c->Sync);
    if (c->Pending) later.push_back(std::move(c->Pending));
}

NTSTATUS commandClose(KR_JNL_CONTEXT* c, Answers& later) {
    pendingTake(c, later);
    fileClose(c);
    KrJnlSetFree(c);
    return STATUS_SUCCESS;
}

// The switch maps the new file first: a file that cannot be taken leaves
// the journal writing into the one it has.
NTSTATUS commandSwitch(KR_JNL_CONTEXT* c, int fd, KrJnlPending request, Answers& later) {
    pendingTake(c, later);
    if (!c->InUse) {
        ::close(fd);
        return STATUS_INVALID_PARAMETER;
    }
    KR_JNL_FILE_VIEW fresh;
    if (NTSTATUS s = fileOpen(c, fd, fresh); s != STATUS_SUCCESS) {
        viewClose(fresh);
        return s;
    }
    const KR_JNL_FILE_VIEW previous = c->View;
    c->View = fresh;
    bool oft = false;
    {
        std::lock_guard sets(c->Device->SetsLock);
        oft = !c->OftWritten;
    }
    // The table first, then WritePosition: the service never reads a
    // position whose entries are not in the file.
    if ((oft && oftWrite(c) != STATUS_SUCCESS) || !KrJnlBatchWrite(c)) {
        batchClear(c->Batch);
        viewClose(c->View);
        c->View = previous;
        streamPublish(c, c->View.Stream);  // a growth failure closed through the new view
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (oft) {
        std::lock_guard sets(c->Device->SetsLock);
        c->OftWritten = true;
    }
    KR_JNL_FILE_VIEW old = previous;
    viewClose(old);
    streamPublish(c, c->View.Stream);
    c->HighWaterMark = c->Device->HighWaterMark;
    c->JournalTimer = c->Device->JournalTimer;
    std::lock_guard sync(c->Sync);
    c->Deadline = Clock::now() + std::chrono::nanoseconds(uint64_t{c->JournalTimer} * 100);
    c->Pending = std::move(request);
    return STATUS_SUCCESS;
}

// After entries went into the batch (`s`: how that went): the batch to
// the file. A journal that cannot write closes itself and tells the
// service about the journals of `mask`; requests to complete go to
// `later`.
void settle(KR_JNL_CONTEXT* c, NTSTATUS s, KR_JNLSET mask, Answers& later) {
    try {
        if (s == STATUS_SUCCESS && !KrJnlBatchWrite(c)) s = STATUS_INSUFFICIENT_RESOURCES;
    } catch (const std::bad_alloc&) {
        s = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (s == STATUS_INSUFFICIENT_RESOURCES) {
        fileClose(c);
        KrJnlSetFree(c);
        KrJnlEventPost(c->Device, KR_EVENT_TYPE_JOURNAL_ERROR, {}, mask);
        pendingTake(c, later);
    } else if (c->View.File >= 0 && c->View.WritePosition >= c->HighWaterMark) {
        pendingTake(c, later);
    }
}

// One item's entry when the journal is in use (the item moves on all the
// same: the caller hands it over). With `hold` the entry stays in the
// batch for the next item of the same file object: true when it did.
bool itemWrite(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item, Answers& later, bool hold = false) {
    KR_JNL_DEVICE_EXTENSION* d = c->Device;
    NTSTATUS s = STATUS_SUCCESS;
    if (item->Mask && d->Enabled && c->InUse) {
        try {
            s = KrJnlWriterFor(d, item->Irp->MajorFunction)(c, item);
        } catch (const std::bad_alloc&) {
            s = STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (c->Batch.Length == 0) {
        return false;
    }
    if (hold && s == STATUS_SUCCESS) return true;
    // What a held cleanup left in the batch goes with it.
    settle(c, s, item->Mask, later);
    return false;
}

// A requester's Busy ends (under Sync); a writer thread that waits for it
// goes on.
void busyEnd(KR_JNL_CONTEXT* c) {
    c->HeldFor = 0;
    c->Busy = false;
    // A wake-up of an idle writer per item would cost a switch to a
    // thread that finds nothing to do.
    if (c->WriterWaitsForBusy) c->Wake.notify_one();
}

void answer(Answers& later) {
    for (KrJnlPending& p : later) KrJnlPendingComplete(std::move(p), STATUS_SUCCESS, 8);
    later.clear();
}

void fail(KR_JNL_CONTEXT* c, Answers& later) {
    pendingTake(c, later);
    fileClose(c);
    KrJnlSetFree(c);
}

}  // namespace

bool KrJnlHasFile(const KR_JNL_CONTEXT* c) { return c->View.File >= 0; }

NTSTATUS KrJnlWriterStart(KR_JNL_CONTEXT* c) {
    if (c->Writer.joinable()) return STATUS_SUCCESS;
    try {
        c->Writer = std::thread(KrJnlWriterThread, c);
    } catch (const std::system_error&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void KrJnlWriterStopAll(KR_JNL_DEVICE_EXTENSION* d) {
    for (KR_JNL_CONTEXT& c : d->Journals) {
        if (!c.Writer.joinable()) continue;
        {
            std::lock_guard sync(c.Sync);
            c.Stop = true;
            c.Wake.notify_one();
        }
        c.Writer.join();
        fileClose(&c);
        KrJnlPendingComplete(std::move(c.Pending), STATUS_CANCELLED, 0);
    }
}

NTSTATUS KrJnlCommand(KR_JNL_CONTEXT* c, uint32_t command, int file, KrJnlPending request) {
    if (!c->Writer.joinable()) {
        if (file >= 0) ::close(file);
        return command == kCommandClose ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    std::unique_lock sync(c->Sync);
    c->Command = command;
    c->NewFile = file;
    c->NewRequest = std::move(request);
    c->CommandDone = false;
    c->Wake.notify_one();
    c->Done.wait(sync, [c] { return c->CommandDone; });
    return c->CommandResult;
}

bool KrJnlItemOffer(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    std::lock_guard sync(c->Sync);
    // The journal waits for this file object's close: it goes on at once.
    if (const uint64_t held = c->HeldFor; held && held == item->Irp->FileObject) return true;
    if (!c->Busy && !c->Command && !c->FailPending && !c->Stop && c->Queue.empty()) {
        c->Busy = true;
        return true;
    }
    const bool wasEmpty = c->Queue.empty();
    c->Queue.push_back(item);
    if (wasEmpty) c->Wake.notify_one();
    return false;
}

void KrJnlItemWriteHere(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    Answers later;
    const KR_JNL_IRP* irp = item->Irp;
    // A cleanup whose close follows at once keeps the journal (Busy) and
    // its entries in the batch: the close's item or KrJnlBatchRelease
    // writes both with one call.
    const bool hold = irp->MajorFunction == IRP_MJ_CLEANUP && irp->CloseFollows && irp->FileObject;
    const bool held = itemWrite(c, item, later, hold);
    {
        std::lock_guard sync(c->Sync);
        if (held) {
            c->HeldFor = irp->FileObject;
            return;
        }
        busyEnd(c);
    }
    answer(later);
}

void KrJnlBatchRelease(KR_JNL_DEVICE_EXTENSION* d, uint64_t fileObject) {
    if (!fileObject) return;
    for (KR_JNL_CONTEXT& c : d->Journals) {
        // Only the file object's own hold shows its number here (set before
        // the cleanup completed), so no lock is needed to pass the others.
        if (c.HeldFor.load(std::memory_order_relaxed) != fileObject) continue;
        // Busy is the caller's: the batch is written as after an item.
        Answers later;
        settle(&c, STATUS_SUCCESS, c.OwnBit, later);
        {
            std::lock_guard sync(c.Sync);
            busyEnd(&c);
        }
        answer(later);
    }
}

NTSTATUS KrJnlJournalFileCancel(KR_JNL_CONTEXT* c, KrJnlHandle handle, uint64_t requestId) {
    KrJnlPending p;
    {
        std::lock_guard sync(c->Sync);
        if (!c->Pending || c->Pending->Handle != handle || (requestId && c->Pending->RequestId != requestId))
            return STATUS_NOT_FOUND;
        p = std::move(c->Pending);
        c->Wake.notify_one();
    }
    KrJnlPendingComplete(std::move(p), STATUS_CANCELLED, 0);
    return STATUS_SUCCESS;
}

void KrJnlWriterThread(KR_JNL_CONTEXT* c) {
    char name[16];
    std::snprintf(name, sizeof name, "KrJnlWriter%u", c->Index);
    pthread_setname_np(pthread_self(), name);
    std::unique_lock sync(c->Sync);
    // Work that touches the file runs with the journal Busy and Sync let go.
    auto busy = [&](auto&& work) {
        c->Busy = true;
        sync.unlock();
        Answers later;
        work(later);
        sync.lock();
        c->Busy = false;
        if (!later.empty()) {
            sync.unlock();
            answer(later);
            sync.lock();
        }
    };
    for (;;) {
        if (c->Busy) {  // a requester writes its own item
            c->WriterWaitsForBusy = true;
            c->Wake.wait(sync);
            c->WriterWaitsForBusy = false;
            continue;
        }
        if (c->Command) {
            const uint32_t command = c->Command;
            const int fd = c->NewFile;
            KrJnlPending request = std::move(c->NewRequest);
            c->NewFile = -1;
            NTSTATUS result = STATUS_SUCCESS;
            c->Busy = true;
            sync.unlock();
            Answers later;
            result = command == kCommandClose ? commandClose(c, later) : commandSwitch(c, fd, std::move(request), later);
            sync.lock();
            c->Busy = false;
            c->CommandResult = result;
            c->Command = 0;
            c->CommandDone = true;
            c->Done.notify_all();
            sync.unlock();
            answer(later);
            sync.lock();
            continue;
        }
        if (c->FailPending.exchange(false)) {
            busy([&](Answers& later) { fail(c, later); });
            continue;
        }
        if (!c->Queue.empty()) {
            KR_JNL_QUEUE_ITEM* item = c->Queue.front();
            c->Queue.pop_front();
            busy([&](Answers& later) { itemWrite(c, item, later); });
            sync.unlock();
            KrJnlIrpHandOver(c, item);
            sync.lock();
            continue;
        }
        if (c->Pending && Clock::now() >= c->Deadline) {
            KrJnlPending p = std::move(c->Pending);
            sync.unlock();
            KrJnlPendingComplete(std::move(p), STATUS_SUCCESS, 8);
            sync.lock();
            continue;
        }
        if (c->Stop) break;
        if (c->Pending)
            c->Wake.wait_until(sync, c->Deadline);
        else
            c->Wake.wait(sync);
    }
}

bool KrJnlEntryReserve(KR_JNL_CONTEXT* c, uint32_t length) {
    KR_JNL_FILE_VIEW& v = c->View;
    KR_JNL_BATCH& b = c->Batch;
    const uint32_t aligned = jmRound8(length);
    if (v.File < 0 || length == 0 || aligned > KR_JNL_BLOCK) return false;
    padClose(b);
    if ((b.Length >= kBatchBytes || b.Pieces.size() >= kBatchPieces) && !KrJnlBatchWrite(c)) return false;
    if (b.Length == 0) b.Offset = v.WritePosition;
    const uint64_t blockEnd = (uint64_t{v.WritePosition} / KR_JNL_BLOCK + 1) * KR_JNL_BLOCK;
    const auto room = static_cast<uint32_t>(blockEnd - v.WritePosition);
    const uint64_t start = room < aligned ? blockEnd : v.WritePosition;
    // The entry lies in the file's space (grown when used up), and the
    // position after it is a 32-bit one.
    if (start + aligned >= kPositionLimit) {
        fileClose(c);
        return false;
    }
    if (start + aligned > v.SectionSize && !grow(c)) return false;
    if (room < aligned) {
        // The rest of the block is skipped: a skip entry when there is
        // room for its head, zeros in any case.
        if (room >= jmSkipEntryMinimum) {
            uint8_t head[jmEntryHeaderSize] = {};
            kr::le::put32(head, room);
            kr::le::put32(head + 4, jmEntryTypeSkip);
            const uint32_t written = std::min(room, jmEntryHeaderSize);
            batchOwn(b, head, written);
            batchZeros(b, room - written);
        } else {
            batchZeros(b, room);
        }
    }
    v.WritePosition = static_cast<uint32_t>(start + aligned);
    b.Pad = aligned - length;
    return true;
}

void KrJnlEntryPut(KR_JNL_CONTEXT* c, std::span<const uint8_t> bytes, bool stable) {
    const auto n = static_cast<uint32_t>(bytes.size());
    // Small pieces are copied: fewer vectors, and a copy costs nothing.
    if (stable && n >= 256)
        batchForeign(c->Batch, bytes.data(), n);
    else
        batchOwn(c->Batch, bytes.data(), n);
}

bool KrJnlBatchWrite(KR_JNL_CONTEXT* c) {
    KR_JNL_FILE_VIEW& v = c->View;
    KR_JNL_BATCH& b = c->Batch;
    padClose(b);
    if (b.Length) {
        if (v.File < 0 || b.Offset + b.Length != v.WritePosition) {
            fileClose(c);
            return false;
        }
        b.Vectors.clear();
        for (const KR_JNL_BATCH::Piece& p : b.Pieces)
            b.Vectors.push_back({const_cast<uint8_t*>(p.Foreign ? p.Foreign : b.Own.data() + p.OwnAt), p.Length});
        size_t at = 0;
        uint64_t offset = b.Offset;
        while (at < b.Vectors.size()) {
            const int count = static_cast<int>(std::min<size_t>(b.Vectors.size() - at, IOV_MAX));
            const ssize_t n = ::pwritev(v.File, &b.Vectors[at], count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fileClose(c);
                return false;
            }
            offset += static_cast<uint64_t>(n);
            for (size_t left = static_cast<size_t>(n); left;) {  // a short write goes on where it stopped
                iovec& io = b.Vectors[at];
                const size_t step = std::min(left, io.iov_len);
                io.iov_base = static_cast<uint8_t*>(io.iov_base) + step;
                io.iov_len -= step;
                left -= step;
                if (io.iov_len == 0) ++at;
            }
        }
        batchClear(b);
    }
    if (!v.HeaderView) return true;
    const bool moved = kr::le::get32(v.HeaderView + jmWritePositionOffset) != v.WritePosition;
    kr::le::put32(v.HeaderView + jmWritePositionOffset, v.WritePosition);
    if (moved) {
        // The service's journal watch sleeps on the word and hands the new
        // entries over at once. Under a stream of writes one wake in
        // kWakeSpacing is enough: the monitor it wakes gathers for longer
        // than that before it reads the position, so what is written
        // meanwhile goes with it.
        const auto now = Clock::now();
        if (now - v.LastWake >= kWakeSpacing) {
            v.LastWake = now;
            jmWritePositionWake(v.HeaderView);
        }
    }
    return true;
}

uint64_t KrJnlTimeStamp(KR_JNL_CONTEXT* c) {
    uint64_t now = 0;
    pidt64BitTimeGet(&now);
    const auto tick = static_cast<uint32_t>(now);
    if (tick < c->LastTick) ++c->WrapCount;
    c->LastTick = tick;
    return uint64_t{c->WrapCount} << 32 | tick;
}
