// Test controller: a shared test log for command scripts. A script
// announces the start of a test ("tc/Start"), logs messages, attached
// files and error information, and ends the test as passed or failed;
// other scripts ask whether the current test still runs or has failed.
//
// Every entry is one line appended to the test log "ISTC.LOG" in the
// service's private log folder ($KR_ROOT/log): the writing thread's name
// (18 characters), the month, day and time of day (15 characters) and the
// text, separated by blanks. The log is opened for each line and never
// through a symbolic link; it grows until "tc/Reset" deletes it.
#pragma once

// Library start-up: registers the ten "tc/" commands, then creates the
// controller lock. Shutdown closes the lock; the commands do nothing
// while the controller is down.
void tcInitialize();
void tcDeinitialize();
