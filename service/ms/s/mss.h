// The media database: the tapes ("Media"), the one media set
// ("MediaSet"), the rotation bins ("RotBin"), the libraries' slot maps
// ("JukeBox") and the drives' records ("Device"); the on-line copies of
// the tape records, label texts, the choice of a tape for a new tape and
// its creation, and the lookups over libraries and on-line tapes.
//
// Every use of a media dataset runs inside the dataset-action guard; every
// named operation prints its errors with its name on the error screen
// before rethrowing them.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mssrec.h"

struct __gshHandleStruct;

// The working copy of the one media set (the state's MediaSetList).
struct __msMediaSetListStruct {
    KRmsMediaSetStruct Set{};
};
typedef KRmsMediaSetStruct* msMediaSetHandle;

inline constexpr uint32_t mssMediaSetFirstActive = 10000;
inline constexpr uint32_t mssMediaSetFirstOffsite = 20000;
inline constexpr uint32_t mssMediaSetFirstOther = 30000;
inline constexpr uint16_t msTapeIdNone = 0xFFFF;

// Codes of the media database.
inline constexpr uint32_t msErrorNoMediaSetRecord = 0x90092748;
inline constexpr uint32_t msErrorOLMTaken = 0x9009273B;          // the medium chosen for a new tape was taken
inline constexpr uint32_t msStatusTapeOverwritten = 0x90092783;  // an expired tape was labelled anew
inline constexpr uint32_t msErrorPermanent = 0x90092794;         // a permanent tape or bin cannot expire
inline constexpr uint32_t msStatusTapeExpired = 0x90092795;
// No tape id is left in the range of a new tape (ours).
inline constexpr uint32_t msErrorTapeIdsExhausted = 0x900927C0;
// The label texts: templates 0x90092785-0x90092788, type names from 0x90092789.
inline constexpr uint32_t msTextLabelDated = 0x90092785;
inline constexpr uint32_t msTextLabelSetDated = 0x90092786;
inline constexpr uint32_t msTextLabelId = 0x90092787;
inline constexpr uint32_t msTextLabelType = 0x90092788;
inline constexpr uint32_t msTextTypeNames = 0x90092789;

// ---- Tape records ------------------------------------------------------------------------

enum : uint32_t { msMediaWriteErrorNone = 0, msMediaWriteErrorEOM = 1, msMediaWriteErrorTransfer = 2, msMediaWriteErrorUnknown = 3 };
enum : uint32_t { msTapeLocObjTypeFilePosition = 0, msTapeLocObjTypeSetPosition = 1 };
enum : uint32_t { msTapeLocObjPosBeginning = 0, msTapeLocObjPosAbsolute = 1, msTapeLocObjPosEnd = 2 };
enum : uint32_t {
    mssTapeStreamOperationCompact = 0,
    mssTapeStreamOperationImportTape = 1,
    mssTapeStreamOperationDSSRecover = 2,
};
enum msTapeListEltState : uint32_t {
    msTapeListEltStateGeneric = 0,
    msTapeListEltStateExpired = 1,
    msTapeListEltStateOverwritten = 2,
    msTapeListEltStateUnavailable = 3,
};

void mssMediaCreate(KRmsMediaStruct* media);
void _mssDSSIMediaRecordAdd(const KRmsMediaStruct* media);
void mssMediaGet(uint16_t tape, KRmsMediaStruct* out);
void mssMediaDelete(uint16_t tape);
BOOLEAN mssMediaIsActive(uint16_t tape);
uint16_t mssMediaUniqueNumberGet();

// A media scan: copies of the records of one data type (13: all). A scan
// that returned null is closed and gone; closing it again does nothing.
typedef uint32_t mssMediaScanHandle;
KRmsMediaStruct* mssMediaScanOpen(msMediaSetHandle set, uint32_t type, mssMediaScanHandle* handle);
KRmsMediaStruct* mssMediaScanNext(mssMediaScanHandle handle);
KRmsMediaStruct* mssMediaScanFirst(mssMediaScanHandle handle);
void mssMediaScanReset(mssMediaScanHandle handle);
void mssMediaScanClose(mssMediaScanHandle handle);

