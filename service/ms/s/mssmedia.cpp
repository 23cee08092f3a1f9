// Tape records: one record per tape in "Media", keyed by its id, with the
// tape's locations and unreadable regions as further packages; the scans
// of the records, the data-type changes with their consequences, and the
// table of tape ids that may be reused or must not be used.
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "service/ec/sm/ecsm.h"
#include "service/gs/gsh.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss_internal.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"

namespace mss {

// Works without the global as well; the error is then printed with no error screen.
void errorShow(const char16_t* operation, uint32_t code) {
    _msMigrationHandle g = msGlobalFind();
    gseaErrorStringPrint(operation, code, nullptr, g ? g->ErrorScreen : nullptr);
}

// With `after` null the search starts at the located record's first package, otherwise at the one
// following `after`, so passing back each result walks all packages of one type. Only the type is
// compared; callers that read a location check its size themselves.
uint8_t* packageFind(__dsdmDatasetHandle h, uint8_t* after, dsdmPackageType type) {
    auto* p = static_cast<uint8_t*>(after ? dsdmPackageDataPtrGetNext(after) : dsdmPackageDataPtrGet(h));
    while (p && dsdmPackageTypeGet(p) != type) p = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(p));
    return p;
}

// A located record without a usable Media package is reported as if the record did not exist.
uint8_t* mediaPackage(__dsdmDatasetHandle h) {
    uint8_t* p = firstPackage<KRmsMediaStruct>(h, dmPackageMedia);
    if (!p) THROW(dsdmErrorNoRecord);
    return p;
}

// Gives the first on-line medium with this id, or nullptr when the tape is in no library. The
// callers hold the lock while they search and while they use the handle.
_msOLMHandle olmOfTape(_msMigrationHandle g, uint16_t tape) {
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        if (_msOLMHandle o = mssJukeBoxOLMFind(j, tape)) return o;
    return nullptr;
}

namespace {
// The table's 12 data bytes: Tape at 0, State at 4, Lost at 8.
void elementPut(uint8_t* p, const TapeListElement& e) {
    // Clearing all 12 bytes first gives the unused ones, 2 to 3 and 9 to 11, a fixed value.
    std::memset(p, 0, 12);
    std::memcpy(p, &e.Tape, 2);
    std::memcpy(p + 4, &e.State, 4);
    p[8] = e.Lost;
}
}  // namespace

// When it returns false `out` is untouched. mssMediaTypeChange and _mssMediaMarkUnavailable rely
// on this: they fill in a default element first and keep it if the tape has no entry.
bool tapeListGet(__gshHandleStruct* table, uint16_t tape, TapeListElement& out) {
    if (!table) return false;
    const uint32_t key = tape;
    auto* p = static_cast<uint8_t*>(gshKeyFind(table, &key));
    if (!p) return false;
    std::memcpy(&out.Tape, p, 2);
    std::memcpy(&out.State, p + 4, 4);
    out.Lost = p[8];
    return true;
}

// Changes the entry in place if the tape has one and adds it otherwise, so a tape has at most one
// entry. A null table is ignored, as before the start and after the stop.
void tapeListPut(__gshHandleStruct* table, const TapeListElement& e) {
    if (!table) return;
    // The table is created with 4-byte keys, so the 16-bit id is widened before its address is
    // passed.
    const uint32_t key = e.Tape;
    if (auto* p = static_cast<uint8_t*>(gshKeyFind(table, &key))) {
        elementPut(p, e);
        // The bytes were changed behind the table's back through the found pointer, so it has to
        // be told.
        gshKeyDirty(table);
        return;
    }
    uint8_t data[12];
    elementPut(data, e);
    gshKeyAdd(table, &key, data);
}

void tapeListDelete(__gshHandleStruct* table, uint16_t tape) {
    const uint32_t key = tape;
    if (table && gshKeyExists(table, &key)) gshKeyDelete(table, &key);
}

