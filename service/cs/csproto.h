// The protocols that sessions negotiate, and this server's version range of
// each.
#pragma once

#include <cstdint>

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
