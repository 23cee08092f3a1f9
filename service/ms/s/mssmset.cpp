// The media set: its working copy, the one "MediaSet" record with the
// member packages of the active and recovery tapes, the byte counters and
// the closing of the current tapes.
#include "base/pi/pici.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss_internal.h"

using namespace mss;

namespace {

// Runs `change`(handle) on the located "MediaSet" record in a transaction
// and then copies the working copy into its first package. No record:
// 0x90092748.
template <class F>
void setRecordChange(F change) {
    _msMigrationHandle g = msGlobalGet();
    const msMediaSetHandle set = mssMediaSetScan(nullptr);
    DatasetAction action(g);
    Dataset d(kMediaSet);
    if (!dsdmRecordLocateFirst(d.get())) THROW(msErrorNoMediaSetRecord);
    // The record must be located before the transaction starts. With no record the throw comes
    // before `change` runs, so neither the record nor the counters that `change` would alter are
    // touched.
    dsdmTransactionBegin(TRUE, d.get());
    change(d.get());
    // The working copy is put after `change`, so counters that `change` alters in it reach the
    // record in the same transaction. The package is looked up only now because `change` may have
    // added or deleted packages.
    if (uint8_t* p = firstPackage<KRmsMediaSetStruct>(d.get(), dmPackageMediaSet)) mssRecordPut(*set, p);
    dsdmRecordRelease(d.get());
}

// The first member of a kind with a tape id, or null.
uint8_t* memberFind(__dsdmDatasetHandle h, uint32_t type, uint16_t tape) {
    for (uint8_t* p = packageFind(h, nullptr, dmPackageMediaSetMembers); p;
         p = packageFind(h, p, dmPackageMediaSetMembers)) {
        // A package shorter than a member record is passed over before it is read as one.
        if (dsdmPackageDataSizeGet(p) < mssRecordSize<KRmsMediaSetMembersStruct>) continue;
        const auto m = packageRead<KRmsMediaSetMembersStruct>(p);
        if (m.Type == type && uint16_t(m.Id) == tape) return p;
    }
    return nullptr;
}

// The other fields start at zero. A tape removed before its density was set therefore takes
// nothing off the set's total.
KRmsMediaSetMembersStruct member(uint32_t type, uint16_t tape) {
    KRmsMediaSetMembersStruct m{};
    m.Type = type;
    m.Id = tape;
    return m;
}

}  // namespace

// Members come back in package order, active and recovery tapes mixed, so callers filter by
// `Type`. Without a record the result is empty; unlike the changing functions, this one does not
// throw.
std::vector<KRmsMediaSetMembersStruct> mssMediaSetMembersGet() {
    _msMigrationHandle g = msGlobalGet();
    std::vector<KRmsMediaSetMembersStruct> out;
    DatasetAction action(g);
    Dataset d(kMediaSet);
    if (!dsdmRecordLocateFirst(d.get())) return out;
    for (uint8_t* p = packageFind(d.get(), nullptr, dmPackageMediaSetMembers); p;
         p = packageFind(d.get(), p, dmPackageMediaSetMembers))
        if (dsdmPackageDataSizeGet(p) >= mssRecordSize<KRmsMediaSetMembersStruct>)
            out.push_back(packageRead<KRmsMediaSetMembersStruct>(p));
    return out;
}

// Changes only the working copy; the next record change carries the counters into the record.
// Written bytes count twice, for the whole set and for the current tape: 100 written raises both
// `TotalBytes` and `CurTapeBytes` by 100.
void mssMediaSetBytesAdd(uint64_t written, uint64_t inUse) {
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    if (written) {
        set->TotalBytes += written;
        set->CurTapeBytes += written;
    }
    if (inUse) set->InUseBytes += inUse;
}

// Replaces the counters instead of adding to them. Zero means "leave as it is", so this function
// cannot reset a counter to zero.
void mssMediaSetBytesSet(uint64_t total, uint64_t inUse) {
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    if (total) {
        set->TotalBytes = total;
        set->CurTapeBytes = total;
    }
    if (inUse) set->InUseBytes = inUse;
}

uint32_t mssMediaSetInUsePercentGet() {
    const msMediaSetHandle set = mssMediaSetScan(nullptr);
    // An empty set counts as fully in use, which also keeps the division below from dividing by
    // zero.
    if (set->TotalBytes == 0) return 100;
    // Multiplying first keeps the fraction until the end, and the result is rounded down: 300 of
    // 400 bytes gives 75, 1 of 3 gives 33.
    return static_cast<uint32_t>(set->InUseBytes * 100 / set->TotalBytes);
}

