// Inbound journals: one record per journal that a source streams to this
// server (or, in self-replication, per outbound file of the same server),
// its size grown as bytes arrive, and the play list of the process
// threads.
//
// The file-transfer receiver writes an inbound file at explicit offsets
// (pwrite); the journal manager only reads it, and the file stays as its
// sender wrote it. A journal's view is a window of its file read with
// pread as its readers come to the bytes: a fresh mapping would cost a page
// fault for every page read (on a virtual machine a costly one), where a
// read into a buffer that stays mapped costs one copy. Lock order: a list
// mutex before a journal's FileViewMutex.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ec/sm/ecsm.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

bool isSync(const __jmJournalID* journal) { return journal->JournalNumber >= jmSyncJournalFirst; }

_jmInboundMemory& inboundOf(__tmpmPolicySpec spec) { return memoryOf(spec)->In; }

[[noreturn]] void journalFail(_jmInboundJournal j, uint32_t code, int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    gseaAttachText(KRgseaFileName, j->FileName);
    THROW(code);
}

// A view holds two windows of its file, each of this many bytes at most:
// the larger reads of readers that go on through the file. Two, since the
// prescan reads ahead of the play in the same journal: with one, each would
// read again what the other let go of.
constexpr uint32_t kWindow = 1u << 20;
constexpr uint32_t kWindows = 2;
// What a reader's jump (back, or past a window's end) reads: one entry at
// least, and a chain of one object's entries reads what it plays, not
// whole windows of the entries between.
constexpr uint32_t kJump = jmEntryMaximum;
static_assert(kJump <= kWindow);

void windowsForget(_jmInboundJournal j) {
    for (uint32_t w = 0; w < kWindows; ++w) j->WindowOffset[w] = j->WindowLength[w] = 0;
    j->WindowLast = 0;
}

void viewCreate(_jmInboundJournal j) {
    j->FileView = static_cast<uint8_t*>(pimMalloc(kWindows * kWindow));
    windowsForget(j);
    count(_jmGlobals.pPrfJnlViewSize, static_cast<int32_t>(kWindows * kWindow / 1024));
}

void viewDestroy(_jmInboundJournal j) {
    pimFree(j->FileView);
    j->FileView = nullptr;
    windowsForget(j);
    count(_jmGlobals.pPrfJnlViewSize, -static_cast<int32_t>(kWindows * kWindow / 1024));
}

// The window that holds [offset, offset + length), or kWindows.
uint32_t windowHolding(_jmInboundJournal j, uint32_t offset, uint32_t length) {
    uint32_t w = 0;
    while (w < kWindows && (offset < j->WindowOffset[w] ||
                            uint64_t{offset} + length > uint64_t{j->WindowOffset[w]} + j->WindowLength[w]))
        ++w;
    return w;
}

// Reads the file from `offset` into a window: at least `length` bytes (all
// below FileSize), a whole window when the reader goes on from a window's
// bytes (that window is read again, so each reader keeps its own). Else
// the window used longer ago is read. The window's number.
uint32_t windowRead(_jmInboundJournal j, uint32_t offset, uint32_t length) {
    uint32_t w = 1 - j->WindowLast;
    bool onward = false;
    for (uint32_t i = 0; i < kWindows && !onward; ++i) {
        onward = j->WindowLength[i] && offset >= j->WindowOffset[i] && offset <= j->WindowOffset[i] + j->WindowLength[i];
        if (onward) w = i;
    }
    uint8_t* buffer = j->FileView + w * kWindow;
    const uint32_t wanted = std::max(length, onward ? kWindow : kJump);
    const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(wanted, uint64_t{j->FileSize} - offset));
    j->WindowLength[w] = 0;
    uint32_t done = 0;
    while (done < total) {
        const ssize_t n = ::pread(j->FileHandle, buffer + done, total - done, off_t{offset} + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) journalFail(j, jmErrorView, errno);
        if (n == 0) {
            // Bytes counted as received that the file no longer holds: it
            // was cut short on disk.
            if (done >= length) break;
            gseaAttachNumber(KRgseaUINT32, 0);
            gseaAttachText(KRgseaFileName, j->FileName);
            THROW(jmErrorBadEntry);
        }
        done += static_cast<uint32_t>(n);
    }
    j->WindowOffset[w] = offset;
    j->WindowLength[w] = done;
    return w;
}

