// The XDR routines of the management records, one declaration each.
#include "service/cs/csxdr.h"

#include <cstring>

namespace {

// Arms of a union: the selected arm's routine with discriminant 0. A
// discriminant without an arm cannot be encoded or decoded; in free mode
// there is nothing behind it to release.
bool noArm(XDR* xdrs) { return xdrs->x_op == XDR_FREE; }

}  // namespace

// Items travel in the order listed, and each u16 and each byte of Data4 fills a four-byte unit of
// its own. The GUID therefore takes 3 + 8 units, 44 bytes, on the wire.
TSXDR_RECORD(_csGUID, u32(p->Data1), u16(p->Data2), u16(p->Data3), vec(p->Data4))

// Reserved travels as two u_char units, low byte first.
bool_t xdr___gseaEAInfoStruct(XDR* xdrs, __gseaEAInfoStruct* p, uint32_t disc) {
    // Split before the call so that encoding has the two bytes to send; when decoding, the same
    // array receives them.
    uint8_t reserved[2] = {static_cast<uint8_t>(p->Reserved), static_cast<uint8_t>(p->Reserved >> 8)};
    using namespace tsx;
    // AttachedInfoSize travels twice, as a field and again as the length in front of the attached
    // bytes. Those bytes live in a buffer inside the record, limited to GSEA_AREA_SIZE, so freeing
    // the record has no separate block to release for them.
    if (!fields(xdrs, disc, u32(p->AttachedBufferSize), u32(p->AttachedInfoSize), u32(p->CurrentPosition),
                u8(p->AllowClear), u8(p->BufferOverflow), vec(reserved),
                bytesField(p->AttachedBuffer, p->AttachedInfoSize, GSEA_AREA_SIZE)))
        return false;
    // Only decoding may write back; encoding and freeing leave Reserved as it was. Received units
    // 0x34 and 0x12 join to 0x1234.
    if (xdrs->x_op == XDR_DECODE) p->Reserved = static_cast<uint16_t>(reserved[0] | reserved[1] << 8);
    return true;
}

// Without attached information this is 88 bytes: 44 for the GUID, 4 for the error code, 32 for the
// information and 8 for the last two fields.
TSXDR_RECORD(__csHandleRecord, rec(p->sessionID), u32(p->errorCode), rec(p->easInfo), u32(p->hOutboundBinding),
             u32(p->bIsOutbound))
TSXDR_RECORD(KRcsCredentialsStruct, wstrp(p->loginUserName), wstrp(p->loginDomainName), wstrp(p->authUserName),
             wstrp(p->authDomainName), vec(p->authPassword))
TSXDR_RECORD(KRcsProtocolInfoStruct, u32(p->protocolNumber), u32(p->lowVersion), u32(p->highVersion))

bool_t xdr_KRcsServiceName(XDR* xdrs, char16_t* name, uint32_t) { return tsxdrWStrField(xdrs, name, 16); }
// The text sits in the record's own array and needs room for its terminator, so a name that fills
// the whole array does not encode.
TSXDR_RECORD(KRcsServiceNameStruct, wstr(p->text))
TSXDR_RECORD(csName128, wstr(p->text))

TSXDR_RECORD(KRecJobDescriptorStruct, u32(p->serverID), u32(p->serverTimeStamp), u32(p->jobID), u32(p->jobRole))
TSXDR_RECORD(KRecsmStatusInfoStruct, u32(p->size), u32(p->syslogTime), u32(p->statusID), u32(p->statusKey),
             u32(p->easBufferSize), bytesField(p->easBuffer, p->easBufferSize, GSEA_AREA_SIZE))

bool_t xdr_KRtmTaskID_union(XDR* xdrs, KRtmTaskID_union* p, uint32_t disc) {
    using namespace tsx;
    // Just the chosen arm travels, so the length depends on the task type: 16 bytes for the first
    // arm, 4 for the second. A new task type needs an arm here or its records fail to encode and
    // decode.
    switch (disc) {
    case KRtmTaskTypeRS:
        return fields(xdrs, 0, u32(p->Replication.ServerID), u32(p->Replication.ServerTimeStamp),
                      u32(p->Replication.JobID), u32(p->Replication.InstanceInfo));
    // The arm's Unused member is left off the wire, so a value put there is lost in transit.
    case KRtmTaskTypeDS: return fields(xdrs, 0, u32(p->Holdfast.PolicyID));
    default: return noArm(xdrs);
    }
}
// TaskType has to stay in front of the union: when decoding, the value just read selects the arm.
TSXDR_RECORD(KRtmTaskIDStruct, enm(p->TaskType), uni(p->U, p->TaskType))

