// The tape entries of a storage server: the tapes of the media set, what
// an administrator does to one tape, the pending tape actions, the media
// set with its current offsite tape, the check for media-set tapes not on
// line, and the tape monitor a console turns on.
#include <cstring>
#include <memory>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tiwire.h"

namespace {

constexpr uint32_t kTape = tiRoleStorageServer | tiRoleNotDRMode;  // 6
constexpr uint32_t kErrorMonitorType = 0x90211021;
constexpr uint32_t kErrorTapeOperation = 0x90211008;
enum : uint32_t { kMonitorLibStatus = 1, kMonitorDetails = 2 };
enum : uint32_t { kTapeLost = 1, kTapeFound = 2, kTapeRecycle = 3, kTapePermanent = 4, kTapeImport = 5 };
// Numbers for the change record that KRtiTapeFunction_s writes after a successful operation;
// unlike the two error constants above, they are not thrown.
enum : uint32_t {
    kStatusLost = 0x90211023,
    kStatusFound = 0x90211024,
    kStatusRecycled = 0x90211025,
    kStatusImport = 0x90211026,
    kStatusPermanentOn = 0x90211027,
    kStatusPermanentOff = 0x90211028,
};
constexpr uint32_t kImportIndividual = 1;

// The tapes of the media set with where they are on line (handle type 6).
class TapeScan final : public tiEnumScan {
public:
    // Opening the media scan already yields its first tape, which is copied to pending_ for the
    // first call of next. A null first means that there is nothing to close, so open_ starts
    // false.
    TapeScan(mssMediaScanHandle scan, const KRmsMediaStruct* first) : scan_(scan), open_(first != nullptr) {
        if (first) {
            pending_ = *first;
            havePending_ = true;
        }
    }
    ~TapeScan() override { close(); }
    Fetch next(tiEnumOut& out) override {
        if (!havePending_) {
            const KRmsMediaStruct* m = open_ ? mssMediaScanNext(scan_) : nullptr;
            // A scan that gave none has closed itself.
            if (!m) {
                // Keeps close from closing the scan a second time, and makes any further next
                // answer End without touching it.
                open_ = false;
                return End;
            }
            pending_ = *m;
            havePending_ = true;
        }
        auto* r = out.slot<KRtiTapeStruct>();
        // havePending_ is still set here, so the tape that found no slot is offered again by the
        // next call instead of being skipped.
        if (!r) return Full;
        havePending_ = false;
        _msJBHandle j = nullptr;
        const uint32_t state = mssOLMFind(pending_.Id, &r->OLM, &j);
        // Only a tape in a slot or a drive, with a known library, is shown as on line.
        if ((state == msOLMStateInSlot || state == msOLMStateInDrive) && j) {
            r->idLibrary = j->Public.ObjectId;
        } else {
            // mssOLMFind was given the record itself to fill, so whatever it left there is wiped
            // and only the media data from the scan is put back.
            r->OLM = KRmsOLMStruct{};
            r->OLM.Media = pending_;
        }
        return Record;
    }
    void close() override {
        if (open_) mssMediaScanClose(scan_);
        open_ = false;
    }

private:
    mssMediaScanHandle scan_;
    bool open_;
    KRmsMediaStruct pending_{};
    bool havePending_ = false;
};

uint32_t KRtiTapeEnum_s(KRcsHandle session, uint32_t handle, uint32_t count, uint32_t* returned,
                        KRtiTapeStruct* tapes) {
    *returned = 0;
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeTape;
    kind.NewZeroIsNothing = true;
    tiEnumOut out(tapes, count * uint32_t(sizeof(KRtiTapeStruct)), sizeof(KRtiTapeStruct));
    // Runs when tiEnumerate needs a new scan. A media set without tapes gives a null first, and
    // the TapeScan made from it ends at once.
    const uint32_t next = tiEnumerate(record.get(), handle, kind, count, out, [](tiEnumOut&) {
        mssMediaScanHandle scan = 0;
        const KRmsMediaStruct* first = mssMediaScanOpen(mssMediaSetScan(nullptr), msMediaDataTypeAll, &scan);
        return std::make_unique<TapeScan>(scan, first);
    });
    *returned = out.count();
    return next;
}

// The direct job that reads one tape's catalog data back.
void __tiImportTapeJobStart(uint16_t tape) {
    KRpsJobParamsStruct params{};
    params.jobtype = KRecjcImportType;
    params.U.import.Type = kImportIndividual;
    params.U.import.TapeID = tape;
    const std::u16string name = kr::format(u"Import Tape %d", uint32_t(tape));
    jspmDirectJobStart(u"", u"", name.c_str(), &params, nullptr);
}

// Carries out one operation on one tape and then records who did it. An operation that throws, or
// an unknown one, leaves the switch before the record is written, so a change record stands for a
// call that returned. The flag matters for kTapePermanent alone, where it also selects which of
// two statuses is recorded.
uint32_t KRtiTapeFunction_s(KRcsHandle session, uint32_t operation, uint16_t tape, uint32_t flag) {
    tiServerRoleCheck(kTape);
    const std::u16string user = tiUserName(session);
    uint32_t status = 0;
    switch (operation) {
        case kTapeLost:
            mstmTapeUnavailableSet(tape);
            status = kStatusLost;
            break;
        case kTapeFound:
            mssMediaFound(tape);
            status = kStatusFound;
            break;
        case kTapeRecycle:
            mssMediaExpire(tape);
            status = kStatusRecycled;
            break;
        case kTapePermanent:
            mssMediaPermanent(tape, flag ? TRUE : FALSE);
            status = flag ? kStatusPermanentOn : kStatusPermanentOff;
            break;
        // The status is recorded once the job's start call has returned; the result of the import
        // is not looked at here.
        case kTapeImport:
            __tiImportTapeJobStart(tape);
            status = kStatusImport;
            break;
        default:
            THROW(kErrorTapeOperation);
    }
    // Attached ahead of tiChangeRecord so that the tape number is in place when the record is
    // made.
    gseaAttachNumber(KRgseaTapeId, tape);
    tiChangeRecord(user, status);
    return 0;
}

// The open tape-action list of a session (handle type 11).
class TapeActionScan final : public tiEnumScan {
public:
    explicit TapeActionScan(mstmTapeActionsScanHandle scan) : scan_(scan) {}
    ~TapeActionScan() override { close(); }
    Fetch next(tiEnumOut& out) override {
        // The end is tested before a slot is taken, so a full buffer with nothing left in the list
        // answers End and not Full. It also guarantees that there is an action for
        // mstmTapeActionsScanNext to return.
        if (!scan_ || scan_->NextAction >= scan_->ActionsArray.size()) return End;
        auto* r = out.slot<KRtiTapeActionStruct>();
        // Nothing has been taken from the list yet, so the action is still there for the next
        // call.
        if (!r) return Full;
        const KRmstmTapeAction& a = *mstmTapeActionsScanNext(scan_);
        r->Type = a.Type;
        // An insert action has no on-line record of its own, so just the type and number of the
        // tape are placed in OLM. With several jobs waiting for the tape only the first name is
        // passed on, and with none JobName is left as the slot came.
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
            // Every type other than insert is read as a removal. Its OLM is copied whole, and the
            // slot reported is the tape's home slot.
            const KRmstmTapeActionRemove& rm = a.Remove;
            r->RemoveReason = rm.Reason;
            r->idLibrary = rm.JukeBox ? rm.JukeBox->Public.ObjectId : 0;
            r->OLM = rm.OLM;
            r->Slot = rm.OLM.HomeSlotNumber;
        }
        return Record;
    }
    // Called by the destructor too; the cleared scan_ makes the second call do nothing and lets
    // next answer End.
    void close() override {
        if (scan_) mstmTapeActionsScanClose(scan_);
        scan_ = nullptr;
    }

private:
    mstmTapeActionsScanHandle scan_;
};

