// The MS RPC interface's server: "CS MS RPC Server Thread", its endpoints,
// the export to the name service, and the two procedures.
#include "service/cs/csmsrpc.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/pi/piauth.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "platform/msrpc/krmsrpc.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csframe.h"

namespace {

namespace msrpc = kr::msrpc;

// Two procedures are served over RPC: one tells a caller whether its identity was accepted, the
// other returns a status block that a registered routine fills. csRPCThreadStart puts the server
// object into the shared `rpc` record before it starts the thread, because __csRPCInit takes it
// from there. That thread opens endpoints, registers the procedures, exports the bindings and
// listens; its ways out pass through serverEnd, which empties the record and sets the event.
// __csRPCStop tells the server to stop, then waits on that event without holding the mutex. The
// routine pointer is separate from the record and atomic, so it needs no lock.
std::atomic<csDiscoverInfoRoutine> discoverInfo{nullptr};

// The running server, for __csRPCStop; the thread that serves it signals
// `ended` as it leaves.
struct RpcServer {
    std::mutex mutex;
    std::shared_ptr<msrpc::Server> server;
    __pismEvent ended = nullptr;
};
RpcServer rpc;

// The caller must have checked that at + 3 lies inside the span. Each byte is widened before its
// shift, so a top byte of 0x80 or more never reaches a sign bit.
uint32_t get32(std::span<const uint8_t> p, size_t at) {
    return uint32_t{p[at]} | uint32_t{p[at + 1]} << 8 | uint32_t{p[at + 2]} << 16 | uint32_t{p[at + 3]} << 24;
}
// Appends the low byte first: 0x0102 goes out as 02 01 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t _csAuth(const msrpc::CallContext& binding, uint8_t* out) {
    *out = 0;  // carries nothing; left as it is
    // Only a local connection has a socket whose peer can be asked for its identity, so other
    // transports are refused before the token is touched.
    if (binding.transport != msrpc::Transport::Local) {
        csLog(2, u"_csAuth: the caller's identity cannot be proven over %S", msrpc::protseqName(binding.transport));
        return csMSRPCAccessDenied;
    }
    // Stands unless one of the two token calls throws; the token itself is not kept.
    uint32_t status = csMSRPCAuthorized;
    TRY {
        __piAuthToken token{};
        piAuthTokenFromSocket(binding.socket, &token);
        piAuthToken(&token);
    } CATCH {
        gseaErrorStringPrint(u"__csAuth failed", CATCH_CODE, nullptr, __csGlobal.csScreen);
        status = csMSRPCAccessDenied;
    } END
    return status;
}

uint32_t authProcedure(const msrpc::CallContext& caller, std::span<const uint8_t> request, std::vector<uint8_t>& reply) {
    // Checked before anything is appended, so this status goes out with an empty payload. A
    // refused caller, by contrast, still gets the one byte.
    if (!request.empty()) return csMSRPCBadStubData;
    csCallThreadContext context;
    uint8_t out = 0;
    const uint32_t status = _csAuth(caller, &out);
    reply.push_back(out);
    return status;
}

uint32_t statusBlockProcedure(const msrpc::CallContext& caller, std::span<const uint8_t> request,
                              std::vector<uint8_t>& reply) {
    // The two get32 calls below rely on exactly eight bytes being there.
    if (request.size() != 8) return csMSRPCBadStubData;
    const uint32_t version = get32(request, 0);
    // One reply must hold the length word and the block.
    const size_t carried = caller.transport == msrpc::Transport::Udp
                               ? msrpc::kMaxDatagram - msrpc::kReplyHeaderSize
                               : msrpc::kMaxPayload;
    // The caller chooses this number, so it is cut before the allocation below. The 4 is the
    // length word that put32 writes ahead of the block.
    const uint32_t bufferSize = std::min<uint32_t>(get32(request, 4), static_cast<uint32_t>(carried - 4));
    csCallThreadContext context;
    std::vector<uint8_t> buffer(bufferSize);
    uint32_t length = 0;
    // Loaded once, so the pointer tested is the pointer called even if another is stored
    // meanwhile. With none registered the reply is just a zero length word.
    if (csDiscoverInfoRoutine routine = discoverInfo.load()) {
        TRY {
            routine(version, bufferSize, &length, buffer.data());
        } CATCH {
            gseaErrorStringPrint(u"KRtiDiscoverInfoGet failed", CATCH_CODE, nullptr, __csGlobal.csScreen);
            length = 0;
        } END
    }
    // The insert below reads `length` bytes from the buffer, so a routine that reports more than
    // it was given must not carry it past the end.
    length = std::min(length, bufferSize);
    put32(reply, length);
    reply.insert(reply.end(), buffer.begin(), buffer.begin() + length);
    return 0;
}

