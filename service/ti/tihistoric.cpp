// The Holdfast store as of a point in time: its scans through the store
// scan helper (tistore.cpp), and the historic-version scan that tells a
// console at which times versions of a set of objects exist (events 11
// and 12, the end as the time -1).
//
// A session runs at most one historic scan. Its thread holds a reference
// on the session record; the running scans are kept here by record, under
// the client mutex, and a new request or the session's end stops the
// running one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/csprocs.h"
#include "service/store/sf/oq/oq.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tibrowse.h"
#include "service/ti/tievent.h"
#include "service/ti/tistore.h"
#include "service/vm/vmvi.h"

namespace {

// Object scan options of a historic scan, with and without the deleted
// objects.
constexpr uint32_t kScanOptions = 0x10100;
constexpr uint32_t kScanOptionsDeleted = 0x10300;
constexpr size_t kInstancesStep = 1000;

struct __tiInstanceScanInfo {
    int32_t StartTime = 0;  // instances older than this are not reported
    int32_t LastTime = -1;  // the view time
    uint32_t nMinutesBetween = 0;
    oqQualHandle hQual = nullptr;
    KRsfStorePath OriginalSystem = nullptr;
    uint32_t nObjects = 0;
    std::vector<int32_t> pInstances;  // ascending, each reported once
    __tiClientState* pStateBlock = nullptr;
    std::atomic<bool> bQuit{false};
    bool bDeleted = false;

