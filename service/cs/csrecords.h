// The records of the management RPC program as they travel: the session
// layer's handle record, error information and status, tasks, message
// queues and queue caches, store paths, rule sets, configuration, media and
// administration records. Each is the in-memory form that the XDR routines
// of csxdr.h encode and decode field by field (tsxdr.h gives the byte
// forms); records whose owners keep a richer live form name this one "the
// form that travels".
//
// Enumerations travel as one 32-bit value; their fields are uint32_t here
// (the comment names the enumeration) so that a value from a peer is kept
// as it came and checked where it is used. Fields that the sender declares
// as pointers or callbacks travel as plain 32-bit numbers and are never
// used as addresses on this side.
#pragma once

#include <cstdint>

#include "base/gs/gsda.h"
#include "base/gs/gsea.h"

// ---- Session layer ------------------------------------------------------------

struct _csGUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(_csGUID) == 16);
typedef _csGUID KRcsSessionID;
typedef _csGUID KRcsServerCommID;

// The handle record: the first five fields of the session record, carried
// in and out of every management call.
struct __csHandleRecord {
    KRcsSessionID sessionID;
    uint32_t errorCode;
    __gseaEAInfoStruct easInfo;
    uint32_t hOutboundBinding;  // a client transport number (tsclient.h), never an address
    uint32_t bIsOutbound;
};
static_assert(sizeof(__csHandleRecord) == 2100);

struct KRcsCredentialsStruct {
    char16_t* loginUserName;
    char16_t* loginDomainName;
    char16_t* authUserName;
    char16_t* authDomainName;
    uint8_t authPassword[32];  // enciphered with the password cipher
};
typedef KRcsCredentialsStruct* KRcsCredentials;

struct KRcsProtocolInfoStruct {
    uint32_t protocolNumber;
    uint32_t lowVersion;
    uint32_t highVersion;
};
typedef KRcsProtocolInfoStruct KRcsProtocolInfo;

typedef char16_t KRcsServiceName[16];
// The service-name field as a record of its own (the handshake's out
// parameter), and one name of the 128-character name fields.
struct KRcsServiceNameStruct {
    KRcsServiceName text;
};
struct csName128 {
    char16_t text[128];
};

enum KRcsRemoteState : uint32_t { KRcsNEW_SESSION = 1, KRcsEXISTING_SESSION = 2 };

// ---- Error information, status and jobs ---------------------------------------

struct KRecJobDescriptorStruct {
    uint32_t serverID;
    uint32_t serverTimeStamp;
    uint32_t jobID;
    uint32_t jobRole;
};
typedef KRecJobDescriptorStruct KRecJobDescriptor;

struct KRecsmStatusInfoStruct {
    uint32_t size;
    uint32_t syslogTime;
    uint32_t statusID;
    uint32_t statusKey;
    uint32_t easBufferSize;
    uint8_t easBuffer[GSEA_AREA_SIZE];
};
typedef KRecsmStatusInfoStruct* KRecsmStatusInfo;

// ---- Tasks, message queues and queue caches -------------------------------------

enum KRtmTaskTypeEnum : uint32_t { KRtmTaskTypeRS = 1, KRtmTaskTypeDS = 2 };

union KRtmTaskID_union {
    struct {
        uint32_t ServerID;
        uint32_t ServerTimeStamp;
        uint32_t JobID;
        uint32_t InstanceInfo;  // bit 0 the job role, bits 1-31 the instance
    } Replication;
    struct {
        uint32_t PolicyID;
        uint32_t Unused[3];  // never travels, never compared
    } Holdfast;
};
struct KRtmTaskIDStruct {
    uint32_t TaskType;  // KRtmTaskType
    KRtmTaskID_union U;
};
static_assert(sizeof(KRtmTaskIDStruct) == 20);

struct __rummMessageQueueEntryStruct {
    KRtmTaskIDStruct TaskID;
    uint32_t Container;
    uint32_t Object;
    uint32_t Message;  // rummMessageType
};

struct __ruqmQCacheIndexEntryStruct {
    uint32_t PageNumber;
    uint32_t Offset;
};

// A received page holds only its written part.
struct __ruqmPageStruct {
    uint32_t PageSize;
    uint32_t Entries;
    uint32_t WriteOffset;
    uint8_t* Page;
};

struct KRsfStorePathStruct;

