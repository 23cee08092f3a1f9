// The media-set manager: the rotation settings of the legacy and offsite
// tape sets ("RotStngs"), each tape's expiry from the rotation bins that
// hold it, the daily rotation check and media compaction (krpmms).
// Programs and tests that do not link krpmms keep the seams
// (pmms_seam.cpp, pmmsmc_seam.cpp, pmmsmccheck_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cm/cm.h"
#include "service/cs/csrecords.h"

// Start and stop of the media-set manager (row "pm"). The start fails
// with pmmsErrorRotationSettings when "RotStngs" lacks its record or one
// of its three packages.
void pmmsInit();
void pmmsDeinit();
inline constexpr uint32_t pmmsErrorRotationSettings = 0x90342C07;
// A set of rotation settings with an expire type or a period end that does
// not exist (ours).
inline constexpr uint32_t pmmsErrorRotationSettingsRange = 0x90342C30;

// KRpmmsRotationBinType of the settings asked for.
enum : uint32_t { pmmsRotationLegacy = 1, pmmsRotationOffsite = 2 };
// KRpmmsExpirationType: kept by the daily, monthly and quarterly counts,
// expired only when media services need a tape, or not kept at all.
enum : uint32_t { KRpmmsETUseGFS = 0, KRpmmsETExpireWhenNeeded = 1, KRpmmsETRetainNone = 2 };
// A Day of a period's end date that means the month's last day.
inline constexpr uint16_t pmmsLastDayOfMonth = 0xFFFF;

// Sets the tape record's ReUseDateTime from the rotation settings.
void pmmsMediaExpirationSet(KRmsMediaStruct* media);
// Bit 0: tapes of unknown content may be overwritten; bit 1: tapes of
// other programs.
void pmmsOverwriteOptionsGet(uint32_t* options);
void pmmsRotationInfoGet(uint32_t type, KRpmmsRotationInfoStruct* info);
// Replace and save the settings (the present LastRunDay stays) and
// re-plan the tape actions when they changed.
void pmmsOverwriteOptionsSet(uint32_t options);
void pmmsRotationInfoSet(uint32_t type, const KRpmmsRotationInfoStruct* info);
// TRUE when it expired a history tape that is on line.
BOOLEAN pmmsExpireWhenNeededTapeCheck();
// Ends the daily rotation check: none starts after it, and it returns once
// a running one has finished.
void pmmsRotationStop();
// The bytes of an object just written to tape: `size` added to the media
// set's totals, `previousSize` (when not 0) taken from its bytes in use.
void pmmsMediaSetBytesUpdate(uint64_t previousSize, uint64_t size);
// Recommits a deleted object whose tape copies media compaction must fix.
void pmmsMediaCompactObjectFixup(__cmCatalogID id);
// Starts a media compaction when one is needed.
void pmmsMediaCompactCheck();
// Start and stop of media compaction, inside the manager's.
void pmmsMediaCompactInit();
void pmmsMediaCompactDeinit();

// The media compaction job type's start: the compaction thread reads the
// media set's first active tape and reports the end through the table's
// completion callback. 0x90342c06 while a compaction runs or starts.
struct ecjfJobCallbackTableStruct;
inline constexpr uint32_t pmmsErrorCompactRunning = 0x90342C06;
void pmmsMediaCompactStart(const KRecJobDescriptorStruct* job, const ecjfJobCallbackTableStruct* callbacks);
// Stops a running compaction and returns once its thread has ended; no
// compaction starts again until the next pmmsMediaCompactInit.
void pmmsMediaCompactCancel();
// The disk cache finished its verification; the server's datasets are
// recovered (or needed no recovery); the cache fell below its low water.
void pmmsMediaCompactWake();
void pmmsMediaCompactRecoveryComplete();
void pmmsMediaCompactCacheNotify();
// The disk cache's verification of a compaction slot (or a protection
// slot being compacted) in `slotStatus`: queues what still needs a tape
// copy, raises what is safe.
void pmmsMediaCompactSlotVerify(uint32_t slot, __cmCatalogID id, uint32_t slotType, uint32_t slotStatus);
