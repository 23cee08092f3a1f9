// Rotation bins: stored lists of tapes and compaction points of one tape
// type ("RotBin", one record per bin). The first bin of a tape type takes
// every new tape and every completed compaction; its compaction points
// tell which tapes form the current set.
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "service/ms/ms/ms_internal.h"
#include "service/ms/s/mss_internal.h"

using namespace mss;

// A snapshot of bin records taken when the scan opens. Callers get pointers into Bins, so the
// vector must not change until the scan is closed, which ends those pointers.
struct _msRotBinScanInfo {
    std::vector<KRmsRotationBinStruct> Bins;
    uint32_t TapeType = 0;
    uint32_t Type = 0;
    size_t LastBin = 0;  // index of the last copy returned
};

// A snapshot of one bin's elements. It is a linked list because callers hold element addresses,
// and erasing one node leaves the addresses of the others valid.
struct _msRotBinEltScanInfo {
    KRmsRotationBinStruct RotBin{};
    std::list<KRmsRotationBinElementStruct> EltList;
    // The element last handed out, or end() once elementRemove has taken the last one.
    std::list<KRmsRotationBinElementStruct>::iterator LastElt;
};

namespace {

// Indexed by bin type: type 0 has no bit, type 3 has 0x04. The bits are kept per tape in its media
// record.
constexpr uint8_t kBinBits[] = {0, 0x01, 0x02, 0x04, 0x08};
// Added to a bin's creation time in elementAdd to get the limit after which a written tape closes
// the bin.
constexpr int32_t kCloseAfter = 86400;

struct Bin {
    KRmsRotationBinStruct bin{};
    std::vector<KRmsRotationBinElementStruct> elts;
};

// The bin of the located record, or false for a record without one.
bool binRead(__dsdmDatasetHandle h, Bin& out) {
    const uint8_t* p = firstPackage<KRmsRotationBinStruct>(h, dmPackageRotationBin);
    if (!p) return false;
    out.bin = packageRead<KRmsRotationBinStruct>(p);
    // binsRead reuses one Bin for all records, so elements of the previous record must go first.
    // Element packages too short for a full record are skipped below.
    out.elts.clear();
    for (uint8_t* e = packageFind(h, nullptr, dmPackageRotationBinElt); e; e = packageFind(h, e, dmPackageRotationBinElt))
        if (dsdmPackageDataSizeGet(e) >= mssRecordSize<KRmsRotationBinElementStruct>)
            out.elts.push_back(packageRead<KRmsRotationBinElementStruct>(e));
    return true;
}

bool matches(const KRmsRotationBinStruct& b, uint32_t tapeType, uint32_t type) {
    return (tapeType == msRotBinTapeTypeAll || b.TapeType == tapeType) && (type == msRotBinTypeAll || b.Type == type);
}

// Every bin of (tape type, type), in record order.
std::vector<Bin> binsRead(uint32_t tapeType, uint32_t type) {
    _msMigrationHandle g = msGlobalGet();
    std::vector<Bin> out;
    DatasetAction action(g);
    Dataset d(kRotBin);
    Bin b;
    for (BOOLEAN more = dsdmRecordLocateFirst(d.get()); more; more = dsdmRecordLocateNext(d.get()))
        if (binRead(d.get(), b) && matches(b.bin, tapeType, type)) out.push_back(b);
    return out;
}

// Locates a bin's record by number; false when it does not exist.
bool binLocate(__dsdmDatasetHandle h, uint32_t recordNo) {
    // A missing record and a free cluster both mean that the bin is gone. Other errors are thrown
    // on to the caller.
    bool missing = false;
    TRY {
        dsdmRecordLocateByRecordNumber(h, recordNo);
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord && CATCH_CODE != dsdmErrorFreeCluster) THROW_LAST;
        missing = true;
    } END
    return !missing;
}

// The bin of a record number, or false.
bool binGet(uint32_t recordNo, Bin& out) {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kRotBin);
    return binLocate(d.get(), recordNo) && binRead(d.get(), out);
}

