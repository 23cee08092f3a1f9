// Tape protection's start and end, the queueing of object requests, the
// late reservation, and the steps its callbacks share.
#include <cstring>
#include <memory>

#include "base/pi/pie.h"
#include "service/ds/dm/dsdm.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/pm.h"
#include "service/pm/tp/pmtp_internal.h"
#include "service/store/sc/ssscft.h"

// Turns modified objects into media services requests and holds the steps that the request
// callbacks share. _pmtpObjectQueue and __pmtpReserveGranted take a reference on the object's list
// element, fill a __pmtpObjectArg and queue the request; if queueing fails they give the reference
// back. While an object is written, __pmtpObjectDataPut fills buffer after buffer and keeps its
// place in that argument, and __pmtpInstanceStored records the finished copy. __pmtpGlobal holds
// the shutdown flag and the debug screen, both set up by pmtpInitialize.
__pmtpGlobalStruct __pmtpGlobal{};

// Does nothing without a screen, as before pmtpInitialize and after pmtpDeinitialize.
void __pmtpPrint(std::u16string_view text) {
    if (__pmtpGlobal.DebugScreen) _piciWrite(__pmtpGlobal.DebugScreen, text);
}

namespace {

// A version the completions recorded on tape (its instance's tape copy,
// the modified-object list's step) is committed before more of it is
// counted on: the record database commits on its own only once a minute,
// and a crash before that would leave the catalog without versions whose
// journals the source has long let go of.
void completionsCommit() { dsdmCommitNow(); }

}  // namespace

void pmtpInitialize() {
    // Cleared here because pmtpDeinitialize leaves it set, and _pmtpObjectQueue would drop
    // everything after a restart.
    __pmtpGlobal.ShuttingDown = FALSE;
    msqDispatchSettledHookSet(completionsCommit);
    __pmtpGlobal.DebugScreen = piciScreenCreate(u"pmTapeProtectionDebugScreen");
    piciScreenAttributeSet(__pmtpGlobal.DebugScreen, 18, 16);
    __pmtpLog(0, u"PM's Tape Protection Initialized ! \n");
}

void pmtpDeinitialize() {
    // Set before the orphan requests are removed, so that _pmtpObjectQueue adds nothing more
    // during the stop.
    __pmtpGlobal.ShuttingDown = TRUE;
    msqDispatchSettledHookSet(nullptr);
    // A failure is only logged, so the debug screen is still taken down.
    TRY { mssRequestRemove(pmtpOrphanRequestId, mssRequestStopTypeBackup); }
    CATCH { __pmtpLog(1, u"pmtpDeinitialize caught 0x%x removing the orphan requests\n", CATCH_CODE); }
    END
    if (__pmtpGlobal.DebugScreen) piciScreenDestroy(__pmtpGlobal.DebugScreen);
    __pmtpGlobal.DebugScreen = nullptr;
}

// Works by the policy id that __pmtpObjectRequest puts into RequestId. Orphan requests run under
// pmtpOrphanRequestId instead, and pmtpDeinitialize removes those.
void _pmtpTaskRequestsRemove(KRtmTaskID task) { mssRequestRemove(task->U.Holdfast.PolicyID, mssRequestStopTypeBackup); }

// Fills the part that object and orphan requests have in common; the callbacks are set by the
// callers. FuncArg is the caller's own pointer, often to a local, so arg must still be alive when
// the request is queued. The task may be null, as it is for orphans.
msAFO __pmtpRequest(uint32_t requestId, KRtmTaskID task, __cmCatalogID id, uint32_t stamp, uint32_t operation,
                    __pmtpObjectArg* arg) {
    msAFO r{};
    r.RequestId = requestId;
    r.TaskID = task;
    // The callbacks get the task's identity by value in the argument and need not follow the
    // caller's pointer.
    if (task) arg->Task = *task;
    r.CatalogId = {id.CatalogNumber, id.RecordNumber};
    r.InstanceStamp = stamp;
    r.Operation = operation;
    r.FuncArgSize = sizeof(__pmtpObjectArg);
    r.FuncArg = arg;
    return r;
}

