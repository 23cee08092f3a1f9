// The two restore job types inside: restore (type 7) and registry restore
// (type 11) run one implementation, told apart by their Kind (texts, the
// notices they send, what their second counter counts). The source starts
// the task that reads the objects, the destination the task that receives
// them; the destination's completion notice carries its counts to the
// source, whose wait thread then completes the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/pi/pism.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jf/ecjf.h"
#include "service/tm/tm.h"

namespace ecjfrest {

struct Kind {
    const char16_t* word;  // "rest" or "regr": the prefix of the job's lines
    const char* fn;        // "ecjfrest" or "ecjfregr": the prefix of reference texts
    const char16_t* secondCounter;  // "RestoreFileSuccess" or "RestoreHiveSuccess"
    const char16_t* sourceTestThread;
    const char16_t* destTestThread;
    const char16_t* waitThread;
    const ecjfCallbackTable* callbacks;
    uint32_t (*notifyOld)(KRcsHandle, const KRecJobDescriptorStruct*, uint32_t, uint32_t);
    uint32_t (*notifyNew)(KRcsHandle, const KRecJobDescriptorStruct*, uint32_t, uint32_t, uint32_t);
    // The source sets Running at its start outside test mode too. Both
    // kinds do: a source left Starting makes every object the destination
    // reports wait in the error policy (up to two minutes each) on the
    // job's session, which then answers nothing else, its completion
    // notice included.
    bool runningAtTaskStart;
    // A notice for a job that is not here fails back to its sender
    // (else it is ignored).
    bool noticeLookupFails;
    // The parameter change compares RegFlags too.
    bool regFlags;
};
extern const Kind restore;
extern const Kind registry;

// Made new at every start of a half; shared with the half's wait and test
// threads, which may outlive the record's hold on it (a restart replaces
// it while they end).
struct State {
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::atomic<uint8_t> bTaskActive{FALSE};
    std::atomic<uint8_t> bInError{FALSE};
    ecjfTestExecInfo* pTestExec = nullptr;  // test mode only; the state owns it
    __pismEvent hDestCompleteEvent = nullptr;
    std::atomic<uint8_t> bDestComplete{FALSE};
    std::atomic<uint8_t> bExit{FALSE};
    std::atomic<uint8_t> bWaitStarted{FALSE};  // pWaitArg: the wait thread runs
    std::atomic<uint8_t> bTestEnd{FALSE};      // the test thread must end (cancel)
    std::atomic<uint32_t> RestoreDirSuccess{0};
    std::atomic<uint32_t> RestoreFileSuccess{0};  // hives for a registry restore
    std::atomic<uint32_t> RestoreObjectsInError{0};
};

// The half's state (null before its first start).
State* state(ecjcActiveJobDescriptor r);
// Gives the half a new state (the start does, at every start).
State* fresh(ecjcActiveJobDescriptor r);
std::shared_ptr<State> shared(ecjcActiveJobDescriptor r);
const Kind& kindOf(ecjcActiveJobDescriptor r);

inline KRtmTaskIDStruct taskOf(ecjcActiveJobDescriptor r) {
    KRtmTaskIDStruct task{};
    tmTaskIDFromJobDescriptor(&r->jobHistDescriptor.jobDesc, r->jobInstance, &task);
    return task;
}
// A reference or lock text "<lead>ecjfrest<rest>" / "<lead>ecjfregr<rest>",
// in a buffer of its own: a narrow std::string here would make this
// library a provider of the string's out-of-line members to whatever links
// it.
struct Text {
    char s[128];
    const char* c_str() const { return s; }
};
inline Text fn(const Kind& k, const char* rest, const char* lead = "") {
    Text t;
    std::snprintf(t.s, sizeof t.s, "%s%s%s", lead, k.fn, rest);
    return t;
}
// Restore and registry restore parameters begin alike.
inline const KRpsRestoreParamsStruct& params(ecjcActiveJobDescriptor r) {
    return r->jobHistDescriptor.jobParams.U.restore;
}

// Row bodies (ecjfrest.cpp).
void start(const Kind& k, ecjcActiveJobDescriptor r);
void cancel(const Kind& k, ecjcActiveJobDescriptor r);
void complete(const Kind& k, ecjcActiveJobDescriptor r);
BOOLEAN parameterChange(const Kind& k, ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous);

// Test mode (ecjfresttest.cpp): starts the half's test thread.
void testExecStart(const Kind& k, ecjcActiveJobDescriptor r);

// The task callbacks and the notices (ecjfrestwait.cpp).
void taskComplete(const Kind& k, KRtmTaskID task);
void syncComplete(const Kind& k, KRtmTaskID task);
void notice(const Kind& k, const KRecJobDescriptorStruct* destID, uint32_t dirs, uint32_t second, uint32_t errors,
            bool twoCounters);

}  // namespace ecjfrest

void ecjfrestTaskComplete(KRtmTaskID task);
void ecjfrestSyncComplete(KRtmTaskID task, const uint8_t* syncData);
void ecjfrestError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
void ecjfregrTaskComplete(KRtmTaskID task);
void ecjfregrSyncComplete(KRtmTaskID task, const uint8_t* syncData);
void ecjfregrError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
extern const ecjfCallbackTable ecjfrestCallbacks;
extern const ecjfCallbackTable ecjfregrCallbacks;

// Module entries of the notices (procedures 2085, 2137, 2100 and 2138).
void __ecjfrestJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t restored, uint32_t errors);
void __ecjfrestJobCompleteNotify2_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t dirs, uint32_t files,
                                    uint32_t errors);
void __ecjfregrJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t restored, uint32_t errors);
void __ecjfregrJobCompleteNotify2_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t dirs, uint32_t hives,
                                    uint32_t errors);
