// Media services' tape manager: what the operator must insert into and
// remove from the libraries and why, the tape-system status derived from
// it, what the operator did while a library was paused, the verification
// after a resume, the progress of a dataset recovery, the running statuses
// of tape actions, and what others tell media services to apply.
#pragma once

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/ms/ms/ms.h"
#include "service/tm/tmid.h"

// ---- Tape actions ---------------------------------------------------------------------

enum KRmstmTapeActionType : uint32_t { mstmTapeActionTypeInsert = 1, mstmTapeActionTypeRemove = 2 };
// KRmstmInsertReason: why a tape is wanted (bits).
enum : uint32_t {
    mstmInsertReasonRestore = 0x1,
    mstmInsertReasonActiveBlank = 0x2,
    mstmInsertReasonOffsiteBlank = 0x4,
    mstmInsertReasonSpareBlank = 0x8,
    mstmInsertReasonCompaction = 0x10,
    mstmInsertReasonHSMRestore = 0x20,
    mstmInsertReasonCleaning = 0x40,
    mstmInsertReasonFill = 0x80,
    mstmInsertReasonCurrentActive = 0x100,
    mstmInsertReasonCurrentOffsite = 0x200,
    mstmInsertReasonActiveSet = 0x400,
    mstmInsertReasonImport = 0x800,
};
// KRmstmRemoveReason.
enum : uint32_t {
    mstmRemoveReasonFull = 1,
    mstmRemoveReasonNonWriteable = 2,
    mstmRemoveReasonBlanksNeeded = 3,
    mstmRemoveReasonUserRequested = 4,
    mstmRemoveReasonRestoreSpace = 5,
    mstmRemoveReasonDeadClean = 6,
    mstmRemoveReasonCleaningNeeded = 7,
    mstmRemoveReasonCompactionSpace = 8,
    mstmRemoveReasonActiveSpace = 9,
    mstmRemoveReasonImportSpace = 10,
};
// KRmsDatasetsRestoreStage: where a dataset restore from tape is.
enum : uint32_t {
    msDatasetsRestoreStageNotRunning = 0,
    msDatasetsRestoreStageLoadingTape = 1,
    msDatasetsRestoreStageSeekingToDataset = 2,
    msDatasetsRestoreStageRestoringDataset = 3,
    msDatasetsRestoreStageUnloadingTape = 4,
    msDatasetsRestoreStageComplete = 5,
};

struct KRmstmJobInfo {
    KRtmTaskIDStruct TaskID;
    char16_t JobName[260];
};
struct KRmstmTapeActionInsert {
    uint16_t TapeId = 0xFFFF;  // 0xFFFF: any tape of TapeType
    uint32_t Reason = 0;       // KRmstmInsertReason bits
    std::vector<KRmstmJobInfo> JobNames;
    uint32_t SlotNumber = 0;   // the home slot it goes into; 0: none found
    _msJBHandle JukeBox = nullptr;
    uint32_t TapeType = 0;     // KRmsMediaDataType
};
struct KRmstmTapeActionRemove {
    uint32_t Reason = 0;  // KRmstmRemoveReason
    KRmsOLMStruct OLM{};
    _msJBHandle JukeBox = nullptr;
};
struct KRmstmTapeAction {
    uint32_t Type = mstmTapeActionTypeInsert;  // KRmstmTapeActionType
    KRmstmTapeActionInsert Insert;             // Type Insert
    KRmstmTapeActionRemove Remove;             // Type Remove
};
struct __mstmTapeActionsScanStruct {
    uint32_t Status = msTapeSystemStatusOK;  // KRmsTapeSystemStatus
    BOOLEAN PausedAutoloaders = FALSE;
    std::vector<KRmstmTapeAction> ActionsArray;
    uint32_t NextAction = 0;
};
typedef __mstmTapeActionsScanStruct* mstmTapeActionsScanHandle;

// The pending tape actions: inserts with their slots, then the removes
// that make room. `removeOffsite`: the operator wants the current offsite
// tape sent offsite now. Status and paused may be null. Throws 0x90092780
// when there is no library; with "UseFake" in "MS TAPE ACTIONS" the list
// is the simulated one of that section.
void mstmTapeActionsScanOpen(BOOLEAN removeOffsite, mstmTapeActionsScanHandle* scan, uint32_t* status,
                             BOOLEAN* paused);
// The next action, or null after the last.
const KRmstmTapeAction* mstmTapeActionsScanNext(mstmTapeActionsScanHandle scan);
void mstmTapeActionsScanClose(mstmTapeActionsScanHandle scan);
// The status of the last scan.
uint32_t mstmTapeSystemStatusGet();
// The status work item: a scan, its status to the administrators, and
// itself queued again after "SystemStatusRestartInterval" (60) seconds.
void _mstmTapeSystemStatusThreadFunc(void* parameter);
// Ends that chain; a run in progress is waited for (the stop).
void mstmStatusWorkStop();