TSXDR_RECORD(__rummMessageQueueEntryStruct, rec(p->TaskID), u32(p->Container), u32(p->Object), enm(p->Message))
TSXDR_RECORD(__ruqmQCacheIndexEntryStruct, u32(p->PageNumber), u32(p->Offset))
TSXDR_RECORD(__ruqmPageStruct, u32(p->PageSize), u32(p->Entries), u32(p->WriteOffset),
             bytes(p->Page, p->WriteOffset, p->WriteOffset))

// Arm 0 carries the sender's storage address as a number: it is read and
// dropped, and no records travel with it.
bool_t xdr___gsdaArrayRecord(XDR* xdrs, __gsdaArrayRecord* p, uint32_t disc) {
    using namespace tsx;
    // In the three arms that carry records, the used count travels twice, first as the field and
    // then as the array's own length. Both must be present for the stream to stay in step with the
    // peer.
    switch (disc) {
    case gsdaGeneric: {
        // A local stands in for the storage pointer, so encoding sends 0 and a decoded address
        // never reaches the record.
        uint32_t address = 0;
        if (!fields(xdrs, 0, u32(p->Generic.UsedRecords), u32(address))) return false;
        // Decoding accepts this arm only for an empty array: a non-zero count would promise
        // records that did not arrive. Encoding and freeing succeed whatever the count.
        return xdrs->x_op != XDR_DECODE || p->Generic.UsedRecords == 0;
    }
    case gsdaMessageBuffer:
        // The count field is also the last argument, the place where the bytesField calls pass a
        // fixed maximum.
        return fields(xdrs, 0, u32(p->MessageBuffer.UsedRecords),
                      arr(p->MessageBuffer.MessageBuffer, p->MessageBuffer.UsedRecords, p->MessageBuffer.UsedRecords));
    case gsdaQCacheIndex:
        return fields(xdrs, 0, u32(p->QCacheIndex.UsedRecords),
                      arr(p->QCacheIndex.QCacheIndex, p->QCacheIndex.UsedRecords, p->QCacheIndex.UsedRecords));
    case gsdaQCachePageList:
        // The elements are pointers to pages, so this arm goes through arrRefs, where the two arms
        // above hold their records in line.
        return fields(xdrs, 0, u32(p->QCachePageList.UsedRecords),
                      arrRefs(p->QCachePageList.QCachePageList, p->QCachePageList.UsedRecords,
                              p->QCachePageList.UsedRecords));
    default: return noArm(xdrs);
    }
}

namespace {
// Gives this side's size of one element, for checking a received header against. 0 means there is
// no size to compare: that is the generic arm, and also any type the union has no arm for.
uint32_t gsdaElementSize(uint32_t type) {
    switch (type) {
    case gsdaMessageBuffer: return sizeof(__rummMessageQueueEntryStruct);
    case gsdaQCacheIndex: return sizeof(__ruqmQCacheIndexEntryStruct);
    // An element is a pointer, not a page, so the expected size follows this platform's pointer
    // width. A peer with a different width that sends its own size has its page lists refused.
    case gsdaQCachePageList: return sizeof(__ruqmPageStruct*);
    default: return 0;
    }
}
}  // namespace

// A received array's storage holds exactly its records, of this side's
// record size: the sender's capacity and record size must not lead the
// array's own operations past the storage.
bool_t xdr___gsdaArrayHeader(XDR* xdrs, __gsdaArrayHeader* p, uint32_t disc) {
    uint8_t reserved[4];
    // Copied out in each mode, so encoding sends the record's bytes; the copy back further down
    // happens for decoding alone.
    std::memcpy(reserved, p->Reserved, 4);
    using namespace tsx;
    // RecordType precedes the union because it selects the arm. On encoding, the capacity and
    // record size go out as they stand; the adjustments below apply to the receiving side only.
    if (!fields(xdrs, disc, u32(p->AllocateInitial), u32(p->AllocateIncrement), u32(p->AllocatedRecords),
                enm(p->RecordType), u32(p->RecordSize), vec(reserved), uni(p->Buffer, p->RecordType)))
        return false;
    if (xdrs->x_op != XDR_DECODE) return true;
    std::memcpy(p->Reserved, reserved, 4);
    const uint32_t size = gsdaElementSize(p->RecordType);
    // Size 0 skips the comparison, so a generic array passes with whatever record size the sender
    // gave.
    if (size != 0 && p->RecordSize != size) {
        // By now the union has been decoded in full and may own storage. It is released here
        // because the caller is told that the decode failed.
        tsxdrFree(&tsx::erased<__gsdaArrayHeader>, p);
        return false;
    }
    // Reads the count through the Generic arm whatever the type, which relies on UsedRecords lying
    // at the same place in each arm; keep it there when changing the union. A header announcing
    // capacity 500 with one record ends up with capacity 1.
    p->AllocatedRecords = p->Buffer.Generic.UsedRecords;
    return true;
}

