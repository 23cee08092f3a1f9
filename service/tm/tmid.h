// Task identities: the 20-byte key of every replication call, shared by
// the task manager, the journals, the stores and the wire records.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

enum KRtmTaskTypeEnum : uint32_t {
    KRtmTaskTypeRS = 1,  // a replication task: one half of one job
    KRtmTaskTypeDS = 2,  // a Holdfast store task: one policy's objects on a storage server
};
typedef KRtmTaskTypeEnum KRtmTaskType;

// A replication task: the job identity; bit 0 of InstanceInfo is the job
// role of the half, bits 1 to 31 the job instance.
struct KRtmReplicationIDStruct {
    uint32_t ServerID;
    uint32_t ServerTimeStamp;
    uint32_t JobID;
    uint32_t InstanceInfo;
};

// A Holdfast store task: only PolicyID counts; the other bytes carry
// nothing and are never compared.
struct KRtmHoldfastIDStruct {
    uint32_t PolicyID;
    uint32_t Unused[3];
};

union KRtmTaskIDUnion {
    KRtmReplicationIDStruct Replication;
    KRtmHoldfastIDStruct Holdfast;
};

struct KRtmTaskIDStruct {
    uint32_t TaskType;  // KRtmTaskType
    KRtmTaskIDUnion U;
};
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