void mappedCount(_jmInboundMemory* m, int32_t delta) { at(m->MappedInboundDynamicJournals).fetch_add(static_cast<uint32_t>(delta)); }

// A mapping the task no longer counts (unmapped, or the journal let go of).
void mappingUncount(_jmInboundMemory* m) {
    if (static_cast<int32_t>(at(m->MappedInboundDynamicJournals).load()) <= 0) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        trace(0, u"__jmInboundJournalUnmap: JmTaskMemory->MappedInboundDynamicJournals == %d!!!\n",
              static_cast<int32_t>(m->MappedInboundDynamicJournals));
    } else {
        mappedCount(m, -1);
    }
}

void recordFree(_jmInboundJournal j) {
    delete j->Links;
    if (j->FileViewMutex) pismMutexClose(j->FileViewMutex);
    pimFree(j);
}

// Unmaps the dynamic journal mapped longest ago (the first in list order
// on equal times) among those that may be unmapped, other than `keep`.
// One that a thread reads now (prescan, scan-ahead, play) is passed over:
// its reader would only map it again at its next entry.
void oldestUnmap(_jmInboundJournal keep, _jmInboundMemory* m) {
    pismMutexGuard list(m->DynamicJournalListMutex);
    _jmInboundJournal oldest = nullptr;
    bool busy = false;
    for (void* r = gslListGetAbsolute(m->DynamicJournalList, 0, 0); r;
         r = gslListGetRelative(m->DynamicJournalList, r, gslListRecordNext)) {
        _jmInboundJournal j = *static_cast<_jmInboundJournal*>(r);
        if (j == keep || !j->FileView || !j->UnmapAllowed) continue;
        if (at(j->BeingServiced).load()) {
            busy = true;
            continue;
        }
        if (!oldest || j->TimeLastAccessed < oldest->TimeLastAccessed) oldest = j;
    }
    if (!oldest) {
        if (!busy) pitBreakpoint(pitBreakpointNoStackTrace);
        return;
    }
    trace(2, u"__jmInboundJournalMap: unmapping journal=%x\n", oldest->JournalID.JournalNumber);
    __jmInboundJournalUnmap(oldest, m);
}

// Opens the file (the caller holds FileViewMutex).
void fileOpen(_jmInboundJournal j) {
    if (j->FileHandle >= 0) return;
    trace(2, u"__jmInboundJournalOpen: opening journal=%x\n", j->JournalID.JournalNumber);
    TRY {
        j->FileHandle = ::open(kr::fs::toOs(j->FileName).c_str(), O_RDONLY | O_CLOEXEC);
        if (j->FileHandle < 0) journalFail(j, jmErrorOpen, errno);
        // Windows are read in file order: the system's read-ahead, doubled,
        // brings the next ones. (An advice per window cost a tenth of the
        // play thread's time on journals the cache held already.)
        ::posix_fadvise(j->FileHandle, 0, 0, POSIX_FADV_SEQUENTIAL);
    } CATCH {
        trace(1, u"__jmInboundJournalOpen: Caught error = %x\n", CATCH_CODE);
        THROW_LAST;
    } END
    count(_jmGlobals.pPrfJnlOpenCount, 1);
}

// Maps the open file when it has no view (the caller holds
// FileViewMutex); TRUE when it made one.
bool viewMap(_jmInboundJournal j, _jmInboundMemory* m) {
    if (j->FileView) return false;
    trace(2, u"__jmInboundJournalMap: mapping journal=%x\n", j->JournalID.JournalNumber);
    TRY {
        viewCreate(j);
    } CATCH {
        trace(1, u"__jmInboundJournalMap: Caught error = %x\n", CATCH_CODE);
        THROW_LAST;
    } END
    j->TimeLastAccessed = pidtTimeGet(nullptr);
    j->UnmapAllowed = TRUE;
    mappedCount(m, 1);
    return true;
}

