// Job control inside: the module state and the helpers its files share.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/jf/ecjf.h"

// The module state (one per process); its first byte is the initialised
// flag, as the diagnostic command ec\GlobalGet shows it.
struct __ecjcGlobalStruct {
    std::atomic<uint8_t> bInitialized{FALSE};
    std::atomic<uint8_t> bShutdown{FALSE};
    BOOLEAN TestMode = FALSE;
    __piciScreenHandle screen = nullptr;
    uint32_t serverID = 0;
    pidtTime serverTimeStamp = 0;
    __dsdmDatasetHandle hJobHist = nullptr;
    std::atomic<uint32_t> lowestHistKey{0};
    __pismMutex mutex = nullptr;  // the job-control mutex
    // The active job list, sorted (time started, then identity).
    std::list<std::unique_ptr<ecjcActiveJobDescriptorStruct>>* activeJobs = nullptr;
    std::u16string journalRoot;  // with a trailing backslash
    std::u16string cachePath;    // with a trailing backslash, or empty
    uint32_t maxRestartAttempts = 0x7FFFFFFF;
    uint32_t nIniExcludes = 0;
    KRoqRule* iniExcludes = nullptr;
    KRoqRuleArray systemExcludes = nullptr;  // {count, rules}
    std::atomic<int32_t> workerThreads{0};
    std::atomic<int32_t> waitThreads{0};
    // Once the stop has begun: when its waits for the partners' answers
    // end (steady clock, milliseconds); 0 while none is set.
    std::atomic<int64_t> stopWaitsEndMs{0};
};
extern __ecjcGlobalStruct __ecjcGlobal;

namespace ecjc {

// Throws 0x9024211B unless job control is initialised.
void initCheck();

// Prints on the job-control screen (nothing before it exists).
template <class... A>
void print(std::u16string_view format, const A&... args) {
    if (__ecjcGlobal.screen) piciPrintf(__ecjcGlobal.screen, format, args...);
}
// "<prefix>: <error text>" for the error being handled.
void printError(const char16_t* prefix, uint32_t code);
bool verbose(uint32_t level);

// The short form "%x-Src" / "%x-Dest".
std::u16string shortText(const KRecJobDescriptorStruct& id);
inline std::u16string shortText(ecjcActiveJobDescriptor record) {
    return shortText(record->jobHistDescriptor.jobDesc);
}
inline KRecJobDescriptorStruct partnerOf(const KRecJobDescriptorStruct& id) {
    KRecJobDescriptorStruct out = id;
    out.jobRole ^= 1u;
    return out;
}
inline KRecJobDescriptorStruct sourceOf(const KRecJobDescriptorStruct& id) {
    KRecJobDescriptorStruct out = id;
    out.jobRole = 1;
    return out;
}
std::u16string hostName();
_ecjfJobFunctionTable rowOf(ecjcActiveJobDescriptor record);
void attachJobName(ecjcActiveJobDescriptor record);
inline bool hasDestination(ecjcActiveJobDescriptor record) { return record->jobHistDescriptor.destName[0] != 0; }

// The record of `id` locked (or referenced); null when the job has gone.
ecjcActiveJobDescriptor findActive(const KRecJobDescriptorStruct& id, BOOLEAN bLock, const char* caller);

// Finds the record of `id` locked (or referenced); none throws `code`
// after printing `notFound` with the short identity.
ecjcActiveJobDescriptor findOrThrow(const KRecJobDescriptorStruct& id, BOOLEAN bLock, const char* caller,
                                    std::u16string_view notFound, uint32_t code = ecjcErrorNoActiveJob);

// The thread's error information, saved on construction and put back on
// destruction (statuses recorded meanwhile empty it).
class ErrorInfoKeep {
public:
    ErrorInfoKeep();
    ~ErrorInfoKeep();
    ErrorInfoKeep(const ErrorInfoKeep&) = delete;
    ErrorInfoKeep& operator=(const ErrorInfoKeep&) = delete;

private:
    __gseaInfo saved_;
};

// Runs `f` in a TRY block; a failure is printed as "<text>: <error>"
// and eaten.
template <class F>
void eat(const char16_t* text, F f) {
    TRY {
        f();
    } CATCH {
        printError(text, CATCH_CODE);
    } END
}

// Starts a counted thread of job control that runs `body` with the
// record; the record already holds the reference that the body's end
// drops. When the thread cannot be started the count and that reference
// ("refText") are given back and the error passes on.
void threadStart(const std::u16string& name, ecjcActiveJobDescriptor record,
                 void (*body)(ecjcActiveJobDescriptor record), const char* refText);

// The stop's waits for a partner's answer are over.
bool stopWaitsOver();

// The row's Cancel on a locked record (the job's halves).
void rowCancel(ecjcActiveJobDescriptor record);

// Status of a failing job operation: the job name and the error are
// attached, bAlerted set, and `status` recorded with alert for the job on
// a source half or for the system on a destination half. The thread's
// error information is kept.
void failureStatus(ecjcActiveJobDescriptor record, uint32_t status, uint32_t error, bool forJob);
// Invalidates the record's partner session ("closing connection").
void partnerInvalidate(ecjcActiveJobDescriptor record, const char16_t* caller);

// The copies that the start entries take of what arrived.
KRoqRuleset rulesetCopy(const KRoqRulesetBufferStruct* buffer);
KRpsStorepathMappingTable mappingTableCopy(const KRpsStorepathMappingTableStruct* table);

// Module entries: set in csModuleEntries by the start-up, cleared by the
// shut-down.
void entriesSet(bool on);

// The system exclude list (built at start-up).
void excludesBuild();
void excludesFree();
// The start-up check of "JobHist" (existing dataset): lowest key.
uint32_t historyCheck();

// Restart (ecjcrestart.cpp) for the start and cancel paths.
void srcRestart(const KRecJobDescriptorStruct& id);
void destRestart(const KRecJobDescriptorStruct& destID, uint32_t instance, pidtTime sourceStart);
void restartLocked(ecjcActiveJobDescriptor record);

}  // namespace ecjc
