// The XDR routines of the management records (csrecords.h): one per record
// type, per union, and per pointer type that refers to a record. Names
// follow the records: xdr_<record>; the pointer types are references
// (xdr_KRcsHandle refers to a handle record).
#pragma once

#include "service/cs/csrecords.h"
#include "service/cs/tsxdr.h"

// Declares the routines that carry management records to and from their wire form, so that stubs
// and other records can name them. One routine serves encoding, decoding and freeing; the mode in
// the XDR stream decides which. Records nest by calling each other's routines, and a union's
// routine takes its arm from the discriminant passed as the last argument, which plain records can
// be given as 0. What a decode allocates belongs to the decoded object until the same routine is
// run on it in free mode. Each name here needs its definition in csxdr.cpp.
TSXDR_RECORD_DECLARE(_csGUID)
TSXDR_RECORD_DECLARE(__gseaEAInfoStruct)
TSXDR_RECORD_DECLARE(__csHandleRecord)
TSXDR_RECORD_DECLARE(KRcsCredentialsStruct)
TSXDR_RECORD_DECLARE(KRcsProtocolInfoStruct)
TSXDR_RECORD_DECLARE(KRcsServiceNameStruct)
TSXDR_RECORD_DECLARE(csName128)
TSXDR_RECORD_DECLARE(KRecJobDescriptorStruct)
TSXDR_RECORD_DECLARE(KRecsmStatusInfoStruct)
TSXDR_RECORD_DECLARE(KRtmTaskID_union)
TSXDR_RECORD_DECLARE(KRtmTaskIDStruct)
TSXDR_RECORD_DECLARE(__rummMessageQueueEntryStruct)
TSXDR_RECORD_DECLARE(__ruqmQCacheIndexEntryStruct)
TSXDR_RECORD_DECLARE(__ruqmPageStruct)
TSXDR_RECORD_DECLARE(__gsdaArrayRecord)
TSXDR_RECORD_DECLARE(__gsdaArrayHeader)
TSXDR_RECORD_DECLARE(KRruqmQCacheHandleStruct)
TSXDR_RECORD_DECLARE(KRsfStorePathStruct)
TSXDR_RECORD_DECLARE(KRsfStreamRDAStruct)
TSXDR_RECORD_DECLARE(KRsfStreamInfoStruct)
TSXDR_RECORD_DECLARE(KRsfORDAStruct)
TSXDR_RECORD_DECLARE(KRoqRulesetBufferStruct)
TSXDR_RECORD_DECLARE(KRpsPlatformPairStruct)
TSXDR_RECORD_DECLARE(KRpsRepCommonParamsStruct)
TSXDR_RECORD_DECLARE(KRpsScanRepParamsStruct)
TSXDR_RECORD_DECLARE(KRpsScanIntervalParamsStruct)
TSXDR_RECORD_DECLARE(KRpsScriptParamsStruct)
TSXDR_RECORD_DECLARE(KRpsBasuraParamsStruct)
TSXDR_RECORD_DECLARE(KRpsTestParamsStruct)
TSXDR_RECORD_DECLARE(KRpsRestoreParamsStruct)
TSXDR_RECORD_DECLARE(KRpsRegistryRestoreParamsStruct)
TSXDR_RECORD_DECLARE(KRpsImportParams)
TSXDR_RECORD_DECLARE(KRpsMediaCompactionParams)
TSXDR_RECORD_DECLARE(KRpsJobParams_union)
TSXDR_RECORD_DECLARE(KRpsJobParamsStruct)
TSXDR_RECORD_DECLARE(KRpsPolicyStruct)
TSXDR_RECORD_DECLARE(KRpsSchedStruct)
TSXDR_RECORD_DECLARE(KRpsRulesStruct)
TSXDR_RECORD_DECLARE(KRpsLastRunDataStruct)
TSXDR_RECORD_DECLARE(KRpsStorepathMappingTableStruct)
TSXDR_RECORD_DECLARE(KRecjcJobInfoStruct)
TSXDR_RECORD_DECLARE(KRpmmsRotationEndDateStruct)
TSXDR_RECORD_DECLARE(KRpmmsRotationInfoStruct)
TSXDR_RECORD_DECLARE(KRpmdrDatasetObjectStruct)
TSXDR_RECORD_DECLARE(KRmsMediaSetStruct)
TSXDR_RECORD_DECLARE(KRmsMediaStruct)
TSXDR_RECORD_DECLARE(KRmsOLMStruct)
TSXDR_RECORD_DECLARE(KRmsRotationBinStruct)
TSXDR_RECORD_DECLARE(KRmsJukeBoxStruct)
TSXDR_RECORD_DECLARE(KRtiGlobalInfoStruct)
TSXDR_RECORD_DECLARE(KRtiTapeStruct)
TSXDR_RECORD_DECLARE(KRtiRotationBinStruct)
TSXDR_RECORD_DECLARE(KRtiReportParametersStruct)
TSXDR_RECORD_DECLARE(KRtiTapeActionStruct)
TSXDR_RECORD_DECLARE(KRtiSMTPSettingsStruct)

// The service-name field (16 characters).
bool_t xdr_KRcsServiceName(XDR* xdrs, char16_t* name, uint32_t disc);

// Pointer types: references to the records above.
#define TSXDR_POINTER_DECLARE(Name, T) bool_t xdr_##Name(XDR* xdrs, T** p, uint32_t disc);
// These take a pointer to a pointer, because decoding may have to create the record and store its
// address. On the wire a unit saying whether the record is present comes first, then the record
// itself. They suit arguments and results that may be null; for a record the caller already holds,
// use the record's own routine. If the record fails to decode, the pointer ends up null, so there
// is nothing for the caller to release.
TSXDR_POINTER_DECLARE(KRcsHandle, __csHandleRecord)
TSXDR_POINTER_DECLARE(KRcsCredentials, KRcsCredentialsStruct)
TSXDR_POINTER_DECLARE(KRtmTaskID, KRtmTaskIDStruct)
TSXDR_POINTER_DECLARE(KRsfStorePath, KRsfStorePathStruct)
TSXDR_POINTER_DECLARE(KRsfORDA, KRsfORDAStruct)
TSXDR_POINTER_DECLARE(KRruqmQCacheHandle, KRruqmQCacheHandleStruct)
TSXDR_POINTER_DECLARE(KRoqRulesetBuffer, KRoqRulesetBufferStruct)
TSXDR_POINTER_DECLARE(KRecsmStatusInfo, KRecsmStatusInfoStruct)
TSXDR_POINTER_DECLARE(__gsdaArrayHandle, __gsdaArrayHeader)
#undef TSXDR_POINTER_DECLARE
