// The server-procedure frame.
#include "service/cs/csframe.h"

#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csprocs_items.h"

namespace {

// The reply's handle record: the one received, with the outcome in it.
void outcome(__csHandleRecord*& incoming, __csHandleRecord*& reply, uint32_t code) {
    if (incoming == nullptr) incoming = csCallNew<__csHandleRecord>();
    reply = incoming;
    reply->errorCode = code;
    if (code == 0) {
        reply->easInfo = __gseaEAInfoStruct{};
        reply->easInfo.AttachedBufferSize = GSEA_AREA_SIZE;
        reply->easInfo.AllowClear = TRUE;
    } else {
        reply->easInfo = *gseaThreadEASInfoGet();
        gseaBufferSanitize(&reply->easInfo);
    }
}

uint32_t reported(uint32_t code) {
    return code == csErrorShutdownIncoming || code == csErrorNoSession ? csErrorInvalidSession : code;
}

bool kindServes(csSessionKind kind, KRcsHandle session) {
    if (kind == csKindAny) return true;
    const bool engine = session->serverComm->bIsRumbold != 0;
    return kind == csKindEngine ? engine : !engine;
}

// The part both frames share: counted in and out, a context, refused while
// stopping, the outcome in the reply's handle record.
void frame(__csHandleRecord*& incoming, __csHandleRecord*& replyHandle, const std::function<void()>& body,
           const std::function<void()>& reset) {
    csIncomingRPCEnter();
    {
        csCallThreadContext context;
        uint32_t code = 0;
        TRY {
            if (csShutdownGet()) THROW(csErrorShutdownIncoming);
            body();
        } CATCH {
            code = CATCH_CODE;
            reset();
            if (!csShutdownGet()) csRPCCatchBlock(code);
            outcome(incoming, replyHandle, reported(code));
        } END
        if (code == 0) outcome(incoming, replyHandle, 0);
    }
    csIncomingRPCExit();
}

// The transport of the handshake this thread serves.
thread_local SVCXPRT* handshakeTransport = nullptr;

}  // namespace

csCallThreadContext::csCallThreadContext()
    : context_(pitThreadContextCreate()),
      ownInformation_(gseaThreadEASInfoGet()->AttachedBufferSize == 0 && __gseaThreadBufferCreate() != nullptr) {}

csCallThreadContext::~csCallThreadContext() {
    if (ownInformation_) __gseaThreadBufferFree();
    // The context made above is this thread's own: it is ended by naming
    // none (naming one is the library's assertion).
    if (context_) pitThreadContextDestroy(nullptr);
}

SVCXPRT* csHandshakeTransport() { return handshakeTransport; }

void csServerFrame(const char16_t* entryName, csSessionKind kind, __csHandleRecord*& incoming,
                   __csHandleRecord*& replyHandle, SVCXPRT*, const std::function<void(KRcsHandle)>& body,
                   const std::function<void()>& reset) {
    // The session's reference is dropped however the body ends.
    struct Held {
        KRcsHandle session = nullptr;
        ~Held() {
            if (session) csHandleDereference(session, nullptr);
        }
    } held;
    frame(incoming, replyHandle, [&] {
        held.session = csSessionToCSHandleReferenced(incoming, incoming ? incoming->bIsOutbound : 0, nullptr);
        // A session of the other kind is answered as an unknown one.
        if (held.session != nullptr && !kindServes(kind, held.session)) {
            csLog(2, u"%s: refused for a session of the other kind", entryName);
            csHandleDereference(held.session, nullptr);
            held.session = nullptr;
        }
        if (held.session == nullptr) THROW(csErrorNoSession);
        body(held.session);
    }, reset);
}

void csServerFrameHandshake(const char16_t*, csSessionKind, __csHandleRecord*& incoming,
                            __csHandleRecord*& replyHandle, SVCXPRT* transport, const std::function<void()>& body,
                            const std::function<void()>& reset) {
    handshakeTransport = transport;
    frame(incoming, replyHandle, [&] {
        ts_remote_addr_set(transport);
        body();
    }, reset);
    handshakeTransport = nullptr;
    // What the handshake did not take leaves with the call (the worker
    // thread may end before another handshake reaches it).
    csRemoteAddrTake();
}

void csEntryMissing(const char16_t* entryName) {
    gseaAttachText(KRgseaSymbolName, entryName);
    THROW(csErrorNotServed);
}

void* csCallMem(size_t size) {
    void* block = tsCallMemAlloc(size);
    if (block == nullptr) {
        gseaAttachNumber(KRgseaMemoryRequest, size);
        THROW(0x90000809);
    }
    return block;
}

char16_t* csCallNewText() { return static_cast<char16_t*>(csCallMem((csOutTextMax + 1) * sizeof(char16_t))); }

uint32_t csCountClamp(uint32_t* count, uint32_t maximum) {
    if (count == nullptr) return 0;
    if (*count > maximum) *count = maximum;
    return *count;
}