// Opens the list and gives the console its state; the actions themselves are then read with
// KRtiTapeActionEnum_s under the returned handle.
uint32_t KRtiTapeActionEnumOpen_s(KRcsHandle session, uint8_t options, uint32_t* status, uint8_t* paused) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    mstmTapeActionsScanHandle scan = nullptr;
    uint32_t s = 0;
    BOOLEAN p = FALSE;
    mstmTapeActionsScanOpen(options, &scan, &s, &p);
    // From here the list has an owner: if the handle cannot be added, the destructor closes it.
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

// Copies the media set out, and looks up its current offsite tape only when there is one and the
// caller passed olm. Otherwise olm is left untouched and library is 0.
void KRtiMediasetGet_s(KRcsHandle, KRmsMediaSetStruct* set, KRmsOLMStruct* olm, uint32_t* library) {
    tiServerRoleCheck(kTape);
    *set = *mssMediaSetScan(nullptr);
    *library = 0;
    if (set->CurOffsite == msTapeIdNone || !olm) return;
    _msJBHandle j = nullptr;
    const uint32_t state = mssOLMFind(set->CurOffsite, olm, &j);
    // Wider than the test in TapeScan: any state but unmountable reports the library, provided one
    // was found.
    if (state != msOLMStateUnmountable && j) *library = j->Public.ObjectId;
}