void tapeListFound(__gshHandleStruct* table, uint16_t tape) {
    TapeListElement e;
    if (!tapeListGet(table, tape, e)) return;
    // An Unavailable entry is there only because the tape was lost, so it goes once the tape is
    // found. An Expired or Overwritten entry has its own reason to stay and just loses its Lost
    // mark.
    if (e.State == msTapeListEltStateUnavailable) {
        tapeListDelete(table, tape);
    } else {
        e.Lost = FALSE;
        tapeListPut(table, e);
    }
}

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace mss

using namespace mss;

namespace {

// The range of ids a tape of `type` is given from, by its counter.
struct IdRange {
    // A pointer to member lets mssTapeIdTake read and mssTapeIdAdvance raise the same counter
    // without repeating the choice by type.
    uint16_t KRmsMediaSetStruct::*counter;
    // Both ends belong to the range; 65534 as the last one keeps 0xFFFF out.
    uint32_t first, last;
};
IdRange idRangeOf(uint32_t type) {
    if (type == msMediaDataTypeActive) return {&KRmsMediaSetStruct::NextActive, 10000, 19999};
    if (type == msMediaDataTypeOffsite) return {&KRmsMediaSetStruct::NextOffsite, 20000, 29999};
    // All types but active and offsite, cleaning tapes among them, share this one range and
    // counter.
    return {&KRmsMediaSetStruct::NextOther, 30000, 65534};
}

void mediaRecordNew(const KRmsMediaStruct& media) {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kMedia);
    const uint32_t key = media.Id;
    dsdmRecordNew(d.get(), &key);
    packageAppend(d.get(), dmPackageMedia, media);
    dsdmRecordRelease(d.get());
}

// A change of one tape's record in a transaction, printed under the
// operation's name on failure. `change` returns false to write nothing.
template <class F>
void mediaUpdate(const char16_t* operation, uint16_t tape, F change) {
    // Touches the stored record only; a caller that also wants the on-line copy changed does so
    // itself after this returns.
    _msMigrationHandle g = msGlobalGet();
    named(operation, [&] {
        DatasetAction action(g);
        Dataset d(kMedia);
        mediaChange(d.get(), tape, change);
    });
}

// Open media scans by number; a scan that ended is gone.
struct MediaScan {
    // Filled before the scan is registered and not grown afterwards, so pointers into it stay
    // valid until the scan is erased.
    std::vector<KRmsMediaStruct> list;
    size_t next = 0;
};
// Guards both the map of open scans and lastScan.
std::mutex scansMutex;
std::map<mssMediaScanHandle, std::unique_ptr<MediaScan>>& scans() {
    static std::map<mssMediaScanHandle, std::unique_ptr<MediaScan>> all;
    return all;
}
mssMediaScanHandle lastScan = 0;

}  // namespace

// Ids are refused outside their range: a counter that ran past it would
// hand out another range's ids (or 0xFFFF, "no tape"), and two tapes would
// answer to one id.
uint16_t mssTapeIdTake(msMediaSetHandle set, uint32_t type) {
    // Only reads the counter. If NextActive is 19999 that id is given; after mssTapeIdAdvance the
    // counter is 20000, and the next call throws where it would otherwise return the first offsite
    // id.
    const IdRange r = idRangeOf(type);
    const uint32_t id = set->*r.counter;
    if (id < r.first || id > r.last) {
        gseaAttachNumber(KRgseaTapeId, id);
        ms::statusRaise(msErrorTapeIdsExhausted, __LINE__, u"ms\\s\\mssmedia", false);
        THROW(msErrorTapeIdsExhausted);
    }
    return static_cast<uint16_t>(id);
}

void mssTapeIdAdvance(msMediaSetHandle set, uint32_t type) { ++(set->*idRangeOf(type).counter); }

// The record is stored before the counter moves, so if storing it fails the same id is offered
// again. Writing the media set afterwards keeps the id from being handed out twice after a
// restart.
void mssMediaCreate(KRmsMediaStruct* media) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    media->Id = mssTapeIdTake(set, media->DataType);
    mediaRecordNew(*media);
    mssTapeIdAdvance(set, media->DataType);
    mssMediaSetWrite();
}

