// Policy services: the configuration records of a target server (platform
// pairs with their live state and drive mappings, weekly schedules,
// policies and their groups, rule sets) in the datasets "PltfrmPr",
// "Schedule", "Policy" and "Rules", and the operations that job services,
// registration control, the administration procedures and the console
// use on them.
//
// Every failure is thrown (TRY/THROW) with the module's codes below or
// with the record database's and the stores' own. A record that is not
// there is the kind's not-found code, never the record database's
// 0x90060A07.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "service/cs/csrecords.h"
#include "service/ps/psdm.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfsp.h"

struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;

enum KRpsXActionSetting : uint32_t {
    KRpsXActionSettingWriteOrder = 1,
    KRpsXActionSettingClose = 2,
    KRpsXActionSettingExternal = 3,
};

// Live state of a platform pair.
enum KRpsState : uint32_t {
    KRps_STATE_UNREGISTERED = 1,
    KRps_STATE_UP = 2,
    KRps_STATE_DOWN = 3,
};

enum KRpsEnablePoliciesType : uint32_t {
    KRpsEnablePoliciesNoDisable = 1,
    KRpsEnablePoliciesDisable = 2,
    KRpsEnablePoliciesAfterImport = 3,
};

// Flags of the replication kinds' common parameters.
inline constexpr uint32_t psFlagGrouped = 0x2;        // grouped change detection
inline constexpr uint32_t psFlagSkipPrescan = 0x4;    // a synchronization skips its prescan

// Flags of a policy.
inline constexpr uint32_t psPolicyFlagDisabled = 0x1;
inline constexpr uint32_t psPolicyFlagCancel = 0x2;

// Reserved identities.
inline constexpr uint32_t psLocalSystemPP = 1;  // "<Local System>", this server itself
inline constexpr uint32_t psNoPP = 0;           // a policy of this server alone
inline constexpr uint32_t psExclusionRules = 0; // the target server's exclusions
inline constexpr char16_t psSystemUser[] = u"<System>";

// The records are the management program's (csrecords.h): one declaration
// for the wire and for every module.
typedef KRpsJobParamsStruct* KRpsJobParams;
static_assert(sizeof(KRpsJobParamsStruct) == 816);
typedef KRpsStorepathMappingTableStruct* KRpsStorepathMappingTable;
typedef KRpsPolicyStruct* KRpsPolicy;
typedef KRpsPlatformPairStruct* KRpsPlatformPair;
typedef KRpsLastRunDataStruct* KRpsLastRunData;

// The common part of a replication kind's parameters (job types 1, 2, 3,
// 10 and 12), or null for the other kinds.
inline KRpsRepCommonParamsStruct* psRepCommonParamsGet(KRpsJobParamsStruct* params) {
    switch (params->jobtype) {
    case 1: case 2: case 3: case 10: case 12: return &params->U.scanRep.common;
    default: return nullptr;
    }
}
inline const KRpsRepCommonParamsStruct* psRepCommonParamsGet(const KRpsJobParamsStruct* params) {
    return psRepCommonParamsGet(const_cast<KRpsJobParamsStruct*>(params));
}