// Runs `change`(handle, bin) on a bin's record in a transaction; `change`
// returns whether the bin record is to be written. False when the record
// does not exist.
template <class F>
bool binChange(uint32_t recordNo, F change) {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kRotBin);
    Bin b;
    // This leaves before the transaction begins, so a missing bin changes nothing.
    if (!binLocate(d.get(), recordNo) || !binRead(d.get(), b)) return false;
    // The transaction opens before the callback, because the callback itself appends or deletes
    // element packages through the handle.
    dsdmTransactionBegin(TRUE, d.get());
    // The package is looked up again after the callback, which may have added or removed packages.
    // A false result skips only this write; element changes already made stay.
    if (change(d.get(), b.bin)) mssRecordPut(b.bin, firstPackage<KRmsRotationBinStruct>(d.get(), dmPackageRotationBin));
    dsdmRecordRelease(d.get());
    return true;
}

// The type has to match too, because compaction points also carry a tape id.
bool holds(const Bin& b, uint32_t eltType, uint16_t tape) {
    return std::any_of(b.elts.begin(), b.elts.end(),
                       [&](const auto& e) { return e.Type == eltType && e.TapeId == tape; });
}

// Expires a tape no bin holds any more; true when it counts as expired.
bool tapeExpire(uint16_t tape) {
    // A tape without a media record counts as expired. A permanent tape does not, and other errors
    // are passed on.
    bool expired = true;
    TRY {
        mssMediaExpire(tape);
    } CATCH {
        if (CATCH_CODE == msErrorPermanent)
            expired = false;
        else if (CATCH_CODE != dsdmErrorNoRecord)
            THROW_LAST;
    } END
    return expired;
}

// Clears a bin's type bit in the tape when no bin of the kind holds it any
// more; with `expire`, a tape left in no bin expires and goes into `table`.
void tapeLeaves(const KRmsRotationBinStruct& bin, uint16_t tape, bool expire, __gshHandleStruct* table) {
    // The bin's own element or record must already be deleted when this runs, or the search would
    // find the tape there and keep the bit.
    if (mssRotBinTapeFind(tape, bin.TapeType, bin.Type)) return;
    // Only a zero result, meaning that no bin bits are left, leads on to expiry.
    if (__mssMediaRotBinsChange(tape, mssRotBinTypeBit(bin.Type), FALSE) != 0 || !expire) return;
    if (!tapeExpire(tape) || !table) return;
    // An entry the table already has for this tape is kept as it is.
    TapeListElement e;
    if (!tapeListGet(table, tape, e)) tapeListPut(table, {tape, msTapeListEltStateGeneric, FALSE});
}

// Guards the set of open element scans, which lets a handle be checked before it is used.
std::mutex eltScansMutex;
std::set<msRotBinEltScanHandle>& eltScans() {
    static std::set<msRotBinEltScanHandle> all;
    return all;
}
void eltScanFree(msRotBinEltScanHandle h) {
    std::lock_guard lock(eltScansMutex);
    // erase returns 0 for a handle already freed, so closing a scan that has run to its end
    // deletes nothing.
    if (eltScans().erase(h)) delete h;
}

}  // namespace

// A type beyond the table gives 0, which sets or clears no bit.
uint8_t mssRotBinTypeBit(uint32_t type) { return type < std::size(kBinBits) ? kBinBits[type] : 0; }

KRmsRotationBinStruct* mssRotBinScanOpen(uint32_t tapeType, uint32_t binType, msRotBinScanHandle* out) {
    std::vector<Bin> bins = binsRead(tapeType, binType);
    // With no match, *out is left untouched and there is no scan to close.
    if (bins.empty()) return nullptr;
    // Newest bin first; the stable sort keeps bins of equal creation time in record order. Callers
    // that want the current bin take the first result.
    std::stable_sort(bins.begin(), bins.end(), [](const Bin& a, const Bin& b) {
        return int32_t(a.bin.CreationDateTime) > int32_t(b.bin.CreationDateTime);
    });
    auto* h = new _msRotBinScanInfo;
    for (const Bin& b : bins) h->Bins.push_back(b.bin);
    h->TapeType = tapeType;
    h->Type = binType;
    *out = h;
    return &h->Bins[0];
}

