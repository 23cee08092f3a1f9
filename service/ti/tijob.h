// What the job and status entries share with the module's tests.
#pragma once

#include <cstdint>

#include "service/cs/csrecords.h"

// The room a status listing needs per record: the largest status record.
inline constexpr uint32_t tiStatusRecordRoom = 2076;
// The room an alert listing needs per record: the largest alert record.
inline constexpr uint32_t tiAlertRecordRoom = 2360;

// The job record that stands for the server's own status log: no job
// identity, Starting, "<System Log - host>", a janitor's job type.
void __tiSystemLogJobInfoFill(KRecjcJobInfoStruct* info);
