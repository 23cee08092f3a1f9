// Orphans: disk-cache slots whose object no task's list holds, written to
// tape by themselves; and the verification of protection slots that finds
// them.
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/pm.h"
#include "service/pm/tp/pmtp_internal.h"

namespace {

// Ownership can change while a request waits in a queue, so the answer holds only for the moment
// of the call. Validation and both completion callbacks ask again instead of relying on an earlier
// answer.
BOOLEAN owned(__cmCatalogID id, KRtmTaskIDStruct* owner) {
    __pmtpTimer t(__pmmomGlobal.PMResTics);
    return __pmmomObjectOwnerFind(id, nullptr, owner);
}

// The argument block starts zeroed, so a new request has no open handle and neither ReachedEOM nor
// GiveUp set. The stamp pins the request to one instance, and __pmtpValidateOrphan later turns it
// down if the cache holds another.
void queueOrphan(__cmCatalogID id, uint32_t stamp, BOOLEAN noCache, BOOLEAN offsite) {
    __pmtpObjectArg arg{};
    arg.NoCache = noCache;
    msAFO r = __pmtpOrphanRequest(
        id, stamp, offsite ? mssMigrationOperationMigrateOffsite : mssMigrationOperationMigrateActive, &arg, offsite);
    __pmtpQueue(&r);
}

// A new catalog instance for the object, which the modified-object manager
// then protects.
void syncNow(__cmCatalogID id) {
    _pmModifyNow(id, [](_vmObjectHandle h) {
        vmaoObjectSync(h, FALSE);
        vmaoRelease(h);
    });
}

}  // namespace

// Acts on one slot according to its status, either by queueing the existing instance for tape as
// an orphan or by syncing the object to get a new one. The validation fills in noCache, stamp and
// deleted, which the cases then use.
void pmtpCacheSlotVerify(__dcCacheSlot slot, __cmCatalogID id, uint32_t slotType, uint32_t slotStatus) {
    if (__pmtpGlobal.ShuttingDown) return;
    BOOLEAN noCache = FALSE, deleted = FALSE;
    uint32_t stamp = 0;
    if (!_pmCacheSlotValidate(slot, id, &noCache, &stamp, &deleted)) {
        // The deleted flag is read here although validation failed, so _pmCacheSlotValidate has to
        // set it on that path too.
        if (deleted) pmmsMediaCompactObjectFixup(id);
        return;
    }
    switch (slotStatus) {
    case dcStatusNotSafe:
        // A deleted or no-cache object does not go through syncNow; the instance it already has is
        // queued for the active tape under its own stamp.
        if (deleted || noCache)
            queueOrphan(id, stamp, noCache, FALSE);
        else
            syncNow(id);
        break;
    case dcStatusUnknown:
        syncNow(id);
        break;
    case dcStatusPendingOffsite:
        // With no offsite copies kept, nothing is left to write and the slot becomes safe, the
        // same result __pmtpCompleteOrphanActive records in that case.
        if (__pmtpOffsitesNotKept())
            _pmtpCacheStatusUpdateToSafe(id, slotType);
        else
            queueOrphan(id, stamp, noCache, TRUE);
        break;
    case dcStatusGroupedPendingOffsite:
        // Unlike the not-safe case, noCache alone does not lead to an orphan here: a no-cache
        // object that still exists is synced.
        if (deleted)
            queueOrphan(id, stamp, noCache, TRUE);
        else
            syncNow(id);
        break;
    case dcStatusInvalid:
        _pmModifyNow(id, [](_vmObjectHandle h) { vmaoObjectCacheSlotRemove(h); });
        break;
    default:
        break;
    }
}

