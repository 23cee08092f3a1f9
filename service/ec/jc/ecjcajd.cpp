// Active job records: the sorted list and the job-control mutex, each
// record's lock and reference counts, finds, and the logical destruction
// and final release of a record.
#include <chrono>
#include <cstring>

#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/sm/ecsm.h"
#include "service/ti/ti.h"

using namespace ecjc;

namespace {

using JcLock = JobControlLock;

// A caller name that begins with a dot keeps routine lock and count lines out of the trace:
// ".ecjcActiveJobLookup" leaves none, while "__ecjcDestCancelThread" does. A null name is not
// quiet and is printed as empty text.
bool quiet(const char* caller) { return caller && caller[0] == '.'; }
std::u16string callerText(const char* caller) { return kr::u16(caller ? caller : ""); }

// List order: time started (signed), then identity.
bool less(const ecjcActiveJobDescriptorStruct& a, const ecjcActiveJobDescriptorStruct& b) {
    if (a.jobHistDescriptor.timeStarted != b.jobHistDescriptor.timeStarted)
        return a.jobHistDescriptor.timeStarted < b.jobHistDescriptor.timeStarted;
    // Identity decides only between equal start times. Two records for which less is false both
    // ways therefore have the same time and the same identity, which is how insert recognises a
    // duplicate.
    return ecjcJobDescriptorCompare(&a.jobHistDescriptor.jobDesc, &b.jobHistDescriptor.jobDesc) < 0;
}

// Puts the record at its sorted place and returns the list's record,
// locked. The new record's mutex is taken under the job-control mutex:
// no other thread can know it yet.
ecjcActiveJobDescriptor insert(std::unique_ptr<ecjcActiveJobDescriptorStruct> record) {
    JcLock jc;
    auto& list = *__ecjcGlobal.activeJobs;
    auto at = list.end();
    size_t steps = 0;
    // The search runs from the end, since a new record carries the current time and mostly belongs
    // there. With times 10, 20 and 30 in the list, a record of time 25 steps over 30, stops at 20
    // and goes in before 30.
    while (at != list.begin()) {
        auto before = std::prev(at);
        if (!less(*record, **before)) {
            if (!less(**before, *record)) THROW(ecjcErrorDuplicateRecord);
            break;
        }
        at = before;
        // An intact list gives at most as many steps as it has records, so a higher count means
        // the links are damaged; the throw keeps the loop from running on under the job-control
        // mutex.
        if (++steps > list.size()) THROW(ecjcErrorNoListPlace);
    }
    // The list owns the record from here on. The plain pointer stays good while other records come
    // and go, until finalRelease erases this entry.
    ecjcActiveJobDescriptor r = list.insert(at, std::move(record))->get();
    __pismMutexWait(__FILE__, __LINE__, r->mutexActiveJobInfo);
    const int32_t n = ++r->descRefCount;
    print(u"AJD %s Lock refCount=%d - __ecjcActiveJobInsert\n", shortText(r), n);
    return r;
}

// The last holder is gone: the record leaves the list. Called under the
// job-control mutex; the session it held is left to the caller.
KRcsHandle finalRelease(ecjcActiveJobDescriptor r) {
    // A disconnected record can reach its last count without having been destroyed logically, so
    // that is made up for here. The destruct takes the job-control mutex, which release already
    // holds, so that mutex must allow the same thread to enter again.
    if (!r->bDescDeleted) __ecjcActiveJobDescriptorDestruct(r);
    if (r->bSource) eat(u"ecsmJobStopNotify failed", [&] { ecsmJobStopNotify(r); });
    eat(u"pismMutexClose failed", [&] { pismMutexClose(r->mutexActiveJobInfo); });
    r->mutexActiveJobInfo = nullptr;
    // The job type's cleanup runs before the memory is freed, because it is handed the record and
    // may still read its private state.
    if (r->pPrivateJobState) {
        eat(u"Private job state cleanup failed", [&] {
            if (r->pPrivateJobCleanup) r->pPrivateJobCleanup(r);
            pimFree(std::exchange(r->pPrivateJobState, nullptr));
        });
        if (verbose(1)) print(u"Private job state freed - %s\n", shortText(r));
    }
    pimFree(std::exchange(r->pDestCancelEAS, nullptr));
    pimFree(std::exchange(r->pNewParams, nullptr));
    // The session is taken out of the record before the erase below frees it. release drops the
    // session's reference once it has left the job-control mutex.
    KRcsHandle session = std::exchange(r->hcsPartner, nullptr);
    auto& list = *__ecjcGlobal.activeJobs;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == r) {
            // Erasing the list entry deletes the record itself, so neither this function nor its
            // callers may touch r afterwards.
            list.erase(it);
            break;
        }
    return session;
}

