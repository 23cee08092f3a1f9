// Internals of the task manager shared by its sources.
#pragma once

#include <new>
#include <string_view>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "platform/text/krfmt.h"
#include "service/tm/tm.h"

namespace tmi {

// The task-list mutex for a scope, released and taken again around calls
// into other components.
class ListLock {
public:
    ListLock() { lock(); }
    ~ListLock() {
        if (held_) unlock();
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
    void lock();
    void unlock();

private:
    bool held_ = false;
};

// A call that works on the task list, from its admission to its return.
// Once shutdown has begun, calls are refused (the throwing form throws
// 0x90261B03; the quiet one is not admitted()); shutdown waits for the
// calls admitted before it, since they use the list and its mutex after
// letting go of it (a completion on jm's process thread, a partner's
// error) and the list must outlive them.
class Call {
public:
    Call();
    explicit Call(std::nothrow_t);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool admitted() const { return admitted_; }

private:
    bool admitted_ = false;
};

// The first descriptor of the list (from the head) for which `pred` is
// true, or null; the caller holds the mutex.
template <class P>
__tmDescriptor descriptorFind(P pred) {
    for (void* r = gslListGetAbsolute(__tmGlobal.tmList, 0, 0); r;
         r = gslListGetRelative(__tmGlobal.tmList, r, gslListRecordNext))
        if (pred(static_cast<__tmDescriptor>(r))) return static_cast<__tmDescriptor>(r);
    return nullptr;
}

// Searches (the caller holds the mutex). The first descriptor with the
// identity, cancelled or not, or null; __tmTaskDescFind throws for none
// (0x90261B03) and for one being cancelled (0x90261B04).
__tmDescriptor firstWithID(KRtmTaskID id);
__tmDescriptor __tmTaskDescFind(KRtmTaskID id);
// Whether the descriptor is still in the list.
bool listed(__tmDescriptor d);
// Appends / removes a descriptor; for replication tasks the counters
// follow (601 to 603).
void listAppend(__tmDescriptor d);
void listRemove(__tmDescriptor d);
// Frees a descriptor that is in no list.
void descriptorFree(__tmDescriptor d);

// Links a replication task and its Holdfast store task both ways, and
// undoes the links.
void link(__tmDescriptor replication, __tmDescriptor holdfast);
void unlink(__tmDescriptor d);

__tmDescriptor __tmDescriptorCreate(KRtmTaskID id, ecjcActiveJobDescriptor activeJob,
                                    const ecjfCallbackTable* callbacks);
void __tmTaskExistsCheck(KRtmTaskID id);
bool restoreKind(uint32_t jobType);

// Holdfast store tasks (tmhx.cpp).
__tmDescriptor __tmHXTaskAssociate(__tmDescriptor replication, ecjcActiveJobDescriptor activeJob);
void __tmHXTaskDestroy(__tmDescriptor holdfast);
void __tmHXTaskDestroyIfIdle(KRtmTaskID holdfast);
void __tmHXRestoreStart(__tmDescriptor holdfast);
// Both managers told of an event of the replication task.
void holdfastNotify(KRtmTaskID holdfast, uint32_t event);

// Traces on "Task Management Service" at a verbosity level.
template <class... A>
void trace(uint32_t level, std::u16string_view format, const A&... args) {
    if (__tmGlobal.tmScreen && piciVolumeLevelGet() >= level) piciPrintf(__tmGlobal.tmScreen, format, args...);
}
// Prints a swallowed or rethrown failure with the thread's error
// information.
void eat(const char16_t* text, uint32_t code);
// "Job 0x%x" or "Policy %d" of an identity.
std::u16string name(KRtmTaskID id);

extern const tmCommHooksStruct* commHooks;

// tmError's body; `partners`: the error is the other half's, told to this
// one (tmpartner.cpp), and goes no further.
void errorReport(KRtmTaskID id, uint32_t code, __gseaInfo* errorInfo, bool partners);

// The other half of a job told of a task's error (tmpartner.cpp).
struct PartnerNote {
    KRtmTaskIDStruct task;  // the half that failed
    uint32_t code;
    KRcsHandle session;  // referenced; null when both halves are here
    __gseaInfo info;
};
// Whether the other half hears of `code`: not of the statuses of a running
// job, the job's own codes, an object left out of the replica or a lost
// connection.
bool partnerToldOf(uint32_t code);
// Fills `out` for an error of `d` (the caller holds the mutex) when the
// other half is to hear of it; partnerNoteSend then hands it to the
// thread that tells.
bool partnerNoteTake(__tmDescriptor d, uint32_t code, const __gseaInfo& info, PartnerNote* out);
void partnerNoteSend(PartnerNote& note);
// While one lives, the job callbacks of this thread report the other
// half's error (tmErrorReportedByPartner).
class PartnersReport {
public:
    PartnersReport();
    ~PartnersReport();
    PartnersReport(const PartnersReport&) = delete;
    PartnersReport& operator=(const PartnersReport&) = delete;

private:
    bool was_;
};
// The telling thread and the procedure's body, from tmInitialize to
// tmDeinitialize.
void partnerTellerStart();
void partnerTellerStop();

}  // namespace tmi
