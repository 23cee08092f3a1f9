// A restore task's processing: the thread that scans the catalog for the
// objects to restore and drives them through the list, the objects that
// wait for room, the task events and the cancel.
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/jm/jm.h"
#include "service/ps/ps.h"
#include "service/rm/rm_internal.h"
#include "service/tm/tm.h"

namespace {

// Runs a restore on a thread of its own, in two phases. The catalog walk sends the cached objects
// and tape objects up to a limit, and puts further tape objects into TapeRestoreList; once the
// cache transfers are done, that list is worked off. The thread then waits for the object list to
// empty, completes the restore and sets ProcessingDone. bAllObjects is cleared where objects were
// missed, so that the restore does not count as whole. A cancel raises a flag that the loops look
// at and waits for the thread to end.
constexpr uint32_t kStack = 8 * 1024;  // a minimum; the platform layer gives what it needs

// An atomic view of a plain field of the task memory, which several threads read and write.
// Accesses to those flags and counts must go through it, since a plain one at the same time would
// be a data race.
template <class T>
std::atomic_ref<T> flag(T& field) {
    return std::atomic_ref<T>(field);
}

// The platform pair whose play into the Holdfast store the cache phase
// pauses, or 0.
uint32_t pairOf(__tmpmPolicySpec spec) {
    KRpsPlatformPairStruct pp{};
    BOOLEAN found = FALSE;
    // A failed lookup counts as no pair: the restore then goes on without pausing anything.
    TRY {
        found = psPPLookupName(spec->TaskParams.Parameters.U.restore.OriginalServer, &pp);
    } CATCH {
    } END
    return found ? pp.idPP : 0;
}

// A walk that went through without finding a single object to restore:
// the path has no version at or before the restore's time. Said to the
// task, so that the job ends with that reason instead of completing with
// nothing restored and no word why.
void nothingAtThatTimeCheck(_rmroROLStruct* rol) {
    if (!rol->bAllObjects || rmroCancelling(rol)) return;  // the walk itself failed or was stopped
    {
        // The block ends the lock before the error is reported, so the statistics stay free during
        // the call.
        std::lock_guard g(rol->ROLStatsMutex);
        if (rol->Stats.TotalObjects != 0) return;
    }
    rmPrint(-1, u"Nothing to restore at the restore's time: %x (hROL)\n", rmAddress(rol));
    rol->bAllObjects = false;
    rmTaskError(rol, cmErrorNoInstance);
}

void cacheScan(_rmroROLStruct* rol) {
    rmPrint(-1, u"Start cache scan: %x (hROL)\n", rmAddress(rol));
    // Non-null only while this function still has to close the scan. It is cleared before the
    // regular close, so that a throw from that close does not lead to a second one in the handler.
    _rmcsScanStruct* scan = nullptr;
    TRY {
        scan = _rmcsScanCreate(rol->PolicySpec, rmcsScanTypeCACHE, __rmroCacheScanObjectCallback);
        _rmcsScanStart(scan);
        nothingAtThatTimeCheck(rol);
        _rmcsScanStruct* closing = scan;
        scan = nullptr;
        _rmcsScanClose(closing);
        rmPrint(-1, u"End cache scan: %x (hROL)\n", rmAddress(rol));
    } CATCH {
        rmPrint(-1, u"End cache scan with CATCH: %x (hROL)\n", rmAddress(rol));
        rmErrorPrint(u"__rmroRestoreCacheScanThread Scan", CATCH_CODE);
        if (scan) {
            TRY {
                _rmcsScanClose(scan);
            } CATCH {
            } END
        }
    } END
    rol->bCacheScanRunning = false;
    // A walk that left nothing to transfer from the cache has to set the event itself, or the
    // processing thread would wait on it without end. The running flag is cleared first, so the
    // scan already counts as ended when the event comes.
    if (rmroCacheTransferListEmpty(rol)) rol->CacheTransferDone.set();
}

void executeThread(void* argument) { __rmroRestoreExecuteThread(static_cast<__tmpmPolicySpec>(argument)); }

// Adds an object and starts it; a duplicate is printed, anything else is
// reported to the task.
void addAndDrive(_rmroROLStruct* rol, const __cmCatalogID& id, const vmStorageLocation& location,
                 uint32_t instance, bool cacheList, const std::u16string& path, const char16_t* label,
                 bool deleted) {
    // Covers the first state step as well as the add, so a failure in either is handled below.
    TRY {
        _rmroROLObjectStruct* o =
            _rmroROLAdd(rol, id.CatalogNumber, id.RecordNumber, location, instance, cacheList, nullptr, nullptr);
        rmroStateNext(rol, o, 0);
    } CATCH {
        if (CATCH_CODE == rmErrorDuplicate) {
            rmPrint(2, u"Duplicate scan of Catalog ID %d.%d Instance: %d%s\n", id.CatalogNumber, id.RecordNumber,
                    instance, deleted ? u" DELETED" : u"");
        } else {
            rmAssert();
            // The object will not be restored, so the restore must not count as whole. A duplicate
            // leaves this alone, since the object is in the list already.
            rol->bAllObjects = false;
            rmPrint(-1, u"Unable to add to ROL: %s\n", path);
            rmErrorPrint(label, CATCH_CODE);
            rmTaskError(rol, rmErrorNotAdded, path);
        }
    } END
}

}  // namespace