// Unlock and Dereference: one count less; the last holder of a deleted or
// disconnected record destroys it.
void release(ecjcActiveJobDescriptor r, const char* caller, bool unlock) {
    // A record without a mutex of its own was not made by job control's
    // start: it is not in the list, and its maker frees it.
    if (!r->mutexActiveJobInfo) {
        --r->descRefCount;
        return;
    }
    // The identity text is built up front because the last trace line is written after
    // finalRelease may have freed the record.
    KRcsHandle session = nullptr;
    bool gone = false;
    std::u16string id = shortText(r);
    {
        JcLock jc;
        TRY {
            const int32_t n = --r->descRefCount;
            if (unlock && n < 0) {
                print(u"ecjcActiveJobDescUnlock: Job %s - ref count = %lx  ** Internal error **\n", id,
                      static_cast<uint32_t>(n));
                pitBreakpoint(pitBreakpointStackTrace);
            }
            if (!quiet(caller))
                print(unlock ? u"AJD %s Unlock, refCount=%d - %s\n" : u"AJD %s Unref refCount=%d - %s\n", id, n,
                      callerText(caller));
            if (unlock) pismMutexSignal(r->mutexActiveJobInfo);
            if ((r->bDescDeleted || r->bDisconnected) && n + r->ExtraRefs == 0) {
                // ExtraRefs counts threads that are on their way to the record's lock but do not
                // yet show in descRefCount. With n at 0 and one such waiter the sum is 1 and the
                // record stays; the waiter destroys it when it lets go. The record's mutex has
                // been signalled before this point, as finalRelease closes it.
                session = finalRelease(r);
                gone = true;
            }
        } CATCH {
            if (unlock)
                printError(u"ecjcActiveJobDescUnlock ERROR", CATCH_CODE);
            else
                print(u"AJD Deref error, throwing - %s\n", id);
            THROW_LAST;
        } END
    }
    if (gone && verbose(1))
        print(unlock ? u"Unlock AJD - %s completely gone.\n" : u"Deref AJD completely gone - %s\n", id);
    if (session)
        csHandleDereference(session, unlock ? u"ecjcActiveJobDescUnlock (AJD ptr)"
                                            : u"ecjcActiveJobDescDereference (AJD ptr)");
}

}  // namespace

void __ecjcMutexWait() { __pismMutexWait(__FILE__, __LINE__, __ecjcGlobal.mutex); }
void __ecjcMutexSignal() { pismMutexSignal(__ecjcGlobal.mutex); }

// The record comes back locked with its count raised by insert, so the maker owes one
// ecjcActiveJobDescUnlock. A null jobName or params leaves those fields as the new record has
// them.
ecjcActiveJobDescriptor __ecjcActiveJobCreate(const KRecJobDescriptorStruct* id, const char16_t* jobName,
                                              const KRpsJobParamsStruct* params, uint32_t policyID) {
    initCheck();
    auto r = std::make_unique<ecjcActiveJobDescriptorStruct>();
    r->mutexActiveJobInfo = __pismMutexOpen(__FILE__, __LINE__, nullptr, FALSE);
    r->PolicyID = policyID;
    __ecjcJobDescriptor& h = r->jobHistDescriptor;
    h.jobDesc = {id->serverID, id->serverTimeStamp, id->jobID, id->jobRole};
    if (jobName) kr::u16copy(h.jobName, std::size(h.jobName), jobName);
    if (params) h.jobParams = *params;
    h.jobState = r->jobState = KRecjcJobStateStarting;
    h.timeStarted = h.timeUpdated = pidtTimeGet(nullptr);
    // The mutex handle is kept aside because r is moved into insert. If insert throws, for example
    // on a duplicate, the record's memory goes with the moved pointer, but its mutex has to be
    // closed by hand.
    __pismMutex mutex = r->mutexActiveJobInfo;
    ecjcActiveJobDescriptor made = nullptr;
    TRY {
        made = insert(std::move(r));
    } CATCH {
        pismMutexClose(mutex);
        THROW_LAST;
    } END
    return made;
}

