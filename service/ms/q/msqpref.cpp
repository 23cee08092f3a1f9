// Which element queue gets a drive: criticality after a type's MTBL
// minutes, and the preference between two queues, one of which may hold a
// drive already.
#include "service/ms/q/msq_internal.h"

namespace {

const __msqArbValueStruct& values(msqElementQueueHandle q) { return msGlobalGet()->ArbTable[q->Type]; }

// Seconds or minutes since a time, as the 16-bit fields compare them.
uint16_t since16(int32_t then, int32_t unit) { return uint16_t((msq::now() - then) / unit); }

}  // namespace

BOOLEAN msqElementQueueCriticalCheck(msqElementQueueHandle q) {
    const int32_t now = msq::now();
    const uint16_t minutes = q->OldestElement == INT_MAX ? 0 : uint16_t((now - q->OldestElement) / 60);
    const uint16_t mtbl = values(q).MTBL;
    if ((mtbl == 0 || mtbl < minutes) && !q->Critical) {
        q->Critical = TRUE;
        // A suspended tape's queue is critical, but its clock does not run.
        const bool suspended = q->EltType != _msqEltQueueTypeJukeBoxAction && msq::tapeQueueSuspended(q->TapeQueue);
        q->CriticalTime = suspended ? 0 : now;
    }
    return q->Critical;
}

msqElementQueueHandle msqElementQueuePrefer(msqElementQueueHandle a, msqElementQueueHandle b) {
    if (!a) return b;
    if (!b || b == a) return a;
    // The rank: criticality, then the run preference, then age.
    msqElementQueueHandle w = a, l = b;
    if (bool(a->Critical) != bool(b->Critical)) {
        if (b->Critical) std::swap(w, l);
    } else if (values(a).RunPref != values(b).RunPref) {
        if (values(b).RunPref < values(a).RunPref) std::swap(w, l);
    } else if (b->OldestElement < a->OldestElement) {
        std::swap(w, l);
    }
    if (w->TotalElements == 0 && l->TotalElements != 0) std::swap(w, l);
    if (!l->ServiceDevice && !l->BeingServiced) return w;

    // L holds a drive: W takes it only as the arbitration values allow.
    const __msqArbValueStruct& lv = values(l);
    const __msqArbValueStruct& wv = values(w);
    const uint16_t idle = l->StartIdle ? since16(l->StartIdle, 1) : 0;
    const uint16_t served = since16(l->StartServiceW, 60);
    const uint16_t waited = l->OldestElement == INT_MAX ? 0 : since16(l->OldestElement, 60);
    if (lv.AIAction < wv.AIAction) return idle != 0 && idle > lv.KeepLoadedTime ? w : l;
    if (lv.AIAction > wv.AIAction) return w;
    if (w->Critical && (served >= lv.MTKL || (lv.MTBL != 0 && waited <= lv.MTBL))) return w;
    return idle != 0 && idle >= lv.KeepLoadedTime ? w : l;
}

void msqElementQueueServiceStart(msqElementQueueHandle q, _msDevHandle drive) {
    q->Critical = FALSE;
    q->StartServiceW = msq::now();
    q->ServiceDevice = drive;
}
