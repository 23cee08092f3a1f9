// A restore's statistics, the statuses it reports to its job, the
// transfer-rate work item and the dumps of a list and its objects.
#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "platform/text/krfmt.h"
#include "service/cs/cssession.h"
#include "service/rm/rm_internal.h"

namespace {

// Keeps the counters of a restore, reports its progress to the job and prints lists and objects on
// a screen. State changes and senders update Stats under ROLStatsMutex, and reports are made from
// copies after that lock is released. A work item started by rmroXferRateStart reports rate,
// percentage and time left, then queues itself again until rmroXferRateStop sets NetUtilStop. A
// report that throws is logged and does not stop the restore.
void status(_rmroROLStruct* rol, uint32_t code, std::initializer_list<std::pair<KRgseaFieldID, uint64_t>> numbers,
            const std::u16string* text = nullptr) {
    TRY {
        gseaInfoClear();
        for (const auto& [id, value] : numbers) gseaAttachNumber(id, value);
        if (text) gseaAttachText(KRgseaRestoreObject, *text);
        rmReportHooks.StatusSet(&rol->TaskID, code, FALSE);
    } CATCH {
        rmErrorPrint(u"rmStatusSet", CATCH_CODE);
    } END
}

const char16_t* notText(bool flag) { return flag ? u"" : u"NOT "; }

// Types 0 to 4 index the array; a larger number gives a question mark instead of a read past its
// end.
const char16_t* locationName(uint16_t type) {
    static const char16_t* const names[] = {u"None", u"Empty", u"DiskCache", u"OnlineTape", u"OffSiteTape"};
    return type < 5 ? names[type] : u"?";
}

// Follows NextToTransfer, so the list must not change meanwhile; rmroROLHandleDump holds ROLMutex
// while it counts. A null head gives 0.
int countAlong(const _rmroROLObjectStruct* head) {
    int n = 0;
    for (; head; head = head->NextToTransfer) ++n;
    return n;
}

struct RateItem {
    _rmroROLStruct* rol;
};

void rateWork(void* parameter) { __rmroRestoreXferRateUpdate(static_cast<RateItem*>(parameter)->rol); }

// Queues the next run; with the stop asked for, ends the item instead.
void rateSchedule(_rmroROLStruct* rol) {
    // The stop flag is tested and the item queued under one lock. A stop therefore either comes
    // first and is seen here, or comes later and finds the handle stored below.
    std::lock_guard g(rol->NetUtilMutex);
    if (rol->NetUtilStop) {
        rol->NetUtilThreadRunning = false;
        return;
    }
    const RateItem item{rol};
    TRY {
        rol->NetUtilWorkHandle = gswmWorkToDo(rateWork, &item, sizeof item, rol->NetUtilFrequency);
        rol->NetUtilThreadRunning = true;
    } CATCH {
        rol->NetUtilThreadRunning = false;
    } END
}

}  // namespace

