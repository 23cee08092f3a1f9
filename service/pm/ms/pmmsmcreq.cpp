// Media compaction's re-protection requests: every instance compaction
// keeps is written again through media services' object queues, first to
// the active set and from there to the offsite set. The callbacks run on
// media services' tape-write threads; the completions record the new tape
// copy and queue the next copy or a repair.
#include <cstring>
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/pm/pm.h"
#include "service/pm/ms/pmms_internal.h"
#include "service/pm/tp/pmtp.h"
#include "service/store/sc/ssscft.h"
#include "service/vm/vmvi.h"

namespace {

// This limits validation's read reservation and the modify reservation in
// __pmmsMediaCompactValidateForReprotect to one minute each. The offsite completion passes its
// own, far longer wait.
constexpr uint32_t kReserveWaitMs = 60000;
// Media services' and the catalog's statuses the callbacks meet.
constexpr uint32_t kWithdrawn = 0x90092746;
// A request that ends with this status is counted off and dropped: completeFailed neither reports
// it nor queues it again.
constexpr uint32_t kRemoved = 0x90092742;
// Only the offsite completion tests for this one, and it does so ahead of completeFailed, which
// would otherwise report it as an error and queue the copy again.
constexpr uint32_t kOffsitesRefused = 0x90092701;
// Together with vmErrorInvalidObject and vmErrorNoHandle this makes validation answer FALSE
// quietly, without a new request.
constexpr uint32_t kCatalogNoObject = 0x90302804;

// The cast holds only for requests filled by __pmmsMediaCompactObjectQueue, which puts this struct
// behind FuncArg.
__pmmsMediaCompactProtectInfo* infoOf(msAFO* r) { return static_cast<__pmmsMediaCompactProtectInfo*>(r->FuncArg); }
__cmCatalogID idOf(const msAFO* r) { return {r->CatalogId.CatalogNumber, r->CatalogId.RecordNumber}; }

// The handle is cleared in the request before it is closed, so a second call does nothing. The
// callbacks rely on that: processing may already have closed the object when the completion closes
// it again.
void objectClose(__pmmsMediaCompactProtectInfo* a) {
    if (a && a->VMObjectHandle) vmaoObjectCloseQuiet(std::exchange(a->VMObjectHandle, nullptr));
}

// Works like objectClose for the disk-cache file, whose handle stays open from one window to the
// next while its data is being read.
void packagingClose(__pmmsMediaCompactProtectInfo* a) {
    if (!a || !a->FOTObjectHandle) return;
    sfStoreTableGet(sfHXFileStore)->ObjectCloseForPackaging(std::exchange(a->FOTObjectHandle, nullptr));
}

// One request fewer outstanding, and the cache share looked at again.
void requestDone() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // The count stops at 0 instead of wrapping round to a huge number of outstanding requests.
    if (mc.FilesToProcess) --mc.FilesToProcess;
    // An error here is logged and goes no further, because the callers still have handles to close
    // or a next copy to queue.
    TRY { __pmmsMediaCompactCacheCheck(); }
    CATCH { __pmmsLog(1, u"Compact: cache check caught error %x\n", CATCH_CODE); }
    END
}

// The callers are already handling a failure, so a second one is only logged. The object then has
// no request outstanding from here.
void requeue(__cmCatalogID id, uint32_t operation, uint32_t stamp) {
    TRY { __pmmsMediaCompactObjectQueue(id, operation, stamp); }
    CATCH {
        __pmmsLog(1, u"Compact: 0x%x/0x%x could not be queued again: %x\n", id.CatalogNumber, id.RecordNumber,
                  CATCH_CODE);
    }
    END
}

vmStorageLocation tapeLocation(const msFileStampStruct& stamp, uint16_t type) {
    vmStorageLocation l{};
    l.Type = type;
    // The copy below fills the location from Value1 onwards and runs over the values after it. A
    // stamp of another size would shift or cut what __pmmsMediaCompactValidateForReprotect later
    // reads from Value3, so the build stops instead.
    static_assert(sizeof stamp == 12);
    std::memcpy(&l.Value1, &stamp, sizeof stamp);
    return l;
}

BOOLEAN offsitesWanted() {
    KRpmmsRotationInfoStruct info{};
    pmmsRotationInfoGet(pmmsRotationOffsite, &info);
    // Offsite copies are wanted unless the offsite rotation retains nothing. The setting is read
    // afresh on each call, so a change takes effect between an object's active and offsite copy.
    return info.ExpireType == KRpmmsETRetainNone ? FALSE : TRUE;
}

