// Media services: the one global state record, the media-services mutex,
// the prioritised reservations that own jukeboxes, drives and on-line
// tapes, the dataset-action guard, the translation of storage-device
// results, the report text buffer, and the rows "ms" and "ms2".
//
// The records of the libraries (jukeboxes), their drives and their on-line
// media (slots and the tapes in them) are declared here too: every part of
// media services works on them. What discovers and drives them is msms.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <vector>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/cs/csrecords.h"

// ---- Error codes (facility 0x009) -------------------------------------------------

inline constexpr uint32_t msErrorNoJukeBox = 0x90092702;         // not a known jukebox
inline constexpr uint32_t msErrorSDIFirstNotReserved = 0x90092703;
inline constexpr uint32_t msErrorDeviceNotReserved = 0x90092704;
inline constexpr uint32_t msErrorNoOLM = 0x90092706;             // medium not in the jukebox
inline constexpr uint32_t msErrorDeviceOffLine = 0x90092708;
inline constexpr uint32_t msErrorDeviceNotFree = 0x90092709;
inline constexpr uint32_t msErrorMoveLabelled = 0x9009270A;      // load or move of a labelled tape failed
inline constexpr uint32_t msErrorNoSDI = 0x9009270D;
inline constexpr uint32_t msErrorConnect = 0x9009270F;
inline constexpr uint32_t msErrorJukeBoxList = 0x90092711;
inline constexpr uint32_t msErrorDeviceList = 0x90092712;
inline constexpr uint32_t msErrorMediaList = 0x90092713;
inline constexpr uint32_t msErrorIoTapeId = 0x90092725;
inline constexpr uint32_t msErrorSeek = 0x9009272B;
inline constexpr uint32_t msErrorIoFlag = 0x90092732;
inline constexpr uint32_t msErrorBlockSize = 0x9009273C;
inline constexpr uint32_t msErrorNotInitialized = 0x90092745;
inline constexpr uint32_t msErrorSlotEmpty = 0x90092747;         // the medium could not be taken from its slot
inline constexpr uint32_t msErrorEndOfMediumFlag = 0x9009274A;
inline constexpr uint32_t msErrorEndOfMedium = 0x9009274B;
inline constexpr uint32_t msErrorNoMedia = 0x90092764;           // no medium, or a move of a tape without id
inline constexpr uint32_t msErrorIoNoTapeId = 0x90092765;
inline constexpr uint32_t msErrorHardware = 0x90092768;
inline constexpr uint32_t msErrorFileMark = 0x90092769;
inline constexpr uint32_t msErrorSetMark = 0x9009276A;
inline constexpr uint32_t msErrorWriteProtect = 0x9009276B;
inline constexpr uint32_t msErrorNoChanger = 0x9009276C;
inline constexpr uint32_t msErrorMediaFormat = 0x9009276D;
inline constexpr uint32_t msErrorMediaRemoved = 0x9009276E;
inline constexpr uint32_t msErrorSDIBusy = 0x9009276F;
inline constexpr uint32_t msErrorSDI = 0x90092770;               // any other storage-device result
inline constexpr uint32_t msStatusJukeBoxPaused = 0x90092775;
inline constexpr uint32_t msStatusNoJukeBoxes = 0x90092780;

// The storage-device result that means "not done yet": callers set it
// before a call and poll until it changes.
inline constexpr uint32_t msSDIPending = 0xFFFFFFFF;

// ---- Enumerations ---------------------------------------------------------------------

