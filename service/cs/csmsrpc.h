// The service's MS RPC interface {4ca1f564-df9b-11d1-8596-0060971bbecf}
// 1.0 (platform/msrpc), served on "CS MS RPC Server Thread" at the local
// endpoint "krsvc" and on TCP and UDP at MSRPCPort, its bindings exported
// to the name-service entry "/.:/Quillbank".
//
// Procedures; the reply's status is the procedure's result, payloads are
// little-endian:
//   0  _csAuth       request: nothing. Reply: one byte that carries nothing
//                    (0). Status 0 when the caller is authorized, 5
//                    otherwise. Only the local endpoint can prove who
//                    calls (the socket's peer credentials); over TCP and
//                    UDP the answer is always 5.
//   1  status block  request: u32 requested version, u32 buffer size.
//                    Reply: u32 length, then the first `length` bytes of
//                    the buffer. Status 0. The buffer size is cut to what
//                    one reply of the transport carries (64 KiB less the
//                    length word; less over UDP) before anything is
//                    allocated.
// A request payload of another size is answered with status 1783 and no
// payload.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

constexpr uint32_t csMSRPCAuthorized = 0;
constexpr uint32_t csMSRPCAccessDenied = 5;
constexpr uint32_t csMSRPCBadStubData = 1783;

// The status-block routine of procedure 1, which the administration module
// registers: fills at most `bufferSize` bytes and sets `*length` (0 when
// the version is not the server's or the block does not fit); returns 0.
typedef uint32_t (*csDiscoverInfoRoutine)(uint32_t version, uint32_t bufferSize, uint32_t* length, uint8_t* buffer);
void csDiscoverInfoGetSet(csDiscoverInfoRoutine routine);

// Starts "CS MS RPC Server Thread" (csInit2 step 5), whose function
// __csRPCInit opens the endpoints, registers the interface, exports the
// bindings and serves until __csRPCStop.
void csRPCThreadStart();
void __csRPCInit(void* unused);
// Stops serving without waiting for calls in progress, and removes this
// server's bindings from the name service (csDeInit2 step 3); returns once
// the thread has ended.
void __csRPCStop();

// The client side of procedure 0, for the console's open of a UI session:
// over the local endpoint when the partner is this machine, otherwise over
// TCP at this process's MSRPCPort. TRUE when the partner authorized the
// caller; every failure is logged and gives FALSE. `out` receives the
// reply's byte.
BOOLEAN __csClientAuth(uint32_t partnerAddress, const char16_t* partnerDotted, uint8_t* out);
