// Start-up and shutdown of the communications layer, this process's
// identity, and the bookkeeping of incoming calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <rpc/rpc.h>
// after rpc.h, which it needs
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pisc.h"
#include "base/prf/prf.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/tsclient.h"
#include "service/cs/tsdispatch.h"
#include "service/cs/tsserver.h"
#include "service/cs/tsxdr.h"

// Keeps the communications layer's shared state in one global and builds it, takes it down and
// serves small queries on it. csInit1 makes the mutexes, the thread slot, credentials, settings,
// screen and counters; if a step throws, it frees what was made and rethrows. csDeInit1 finishes
// the server, tears down the partners, waits for the receive threads and only then frees the
// state. In between, the server frames count calls in and out here, and a handshake leaves its
// caller's address in the thread slot for one later take.
__csGlobalStruct __csGlobal;

namespace {

constexpr const char16_t* kSection = u"Communications";

[[noreturn]] void memoryExhausted(size_t size) {
    gseaAttachNumber(KRgseaMemoryRequest, size);
    THROW(0x90000809);
}

// Room is made for the terminator, so a 5-character text takes 6 units, 12 bytes. The copy belongs
// to the caller and must go back through std::free, as csLoginCredentialsFree does.
char16_t* textDup(std::u16string_view text) {
    auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (out == nullptr) memoryExhausted((text.size() + 1) * sizeof(char16_t));
    kr::u16copy(out, text.size() + 1, text);
    return out;
}

// csInit2 listens on FFXPort and AdminPort from these settings, so this has to run before it.
void settingsRead() {
    csSettings& s = __csGlobal.settings;
    s.rpcIdemTimeout = static_cast<uint32_t>(piiProfileIntGet(kSection, u"RPCIdempotentTimeout", 30));
    s.rpcNonIdemTimeout = static_cast<uint32_t>(piiProfileIntGet(kSection, u"RPCNonIdempotentTimeout", 90));
    s.rpcMaxRetries = static_cast<uint32_t>(piiProfileIntGet(kSection, u"RPCMaxRetries", 3));
    s.MaxPartialFileSendSize = static_cast<uint32_t>(piiProfileIntGet(kSection, u"MaxPartialFileSendSize", 0x40000));
    piiProfileStringGet(kSection, u"FFXPort", u"20481", s.FFXPort, 16);
    piiProfileStringGet(kSection, u"AdminPort", u"20482", s.AdminPort, 16);
    piiProfileStringGet(kSection, u"MSRPCPort", u"20484", s.MSRPCPort, 16);
}

// csIncomingRPCEnter adds to InboundRPCCalls, so the counters must be fetched before the server
// takes calls.
void countersFetch() {
    __csGlobal.FOTBytesTransferred = prfGetCtr32(1001, 0);
    __csGlobal.FOTBytesReceived = prfGetCtr32(1002, 0);
    __csGlobal.OutboundRPCCalls = prfGetCtr32(1003, 0);
    __csGlobal.InboundRPCCalls = prfGetCtr32(1004, 0);
    __csGlobal.JournalOpenCount = prfGetCtr32(1102, 0);
    __csGlobal.JournalMemSize = prfGetCtr32(1103, 0);
}

// csDeInit1 step 2: every partner, as many times as the list had records,
// the first one each time.
void partnersTearDown() {
    // The count is fixed up front so that the loop ends even if a partner stays in the list: with
    // 3 records there are at most 3 passes. csDeInit1 checks afterwards that the list is empty.
    size_t count;
    {
        pismMutexGuard guard(__csGlobal.csSCMutex);
        count = __csGlobal.csSCList.size();
    }
    for (size_t i = 0; i < count; ++i) {
        __csServerComm* sc = nullptr;
        {
            pismMutexGuard guard(__csGlobal.csSCMutex);
            if (__csGlobal.csSCList.empty()) break;
            sc = __csGlobal.csSCList.front();
            // Taken while the mutex is still held, this reference keeps the record alive for the
            // steps below, which run without the mutex.
            __csSCReference(sc, u"csDeInit1");
        }
        sc->bIsDisconnected = 1;
        // An error from one partner is swallowed, so the reference is still dropped and the
        // remaining partners get their turn.
        TRY {
            __csSessionDestroyNotification(sc);
            __csThreadCleanup(sc);
        } CATCH {
        } END
        __csSCDereference(sc, u"csDeInit1");
    }
}

// Skips what was never made and nulls what it released, so a second pass does nothing.
template <class T, class F>
void released(T*& made, F release) {
    if (made) release(made);
    made = nullptr;
}

// Everything csInit1 makes, in reverse; safe on a partly made state.
void stateFree() {
    __csGlobalStruct& g = __csGlobal;
    csLoginCredentialsFree(&g.credentials);
    released(g.csPolicyMutex, pismMutexClose);
    released(g.csScreen, piciScreenDestroy);
    released(g.csSCMutex, pismMutexClose);
    g.csSlots.clear();
    released(g.csSlotListMutex, pismMutexClose);
    g.DisconnectedSCList.clear();
    g.csSCList.clear();
    released(g.inboundCreationMutex, pismMutexClose);
    released(g.outboundCreationMutex, pismMutexClose);
    // The flag, not the slot's value, tells whether a slot was allocated.
    if (g.threadRemoteAddrAllocated) pitThreadDataFree(g.threadRemoteAddr);
    g.threadRemoteAddrAllocated = false;
}

}  // namespace