void mssMediaTypeChange(uint16_t tape, uint32_t type);
void mssMediaExpire(uint16_t tape);
void mssMediaPermanent(uint16_t tape, BOOLEAN on);
void __mssMediaUpdateSetPermanent(uint16_t tape, BOOLEAN on);
uint8_t __mssMediaRotBinsChange(uint16_t tape, uint8_t bits, BOOLEAN set);
void _mssMediaMarkUnavailable(uint16_t tape);
void mssMediaFound(uint16_t tape);
void mssMediaLSRecoveredSetAll();

void _mssDSSITapeLocationGet(uint16_t tape, msTapeLocationObject* out, uint32_t operation);
void _mssDSSITapeLocationSet(uint16_t tape, const msTapeLocationObject* location);
uint32_t mssTapeLocationGet(uint16_t tape);

void mssTapeErrorLocationAdd(const msTapeErrorLocationObject* location);
struct _msTapeErrorLocationScanStruct;
typedef _msTapeErrorLocationScanStruct* _msTapeErrorLocationScanHandle;
_msTapeErrorLocationScanHandle mssTapeErrorLocationScanOpen(uint16_t tape);
// The next unreadable region (its TapeId set to the scan's), or null.
msTapeErrorLocationObject* mssTapeErrorLocationScanNext(_msTapeErrorLocationScanHandle handle);
void mssTapeErrorLocationScanClose(_msTapeErrorLocationScanHandle handle);

// The reusable-tape table (4-byte keys, 12-byte msTapeListElement data).
__gshHandleStruct* mssMediaSetTapeIdTableBuild(BOOLEAN withUnavailable);
BOOLEAN mssTapeAvailable(uint16_t tape, BOOLEAN expiredUsable);
// An entry of a reusable-tape table: FALSE when the tape has none.
BOOLEAN mssTapeListEntryGet(__gshHandleStruct* table, uint16_t tape, uint32_t* state, BOOLEAN* lost);

// ---- The media set --------------------------------------------------------------------------

msMediaSetHandle mssMediaSetScan(msMediaSetHandle last);
void mssMediaSetWrite();
void mssMediaSetBytesAdd(uint64_t written, uint64_t inUse);
void mssMediaSetBytesSet(uint64_t total, uint64_t inUse);
uint32_t mssMediaSetInUsePercentGet();
void mssMediaSetActiveTapeGet(msMediaSetHandle set, uint16_t* tape, uint32_t* count);
void mssMediaSetActiveTapeAdd(uint16_t tape);
void mssMediaSetActiveTapeRemove(uint16_t tape);
void mssMediaSetTapeDensitySet(uint16_t tape);
void mssMediaSetRecoveryTapeAdd(uint16_t tape);
void mssMediaSetRecoveryTapeRemove(uint16_t tape);
std::vector<uint16_t> mssMediaSetRecoveryTapesGet();
void mssMediaSetRecoveryTapesRemove();
// The members as stored (for tests and dumps).
std::vector<KRmsMediaSetMembersStruct> mssMediaSetMembersGet();
BOOLEAN mssMediaSetTapeUnmountedCheck();
void mssMediaSetCurrentTapeClose(uint32_t type);
void mssActiveTapeUndefine(void* tapeQueue);
void mssMediaSetOnlineTapesCount(uint32_t mediaSetId, uint32_t* active, uint32_t* offsite, uint32_t* history);
uint16_t mssOffsiteSetCountGet(msMediaSetHandle set);

// ---- Rotation bins ------------------------------------------------------------------------------

enum : uint32_t { msRotBinTapeTypeOffsite = 0, msRotBinTapeTypeHistory = 1, msRotBinTapeTypeAll = 2 };
enum : uint32_t {
    msRotBinTypeFirst = 1,
    msRotBinTypeSecond = 2,
    msRotBinTypeThird = 3,
    msRotBinTypeFourth = 4,
    msRotBinTypeAll = 5,
};
// The RotBins bit of a bin type.
uint8_t mssRotBinTypeBit(uint32_t type);

