// Restore scans: the catalog walks of restore tasks, listed so that a
// cancel reaches them and the console can show them.
#include <algorithm>
#include <atomic>
#include <list>

#include "base/pi/pie.h"
#include "service/rm/rm_internal.h"
#include "service/store/sf/sfsp.h"

namespace {

// Runs catalog walks for restore tasks and hands each object found to the scan's callback. A scan
// is created, started and closed in that order, and the start does the whole walk on the calling
// thread. ScanListAccess guards the list, which lets start and close refuse a scan that is not in
// it; the walk itself runs without the lock. An error during the walk does not reach the caller:
// it is reported to the task and clears bAllObjects.
std::mutex ScanListAccess;
std::list<_rmcsScanStruct*> ScanList;

// The caller holds ScanListAccess. Only the address is compared, so a pointer to a scan already
// deleted can be asked about.
bool listed(_rmcsScanStruct* scan) {
    return std::find(ScanList.begin(), ScanList.end(), scan) != ScanList.end();
}

void notListed(_rmcsScanStruct* scan) {
    // Clears the info first, so that the error carries the scan handle and no fields of an earlier
    // error.
    gseaInfoClear();
    gseaAttachNumber(KRgseaScanHandle, rmAddress(scan));
    THROW(rmErrorScanNotListed);
}

}  // namespace

void rmcsInitialize() {}

void rmcsDeinitialize() {
    std::list<_rmcsScanStruct*> scans;
    {
        std::lock_guard g(ScanListAccess);
        // Works on a copy, because _rmcsScanClose takes the same mutex and removes the scan from
        // the list.
        scans = ScanList;
    }
    for (_rmcsScanStruct* s : scans) {
        // A scan that fails to close does not keep the others from being closed.
        TRY {
            _rmcsScanClose(s);
        } CATCH {
        } END
    }
}

_rmcsScanStruct* _rmcsScanCreate(__tmpmPolicySpec spec, __rmcsScanType type, rmcsScanCallback callback) {
    if (spec->TaskParams.TaskID.TaskType != KRtmTaskTypeDS) rmAssert();
    // The list handle comes from the task's memory, so that must be set up before a scan is
    // created. The catalog scan stays null until the start.
    auto* scan = new _rmcsScanStruct{spec->TaskParams.TaskID, type, rmroTaskMemoryOf(spec)->ROLHandle, nullptr,
                                     callback};
    std::lock_guard g(ScanListAccess);
    ScanList.push_back(scan);
    return scan;
}

void _rmcsScanValidate(_rmcsScanStruct* scan) {
    std::lock_guard g(ScanListAccess);
    if (!listed(scan)) {
        rmAssert();
        notListed(scan);
    }
}

void _rmcsScanClose(_rmcsScanStruct* scan) {
    {
        std::lock_guard g(ScanListAccess);
        if (!listed(scan)) notListed(scan);
        // Removal under the lock decides who deletes: a second close of the same scan finds it
        // unlisted and throws.
        ScanList.remove(scan);
    }
    // _rmcsScanStart closes the catalog scan itself, so an open one here is unexpected; it is
    // still closed before the record goes.
    if (scan->vmScan) {
        rmAssert();
        vmviScanClose(scan->vmScan);
    }
    delete scan;
}

void _rmcsScanCancel(KRtmTaskID task) {
    // The walks look at the task's cancel flag after every object; the
    // catalog scan under them yields at each object, so no more is needed.
    (void)task;
}