// Adds the object callbacks to the common request. Active and offsite differ only in the
// completion function.
msAFO __pmtpObjectRequest(KRtmTaskID task, __cmCatalogID id, uint32_t stamp, uint32_t operation,
                          __pmtpObjectArg* arg, BOOLEAN offsite) {
    msAFO r = __pmtpRequest(task->U.Holdfast.PolicyID, task, id, stamp, operation, arg);
    // Media services may read the record's task while it is queued: the
    // identity inside the task's specification outlives the request.
    __pmmomTaskHold hold(task);
    if (hold) r.TaskID = &hold.spec()->TaskParams.TaskID;
    r.ValidateFunc = __pmtpValidateObject;
    r.ProcessFunc = __pmtpProcessObject;
    r.ErrorFunc = __pmtpErrorObject;
    r.CompFunc = offsite ? __pmtpCompleteObjectOffsite : __pmtpCompleteObjectActive;
    return r;
}

void __pmtpQueue(msAFO* request) {
    __pmtpTimer t(__pmmomGlobal.MSAddTics);
    mssObjectQueue(request);
}

// Asks for the offsite settings on each call and keeps no answer of its own between calls.
BOOLEAN __pmtpOffsitesNotKept() {
    KRpmmsRotationInfoStruct info{};
    pmmsRotationInfoGet(pmmsRotationOffsite, &info);
    return info.ExpireType == pmtpRetainNone ? TRUE : FALSE;
}

// Builds the location in the caller's `out` and returns that pointer, so `out` must live as long
// as the result is used. With noCache the result is null and `out` is not touched.
const vmStorageLocation* __pmtpLocation(vmStorageLocation* out, const msFileStampStruct& stamp, BOOLEAN offsite,
                                        BOOLEAN noCache) {
    if (noCache) return nullptr;
    *out = {};
    out->Type = offsite ? vmStorageLocationOffSiteTape : vmStorageLocationOnlineTape;
    static_assert(sizeof(msFileStampStruct) == 12);
    // One copy fills Value1, Value2 and Value3 together: three fields of 4 bytes are the 12 bytes
    // asserted above.
    std::memcpy(&out->Value1, &stamp, sizeof stamp);
    return out;
}

// Records the stored instance in one of three ways: under the reservation kept in arg, under a
// fresh read reservation, or by catalog id alone. A kept reservation is left in place; a fresh one
// is released on success and on error.
void __pmtpInstanceStored(__pmtpObjectArg* arg, __cmCatalogID id, uint32_t stamp, const vmStorageLocation* location,
                          dcCacheSlotStatus status, BOOLEAN renamed) {
    _vmObjectHandle h = arg->ObjectHandle;
    // The read reservation ended with the object's data unless it is kept
    // for the offsite copy; the record is made under a fresh one when it
    // can be had at once, else by catalog id.
    const bool fresh = h && !arg->Reserved && vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr,
                                                          nullptr);
    // Reached without a handle, or when the fresh reservation was not had. This way does not pass
    // `renamed` on.
    if (!arg->Reserved && !fresh) {
        vmaoInstanceStored(id, stamp, location, status);
        return;
    }
    TRY { vmaoObjectInstanceStoredByHandle(h, stamp, location, status, renamed); }
    CATCH {
        if (fresh) vmaoRelease(h);
        THROW_LAST;
    }
    END
    if (fresh) vmaoRelease(h);
}

// The reservation goes with the handle, so both fields are reset together and a second call finds
// nothing to close.
void __pmtpHandleClose(__pmtpObjectArg* arg) {
    if (arg->ObjectHandle) vmaoObjectClose(arg->ObjectHandle);
    arg->ObjectHandle = nullptr;
    arg->Reserved = FALSE;
}

