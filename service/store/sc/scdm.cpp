// The journal-entry dispatch of store slots 20 to 25: the version check,
// each entry type to its player, the play counters, the reservations
// around a play range and the scan-ahead hook; the store types' handler
// tables and the journal manager's hooks.
#include <atomic>
#include <mutex>

#include "base/krle.h"
#include "base/pi/pii.h"
#include "service/jm/jmrec.h"
#include "service/pm/mom/pmmom.h"
#include "service/store/hx/hxds.h"
#include "service/store/nt/ntds.h"
#include "service/store/sc/sc_internal.h"

using namespace sci;

namespace {

std::mutex tablesMutex;
scStoreTypeOps tables[2] = {nullptr, nullptr};
scJournalHooksStruct hooks{};

void counterAdd(uint32_t* counter, uint32_t by = 1) {
    if (counter) std::atomic_ref<uint32_t>(*counter).fetch_add(by, std::memory_order_relaxed);
}

// A header entry must be of the version the store plays.
void versionCheck(const jmEntryView* entry, const char16_t* text) {
    if (entry->Type != jmEntryTypeHeader || entry->Size < jmEntryHeaderSize + 4) return;
    const uint32_t version = kr::le::get32(entry->Bytes + jmEntryHeaderSize);
    if (version == jmJournalVersion) return;
    dyn(0, text, version, jmJournalVersion);
    THROW(jmErrorVersion);
}

bool holdfast(__tmpmPolicySpecStruct* spec) { return spec->StoreTag == sfHXFileStore; }

}  // namespace

void sci::refuse(const jmEntryView* entry, void* journal) {
    auto* j = static_cast<_jmInboundJournalStruct*>(journal);
    jmEntryRefuse(*entry, j ? std::u16string_view(j->FileName) : std::u16string_view());
}

scStoreTypeOps scStoreTypeOpsGet(uint32_t storeTag) {
    std::lock_guard lock(tablesMutex);
    const uint32_t i = storeTag == sfHXFileStore ? 1 : 0;
    if (!tables[i]) tables[i] = i ? hxdsPlayHandlersGet() : ntdsPlayHandlersGet();
    return tables[i];
}

scStoreTypeOps scStoreTypeOpsSet(uint32_t storeTag, scStoreTypeOps ops) {
    std::lock_guard lock(tablesMutex);
    const uint32_t i = storeTag == sfHXFileStore ? 1 : 0;
    scStoreTypeOps previous = tables[i];
    tables[i] = ops;
    return previous;
}

void scJournalHooksSet(const scJournalHooksStruct* h) { hooks = h ? *h : scJournalHooksStruct{}; }

pidtTime scEntryTimeToDateTime(uint64_t entryTime, void* journal) {
    return hooks.EntryTimeToDateTime ? hooks.EntryTimeToDateTime(entryTime, static_cast<_jmInboundJournalStruct*>(journal))
                                     : 0;
}

// --- Slots 20 to 22 -----------------------------------------------------------------------

BOOLEAN scdmJournalEntryPreprocess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    versionCheck(entry, u"scdmJournalEntryPreprocess: Journal version mismatch: journal = %d; expected = %d\n");
    // A delete request goes to the store too: the synchronization asked for
    // it when the object was away, maybe only renamed for a moment, and
    // sent as it stands it would delete on the replica the copy that the
    // object's return has placed there since.
    if (entry->Type != jmEntryTypeNTDynamic && entry->Type != jmEntryTypeReprotectRequest &&
        entry->Type != jmEntryTypeDeleteRequest)
        return TRUE;
    if (holdfast(spec)) THROW(scErrorHoldfastSource);
    return _ntdsDynamicEntryPreprocess(spec, entry);
}

BOOLEAN scdmJournalEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, _jmInboundJournalStruct* journal) {
    versionCheck(entry, u"scdmJournalEntryPlay: Journal version mismatch, journal = %d; expected = %d\n");
    switch (entry->Type) {
    case jmEntryTypeSkip:
    case jmEntryTypeHeader:
    case jmEntryTypeTrailer: return TRUE;
    case jmEntryTypeDynamicOpenFileTable:
    case jmEntryTypeNTDynamic:
    case jmEntryTypeTransactionMarker:
    case jmEntryTypeReprotectRequest:
    case jmEntryTypeSyncComplete:
    case jmEntryTypeDeleteRequest:
        if (!_scdsDynamicEntryPlay(spec, entry, journal)) return FALSE;
        counterAdd(ssscGlobals.Counter201);
        return TRUE;
    case jmEntryTypeNTSync:
        if (!_scssSyncEntryPlay(spec, entry, journal)) return FALSE;
        counterAdd(ssscGlobals.Counter202);
        return TRUE;
    default: dyn(0, u"scdmJournalEntryPlay: Unrecognized journal type = 0x%x(%d)", entry->Type, entry->Type); return TRUE;
    }
}

