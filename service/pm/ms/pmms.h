// The protection manager's media rotation and compaction, as media
// services use them. Not built yet: seams (pmms_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cm/cm.h"
#include "service/cs/csrecords.h"

// Start and stop of the media-set manager (row "pm").
void pmmsInit();
void pmmsDeinit();

// KRpmmsRotationBinType of the settings asked for.
enum : uint32_t { pmmsRotationLegacy = 1, pmmsRotationOffsite = 2 };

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
// The bytes of an object just written to tape: `size` added to the media
// set's totals, `previousSize` (when not 0) taken from its bytes in use.
void pmmsMediaSetBytesUpdate(uint64_t previousSize, uint64_t size);
// Recommits a deleted object whose tape copies media compaction must fix.
void pmmsMediaCompactObjectFixup(__cmCatalogID id);
// Starts a media compaction when one is needed.
void pmmsMediaCompactCheck();
