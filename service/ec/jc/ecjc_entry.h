// The shape that job control's module entries share: the initialised
// check, the test hook at the start and at the end of a successful body,
// and, for the entries that hand their request to a thread of its own,
// the find of the half with a reference and the thread's start.
#pragma once

#include <string>
#include <string_view>

#include "service/ec/jc/ecjc_internal.h"

namespace ecjc {

// The job-control mutex for a scope, or until released.
class JobControlLock {
public:
    JobControlLock() { __ecjcMutexWait(); }
    ~JobControlLock() { release(); }
    JobControlLock(const JobControlLock&) = delete;
    JobControlLock& operator=(const JobControlLock&) = delete;
    void release() {
        if (held_) __ecjcMutexSignal();
        held_ = false;
    }

private:
    bool held_ = true;
};

template <class F>
void entry(uint32_t hook, F body) {
    initCheck();
    ecjcTestRPCDelay(hook, FALSE);
    body();
    ecjcTestRPCDelay(hook, TRUE);
}

// A request carried on by a thread: the half `id` is found with a
// reference (none: `notFound` and 0x90242103), `prepare` runs on it and
// answers whether the thread is wanted; the thread "<prefix><short
// identity>" then gets the reference. A failure, or no thread wanted,
// drops the reference (`dropRef`); a failure is printed after
// `failText` (when given) and passes on.
template <class P>
void threadRequest(const KRecJobDescriptorStruct& id, const char* caller, std::u16string_view notFound,
                   const std::u16string& prefix, void (*body)(ecjcActiveJobDescriptor), const char* dropRef,
                   const char16_t* failText, P prepare) {
    TRY {
        ecjcActiveJobDescriptor r = findOrThrow(id, FALSE, caller, notFound);
        bool handed = false;
        TRY {
            if (prepare(r)) {
                handed = true;  // a failed start gives the reference back itself
                threadStart(prefix + shortText(r), r, body, dropRef);
            }
        } CATCH {
            if (!handed) ecjcActiveJobDescDereference(r, dropRef);
            THROW_LAST;
        } END
        if (!handed) ecjcActiveJobDescDereference(r, dropRef);
    } CATCH {
        if (failText) printError(failText, CATCH_CODE);
        THROW_LAST;
    } END
}

// The prepare step of the requests only a source half takes.
inline bool sourceOnly(ecjcActiveJobDescriptor r) {
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    return true;
}

// A destination half hands a request to its source, which runs it on both
// halves: the caller's lock becomes a reference for the length of the
// call. `locked` and `referenced` say what the caller holds meanwhile.
template <class F>
void handToSource(ecjcActiveJobDescriptor r, bool& locked, bool& referenced, const char* prep,
                  const char16_t* failText, const char* done, F call) {
    ecjcActiveJobDescReference(r, prep);
    referenced = true;
    locked = false;
    ecjcActiveJobDescUnlock(r, prep);
    TRY {
        call();
    } CATCH {
        printError(failText, CATCH_CODE);
        THROW_LAST;
    } END
    referenced = false;
    ecjcActiveJobDescDereference(r, done);
}

}  // namespace ecjc
