// The device: its creation and end, handles and control processes, and
// the fourteen device requests with their checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "driver/krjnl_internal.h"
#include "platform/fs/krfs.h"
#include "service/jm/jmfile.h"

using namespace kr::nt;
using kr::le::get32;
using kr::le::put32;
using kr::le::put64;

namespace {

// One request on its way: the caller, the buffered transfer's system
// buffer (the input, zero-filled to max(input, output)) and the answer.
struct Request {
    KR_JNL_DEVICE_EXTENSION* Device;
    KrJnlHandle Handle;
    uint32_t ProcessId;
    // Refers to the request held by KrJnlDeviceControl, so it lives only until the handler
    // returns; a request left pending has to move what it needs out of it.
    KR_JNL_DEVICE_REQUEST& In;
    std::vector<uint8_t> Buffer;
    uint32_t InLength() const { return static_cast<uint32_t>(In.Input.size()); }
};

// The buffer goes out through KrJnlResult, which cuts it to the caller's output length and leaves
// it out for errors and pending answers. Handlers may therefore pass a nonzero `information` with
// an error.
KR_JNL_IO_RESULT answer(const Request& r, NTSTATUS status, uint32_t information) {
    return KrJnlResult(r.Buffer, r.In.OutputLength, status, information);
}

// Moves the system buffer and the completion callback out of the request, so the handler must be
// done with both. An answer made afterwards sees an empty buffer, which suits STATUS_PENDING since
// that carries no bytes.
KrJnlPending pendingMake(Request& r) {
    auto p = std::make_unique<KR_JNL_PENDING_REQUEST>();
    p->Handle = r.Handle;
    p->RequestId = r.In.RequestId;
    p->OutputLength = r.In.OutputLength;
    p->SystemBuffer = std::move(r.Buffer);
    p->Complete = std::move(r.In.Complete);
    return p;
}

// Journaling off: every journal closed and its set freed, the events
// dropped and the notifier ended. The caller holds the control lock.
void disable(KR_JNL_DEVICE_EXTENSION* d) {
    {
        // DeviceLock is taken before a ContextLock, here and in deleteSet; taking them the other
        // way round elsewhere could deadlock.
        std::lock_guard device(d->DeviceLock);
        // Makes a repeated call harmless: KrJnlDeviceClose can reach this function twice in one
        // close.
        if (!d->Enabled) return;
        for (KR_JNL_CONTEXT& c : d->Journals) {
            std::lock_guard context(c.ContextLock);
            KrJnlCommand(&c, 1);
        }
        // Cleared under DeviceLock, the lock under which createSet and eventNotify test it, so
        // neither can add a set or an event request once the journals are closed.
        d->Enabled = false;
    }
    KrJnlEventsDiscard(d);
    KrJnlNotifierWake(d);
    // The wait lets go of DeviceLock while it sleeps, so other requests can run in between. It is
    // ControlLock, held by the caller, that keeps enable from starting a second notifier in that
    // gap.
    std::unique_lock device(d->DeviceLock);
    d->NotifierStopped.wait(device, [d] { return !d->NotifierRunning; });
    // The thread object is taken out under the lock but joined after it is released, so a notifier
    // that still needs DeviceLock on its way out can finish.
    std::thread notifier = std::move(d->Notifier);
    device.unlock();
    if (notifier.joinable()) notifier.join();
}

// --- The requests -------------------------------------------------------------

KR_JNL_IO_RESULT enable(Request& r) {
    KR_JNL_WRITER_INFO info{};
    if (!KrJnlRecordGet(r.In.Input, info) || info.AllocationUnits == 0) return answer(r, STATUS_INVALID_PARAMETER, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    // The caller must already have become the primary process through lockBypass with a nonzero
    // byte. Process 0 is refused by itself because a PrimaryProcess of 0 means there is none.
    if (r.ProcessId == 0 || r.ProcessId != d->PrimaryProcess) return answer(r, STATUS_ACCESS_DENIED, 0);
    // ControlLock comes before DeviceLock, as in disable, and keeps the two from overlapping.
    std::lock_guard control(d->ControlLock);
    std::lock_guard device(d->DeviceLock);
    // Stored before the check for a running notifier, so a second enable still changes these
    // settings although it answers KR_JNL_STATUS_ENABLED_AGAIN.
    d->JournalTimer = info.JournalTimer;
    d->HighWaterMark = info.HighWaterMark;
    d->AllocationUnitsOpen = info.AllocationUnits;
    d->AllocationUnitsGrow = info.AllocationUnits;
    if (d->NotifierRunning) return answer(r, KR_JNL_STATUS_ENABLED_AGAIN, 0);
    // Assigning to a std::thread that is still joinable would terminate the process, so an old
    // thread is joined first.
    if (d->Notifier.joinable()) d->Notifier.join();  // ended by the last disable
    try {
        d->Notifier = std::thread(KrJnlEventThread, d);
    } catch (const std::system_error&) {
        return answer(r, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // Reached only when the thread has started. Both flags change before DeviceLock is released,
    // so a holder of that lock sees them together; after a failed start neither is set.
    d->NotifierRunning = true;
    d->Enabled = true;
    return answer(r, STATUS_SUCCESS, KrJnlRecordSize<KR_JNL_WRITER_INFO>());
}

// What follows the fixed record in the input is handed to KrJnlSetCreate as it stands. DeviceLock
// is held from the Enabled test to the end, so a disable cannot close the journals halfway through
// a creation.
KR_JNL_IO_RESULT createSet(Request& r) {
    KR_JNL_INPUT_SET_INFO info{};
    if (r.In.OutputLength < 8 || r.InLength() < 32 || !KrJnlRecordGet(r.In.Input, info))
        return answer(r, STATUS_INVALID_PARAMETER, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    std::lock_guard device(d->DeviceLock);
    if (!d->Enabled) return answer(r, STATUS_INVALID_PARAMETER, 0);
    KR_JNL_SET_INFO out{};
    const NTSTATUS s =
        KrJnlSetCreate(d, info, r.In.Input.subspan(KrJnlRecordSize<KR_JNL_INPUT_SET_INFO>()), &out);
    if (s != STATUS_SUCCESS) return answer(r, s, 0);
    KrJnlRecordPut(out, r.Buffer.data());
    return answer(r, STATUS_SUCCESS, 8);
}

// The journal file as a descriptor: a regular file open for reading and
// writing that begins with the service's header entry. The handle word of
// the request is not used: a descriptor is never looked up by number.
NTSTATUS journalFileCheck(KR_JNL_DEVICE_EXTENSION* d, int fd) {
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_INVALID_PARAMETER;
    // The host may veto a descriptor; without the hook only the checks here apply.
    if (d->Host.JournalFileRefused && d->Host.JournalFileRefused(fd)) return STATUS_INVALID_PARAMETER;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return STATUS_INVALID_PARAMETER;
    if ((flags & O_ACCMODE) != O_RDWR) return STATUS_ACCESS_DENIED;
    // The header is read with pread, which leaves the file offset, shared with the sender's
    // descriptor, where it was. A file shorter than eight bytes gives a short read and is refused.
    uint8_t head[8];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || get32(head) != jmHeaderEntrySize ||
        get32(head + 4) != jmEntryTypeHeader)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

KR_JNL_IO_RESULT journalFile(Request& r) {
    KR_JNL_FILE_INFO info{};
    if (!KrJnlRecordGet(r.In.Input, info)) return answer(r, STATUS_INVALID_PARAMETER, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    KR_JNL_CONTEXT* c = d->Enabled ? KrJnlSetContextGet(d, info.JournalSetId) : nullptr;
    if (!c || !c->InUse) return answer(r, STATUS_INVALID_PARAMETER, 0);
    if (NTSTATUS s = journalFileCheck(d, r.In.JournalFile); s != STATUS_SUCCESS) return answer(r, s, 0);
    // A duplicate is what the journal gets, so the caller may close its own descriptor at any
    // time. Close-on-exec keeps the duplicate out of programs this process starts.
    const int fd = fcntl(r.In.JournalFile, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return answer(r, STATUS_INSUFFICIENT_RESOURCES, 0);
    std::lock_guard context(c->ContextLock);
    // The first lookup was made without ContextLock, so the set may have been deleted, or its
    // place reused, by the time the lock is held. Only the same context, still in use, may receive
    // the file.
    if (KrJnlSetContextGet(d, info.JournalSetId) != c || !c->InUse) {
        ::close(fd);
        return answer(r, STATUS_INVALID_PARAMETER, 0);
    }
    // The pending request carries the handle and request id, the pair by which KrJnlDeviceCancel
    // asks for a journal file request.
    const NTSTATUS s = KrJnlCommand(c, 2, fd, pendingMake(r));
    // A command that was accepted is reported as pending, not as success: the final status comes
    // later through the completion callback.
    return answer(r, s == STATUS_SUCCESS ? STATUS_PENDING : s, s == STATUS_SUCCESS ? 8 : 0);
}

KR_JNL_IO_RESULT deleteSet(Request& r) {
    KR_JNL_SET_INFO info{};
    if (!KrJnlRecordGet(r.In.Input, info)) return answer(r, STATUS_INVALID_PARAMETER, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    std::lock_guard device(d->DeviceLock);
    KR_JNL_CONTEXT* c = d->Enabled ? KrJnlSetContextGet(d, info.JournalSetId) : nullptr;
    if (!c) return answer(r, STATUS_INVALID_PARAMETER, 0);
    std::lock_guard context(c->ContextLock);
    // The same command that disable gives every journal, here for one set and under the same two
    // locks.
    const NTSTATUS s = KrJnlCommand(c, 1);
    return answer(r, s, s == STATUS_SUCCESS ? 8 : 0);
}

KR_JNL_IO_RESULT disableRequest(Request& r) {
    // Needed by disable, which expects its caller to hold it. The request succeeds even when
    // journaling is already off.
    std::lock_guard control(r.Device->ControlLock);
    disable(r.Device);
    return answer(r, STATUS_SUCCESS, 0);
}

KR_JNL_IO_RESULT stateGet(Request& r) {
    const uint32_t size = KrJnlRecordSize<KR_JNL_STATS_INFO>();
    if (r.In.OutputLength < size) return answer(r, STATUS_INVALID_PARAMETER, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    auto info = std::make_unique<KR_JNL_STATS_INFO>();
    {
        std::lock_guard sets(d->SetsLock);
        for (KR_JNL_CONTEXT& c : d->Journals) {
            if (!c.InUse) continue;
            // Journals in use are packed together: with only journals 0 and 5 in use, they fill
            // entries 0 and 1 and NumberJobs ends at 2. The JournalSetId, not the position, tells
            // a reader which set an entry belongs to.
            KR_JNL_JOB_STATS& s = info->Statistics[info->NumberJobs++];
            s.JournalSetId = c.JournalSetId;
            for (uint32_t m = 0; m < KR_JNL_MAJORS; ++m) {
                s.BytesProcessed[m] = c.BytesProcessed[m];
                s.IrpsProcessed[m] = c.IrpsProcessed[m];
            }
        }
    }
    // The buffer still holds the caller's input; it is zeroed so that none of it comes back with
    // the statistics.
    r.Buffer.assign(std::max<size_t>(r.Buffer.size(), size), 0);
    KrJnlRecordPut(*info, r.Buffer.data());
    return answer(r, STATUS_SUCCESS, size);
}

KR_JNL_IO_RESULT lockBypass(Request& r) {
    if (r.InLength() != 1) return answer(r, STATUS_INVALID_BUFFER_SIZE, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    // A nonzero byte makes the caller the primary process, the one enable accepts; zero makes it
    // the secondary. KrJnlIsControlProcess recognises both.
    if (r.In.Input[0]) {
        d->PrimaryProcess = r.ProcessId;
        d->PrimaryReferences = 1;
    } else {
        d->SecondaryProcess = r.ProcessId;
    }
    return answer(r, STATUS_SUCCESS, 0);
}

KR_JNL_IO_RESULT eventNotify(Request& r) {
    if (r.In.OutputLength < KR_NOTIFY_EVENT_MINIMUM) return answer(r, STATUS_BUFFER_TOO_SMALL, 0);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    {
        std::lock_guard device(d->DeviceLock);
        if (!d->Enabled) return answer(r, STATUS_UNSUCCESSFUL, 0);
        // The device holds one event request at a time; a second is refused rather than queued,
        // and the first stays in place.
        if (d->EventRequest) return answer(r, STATUS_INSUFFICIENT_RESOURCES, 0);
        d->EventRequest = pendingMake(r);
    }
    // Woken after DeviceLock is released, so the notifier does not wake only to wait for this
    // thread.
    KrJnlNotifierWake(d);
    return answer(r, STATUS_PENDING, 0);
}

// Stands in when the host gives no StreamContextGet. A stream is known by device and inode, so two
// hard links to one file count as the same stream, and stat follows a symbolic link to its target.
// A path that converts to nothing is treated as not found.
NTSTATUS streamContextDefault(std::u16string_view path, KR_JNL_STREAM_CONTEXT* out) {
    const std::string os = kr::fs::toOs(path);
    struct stat st{};
    if (os.empty() || stat(os.c_str(), &st) != 0) {
        const int e = os.empty() ? ENOENT : errno;
        if (e == ENOENT) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (e == ENOTDIR) return STATUS_OBJECT_PATH_NOT_FOUND;
        return statusFromErrno(e);
    }
    if (S_ISDIR(st.st_mode)) return STATUS_FILE_IS_A_DIRECTORY;
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return STATUS_SUCCESS;
}

// A NUL-terminated wide path filling `bytes` (its last whole character is
// the terminator); the text before the first NUL, or nothing.
bool terminatedPath(std::span<const uint8_t> bytes, std::u16string& path) {
    // An odd last byte is ignored: 7 bytes make 3 characters, and the one at bytes 4 and 5 must be
    // zero. The test for no characters comes first because `chars - 1` would wrap.
    const size_t chars = bytes.size() / 2;
    if (chars == 0 || kr::le::get16(bytes.data() + 2 * (chars - 1)) != 0) return false;
    path.clear();
    for (size_t i = 0; i < chars; ++i) {
        const char16_t c = kr::le::get16(bytes.data() + 2 * i);
        if (!c) break;
        path += c;
    }
    return true;
}

KR_JNL_IO_RESULT isWriteOpened(Request& r) {
    if (r.Buffer.empty() || r.In.OutputLength < 4) return answer(r, STATUS_INVALID_PARAMETER, 4);
    std::u16string path;
    if (!terminatedPath(r.In.Input, path)) return answer(r, STATUS_INVALID_PARAMETER, 4);
    KR_JNL_DEVICE_EXTENSION* d = r.Device;
    KR_JNL_STREAM_CONTEXT stream;
    const NTSTATUS s = d->Host.StreamContextGet ? d->Host.StreamContextGet(path, &stream)
                                                : streamContextDefault(path, &stream);
    if (s != STATUS_SUCCESS) return answer(r, s, 4);
    uint32_t opened = 0;
    {
        auto lock = KrJnlFileRecordsLock(d);
        // The lock has to cover both the lookup and the reading of the count, since the record is
        // reached by pointer. A stream without a record answers 0, as does one whose write count
        // is zero.
        if (const KR_JNL_STREAM_RECORD* st = KrJnlStreamRecordLookup(d, stream)) opened = st->OpenWriteCount > 0;
    }
    put32(r.Buffer.data(), opened);
    return answer(r, STATUS_SUCCESS, 4);
}

// The index of a marker or request: 0 to 64 (64 gives the empty set).
bool indexMask(const Request& r, KR_JNLSET& mask) {
    // Read from the system buffer, not the input: the callers have checked for at least 8 bytes of
    // output, so four bytes are there even for a one-byte input, whose missing bytes read as zero.
    const uint32_t index = get32(r.Buffer.data());
    if (index > KR_JNL_JOURNALS) return false;
    mask = KrJnlSetOf(index);
    return true;
}

// Queues a marker or request of the driver's own to `mask`; the answer
// carries the mask.
KR_JNL_IO_RESULT pseudoQueue(Request& r, uint8_t major, KR_JNLSET mask, std::u16string_view name = {}) {
    if (KrJnlPseudoQueue(r.Device, major, mask, name) != STATUS_SUCCESS)
        return answer(r, STATUS_INSUFFICIENT_RESOURCES, 8);
    // Overwrites the input at the start of the buffer; the callers' check of OutputLength
    // guarantees the eight bytes.
    put64(r.Buffer.data(), mask);
    return answer(r, STATUS_SUCCESS, 8);
}

KR_JNL_IO_RESULT transactionMarker(Request& r) {
    if (r.Buffer.empty() || r.In.OutputLength < 8) return answer(r, STATUS_INVALID_BUFFER_SIZE, 8);
    KR_JNLSET mask = 0;
    // The input length decides its meaning. Up to 4 bytes are a journal index, so a 4-byte 3
    // selects KrJnlSetOf(3); from 5 bytes on it is a path, so the 6 bytes of "ab" and its
    // terminator select the journals of that path.
    if (r.InLength() < 5) {
        if (!indexMask(r, mask)) return answer(r, STATUS_INVALID_PARAMETER, 8);
    } else {
        std::u16string path;
        if (!terminatedPath(r.In.Input, path)) return answer(r, STATUS_INVALID_PARAMETER, 8);
        KrJnlPathJournalsGet(r.Device, path, FALSE, &mask);
    }
    return pseudoQueue(r, KR_JNL_MJ_TRANSACTION_MARKER, mask);
}

KR_JNL_IO_RESULT syncComplete(Request& r) {
    if (r.Buffer.empty() || r.In.OutputLength < 8) return answer(r, STATUS_INVALID_BUFFER_SIZE, 8);
    KR_JNLSET mask = 0;
    if (!indexMask(r, mask)) return answer(r, STATUS_INVALID_PARAMETER, 8);
    return pseudoQueue(r, KR_JNL_MJ_SYNC_COMPLETE, mask);
}

KR_JNL_IO_RESULT objectRequest(Request& r) {
    if (r.Buffer.empty() || r.In.OutputLength < 8) return answer(r, STATUS_INVALID_BUFFER_SIZE, 8);
    KR_FILE_REQUEST_INFO info{};
    const uint32_t head = KrJnlRecordSize<KR_FILE_REQUEST_INFO>();
    // FileNameLength counts bytes without the terminator. The sum is made in 64 bits because a
    // length near the 32-bit maximum would wrap and pass. Only then is the terminator read; an odd
    // length of 5 gives 2 characters and a terminator at offset 4 of the name.
    if (!KrJnlRecordGet(r.In.Input, info) || uint64_t{r.InLength()} < uint64_t{info.FileNameLength} + head + 2 ||
        kr::le::get16(r.In.Input.data() + head + 2 * (info.FileNameLength / 2)) != 0)
        return answer(r, STATUS_INVALID_PARAMETER, 8);
    std::u16string name(info.FileNameLength / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = kr::le::get16(r.In.Input.data() + head + 2 * i);
    KR_JNLSET mask = 0;
    // KR_JNL_EVERY_JOURNAL lets the path choose the journals. Any other value must be a real
    // index, so KR_JNL_JOURNALS itself, which indexMask accepts, is refused here.
    if (info.JournalIndex == KR_JNL_EVERY_JOURNAL)
        KrJnlPathJournalsGet(r.Device, name, FALSE, &mask);
    else if (info.JournalIndex < KR_JNL_JOURNALS)
        mask = KrJnlSetOf(info.JournalIndex);
    else
        return answer(r, STATUS_INVALID_PARAMETER, 8);
    // When no journal is concerned, nothing is queued and the request still succeeds.
    if (!mask) return answer(r, STATUS_SUCCESS, 8);
    const uint8_t major =
        r.In.Code == IOCTL_KRJNL_OBJECT_REQUEST ? KR_JNL_MJ_REPROTECT_REQUEST : KR_JNL_MJ_DELETE_REQUEST;
    return pseudoQueue(r, major, mask, name);
}

KR_JNL_IO_RESULT suspectsReload(Request& r) {
    const auto& reload = r.Device->Host.SuspectsReload;
    // A host without the hook has nothing to reload, which counts as success; otherwise the hook's
    // own status is the answer.
    return answer(r, reload ? reload() : STATUS_SUCCESS, 0);
}

struct RequestRow {
    uint32_t Code;
    KR_JNL_IO_RESULT (*Run)(Request&);
};
// Searched in order by KrJnlDeviceControl; a code without a row is answered
// STATUS_INVALID_PARAMETER. Both object request codes share a handler, which looks at the code
// again to choose the major.
constexpr RequestRow kRequests[] = {
    {IOCTL_KRJNL_ENABLE, enable},
    {IOCTL_KRJNL_CREATE_SET, createSet},
    {IOCTL_KRJNL_JOURNAL_FILE, journalFile},
    {IOCTL_KRJNL_DELETE_SET, deleteSet},
    {IOCTL_KRJNL_DISABLE, disableRequest},
    {IOCTL_KRJNL_STATE_GET, stateGet},
    {IOCTL_KRJNL_LOCK_BYPASS, lockBypass},
    {IOCTL_KRJNL_EVENT_NOTIFY, eventNotify},
    {IOCTL_KRJNL_IS_WRITE_OPENED, isWriteOpened},
    {IOCTL_KRJNL_TRANSACTION_MARKER, transactionMarker},
    {IOCTL_KRJNL_OBJECT_REQUEST, objectRequest},
    {IOCTL_KRJNL_SYNC_COMPLETE, syncComplete},
    {IOCTL_KRJNL_SUSPECTS_RELOAD, suspectsReload},
    {IOCTL_KRJNL_OBJECT_REQUEST2, objectRequest},
};

}  // namespace

// --- The device -------------------------------------------------------------------

void KrJnlStop(KR_JNL_DEVICE_EXTENSION* device, uint32_t code) {
    // The host hears of the fault first, but abort follows even if its hook returns, so callers
    // never continue. A null device is allowed.
    if (device && device->Host.FatalFault) device->Host.FatalFault(code);
    std::abort();
}

// The caller owns the device and ends it with KrJnlDeviceDestroy. The journals point back at it,
// so it must stay at this address.
KR_JNL_DEVICE_EXTENSION* KrJnlDeviceCreate(KR_JNL_HOST host) {
    auto* d = new KR_JNL_DEVICE_EXTENSION;
    d->Host = std::move(host);
    for (uint32_t i = 0; i < KR_JNL_JOURNALS; ++i) {
        d->Journals[i].Device = d;
        d->Journals[i].Index = i;
        d->Journals[i].OwnBit = KrJnlSetOf(i);
    }
    KrJnlWritersInit(d);
    return d;
}

void KrJnlDeviceDestroy(KR_JNL_DEVICE_EXTENSION* device) {
    if (!device) return;
    {
        // The inner scope releases ControlLock before the delete, because the lock is a member of
        // the device and must not be destroyed while held.
        std::lock_guard control(device->ControlLock);
        disable(device);
    }
    KrJnlWriterStopAll(device);
    KrJnlRulesFreeAll(device);
    delete device;
}

KrJnlHandle KrJnlDeviceOpen(KR_JNL_DEVICE_EXTENSION* device, uint32_t processId) {
    std::lock_guard handles(device->HandlesLock);
    const KrJnlHandle h = device->NextHandle++;
    // The process recorded here is the one later requests are judged by, whichever thread or
    // process brings them.
    device->Handles[h] = {processId};
    ++device->OpenCount;
    if (device->PrimaryProcess) ++device->PrimaryReferences;
    return h;
}

void KrJnlDeviceClose(KR_JNL_DEVICE_EXTENSION* device, KrJnlHandle handle) {
    uint32_t pid = 0;
    {
        std::lock_guard handles(device->HandlesLock);
        auto it = device->Handles.find(handle);
        // The handle is forgotten before anything else, so a second close stops here without
        // lowering the counts again, and new requests on it are refused.
        if (it == device->Handles.end()) return;
        pid = it->second.ProcessId;
        device->Handles.erase(it);
    }
    {
        std::lock_guard lock(device->DeviceLock);
        // The event request is only marked; the wake-up below lets the notifier act on it.
        if (device->EventRequest && device->EventRequest->Handle == handle) device->EventRequest->Cancelled = true;
    }
    KrJnlNotifierWake(device);
    for (KR_JNL_CONTEXT& c : device->Journals) KrJnlJournalFileCancel(&c, handle, 0);

    std::lock_guard control(device->ControlLock);
    const int32_t opens = --device->OpenCount;
    const bool primary = pid != 0 && pid == device->PrimaryProcess;
    if (primary && --device->PrimaryReferences == 0) disable(device);
    if (primary && device->PrimaryReferences <= 0) device->PrimaryProcess = 0;
    // The last close, by whichever process, turns journaling off and forgets both control
    // processes, so the next user has to claim the primary role again before enabling.
    if (opens == 0) {
        disable(device);
        device->PrimaryProcess = 0;
        device->SecondaryProcess = 0;
    }
}

BOOLEAN KrJnlIsControlProcess(KR_JNL_DEVICE_EXTENSION* device, uint32_t processId) {
    return processId != 0 && (processId == device->PrimaryProcess || processId == device->SecondaryProcess);
}

KR_JNL_IO_RESULT KrJnlDeviceControl(KR_JNL_DEVICE_EXTENSION* device, KrJnlHandle handle,
                                    KR_JNL_DEVICE_REQUEST request) {
    uint32_t pid = 0;
    {
        std::lock_guard handles(device->HandlesLock);
        auto it = device->Handles.find(handle);
        if (it == device->Handles.end()) return {STATUS_INVALID_HANDLE, 0, {}};
        // Copied out so that HandlesLock is not held while a handler runs and takes its own locks.
        pid = it->second.ProcessId;
    }
    Request r{device, handle, pid, request, {}};
    // With 4 bytes of input and 8 of output the buffer has 8 bytes, the last 4 zero. Handlers rely
    // on this both to read short inputs and to write their answer in place.
    r.Buffer.assign(std::max<size_t>(request.Input.size(), request.OutputLength), 0);
    std::copy(request.Input.begin(), request.Input.end(), r.Buffer.begin());
    for (const RequestRow& row : kRequests)
        if (row.Code == request.Code) return row.Run(r);
    return answer(r, STATUS_INVALID_PARAMETER, 0);
}

NTSTATUS KrJnlDeviceCancel(KR_JNL_DEVICE_EXTENSION* device, KrJnlHandle handle, uint64_t requestId) {
    bool found = false;
    {
        std::lock_guard lock(device->DeviceLock);
        KR_JNL_PENDING_REQUEST* p = device->EventRequest.get();
        // A request already marked does not match again, so cancelling the event request twice
        // does not succeed twice on its account. Success means that the cancel was noted; the
        // request itself completes separately.
        if (p && p->Handle == handle && p->RequestId == requestId && !p->Cancelled) found = p->Cancelled = true;
    }
    if (found) {
        KrJnlNotifierWake(device);
        return STATUS_SUCCESS;
    }
    for (KR_JNL_CONTEXT& c : device->Journals)
        if (KrJnlJournalFileCancel(&c, handle, requestId) == STATUS_SUCCESS) return STATUS_SUCCESS;
    return STATUS_NOT_FOUND;
}

KR_JNL_IO_RESULT KrJnlResult(const std::vector<uint8_t>& buffer, uint32_t outputLength, NTSTATUS status,
                             uint32_t information) {
    KR_JNL_IO_RESULT out{status, information, {}};
    if (!NT_ERROR(status) && status != STATUS_PENDING) {
        // The smallest of the three bounds the copy: with information 8, an output length of 4 and
        // a buffer of 32, 4 bytes are returned while Information still says 8.
        const uint32_t n = std::min({information, outputLength, static_cast<uint32_t>(buffer.size())});
        out.Output.assign(buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// Takes the request over, so it is freed on return, after its callback has run. A null request or
// one without a callback is passed over silently.
void KrJnlPendingComplete(KrJnlPending request, NTSTATUS status, uint32_t information) {
    if (request && request->Complete)
        request->Complete(KrJnlResult(request->SystemBuffer, request->OutputLength, status, information));
}
