// The enumeration protocol and the session's handle list.
#include "service/ti/tienum.h"

#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ti/ti_internal.h"

// Runs one call of a batched enumeration: tiEnumerate opens a new scan or takes a kept one from
// the session's handle list, fills the caller's output record by record, then closes the scan or
// keeps it under a handle. A handle taken by __tiEnumHandleCheck stays marked InUse until
// tiEnumHandleDone gives it back or removes it, so every way out of tiEnumerate after the take has
// to pass through that function. MutexEnumHandles guards the list and LastHandle but is not held
// while a scan reads; the InUse mark is what keeps a second call off the same scan.
uint8_t* tiEnumOut::reserve(uint32_t n) {
    // In an array the record size replaces the caller's n: asking for 4 bytes in an array of
    // 16-byte records still moves used_ by 16.
    if (recordSize_ != 0) n = recordSize_;
    if (n > remaining()) return nullptr;
    uint8_t* at = buffer_ + used_;
    std::memset(at, 0, n);
    used_ += n;
    ++count_;
    return at;
}

__tiEnumHandle* __tiEnumHandleCheck(uint32_t handle, __tiClientState* session, __tiHandleType type) {
    std::lock_guard lock(session->MutexEnumHandles);
    for (__tiEnumHandle& h : session->ListEnumHandles) {
        if (h.Handle != handle) continue;
        // Numbers are unique in the list, so the search can stop here. A wrong kind and a busy
        // handle give the caller the same error as an unknown one.
        if (h.Type != type || h.InUse) break;
        h.InUse = true;
        return &h;
    }
    THROW(tiErrorHandle);
}

void tiEnumHandleDone(__tiClientState* session, __tiEnumHandle* taken, bool remove) {
    std::lock_guard lock(session->MutexEnumHandles);
    if (!remove) {
        taken->InUse = false;
        return;
    }
    session->ListEnumHandles.remove_if([taken](const __tiEnumHandle& h) { return &h == taken; });
}

uint32_t tiEnumHandleAdd(__tiClientState* session, __tiHandleType type, std::unique_ptr<tiEnumScan> scan) {
    std::lock_guard lock(session->MutexEnumHandles);
    auto inUse = [session](uint32_t n) {
        return std::any_of(session->ListEnumHandles.begin(), session->ListEnumHandles.end(),
                           [n](const __tiEnumHandle& h) { return h.Handle == n; });
    };
    uint32_t n = session->LastHandle;
    do {
        // After 0xFFFFFFFF the counter wraps to 0, which means "no handle" and is skipped; past
        // the wrap, numbers still in the list are skipped too.
        ++n;
    } while (n == 0 || inUse(n));
    session->LastHandle = n;
    __tiEnumHandle& h = session->ListEnumHandles.emplace_back();
    h.Handle = n;
    h.Type = type;
    h.Scan = std::move(scan);
    return n;
}

namespace {

// Closes a scan whose call failed; the call's own error goes on.
void closeQuietly(tiEnumScan& scan) {
    TRY {
        scan.close();
    } CATCH {
        tiErrorPrint(u"tiEnumerate: closing the scan of a failed call", CATCH_CODE);
    } END
}

}  // namespace

uint32_t tiEnumerate(__tiClientState* session, uint32_t handle, const tiEnumKind& kind, uint32_t count,
                     tiEnumOut& out, const tiEnumOpen& open) {
    __tiEnumHandle* kept = nullptr;
    std::unique_ptr<tiEnumScan> fresh;
    if (handle == 0) {
        if (count == 0 && kind.NewZeroIsNothing) return 0;
        if (!open) THROW(tiErrorHandle);  // the kind's handles come from elsewhere
        fresh = open(out);
    } else {
        kept = __tiEnumHandleCheck(handle, session, kind.Type);
        if (count == 0 && kind.ZeroKeepsHandle) {
            tiEnumHandleDone(session, kept, false);
            return handle;
        }
    }
    tiEnumScan& scan = fresh ? *fresh : *kept->Scan;

    // After a failure: a kept scan stays as it was, a new one is closed.
    auto giveBack = [&] {
        if (fresh)
            closeQuietly(*fresh);
        else
            tiEnumHandleDone(session, kept, false);
    };
    bool ended = count == 0;
    TRY {
        if (!ended) {
            if (kept) scan.attach();
            uint32_t limit = kind.Limit ? kind.Limit(count, kept == nullptr) : count;
            // A kind with its own Limit does its own capping, so BatchMax is not applied on top of
            // it.
            if (kind.BatchMax && !kind.Limit) limit = std::min(limit, kind.BatchMax);
            // The first record of a call is read whatever the limit says
            // (a batch that starts with records of the kind's own).
            for (bool first = true; out.remaining() >= kind.RoomMin && (first || out.count() < limit);
                 first = false) {
                const tiEnumScan::Fetch f = scan.next(out);
                if (f == tiEnumScan::Record) continue;
                if (f == tiEnumScan::End) ended = true;
                // Only a call that has written nothing fails here. After at least one record, Full
                // merely ends the batch and the scan keeps the record for the next call.
                if (f == tiEnumScan::Full && out.count() == 0 && out.bytes() == 0) THROW(tiErrorBufferSize);
                break;
            }
            if (!ended && kind.PeekWhenFull && out.count() >= limit && !scan.more()) ended = true;
        }
    } CATCH {
        giveBack();
        THROW_LAST;
    } END

    if (ended && !(kind.EndKeepsHandle && count != 0)) {
        // The handle goes even when the close fails: the scan is over.
        struct Drop {
            __tiClientState* session;
            __tiEnumHandle* kept;
            ~Drop() {
                if (kept) tiEnumHandleDone(session, kept, true);
            }
        } drop{session, kept};
        scan.close();
        return 0;
    }
    TRY {
        scan.detach();
    } CATCH {
        giveBack();
        THROW_LAST;
    } END
    if (fresh) return tiEnumHandleAdd(session, kind.Type, std::move(fresh));
    tiEnumHandleDone(session, kept, false);
    return handle;
}
