// Test support for the procedure layers: a valid sample of every record a
// procedure carries, marked with a number that survives the wire, and the
// session pairs (both ends of a session in one process) that calls run on.
#pragma once

#include <cstring>
#include <string>

#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csprocs.h"

// ---- Samples and marks ---------------------------------------------------------------------
// csSample(r, v) makes `r` a record that encodes and carries v; csMarkOf(r)
// reads v back.
#define CS_MARKED(T, field)                                   \
    inline void csSample(T& r, uint32_t v) { r = T{}; r.field = v; } \
    inline uint32_t csMarkOf(const T& r) { return r.field; }

inline void csSample(uint32_t& r, uint32_t v) { r = v; }
inline uint32_t csMarkOf(uint32_t r) { return r; }
CS_MARKED(KRcsProtocolInfoStruct, protocolNumber)
CS_MARKED(KRecJobDescriptorStruct, serverID)
CS_MARKED(KRecsmStatusInfoStruct, statusID)
CS_MARKED(KRmsJukeBoxStruct, ObjectId)
CS_MARKED(KRmsMediaSetStruct, MediaSetId)
CS_MARKED(KRmsOLMStruct, ObjectId)
CS_MARKED(KRpmdrDatasetObjectStruct, Time)
CS_MARKED(KRpmmsRotationInfoStruct, Daily)
CS_MARKED(KRpsPlatformPairStruct, idPP)
CS_MARKED(KRpsRulesStruct, idRules)
CS_MARKED(KRpsSchedStruct, idSched)
CS_MARKED(KRruqmQCacheHandleStruct, ContainerID)
CS_MARKED(KRsfORDAStruct, MetaDataChecksum)
CS_MARKED(KRsfStorePathStruct, Type)
CS_MARKED(KRtiGlobalInfoStruct, nAlerts)
CS_MARKED(KRtiReportParametersStruct, Flags)
CS_MARKED(KRtiRotationBinStruct, Handle)
CS_MARKED(KRtiSMTPSettingsStruct, Reserved)
CS_MARKED(KRtiTapeActionStruct, InsertReason)
CS_MARKED(KRtiTapeStruct, idLibrary)
CS_MARKED(_csGUID, Data1)
CS_MARKED(__gseaEAInfoStruct, CurrentPosition)
#undef CS_MARKED

