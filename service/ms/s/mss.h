// The media database: its five datasets, the media set's working copy and
// the drive records kept across restarts. Tape records, rotation bins, the
// libraries' slot maps and new tapes come with the rest of the media
// database.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/ms/ms/ms.h"

// The working copy of the one media set (the state's MediaSetList).
struct __msMediaSetListStruct {
    KRmsMediaSetStruct Set{};
};
typedef KRmsMediaSetStruct* msMediaSetHandle;

inline constexpr uint32_t mssMediaSetFirstActive = 10000;
inline constexpr uint32_t mssMediaSetFirstOffsite = 20000;
inline constexpr uint32_t mssMediaSetFirstOther = 30000;

// Row "ms2": settings, the media set (created with every dataset at the
// first start), the drive records. Under the media-services mutex.
void mssDSSIInitialize();
// Shut-down: the media set and the drive records written back.
void mssDSSIDeinitialize();
// Creates "Media", "MediaSet", "JukeBox", "Device" and "RotBin".
void __mssDSSIDatasetsCreate();
void mssSettingsRead();
void __mssDSSIDevicesRead(_msMigrationHandle state);
void __mssDSSIDevicesWrite(_msMigrationHandle state);

// The working copy when `last` is not it, else null; 0x90092745 without
// a media set.
msMediaSetHandle mssMediaSetScan(msMediaSetHandle last);
// Writes the working copy into the "MediaSet" record.
void mssMediaSetWrite();

// The command mss\SetScan.
void mssCommandRegister();