// Stores a record under the id it already carries, without taking one from the counters; a medium
// without an id is ignored.
void _mssDSSIMediaRecordAdd(const KRmsMediaStruct* media) {
    if (media->Id == msTapeIdNone) return;
    mediaRecordNew(*media);
}

// Throws if the tape has no record or the record no Media package. `out` is written only after
// both were found.
void mssMediaGet(uint16_t tape, KRmsMediaStruct* out) {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kMedia);
    keyLocate(d.get(), tape);
    *out = packageRead<KRmsMediaStruct>(mediaPackage(d.get()));
}

void mssMediaDelete(uint16_t tape) {
    if (tape == msTapeIdNone) return;
    _msMigrationHandle g = msGlobalGet();
    {
        DatasetAction action(g);
        Dataset d(kMedia);
        // A tape without a record is no error here; its table entry is still brought up to date
        // below.
        if (keyFind(d.get(), tape)) {
            dsdmTransactionBegin(TRUE, d.get());
            dsdmRecordDelete(d.get());
        }
    }
    msMutexGuard lock(g);
    TapeListElement e;
    // Only a tape already in the table is changed. It becomes Overwritten, the same state the
    // table builder gives to an id whose record is gone.
    if (tapeListGet(g->ExpiredTapesList, tape, e)) {
        e.Lost = FALSE;
        e.State = msTapeListEltStateOverwritten;
        tapeListPut(g->ExpiredTapesList, e);
    }
}

BOOLEAN mssMediaIsActive(uint16_t tape) {
    _msMigrationHandle g = msGlobalGet();
    {
        msMutexGuard lock(g);
        // The on-line copy answers without opening the dataset. For a tape in no library the
        // record is read after the lock is released, and a tape without a record throws there.
        if (_msOLMHandle o = olmOfTape(g, tape)) return o->Public.Media.DataType == msMediaDataTypeActive;
    }
    KRmsMediaStruct m;
    mssMediaGet(tape, &m);
    return m.DataType == msMediaDataTypeActive;
}

uint16_t mssMediaUniqueNumberGet() {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kMedia);
    return static_cast<uint16_t>(dsdmUniqueNumberGet(d.get()));
}

// ---- Scans -------------------------------------------------------------------------------------

KRmsMediaStruct* mssMediaScanOpen(msMediaSetHandle, uint32_t type, mssMediaScanHandle* handle) {
    // Copies all matching records at once, so the dataset is not held open between calls and later
    // changes to the records do not show up in a running scan.
    _msMigrationHandle g = msGlobalGet();
    auto scan = std::make_unique<MediaScan>();
    {
        DatasetAction action(g);
        Dataset d(kMedia);
        for (BOOLEAN more = dsdmRecordLocateFirst(d.get()); more; more = dsdmRecordLocateNext(d.get())) {
            const uint8_t* p = firstPackage<KRmsMediaStruct>(d.get(), dmPackageMedia);
            if (!p) continue;
            KRmsMediaStruct m = packageRead<KRmsMediaStruct>(p);
            if (type == msMediaDataTypeAll || m.DataType == type) scan->list.push_back(m);
        }
    }
    // With no match no scan is registered: `handle` stays as it was and there is nothing to close.
    if (scan->list.empty()) return nullptr;
    std::lock_guard lock(scansMutex);
    // Passes over 0 and, once the counter has wrapped, the numbers of scans still open.
    do ++lastScan;
    while (lastScan == 0 || scans().count(lastScan));
    *handle = lastScan;
    // The first entry is returned from here, so the next call has to start at index 1. With 3
    // matches, open gives entry 0, two calls of mssMediaScanNext give 1 and 2, and the third gives
    // nullptr.
    scan->next = 1;
    // Moving the unique_ptr into the map does not move the MediaScan itself, so this pointer stays
    // good.
    KRmsMediaStruct* first = &scan->list[0];
    scans()[lastScan] = std::move(scan);
    return first;
}

KRmsMediaStruct* mssMediaScanNext(mssMediaScanHandle handle) {
    std::lock_guard lock(scansMutex);
    auto it = scans().find(handle);
    if (it == scans().end()) return nullptr;
    MediaScan& s = *it->second;
    if (s.next < s.list.size()) return &s.list[s.next++];
    // Reaching the end frees the scan, and with it the entries handed out before; the caller must
    // be done with them by then. Further calls with the handle return nullptr.
    scans().erase(it);
    return nullptr;
}

