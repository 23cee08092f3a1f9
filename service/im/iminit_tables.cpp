// The three module tables. Their order is the dependency order of the
// whole service: change it only together with the modules concerned.
#include "base/gs/gsdm.h"
#include "service/im/im.h"
#include "service/im/iminit_rows.h"
#include "service/store/hx/hx.h"
#include "service/store/nt/nt.h"
#include "service/store/sf/sf.h"

// The store front's row starts the NT store behind it, then the Holdfast
// store.
static void imsfInitialize() {
    sfInitialize();
    // The row has to undo its own partial start. When a start routine throws, imInitTableRun shuts
    // down the rows before it but not the failing row, so a store left running here would stay up.
    try {
        ntStoreInitialize();
        try {
            hxInitialize();
        } catch (...) {
            // Reached when the third store fails. The NT store goes down first, then the rethrow
            // lands in the outer handler, which takes down the store front: the reverse of the
            // start order.
            ntStoreDeinitialize();
            throw;
        }
    } catch (...) {
        // Serves both later failures. If sfInitialize itself throws, control does not come here,
        // as it stands outside the try block. The rethrow passes the original error on, so that
        // the table runner reports its code.
        sfDeinitialize();
        throw;
    }
}
// Counterpart of a start that completed, in reverse order, so that the store front outlasts the
// two stores started behind it.
static void imsfDeinitialize() {
    hxDeinitialize();
    ntStoreDeinitialize();
    sfDeinitialize();
}

// Rows start from top to bottom and shut down from bottom to top. If "cs1" (index 2) throws, "sf"
// and then "im" are shut down. A row without a start routine still counts as started, so its
// shutdown routine takes its turn: "gsdm" comes first at shutdown, and "jssm1" runs well after
// "jssm". After a recovery start, imNormalModeStart makes this table the current one, so it must
// also suit the shutdown of what the two shorter tables started. Too few rows for the declared
// size would leave zeroed entries, which the runner skips silently.
const __imInitEntry imFullTable[imFullTableSize] = {
    {imInitialize, imDeinitialize, u"im"},
    {imsfInitialize, imsfDeinitialize, u"sf"},
    {csInit1, csDeInit1, u"cs1"},
    {dsdmInitialize, dsdmDeinitialize, u"dsdm"},
    {wsConfigInitialize, wsConfigDeinitialize, u"wsConfig"},
    {gshInitialize, gshDeinitialize, u"gsh"},
    {ecsmInitialize, ecsmDeinitialize, u"ecsm"},
    {ecamInitialize, ecamDeinitialize, u"ecam"},
    {rmInitialize, rmDeinitialize, u"rm"},
    {tmpmInitialize, tmpmDeinitialize, u"tmpm"},
    {jmInitialize, jmDeinitialize, u"jm"},
    {cmInitialize, cmDeinitialize, u"cm"},
    {vmInitialize, vmDeinitialize, u"vm"},
    {dcInitialize, dcDeinitialize, u"dc"},
    {msInitialize, msDeinitialize, u"ms"},
    {msInitialize2, nullptr, u"ms2"},
    {pmInitialize, pmDeinitialize, u"pm"},
    {pmdrInit, pmdrDeinit, u"pmdr"},
    {tmInitialize, tmDeinitialize, u"tm"},
    {rummInitialize, rummDeinitialize, u"rumm"},
    {smInit, smDeinit, u"sm"},
    {rgInitialize, rgDeinitialize, u"rg"},
    {rcInitialize, rcDeinitialize, u"rc"},
    {nullptr, jssmDeinitialize1, u"jssm1"},
    {psInitialize, psDeinitialize, u"ps"},
    {tiInit, tiDeinit, u"ti"},
    {jspmInitialize, jspmDeinitialize, u"jspm"},
    {ecjfInitialize, ecjfDeinitialize, u"ecjf"},
    {ecjcInitialize, ecjcDeinitialize, u"ecjc"},
    {jssmInitialize, jssmDeinitialize, u"jssm"},
    {tiInit2, tiDeinit2, u"ti2"},
    {pmInitialize2, nullptr, u"pm2"},
    {csInit2, csDeInit2, u"cs2"},
    {psInitialize2, psDeinitialize2, u"ps2"},
    {imregInitialize, imregDeinitialize, u"imreg"},
    {nullptr, gsdmScanShutdown, u"gsdm"},
};

// Started with bit 0 of RunMode: only what a recovery restore needs.
const __imInitEntry imDisasterRecoveryTable[imDisasterRecoveryTableSize] = {
    {imInitialize, imDeinitialize, u"im"},
    {imsfInitialize, imsfDeinitialize, u"sf"},
    {csInit1, csDeInit1, u"cs1"},
    {msInitialize, msDeinitialize, u"ms"},
    {pmdrInit, pmdrDeinit, u"pmdr"},
    {tiInit, tiDeinit, u"ti"},
    {nullptr, tiDeinit2, u"ti2"},
    {csInit2, csDeInit2, u"cs2"},
};

// The rest of the full table once the restore has completed; the rows the
// recovery table already started are absent.
const __imInitEntry imPostRecoveryTable[imPostRecoveryTableSize] = {
    {dsdmInitialize, dsdmDeinitialize, u"dsdm"},
    {wsConfigInitialize, wsConfigDeinitialize, u"wsConfig"},
    {gshInitialize, gshDeinitialize, u"gsh"},
    {ecsmInitialize, ecsmDeinitialize, u"ecsm"},
    {ecamInitialize, ecamDeinitialize, u"ecam"},
    {rmInitialize, rmDeinitialize, u"rm"},
    {tmpmInitialize, tmpmDeinitialize, u"tmpm"},
    {jmInitialize, jmDeinitialize, u"jm"},
    {cmInitialize, cmDeinitialize, u"cm"},
    {dcInitialize, dcDeinitialize, u"dc"},
    {vmInitialize, vmDeinitialize, u"vm"},
    {msInitialize2, msDeinitialize, u"ms2"},
    {pmInitialize, pmDeinitialize, u"pm"},
    {tmInitialize, tmDeinitialize, u"tm"},
    {rummInitialize, rummDeinitialize, u"rumm"},
    {smInit, smDeinit, u"sm"},
    {rgInitialize, rgDeinitialize, u"rg"},
    {rcInitialize, rcDeinitialize, u"rc"},
    {nullptr, jssmDeinitialize1, u"jssm1"},
    {psInitialize, psDeinitialize, u"ps"},
    {tiPostDRInit, nullptr, u"tipostdr"},
    {jspmInitialize, jspmDeinitialize, u"jspm"},
    {ecjfInitialize, ecjfDeinitialize, u"ecjf"},
    {ecjcInitialize, ecjcDeinitialize, u"ecjc"},
    {jssmInitialize, jssmDeinitialize, u"jssm"},
    {tiInit2, tiDeinit2, u"ti2"},
    {pmInitialize2, nullptr, u"pm2"},
    {psInitialize2, psDeinitialize2, u"ps2"},
    {imregInitialize, imregDeinitialize, u"imreg"},
    {nullptr, gsdmScanShutdown, u"gsdm"},
};