// ContainerInfo, Index and PageList are references: each starts with a unit saying whether a
// record follows, and an absent one carries nothing more. CleanupFunc travels as a plain 32-bit
// number, so nothing here makes it callable on the receiving side.
TSXDR_RECORD(KRruqmQCacheHandleStruct, ref(p->ContainerInfo), u32(p->ContainerID), ref(p->Index), ref(p->PageList),
             u32(p->FreedPages), u8(p->IsRPCGenerated), u32(p->PolicyWeBelongTo), u32(p->ObjectsInContainer),
             u64(p->BytesInContainer), u32(p->LastEntryAllocated), u32(p->LastEntrySize), u32(p->CleanupFunc))

TSXDR_RECORD(KRsfStorePathStruct, enm(p->Type), u16(p->NameLength), u16(p->MaximumLength), wstr(p->Name))
TSXDR_RECORD(KRsfStreamRDAStruct, u32(p->NumberOfRegions), arr(p->Checksum, p->NumberOfRegions, p->NumberOfRegions))
TSXDR_RECORD(KRsfStreamInfoStruct, u32(p->NameLengthAllocated), u32(p->NameLengthUsed), u32(p->RegionSize),
             wstrp(p->Name), ref(p->StreamRDA))

// A received ORDA's stream table holds exactly UsedStreamCount entries.
bool_t xdr_KRsfORDAStruct(XDR* xdrs, KRsfORDAStruct* p, uint32_t disc) {
    using namespace tsx;
    // UsedStreamCount is read before the table it describes and is repeated on the wire as the
    // table's own length, after IsRPCGenerated.
    if (!fields(xdrs, disc, enm(p->Version), u32(p->MetaDataChecksum), u32(p->UsedStreamCount),
                u32(p->AllocatedStreams), u8(p->IsRPCGenerated), arr(p->StreamInfo, p->UsedStreamCount, p->UsedStreamCount)))
        return false;
    // The sender's capacity describes its own memory. With 1000 allocated and 2 used, only two
    // entries are stored here, so keeping 1000 would let later additions run past the table.
    if (xdrs->x_op == XDR_DECODE) p->AllocatedStreams = p->UsedStreamCount;
    return true;
}

// nBufferSize is sent as a field and again as the length of RuleData. The rule bytes lie inside
// the record, so KRoqRulesetMaxBytes bounds what a decode may write there.
TSXDR_RECORD(KRoqRulesetBufferStruct, vec(p->Ruleset), u32(p->nBufferSize),
             bytesField(p->RuleData, p->nBufferSize, KRoqRulesetMaxBytes))

TSXDR_RECORD(KRpsPlatformPairStruct, u32(p->idPP), wstr(p->PSName), u32(p->timLastUpdated), enm(p->State),
             u32(p->IPAddr), vec(p->Reserved))
TSXDR_RECORD(KRpsRepCommonParamsStruct, u32(p->Flags), enm(p->DestStore), enm(p->setting), u32(p->netCapacity),
             u32(p->netPercent), u32(p->hoursBetweenCommit), vec(p->Reserved))
TSXDR_RECORD(KRpsScanRepParamsStruct, rec(p->common), vec(p->Reserved))
TSXDR_RECORD(KRpsScanIntervalParamsStruct, rec(p->common), u32(p->interval), vec(p->Reserved))
TSXDR_RECORD(KRpsScriptParamsStruct, u32(p->Flags), wstr(p->cmd), vec(p->Reserved))
TSXDR_RECORD(KRpsBasuraParamsStruct, u32(p->DaysToKeepStatus), vec(p->Reserved))
TSXDR_RECORD(KRpsTestParamsStruct, u32(p->Flags), u32(p->nSecs), vec(p->Param32), vec(p->Reserved))
TSXDR_RECORD(KRpsRestoreParamsStruct, u32(p->ViewTime), u32(p->Flags), u32(p->netCapacity), u32(p->netPercent),
             wstr(p->RedirectionPath), wstr(p->OriginalServer), vec(p->Reserved))