_jmInboundJournal journalFind(__tmpmPolicySpec spec, const __jmJournalID* journal) {
    _jmInboundMemory& m = inboundOf(spec);
    return isSync(journal) ? __jmInboundJournalInListFind(m.SyncJournalList, m.SyncJournalListMutex, journal->JournalNumber)
                           : __jmInboundJournalInListFind(m.DynamicJournalList, m.DynamicJournalListMutex,
                                                          journal->JournalNumber);
}

// The task of a notice, or null when it is gone (the notice is dropped)
// or being cancelled.
__tmpmPolicySpec noticeTask(const __jmJournalID* journal, const char16_t* gone) {
    KRtmTaskIDStruct task = journal->Task;
    __tmpmPolicySpec spec = nullptr;
    TRY {
        spec = tmPolicySpecGet(&task);
    } CATCH {
        trace(1, gone, journal->JournalNumber);
        spec = nullptr;
    } END
    return spec;
}

// Runs a notice's work with InboundNotifyBeingServiced set, so that the
// task's cancel and release wait for it.
template <class F>
void notice(__tmpmPolicySpec spec, F f) {
    BOOLEAN& busy = inboundOf(spec).InboundNotifyBeingServiced;
    at(busy).store(TRUE);
    TRY {
        f();
    } CATCH {
        at(busy).store(FALSE);
        THROW_LAST;
    } END
    at(busy).store(FALSE);
}

}  // namespace

