// The protocols that sessions negotiate, and this server's version range of
// each.
#pragma once

#include <cstdint>

#include "service/cs/csrecords.h"

enum KRcsProtocolNumberEnum : uint32_t {
    KRcsPROT_UI = 1,
    KRcsPROT_CTL = 2,
    KRcsPROT_CSCM = 3,
    KRcsPROT_RC = 4,
    KRcsPROT_FFXJ = 5,
    KRcsPROT_FFXF = 6,
    KRcsPROT_CSN = 7,
    KRcsPROT_SM = 8,
    KRcsPROT_RUMM = 9,
    KRcsPROT_JM = 10,
    KRcsPROT_SSJ = 11,
    KRcsPROT_SSS = 12,
    KRcsPROT_JOB = 13,
    KRcsPROT_ECSM = 14,
    KRcsPROT_HXR = 15,
    KRcsPROT_MARKER = 16,
};
typedef KRcsProtocolNumberEnum KRcsProtocolNumber;
constexpr uint32_t KRcsPROT_SIZEOFARRAY = 17;

struct __csProtocolInfo {
    uint32_t protocolNumber;
    const char16_t* strName;
    uint32_t lowVersion;
    uint32_t highVersion;
};

// Rows 1 to 16 in protocol order.
extern const __csProtocolInfo csProtocolTable[KRcsPROT_SIZEOFARRAY - 1];

// The engine's offer: 14 triples in the designed order.
extern const KRcsProtocolInfoStruct csEngineOffer[14];
// The console's offer (UI sessions): UI 1-2, CTL 1-1, CSCM 3-4, CSN 1-1,
// HXR 1-1.
extern const KRcsProtocolInfoStruct csConsoleOffer[5];

// Negotiates an offer against this server's table: for each offered
// triple, the agreed version into `agreed` (at the offer's position) and
// into `versions` (17 entries, by protocol number; untouched entries are
// 0). A protocol with no common version throws 0x90200E15.
void __csProtocolNegotiate(uint32_t count, const KRcsProtocolInfoStruct* offer, uint32_t* agreed, uint32_t* versions);
// Stores the agreed versions into the partner's array and logs them.
struct __csServerComm;
void __csProtocolVersionsStore(__csServerComm* partner, uint32_t count, const KRcsProtocolInfoStruct* offer,
                               const uint32_t* agreed);
