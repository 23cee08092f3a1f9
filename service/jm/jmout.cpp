// Outbound journals: the handles and files in the folder Outbound, their
// numbering, header, growth, release, free pool and sent notices.
//
// Lock order: JournalListMutex, then a handle's FileMutex. The writer of a
// dynamic journal (the journal writer, another process) moves the
// header's WritePosition itself; the service reads it with an acquire
// load through its shared header view and stores its own with release.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/jm/jm_internal.h"
#include "service/sm/sm.h"

using namespace jmi;

namespace {

// Length of the view that stays mapped while a journal file is open. The encoded header, and with
// it the write position, has to lie inside it.
constexpr uint32_t kHeaderViewSize = 4096;
// Must stay a power of two: __jmJournalEntryMappedWrite masks a position with kWriteViewSize - 1
// to find where its view begins. It must also be a multiple of the page size, since that beginning
// becomes an mmap offset.
constexpr uint32_t kWriteViewSize = 0x10000;
// LastSentOffset of a journal in the free pool; jmJournalFileGet sets it back to 0 when the
// journal is handed out.
constexpr uint32_t kFree = 0xFFFFFFFF;

// Empty until jmFileTransferHooksSet fills it. jmJournalFileGet tests the hook it needs and
// refuses journals for another server while that hook is missing.
jmFileTransferHooks hooks{};

// Works for a step that is not a power of two as well. A multiple stays as it is: with step 8, 16
// gives 16 and 17 gives 24.
uint64_t roundUp(uint64_t n, uint64_t step) { return (n + step - 1) / step * step; }

// Attaches the system error and the file name to the error info before throwing. The error number
// comes in as an argument, so the caller reads errno before the attach calls can change it.
[[noreturn]] void fileFail(__jmJournalHandle h, uint32_t code, int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    gseaAttachText(KRgseaFileName, h->FileName);
    THROW(code);
}

// Gives the file real blocks up to `length`: a full disk is an error here,
// never a fault when a view is touched.
void extend(__jmJournalHandle h, uint32_t length) {
    // posix_fallocate returns its error instead of setting errno, so rc is what gets reported. The
    // range starts at 0 but existing contents are kept, and a file already longer than `length` is
    // not shortened.
    if (const int rc = ::posix_fallocate(h->FileHandle, 0, length)) {
        if (rc == ENOSPC) {
            diskFullInfoAttach();
            THROW(jmErrorDiskFull);
        }
        fileFail(h, jmErrorMapping, rc);
    }
}

// `offset` has to be a multiple of the page size. MAP_SHARED makes stores reach the file and the
// other processes that map it; a private mapping would keep them here.
uint8_t* viewMap(__jmJournalHandle h, uint32_t offset, uint32_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, h->FileHandle, offset);
    if (p == MAP_FAILED) fileFail(h, jmErrorView, errno);
    return static_cast<uint8_t*>(p);
}

// Clears the caller's pointer before munmap, so that a failure leaves no pointer behind and
// cleanup code that tests it does not unmap the same range twice.
void viewUnmap(__jmJournalHandle h, uint8_t*& view, uint32_t length) {
    if (!view) return;
    uint8_t* p = view;
    view = nullptr;
    if (::munmap(p, length) != 0) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        fileFail(h, jmErrorUnmap, errno);
    }
}

// Call it only with the header view mapped and after the entry's bytes are in place: the release
// store is what makes bytes written before it visible to a reader that loads the new position.
void writePositionSet(__jmJournalHandle h, uint32_t position) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(h->HeaderView + jmWritePositionOffset))
        .store(position, std::memory_order_release);
}

// The JournalList record of a handle (the caller holds the mutex).
void* __jmJournalListRecordFind(__jmJournalHandle h) {
    for (void* r = gslListGetAbsolute(_jmGlobals.JournalList, 0, 0); r;
         r = gslListGetRelative(_jmGlobals.JournalList, r, gslListRecordNext))
        if (*static_cast<__jmJournalHandle*>(r) == h) return r;
    return nullptr;
}

// Returns the first pooled handle in list order, or null when the pool is empty. The caller holds
// JournalListMutex and keeps it until the handle's type is changed; otherwise two callers could
// pick the same journal.
__jmJournalHandle __jmFreeJournalFind() {
    for (void* r = gslListGetAbsolute(_jmGlobals.JournalList, 0, 0); r;
         r = gslListGetRelative(_jmGlobals.JournalList, r, gslListRecordNext)) {
        __jmJournalHandle h = *static_cast<__jmJournalHandle*>(r);
        if (h->JournalType == __jmFreeJournal) return h;
    }
    return nullptr;
}