// KRmsJBModels.
enum : uint32_t {
    msJBHuman = 0,
    msHPC1553A = 1,
    msJBAdic1 = 2,
    msJBAdic2 = 3,
    msJBExabyte1 = 4,
    msJBExabyte2 = 5,
    msJBTZ87X = 6,
    msJBGeneric = 7,
    msJBHPDLT = 8,
};
// KRmsMediaType.
enum : uint32_t {
    msMediaTypeNull = 0,
    msMediaTypeExabyte = 1,
    msMediaTypeDAT = 2,
    msMediaTypeQIC = 3,
    msMediaTypeCDROM = 4,
    msMediaTypeUnknown = 5,
    msMediaTypeAll = 6,
    msMediaTypeDLT = 7,
};
// KRmsMediaDataType.
enum : uint32_t {
    msMediaDataTypeBlank = 0,
    msMediaDataTypeActive = 1,
    msMediaDataTypeHistory = 2,
    msMediaDataTypeOffsite = 3,
    msMediaDataTypeCleaning = 4,
    msMediaDataTypeExpired = 5,
    msMediaDataTypeOtherVendor = 6,
    msMediaDataTypeUnknown = 7,
    msMediaDataTypeEmpty = 8,
    msMediaDataTypeUnusable = 9,
    msMediaDataTypeAll = 13,
};
// KRmsOLMState.
enum KRmsOLMState : uint32_t {
    msOLMStateInSlot = 0,
    msOLMStateInDrive = 1,
    msOLMStateUnmountable = 2,
};
// KRmsOLMRemoveStatus.
enum KRmsOLMRemoveStatus : uint32_t {
    msOLMRemoveStatusRemove = 0,
    msOLMRemoveStatusRemovable = 1,
    msOLMRemoveStatusNonRemovable = 2,
    msOLMRemoveStatusEmpty = 3,
};
// KRmsTapeSystemStatus.
enum : uint32_t {
    msTapeSystemStatusOK = 1,
    msTapeSystemStatusAttentionRequired = 2,
    msTapeSystemStatusAttentionRequiredNow = 3,
};

// The strength of a reservation request; the lower value wins.
enum _msResType : uint32_t {
    _msResTypeShutDown = 0,
    _msResTypeErrorCondition = 1,
    _msResTypeHardwareCheck = 2,
    _msResTypeUserAction = 3,
    _msResTypeAbortService = 4,
    _msResTypeQueueService = 5,
    _msResTypeBasic = 6,
};
inline constexpr uint32_t _msResTypeNone = 0x7FFF;

enum _msJBType : uint32_t { _msJBTypeHuman = 0, _msJBTypeMagazine = 1, _msJBTypeChanger = 2 };
enum _msDevStatus : uint32_t { _msDevStatusFree = 0, _msDevStatusOffLine = 1, _msDevStatusReserved = 2 };
enum _msDevMediaStatus : uint32_t { _msDevMediaStatusFree = 0, _msDevMediaStatusReserved = 1 };
enum _msDevRunMode : uint32_t {
    _msDevRunModeIdle = 0,
    _msDevRunModeShutDown = 1,
    _msDevRunModeStopped = 2,
    _msDevRunModeSwitched = 3,
    _msDevRunModeNewType = 4,
    _msDevRunModeRunning = 5,
};
enum _msDevThreadState : uint32_t {
    _msDevThreadStateNotRunning = 0,
    _msDevThreadStateRun = 1,
    _msDevThreadStatePause = 2,
    _msDevThreadStateStop = 3,
    _msDevThreadStateExit = 4,
};

// ---- Reservations -----------------------------------------------------------------------

// The reservation of one jukebox, drive or on-line tape.
struct _msReservationInfoStruct {
    std::mutex Access;
    std::counting_semaphore<1000000> WaitSem{0};
    uint32_t WaitingForRelease = 0;  // threads waiting on WaitSem
    uint32_t ServiceNumber = 0;      // ticket counter
    uint32_t Owner = 0;              // ticket of the current or designated owner
    uint32_t Owned = 0;              // grants held
    uint32_t OwnerType = _msResTypeNone;
    uint32_t WaitingType = _msResTypeNone;
    // A stronger request waits: the holder polls it and gives the object up.
    std::atomic<BOOLEAN> ReservationChange{FALSE};
    BOOLEAN Exclusive = FALSE;
};
typedef _msReservationInfoStruct* _msReservation;

// ---- Drives, on-line media and jukeboxes -------------------------------------------------

struct _msJukeBoxStruct;

// The public drive record, also what the "Device" dataset stores.
struct KRmsDeviceStruct {
    uint32_t HeadUsageCount;  // media identified since the last cleaning; 0xFFFFFFFF never counts
    uint32_t AveXferRate;
    uint32_t AveTime;         // seconds
    uint32_t DeviceId;
    BOOLEAN NeedsCleaning;
    uint8_t Reserved1[3];
    uint32_t Reserved2[8];
    char16_t Name[64];
};

