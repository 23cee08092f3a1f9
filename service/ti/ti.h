// The administration module: the module entries of the administration
// procedures, the session record it hangs on each administrator session,
// the notification events other modules raise for the consoles, the
// server's role check and the status block of the MS RPC interface.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/cs/cssession.h"

struct msTapeActionStatus;
struct __tiClientStateStruct;

// Errors of the module (facility 0x021).
inline constexpr uint32_t tiErrorHandle = 0x90211001;        // not a handle of this session and kind
inline constexpr uint32_t tiErrorBufferSize = 0x90211002;    // the buffer cannot hold one record or the list
inline constexpr uint32_t tiErrorScanFlags = 0x90211003;     // a store scan of neither files nor folders
inline constexpr uint32_t tiErrorJobCount = 0x90211004;      // a job-history listing of one record
inline constexpr uint32_t tiErrorNoJobHistory = 0x90211005;  // the job is not in the job history
inline constexpr uint32_t tiErrorNoStatusLog = 0x90211006;   // the job has no status log
inline constexpr uint32_t tiErrorNotStorageServer = 0x9021100D;
inline constexpr uint32_t tiErrorDRMode = 0x9021100E;  // a storage server in the recovery start mode
inline constexpr uint32_t tiErrorNotDRMode = 0x9021100F;
// A recovery asked with a type or a way of enabling policies that is none
// of the three of each.
inline constexpr uint32_t tiErrorDRStartArgument = 0x9021102B;
// A call without the record its entry acts on (SymbolName: the entry).
inline constexpr uint32_t tiErrorNoRecord = 0x9021102C;
inline constexpr uint32_t tiErrorSmtpReserved = 0x90211017;  // mail settings with a reserved word other than 0
inline constexpr uint32_t tiErrorRetired = 0x90211018;       // SymbolName: the entry's own name
// Statuses of the server's status log, with UserName: alert delivery,
// tape rotation and the drive mappings' default prefix changed.
inline constexpr uint32_t tiStatusAlertConfig = 0x90211013;
inline constexpr uint32_t tiStatusRotationSettings = 0x90211016;
inline constexpr uint32_t tiStatusMappingPrefix = 0x90211022;

// Module rows: "ti" (both tables), "ti2", "tipostdr" (after a recovery
// restore).
void tiInit();
void tiDeinit();
void tiInit2();
void tiDeinit2();
void tiPostDRInit();

// Masks of tiServerRoleCheck: any server, a storage server, not a storage
// server in the disaster-recovery start mode, in that mode (tested only
// without 4). 8 implies 2 and 2 implies 1; the masks in use are 1, 2, 4,
// 5, 6 and 8. Throws 0x9021100D, 0x9021100E or 0x9021100F.
inline constexpr uint32_t tiRoleAny = 1;
inline constexpr uint32_t tiRoleStorageServer = 2;
inline constexpr uint32_t tiRoleNotDRMode = 4;
inline constexpr uint32_t tiRoleDRMode = 8;
void tiServerRoleCheck(uint32_t mask);
// The same decision for a given role and run mode.
void tiServerRoleCheckFor(uint32_t mask, bool storageServer, uint32_t runMode);

// ---- Notify operations (12 of them queue events, 3 do nothing) ------------------
void tiPPStateNotify(uint32_t idPP, uint32_t state, uint32_t ipAddress);
void tiPPNewNotify(const KRpsPlatformPairStruct* pair);
void tiPPGoneNotify(uint32_t idPP);
void tiJobNewNotify(const KRecjcJobInfoStruct* job);
void tiJobStateNotify(const KRecJobDescriptorStruct* job, uint32_t state);
void tiJobGoneNotify(const KRecJobDescriptorStruct* job, uint32_t state);
void tiJobStatusChangeNotify(const KRecJobDescriptorStruct* job, BOOLEAN mainStatusChanged);
void tiReportReadyNotify(BOOLEAN success);
// The two of a historic-version scan serve the session whose record the
// scan holds.
void tiHistoricScanProgressNotify(__tiClientStateStruct* session, uint32_t count);
void tiInstanceReportNotify(__tiClientStateStruct* session, int32_t instanceTime);
void tiDRScanProgressNotify(uint32_t slotsScanned, uint32_t slotsTotal);
void tiDRTapeProgressNotify(uint16_t tapeId, uint32_t stage);
void tiDRStateChangeNotify(uint32_t state);
// Event 15 to every session: the disaster-recovery restore ended.
void tiDRRestoreCompleteNotify(BOOLEAN success);
// The direct job "Import Recovery": the catalog data read back from tape.
void tiImportRecoveryJobStart();
void tiLibraryStatusNotify(const KRmsJukeBoxStruct* jukebox, uint32_t status);
void tiTapeSystemStatusNotify(uint32_t status);
void tiTapeActionsAvailableNotify();
void tiInventoryAlertNotify(uint32_t code);
void tiTapeAlertNotify(uint32_t code, uint16_t tapeId);
void tiTapeQueueAlertNotify();

// The status block of the MS RPC interface's procedure 1.
uint32_t tiDiscoverInfoGet(uint32_t version, uint32_t bufferSize, uint32_t* length, uint8_t* buffer);

// Prints a session's store-scan handles (ti\ClientScanDisplay) and returns
// their number.
uint32_t tiClientScanHandlesDisplay(__piciScreenHandle screen, __tiClientStateStruct* session);

// The console commands ti\GlobalGet, ti\JobNotify, ti\ClientDisplay and
// ti\ClientScanDisplay.
void tiCommandRegister();
