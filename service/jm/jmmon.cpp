// The journal monitor: every MonitorThreadSleepTime (or when woken) it
// hands the new bytes of every source task's journals to the transfer
// layer, or in self-replication straight to the inbound journal; it asks
// owners to switch journals that grew too long, ends released journals,
// reports each task's transfer rate, resumes the sources when the journal
// disk is below its low-water mark again and queues the destination tasks
// for an inbound check now and then.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/cs.h"
#include "service/ec/sm/ecsm.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

// How long a woken monitor lets the writers add to a journal before its
// pass hands it over.
constexpr std::chrono::microseconds kHandOverGather{2000};

uint32_t listCount(__gslListHandle list) { return at(list->CountOfRecords).load(); }

// Hands [offset, offset + length) of a journal over.
void handOver(__tmpmPolicySpec spec, __jmJournalHandle h, uint32_t offset, uint32_t length) {
    const __jmJournalID id = h->DestJournalID;
    if (selfReplication(spec)) {
        const __jmJournalID flip = flipped(id);
        jmJournalPartialReceiveNotify(length, &flip);
        KRtmTaskIDStruct task = id.Task;
        jmJournalBytesSentNotify(&task, length);
    } else {
        if (!transfer().csFilePartialTransmitSend) {
            gseaAttachText(KRgseaSymbolName, u"csFilePartialTransmitSend");
            THROW(0x90211018);
        }
        transfer().csFilePartialTransmitSend(partnerOf(spec), &id, nullptr, 0, offset, length);
    }
    trace(3, u"__jmOutboundListProcess: Send JnlID=%x, Offset=%x, Len=%x\n", id.JournalNumber, offset, length);
    h->LastSentOffset += length;
    h->HandOverWoken = FALSE;
}

// Ends a released journal whose every byte is handed over. The handle may
// be freed by the time this returns.
void journalEnd(__tmpmPolicySpec spec, __gslListHandle list, void* record, __jmJournalHandle h) {
    const __jmJournalID id = h->DestJournalID;
    const __jmJournalID flip = flipped(id);
    trace(2, u"__jmOutboundListProcess: Closing journal, DestID: %x\n", id.JournalNumber);
    TRY {
        gslListDelete(list, record);
        __jmJournalFileClose(h, TRUE);
    } CATCH {
        eat(u"__jmOutboundListProcess: cleaning up journal - benign", CATCH_CODE);
    } END
    if (selfReplication(spec)) {
        trace(1, u"__jmOutboundListProcess: Self-rep: Journal done\n");
        jmJournalEndNotify(&flip, 0);
        jmJournalSentNotify(&id, nullptr);
        return;
    }
    h->bFFXEndSent = TRUE;
    TRY {
        if (!transfer().csFilePartialTransmitEnd) {
            gseaAttachText(KRgseaSymbolName, u"csFilePartialTransmitEnd");
            THROW(0x90211018);
        }
        transfer().csFilePartialTransmitEnd(partnerOf(spec), &id, nullptr, 0);
    } CATCH {
        h->bFFXEndSent = FALSE;
    } END
}

void rateReport(__tmpmPolicySpec spec, _jmOutboundMemory& m) {
    const pidtTime now = pidtTimeGet(nullptr);
    if (now < m.TimeSlotStart + static_cast<pidtTime>(m.TimeSlotLength)) return;
    uint64_t bytes;
    {
        pismMutexGuard guard(m.BytesSentMutex);
        bytes = m.BytesSent;
        m.BytesSent = 0;
    }
    const uint64_t rate = bytes / m.TimeSlotLength;
    if (rate != m.LastReportedRate) {
        gseaAttachNumber(KRgseaBytes64, rate);
        ecsmStatusSet(&spec->TaskParams.U.Replication.JobDescriptor, jmStatusRate, FALSE);
        m.LastReportedRate = rate;
    }
    m.TimeSlotStart = now;
}

// Every eleventh pass while the disk was above its high-water mark.
void lowWaterCheck(uint32_t& passes) {
    _jmGlobalsStruct& g = _jmGlobals;
    if (!at(g.AboveHighWaterMark).load() || ++passes % 11 != 0 || !__jmDiskBelowLowWater()) return;
    at(g.AboveHighWaterMark).store(0);
    trace(2, u"_jmJournalMonitorThread: Below Low Water Mark resuming ...");
    char16_t host[128] = {};
    csHostNameGet(host);
    gseaAttachText(KRgseaServerName, host);
    ecsmStatusSet(nullptr, jmStatusBelowLowWater, FALSE);
    jmDiskSpaceResume();
    trace(2, u" done.\n");
}