// On TRUE the object is open and reserved for reading, with its handle in the argument block for
// __pmtpProcessOrphan. On FALSE the block has received no handle from this call.
BOOLEAN __pmtpValidateOrphan(msAFO* r, msqElementQueueHandle) {
    __pmtpObjectArg* a = __pmtpArg(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    if (__pmtpGlobal.ShuttingDown) return FALSE;
    // __pmtpErrorOrphan sets GiveUp at the second end of medium, and the request is refused here
    // before the object is opened again.
    if (a->GiveUp) {
        __pmtpLog(2, u"Validate Orphaned Object Failed for 0x%x/0x%x (Aborting because reached EOM twice)\n", c, rec);
        return FALSE;
    }
    KRtmTaskIDStruct owner{};
    if (owned(__pmtpId(r), &owner)) {
        __pmtpLog(2, u"Validate Orphaned Object Failed for 0x%x/0x%x (Task 0x%x claimed it)\n", c, rec,
                  owner.U.Holdfast.PolicyID);
        return FALSE;
    }
    // Declared outside the TRY so that the CATCH can close it. Each std::exchange below empties h
    // before the handle is closed or handed over, so a later throw cannot close it a second time.
    _vmObjectHandle h = nullptr;
    BOOLEAN valid = FALSE;
    TRY {
        {
            __pmtpTimer t(__pmmomGlobal.VMOpenTicsOn);
            h = vmaoObjectOpenByID(__pmtpId(r));
        }
        BOOLEAN granted = FALSE;
        {
            __pmtpTimer t(__pmmomGlobal.VMResTics);
            granted = vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr);
        }
        if (!granted) {
            __pmtpLog(2, u"Validate Orphaned Object Failed for 0x%x/0x%x\n", c, rec);
            vmaoObjectClose(std::exchange(h, nullptr));
            return FALSE;
        }
        const cmInstanceStamp instance = _pmCacheLocationStampGet(__pmtpId(r));
        if (instance != cmStampLatest && instance == r->InstanceStamp) {
            // Reached only if the cache still holds the queued instance. A request queued with
            // stamp 5 fails if the cache now reports 6, and also if it reports cmStampLatest.
            a->ObjectHandle = std::exchange(h, nullptr);
            a->Reserved = TRUE;
            __pmtpLog(2, u"Validate Orphaned Object Completed Succesfully for 0x%x/0x%x\n", c, rec);
            valid = TRUE;
        } else {
            vmaoObjectClose(std::exchange(h, nullptr));
            __pmtpLog(2, u"Validate Orphaned Object failed due to different instances for 0x%x/0x%x\n", c, rec);
            __pmtpLog(2, u"-- PM instance = 0x%x VM instance = 0x%x\n", r->InstanceStamp, instance);
        }
    } CATCH {
        if (h) vmaoObjectClose(h);
        __pmtpLog(1, u"Validate Orphaned Object for 0x%x/0x%x caught error 0x%x\n", c, rec, CATCH_CODE);
        valid = FALSE;
    } END
    return valid;
}

