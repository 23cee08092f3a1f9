// Test support of job control: a row of job functions that records each
// call and does what the test asks (succeed, throw, end the half), put in
// place of the rows of job types through ecjfJobFunctionTableTestSet.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/jf/ecjf.h"

namespace ecjctest {

struct RowCall {
    std::string Name;  // "Start 5-Src", "Cancel 5-Dest", ...
    uint64_t Time;     // monotonic nanoseconds (one clock for every process of the machine)
};

// What the fixture's functions do; every field may change while jobs run.
struct RowBehaviour {
    std::atomic<uint32_t> StartFails{0};          // code thrown by Start, 0 = none
    std::atomic<uint32_t> DestStartFails{0};      // the same for destination halves only
    std::atomic<bool> DestPaused{false};          // a destination's Start leaves it paused
    std::atomic<bool> CancelKeeps{false};         // Cancel does not end the half
    std::atomic<int> CheckExpire{1};              // -1 no slot, 0 FALSE, 1 TRUE
    std::atomic<uint32_t> DestExpireFails{0};
    std::atomic<bool> ExpireKeeps{false};         // Expire does not end the half
    std::atomic<bool> ChangeRestarts{false};      // ParameterChange answers TRUE
    std::atomic<bool> Commit{true};               // the row has a Commit
    std::atomic<bool> CheckParams{true};
    std::atomic<uint32_t> CancelSleep{0};         // milliseconds a Cancel takes
    // Called at the end of a Start that succeeds, as a task the start
    // began would act (report an error, say); null = nothing.
    std::atomic<void (*)(ecjcActiveJobDescriptor)> OnStart{nullptr};
};

inline RowBehaviour& rowBehaviour() {
    static RowBehaviour b;
    return b;
}
inline std::mutex& rowMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<RowCall>& rowCalls() {
    static std::vector<RowCall> calls;
    return calls;
}

inline void rowRecord(const char* what, ecjcActiveJobDescriptor r) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard lock(rowMutex());
    rowCalls().push_back({std::string(what) + " " + kr::toOs(ecjcJobDescriptorText(r->jobHistDescriptor.jobDesc)),
                          static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)});
}
// The names of the calls so far, oldest first; the list is emptied.
inline std::vector<std::string> rowCallsTake() {
    std::lock_guard lock(rowMutex());
    std::vector<std::string> names;
    for (auto& c : rowCalls()) names.push_back(c.Name);
    rowCalls().clear();
    return names;
}
inline uint64_t rowCallTime(const std::string& name) {
    std::lock_guard lock(rowMutex());
    for (auto& c : rowCalls())
        if (c.Name == name) return c.Time;
    return 0;
}

// The half ends as a job type ends it: its final state, then gone.
inline void rowEnd(ecjcActiveJobDescriptor r, KRecjcJobState state) {
    if (!r->bRestart && !r->FinalJobState) r->FinalJobState = state;
    ecjcJobIsGone(r);
}

inline BOOLEAN rowCheckParams(KRpsJobParamsStruct*, KRoqRuleset) { return rowBehaviour().CheckParams ? TRUE : FALSE; }
inline void rowStart(ecjcActiveJobDescriptor r) {
    rowRecord("Start", r);
    const uint32_t fails = r->bSource ? rowBehaviour().StartFails.load() : rowBehaviour().DestStartFails.load();
    if (fails) THROW(fails);
    // The state stays as it is: job control's own steps show.
    if (!r->bSource) r->bIsDestPaused = rowBehaviour().DestPaused ? TRUE : FALSE;
    if (auto started = rowBehaviour().OnStart.load()) started(r);
}
inline BOOLEAN rowCheckExpire(ecjcActiveJobDescriptor r) {
    rowRecord("CheckExpire", r);
    return rowBehaviour().CheckExpire > 0 ? TRUE : FALSE;
}
inline void rowExpire(ecjcActiveJobDescriptor r) {
    rowRecord("Expire", r);
    if (!r->bSource && rowBehaviour().DestExpireFails) THROW(rowBehaviour().DestExpireFails.load());
    if (!rowBehaviour().ExpireKeeps) rowEnd(r, KRecjcJobStateExpired);
}
inline void rowCancel(ecjcActiveJobDescriptor r) {
    rowRecord("Cancel", r);
    if (const uint32_t ms = rowBehaviour().CancelSleep) {
        timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
    }
    if (!rowBehaviour().CancelKeeps) rowEnd(r, KRecjcJobStateCanceled);
}
inline BOOLEAN rowParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct*) {
    rowRecord("ParameterChange", r);
    return rowBehaviour().ChangeRestarts ? TRUE : FALSE;
}
inline void rowCommit(ecjcActiveJobDescriptor r) { rowRecord("Commit", r); }
inline void rowComplete(ecjcActiveJobDescriptor r) {
    rowRecord("Complete", r);
    rowEnd(r, KRecjcJobStateCompleted);
}
inline void rowLogReady(ecjcActiveJobDescriptor r) { rowRecord("LogReady", r); }
inline void rowCancelAtDeinit(ecjcActiveJobDescriptor r) {
    rowRecord("CancelAtDeinit", r);
    rowEnd(r, KRecjcJobStateCanceled);
}

// The row in every slot, and its variants without CheckExpire or Commit.
inline const _ecjfJobFunctionTableStruct& fixtureRow() {
    static const _ecjfJobFunctionTableStruct full{rowCheckParams, rowStart,   rowCheckExpire, rowExpire,
                                                  rowCancel,      rowParameterChange, nullptr, nullptr,
                                                  rowCommit,      rowComplete, rowLogReady, rowCancelAtDeinit};
    static _ecjfJobFunctionTableStruct noCheckExpire = [] {
        _ecjfJobFunctionTableStruct r = full;
        r.ecjfJobCheckExpire = nullptr;
        return r;
    }();
    static _ecjfJobFunctionTableStruct noCommit = [] {
        _ecjfJobFunctionTableStruct r = full;
        r.ecjfJobCommit = nullptr;
        return r;
    }();
    static _ecjfJobFunctionTableStruct neither = [] {
        _ecjfJobFunctionTableStruct r = full;
        r.ecjfJobCheckExpire = nullptr;
        r.ecjfJobCommit = nullptr;
        return r;
    }();
    const bool expire = rowBehaviour().CheckExpire >= 0, commit = rowBehaviour().Commit;
    return expire && commit ? full : expire ? noCommit : commit ? noCheckExpire : neither;
}
// Puts the fixture row (as the behaviour now says) in place of every
// type's row; `off` gives the designed rows back.
inline void fixtureRowsSet(bool on = true) {
    for (uint32_t type = 1; type <= 11; ++type) ecjfJobFunctionTableTestSet(type, on ? &fixtureRow() : nullptr);
}

}  // namespace ecjctest