KRmsRotationBinStruct* mssRotBinScanNext(msRotBinScanHandle h) {
    // Running out does not free the scan, unlike mssRotBinEltScanNext; the caller still has to
    // close it.
    if (!h || h->LastBin + 1 >= h->Bins.size()) return nullptr;
    return &h->Bins[++h->LastBin];
}

void mssRotBinScanClose(msRotBinScanHandle h) { delete h; }

KRmsRotationBinElementStruct* mssRotBinEltScanOpen(const KRmsRotationBinStruct* bin, msRotBinEltScanHandle* out) {
    Bin b;
    // The bin is read afresh by record number, so only RecordNo of the caller's copy matters. A
    // missing or empty bin gives null and leaves *out unset.
    if (!binGet(bin->RecordNo, b) || b.elts.empty()) return nullptr;
    auto* h = new _msRotBinEltScanInfo;
    h->RotBin = b.bin;
    h->EltList.assign(b.elts.begin(), b.elts.end());
    h->LastElt = h->EltList.begin();
    {
        std::lock_guard lock(eltScansMutex);
        eltScans().insert(h);
    }
    *out = h;
    return &*h->LastElt;
}

KRmsRotationBinElementStruct* mssRotBinEltScanNext(msRotBinEltScanHandle h) {
    {
        std::lock_guard lock(eltScansMutex);
        if (!eltScans().count(h)) return nullptr;
        // The first test keeps an iterator already at end() from being advanced, a state
        // elementRemove can leave behind.
        if (h->LastElt != h->EltList.end() && ++h->LastElt != h->EltList.end()) return &*h->LastElt;
    }
    // The scan frees itself at the end, which also ends the element pointers it gave out. The lock
    // has to be released first, because eltScanFree takes the same non-recursive mutex.
    eltScanFree(h);
    return nullptr;
}

void mssRotBinEltScanClose(msRotBinEltScanHandle h) { eltScanFree(h); }