// Clearing the handle makes a second call return at once, and makes __pmtpPackagingRead open the
// object again.
void __pmtpPackagingClose(__pmtpObjectArg* arg) {
    if (!arg->PackagingHandle) return;
    __pmtpTimer t(__pmmomGlobal.SFCloseTics);
    sfStoreTableGet(sfHXFileStore)->ObjectCloseForPackaging(arg->PackagingHandle);
    arg->PackagingHandle = nullptr;
}

// Appends one piece of the object's file data to the buffer. The first call opens the object and
// later calls go on with the handle kept in arg. TRUE means the end was reached and the handle is
// closed; FALSE means call again with more room.
BOOLEAN __pmtpPackagingRead(__pmtpObjectArg* arg, msObjectData* data, BOOLEAN active) {
    const sfStoreTableStruct* store = sfStoreTableGet(sfHXFileStore);
    if (!arg->PackagingHandle) {
        __pmtpTimer t(active ? __pmmomGlobal.SFOpenTicsOn : __pmmomGlobal.SFOpenTicsOff);
        KRsfStorePath path = nullptr;
        TRY { path = vmaoObjectDiskCachePathGet(arg->ObjectHandle, nullptr); }
        CATCH {
            // Without a disk-cache copy the store reads the object from its
            // own place.
            if (CATCH_CODE != vmErrorNoCacheLocation) THROW_LAST;
        }
        END
        arg->PackagingHandle = store->ObjectOpenForPackaging(sfTTypeFile, path);
        // The path is needed only for the open, and is freed before the check below can throw.
        if (path) sfspStorePathFree(path);
        if (!arg->PackagingHandle) THROW(ssscftErrorOpen);
    }
    uint32_t used = 0, more = sfFOTProcessingStatusMoreData;
    {
        __pmtpTimer t(active ? __pmmomGlobal.SFReadTicsOn : __pmmomGlobal.SFReadTicsOff);
        // BytesAvail is the whole buffer, not what is left of it: with 4096 available and 1000
        // used, the store writes from offset 1000 and may add 3096 bytes.
        store->ObjectDataGetForPackaging(arg->PackagingHandle, data->Buffer + data->BytesUsed,
                                         data->BytesAvail - data->BytesUsed, &used, &more);
    }
    data->BytesUsed += used;
    if (more != sfFOTProcessingStatusEnd) return FALSE;
    __pmtpPackagingClose(arg);
    return TRUE;
}

// Writes the catalog header first and then the file data, over as many calls as the buffers need.
// The result names what is still to come, and HeaderWritten keeps the stage between calls.
__pmtpPut __pmtpObjectDataPut(msAFO* r, msObjectData* data, BOOLEAN active, BOOLEAN suspect,
                              msTapeActionRunningStatus* progress) {
    __pmtpObjectArg* a = __pmtpArg(r);
    if (!a->HeaderWritten) {
        BOOLEAN done = FALSE;
        {
            __pmtpTimer t(active ? __pmmomGlobal.VMCatGetTicsOn : __pmmomGlobal.VMCatGetTicsOff);
            done = pmdrObjectHeaderWriteBehind(a->ObjectHandle, r->InstanceStamp, data, suspect);
        }
        // The header did not fit completely; the next call goes on with it, since HeaderWritten is
        // still FALSE.
        if (!done) return __pmtpPut::MoreCatalogData;
        a->HeaderWritten = TRUE;
        // Done once per object, in the call that finishes the header. The name is shortened to the
        // limit of 100 given here.
        if (progress) {
            KRsfStorePath path = vmaoObjectPathGet(a->ObjectHandle);
            sfspStorePathAbbreviate(path, progress->ProcessedObject, 100);
            sfspStorePathFree(path);
        }
    }
    // The header may have filled the buffer to the last byte; the store is then not asked to read
    // into zero bytes.
    if (data->BytesUsed >= data->BytesAvail) return __pmtpPut::MoreFileData;
    return __pmtpPackagingRead(a, data, active) ? __pmtpPut::Complete : __pmtpPut::MoreFileData;
}

