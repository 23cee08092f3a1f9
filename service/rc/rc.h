// Registration control: a protected (source) server registers with this
// target server over its session (procedure 2017); its platform pair is Up
// while that session lasts and Down once it ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/krtypes.h"

struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;

// No platform pair for the source (ServerName attached).
inline constexpr uint32_t rcErrorNoReplicationConfiguration = 0x90221402;

struct __rcStats {
    std::atomic<uint32_t> totalNoOfRPCs{0};
    std::atomic<uint32_t> registrations{0};
    std::atomic<uint32_t> registrationsFailed{0};
    std::atomic<uint32_t> connLost{0};  // not counted by this module
};
// The module's counters.
const __rcStats& rcStatsGet();

void rcInitialize();
void rcDeinitialize();

// The body of procedure 2017.
void KRrcPlatformRegister_s(KRcsHandle session, const char16_t* sourceName);
// Drops the pair's registration (its pair was removed).
void rcRegistrationRemove(uint32_t idPP);
// Policy services stop: no worker calls into them from now on.
void rcPolicyServicesStop();