TSXDR_RECORD(KRpsRegistryRestoreParamsStruct, u32(p->ViewTime), u32(p->Flags), u32(p->netCapacity),
             u32(p->netPercent), wstr(p->RedirectionPath), wstr(p->OriginalServer), u32(p->RegFlags),
             vec(p->Reserved))
TSXDR_RECORD(KRpsImportParams, enm(p->Type), u16(p->TapeID), vec(p->Reserved))
TSXDR_RECORD(KRpsMediaCompactionParams, vec(p->Reserved))

bool_t xdr_KRpsJobParams_union(XDR* xdrs, KRpsJobParams_union* p, uint32_t disc) {
    using namespace tsx;
    // The job type picks both the parameter record and the encoded length. Types 0 and 12 upward
    // have no arm and fail to encode or decode. A new type needs an arm here, and the order of the
    // numbers matters to peers: 3 is scanIntRep and 10 is regRep, so renumbering would make a peer
    // read the wrong record.
    switch (disc) {
    case 1: return fields(xdrs, 0, rec(p->scanRep));
    case 2: return fields(xdrs, 0, rec(p->dynRep));
    case 3: return fields(xdrs, 0, rec(p->scanIntRep));
    case 4: return fields(xdrs, 0, rec(p->script));
    case 5: return fields(xdrs, 0, rec(p->janitor));
    case 6: return fields(xdrs, 0, rec(p->test));
    case 7: return fields(xdrs, 0, rec(p->restore));
    case 8: return fields(xdrs, 0, rec(p->import));
    case 9: return fields(xdrs, 0, rec(p->mediaCompact));
    case 10: return fields(xdrs, 0, rec(p->regRep));
    case 11: return fields(xdrs, 0, rec(p->regRestore));
    default: return noArm(xdrs);
    }
}
// jobtype must be listed before the union, since decoding uses the value just read to choose among
// the arms.
TSXDR_RECORD(KRpsJobParamsStruct, enm(p->jobtype), uni(p->U, p->jobtype))

TSXDR_RECORD(KRpsPolicyStruct, u32(p->idPolicy), u32(p->idPP), wstr(p->PolicyName), u32(p->idSched),
             u32(p->idRules), u32(p->Flags), rec(p->JobParams), u32(p->timLastUpdated), u32(p->Priority),
             vec(p->Reserved))
TSXDR_RECORD(KRpsSchedStruct, u32(p->idSched), vec(p->aEnableTimes), u32(p->timLastUpdated), vec(p->Reserved))
TSXDR_RECORD(KRpsRulesStruct, u32(p->idRules), u32(p->timLastUpdated), vec(p->Reserved))
TSXDR_RECORD(KRpsLastRunDataStruct, vec(p->uint32Value), vec(p->uint64Value))
TSXDR_RECORD(KRpsStorepathMappingTableStruct, ref(p->RegistryMapping), u32(p->NumStorePaths),
             arrRefsField(p->StorePaths, p->NumStorePaths))
TSXDR_RECORD(KRecjcJobInfoStruct, rec(p->jobID), enm(p->jobState), wstr(p->jobName), wstr(p->sourceName),
             wstr(p->destName), u32(p->timeStarted), u32(p->timeUpdated), rec(p->jobParams))

TSXDR_RECORD(KRpmmsRotationEndDateStruct, u16(p->Month), u16(p->Day), u32(p->Time))
TSXDR_RECORD(KRpmmsRotationInfoStruct, enm(p->Type), enm(p->ExpireType), u32(p->Daily), u32(p->Monthly),
             u32(p->Quarterly), vec(p->Month), vec(p->Quarter), u32(p->LastRunDay), vec(p->Reserved))
TSXDR_RECORD(KRpmdrDatasetObjectStruct, u16(p->TapeId), u32(p->Time))

TSXDR_RECORD(KRmsMediaSetStruct, u32(p->MediaSetId), u32(p->OffsitesSinceLastCompact), u64(p->TotalBytes),
             u64(p->InUseBytes), u64(p->CurTapeBytes), u16(p->CurActive), u16(p->CurOffsite), u16(p->LastActive),
             u16(p->NextActive), u16(p->NextOffsite), u16(p->NextOther), u32(p->RecovereryTime), u32(p->ImportTime),
             u16(p->NumberActive), u8(p->CompactionInProgess), u8(p->FixupLevel), vec(p->Reserved))
