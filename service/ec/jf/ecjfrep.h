// The replication job type inside: the private state of one replication
// half, the block of its test execution thread, and what the row's files
// share. Job types 1 (scan), 2 (dynamic) and 3 (scan with interval) run
// the same row; they differ only in what follows the destination's
// sync-complete notice (service/ec/jf/ecjfrepwait.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jf/ecjf.h"
#include "service/tm/tm.h"

// The block of a half that runs in test mode: owned by the half's private
// state, waited on by its test execution thread.
typedef ecjfTestExecInfo __ecjfrepTestExecInfo;

struct ecjfrepWaitArg {
    ecjcActiveJobDescriptor record;
};

// Created zeroed at the first start of a half and kept across its
// restarts; the task manager reads the first 48 bytes (the policy's
// last-run data) when it builds a source task's parameters.
struct ecjfrepPrivateJobState {
    KRpsLastRunDataStruct LastRunData{};
    pidtTime timePassStart = 0;
    ecjfrepWaitArg* pWaitArg = nullptr;
    __pismEvent hExitEvent = nullptr;
    __pismEvent hDestSyncCompleteEvent = nullptr;
    __pismEvent hDestCompleteEvent = nullptr;
    std::atomic<uint8_t> bExit{FALSE};
    std::atomic<uint8_t> bSyncDone{FALSE};
    std::atomic<uint8_t> bExpired{FALSE};
    std::atomic<uint8_t> bTaskActive{FALSE};
    std::atomic<uint8_t> bInError{FALSE};
    std::atomic<uint8_t> bWaitPending{FALSE};
    __ecjfrepTestExecInfo* pTestExec = nullptr;
    // The test execution thread has ended (its block stays with the state).
    std::atomic<uint8_t> bTestExecEnded{FALSE};
    // A destination half's objects that its replica had no room for: each
    // is reported once in the job's life (by its text: name and cause),
    // and one restart of the job, no sooner than the restart interval and
    // once its synchronization is done, sends them again.
    std::mutex leftOutMutex;
    std::set<std::u16string> leftOutReported;
    std::atomic<uint8_t> bLeftOutRestart{FALSE};
};
static_assert(sizeof(KRpsLastRunDataStruct) == 48);

namespace ecjfrep {

inline ecjfrepPrivateJobState* state(ecjcActiveJobDescriptor r) {
    return static_cast<ecjfrepPrivateJobState*>(r->pPrivateJobState);
}
inline const KRpsRepCommonParamsStruct& common(ecjcActiveJobDescriptor r) {
    return r->jobHistDescriptor.jobParams.U.scanIntRep.common;
}
inline uint32_t jobType(ecjcActiveJobDescriptor r) { return r->jobHistDescriptor.jobParams.jobtype; }
// The registry replication (type 10) runs this row as a scan with
// interval without last-run data; where it differs, the record's job type
// (or, before a record is found, the callback the task called) tells.
inline bool registry(ecjcActiveJobDescriptor r) { return jobType(r) == KRecjcRegistryReplication; }
// A scan with interval or a registry replication that repeats (interval
// not 0xFFFFFFFF; both keep it in the same place).
inline bool repeats(ecjcActiveJobDescriptor r) {
    return (jobType(r) == KRecjcScanWithIntervalType || registry(r)) &&
           r->jobHistDescriptor.jobParams.U.scanIntRep.interval != 0xFFFFFFFF;
}
// One of the row's texts in the words of its kind: as it stands for a
// replication, in the registry replication's words otherwise (ecjfregp.cpp).
const char16_t* say(bool registry, const char16_t* text);
const char* say(bool registry, const char* text);
inline KRtmTaskIDStruct taskOf(ecjcActiveJobDescriptor r) {
    KRtmTaskIDStruct task{};
    tmTaskIDFromJobDescriptor(&r->jobHistDescriptor.jobDesc, r->jobInstance, &task);
    return task;
}
// "<prefix>%s" with the job's text form.
inline std::u16string name(const char16_t* prefix, ecjcActiveJobDescriptor r) {
    return prefix + ecjc::shortText(r);
}
// The state's events (source halves only).
void eventsClear(ecjfrepPrivateJobState* s);
void cleanup(ecjcActiveJobDescriptor r);

// Test mode (ecjfreptest.cpp): the block and its thread; the start fails
// with the thread's error after giving back what it took.
void testExecStart(ecjcActiveJobDescriptor r, const char* refText, const char* failText);

// The source's wait thread (ecjfrepwait.cpp).
void spawnWaitThread(ecjcActiveJobDescriptor r);
void waitWait(void* arg);

}  // namespace ecjfrep

void ecjfrepTaskComplete(KRtmTaskID task);
void ecjfrepSyncComplete(KRtmTaskID task, const uint8_t* syncData);
void ecjfrepError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
extern const ecjfCallbackTable ecjfrepCallbacks;
// The registry replication's callbacks: the same with its notices (2099,
// 2106) and no last-run data; its member of the error policy keeps a
// replication half's private state, with 0x902F2505 a Continue recorded
// as a status.
void ecjfregpTaskComplete(KRtmTaskID task);
void ecjfregpSyncComplete(KRtmTaskID task, const uint8_t* syncData);
void ecjfregpError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
extern const ecjfCallbackTable ecjfregpCallbacks;
// The callbacks of a half's kind.
inline const ecjfCallbackTable& ecjfrepCallbacksOf(ecjcActiveJobDescriptor r) {
    return ecjfrep::registry(r) ? ecjfregpCallbacks : ecjfrepCallbacks;
}

// Module entries of the two notices (procedures 2097 and 2098).
void __ecjfrepJobSyncCompleteNotify_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
void __ecjfrepJobCompleteNotify_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
// The registry replication's (procedures 2106 and 2099).
void __ecjfregpJobSyncCompleteNotify_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
void __ecjfregpJobCompleteNotify_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