KRmsMediaStruct* mssMediaScanFirst(mssMediaScanHandle handle) { return mssMediaScanNext(handle); }
void mssMediaScanReset(mssMediaScanHandle) {}

// Needed for a scan left before its end; for one that has already ended the erase finds nothing.
void mssMediaScanClose(mssMediaScanHandle handle) {
    std::lock_guard lock(scansMutex);
    scans().erase(handle);
}

// ---- Type changes ----------------------------------------------------------------------------------

void mssMediaTypeChange(uint16_t tape, uint32_t type) {
    // Works in three stages: the media set lets go of the tape if it is a current one, the record
    // is changed in a transaction, and then the on-line copy, the active-tape bookkeeping and the
    // reusable-tape table follow the record.
    _msMigrationHandle g = msGlobalGet();
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    if (set->CurActive == tape) {
        // The tape that was being written as the active one is remembered as the last active
        // before the current place is emptied.
        set->LastActive = tape;
        mssMediaSetTapeDensitySet(tape);
        set->CurActive = msTapeIdNone;
        mssMediaSetWrite();
    }
    if (set->CurOffsite == tape) {
        set->CurOffsite = msTapeIdNone;
        mssMediaSetWrite();
    }
    // Carries the new values out of the transaction, so the on-line copy can be updated after the
    // record was changed without reading it again.
    KRmsMediaStruct changed{};
    uint32_t old = 0;
    named(u"mssMediaTypeChange", [&] {
        DatasetAction action(g);
        msMutexGuard lock(g);
        Dataset d(kMedia);
        mediaChange(d.get(), tape, [&](KRmsMediaStruct& m) {
            // Thrown before any field is touched, so a permanent tape's record is not changed.
            if (type == msMediaDataTypeExpired && (m.Permanent || m.SetPermanent)) THROW(msErrorPermanent);
            // Saved because the next line overwrites it, and the removal from the active tapes
            // depends on what the tape was before.
            old = m.DataType;
            m.DataType = type;
            m.NewLabelNeeded = TRUE;
            // The label and the expiration are worked out from the medium as a whole, so the new
            // type has to be in place first.
            mssMediaLabelBuild(&m, m.LabelName, FALSE);
            pmmsMediaExpirationSet(&m);
            changed = m;
            return true;
        });
    });
    {
        msMutexGuard lock(g);
        if (_msOLMHandle o = olmOfTape(g, tape)) {
            // Only the fields that follow from the type are copied; the rest of the on-line copy
            // may hold newer values than the record.
            o->Public.Media.DataType = changed.DataType;
            std::memcpy(o->Public.Media.LabelName, changed.LabelName, sizeof changed.LabelName);
            o->Public.Media.ReUseDateTime = changed.ReUseDateTime;
        }
    }
    mstmFreeTapesCheck();
    if (old == msMediaDataTypeActive) mssMediaSetActiveTapeRemove(tape);
    if (type == msMediaDataTypeExpired) {
        msMutexGuard lock(g);
        // The default for a tape not yet in the table. If there is an entry, it replaces this one
        // and its Lost mark survives: a lost Unavailable tape becomes Expired but still lost, and
        // mssTapeAvailable goes on refusing it.
        TapeListElement e{tape, msTapeListEltStateExpired, FALSE};
        if (tapeListGet(g->ExpiredTapesList, tape, e)) {
            // An Overwritten entry is final here and is not turned back into Expired.
            if (e.State == msTapeListEltStateOverwritten) return;
            e.State = msTapeListEltStateExpired;
        }
        tapeListPut(g->ExpiredTapesList, e);
    }
}

// The type change comes first, so a refused one, such as that of a permanent tape, throws before
// the status is raised.
void mssMediaExpire(uint16_t tape) {
    mssMediaTypeChange(tape, msMediaDataTypeExpired);
    gseaAttachNumber(KRgseaLineNumber, 522);
    gseaAttachText(KRgseaModuleName, u"ms\\s\\mssmedia");
    gseaAttachNumber(KRgseaTapeId, tape);
    ecsmStatusSet(nullptr, msStatusTapeExpired, FALSE);
}