// One slot of a jukebox with the tape in it (or empty), or a tape in one
// of its drives.
struct _msOLMStruct {
    KRmsOLMStruct Public{};
    // The copy handed to readers, refreshed after every scan.
    std::unique_ptr<KRmsOLMStruct> PublicCopy;
    uint32_t UniqueId = 0;  // the medium's storage-device id
    uint32_t ParentUniqueID = 0;
    uint32_t ParentObjectType = 0;
    uint32_t ElementType = 0;  // 2: a drive
    uint32_t ElementNumber = 0;
    uint32_t hMedia = 0;       // the reserved medium handle; 0 for an empty slot
    uint32_t MediaNumber = 0;
    uint32_t VerifyCount = 0;  // seen by the current rescan
    uint32_t BlockSize = 0;
    _msReservation ResHandle = nullptr;
    _msJukeBoxStruct* ParentJB = nullptr;
    BOOLEAN ReservedForCreate = FALSE;
    BOOLEAN Changed = FALSE;
    BOOLEAN DoNotUseForWrite = FALSE;  // after a failed move or label
    char16_t MediaName[64] = {};       // the label text read from the tape
};
typedef _msOLMStruct* _msOLMHandle;

// KRmsProcessObjectAction and KRmsTapeActionRunningStatusType.
enum : uint32_t { msProcessObjectActionBackup = 0, msProcessObjectActionRestore = 1, msProcessObjectActionSkip = 2 };
enum : uint32_t { msTapeActionRunningStatusTypeFile = 0, msTapeActionRunningStatusTypeStream = 1 };
// KRmsDriveStatus.
enum : uint32_t { msDriveStatusWaiting = 0, msDriveStatusRunning = 1, msDriveStatusPaused = 2 };

// What a device that serves a tape queue is doing (kept by the device).
struct msTapeActionRunningStatus {
    char16_t ProcessedObject[100];
    uint32_t KBProcessedForObject;
    uint32_t Action;  // KRmsProcessObjectAction
    uint32_t Type;    // KRmsTapeActionRunningStatusType
    // Type file.
    BOOLEAN Grouped;
    char16_t PolicyName[260];
    uint32_t SubObjectsProcessed;
    uint32_t TotalSubObjectsToProcess;
    // Type stream.
    uint32_t KBProcessedForTape;
    uint32_t TotalKBToBeProcessedForTape;
};

struct _msDeviceStruct {
    KRmsDeviceStruct Public{};
    _msJukeBoxStruct* ParentJB = nullptr;
    uint32_t UniqueId = 0;
    uint32_t ParentUniqueID = 0;
    uint32_t ParentObjectType = 0;
    uint32_t ElementType = 0;
    uint32_t ElementNumber = 0;
    uint32_t hMedia = 0;   // the medium in the drive
    uint32_t hDevice = 0;  // the reserved drive object
    uint32_t BlockSize = 0;
    uint32_t CleanAlertInstance = 0;
    _msReservation ResHandle = nullptr;
    uint32_t Status = _msDevStatusFree;            // _msDevStatus
    uint32_t MediaStatus = _msDevMediaStatusFree;  // _msDevMediaStatus
    _msOLMStruct* MediaInfo = nullptr;             // the OLM in the drive
    // What the queues and the tape engines keep per drive: guarded by
    // HandleAccess.
    std::recursive_mutex HandleAccess;
    uint32_t RunMode = _msDevRunModeIdle;                // _msDevRunMode
    uint32_t ThreadState = _msDevThreadStateNotRunning;  // _msDevThreadState
    int32_t StartTime = 0;
    uint32_t DataTransfered = 0;
    uint16_t StopItems = 0;
    // The element queue the drive serves, the tape queue a service
    // function works on, and that function's thread.
    struct __msqElementQueueInfoStruct* ElementQueue = nullptr;
    void* CurQueue = nullptr;
    uint32_t CurQueueType = 32767;  // KRmsqQueueType of ElementQueue; None
    // The file queue served has a compare mark: its run is compared.
    BOOLEAN CompareFlag = FALSE;
    __pitThreadId ServiceThread = 0;
    // The running status of the work the drive serves: the callbacks fill
    // ProcessStatusBuffer on the engine's thread; UserStatusBuffer is the
    // copy the activity report reads, taken under StatusLock (a lock of
    // its own, taken last, so that the report's walk under the queue
    // locks never waits for a drive's state).
    msTapeActionRunningStatus ProcessStatusBuffer{};
    msTapeActionRunningStatus UserStatusBuffer{};
    std::mutex StatusLock;
    // The tape access engine's buffers and session state (service/ms/ae).
    struct _msaeDeviceStateStruct* AE = nullptr;
};
typedef _msDeviceStruct* _msDevHandle;

