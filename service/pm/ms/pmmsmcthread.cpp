// The compaction thread: it waits for the disk cache and the recovery,
// has media services stream the media set's first active tape, queues
// the read again while it stops early, and retires the tape once it was
// read to its end. The stream's callbacks record damaged ranges and the
// read's end.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/prf/prf.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm.h"
#include "service/ms/ae/msae.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

// These statuses end the thread's loop, but only 0 also sets TapeReadComplete. After the other two
// the loop stops and tapeRetire leaves the tape active; any other status has the tape streamed
// again.
bool readEnded(uint32_t status) {
    return status == 0 || status == mssErrorTapeUnavailable || status == msErrorIoTapeId;
}

// Step 5: a tape read to its end leaves the active set; one that was not
// stays active and marked, so that the next check starts again.
void tapeRetire() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    const uint16_t tape = mc.CompactionTape;
    if (!mc.TapeReadComplete) {
        gseaAttachNumber(KRgseaTapeId, tape);
        ecsmStatusSet(&mc.CompactionJob, mc.CompletionStatus, TRUE);
        __pmmsLog(1, u"MediaCompactThread: tape %lu was not read to its end (%x); it stays active\n", uint32_t(tape),
                  mc.CompletionStatus.load());
        return;
    }
    // If the legacy rotation retains nothing, the tape expires at once; otherwise it is kept as
    // history.
    if (__pmmsRotationInfoCopy(pmmsRotationLegacy).ExpireType == KRpmmsETRetainNone)
        mssMediaExpire(tape);
    else
        mssMediaTypeChange(tape, msMediaDataTypeHistory);
    // This is reached only for a tape read to its end. The early return above leaves the mark set
    // by __pmmsMediaCompactStartTape in place.
    mssMediaSetScan(nullptr)->CompactionInProgess = FALSE;
    mssMediaSetWrite();
    std::vector<std::u16string> systems;
    {
        // The list is copied under the lock, so that the restarts below run without holding it.
        std::lock_guard lock(mc.SystemMutex);
        systems = mc.SystemArray;
    }
    for (const std::u16string& system : systems) jspmRestartAllProtects(system.c_str());
}

void counterLower() {
    // The counter may not be available, in which case there is nothing to lower.
    if (uint32_t* c = prfGetCtr32(604, 0)) --*c;
}

}  // namespace

void __pmmsMediaCompactThread(void*) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // Neither cache nor tape is touched before both events have come, and ShutDown is looked at
    // only after them.
    pismEventWait(pismEventWaitForOne, 1, mc.CacheVerifyComplete);
    pismEventWait(pismEventWaitForOne, 1, mc.RecoveryComplete);
    TRY {
        mc.ErrorCount = 0;
        mc.ErrorArray.clear();
        mc.SystemArray.clear();
        mc.TapeReadComplete = false;
        __pmmsMediaCompactCacheCheck();
        while (!mc.ShutDown && !mc.TapeReadComplete) {
            pismEventWait(pismEventWaitForOne, 1, mc.CacheBelowLimit);
            // Shutdown may have been set during the wait, and no new stream may start then.
            if (mc.ShutDown) break;
            __pmmsMediaCompactStartTape();
            // __pmmsMediaCompactStreamComplete sets this event after storing the status that the
            // next line tests.
            pismEventWait(pismEventWaitForOne, 1, mc.CompactionWait);
            if (readEnded(mc.CompletionStatus)) break;
        }
        __pmmsMediaCompactErrorProcess();
        if (!mc.ShutDown) tapeRetire();
    } CATCH {
        __pmmsLog(2, u"MediaCompactThread Reported an Error: %x\n", CATCH_CODE);
    } END
    TRY {
        if (mc.CallbackTable.ecjfJobCompleteCallback) mc.CallbackTable.ecjfJobCompleteCallback(&mc.CompactionJob);
    } CATCH {
        __pmmsLog(2, u"MediaCompactThread caught Error: %x calling ec\n", CATCH_CODE);
    } END
    std::lock_guard lock(mc.CompactionControl);
    // This comes last and under the lock, after the job's callback has returned, so a new run
    // cannot be let in while this one still reports. Errors caught above also end up here.
    mc.CompactionRunning = false;
    counterLower();
}

