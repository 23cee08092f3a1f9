// Error information: the per-thread buffer of typed fields that travels
// with every thrown error, the field identities and names, and the display
// texts built from message templates.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/krtypes.h"
#include "base/pi/pici.h"

typedef uint32_t KRgseaFieldID;

// Value classes (bits 16 to 31 of a field identity).
enum : uint32_t {
    gseaClassNTError = 0x0002,
    gseaClassPath = 0x0004,
    gseaClassText = 0x0010,
    gseaClassBytes8 = 0x0020,
    gseaClassUINT64 = 0x0040,
    gseaClassINT32 = 0x0080,
    gseaClassUINT32 = 0x0100,
    gseaClassINT16 = 0x0200,
    gseaClassUINT16 = 0x0400,
    gseaClassINT8 = 0x0800,
    gseaClassUINT8 = 0x1000,
    gseaClassBOOLEAN = 0x2000,
    gseaClassChar = 0x4000,  // one UTF-16 unit, 2 bytes
    gseaClassTime = 0x8000,
};

constexpr KRgseaFieldID gseaField(uint32_t cls, uint32_t number) { return cls << 16 | number; }

// Field identities, named after the field-name table.
enum : KRgseaFieldID {
    KRgseaNTError = gseaField(0x0002, 29),
    KRgseaModuleName = gseaField(0x0010, 3),
    KRgseaFileName = gseaField(0x0010, 4),
    KRgseaServerName = gseaField(0x0010, 5),
    KRgseaAltServerName = gseaField(0x0010, 6),
    KRgseaTapeName = gseaField(0x0010, 12),
    KRgseaDriveName = gseaField(0x0010, 17),
    KRgseaJukeBoxName = gseaField(0x0010, 18),
    KRgseaDatasetName = gseaField(0x0010, 21),
    KRgseaKeyValue = gseaField(0x0010, 23),
    KRgseaDatasetText = gseaField(0x0010, 24),
    KRgseaNMCText = gseaField(0x0010, 30),
    KRgseaPathName = gseaField(0x0010, 31),
    KRgseaMemoryName = gseaField(0x0010, 33),
    KRgseaThreadName = gseaField(0x0010, 34),
    KRgseaScreenName = gseaField(0x0010, 35),
    KRgseaAdminName = gseaField(0x0010, 41),
    KRgseaScheduleName = gseaField(0x0010, 45),
    KRgseaUserName = gseaField(0x0010, 46),
    KRgseaClientName = gseaField(0x0010, 49),
    KRgseaVolumeName = gseaField(0x0010, 50),
    KRgseaJobType = gseaField(0x0010, 63),
    KRgseaContextName = gseaField(0x0010, 70),
    KRgseaAsyncName = gseaField(0x0010, 71),
    KRgseaBinderyObjectName = gseaField(0x0010, 73),
    KRgseaRDN = gseaField(0x0010, 79),
    KRgseaObjectName = gseaField(0x0010, 81),
    KRgseaObjectClass = gseaField(0x0010, 82),
    KRgseaOperationName = gseaField(0x0010, 83),
    KRgseaDN = gseaField(0x0010, 84),
    KRgseaSymbolName = gseaField(0x0010, 91),
    KRgseaSocketIPAddress = gseaField(0x0010, 93),
    KRgseaSocketAddress = gseaField(0x0010, 95),
    KRgseaSocketService = gseaField(0x0010, 96),
    KRgseaRegistryKey = gseaField(0x0010, 99),
    KRgseaRegistryValue = gseaField(0x0010, 100),
    KRgseaTaskID = gseaField(0x0010, 101),
    KRgseaJobDescriptor = gseaField(0x0010, 107),
    KRgseaJobName = gseaField(0x0010, 108),
    KRgseaServerType = gseaField(0x0010, 109),
    KRgseaStatusTest = gseaField(0x0010, 110),
    KRgseaPolicyName = gseaField(0x0010, 113),
    KRgseaStageString = gseaField(0x0010, 115),
    KRgseaCommandString = gseaField(0x0010, 117),
    KRgseaVersionString = gseaField(0x0010, 120),
    KRgseaStreamName = gseaField(0x0010, 122),
    KRgseaApplicationName = gseaField(0x0010, 123),
    KRgseaTransactionType = gseaField(0x0010, 124),
    KRgseaCacheSlotType = gseaField(0x0010, 125),
    KRgseaRestoreObject = gseaField(0x0010, 134),
    KRgseaNTServiceName = gseaField(0x0010, 138),
    KRgseaEmailAddress = gseaField(0x0010, 139),
    KRgseaListName = gseaField(0x0010, 142),
    KRgseaBytes64 = gseaField(0x0040, 119),
    KRgseaRestoreRate = gseaField(0x0040, 133),
    KRgseaRestoreBytes = gseaField(0x0040, 135),
    KRgseaRestoreBytesTotal = gseaField(0x0040, 136),
    KRgseaDOSError = gseaField(0x0080, 28),
    KRgseaNetWareError = gseaField(0x0080, 51),
    KRgseaNDSError = gseaField(0x0080, 80),
    KRgseaSocketError = gseaField(0x0080, 92),
    KRgseaSocketIPService = gseaField(0x0080, 94),
    KRgseaPercentComplete = gseaField(0x0080, 111),
    KRgseaErrorCode = gseaField(0x0100, 1),
    KRgseaBytes = gseaField(0x0100, 7),
    KRgseaAlertServiceHandle = gseaField(0x0100, 14),
    KRgseaAlertHandle = gseaField(0x0100, 15),
    KRgseaVersionNumber = gseaField(0x0100, 16),
    KRgseaSMSError = gseaField(0x0100, 19),
    KRgseaKRError = gseaField(0x0100, 20),
    KRgseaRecordNumber = gseaField(0x0100, 22),
    KRgseaKeyNumber = gseaField(0x0100, 25),
    KRgseaWriteLockOwner = gseaField(0x0100, 27),
    KRgseaMemoryRequest = gseaField(0x0100, 32),
    KRgseaRPCFunction = gseaField(0x0100, 36),
    KRgseaRPCError = gseaField(0x0100, 37),
    KRgseaCatalogRecord = gseaField(0x0100, 39),
    KRgseaCatalogFileID = gseaField(0x0100, 40),
    KRgseaRequestId = gseaField(0x0100, 43),
    KRgseaErrorCount = gseaField(0x0100, 44),
    KRgseaFileCount = gseaField(0x0100, 47),
    KRgseaSelectionType = gseaField(0x0100, 60),
    KRgseaRequestType = gseaField(0x0100, 64),
    KRgseaJobNumber = gseaField(0x0100, 65),
    KRgseaJobCount = gseaField(0x0100, 66),
    KRgseaEnabledRequests = gseaField(0x0100, 67),
    KRgseaStandInStatus = gseaField(0x0100, 68),
    KRgseaSlotNumber = gseaField(0x0100, 69),
    KRgseaRetryCount = gseaField(0x0100, 72),
    KRgseaObjectsScanned = gseaField(0x0100, 74),
    KRgseaObjectsTransfered = gseaField(0x0100, 75),
    KRgseaTransferErrors = gseaField(0x0100, 76),
    KRgseaFaultInCount = gseaField(0x0100, 85),
    KRgseaMessageCount = gseaField(0x0100, 86),
    KRgseaArrayHandle = gseaField(0x0100, 87),
    KRgseaWorkItemSignature = gseaField(0x0100, 97),
    KRgseaWorkHandle = gseaField(0x0100, 98),
    KRgseaUINT32 = gseaField(0x0100, 102),
    KRgseaMegabytesFree = gseaField(0x0100, 103),
    KRgseaMegabytesRequired = gseaField(0x0100, 104),
    KRgseaProtocolCapabilities = gseaField(0x0100, 106),
    KRgseaTimeInSeconds = gseaField(0x0100, 112),
    KRgseaTimeInMinutes = gseaField(0x0100, 114),
    KRgseaNtStoreFileID = gseaField(0x0100, 121),
    KRgseaCacheSlotPercentage = gseaField(0x0100, 126),
    KRgseaScanHandle = gseaField(0x0100, 127),
    KRgseaStateCode = gseaField(0x0100, 128),
    KRgseaRestoreCounter = gseaField(0x0100, 129),
    KRgseaRestoreError = gseaField(0x0100, 130),
    KRgseaRestoreTotal = gseaField(0x0100, 131),
    KRgseaMAPIError = gseaField(0x0100, 137),
    KRgseaCatalogNumber = gseaField(0x0100, 140),
    KRgseaExceptionAddress = gseaField(0x0100, 141),
    KRgseaLineNumber = gseaField(0x0200, 2),
    KRgseaTapeId = gseaField(0x0400, 9),
    KRgseaEltQueueType = gseaField(0x0400, 10),
    KRgseaQueueType = gseaField(0x0400, 11),
    KRgseaCritTime = gseaField(0x0400, 13),
    KRgseaReadLocks = gseaField(0x0400, 26),
    KRgseaPlatformID = gseaField(0x0400, 38),
    KRgseaPrivLevel = gseaField(0x0400, 42),
    KRgseaConnectionNumber = gseaField(0x0400, 48),
    KRgseaScriptParameterValue = gseaField(0x0400, 57),
    KRgseaScriptParameterBound = gseaField(0x0400, 58),
    KRgseaProtocolVersion = gseaField(0x0400, 105),
    KRgseaExpiredTapeId = gseaField(0x0400, 116),
    KRgseaNCPFunc = gseaField(0x1000, 52),
    KRgseaNCPSubFunc = gseaField(0x1000, 53),
    KRgseaScriptPC = gseaField(0x1000, 54),
    KRgseaScriptOpCode = gseaField(0x1000, 55),
    KRgseaScriptParameterNumber = gseaField(0x1000, 56),
    KRgseaScriptDirection = gseaField(0x1000, 59),
    KRgseaExpectedNCPSequenceNumber = gseaField(0x1000, 61),
    KRgseaNCPSequenceNumber = gseaField(0x1000, 62),
    KRgseaErrorTime = gseaField(0x8000, 8),
    KRgseaStartTime = gseaField(0x8000, 77),
    KRgseaEndTime = gseaField(0x8000, 78),
    KRgseaRestoreToGo = gseaField(0x8000, 132),
};

