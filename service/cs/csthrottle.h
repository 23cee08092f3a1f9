// Bandwidth throttle of a partner's file-transfer channel.
#pragma once

#include <cstdint>

#include "service/cs/cssession.h"

struct __csServerComm;

// What the throttle decides for one rate: the piece size and how long each
// piece may take (transmit time plus pause) when a limit applies.
struct csThrottle {
    uint32_t currentNetUtil = 0;
    uint32_t maxBuffer = 0;
    uint32_t timeDelay = 0;
    uint32_t transmitWindow = 0;
};

// The rate (kilobits per second) a session asks for: its capacity when the
// percent is 0, none for 0xFFFFFFFF, at least 1 otherwise.
uint32_t __csEffectiveRateGet(uint32_t percent, uint32_t capacity);

// The throttle for a percent of a capacity; `rate` is carried through.
csThrottle csThrottleCompute(uint32_t percent, uint32_t capacity, uint32_t rate);

// Recomputes the partner's throttle from the session with the highest rate.
void __csSCThrottleCompute(__csServerComm* sc);

void csHandleBandwidthSet(KRcsHandle session, uint32_t percent, uint32_t capacity);
void csHandleBandwidthReset(KRcsHandle session);

void csThrottleCommandsRegister();