namespace jmi {

_jmInboundJournal __jmInboundJournalCreate(const char16_t* fileName, const __jmJournalID* journal,
                                           __jmJournalHandle outbound) {
    auto* j = static_cast<_jmInboundJournal>(pimCalloc(1, sizeof(_jmInboundJournalStruct)));
    TRY {
        kr::u16copy(j->FileName, std::size(j->FileName), fileName);
        j->FileHandle = -1;
        j->FileViewMutex = pismMutexOpen(nullptr, FALSE);
        j->JournalID = *journal;
        j->ViewSize = _jmGlobals.MaxInJournalBufferSize;
        j->OutboundHandle = outbound;
    } CATCH {
        recordFree(j);
        THROW_LAST;
    } END
    // A self-replicated journal is the outbound file, counted there.
    if (!outbound) count(_jmGlobals.pPrfJnlCount, 1);
    return j;
}

void __jmInboundJournalOpen(_jmInboundJournal j, _jmInboundMemory* m) {
    {
        pismMutexGuard guard(j->FileViewMutex);
        fileOpen(j);
    }
    __jmInboundJournalMap(j, m);
}

void __jmInboundJournalMap(_jmInboundJournal j, _jmInboundMemory* m) {
    if (j->FileHandle < 0) pitBreakpoint(pitBreakpointNoStackTrace);
    {
        pismMutexGuard guard(j->FileViewMutex);
        if (!viewMap(j, m)) return;
    }
    if (static_cast<int64_t>(at(m->MappedInboundDynamicJournals).load()) > _jmGlobals.MaxMappedInboundJournals)
        oldestUnmap(j, m);
}

uint8_t* __jmInboundJournalView(_jmInboundJournal j, _jmInboundMemory* m) {
    if (!j->FileView) {
        trace(2, u"__jmInboundJournalView: journal %x was let go of, mapping it again\n", j->JournalID.JournalNumber);
        fileOpen(j);
        viewMap(j, m);
    }
    return j->FileView;
}

const uint8_t* __jmInboundJournalBytes(_jmInboundJournal j, _jmInboundMemory* m, uint32_t offset, uint32_t length) {
    uint8_t* view = __jmInboundJournalView(j, m);
    uint32_t w = windowHolding(j, offset, length);
    if (w == kWindows) w = windowRead(j, offset, length);
    j->WindowLast = static_cast<uint8_t>(w);
    return view + w * kWindow + (offset - j->WindowOffset[w]);
}

const uint8_t* __jmInboundJournalHeld(_jmInboundJournal j, uint32_t offset, uint32_t length) {
    const uint32_t w = j->FileView ? windowHolding(j, offset, length) : kWindows;
    return w == kWindows ? nullptr : j->FileView + w * kWindow + (offset - j->WindowOffset[w]);
}

void __jmInboundJournalUnmap(_jmInboundJournal j, _jmInboundMemory* m) {
    if (j->FileHandle < 0) pitBreakpoint(pitBreakpointNoStackTrace);
    pismMutexGuard guard(j->FileViewMutex);
    if (!j->FileView) return;
    mappingUncount(m);
    viewDestroy(j);
}

void __jmInboundJournalResize(_jmInboundJournal j, uint32_t newSize) {
    trace(1, u"__jmInboundJournalResize: New journal size %d (%x)\n", newSize, newSize);
    pismMutexGuard guard(j->FileViewMutex);
    j->ViewSize = newSize;
}

void __jmInboundJournalClose(_jmInboundJournal j, _jmInboundMemory* m) {
    __jmInboundJournalDetach(j, m);
    __jmInboundJournalShut(j);
}

void __jmInboundJournalDetach(_jmInboundJournal j, _jmInboundMemory* m) {
    if (j->ListRecord && m->ScanAheadJournal == j->ListRecord) {
        trace(2, u"__jmInboundJournalClose: task %x, resetting scan-ahead point\n", addr(m));
        m->ScanAheadJournal = nullptr;
        m->ScanAheadOffset = 0;
    }
    pismMutexGuard guard(j->FileViewMutex);
    if (j->FileView) mappingUncount(m);
}

void __jmInboundJournalShut(_jmInboundJournal j) {
    pismMutexGuard guard(j->FileViewMutex);
    if (j->FileView) viewDestroy(j);
    if (j->FileHandle < 0) return;
    ::close(j->FileHandle);
    j->FileHandle = -1;
    count(_jmGlobals.pPrfJnlOpenCount, -1);
}

void __jmInboundJournalRecordFree(_jmInboundJournal j) { recordFree(j); }

void __jmInboundJournalDestroy(_jmInboundJournal j) {
    if (j->FileHandle >= 0) pitBreakpoint(pitBreakpointNoStackTrace);
    if (j->OutboundHandle) {
        __jmJournalFileFree(j->OutboundHandle, FALSE);
    } else if (removeJournalsGet()) {
        // A file already gone (a cancel deleted it) was counted off then.
        if (::unlink(kr::fs::toOs(j->FileName).c_str()) == 0)
            count(_jmGlobals.pPrfJnlCount, -1);
        else if (errno != ENOENT)
            trace(1, u"__jmInboundJournalDestroy: Error (%x) deleting journal: %s\n", errno, j->FileName);
    }
    recordFree(j);
}

_jmInboundJournal __jmInboundJournalInListFind(__gslListHandle list, __pismMutex listMutex, uint32_t journalNumber) {
    pismMutexGuard guard(listMutex);
    if (!gslListGetAbsolute(list, 0, 0)) THROW(jmErrorListEmpty);
    for (void* r = gslListGetAbsolute(list, 0, 0); r; r = gslListGetRelative(list, r, gslListRecordNext)) {
        _jmInboundJournal j = *static_cast<_jmInboundJournal*>(r);
        if (j->JournalID.JournalNumber == journalNumber) return j;
    }
    pitBreakpoint(pitBreakpointNoStackTrace);
    THROW(jmErrorNotInList);
}

void __jmJournalInboundDelete(const __jmJournalID* journal) {
    if (!removeJournalsGet()) return;
    const std::u16string name = jmInboundJournalPathGet(journal);
    if (::unlink(kr::fs::toOs(name).c_str()) == 0)
        count(_jmGlobals.pPrfJnlCount, -1);
    else if (errno != ENOENT)
        trace(1, u"__jmJournalInboundDelete: Error (%x) deleting journal: %s\n", errno, name);
}

void __jmFilesInListDelete(__gslListHandle list, _jmInboundMemory* m, __tmpmPolicySpec spec) {
    while (void* r = gslListGetAbsolute(list, 0, 0)) {
        _jmInboundJournal j = *static_cast<_jmInboundJournal*>(r);
        gslListDelete(list, r);
        while (at(j->BeingServiced).load()) pitDelay(50);
        trace(1, u"__jmFilesInListDelete: task %x, journal %s\n", addr(spec), j->FileName);
        TRY {
            __jmInboundJournalClose(j, m);
            __jmInboundJournalDestroy(j);
        } CATCH {
            eat(u"__jmFilesInListDelete", CATCH_CODE);
        } END
    }
}

}  // namespace jmi

