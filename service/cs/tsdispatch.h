// Dispatch of the management RPC program 300488 version 2: the set of
// valid procedure numbers, the table of procedures, the per-call memory of
// server procedures, and the routine that the server calls for every
// request.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "service/cs/tsxdr.h"

constexpr uint32_t TS_PROGRAM = 300488;
constexpr uint32_t TS_SERVER_VERSION = 2;
constexpr uint32_t tsProcedureFirst = 2000;
constexpr uint32_t tsProcedureLast = 2140;

uint32_t ts_prognum_get();

// One procedure: its number, its argument and result routines with the
// in-memory sizes of the two records, and its server procedure, which
// fills the result record and returns it (or null to send no reply).
struct tsProcedure {
    uint32_t number;
    tsxdrproc_t argsRoutine;
    uint32_t argsSize;
    tsxdrproc_t resRoutine;
    uint32_t resSize;
    void* (*server)(void* args, void* result, SVCXPRT* transport);
};

// Replaces the table (the program's generated table, or a test's). A valid
// number without an entry is answered PROC_UNAVAIL. Not to be called while
// requests are served.
void tsDispatchTableSet(const tsProcedure* table, uint32_t count);

// 1 when the request's procedure number is one of the program's (query 1).
int ts_proc_valid(svc_req* request, SVCXPRT* transport, int query);
// The routine registered for the program.
void ts_dispatch(svc_req* request, SVCXPRT* transport);
void ts_dispatch_call(svc_req* request, SVCXPRT* transport);

// Zeroed memory for the current call's out parameters, released after the
// reply has been sent. Only inside a server procedure; null otherwise or
// when the request's memory budget is spent.
void* tsCallMemAlloc(size_t size);
