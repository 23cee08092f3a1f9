// The protocol table and the layer's console commands.
#include "service/cs/csproto.h"
#include "service/cs/csthrottle.h"

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "service/cs/cs_internal.h"

// Settles which protocol versions two partners will speak. An offer is matched triple by triple
// against this table, the agreed versions are then stored in the partner's record and logged, and
// a console command prints the table. The two offers are the lists an engine or a console sends.
// Lookups use the protocol number minus one as the index, so the rows must stay in number order
// without gaps.
const __csProtocolInfo csProtocolTable[KRcsPROT_SIZEOFARRAY - 1] = {
    {KRcsPROT_UI, u"UI", 1, 2},     {KRcsPROT_CTL, u"CTL", 1, 1},   {KRcsPROT_CSCM, u"CSCM", 3, 4},
    {KRcsPROT_RC, u"RC", 1, 1},     {KRcsPROT_FFXJ, u"FFXJ", 1, 1}, {KRcsPROT_FFXF, u"FFXF", 1, 1},
    {KRcsPROT_CSN, u"CSN", 1, 1},   {KRcsPROT_SM, u"SM", 1, 1},     {KRcsPROT_RUMM, u"RUMM", 1, 1},
    {KRcsPROT_JM, u"JM", 1, 2},     {KRcsPROT_SSJ, u"SSJ", 1, 2},   {KRcsPROT_SSS, u"SSS", 1, 1},
    {KRcsPROT_JOB, u"JOB", 2, 3},   {KRcsPROT_ECSM, u"ECSM", 1, 1}, {KRcsPROT_HXR, u"HXR", 1, 1},
    {KRcsPROT_MARKER, u"MARKER", 0, 0},
};

// UI and CSN are left out here. The ranges repeat those of the table, so a version change there
// has to be made in the offers too.
const KRcsProtocolInfoStruct csEngineOffer[14] = {
    {KRcsPROT_CTL, 1, 1},  {KRcsPROT_CSCM, 3, 4}, {KRcsPROT_RC, 1, 1},   {KRcsPROT_FFXJ, 1, 1}, {KRcsPROT_FFXF, 1, 1},
    {KRcsPROT_SM, 1, 1},   {KRcsPROT_RUMM, 1, 1}, {KRcsPROT_JM, 1, 2},   {KRcsPROT_SSJ, 1, 2},  {KRcsPROT_SSS, 1, 1},
    {KRcsPROT_JOB, 2, 3},  {KRcsPROT_ECSM, 1, 1}, {KRcsPROT_HXR, 1, 1},  {KRcsPROT_MARKER, 0, 0},
};

const KRcsProtocolInfoStruct csConsoleOffer[5] = {
    {KRcsPROT_UI, 1, 2}, {KRcsPROT_CTL, 1, 1}, {KRcsPROT_CSCM, 3, 4}, {KRcsPROT_CSN, 1, 1}, {KRcsPROT_HXR, 1, 1},
};

// Picks the lower of the two high versions and accepts it if it reaches the other side's low
// version. Entry 0 of `versions` stays 0, since protocol numbers start at 1.
void __csProtocolNegotiate(uint32_t count, const KRcsProtocolInfoStruct* offer, uint32_t* agreed, uint32_t* versions) {
    for (uint32_t i = 0; i < KRcsPROT_SIZEOFARRAY; ++i) versions[i] = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = offer[i].protocolNumber;
        agreed[i] = 0;
        // An unknown number is skipped with an agreed version of 0 instead of failing the whole
        // offer. The check also keeps both array indexes below in range.
        if (n < 1 || n > 16) continue;
        const __csProtocolInfo& mine = csProtocolTable[n - 1];
        const uint32_t rlow = offer[i].lowVersion, rhigh = offer[i].highVersion;
        uint32_t version;
        bool ok;
        // With CSCM at 3 to 4 here, an offer of 2 to 3 gives 3, which is accepted because 3 >= 3.
        // An offer of 5 to 6 gives 4, which is refused because 4 < 5.
        if (mine.highVersion > rhigh) {
            version = rhigh;
            ok = rhigh >= mine.lowVersion;
        } else {
            version = mine.highVersion;
            ok = mine.highVersion >= rlow;
        }
        if (!ok) {
            csLog(1, u"Protocol '%s' negotiation failed (%d to %d not in range %d to %d)", mine.strName, rlow, rhigh,
                  mine.lowVersion, mine.highVersion);
            THROW(csErrorDecode);
        }
        agreed[i] = version;
        versions[n] = version;
    }
}

void __csProtocolVersionsStore(__csServerComm* sc, uint32_t count, const KRcsProtocolInfoStruct* offer,
                               const uint32_t* agreed) {
    std::u16string text;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = offer[i].protocolNumber;
        // Numbers outside the table have no slot in the partner's array. Slots of protocols that
        // were not offered keep their earlier value.
        if (n >= 1 && n <= 16) {
            sc->protocolVersions[n] = agreed[i];
            text += kr::format(u" %s-%d", csProtocolTable[n - 1].strName, agreed[i]);
        }
    }
    csLog(2, u"SC 0x%x Protocols:%s", reinterpret_cast<uintptr_t>(sc), text);
}

namespace {

CP_COMMAND(cmdProtocolVersionsDump, u"cs\\ProtocolVersionsDump:VOID",
           u"ProtocolVersionsDump: Displays all protocol versions\n",
           u"Displays information about all the protocols\n") {
    for (const auto& row : csProtocolTable)
        piciPrintf(screen, u"%d %s - (%d, %d)\n", row.protocolNumber, row.strName, row.lowVersion, row.highVersion);
    return 0;
}

}  // namespace

void csCommandsRegister() {
    // Commands stay registered for the life of the process.
    static bool registered = false;
    if (registered) return;
    registered = true;
    csDumpCommandsRegister();
    cpCommandRegister(cmdProtocolVersionsDump);
    csThrottleCommandsRegister();
}