// The memory is part of the spec itself and lives exactly as long as it does.
_rmroTaskMemory* rmroTaskMemoryOf(__tmpmPolicySpec spec) { return &spec->ComponentMemory.Holdfast.RestoreMemory; }

bool rmroCancelling(_rmroROLStruct* rol) {
    // A list without task memory counts as not cancelled.
    return rol->TaskMem && flag(rol->TaskMem->ScanCancelInProgress).load() != FALSE;
}

void rmroTaskEventNotify(KRtmTaskID task, uint32_t event) {
    rmPrint(1, u"TaskEventNotify: For task 0x%x, Event = %u\n", task->U.Holdfast.PolicyID, event);
    __tmpmPolicySpec spec = nullptr;
    TRY {
        spec = tmPolicySpecGet(task);
    } CATCH {
        rmPrint(-1, u"TaskEventNotify: Caught error 0x%x getting the policy\n", CATCH_CODE);
        return;
    } END
    if (!spec) return;
    _rmroTaskMemory* m = rmroTaskMemoryOf(spec);
    if (event == tmRTaskTaskStarted) {
        // Clears what an earlier cancel left behind; a flag still set would stop the new walk at
        // its first object.
        flag(m->ScanCancelInProgress).store(FALSE);
        flag(m->vmScanCancelled).store(FALSE);
    }
    // However the task ends, HSM results nobody claimed give their cache slots back and those
    // still in progress are cancelled. The flush accepts a null list.
    if (event == tmRTaskTaskCancelled || event == tmRTaskTaskStopped || event == tmRTaskTaskCompleted)
        rmroHSMRestoreListFlush(m->ROLHandle);
}

void rmroRestoreProcessingStart(__tmpmPolicySpec spec) {
    if (spec->TaskParams.TaskID.TaskType != KRtmTaskTypeDS) rmAssert();
    _rmroROLStruct* rol = rmroTaskMemoryOf(spec)->ROLHandle;
    // Reset before the thread exists: done later, it could wipe out the set of a restore that
    // ended quickly, and a waiter would hang.
    rol->ProcessingDone.reset();
    // If no thread can be started, the event is set again before the error goes on, because a
    // later cancel would otherwise wait for a thread that does not exist.
    TRY {
        pitThreadBegin(executeThread, kStack, spec, u"Restore Processing Thread");
    } CATCH {
        rol->ProcessingDone.set();
        THROW_LAST;
    } END
}

