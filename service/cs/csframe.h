// The frame of every server procedure of the management program (the
// generated ones in csprocs_server.cpp): the call counted in and out, a
// thread context, refusal while the layer stops, the session found and
// referenced in one step, the module entry, and a caught error put into the
// reply's handle record. The out parameters' memory comes from the call's
// memory, released after the reply.
#pragma once

#include <cstdint>
#include <functional>

#include "base/pi/pit.h"
#include "service/cs/cssession.h"
#include "service/cs/tsdispatch.h"

// Which sessions may call a procedure: the session procedures serve both
// kinds, the server-to-server procedures only engine sessions, the
// administration procedures only UI sessions.
enum csSessionKind : uint32_t { csKindAny = 0, csKindEngine = 1, csKindUI = 2 };

// Runs `body` for the session that `incoming` names; `reset` clears the result's return value and counts when the body
// fails, so that the reply is still whole. `replyHandle` becomes the
// handle record the reply carries (the one received).
void csServerFrame(const char16_t* entryName, csSessionKind kind, __csHandleRecord*& incoming,
                    __csHandleRecord*& replyHandle, SVCXPRT* transport, const std::function<void(KRcsHandle)>& body,
                    const std::function<void()>& reset);
// The frame of the handshake: no session yet, the caller's address put
// into the thread's slot first.
void csServerFrameHandshake(const char16_t* entryName, csSessionKind kind, __csHandleRecord*& incoming,
                             __csHandleRecord*& replyHandle, SVCXPRT* transport, const std::function<void()>& body,
                             const std::function<void()>& reset);

// The transport of the handshake that the calling thread serves (inside
// the handshake's entry), else null.
SVCXPRT* csHandshakeTransport();

// A thread context and error information of its own for the length of one
// call on a thread that the base library did not start (a worker of an RPC
// server).
class csCallThreadContext {
public:
    csCallThreadContext();
    ~csCallThreadContext();
    csCallThreadContext(const csCallThreadContext&) = delete;
    csCallThreadContext& operator=(const csCallThreadContext&) = delete;

private:
    __pitThreadDataArea context_;
    bool ownInformation_;
};

// A procedure without a module entry: 0x90211018 with SymbolName.
[[noreturn]] void csEntryMissing(const char16_t* entryName);
constexpr uint32_t csErrorNotServed = 0x90211018;

// Zeroed memory of the call for out parameters; memory exhaustion throws.
void* csCallMem(size_t size);
template <class T>
T* csCallNew() {
    return static_cast<T*>(csCallMem(sizeof(T)));
}
template <class T>
T* csCallNewArray(uint32_t count) {
    return static_cast<T*>(csCallMem(sizeof(T) * static_cast<size_t>(count ? count : 1)));
}
char16_t* csCallNewText();

// An entry's count, cut to the maximum it was given (the count travels
// twice and both must agree).
uint32_t csCountClamp(uint32_t* count, uint32_t maximum);