std::u16string jmInboundJournalPathGet(const __jmJournalID* journal) {
    return jmInboundFileName(_jmGlobals.JournalPath, flipped(*journal));
}

void jmJournalInboundBeginRemote(const char16_t*, const __jmJournalID* journal) {
    // The name the source sent is not trusted: the file is the one this
    // server derives from the identity.
    const std::u16string name = jmInboundJournalPathGet(journal);
    jmJournalInboundBegin(name.c_str(), journal, nullptr);
}

void jmJournalInboundBegin(const char16_t* fileName, const __jmJournalID* journal, __jmJournalHandle outbound) {
    KRtmTaskIDStruct task = journal->Task;
    __tmpmPolicySpec spec = tmPolicySpecGet(&task);
    trace(1, u"jmJournalInboundBegin: task %x, start of journal %x\n", addr(spec), journal->JournalNumber);
    if (spec->CurrentStatus == tmpmPolicyStatusCanceling) {
        // No record holds the outbound file: its second use ends here.
        if (outbound) __jmJournalFileFree(outbound, FALSE);
        return;
    }
    _jmInboundMemory& m = inboundOf(spec);
    _jmInboundJournal j = nullptr;
    void* listed = nullptr;
    const bool sync = isSync(journal);
    TRY {
        notice(spec, [&] {
            j = __jmInboundJournalCreate(fileName, journal, outbound);
            if (sync) {
                pismMutexGuard guard(m.SyncJournalListMutex);
                listed = gslListAdd(m.SyncJournalList, gslPositionEnd, &j, sizeof j);
            } else {
                pismMutexGuard guard(m.DynamicJournalListMutex);
                listed = gslListAdd(m.DynamicJournalList, gslPositionEnd, &j, sizeof j);
                j->ListRecord = listed;
                if (++m.NextJournalIndex == 0) ++m.NextJournalIndex;
                j->Index = m.NextJournalIndex;
                const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
                const bool writeOrder = common && common->setting == KRpsXActionSettingWriteOrder;
                if (!writeOrder && !m.PrescanJournal) {
                    trace(2, u"jmJournalInboundBegin: task %x, new prescan journal %x\n", addr(spec),
                          journal->JournalNumber);
                    m.PrescanJournal = listed;
                }
            }
            if (__jmDiskAboveHighWater() && at(_jmGlobals.AboveHighWaterMark).exchange(1) == 0) {
                trace(1, u"jmJournalInboundBegin: HighWater mark reached, pausing all policies to this destination.\n");
                diskFullInfoAttach();
                ecsmStatusSet(nullptr, jmErrorDiskFull, FALSE);
                __jmDiskSpaceErrorInfoAttach();
                jmDiskSpacePause();
            }
        });
    } CATCH {
        eat(u"jmJournalInboundBegin", CATCH_CODE);
        if (listed) {
            __gslListHandle list = sync ? m.SyncJournalList : m.DynamicJournalList;
            pismMutexGuard guard(sync ? m.SyncJournalListMutex : m.DynamicJournalListMutex);
            if (m.PrescanJournal == listed) m.PrescanJournal = nullptr;
            TRY {
                gslListDelete(list, listed);
            } CATCH {
                eat(u"jmJournalInboundBegin", CATCH_CODE);
            } END
        }
        if (j) {
            // The caller keeps the outbound file; a received file is
            // deleted by the receiver.
            if (!outbound) count(_jmGlobals.pPrfJnlCount, -1);
            recordFree(j);
        }
        trace(1, u"jmJournalInboundBegin: task = %x, journal = %x\n", addr(spec), journal->JournalNumber);
        THROW_LAST;
    } END
}

