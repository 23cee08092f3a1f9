// The callbacks of a non-grouped object's requests: validate, process,
// end of media, and the active and offsite completions.
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/tp/pmtp_internal.h"
#include "service/tm/tm.h"

namespace {

// The request's element locked, when it is still the one the request was
// built for; unlocked once, at the latest on leaving.
class ElementLock {
public:
    // Looks the element up by task and object ID; the lookup returns it locked. A lookup that
    // throws counts as nothing found, so callers test only get().
    explicit ElementLock(msAFO* r) {
        __pmtpTimer t(__pmmomGlobal.PMResTics);
        // A task without a list has no element either.
        TRY { found_ = _pmmomObjectFind(__pmtpTask(r), __pmtpId(r)); }
        CATCH { found_ = nullptr; }
        END
        if (found_ && found_ != __pmtpArg(r)->Element) {
            // The same ID can by now belong to a newer element at another address. Its lock is
            // given back here, because once found_ is null the destructor has nothing to unlock.
            _pmmomObjectUnlock(found_);
            found_ = nullptr;
            other_ = true;
        }
    }
    ~ElementLock() { unlock(); }
    ElementLock(const ElementLock&) = delete;
    ElementLock& operator=(const ElementLock&) = delete;
    __pmmomMOLElement* get() const { return found_; }
    // Call only after get() has returned an element; there is no null check here.
    __pmmomNonGroupedElement& ng() const { return found_->U.NonGrouped; }
    // Safe to call twice. found_ stays set, so get() still returns the pointer afterwards, but the
    // element behind it is no longer protected by the lock.
    void unlock() {
        if (found_ && locked_) _pmmomObjectUnlock(found_);
        locked_ = false;
    }
    // Clears ObjBeingProcessed and unlocks.
    void done() {
        // The flag is cleared while the lock is still held. After an earlier unlock() or done()
        // this does nothing, which lets error paths call it without knowing how far the work got.
        if (found_ && locked_) found_->ObjBeingProcessed = FALSE;
        unlock();
    }
    bool other() const { return other_; }

private:
    __pmmomMOLElement* found_ = nullptr;
    bool locked_ = true;
    bool other_ = false;
};

// The task's memory is gone or shutting down.
BOOLEAN taskShutDown(KRtmTaskID task) {
    __pmmomTaskHold hold(task);
    // A hold without memory tests false and is answered as shutting down, and the test stops
    // there, so memory() is not read through an empty hold.
    return !hold || hold.memory()->ShutDown ? TRUE : FALSE;
}

// A task whose memory is gone counts as synchronized, so __pmtpProcessObject does not treat its
// data as suspect.
BOOLEAN taskSyncComplete(KRtmTaskID task) {
    __pmmomTaskHold hold(task);
    return !hold || hold.memory()->SyncComplete ? TRUE : FALSE;
}

// Gives back the reference the request holds on its element. Errors are logged and go no further,
// so a completion can still finish its remaining steps.
void referenceRelease(msAFO* r) {
    TRY { _pmmomObjectRelease(__pmtpTask(r), __pmtpId(r)); }
    CATCH {
        __pmtpLog(1, u"Release of 0x%x/0x%x caught 0x%x\n", __pmtpCat(r), __pmtpRec(r), CATCH_CODE);
    }
    END
}

// A caught error of the error layer's own facility is a fault of this
// program: reported as an assertion besides being logged.
void assertionCheck(uint32_t code) {
    // The facility is bits 16 to 22 of the code; the mask drops the bits above. 0x90062700 gives
    // 0x9006 & 0x7F = 6 and is reported, 0x90092700 gives 9 and is not.
    if (((code >> 16) & 0x7F) == 6) pitBreakpoint(pitBreakpointStackTrace);
}

}  // namespace