// Applies all the given flags in one locked step, then reports. The one size argument serves both
// rmStatBytes, which adds it to TotalBytes, and rmStatCurrent, which makes it the size of the
// current transfer.
void _rmroStatsUpdate(_rmroROLStruct* rol, uint32_t flags, uint64_t size, const std::u16string* name) {
    int32_t total = 0, completed = 0;
    uint64_t current = 0;
    std::u16string currentName;
    {
        std::lock_guard g(rol->ROLStatsMutex);
        _rmroStatsStruct& s = rol->Stats;
        if (flags & rmStatTotal) ++s.TotalObjects;
        if (flags & rmStatCompleted) ++s.ObjectsCompleted;
        if (flags & rmStatInROL) ++s.ObjectsInROL;
        // Unlike the state counters, this one is held at zero if more objects leave than entered.
        if ((flags & rmStatOutOfROL) && s.ObjectsInROL > 0) --s.ObjectsInROL;
        if (flags & rmStatNewIn) ++s.StateNew;
        if (flags & rmStatNewOut) --s.StateNew;
        if (flags & rmStatTapeIn) ++s.StateTapeRestore;
        if (flags & rmStatTapeOut) --s.StateTapeRestore;
        if (flags & rmStatTransferIn) ++s.StateTransfer;
        if (flags & rmStatTransferOut) --s.StateTransfer;
        if (flags & rmStatDoneIn) ++s.StateDone;
        if (flags & rmStatDoneOut) --s.StateDone;
        if (flags & rmStatBytes) s.TotalBytes += size;
        if (flags & rmStatCurrent) {
            // A new current transfer starts its byte count at zero; a null name is stored as an
            // empty one.
            s.CurrentTransfer = name ? *name : std::u16string();
            s.CurrentTransferSize = size;
            s.CurrentTransferBytes = 0;
        }
        // Copies are taken so that the job is not called with the mutex held.
        total = s.TotalObjects;
        completed = s.ObjectsCompleted;
        current = s.CurrentTransferSize;
        currentName = s.CurrentTransfer;
    }
    // The switch silences only the reports; the counters above are already updated.
    if (!rmGlobals().bStatsToUser) return;
    // A total of zero is not reported, as it would divide by zero below. With 3 of 8 objects
    // completed the percentage is 37; the 64-bit product keeps large counts from overflowing.
    if ((flags & (rmStatCompleted | rmStatReport)) && total != 0)
        status(rol, rmStatusProgress,
               {{KRgseaPercentComplete, uint64_t(int64_t(completed) * 100 / total)},
                {KRgseaRestoreCounter, uint64_t(completed)},
                {KRgseaRestoreTotal, uint64_t(total)}});
    if (flags & rmStatCurrent) status(rol, rmStatusCurrent, {{KRgseaRestoreBytes, current}}, &currentName);
}

void rmroBytesAdd(_rmroROLStruct* rol, uint64_t bytes) {
    std::lock_guard g(rol->ROLStatsMutex);
    _rmroStatsStruct& s = rol->Stats;
    // The rate counts every byte sent, even those the size limit below leaves out of the progress.
    s.NetUtilBytes += bytes;
    // The sender is at the oldest object whose send has not ended; with
    // none handed over, at the current transfer.
    uint64_t& counted = s.Sending.empty() ? s.CurrentTransferBytes : s.Sending.front().Bytes;
    const uint64_t size = s.Sending.empty() ? s.CurrentTransferSize : s.Sending.front().Size;
    // Progress never exceeds the object's size: with size 1000, 900 counted and 300 new bytes,
    // only 100 are added. The comparison also prevents an unsigned wrap when counted has reached
    // size.
    const uint64_t grown = std::min(size > counted ? size - counted : 0, bytes);
    counted += grown;
    s.BytesTransferred += grown;
}

// Entries stay in the order of their sends, since rmroBytesAdd credits bytes to the front one.
void rmroStatsSendBegin(_rmroROLStruct* rol, const void* key, uint64_t size) {
    std::lock_guard g(rol->ROLStatsMutex);
    rol->Stats.Sending.push_back({key, size, 0});
}

// Drops the first entry with this key, which lets the next one receive the bytes. An unknown key
// changes nothing, and BytesTransferred keeps what was already counted.
void rmroStatsSendEnd(_rmroROLStruct* rol, const void* key) {
    std::lock_guard g(rol->ROLStatsMutex);
    auto& sending = rol->Stats.Sending;
    for (auto it = sending.begin(); it != sending.end(); ++it)
        if (it->Key == key) {
            sending.erase(it);
            return;
        }
}

// Finds the restore through the task's policy spec. Bytes of a task without a spec, task memory or
// list are not counted, and an exception on the way is swallowed so that the sender carries on.
void rmroTransferBytesAdd(__csObjectIDStruct* file, uint32_t bytes) {
    TRY {
        __tmpmPolicySpec spec = rmReportHooks.AssociatedSpecGet(&file->Task);
        _rmroTaskMemory* memory = spec ? rmroTaskMemoryOf(spec) : nullptr;
        if (memory && memory->ROLHandle) rmroBytesAdd(memory->ROLHandle, bytes);
    } CATCH {
    } END
}

void rmroXferRateStart(_rmroROLStruct* rol) {
    // A configured value of 0 becomes 1; without a setting it is 3.
    rol->NetUtilFrequency = std::max<uint32_t>(1, uint32_t(piiProfileIntGet(u"Restore Manager", u"NetUtilFrequency", 3)));
    rateSchedule(rol);
}

