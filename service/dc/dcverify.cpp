// Verification of the disk cache: once per service run every slot an
// earlier run left is counted in the statistics and handed to the
// component that owns its type, which keeps, re-queues or purges it.
#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "service/dc/dc_internal.h"
#include "service/vm/vmao.h"

using namespace dc;

namespace {

// Two entry points lead to the same two steps: dcCacheVerify walks the slot dataset by record
// number, and dcCacheSlotVerify checks a single slot as long as that walk has not finished. Both
// read the slot's record, run internalCheck on it and pass it to dispatch, which reaches the owner
// through dcHooks. They share the marks in `seen`, the age and folder limits in globals(), and
// VerifyComplete, which turns the single check into a no-op. dcCacheVerifyCancel only raises a
// flag that the walk tests before it moves to the next record.
constexpr uint32_t kCurrentRun = 0x90312907;       // the slot was allocated in this run
constexpr uint32_t kVerifyProgress = 0x98312903;  // job status with PercentComplete

// What the pass has seen; under CacheDataMutex.
struct Seen {
    uint32_t oldest = 0xFFFFFFFF;
    uint32_t highestFolder = 0;
};
Seen seen;
// Opened by the first dcCacheSlotVerify that needs it and kept open between calls; the first call
// after VerifyComplete closes it. Used under CacheDataMutex only.
__dsdmDatasetHandle verifyHandle = nullptr;  // the shared "verify" handle

bool verbose(uint32_t above) { return piciVolumeLevelGet() > above; }

void errorPrint(const char16_t* prefix, uint32_t code) {
    piciPrintf(globals().DebugScreen, u"%s: %s\n", prefix, gseaErrorStringGet(code, nullptr));
}

// The log line that uses this has no line end of its own and relies on the one that ends a ctime
// text, so the fallback is a bare newline.
std::u16string timeText(uint32_t t) {
    const pidtTime time = pidtTime(t);
    const char16_t* text = pidtCTimeGet(&time);
    return text ? text : u"\n";
}

void counterAdd(int32_t delta) {
    // Adding the delta as unsigned makes -1 work by wrap-around: 1 + 0xFFFFFFFF gives 0. Without a
    // counter the call does nothing.
    if (uint32_t* c = prfGetCtr32(605, 0)) *c += uint32_t(delta);
}

// The internal check of a slot's record: 0x90312907 for a slot of this
// run, else the oldest time and highest folder seen and the statistics.
void internalCheck(const Slot& rec, __dcCacheSlot slot, bool stats) {
    Globals& g = globals();
    // Tested before the lock and before any mark is touched, so a slot of this run changes neither
    // the limits nor the statistics.
    if (rec.IntegrityNumber == g.CurrentCacheIntegrityNumber) {
        if (verbose(1)) piciPrintf(g.DebugScreen, u"Slot %x created during this run, ignore it\n", slot);
        THROW(kCurrentRun);
    }
    // Integer division: with 100 files per folder, slot 250 lies in folder 2.
    const uint32_t folder = slot / g.FilesPerCacheDir;
    std::lock_guard lock(g.CacheDataMutex);
    if (rec.LastModified < seen.oldest) {
        // The shared age limit is only ever lowered here. With `seen.oldest` 500 and a reference
        // of 400, a slot of time 450 becomes the oldest seen but leaves the reference at 400.
        if (rec.LastModified < g.CacheAgeReference) {
            if (verbose(1))
                piciPrintf(g.DebugScreen, u"Slot %x oldest slot yet: %s", slot, timeText(rec.LastModified));
            g.CacheAgeReference = rec.LastModified;
        }
        seen.oldest = rec.LastModified;
    }
    if (folder > seen.highestFolder) {
        // Only raised, never lowered, so a higher folder number already known in this run
        // survives.
        if (g.LastCreatedPath < folder) g.LastCreatedPath = folder;
        seen.highestFolder = folder;
    }
    // Only the full walk passes `stats` as true; a slot checked singly as well is therefore not
    // counted twice.
    if (stats) statsAdd(rec.SlotType, rec.Status, rec.Size);
}

// Hands the slot to the owner of its type; a failure is printed only.
void dispatch(__dcCacheSlot slot, __cmCatalogID owner, uint32_t type, uint32_t status) {
    Globals& g = globals();
    // Errors of an owner end here, so one bad slot does not stop the walk, and dcCacheSlotVerify
    // returns normally even if its owner failed. An owner whose hook is not set is skipped without
    // an error.
    TRY {
        switch (type) {
        case dcProtectionSlot:
            if (verbose(1)) piciPrintf(g.DebugScreen, u"__dcCacheVerifyDispatch: Calling PM to verify slot %x\n", slot);
            if (dcHooks.pmtpCacheSlotVerify) dcHooks.pmtpCacheSlotVerify(slot, owner, type, status);
            break;
        case dcRestoreSlot:
            if (verbose(1)) piciPrintf(g.DebugScreen, u"__dcCacheVerifyDispatch: Calling RM to verify slot %x\n", slot);
            if (dcHooks.rmCacheSlotVerify) dcHooks.rmCacheSlotVerify(slot, owner);
            break;
        case dcCompactionSlot:
        case dcProtectionBeingCompactedSlot:
            if (verbose(1))
                piciPrintf(g.DebugScreen, u"__dcCacheVerifyDispatch: Calling PMMC to verify slot %x\n", slot);
            if (dcHooks.pmmsMediaCompactSlotVerify) dcHooks.pmmsMediaCompactSlotVerify(slot, owner, type, status);
            break;
        default:
            if (verbose(1)) piciPrintf(g.DebugScreen, u"__dcCacheVerifyDispatch: Purging slot %x\n", slot);
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            vmcuCacheSlotInUseCheck(slot, owner);
        }
    } CATCH {
        errorPrint(u"dcCacheSlotVerify", CATCH_CODE);
    } END
}

bool shuttingDown() {
    return !globals().Initialized || (dcHooks.imShuttingDownGet && dcHooks.imShuttingDownGet());
}

}  // namespace

