// The drive's side of the queues: while a drive holds a tape, its service
// takes the tape's element queues one after another, the preferred first,
// and lets the tape go once nothing is left for longer than the type keeps
// a tape loaded.
#include <algorithm>

#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"

namespace {

void stop(_msDevHandle d) {
    d->CurQueueType = msqQueueTypeNone;
    d->CompareFlag = FALSE;
    if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeStopped;
}

}  // namespace

BOOLEAN msqDeviceQueueSelect(_msDevHandle d, BOOLEAN* idleEnd) {
    if (idleEnd) *idleEnd = FALSE;
    _msMigrationHandle g = msGlobalGet();
    for (;;) {
        auto* tq = static_cast<msqTapeQueueHandle>(d->CurQueue);
        {
            std::lock_guard access(d->HandleAccess);
            if (d->RunMode == _msDevRunModeStopped || d->RunMode == _msDevRunModeShutDown || msq::changeWaiting(d))
                return FALSE;
            if (!tq) {
                stop(d);
                return FALSE;
            }
        }
        {
            std::lock_guard list(tq->ListMutex);
            msqElementQueueHandle best = nullptr;
            for (auto& q : tq->ListOfElements->Queues) best = msqElementQueuePrefer(best, q.get());
            std::lock_guard access(d->HandleAccess);
            if (!best) {
                stop(d);
                return FALSE;
            }
            const bool suspended = best->SuspendCount > 0;
            if (!suspended) {
                msqElementQueueHandle old = d->ElementQueue;
                if (best != old) {
                    best->BeingServiced = TRUE;
                    const bool otherKind = old && old->EltType != best->EltType;
                    if (old) {
                        old->BeingServiced = FALSE;
                        old->ServiceDevice = nullptr;
                    }
                    d->ElementQueue = best;
                    msqElementQueueServiceStart(best, d);
                    if (otherKind && best->TotalElements) d->RunMode = _msDevRunModeNewType;
                }
                // Also when the queue is the one the arbitrator handed the
                // drive: the engine chooses its work by this type alone.
                d->CurQueueType = best->Type;
                const bool marked = best->EltType == _msqEltQueueTypeFileQueue && !best->Buffers.empty() &&
                                    best->Buffers.front()->LastCompareElement != msqCompareMarkNone;
                d->CompareFlag = marked ? TRUE : FALSE;
                if (best->TotalElements) return TRUE;
            }
            msqElementQueueHandle q = d->ElementQueue;
            if (!suspended && q) {
                if (!q->StartIdle) q->StartIdle = msq::now();
                const __msqArbValueStruct& v = g->ArbTable[q->Type];
                if (msq::now() - q->StartIdle > int32_t(v.KeepLoadedTime)) {
                    if (!v.KeepInDrive) {
                        stop(d);
                        return FALSE;
                    }
                    // A queue the drive moved to after the write may have
                    // been idle long before it took the drive (a restore's
                    // queue idles on while the writes have the drive): its
                    // idleness counts from when it took the drive, so that
                    // the datasets wait for the whole KeepLoadedTime after
                    // the last write.
                    const int32_t since = std::max(q->StartIdle, q->StartServiceW);
                    if (idleEnd && msq::now() - since > int32_t(v.KeepLoadedTime)) {
                        *idleEnd = TRUE;
                        return FALSE;
                    }
                }
            }
        }
        pitDelay(1000);
    }
}

BOOLEAN msqDeviceQueueStays(_msDevHandle d) {
    auto* tq = static_cast<msqTapeQueueHandle>(d->CurQueue);
    msqElementQueueHandle q = d->ElementQueue;
    if (!tq || !q) return FALSE;
    {
        std::lock_guard access(d->HandleAccess);
        if (d->RunMode != _msDevRunModeRunning || msq::changeWaiting(d)) return FALSE;
    }
    std::lock_guard list(tq->ListMutex);
    msqElementQueueHandle best = nullptr;
    for (auto& e : tq->ListOfElements->Queues) best = msqElementQueuePrefer(best, e.get());
    return best == q && q->SuspendCount == 0 && q->TotalElements != 0 ? TRUE : FALSE;
}