uint8_t KRtiTapeUnmountedActiveCheck_s(KRcsHandle) {
    tiServerRoleCheck(kTape);
    return mssMediaSetTapeUnmountedCheck();
}

// Turns one kind of tape event on or off for this session alone. The type is checked first, so a
// wrong one does not create a session record.
void KRtiTapeMonitorNotify_s(KRcsHandle session, uint32_t type, uint8_t on) {
    tiServerRoleCheck(kTape);
    if (type != kMonitorLibStatus && type != kMonitorDetails) THROW(kErrorMonitorType);
    tiSessionRecord record(session);
    if (type == kMonitorLibStatus) {
        record->bTapeSystemStatus = on != 0;
        // The current status is queued at once, so a console need not wait for the next change to
        // learn it.
        if (on) tiSessionTapeSystemStatusQueue(record.get());
        return;
    }
    record->bTapeDetails = on != 0;
    if (!on) return;
    // Until details have been seen there is nothing to queue. The session's flag is set all the
    // same, so the request is kept.
    if (__tiGlobal.bGotTapeDetails)
        tiSessionTapeDetailsQueue(record.get());
    else
        tiPrint(1, u"KRtiTapeMonitorNotify_s has not seen tape details yet\n");
}

}  // namespace

void __tiMediaInit() {
    // A storage server without tapes runs no media services (or they have
    // no media set): the tape entries then answer with their errors.
    if (!msGlobalFind()) return;
    // A failure is printed and goes no further than this function. The media set handle is stored
    // first, so it stays set even when reading the system status fails. The cached status is what
    // __tiTapeDetailsBuild later puts into its events.
    TRY {
        __tiGlobal.MSHandle = mssMediaSetScan(nullptr);
        __tiGlobal.CachedLibMainStatus = mstmTapeSystemStatusGet();
    } CATCH {
        tiErrorPrint(u"__tiMediaInit", CATCH_CODE);
    } END
}

// Switches all tape entries together, and the library and rotation bin entries with them, so one
// call with on or off covers the whole group.
void __tiTapeEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiTapeEnum_s, KRtiTapeEnum_s, on);
    tiEntrySet(t.KRtiTapeFunction_s, KRtiTapeFunction_s, on);
    tiEntrySet(t.KRtiTapeActionEnumOpen_s, KRtiTapeActionEnumOpen_s, on);
    tiEntrySet(t.KRtiTapeActionEnum_s, KRtiTapeActionEnum_s, on);
    tiEntrySet(t.KRtiMediasetGet_s, KRtiMediasetGet_s, on);
    tiEntrySet(t.KRtiTapeUnmountedActiveCheck_s, KRtiTapeUnmountedActiveCheck_s, on);
    tiEntrySet(t.KRtiTapeMonitorNotify_s, KRtiTapeMonitorNotify_s, on);
    __tiLibraryEntriesSet(on);
    __tiRotBinEntriesSet(on);
}
