// Reservations of Holdfast objects for a task's play: an entry's object is
// reserved for modify before its entry is played, a reservation that must
// wait parks the entry (the play offers it again once the granted callback
// wakes it), and another user's release request is honoured between
// entries, or when the journal's hold ends.
//
// Every change of the reservation bits is made under the task's
// OpenFileResLockMutex, by the play thread and by the callbacks, which the
// Holdfast manager runs on its own threads. The granted callback plays
// nothing; it only wakes the play.
#include <cstring>
#include <vector>

#include "base/gs/gsl.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "service/jm/jm.h"
#include "service/store/hx/hx.h"
#include "service/store/hx/hxds.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/sssc.h"
#include "service/vm/vmao.h"

namespace {

// Moves an open-file entry between unreserved, pending and reserved, with two further bits in
// OFTState for a hold and for another user's wish to have the object. _hxdsObjectReserve hands the
// entry to vmaoReserve as the context of both callbacks, so the entry must stay valid as long as
// either can run. A request that cannot be met at once sets hxdsOFTReleaseRequested;
// _hxdsObjectReleaseCheck works off the listed entries, while a held one waits for
// _hxdsObjectRelease. The check calls the release with the mutex already locked, so the mutex must
// admit its owner twice.
_ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }

// Prints only with a screen handle and a volume of at least `level`: at volume 1 the level 2
// messages stay silent.
template <class... A>
void say(uint32_t level, std::u16string_view format, const A&... args) {
    if (__piciScreenHandle s = hxdsScreenGet(); s && piciVolumeLevelGet() >= level) piciPrintf(s, format, args...);
}

// Keeps the low 32 bits to suit the messages' %0X: 0x7F0012345678 is shown as 0x12345678.
uint32_t address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// The caller must hold OpenFileResLockMutex while the list is walked. The result is empty when the
// task has no list.
std::vector<__ssscOpenFileTableEntry> releaseRequests(_ssscDestInfo& d) {
    std::vector<__ssscOpenFileTableEntry> out;
    if (!d.VMReleaseRequests) return out;
    for (void* r = gslListGetAbsolute(d.VMReleaseRequests, 0, 0); r;
         r = gslListGetRelative(d.VMReleaseRequests, r, gslListRecordNext)) {
        __ssscOpenFileTableEntry e;
        std::memcpy(&e, r, sizeof e);
        out.push_back(e);
    }
    return out;
}

void __hxdsReservationGranted(void* context, _vmObjectHandle) {
    auto e = static_cast<__ssscOpenFileTableEntry>(context);
    say(2, u"__hxdsReservationGranted: OFT = 0x%0X\n", address(e));
    __tmpmPolicySpecStruct* spec = e->PolicySpec;
    bool wake = false;
    {
        pismMutexGuard guard(dest(spec).OpenFileResLockMutex);
        // A grant that reaches a closed entry is dropped: no bit changes and the play is not
        // woken.
        if (e->OFTState & ssscOFTHoldfastClosed) return;
        if (e->OFTState & hxdsOFTReservationPending) {
            e->OFTState = (e->OFTState & ~hxdsOFTReservationPending) | ssscOFTReservedForPlay;
            wake = true;
        } else {
            say(1, u"__hxdsReservationGranted: Ignored - no reservation pending!\n");
        }
    }
    // Called once the guard's scope has ended, so the woken play does not find the mutex still
    // locked here.
    if (wake) jmInboundPlayMe(spec);
}

void __hxdsReleaseRequest(void* context, _vmObjectHandle handle) {
    auto e = static_cast<__ssscOpenFileTableEntry>(context);
    if (handle != e->VMHandle) pitBreakpoint(pitBreakpointNoStackTrace);
    _ssscDestInfo& d = dest(e->PolicySpec);
    pismMutexGuard guard(d.OpenFileResLockMutex);
    if (!(e->OFTState & ssscOFTReservedForPlay)) {
        say(1, u"__hxdsReleaseRequest: Requested OFT(0x%0X) not reserved!\n", address(e));
        pitBreakpoint(pitBreakpointNoStackTrace);
        return;
    }
    const bool held = (e->OFTState & ssscOFTHeld) != 0;
    // The reservation must stay while this entry is held or any entry is being played; otherwise
    // it is given back below, within the callback.
    if (held || d.JMPlayActive) {
        say(2, u"__hxdsReleaseRequest: Requested OFT = 0x%0X\n", address(e));
        // Only the first request for an entry that is not held is listed, so repeated requests add
        // no second record. A held entry needs just the bit, which _hxdsObjectRelease looks at.
        if (!(e->OFTState & hxdsOFTReleaseRequested) && !held)
            gslListAdd(d.VMReleaseRequests, gslPositionEnd, &e, sizeof e);
        e->OFTState |= hxdsOFTReleaseRequested;
        return;
    }
    say(2, u"__hxdsReleaseRequest: Released OFT = 0x%0X\n", address(e));
    e->OFTState &= ~ssscOFTReservedForPlay;
    vmaoRelease(e->VMHandle);
}

}  // namespace