// The thread's end: the export withdrawn, the server released, the stop
// told.
void serverEnd(bool exported) {
    // Done before the mutex is taken, and before the event is set, so a stopper that was woken
    // finds the export already withdrawn.
    if (exported) msrpc::nsUnexport(msrpc::kEntryName, msrpc::kServiceInterface);
    std::lock_guard lock(rpc.mutex);
    rpc.server.reset();
    // The event is gone when __csRPCStop gave up waiting and closed it first.
    if (rpc.ended) pismEventSet(rpc.ended);
}

}  // namespace

void csDiscoverInfoGetSet(csDiscoverInfoRoutine routine) { discoverInfo.store(routine); }

void __csRPCInit(void*) {
    // This second reference keeps the server alive for the whole function, even after serverEnd
    // has reset the shared one. The mutex is held only for the copy, since __csRPCStop needs it
    // while listen() runs.
    std::shared_ptr<msrpc::Server> server;
    {
        std::lock_guard lock(rpc.mutex);
        server = rpc.server;
    }
    const std::string port = kr::toOs(__csGlobal.settings.MSRPCPort);
    struct Endpoint {
        int (*use)(msrpc::Server&, const std::string&);
        const char16_t* failure;
    };
    // The lambdas capture nothing, so they convert to plain function pointers; the local one
    // ignores the port to share the signature.
    const Endpoint endpoints[] = {
        {[](msrpc::Server& s, const std::string&) { return s.useLocal(msrpc::kLocalEndpoint); },
         u"__csRPCInit: RpcServerUseProtseqEp failed to register local endpoint 0x%x"},
        {[](msrpc::Server& s, const std::string& p) { return s.useTcp(p); },
         u"__csRPCInit: RpcServerUseProtseqEp failed to register TCP/IP endpoint 0x%x"},
        {[](msrpc::Server& s, const std::string& p) { return s.useUdp(p); },
         u"__csRPCInit: RpcServerUseProtseqEp failed to register UDP/IP endpoint 0x%x"},
    };
    // A failed endpoint is logged and the next one is still tried; only having none at all ends
    // the thread.
    for (const Endpoint& e : endpoints)
        if (const int error = e.use(*server, port)) csLog(1, e.failure, error);
    if (!server->hasEndpoints()) {
        csLog(1, u"__csRPCInit: No endpoints registered.  giving up");
        serverEnd(false);
        return;
    }
    // The position in this list is the procedure number: 0 is authProcedure, 1 is
    // statusBlockProcedure.
    if (const int error = server->registerInterface(msrpc::kServiceInterface, {authProcedure, statusBlockProcedure})) {
        csLog(1, u"__csRPCInit: RpcServerRegisterIf failed to register the interface 0x%x", error);
        serverEnd(false);
        return;
    }
    // Stays false when there are no bindings or the export fails. Serving goes on in both cases,
    // and serverEnd then has nothing to withdraw.
    bool exported = false;
    const std::vector<msrpc::Binding> bindings = server->bindings();
    if (bindings.empty()) {
        csLog(1, u"__csRPCInit: RpcInqBindings failed to get bindings %#x", EINVAL);
    } else if (const int error = msrpc::nsExport(msrpc::kEntryName, msrpc::kServiceInterface, bindings)) {
        csLog(1, u"__csRPCInit: RpcNsBindingExport failed to export bindings %#x", error);
    } else {
        exported = true;
    }
    if (const int error = server->listen()) csLog(1, u"__csRPCInit: RpcServerListen failed 0x%x", error);
    serverEnd(exported);
}

void csRPCThreadStart() {
    {
        std::lock_guard lock(rpc.mutex);
        rpc.server = std::make_shared<msrpc::Server>();
        // An event left from a run that ended without __csRPCStop is reused. It may still be set,
        // hence the clear that follows, without which the next stop would not wait.
        if (rpc.ended == nullptr) rpc.ended = pismEventOpen(nullptr, FALSE, TRUE);
        pismEventClear(rpc.ended);
    }
    TRY {
        pitThreadBegin(__csRPCInit, 0, nullptr, u"CS MS RPC Server Thread");
    } CATCH {
        std::lock_guard lock(rpc.mutex);
        rpc.server.reset();
        pismEventSet(rpc.ended);
        THROW_LAST;
    } END
}

void __csRPCStop() {
    __pismEvent ended;
    {
        // Released before the wait, because serverEnd needs the same mutex to set the event.
        std::lock_guard lock(rpc.mutex);
        if (rpc.server) rpc.server->stop();
        ended = rpc.ended;
    }
    // Never started, or already stopped.
    if (ended == nullptr) return;
    // The thread leaves (withdrawing the export) as soon as its server has
    // stopped; calls in progress are not waited for, their replies are
    // dropped.
    pismEventWaitTimeout(pismEventWaitForOne, 10000, 1, ended);
    std::lock_guard lock(rpc.mutex);
    // Cleared under the mutex, so a thread that ends after the wait has run out does not set a
    // closed event.
    rpc.ended = nullptr;
    pismEventClose(ended);
}
