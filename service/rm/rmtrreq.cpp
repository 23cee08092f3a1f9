// Restores from tape: the request media services read an object by, its
// callbacks, and the recovery that tries the next tape copy when a read
// fails (the failed copy marked suspect).
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/csrecords.h"
#include "service/ms/q/msq.h"
#include "service/pm/dr/pmdr.h"
#include "service/rm/rm_internal.h"
#include "service/store/sf/sf.h"

// Turns an object's tape location into a media services request and carries what is read into a
// packaging file in the disk cache. Submit queues the request. The process callback then takes the
// stream window by window, first the object header and then the data, and the completion moves the
// object to its next state. When a read fails, the completion runs the recovery, which chooses
// another copy and submits again, so one object can pass through submit and completion several
// times. The retries share the object's TapeLocationList and TapeLocationCurrent.
rmMediaHooksStruct rmMediaHooks;

namespace {

// The argument block the queue copies with the request.
struct __rmtrContextDataStruct {
    _rmroROLStruct* ROLHandle;
    _rmroROLObjectStruct* ROLObject;
    // Kept apart from the object's own Location, which points at the cache slot once the file is
    // opened; the recovery needs the tape copy that failed.
    vmStorageLocation TapeLocation;
    // TRUE while the stream is still in the object header. It also tells whose value the window's
    // Context is: the header reader's while TRUE, the store's packaging entry afterwards.
    BOOLEAN bCatalogDataProcess;
};

constexpr uint32_t kActionMoreData = 2, kActionComplete = 5;
constexpr uint32_t kStorePutMore = 1, kStorePutDone = 2;

__rmtrContextDataStruct* argOf(msAFO* request) { return static_cast<__rmtrContextDataStruct*>(request->FuncArg); }

// The tape number is the low 16 bits of Value3: 0x00020009 gives tape 9.
uint16_t tapeOf(const vmStorageLocation& l) { return uint16_t(l.Value3 & 0xFFFF); }

bool isTape(uint16_t type) { return type == vmStorageLocationOnlineTape || type == vmStorageLocationOffSiteTape; }

// Job types whose restores are replications: they do not wait for tapes.
bool replicationJob(uint32_t type) { return type == 1 || type == 2 || type == 3 || type == 10 || type == 12; }

std::atomic<uint32_t> nextRequestId{0};

// Media services name requests by 32 bits: a list, or an HSM object, gets
// a number of its own the first time it asks.
uint32_t requestIdOf(uint32_t& id) {
    if (!id) {
        // Zero means no number yet, so the counter skips it when it wraps from 0xFFFFFFFF.
        do id = ++nextRequestId;
        while (!id);
    }
    return id;
}

// A failed lookup gives an empty path instead of throwing, so reporting one error cannot raise
// another.
std::u16string objectPath(const _rmroROLObjectStruct* object) {
    std::u16string path;
    TRY {
        KRsfStorePath p = vmviObjectPathGet(object->CatalogID);
        path = rmPathText(p);
        sfspStorePathFree(p);
    } CATCH {
    } END
    return path;
}

[[noreturn]] void noMoreLocations(const _rmroROLObjectStruct* object) {
    gseaInfoClear();
    gseaAttachText(KRgseaFileName, objectPath(object));
    THROW(rmErrorTapeNotAvailable);
}

// Fills the object's list of tape copies and finds the failed one in it. TapeLocationCurrent
// counts from one: a match at i = 2 stores 3, and 0 means the failed location is not listed. An
// exception during the scan ends as no more locations.
void listBuild(_rmroROLObjectStruct* object, const vmStorageLocation& failed) {
    __vmviScanHandle scan = nullptr;
    TRY {
        scan = vmviScanOpenByID(object->CatalogID, object->InstanceTime, object->Callback ? vmviAsIs : 0);
        rmroLocationBestFind(scan, true, &object->TapeLocationList);
    } CATCH {
        if (scan) vmviScanClose(scan);
        object->TapeLocationList.clear();
        noMoreLocations(object);
    } END
    vmviScanClose(scan);
    object->TapeLocationCurrent = 0;
    for (std::size_t i = 0; i < object->TapeLocationList.size(); ++i) {
        const vmStorageLocation& l = object->TapeLocationList[i].Location;
        if (l.Type == failed.Type && l.Value1 == failed.Value1 && l.Value2 == failed.Value2 && l.Value3 == failed.Value3) {
            object->TapeLocationCurrent = uint32_t(i + 1);
            break;
        }
    }
}

// The failed copy marked suspect. The completion that runs this is on the
// thread that completes every tape request: the wait for the object is
// one ReserveTimeout at most and ends at a cancel or a shutdown; then the
// copy stays as it was and the next one is tried.
void suspectMark(_rmroROLStruct* rol, _rmroROLObjectStruct* object, const vmStorageLocation& location) {
    _vmObjectHandle h = nullptr;
    // An exception here is only logged, so the recovery still goes on to the next copy.
    TRY {
        h = vmaoObjectOpenByID(object->CatalogID);
        const uint32_t seconds = std::max<uint32_t>(1, rmGlobals().ReserveTimeout) * 60;
        bool granted = false;
        for (uint32_t waited = 0; !granted && waited < seconds; ++waited) {
            // The wait is cut into one-second tries so that a cancel or shutdown is noticed
            // between them. A ReserveTimeout of 5 gives up to 300 tries; 0 counts as one minute,
            // 60 tries.
            granted = vmaoReserve(h, vmReserveTypeModifyNew, FALSE, 1000, nullptr, nullptr, nullptr, nullptr);
            if (!granted && (rol->bShutdown || rmroCancelling(rol))) break;
        }
        if (granted) {
            vmaoStorageLocationSuspect(h, object->InstanceTime, &location);
            vmaoRelease(h);
        } else {
            rmPrint(-1, u"TapeErrorRecovery Reserve Timeout - after %d minutes.\n",
                    std::max<uint32_t>(1, rmGlobals().ReserveTimeout));
        }
    } CATCH {
        rmErrorPrint(u"TapeErrorRecovery establish suspect location", CATCH_CODE);
    } END
    vmaoObjectCloseQuiet(h);
}

// The object's new restore slot and its file opened for the store's
// writes, the handle kept in the piece's word.
void cacheFileCreate(_rmroROLStruct* rol, _rmroROLObjectStruct* object, msObjectData* data) {
    // The slot is made once for each object; a retry from another tape writes into the same one.
    if (!object->bNewCacheLocation) {
        object->CacheLocation = vmviDiskCacheLocationMake(dcRestoreSlot, object->CatalogID, FALSE);
        object->bNewCacheLocation = true;
    }
    object->Location = object->CacheLocation;
    KRsfStorePath path = vmviDiskCacheLocationPathGet(&object->Location, nullptr);
    // The path is freed here only if the open fails; after that the object owns it through
    // PackagingPath.
    TRY {
        data->Context =
            reinterpret_cast<uintptr_t>(rol->PolicySpec->StoreTable->ObjectCreateForPackaging(0, path));
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    // The store's entry keeps pointing at the path's name until it closes.
    object->PackagingPath = path;
}

void packagingPathFree(_rmroROLObjectStruct* object) {
    if (object->PackagingPath) sfspStorePathFree(object->PackagingPath);
    // Cleared because both the close of the entry and the completion come through here; the second
    // call then does nothing.
    object->PackagingPath = nullptr;
}

}  // namespace

BOOLEAN rmtrRequestValidate(msAFO* request, msqElementQueueHandle) {
    return rmroCancelling(argOf(request)->ROLHandle) ? FALSE : TRUE;
}

void rmtrTapeRequestSubmit(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    // This block lives on the stack, so the queue's copy is what the callbacks see later.
    __rmtrContextDataStruct arg{rol, object, object->Location, TRUE};
    msAFO r{};
    r.RequestId = object->Callback ? requestIdOf(object->RequestId) : requestIdOf(rol->RequestId);
    static_assert(sizeof r.FileStamp == 12);
    // Copies 12 raw bytes from Value1 on, so the location's layout there must keep matching the
    // file stamp.
    std::memcpy(&r.FileStamp, &object->Location.Value1, sizeof r.FileStamp);
    r.ValidateFunc = rmtrRequestValidate;
    r.ProcessFunc = rmtrRequestProcess;
    r.CompFunc = rmtrRequestComplete;
    r.FuncArgSize = sizeof arg;
    r.FuncArg = &arg;
    r.Operation = object->Callback ? mssMigrationOperationHSMRestore : mssMigrationOperationUserRestore;
    r.CatalogId = {object->CatalogID.CatalogNumber, object->CatalogID.RecordNumber};
    r.InstanceStamp = object->InstanceTime;
    r.TaskID = &rol->TaskID;
    const uint16_t tape = tapeOf(object->Location);
    if (rmMediaHooks.TapeAvailable && rmMediaHooks.TapeAvailable(tape, FALSE)) {
        if (!object->Callback && !replicationJob(rol->JobType)) {
            KRmsOLMStruct olm{};
            _msJukeBoxStruct* jukebox = nullptr;
            // Noted before the request is queued, because the first process call takes the tape
            // off the needed list again.
            if (!rmMediaHooks.OLMFind || rmMediaHooks.OLMFind(tape, &olm, &jukebox) == 2) rmtrNeededTapeAdd(rol, tape);
        }
        rmMediaHooks.ObjectQueue(&r);
        return;
    }
    // With type None the failed location matches no list entry, and with TapeLocationCurrent at 0
    // a list built earlier points at none. A tape that is merely unavailable is therefore not
    // marked suspect.
    arg.TapeLocation.Type = vmStorageLocationNone;
    object->TapeLocationCurrent = 0;
    // Completes on the caller's thread, so the object may have changed state or been submitted
    // again by the time submit returns.
    rmtrRequestComplete(&r, rmErrorTapeUnavailable);
}

void rmtrRequestProcess(msAFO* request, void* window, uint32_t* status, uint32_t* action, void*) {
    auto* data = static_cast<msObjectData*>(window);
    __rmtrContextDataStruct* arg = argOf(request);
    _rmroROLStruct* rol = arg->ROLHandle;
    _rmroROLObjectStruct* object = arg->ROLObject;
    if (!object->Callback) rmtrNeededTapeRemove(rol, tapeOf(arg->TapeLocation));
    const sfStoreTable table = rol->PolicySpec->StoreTable;
    auto entry = [&] { return reinterpret_cast<sfPackagingEntry>(data->Context); };
    auto closeEntry = [&] {
        const uintptr_t open = data->Context;
        // Cleared before the close, so an exception from it cannot lead to a second close of the
        // same entry.
        data->Context = 0;
        TRY {
            if (open) table->ObjectCloseForPackaging(reinterpret_cast<sfPackagingEntry>(open));
        } CATCH {
            packagingPathFree(object);
            THROW_LAST;
        } END
        packagingPathFree(object);
    };
    // A nonzero status from the engine ends the stream, normally or not. Whichever phase holds
    // Context is wound up, and the status is left as it came.
    if (*status != 0) {
        if (data->Context) {
            if (arg->bCatalogDataProcess)
                pmdrObjectHeaderProcess(*status, data);
            else
                closeEntry();
        }
        data->Context = 0;
        *action = kActionComplete;
        return;
    }
    if (arg->bCatalogDataProcess) {
        uint32_t code = 0;
        bool more = false;
        TRY {
            more = !pmdrObjectHeaderProcess(0, data);
        } CATCH {
            code = CATCH_CODE;
        } END
        if (more && !code) {
            *action = kActionMoreData;
            return;
        }
        // The cache file is opened only once the whole header has been taken.
        if (!code) {
            TRY {
                cacheFileCreate(rol, object, data);
            } CATCH {
                code = CATCH_CODE;
            } END
        }
        if (!code) arg->bCatalogDataProcess = FALSE;
        if (code) {
            *status = code;
            *action = kActionComplete;
            return;
        }
        // The header ended exactly at the window's end, so there is nothing to store yet.
        // Otherwise the rest of this window is already data and goes to the store below.
        if (data->BytesAvail == 0) {
            *status = 0;
            *action = kActionMoreData;
            return;
        }
    }
    TRY {
        // The window's unread rest: Buffer and BytesAvail move on as it is
        // taken, BytesUsed counts what was.
        table->ObjectDataPutForPackaging(entry(), data->Buffer, data->BytesAvail, status);
        data->Buffer += data->BytesAvail;
        data->BytesUsed += data->BytesAvail;
        data->BytesAvail = 0;
    } CATCH {
        *status = CATCH_CODE;
    } END
    if (*status == kStorePutMore && !rmroCancelling(rol)) {
        *status = 0;
        *action = kActionMoreData;
        return;
    }
    // Reached when the store is done, has failed, or the restore is being cancelled. An error from
    // the close replaces only a success, so the first failure is kept.
    TRY {
        closeEntry();
    } CATCH {
        if (*status == 0 || *status == kStorePutDone) *status = CATCH_CODE;
    } END
    data->Context = 0;
    if (*status == kStorePutDone) *status = 0;
    *action = kActionComplete;
}

void rmtrTapeErrorRecovery(_rmroROLStruct* rol, _rmroROLObjectStruct* object, const vmStorageLocation& failed) {
    // Built at the first failure only; later failures reuse the list, whose Used marks show which
    // copies were tried.
    if (object->TapeLocationList.empty()) listBuild(object, failed);
    if (object->TapeLocationCurrent) {
        _rmroObjectLocationStruct& current = object->TapeLocationList[object->TapeLocationCurrent - 1];
        current.Used = TRUE;
        suspectMark(rol, object, current.Location);
    }
    // The next copy: the best of those not tried yet.
    uint32_t best = 0;
    for (std::size_t i = 0; i < object->TapeLocationList.size(); ++i) {
        const _rmroObjectLocationStruct& e = object->TapeLocationList[i];
        if (e.Used) continue;
        if (!isTape(e.Location.Type)) {
            rmAssert();
            continue;
        }
        // best counts from one, with 0 for none found. If the first of three copies is used, the
        // second becomes best and the third replaces it only if it is better.
        if (!best || rmroLocationIsBetter(&object->TapeLocationList[best - 1].Location, e.Location)) best = uint32_t(i + 1);
    }
    if (!best) noMoreLocations(object);
    object->TapeLocationCurrent = best;
    // Marked before the submit, which can fail at once and come back into this function. Each pass
    // uses up an entry, so the retries end.
    object->TapeLocationList[best - 1].Used = TRUE;
    object->Location = object->TapeLocationList[best - 1].Location;
    rmtrTapeRequestSubmit(rol, object);
}

void rmtrRequestComplete(msAFO* request, uint32_t status) {
    __rmtrContextDataStruct* arg = argOf(request);
    _rmroROLStruct* rol = arg->ROLHandle;
    _rmroROLObjectStruct* object = arg->ROLObject;
    // A cancel overrides any result, even a successful read, and no other copy is tried.
    if (rmroCancelling(rol)) {
        status = rmErrorTapeCancelled;
        object->bCancelled = true;
    } else if (status != 0 && status != msqErrorRequestRemoved) {
        rmErrorPrint(u"RestoreFromTape", status);
        // Bits 16 to 27 select the errors worth another copy: 0x90092757 shifted right by 16 is
        // 0x9009, and masked with 0xFFF it is 0x009. Once the recovery has submitted again, the
        // object belongs to the new request and is left alone here.
        if ((status >> 16 & 0xFFF) == 0x009 || status == rmErrorTapeUnavailable) {
            uint32_t code = 0;
            TRY {
                rmtrTapeErrorRecovery(rol, object, arg->TapeLocation);
            } CATCH {
                code = CATCH_CODE;
            } END
            if (!code) return;
            if (code == rmErrorTapeNotAvailable)
                rmPrint(0, u"NoMoreLocations for %x/%x (hROL/HObj)\n", rmAddress(rol), rmAddress(object));
            // Whatever ended the recovery ends the object: it must not be
            // left without a state that drives it on.
            status = code;
        }
        // Reported only when no retry was started, so a failed copy followed by a good one leaves
        // no task error.
        rmTaskError(rol, status, objectPath(object));
    }
    object->TapeLocationList.clear();
    object->TapeLocationCurrent = 0;
    packagingPathFree(object);
    // Set, like the cleanup above, before the state moves on, since that step may finish the
    // object.
    object->HSMStatus = status;
    rmroStateNext(rol, object, status);
}

void rmtrRequestsRemove(_rmroROLStruct* rol) {
    // A RequestId of zero means no user restore in this list has asked for a tape. HSM objects
    // carry numbers of their own and are not removed by this call.
    if (!rol->TaskMem || !rol->RequestId || !rmMediaHooks.RequestRemove) return;
    rmMediaHooks.RequestRemove(rol->RequestId, mssRequestStopTypeRestore);
}

void rmtrInitialize() {}
