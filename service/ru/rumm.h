// The message manager: small results of the synchronization pipeline
// queued per task, sent to the partner in batches (procedure 2046) every
// "Max Message Time" seconds, or as soon as the pipeline goes quiet,
// received into the task's inbound queue there and handed one by one to
// the pipeline's four handlers.
#pragma once

#include <cstdint>

#include "base/gs/gsda.h"
#include "base/krtypes.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"

enum rummMessageTypeEnum : uint32_t {
    rummMessageContainerUnchanged = 0,
    rummMessageObjectUnchanged = 1,
    rummMessageObjectDeleted = 2,
    rummMessageTransferObject = 3,
};
typedef rummMessageTypeEnum rummMessageType;

// A task's message memory, part of its policy specification.
struct __rummPolicyInfo {
    __gsdaArrayHandle OutboundQueue;
    __pismMutex OutboundQueueMutex;
    __gsdaArrayHandle InboundQueue;
    __pismMutex InboundQueueMutex;
    BOOLEAN ProcessingOutboundMessages;
    BOOLEAN ProcessingInboundMessages;
};

struct __tmpmPolicySpecStruct;
struct KRcsHandleStruct;

// Row "rumm" of the module table.
void rummInitialize();
void rummDeinitialize();

void rummPolicyMemInitialize(__rummPolicyInfo* memory, BOOLEAN sourceMachine);
void rummPolicyMemDeinitialize(__rummPolicyInfo* memory);

// Queues one message to the task's partner.
void rummMessageSend(__tmpmPolicySpecStruct* task, uint32_t container, uint32_t object, rummMessageType type);
// Sends the task's queued messages now. The caller holds the outbound list
// mutex (rummOutboundListLock), which the flush releases during the call.
void rummMessageQueueFlush(__tmpmPolicySpecStruct* task);
// Starts the outbound pass now: the pipeline has no more work in hand, and
// what it queued would otherwise wait for the pass's time while the partner
// waits for it.
void rummOutboundWake();
void rummOutboundListLock();
void rummOutboundListUnlock();

// The body of procedure 2046.
void __rummMessageQueueReceive_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task,
                                 const __gsdaArrayHeader* queue);
