// Job services, policy job manager: its records and the routines its files
// share with each other and with its tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/cs/csrecords.h"
#include "service/js/jspm.h"

struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;
struct __jspmPolicyRunningInfoStruct;
struct KRoqRulesetStruct;

// One scheduled policy.
struct __jspmPolicyInfoStruct {
    KRpsPolicyStruct Pol{};
    KRecJobDescriptorStruct Job{};  // all zero: no job
    __jspmPolicyRunningInfoStruct* pRI = nullptr;
    char16_t SourceName[128] = {};
    KRecJobDescriptorStruct LastJob{};
    uint32_t LastJobState = 0;  // KRecjcJobState; 0 = not known yet
    uint32_t nRestartAttempts = 0;
    BOOLEAN bAtomicRestartGroup = FALSE;
    uint8_t bAtomicRestartJob = 0;  // 1 start at the end, 0 do not, 0xFF undecided
    BOOLEAN bShouldBeRunning = FALSE;
    BOOLEAN bStarting = FALSE;
    BOOLEAN bMeSource = FALSE;
    BOOLEAN bPolicyCleanup = FALSE;
    BOOLEAN bJobCancelThreadActive = FALSE;
};

// One policy job whose source is another server: the session on which it
// was started stays attached until it ends.
struct __jspmPolicyRunningInfoStruct {
    __jspmPolicyInfoStruct* pPolicyInfo = nullptr;
    KRcsHandle csHandle = nullptr;
    // The session-end clean-up could be neither queued nor started: shut-down
    // removes the record itself.
    std::atomic<bool> bOrphaned{false};
};

// One job started without a policy (restores, imports, media compaction).
struct __jspmDirectJobInfoStruct {
    uint32_t id = 0;
    char16_t Name[260] = {};
    KRecJobDescriptorStruct Job{};
    char16_t DestName[128] = {};
    KRcsHandle csHandle = nullptr;
    char16_t ConnectString[40] = {};
    KRpsJobParamsStruct jobParams{};
    KRoqRulesetStruct* Rules = nullptr;  // the start's copy, freed once the job has started
};

struct __jspmGlobalStruct {
    std::atomic<bool> bInitialized{false};
    BOOLEAN bAtomicRestartActive = FALSE;
    std::list<__jspmPolicyInfoStruct> ListPolicies;  // in order of scheduling
    std::recursive_mutex MutexListPolicies;          // before the scheduler's
    __piciScreenHandle Screen = nullptr;
    std::list<__jspmPolicyRunningInfoStruct> ListRunningPolicies;
    std::list<__jspmDirectJobInfoStruct> ListDirectJobs;
    std::atomic<uint32_t> nThreads{0};
    std::atomic<uint32_t> nDirectNotifyThreadFailures{0};
    uint32_t MaxRestartAttempts = 10;
    KRecJobDescriptorStruct ZeroedJobDescriptor{};
};
extern __jspmGlobalStruct __jspmGlobal;

namespace jspm {

inline __jspmGlobalStruct& g() { return __jspmGlobal; }
using Lock = std::lock_guard<std::recursive_mutex>;

template <class... A>
void print(std::u16string_view format, const A&... args) {
    piciPrintf(g().Screen, format, args...);
}
// Above verbosity 1 only.
template <class... A>
void verbose(std::u16string_view format, const A&... args) {
    if (piciVolumeLevelGet() > 1) print(format, args...);
}
void errorPrint(const char16_t* prefix, uint32_t code);

std::u16string text(const char16_t* field, size_t chars);
template <size_t N>
std::u16string text(const char16_t (&field)[N]) {
    return text(field, N);
}
template <size_t N>
void textSet(char16_t (&field)[N], std::u16string_view value) {
    const size_t n = value.size() < N - 1 ? value.size() : N - 1;
    std::copy_n(value.begin(), n, field);
    std::fill(field + n, field + N, u'\0');
}
std::u16string hostName();
std::u16string jobText(const KRecJobDescriptorStruct& job);
bool jobIsZero(const KRecJobDescriptorStruct& job);
bool jobEqual(const KRecJobDescriptorStruct& a, const KRecJobDescriptorStruct& b);

// Threads of the module: counted in nThreads from before the start until
// their end. Throws what the start throws, after lowering the count.
void threadBegin(void (*function)(void*), void* argument, const char16_t* name);

// Records a system status (and its alert); never throws.
void statusSet(uint32_t code, BOOLEAN alert);

}  // namespace jspm

// Entries found by policy identity (0 finds nothing); the mutex is held.
__jspmPolicyInfoStruct* __jspmPolicyInfoFind(uint32_t idPolicy);
BOOLEAN __jspmPolicyIsIdle(const __jspmPolicyInfoStruct* entry);
// Removes an entry (its running-info record, when any, forgets it).
void __jspmPolicyInfoDelete(__jspmPolicyInfoStruct* entry);

// Mutex held: the cleanup of one entry.
void jspmPolicyCleanup(__jspmPolicyInfoStruct* entry);
// Starts the entry's job when its policy is enabled and its pair up;
// errors of the start are dropped. Mutex held.
void jspmScheduleRunNow(__jspmPolicyInfoStruct* entry);

// Mutex held: the start request (pair null for a policy without one).
void __jspmStartJob(const KRpsPlatformPairStruct* pair, __jspmPolicyInfoStruct* entry);
// Mutex held: the three requests on a running job.
void __jspmJobCancel(__jspmPolicyInfoStruct* entry);
void __jspmJobExpire(__jspmPolicyInfoStruct* entry);
void __jspmJobParameterChange(__jspmPolicyInfoStruct* entry);
// Begins a group restart over the policies (its thread does the work).
void __jspmAtomicGroupRestartBegin(uint32_t count, const uint32_t* idPolicies);
// The session of a remote job ended (its memory callback): the record is
// detached on a work item, else on a thread of its own, else marked for
// shut-down to remove.
void __jspmCSInvalidNotify(void* memory);
// Shut-down: running-info records whose session-end clean-up never ran.
void __jspmOrphansRemove();