namespace {
// Sets a flag of the record and of the on-line copy.
void flagSet(const char16_t* operation, uint16_t tape, uint8_t KRmsMediaStruct::*flag, BOOLEAN on) {
    _msMigrationHandle g = msGlobalGet();
    // The record goes first: if that fails the exception leaves the on-line copy unchanged, and
    // the two do not drift apart.
    mediaUpdate(operation, tape, [&](KRmsMediaStruct& m) {
        m.*flag = on;
        return true;
    });
    msMutexGuard lock(g);
    if (_msOLMHandle o = olmOfTape(g, tape)) o->Public.Media.*flag = on;
}
}  // namespace

void mssMediaPermanent(uint16_t tape, BOOLEAN on) { flagSet(u"mssMediaPermanent", tape, &KRmsMediaStruct::Permanent, on); }

void __mssMediaUpdateSetPermanent(uint16_t tape, BOOLEAN on) {
    flagSet(u"__mssMediaUpdateSetPermanent", tape, &KRmsMediaStruct::SetPermanent, on);
}

// Returns the tape's bins after the change, or 0 when the tape has no record, which is printed but
// not thrown; other errors go on to the caller.
uint8_t __mssMediaRotBinsChange(uint16_t tape, uint8_t bits, BOOLEAN set) {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    msMutexGuard lock(g);
    KRmsMediaStruct changed{};
    bool missing = false;
    TRY {
        Dataset d(kMedia);
        mediaChange(d.get(), tape, [&](KRmsMediaStruct& m) {
            // With RotBins 5 and bits 4, setting leaves 5 and clearing gives 1.
            m.RotBins = set ? uint8_t(m.RotBins | bits) : uint8_t(m.RotBins & ~bits);
            // Run after the bins are changed, so that the new expiration reflects them; it is
            // copied to the on-line medium below.
            pmmsMediaExpirationSet(&m);
            changed = m;
            return true;
        });
    } CATCH {
        errorShow(u"__mssMediaRotBinsChange", CATCH_CODE);
        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
        missing = true;
    } END
    if (missing) return 0;
    if (_msOLMHandle o = olmOfTape(g, tape)) {
        o->Public.Media.RotBins = changed.RotBins;
        o->Public.Media.ReUseDateTime = changed.ReUseDateTime;
    }
    return changed.RotBins;
}

void _mssMediaMarkUnavailable(uint16_t tape) {
    _msMigrationHandle g = msGlobalGet();
    mediaUpdate(u"_mssMediaMarkUnavailable", tape, [](KRmsMediaStruct& m) {
        m.Unavailable = TRUE;
        return true;
    });
    msMutexGuard lock(g);
    // Used as it stands for a tape without an entry. An existing entry keeps its state and only
    // becomes lost, so an expired tape is still known as expired when mssMediaFound brings it
    // back.
    TapeListElement e{tape, msTapeListEltStateUnavailable, TRUE};
    if (tapeListGet(g->ExpiredTapesList, tape, e)) e.Lost = TRUE;
    tapeListPut(g->ExpiredTapesList, e);
}

// Undoes _mssMediaMarkUnavailable in the record and in the table.
void mssMediaFound(uint16_t tape) {
    _msMigrationHandle g = msGlobalGet();
    mediaUpdate(u"mssMediaFound", tape, [](KRmsMediaStruct& m) {
        m.Unavailable = FALSE;
        return true;
    });
    msMutexGuard lock(g);
    tapeListFound(g->ExpiredTapesList, tape);
}