void __rmroRestoreExecuteThread(__tmpmPolicySpec spec) {
    _rmroTaskMemory* m = rmroTaskMemoryOf(spec);
    _rmroROLStruct* rol = m->ROLHandle;
    rol->TaskID = spec->TaskParams.TaskID;
    rol->PolicySpec = spec;
    rol->JobType = spec->TaskParams.Parameters.jobtype;
    // The transfer thread must run before the walk starts driving objects. If it cannot start, the
    // job ends here; the task id and the completion function are copied before ProcessingDone is
    // set, since a waiting cancel may free the task from then on.
    TRY {
        rmrtTransferThreadStart(rol);
        rmPrint(0, u"Transfer initialized: %x (hROL)\n", rmAddress(rol));
    } CATCH {
        rmPrint(-1, u"Transfer initialize failed: %x (hROL)\n", rmAddress(rol));
        rmErrorPrint(u"__rmroRestoreExecuteThread TI", CATCH_CODE);
        KRtmTaskIDStruct task = rol->TaskID;
        const tmTaskCompleteFunc complete = spec->TaskCompleteFunc;
        rol->ProcessingDone.set();
        if (complete) complete(&task);
        return;
    } END

    const uint32_t pair = pairOf(spec);
    // True while a resume is still owed. The handler below looks at it, so that a failed walk does
    // not leave the play paused.
    bool paused = false;
    // CacheTransferDone is reset before the walk, because the walk may already set it; a reset
    // afterwards would lose that signal.
    TRY {
        if (pair) {
            jmPlayToHxStorePause(pair);
            paused = true;
        }
        rol->bCacheScanRunning = true;
        rol->CacheTransferDone.reset();
        cacheScan(rol);
        rol->CacheTransferDone.wait();
        rmPrint(-1, u"Cache transfer complete: %x (hROL)\n", rmAddress(rol));
        if (paused) {
            // Cleared before the resume, so that a throw from it does not cause a second one. The
            // pause ends with the cache phase; the postponed tape objects are sent with the play
            // running again.
            paused = false;
            jmPlayToHxStoreResume(pair);
        }
        __rmroRestoreTapeList(rol);
    } CATCH {
        if (paused) jmPlayToHxStoreResume(pair);
        rmPrint(-1, u"Cache scan failed: %x (hROL)\n", rmAddress(rol));
        rol->bCacheScanRunning = false;
        rol->bAllObjects = false;  // the tape list's rest was never sent
        rmErrorPrint(u"__rmroRestoreExecuteThread scan", CATCH_CODE);
    } END

    rol->ROLEmpty.wait();
    rmPrint(-1, u"ROL empty: %x (hROL)\n", rmAddress(rol));
    // Set before the wake, so that the transfer thread finds it when it looks. From here on
    // rmroHSMRestore turns new requests away.
    rol->bShutdown = true;
    rol->TransferWake.set();  // the transfer thread ends now, not at its next step
    rmrtRestoreComplete(rol);
    // A cancel waits for ProcessingDone and may free the task right after:
    // what the completion needs is taken first.
    KRtmTaskIDStruct task = rol->TaskID;
    const tmTaskCompleteFunc complete = spec->TaskCompleteFunc;
    // Read before ProcessingDone is set, because the flag lies in memory that may be gone
    // afterwards. After a cancel the completion function is not called.
    if (flag(m->ScanCancelInProgress).load()) {
        rmPrint(-1, u"Restore cancelled: %x (hROL)\n", rmAddress(rol));
        rol->ProcessingDone.set();
    } else {
        rmPrint(-1, u"Restore complete: %x (hROL)\n", rmAddress(rol));
        rol->ProcessingDone.set();
        // Uses only the local copies, since neither the list nor the spec may be touched once the
        // event is set.
        if (complete) complete(&task);
    }
}

void __rmroCacheScanObjectCallback(_rmcsScanStruct* scan, vmviScanObjectData* object) {
    _rmroROLStruct* rol = scan->ROLHandle;
    vmStorageLocation best{};
    // A failed lookup is treated like an object without a location: it still enters the totals
    // below but is not sent.
    TRY {
        best = rmroLocationBestFind(scan->vmScan, false, nullptr);
    } CATCH {
        rmAssert();
        rmErrorPrint(u"__rmroCacheScanObjectCallback Location:", CATCH_CODE);
        best = {};
    } END
    const std::u16string path = rmPathText(object->Path);
    const bool bare = !object->Properties && !object->Security;
    // Has nothing to restore, so it is left out before the statistics and does not raise the
    // total.
    if (object->IsContainer && bare && best.Type == vmStorageLocationNone) {
        rmPrint(1, u"Synthetic container %s\n", path);
        return;
    }
    // Containers and objects without properties count as 0 bytes. A negative size is raised to 0
    // first, since -1 converted to uint64_t would add 18446744073709551615 bytes.
    const uint64_t size = object->IsContainer || !object->Properties
                              ? 0
                              : uint64_t(std::max<int64_t>(0, object->Properties->DefaultStreamSize));
    // Counted before the location is judged, so objects that are not sent are in the total too.
    _rmroStatsUpdate(rol, rmStatTotal | rmStatBytes, size);
    if (best.Type == vmStorageLocationNone) {
        rmPrint(-1, u"Qualified without location: %s\n", path);
        return;
    }
    if (object->IsContainer && bare) {
        rmPrint(-1, u"Container without properties or security: %s\n", path);
        return;
    }
    const uint32_t instance = object->Instance;
    if (best.Type == vmStorageLocationDiskCache || best.Type == vmStorageLocationEmpty) {
        rmPrint(2, u"Catalog ID: %d.%d Instance: %d%s\n", object->CatalogID.CatalogNumber,
                object->CatalogID.RecordNumber, instance, object->IsDeleted ? u" DELETED" : u"");
        vmStorageLocation found = best;
        found.Type = vmStorageLocationNone;  // looked up again when it is sent
        addAndDrive(rol, object->CatalogID, found, instance, true, path, u"__rmroCacheScanObjectCallback ROLAdd",
                    object->IsDeleted);
        return;
    }
    // The limit is compared with all objects in the list, cached ones included. With a limit of
    // 7000, a tape object that finds 6999 there is started at once, and one that finds 7000 is
    // postponed.
    if (uint32_t(rmroObjectsInROL(rol)) >= rmGlobals().ROLTapeObjectLimit) {
        std::lock_guard g(rol->ROLMutex);
        // The instance is kept with the id, so that the tape phase opens the same version again
        // and not a newer one.
        rol->TapeRestoreList.push_back({object->CatalogID, instance});
        return;
    }
    addAndDrive(rol, object->CatalogID, best, instance, false, path, u"__rmroCacheScanObjectCallback ROLAdd(tape):",
                object->IsDeleted);
}

