// Job control's start-up and shut-down: the server identity of new jobs,
// the section "Execution Control", the exclude lists, the job history and
// its check; at the end, every job half cancelled and job control's
// threads waited for.
#include <chrono>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/im/im.h"
#include "service/im/imver.h"
#include "service/ws/wsreg.h"

using namespace ecjc;

namespace {

constexpr char16_t kSection[] = u"Execution Control";
constexpr uint32_t kStoppedListRules = 30;  // the paging files and recycle bins stop here
constexpr uint32_t kDatasetMissing = 0x90000803;

KRoqRuleArray ruleArrayMake(uint32_t count) {
    auto* a = static_cast<KRoqRuleArray>(
        pimCalloc(1, offsetof(KRoqRuleArrayStruct, RuleArray) + std::max<uint32_t>(count, 1) * sizeof(KRoqRule)));
    return a;
}

// A registry value of the service's root key in canonical form with a
// trailing backslash; `fallback` when it is missing or empty.
std::u16string folderValue(const char16_t* name, const std::u16string& fallback) {
    char16_t buffer[1000] = {};
    uint32_t size = sizeof buffer - sizeof(char16_t);
    bool found = true;
    TRY {
        wsRegValueGet(imRootKeyNameGet(), name, buffer, &size);
    } CATCH {
        found = false;
    } END
    buffer[std::size(buffer) - 1] = 0;
    std::u16string folder = found && buffer[0] ? kr::fs::canonical(buffer) : fallback;
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder;
}

// The rules of ExcludePaths: each entry a folder on a volume (the Linux
// form is taken too), excluded with everything beneath it.
void iniExcludesRead() {
    char16_t text[1025] = {};
    piiProfileStringGet(kSection, u"ExcludePaths", u"", text, std::size(text));
    std::vector<std::u16string> entries;
    std::u16string_view rest(text);
    uint32_t counted = 0;
    for (size_t at = 0; at <= rest.size();) {
        size_t comma = rest.find(u',', at);
        if (comma == std::u16string_view::npos) comma = rest.size();
        if (comma > at) ++counted;
        at = comma + 1;
    }
    __ecjcGlobal.iniExcludes = static_cast<KRoqRule*>(pimCalloc(std::max<uint32_t>(counted, 1), sizeof(KRoqRule)));
    TRY {
        size_t at = 0;
        for (uint32_t n = 0; n < counted; ++n) {
            while (at < rest.size() && rest[at] == u' ') ++at;
            if (at >= rest.size()) break;
            size_t comma = rest.find(u',', at);
            if (comma == std::u16string_view::npos) comma = rest.size();
            std::u16string entry(rest.substr(at, comma - at));
            at = comma + 1;
            while (!entry.empty() && entry.back() == u' ') entry.pop_back();
            if (entry.empty()) THROW(ecjcErrorExcludePaths);
            uint32_t failed = 0;
            TRY {
                entry = kr::fs::canonical(entry);
                if (entry.size() < 3 || entry[0] < u'A' || entry[0] > u'Z' || entry[1] != u':' || entry[2] != u'\\')
                    THROW(ecjcErrorExcludeNoDrive);
                if (entry.back() != u'\\') entry += u'\\';
                entry += u'*';
                __ecjcGlobal.iniExcludes[__ecjcGlobal.nIniExcludes] =
                    oqRuleCreate(entry.c_str(), oqRuleSubdirectories | oqRuleExclude);
                ++__ecjcGlobal.nIniExcludes;
            } CATCH {
                failed = CATCH_CODE;
            } END
            // Thrown once out of the CATCH block: a throw inside one is an
            // assertion of the error layer.
            if (failed) {
                gseaAttachText(KRgseaPathName, entry);
                gseaAttachNumber(KRgseaKRError, failed);
                THROW(ecjcErrorExcludePaths);
            }
        }
    } CATCH {
        print(u"ExcludePaths of section \"Execution Control\" is not a list of folders\n");
        THROW_LAST;
    } END
}

void iniExcludesFree() {
    for (uint32_t i = 0; i < __ecjcGlobal.nIniExcludes; ++i) pimFree(__ecjcGlobal.iniExcludes[i]);
    pimFree(std::exchange(__ecjcGlobal.iniExcludes, nullptr));
    __ecjcGlobal.nIniExcludes = 0;
}

// The swap files of this machine ("type file" lines of /proc/swaps), in
// canonical form.
std::vector<std::u16string> swapFiles() {
    std::vector<std::u16string> files;
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type;
        if (fields >> name >> type && type == "file") files.push_back(kr::fs::fromOs(name));
    }
    return files;
}