// The form of a queue cache that travels.
struct KRruqmQCacheHandleStruct {
    KRsfStorePathStruct* ContainerInfo;
    uint32_t ContainerID;
    __gsdaArrayHeader* Index;
    __gsdaArrayHeader* PageList;
    uint32_t FreedPages;
    uint8_t IsRPCGenerated;
    uint32_t PolicyWeBelongTo;
    uint32_t ObjectsInContainer;
    uint64_t BytesInContainer;
    uint32_t LastEntryAllocated;
    uint32_t LastEntrySize;
    uint32_t CleanupFunc;  // the sender's number
};
typedef KRruqmQCacheHandleStruct* KRruqmQCacheHandle;

// ---- Stores and rule sets ----------------------------------------------------------

constexpr uint32_t KRsfStorePathWireChars = 4096;

// The form of a store path that travels: a name of fewer than 4096
// characters in a fixed field.
struct KRsfStorePathStruct {
    uint32_t Type;  // KRsfStorePathType
    uint16_t NameLength;
    uint16_t MaximumLength;
    char16_t Name[KRsfStorePathWireChars];
};

struct KRsfStreamRDAStruct {
    uint32_t NumberOfRegions;
    uint32_t* Checksum;
};

struct KRsfStreamInfoStruct {
    uint32_t NameLengthAllocated;
    uint32_t NameLengthUsed;
    uint32_t RegionSize;
    char16_t* Name;
    KRsfStreamRDAStruct* StreamRDA;
};

struct KRsfORDAStruct {
    uint32_t Version;  // sfORDAVersion
    uint32_t MetaDataChecksum;
    uint32_t UsedStreamCount;
    uint32_t AllocatedStreams;
    uint8_t IsRPCGenerated;
    KRsfStreamInfoStruct* StreamInfo;
};
typedef KRsfORDAStruct* KRsfORDA;

constexpr uint32_t KRoqRulesetMaxBytes = 63535;

// The form of a rule set that travels.
struct KRoqRulesetBufferStruct {
    uint32_t Ruleset[4];
    uint32_t nBufferSize;
    uint8_t RuleData[KRoqRulesetMaxBytes + 1];
};
typedef KRoqRulesetBufferStruct* KRoqRulesetBuffer;

// ---- Configuration records -----------------------------------------------------------

struct KRpsPlatformPairStruct {
    uint32_t idPP;
    char16_t PSName[128];
    uint32_t timLastUpdated;
    uint32_t State;  // KRpsState
    uint32_t IPAddr;
    uint32_t Reserved[8];
};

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
    uint32_t Type;  // KRpsImportType
    uint16_t TapeID;
    uint32_t Reserved[4];
};
struct KRpsMediaCompactionParams {
    uint32_t Reserved[4];
};

// Job types 1 to 11 choose the arm.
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
struct KRpsJobParamsStruct {
    uint32_t jobtype;  // KRecjcJobType
    KRpsJobParams_union U;
};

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
struct KRpsSchedStruct {
    uint32_t idSched;
    uint8_t aEnableTimes[340];
    uint32_t timLastUpdated;
    uint32_t Reserved[4];
};
struct KRpsRulesStruct {
    uint32_t idRules;
    uint32_t timLastUpdated;
    uint32_t Reserved[4];
};
struct KRpsLastRunDataStruct {
    uint32_t uint32Value[4];
    uint64_t uint64Value[4];
};

constexpr uint32_t KRpsMaxStorePaths = 52;
struct KRpsStorepathMappingTableStruct {
    KRsfStorePathStruct* RegistryMapping;
    uint32_t NumStorePaths;
    KRsfStorePathStruct* StorePaths[KRpsMaxStorePaths];
};

struct KRecjcJobInfoStruct {
    KRecJobDescriptorStruct jobID;
    uint32_t jobState;  // KRecjcJobState
    char16_t jobName[260];
    char16_t sourceName[128];
    char16_t destName[128];
    uint32_t timeStarted;
    uint32_t timeUpdated;
    KRpsJobParamsStruct jobParams;
};

struct KRpmmsRotationEndDateStruct {
    uint16_t Month;
    uint16_t Day;
    uint32_t Time;
};
struct KRpmmsRotationInfoStruct {
    uint32_t Type;        // KRpmmsRotationBinType
    uint32_t ExpireType;  // KRpmmsExpirationType
    uint32_t Daily;
    uint32_t Monthly;
    uint32_t Quarterly;
    KRpmmsRotationEndDateStruct Month[12];
    KRpmmsRotationEndDateStruct Quarter[4];
    uint32_t LastRunDay;
    uint32_t Reserved[7];
};
struct KRpmdrDatasetObjectStruct {
    uint16_t TapeId;
    uint32_t Time;
};

// ---- Media records ----------------------------------------------------------------------