void inboundCheck() {
    _jmGlobalsStruct& g = _jmGlobals;
    g.TimeSinceInboundJournalCheckInMs += g.MonitorThreadSleepTime;
    if (g.TimeSinceInboundJournalCheckInMs < g.CheckInboundJournalsIntervalInMs) return;
    destinationsWalk([](__tmpmPolicySpec spec) {
        if (!psRepCommonParamsGet(&spec->TaskParams.Parameters)) return;
        trace(2, u"_jmJournalMonitorThread: Queueing task %x for inbound check\n", addr(spec));
        jmInboundPlayMe(spec);
    });
    g.TimeSinceInboundJournalCheckInMs = 0;
}

}  // namespace

namespace jmi {

uint8_t* __jmJournalEntryAddress(__jmJournalHandle h, uint32_t offset) {
    const uint32_t size = _jmGlobals.ReadViewMappedSectionSize;
    if (h->ReadView && offset >= h->ReadViewMappedOffset && offset - h->ReadViewMappedOffset < size)
        return h->ReadView + (offset - h->ReadViewMappedOffset);
    auto fail = [&](uint32_t code, int error) {
        h->ErrorDuringResize = TRUE;
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
        gseaAttachText(KRgseaFileName, h->FileName);
        THROW(code);
    };
    if (h->ReadView) {
        uint8_t* old = h->ReadView;
        h->ReadView = nullptr;
        if (::munmap(old, size) != 0) {
            pitBreakpoint(pitBreakpointNoStackTrace);
            fail(jmErrorUnmap, errno);
        }
    }
    h->ReadViewMappedOffset = offset - offset % size;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, h->FileHandle, h->ReadViewMappedOffset);
    if (p == MAP_FAILED) fail(jmErrorView, errno);
    h->ReadView = static_cast<uint8_t*>(p);
    return h->ReadView + (offset - h->ReadViewMappedOffset);
}

// Whole entries only: a pass stops before the first entry the store
// refuses. An entry that is malformed or does not lie inside the window
// and below the write position ends the pass with 0x90281D08 on the task.
uint32_t __jmOutboundEntriesPreprocess(__jmJournalHandle h, __tmpmPolicySpec spec, uint32_t offset, uint32_t length) {
    auto preprocess = spec->StoreTable ? spec->StoreTable->JournalEntryPreprocess : nullptr;
    const uint32_t written = writePositionGet(h);
    const uint32_t end = offset + length;
    uint32_t d = offset;
    while (d < end) {
        // One reader per window: every entry it gives lies inside the
        // window and below the write position.
        const uint8_t* p = __jmJournalEntryAddress(h, d);
        const uint64_t windowEnd = uint64_t{h->ReadViewMappedOffset} + _jmGlobals.ReadViewMappedSectionSize;
        jmEntryReader reader(p, d, std::min<uint64_t>(windowEnd, written), h->FileName);
        jmEntryView entry{};
        while (d < end && reader.Next(entry)) {
            if (preprocess && !preprocess(spec, &entry)) return d - offset;
            count(_jmGlobals.pPrfJnlOutDynCount, 1);
            d += jmRound8(entry.Size);
        }
        if (d < end && d < windowEnd) break;  // nothing more below the write position
    }
    return d - offset;
}