// The opening of the history: created when missing, checked when it was
// there before.
void historyOpen() {
    bool existed = true;
    TRY {
        __ecjcGlobal.hJobHist = dsdmDatasetOpen(u"JobHist", FALSE, 512);
    } CATCH {
        if (CATCH_CODE != kDatasetMissing) THROW_LAST;
        existed = false;
    } END
    if (!existed) {
        dsdmDatasetCreate(u"JobHist", FALSE, 512, 1886, {{dsdmKeyUINT32, 10}});
        __ecjcGlobal.hJobHist = dsdmDatasetOpen(u"JobHist", FALSE, 512);
    } else {
        __ecjcGlobal.lowestHistKey = historyCheck();
    }
}

}  // namespace

void ecjc::excludesBuild() {
    std::vector<std::pair<std::u16string, uint32_t>> rules;  // path, flags
    const uint32_t both = oqRuleSubdirectories | oqRuleExclude;
    for (uint32_t i = 0; i < __ecjcGlobal.nIniExcludes; ++i)
        rules.emplace_back(__ecjcGlobal.iniExcludes[i]->StorePath.Name, both);
    rules.emplace_back(__ecjcGlobal.journalRoot + u"*", both);
    // The registry store takes the place of the system directory's
    // "config".
    rules.emplace_back(kr::fs::fromOs(kr::rootSub("registry")) + u"\\*", both);
    const char16_t *protectedDir = nullptr, *unprotectedDir = nullptr;
    dsdmDirectoriesGet(&protectedDir, &unprotectedDir);
    for (const char16_t* dir : {protectedDir, unprotectedDir})
        if (dir) rules.emplace_back(kr::fs::canonical(dir) + u"\\*", oqRuleExclude);
    if (!__ecjcGlobal.cachePath.empty()) rules.emplace_back(__ecjcGlobal.cachePath + u"*", both);
    auto full = [&] { return rules.size() >= kStoppedListRules; };
    for (const std::u16string& swap : swapFiles()) {
        if (full()) break;
        rules.emplace_back(swap, oqRuleExclude);
    }
    if (piiProfileIntGet(kSection, u"ExcludeRecycleBin", 0)) {
        uint8_t volumes[wsVolumeCount] = {};
        wsFixedVolumesGet(volumes);
        for (uint32_t v = 0; v < wsVolumeCount && !full(); ++v) {
            if (volumes[v] == wsVolumeNone) continue;
            const char16_t letter = static_cast<char16_t>(u'A' + v);
            for (const char16_t* bin : {u":\\Recycler\\*", u":\\Recycled\\*"})
                if (!full()) rules.emplace_back(std::u16string(1, letter) + bin, oqRuleExclude);
        }
    }
    KRoqRuleArray list = ruleArrayMake(static_cast<uint32_t>(rules.size()));
    __ecjcGlobal.systemExcludes = list;
    for (const auto& [path, flags] : rules) {
        // A folder outside every volume cannot be named by a rule.
        if (!kr::fs::hasVolume(path)) continue;
        list->RuleArray[list->nRules] = oqRuleCreate(path.c_str(), flags);
        ++list->nRules;
    }
    print(u"Source excludes to be added to replication jobs: %ld\n", list->nRules);
}

void ecjc::excludesFree() {
    KRoqRuleArray list = std::exchange(__ecjcGlobal.systemExcludes, nullptr);
    if (!list) return;
    for (uint32_t i = 0; i < list->nRules; ++i) pimFree(list->RuleArray[i]);
    pimFree(list);
}