void __pmmsMediaCompactStartTape() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    uint16_t tape = msTapeIdNone;
    mssMediaSetActiveTapeGet(mssMediaSetScan(nullptr), &tape, nullptr);
    KRmsMediaStruct media{};
    if (tape != msTapeIdNone) mssMediaGet(tape, &media);
    // Without a tape, or with nothing written on it, the total is 1 rather than 0, so that a share
    // can be worked out from it.
    mc.TotalKBOnTape = std::max<uint32_t>(media.KBytesWritten, 1);
    mc.PercentComplete = 0;
    __pmmsMediaCompactProcessReset();
    // Set before the stream starts, because __pmmsMediaCompactLocationInError compares against it
    // and tapeRetire later retires this tape.
    mc.CompactionTape = tape;
    __pmmsLog(2, u"MediaCompactStartTape about to call mssTapeStream for Tape %lu\n", uint32_t(tape));
    // The event must be cleared before the stream is asked for. A completion that came first would
    // have its signal wiped out, and the thread would wait for it in vain.
    pismEventClear(mc.CompactionWait);
    mssTapeStream(tape, mssTapeStreamOperationCompact, __pmmsMediaCompactStreamProcess, __pmmsMediaCompactStreamError,
                  __pmmsMediaCompactStreamComplete, __pmmsMediaCompactRequestId);
    gseaAttachNumber(KRgseaTapeId, tape);
    ecsmStatusSet(&mc.CompactionJob, pmmsStatusCompactTapeQueued, FALSE);
    // The mark is written to the media set at once and stays until the tape is retired, however
    // often the read is started again.
    mssMediaSetScan(nullptr)->CompactionInProgess = TRUE;
    mssMediaSetWrite();
}

void __pmmsMediaCompactStreamError(uint16_t tape, uint32_t first, uint32_t last, uint32_t) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // The range is kept in memory for __pmmsMediaCompactLocationInError and also handed to media
    // services, whose list __pmmsMediaCompactErrorProcess scans after the read.
    mc.ErrorArray.push_back({first, last});
    const msTapeErrorLocationObject location{first, last, tape};
    mssTapeErrorLocationAdd(&location);
    ++mc.ErrorCount;
    __pmmsLog(2, u"MediaCompactStreamError finished\n");
}

void __pmmsMediaCompactStreamComplete(uint16_t, uint32_t status) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // Status and flag are stored before the event is set, because the waiting thread reads both as
    // soon as it wakes.
    mc.CompletionStatus = status;
    if (status == 0) mc.TapeReadComplete = true;
    if (mc.CompactionWait) pismEventSet(mc.CompactionWait);
    __pmmsLog(1, u"MediaCompactStreamComplete event Set\n");
}

BOOLEAN __pmmsMediaCompactLocationInError(uint16_t tape, uint32_t block) {
    const __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // ErrorArray holds ranges of the compaction tape only, so a block number on another tape must
    // not be compared with them.
    if (tape != mc.CompactionTape) return FALSE;
    // Both ends belong to the range: a damaged first or last block is as
    // lost as the blocks between them.
    return std::any_of(mc.ErrorArray.begin(), mc.ErrorArray.end(),
                       [block](const __pmmsMediaCompactErrorLocation& r) {
                           // For a range from 100 to 120, blocks 100 and 120 match and 121 does
                           // not; a range from 7 to 7 covers just block 7.
                           return r.StartBlock <= block && block <= r.EndingBlock;
                       })
               ? TRUE
               : FALSE;
}

void __pmmsMediaCompactErrorProcess() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    TRY {
        _msTapeErrorLocationScanHandle scan = mssTapeErrorLocationScanOpen(mc.CompactionTape);
        TRY {
            while (const msTapeErrorLocationObject* l = mssTapeErrorLocationScanNext(scan))
                mc.ErrorArray.push_back({l->StartingBlock, l->EndingBlock});
        } CATCH {
            mssTapeErrorLocationScanClose(scan);
            THROW_LAST;
        } END
        mssTapeErrorLocationScanClose(scan);
    } CATCH {
        __pmmsLog(1, u"Error Process: Caught error 0x%x getting error locations\n", CATCH_CODE);
    } END
    mc.ErrorCount = uint32_t(mc.ErrorArray.size());
    // The repair runs even if the scan failed, with the ranges gathered up to then.
    __pmmsMediaCompactRepair();
}
