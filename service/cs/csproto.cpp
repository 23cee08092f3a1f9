// The protocol table and the layer's console commands.
#include "service/cs/csproto.h"

#include "base/cp/cp.h"
#include "service/cs/cs_internal.h"

const __csProtocolInfo csProtocolTable[KRcsPROT_SIZEOFARRAY - 1] = {
    {KRcsPROT_UI, u"UI", 1, 2},     {KRcsPROT_CTL, u"CTL", 1, 1},   {KRcsPROT_CSCM, u"CSCM", 3, 4},
    {KRcsPROT_RC, u"RC", 1, 1},     {KRcsPROT_FFXJ, u"FFXJ", 1, 1}, {KRcsPROT_FFXF, u"FFXF", 1, 1},
    {KRcsPROT_CSN, u"CSN", 1, 1},   {KRcsPROT_SM, u"SM", 1, 1},     {KRcsPROT_RUMM, u"RUMM", 1, 1},
    {KRcsPROT_JM, u"JM", 1, 2},     {KRcsPROT_SSJ, u"SSJ", 1, 2},   {KRcsPROT_SSS, u"SSS", 1, 1},
    {KRcsPROT_JOB, u"JOB", 2, 3},   {KRcsPROT_ECSM, u"ECSM", 1, 1}, {KRcsPROT_HXR, u"HXR", 1, 1},
    {KRcsPROT_MARKER, u"MARKER", 0, 0},
};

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
}