// Leaves the file with at least one window of real blocks and its header view mapped. If either
// step fails, the descriptor is closed and set back to -1, so a later __jmJournalFileClose neither
// closes it again nor lowers an open count that was never raised.
void __jmJournalFileOpen(__jmJournalHandle h) {
    h->FileHandle = ::open(kr::fs::toOs(h->FileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (h->FileHandle < 0) fileFail(h, jmErrorOpen, errno);
    TRY {
        extend(h, _jmGlobals.OutboundMemoryMappedWindowSize);
        h->HeaderView = viewMap(h, 0, kHeaderViewSize);
    } CATCH {
        ::close(h->FileHandle);
        h->FileHandle = -1;
        THROW_LAST;
    } END
    count(_jmGlobals.pPrfJnlOpenCount, 1);
}

// Needs the header view, so it runs after __jmJournalFileOpen. The header counts as the journal's
// first entry: the write position starts at jmHeaderEntrySize, just behind it. For a reused file
// this is what discards the old entries; their bytes stay, but lie past the write position.
void __jmJournalHeaderInit(__jmJournalHandle h, uint32_t number) {
    jmJournalHeader header{};
    header.Version = jmJournalVersion;
    header.OSVersion = _jmGlobals.BuildNumber;
    header.MagicNumber = number;
    kr::u16copy(header.FileName, jmFileNameCharacters, h->FileName);
    header.CreateDateTime = static_cast<uint32_t>(pidtTimeGet(nullptr));
    pidt64BitTimeGet(&header.StartTime);
    header.WritePosition = jmHeaderEntrySize;
    jmJournalHeaderEncode(header, h->HeaderView);
    writePositionSet(h, jmHeaderEntrySize);
    h->Header = h->HeaderView + jmEntryHeaderSize;
}

// A new file in the free pool and in JournalList (the caller holds
// JournalListMutex). A failure leaves neither the file nor a count.
__jmJournalHandle __jmJournalFileCreate() {
    _jmGlobalsStruct& g = _jmGlobals;
    auto* h = static_cast<__jmJournalHandle>(pimCalloc(1, sizeof(__jmJournalHandleStruct)));
    // The zeroed allocation would leave descriptor 0, which is a valid one, and the cleanup below
    // would close it.
    h->FileHandle = -1;
    uint32_t number;
    {
        pismMutexGuard guard(g.NextJournalNumberMutex);
        // A number is used up even when the creation fails later, so gaps in the numbering are
        // normal.
        number = g.NextJournalNumber++;
    }
    kr::u16copy(h->FileName, std::size(h->FileName), jmOutboundFileName(g.JournalPath, number));
    TRY {
        __jmJournalFileOpen(h);
        __jmJournalHeaderInit(h, number);
        h->CurrentLength = g.OutboundMemoryMappedWindowSize;
        h->JournalNumber = number;
        h->LastSentOffset = kFree;
        h->FileMutex = pismMutexOpen(nullptr, FALSE);
        gslListAdd(g.JournalList, gslPositionEnd, &h, sizeof h);
    } CATCH {
        eat(u"__jmJournalFileCreate", CATCH_CODE);
        if (h->FileMutex) pismMutexClose(h->FileMutex);
        __jmJournalFileClose(h, FALSE);
        ::unlink(kr::fs::toOs(h->FileName).c_str());
        pimFree(h);
        THROW_LAST;
    } END
    h->JournalType = __jmFreeJournal;
    // The new journal counts as free although the caller takes it at once: jmJournalFileGet lowers
    // the count in the same way for a new and for a reused handle.
    ++g.nFreeJournals;
    count(g.pPrfJnlFreeCount, 1);
    count(g.pPrfJnlCount, 1);
    trace(1, u"__jmJournalFileCreate: Created new journal, ID = %x\n", number);
    return h;
}

// Frees the handle, so the caller must not touch `h` afterwards. nFreeJournals is left alone:
// freeJournalsDestroy lowers it itself, and __jmJournalFileFree comes here with a journal that was
// not yet counted as free.
void __jmJournalFileDestroy(__jmJournalHandle h) {
    {
        // Callers in this file already hold JournalListMutex, so the mutex has to allow its owner
        // to lock it again.
        pismMutexGuard guard(_jmGlobals.JournalListMutex);
        trace(1, u"__jmJournalFileDestroy: Deleting journal, ID = %x\n", h->JournalNumber);
        if (void* r = __jmJournalListRecordFind(h)) gslListDelete(_jmGlobals.JournalList, r);
        __jmJournalFileClose(h, TRUE);
    }
    // A file that is already gone counts as deleted. After another error the file still exists, so
    // the journal count keeps it.
    if (::unlink(kr::fs::toOs(h->FileName).c_str()) == 0 || errno == ENOENT)
        count(_jmGlobals.pPrfJnlCount, -1);
    else
        trace(1, u"__jmJournalFileDestroy: Error deleting %s, error = %d\n", h->FileName, errno);
    pimFree(h);
}

// The entry's length; bounded so that no write position can wrap.
uint32_t entryLength(uint32_t type, uint32_t length1, uint32_t length2) {
    // A skip consists of two 4-byte words and the length2 bytes it jumps over: length2 = 16 gives
    // 24. The sum is taken in 64 bits, so two large lengths cannot wrap to a small result and pass
    // the check below.
    const uint64_t n = type == jmEntryTypeSkip ? uint64_t{length2} + 8 : uint64_t{length1} + length2 + jmEntryHeaderSize;
    if (n > 0x40000000) {
        gseaAttachNumber(KRgseaBytes, static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFF)));
        THROW(jmErrorEntryTooLarge);
    }
    return static_cast<uint32_t>(n);
}