// Decides whether the request may be written now. It checks and marks the element under its lock,
// lets the lock go while the object is opened and reserved, then looks the element up again before
// storing the handle and the stamp in the request. FALSE refuses the request; errors are caught
// and also end as FALSE.
BOOLEAN __pmtpValidateObject(msAFO* r, msqElementQueueHandle) {
    __pmtpObjectArg* a = __pmtpArg(r);
    KRtmTaskID task = __pmtpTask(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    // GiveUp is set by __pmtpErrorObject at the second end of media, so an object that ran out of
    // tape twice is refused from then on.
    if (a->GiveUp || __pmtpGlobal.ShuttingDown) return FALSE;
    if (taskShutDown(task)) {
        __pmtpLog(2, u"ValidateObject task 0x%x is shutting down 0x%x/0x%x returning false \n",
                  task->U.Holdfast.PolicyID, c, rec);
        return FALSE;
    }
    _vmObjectHandle h = nullptr;
    // Tells the catch block whether the flag is this call's own. Without it, an error before the
    // marking could clear a flag that another request had set.
    bool marked = false;  // ObjBeingProcessed set here
    BOOLEAN valid = FALSE;
    TRY {
        {
            ElementLock e(r);
            if (!e.get()) {
                __pmtpLog(2, u"ValidateObject Failed! - Object is NOT in the MOL 0x%x/0x%x \n", c, rec);
                return FALSE;
            }
            if (e.ng().InstanceStamp == pmmomNoStamp) {
                __pmtpLog(1, u"ValidateObject called with bogus instance for 0x%x/0x%x \n", c, rec);
                pitBreakpoint(pitBreakpointStackTrace);
                return FALSE;
            }
            if (e.ng().InstanceNumber != a->InstanceNumber) {
                // A request built for instance 4 is refused once the element is at 5. The element
                // has not been marked yet, so nothing needs undoing.
                __pmtpLog(2, u"Validate Failed latest instance for 0x%x/0x%x Was %lu Current %lu\n", c, rec,
                          a->InstanceNumber, e.ng().InstanceNumber);
                return FALSE;
            }
            e.get()->ObjBeingProcessed = TRUE;
            marked = true;
        }
        if (!a->Reserved) {
            {
                __pmtpTimer t(__pmmomGlobal.VMOpenTicsOn);
                h = vmaoObjectOpenByID(__pmtpId(r));
            }
            // The granted callback may come after this request is gone: it
            // gets its own copy of the task's identity.
            auto* context = new KRtmTaskIDStruct(*task);
            BOOLEAN granted = FALSE;
            {
                __pmtpTimer t(__pmmomGlobal.VMResTics);
                TRY {
                    granted = vmaoReserve(h, vmReserveTypeRead, FALSE, 0, __pmtpReserveGranted, context, nullptr,
                                          nullptr);
                } CATCH {
                    delete context;
                    THROW_LAST;
                } END
            }
            if (!granted) {
                // The handle stays open for the grant, whose request follows.
                __pmtpLog(2, u"Validate Object Failed for 0x%x/0x%x\n", c, rec);
                // ObjBeingProcessed stays TRUE and the context is not deleted, since the late
                // grant still needs both. completionInvalid keeps to this by only unlocking when
                // the status is pmtpStatusDropped.
                return FALSE;
            }
            // Granted at once, so no later callback will need the copy.
            delete context;
            // The element was unlocked during the open and the reservation and may have been
            // removed or replaced meanwhile, hence the second lookup.
            ElementLock e(r);
            if (!e.get()) {
                __pmtpLog(2, u"ValidateObject Failed! - Object is NOT in the MOL after reservation 0x%x/0x%x \n", c,
                          rec);
                vmaoObjectClose(std::exchange(h, nullptr));
                return FALSE;
            }
            // Taken from the element under its lock, not from when the request was built. Process,
            // end of media and the completions all name the instance to the store by this stamp.
            r->InstanceStamp = e.ng().InstanceStamp;
            // The exchange empties h, so the catch block cannot close a handle that now belongs to
            // the request.
            a->ObjectHandle = std::exchange(h, nullptr);
            a->Reserved = TRUE;
        }
        __pmtpLog(2, u"Validate Object Completed Succesfully for 0x%x/0x%x\n", c, rec);
        valid = TRUE;
    } CATCH {
        const uint32_t code = CATCH_CODE;
        TRY {
            ElementLock e(r);
            if (e.get()) {
                if (code == pmtpCatalogNoObject || code == vmErrorNoHandle || code == vmErrorInvalidObject)
                    _pmmomObjectStatusUpdate(task, e.get(), _pmmomEventObjectCancelled);
                // No grant is on its way: nobody else would clear it.
                if (marked) e.done();
            }
        } CATCH {} END
        if (h) vmaoObjectClose(h);
        __pmtpLog(1, u"Validate Object for 0x%x/0x%x caught error 0x%x\n", c, rec, code);
        valid = FALSE;
    } END
    return valid;
}

// Fills one window per call, with the element locked throughout. Incoming status 0 asks for data,
// any other value rewinds the object. MoreData asks for another window; Complete ends the object,
// with an error left in *status if there was one.
void __pmtpProcessObject(msAFO* r, void* window, uint32_t* status, uint32_t* action, void* running) {
    auto* data = static_cast<msObjectData*>(window);
    auto* progress = static_cast<msTapeActionRunningStatus*>(running);
    __pmtpObjectArg* a = __pmtpArg(r);
    KRtmTaskID task = __pmtpTask(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    __pmtpProgressClear(progress);
    const BOOLEAN active = data->DataType == msMediaDataTypeActive ? TRUE : FALSE;
    const BOOLEAN syncComplete = taskSyncComplete(task);
    const BOOLEAN shutDown = taskShutDown(task);
    ElementLock e(r);
    if (!e.get()) {
        pitBreakpoint(pitBreakpointStackTrace);
        THROW(pmmomErrorObjectNotFound);
    }
    // Only an active write made before the first synchronization completes can be suspect; an
    // offsite write is stored with good quality.
    const BOOLEAN suspect = !syncComplete && e.ng().Suspect && active ? TRUE : FALSE;
    if (*status == 0 && !shutDown) {
        TRY {
            const __pmtpPut put = __pmtpObjectDataPut(r, data, active, suspect, progress);
            if (put != __pmtpPut::Complete) {
                *action = msObjActionMoreData;
                __pmtpLog(2,
                          put == __pmtpPut::MoreCatalogData ? u"Process Object for 0x%x/0x%x need more catalog data\n"
                                                            : u"Process Object for 0x%x/0x%x need more file data\n",
                          c, rec);
            } else {
                // Read while the handle is still open; the active completion passes both sizes to
                // pmmsMediaSetBytesUpdate.
                vmaoObjectSizesGet(a->ObjectHandle, &a->PreviousFileSize, &a->CurrentFileSize);
                {
                    __pmtpTimer t(active ? __pmmomGlobal.VMToBeStoredTicsOn : __pmmomGlobal.VMToBeStoredTicsOff);
                    vmaoObjectToBeStoredSet(a->ObjectHandle, r->InstanceStamp,
                                            suspect ? vmQualityDataSuspect : vmQualityGood, e.get()->Renamed);
                }
                if (suspect) {
                    __pmtpTimer t(__pmmomGlobal.PMSuspectTics);
                    _pmmomSuspectObjectAdd(c, rec, task->U.Holdfast.PolicyID, r->InstanceStamp);
                }
                *action = msObjActionComplete;
                // If the offsite copy is already due, the reservation is kept and the completion
                // hands it to a high offsite request. With a commit time of 100 and now at 160 it
                // is kept; at exactly 160 it is not, as the comparison is strict.
                if (e.ng().Status == _pmmomStatusPendingActive && e.ng().OffsiteCommitTime < __pmmomNow() &&
                    !__pmmomGlobal.InitialSyncHighWater) {
                    a->KeepReservation = TRUE;
                } else {
                    vmaoRelease(a->ObjectHandle);
                    a->Reserved = FALSE;
                }
            }
        } CATCH {
            const uint32_t code = CATCH_CODE;
            __pmtpHeaderDrop(r, data);
            __pmtpHandleClose(a);
            *action = msObjActionComplete;
            *status = code;
            __pmtpLog(1, u"Process Object for 0x%x/0x%x caught 0x%x\n", c, rec, code);
        } END
        if (progress) progress->KBProcessedForObject += (data->BytesUsed + 1023) / 1024;
    } else if (*status == 0) {
        // The task is shutting down: the object ends here as Complete with an error status, so the
        // completion takes its failure path and not the stored one.
        __pmtpHeaderDrop(r, data);
        __pmtpHandleClose(a);
        *action = msObjActionComplete;
        *status = pmmomErrorGroupInstance;
        __pmtpLog(2, u"Process Object for 0x%x/0x%x shutting down the task\n", c, rec);
    } else {
        // The object starts over from its header; the store's read of it
        // does not survive that.
        __pmtpHeaderDrop(r, data);
        // The object handle and its reservation stay, and *action and *status are left as they
        // came in.
        __pmtpPackagingClose(a);
        __pmtpLog(1, u"Process Object for 0x%x/0x%x called with status of 0x%x\n", c, rec, *status);
    }
}

// The first end of media resets the request so the object can be written again from its start;
// ReachedEOM remembers it. The second sets GiveUp and reports an error to the task.
void __pmtpErrorObject(msAFO* r, uint32_t, _msDevHandle) {
    __pmtpObjectArg* a = __pmtpArg(r);
    KRtmTaskID task = __pmtpTask(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    const auto notStored = [&] {
        if (!a->ObjectHandle) return;
        TRY { vmaoObjectInstanceNotStored(a->ObjectHandle, r->InstanceStamp); }
        CATCH {
            if (CATCH_CODE == vmErrorNoSuchInstance)
                __pmtpLog(1, u"__pmtpErrorObject for object 0x%x/0x%x Instance not found!\n", c, rec);
            else
                __pmtpLog(1, u"__pmtpErrorObject for object 0x%x/0x%x caught 0x%x\n", c, rec, CATCH_CODE);
        } END
    };
    // The store's read of the object may have stopped in its middle (the
    // end came while it was being packed): it is closed, so that whichever
    // session takes the object next reads it from its start.
    __pmtpPackagingClose(a);
    if (!a->ReachedEOM) {
        a->HeaderWritten = FALSE;
        a->KeepReservation = FALSE;
        a->GiveUp = FALSE;
        // Must come before the handle is closed, because the lambda reaches the store through it
        // and does nothing without one.
        notStored();
        __pmtpHandleClose(a);
        a->PreviousFileSize = a->CurrentFileSize = 0;
        a->ReachedEOM = TRUE;
        TRY {
            ElementLock e(r);
            e.done();
        } CATCH {} END
        __pmtpLog(2, u"__pmtpErrorObject for object 0x%x/0x%x finished\n", c, rec);
        return;
    }
    a->GiveUp = TRUE;
    TRY {
        if (a->ObjectHandle) {
            // The file name is attached first because tmError gets the thread's error information
            // as an argument. The path comes from the open handle, so all this precedes the close
            // below.
            KRsfStorePath path = vmaoObjectPathGet(a->ObjectHandle);
            gseaAttachText(KRgseaFileName, path->Name);
            sfspStorePathFree(path);
        }
        tmError(task, pmmomErrorEndOfMediaTwice, gseaThreadEASInfoGet());
    } CATCH {
        __pmtpLog(1, u"__pmtpErrorObject for object 0x%x/0x%x caught 0x%x\n", c, rec, CATCH_CODE);
    } END
    notStored();
    __pmtpHandleClose(a);
    __pmtpLog(1, u"__pmtpErrorObject for object 0x%x/0x%x hit EOM twice!\n", c, rec);
}

namespace {

// Step 1 of both completions: TRUE when the request ended here (element
// gone or replaced, dropped by validate, or the task shutting down).
bool completionInvalid(msAFO* r, uint32_t status, ElementLock& e, const char16_t* message) {
    // On false the element is still locked and the caller carries on with it. On true the handle
    // is closed, the lock is gone and the caller must only return.
    if (e.get() && status != pmtpStatusDropped && !taskShutDown(__pmtpTask(r))) return false;
    __pmtpObjectArg* a = __pmtpArg(r);
    __pmtpHandleClose(a);
    const bool mine = e.get() != nullptr;
    // A request dropped by validate may have a late reservation on its way,
    // whose request takes the element over.
    if (status != pmtpStatusDropped)
        e.done();
    else
        e.unlock();
    // If the element is gone or replaced, this request has no reference left to release.
    if (mine) referenceRelease(r);
    __pmtpLog(2, message, __pmtpCat(r), __pmtpRec(r));
    return true;
}

// Ends a request whose write failed. The element is unlocked before the reference is released, and
// must not be touched afterwards. pmtpStatusRemoved is not reported to the task as an error.
void failed(msAFO* r, uint32_t status, ElementLock& e, const char16_t* message) {
    __pmtpHandleClose(__pmtpArg(r));
    e.done();
    referenceRelease(r);
    if (status != pmtpStatusRemoved) {
        TRY { tmError(__pmtpTask(r), status, gseaThreadEASInfoGet()); }
        CATCH {} END
    }
    __pmtpLog(1, message, status, __pmtpCat(r), __pmtpRec(r));
}

// A completion's caught error: the handle closed, the element let go.
void caught(msAFO* r, uint32_t code, ElementLock& e, const char16_t* message) {
    __pmtpHandleClose(__pmtpArg(r));
    // Has no effect if the completion had already unlocked, as when queueing the offsite request
    // throws.
    e.done();
    assertionCheck(code);
    __pmtpLog(1, message, __pmtpCat(r), __pmtpRec(r), code);
}

}  // namespace

// Records the active copy, then takes one of three ways by the element's new status: finish at
// once when offsites are not kept, queue an offsite request that inherits the reference, or finish
// because no offsite copy is due.
void __pmtpCompleteObjectActive(msAFO* r, uint32_t status) {
    __pmtpObjectArg* a = __pmtpArg(r);
    KRtmTaskID task = __pmtpTask(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    ElementLock e(r);
    if (completionInvalid(r, status, e, u"Object Completion(Active Tape) object no longer valid for 0x%x/0x%x\n"))
        return;
    if (status != 0) {
        failed(r, status, e, u"Object Completion(Active Tape) error status of %x for 0x%x/0x%x\n");
        return;
    }
    TRY {
        const BOOLEAN notKept = __pmtpOffsitesNotKept();
        vmStorageLocation l;
        __pmtpInstanceStored(a, __pmtpId(r), r->InstanceStamp, __pmtpLocation(&l, r->FileStamp, FALSE, a->NoCache),
                             notKept ? dcStatusSafe : dcStatusPendingOffsite, e.get()->Renamed);
        if (!a->KeepReservation) __pmtpHandleClose(a);
        const _pmmomItemStatus now = _pmmomObjectStatusUpdate(task, e.get(), _pmmomEventOnActiveTape);
        pmmsMediaSetBytesUpdate(a->PreviousFileSize, a->CurrentFileSize);
        if (now == _pmmomStatusPendingOffsite && notKept) {
            __pmtpHandleClose(a);
            // With no offsite copy to wait for, the offsite event is raised straight away so that
            // the element moves past pending offsite.
            _pmmomObjectStatusUpdate(task, e.get(), _pmmomEventOnOffsiteTape);
            e.done();
            referenceRelease(r);
            __pmtpLog(2, u"Object Completion(Active Tape) Callback finished for ( No offsite ) 0x%x/0x%x\n", c, rec);
        } else if (now == _pmmomStatusPendingOffsite) {
            // Starts zeroed and copies only what carries over, so the offsite write has its own
            // header and end of media state and may run out of tape once itself.
            __pmtpObjectArg offsite{};
            offsite.NoCache = a->NoCache;
            offsite.Element = a->Element;
            offsite.InstanceNumber = a->InstanceNumber;
            offsite.ObjectHandle = a->ObjectHandle;
            // With a kept reservation, the offsite validate skips its open and reserve and uses
            // this handle.
            offsite.Reserved = a->Reserved;
            const uint32_t op = a->KeepReservation ? mssMigrationOperationMigrateHighOffsite
                                                   : mssMigrationOperationMigrateOffsite;
            msAFO next = __pmtpObjectRequest(task, __pmtpId(r), r->InstanceStamp, op, &offsite, TRUE);
            e.done();
            // The handle and the reference go with the offsite request.
            a->ObjectHandle = nullptr;
            // The old request no longer owns the handle, so if queueing throws, caught() does not
            // close it a second time; the inner catch does that through the offsite argument.
            a->Reserved = FALSE;
            TRY { __pmtpQueue(&next); }
            CATCH {
                if (offsite.ObjectHandle) vmaoObjectClose(offsite.ObjectHandle);
                referenceRelease(r);
                THROW_LAST;
            } END
            __pmtpLog(2, u"Object Completion(Active Tape) Callback finished for 0x%x/0x%x\n", c, rec);
        } else {
            __pmtpHandleClose(a);
            e.done();
            referenceRelease(r);
            __pmtpLog(2, u"Object Completion(Active Tape) finished for 0x%x/0x%x No offsite status = %lu\n", c, rec,
                      uint32_t(now));
        }
    } CATCH {
        caught(r, CATCH_CODE, e, u"Object Completion(Active Tape) Callback for 0x%x/0x%x caught error 0x%x\n");
    } END
}

void __pmtpCompleteObjectOffsite(msAFO* r, uint32_t status) {
    __pmtpObjectArg* a = __pmtpArg(r);
    KRtmTaskID task = __pmtpTask(r);
    const uint32_t c = __pmtpCat(r), rec = __pmtpRec(r);
    ElementLock e(r);
    if (completionInvalid(r, status, e, u"Offsite callback: Object is NOT in the MOL 0x%x/0x%x \n")) return;
    if (status == pmtpStatusOffsitesRefused) {
        __pmtpHandleClose(a);
        // Compared under the lock, before done() gives it up. If the element has moved from
        // instance 4 to 5, the slot is not marked safe on behalf of the older one.
        const bool same = e.ng().InstanceNumber == a->InstanceNumber;
        e.done();
        referenceRelease(r);
        if (same) _pmtpCacheStatusUpdateToSafe(__pmtpId(r), dcProtectionSlot);
        __pmtpLog(2, u"Object Completion(Offsite Tape) no more offsites for 0x%x/0x%x\n", c, rec);
        return;
    }
    if (status != 0) {
        failed(r, status, e, u"Object Completion(Offsite Tape) status of 0x%x for 0x%x/0x%x\n");
        return;
    }
    // ObjBeingProcessed is cleared before the status update, so the success path ends with
    // unlock() and not done().
    TRY {
        vmStorageLocation l;
        __pmtpInstanceStored(a, __pmtpId(r), r->InstanceStamp, __pmtpLocation(&l, r->FileStamp, TRUE, a->NoCache),
                             dcStatusSafe, e.get()->Renamed);
        __pmtpHandleClose(a);
        e.get()->ObjBeingProcessed = FALSE;
        _pmmomObjectStatusUpdate(task, e.get(), _pmmomEventOnOffsiteTape);
        e.unlock();
        referenceRelease(r);
        __pmtpLog(2, u"Object Completion(Offsite Tape) Callback finished for 0x%x/0x%x\n", c, rec);
    } CATCH {
        caught(r, CATCH_CODE, e, u"Object Completion(Offsite Tape) Callback for 0x%x/0x%x caught 0x%x\n");
    } END
}