void __jmOutboundListProcess(__tmpmPolicySpec spec, __gslListHandle list) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmOutboundMemory& m = memoryOf(spec)->Out;
    uint32_t quota = g.BytesPreProcessQuota;
    void* record = gslListGetAbsolute(list, 0, 0);
    for (uint32_t i = 0; i < g.MaxOutJrnlsInOneCall && record; ++i) {
        void* next = gslListGetRelative(list, record, gslListRecordNext);
        __jmJournalHandle h = *static_cast<__jmJournalHandle*>(record);
        bool held = false;
        auto lock = [&] {
            pismMutexWait(h->FileMutex);
            held = true;
        };
        auto unlock = [&] {
            held = false;
            pismMutexSignal(h->FileMutex);
        };
        TRY {
            lock();
            if (h->ErrorDuringResize) {
                trace(1, u"__jmOutboundListProcess: Journal->ErrorDuringResize == TRUE!!! - returning\n");
                unlock();
                return;
            }
            const uint32_t pos = writePositionGet(h), sent = h->LastSentOffset;
            const BOOLEAN closing = h->CloseFastFileXfer;
            const uint32_t status = spec->CurrentStatus;
            if (pos > g.MaxOutJournalFileSize && !closing && status != tmpmPolicyStatusStopping &&
                status != tmpmPolicyStatusCanceling && h->CleanupFunc) {
                unlock();
                h->CleanupFunc(spec, h);
                lock();
                if (h->ErrorDuringResize) {
                    trace(1, u"__jmOutboundListProcess1: Journal->ErrorDuringResize == TRUE!!! - returning\n");
                    unlock();
                    return;
                }
            }
            if (pos >= h->CurrentLength) {
                const uint32_t window = g.OutboundMemoryMappedWindowSize;
                const uint64_t size = (uint64_t{pos} + window - 1) / window * window;
                if (size > h->CurrentLength) __jmJournalFileResize(h, static_cast<uint32_t>(size), FALSE);
            }
            bool complete = true;
            if (sent < pos) {
                const uint32_t n = pos - sent;
                uint32_t len;
                if (h->JournalType == jmSyncJournal) {
                    len = jmRound8(n);
                } else {
                    if (n > quota) {
                        jmMonitorWake();
                        trace(2, u"__jmOutboundListProcess: task %x quota exceeded, process %d bytes\n", addr(spec), quota);
                        len = quota;
                    } else {
                        trace(2, u"__jmOutboundListProcess: task %x, process %d bytes, %d quota left\n", addr(spec), n,
                              quota);
                        len = n;
                    }
                    quota -= len;
                    len = __jmOutboundEntriesPreprocess(h, spec, sent, len);
                }
                if (len) handOver(spec, h, sent, len);
                complete = len == n;
            }
            if (closing && complete) {
                if (h->JournalType == jmSyncJournal && listCount(list) == 1 && listCount(m.DynamicJournalList) != 0) {
                    trace(1, u"__jmOutboundListProcess: Last sync journal, dynamics still pending...\n");
                } else {
                    unlock();
                    journalEnd(spec, list, record, h);
                }
            }
            if (held) unlock();
        } CATCH {
            if (held) unlock();
            THROW_LAST;
        } END
        record = next;
    }
}

void _jmJournalMonitorThread(void* startedFlag) {
    _jmGlobalsStruct& g = _jmGlobals;
    at(g.JournalMonitorThreadsActive).fetch_add(1);
    if (startedFlag) at(*static_cast<BOOLEAN*>(startedFlag)).store(TRUE);
    trace(2, u"_jmJournalMonitorThread: looking for those outbound journals ...\n");
    uint32_t passes = 0;
    while (!at(g.ShuttingDown).load()) {
        _jmPolicySpecMemory* current = nullptr;
        bool held = false;
        TRY {
            pismMutexWait(g.OutboundPolicyListMutex);
            held = true;
            for (void* r = gslListGetAbsolute(g.OutboundPolicyList, 0, 0); r;
                 r = gslListGetRelative(g.OutboundPolicyList, r, gslListRecordNext)) {
                _jmPolicySpecMemory* memory = *static_cast<_jmPolicySpecMemory**>(r);
                __tmpmPolicySpec spec = specOf(memory);
                _jmOutboundMemory& m = memory->Out;
                if (spec->CurrentStatus == tmpmPolicyStatusCanceling || at(m.ProcessingError).load()) continue;
                current = memory;
                at(m.BeingProcessed).store(TRUE);
                __jmOutboundListProcess(spec, m.SyncJournalList);
                __jmOutboundListProcess(spec, m.DynamicJournalList);
                rateReport(spec, m);
                at(m.BeingProcessed).store(FALSE);
                current = nullptr;
            }
            held = false;
            pismMutexSignal(g.OutboundPolicyListMutex);
            lowWaterCheck(passes);
            inboundCheck();
        } CATCH {
            if (held) pismMutexSignal(g.OutboundPolicyListMutex);
            trace(1, u"_jmJournalMonitorThread: Calling tmError with execption %x\n", CATCH_CODE);
            if (current) {
                at(current->Out.BeingProcessed).store(FALSE);
                at(current->Out.ProcessingError).store(TRUE);
                tmError(&specOf(current)->TaskParams.TaskID, CATCH_CODE, gseaThreadEASInfoGet());
            }
        } END
        const __pismEvent woken = pismEventWaitTimeout(
            pismEventWaitForOne, static_cast<pismTimeOut>(g.MonitorThreadSleepTime), 1, g.MonitorThreadEvent);
        // Woken, mostly for an entry the target waits for: the entries the
        // writers add in the next moments go in the same hand-over. While objects
        // stream, every object's group close would otherwise wake this
        // thread and queue a journal send of its own (a wake-up, a lock of
        // the partner and a packet with its preamble and postamble, on the
        // sender's thread, per object); the wake stays outstanding
        // meanwhile, so the writers do not wake it again.
        if (woken && !at(g.ShuttingDown).load()) std::this_thread::sleep_for(kHandOverGather);
    }
    trace(2, u"_jmJournalMonitorThread: done\n");
    at(g.JournalMonitorThreadsActive).fetch_sub(1);
}

}  // namespace jmi