// Grows the file when an entry of `length` bytes at the write position
// would reach its end; FALSE when the journal is in error.
bool writePrepare(__jmJournalHandle h, const char16_t* routine, uint32_t length, uint32_t* position) {
    // This test must come before the write position is read: a failed resize has unmapped the
    // header view. The caller then drops the entry without an error.
    if (h->ErrorDuringResize) {
        trace(1, u"%s: Journal (%x) errored during resize -- ignored...\n", routine, h->JournalNumber);
        return false;
    }
    *position = writePositionGet(h);
    const uint64_t end = uint64_t{*position} + length;
    // Equality grows the file too, and end + 1 is rounded up, so the file is always longer than
    // the entry's end. With a window of 0x10000, an entry of 0x10 bytes at 0xFFF0 ends at 0x10000
    // and the file grows to 0x20000.
    if (end >= h->CurrentLength) {
        __jmJournalFileResize(h, static_cast<uint32_t>(roundUp(end + 1, _jmGlobals.OutboundMemoryMappedWindowSize)), FALSE);
        jmMonitorWake();
    }
    return true;
}

// The entry's bytes: the skip's two words, or the header and both parts.
void entryFill(uint8_t* at, uint32_t type, uint32_t length, uint32_t length1, uint32_t length2, const void* data1,
               const void* data2) {
    kr::le::put32(at, length);
    kr::le::put32(at + 4, type);
    // The skipped bytes are not written; the length word alone tells a reader how far to jump.
    // Callers therefore need to supply only 8 bytes of room.
    if (type == jmEntryTypeSkip) return;
    kr::le::put64(at + 8, 0);
    // A part of length 0 may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (length1) std::memcpy(at + jmEntryHeaderSize, data1, length1);
    if (length2) std::memcpy(at + jmEntryHeaderSize + length1, data2, length2);
}

}  // namespace

namespace jmi {

const jmFileTransferHooks& transfer() { return hooks; }

// Requires a mapped header view. The acquire load pairs with the release store of whoever moved
// the position, so the entries before the returned position can be read.
uint32_t writePositionGet(__jmJournalHandle h) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(h->HeaderView + jmWritePositionOffset))
        .load(std::memory_order_acquire);
}

// After a failure the journal is finished: the file is closed, ErrorDuringResize makes later
// writes drop their entries, and bDestroy makes __jmJournalFileFree delete the file instead of
// pooling it. The error itself is thrown once, to the writer that needed the room.
void __jmJournalFileResize(__jmJournalHandle h, uint32_t newSize, BOOLEAN truncate) {
    if (h->ErrorDuringResize) {
        trace(1, u"__jmJournalFileResize: Journal (%x) not mapped -- ignored...\n", h->JournalNumber);
        return;
    }
    TRY {
        if (_jmGlobals.ErrorInjectArray[jmInjectResize]) {
            // The injected error is cleared before it is thrown, so one setting fails exactly one
            // resize.
            _jmGlobals.ErrorInjectArray[jmInjectResize] = FALSE;
            fileFail(h, jmErrorMapping, EIO);
        }
        // The views stay valid: on Linux a mapping follows the file's
        // length, so only the file changes.
        if (truncate && newSize < h->CurrentLength) {
            if (::ftruncate(h->FileHandle, newSize) != 0)
                trace(1, u"__jmJournalFileResize: SetFilePointer failed: error = %d\n", errno);
        } else {
            extend(h, newSize);
        }
        trace(2, u"__jmJournalFileResize: Journal DestID = %x, new size = %x\n", h->DestJournalID.JournalNumber, newSize);
        h->CurrentLength = newSize;
    } CATCH {
        h->ErrorDuringResize = TRUE;
        trace(1, u"__jmJournalFileResize: Caught error %x\n", CATCH_CODE);
        __jmJournalFileClose(h, FALSE);
        h->bDestroy = TRUE;
        THROW_LAST;
    } END
}

// Can be called again on a closed handle, as each member is reset once released. A failed resize
// passes FALSE for closeMutex because the writer up the call chain still holds FileMutex and
// unlocks it on its way out.
void __jmJournalFileClose(__jmJournalHandle h, BOOLEAN closeMutex) {
    if (closeMutex && h->FileMutex) {
        pismMutexClose(h->FileMutex);
        h->FileMutex = nullptr;
    }
    // Unmap errors are traced and go no further, so that a failing view does not keep the other
    // view and the descriptor from being released.
    auto unmap = [&](uint8_t*& view, uint32_t length, const char16_t* text) {
        TRY {
            viewUnmap(h, view, length);
        } CATCH {
            trace(1, text, CATCH_CODE);
        } END
    };
    unmap(h->ReadView, _jmGlobals.ReadViewMappedSectionSize, u"__jmJournalFileClose: unmapping read view, error = %x\n");
    unmap(h->HeaderView, kHeaderViewSize, u"__jmJournalFileClose: unmapping header view, error = %x\n");
    h->Header = nullptr;
    if (h->FileHandle >= 0) {
        if (::close(h->FileHandle) != 0) trace(1, u"__jmJournalFileClose: closing file handle, error = %x\n", errno);
        h->FileHandle = -1;
        count(_jmGlobals.pPrfJnlOpenCount, -1);
    }
}