struct _msJukeBoxStruct {
    KRmsJukeBoxStruct Public{};
    uint32_t hChanger = 0;  // the reserved changer or magazine
    uint32_t UniqueId = 0;
    uint32_t ParentUniqueID = 0;
    uint32_t ParentObjectType = 0;
    uint32_t ElementType = 0;
    uint32_t ElementNumber = 0;
    uint32_t FreeMediaAlert = 0;
    // From the device-type table; HeadCleanConstant 0xFFFFFFFF: the drives
    // are never cleaned.
    uint32_t LoadCount = 0;
    uint32_t CleanLoadCount = 0;
    uint32_t HeadCleanConstant = 0;
    uint32_t CleanMinXferRate = 0;
    _msReservation ResHandle = nullptr;
    // Taken for writing around every movement of a medium.
    std::shared_mutex Lock;
    uint32_t Type = _msJBTypeHuman;  // _msJBType
    std::optional<std::vector<std::unique_ptr<_msOLMStruct>>> OnlineMediaList;
    std::optional<std::vector<std::unique_ptr<_msDeviceStruct>>> DeviceList;
    // Guards a rescan of both lists.
    std::recursive_mutex ListMutex;
    uint32_t CurTestStatus = 0;
    int32_t ConHandle = 0;  // the operator's connection; 0 = none
    uint32_t ConConsole = 0;  // the terminal connection that opened it; 0 = none
    BOOLEAN ShutDown = FALSE;
    BOOLEAN UserActionCanceled = FALSE;
};
typedef _msJukeBoxStruct* _msJBHandle;
// An operator's connection to a library: the time it was opened.
typedef int32_t KRmsJukeBoxConHandle;

// ---- Tape-queue arbitration values ------------------------------------------------------

// __msqRunPref and __msqAIAction.
enum : uint8_t { __msqRunPrefHighest = 0, __msqRunPrefOldest = 1 };
enum : uint8_t { __msqAIActionAbort = 0, __msqAIActionInterupt = 1, __msqAIActionNone = 2 };
// How a queue type competes for drives (one entry per queue type 0-14).
struct __msqArbValueStruct {
    uint8_t RunPref;         // __msqRunPref
    uint8_t AIAction;        // __msqAIAction
    uint16_t MTBL;           // minutes before the queue becomes critical
    uint16_t MTKL;           // minutes a served queue keeps its drive
    uint16_t KeepLoadedTime; // seconds a served queue may stay idle
    uint16_t Delay;          // seconds an element waits before it counts
    BOOLEAN KeepInDrive;
    uint8_t Reserved[3];
};
typedef __msqArbValueStruct __msqArbValue;
inline constexpr uint32_t msqQueueTypeCount = 15;

// ---- The global state -------------------------------------------------------------------

struct __msMediaSetListStruct;       // the media database's working copy
struct __msqJukeBoxQueueListStruct;  // the jukebox queues (service/ms/q)
struct __msqDispatchListStruct;      // completions waiting for the dispatch thread
struct __msqDispatchElementStruct;
struct __msTapeActionsListStruct;    // the running tape-action statuses
struct __gshHandleStruct;            // the reusable-tape table (service/gs/gsh.h)