// Either output may be null. The tape is read from the record, but the count comes from the `set`
// passed in. A missing record throws even when only the count is wanted.
void mssMediaSetActiveTapeGet(msMediaSetHandle set, uint16_t* tape, uint32_t* count) {
    _msMigrationHandle g = msGlobalGet();
    DatasetAction action(g);
    Dataset d(kMediaSet);
    if (!dsdmRecordLocateFirst(d.get())) THROW(msErrorNoMediaSetRecord);
    if (tape) {
        *tape = msTapeIdNone;
        // The first active member in package order is the answer; recovery tapes are stepped over,
        // and msTapeIdNone stays if there is no active one.
        for (uint8_t* p = packageFind(d.get(), nullptr, dmPackageMediaSetMembers); p;
             p = packageFind(d.get(), p, dmPackageMediaSetMembers)) {
            const auto m = packageRead<KRmsMediaSetMembersStruct>(p);
            if (m.Type == msMediaSetMemberTypeTape) {
                *tape = uint16_t(m.Id);
                break;
            }
        }
    }
    if (count) *count = set->NumberActive;
}

void mssMediaSetActiveTapeAdd(uint16_t tape) {
    setRecordChange([&](__dsdmDatasetHandle h) {
        // Counted inside the change, so that the new number is stored together with the new member
        // and a missing record leaves it alone.
        ++mssMediaSetScan(nullptr)->NumberActive;
        packageAppend(h, dmPackageMediaSetMembers, member(msMediaSetMemberTypeTape, tape));
    });
}

void mssMediaSetActiveTapeRemove(uint16_t tape) {
    setRecordChange([&](__dsdmDatasetHandle h) {
        // A tape that is not an active member changes no counter, so removing it twice lowers
        // `NumberActive` once.
        if (uint8_t* p = memberFind(h, msMediaSetMemberTypeTape, tape)) {
            msMediaSetHandle set = mssMediaSetScan(nullptr);
            --set->NumberActive;
            // The member's bytes must be read before its package is deleted. With a total of 1200
            // and a density of 500, 700 remain.
            set->TotalBytes -= packageRead<KRmsMediaSetMembersStruct>(p).DensityBytes;
            dsdmPackageDelete(h, p);
        }
    });
}

void mssMediaSetTapeDensitySet(uint16_t tape) {
    setRecordChange([&](__dsdmDatasetHandle h) {
        if (uint8_t* p = memberFind(h, msMediaSetMemberTypeTape, tape)) {
            msMediaSetHandle set = mssMediaSetScan(nullptr);
            auto m = packageRead<KRmsMediaSetMembersStruct>(p);
            // Moves the running count into the member and starts the next tape at zero. If 500
            // bytes went to this tape, its density becomes 500 and `CurTapeBytes` 0, while
            // `TotalBytes` still includes them. That share is what the later removal subtracts.
            m.DensityBytes = set->CurTapeBytes;
            mssRecordPut(m, p);
            set->CurTapeBytes = 0;
        }
    });
}

// Recovery tapes leave `NumberActive` and the byte counters alone. Nothing checks for an existing
// entry, so one tape can be listed more than once.
void mssMediaSetRecoveryTapeAdd(uint16_t tape) {
    setRecordChange([&](__dsdmDatasetHandle h) {
        packageAppend(h, dmPackageMediaSetMembers, member(msMediaSetMemberTypeRecoveryTape, tape));
    });
}

void mssMediaSetRecoveryTapeRemove(uint16_t tape) {
    // Deletes until no entry is found, which also clears duplicates. Each search starts again at
    // the first package because the one just found is gone.
    setRecordChange([&](__dsdmDatasetHandle h) {
        while (uint8_t* p = memberFind(h, msMediaSetMemberTypeRecoveryTape, tape)) dsdmPackageDelete(h, p);
    });
}

std::vector<uint16_t> mssMediaSetRecoveryTapesGet() {
    std::vector<uint16_t> out;
    for (const auto& m : mssMediaSetMembersGet())
        if (m.Type == msMediaSetMemberTypeRecoveryTape) out.push_back(uint16_t(m.Id));
    return out;
}

