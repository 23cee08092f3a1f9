// Policy services: the configuration records that jobs and tasks read,
// and the policy lookup.
//
// The policy database is not built yet: psPolicyLookup answers from the
// records a test registered (psPolicyRegister), else with a zeroed record
// (ps_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/store/sf/sfsp.h"

enum KRpsXActionSetting : uint32_t {
    KRpsXActionSettingClose = 2,
};

// Flags of the replication kinds' common parameters.
inline constexpr uint32_t psFlagGrouped = 0x2;        // grouped change detection
inline constexpr uint32_t psFlagSkipPrescan = 0x4;    // a synchronization skips its prescan

struct KRpsRepCommonParamsStruct {
    uint32_t Flags;
    uint32_t DestStore;  // KRsfStoreTag
    uint32_t setting;    // KRpsXActionSetting
    uint32_t netCapacity;
    uint32_t netPercent;
    uint32_t hoursBetweenCommit;
    uint32_t Reserved[4];
};
struct KRpsScanRepParamsStruct {
    KRpsRepCommonParamsStruct common;
    uint32_t Reserved[4];
};
typedef KRpsScanRepParamsStruct KRpsDynRepParamsStruct;
struct KRpsScanIntervalParamsStruct {
    KRpsRepCommonParamsStruct common;
    uint32_t interval;
    uint32_t Reserved[4];
};
typedef KRpsScanIntervalParamsStruct KRpsRegistryRepParamsStruct;
struct KRpsScriptParamsStruct {
    uint32_t Flags;
    char16_t cmd[260];
    uint32_t Reserved[4];
};
struct KRpsBasuraParamsStruct {
    uint32_t DaysToKeepStatus;
    uint32_t Reserved[4];
};
struct KRpsTestParamsStruct {
    uint32_t Flags;
    uint32_t nSecs;
    uint32_t Param32[3];
    uint32_t Reserved[4];
};
struct KRpsRestoreParamsStruct {
    uint32_t ViewTime;
    uint32_t Flags;
    uint32_t netCapacity;
    uint32_t netPercent;
    char16_t RedirectionPath[260];
    char16_t OriginalServer[128];
    uint32_t Reserved[4];
};
struct KRpsRegistryRestoreParamsStruct {
    uint32_t ViewTime;
    uint32_t Flags;
    uint32_t netCapacity;
    uint32_t netPercent;
    char16_t RedirectionPath[260];
    char16_t OriginalServer[128];
    uint32_t RegFlags;
    uint32_t Reserved[4];
};
struct KRpsImportParams {
    uint32_t Type;
    uint16_t TapeID;
    uint32_t Reserved[4];
};
struct KRpsMediaCompactionParams {
    uint32_t Reserved[4];
};

union KRpsJobParams_union {
    KRpsScanRepParamsStruct scanRep;
    KRpsDynRepParamsStruct dynRep;
    KRpsScanIntervalParamsStruct scanIntRep;
    KRpsScriptParamsStruct script;
    KRpsBasuraParamsStruct janitor;
    KRpsTestParamsStruct test;
    KRpsRestoreParamsStruct restore;
    KRpsImportParams import;
    KRpsMediaCompactionParams mediaCompact;
    KRpsRegistryRepParamsStruct regRep;
    KRpsRegistryRestoreParamsStruct regRestore;
};

// A job's parameters: jobtype (KRecjcJobType) selects the arm.
struct KRpsJobParamsStruct {
    uint32_t jobtype;
    KRpsJobParams_union U;
};
typedef KRpsJobParamsStruct* KRpsJobParams;
static_assert(sizeof(KRpsJobParamsStruct) == 816);

// The common part of a replication kind's parameters (job types 1, 2, 3,
// 10 and 12), or null for the other kinds.
inline KRpsRepCommonParamsStruct* psRepCommonParamsGet(KRpsJobParamsStruct* params) {
    switch (params->jobtype) {
    case 1: case 2: case 3: case 10: case 12: return &params->U.scanRep.common;
    default: return nullptr;
    }
}

inline constexpr uint32_t psMappingPathsMax = 52;
struct KRpsStorepathMappingTableStruct {
    KRsfStorePath RegistryMapping;
    uint32_t NumStorePaths;
    KRsfStorePath StorePaths[psMappingPathsMax];
};
typedef KRpsStorepathMappingTableStruct* KRpsStorepathMappingTable;

struct KRpsPolicyStruct {
    uint32_t idPolicy;
    uint32_t idPP;
    char16_t PolicyName[260];
    uint32_t idSched;
    uint32_t idRules;
    uint32_t Flags;
    KRpsJobParamsStruct JobParams;
    uint32_t timLastUpdated;
    uint32_t Priority;
    uint32_t Reserved[4];
};
typedef KRpsPolicyStruct* KRpsPolicy;

void psPolicyLookup(uint32_t policyID, KRpsPolicy policy);
// Test support until the policy database lands: the record the lookup
// gives for its identity (null forgets them all).
void psPolicyRegister(const KRpsPolicyStruct* policy);