void mssMediaLSRecoveredSetAll() {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kMedia);
    for (BOOLEAN more = dsdmRecordLocateFirst(d.get()); more;) {
        // Noted while the record is still located: the release below gives up the position, and
        // the walk goes on from this number.
        const uint32_t record = dsdmRecordNumberGet(d.get());
        dsdmTransactionBegin(TRUE, d.get());
        // A record without a Media package gets no flag but still loses its locations. The loop
        // below searches from the start after each deletion, because the deleted package can no
        // longer serve as a starting point.
        if (uint8_t* p = firstPackage<KRmsMediaStruct>(d.get(), dmPackageMedia)) {
            KRmsMediaStruct m = packageRead<KRmsMediaStruct>(p);
            m.LSRecovered = TRUE;
            mssRecordPut(m, p);
        }
        while (uint8_t* loc = packageFind(d.get(), nullptr, dmPackageTapeLocationObject)) dsdmPackageDelete(d.get(), loc);
        dsdmRecordRelease(d.get());
        more = dsdmRecordLocateNextByRecordNumber(d.get(), record);
    }
}

// ---- Locations -------------------------------------------------------------------------------------

void _mssDSSITapeLocationGet(uint16_t tape, msTapeLocationObject* out, uint32_t operation) {
    *out = msTapeLocationObject{};
    // These are the defaults a caller gets when the tape has a record but no location for this
    // operation: the beginning of the tape.
    out->Position = msTapeLocObjPosBeginning;
    out->Operation = operation;
    out->ObjectType =
        operation == mssTapeStreamOperationDSSRecover ? msTapeLocObjTypeSetPosition : msTapeLocObjTypeFilePosition;
    _msMigrationHandle g = msGlobalGet();
    named(u"_mssDSSITapeLocationGet", [&] {
        DatasetAction action(g);
        Dataset d(kMedia);
        keyLocate(d.get(), tape);
        for (uint8_t* p = packageFind(d.get(), nullptr, dmPackageTapeLocationObject); p;
             p = packageFind(d.get(), p, dmPackageTapeLocationObject)) {
            // A package too short to hold a location is passed over, since reading it would run
            // past its end.
            if (dsdmPackageDataSizeGet(p) < mssRecordSize<msTapeLocationObject>) continue;
            const msTapeLocationObject l = packageRead<msTapeLocationObject>(p);
            if (l.Operation == operation) {
                *out = l;
                return;
            }
        }
    });
}

void _mssDSSITapeLocationSet(uint16_t tape, const msTapeLocationObject* location) {
    _msMigrationHandle g = msGlobalGet();
    // An import that has reached the end of the tape also marks the tape as recovered, in the
    // on-line copy and in the record.
    const bool imported =
        location->Operation == mssTapeStreamOperationImportTape && location->Position == msTapeLocObjPosEnd;
    if (imported) {
        msMutexGuard lock(g);
        if (_msOLMHandle o = olmOfTape(g, tape)) o->Public.Media.LSRecovered = TRUE;
    }
    bool damaged = false;
    named(u"_mssDSSITapeLocationSet", [&] {
        DatasetAction action(g);
        Dataset d(kMedia);
        keyLocate(d.get(), tape);
        dsdmTransactionBegin(TRUE, d.get());
        uint8_t* p = mediaPackage(d.get());
        KRmsMediaStruct m = packageRead<KRmsMediaStruct>(p);
        // Picked up while the record is located, as the compaction entry made after the
        // transaction needs it.
        damaged = m.ErrorCount != 0;
        if (imported) {
            m.LSRecovered = TRUE;
            mssRecordPut(m, p);
        }
        // Looks for a location of the same operation to overwrite and appends one only if there is
        // none, so repeated calls do not pile up packages.
        uint8_t* loc = packageFind(d.get(), nullptr, dmPackageTapeLocationObject);
        // The size test has to stand first: it keeps packageRead from being called on a package
        // that is too short.
        while (loc && (dsdmPackageDataSizeGet(loc) < mssRecordSize<msTapeLocationObject> ||
                       packageRead<msTapeLocationObject>(loc).Operation != location->Operation))
            loc = packageFind(d.get(), loc, dmPackageTapeLocationObject);
        if (loc)
            mssRecordPut(*location, loc);
        else
            packageAppend(d.get(), dmPackageTapeLocationObject, *location);
        dsdmRecordRelease(d.get());
    });
    // What follows is for a compaction that has come to the end of the tape; other locations are
    // just stored.
    if (location->Operation != mssTapeStreamOperationCompact || location->Position != msTapeLocObjPosEnd) return;
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    set->OffsitesSinceLastCompact = 0;
    mssMediaSetWrite();
    // In the history bin the tape itself is entered before the compaction that was made on it.
    if (g->UseHistoryTapes) {
        KRmsRotationBinElementStruct e{};
        e.Type = msRotBinEltTypeTape;
        e.TapeId = tape;
        mssRotBinElementAdd(msRotBinTapeTypeHistory, tape, &e);
    }
    // The same compaction entry goes to the offsite and the history bins, each only if the service
    // uses such tapes.
    KRmsRotationBinElementStruct c{};
    c.Type = msRotBinEltTypeCompaction;
    c.TapeId = tape;
    c.CurrentActiveTapes = set->NumberActive;
    c.Damaged = damaged;
    if (g->UseOffsiteTapes) mssRotBinElementAdd(msRotBinTapeTypeOffsite, tape, &c);
    if (g->UseHistoryTapes) mssRotBinElementAdd(msRotBinTapeTypeHistory, tape, &c);
}