// A null progress is accepted. The object's name in ProcessedObject stays as it was.
void __pmtpProgressClear(msTapeActionRunningStatus* progress) {
    if (!progress) return;
    progress->Action = 0;
    progress->Type = 0;
    progress->Grouped = FALSE;
}

// Errors from the write are swallowed, so the caller gets no sign of a failure.
void __pmtpHeaderDrop(msAFO* r, msObjectData* data) {
    TRY { pmdrObjectHeaderWrite(nullptr, r->InstanceStamp, data, pmmomErrorGroupInstance, FALSE); }
    CATCH {} END
}

// An orphan has no task and so no policy id; the shared pmtpOrphanRequestId lets pmtpDeinitialize
// remove them all with one call.
msAFO __pmtpOrphanRequest(__cmCatalogID id, uint32_t stamp, uint32_t operation, __pmtpObjectArg* arg,
                          BOOLEAN offsite) {
    msAFO r = __pmtpRequest(pmtpOrphanRequestId, nullptr, id, stamp, operation, arg);
    r.ValidateFunc = __pmtpValidateOrphan;
    r.ProcessFunc = __pmtpProcessOrphan;
    r.ErrorFunc = __pmtpErrorOrphan;
    r.CompFunc = offsite ? __pmtpCompleteOrphanOffsite : __pmtpCompleteOrphanActive;
    return r;
}

// Queues the object for active tape only while its instance is still the one the caller decided
// on. The reference taken here stays with the queued request.
void _pmtpObjectQueue(KRtmTaskID task, __cmCatalogID id, BOOLEAN isHighActive, uint32_t objectInstance) {
    if (__pmtpGlobal.ShuttingDown) return;
    __pmtpObjectArg arg{};
    uint32_t instance = 0;
    {
        __pmtpTimer t(__pmmomGlobal.PMResTics);
        // The element comes back locked. The lock covers only the reading of its fields, while the
        // reference goes on after the unlock.
        __pmmomMOLElement* e = _pmmomObjectReference(task, id, &instance);
        arg.NoCache = e->NoCache;
        arg.Element = e;
        _pmmomObjectUnlock(e);
    }
    // If the caller decided on instance 3 and the element is now at 4, the reference is given back
    // and nothing is queued.
    if (instance != objectInstance) {
        _pmmomObjectRelease(task, id);
        __pmtpLog(2, u"Did not queue object 0x%x/0x%x Instance changed old = 0x%x New = 0x%x! \n", id.CatalogNumber,
                  id.RecordNumber, objectInstance, instance);
        return;
    }
    arg.InstanceNumber = instance;
    msAFO r = __pmtpObjectRequest(
        task, id, 0, isHighActive ? mssMigrationOperationMigrateHighActive : mssMigrationOperationMigrateActive, &arg,
        FALSE);
    // Without a queued request nothing else would give the reference back, so it is released
    // before the error goes on.
    TRY { __pmtpQueue(&r); }
    CATCH {
        _pmmomObjectRelease(task, id);
        THROW_LAST;
    }
    END
    __pmtpLog(2, u"Queued Object 0x%x/0x%x to MS to active tape ! \n", id.CatalogNumber, id.RecordNumber);
}