// Drops one use, and only the last one releases the journal. A journal replicated within this
// server has two: with a count of 2 the first call leaves 1 and returns, and the second pools or
// destroys the file. `h` may be gone on return.
void __jmJournalFileFree(__jmJournalHandle h, BOOLEAN fromSource) {
    _jmGlobalsStruct& g = _jmGlobals;
    pismMutexGuard guard(g.JournalListMutex);
    const uint32_t before = at(h->UsageCount).fetch_sub(1);
    // fetch_sub has wrapped the count from 0 to 0xFFFFFFFF here; the store puts it back to 0, and
    // the extra release is otherwise ignored.
    if (before == 0) {
        at(h->UsageCount).store(0);
        pitBreakpoint(pitBreakpointNoStackTrace);
        return;
    }
    if (before > 1) {
        trace(2, u"__jmJournalFileFree(%s): DestID=%x still in use, usage count=%d\n", fromSource ? u"source" : u"target",
              h->DestJournalID.JournalNumber, before - 1);
        // The source is done while the target still reads. With the ID cleared,
        // __jmOutboundJournalFind no longer finds the journal, so a repeated sent notice cannot
        // take the target's use away.
        if (fromSource) h->DestJournalID = {};
        return;
    }
    trace(2, u"__jmJournalFileFree: freeing journal, DestID=%x\n", h->DestJournalID.JournalNumber);
    if (fromSource && h->FileMutex) {
        pismMutexGuard writer(h->FileMutex);  // a writer still inside finishes first
    }
    // The pool takes the journal only if it has room, disk space is not short and no resize
    // failed. With MaxFreeJournals = 4 and 4 already free, this one is deleted.
    if (g.DestroyJournals || h->bDestroy || g.nFreeJournals >= g.MaxFreeJournals) {
        __jmJournalFileDestroy(h);
        return;
    }
    // A pooled journal keeps its handle, number and file, but no descriptor, view or mutex;
    // jmJournalFileGet opens these again. The descriptor being closed is why the file is opened
    // anew below.
    __jmJournalFileClose(h, TRUE);
    h->JournalType = __jmFreeJournal;
    ++g.nFreeJournals;
    count(g.pPrfJnlFreeCount, 1);
    h->DestJournalID = {};
    h->LastSentOffset = kFree;
    h->CleanupFunc = nullptr;
    // Cut back to one window (also when a reader's view extended it).
    const int fd = ::open(kr::fs::toOs(h->FileName).c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0)
        trace(1, u"__jmJournalFileFree: CreateFile failed: error = %d\n", errno);
    else if (::fstat(fd, &st) == 0 && st.st_size > g.OutboundMemoryMappedWindowSize &&
             ::ftruncate(fd, g.OutboundMemoryMappedWindowSize) != 0)
        trace(1, u"__jmJournalFileFree: SetFilePointer failed: error = %d\n", errno);
    if (fd >= 0) ::close(fd);
    // Must match what a later __jmJournalFileOpen guarantees, one window, because writePrepare
    // decides by this value when to grow the file.
    h->CurrentLength = g.OutboundMemoryMappedWindowSize;
}

// The caller holds JournalListMutex for the search and for as long as it uses the handle. Pooled
// journals are passed over, as their ID is blank and names no transfer.
__jmJournalHandle __jmOutboundJournalFind(const __jmJournalID* journal) {
    for (void* r = gslListGetAbsolute(_jmGlobals.JournalList, 0, 0); r;
         r = gslListGetRelative(_jmGlobals.JournalList, r, gslListRecordNext)) {
        __jmJournalHandle h = *static_cast<__jmJournalHandle*>(r);
        if (h->JournalType != __jmFreeJournal && jmJournalIDCompare(&h->DestJournalID, journal)) return h;
    }
    return nullptr;
}

void freeJournalsDestroy() {
    _jmGlobalsStruct& g = _jmGlobals;
    pismMutexGuard guard(g.JournalListMutex);
    // The search starts from the head each time, because destroying a journal removes its list
    // record and a saved position would be lost with it.
    while (__jmJournalHandle h = __jmFreeJournalFind()) {
        __jmJournalFileDestroy(h);
        --g.nFreeJournals;
        count(g.pPrfJnlFreeCount, -1);
    }
}