void __rmroRestoreTapeList(_rmroROLStruct* rol) {
    for (;;) {
        __rmroTapeRestoreEntry entry;
        {
            std::lock_guard g(rol->ROLMutex);
            if (rol->TapeRestoreList.empty()) return;
            // Copied so that the mutex is not held during the catalog lookup and the wait for
            // room, which can both take long.
            entry = rol->TapeRestoreList.front();
        }
        // Declared outside the block so that the handler can close it; it is set back to null
        // after the regular close.
        __vmviScanHandle scan = nullptr;
        TRY {
            vmStorageLocation best{};
            TRY {
                scan = vmviScanOpenByID(entry.CatalogID, entry.InstanceTime, rol->FindOptions);
                if (vmviScanObjectDataGet(scan)) best = rmroLocationBestFind(scan, true, nullptr);
            } CATCH {
                rmAssert();
                rmErrorPrint(u"__rmroRestoreTapeList Location:", CATCH_CODE);
                best = {};
            } END
            if (scan) vmviScanClose(scan);
            scan = nullptr;
            std::u16string path;
            TRY {
                KRsfStorePath p = vmviObjectPathGet(entry.CatalogID);
                path = rmPathText(p);
                sfspStorePathFree(p);
            } CATCH {
            } END
            if (best.Type == vmStorageLocationNone) {
                // The path may be empty when its lookup failed; the error then goes out without a
                // file name.
                rol->bAllObjects = false;
                rmTaskError(rol, rmErrorNoTapeLocation, path);
                rmPrint(-1, u"Qualified without tape location: %s\n", path);
            } else {
                bool waiting = false;
                // A cancel ends the wait for room. The entries that remain then pass through
                // without being added, which empties the list.
                while (!rmroCancelling(rol)) {
                    if (uint32_t(rmroObjectsInROL(rol)) < rmGlobals().ROLTapeObjectLimit) {
                        if (waiting)
                            rmPrint(1, u"Resume Tape Restore List process: %x (hROL)\n", rmAddress(rol));
                        addAndDrive(rol, entry.CatalogID, best, entry.InstanceTime, false, path,
                                    u"__rmroTapeScanObjectCallback ROLAdd:", false);
                        break;
                    }
                    if (!waiting) rmPrint(1, u"Suspend Tape Restore List process: %x (hROL)\n", rmAddress(rol));
                    // Remembers that the suspension was printed, so a long wait gives one suspend
                    // and one resume message, not one every half second.
                    waiting = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            }
        } CATCH {
            if (scan) vmviScanClose(scan);
            THROW_LAST;
        } END
        std::lock_guard g(rol->ROLMutex);
        // Removed only after it was dealt with. New entries are added at the back, so the front is
        // still the one copied above.
        rol->TapeRestoreList.pop_front();
    }
}

// The caller may free the task once this returns, because it waits for ProcessingDone. It must not
// run on the processing thread, which would then wait for itself.
void rmroRestoreCancel(__tmpmPolicySpec spec) {
    if (spec->TaskParams.TaskID.TaskType != KRtmTaskTypeDS) rmAssert();
    _rmroTaskMemory* m = rmroTaskMemoryOf(spec);
    _rmroROLStruct* rol = m->ROLHandle;
    // Raised before the objects are cancelled, so that the walk and the tape loop stop adding new
    // ones behind the cancel.
    flag(m->ScanCancelInProgress).store(TRUE);
    flag(m->InUseCount).fetch_add(1);
    // A throw from one of the waits is only printed, and the cancel still finishes. InUseCount is
    // taken back on both ways out.
    TRY {
        _rmcsScanCancel(&spec->TaskParams.TaskID);
        const uint32_t type = spec->TaskParams.Parameters.jobtype;
        if (type == 1 || type == 2 || type == 3 || type == 10 || type == 12) _rmroROLCancel(rol, nullptr);
        rmroHSMRestoreListFlush(rol);
        TRY {
            rmtrRequestsRemove(rol);
            rmrtTransferThreadWait(rol);
            rol->ROLEmpty.wait();
            rol->ProcessingDone.wait();
        } CATCH {
            rmPrint(-1, u"ROL emptied by CATCH during cancel: %x (hROL)\n", rmAddress(rol));
            rmErrorPrint(u"rmroRestoreCancel Waiting for ROL emtpy", CATCH_CODE);
        } END
        flag(m->vmScanCancelled).store(TRUE);
        flag(m->InUseCount).fetch_sub(1);
    } CATCH {
        rmPrint(-1, u"rmroRestoreCancel: caught error %x\n", CATCH_CODE);
        flag(m->InUseCount).fetch_sub(1);
        THROW_LAST;
    } END
}
