// The diagnostic command ec\TestJobInject, which job control registers
// among its own commands.
#pragma once

#include "base/cp/cp.h"

uintptr_t ecjfTestJobInjectCommand(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);