// A caught error of the error layer's own facility is a fault of this
// program: reported as an assertion besides being logged.
void assertion() { pitBreakpoint(pitBreakpointStackTrace); }

}  // namespace

void __pmmsMediaCompactObjectQueue(__cmCatalogID id, uint32_t operation, uint32_t stamp) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // The count goes up before the request is handed over, so a completion that runs at once finds
    // its own request already counted.
    ++mc.FilesToProcess;
    // The zeroed state means no open handles and a catalog header still to be written, which is
    // where __pmmsMediaCompactProcess expects to begin.
    __pmmsMediaCompactProtectInfo arg{};
    msAFO r{};
    r.RequestId = __pmmsMediaCompactRequestId;
    r.ValidateFunc = __pmmsMediaCompactValidate;
    r.ProcessFunc = __pmmsMediaCompactProcess;
    r.ErrorFunc = __pmmsMediaCompactErrorFunc;
    // The completion decides what follows the write: the active one may queue the offsite copy,
    // the offsite one ends the chain. Any operation other than the active recommit gets the
    // offsite completion.
    r.CompFunc = operation == mssMigrationOperationMigrateRecommitActive ? __pmmsMediaCompactActiveComplete
                                                                         : __pmmsMediaCompactOffsiteComplete;
    r.FuncArgSize = sizeof arg;
    r.FuncArg = &arg;
    r.Operation = operation;
    r.CatalogId = {id.CatalogNumber, id.RecordNumber};
    // The stamp ties the request to one instance. Validation compares it with the object's current
    // stamp, and the completions record the tape copy under it.
    r.InstanceStamp = stamp;
    // Refusals reach the completion, which lowers the count again.
    mssObjectQueue(&r);
}

