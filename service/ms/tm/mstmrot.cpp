// The rotation settings as media services apply them: whether offsite and
// history tapes are used, and which foreign tapes may be overwritten.
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"

namespace {
// An expire type of 2: the rotation's tapes are not used at all.
constexpr uint32_t kExpireTypeNotUsed = 2;
}  // namespace

void mstmRotationSettingsApply() {
    _msMigrationHandle g = msGlobalFind();
    if (!g || g->ShutDown.load()) return;
    TRY {
        msMutexGuard lock(g);
        // The stop waits while a settings change is applied.
        g->InAlertHandler.store(TRUE);
        struct Clear {
            _msMigrationHandle g;
            ~Clear() { g->InAlertHandler.store(FALSE); }
        } clear{g};
        KRpmmsRotationInfoStruct offsite{}, legacy{};
        pmmsRotationInfoGet(pmmsRotationOffsite, &offsite);
        pmmsRotationInfoGet(pmmsRotationLegacy, &legacy);
        g->UseOffsiteTapes = offsite.ExpireType != kExpireTypeNotUsed ? TRUE : FALSE;
        g->UseHistoryTapes = legacy.ExpireType != kExpireTypeNotUsed ? TRUE : FALSE;
        uint32_t options = 0;
        pmmsOverwriteOptionsGet(&options);
        g->OverwriteUnknownTapes = (options & 1) ? TRUE : FALSE;
        g->OverwriteVendorTapes = (options & 2) ? TRUE : FALSE;
    } CATCH {
        // A settings change that cannot be applied leaves the last one.
    } END
}