void csLogText(uint32_t, std::u16string text) {
    // The cut comes before the newline, so a text of 600 units is written as 514 plus the newline.
    if (text.size() > 514) text.resize(514);
    text += u'\n';
    _piciWrite(__csGlobal.csScreen, text);
}

BOOLEAN csShutdownGet() { return __csGlobal.bIsShutdown.load() ? TRUE : FALSE; }
const csSettings& csSettingsGet() { return __csGlobal.settings; }

void csHostNameGet(char16_t* buffer) { piscHostNameGet(buffer, 128); }

uint32_t csLocalAddressGet() {
    uint32_t address = 0;
    piscLocalAddressGet(&address);
    return address;
}

// The user name comes from the effective user id and the domain name from the host name up to its
// first dot, so "alpha.example" gives "alpha". The caller owns both texts.
void csLoginCredentialsGet(__csLoginCredentials* credentials) {
    // Both are nulled before anything can throw, because the catch block frees them: if the second
    // copy fails, the first is released and the other is still null.
    credentials->loginUserName = nullptr;
    credentials->loginDomainName = nullptr;
    TRY {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) {
            gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(errno));
            THROW(csErrorTokenInfo);
        }
        if (char* dot = std::strchr(host, '.')) *dot = 0;
        std::vector<char> buffer(1024);
        passwd entry{};
        passwd* found = nullptr;
        int error;
        while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (error != 0 || found == nullptr) {
            // getpwuid_r returns 0 with a null result when the user has no entry, so ENOENT is
            // reported in that case.
            gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error != 0 ? error : ENOENT));
            THROW(csErrorAccountLookup);
        }
        credentials->loginUserName = textDup(kr::u16(found->pw_name));
        credentials->loginDomainName = textDup(kr::u16(host));
    } CATCH {
        csLoginCredentialsFree(credentials);
        THROW_LAST;
    } END
}

void csLoginCredentialsFree(__csLoginCredentials* credentials) {
    std::free(credentials->loginUserName);
    std::free(credentials->loginDomainName);
    // Nulling makes a repeated call harmless, which happens when csLoginCredentialsGet fails and
    // csInit1 then runs stateFree.
    credentials->loginUserName = nullptr;
    credentials->loginDomainName = nullptr;
}

// The frame counts a call in before it tests for shutdown, and csDeInit2 sets the flag before it
// waits for zero, so a call that got past the test is waited for.
void csIncomingRPCEnter() {
    ++__csGlobal.incomingRPCCnt;
    csCounterAdd(__csGlobal.InboundRPCCalls, 1);
}