// Closes and frees all handles whatever their usage count, so nobody may use a journal any more.
// Unlike __jmJournalFileDestroy it does not unlink: the files stay in the folder.
void journalListDestroy() {
    _jmGlobalsStruct& g = _jmGlobals;
    pismMutexGuard guard(g.JournalListMutex);
    while (void* r = gslListGetAbsolute(g.JournalList, 0, 0)) {
        // The handle is copied out first, since the record that holds it is deleted on the next
        // line.
        __jmJournalHandle h = *static_cast<__jmJournalHandle*>(r);
        gslListDelete(g.JournalList, r);
        __jmJournalFileClose(h, TRUE);
        pimFree(h);
    }
}

}  // namespace jmi

// The table is copied, so the caller need not keep its own; null empties it. No lock is taken
// here, and references returned earlier see the new contents.
void jmFileTransferHooksSet(const jmFileTransferHooks* table) { hooks = table ? *table : jmFileTransferHooks{}; }
const jmFileTransferHooks& jmFileTransferHooksGet() { return hooks; }

// Checks disk space, takes a journal from the pool or creates one, gives it the task's next sync
// or dynamic number, and starts its transfer before listing it with the task. Sync and dynamic
// journals are numbered separately. On a failure the steps already taken are undone and the error
// is thrown on.
__jmJournalHandle jmJournalFileGet(__tmpmPolicySpecStruct* spec, uint32_t journalType, jmJournalChangeFunc callback) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmOutboundMemory& m = memoryOf(spec)->Out;
    const char16_t* kind = journalType == jmSyncJournal ? u"sync" : u"dynamic";
    trace(2, u"jmJournalFileGet(%d): task %x - requesting %s journal\n", at(m.OutstandingJournals).load(), addr(spec), kind);
    const BOOLEAN self = selfReplication(spec);
    // `h`, `listed` and `inboundBegun` record how far the setup got; the CATCH block undoes just
    // those steps, the latest first.
    __jmJournalHandle h = nullptr;
    void* listed = nullptr;
    bool inboundBegun = false;
    __jmJournalID flip{};
    __gslListHandle list = journalType == jmSyncJournal ? m.SyncJournalList : m.DynamicJournalList;
    bool got = false;
    TRY {
        if (!self && !hooks.csFilePartialTransmitBegin) {
            // No file transfer to another server exists in this service.
            gseaAttachText(KRgseaSymbolName, u"csFilePartialTransmitBegin");
            THROW(0x90211018);
        }
        if (__jmDiskAboveHighWater()) {
            // While this is set, __jmJournalFileFree deletes journals instead of pooling them, so
            // that releases give space back. It stays set after the disk-full error and is cleared
            // by the next request that finds room.
            g.DestroyJournals = TRUE;
            trace(1, u"jmJournalFileGet: High water mark reached, deleting 'free' journals\n");
            freeJournalsDestroy();
            if (__jmDiskAboveHighWater()) {
                trace(1, u"jmJournalFileGet: High water mark exceeded, returning error\n");
                diskFullInfoAttach();
                THROW(jmErrorDiskFull);
            }
        }
        g.DestroyJournals = FALSE;
        {
            pismMutexGuard guard(g.JournalListMutex);
            __jmJournalHandle free = __jmFreeJournalFind();
            if (free) {
                // The pooled file keeps its name and number; its view, header and mutex are made
                // anew. The handle is still marked free during these steps, and JournalListMutex
                // keeps others from choosing it.
                __jmJournalFileOpen(free);
                __jmJournalHeaderInit(free, free->JournalNumber);
                free->FileMutex = pismMutexOpen(nullptr, FALSE);
            } else {
                free = __jmJournalFileCreate();
            }
            if (at(free->UsageCount).load() != 0) pitBreakpoint(pitBreakpointNoStackTrace);
            at(free->UsageCount).store(1);
            free->JournalType = journalType;
            --g.nFreeJournals;
            count(g.pPrfJnlFreeCount, -1);
            h = free;
        }
        uint32_t number;
        {
            const bool sync = journalType == jmSyncJournal;
            pismMutexGuard guard(sync ? m.NextSyncJournalNumberMutex : m.NextDynamicJournalNumberMutex);
            number = sync ? m.NextSyncJournalNumber++ : m.NextDynamicJournalNumber++;
        }
        h->DestJournalID = {spec->TaskParams.TaskID, number};
        h->LastSentOffset = 0;
        h->SupersedableAt = h->SupersedableEnd = 0;
        h->CloseFastFileXfer = h->bFFXEndSent = h->Canceled = h->HandOverWoken = FALSE;
        h->CleanupFunc = callback;
        const char16_t* destRoot = spec->TaskParams.U.Replication.DestJournalRoot;
        const std::u16string destination = jmInboundFileName(destRoot ? destRoot : u"", h->DestJournalID);
        if (self) {
            flip = flipped(h->DestJournalID);
            // The inbound side reads this same file, so it holds a use of its own and the count
            // becomes 2. If the begin fails, that use is taken back, and the release in the outer
            // CATCH then finds 1 and really frees the journal.
            at(h->UsageCount).fetch_add(1);
            TRY {
                jmJournalInboundBegin(h->FileName, &flip, h);
            } CATCH {
                eat(u"jmJournalFileGet calling jmJournalInboundBegin", CATCH_CODE);
                at(h->UsageCount).fetch_sub(1);
                THROW_LAST;
            } END
            inboundBegun = true;
        } else {
            hooks.csFilePartialTransmitBegin(partnerOf(spec), h->FileName, destination.c_str(), &h->DestJournalID);
        }
        listed = gslListAdd(list, gslPositionEnd, &h, sizeof h);
        if (journalType == jmDynamicJournal) journalWatchRenew();
        at(m.OutstandingJournals).fetch_add(1);
        count(g.pPrfJnlOutstanding, 1);
        got = true;
    } CATCH {
        eat(u"jmJournalFileGet", CATCH_CODE);
        if (listed) gslListDelete(list, listed);
        if (inboundBegun) jmJournalCancelNotify(&flip);
        if (h) __jmJournalFileFree(h, TRUE);
        h = nullptr;
        THROW_LAST;
    } END
    // Reached after a refusal only when the caller has no frame to take it
    // (THROW_LAST reported it as unhandled and came back): no journal, and
    // never the handle just freed.
    if (!got) return nullptr;
    trace(1, u"jmJournalFileGet(%d): task %x - returning %s journal, DestID %x\n", at(m.OutstandingJournals).load(),
          addr(spec), kind, h->DestJournalID.JournalNumber);
    return h;
}