struct KRmsMediaSetStruct {
    uint32_t MediaSetId;
    uint32_t OffsitesSinceLastCompact;
    uint64_t TotalBytes;
    uint64_t InUseBytes;
    uint64_t CurTapeBytes;
    uint16_t CurActive;
    uint16_t CurOffsite;
    uint16_t LastActive;
    uint16_t NextActive;
    uint16_t NextOffsite;
    uint16_t NextOther;
    uint32_t RecovereryTime;
    uint32_t ImportTime;
    uint16_t NumberActive;
    uint8_t CompactionInProgess;
    uint8_t FixupLevel;
    uint32_t Reserved[8];
};
struct KRmsMediaStruct {
    uint32_t CreationDateTime;
    uint32_t LastUsedDateTime;
    uint32_t LastWriteDateTime;
    uint32_t ReUseDateTime;
    uint32_t DataType;    // KRmsMediaDataType
    uint32_t MediaType;   // KRmsMediaType
    uint32_t LoadCount;
    uint32_t KBytesWritten;
    uint32_t MediaSetId;
    uint32_t ErrorCount;
    uint32_t WriteError;  // KRmsMediaWriteError
    uint16_t Id;
    uint8_t RotBins;
    uint8_t NewLabelNeeded;
    uint8_t LSRecovered;
    uint8_t Unavailable;
    uint8_t Permanent;
    uint8_t SetPermanent;
    uint32_t Reserved[8];
    char16_t LabelName[64];
};
struct KRmsOLMStruct {
    uint32_t ObjectId;
    uint32_t HomeSlotNumber;
    uint32_t State;         // KRmsOLMState
    uint32_t RemoveStatus;  // KRmsOLMRemoveStatus
    uint8_t Inventoried;
    uint8_t Reserved[3];
    char16_t ServerName[128];
    KRmsMediaStruct Media;
};
struct KRmsRotationBinStruct {
    uint32_t TapeType;  // KRmsRotationBinTapeType
    uint32_t Type;      // KRmsRotationBinType
    uint32_t MediaSetId;
    uint32_t RecordNo;
    uint32_t Signiture;
    uint32_t CreationDateTime;
    uint8_t InProgress;
    uint8_t Permanent;
    uint8_t Pad[2];
    uint32_t Reserved[8];
};
struct KRmsJukeBoxStruct {
    uint32_t ObjectId;
    uint32_t Slots;
    uint32_t MediaType;  // KRmsMediaType
    uint32_t Model;      // KRmsJBModels
    uint32_t PortNumber;
    uint32_t BusNumber;
    uint32_t SCSIID;
    uint32_t SCSILUN;
    uint8_t Paused;
    uint8_t UserReqPending;
    uint8_t UserActionNeeded;
    uint8_t Reserved;
    char16_t Name[64];
};

// ---- Administration records -----------------------------------------------------------

struct KRtiGlobalInfoStruct {
    char16_t szVersion[80];
    uint32_t Reserved;
    uint32_t lRpcChecksum;
    uint32_t nAlerts;
    char16_t ServerName[128];
    uint32_t OSMajorVersion;
    uint32_t OSMinorVersion;
    uint32_t OSBuildNumber;
    char16_t OSServicePack[128];
    uint32_t DRState;  // KRpmdrDatasetRecoveryState
    KRpmdrDatasetObjectStruct DRObject;
    uint8_t JournalVolume;
    uint8_t CacheVolume;
    uint8_t ProtectedDatasetVolume;
    uint8_t UnprotectedDatasetVolume;
};
struct KRtiTapeStruct {
    uint32_t idLibrary;
    KRmsOLMStruct OLM;
};
struct KRtiRotationBinStruct {
    KRmsRotationBinStruct Bin;
    uint32_t Handle;
    uint16_t FirstTape;
    uint16_t LastTape;
    uint32_t StartDate;
    uint32_t EndDate;
};
struct KRtiReportParametersStruct {
    uint32_t Flags;
    uint32_t MaxKBSave;
    char16_t ReportPath[260];
    uint32_t RunMinute;
};
struct KRtiTapeActionStruct {
    uint32_t Type;  // KRmstmTapeActionType
    uint32_t InsertReason;
    uint32_t Slot;
    uint32_t TapeType;  // KRmsMediaDataType
    uint32_t idLibrary;
    char16_t JobName[260];
    uint32_t RemoveReason;  // KRmstmRemoveReason
    KRmsOLMStruct OLM;
};
struct KRtiSMTPSettingsStruct {
    char16_t ServiceName[128];
    char16_t SenderName[128];
    uint32_t Reserved;
};