void csIncomingRPCExit() {
    // A negative count means an exit without its enter.
    if (--__csGlobal.incomingRPCCnt < 0) pitBreakpoint(pitBreakpointStackTrace);
}

void csRPCCatchBlock(uint32_t code) {
    gseaFilteredErrorStringPrint(u"csRPCCatchBlock: Caught error", code, nullptr, nullptr);
}

void ts_remote_addr_set(SVCXPRT* transport) {
    const netbuf* caller = svc_getrpccaller(transport);
    uint32_t address = 0;
    // The length is checked before the buffer is read as an IPv4 address; a missing, short or
    // non-IPv4 caller is stored as 0.
    if (caller != nullptr && caller->len >= sizeof(sockaddr_in)) {
        const auto* in = static_cast<const sockaddr_in*>(caller->buf);
        if (in->sin_family == AF_INET) address = in->sin_addr.s_addr;
    }
    // The new value is allocated before the old one is freed, so running out of memory leaves the
    // slot's content intact.
    auto* value = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    if (value == nullptr) memoryExhausted(sizeof(uint32_t));
    *value = address;
    std::free(pitThreadDataGet(__csGlobal.threadRemoteAddr));
    pitThreadDataSet(__csGlobal.threadRemoteAddr, value);
    // The address stays in network byte order throughout, which is what inet_ntoa expects.
    in_addr a{address};
    csLog(1, u"Remote Socket Address: %S.", inet_ntoa(a));
}

// Empties the slot as it reads, so a second take returns 0. csServerFrameHandshake relies on this
// to drop an address that the handshake left behind.
uint32_t csRemoteAddrTake() {
    auto* value = static_cast<uint32_t*>(pitThreadDataGet(__csGlobal.threadRemoteAddr));
    const uint32_t address = value != nullptr ? *value : 0;
    std::free(value);
    pitThreadDataSet(__csGlobal.threadRemoteAddr, nullptr);
    return address;
}

void csInit1() {
    __csGlobalStruct& g = __csGlobal;
    TRY {
        csHostNameGet(g.localHostName);
        ts_rpc_init();
        g.outboundCreationMutex = pismMutexOpen(nullptr, FALSE);
        g.inboundCreationMutex = pismMutexOpen(nullptr, FALSE);
        g.threadRemoteAddr = pitThreadDataAlloc();
        g.threadRemoteAddrAllocated = true;
        g.csSCMutex = pismMutexOpen(nullptr, FALSE);
        g.csSlotListMutex = pismMutexOpen(nullptr, FALSE);
        csLoginCredentialsGet(&g.credentials);
        g.csPolicyMutex = pismMutexOpen(nullptr, FALSE);
        settingsRead();
        g.sysInfoPageSize = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
        g.csScreen = piciScreenCreate(u"Communications Service");
        countersFetch();
        csLog(1, u"cs Initializing...");
        csCommandsRegister();
        csLog(1, u"csInit1: Complete...");
    } CATCH {
        stateFree();
        gseaErrorStringPrint(u"csInit1: Communications Service failed to initialize", CATCH_CODE, nullptr, nullptr);
        THROW_LAST;
    } END
}

void csDeInit1() {
    TRY {
        if (__csGlobal.serverFinish) __csGlobal.serverFinish(5000);
        partnersTearDown();
        if (__csGlobal.nFFXThreads > 0) {
            // The threads are waited for without a time limit, since stateFree closes the shared
            // mutexes next.
            csLog(1, u"Waiting for %d FFX receive threads to exit...", __csGlobal.nFFXThreads.load());
            while (__csGlobal.nFFXThreads > 0) pitDelay(1);
        }
        {
            pismMutexGuard guard(__csGlobal.csSCMutex);
            if (!__csGlobal.csSCList.empty()) pitBreakpoint(pitBreakpointStackTrace);
        }
        stateFree();
    } CATCH {
        gseaErrorStringPrint(u"csDeInit1: Communications Service failed to deinitialize cleanly", CATCH_CODE, nullptr,
                             nullptr);
        THROW_LAST;
    } END
}
