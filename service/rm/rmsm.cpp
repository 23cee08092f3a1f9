// The restore state machine: one constant table, one driver, and the
// handlers of the states that have no other home.
#include "base/pi/pie.h"
#include "service/rm/rm_internal.h"

namespace {

// Takes an object being restored from state to state until it completes. rmroStateNext uses the
// object's state and a result code to pick the next table row, adjusts the state counters, stores
// the new state and calls that row's handler. A handler may pass its own result to rmroStateNext
// again, so several states can run nested within one call. Complete ends the chain: its handler
// removes the object from the list, so a caller must not count on the object once rmroStateNext
// has returned.
void _rmroStateInvalid(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
void _rmroStateObjectStart(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
void _rmroStateObjectComplete(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
void _rmroStateNone(_rmroROLStruct* rol, _rmroROLObjectStruct* object);

// The last three columns of a table row are the next states for result 0, for rmErrorNotInCache
// and for any other code, in that order.
constexpr __rmroObjectState kNone = __rmroRestoreStateNone, kInvalid = __rmroRestoreStateInvalid,
                            kNew = __rmroRestoreStateNew, kTape = __rmroRestoreStateTapeRestore,
                            kTransfer = __rmroRestoreStateTransfer, kComplete = __rmroRestoreStateComplete;

// The row of state None is last and ends the table.
const __rmroStateTableEntry stateTable[] = {
    {kInvalid, u"Invalid", 0, 0, _rmroStateInvalid, u"_rmroStateInvalid", kComplete, kComplete, kComplete},
    {kNew, u"New", rmStatNewIn, rmStatNewOut, _rmroStateObjectStart, u"_rmroStateObjectStart", kTransfer, kTape,
     kComplete},
    {kTape, u"Tape Restore", rmStatTapeIn, rmStatTapeOut, _rmtrStateTapeRestore, u"_rmtrStateTapeRestore",
     kTransfer, kInvalid, kComplete},
    {kTransfer, u"Transfer", rmStatTransferIn, rmStatTransferOut, _rmrtStateRestoreTransfer,
     u"_rmrtStateRestoreTransfer", kComplete, kTape, kComplete},
    {kComplete, u"Complete", rmStatDoneIn, rmStatDoneOut, _rmroStateObjectComplete, u"_rmroStateObjectComplete",
     kNone, kNone, kNone},
    {kNone, u"None", 0, 0, _rmroStateNone, u"_rmroStateNone", kNew, kInvalid, kInvalid},
};

void _rmroStateObjectStart(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    uint32_t result = 0;
    switch (object->Location.Type) {
        case vmStorageLocationNone:
        case vmStorageLocationEmpty:
            break;
        // Tape is no failure here: from New, rmErrorNotInCache leads to Tape Restore and leaves
        // bAllObjects alone.
        case vmStorageLocationOnlineTape:
        case vmStorageLocationOffSiteTape:
            result = rmErrorNotInCache;
            break;
        case vmStorageLocationDiskCache:
            rmAssert();
            result = rmErrorBadLocation;
            break;
        default:
            result = rmErrorBadLocation;
    }
    rmroStateNext(rol, object, result);
}

void _rmroStateObjectComplete(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    // A new cache location is kept only when there is a callback and HSMStatus is 0, because the
    // callback then receives it as Value1. If the removal throws, bNewCacheLocation stays set.
    if (object->bNewCacheLocation && (!object->Callback || object->HSMStatus != 0)) {
        TRY {
            vmviDiskCacheLocationRemove(&object->Location);
            object->bNewCacheLocation = false;
        } CATCH {
            rmAssert();
        } END
    }
    // This handler makes no further transition, so it takes the object out of the Done count
    // itself. A cancelled object is not counted as completed.
    _rmroStatsUpdate(rol, object->bCancelled ? rmStatDoneOut : rmStatDoneOut | rmStatCompleted);
    if (object->Callback) object->Callback(object->ContextData, object->Location.Value1, object->HSMStatus);
    TRY {
        _rmroROLRemove(rol, object);
    } CATCH {
        rmAssert();
    } END
}

// Ends such an object in two steps: rmErrorStateNone leads from None to Invalid, and the error
// raised there leads to Complete.
void _rmroStateNone(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    rmroStateDump(u"None", rol, object);
    rmAssert();
    rmTaskError(rol, rmErrorStateNone);
    rmroStateNext(rol, object, rmErrorStateNone);
}

void _rmroStateInvalid(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    // The dump comes first because rmroStateNext runs the Complete handler, which removes the
    // object.
    rmroStateDump(u"Invalid", rol, object);
    rmAssert();
    rmTaskError(rol, rmErrorStateInvalid);
    rmroStateNext(rol, object, rmErrorStateInvalid);
}

}  // namespace

// Never returns null: a state number without a row yields the last row, None, so callers use the
// result unchecked.
const __rmroStateTableEntry* rmroStateTableFind(uint32_t state) {
    for (const __rmroStateTableEntry& row : stateTable)
        if (row.State == state) return &row;
    return &stateTable[std::size(stateTable) - 1];
}

void rmroStateNext(_rmroROLStruct* rol, _rmroROLObjectStruct* object, uint32_t result) {
    const __rmroStateTableEntry* cur = rmroStateTableFind(object->State);
    const __rmroStateTableEntry* next;
    if (result == 0) {
        next = rmroStateTableFind(cur->SuccessNextState);
        rmPrint(2, u"State (OK): %s -> %s (%x/%x hROL/hOBJ)\n", cur->StateName, next->StateName, rmAddress(rol),
                rmAddress(object));
    } else if (result == rmErrorNotInCache) {
        next = rmroStateTableFind(cur->NotInCacheNextState);
        rmPrint(2, u"State (NIC): %s -> %s (%x/%x hROL/hOBJ)\n", cur->StateName, next->StateName, rmAddress(rol),
                rmAddress(object));
    } else {
        next = rmroStateTableFind(cur->ErrorNextState);
        // One failed or cancelled object clears this for the whole list; a trip to tape does not.
        rol->bAllObjects = false;
        if (result == rmErrorCancelled)
            rmPrint(2, u"State (CAN): %s -> %s (%x/%x hROL/hOBJ)\n", cur->StateName, next->StateName,
                    rmAddress(rol), rmAddress(object));
        else
            rmPrint(2, u"State (EC %x): %s -> %s (%x/%x hROL/hOBJ)\n", result, cur->StateName, next->StateName,
                    rmAddress(rol), rmAddress(object));
    }
    // Both flags go into one update, so a move from New to Tape Restore lowers StateNew and raises
    // StateTapeRestore together. Counts and state are set before the handler runs, as it may make
    // the next transition itself.
    const uint32_t flags = cur->StateStatsFlagOutof | next->StateStatsFlagInto;
    if (flags) _rmroStatsUpdate(rol, flags);
    object->State = next->State;
    next->StateFunction(rol, object);
}

void rmroStateDump(const char16_t* title, _rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    __piciScreenHandle screen = rmGlobals().ScreenHandle;
    static const char16_t* const types[] = {u"None", u"Empty", u"Disk", u"Oneline", u"OffSite"};
    piciPrintf(screen, u"<><><><> ROM State %s <><><><>\n", title);
    piciPrintf(screen, u"Object Data:\n");
    piciPrintf(screen, u"    CatalogID: %d\n", object->CatalogID.CatalogNumber);
    const uint16_t type = object->Location.Type;
    piciPrintf(screen, u"    Location Type %s \n", type < 5 ? std::u16string(types[type]) : kr::format(u"?%d?", type));
    piciPrintf(screen, u"    InstanceTime: %d\n", object->InstanceTime);
    piciPrintf(screen, u"    TapeLocationList: %d\n", uint32_t(object->TapeLocationList.size()));
    piciPrintf(screen, u"    NextToTransfer: %d\n", rmAddress(object->NextToTransfer));
    piciPrintf(screen, u"    Callback %d ContextData %d\n", rmAddress(reinterpret_cast<const void*>(object->Callback)),
               rmAddress(object->ContextData));
    rmroROLHandleDump(screen, rol);
    rmroStatsDump(screen, u"    ", rol);
    piciPrintf(screen, u"<><><><> ROM State %s <><><><>\n", title);
}

// Makes no transition here; moving the object on is left to the tape request.
void _rmtrStateTapeRestore(_rmroROLStruct* rol, _rmroROLObjectStruct* object) { rmtrTapeRequestSubmit(rol, object); }

// Without a callback the object joins a transfer list and stays in Transfer. With one, result 0
// leads straight to Complete, where the callback receives the cache location.
void _rmrtStateRestoreTransfer(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    if (!object->Callback) {
        _rmroTransferListAdd(rol, object);
        return;
    }
    rmPrint(1, u"HSM restore complete: %x/%x (hROL/hOBJ) Obj(%x/%x)\n", rmAddress(rol), rmAddress(object),
            object->CatalogID.CatalogNumber, object->CatalogID.RecordNumber);
    rmroStateNext(rol, object, 0);
}