BOOLEAN mssRotBinTapesGet(uint16_t tape, BOOLEAN before, uint32_t tapeType, msRotBinEltList* list) {
    msRotBinScanHandle scan = nullptr;
    KRmsRotationBinStruct* newest = mssRotBinScanOpen(tapeType, msRotBinTypeFirst, &scan);
    if (!newest) return FALSE;
    // Copied because the pointer belongs to the scan closed on the next line.
    const KRmsRotationBinStruct first = *newest;
    mssRotBinScanClose(scan);
    Bin b;
    binGet(first.RecordNo, b);
    const std::vector<KRmsRotationBinElementStruct>& e = b.elts;
    const auto isTape = [&](size_t i) { return e[i].Type == msRotBinEltTypeTape; };
    // Replaces the tape by the nearest tape element before it, passing over compaction points.
    // With T1, G, T2 a request for T2 becomes T1; the first tape, or one not in the bin, gives
    // FALSE.
    if (before) {
        long prev = -1, at = -1;
        for (size_t i = 0; i < e.size() && at < 0; ++i) {
            if (!isTape(i)) continue;
            if (e[i].TapeId == tape)
                at = long(i);
            else
                prev = long(i);
        }
        if (at < 0 || prev < 0) return FALSE;
        tape = e[prev].TapeId;
    }
    constexpr long none = -1;
    // All four are element indexes: start is the first tape of the set, c the compaction point in
    // force, m the first tape after c, and x the requested tape.
    long start = none, c = none, m = none, x = none;
    // Counts the undamaged compaction points passed since c.
    uint32_t counter = 0;
    bool found = false, stopAfter = false;
    for (size_t i = 0; i < e.size(); ++i) {
        if (isTape(i)) {
            if (e[i].TapeId == tape) {
                found = true;
                x = long(i);
                // Normally the set is taken as it stood when the tape was reached. A history
                // request goes on to the next compaction point, so that this point can still move
                // the start.
                if (tapeType != msRotBinTapeTypeHistory || start == none) break;
                stopAfter = true;
            }
            if (start == none) start = long(i);
            continue;
        }
        // A compaction point G.
        if (c == none) {
            c = long(i);
        } else {
            const bool damaged = e[i].Damaged;
            if (!damaged) ++counter;
            uint32_t u = counter;
            // The start moves once more undamaged points have followed c than its
            // CurrentActiveTapes. Take T1 G1 T2 G2 T3 G3 T4 with a value of 1 in each G. At G3 the
            // counter is 2, so c moves to G2 and start to T2; G3 then fails the test with 1 > 0.
            // The set is T2, T3, T4.
            if (u > e[c].CurrentActiveTapes) {
                for (size_t j = size_t(c) + 1; j <= i; ++j) {
                    if (isTape(j)) {
                        if (m == none) m = long(j);
                        continue;
                    }
                    if (!damaged) --u;
                    if (e[j].CurrentActiveTapes > u) break;
                    // The point at j becomes the new c and no longer lies after it, so the count
                    // drops by one.
                    --counter;
                    c = long(j);
                    if (m != none) {
                        start = m;
                        m = none;
                    }
                }
            }
        }
        if (stopAfter) break;
    }
    // With msTapeIdNone the whole current set is wanted, which exists as soon as the bin holds a
    // tape.
    if (tape == msTapeIdNone && start != none) found = true;
    if (found && list) {
        list->clear();
        // When the requested tape is the first one, the loop breaks before start is set. The range
        // is then empty and only the tape itself is added.
        const long from = start == none ? (x == none ? long(e.size()) : x) : start;
        const long to = x == none ? long(e.size()) : x;
        for (long i = from; i < to; ++i)
            if (isTape(size_t(i))) list->push_back(e[size_t(i)]);
        if (x != none) list->push_back(e[size_t(x)]);
    }
    return found ? TRUE : FALSE;
}

// msTapeIdNone counts one tape more than the list holds: a current set of three tapes gives 4,
// with the first of the three as *first.
void mssRotBinSetInfoGet(uint16_t tape, uint32_t tapeType, uint16_t* count, uint16_t* first) {
    msRotBinEltList list;
    if (!mssRotBinTapesGet(tape, FALSE, tapeType, &list)) {
        *count = 0;
        *first = msTapeIdNone;
        return;
    }
    *count = uint16_t(list.size() + (tape == msTapeIdNone ? 1 : 0));
    *first = list.empty() ? tape : list.front().TapeId;
}

BOOLEAN mssRotBinTapeFind(uint16_t tape, uint32_t tapeType, uint32_t binType) {
    // The types are compared again for equality, so a wildcard does not match bins of other types
    // here.
    for (const Bin& b : binsRead(tapeType, binType))
        if (b.bin.TapeType == tapeType && b.bin.Type == binType && holds(b, msRotBinEltTypeTape, tape)) return TRUE;
    return FALSE;
}

uint32_t mssRotBinFind(uint32_t tapeType, uint32_t binType, uint32_t signature) {
    for (const Bin& b : binsRead(tapeType, binType))
        if (b.bin.Signiture == signature) return b.bin.RecordNo;
    // A new bin starts with the tapes of the current set. If there are none, only a bin of the
    // first type is created; other types return 0.
    msRotBinEltList list;
    mssRotBinTapesGet(msTapeIdNone, FALSE, tapeType, &list);
    if (binType != msRotBinTypeFirst && list.empty()) return 0;
    _msMigrationHandle g = msGlobalGet();
    uint32_t recordNo = 0;
    {
        DatasetAction action(g);
        Dataset d(kRotBin);
        dsdmRecordNew(d.get());
        recordNo = dsdmRecordNumberGet(d.get());
        KRmsRotationBinStruct bin{};
        bin.TapeType = tapeType;
        bin.Type = binType;
        bin.MediaSetId = mssMediaSetScan(nullptr)->MediaSetId;
        // The record stores its own number, which later calls use to locate the bin again.
        bin.RecordNo = recordNo;
        bin.Signiture = signature;
        bin.CreationDateTime = uint32_t(mss::now());
        bin.InProgress = TRUE;
        packageAppend(d.get(), dmPackageRotationBin, bin);
        for (const auto& e : list) packageAppend(d.get(), dmPackageRotationBinElt, e);
        dsdmRecordRelease(d.get());
    }
    // Runs after the block above has closed the rotation bin dataset, and marks the copied tapes
    // as held by this type.
    for (const auto& e : list) __mssMediaRotBinsChange(e.TapeId, mssRotBinTypeBit(binType), TRUE);
    return recordNo;
}