constexpr uint32_t GSEA_AREA_SIZE = 2056;

// The error-information buffer. Its bytes are a wire format (copied whole
// into records that travel between processes): all numbers little-endian,
// field values unaligned inside AttachedBuffer.
struct __gseaEAInfoStruct {
    uint32_t AttachedBufferSize;  // 2056 once set up, 0 = not set up
    uint32_t AttachedInfoSize;    // bytes of AttachedBuffer in use
    uint32_t CurrentPosition;     // cursor of the field walk
    BOOLEAN AllowClear;
    BOOLEAN BufferOverflow;
    uint16_t Reserved;
    uint8_t AttachedBuffer[GSEA_AREA_SIZE];
};
typedef __gseaEAInfoStruct __gseaInfo;
static_assert(sizeof(__gseaEAInfoStruct) == 2072);

enum gseaFlagEnum { gseaReplace = 0, gseaAllowMultiple = 1 };
typedef gseaFlagEnum gseaFlag;

struct __gseaLookupTableStruct {
    const char16_t* EASName;
    KRgseaFieldID EASFieldID;
};
// Sorted by name in code-unit order, ended by a row of zeros.
extern const __gseaLookupTableStruct __gseaLookupTable[];

struct gseaAlertInformationStruct {
    uint32_t AlertID;
    char16_t Description[513];
};
struct __gseaAlertEnum;
typedef __gseaAlertEnum* gseaAlertEnumHandle;