uint32_t scdmJournalWriteRunPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                                 _jmInboundJournalStruct* journal) {
    const uint32_t played = count ? _scdsWriteRunPlay(spec, entries, count, journal) : 0;
    counterAdd(ssscGlobals.Counter201, played);
    return played;
}

BOOLEAN scdmJournalEntryPrePlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, uint32_t* classification,
                                uint32_t* object) {
    versionCheck(entry, u"scdmJournalEntryPrePlay: Journal version mismatch: journal = %d; expected = %d\n");
    switch (entry->Type) {
    case jmEntryTypeDynamicOpenFileTable:
    case jmEntryTypeNTDynamic:
    case jmEntryTypeTransactionMarker:
    case jmEntryTypeReprotectRequest:
    case jmEntryTypeSyncComplete:
    case jmEntryTypeDeleteRequest:
        if (!PrePlay(spec, entry, classification, object)) return FALSE;
        counterAdd(ssscGlobals.Counter203);
        return TRUE;
    default: return TRUE;
    }
}

// --- Slots 23 to 25: around a play range -------------------------------------------------

// Reserves every object of the range; a refused reservation makes the
// answer FALSE but the others are still reserved.
BOOLEAN scdmObjectsReserve(__tmpmPolicySpecStruct* spec) {
    if (!hooks.ObjectFindFirst) return TRUE;
    scStoreTypeOps type = ops(spec);
    BOOLEAN all = TRUE;
    uint32_t object = 0;
    for (BOOLEAN more = hooks.ObjectFindFirst(spec, &object); more; more = hooks.ObjectFindNext(spec, &object, FALSE)) {
        __ssscOpenFileTableEntry e = scOFTEntryFromHandle(spec, object);
        if (!e || !type->ObjectReserve) continue;
        if (!type->ObjectReserve(spec, e, (e->OFTState & ssscOFTReservationPassed) ? TRUE : FALSE, TRUE)) all = FALSE;
    }
    return all;
}

// Releases every object of the range and removes from the open file table
// those that nothing holds any more; the walk frees their summaries.
void scdmObjectsRelease(__tmpmPolicySpecStruct* spec) {
    if (!hooks.ObjectFindFirst) return;
    scStoreTypeOps type = ops(spec);
    uint32_t object = 0;
    BOOLEAN more = hooks.ObjectFindFirst(spec, &object);
    while (more) {
        BOOLEAN gone = FALSE;
        if (__ssscOpenFileTableEntry e = scOFTEntryFromHandle(spec, object)) {
            if (e->OFTState & ssscOFTStream) SC_FAULT();
            if (!e->TransactionOpenCount) e->OFTState &= ~ssscOFTPrescanOpen;
            if (type->ObjectRelease) type->ObjectRelease(spec, e);
            if (e->OFTState & ssscOFTRemoveAtRelease) {
                if (e->TransactionOpenCount) SC_FAULT();
                _ssscVMObjectHandleCloseAlways(e);
                _ssscOFTEntryRemove(spec, 0, e);
                gone = TRUE;
            } else if (!e->ReferenceCount) {
                gone = e->TransactionOpenCount ? FALSE : TRUE;
                _ssscVMObjectHandleCloseAlways(e);
                _ssscOFTEntryRemove(spec, e->DynamicFileID, e);
            }
        } else {
            gone = TRUE;  // the store's play has removed it already
        }
        more = hooks.ObjectFindNext(spec, &object, gone);
    }
}

void scdmTaskXActionSafe(__tmpmPolicySpecStruct* spec) {
    if (!holdfast(spec)) return;
    const uint32_t played = dest(spec).EntryPlayedTime;
    if (played) pmmomTaskXActionSafe(&spec->TaskParams, played);
}

void scdmScanAheadEntryProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    if (!holdfast(spec)) return;
    std::u16string name;
    if (entry->Type == jmEntryTypeDynamicOpenFileTable) {
        KR_JNL_OFT_ENTRY record;
        if (!jmOFTEntryGet(*entry, record, &name)) refuse(entry, nullptr);
    } else if (entry->Type == jmEntryTypeNTDynamic) {
        if (entry->Size < jmDynamicDataOffset) refuse(entry, nullptr);
        const uint8_t* area = entry->Bytes + 32;  // major, minor and the two bytes after them
        if (area[0] || area[1] || area[2] || area[3]) return;
        KR_CREATE_DATA_DESCRIPTION create;
        if (!jmCreateDataGet(*entry, create, &name)) refuse(entry, nullptr);
    } else {
        return;
    }
    const std::size_t colon = name.rfind(u':');
    if (colon != std::u16string::npos && colon >= 2) name.resize(colon);
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, name.c_str(), ssscSystemNameGet(spec), nullptr);
    TRY {
        vmaoObjectHSMRestore(path, &spec->TaskParams.TaskID, nullptr);
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
}
