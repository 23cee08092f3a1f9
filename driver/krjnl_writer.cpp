// Writer threads: one per journal, the only writer of its journal file.
// The file is mapped in 256 KiB windows at 256 KiB offsets (the first page
// mapped apart for the header); every window lies inside space that
// fallocate has given the file, so a full disk is a failed reservation
// and never a fault on a mapped page.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/pi/pidt.h"
#include "driver/krjnl_internal.h"
#include "service/jm/jmfile.h"

using namespace kr::nt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWindowsLimit = 16384;  // 4 GiB: write positions are 32-bit
constexpr uint32_t kCommandClose = 1;  // 2: switch

void viewClose(KR_JNL_FILE_VIEW& v) {
    if (v.Window) munmap(v.Window, KR_JNL_WINDOW);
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

uint8_t* mapAt(int fd, uint32_t length, uint64_t offset) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// The journal's file is published for the journal-file test of the queues.
void streamPublish(KR_JNL_CONTEXT* c, KR_JNL_STREAM_CONTEXT stream) {
    KR_JNL_DEVICE_EXTENSION* d = c->Device;
    std::unique_lock lock(d->JournalStreamsLock);
    if (bool(c->JournalStream) != bool(stream)) d->JournalFilesOpen += stream ? 1 : -1;
    c->JournalStream = stream;
}

void fileClose(KR_JNL_CONTEXT* c) {
    if (c->View.File < 0) return;
    streamPublish(c, {});
    viewClose(c->View);
}

uint64_t windowOffset(const KR_JNL_FILE_VIEW& v) { return uint64_t{v.WindowsMapped - 1} * KR_JNL_WINDOW; }

// The next window, growing the file first when the section is used up.
// Any failure closes the file.
bool windowNext(KR_JNL_CONTEXT* c) {
    KR_JNL_FILE_VIEW& v = c->View;
    if (v.WindowsMapped >= kWindowsLimit) {
        fileClose(c);
        return false;
    }
    if (v.WindowsMapped >= v.SectionUnits) {
        const uint32_t units = std::min(v.SectionUnits + c->Device->AllocationUnitsGrow, kWindowsLimit);
        const uint64_t size = uint64_t{units} * KR_JNL_WINDOW;
        if (extend(v.File, size) != STATUS_SUCCESS) {
            fileClose(c);
            return false;
        }
        v.SectionUnits = units;
        v.SectionSize = size;
    }
    uint8_t* window = mapAt(v.File, KR_JNL_WINDOW, uint64_t{v.WindowsMapped} * KR_JNL_WINDOW);
    if (!window) {
        fileClose(c);
        return false;
    }
    munmap(v.Window, KR_JNL_WINDOW);
    v.Window = window;
    ++v.WindowsMapped;
    return true;
}

bool blockNext(KR_JNL_CONTEXT* c) {
    KR_JNL_FILE_VIEW& v = c->View;
    if (++v.BlocksUsed == KR_JNL_WINDOW / KR_JNL_BLOCK) {
        if (!windowNext(c)) return false;
        v.BlocksUsed = 0;
    }
    v.WritePosition = static_cast<uint32_t>(windowOffset(v) + uint64_t{v.BlocksUsed} * KR_JNL_BLOCK);
    return true;
}

// A new file mapped: its section of AllocationUnits windows, the header
// view and the first window. The header's first three fields are the
// driver's from now on.
NTSTATUS fileOpen(KR_JNL_CONTEXT* c, int fd, KR_JNL_FILE_VIEW& v) {
    const uint32_t units = c->Device->AllocationUnitsOpen;
    v.File = fd;
    v.SectionUnits = units;
    v.SectionSize = uint64_t{units} * KR_JNL_WINDOW;
    struct stat st{};
    if (fstat(fd, &st) != 0) return errnoStatus(errno);
    v.Stream = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (NTSTATUS s = extend(fd, v.SectionSize); s != STATUS_SUCCESS) return s;
    v.HeaderView = mapAt(fd, KR_JNL_HEADER_VIEW, 0);
    v.Window = mapAt(fd, KR_JNL_WINDOW, 0);
    if (!v.HeaderView || !v.Window) return errnoStatus(errno);
    v.WindowsMapped = 1;
    v.BlocksUsed = 0;
    v.WritePosition = jmHeaderEntrySize;  // past the service's header entry
    uint8_t* header = v.HeaderView + jmEntryHeaderSize;
    kr::le::put32(header, KR_JNL_VERSION);
    kr::le::put32(header + 4, KR_JNL_OS_VERSION);
    kr::le::put32(header + 8, KR_JNL_MAGIC);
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
    if (oft && oftWrite(c) != STATUS_SUCCESS) {
        viewClose(c->View);
        c->View = previous;
        streamPublish(c, c->View.Stream);  // a growth failure closed through the new view
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (oft) {
        std::lock_guard sets(c->Device->SetsLock);
        c->OftWritten = true;
    }
    KrJnlWritePositionStore(c);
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

// One item: its entry when the journal is in use, then on to the next
// journal. A journal that cannot write closes itself and tells the
// service; the item still moves on.
void itemWrite(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    KR_JNL_DEVICE_EXTENSION* d = c->Device;
    if (item->Mask && d->Enabled && c->InUse) {
        const KrJnlWriter writer = KrJnlWriterFor(d, item->Irp->MajorFunction);
        Answers later;
        if (writer(c, item) == STATUS_INSUFFICIENT_RESOURCES) {
            fileClose(c);
            KrJnlSetFree(c);
            KrJnlEventPost(d, KR_EVENT_TYPE_JOURNAL_ERROR, {}, item->Mask);
            pendingTake(c, later);
        } else if (c->View.File >= 0 && c->View.WritePosition >= c->HighWaterMark) {
            pendingTake(c, later);
        }
        for (KrJnlPending& p : later) KrJnlPendingComplete(std::move(p), STATUS_SUCCESS, 8);
    }
    KrJnlIrpHandOver(c, item);
}

void fail(KR_JNL_CONTEXT* c) {
    Answers later;
    pendingTake(c, later);
    fileClose(c);
    KrJnlSetFree(c);
    for (KrJnlPending& p : later) KrJnlPendingComplete(std::move(p), STATUS_SUCCESS, 8);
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

void KrJnlItemAppend(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    std::lock_guard sync(c->Sync);
    const bool wasEmpty = c->Queue.empty();
    c->Queue.push_back(item);
    if (wasEmpty) c->Wake.notify_one();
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
    for (;;) {
        if (c->Command) {
            const uint32_t command = c->Command;
            const int fd = c->NewFile;
            KrJnlPending request = std::move(c->NewRequest);
            c->NewFile = -1;
            sync.unlock();
            Answers later;
            const NTSTATUS result = command == kCommandClose ? commandClose(c, later)
                                                             : commandSwitch(c, fd, std::move(request), later);
            sync.lock();
            c->CommandResult = result;
            c->Command = 0;
            c->CommandDone = true;
            c->Done.notify_all();
            sync.unlock();
            for (KrJnlPending& p : later) KrJnlPendingComplete(std::move(p), STATUS_SUCCESS, 8);
            sync.lock();
            continue;
        }
        if (c->FailPending.exchange(false)) {
            sync.unlock();
            fail(c);
            sync.lock();
            continue;
        }
        if (!c->Queue.empty()) {
            KR_JNL_QUEUE_ITEM* item = c->Queue.front();
            c->Queue.pop_front();
            sync.unlock();
            itemWrite(c, item);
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

uint8_t* KrJnlEntryReserve(KR_JNL_CONTEXT* c, uint32_t length) {
    KR_JNL_FILE_VIEW& v = c->View;
    const uint32_t aligned = jmRound8(length);
    if (!v.Window || length == 0 || aligned > KR_JNL_BLOCK) return nullptr;
    const uint64_t blockEnd = windowOffset(v) + uint64_t{v.BlocksUsed + 1} * KR_JNL_BLOCK;
    const uint32_t room = static_cast<uint32_t>(blockEnd - v.WritePosition);
    if (room < aligned) {
        if (room >= jmSkipEntryMinimum) {
            uint8_t* skip = v.Window + (v.WritePosition - windowOffset(v));
            std::memset(skip, 0, std::min<uint32_t>(room, jmEntryHeaderSize));
            kr::le::put32(skip, room);
            kr::le::put32(skip + 4, jmEntryTypeSkip);
            v.WritePosition += room;
        }
        if (!blockNext(c)) return nullptr;
    }
    uint8_t* area = v.Window + (v.WritePosition - windowOffset(v));
    v.WritePosition += aligned;
    std::memset(area, 0, aligned);
    return area;
}

void KrJnlWritePositionStore(KR_JNL_CONTEXT* c) {
    if (c->View.HeaderView) kr::le::put32(c->View.HeaderView + jmWritePositionOffset, c->View.WritePosition);
}

uint64_t KrJnlTimeStamp(KR_JNL_CONTEXT* c) {
    uint64_t now = 0;
    pidt64BitTimeGet(&now);
    const auto tick = static_cast<uint32_t>(now);
    if (tick < c->LastTick) ++c->WrapCount;
    c->LastTick = tick;
    return uint64_t{c->WrapCount} << 32 | tick;
}
