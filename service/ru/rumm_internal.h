// Internals of the message manager shared with its tests.
#pragma once

#include <cstdint>

#include "base/pi/pici.h"
#include "service/ru/rumm.h"

// The handlers of the four message types, each called with (the task's
// identity on this server, container, object).
struct __rummMessageHandlerFuncsStruct {
    void (*ContainerUnchangedHandler)(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
    void (*ObjectUnchangedHandler)(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
    void (*ObjectDeletedHandler)(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
    void (*TransferObjectHandler)(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
};

// Tests: handlers in the place of the pipeline's (null: the pipeline's).
void rummHandlersSet(const __rummMessageHandlerFuncsStruct* handlers);
// Tests: in the place of procedure 2046 (null: the real call or, for a
// self-replicating task without a session, this process's own body).
void rummSendHookSet(void (*send)(__tmpmPolicySpecStruct* task, const __gsdaArrayHeader* queue));
// Sends the task's queue now, outside the outbound threads' passes (the
// console command, and tests).
void __rummMessageQueueFlushNow(__tmpmPolicySpecStruct* task);
// One pass of an outbound thread over every task.
void __rummOutboundPass();
// The spare queue (tests look at its count).
__gsdaArrayHandle rummSpareQueueGet();
// The message manager's screen.
__piciScreenHandle rummScreenGet();
