// Service restart requests.
//
// Until library start-up and the restart program exist, a restart request
// does nothing; the interface is the final one.
#pragma once

#include "base/krtypes.h"

void pisrRegistryLocationSet(const char16_t* keyPath, BOOLEAN notAService);
void pisrDisableRestart(BOOLEAN disable);
void pisrServiceRestart();