void ecjcInitialize() {
    __ecjcGlobalStruct& g = __ecjcGlobal;
    g.bInitialized = FALSE;
    g.bShutdown = FALSE;
    g.stopWaitsEndMs = 0;
    TRY {
        g.serverID = csLocalAddressGet();
        g.serverTimeStamp = pidtTimeGet(nullptr);
        g.activeJobs = new std::list<std::unique_ptr<ecjcActiveJobDescriptorStruct>>;
        g.mutex = __pismMutexOpen(__FILE__, __LINE__, nullptr, FALSE);
        g.maxRestartAttempts =
            static_cast<uint32_t>(piiProfileIntGet(kSection, u"MaximumJobRestartAttempts", 0x7FFFFFFF));
        g.TestMode = piiProfileIntGet(kSection, u"TestMode", 0) ? TRUE : FALSE;
        g.screen = piciScreenCreate(u"Execution Control - Job Control");
        piciScreenAttributeSet(g.screen, 0x17, 0x17);
        iniExcludesRead();
        historyOpen();
        g.journalRoot = folderValue(u"JournalRoot", kr::fs::fromOs(kr::rootSub("journal")));
        g.cachePath = folderValue(u"CachePath", u"");
        excludesBuild();
        entriesSet(true);
        g.bInitialized = TRUE;
        ecjcCommandRegister();
        print(u"ECJC Initialized\n");
    } CATCH {
        TRY {
            ecjcDeinitialize();
        } CATCH {
        } END
        THROW_LAST;
    } END
}

namespace {

// A deleted destination half of these types held only by its partner
// session besides this thread ends through CancelAtDeinit.
bool cancelAtDeinit(ecjcActiveJobDescriptor r) {
    const uint32_t type = r->jobHistDescriptor.jobParams.jobtype;
    return !r->bSource &&
           (type == KRecjcDynamicReplicationType || type == KRecjcScanWithIntervalType ||
            type == KRecjcRegistryReplication) &&
           r->descRefCount == 2 && r->ExtraRefs == 1;
}

void jobsCancel() {
    __ecjcMutexWait();
    if (!__ecjcGlobal.activeJobs->empty())
        print(u"ecjcDeinitialize: %d active jobs (attempting to cancel)\n",
              static_cast<int32_t>(__ecjcGlobal.activeJobs->size()));
    ecjcActiveJobDescriptor waitingFor = nullptr;
    // A half is cancelled once; its job type ends it (at once or when its
    // work has stopped).
    std::set<ecjcActiveJobDescriptor> cancelled;
    while (!__ecjcGlobal.activeJobs->empty()) {
        ecjcActiveJobDescriptor r = __ecjcGlobal.activeJobs->front().get();
        ++r->ExtraRefs;
        __ecjcMutexSignal();
        bool locked = false, atDeinit = false;
        TRY {
            ecjcActiveJobDescLock(r, "cancel at deinit", TRUE);
            locked = true;
            if (r->bDescDeleted || cancelled.count(r)) {
                atDeinit = r->bDescDeleted && !cancelled.count(r) && cancelAtDeinit(r);
                if (!atDeinit) {
                    locked = false;
                    ecjcActiveJobDescUnlock(r, "cancel at deinit, deleted");
                }
            }
        } CATCH {
        } END
        if (!locked) {
            if (waitingFor != r) print(u"ecjcDeinitialize job %s is locked; waiting\n", shortText(r));
            waitingFor = r;
            __ecjcMutexWait();
            const bool last = --r->ExtraRefs + r->descRefCount == 0;
            if (last) ++r->descRefCount;
            __ecjcMutexSignal();
            if (last) ecjcActiveJobDescDereference(r, "ecjcDeinit last ref");
            pitDelay(100);
        } else {
            --r->ExtraRefs;
            cancelled.insert(r);
            print(u"ecjcDeInitialize,  Canceling job %s\n", shortText(r));
            r->bRestart = r->bErrorRestart = FALSE;
            eat(u"ecjcDeinitialize ERROR attempting to cancel job", [&] {
                if (atDeinit)
                    __ecjcJobCancelAtDeinit(r);
                else
                    __ecjcJobCancel(r);
            });
            ecjcActiveJobDescUnlock(r, "cancel at deinit");
        }
        __ecjcMutexWait();
    }
    __ecjcMutexSignal();
}

// How long the stop's first stage waits for the partners in all: an
// answer normally comes at once; a partner that does not answer within it
// learns of the stop as a lost partner.
constexpr int64_t kStopWaitsMs = 30000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The halves that are alive and whose other half runs on another server
// (a job of this server alone has both halves here and ends through the
// local cancel of the stop's end).
void partneredHalves(std::vector<KRecJobDescriptorStruct>* sources, std::vector<KRecJobDescriptorStruct>* dests) {
    __ecjcMutexWait();
    const auto& list = *__ecjcGlobal.activeJobs;
    for (const auto& p : list) {
        const ecjcActiveJobDescriptor r = p.get();
        if (r->bDescDeleted || r->bDisconnected || !r->hcsPartner) continue;
        const KRecJobDescriptorStruct partner = partnerOf(r->jobHistDescriptor.jobDesc);
        bool local = false;
        for (const auto& q : list)
            local = local || ecjcJobDescriptorCompare(&q->jobHistDescriptor.jobDesc, &partner) == 0;
        if (!local) (r->bSource ? sources : dests)->push_back(r->jobHistDescriptor.jobDesc);
    }
    __ecjcMutexSignal();
}

// The cancel of one half through the job's source (both halves end).
void cancelAtStop(const KRecJobDescriptorStruct& id) {
    ecjcActiveJobDescriptor r = nullptr;
    eat(u"ecjcDeinitialize ERROR attempting to cancel job", [&] { r = findActive(id, TRUE, "cancel at stop"); });
    if (!r) return;
    print(u"ecjcDeInitialize,  Canceling job %s\n", shortText(r));
    r->bRestart = r->bErrorRestart = FALSE;
    ecjcActiveJobDescUnlock(r, "cancel at stop");
    eat(u"ecjcDeinitialize ERROR attempting to cancel job", [&] { ecjcJobCancel(&id, FALSE); });
}

bool halfAlive(const KRecJobDescriptorStruct& id) {
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = findActive(id, FALSE, ".cancel at stop, wait");
    } CATCH {
    } END
    if (r) ecjcActiveJobDescDereference(r, ".cancel at stop, wait");
    return r != nullptr;
}

