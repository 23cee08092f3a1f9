// What others tell media services to apply: the rotation settings (whether
// offsite and history tapes are used, which foreign tapes may be
// overwritten) and the disk cache's high-water state.
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"

namespace {

// An expire type of 2: the rotation's tapes are not used at all.
constexpr uint32_t kExpireTypeNotUsed = 2;
constexpr uint32_t kErrorOffsiteNotUsed = 0x90092701;

// Runs a change under the media-services mutex with InAlertHandler set,
// which the stop waits for; nothing during the stop. A change that cannot
// be applied leaves the last one.
template <class Change>
void apply(Change change) {
    _msMigrationHandle g = msGlobalFind();
    if (!g || g->ShutDown.load()) return;
    TRY {
        msMutexGuard lock(g);
        g->InAlertHandler.store(TRUE);
        struct Clear {
            _msMigrationHandle g;
            ~Clear() { g->InAlertHandler.store(FALSE); }
        } clear{g};
        change(g);
    } CATCH {
    } END
}

}  // namespace

void mstmRotationSettingsApply() {
    apply([](_msMigrationHandle g) {
        KRpmmsRotationInfoStruct offsite{}, legacy{};
        pmmsRotationInfoGet(pmmsRotationOffsite, &offsite);
        pmmsRotationInfoGet(pmmsRotationLegacy, &legacy);
        g->UseOffsiteTapes = offsite.ExpireType != kExpireTypeNotUsed ? TRUE : FALSE;
        g->UseHistoryTapes = legacy.ExpireType != kExpireTypeNotUsed ? TRUE : FALSE;
        uint32_t options = 0;
        pmmsOverwriteOptionsGet(&options);
        g->OverwriteUnknownTapes = (options & 1) ? TRUE : FALSE;
        g->OverwriteVendorTapes = (options & 2) ? TRUE : FALSE;
    });
    // The writes to offsite tapes that will not be used fail. Outside the
    // mutex: the removal waits for requests an engine is working on.
    _msMigrationHandle g = msGlobalFind();
    if (!g || g->ShutDown.load() || g->UseOffsiteTapes) return;
    TRY {
        for (uint32_t type : {msqQueueTypeHighOffsite, msqQueueTypeOffsite, msqQueueTypeRecommitOffsite})
            _msqTypeRemove(type, kErrorOffsiteNotUsed);
    } CATCH {
    } END
}

void mstmCacheHighWaterSet(BOOLEAN above) {
    apply([above](_msMigrationHandle g) {
        g->HighWater = above;
        if (above) msqCacheHighWaterApply();
    });
}