// Boils the compaction's location down to one number: the block for an absolute position,
// 0xFFFFFFFF for a finished tape, and 0 otherwise, which includes a tape with no compaction
// location stored.
uint32_t mssTapeLocationGet(uint16_t tape) {
    msTapeLocationObject l;
    _mssDSSITapeLocationGet(tape, &l, mssTapeStreamOperationCompact);
    if (l.Position == msTapeLocObjPosAbsolute) return l.BlockNumber;
    if (l.Position == msTapeLocObjPosEnd) return 0xFFFFFFFF;
    return 0;
}

void mssTapeErrorLocationAdd(const msTapeErrorLocationObject* location) {
    _msMigrationHandle g = msGlobalGet();
    named(u"mssTapeErrorLocationAdd", [&] {
        DatasetAction action(g);
        Dataset d(kMedia);
        keyLocate(d.get(), location->TapeId);
        dsdmTransactionBegin(TRUE, d.get());
        // Appended without looking for an earlier one, so a tape can collect many unreadable
        // regions; the scan below returns them one by one.
        packageAppend(d.get(), dmPackageTapeErrorLocation, *location);
        dsdmRecordRelease(d.get());
    });
}

struct _msTapeErrorLocationScanStruct {
    __dsdmDatasetHandle DSHandle = nullptr;
    uint16_t TapeId = 0;
    uint8_t* LastPackage = nullptr;
    // Each call of mssTapeErrorLocationScanNext returns a pointer to this field, so a result lasts
    // only until the next call or the close.
    msTapeErrorLocationObject Current{};
};

_msTapeErrorLocationScanHandle mssTapeErrorLocationScanOpen(uint16_t tape) {
    _msMigrationHandle g = msGlobalGet();
    auto scan = std::make_unique<_msTapeErrorLocationScanStruct>();
    scan->TapeId = tape;
    // Begun by hand and not with DatasetAction, because the action and the open dataset must
    // outlive this function. mssTapeErrorLocationScanClose ends them, or the failure path below
    // does.
    msDatasetActionBegin(g, nullptr);
    TRY {
        scan->DSHandle = dsdmDatasetOpen(kMedia, kProtected, kSizeHint);
        keyLocate(scan->DSHandle, tape);
    } CATCH {
        errorShow(u"mssTapeErrorLocationScanOpen", CATCH_CODE);
        if (scan->DSHandle) dsdmDatasetClose(scan->DSHandle);
        msDatasetActionEnd(g);
        THROW_LAST;
    } END
    return scan.release();
}

msTapeErrorLocationObject* mssTapeErrorLocationScanNext(_msTapeErrorLocationScanHandle s) {
    if (!s || s->TapeId == 0) return nullptr;
    uint8_t* p = packageFind(s->DSHandle, s->LastPackage, dmPackageTapeErrorLocation);
    while (p && dsdmPackageDataSizeGet(p) < mssRecordSize<msTapeErrorLocationObject>)
        p = packageFind(s->DSHandle, p, dmPackageTapeErrorLocation);
    if (!p) return nullptr;
    // Moved only when a package was found, so calls after the end keep returning nullptr.
    s->LastPackage = p;
    s->Current = packageRead<msTapeErrorLocationObject>(p);
    // The tape number comes from the scan, whatever the stored package says.
    s->Current.TapeId = s->TapeId;
    return &s->Current;
}