// Returns null when no record has the identity. With bLock the caller gets the record locked and
// ends with Unlock; without it, only a reference, ended with Dereference. bAllowDeleted counts
// only for a locking find: an unlocked find of a deleted record throws ecjcErrorNoActiveJob from
// ecjcActiveJobDescReference.
ecjcActiveJobDescriptor __ecjcFindActiveJobDesc(const KRecJobDescriptorStruct* id, BOOLEAN bLock,
                                                BOOLEAN bAllowDeleted, const char* caller) {
    initCheck();
    JcLock jc;
    ecjcActiveJobDescriptor r = nullptr;
    for (const auto& each : *__ecjcGlobal.activeJobs)
        if (ecjcJobDescriptorCompare(&each->jobHistDescriptor.jobDesc, id) == 0) {
            r = each.get();
            break;
        }
    if (!r) return nullptr;
    if (!bLock) {
        ecjcActiveJobDescReference(r, caller);
        return r;
    }
    // This extra count keeps the record in memory between the release of the job-control mutex and
    // the lock. If the lock fails with ExtraRefs 1 and descRefCount 0, the handler finds a sum of
    // 0, raises descRefCount to 1 and dereferences it back to 0, so that the normal path runs
    // finalRelease.
    ++r->ExtraRefs;
    // The job-control mutex must be free before waiting for the record's, because the holder needs
    // it in release to signal the record's mutex. Keeping it here would deadlock both threads.
    jc.release();
    TRY {
        ecjcActiveJobDescLock(r, caller, bAllowDeleted);
    } CATCH {
        // A record whose last holder left while this find waited is
        // destroyed here.
        JcLock again;
        const bool last = --r->ExtraRefs + r->descRefCount == 0;
        if (last) ++r->descRefCount;
        again.release();
        if (last) ecjcActiveJobDescDereference(r, "__ecjcFindActiveJobDesc lastref");
        THROW_LAST;
    } END
    JcLock again;
    // The lock now has its own count in descRefCount, so the find's extra one can go without the
    // sum reaching zero.
    --r->ExtraRefs;
    return r;
}

// The deleted mark is tested twice, before the wait and after it, since the record can be
// destroyed logically while this thread waits. After the wait descRefCount is raised before
// ExtraRefs is lowered; the other order would let the sum touch zero in between and another thread
// could free the record.
void ecjcActiveJobDescLock(ecjcActiveJobDescriptor r, const char* caller, BOOLEAN bAllowDeleted) {
    initCheck();
    JcLock jc;
    bool locked = false;
    TRY {
        if (r->bDescDeleted) {
            if (!bAllowDeleted) {
                if (verbose(2)) print(u"AJD %s Lock THROW NotFound\n", shortText(r));
                THROW(ecjcErrorNoActiveJob);
            }
            if (verbose(2)) print(u"AJD %s Lock - proceeding with lock even though AJD is deleted\n", shortText(r));
        }
        ++r->ExtraRefs;
        jc.release();
        const auto began = std::chrono::steady_clock::now();
        __pismMutexWait(__FILE__, __LINE__, r->mutexActiveJobInfo);
        locked = true;
        const int32_t n = ++r->descRefCount;
        const auto waited = std::chrono::steady_clock::now() - began;
        if (waited > std::chrono::milliseconds(5000))
            print(u"--> Waited %d seconds for AJD lock - %s - %s\n",
                  static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()), shortText(r),
                  callerText(caller));
        if (!quiet(caller)) print(u"AJD %s Lock refCount=%d - %s\n", shortText(r), n, callerText(caller));
        --r->ExtraRefs;
        if (r->bDescDeleted && !bAllowDeleted) {
            if (verbose(1)) print(u"AJD %s Lock - deleted.\n", shortText(r));
            // Cleared before the unlock so that the outer handler cannot unlock the same record a
            // second time.
            locked = false;
            TRY {
                ecjcActiveJobDescUnlock(r, "AJD lock found deleted AJD");
            } CATCH {
            } END
            THROW(ecjcErrorNoActiveJob);
        }
    } CATCH {
        if (CATCH_CODE != ecjcErrorNoActiveJob) {
            printError(u"\tecjcActiveJobDescLock ERROR...", CATCH_CODE);
            if (locked) ecjcActiveJobDescUnlock(r, "AJD lock err");
        }
        THROW_LAST;
    } END
}