// Fills one buffer per call and asks for more data until the object is complete. A failure is also
// reported as a completed action, with the error in status. KB progress rounds each buffer up, so
// 1 byte counts as 1 and 1025 bytes as 2; the two early returns add nothing.
void __pmtpProcessOrphan(msAFO* r, void* window, uint32_t* status, uint32_t* action, void* running) {
    auto* data = static_cast<msObjectData*>(window);
    auto* progress = static_cast<msTapeActionRunningStatus*>(running);
    __pmtpObjectArg* a = __pmtpArg(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    __pmtpProgressClear(progress);
    const BOOLEAN active = data->DataType == msMediaDataTypeActive ? TRUE : FALSE;
    // The session has already failed, so only the header and the packaging are undone here. The
    // object's handle is left to the error and completion callbacks, which call __pmtpHandleClose.
    if (*status != 0) {
        __pmtpHeaderDrop(r, data);
        __pmtpPackagingClose(a);
        return;
    }
    if (__pmtpGlobal.ShuttingDown) {
        __pmtpHeaderDrop(r, data);
        __pmtpHandleClose(a);
        *action = msObjActionComplete;
        *status = pmmomErrorGroupInstance;
        __pmtpLog(2, u"Process  Orphaned Object for 0x%x/0x%x shutting down the service\n", c, rec);
        return;
    }
    TRY {
        if (__pmtpObjectDataPut(r, data, active, FALSE, progress) != __pmtpPut::Complete) {
            *action = msObjActionMoreData;
        } else {
            // The sizes are read while the object is still open, because
            // __pmtpCompleteOrphanActive needs them for the media set's byte counts.
            vmaoObjectSizesGet(a->ObjectHandle, &a->PreviousFileSize, &a->CurrentFileSize);
            {
                __pmtpTimer t(active ? __pmmomGlobal.VMToBeStoredTicsOn : __pmmomGlobal.VMToBeStoredTicsOff);
                vmaoObjectToBeStoredSet(a->ObjectHandle, r->InstanceStamp, vmQualityGood, FALSE);
            }
            // The reservation is given up only after the to-be-stored mark is set. The handle
            // stays open until a completion callback closes it.
            vmaoRelease(a->ObjectHandle);
            a->Reserved = FALSE;
            *action = msObjActionComplete;
            __pmtpLog(2, u"Process Orphaned Object completed for 0x%x/0x%x\n", c, rec);
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        __pmtpHeaderDrop(r, data);
        __pmtpHandleClose(a);
        *action = msObjActionComplete;
        *status = code;
        __pmtpLog(1, u"Process Orphaned Object for 0x%x/0x%x caught 0x%x\n", c, rec, code);
    } END
    if (progress) progress->KBProcessedForObject += (data->BytesUsed + 1023) / 1024;
}

// The first call resets the request for another attempt, the second gives it up. ReachedEOM tells
// them apart, so it must survive in the argument block between sessions.
void __pmtpErrorOrphan(msAFO* r, uint32_t, _msDevHandle) {
    __pmtpObjectArg* a = __pmtpArg(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    // As for an object: a read stopped in its middle is not continued.
    __pmtpPackagingClose(a);
    if (!a->ReachedEOM) {
        // The next attempt starts from the beginning with a new header, so the handle, the header
        // flag and the sizes of the broken attempt must all go.
        a->HeaderWritten = FALSE;
        a->KeepReservation = FALSE;
        a->GiveUp = FALSE;
        __pmtpHandleClose(a);
        a->PreviousFileSize = a->CurrentFileSize = 0;
        a->ReachedEOM = TRUE;
        __pmtpLog(2, u"__pmtpErrorOrphan for object 0x%x/0x%x finished\n", c, rec);
        return;
    }
    a->GiveUp = TRUE;
    TRY {
        if (a->ObjectHandle) {
            // The path has to be taken before the handle is closed below. It puts the file name
            // into the error information; without a handle the status is set with no name.
            KRsfStorePath path = vmaoObjectPathGet(a->ObjectHandle);
            gseaAttachText(KRgseaFileName, path->Name);
            sfspStorePathFree(path);
        }
        ecsmStatusSet(nullptr, pmmomErrorEndOfMediaTwice, FALSE);
    } CATCH {
        __pmtpLog(1, u"__pmtpErrorOrphan for object 0x%x/0x%x caught 0x%x\n", c, rec, CATCH_CODE);
    } END
    __pmtpHandleClose(a);
    __pmtpLog(1, u"__pmtpErrorOrphan for object 0x%x/0x%x hit EOM twice!\n", c, rec);
}

// Records the active copy, then queues the same instance for offsite unless a task has claimed the
// object or no offsites are kept. On an error status the slot's status is not touched.
void __pmtpCompleteOrphanActive(msAFO* r, uint32_t status) {
    __pmtpObjectArg* a = __pmtpArg(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    if (status != 0) {
        __pmtpHandleClose(a);
        __pmtpLog(1, u"Orphaned Object Completion(Active Tape) Callback finished for 0x%x/0x%x - Error is 0x%x\n", c,
                  rec, status);
        return;
    }
    // notKept is read once, so the recorded status and the decision to queue agree. If queueing
    // throws after the slot became pending offsite, pmtpCacheSlotVerify can still queue it from
    // that status.
    TRY {
        const BOOLEAN notKept = __pmtpOffsitesNotKept();
        vmStorageLocation l;
        __pmtpInstanceStored(a, __pmtpId(r), r->InstanceStamp, __pmtpLocation(&l, r->FileStamp, FALSE, a->NoCache),
                             notKept ? dcStatusSafe : dcStatusPendingOffsite, FALSE);
        pmmsMediaSetBytesUpdate(a->PreviousFileSize, a->CurrentFileSize);
        __pmtpHandleClose(a);
        KRtmTaskIDStruct owner{};
        if (owned(__pmtpId(r), &owner)) {
            __pmtpLog(2,
                      u"Orphaned Object Completion(Active Tape) Callback finished for 0x%x/0x%x - Object is now owned "
                      u"by another task\n",
                      c, rec);
        } else if (notKept) {
            __pmtpLog(2, u"Orphaned Object Completion(Active Tape) Callback finished for 0x%x/0x%x - No offsite tapes\n",
                      c, rec);
        } else {
            queueOrphan(__pmtpId(r), r->InstanceStamp, a->NoCache, TRUE);
            __pmtpLog(2, u"Orphaned Object Completion(Active Tape) Callback finished for 0x%x/0x%x\n", c, rec);
        }
    } CATCH {
        __pmtpHandleClose(a);
        __pmtpLog(1, u"Orphaned Object Completion(Active Tape) Callback finished for 0x%x/0x%x - Error is 0x%x\n", c,
                  rec, CATCH_CODE);
    } END
}

void __pmtpCompleteOrphanOffsite(msAFO* r, uint32_t status) {
    __pmtpObjectArg* a = __pmtpArg(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    TRY {
        if (status == 0) {
            vmStorageLocation l;
            __pmtpInstanceStored(a, __pmtpId(r), r->InstanceStamp, __pmtpLocation(&l, r->FileStamp, TRUE, a->NoCache),
                                 dcStatusSafe, FALSE);
            __pmtpHandleClose(a);
            __pmtpLog(2, u"Orphaned Object Completion(Offsite Tape) Callback finished for 0x%x/0x%x\n", c, rec);
        } else if (status == pmtpStatusOffsitesRefused) {
            // Refused offsites are no failure: an unowned slot is marked safe, since no further
            // copy will come. If a task now owns the object, its slot is left alone.
            __pmtpHandleClose(a);
            KRtmTaskIDStruct owner{};
            if (!owned(__pmtpId(r), &owner)) _pmtpCacheStatusUpdateToSafe(__pmtpId(r), dcProtectionSlot);
        } else {
            // The slot keeps its status after other errors, so one still pending offsite can be
            // queued again by a later verification.
            __pmtpHandleClose(a);
            __pmtpLog(1, u"Orphaned Object Completion(Offsite Tape) Callback finished for 0x%x/0x%x - Error is 0x%x\n",
                      c, rec, status);
        }
    } CATCH {
        __pmtpHandleClose(a);
        __pmtpLog(1, u"Orphaned Object Completion(Offsite Tape) Callback finished for 0x%x/0x%x - Error is 0x%x\n", c,
                  rec, CATCH_CODE);
    } END
}