struct _msRotBinScanInfo;
typedef _msRotBinScanInfo* msRotBinScanHandle;
struct _msRotBinEltScanInfo;
typedef _msRotBinEltScanInfo* msRotBinEltScanHandle;
typedef std::vector<KRmsRotationBinElementStruct> msRotBinEltList;

KRmsRotationBinStruct* mssRotBinScanOpen(uint32_t tapeType, uint32_t binType, msRotBinScanHandle* out);
KRmsRotationBinStruct* mssRotBinScanNext(msRotBinScanHandle handle);
void mssRotBinScanClose(msRotBinScanHandle handle);
KRmsRotationBinElementStruct* mssRotBinEltScanOpen(const KRmsRotationBinStruct* bin, msRotBinEltScanHandle* out);
KRmsRotationBinElementStruct* mssRotBinEltScanNext(msRotBinEltScanHandle handle);
void mssRotBinEltScanClose(msRotBinEltScanHandle handle);
uint32_t mssRotBinFind(uint32_t tapeType, uint32_t binType, uint32_t signature);
void mssRotBinElementAdd(uint32_t tapeType, uint16_t tape, const KRmsRotationBinElementStruct* element);
void mssRotBinExpire(const KRmsRotationBinStruct* bin, __gshHandleStruct* table);
KRmsRotationBinElementStruct* mssRotBinElementRemove(msRotBinEltScanHandle scan, KRmsRotationBinElementStruct* element,
                                                     __gshHandleStruct* table);
KRmsRotationBinElementStruct* mssRotBinElementUnlink(msRotBinEltScanHandle scan, KRmsRotationBinElementStruct* element);
void mssRotBinPermanentSet(const KRmsRotationBinStruct* bin, BOOLEAN on);
BOOLEAN mssRotBinTapesGet(uint16_t tape, BOOLEAN before, uint32_t tapeType, msRotBinEltList* list);
void mssRotBinSetInfoGet(uint16_t tape, uint32_t tapeType, uint16_t* count, uint16_t* first);
BOOLEAN mssRotBinTapeFind(uint16_t tape, uint32_t tapeType, uint32_t binType);

// ---- Start-up, settings and the writers ---------------------------------------------------------

// Row "ms2": settings, the media set (created with every dataset at the
// first start), the reusable-tape table, the slot maps and drive records,
// the periodic writer. Under the media-services mutex.
void mssDSSIInitialize();
// Shut-down: the media set, the slot maps and the drive records written back.
void mssDSSIDeinitialize();
void __mssDSSIDatasetsCreate();
void mssSettingsRead();
void __mssDSSIJukeBoxesRead(_msMigrationHandle state);
void __mssDSSIJukeBoxesWrite(_msMigrationHandle state);
void __mssDSSIDevicesRead(_msMigrationHandle state);
void __mssDSSIDevicesWrite(_msMigrationHandle state);
void __mssDSSIOLMsRefresh(_msMigrationHandle state);
void __mssDSSIWriteWork(void* parameter);

// ---- On-line tapes and new tapes ------------------------------------------------------------------

