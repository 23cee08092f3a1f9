// The tape manager's other entries: the tape-system status and its
// periodic work, what the operator put into or took out of a paused
// library, a tape that went missing, and the progress of a dataset
// recovery.
#include <ctime>
#include <mutex>

#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti.h"

namespace {

// Used when SystemStatusRestartInterval is not set; requeue passes the value on to the work
// manager.
constexpr uint32_t kStatusIntervalDefault = 60;

// The status work: at most one chain of it, ended by the stop of media
// services, which waits for a run in progress.
std::mutex workLock;
// Guarded by workLock, like workStopped. The handle stays here while its item runs, until requeue
// clears it, which is how the stop finds a run to wait for.
__gswmHandle workPending = nullptr;
bool workStopped = true;

// Opens a scan for its status alone and closes it at once. An error is logged and goes no further,
// so the chain survives it; the stored status then stays and no notice is sent.
void statusRun(_msMigrationHandle g) {
    TRY {
        mstmTapeActionsScanHandle scan = nullptr;
        uint32_t status = 0;
        mstmTapeActionsScanOpen(FALSE, &scan, &status, nullptr);
        mstmTapeActionsScanClose(scan);
        g->SystemStatus = status;
        tiTapeSystemStatusNotify(status);
    } CATCH {
        ms::errorPrintAlways(u"_mstmTapeSystemStatusThreadFunc: caught error %x getting tape actions\n", CATCH_CODE);
    } END
}

// Declared ahead because requeue queues workNext, which itself ends in requeue.
void workNext(void* parameter);

// The interval is read anew each time, so a changed setting takes effect with the next item.
void requeue(_msMigrationHandle g) {
    const uint32_t interval = ms::regU32(u"SystemStatusRestartInterval", kStatusIntervalDefault);
    // Held from the test of workStopped until the new handle is stored. Otherwise a stop could
    // slip in between and miss the item just queued.
    std::lock_guard l(workLock);
    workPending = nullptr;
    if (workStopped || g->ShutDown.load()) return;
    // If queuing fails, workPending stays null and the chain ends until it is started again.
    TRY {
        workPending = gswmWorkToDo(workNext, nullptr, 0, interval);
    } CATCH {
        ms::errorPrintAlways(u"_mstmTapeSystemStatusThreadFunc: caught error %x getting tape actions\n", CATCH_CODE);
    } END
}

void workNext(void*) {
    _msMigrationHandle g = msGlobalFind();
    if (!g) return;
    {
        // The lock covers just the flag and is released before the scan, so a stop can set the
        // flag during a run. requeue tests it again for that case.
        std::lock_guard l(workLock);
        if (workStopped) return;
    }
    if (!g->ShutDown.load()) statusRun(g);
    requeue(g);
}

// The connection and pause checks of the operator's entries.
void operatorCheck(int32_t handle, _msJBHandle j) {
    // A handle of 0 is refused outright, so it can't match a library whose ConHandle is also 0.
    // The null test must precede the use of j.
    if (!j || handle == 0 || j->ConHandle != handle) THROW(mstmErrorWrongConnection);
    if (!j->Public.Paused) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        THROW(mstmErrorNotPaused);
    }
}

}  // namespace

// Returns the status stored last without starting a scan, so it can be as old as the latest run.
uint32_t mstmTapeSystemStatusGet() { return msGlobalGet()->SystemStatus; }

// Called directly by the second start-up row (it starts the chain), then
// by the work manager.
void _mstmTapeSystemStatusThreadFunc(void*) {
    _msMigrationHandle g = msGlobalFind();
    if (!g) return;
    {
        // The flag must be cleared before requeue, which would otherwise refuse to queue the next
        // item. The first scan then runs on the caller's own thread.
        std::lock_guard l(workLock);
        workStopped = false;
    }
    if (!g->ShutDown.load()) statusRun(g);
    requeue(g);
}

// The flag is set and the handle taken in one locked step, so no new item can follow.
void mstmStatusWorkStop() {
    __gswmHandle h = nullptr;
    {
        std::lock_guard l(workLock);
        workStopped = true;
        h = workPending;
        workPending = nullptr;
    }
    // Cancel and wait happen outside workLock, because a running item needs that lock in requeue
    // and waiting with it held would deadlock. A failed cancel is ignored, since the wait follows
    // anyway.
    if (!h) return;
    TRY {
        gswmCancel(h, workNext);
    } CATCH {
    } END
    gswmWait(h, workNext);
}