// One per process, from the start of row "ms" to the end of its shut-down.
struct __msMigrationStruct {
    uint32_t hSDIConnection = 0;
    std::optional<std::vector<std::unique_ptr<_msJukeBoxStruct>>> HeadJBList;
    __msMediaSetListStruct* MediaSetList = nullptr;
    __msqJukeBoxQueueListStruct* ListOfJukeBoxQueues = nullptr;
    __msqDispatchListStruct* DispatchList = nullptr;
    __msTapeActionsListStruct* TapeActionsList = nullptr;
    __msqDispatchElementStruct* AddElement = nullptr;
    uint32_t CriticalTime = 0;
    uint32_t LoadCount = 0;
    __piciScreenHandle ErrorScreen = nullptr;
    __piciScreenHandle InfoScreen = nullptr;
    __piciScreenHandle QueueScreen = nullptr;
    __piciScreenHandle UserQueueScreen = nullptr;
    // The report text: the tape-queue status that the report builder reads.
    std::unique_ptr<char16_t[]> UserScreenText;
    std::shared_mutex ScreenTextLock;
    uint32_t UserScreenSize = 0;  // characters
    uint32_t UserScreenUsed = 0;
    std::mutex PrintMutex;
    std::mutex TestDataMutex;
    std::recursive_mutex HandleMutex;  // the media-services mutex
    std::mutex DispatchMutex;
    uint16_t RestoreTape = 0;
    uint32_t Stage = 0;  // KRmsDatasetsRestoreStage
    uint32_t TotalSlots = 0;
    uint32_t InventoriedSlots = 0;
    uint32_t Compare = 0;  // KRmsCompareOptions
    __gshHandleStruct* ExpiredTapesList = nullptr;
    BOOLEAN FreeMediaAlert = FALSE;
    BOOLEAN NoJukesAlert = FALSE;
    BOOLEAN FileQueueAlert = FALSE;
    __msqArbValueStruct ArbTable[msqQueueTypeCount] = {};
    uint16_t UnusedMax = 0;
    uint16_t FileQueues = 0;
    uint32_t ErrorDelays = 0;
    uint32_t DataWriteRate = 0;
    std::atomic<BOOLEAN> RunQueueThread{FALSE};
    std::atomic<BOOLEAN> StopQueueThread{FALSE};
    BOOLEAN NoDelays = FALSE;
    std::atomic<BOOLEAN> ShutDown{FALSE};
    BOOLEAN OverwriteUnknownTapes = FALSE;
    BOOLEAN OverwriteVendorTapes = FALSE;
    BOOLEAN HighWater = FALSE;
    std::atomic<BOOLEAN> InAlertHandler{FALSE};
    BOOLEAN PrintFileQueues = FALSE;
    BOOLEAN UpdateUserScreen = FALSE;
    BOOLEAN OutstandingReqs = FALSE;
    BOOLEAN RetryJukeInit = FALSE;
    BOOLEAN UseHistoryTapes = FALSE;
    BOOLEAN UseOffsiteTapes = FALSE;
    BOOLEAN VerboseTests = FALSE;
    BOOLEAN NoArbitrate = FALSE;
    std::atomic<BOOLEAN> DispathThreadRunning{FALSE};
    BOOLEAN TestHighActive = FALSE;
    BOOLEAN TestHighOffsite = FALSE;
    BOOLEAN BlockCompFuncs = FALSE;
    std::atomic<BOOLEAN> CancelDatasetRecovery{FALSE};
    BOOLEAN NewActiveRequest = FALSE;
    BOOLEAN DatasetsProtect = FALSE;
    uint32_t DatasetActions = 0;
    _msDeviceStruct* ProtectDevice = nullptr;
    std::atomic<uint64_t> ScreenLastUpdate{0};  // read by the tape engines too
    uint32_t SystemStatus = 0;  // KRmsTapeSystemStatus
    // Counters 401-426: fields ending in On count onsite tapes, in Off
    // offsite tapes.
    uint32_t* KBWriteCounterOn = nullptr;
    uint32_t* KBWriteCounterOff = nullptr;
    uint32_t* KBReadCounter = nullptr;
    uint32_t* ObjWriteCounterOn = nullptr;
    uint32_t* ObjWriteCounterOff = nullptr;
    uint32_t* ObjReadCounter = nullptr;
    uint32_t* WTWaitTicksOn = nullptr;
    uint32_t* WTWaitTicksOff = nullptr;
    uint32_t* RTWaitTicsOn = nullptr;
    uint32_t* RTWaitTicsOff = nullptr;
    uint32_t* WTWriteTicsOn = nullptr;
    uint32_t* WTWriteTicsOff = nullptr;
    uint32_t* WTUpdateTics = nullptr;
    uint32_t* RTReadTics = nullptr;
    uint32_t* RTFormatTics = nullptr;
    uint32_t* WTMoveTics = nullptr;
    uint32_t* WTFormatTics = nullptr;
    uint32_t* FullBuffsOn = nullptr;
    uint32_t* FullBuffsOff = nullptr;
    uint32_t* FreeBuffsOn = nullptr;
    uint32_t* FreeBuffsOff = nullptr;
    uint32_t* ReadMode = nullptr;
    uint32_t* ReadSetupTicks = nullptr;
    uint32_t* ReadSeekTicks = nullptr;
    uint32_t* ReadProcessFuncTicks = nullptr;
    uint32_t* ReadNextBuffTicks = nullptr;
    int32_t OldestHSMRequest = 0;
    uint32_t HSMElevateDelay = 0;
    BOOLEAN HSMElevated = FALSE;
    BOOLEAN FilesToBeProcessed = FALSE;
    char16_t OffsiteJuke[64] = {};
    char16_t ActiveJuke[64] = {};
};
typedef __msMigrationStruct* _msMigrationHandle;

