// The partner's bandwidth throttle: the session with the highest effective
// rate decides the piece size and the time each piece must take on the
// file-transfer channel.
#include <cmath>

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"
#include "service/cs/csthrottle.h"

// Turns the bandwidth limits of a partner's sessions into one pacing decision. Setting or
// resetting a limit, from code or from the shell command, stores percent, capacity and effective
// rate on the session and then recomputes the partner. The recompute scans the partner's session
// list under SCMutex, passes the winning session's numbers to the pure calculation and copies the
// answer into the partner's ffx, if it has one. The session fields must therefore be written
// before the recompute runs.
uint32_t __csEffectiveRateGet(uint32_t percent, uint32_t capacity) {
    if (percent == 0) return capacity;
    // Must come before the cap below, which would otherwise turn 0xFFFFFFFF into 100 percent.
    if (percent == 0xFFFFFFFF) return 0;
    // As in the pacing: more than the whole link counts as the whole link.
    if (percent > 100) percent = 100;
    const uint32_t rate = percent * capacity / 100;
    // 1 percent of 50 rounds down to 0; returning 1 keeps the session above the starting rate of 0
    // in __csSCThrottleCompute, so it can still be chosen.
    return rate == 0 ? 1 : rate;
}

// Picks a piece size from the capacity, then spreads the pieces allowed per period evenly over
// that period. For 50 percent of 1000: size 8192, 64 ms to transmit, 3840000 bytes allowed per
// minute, 468 pieces, a delay of about 64 ms and a window of 128 ms.
csThrottle csThrottleCompute(uint32_t percent, uint32_t capacity, uint32_t rate) {
    // A percent above 100 leaves no non-negative delay (the piece size would
    // double until it wraps): it counts as 100. A percent of a capacity of 0
    // gives no rate to pace by: it counts as no limit.
    if (percent > 100) {
        csLog(1, u"__csSCThrottleCompute: percent %d counts as 100", percent);
        percent = 100;
    }
    if (percent != 0 && capacity == 0) {
        csLog(1, u"__csSCThrottleCompute: percent %d of capacity 0 counts as no limit", percent);
        percent = 0;
    }
    csLog(3, u"Proposed (After): Percent: %d Capacity: %d Effective: %d", percent, capacity, rate);
    uint32_t size;
    if (capacity <= 10)
        size = 1024;
    else if (capacity < 100)
        size = 2048;
    else if (capacity < 1000)
        size = 4096;
    else if (capacity < 10000)
        size = 8192;
    else
        size = 65536;
    // The period in milliseconds must agree with the factor 10 or 60 used for perPeriod below;
    // change both together.
    const double periodMs = capacity >= 100000 ? 10000.0 : 60000.0;
    csLog(3, u"Packet Size: %d", size);
    double transmit = 0, delay = 0;
    for (;;) {
        const uint32_t kilobits = size * 8 / 1024;
        // Capacity 0 gets here only with percent 0, so the guard is for the unlimited case, where
        // the division would still be evaluated.
        transmit = capacity == 0 ? 0.0 : static_cast<double>(kilobits) / capacity * 1000.0;
        csLog(3, u"Time to Transmit: %.0f", transmit);
        if (percent == 0) {
            delay = 0;
            csLog(3, u"Proposed Percent = 0: setting Time Delay to 0");
            break;
        }
        const uint64_t perPeriod = uint64_t{capacity} * 1024 / 8 * (capacity >= 100000 ? 10 : 60);
        csLog(3, u"Capacity in bytes per period: %d", perPeriod);
        const uint64_t allowed = uint64_t{percent} * perPeriod / 100;
        csLog(3, u"Effective Rate per period: %d", allowed);
        uint64_t pieces = allowed / size;
        // Avoids dividing by 0 below. 1 percent of capacity 1 allows 76 bytes a minute, less than
        // one 1024-byte piece, so one piece goes out per minute.
        if (pieces == 0) pieces = 1;
        csLog(3, u"Packets to Send: %d", pieces);
        delay = (periodMs - transmit * static_cast<double>(pieces)) / static_cast<double>(pieces);
        csLog(3, u"Time Delay: %.0f", delay);
        if (delay >= 0) break;
        size *= 2;
    }
    csThrottle t;
    t.currentNetUtil = rate;
    t.maxBuffer = size;
    // A flag, not a duration: the milliseconds are in transmitWindow, which without a limit is the
    // transmit time alone.
    t.timeDelay = percent != 0 ? 1 : 0;
    t.transmitWindow = static_cast<uint32_t>(transmit + delay);
    return t;
}

