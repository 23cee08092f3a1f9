// The disaster-recovery entries: the progress of the scan of the tapes
// and of the dataset restore, cancelling the scan, the result of the last
// run, and the import of the catalog data read back.
#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti_internal.h"

namespace {

constexpr uint32_t kImportRecovery = 2;  // KRpsImportTypeRecovery

void KRtiDRScanProgressGet_s(KRcsHandle, uint32_t* scanned, uint32_t* total, uint8_t* done) {
    tiServerRoleCheck(tiRoleDRMode);
    mstmDRScanProgressGet(scanned, total);
    *done = __tiGlobal.bDatasetScanDone ? 1 : 0;
}

// Also a console's way in: the session record it makes receives the
// recovery's events.
void KRtiDRRestoreProgressGet_s(KRcsHandle session, uint16_t* tape, uint32_t* stage) {
    tiServerRoleCheck(tiRoleStorageServer);
    tiSessionRecord record(session);
    mstmDRRestoreProgressGet(tape, stage);
}

void KRtiDRCancel_s(KRcsHandle) {
    tiServerRoleCheck(tiRoleDRMode);
    pmdrScanCancel();
}

uint8_t KRtiDRPrevResults_s(KRcsHandle, uint32_t* type) {
    *type = __tiGlobal.DRRecoveryType;
    return __tiGlobal.bDRDone ? 1 : 0;
}

}  // namespace

void tiImportRecoveryJobStart() {
    KRpsJobParamsStruct params{};
    params.jobtype = KRecjcImportType;
    params.U.import.Type = kImportRecovery;
    jspmDirectJobStart(u"", u"", u"Import Recovery", &params, nullptr);
}

void __tiDREntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiDRScanProgressGet_s, KRtiDRScanProgressGet_s, on);
    tiEntrySet(t.KRtiDRRestoreProgressGet_s, KRtiDRRestoreProgressGet_s, on);
    tiEntrySet(t.KRtiDRCancel_s, KRtiDRCancel_s, on);
    tiEntrySet(t.KRtiDRPrevResults_s, KRtiDRPrevResults_s, on);
}
