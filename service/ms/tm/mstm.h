// Media services' tape manager, as the administration procedures use it:
// the running statuses of tape actions. Not built yet: seams
// (mstm_seam.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/ms/ms/ms.h"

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