void __csSCThrottleCompute(__csServerComm* sc) {
    uint32_t percent = 0, capacity = 0, rate = 0;
    {
        pismMutexGuard guard(sc->SCMutex);
        // The comparison is strict, so the first of several equal rates wins and a session with
        // rate 0 is never chosen. If none qualifies, the zeros stand and give no limit.
        for (KRcsHandle s : sc->csList)
            if (s->effectiveRate > rate) {
                rate = s->effectiveRate;
                percent = s->percentOfBandwidth;
                capacity = s->bandwidthCapacity;
            }
    }
    const csThrottle t = csThrottleCompute(percent, capacity, rate);
    if (__csFastFile* f = sc->ffx) {
        f->currentNetUtil = t.currentNetUtil;
        f->maxBuffer = t.maxBuffer;
        f->timeDelay = t.timeDelay;
        f->transmitWindow = t.transmitWindow;
    }
    csLog(1, u"Packet Size: %d Time Delay: %d Transmit Window: %d Effective Rate: %d", t.maxBuffer, t.timeDelay,
          t.transmitWindow, t.currentNetUtil);
}

void csHandleBandwidthSet(KRcsHandle session, uint32_t percent, uint32_t capacity) {
    __csValidate(session);
    csLog(1, u"csHandleBandwidthSet: Percent: %d Capacity %d", percent, capacity);
    if (percent == 0xFFFFFFFF) {
        session->percentOfBandwidth = 0;
        session->bandwidthCapacity = 0;
    } else {
        session->percentOfBandwidth = percent;
        session->bandwidthCapacity = capacity;
    }
    // Uses the caller's percent, not the stored one: 0xFFFFFFFF was stored as 0, and 0 would yield
    // the whole capacity instead of rate 0.
    session->effectiveRate = __csEffectiveRateGet(percent, capacity);
    __csSCThrottleCompute(session->serverComm);
}

// Leaves the session as csHandleBandwidthSet does for 0xFFFFFFFF, so it no longer competes and the
// partner falls back to its other sessions.
void csHandleBandwidthReset(KRcsHandle session) {
    __csValidateForReferences(session);
    session->percentOfBandwidth = 0;
    session->bandwidthCapacity = 0;
    session->effectiveRate = 0;
    __csSCThrottleCompute(session->serverComm);
}

namespace {

CP_COMMAND(cmdDefaultBandwidthSet, u"cs\\DefaultBandwidthSet:VOID <csHandle:KRcsHandle> <Percent:UINT32> <Capacity:UINT32>",
           u"DefaultBandwidthSet: Sets the bandwidth limit of a session\n",
           u"Sets the percentage of the link capacity (kilobits per second) that the\n",
           u"file-transfer channel of the session's partner may use.\n") {
    void* typed = nullptr;
    uint32_t percent = 0, capacity = 0;
    if (!cpArgGetAddress(shell, u"csHandle", 0, __csHandleIsLive, u"session handle", &typed) ||
        !cpArgGetUINT32(shell, u"Percent", &percent) || !cpArgGetUINT32(shell, u"Capacity", &capacity))
        return 0;
    // An error raised while setting the limit is printed to the screen and ends here; the command
    // returns 0 in that case too.
    TRY {
        csHandleBandwidthSet(static_cast<KRcsHandle>(typed), percent, capacity);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

}  // namespace

void csThrottleCommandsRegister() { cpCommandRegister(cmdDefaultBandwidthSet); }
