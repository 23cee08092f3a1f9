// The record database's console commands (group "ds").
#pragma once

#include "service/ds/dm/dsdm.h"

// Registers the commands of the group. The dataset manager's start-up calls
// it once its own state, its flush thread and its debug list are ready; the
// command processor keeps them until the service ends, so a later start-up
// (after a restore) must not register them again.
void dsdmCommandRegister();