// On TRUE the request owns an open object handle with a read reservation, which processing needs
// and a later callback closes. On FALSE no handle is left behind.
BOOLEAN __pmmsMediaCompactValidate(msAFO* r, msqElementQueueHandle) {
    if (__pmmsGlobal.MC.ShutDown) return FALSE;
    __pmmsMediaCompactProtectInfo* a = infoOf(r);
    const __cmCatalogID id = idOf(r);
    // The local variable owns the handle until the stamp was checked, so the CATCH can close it
    // whichever step failed.
    _vmObjectHandle h = nullptr;
    BOOLEAN valid = FALSE;
    TRY {
        h = vmaoObjectOpenByID(id);
        const bool reserved =
            !__pmmsObjectListed(id) && vmaoReserve(h, vmReserveTypeRead, FALSE, kReserveWaitMs, nullptr, nullptr,
                                                   nullptr, nullptr);
        if (!reserved) {
            // Two cases end here: the object is listed, which skips the reservation and its wait
            // altogether, or the reservation was not granted within the minute.
            __pmmsLog(2, u"Validate: Object claimed by another process 0x%x/0x%x\n", id.CatalogNumber,
                      id.RecordNumber);
            // The variable is emptied before the close runs, so an error thrown by the close does
            // not lead to a second close in the CATCH.
            vmaoObjectClose(std::exchange(h, nullptr));
        } else {
            KRsfPropertiesPackage properties{};
            // The object may have been stored again while the request was waiting. If it was
            // queued with stamp 5 and now has stamp 6, the old instance is not written.
            if (vmaoObjectPropertiesGet(h, &properties, nullptr) == r->InstanceStamp) {
                // Ownership passes to the request here; from now on objectClose releases the
                // handle.
                a->VMObjectHandle = std::exchange(h, nullptr);
                __pmmsLog(2, u"Validate: Object is valid 0x%x/0x%x\n", id.CatalogNumber, id.RecordNumber);
                valid = TRUE;
            } else {
                __pmmsLog(2, u"Validate: Object 0x%x/0x%x different instance stamps\n", id.CatalogNumber,
                          id.RecordNumber);
                vmaoObjectClose(std::exchange(h, nullptr));
            }
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        __pmmsLog(1, u"Validate: Object 0x%x/0x%x caught error %x cleanup and requeue to active\n", id.CatalogNumber,
                  id.RecordNumber, code);
        vmaoObjectCloseQuiet(h);
        if (code != kCatalogNoObject && code != vmErrorInvalidObject && code != vmErrorNoHandle) {
            // The three codes excluded above mean there is no object left to protect. For any
            // other error the object goes back to the active step, even if this request was for
            // the offsite copy, and the error is passed on.
            assertion();
            requeue(id, mssMigrationOperationMigrateRecommitActive, r->InstanceStamp);
            THROW_LAST;
        }
    } END
    return valid;
}

// Fills one window per call and is called again as long as it answers msObjActionMoreData. The
// catalog header comes first, then the file's data from the disk cache. What must survive between
// calls, the header flag and the two handles, is kept in the request's info.
void __pmmsMediaCompactProcess(msAFO* r, void* window, uint32_t* status, uint32_t* action, void* running) {
    auto* data = static_cast<msObjectData*>(window);
    auto* progress = static_cast<msTapeActionRunningStatus*>(running);
    __pmmsMediaCompactProtectInfo* a = infoOf(r);
    const __cmCatalogID id = idOf(r);
    if (progress) {
        progress->Action = msObjActionSkip;  // Backup
        progress->Type = 0;
        // Starting from 0 makes the addition further down give this window's use alone, rounded up
        // to whole KB: 1 byte counts as 1, 1025 bytes as 2.
        progress->KBProcessedForObject = 0;
    }
    // The flag is read once, so that the test and the choice of action below agree even if
    // shutdown is set in between.
    const bool shutDown = __pmmsGlobal.MC.ShutDown;
    if (*status != 0 || shutDown) {
        // If the header was not finished, one carrying an error status is written in its place.
        // Shutdown with a status of 0 is given as 1, so that the header does not look like a
        // success.
        if (!a->CatalogDataProcessed) {
            // An error from this write is dropped, because both handles must still be closed.
            TRY { pmdrObjectHeaderWrite(nullptr, r->InstanceStamp, data, *status ? *status : 1, FALSE); }
            CATCH {} END
        }
        packagingClose(a);
        objectClose(a);
        if (shutDown) {
            __pmmsLog(2, u"Process: Object 0x%x/0x%x Shutting down!\n", id.CatalogNumber, id.RecordNumber);
            *action = msObjActionComplete;
        } else {
            __pmmsLog(1, u"Process: Object 0x%x/0x%x recieved error code %x \n", id.CatalogNumber, id.RecordNumber,
                      *status);
        }
        return;
    }
    TRY {
        if (!a->CatalogDataProcessed) {
            // The header may need more than one window. While it does, the flag stays FALSE, the
            // file part is skipped, and the next call carries on with the header.
            if (!pmdrObjectHeaderWriteBehind(a->VMObjectHandle, r->InstanceStamp, data, FALSE)) {
                *action = msObjActionMoreData;
                __pmmsLog(2, u"Process: Object 0x%x/0x%x Need more data for catalog info\n", id.CatalogNumber,
                          id.RecordNumber);
            } else {
                // From here the same call goes on to the file data, using what room the header
                // left in the window.
                a->CatalogDataProcessed = TRUE;
                if (progress) {
                    KRsfStorePath path = vmaoObjectPathGet(a->VMObjectHandle);
                    sfspStorePathAbbreviate(path, progress->ProcessedObject, 100);
                    sfspStorePathFree(path);
                }
            }
        }
        if (a->CatalogDataProcessed) {
            const sfStoreTableStruct* store = sfStoreTableGet(sfHXFileStore);
            // The file is opened once, in the window where the header ends. Later windows read on
            // through the same handle.
            if (!a->FOTObjectHandle) {
                // Without a disk-cache copy (0x90322a07) there is nothing to
                // write: the completion queues the object again.
                KRsfStorePath path = vmaoObjectDiskCachePathGet(a->VMObjectHandle, nullptr);
                TRY { a->FOTObjectHandle = store->ObjectOpenForPackaging(sfTTypeFile, path); }
                CATCH {
                    sfspStorePathFree(path);
                    THROW_LAST;
                } END
                sfspStorePathFree(path);
                // An open that returns no handle without throwing is turned into an error, so that
                // it takes the same cleanup as the others.
                if (!a->FOTObjectHandle) THROW(ssscftErrorOpen);
            }
            // These defaults serve a window the header has filled completely: nothing is read and
            // another window is asked for. With 1000 bytes available and 400 used, at most 600 are
            // read, to offset 400.
            uint32_t used = 0, more = sfFOTProcessingStatusMoreData;
            if (data->BytesUsed < data->BytesAvail)
                store->ObjectDataGetForPackaging(a->FOTObjectHandle, data->Buffer + data->BytesUsed,
                                                 data->BytesAvail - data->BytesUsed, &used, &more);
            data->BytesUsed += used;
            if (more != sfFOTProcessingStatusEnd) {
                *action = msObjActionMoreData;
                __pmmsLog(2, u"Process: Object 0x%x/0x%x Need more room for file data\n", id.CatalogNumber,
                          id.RecordNumber);
            } else {
                // The file is closed as soon as its end is reached, while the object handle stays
                // open for the completion.
                packagingClose(a);
                // The active completion adds CurrentFileSize to the media set's bytes, so the
                // sizes must be fetched before the request completes.
                vmaoObjectSizesGet(a->VMObjectHandle, &a->PreviousFileSize, &a->CurrentFileSize);
                vmaoObjectToBeStoredSet(a->VMObjectHandle, r->InstanceStamp, vmQualityGood, FALSE);
                // Only the reservation from validation ends here. The offsite completion uses the
                // open handle again and asks for a modify reservation on it.
                vmaoRelease(a->VMObjectHandle);
                *action = msObjActionComplete;
                __pmmsLog(2, u"Process: Object 0x%x/0x%x complete\n", id.CatalogNumber, id.RecordNumber);
            }
        }
        if (progress) progress->KBProcessedForObject += (data->BytesUsed + 1023) / 1024;
    } CATCH {
        const uint32_t code = CATCH_CODE;
        __pmmsLog(1, u"Process: Object 0x%x/0x%x caught error %x\n", id.CatalogNumber, id.RecordNumber, code);
        if (code != vmErrorNoCacheLocation) assertion();
        packagingClose(a);
        objectClose(a);
        THROW_LAST;
    } END
}

void __pmmsMediaCompactErrorFunc(msAFO* r, uint32_t status, _msDevHandle) {
    __pmmsMediaCompactProtectInfo* a = infoOf(r);
    // Both handles must be closed before the reset at the end, which would otherwise lose them.
    // The outstanding count is left alone, since the request itself goes on.
    packagingClose(a);
    objectClose(a);
    __pmmsLog(1, u"__pmmsMediaCompactErrorFunc: Object 0x%x/0x%x recieved error code %x \n", r->CatalogId.CatalogNumber,
              r->CatalogId.RecordNumber, status);
    // The request is written again from its start.
    *a = {};
}

namespace {

// The steps both completions share for a status other than 0: TRUE when
// the request ended there.
bool completeFailed(msAFO* r, uint32_t status, uint32_t operation, const char16_t* message) {
    __pmmsMediaCompactProtectInfo* a = infoOf(r);
    const __cmCatalogID id = idOf(r);
    // A withdrawn request is counted off and closed, but neither reported as an error nor queued
    // again.
    if (status == kWithdrawn) {
        requestDone();
        objectClose(a);
        __pmmsLog(1, message, id.CatalogNumber, id.RecordNumber, status);
        return true;
    }
    // On success nothing has been counted off or closed yet: the caller does both once it has
    // recorded the tape copy.
    if (status == 0) return false;
    requestDone();
    objectClose(a);
    // With no disk-cache copy, queuing the same write again would not help. The object's tape
    // copies are looked at instead, to see which one is still missing.
    if (status == vmErrorNoCacheLocation && operation == mssMigrationOperationMigrateRecommitActive) {
        __pmmsMediaCompactValidateForReprotect(id, r->InstanceStamp);
    } else if (status != kRemoved) {
        ecsmStatusSet(nullptr, status, FALSE);
        // The same step is tried again under the same stamp, so validation drops the object if a
        // newer instance has replaced it meanwhile.
        requeue(id, operation, r->InstanceStamp);
    }
    __pmmsLog(1, message, id.CatalogNumber, id.RecordNumber, status);
    return true;
}

// A completion's caught error: the object queued again, the error passed on.
void completeCaught(msAFO* r, uint32_t operation, bool lowered, const char16_t* message, uint32_t code) {
    const __cmCatalogID id = idOf(r);
    // The error code comes before the object's numbers here, the reverse of completeFailed, and
    // the callers' message texts must keep to that order.
    __pmmsLog(1, message, code, id.CatalogNumber, id.RecordNumber);
    assertion();
    objectClose(infoOf(r));
    // The caller sets the flag just before its own requestDone. An error after that point must not
    // count the request off twice.
    if (!lowered) requestDone();
    requeue(id, operation, r->InstanceStamp);
}

}  // namespace

void __pmmsMediaCompactActiveComplete(msAFO* r, uint32_t status) {
    __pmmsMediaCompactProtectInfo* a = infoOf(r);
    const __cmCatalogID id = idOf(r);
    const uint32_t op = mssMigrationOperationMigrateRecommitActive;
    bool lowered = false;
    TRY {
        if (status == 0 && __pmmsGlobal.MC.ShutDown) {
            // During shutdown even a successful write is not recorded as a tape copy, and no
            // offsite copy is queued.
            objectClose(a);
            __pmmsLog(1, u"Active Complete: Object 0x%x/0x%x Shutdown was set!\n", id.CatalogNumber, id.RecordNumber);
        } else if (!completeFailed(r, status, op, u"Active Complete: Object 0x%x/0x%x had error error %x\n")) {
            // The answer is kept, so that the status recorded for the instance and the decision to
            // queue an offsite copy cannot differ.
            const BOOLEAN offsite = offsitesWanted();
            const vmStorageLocation l = tapeLocation(r->FileStamp, vmStorageLocationOnlineTape);
            // The pending status also serves a later pmmsMediaCompactSlotVerify: it shows that the
            // active copy exists and only the offsite one is missing.
            vmaoInstanceStored(id, r->InstanceStamp, &l, offsite ? dcStatusPendingOffsite : dcStatusSafe);
            mssMediaSetBytesAdd(a->CurrentFileSize, 0);
            objectClose(a);
            lowered = true;
            requestDone();
            if (!offsite) {
                __pmmsLog(2, u"Active Complete: Object 0x%x/0x%x complete, no offsites \n", id.CatalogNumber,
                          id.RecordNumber);
            } else {
                // This comes after the active copy was recorded and its request counted off. The
                // new request raises the count again and opens its own handle in validation.
                __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitOffsite, r->InstanceStamp);
                __pmmsLog(2, u"Active Complete: Object 0x%x/0x%x complete\n", id.CatalogNumber, id.RecordNumber);
            }
        }
    } CATCH {
        completeCaught(r, op, lowered, u"Active Complete: Caught error %x Object 0x%x/0x%x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

void __pmmsMediaCompactOffsiteComplete(msAFO* r, uint32_t status) {
    __pmmsMediaCompactProtectInfo* a = infoOf(r);
    const __cmCatalogID id = idOf(r);
    const uint32_t op = mssMigrationOperationMigrateRecommitOffsite;
    bool lowered = false;
    TRY {
        if (status == kOffsitesRefused) {
            requestDone();
            objectClose(a);
            // The active copy alone is now enough, so the cache status becomes safe without an
            // offsite location.
            _pmtpCacheStatusUpdateToSafe(id, dcCompactionSlot);
            __pmmsLog(2, u"Offsite Complete: Object 0x%x/0x%x no longer wanted offsites\n", id.CatalogNumber,
                      id.RecordNumber);
        } else if (status == 0 && __pmmsGlobal.MC.ShutDown) {
            objectClose(a);
            __pmmsLog(1, u"Offsite Complete: Object 0x%x/0x%x Shutdown was set!\n", id.CatalogNumber,
                      id.RecordNumber);
        } else if (!completeFailed(r, status, op, u"Offsite Complete: Object 0x%x/0x%x had error %x\n")) {
            const vmStorageLocation l = tapeLocation(r->FileStamp, vmStorageLocationOffSiteTape);
            // Processing gave up its read reservation but left the handle open. The wait is so
            // long that a refusal is hardly a matter of time; without handle or reservation the
            // copy is recorded by catalog number instead.
            if (a->VMObjectHandle &&
                vmaoReserve(a->VMObjectHandle, vmReserveTypeModifyNew, FALSE, 0x7FFFFFFF, nullptr, nullptr, nullptr,
                            nullptr)) {
                vmaoObjectInstanceStoredByHandle(a->VMObjectHandle, r->InstanceStamp, &l, dcStatusSafe, FALSE);
            } else {
                vmaoInstanceStored(id, r->InstanceStamp, &l, dcStatusSafe);
            }
            objectClose(a);
            lowered = true;
            requestDone();
            __pmmsLog(2, u"Offsite Complete: Object 0x%x/0x%x complete \n", id.CatalogNumber, id.RecordNumber);
        }
    } CATCH {
        completeCaught(r, op, lowered, u"Offsite Complete: Caught error %x Object 0x%x/0x%x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

// Finds out which tape copies the instance has beyond the first active tape and queues the missing
// one. If the onsite copy is missing, the active step is queued, and its completion sees to the
// offsite copy.
void __pmmsMediaCompactValidateForReprotect(__cmCatalogID id, uint32_t stamp) {
    _vmObjectHandle h = nullptr;
    TRY {
        uint16_t first = msTapeIdNone;
        mssMediaSetActiveTapeGet(mssMediaSetScan(nullptr), &first, nullptr);
        __vmviScanHandle scan = vmviScanOpenByID(id, cmStampLatest, vmviIncludeDeleted | vmviAsIs);
        bool current = false, onsite = false, offsite = false;
        TRY {
            const vmviScanObjectData* d = vmviScanObjectDataGet(scan);
            current = d && d->Instance == stamp;
            vmStorageLocation l{};
            while (current && vmviScanNextStorageLocation(scan, &l)) {
                // The tape number is the low 16 bits of Value3: 0x00010004 means tape 4.
                const uint16_t tape = uint16_t(l.Value3 & 0xFFFF);
                // A copy on the first active tape does not count, as that is the tape compaction
                // reads and then retires. With first at 3, a copy on tape 3 is passed over and one
                // on tape 4 counts.
                if (l.Type == vmStorageLocationOnlineTape && tape > first) onsite = true;
                if (l.Type == vmStorageLocationOffSiteTape && onsite) offsite = true;
            }
        } CATCH {
            vmviScanClose(scan);
            THROW_LAST;
        } END
        vmviScanClose(scan);
        if (!current) {
            // Reached when the scan gives no object or one with another stamp. The old instance is
            // then left without a new copy.
            __pmmsLog(2, u"__pmmsMediaCompactValidateForReprotect: no longer latest instance for 0x%x/0x%x\n",
                      id.CatalogNumber, id.RecordNumber);
        } else if (!(onsite && offsite)) {
            __pmmsLog(2, u"__pmmsMediaCompactValidateForReprotect: reprotecting 0x%x/0x%x to %s \n", id.CatalogNumber,
                      id.RecordNumber, onsite ? u"Offsite" : u"Onsite");
            h = vmaoObjectOpenByID(id);
            // The compaction location may be added only under a modify reservation. If it is
            // refused, the object is taken to be changing, and nothing is queued for the old
            // instance.
            if (__pmmsReserveModifyNew(h, id, kReserveWaitMs)) {
                __pmmsCompactLocationAdd(h, id);
                __pmmsMediaCompactObjectQueue(id,
                                              onsite ? mssMigrationOperationMigrateRecommitOffsite
                                                     : mssMigrationOperationMigrateRecommitActive,
                                              stamp);
            } else {
                __pmmsLog(1,
                          u"__pmmsMediaCompactValidateForReprotect: could not reserve 0x%x/0x%x for reprotection "
                          u"assuming it is modified\n",
                          id.CatalogNumber, id.RecordNumber);
            }
            // The queued request does not depend on this handle, since validation opens its own.
            vmaoObjectClose(std::exchange(h, nullptr));
        }
    } CATCH {
        __pmmsLog(1, u"__pmmsMediaCompactValidateForReprotect: caught 0x%x trying to reprotect 0x%x/0x%x\n",
                  CATCH_CODE, id.CatalogNumber, id.RecordNumber);
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
}

// Picks up an object from its cache slot where its protection stopped, using the slot's status.
// Errors are logged and kept from the caller, so one bad slot does not stop a run over several.
void pmmsMediaCompactSlotVerify(__dcCacheSlot slot, __cmCatalogID id, uint32_t slotType, uint32_t slotStatus) {
    TRY {
        BOOLEAN noCache = FALSE, deleted = FALSE;
        uint32_t stamp = 0;
        if (!_pmCacheSlotValidate(slot, id, &noCache, &stamp, &deleted)) return;
        if (slotStatus == dcStatusSafe) {
            _pmtpCacheStatusUpdateToSafe(id, slotType);
        } else if (slotStatus == dcStatusPendingOffsite) {
            // The active copy is already recorded in this state. If offsites were turned off
            // since, nothing is missing and the slot becomes safe.
            if (offsitesWanted())
                __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitOffsite, stamp);
            else
                _pmtpCacheStatusUpdateToSafe(id, slotType);
        } else {
            // Every other status starts again with the active copy, whose completion then queues
            // the offsite one if it is wanted.
            __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitActive, stamp);
        }
    } CATCH {
        __pmmsLog(1, u"pmmsMediaCompactSlotVerify caught error %x for 0x%x/0x%x\n", CATCH_CODE, id.CatalogNumber,
                  id.RecordNumber);
    } END
}