// ---- Interface -----------------------------------------------------------------------------

// The state; throws 0x90092745 while media services are down. Every
// media-services entry point starts with it.
_msMigrationHandle msGlobalGet(const void* ignored = nullptr);
void msGlobalSet(_msMigrationHandle state);
// The state or null, for callers that must not throw (commands).
_msMigrationHandle msGlobalFind();

void msMutexWait(_msMigrationHandle state);
void msMutexSignal(_msMigrationHandle state);
// The media-services mutex as a scope.
class msMutexGuard {
public:
    explicit msMutexGuard(_msMigrationHandle state) : state_(state) { msMutexWait(state_); }
    ~msMutexGuard() { msMutexSignal(state_); }
    msMutexGuard(const msMutexGuard&) = delete;
    msMutexGuard& operator=(const msMutexGuard&) = delete;

private:
    _msMigrationHandle state_;
};

// Bit 0 of RunMode: the disaster-recovery start mode.
BOOLEAN msDRModeGet();
// TRUE in disaster-recovery mode, else the registry value UseAutoloaders
// (1 byte, default 1; a DWORD counts by its low byte).
BOOLEAN msAutoloadersUsed();

_msReservation _msReservationCreate();
void _msReservationDestroy(_msReservation reservation);
// Grants at once, refuses, or waits as the designated waiter; FALSE when
// refused or replaced by a stronger request.
BOOLEAN _msObjectReserve(_msReservation reservation, _msResType type, BOOLEAN exclusive);
void _msObjectRelease(_msReservation reservation);

// Counts a tape operation that touches the media database; waits while the
// server's datasets are being protected to tape, unless `drive` is the
// protection's own (FALSE: it goes ahead uncounted).
BOOLEAN msDatasetActionBegin(_msMigrationHandle state, _msDeviceStruct* drive);
void msDatasetActionEnd(_msMigrationHandle state);

// Translates a storage-device result (0xFFFCxxxx) into a media-services
// code, records the status and throws where the table says so; other
// values come back unchanged.
uint32_t msSDIErrorMap(uint32_t result, BOOLEAN flag, _msDeviceStruct* drive);

// The report text buffer.
void msReportTextAppend(_msMigrationHandle state, const char16_t* text);
const char16_t* msReportTextLock();
void msReportTextUnlock();

// Rows "ms" (start-up and shut-down) and "ms2".
void msInitialize();
void msInitialize2();
void msDeinitialize();

// The error and information screens ("msErrorScreen", "msInfoScreen"):
// opened with the pause mode and, with logMode, a log to `logFile`;
// closed when activate is FALSE.
void msErrorScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN logMode, const char16_t* logFile);
void msInfoScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN logMode, const char16_t* logFile);
// The queue screen ("msQueueScreen") with its thread "ms q screen", and the
// operators' "Tape Activity" screen that the thread refreshes; both closed
// when activate is FALSE, the thread ended first. `fileQueues`: the queue
// screen lists the file queues too.
void msQueueScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN fileQueues);
// The console commands ms\ErrorScreen, ms\InfoScreen, ms\QueueScreen and
// ms\MigrationHandleGet.
void msCommandRegister();
// Reserved for test set-up; called at start-up.
void msTestInit();