void rmroXferRateStop(_rmroROLStruct* rol) {
    void* handle;
    {
        // The lock is released before the wait below: a running update needs NetUtilMutex in
        // rateSchedule, and waiting with it held would block both.
        std::lock_guard g(rol->NetUtilMutex);
        rol->NetUtilStop = true;
        handle = rol->NetUtilWorkHandle;
    }
    if (!rol->NetUtilThreadRunning || !handle) return;
    // A pending run is dropped; a running one ends without coming back.
    TRY {
        gswmCancel(static_cast<__gswmHandle>(handle), rateWork);
    } CATCH {
    } END
    gswmWait(static_cast<__gswmHandle>(handle), rateWork);
    rol->NetUtilThreadRunning = false;
}

void __rmroRestoreXferRateUpdate(_rmroROLStruct* rol) {
    // With the stop set, rateSchedule queues nothing and only marks the item as ended.
    if (rol->NetUtilStop) {
        rateSchedule(rol);
        return;
    }
    TRY {
        if (rol->PolicySpec) {
            uint64_t bytes, transferred, total;
            pidtTime start;
            {
                // Reading and zeroing NetUtilBytes under one lock means that no byte is lost
                // between two runs or counted in both.
                std::lock_guard g(rol->ROLStatsMutex);
                _rmroStatsStruct& s = rol->Stats;
                bytes = s.NetUtilBytes;
                s.NetUtilBytes = 0;
                // Raises the total when more was sent than announced, so the percentage cannot
                // pass 100.
                if (s.BytesTransferred > s.TotalBytes) s.TotalBytes = s.BytesTransferred;
                transferred = s.BytesTransferred;
                total = s.TotalBytes;
                start = s.StartTime;
            }
            pidtTime now = 0;
            pidtTimeGet(&now);
            const int64_t passed = int64_t(now) - rol->NetUtilLastUpdate;
            // The rate is 0 when nothing was sent or the clock did not advance, which also avoids
            // dividing by zero. 3000 bytes over 3 time units give 1000.
            const uint64_t rate = bytes && passed > 0 ? bytes / uint64_t(passed) : 0;
            rol->NetUtilLastUpdate = now;
            status(rol, rmStatusRate, {{KRgseaRestoreRate, rate}});
            uint64_t percent = transferred && total ? transferred * 100 / total : 0;
            // Even with everything transferred, this report stops at 99.
            percent = std::min<uint64_t>(percent, 99);
            bool tapesNeeded;
            {
                // ROLMutex is taken only after ROLStatsMutex is released. rmtrNeededTapeAdd takes
                // them the other way round, list first and then statistics, so nesting them here
                // could deadlock.
                std::lock_guard g(rol->ROLMutex);
                tapesNeeded = !rol->NeededTapeList.empty();
            }
            status(rol, tapesNeeded ? rmStatusBytesTapesNeeded : rmStatusBytes,
                   {{KRgseaPercentComplete, percent}, {KRgseaRestoreBytes, transferred},
                    {KRgseaRestoreBytesTotal, total}});
            const int64_t elapsed = std::max<int64_t>(0, int64_t(now) - start);
            if (elapsed && transferred) {
                // The speed is at least 1, so a slow start does not divide by zero. With 4000 of
                // 10000 bytes sent in 20 seconds, the speed is 200 and 30 seconds remain.
                const uint64_t speed = std::max<uint64_t>(1, transferred / uint64_t(elapsed));
                const uint64_t remaining = total > transferred ? (total - transferred) / speed : 0;
                status(rol, rmStatusTimeLeft, {{KRgseaTimeInSeconds, remaining}});
            }
        }
    } CATCH {
        rmErrorPrint(u"__rmroRestoreXferRateUpdate", CATCH_CODE);
        std::lock_guard g(rol->NetUtilMutex);
        rol->NetUtilThreadRunning = false;
        return;
    } END
    rateSchedule(rol);
}