// --- Error and status codes (facility 0x023) ---------------------------------------
inline constexpr uint32_t psErrorPPNotFound = 0x90231202;
inline constexpr uint32_t psErrorPolicyNotFound = 0x90231203;
inline constexpr uint32_t psErrorSchedNotFound = 0x90231204;
inline constexpr uint32_t psErrorRulesNotFound = 0x90231205;
inline constexpr uint32_t psErrorJobType = 0x90231206;
inline constexpr uint32_t psErrorPPNotRegistered = 0x90231207;
inline constexpr uint32_t psErrorPolicyIdChange = 0x90231208;
inline constexpr uint32_t psErrorRuleset = 0x90231209;
inline constexpr uint32_t psErrorExclusionFlag = 0x9023120A;
inline constexpr uint32_t psErrorRulesNotPolicy = 0x9023120B;
inline constexpr uint32_t psErrorPPRegistered = 0x9023120C;
inline constexpr uint32_t psErrorMappingFullStop = 0x9023120F;
inline constexpr uint32_t psErrorMappingVolume = 0x90231210;
inline constexpr uint32_t psErrorMappingNotFolder = 0x90231211;
inline constexpr uint32_t psErrorNoMappings = 0x90231212;
inline constexpr uint32_t psErrorPolicyName = 0x90231213;
inline constexpr uint32_t psStatusModification = 0x90231214;
inline constexpr uint32_t psStatusPolicyCreated = 0x90231215;
inline constexpr uint32_t psStatusPolicyDeleted = 0x90231216;
inline constexpr uint32_t psStatusPolicyRenamed = 0x90231217;
inline constexpr uint32_t psStatusPolicyModified = 0x90231218;
inline constexpr uint32_t psStatusPolicyEnabled = 0x90231219;
inline constexpr uint32_t psStatusPolicyDisabled = 0x9023121A;
inline constexpr uint32_t psStatusPolicyJobChanged = 0x9023121B;
inline constexpr uint32_t psStatusPPDeleted = 0x9023121D;
inline constexpr uint32_t psStatusOverwrite = 0x9023121E;
inline constexpr uint32_t psErrorMappingsSize = 0x90231221;
inline constexpr uint32_t psErrorMappingsFormat = 0x90231222;
inline constexpr uint32_t psErrorMappingsOverlap = 0x90231223;
inline constexpr uint32_t psErrorMappingsConflict = 0x90231224;
inline constexpr uint32_t psStatusMappingsModified = 0x90231225;
inline constexpr uint32_t psErrorPPVersion = 0x90231226;
inline constexpr uint32_t psErrorPolicyVersion = 0x90231227;
inline constexpr uint32_t psErrorSchedVersion = 0x90231228;
inline constexpr uint32_t psErrorRulesCorrupt = 0x90231229;
inline constexpr uint32_t psErrorRuleDrive = 0x9023122A;
inline constexpr uint32_t psStatusJanitorPolicies = 0x9023122B;
inline constexpr uint32_t psStatusJanitorSchedules = 0x9023122C;
inline constexpr uint32_t psStatusJanitorRules = 0x9023122D;
inline constexpr uint32_t psStatusPPRenamed = 0x9023122F;
inline constexpr uint32_t psStatusPPCreated = 0x90231230;
inline constexpr uint32_t psErrorRulesJobType = 0x90231231;
inline constexpr uint32_t psErrorJanitorPolicy = 0x90231233;
inline constexpr uint32_t psErrorNoJanitorPolicy = 0x90231234;
inline constexpr uint32_t psErrorJobTypeChange = 0x90231235;
inline constexpr uint32_t psErrorPrioritize = 0x90231236;
inline constexpr uint32_t psErrorRegistryMapping = 0x90231237;
inline constexpr uint32_t psStatusJanitorPairs = 0x9023123A;
inline constexpr uint32_t psErrorReportSize = 0x90211002;
// A console argument that is not the address of a record the command
// processor handed out, nor a live session (SymbolName: the argument).
inline constexpr uint32_t psErrorRecordAddress = 0x902312F0;

// --- Module rows -------------------------------------------------------------------
void psInitialize();
void psDeinitialize();
void psInitialize2();
void psDeinitialize2();
void psCommandRegister();

// --- Platform pairs -----------------------------------------------------------------
// Reading a pair fills in its live state (and this server's host name for
// pair 1, which is always Up).
void psPPLookupID(uint32_t idPP, KRpsPlatformPairStruct* pp);
// FALSE when no pair has that source server name; this server's own host
// name in any case gives pair 1.
BOOLEAN psPPLookupName(const char16_t* name, KRpsPlatformPairStruct* pp);
// A new pair for a source server name on behalf of "<System>".
void psPPCreate(const char16_t* name, KRpsPlatformPairStruct* pp);
// A new pair with its drive mappings (`length` bytes), for an administrator.
void psPPAdd(const char16_t* user, KRpsPlatformPairStruct* pp, uint32_t length, const void* mappings);
void psPPRename(uint32_t idPP, const char16_t* newName);
void psPPDelete(const char16_t* user, uint32_t idPP);
// Registration control's report of a source's state (KRpsState).
void psPPStateSet(uint32_t idPP, uint32_t state, uint32_t ipAddress);
void psPPDisplayAll(__piciScreenHandle screen);

struct __psPPEnum;
typedef __psPPEnum* _psPPFindHandle;
_psPPFindHandle psPPFindOpen();
BOOLEAN psPPFindFirst(_psPPFindHandle handle, KRpsPlatformPairStruct* pp);
BOOLEAN psPPFindNext(_psPPFindHandle handle, KRpsPlatformPairStruct* pp);
void psPPFindDetach(_psPPFindHandle handle);
BOOLEAN psPPFindNextAttach(_psPPFindHandle handle, KRpsPlatformPairStruct* pp);
void psPPFindClose(_psPPFindHandle handle);