// Counts a holder without waiting for the record's mutex, so it can be used while another thread
// has the record locked. The caller must already be sure the record exists, through the
// job-control mutex or a count of its own.
void ecjcActiveJobDescReference(ecjcActiveJobDescriptor r, const char* caller) {
    JcLock jc;
    if (r->bDescDeleted) {
        if (verbose(1)) print(u"AJD %s Ref - THROW deleted\n", shortText(r));
        THROW(ecjcErrorNoActiveJob);
    }
    const int32_t n = ++r->descRefCount;
    if (!quiet(caller)) print(u"AJD %s Ref to %d - %s\n", shortText(r), n, callerText(caller));
}

void ecjcActiveJobDescUnlock(ecjcActiveJobDescriptor r, const char* caller) { release(r, caller, true); }

void ecjcActiveJobDescDereference(ecjcActiveJobDescriptor r, const char* caller) { release(r, caller, false); }

// Turns a reference the caller already has into a lock. No count is added: the reference becomes
// the lock's count and ecjcActiveJobDescUnlock drops it. When the record proves deleted, the mutex
// is given back and the reference remains the caller's to drop. The record's mutex is waited for
// first, outside the job-control mutex, for the same reason as in the find.
void ecjcAJDReferenceToLock(ecjcActiveJobDescriptor r) {
    __pismMutexWait(__FILE__, __LINE__, r->mutexActiveJobInfo);
    JcLock jc;
    if (r->bDescDeleted) {
        pismMutexSignal(r->mutexActiveJobInfo);
        print(u"ecjcAJDReferenceToLock: Desc deleted, throwing - %s\n", shortText(r));
        THROW(ecjcErrorNoActiveJob);
    }
}

BOOLEAN ecjcActiveJobLookup(const KRecJobDescriptorStruct* id, KRcsHandle* partner) {
    ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(id, FALSE, FALSE, ".ecjcActiveJobLookup");
    if (!r) THROW(ecjcErrorNoActiveJob);
    // Read before the dereference below, after which the record may be gone.
    const BOOLEAN source = r->bSource;
    if (partner) {
        // A session handed out carries a reference of its own, which the caller must drop. The
        // partner is null when the job has no session or the session can no longer be referenced.
        KRcsHandle session = r->hcsPartner;
        *partner = session && csHandleReference(session, u"ecjcActiveJobLookup") ? session : nullptr;
    }
    ecjcActiveJobDescDereference(r, ".ecjcActiveJobLookup");
    return source;
}

// Logical destruction only: the record stays in the list and in memory until its last count goes,
// but from now on references and ordinary locks are refused. The mark is set under the job-control
// mutex, where those checks read it.
void __ecjcActiveJobDescriptorDestruct(ecjcActiveJobDescriptor r) {
    {
        JcLock jc;
        r->bDescDeleted = TRUE;
        if (r->bSource) r->PolicyID = 0;  // the policy may start a new job at once
    }
    // Outside a shutdown only the source half ends the session; a destination leaves it alone.
    // hcsPartner keeps its value, since finalRelease still has to pass on the reference behind it.
    if (KRcsHandle session = r->hcsPartner) {
        if (__ecjcGlobal.bShutdown)
            csHandleInvalidateEx(session, TRUE, u"__ecjcActiveJobDescriptorDestruct(shutdown)");
        else if (r->bSource)
            csHandleInvalidateEx(session, FALSE, u"__ecjcActiveJobDescriptorDestruct");
    }
    // A record still in the Starting state keeps its ruleset and mapping table here, so whoever
    // ends it at that stage has to free them, as RecordEnd in the test support does.
    if (r->jobState > KRecjcJobStateStarting) {
        oqRulesetFree(std::exchange(r->Ruleset, nullptr), FALSE);
        psPPStorepathMappingTableFree(std::exchange(r->pMappingTable, nullptr));
    }
    if (!r->bSuppressDisplay)
        eat(u"tiJobGoneNotify failed!", [&] { tiJobGoneNotify(&r->jobHistDescriptor.jobDesc, r->jobState); });
}
