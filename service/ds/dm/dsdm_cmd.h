// The record database's console commands (group "ds").
#pragma once

#include "service/ds/dm/dsdm.h"

// The commands' declarations name these types without "enum" or "struct",
// which the console's type dictionary accepts only for typedef names.
typedef dsdmKeyTypes dsdmKeyTypes;
typedef dsdmPackageType dsdmPackageType;
typedef _dsdmDetachInfo _dsdmDetachInfo;

// Registers the commands of the group. The dataset manager's start-up calls
// it once its own state, its flush thread and its debug list are ready; the
// command processor keeps them until the service ends, so a later start-up
// (after a restore) must not register them again.
void dsdmCommandRegister();
