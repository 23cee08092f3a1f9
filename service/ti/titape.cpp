// The tape entries of a storage server that read the tape manager: the
// pending tape actions, the media set with its current offsite tape, the
// check for media-set tapes not on line, and the tape monitor a console
// turns on.
#include <cstring>
#include <memory>

#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tiwire.h"

namespace {

constexpr uint32_t kTape = tiRoleStorageServer | tiRoleNotDRMode;  // 6
constexpr uint32_t kErrorMonitorType = 0x90211021;
enum : uint32_t { kMonitorLibStatus = 1, kMonitorDetails = 2 };

// The open tape-action list of a session (handle type 11).
class TapeActionScan final : public tiEnumScan {
public:
    explicit TapeActionScan(mstmTapeActionsScanHandle scan) : scan_(scan) {}
    ~TapeActionScan() override { close(); }
    Fetch next(tiEnumOut& out) override {
        if (!scan_ || scan_->NextAction >= scan_->ActionsArray.size()) return End;
        auto* r = out.slot<KRtiTapeActionStruct>();
        if (!r) return Full;
        const KRmstmTapeAction& a = *mstmTapeActionsScanNext(scan_);
        r->Type = a.Type;
        if (a.Type == mstmTapeActionTypeInsert) {
            const KRmstmTapeActionInsert& in = a.Insert;
            r->InsertReason = in.Reason;
            r->Slot = in.SlotNumber;
            r->TapeType = in.TapeType;
            r->OLM.Media.DataType = in.TapeType;
            r->OLM.Media.Id = in.TapeId;
            r->idLibrary = in.JukeBox ? in.JukeBox->Public.ObjectId : 0;
            if (!in.JobNames.empty()) std::memcpy(r->JobName, in.JobNames[0].JobName, sizeof(r->JobName));
        } else {
            const KRmstmTapeActionRemove& rm = a.Remove;
            r->RemoveReason = rm.Reason;
            r->idLibrary = rm.JukeBox ? rm.JukeBox->Public.ObjectId : 0;
            r->OLM = rm.OLM;
            r->Slot = rm.OLM.HomeSlotNumber;
        }
        return Record;
    }
    void close() override {
        if (scan_) mstmTapeActionsScanClose(scan_);
        scan_ = nullptr;
    }

private:
    mstmTapeActionsScanHandle scan_;
};

uint32_t KRtiTapeActionEnumOpen_s(KRcsHandle session, uint8_t options, uint32_t* status, uint8_t* paused) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    mstmTapeActionsScanHandle scan = nullptr;
    uint32_t s = 0;
    BOOLEAN p = FALSE;
    mstmTapeActionsScanOpen(options, &scan, &s, &p);
    auto owned = std::make_unique<TapeActionScan>(scan);
    *status = s;
    *paused = p;
    return tiEnumHandleAdd(record.get(), __tiHandleTypeTapeAction, std::move(owned));
}

uint32_t KRtiTapeActionEnum_s(KRcsHandle session, uint32_t handle, uint32_t count, uint32_t* returned,
                              KRtiTapeActionStruct* actions) {
    *returned = 0;
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeTapeAction;
    tiEnumOut out(actions, count * static_cast<uint32_t>(sizeof(KRtiTapeActionStruct)), sizeof(KRtiTapeActionStruct));
    // The list comes only from the open entry: no handle, no list.
    const uint32_t next = tiEnumerate(record.get(), handle, kind, count, out, nullptr);
    *returned = out.count();
    return next;
}

void KRtiMediasetGet_s(KRcsHandle, KRmsMediaSetStruct* set, KRmsOLMStruct* olm, uint32_t* library) {
    tiServerRoleCheck(kTape);
    *set = *mssMediaSetScan(nullptr);
    *library = 0;
    if (set->CurOffsite == msTapeIdNone || !olm) return;
    _msJBHandle j = nullptr;
    const uint32_t state = mssOLMFind(set->CurOffsite, olm, &j);
    if (state != msOLMStateUnmountable && j) *library = j->Public.ObjectId;
}

uint8_t KRtiTapeUnmountedActiveCheck_s(KRcsHandle) {
    tiServerRoleCheck(kTape);
    return mssMediaSetTapeUnmountedCheck();
}

void KRtiTapeMonitorNotify_s(KRcsHandle session, uint32_t type, uint8_t on) {
    tiServerRoleCheck(kTape);
    if (type != kMonitorLibStatus && type != kMonitorDetails) THROW(kErrorMonitorType);
    tiSessionRecord record(session);
    if (type == kMonitorLibStatus) {
        record->bTapeSystemStatus = on != 0;
        if (on) tiSessionTapeSystemStatusQueue(record.get());
        return;
    }
    record->bTapeDetails = on != 0;
    if (!on) return;
    if (__tiGlobal.bGotTapeDetails)
        tiSessionTapeDetailsQueue(record.get());
    else
        tiPrint(1, u"KRtiTapeMonitorNotify_s has not seen tape details yet\n");
}

}  // namespace

void __tiTapeEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiTapeActionEnumOpen_s, KRtiTapeActionEnumOpen_s, on);
    tiEntrySet(t.KRtiTapeActionEnum_s, KRtiTapeActionEnum_s, on);
    tiEntrySet(t.KRtiMediasetGet_s, KRtiMediasetGet_s, on);
    tiEntrySet(t.KRtiTapeUnmountedActiveCheck_s, KRtiTapeUnmountedActiveCheck_s, on);
    tiEntrySet(t.KRtiTapeMonitorNotify_s, KRtiTapeMonitorNotify_s, on);
}
