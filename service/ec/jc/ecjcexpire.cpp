// Expiry: the source asks its job type whether the job may expire now,
// expires the destination half first and then its own. Each half then
// winds down and ends through its job type.
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc_entry.h"

using namespace ecjc;

namespace {

// Both routes, source and destination, hold the descriptor's lock when they come here. The job
// type's ecjfJobExpire does the work; a throw from it is printed and passed on, so the caller must
// still unlock. A type without that function hits the breakpoint and is then passed over.
void halfExpire(ecjcActiveJobDescriptor r) {
    print(u"__ecjcJobExpire - %s \n", shortText(r));
    TRY {
        _ecjfJobFunctionTable row = rowOf(r);
        if (!row->ecjfJobExpire) pitBreakpoint(pitBreakpointStackTrace);
        if (row->ecjfJobExpire) row->ecjfJobExpire(r);
    } CATCH {
        print(u"__ecjcJobExpire error thrown\n");
        THROW_LAST;
    } END
}

// A refusal by the job type returns normally before either half is touched, so callers cannot tell
// it from an expiry. A failed call to the destination throws before halfExpire, which keeps the
// source half from expiring alone.
void sourceExpire(ecjcActiveJobDescriptor r) {
    _ecjfJobFunctionTable row = rowOf(r);
    // A type that has no check function counts as ready to expire.
    if (!row->ecjfJobCheckExpire) {
        print(u"ecjfJobCheckExpire function is NULL - %s\n", shortText(r));
    } else if (!row->ecjfJobCheckExpire(r)) {
        print(u"ecjfJobCheckExpire returned not ok to expire - %s\n", shortText(r));
        return;
    } else {
        print(u"ecjfJobCheckExpire returned ok to expire - %s\n", shortText(r));
    }
    // A disconnected job, or one without a destination, expires its source half alone.
    if (!r->bDisconnected && hasDestination(r)) {
        TRY {
            __ecjcDestJobExpire_c(r->hcsPartner, &r->jobHistDescriptor.jobDesc);
        } CATCH {
            print(u"__ecjcSrcJobExpire ERROR returned from __ecjcDestJobExpire RPC\n");
            THROW_LAST;
        } END
    }
    halfExpire(r);
}

// Takes over one reference to r. Errors end here with a printed line, since no caller is left to
// catch them.
void expireThread(ecjcActiveJobDescriptor r) {
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    print(u"__ecjcJobExpireThread - %s\n", shortText(r));
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, "__ecjcJobExpireThread", FALSE);
        locked = true;
        sourceExpire(r);
    } CATCH {
        printError(u"__ecjcJobExpireThread error", CATCH_CODE);
    } END
    if (locked) ecjcActiveJobDescUnlock(r, "__ecjcJobExpireThread");
    // Dropped last and on every path, also when the lock was never obtained; r must not be used
    // after it.
    ecjcActiveJobDescDereference(r, "__ecjcJobExpireThread");
}

}  // namespace

void ecjcJobExpire(const KRecJobDescriptorStruct* id) {
    print(u"ecjcJobExpire - %s\n", shortText(*id));
    initCheck();
    // With TRUE the descriptor comes back locked, so both the error path and the normal path below
    // must unlock it.
    ecjcActiveJobDescriptor r =
        findOrThrow(*id, TRUE, "ecjcJobExpire", u"--> Unable to expire job ID %s, active job descriptor not found\n");
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    TRY {
        sourceExpire(r);
    } CATCH {
        ecjcActiveJobDescUnlock(r, "ecjcJobExpire err");
        printError(u"ecjcJobExpire error", CATCH_CODE);
        print(u"Leaving ecjcJobExpire via THROW - %s\n", shortText(*id));
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "ecjcJobExpire");
    print(u"Leaving ecjcJobExpire - %s\n", shortText(*id));
}

void KRecjcJobExpire_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    // The request may name either half, but only a source half can run expireThread, so the
    // identity is turned into the source's first.
    const KRecJobDescriptorStruct source = sourceOf(*id);
    print(u"KRecjcJobExpire - %s\n", shortText(source));
    entry(ecjcDelayJobExpire, [&] {
        threadRequest(source, "KRecjcJobExpire_s", u"KRecjcJobExpire_s unable to expire job, AJD not found - %s\n",
                      u"JobExpire ", expireThread, "KRecjcJobExpire_s err", u"KRecjcJobExpire_s ERROR", sourceOnly);
    });
}

void __ecjcDestJobExpire_s(KRcsHandle, const KRecJobDescriptorStruct* sourceID) {
    entry(ecjcDelayDestJobExpire, [&] {
        // The caller sends its own source identity; the half to expire here is that job's partner.
        const KRecJobDescriptorStruct destID = partnerOf(*sourceID);
        print(u"__ecjcDestJobExpire_s - %s\n", shortText(destID));
        ecjcActiveJobDescriptor r =
            findOrThrow(destID, TRUE, "__ecjcDestJobExpire_s",
                        u"\tERROR....unable to expire job ID %s, active job descriptor not found\n");
        if (r->bSource) pitBreakpoint(pitBreakpointStackTrace);
        TRY {
            halfExpire(r);
        } CATCH {
            ecjcActiveJobDescUnlock(r, "__ecjcDestJobExpire_s err");
            print(u"__ecjcDestJobExpire throwing error\n");
            THROW_LAST;
        } END
        ecjcActiveJobDescUnlock(r, "__ecjcDestJobExpire_s success");
    });
}