namespace {

// Writes `bytes` at `position` of the journal and moves its write position
// to `next`, after the bytes are in: a reader never sees a position past
// an entry that is not there.
void entryBytesWrite(__jmJournalHandle h, uint32_t position, const std::string& bytes, uint32_t next) {
    // The entry goes through the descriptor and not through a view, so a failing write comes back
    // as an error that can be told apart below.
    jmFileSink sink(h->FileHandle, h->FileName);
    bool failed = false;
    uint32_t errnoValue = 0;
    TRY {
        sink.Write(position, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } CATCH {
        failed = true;
        const void* error = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError);
        if (error) std::memcpy(&errnoValue, error, sizeof errnoValue);
        gseaInfoClear();
    } END
    // Thrown once out of the CATCH block: a full disk is an expected
    // outcome, not an assertion of the error layer.
    if (failed) {
        if (errnoValue == ENOSPC) {
            diskFullInfoAttach();
            THROW(jmErrorDiskFull);
        }
        pitBreakpoint(pitBreakpointNoStackTrace);
        fileFail(h, jmErrorWrite, static_cast<int>(errnoValue));
    }
    // Not reached after a failed write: the position stays put and the next entry goes over
    // whatever part was written.
    writePositionSet(h, next);
}

}  // namespace

// Builds the entry in memory and writes it with one call. The position then moves to the next
// multiple of 8: 45 bytes at 200 end at 245 and the next entry starts at 248. For a journal whose
// resize failed the entry is dropped silently.
void jmJournalEntryWrite(__jmJournalHandle h, uint32_t type, uint32_t length1, uint32_t length2, const void* data1,
                         const void* data2) {
    pismMutexGuard guard(h->FileMutex);
    const uint32_t length = entryLength(type, length1, length2);
    uint32_t position = 0;
    if (!writePrepare(h, u"jmJournalEntryWrite", length, &position)) return;
    trace(3, u"Writing %d bytes at offset %d to journal %x\n", length, position, h->JournalNumber);
    // A skip writes its two words only; `length` still counts the jumped bytes, so the position
    // moves past them.
    std::string bytes(type == jmEntryTypeSkip ? 8 : length, '\0');
    entryFill(reinterpret_cast<uint8_t*>(bytes.data()), type, length, length1, length2, data1, data2);
    entryBytesWrite(h, position, bytes, jmRound8(position + length));
}

// Replaces the last entry written by this method when it is still unsent, otherwise appends.
// Repeated states of the same kind thus need not pile up while the partner is slow.
void jmJournalSupersedingEntryWrite(__jmJournalHandle h, uint32_t type, uint32_t length1, const void* data1) {
    pismMutexGuard guard(h->FileMutex);
    const uint32_t length = entryLength(type, length1, 0);
    std::string bytes(length, '\0');
    entryFill(reinterpret_cast<uint8_t*>(bytes.data()), type, length, length1, 0, data1, nullptr);
    // The monitor hands bytes over under the file mutex: an entry at or past
    // LastSentOffset has not been read for the partner yet.
    const uint32_t end = writePositionGet(h);
    // In place only if nothing was appended since, nothing of the old entry was handed over, and
    // the new one ends at the same rounded position. For an old entry from 800 to 864, a new
    // length of 58 rounds to 864 and replaces it; 50 gives 856 and is appended.
    if (!h->ErrorDuringResize && h->SupersedableEnd != 0 && h->SupersedableEnd == end &&
        h->SupersedableAt >= h->LastSentOffset && jmRound8(h->SupersedableAt + length) == end) {
        entryBytesWrite(h, h->SupersedableAt, bytes, end);
        return;
    }
    uint32_t position = 0;
    if (!writePrepare(h, u"jmJournalSupersedingEntryWrite", length, &position)) return;
    entryBytesWrite(h, position, bytes, jmRound8(position + length));
    // Remembered only after the write succeeded. Any entry appended later moves the write position
    // away from SupersedableEnd, which by itself ends the chance to replace this one.
    h->SupersedableAt = position;
    h->SupersedableEnd = jmRound8(position + length);
}

