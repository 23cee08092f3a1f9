// The ONC RPC server of the management program: the thread "CS NobleNet
// RPC Server Thread", its UDP and TCP transports registered with rpcbind,
// and the wait loop.
//
// The transports are our own (SVCXPRT records over our sockets) so that
// requests run concurrently: the loop reads TCP records without blocking
// (a record may arrive in pieces over any time) and hands each complete
// record to a worker thread, which decodes, dispatches and replies while
// the connection is out of the wait set; UDP requests are served on the
// loop thread. A record above tsRecordCap closes its connection. Requests
// go through libtirpc's authentication, its reply and error routines and
// its XDR; registration goes through libtirpc's rpcbind client.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

constexpr uint32_t tsRecordCap = 4u << 20;

struct tsServerOptions {
    bool registerWithPortmapper = true;  // tests that need no rpcbind serve unregistered
    bool loopbackOnly = false;           // bind 127.0.0.1 instead of every address
};

// Starts the server thread; returns once it serves or has stopped on a
// failure (which it logs). FALSE when it is not serving.
bool tsServerStart(const tsServerOptions& options);
// Wakes the loop and makes it stop (csDeInit2): the registration is
// removed and the transports are destroyed.
void tsServerInterrupt();
// Waits at most `ms` for the replies in flight, then ends the workers
// (csDeInit1). Connections still busy are shut down.
void tsServerFinish(uint32_t ms);
// The ports of the two transports (0 while not serving).
uint16_t tsServerTcpPort();
uint16_t tsServerUdpPort();
// Requests dispatched and not yet answered.
int32_t tsServerInFlight();

// The designed pieces of the thread.
void csRPCServerThread(void* argument);
void ts_server_main();
bool ts_svc_handles_create();
void server_run();
void ts_server_stop(int exitCode);
void server_msg(const char16_t* text);