TSXDR_RECORD(KRmsMediaStruct, u32(p->CreationDateTime), u32(p->LastUsedDateTime), u32(p->LastWriteDateTime),
             u32(p->ReUseDateTime), enm(p->DataType), enm(p->MediaType), u32(p->LoadCount), u32(p->KBytesWritten),
             u32(p->MediaSetId), u32(p->ErrorCount), enm(p->WriteError), u16(p->Id), u8(p->RotBins),
             u8(p->NewLabelNeeded), u8(p->LSRecovered), u8(p->Unavailable), u8(p->Permanent), u8(p->SetPermanent),
             vec(p->Reserved), wstr(p->LabelName))
TSXDR_RECORD(KRmsOLMStruct, u32(p->ObjectId), u32(p->HomeSlotNumber), enm(p->State), enm(p->RemoveStatus),
             u8(p->Inventoried), vec(p->Reserved), wstr(p->ServerName), rec(p->Media))
TSXDR_RECORD(KRmsRotationBinStruct, enm(p->TapeType), enm(p->Type), u32(p->MediaSetId), u32(p->RecordNo),
             u32(p->Signiture), u32(p->CreationDateTime), u8(p->InProgress), u8(p->Permanent), vec(p->Pad),
             vec(p->Reserved))
TSXDR_RECORD(KRmsJukeBoxStruct, u32(p->ObjectId), u32(p->Slots), enm(p->MediaType), enm(p->Model),
             u32(p->PortNumber), u32(p->BusNumber), u32(p->SCSIID), u32(p->SCSILUN), u8(p->Paused),
             u8(p->UserReqPending), u8(p->UserActionNeeded), u8(p->Reserved), wstr(p->Name))

TSXDR_RECORD(KRtiGlobalInfoStruct, wstr(p->szVersion), u32(p->Reserved), u32(p->lRpcChecksum), u32(p->nAlerts),
             wstr(p->ServerName), u32(p->OSMajorVersion), u32(p->OSMinorVersion), u32(p->OSBuildNumber),
             wstr(p->OSServicePack), enm(p->DRState), rec(p->DRObject), u8(p->JournalVolume), u8(p->CacheVolume),
             u8(p->ProtectedDatasetVolume), u8(p->UnprotectedDatasetVolume))
TSXDR_RECORD(KRtiTapeStruct, u32(p->idLibrary), rec(p->OLM))
TSXDR_RECORD(KRtiRotationBinStruct, rec(p->Bin), u32(p->Handle), u16(p->FirstTape), u16(p->LastTape),
             u32(p->StartDate), u32(p->EndDate))
TSXDR_RECORD(KRtiReportParametersStruct, u32(p->Flags), u32(p->MaxKBSave), wstr(p->ReportPath), u32(p->RunMinute))
TSXDR_RECORD(KRtiTapeActionStruct, enm(p->Type), u32(p->InsertReason), u32(p->Slot), enm(p->TapeType),
             u32(p->idLibrary), wstr(p->JobName), enm(p->RemoveReason), rec(p->OLM))
TSXDR_RECORD(KRtiSMTPSettingsStruct, wstr(p->ServiceName), wstr(p->SenderName), u32(p->Reserved))

#define TSXDR_POINTER(Name, T)                                                                  \
    bool_t xdr_##Name(XDR* xdrs, T** p, uint32_t disc) {                                          \
        return tsxdrRef(xdrs, reinterpret_cast<void**>(p), sizeof(T), &tsx::erased<T>, disc);   \
    }
TSXDR_POINTER(KRcsHandle, __csHandleRecord)
TSXDR_POINTER(KRcsCredentials, KRcsCredentialsStruct)
TSXDR_POINTER(KRtmTaskID, KRtmTaskIDStruct)
TSXDR_POINTER(KRsfStorePath, KRsfStorePathStruct)
TSXDR_POINTER(KRsfORDA, KRsfORDAStruct)
TSXDR_POINTER(KRruqmQCacheHandle, KRruqmQCacheHandleStruct)
TSXDR_POINTER(KRoqRulesetBuffer, KRoqRulesetBufferStruct)
TSXDR_POINTER(KRecsmStatusInfo, KRecsmStatusInfoStruct)
TSXDR_POINTER(__gsdaArrayHandle, __gsdaArrayHeader)