// --- Drive mappings (the buffer of psdm.h) ------------------------------------------
void psPPDriveMappingsGet(uint32_t idPP, uint32_t bufferSize, uint32_t* length, void* buffer);
void psPPDriveMappingsSet(const char16_t* user, uint32_t idPP, uint32_t length, const void* buffer);
// Checks proposed mappings and reports, at each entry, another pair whose
// mappings overlap it (KRpsDriveMappingConflict of `reportSize` bytes).
void psPPDriveMappingsCheck(uint32_t idPP, uint32_t length, const void* buffer, uint32_t reportSize, void* report);
// A copy of the stored buffer (pimMalloc); its length into `length` when
// given.
void* psPPMappingsGet(uint32_t idPP, uint32_t* length = nullptr);
void psPPMappingsDelete(uint32_t idPP);
KRpsStorepathMappingTable psPPStorepathMappingTableBuild(uint32_t idPP, BOOLEAN registry);
KRpsStorepathMappingTable psPPStorepathMappingTableCopy(const KRpsStorepathMappingTableStruct* table);
void psPPStorepathMappingTableFree(KRpsStorepathMappingTable table);

// --- Policies -----------------------------------------------------------------------
void psPolicyLookup(uint32_t idPolicy, KRpsPolicy policy);
// `rules` is a flattened rule set (nBufferSize + 20 bytes) or null.
void psPolicyCreate(const char16_t* user, KRpsPolicyStruct* policy, const KRoqRulesetBufferStruct* rules);
void psPolicyModify(const char16_t* user, KRpsPolicyStruct* policy);
void psPolicyDelete(const char16_t* user, uint32_t idPolicy);
BOOLEAN psJobParamsNTStoreCheck(const KRpsJobParamsStruct* params);
BOOLEAN psJobParamsHXStoreCheck(const KRpsJobParamsStruct* params);
BOOLEAN psJobParamsRegistryNTStoreCheck(const KRpsJobParamsStruct* params);

struct __psPolEnum;
typedef __psPolEnum* _psPolicyFindHandle;
inline constexpr uint32_t psEveryPP = 0xFFFFFFFF;
inline constexpr uint32_t psEveryJobType = 0;
_psPolicyFindHandle psPolicyFindOpen(uint32_t idPP, uint32_t jobtype);
BOOLEAN psPolicyFindFirst(_psPolicyFindHandle handle, KRpsPolicyStruct* policy);
BOOLEAN psPolicyFindNext(_psPolicyFindHandle handle, KRpsPolicyStruct* policy);
void psPolicyFindDetach(_psPolicyFindHandle handle);
BOOLEAN psPolicyFindNextAttach(_psPolicyFindHandle handle, KRpsPolicyStruct* policy);
void psPolicyFindClose(_psPolicyFindHandle handle);

// --- Groups -------------------------------------------------------------------------
void psPolicyPrioritize(const char16_t* user, uint32_t count, const uint32_t* idPolicies);
// The policy's rules with those of the higher-priority members of its
// group and the target server's exclusions; freed with the Free below.
KRoqRuleset psPolicyGroupRulesetsGet(uint32_t idPolicy);
void psPolicyGroupRulesetsFree(KRoqRuleset ruleset);

// --- Scheduling, run-time flags and last-run data -------------------------------------
void psPolicyJobTimeSet(uint32_t idPolicy, pidtTime time);
void psPolicyCancelBitSet(uint32_t idPolicy, BOOLEAN set);
void psPolicyGetLastRunData(uint32_t idPolicy, KRpsLastRunDataStruct* data);
void psPolicySetLastRunData(uint32_t idPolicy, const KRpsLastRunDataStruct* data);
void KRpsPolicyGetLastRunData_s(KRcsHandle session, uint32_t idPolicy, KRpsLastRunDataStruct* data);
void KRpsPolicySetLastRunData_s(KRcsHandle session, uint32_t idPolicy, const KRpsLastRunDataStruct* data);
uint32_t psPolicyUniqueNumberGet();
void psEnablePoliciesTypeSet(uint32_t type);
void psPolicyDatasetRecoveryNotify();

// --- Rules and schedules --------------------------------------------------------------
// A copy of the stored flattened rule set (pimMalloc; relocate it with
// oqRulesetBufferRelocate, free it with pimFree); its head into `rules`
// when given.
KRoqRulesetBuffer psRulesLookup(uint32_t idRules, KRpsRulesStruct* rules);
// Replaces a policy's rules, or with idRules 0 and idPolicy 0 the target
// server's exclusions; `rules` carries the identity and the time read
// before, and receives the new time.
void psPolicyRulesModify(const char16_t* user, uint32_t idPolicy, KRpsRulesStruct* rules,
                         const KRoqRulesetBufferStruct* buffer);
void psSchedLookup(uint32_t idSched, KRpsSchedStruct* sched);
void psSchedCreate(const char16_t* user, KRpsSchedStruct* sched);
void psSchedModify(const char16_t* user, KRpsSchedStruct* sched);

// --- Janitor ----------------------------------------------------------------------------
// One pass; `job` is the Janitor job whose status receives the counts
// (16-byte identity), or null for the system's.
void psJanitor(const void* job);