void threadsWait(std::atomic<int32_t>& count, const char16_t* line) {
    if (count > 0) print(line, count.load());
    while (count > 0) pitDelay(1);
}

}  // namespace

bool ecjc::stopWaitsOver() {
    const int64_t end = __ecjcGlobal.stopWaitsEndMs;
    return end != 0 && steadyMs() >= end;
}

void ecjcJobsCancelAtStop() {
    __ecjcGlobalStruct& g = __ecjcGlobal;
    if (!g.bInitialized) return;
    g.bShutdown = TRUE;
    g.stopWaitsEndMs = steadyMs() + kStopWaitsMs;
    std::vector<KRecJobDescriptorStruct> sources, dests;
    partneredHalves(&sources, &dests);
    if (sources.empty() && dests.empty()) return;
    print(u"ecjcDeinitialize: %d active jobs (attempting to cancel)\n", static_cast<int32_t>(sources.size() + dests.size()));
    // A source half tells its destination and waits for its answer.
    for (const KRecJobDescriptorStruct& id : sources)
        if (!stopWaitsOver()) cancelAtStop(id);
    // A destination half hands its cancel to the source, which comes back
    // for it: wait until those halves have gone.
    for (const KRecJobDescriptorStruct& id : dests)
        if (!stopWaitsOver()) cancelAtStop(id);
    for (const KRecJobDescriptorStruct& id : dests)
        while (!stopWaitsOver() && halfAlive(id)) pitDelay(10);
}

void ecjcDeinitialize() {
    __ecjcGlobalStruct& g = __ecjcGlobal;
    g.bShutdown = TRUE;
    if (!g.bInitialized) {
        print(u"ecjcDeInitialize,  ECJC not initialized before deinit.\n");
    } else {
        jobsCancel();
    }
    threadsWait(g.waitThreads, u"Waiting for %d wait threads to finish...\n");
    threadsWait(g.workerThreads, u"Waiting for %d worker threads to finish...\n");
    g.bInitialized = FALSE;
    entriesSet(false);
    excludesFree();
    if (g.screen) piciScreenDestroy(std::exchange(g.screen, nullptr));
    if (g.mutex) pismMutexClose(std::exchange(g.mutex, nullptr));
    delete std::exchange(g.activeJobs, nullptr);
    if (g.hJobHist) {
        TRY {
            dsdmDatasetClose(g.hJobHist);
        } CATCH {
        } END
        g.hJobHist = nullptr;
    }
    iniExcludesFree();
    g.lowestHistKey = 0;
}

BOOLEAN ecjcExcludePathsGet(uint32_t* count, KRoqRule** rules) {
    if (count) *count = __ecjcGlobal.nIniExcludes;
    if (rules) *rules = __ecjcGlobal.iniExcludes;
    return __ecjcGlobal.nIniExcludes ? TRUE : FALSE;
}