void dcCacheVerify(const void* job) {
    Globals& g = globals();
    // The flag is also set when a walk ends by cancel or shutdown, so such a walk is not repeated.
    // After an error or with EnableVerify=0 it stays false, and a later call starts over from the
    // first record.
    if (g.VerifyComplete) return;
    g.VerifyRunning = true;
    if (verbose(0)) piciPrintf(g.DebugScreen, u"__dcCacheVerify: verify starting\n");
    if (piiProfileIntGet(u"Disk Cache", u"EnableVerify", 1) == 0) {
        g.VerifyRunning = false;
        piciPrintf(g.DebugScreen, u"__dcCacheVerify: verify aborted due to INI setting\n");
        return;
    }
    // Raised only after the early returns; the normal end and the error path below each take it
    // back once.
    counterAdd(1);
    {
        std::lock_guard lock(g.CacheDataMutex);
        seen = {};
    }
    __dsdmDatasetHandle h = nullptr;
    TRY {
        h = dsdmDatasetOpen(dcSlotDataset, FALSE, 512);
        const uint32_t n = dsdmRecordCountGet(h);
        uint32_t last = 0, dispatched = 0, percent = 0xFFFFFFFF;
        while (!g.VerifyCancel && !shuttingDown() && dsdmRecordLocateNextByRecordNumber(h, last)) {
            // Moved on before any `continue` below; otherwise a skipped record would be located
            // again without end.
            last = dsdmRecordNumberGet(h);
            // Reports at every 20th dispatched slot, and only when the whole percentage has
            // changed. With 5000 records, 20 slots report 0, 40 are silent and 60 report 1. The
            // comparison also stops repeats while skipped records leave `dispatched` at the same
            // multiple of 20. Skipped records are not counted, so the last figure may stay below
            // 100.
            if (dispatched > 0 && dispatched % 20 == 0 && n > 0 && dispatched * 100 / n != percent) {
                percent = dispatched * 100 / n;
                gseaAttachNumber(KRgseaPercentComplete, percent);
                if (dcHooks.ecsmStatusSet) dcHooks.ecsmStatusSet(job, kVerifyProgress, FALSE);
                if (verbose(1)) piciPrintf(g.DebugScreen, u"__dcCacheVerify: %d%% complete\n", percent);
            }
            Slot rec;
            if (!slotTake(h, &rec)) continue;
            uint32_t code = 0;
            TRY {
                internalCheck(rec, last, true);
            } CATCH {
                code = CATCH_CODE;
            } END
            if (code == kCurrentRun) continue;
            // Any other code from the internal check ends the whole walk through the outer CATCH,
            // which closes the dataset and leaves VerifyComplete false.
            if (code != 0) THROW(code);
            dispatch(last, rec.CatalogID, rec.SlotType, rec.Status);
            ++dispatched;
            pitDelay(1);
        }
        dsdmDatasetClose(std::exchange(h, nullptr));
        piciPrintf(g.DebugScreen, g.VerifyCancel    ? u"__dcCacheVerify: Canceled\n"
                                  : shuttingDown() ? u"__dcCacheVerify: Stopped due to shutdown\n"
                                                   : u"__dcCacheVerify: Complete\n");
        g.VerifyCancel = false;
        g.VerifyRunning = false;
        g.VerifyComplete = true;
        if (dcHooks.pmmsMediaCompactWake) dcHooks.pmmsMediaCompactWake();
        counterAdd(-1);
    } CATCH {
        errorPrint(u"dcCacheVerify", CATCH_CODE);
        if (h) dsdmDatasetClose(h);
        g.VerifyRunning = false;
        g.VerifyCancel = false;
        counterAdd(-1);
    } END
}

void dcCacheSlotVerify(__dcCacheSlot slot) {
    Globals& g = globals();
    // Held to the end, through the owner's hook as well, unlike in the full walk. internalCheck
    // locks the same mutex again on this thread, so it has to be one that permits that.
    std::lock_guard lock(g.CacheDataMutex);
    if (g.VerifyComplete) {
        if (verifyHandle) {
            if (verbose(1)) piciPrintf(g.DebugScreen, u"dcCacheSlotVerify: closing global VerifyDSHandle\n");
            dsdmDatasetClose(std::exchange(verifyHandle, nullptr));
        }
        return;
    }
    TRY {
        if (!verifyHandle) {
            if (verbose(1)) piciPrintf(g.DebugScreen, u"dcCacheSlotVerify: Opening global VerifyDSHandle\n");
            // If the open throws, the handle stays null and the next call tries again.
            verifyHandle = dsdmDatasetOpen(dcSlotDataset, FALSE, 512);
        }
        dsdmRecordLocateByRecordNumber(verifyHandle, slot);
        Slot rec;
        if (!slotTake(verifyHandle, &rec)) THROW(dsdmErrorNoRecord);
        internalCheck(rec, slot, false);
        if (verbose(1)) piciPrintf(g.DebugScreen, u"dcCacheSlotVerify: Internal verification OK for cache slot %x\n", slot);
        dispatch(slot, rec.CatalogID, rec.SlotType, rec.Status);
        if (verbose(1))
            piciPrintf(g.DebugScreen, u"dcCacheSlotVerify: Dispatch returned successfully for cache slot %x\n", slot);
    } CATCH {
        errorPrint(u"dcCacheSlotVerify", CATCH_CODE);
        THROW_LAST;
    } END
}

void dcCacheVerifyCancel() { globals().VerifyCancel = true; }