// The caller frees the returned path with sfspStorePathFree. For the server SRV a file restore
// gets \\SRV and a registry restore \\SRV\Registry, the latter without a qualification.
KRsfStorePath rmcsRestorePathCreate(__tmpmPolicySpec spec, oqQualHandle* qualification) {
    const KRpsJobParamsStruct& params = spec->TaskParams.Parameters;
    if (params.jobtype == KRecjcRestoreType) {
        *qualification = spec->QualHandle;
        const std::u16string text = u"\\\\" + std::u16string(params.U.restore.OriginalServer);
        return sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
    }
    if (params.jobtype != KRecjcRegistryRestore) rmAssert();
    *qualification = nullptr;
    // The hives sit below the server's hidden volume "Registry".
    const std::u16string text = u"\\\\" + std::u16string(params.U.regRestore.OriginalServer) + u"\\Registry";
    return sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
}

void _rmcsScanStart(_rmcsScanStruct* scan) {
    _rmcsScanValidate(scan);
    // Taken from the restore object list, whose PolicySpec must be set before a scan starts.
    __tmpmPolicySpec spec = scan->ROLHandle->PolicySpec;
    _rmroROLStruct* rol = scan->ROLHandle;
    rol->JobType = spec->TaskParams.Parameters.jobtype;
    oqQualHandle qualification = nullptr;
    KRsfStorePath path = rmcsRestorePathCreate(spec, &qualification);
    uint32_t options = 0;
    if (scan->ScanType == rmcsScanTypeCACHE)
        options = rmCacheScanOptions;
    else if (scan->ScanType == rmcsScanTypeNONE)
        rmAssert();
    // Both restore kinds keep their flags and view time in the same place.
    const KRpsRestoreParamsStruct& restore = spec->TaskParams.Parameters.U.restore;
    if (restore.Flags & rmIncludeDeleted) options |= rmIncludeDeleted;
    // Kept for __rmroRestoreTapeList, which opens the postponed objects again by id with the same
    // options.
    rol->FindOptions = options;
    TRY {
        scan->vmScan = vmviScanOpen(path, options, qualification, restore.ViewTime);
        while (vmviScanObjectData* object = vmviScanNextObject(scan->vmScan)) {
            if (rmroCancelling(rol)) {
                if (scan->ScanType == rmcsScanTypeCACHE) rol->bAllObjects = false;
                break;
            }
            scan->Callback(scan, object);
            // Asked again because the callback can take long: a cancel during the last object
            // would otherwise end the walk with bAllObjects still true.
            if (rmroCancelling(rol)) {
                if (scan->ScanType == rmcsScanTypeCACHE) rol->bAllObjects = false;
                break;
            }
        }
    } CATCH {
        // The objects the walk did not reach were never counted: without
        // this the restore would complete as if it had them all.
        const uint32_t code = CATCH_CODE;
        rmPrint(-1, u"_rmcsScanStart: Scan exits with CATCH\n");
        rmErrorPrint(u"_rmcsScanStart", code);
        rol->bAllObjects = false;
        rmTaskError(rol, code);
    } END
    sfspStorePathFree(path);
    std::lock_guard g(ScanListAccess);
    if (scan->vmScan) vmviScanClose(scan->vmScan);
    // Null tells _rmcsScanClose that nothing is left to close.
    scan->vmScan = nullptr;
}

void rmcsScanInfoDump(__piciScreenHandle screen, _rmcsScanStruct* scan) {
    std::lock_guard g(ScanListAccess);
    int n = 0;
    for (_rmcsScanStruct* s : ScanList) {
        // A null scan prints them all. The argument is only compared, so an unlisted one prints no
        // entry and a count of 0.
        if (scan && s != scan) continue;
        piciPrintf(screen, u"TaskID: 0x%x %s scan (hROL: 0x%x)\n", s->Task.U.Holdfast.PolicyID,
                   s->ScanType == rmcsScanTypeTAPE ? u"TAPE" : u"CACHE", rmAddress(s->ROLHandle));
        piciPrintf(screen, u"    vmScan: 0x%x Callback: 0x%x\n", rmAddress(s->vmScan),
                   rmAddress(reinterpret_cast<const void*>(s->Callback)));
        ++n;
    }
    piciPrintf(screen, u"%d scans in list\n", n);
}