void jmJournalPartialReceiveNotify(uint32_t bytes, const __jmJournalID* journal) {
    __tmpmPolicySpec spec = noticeTask(journal, u"jmJournalPartialReceiveNotify: Policy cancelled, journal = %x\n");
    if (!spec) return;
    if (spec->CurrentStatus == tmpmPolicyStatusCanceling) {
        trace(2, u"jmJournalPartialReceiveNotify(task canceling): task %x %d bytes journal %x\n", addr(spec), bytes,
              journal->JournalNumber);
        return;
    }
    notice(spec, [&] {
        _jmInboundJournal j = journalFind(spec, journal);
        {
            pismMutexGuard guard(j->FileViewMutex);
            const uint64_t size = uint64_t{j->FileSize} + bytes;
            uint64_t view = j->ViewSize;
            while (view <= size) view += _jmGlobals.OutboundMemoryMappedWindowSize;
            if (view > 0xFFFFFFFF) journalFail(j, jmErrorMapping, EFBIG);
            j->FileSize = static_cast<uint32_t>(size);
            if (view != j->ViewSize) __jmInboundJournalResize(j, static_cast<uint32_t>(view));
        }
        trace(2, u"jmJournalPartialReceiveNotify: task %x journal %x rcvd %d bytes\n", addr(spec), journal->JournalNumber,
              bytes);
        jmInboundPlayMe(spec);
    });
}

void jmJournalEndNotify(const __jmJournalID* journal, uint32_t) {
    trace(2, u"jmJournalEndNotify: end of journal %x\n", journal->JournalNumber);
    __tmpmPolicySpec spec = noticeTask(journal, u"jmJournalEndNotify: Policy cancelled, deleting journal = %x\n");
    if (!spec) {
        __jmJournalInboundDelete(journal);
        return;
    }
    if (spec->CurrentStatus == tmpmPolicyStatusCanceling) return;
    notice(spec, [&] {
        at(journalFind(spec, journal)->CloseReceived).store(TRUE);
        jmInboundPlayMe(spec);
    });
}

void jmJournalCancelNotify(const __jmJournalID* journal) {
    trace(0, u"Cancel received for journal: %x\n", journal->JournalNumber);
    __jmJournalInboundDelete(journal);
}

void jmInboundPlayMe(__tmpmPolicySpecStruct* spec) {
    _jmGlobalsStruct& g = _jmGlobals;
    trace(3, u"jmInboundPlayMe: %x\n", addr(spec));
    // Without a running journal manager there is no play to queue for.
    if (!g.InboundPolicyListMutex) return;
    TRY {
        pismMutexGuard guard(g.InboundPolicyListMutex);
        _jmInboundMemory& m = memoryOf(spec)->In;
        if (m.Retiring) {
            trace(2, u"jmInboundPlayMe: %x - being released\n", addr(spec));
            return;
        }
        // The thread that serves the task looks again before it lets go of
        // it. Queued instead, the task would wake an idle process thread
        // only to be dropped, once for every object and journal piece that
        // arrives while the play runs, and the receiver would wait for
        // the list behind those threads.
        if (m.BeingServiced) {
            m.ServiceAgain = TRUE;
            return;
        }
        for (void* r = gslListGetAbsolute(g.InboundPolicyList, 0, 0); r;
             r = gslListGetRelative(g.InboundPolicyList, r, gslListRecordNext))
            if (*static_cast<__tmpmPolicySpec*>(r) == spec) {
                trace(3, u"jmInboundPlayMe: %x - already in list\n", addr(spec));
                return;
            }
        trace(2, u"jmInboundPlayMe: adding %x to task inbound list\n", addr(spec));
        gslListAdd(g.InboundPolicyList, gslPositionEnd, &spec, sizeof spec);
    } CATCH {
        eat(u"jmInboundPlayMe", CATCH_CODE);
    } END
}