// What the operator did to a paused library (the connection handle must
// be its open one: 0x9009277B; not paused: 0x900927AC). Insert into an
// empty home slot (else 0x90092753); `labelNeeded` tells whether the tape
// needs a new label printed. Remove empties the slot; the current offsite
// tape's pending offsite writes go to the next offsite tape.
BOOLEAN mstmTapeInsert(int32_t handle, _msJBHandle jukebox, KRmsMediaStruct* tape, uint32_t slot,
                       BOOLEAN* labelNeeded);
BOOLEAN mstmTapeRemove(int32_t handle, _msJBHandle jukebox, _msOLMHandle olm, BOOLEAN* labelPrinted);
// A tape that went missing: its queued work fails with 0x90092757 and its
// record is marked unavailable; 0x900927B4 while it is on line.
void mstmTapeUnavailableSet(uint16_t tape);

// The progress of a disaster-recovery slot scan and dataset restore; any
// out may be null.
void mstmDRScanProgressReset();
void mstmDRScanProgressGet(uint32_t* scanned, uint32_t* total);
void mstmDRRestoreProgressGet(uint16_t* tape, uint32_t* stage);

inline constexpr uint32_t mstmErrorWrongConnection = 0x9009277B;
inline constexpr uint32_t mstmErrorNotPaused = 0x900927AC;
inline constexpr uint32_t mstmErrorSlotNotEmpty = 0x90092753;
inline constexpr uint32_t mstmErrorTapeOnline = 0x900927B4;
inline constexpr uint32_t mstmStatusTapeUnavailable = 0x90092757;

// ---- Running statuses -----------------------------------------------------------------

// One reported queue or action.
struct msTapeActionStatus {
    uint16_t TapeId;                    // 0xFFFF for a jukebox action
    const KRmsJukeBoxStruct* JukeBox;   // or none
    uint32_t Type;                      // KRmsqQueueType
    uint32_t DriveStatus;               // KRmsDriveStatus
    uint32_t Objects;
    int32_t OldestElement;              // seconds waited
    const msTapeActionRunningStatus* Status;  // while running, else none
};
typedef std::vector<msTapeActionStatus> msTapeActionStatusList;
// The global state's TapeActionsList: replaced wholesale by each refresh of
// the "Tape Activity" screen, under ScreenTextLock.
struct __msTapeActionsListStruct {
    msTapeActionStatusList List;
    // The running statuses the list's records point at: copies taken from
    // the drives when the list was made, so a reader never sees a drive's
    // status half written.
    std::deque<msTapeActionRunningStatus> Running;
};

// The list of running tape-action statuses, held for reading until
// mstmTapeRunningStatusListUnlock; 0x900927B3 when another list is given.
const msTapeActionStatusList* mstmTapeRunningStatusListLock();
void mstmTapeRunningStatusListUnlock(const msTapeActionStatusList* list);

// Media services hand their list and its lock over at their start and
// take them back (null) at their stop, which waits for every reader.
void mstmTapeRunningStatusSourceSet(std::shared_mutex* lock, __msTapeActionsListStruct* const* list);

// At the second start-up row and after the rotation or overwrite settings
// changed: UseOffsiteTapes and UseHistoryTapes from the rotations' expire
// types (2: not used), the overwrite options. Nothing during the stop;
// errors leave the settings applied last.
void mstmRotationSettingsApply();

// The disk cache above (TRUE) or back below its high water; above, the
// queues give the cache room first (msqCacheHighWaterApply). Nothing
// during the stop.
void mstmCacheHighWaterSet(BOOLEAN above);

// Called with the library and the verification's result (FALSE: a slot
// that held a tape is empty, or the library could not be had).
typedef void (*mstmJukeBoxVerifyCompFunc)(_msJBHandle jukebox, BOOLEAN result, uint32_t argumentSize,
                                          void* argument);
// On the thread "mstm check slots": lists the library's slots again and
// compares them with what they held (an emptied slot: 0x90092784), keeps a
// cleaning tape as such (or makes the last slot's unnamed tape one) and
// queues an inventory of every slot the operator changed; then the
// completion with a copy of the argument block. The connection handle
// must be the library's open one (0x9009277B).
void mstmJukeBoxVerifyStart(int32_t handle, _msJBHandle jukebox, mstmJukeBoxVerifyCompFunc completion,
                            uint32_t argumentSize, const void* argument);
// Waits until no verification thread is left (the stop).
void mstmThreadsWait();

// After loads, inventories, type changes and tape creation: counts the
// free tapes on line against "FREETAPES" (2), asks for internal
// inventories while that is too few and some tape is not inventoried,
// clears FreeMediaAlert when there are enough, and then (outside
// disaster-recovery mode) lets the media compaction check run.
void mstmFreeTapesCheck();