// Continues an object whose reservation came late: the granted handle goes into the request with
// Reserved set, so the callbacks work under it. On an error this function closes the handle,
// undoes its marks on the element and only logs.
void __pmtpReserveGranted(void* context, _vmObjectHandle handle) {
    // The validate's own copy of the task's identity, now this callback's.
    std::unique_ptr<KRtmTaskIDStruct> owned(static_cast<KRtmTaskID>(context));
    KRtmTaskID task = owned.get();
    __cmCatalogID id{};
    // Tells the error path whether there is a reference to undo; an error before that point must
    // not release one.
    BOOLEAN referenced = FALSE;
    TRY {
        vmaoObjectCatalogIDGet(handle, &id);
        __pmtpObjectArg arg{};
        uint32_t instance = 0, stamp = 0;
        {
            __pmtpTimer t(__pmmomGlobal.PMResTics);
            __pmmomMOLElement* e = _pmmomObjectReference(task, id, &instance);
            referenced = TRUE;
            e->ObjBeingProcessed = TRUE;
            arg.NoCache = e->NoCache;
            arg.Element = e;
            stamp = e->U.NonGrouped.InstanceStamp;
            _pmmomObjectUnlock(e);
        }
        arg.InstanceNumber = instance;
        arg.ObjectHandle = handle;
        arg.Reserved = TRUE;
        msAFO r = __pmtpObjectRequest(task, id, stamp, mssMigrationOperationMigrateHighActive, &arg, FALSE);
        __pmtpQueue(&r);
        __pmtpLog(2, u"Reserve Granted Callback - Queued Object 0x%x/0x%x to MS to High active tape ! \n",
                  id.CatalogNumber, id.RecordNumber);
    } CATCH {
        __pmtpLog(1, u"Reserve Granted Callback - Queued Object 0x%x/0x%x caught error 0x%x! \n", id.CatalogNumber,
                  id.RecordNumber, CATCH_CODE);
        vmaoObjectClose(handle);
        if (referenced) {
            // The clean-up has its own TRY, so that a second error does not leave the callback.
            TRY {
                __pmmomMOLElement* e = _pmmomObjectFind(task, id);
                if (e) {
                    // The element is marked as being processed before queueing; without this reset
                    // it would stay marked with no request behind it.
                    e->ObjBeingProcessed = FALSE;
                    _pmmomObjectUnlock(e);
                }
                _pmmomObjectRelease(task, id);
            } CATCH {} END
        }
    } END
}

// Works through _pmModifyNow, so when the object cannot be reserved at once the status stays as it
// is and nothing is logged.
void _pmtpCacheStatusUpdateToSafe(__cmCatalogID id, uint32_t slotType) {
    TRY {
        _pmModifyNow(id, [&](_vmObjectHandle h) {
            const dcCacheSlotStatus s = vmaoObjectCacheStatusGet(h);
            // Safe is accepted too: it changes nothing for a protection slot, but lets a
            // compaction slot that is already safe be purged.
            if (s == dcStatusPendingOffsite || s == dcStatusGroupedPendingOffsite || s == dcStatusSafe) {
                if (slotType == dcProtectionSlot) {
                    vmaoObjectCacheStatusSet(h, dcStatusSafe);
                    __pmtpLog(2, u"_pmtpCacheStatusUpdateToSafe for object 0x%x/0x%x (Protection)\n",
                              id.CatalogNumber, id.RecordNumber);
                } else if (slotType == dcCompactionSlot) {
                    vmaoObjectCacheSlotRemove(h);
                    __pmtpLog(2, u"_pmtpCacheStatusUpdateToSafe for object 0x%x/0x%x (Compaction - Purged)\n",
                              id.CatalogNumber, id.RecordNumber);
                } else {
                    __pmtpLog(2, u"_pmtpCacheStatusUpdateToSafe for object 0x%x/0x%x (Unsupported type)\n",
                              id.CatalogNumber, id.RecordNumber);
                }
            } else {
                // In any other status the slot is left alone, whatever its type.
                __pmtpLog(2, u"_pmtpCacheStatusUpdateToSafe new status of %d for object 0x%x/0x%x (Unsupported type)\n",
                          uint32_t(s), id.CatalogNumber, id.RecordNumber);
            }
        });
    } CATCH {
        __pmtpLog(1, u"_pmtpCacheStatusUpdateToSafe caught 0x%x for object 0x%x/0x%x \n", CATCH_CODE,
                  id.CatalogNumber, id.RecordNumber);
    } END
}