void mssTapeErrorLocationScanClose(_msTapeErrorLocationScanHandle s) {
    if (!s) return;
    dsdmDatasetClose(s->DSHandle);
    // The global may already be gone by now; the dataset is closed and the scan freed all the
    // same.
    if (_msMigrationHandle g = msGlobalFind()) msDatasetActionEnd(g);
    delete s;
}

// ---- The reusable-tape table ----------------------------------------------------------------------

__gshHandleStruct* mssMediaSetTapeIdTableBuild(BOOLEAN withUnavailable) {
    // Goes through the active and offsite ids handed out so far and lists those that may be reused
    // or must not be used; ids of other tapes are not looked at. The caller owns the table
    // returned and frees it with gshFree.
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    // The 4 and the 12 must match the key passed to the table and the bytes elementPut writes.
    __gshHandle table = gshNew(TypeUINT32, 4, 12, 32, StoreTypeRAM, nullptr);
    auto add = [&](const TapeListElement& e) {
        const uint32_t key = e.Tape;
        if (!gshKeyExists(table, &key)) tapeListPut(table, e);
    };
    TRY {
        DatasetAction action(g);
        Dataset d(kMedia);
        auto visit = [&](uint32_t from, uint32_t to) {
            // The upper end is the next id to be given and is left out: with NextActive at 10003
            // the last id visited is 10002.
            for (uint32_t id = from; id < to; ++id) {
                if (!keyFind(d.get(), id)) {
                    // The id lies below the counter but has no record, so its tape was deleted and
                    // the id is listed as Overwritten.
                    add({uint16_t(id), msTapeListEltStateOverwritten, FALSE});
                    continue;
                }
                const uint8_t* p = firstPackage<KRmsMediaStruct>(d.get(), dmPackageMedia);
                const KRmsMediaStruct m = p ? packageRead<KRmsMediaStruct>(p) : KRmsMediaStruct{};
                dsdmRecordRelease(d.get());
                // Being expired outranks being unavailable: a tape that is both is listed as
                // Expired with Lost set. A permanent tape does not count as expired.
                const bool expired = m.DataType == msMediaDataTypeExpired && !m.Permanent;
                if (expired || (m.Unavailable && withUnavailable))
                    add({uint16_t(id), expired ? msTapeListEltStateExpired : msTapeListEltStateUnavailable,
                         m.Unavailable});
            }
        };
        visit(mssMediaSetFirstActive, set->NextActive);
        visit(mssMediaSetFirstOffsite, set->NextOffsite);
    } CATCH {
        gshFree(table);
        THROW_LAST;
    } END
    return table;
}

BOOLEAN mssTapeAvailable(uint16_t tape, BOOLEAN expiredUsable) {
    _msMigrationHandle g = msGlobalFind();
    // With no global there is no table to object, so the tape counts as available.
    if (!g) return TRUE;
    msMutexGuard lock(g);
    TapeListElement e;
    if (!tapeListGet(g->ExpiredTapesList, tape, e)) return TRUE;
    // A tape without an entry is free to use. One with an entry is usable only if it is Expired,
    // not lost, and the caller accepts expired tapes; Overwritten and Unavailable are refused
    // either way.
    return expiredUsable && e.State == msTapeListEltStateExpired && !e.Lost;
}

// Either output may be null, and both are left alone when the tape has no entry. No lock is taken
// here, so a caller passing a shared table has to hold it.
BOOLEAN mssTapeListEntryGet(__gshHandleStruct* table, uint16_t tape, uint32_t* state, BOOLEAN* lost) {
    TapeListElement e;
    if (!tapeListGet(table, tape, e)) return FALSE;
    if (state) *state = e.State;
    if (lost) *lost = e.Lost;
    return TRUE;
}
