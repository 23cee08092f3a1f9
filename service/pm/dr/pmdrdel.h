// The server's datasets set aside while a recovery restores a copy over
// them (state 6), and afterwards deleted (restored) or moved back (not).
#pragma once

#include "base/krtypes.h"

// Moves the files directly in the protected and unprotected dataset
// directories and the journal root, and everything under CachePath, into
// a folder beside each ("<folder>.setaside"). Refuses before anything
// moves (pifErrorAccess) a CachePath that is not absolute, is "/" or holds
// the installation root, a dataset directory or the journal root, and
// (pifErrorMkDir) when a set-aside folder is left from an earlier run. A
// move that fails moves back what was moved and rethrows. Symbolic links
// are moved as links, never followed.
void __pmdrDatasetsDelete();
// The recovery's end: with the datasets restored the set-aside folders are
// deleted, otherwise their entries are moved back and the folders removed.
void __pmdrDatasetsSetAsideEnd(BOOLEAN restored);
