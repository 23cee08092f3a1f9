// The NT store (store tag 1): its start-up and shutdown, which the store
// front's row runs, its part of a task's store memory and its operations
// table.
#pragma once

#include "base/krtypes.h"

struct __tmpmPolicySpecStruct;

// The data source, the synchronization support, then the removal of old
// staging folders; fills the store front's table for tag 1.
void ntStoreInitialize();
void ntStoreDeinitialize();

// Store slots PolicyMemInit and PolicyMemDeinit.
void ntPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine);
void ntPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine);
