// The administrator notification channel: one TCP connection per UI
// partnership, opened by the console to the server's AdminPort while it
// opens its first session, on which the server pushes batches of
// notification events. The thread that reads the connection, on either
// side, is the partnership's watchdog: when the connection goes, the
// partner is torn down.
//
// Wire, every number little-endian:
//   console -> server  once, first: the partner-record id, 16 bytes in GUID
//                      memory layout (Data1, Data2, Data3, then Data4)
//   server -> console  once, when the agreed CSCM version is above 3: the
//                      same 16 bytes echoed
//   server -> console  once, when the server has bound the connection: the
//                      partner-record id (the same value)
//   server -> console  batches: u32 length n (at most csNotifyBatchMax),
//                      then n bytes of KRtiEventHeader events
// The console sends nothing after its id. A connection whose id names no
// partnership of the receiver, or comes from another address than the
// partner's, is closed; so is one that announces a longer batch.
//
// Every set-up read waits at most RPCNonIdempotentTimeout seconds, and the
// server's sends at most as long; the console's open waits as long for its
// notification thread, then fails with 0x90200E2F.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/pi/pisc.h"
#include "base/pi/pism.h"
#include "service/cs/cssession.h"

constexpr uint32_t csNotifyBatchMax = 65536;

// The console's handler of a batch: its argument, the length and the
// events (valid only during the call).
typedef void (*csNotifyHandler)(void* argument, uint32_t length, const void* batch);

struct __csNotificationDesc {
    // The connection; set by the notification thread once it is bound, and
    // cleared (under the partner's SCMutex) before the thread closes it.
    __piscHandle socketInbound = nullptr;
    __piscHandle socketOutbound = nullptr;  // the same connection; batches are sent on it
    __pismEvent startRcvThread = nullptr;
    std::atomic<uint8_t> bIsShutdown{0};     // the thread ends quietly at its next turn
    std::atomic<uint8_t> bIsInitiator{0};    // the console's side
    std::atomic<uint8_t> bIsInitialized{0};
    csNotifyHandler notifyHandler = nullptr;  // under the partner's SCMutex
    void* notifyArg = nullptr;
    uint32_t notificationThreadID = 0;
};

__csNotificationDesc* __csNotificationDescCreate();
void __csNotificationDescDestroy(__csNotificationDesc* descriptor);

// Sends one batch to the console of a UI session (whole, under the
// partner's SCMutex). Without a connection nothing is sent. A batch above
// csNotifyBatchMax is refused with 0x90200E12; send failures are printed
// and passed on.
void csAdminNotify(KRcsHandle session, uint32_t length, const void* batch);
// Registers the console's handler of a UI session's batches; 0x90200E14 on
// an engine session.
void csAdminNotifySet(KRcsHandle session, void* argument, csNotifyHandler handler);

// The notification listener's connection routine (the server).
void __csNotificationListen(void* connection);
// The thread function of "CS Notification Thread" (the console), started
// with the connection it then owns.
void __csNotificationStart(void* connection);
void __csNotificationThread(__piscHandle socket, BOOLEAN listener);

// The console's side of the set-up, in csHandleOpen of a new UI
// partnership: connects to the partner at the admin port of the handshake
// reply, sends the partnership's id, takes the acknowledgement (CSCM above
// 3), starts "CS Notification Thread" and, at CSCM 3, waits for it.
// Throws the connection's error, or 0x90200E2F when the thread does not
// come up in time.
void __csNotificationConnect(__csServerComm* partner, const char16_t* adminPort);

// Breaks a UI partner's notification connection (its thread's receive
// fails) and clears the descriptor's sockets. With `quiet` the thread ends
// without a teardown of its own (the caller's teardown or shutdown is under
// way).
void csNotificationBreak(__csServerComm* partner, bool quiet);