void mssOLMMediaRead(uint16_t tape, _msOLMHandle olm);
void mssOLMMediaRefresh(_msOLMHandle olm);
void mssOLMMediaWrite(_msOLMHandle olm, BOOLEAN force);
void mssMediaLabelBuild(const KRmsMediaStruct* media, char16_t* out, BOOLEAN newTape);
// Makes the tape in the slot the library's cleaning tape: a new record of
// the library's media type, its label text, written back.
void mssCleaningTapeMake(_msJBHandle jukebox, _msOLMHandle olm);
uint32_t mssMediaRemoveStatusGet(const KRmsMediaStruct* media);
BOOLEAN _mssDSSITapeCheckOverwrite(_msOLMHandle olm);
void mssJukeBoxFreeMediaFind(_msJBHandle jukebox, _msOLMHandle* best, _msOLMHandle* fallback);
void mssFreeMediaFind(const char16_t* name, _msJBHandle avoid, _msJBHandle* jukebox, _msOLMHandle* olm);
// The tape queue info of an undefined tape, as the assignment uses it.
struct mssUndefinedTapeInfo {
    uint32_t MediaSet;
    uint32_t Operation;
    BOOLEAN Unassigned;
    _msOLMHandle FreeOLM;
};
BOOLEAN mssQMFreeMediaAssign(mssUndefinedTapeInfo* queue, _msJBHandle* jukebox);
void __mssDSSITapeCreate(_msDevHandle drive, _msOLMHandle olm, uint32_t mediaSetId, uint32_t operation, uint16_t* tape);
void _mssDSSITapeMarkUnwriteable(uint16_t tape, uint32_t code);

_msJBHandle mssJukeBoxScan(_msJBHandle last);
KRmsOLMStruct* mssOLMScan(_msJBHandle jukebox, KRmsOLMStruct* last);
uint32_t mssOLMFind(uint16_t tape, KRmsOLMStruct* out, _msJBHandle* jukebox);
_msJBHandle mssOLMJukeBoxFind(_msMigrationHandle state, uint16_t tape);
_msOLMHandle mssJukeBoxOLMFind(_msJBHandle jukebox, uint16_t tape);
_msDevHandle mssJukeBoxFreeDeviceGet(_msJBHandle jukebox);
BOOLEAN mssInventoryNeeded();

// The queue manager: a jukebox queue for every library and one for the
// tapes in no library (under the media-services mutex).
void mssQMInitialize();
void mssQMDeinitialize();
// Serves the jukebox actions of `eq` (inventories) on the drive the
// calling service thread holds, while the drive may go on. Never throws:
// an error completes the action at hand with its code and stops the drive.
void _mssQMJukeBoxServiceFunc(msqJukeBoxQueueHandle set, _msDevHandle drive, msqElementQueueHandle eq);
// Serves the file queues of a tape queue on the drive the calling service
// thread holds: the queue's tape loaded (a new one labelled when it has
// none), the access engine run over it, the tape unloaded. A tape that
// filled up hands the rest of the writes to the next tape. Never throws:
// an error stops the drive.
void _mssQMFileServiceFunc(msqTapeQueueHandle tq, _msDevHandle drive);
// Serves the whole-tape streams (compaction, import) of a tape queue on the
// drive, each from the location kept for its kind, which is stored again
// where the stream stopped. Never throws: an error stops the drive.
void _mssQMTapeServiceFunc(msqTapeQueueHandle tq, _msDevHandle drive);
// Puts the queue's tape into the drive, or labels a new one from the
// queue's free medium; the queue is Unassigned again when that fails.
void __mssQMTapeLoad(_msJBHandle jukebox, _msDevHandle drive, msqTapeQueueHandle tq);
// A tape that cannot take more data: marked so, its queued writes moved to
// the follow-up tape's queue, and the MINWRITE check. Gives the follow-up
// tape's queue (null after an error); with `claim` it is marked
// BeingServiced from its making, so that no other drive takes it and the
// arbitration does not drop it while empty, and the caller clears that.
msqTapeQueueHandle __mssQMTapeFull(uint16_t tape, msqTapeQueueHandle tq, _msDevHandle drive, BOOLEAN claim = FALSE);
// The action of a dataset recovery: it does nothing.
void mssQMDSSRecoveryAction(_msJBHandle jukebox, _msDevHandle drive, uint32_t* result);
void mssInventoryAllRequest();
void mssJukeBoxFreeTapesCount(_msJBHandle jukebox, uint32_t* free, uint32_t* history);
void mssFreeTapesCount(uint32_t mediaType, uint32_t* free, uint32_t* history);
uint16_t mssOnlineTapesCount(uint32_t type);
_msDevHandle mssDeviceScan(_msJBHandle jukebox, _msDevHandle last);

// ---- Object requests and tape streams ---------------------------------------------------------