// Puts the operator's tape into an empty slot of a paused library. Refusals are thrown, and t may
// come back with a new label that the caller has to have printed.
BOOLEAN mstmTapeInsert(int32_t handle, _msJBHandle j, KRmsMediaStruct* t, uint32_t slot, BOOLEAN* labelNeeded) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    operatorCheck(handle, j);
    *labelNeeded = FALSE;
    _msOLMHandle o = nullptr;
    for (_msOLMHandle c = msmsOLMScan(j, nullptr); c; c = msmsOLMScan(j, c))
        if (c->Public.HomeSlotNumber == slot) o = c;
    // One test covers both a slot number that doesn't exist and a slot that holds something.
    if (!o || o->Public.Media.DataType != msMediaDataTypeEmpty) {
        ms::errorPrintAlways(u"No empty slots in mstmTapeInsert\n");
        THROW(mstmErrorSlotNotEmpty);
    }
    KRmsMediaStruct& m = o->Public.Media;
    bool known = false;
    if (t->DataType == msMediaDataTypeAll) {
        // Only the id was given: the record says what the tape is.
        m = KRmsMediaStruct{};
        m.Id = t->Id;
        m.DataType = msMediaDataTypeAll;
        // Works on the slot itself, so the id had to be stored in it first. The type found decides
        // whether the tape counts as known or needs a label.
        mssOLMMediaRefresh(o);
        known = m.DataType != msMediaDataTypeUnknown && m.DataType != msMediaDataTypeOtherVendor;
    }
    if (!known) {
        // A cleaning tape without an id gets a media record first. Its time and media type are set
        // beforehand because mssMediaCreate receives this same structure.
        if (t->DataType == msMediaDataTypeCleaning && t->Id == msTapeIdNone) {
            t->CreationDateTime = uint32_t(std::time(nullptr));
            t->MediaType = j->Public.MediaType;
            mssMediaCreate(t);
        }
        mssMediaLabelBuild(t, t->LabelName, TRUE);
        t->NewLabelNeeded = TRUE;
        *labelNeeded = TRUE;
        // Copied after the label and the flag are set, so the test of NewLabelNeeded below sees
        // them in the slot.
        m = *t;
    }
    o->Changed = TRUE;
    // A newly labelled tape is written and a known one is refreshed. An expired tape without an id
    // gets neither.
    if (m.NewLabelNeeded)
        mssOLMMediaWrite(o, FALSE);
    else if (!(m.DataType == msMediaDataTypeExpired && m.Id == msTapeIdNone))
        mssOLMMediaRefresh(o);
    o->Public.State = msOLMStateInSlot;
    // Depends on the final media data, so it follows the write or refresh; the public copy comes
    // last to include it.
    o->Public.RemoveStatus = mssMediaRemoveStatusGet(&m);
    _msmsOLMPublicCopy(o);
    return TRUE;
}

BOOLEAN mstmTapeRemove(int32_t handle, _msJBHandle j, _msOLMHandle c, BOOLEAN* labelPrinted) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    operatorCheck(handle, j);
    bool found = false;
    // The handle comes from the caller, so it is looked up among the slots of this library before
    // its contents are touched.
    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o && !found; o = msmsOLMScan(j, o)) found = o == c;
    if (!found) THROW(msErrorNoOLM);
    *labelPrinted = TRUE;
    KRmsMediaStruct& m = c->Public.Media;
    // A label still due is built and stored now, while the slot still describes the tape.
    if (m.NewLabelNeeded) {
        mssMediaLabelBuild(&m, m.LabelName, FALSE);
        m.NewLabelNeeded = FALSE;
        mssOLMMediaWrite(c, FALSE);
    }
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    // The test for msTapeIdNone keeps a tape without an id from matching a media set that has no
    // current offsite tape.
    if (m.Id != msTapeIdNone && m.Id == set->CurOffsite) {
        ms::infoPrint(0, u"The offsite tape was removed\n");
        set->CurOffsite = msTapeIdNone;
        mssMediaSetWrite();
        // What was still to be written to it goes to the next offsite tape.
        if (msqTapeQueueHandle old = msqTapeQueueFind(m.Id, set->MediaSetId, mssMigrationOperationMigrateOffsite)) {
            msqTapeQueueHandle next = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), msTapeIdNone, set->MediaSetId,
                                                         mssMigrationOperationMigrateOffsite);
            msqTapeQueueWritesMove(old, next);
        }
    }
    // m refers to the slot's own record, so it is cleared after the label and the queue search,
    // which both need the old contents.
    m = KRmsMediaStruct{};
    m.Id = msTapeIdNone;
    m.DataType = msMediaDataTypeEmpty;
    c->Public.State = msOLMStateUnmountable;
    c->Public.RemoveStatus = msOLMRemoveStatusRemove;
    c->Changed = TRUE;
    _msmsOLMPublicCopy(c);
    return TRUE;
}

// Refuses a tape that is in a library. The mutex is released before the queue is removed and the
// tape is marked.
void mstmTapeUnavailableSet(uint16_t tape) {
    _msMigrationHandle g = msGlobalGet();
    {
        msMutexGuard lock(g);
        if (mssOLMJukeBoxFind(g, tape)) THROW(mstmErrorTapeOnline);
    }
    msqTapeQueueRemove(tape, mstmStatusTapeUnavailable);
    _mssMediaMarkUnavailable(tape);
}

void mstmDRScanProgressReset() { msGlobalGet()->InventoriedSlots = 0; }

// Either pointer may be null. Scanned slots count up from the last mstmDRScanProgressReset, and
// the total is the slot count of all libraries.
void mstmDRScanProgressGet(uint32_t* scanned, uint32_t* total) {
    _msMigrationHandle g = msGlobalGet();
    if (scanned) *scanned = g->InventoriedSlots;
    if (total) *total = g->TotalSlots;
}

void mstmDRRestoreProgressGet(uint16_t* tape, uint32_t* stage) {
    _msMigrationHandle g = msGlobalGet();
    if (tape) *tape = g->RestoreTape;
    if (stage) *stage = g->Stage;
}