namespace {
// Tapes go into each bin in progress of the tape type, compaction points only into those of the
// first type. An element the bin already holds is not added twice.
void elementAdd(uint32_t tapeType, uint16_t tape, const KRmsRotationBinElementStruct* element, bool again) {
    bool firstInProgress = false;
    uint8_t mask = 0;
    const bool isTape = element->Type == msRotBinEltTypeTape;
    for (const Bin& b : binsRead(tapeType, msRotBinTypeAll)) {
        if (!b.bin.InProgress) continue;
        const bool first = b.bin.Type == msRotBinTypeFirst;
        firstInProgress |= first;
        if (!holds(b, element->Type, tape) && (isTape || first)) {
            bool close = false;
            if (isTape && !first) {
                // Zeroed so that a tape without a record has a last write time of 0. The
                // comparison below is done in 64 bits, so adding the limit cannot overflow: a bin
                // created at 1000 closes for a tape written at 87401, not at 87400.
                KRmsMediaStruct m{};
                TRY {
                    mssMediaGet(tape, &m);
                } CATCH {
                    if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
                } END
                close = int64_t(int32_t(m.LastWriteDateTime)) >
                        int64_t(int32_t(b.bin.CreationDateTime)) + kCloseAfter;
            }
            binChange(b.bin.RecordNo, [&](__dsdmDatasetHandle h, KRmsRotationBinStruct& bin) {
                // The tape that closes the bin is still appended to it.
                if (close) bin.InProgress = FALSE;
                packageAppend(h, dmPackageRotationBinElt, *element);
                return close;
            });
        }
        // Set even when the bin already held the tape, so its bit is put back if it was missing.
        if (isTape) mask |= mssRotBinTypeBit(b.bin.Type);
    }
    if (mask) __mssMediaRotBinsChange(tape, mask, TRUE);
    // Without a first bin in progress one is looked up or created and the add is repeated. Passing
    // false limits this to one repeat, and holds keeps the other bins from getting the element
    // again.
    if (!firstInProgress && again) {
        mssRotBinFind(tapeType, msRotBinTypeFirst, 0);
        elementAdd(tapeType, tape, element, false);
    }
}
}  // namespace

void mssRotBinElementAdd(uint32_t tapeType, uint16_t tape, const KRmsRotationBinElementStruct* element) {
    elementAdd(tapeType, tape, element, true);
}

void mssRotBinExpire(const KRmsRotationBinStruct* bin, __gshHandleStruct* table) {
    _msMigrationHandle g = msGlobalGet();
    std::vector<uint16_t> tapes;
    bool found = false;
    {
        DatasetAction action(g);
        Dataset d(kRotBin);
        Bin b;
        if (binLocate(d.get(), bin->RecordNo) && binRead(d.get(), b)) {
            found = true;
            // Thrown before the delete, so a permanent bin keeps its record and its tapes.
            if (b.bin.Permanent) THROW(msErrorPermanent);
            for (const auto& e : b.elts)
                if (e.Type == msRotBinEltTypeTape) tapes.push_back(e.TapeId);
            dsdmTransactionBegin(TRUE, d.get());
            dsdmRecordDelete(d.get());
        }
    }
    if (!found) {
        ms::errorPrintAlways(u"Rotation record not found in Expire - record number = %u\n", bin->RecordNo);
        return;
    }
    // Has to follow the delete, since tapeLeaves searches the stored bins. It uses the types in
    // the caller's copy, so these must agree with the record.
    for (uint16_t tape : tapes) tapeLeaves(*bin, tape, true, table);
}

