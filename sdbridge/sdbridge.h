// libsdbridge.so: the storage-device interface of platform/sms/krsms.h
// over files. Its changers, drives, magazines and tapes are described in
// the settings file DUREDER.INI of the installation root's "etc" folder;
// each tape is an image file of fixed-size blocks in the tape folder
// (INIT TapeDir, by default the root's "tapes" folder). A write-protected
// tape is an image file without write permission bits: it mounts and
// reads, and refuses label, writes and erase. Errors can be injected per
// function (ERRORCOUNT, ERRORCODES) and, with PrintErrors, are logged to
// the root's log/SDBRIDGE.LOG and printed as "DUREDER: " lines.
//
// Besides the interface the library exports two hooks for tests.
#pragma once

#include <cstdint>

extern "C" {

// Every wait of the device (the delays of UseDelays, the long erase) goes
// through this hook; null restores the real sleep.
using sdbSleepHook = void (*)(uint32_t seconds);
__attribute__((visibility("default"))) void sdbSleepHookSet(sdbSleepHook hook);

// Puts the library back into its state after loading: no reservations,
// no mounted tapes (their files are closed without saving anything), the
// settings file and the once-read flags chosen again at the next call.
__attribute__((visibility("default"))) void sdbLibraryReset();
}