void rmroROLHandleDump(__piciScreenHandle screen, _rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLMutex);
    _rmroTaskMemory* m = rol->TaskMem;
    piciPrintf(screen, u"ROLHandle: 0x%x, TaskID: %d, ROL: 0x%x\n", rmAddress(rol), rol->TaskID.U.Holdfast.PolicyID,
               rmAddress(&rol->ROL));
    piciPrintf(screen, u"    Cache transfer head 0x%x tail 0x%x entries %d\n", rmAddress(rol->CacheTransferHead),
               rmAddress(rol->CacheTransferTail), countAlong(rol->CacheTransferHead));
    piciPrintf(screen, u"    Tape transfer head 0x%x tail 0x%x entries %d\n", rmAddress(rol->TapeTransferHead),
               rmAddress(rol->TapeTransferTail), countAlong(rol->TapeTransferHead));
    // The scan flags are plain BOOLEAN fields, so they are read through atomic_ref; without task
    // memory both show as not set.
    const bool cancel = m && std::atomic_ref<BOOLEAN>(m->ScanCancelInProgress).load();
    const bool cancelled = m && std::atomic_ref<BOOLEAN>(m->vmScanCancelled).load();
    piciPrintf(screen, u"    Scan Cancel %sin progress\n", notText(cancel));
    piciPrintf(screen, u"    vmScan %scancelled\n", notText(cancelled));
    piciPrintf(screen, u"    Shutdown %srequested\n", notText(rol->bShutdown));
    piciPrintf(screen, u"    Cache scan %srunning\n", notText(rol->bCacheScanRunning));
    piciPrintf(screen, u"    Transfer thread %srunning\n", notText(rol->bTransferThread));
    piciPrintf(screen, u"    All completed transfer %ssuccessful\n", notText(rol->bAllObjects));
}

// Holds ROLStatsMutex throughout, so the printed counters belong to one moment.
void rmroStatsDump(__piciScreenHandle screen, const char16_t* indent, _rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLStatsMutex);
    const _rmroStatsStruct& s = rol->Stats;
    piciPrintf(screen, u"%sStats\n", indent);
    piciPrintf(screen, u"%s    Objects total %d Completed %d In ROL %d\n", indent, s.TotalObjects, s.ObjectsCompleted,
               s.ObjectsInROL);
    piciPrintf(screen, u"%s    State New %d Tape restore %d Transfer %d Done %d\n", indent, s.StateNew,
               s.StateTapeRestore, s.StateTransfer, s.StateDone);
    const std::u16string bytes = kr::format(u"Total %I64u Transferred %I64u", s.TotalBytes, s.BytesTransferred);
    piciPrintf(screen, u"%s    Bytes %s Current %s\n", indent, bytes,
               s.CurrentTransfer.empty() ? std::u16string(u"-None-") : s.CurrentTransfer);
    piciPrintf(screen, u"%s    StartTime %d\n", indent, s.StartTime);
}

// The state number is the index, so the names must keep the order of the state values. Above 5 the
// result is null, and the caller must handle that.
const char16_t* rmroStateName(uint32_t state) {
    static const char16_t* const names[] = {u"None", u"Invalid", u"New", u"TapeRestore", u"Transfer", u"Complete"};
    return state < 6 ? names[state] : nullptr;
}

// Takes no lock itself. A state without a name is printed as its number between question marks.
void rmroROLObjectDump(__piciScreenHandle screen, _rmroROLObjectStruct* o) {
    piciPrintf(screen, u"ROLObject 0x%x\n", rmAddress(o));
    const char16_t* state = rmroStateName(o->State);
    piciPrintf(screen, u"    Current state %s Next object 0x%x\n",
               state ? std::u16string(state) : kr::format(u"?? %d ??", o->State), rmAddress(o->NextToTransfer));
    piciPrintf(screen, u"    CatalogID (%d, %d) Location %s%s\n", o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber,
               o->bNewCacheLocation ? u"NEW " : u"", locationName(o->Location.Type));
    piciPrintf(screen, u"    Instance %d ContextData %d Callback 0x%x\n", o->InstanceTime, rmAddress(o->ContextData),
               rmAddress(reinterpret_cast<const void*>(o->Callback)));
    piciPrintf(screen, u"    Managed on %s transfer list\n", o->bCacheTransferList ? u"cache" : u"tape");
    if (o->bCancelled) piciPrintf(screen, u"    PROCESSING WAS CANCELLED\n");
}
