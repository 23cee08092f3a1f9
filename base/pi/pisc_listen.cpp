// TCP sockets: listeners. Each listener has the thread "pisc Listen",
// which accepts connections and starts the caller's routine as the thread
// "pisc Connection" for each of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pisc.h"
#include "base/pi/pisc_internal.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

auto& M = __piscModule;

constexpr uint32_t kThreadStack = 16384;
constexpr int kBacklog = 5;
// How long piscListenStop waits for a listener thread (10 ms steps).
constexpr int kStopWaitSteps = 1000;

std::u16string_view view(const char16_t* text) {
    return text ? std::u16string_view(text, kr::u16len(text)) : std::u16string_view();
}

// Failures of accept that concern one incoming connection only (Linux
// reports a peer's network errors through accept): the listener goes on.
bool acceptTransient(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// The handle of an accepted connection, or null when it could not be set
// up (the socket is then closed and the error ends here).
__piscHandle acceptedHandle(int fd, const sockaddr_in& peer) {
    __piscHandle handle = nullptr;
    const uint16_t port = ntohs(peer.sin_port);
    TRY {
        pismMutexGuard guard(M.Mutex);
        handle = _piscHandleAdd();
        handle->Socket = static_cast<uint32_t>(fd);
        handle->bIsBlocking = TRUE;
        handle->LocalOrigination = FALSE;
        handle->ResolvedService = port;
        handle->NetworkAddress = peer.sin_addr.s_addr;
        kr::u16copy(handle->OriginalService, piscServiceSize, kr::format(u"%d", port));
        kr::u16copy(handle->ResolvedAddress, piscResolvedSize, _piscDotted(peer.sin_addr.s_addr));
        kr::u16copy(handle->OriginalAddress, piscAddressSize, view(handle->ResolvedAddress));
        _piscKeepAliveSet(fd);
        _piscNoDelaySet(fd);
    } CATCH {
        if (handle) {
            pismMutexGuard guard(M.Mutex);
            gslListDelete(M.ConnectionList, handle);
            handle = nullptr;
        }
        ::close(fd);
    } END
    if (handle)
        piciPrintf(nullptr, u"Received connection from %s/%s (aka %s/%d)\n", handle->OriginalAddress,
                   handle->OriginalService, handle->ResolvedAddress, port);
    return handle;
}

void connectionStart(__piscConnectionRoutine routine, __piscHandle handle) {
    bool started = false;
    TRY {
        pitThreadBegin(routine, kThreadStack, handle, u"pisc Connection");
        started = true;
    } CATCH {
        gseaErrorStringPrint(u"pisc Listen", CATCH_CODE, nullptr, nullptr);
    } END
    // Nobody else will ever close it.
    if (!started) piscClose(handle);
}

void piscListenThread(void* argument) {
    auto* listener = static_cast<__piscListenStruct*>(argument);
    std::string started = kr::toOs(kr::format(u"Started listen thread for service %s\n", listener->Service));
    std::fwrite(started.data(), 1, started.size(), stdout);
    std::fflush(stdout);

    const int fd = static_cast<int>(_piscLoad(listener->ListenSocket));
    int error = 0;
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        error = errno;
        piciPrintf(nullptr, u"Connection received; checking it out...\n");
        if (accepted < 0) {
            if (!_piscLoad8(listener->bStopRequested) && acceptTransient(error)) continue;
            break;
        }
        accepted = _piscAvoidZero(accepted);
        if (accepted < 0) continue;
        if (__piscHandle handle = acceptedHandle(accepted, peer))
            connectionStart(listener->ConnectionRoutine, handle);
    }

    if (!_piscLoad8(listener->bStopRequested)) {
        piciPrintf(nullptr, u"Listen thread for service %s terminated, error = %d\n", listener->Service, error);
        pismMutexGuard guard(M.Mutex);
        ::close(fd);
        _piscStore(listener->ListenSocket, 0);
    } else {
        piciPrintf(nullptr, u"Listen thread for service %s shutdown\n", listener->Service);
    }
    // The last touch of the record: piscListenStop frees it once it sees this.
    _piscStore8(listener->bEnded, TRUE);
}

// The port a listener could not take, named in its error (an
// administrator looks for what holds it), and why.
[[noreturn]] void listenFail(uint16_t port, int error) {
    gseaAttachText(KRgseaSocketService, kr::format(u"%u", static_cast<uint32_t>(ntohs(port))));
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(error));
    THROW(piscErrorListen);
}

}  // namespace

void piscListen(const char16_t* service, __piscConnectionRoutine routine) {
    if (!__piscStarted.load()) {
        gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(EINVAL));
        THROW(piscErrorStartup);
    }
    uint16_t port = _piscPortGet(service);
    if (!routine) listenFail(port, EINVAL);
    int fd = _piscAvoidZero(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(errno));
        THROW(piscErrorSocket);
    }
    // A restarted service rebinds at once although connections of its
    // previous run still linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = port;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, kBacklog) != 0) {
        int error = errno;
        ::close(fd);
        listenFail(port, error);
    }

    __piscListenStruct* listener = nullptr;
    TRY {
        pismMutexGuard guard(M.Mutex);
        listener = static_cast<__piscListenStruct*>(
            gslListAdd(M.ListenList, gslPositionEnd, nullptr, sizeof(__piscListenStruct)));
        listener->ListenSocket = static_cast<uint32_t>(fd);
        listener->ConnectionRoutine = routine;
        kr::u16copy(listener->Service, piscServiceSize, view(service));
        pitThreadBegin(piscListenThread, kThreadStack, listener, u"pisc Listen");
    } CATCH {
        if (listener) {
            pismMutexGuard guard(M.Mutex);
            gslListDelete(M.ListenList, listener);
        }
        ::close(fd);
        THROW_LAST;
    } END
}

void piscListenStop(const char16_t* service) {
    if (!__piscStarted.load()) return;
    std::vector<__piscListenStruct*> stopping;
    {
        pismMutexGuard guard(M.Mutex);
        for (void* r = gslListGetAbsolute(M.ListenList, 0, 0); r;
             r = gslListGetRelative(M.ListenList, r, gslListRecordNext)) {
            auto* listener = static_cast<__piscListenStruct*>(r);
            if (service && view(service) != view(listener->Service)) continue;
            // Another caller is stopping it already.
            if (_piscLoad8(listener->bStopRequested)) continue;
            piciPrintf(nullptr, u"Shutting down service %s\n", listener->Service);
            _piscStore8(listener->bStopRequested, TRUE);
            // On Linux closing the socket does not wake a blocked accept;
            // shutting it down does. It is closed once the thread is gone.
            if (uint32_t fd = _piscLoad(listener->ListenSocket)) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            stopping.push_back(listener);
        }
    }
    for (__piscListenStruct* listener : stopping) {
        bool ended = false;
        for (int step = 0; step < kStopWaitSteps && !(ended = _piscLoad8(listener->bEnded)); ++step) pitDelay(10);
        pismMutexGuard guard(M.Mutex);
        if (!ended) {
            // The thread may still read the record: leave it allocated.
            piciPrintf(nullptr, u"Service %s did not shut down in time\n", listener->Service);
            gslListRemove(M.ListenList, listener);
            continue;
        }
        if (uint32_t fd = _piscLoad(listener->ListenSocket)) ::close(static_cast<int>(fd));
        piciPrintf(nullptr, u"Service %s down\n", listener->Service);
        gslListDelete(M.ListenList, listener);
    }
}