namespace {
KRmsRotationBinElementStruct* elementRemove(msRotBinEltScanHandle scan, KRmsRotationBinElementStruct* z, bool expire,
                                            __gshHandleStruct* table) {
    // Copied because z usually points into the scan's list, where its node is erased below.
    const KRmsRotationBinElementStruct gone = *z;
    binChange(scan->RotBin.RecordNo, [&](__dsdmDatasetHandle h, KRmsRotationBinStruct& bin) {
        if (bin.Permanent) THROW(msErrorPermanent);
        for (uint8_t* p = packageFind(h, nullptr, dmPackageRotationBinElt); p; p = packageFind(h, p, dmPackageRotationBinElt)) {
            const auto e = packageRead<KRmsRotationBinElementStruct>(p);
            if (e.Type == gone.Type && e.TapeId == gone.TapeId) {
                dsdmPackageDelete(h, p);
                // The walk stops here: p has been deleted and cannot serve as the position for the
                // next search.
                break;
            }
        }
        return false;
    });
    // Matched by address, not by value. An element from outside this scan is not found, and the
    // result is then null.
    auto it = std::find_if(scan->EltList.begin(), scan->EltList.end(), [&](auto& e) { return &e == z; });
    // Taken before the erase, while it can still be reached from the removed node.
    auto next = it == scan->EltList.end() ? it : std::next(it);
    if (gone.Type == msRotBinEltTypeTape) tapeLeaves(scan->RotBin, gone.TapeId, expire, table);
    if (it != scan->EltList.end()) scan->EltList.erase(it);
    // The scan now stands on the element returned. With A, B, C, removing A returns B, and the
    // next mssRotBinEltScanNext gives C.
    scan->LastElt = next;
    return next == scan->EltList.end() ? nullptr : &*next;
}
}  // namespace

KRmsRotationBinElementStruct* mssRotBinElementRemove(msRotBinEltScanHandle scan, KRmsRotationBinElementStruct* element,
                                                     __gshHandleStruct* table) {
    return elementRemove(scan, element, true, table);
}

KRmsRotationBinElementStruct* mssRotBinElementUnlink(msRotBinEltScanHandle scan, KRmsRotationBinElementStruct* element) {
    // Clears the type bit like a removal, but a tape left in no bin does not expire.
    return elementRemove(scan, element, false, nullptr);
}

void mssRotBinPermanentSet(const KRmsRotationBinStruct* bin, BOOLEAN on) {
    std::vector<uint16_t> tapes;
    const bool found = binChange(bin->RecordNo, [&](__dsdmDatasetHandle h, KRmsRotationBinStruct& b) {
        // binChange passes only the bin record to the callback, so the elements are read again
        // here.
        Bin all;
        binRead(h, all);
        for (const auto& e : all.elts)
            if (e.Type == msRotBinEltTypeTape) tapes.push_back(e.TapeId);
        b.Permanent = on;
        return true;
    });
    if (!found) {
        ms::errorPrintAlways(u"Rotation record not found in Permanent - record number = %u\n", bin->RecordNo);
        return;
    }
    // Other bins matter only when the flag is cleared, so they are not read when it is set.
    const std::vector<Bin> all = on ? std::vector<Bin>{} : binsRead(msRotBinTapeTypeAll, msRotBinTypeAll);
    for (uint16_t tape : tapes) {
        // A tape in two permanent bins stays permanent when one of them is cleared; the bin being
        // changed is left out of the search.
        const bool keep = std::any_of(all.begin(), all.end(), [&](const Bin& b) {
            return b.bin.RecordNo != bin->RecordNo && b.bin.Permanent && holds(b, msRotBinEltTypeTape, tape);
        });
        if (on || !keep) __mssMediaUpdateSetPermanent(tape, on);
    }
}
