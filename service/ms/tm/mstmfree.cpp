// The free-tape check: enough free tapes on line for new tapes, or
// internal inventories of the libraries whose tapes are not known yet.
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"

namespace {
constexpr uint32_t kFreeTapesDefault = 2;
}

void mstmFreeTapesCheck() {
    _msMigrationHandle g = msGlobalFind();
    if (!g) return;
    const uint32_t wanted = ms::regU32(u"FREETAPES", kFreeTapesDefault);
    {
        msMutexGuard lock(g);
        uint32_t free = 0;
        for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
            uint32_t f = 0, h = 0;
            mssJukeBoxFreeTapesCount(j, &f, &h);
            free += f;
        }
        if (free < wanted) {
            if (mssInventoryNeeded()) mssInventoryAllRequest();
        } else {
            g->FreeMediaAlert = FALSE;
        }
    }
    if (!msDRModeGet()) pmmsMediaCompactCheck();
}