// Attaching and walking. A null buffer means the calling thread's buffer.
void gseaInfoAttach(KRgseaFieldID id, const void* value, gseaFlag flag);
void gseaInfoClear();
void gseaInfoClearDammit(__gseaInfo* buffer);
void* gseaInfoFieldGetFirst(__gseaInfo* buffer, KRgseaFieldID* id);
void* gseaInfoFieldGetNext(__gseaInfo* buffer, KRgseaFieldID* id);
void* gseaInfoFieldIDGet(__gseaInfo* buffer, BOOLEAN fromStart, KRgseaFieldID id);
uint32_t gseaKRErrorLevelGet(__gseaInfo* buffer);
void gseaKRErrorPointers(__gseaInfo* buffer, void** array);
__gseaInfo* gseaThreadEASInfoGet();
void gseaBufferGet(__gseaInfo* buffer, uint32_t* size, void** data);
void gseaBufferSet(__gseaInfo* buffer, uint32_t size, const void* data);

// Typed conveniences over gseaInfoAttach.
void gseaAttachText(KRgseaFieldID id, std::u16string_view text, gseaFlag flag = gseaReplace);
void gseaAttachNumber(KRgseaFieldID id, uint64_t value, gseaFlag flag = gseaReplace);

// Sets up a buffer that arrived from elsewhere (a record, a peer): clamps
// sizes and the cursor so that every walk stays inside the area.
void gseaBufferSanitize(__gseaInfo* buffer);
// TRUE when every field of the used area is whole and of a known class and
// the fields fill the used area exactly (information from a peer is taken
// only when it is).
BOOLEAN gseaBufferWellFormed(const __gseaInfo* buffer);

// Message texts.
void gseaErrorTextLoad();
void gseaErrorTextFree();
std::u16string gseaErrorFormatStringGet(uint32_t code);
std::u16string gseaInfoFormat(std::u16string_view templ, uint32_t code, __gseaInfo* buffer);
std::u16string gseaErrorStringGet(uint32_t code, __gseaInfo* buffer);
void gseaErrorStringPrint(const char16_t* prefix, uint32_t code, __gseaInfo* buffer, __piciScreenHandle screen);
void gseaFilteredErrorStringPrint(const char16_t* prefix, uint32_t code, __gseaInfo* buffer,
                                  __piciScreenHandle screen);
void gseaInfoDump(uint32_t code, __gseaInfo* buffer, __piciScreenHandle screen);
void gseaFileInfoDump(uint32_t code, __gseaInfo* buffer, FILE* stream);
void gseaEASValidate(uint32_t code, __gseaInfo* buffer);
uint32_t gseaAssociatedAlertGet(uint32_t code);

gseaAlertEnumHandle gseaAlertEnumOpen();
gseaAlertInformationStruct* gseaAlertEnumFirst(gseaAlertEnumHandle handle);
gseaAlertInformationStruct* gseaAlertEnumNext(gseaAlertEnumHandle handle);
void gseaAlertEnumClose(gseaAlertEnumHandle handle);

void gseaCommandRegister();
void gseaInitialize();
void gseaDeinitialize();
__gseaInfo* __gseaThreadBufferCreate();
void __gseaThreadBufferFree();