inline void csSample(KRcsCredentialsStruct& r, uint32_t v) {
    r = KRcsCredentialsStruct{};
    std::memcpy(r.authPassword, &v, 4);
}
inline uint32_t csMarkOf(const KRcsCredentialsStruct& r) {
    uint32_t v;
    std::memcpy(&v, r.authPassword, 4);
    return v;
}
inline void csSample(KRcsServiceNameStruct& r, uint32_t v) {
    r = KRcsServiceNameStruct{};
    const std::u16string t = kr::u16(std::to_string(v));
    std::copy(t.begin(), t.end(), r.text);
}
inline uint32_t csMarkOf(const KRcsServiceNameStruct& r) {
    return static_cast<uint32_t>(std::stoul(kr::toOs(std::u16string(r.text))));
}
inline void csSample(KRpsJobParamsStruct& r, uint32_t v) {
    r = KRpsJobParamsStruct{};
    r.jobtype = 6;
    r.U.test.nSecs = v;
}
inline uint32_t csMarkOf(const KRpsJobParamsStruct& r) { return r.U.test.nSecs; }
inline void csSample(KRpsPolicyStruct& r, uint32_t v) {
    r = KRpsPolicyStruct{};
    r.idPolicy = v;
    r.JobParams.jobtype = 6;
}
inline uint32_t csMarkOf(const KRpsPolicyStruct& r) { return r.idPolicy; }
inline void csSample(KRecjcJobInfoStruct& r, uint32_t v) {
    r = KRecjcJobInfoStruct{};
    r.jobID.serverID = v;
    r.jobParams.jobtype = 6;
}
inline uint32_t csMarkOf(const KRecjcJobInfoStruct& r) { return r.jobID.serverID; }
inline void csSample(KRpsLastRunDataStruct& r, uint32_t v) {
    r = KRpsLastRunDataStruct{};
    r.uint32Value[0] = v;
}
inline uint32_t csMarkOf(const KRpsLastRunDataStruct& r) { return r.uint32Value[0]; }
inline void csSample(KRoqRulesetBufferStruct& r, uint32_t v) {
    r.Ruleset[0] = v;
    r.Ruleset[1] = r.Ruleset[2] = r.Ruleset[3] = 0;
    r.nBufferSize = 0;
}
inline uint32_t csMarkOf(const KRoqRulesetBufferStruct& r) { return r.Ruleset[0]; }
inline void csSample(KRtmTaskIDStruct& r, uint32_t v) {
    r = KRtmTaskIDStruct{};
    r.TaskType = KRtmTaskTypeRS;
    r.U.Replication.JobID = v;
}
inline uint32_t csMarkOf(const KRtmTaskIDStruct& r) { return r.U.Replication.JobID; }
inline void csSample(__gsdaArrayHeader& r, uint32_t v) {
    r = __gsdaArrayHeader{};
    r.RecordType = gsdaGeneric;
    r.AllocateInitial = v;
}
inline uint32_t csMarkOf(const __gsdaArrayHeader& r) { return r.AllocateInitial; }
// The mapping table's mark rides in its registry mapping, a path of the
// test's own (the receiver frees its decoded copy).
inline void csSample(KRpsStorepathMappingTableStruct& r, uint32_t v) {
    static KRsfStorePathStruct registry{};
    registry.Type = v;
    r = KRpsStorepathMappingTableStruct{};
    r.RegistryMapping = &registry;
}
inline uint32_t csMarkOf(const KRpsStorepathMappingTableStruct& r) {
    return r.RegistryMapping ? r.RegistryMapping->Type : 0;
}

// ---- Session pairs --------------------------------------------------------------------------
// Both ends of one session, made in one process: the opener's session on a
// transport to this process's own server, and the recipient's session with
// the same identity and the other direction.
struct csSessionPair {
    KRcsHandle client = nullptr;
    KRcsHandle server = nullptr;
};

inline csSessionPair csSessionPairMake(bool engine, tsTransport transport, const char16_t* partnerName = u"127.0.0.1") {
    csSessionPair pair;
    __csServerComm* recipient = __csServerCommCreate();
    recipient->bIsRumbold = engine ? 1 : 0;
    recipient->bIsOutbound = 0;
    recipient->bIsDisconnected = 0;
    kr::u16copy(recipient->partnerName, 128, partnerName);
    __csSCListAdd(recipient);
    pair.server = __csHandleCreate(recipient);
    csUuidCreate(&pair.server->sessionID);
    pair.server->bIsOutbound = 0;
    __csHandleLink(pair.server, u"test");
    pair.server->references = 1;
    __csHandleSlotAdd(pair.server);

    __csServerComm* opener = __csServerCommCreate();
    opener->bIsRumbold = engine ? 1 : 0;
    opener->bIsOutbound = 1;
    opener->bIsDisconnected = 0;
    opener->hOutboundBinding = transport;
    kr::u16copy(opener->partnerName, 128, partnerName);
    __csSCListAdd(opener);
    pair.client = __csHandleCreate(opener);
    pair.client->sessionID = pair.server->sessionID;
    pair.client->bIsOutbound = 1;
    pair.client->hOutboundBinding = transport;
    __csHandleLink(pair.client, u"test");
    pair.client->references = 1;
    __csHandleSlotAdd(pair.client);
    return pair;
}

// Ends both sessions without telling the partner (the records go with
// their last references).
inline void csSessionPairClose(csSessionPair& pair) {
    for (KRcsHandle s : {pair.client, pair.server}) {
        if (s == nullptr) continue;
        csHandleInvalidate(s, TRUE, u"test");
        csHandleDereference(s, u"test");
    }
    pair = {};
}
