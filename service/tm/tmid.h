// Task identities: the 20-byte key of every replication call, shared by
// the task manager, the journals, the stores and the wire records.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"

// The records themselves are the management program's (csrecords.h): one
// declaration for the wire and for every module.
typedef KRtmTaskTypeEnum KRtmTaskType;
// Identities are passed by address inside the service.
typedef KRtmTaskIDStruct* KRtmTaskID;
static_assert(sizeof(KRtmTaskIDStruct) == 20);

// What happened to the replication task of a Holdfast store task, as the
// modified-object manager and the restore manager are told.
enum tmReplicationTaskEvent : uint32_t {
    tmRTaskSyncComplete = 0,
    tmRTaskTaskStarted = 1,
    tmRTaskTaskCancelled = 2,
    tmRTaskTaskStopped = 3,
    tmRTaskGroupXactionFailure = 4,
    tmRTaskTaskCompleted = 5,
};