    ~__tiInstanceScanInfo() {
        if (hQual) oqQualHandleFree(hQual);
        if (OriginalSystem) sfspStorePathFree(OriginalSystem);
    }
};

// The running scans by session record, under the client mutex.
std::map<const __tiClientState*, __tiInstanceScanInfo*>& runningScans() {
    static std::map<const __tiClientState*, __tiInstanceScanInfo*> scans;
    return scans;
}

// A scan stops on request, and when its session ended (nobody is left to
// receive what it finds).
bool quit(const __tiInstanceScanInfo& info) { return info.bQuit || info.pStateBlock->bInvalidCSHandle; }

void report(__tiInstanceScanInfo& info, cmInstanceStamp stamp) {
    const int32_t t = __tiInstanceTimeRound(static_cast<int32_t>(stamp), info.nMinutesBetween);
    std::vector<int32_t>& times = info.pInstances;
    const auto at = std::lower_bound(times.begin(), times.end(), t);
    if (at != times.end() && *at == t) return;
    if (times.size() == times.capacity()) times.reserve(times.capacity() + kInstancesStep);
    times.insert(std::lower_bound(times.begin(), times.end(), t), t);
    const pidtTime when = t;
    tiPrint(1, u"__tiScanHistoricThread - instance %lx found =  %s\n", static_cast<uint32_t>(t), pidtCTimeGet(&when));
    tiInstanceReportNotify(info.pStateBlock, t);
}

bool older(cmInstanceStamp stamp, const __tiInstanceScanInfo& info) {
    return static_cast<int32_t>(stamp) < info.StartTime;
}

void scanObjects(__tiInstanceScanInfo& info, __vmviScanHandle scan) {
    while (!quit(info)) {
        vmviScanObjectData* d = vmviScanNextObject(scan);
        if (!d) return;
        tiHistoricScanProgressNotify(info.pStateBlock, ++info.nObjects);
        // An object without a current instance still has older ones.
        if (d->Instance != cmStampLatest) {
            if (older(d->Instance, info)) continue;
            report(info, d->Instance);
        }
        cmInstanceStamp prior = cmStampLatest;
        while (!quit(info) && vmviInstancePrior(scan, &prior)) {
            if (older(prior, info)) break;
            report(info, prior);
        }
    }
    tiPrint(2, u"__tiScanHistoricThread - received cancel request.\n");
}

void __tiScanHistoricThread(void* argument) {
    std::unique_ptr<__tiInstanceScanInfo> info(static_cast<__tiInstanceScanInfo*>(argument));
    __tiClientState* record = info->pStateBlock;
    __vmviScanHandle scan = nullptr;
    info->pInstances.reserve(kInstancesStep);
    TRY {
        scan = vmviScanOpen(info->OriginalSystem, info->bDeleted ? kScanOptionsDeleted : kScanOptions, info->hQual,
                            static_cast<cmInstanceStamp>(info->LastTime));
        scanObjects(*info, scan);
        vmviScanClose(std::exchange(scan, nullptr));
        tiPrint(1, u"__tiScanHistoricThread - instance scan complete.\n");
        tiInstanceReportNotify(record, -1);
    } CATCH {
        tiPrint(1, u"__tiScanHistoricThread - caught error.\n");
        tiErrorPrint(u"__tiScanHistoricThread,  error: ", CATCH_CODE);
        tiInstanceReportNotify(record, -1);
    } END
    {
        std::lock_guard lock(__tiGlobal.MutexClientNotify);
        runningScans().erase(record);
    }
    info.reset();
    if (scan) {
        TRY {
            vmviScanClose(scan);
        } CATCH {
            tiPrint(1, u"__tiScanHistoricThread could not close scan handle");
        } END
    }
    __tiCSMemPtrRelease(record);
}

// The console's rule set, checked whole by the rule layer, compiled.
oqQualHandle qualificationOf(const KRoqRulesetBufferStruct* rules) {
    // Only what the record can hold was received.
    if (rules->nBufferSize > sizeof rules->RuleData) THROW(oqErrorBufferSize);
    KRoqRuleset ruleset = oqRulesetBufferRelocate(rules, rules->nBufferSize + oqRulesetBufferHeadSize);
    oqQualHandle qual = nullptr;
    TRY {
        qual = oqQualHandleCreate(ruleset, FALSE);
    } CATCH {
        TRY {
            oqRulesetFree(ruleset, FALSE);
        } CATCH {
            tiPrint(1, u"KRtiHistoricVersionScanRun error processing- caught error from ruleset free.\n");
        } END
        THROW_LAST;
    } END
    oqRulesetFree(ruleset, FALSE);
    return qual;
}

void KRtiHistoricVersionScanRun_s(KRcsHandle session, uint32_t type, const KRsfStorePathStruct* path,
                                  const KRoqRulesetBufferStruct* rules, uint32_t start, uint32_t view,
                                  uint32_t minutes, uint8_t deleted) {
    tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    tiSessionRecord record(session);
    __tiHistoricScanStop(record.get());
    auto info = std::make_unique<__tiInstanceScanInfo>();
    switch (type) {
        case KRtiHistoricScanFiles:
            if (!rules) THROW(tiErrorHistoricNoRules);
            info->hQual = qualificationOf(rules);
            break;
        case KRtiHistoricScanRegistry:
            break;
        case KRtiHistoricScanCancel:
            return;
        default:
            THROW(tiErrorHistoricType);
    }
    if (!path) THROW(tiErrorCatalogPath);
    const std::u16string name(ti::fieldText(path->Name, KRsfStorePathWireChars));
    info->OriginalSystem = sfspStorePathCreate(path->Type, name.c_str(), nullptr, nullptr);
    info->StartTime = static_cast<int32_t>(start);
    info->LastTime = static_cast<int32_t>(view);
    info->nMinutesBetween = minutes;
    info->bDeleted = deleted != 0;
    info->pStateBlock = record.get();

    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    const int32_t n = ++record->RefCount;
    tiPrint(2, u"CliSta %x ++ref == %d\n", tiAddr(record.get()), n);
    runningScans()[record.get()] = info.get();
    TRY {
        pitThreadBegin(__tiScanHistoricThread, 0, info.get(), u"Hist. Version Scan");
    } CATCH {
        runningScans().erase(record.get());
        --record->RefCount;  // the caller's reference still holds it
        THROW_LAST;
    } END
    info.release();  // the thread's now
}

uint32_t KRtiHXStoreEnum_s(KRcsHandle session, const KRsfStorePathStruct* path, uint32_t flags, uint32_t viewTime,
                           uint32_t count, uint32_t bufferSize, uint32_t* bytes, uint32_t* entries, uint8_t* buffer) {
    // The Holdfast store's finds return names in order; it says so when
    // it opens one.
    constexpr uint8_t kNotOpened = 0xFF;
    uint8_t nameOrder = kNotOpened;
    const uint32_t handle = __tiStoreEnum(session, sfHXFileStore, path, flags, viewTime, count, bufferSize, &nameOrder,
                                          bytes, entries, buffer);
    if (nameOrder != kNotOpened && nameOrder != TRUE) pitBreakpoint(pitBreakpointNoStackTrace);
    return handle;
}

}  // namespace

int32_t __tiInstanceTimeRound(int32_t t, uint32_t minutes) {
    // No interval asked for: every version has a time of its own, also two
    // made within one minute, each of which a console may want back.
    if (minutes == 0) return t;
    const int64_t width = 60 * int64_t{minutes};
    const int64_t within = ((int64_t{t} % width) + width) % width;
    return static_cast<int32_t>(std::min<int64_t>(int64_t{t} + width - within - 1, INT32_MAX - 1));
}

void __tiHistoricScanStop(__tiClientState* session) {
    {
        std::lock_guard lock(__tiGlobal.MutexClientNotify);
        auto found = runningScans().find(session);
        if (found == runningScans().end()) return;
        found->second->bQuit = true;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(__tiGlobal.MutexClientNotify);
        if (!runningScans().count(session)) return;
    }
}

bool __tiHistoricScanRunning(const __tiClientState* session) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    return runningScans().count(session) != 0;
}

void __tiBrowseEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiHXStoreEnum_s, KRtiHXStoreEnum_s, on);
    tiEntrySet(t.KRtiHistoricVersionScanRun_s, KRtiHistoricVersionScanRun_s, on);
}
