// Directory scans: a search over the entries of one folder that match a
// wildcard pattern, with the current entry's find data at hand.
#pragma once

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "base/pi/pif.h"

struct __pidNTDirHandle {
    int32_t pidHandle;           // the search (pifFindFirst)
    __pifFindData pidDirData;    // the current entry
};
typedef __pidNTDirHandle* pidDir;

// The scan positioned on the first matching entry; null (and nothing
// allocated) when nothing matches or the folder cannot be read.
pidDir pidDirectoryOpen(const char16_t* pattern);
// Moves to the next entry: the same scan, or null at the end (the scan
// stays open until pidDirectoryClose).
pidDir pidDirectoryRead(pidDir scan);
void pidDirectoryClose(pidDir scan);
pidtTime pidModifiedDateTimeGet(pidDir scan);
pidtTime pidAccessedDateTimeGet(pidDir scan);