inline constexpr uint32_t mssErrorOffsitesDisabled = 0x90092701;
inline constexpr uint32_t mssErrorUnknownOperation = 0x9009272F;
inline constexpr uint32_t mssErrorStreamTape = 0x9009274D;
inline constexpr uint32_t mssErrorStreamOperation = 0x9009274E;
inline constexpr uint32_t mssErrorInvalidStamp = 0x90092750;
inline constexpr uint32_t mssErrorTapeUnavailable = 0x90092757;

// Checks one object request and queues it on its tape; refusals go to
// the request's CompFunc (0x90092750, 0x90092701, 0x90092757), never a
// throw (but 0x90092745 while media services shut down).
void mssObjectQueue(msAFO* request);
// Inserts a checked request into the file queue of its tape and type
// (0x9009272F for an unknown operation).
void __mssQMObjectInsert(msAFO* request, uint32_t operation, uint32_t mediaSetId, uint16_t tape);
// The tape an operation goes to (the stamp's for reads, the media set's
// current tape for writes, whose media set is stored). Caller holds the
// media-services mutex.
uint16_t mssOperationTapeGet(msAFO* request, uint32_t operation, uint32_t* mediaSetId);
// Queues a read of a whole tape (0x9009274D for tape 0xFFFF, 0x9009274E
// for an unknown operation); an unavailable tape completes at once.
void mssTapeStream(uint16_t tape, uint32_t operation, msObjActionFunc action, msReadErrorFunc readError,
                   msqTapeActionCompFunc completion, uint32_t context);
void mssRequestRemove(uint32_t requestId, uint32_t kind);
// Suspended tape queues of the jukebox (and of no jukebox) run again.
void mssTapeQueuesResume(_msJBHandle jukebox);
// TRUE when the drive holds another tape or has written the buffer that
// starts at `block` (an msObjectData's ConfirmationNumber).
BOOLEAN mssObjectTapePositionCheck(const msFileStampStruct* stamp, uint32_t block, _msDevHandle drive);
void mssQueueSuspend(msqElementQueueHandle queue);
void mssQueueResume(msqElementQueueHandle queue);

// ---- The server's datasets from tape (disaster recovery) ------------------------------------------

// Each takes a free drive of a library (waiting for one, a look a second,
// but the scan) and gives it back on every path; the stage of the tape
// worked is told with the tape-progress event, a scan's progress with the
// scan-progress event. They run one at a time.
// The datasets at the end of the tape of `snapshot` (0x90092706 when it is
// in no library), through `validate`.
void mssDatasetsRestore(_msJBHandle jukebox, const KRmsOLMStruct* snapshot, msDatasetValidationFunc validate);
// The datasets of a recovery point, from the library holding its tape (same
// id and creation time); an error on one tape goes on to the next. When no
// library holds it the stage stays LoadingTape.
void mssDatasetsRecover(const msTapeLocationObject* point);
// Every tape of every library (mode 3: exhaustively); 0x90092709 for a
// library without a free drive. A cancel stops it between tapes.
void mssDatasetsScan(msDatasetValidationFunc validate, uint32_t mode);
void mssDatasetsRestoreCancelSet();

// ---- Test runs (the mss\ console commands) ----------------------------------------------------

// One test file of a run of the tape stream engine's test harness, as its
// hash table stores it (4-byte keys 1, 2, 3 ...).
inline constexpr uint32_t mssTESTStampsPerRecord = 10;
struct _mssTESTTableData {
    uint8_t FileObject[80];
    uint32_t NumberProtected;
    msFileStampStruct StampArray[mssTESTStampsPerRecord];
    char16_t FileName[300];
};
// A scan over a run: the key read last and a copy of its record.
struct __mssTESTScanHandleStruct {
    uint32_t LastKey;
    __gshHandleStruct* RunHandle;
    _mssTESTTableData LastRecord;
};
typedef __mssTESTScanHandleStruct __mssTESTScanHandle;

// The mss\ commands: the media sets and the test runs.
void mssCommandRegister();