void mssMediaSetRecoveryTapesRemove() {
    setRecordChange([&](__dsdmDatasetHandle h) {
        for (uint8_t* p = packageFind(h, nullptr, dmPackageMediaSetMembers); p;) {
            if (packageRead<KRmsMediaSetMembersStruct>(p).Type == msMediaSetMemberTypeRecoveryTape) {
                dsdmPackageDelete(h, p);
                // The deleted package can't serve as the starting point for the next search, so
                // the scan restarts. It still ends, since every restart has one member fewer.
                p = packageFind(h, nullptr, dmPackageMediaSetMembers);
            } else {
                p = packageFind(h, p, dmPackageMediaSetMembers);
            }
        }
    });
}

BOOLEAN mssMediaSetTapeUnmountedCheck() {
    for (const auto& m : mssMediaSetMembersGet()) {
        if (m.Type != msMediaSetMemberTypeTape) continue;
        const uint16_t tape = uint16_t(m.Id);
        // mssOLMFind gives the unmountable state also when no library holds the tape, so an
        // available active tape outside the libraries counts too.
        if (mssTapeAvailable(tape, TRUE) && mssOLMFind(tape, nullptr, nullptr) == msOLMStateUnmountable) return TRUE;
    }
    return FALSE;
}

// Closing the active tape depends on its write queue. One being serviced only gets a request flag,
// an idle one has its writes moved, and with no queue the tape is closed here. Nothing happens if
// no active tape is current.
void mssMediaSetCurrentTapeClose(uint32_t type) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    if (!g->MediaSetList) return;
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    if (type == msMediaDataTypeActive && set->CurActive != msTapeIdNone) {
        msqTapeQueueHandle q =
            msqTapeQueueFind(set->CurActive, set->MediaSetId, mssMigrationOperationMigrateActive);
        if (q && msqTapeQueueBeingServiced(q)) {
            // `CurActive` stays as it is while the queue is at work; only the wish for a new tape
            // is noted.
            g->NewActiveRequest = TRUE;
        } else if (q) {
            mssActiveTapeUndefine(q);
        } else {
            set->LastActive = set->CurActive;
            // The density must be stored while `CurTapeBytes` still belongs to this tape, before
            // the set moves on to another.
            mssMediaSetTapeDensitySet(set->CurActive);
            set->CurActive = msTapeIdNone;
            mssMediaSetWrite();
        }
    } else if (type == msMediaDataTypeOffsite) {
        set->CurOffsite = msTapeIdNone;
        mssMediaSetWrite();
    }
}

// Stores the closed tape's density, clears `CurActive`, then moves the waiting writes to a queue
// for a tape not yet chosen. The request flag is cleared last, so a failure on the way leaves it
// standing. Errors are shown and not passed on to the caller.
void mssActiveTapeUndefine(void* tapeQueue) {
    _msMigrationHandle g = msGlobalGet();
    TRY {
        DatasetAction action(g);
        msMutexGuard lock(g);
        msMediaSetHandle set = mssMediaSetScan(nullptr);
        ms::infoPrint(0, u"Active tape for media set %d has been set to undefined\n", set->MediaSetId);
        const uint16_t a = set->CurActive;
        mssMediaSetTapeDensitySet(a);
        set->CurActive = msTapeIdNone;
        set->LastActive = a;
        mssMediaSetWrite();
        msqTapeQueueHandle q = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), msTapeIdNone, set->MediaSetId,
                                                  mssMigrationOperationMigrateActive);
        msqTapeQueueWritesMove(static_cast<msqTapeQueueHandle>(tapeQueue), q);
        g->NewActiveRequest = FALSE;
    } CATCH {
        errorShow(u"mssActiveTapeUndefine", CATCH_CODE);
    } END
}

void mssMediaSetOnlineTapesCount(uint32_t mediaSetId, uint32_t* active, uint32_t* offsite, uint32_t* history) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    *active = *offsite = *history = 0;
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
            const KRmsMediaStruct& m = o->Public.Media;
            // Until a tape is inventoried it is not counted, whatever its copy says.
            if (!o->Public.Inventoried || m.MediaSetId != mediaSetId) continue;
            if (m.DataType == msMediaDataTypeActive) ++*active;
            if (m.DataType == msMediaDataTypeOffsite) ++*offsite;
            if (m.DataType == msMediaDataTypeHistory) ++*history;
        }
}

uint16_t mssOffsiteSetCountGet(msMediaSetHandle set) {
    uint16_t count = 0, first = 0;
    mssRotBinSetInfoGet(set->CurOffsite, msRotBinTapeTypeOffsite, &count, &first);
    return count;
}