// Measures all entries, makes room once, then writes them with a single move of the write
// position, so a reader sees either none of them or the whole group.
void jmJournalEntriesWrite(__jmJournalHandle h, uint32_t type, std::span<const jmEntryPiece> entries) {
    if (entries.empty()) return;
    pismMutexGuard guard(h->FileMutex);
    // The entries back to back, each at the next multiple of 8 after the
    // one before, as one write of each would place them.
    uint64_t span = 0;
    // Entries of 45 and 30 bytes: the span is 45, rounds up to 48, and ends at 78. Both the span
    // so far and each entry are at most 0x40000000, so the 32-bit cast loses nothing.
    for (const jmEntryPiece& e : entries) {
        span = jmRound8(static_cast<uint32_t>(span));
        span += entryLength(type, e.Length, 0);
        if (span > 0x40000000) {
            gseaAttachNumber(KRgseaBytes, static_cast<uint32_t>(std::min<uint64_t>(span, 0xFFFFFFFF)));
            THROW(jmErrorEntryTooLarge);
        }
    }
    uint32_t position = 0;
    if (!writePrepare(h, u"jmJournalEntriesWrite", static_cast<uint32_t>(span), &position)) return;
    trace(3, u"Writing %d entries, %d bytes at offset %d to journal %x\n", static_cast<uint32_t>(entries.size()),
          static_cast<uint32_t>(span), position, h->JournalNumber);
    std::string bytes(span, '\0');
    // Repeats the steps of the measuring loop, so that each entry lands inside the buffer. Offsets
    // here match those in the file because the write position is itself a multiple of 8.
    uint32_t at = 0;
    for (const jmEntryPiece& e : entries) {
        at = jmRound8(at);
        const uint32_t length = entryLength(type, e.Length, 0);
        entryFill(reinterpret_cast<uint8_t*>(bytes.data()) + at, type, length, e.Length, 0, e.Data, nullptr);
        at += length;
    }
    entryBytesWrite(h, position, bytes, jmRound8(position + at));
}

// Writes through a short-lived view instead of the descriptor, and refuses entries above
// jmEntryMaximum, which keeps that view small. Nothing is visible to a reader until the write
// position moves at the end.
void __jmJournalEntryMappedWrite(__jmJournalHandle h, uint32_t type, uint32_t length1, uint32_t length2,
                                 const void* data1, const void* data2) {
    pismMutexGuard guard(h->FileMutex);
    const uint32_t length = entryLength(type, length1, length2);
    if (length > jmEntryMaximum) {
        trace(1, u"__jmJournalEntryMappedWrite: entry length too large (%d > %d)\n", length, jmEntryMaximum);
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(jmErrorEntryTooLarge);
    }
    uint32_t position = 0;
    if (!writePrepare(h, u"__jmJournalEntryMappedWrite", length, &position)) return;
    trace(3, u"__jmJournalEntryMappedWrite: Writing %d bytes at offset %d to journal %x\n", length, position,
          h->JournalNumber);
    // mmap needs an aligned offset, so the view starts at the 64 KB boundary below the entry. For
    // position 0x1FFF0 and length 0x20 the base is 0x10000, the entry ends 0x10010 into the view,
    // and the view is 0x20000 long.
    const uint32_t base = position & ~(kWriteViewSize - 1);
    const uint32_t viewLength = static_cast<uint32_t>(roundUp(position - base + length, kWriteViewSize));
    uint8_t* view = nullptr;
    TRY {
        view = viewMap(h, base, viewLength);
        uint8_t* at = view + (position - base);
        std::memset(at, 0, type == jmEntryTypeSkip ? 8 : length);
        entryFill(at, type, length, length1, length2, data1, data2);
        viewUnmap(h, view, viewLength);
    } CATCH {
        eat(view ? u"__jmJournalEntryMappedWrite2" : u"__jmJournalEntryMappedWrite", CATCH_CODE);
        if (view) ::munmap(view, viewLength);
        THROW_LAST;
    } END
    writePositionSet(h, jmRound8(position + length));
}

