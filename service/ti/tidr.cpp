// The disaster-recovery entries: the start of a recovery, the progress of
// the scan of the tapes and of the dataset restore, the copies found and
// the one chosen, cancelling the scan, the result of the last run, and
// the import of the catalog data read back.
#include <memory>

#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/ps/ps.h"
#include "service/ti/ti_internal.h"

namespace {

constexpr uint32_t kImportRecovery = 2;  // KRpsImportTypeRecovery

void KRtiDRStart_s(KRcsHandle, uint32_t type, uint32_t enable) {
    tiServerRoleCheck(tiRoleDRMode);
    if (type < pmdrDatasetRecoveryTypeFast || type > pmdrDatasetRecoveryTypeExhaustive || enable < 1 || enable > 3)
        THROW(tiErrorDRStartArgument);
    pmdrScanCancel();
    __tiGlobal.bDatasetScanDone = false;
    __tiGlobal.bDRDone = false;
    __tiGlobal.DRRecoveryType = type;
    psEnablePoliciesTypeSet(enable);
    pmdrDatasetsRestoreStart(type, __tiDRCompleteFunc, 0);
}

// The dataset copies the scan found (handle type 12).
class DatasetScan final : public tiEnumScan {
public:
    DatasetScan() : scan_(pmdrDatasetScanOpen()) {}
    Fetch next(tiEnumOut& out) override {
        if (!pending_) pending_ = pmdrDatasetScanNext(scan_);
        if (!pending_) return End;
        auto* r = out.slot<KRpmdrDatasetObjectStruct>();
        if (!r) return Full;
        *r = *pending_;
        pending_ = nullptr;
        return Record;
    }
    void close() override {
        if (scan_) pmdrDatasetScanClose(scan_);
        scan_ = nullptr;
    }

private:
    pmdrDatasetScanHandle scan_;
    const KRpmdrDatasetObjectStruct* pending_ = nullptr;
};

uint32_t KRtiDRDatasetsEnum_s(KRcsHandle session, uint32_t handle, uint32_t count, uint32_t* returned,
                              KRpmdrDatasetObjectStruct* datasets) {
    *returned = 0;
    tiServerRoleCheck(tiRoleDRMode);
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeDRDatasets;
    tiEnumOut out(datasets, count * uint32_t(sizeof(KRpmdrDatasetObjectStruct)), sizeof(KRpmdrDatasetObjectStruct));
    const uint32_t next =
        tiEnumerate(record.get(), handle, kind, count, out, [](tiEnumOut&) { return std::make_unique<DatasetScan>(); });
    *returned = out.count();
    return next;
}

void KRtiDRRestoreSpecific_s(KRcsHandle, const KRpmdrDatasetObjectStruct* dataset) {
    tiServerRoleCheck(tiRoleDRMode);
    pmdrDatasetRestoreSpecific(dataset);
}

void KRtiDRScanProgressGet_s(KRcsHandle, uint32_t* scanned, uint32_t* total, uint8_t* done) {
    tiServerRoleCheck(tiRoleDRMode);
    mstmDRScanProgressGet(scanned, total);
    // The scan has ended when it has gone through the tapes (the copies
    // may be chosen from now on), or when the run left it without a restore.
    *done = __tiGlobal.bDatasetScanDone || pmdrScanComplete() ? 1 : 0;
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
    tiEntrySet(t.KRtiDRStart_s, KRtiDRStart_s, on);
    tiEntrySet(t.KRtiDRDatasetsEnum_s, KRtiDRDatasetsEnum_s, on);
    tiEntrySet(t.KRtiDRRestoreSpecific_s, KRtiDRRestoreSpecific_s, on);
    tiEntrySet(t.KRtiDRScanProgressGet_s, KRtiDRScanProgressGet_s, on);
    tiEntrySet(t.KRtiDRRestoreProgressGet_s, KRtiDRRestoreProgressGet_s, on);
    tiEntrySet(t.KRtiDRCancel_s, KRtiDRCancel_s, on);
    tiEntrySet(t.KRtiDRPrevResults_s, KRtiDRPrevResults_s, on);
}
