// Policy services: the configuration records that jobs and tasks read,
// and the policy lookup.
//
// The policy database is not built yet: psPolicyLookup answers from the
// records a test registered (psPolicyRegister), else with a zeroed record
// (ps_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/store/sf/sfsp.h"

enum KRpsXActionSetting : uint32_t {
    KRpsXActionSettingWriteOrder = 1,
    KRpsXActionSettingClose = 2,
    KRpsXActionSettingExternal = 3,
};

// Flags of the replication kinds' common parameters.
inline constexpr uint32_t psFlagGrouped = 0x2;        // grouped change detection
inline constexpr uint32_t psFlagSkipPrescan = 0x4;    // a synchronization skips its prescan

// The records are the management program's (csrecords.h): one declaration
// for the wire and for every module.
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

typedef KRpsStorepathMappingTableStruct* KRpsStorepathMappingTable;

typedef KRpsPolicyStruct* KRpsPolicy;

void psPolicyLookup(uint32_t policyID, KRpsPolicy policy);
// Test support until the policy database lands: the record the lookup
// gives for its identity (null forgets them all).
void psPolicyRegister(const KRpsPolicyStruct* policy);