// Finishes a journal with an optional skip and the trailer, then marks it for closing. FileMutex
// is held throughout so that no other entry gets between them; the write methods lock it again, so
// it must allow that to its owner.
void jmJournalFileRelease(__jmJournalHandle h, BOOLEAN lastJournal) {
    pismMutexGuard guard(h->FileMutex);
    if (h->ErrorDuringResize) {
        trace(1, u"jmJournalFileRelease: journal %x in error state, returning\n", h->JournalNumber);
        return;
    }
    trace(2, u"jmJournalFileRelease: releasing journal, DestID = %x\n", h->DestJournalID.JournalNumber);
    auto write = h->JournalType == jmSyncJournal ? jmJournalEntryWrite : __jmJournalEntryMappedWrite;
    // entryLength adds 8 to a skip's length2, hence pad - 8: a pad of 24 passes 16 and fills
    // exactly 24 bytes. A pad other than 0 must be at least 8.
    if (const uint32_t pad = jmCloseSkipGet(writePositionGet(h))) write(h, jmEntryTypeSkip, 0, pad - 8, nullptr, nullptr);
    uint8_t trailer[24] = {};
    kr::le::put32(trailer, jmTrailerSignature);
    kr::le::put32(trailer + 4, h->DestJournalID.JournalNumber);
    trailer[8] = lastJournal ? 1 : 0;
    write(h, jmEntryTypeTrailer, sizeof trailer, 0, trailer, nullptr);
    // Set after the trailer is in, so that the mark never announces a journal without its end.
    if (!h->ErrorDuringResize) h->CloseFastFileXfer = TRUE;
}

// Ends the source's use of a sent journal and lowers the task's count of outstanding ones. Without
// a policy spec there is no count to adjust, and the notice is dropped.
void jmJournalSentNotify(const __jmJournalID* journal, const void*) {
    // A copy, because the calls below take a pointer to a task ID that is not const.
    KRtmTaskIDStruct task = journal->Task;
    __tmpmPolicySpec spec = nullptr;
    TRY {
        spec = tmPolicySpecGetRegardless(&task);
    } CATCH {
        pitBreakpoint(pitBreakpointNoStackTrace);
        eat(u"jmJournalSentNotify", CATCH_CODE);
    } END
    if (!spec) return;
    TRY {
        trace(2, u"jmJournalSentNotify: journal sent, DestID = %x\n", journal->JournalNumber);
        pismMutexGuard guard(_jmGlobals.JournalListMutex);
        if (__jmJournalHandle h = __jmOutboundJournalFind(journal)) {
            // Finding and freeing happen under one hold of JournalListMutex. Afterwards the
            // journal is pooled, deleted or has a blank ID, so a second notice for it finds
            // nothing and the count is not lowered twice.
            __jmJournalFileFree(h, TRUE);
            at(memoryOf(spec)->Out.OutstandingJournals).fetch_sub(1);
            count(_jmGlobals.pPrfJnlOutstanding, -1);
        }
    } CATCH {
        trace(1, u"jmJournalSentNotify: Caught error %x, calling tmError ...\n", CATCH_CODE);
        tmError(&task, CATCH_CODE, gseaThreadEASInfoGet());
    } END
}

namespace {

// Errors end here and do not reach the caller. A task being cancelled can still report bytes, so
// that case is only traced.
void bytesSent(KRtmTaskID task, uint32_t bytes, bool sync) {
    TRY {
        __tmpmPolicySpec spec = tmPolicySpecGet(task);
        _jmOutboundMemory& m = memoryOf(spec)->Out;
        {
            pismMutexGuard guard(m.BytesSentMutex);
            m.BytesSent += bytes;
        }
        if (sync) smSyncBytesSentAdd(spec, bytes);
    } CATCH {
        if (CATCH_CODE == tmErrorCanceling)
            trace(2, u"jmJournalBytesSentNotify: (benign) task cancelling, returning ...\n");
        else
            eat(u"jmJournalBytesSentNotify: caught an error, returning ...", CATCH_CODE);
    } END
}

}  // namespace

void jmJournalBytesSentNotify(KRtmTaskID task, uint32_t bytes) { bytesSent(task, bytes, false); }
// As above, but the bytes are also added to the sync figures kept by sm.
void jmSyncBytesSentNotify(KRtmTaskID task, uint32_t bytes) { bytesSent(task, bytes, true); }

// Does nothing while no event exists, so writers can call it whether or not the monitor has been
// set up.
void jmMonitorWake() {
    if (_jmGlobals.MonitorThreadEvent) pismEventSet(_jmGlobals.MonitorThreadEvent);
}

// Wakes the monitor at most once while HandOverWoken is set; jmJournalFileGet clears it for a new
// journal. With 800 bytes sent, a write position of 864 wakes it, and one of 800 does not.
void jmJournalHandOverSoon(__jmJournalHandle h) {
    pismMutexGuard guard(h->FileMutex);
    if (h->HandOverWoken || writePositionGet(h) <= h->LastSentOffset) return;
    h->HandOverWoken = TRUE;
    jmMonitorWake();
}

// A momentary value read without a lock: jmJournalFileGet raises it and jmJournalSentNotify lowers
// it, so it may have changed by the time the caller looks.
uint32_t jmOutboundJournalCountGet(__tmpmPolicySpecStruct* spec) {
    return at(memoryOf(spec)->Out.OutstandingJournals).load();
}
