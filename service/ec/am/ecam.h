// Alert management, minimal form: the event-log entries of alerts that the
// host and the record database write before the full module exists.
#pragma once

#include <cstdint>

// Writes the alert associated with `code` (or the code itself when it has
// none) to the event log, with the thread's error information as its text.
void ecamErrorEventLogAlways(uint32_t code);
// Like ecamErrorEventLogAlways, but only for a code that has an alert; the
// code is attached to the thread's error information first.
void ecamErrorEventLog(uint32_t code);

void ecamInitialize();
void ecamDeinitialize();

// The number of stored alerts. Not built yet: a seam (ecam_seam.cpp)
// answering 0 unless a test set a value.
uint32_t ecamAlertCountGet();
