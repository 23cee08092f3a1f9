// The process entry's state for the host tests: immain.cpp and imrun.cpp
// hold it in the program, next to main().
#include "service/im/im.h"
#include "service/im/imrun.h"
#include "service/im/imhost_test_entry.h"

#include <atomic>

namespace {
bool stopSet = false;
std::atomic<uint32_t> runMode{0};
}

void imStopEventSet() { stopSet = true; }
BOOLEAN imStopEventIsSet() { return stopSet ? TRUE : FALSE; }
BOOLEAN imStandaloneGet() { return TRUE; }
uint32_t imRunModeValueGet() { return runMode; }
void imTestRunModeSet(uint32_t mode) { runMode = mode; }
const char16_t* imServiceNameGet() { return u"Quillbank"; }
const char16_t* imRootKeyNameGet() { return u"Software\\Korrind Systems\\Quillbank\\2.0"; }
BOOLEAN imInitializedFlagGet() { return FALSE; }
BOOLEAN imShuttingDownFlagGet() { return FALSE; }
void imOSVersionCheck() {}