BOOLEAN _hxdsObjectReserve(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, BOOLEAN newObject,
                           BOOLEAN hold) {
    pismMutexGuard guard(dest(spec).OpenFileResLockMutex);
    // A hold can still be added to a reservation already granted, without asking Holdfast again.
    if (e->OFTState & ssscOFTReservedForPlay) {
        if (hold) e->OFTState |= ssscOFTHeld;
        return TRUE;
    }
    if (e->OFTState & hxdsOFTReservationPending) return FALSE;
    if (!e->VMHandle) _ssscVMObjectHandleGet(spec, e, FALSE);
    // The mutex stays locked across this call, so a granted callback on another thread cannot test
    // the bits before the pending bit is set below. It would otherwise ignore the grant and leave
    // the entry waiting.
    const BOOLEAN granted = vmaoReserve(e->VMHandle, newObject ? vmReserveTypeModifyNew : vmReserveTypeModify, FALSE,
                                        0, __hxdsReservationGranted, e, __hxdsReleaseRequest, e);
    if (granted) {
        e->OFTState |= ssscOFTReservedForPlay;
    } else {
        e->OFTState |= hxdsOFTReservationPending;
        say(2, u"_hxdsObjectReserve: Waiting for callback, OFT = 0x%0X\n", address(e));
    }
    if (hold) e->OFTState |= ssscOFTHeld;
    return granted;
}

// Ends a hold, but gives the object back only if the reservation is still pending or somebody has
// asked for it. A reserved entry without a request stays reserved, so the next _hxdsObjectReserve
// returns TRUE at once.
void _hxdsObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    pismMutexGuard guard(dest(spec).OpenFileResLockMutex);
    if (!(e->OFTState & (ssscOFTReservedForPlay | hxdsOFTReservationPending))) return;
    e->OFTState &= ~ssscOFTHeld;
    if (e->OFTState & hxdsOFTReservationPending) {
        e->OFTState &= ~hxdsOFTReservationPending;
        vmaoRelease(e->VMHandle);
    } else if (e->OFTState & hxdsOFTReleaseRequested) {
        e->OFTState &= ~(ssscOFTReservedForPlay | hxdsOFTReleaseRequested);
        vmaoRelease(e->VMHandle);
    }
}

void _hxdsObjectReleaseCheck(__tmpmPolicySpecStruct* spec) {
    _ssscDestInfo& d = dest(spec);
    pismMutexGuard guard(d.OpenFileResLockMutex);
    const std::vector<__ssscOpenFileTableEntry> requests = releaseRequests(d);
    if (!requests.empty()) {
        say(2, u"_hxdsObjectReleaseCheck: Count of objects = %d\n", int32_t(requests.size()));
        while (void* r = gslListGetAbsolute(d.VMReleaseRequests, 0, 0)) gslListDelete(d.VMReleaseRequests, r);
        for (__ssscOpenFileTableEntry e : requests) {
            if (e->OFTState & ssscOFTHeld) pitBreakpoint(pitBreakpointNoStackTrace);
            if (e->VMHandle) _hxdsObjectRelease(spec, e);
        }
    }
    // Cleared under the same lock that emptied the list: a request waiting for the mutex then sees
    // FALSE and is honoured at once, instead of joining a list that has just been worked off.
    d.JMPlayActive = FALSE;
}

// Takes out every record of `e` and leaves its bits and reservation alone, so that
// _hxdsObjectReleaseCheck no longer follows the pointer.
void _hxdsReleaseListRemove(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    _ssscDestInfo& d = dest(spec);
    pismMutexGuard guard(d.OpenFileResLockMutex);
    if (!d.VMReleaseRequests) return;
    for (void* r = gslListGetAbsolute(d.VMReleaseRequests, 0, 0); r;) {
        // Fetched before `r` may be deleted, as the walk cannot step on from a deleted record.
        void* next = gslListGetRelative(d.VMReleaseRequests, r, gslListRecordNext);
        __ssscOpenFileTableEntry listed;
        std::memcpy(&listed, r, sizeof listed);
        if (listed == e) gslListDelete(d.VMReleaseRequests, r);
        r = next;
    }
}
