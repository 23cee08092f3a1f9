// TCP sockets: start-up, connections, sends, receives and this computer's
// own name. Listeners are in pisc_listen.cpp, the file push in
// pisc_file.cpp, the test commands in pisc_cmd.cpp.
#include "base/pi/pisc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pis.h"
#include "base/pi/pisc_internal.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"

__piscModuleStruct __piscModule{};
// Set once the lists and the mutex exist and cleared before they are destroyed; the public calls
// test it before they touch either.
std::atomic<bool> __piscStarted{false};

namespace {

auto& M = __piscModule;

// How long shutdown lets the owners of accepted connections close them
// after their sockets were shut down (10 ms steps).
constexpr int kOwnerWaitSteps = 200;

// Null becomes an empty view, so callers handle both alike. The view borrows the text and must not
// outlive it.
std::u16string_view view(const char16_t* text) {
    return text ? std::u16string_view(text, kr::u16len(text)) : std::u16string_view();
}

// Owns a getaddrinfo result so that it is released on return and on throw alike; copying is
// disabled because two owners would free the list twice.
struct AddrInfo {
    addrinfo* list = nullptr;
    AddrInfo() = default;
    AddrInfo(const AddrInfo&) = delete;
    AddrInfo& operator=(const AddrInfo&) = delete;
    ~AddrInfo() {
        if (list) freeaddrinfo(list);
    }
};

// The resolver's failure as a number for SocketError.
int resolverError(int rc, int savedErrno) { return rc == EAI_SYSTEM ? savedErrno : rc; }

// Resolves a host name to its first IPv4 address; 0 or the resolver's
// error. `canonical` receives the official name when asked for.
int resolve(const std::string& name, uint32_t* address, std::string* canonical) {
    addrinfo hints{};
    // Restricting the family to IPv4 is what permits reading the result as sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = canonical ? AI_CANONNAME : 0;
    AddrInfo result;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result.list);
    // errno has meaning only for EAI_SYSTEM and must be read before another call can change it.
    if (rc != 0) return resolverError(rc, errno);
    if (!result.list || result.list->ai_addrlen < sizeof(sockaddr_in)) return EAI_NONAME;
    *address = reinterpret_cast<const sockaddr_in*>(result.list->ai_addr)->sin_addr.s_addr;
    // Without an official name the output stays untouched, and piscInitialize then keeps the name
    // it had.
    if (canonical && result.list->ai_canonname && *result.list->ai_canonname)
        *canonical = result.list->ai_canonname;
    return 0;
}

// A text that holds a zero once converted could name something else.
bool osTextValid(const std::string& text) { return !text.empty() && text.find('\0') == std::string::npos; }

// The attached number may be an errno value or one of the resolver's own EAI codes.
[[noreturn]] void hostNameFailed(std::u16string_view name, int error) {
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(error));
    gseaAttachText(KRgseaServerName, name);
    THROW(piscErrorHostName);
}

// The address of a peer: dotted text, else a host name.
uint32_t addressGet(std::u16string_view address) {
    // Strictly below the limit, so that the text and its terminator fit the handle's address field
    // later.
    if (address.size() >= piscAddressSize) hostNameFailed(address, ENAMETOOLONG);
    std::string os = kr::toOs(address);
    if (!osTextValid(os)) hostNameFailed(address, EINVAL);
    in_addr dotted{};
    // inet_aton also takes shortened forms, such as 127.1 for 127.0.0.1. Its result is already in
    // network order, as is the one from resolve.
    if (inet_aton(os.c_str(), &dotted) != 0) return dotted.s_addr;
    uint32_t resolved = 0;
    int error = resolve(os, &resolved, nullptr);
    if (error != 0) hostNameFailed(address, error);
    return resolved;
}

// connect(2) that also sees a connection through that a signal
// interrupted (it goes on in the background then). 0 or errno.
int connectSocket(int fd, const sockaddr_in& peer) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
    if (errno != EINTR) return errno;
    // Calling connect again after an interruption would report EALREADY, so the outcome is awaited
    // by polling for writability.
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    // A socket turns writable on failure as well as on success; SO_ERROR tells which, with 0
    // meaning connected.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// Closes what a handle still holds (under the mutex).
void socketsRelease(__piscHandle handle) {
    // The exchange takes the descriptor out in one step, so a thread loading Socket afterwards
    // sees 0 rather than a number about to be closed.
    uint32_t fd = std::atomic_ref<uint32_t>(handle->Socket).exchange(0);
    if (fd) ::close(static_cast<int>(fd));
    // Holds a descriptor that piscSocketClose shut down but left open. Keeping it open until now
    // prevents its number from being given to an unrelated file while a thread may still use it.
    uint32_t& broken = _piscBrokenSocket(handle);
    if (broken) ::close(static_cast<int>(broken));
    broken = 0;
}

// Compares addresses only and never reads through the handle, so it can be asked about one whose
// record is already freed. The caller holds the mutex.
bool inConnectionList(__piscHandle handle) {
    for (void* r = gslListGetAbsolute(M.ConnectionList, 0, 0); r;
         r = gslListGetRelative(M.ConnectionList, r, gslListRecordNext))
        if (r == handle) return true;
    return false;
}

// The mutex is held just for one pass, which lets owners get in and close their handles between
// the looks of closeAll.
bool acceptedRemain() {
    pismMutexGuard guard(M.Mutex);
    for (void* r = gslListGetAbsolute(M.ConnectionList, 0, 0); r;
         r = gslListGetRelative(M.ConnectionList, r, gslListRecordNext))
        if (!static_cast<__piscHandle>(r)->LocalOrigination) return true;
    return false;
}

// Shutdown of every connection. The sockets are shut down first, which
// wakes every thread blocked on one; the owners of accepted connections
// then get a moment to close their handles themselves, so that none of
// them touches a record after it was freed here.
void closeAll() {
    {
        pismMutexGuard guard(M.Mutex);
        // A second call finds the work done and leaves the list alone.
        if (M.AllClosed) return;
        for (void* r = gslListGetAbsolute(M.ConnectionList, 0, 0); r;
             r = gslListGetRelative(M.ConnectionList, r, gslListRecordNext)) {
            // The descriptor stays in the handle: it is only shut down here, and closing it
            // remains with the owner or with the last loop.
            uint32_t fd = _piscLoad(static_cast<__piscHandle>(r)->Socket);
            if (fd) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        }
    }
    // At most 200 steps of 10 ms, about two seconds, ending early once no accepted connection is
    // left. Connections opened from this side are not waited for.
    for (int step = 0; step < kOwnerWaitSteps && acceptedRemain(); ++step) pitDelay(10);
    pismMutexGuard guard(M.Mutex);
    // Set under the same lock as the loop below, so a piscClose that arrives late returns without
    // looking for its record.
    M.AllClosed = TRUE;
    // Starts from the head each time, because the record just deleted can no longer lead to its
    // successor.
    while (void* r = gslListGetAbsolute(M.ConnectionList, 0, 0)) {
        socketsRelease(static_cast<__piscHandle>(r));
        gslListDelete(M.ConnectionList, r);
    }
}

[[noreturn]] void notStarted() {
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(EINVAL));
    THROW(piscErrorStartup);
}

// Serves for a null handle as well as missing buffers or lengths; it appears as a lost connection
// without peer names, as there may be no handle to read them from.
[[noreturn]] void badHandle() {
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(EINVAL));
    THROW(piscErrorLost);
}

// Error number and peer names are attached before the switch, so each of the three codes carries
// them. Whether EAGAIN counts as a time-out depends on a send time-out having been set on the
// handle.
[[noreturn]] void sendFailed(__piscHandle handle, int error, const char16_t* who) {
    _piscAttach(handle, error);
    switch (_piscClassify(error, handle->XmitTimeout != 0)) {
    case _piscFailure::Lost:
        piciPrintf(nullptr, u"%s: Failed with code %d (connection lost)\n", who, error);
        THROW(piscErrorLost);
    case _piscFailure::TimedOut:
        piciPrintf(nullptr, u"%s: Failed with code %d (timed out)\n", who, error);
        THROW(piscErrorTimedOut);
    default:
        piciPrintf(nullptr, u"%s: Failed with code %d (unknown)\n", who, error);
        THROW(piscErrorSend);
    }
}

// An orderly end by the peer has no errno value, so only the names are attached.
[[noreturn]] void recvClosed(__piscHandle handle) {
    piciPrintf(nullptr, u"piscRecv: Connection closed from %s/%s\n", handle->OriginalAddress,
               handle->OriginalService);
    _piscAttachNames(handle);
    THROW(piscErrorClosed);
}

// The bytes that arrived before the failure serve the log text here; piscRecv has already handed
// the count to its caller.
[[noreturn]] void recvFailed(__piscHandle handle, int error, uint32_t received) {
    _piscAttach(handle, error);
    switch (_piscClassify(error, handle->RecvTimeout != 0)) {
    case _piscFailure::Lost:
        piciPrintf(nullptr, u"piscRecv: Failed due to lost connection to %s/%s (code %d)\n", handle->OriginalAddress,
                   handle->OriginalService, error);
        THROW(piscErrorLost);
    case _piscFailure::TimedOut:
        piciPrintf(nullptr, u"piscRecv: Failed blocking timeout to %s/%s\n", handle->OriginalAddress,
                   handle->OriginalService);
        THROW(piscErrorTimedOut);
    default:
        piciPrintf(nullptr, u"piscRecv: Failed with unknown error %d to %s/%s (%d received)\n", error,
                   handle->OriginalAddress, handle->OriginalService, received);
        THROW(piscErrorRecv);
    }
}

void ownNameStore(std::u16string_view name) {
    kr::u16copy(M.HostName, piscHostNameSize, name);
    // The suffix points into M.HostName and includes the dot: "pc.lan" gives ".lan", and a name
    // without a dot gives null. Storing a name by another route would leave the two out of step.
    const char16_t* dot = std::find(M.HostName, M.HostName + kr::u16len(M.HostName), u'.');
    M.DomainSuffix = *dot ? dot : nullptr;
}

}  // namespace

// ---- helpers shared by the module's files ----

_piscFailure _piscClassify(int error, bool timeoutSet) {
    switch (error) {
    case EBADF:
    case ENOTSOCK:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
    case ESHUTDOWN:
    // The transport gave the peer up (unacknowledged data or unanswered
    // keep-alive probes), with the route's failure when it had one; a
    // call's own time-out shows as EAGAIN.
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return _piscFailure::Lost;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        // EAGAIN on a handle without a time-out has no such explanation and is reported as
        // unknown.
        return timeoutSet ? _piscFailure::TimedOut : _piscFailure::Unknown;
    case ECONNREFUSED:
        return _piscFailure::Refused;
    default:
        return _piscFailure::Unknown;
    }
}

// Returns the port in network order, from a number or a service name. Throws when neither yields a
// usable port.
uint16_t _piscPortGet(const char16_t* service) {
    std::u16string_view text = view(service);
    int error = EINVAL;
    if (!text.empty() && text.size() < piscServiceSize) {
        // pisAToL accepts its usual notations, so "0x50" means port 80. Text that yields 0, such
        // as "http", is looked up as a name, whereas a number above 65535 is refused with EINVAL.
        uint32_t number = pisAToL(service);
        if (number > 0 && number <= 0xFFFF) return htons(static_cast<uint16_t>(number));
        std::string os = kr::toOs(text);
        if (number == 0 && osTextValid(os)) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            AddrInfo result;
            int rc = getaddrinfo(nullptr, os.c_str(), &hints, &result.list);
            if (rc != 0) {
                error = resolverError(rc, errno);
            } else if (result.list && result.list->ai_addrlen >= sizeof(sockaddr_in)) {
                uint16_t port = reinterpret_cast<const sockaddr_in*>(result.list->ai_addr)->sin_port;
                // sin_port is in network order already, so it is returned without htons.
                if (port != 0) return port;
            }
        }
    }
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(error));
    THROW(piscErrorService);
}

// In a handle the value 0 means "no socket", so a real descriptor 0 has to move to a higher
// number. A negative value passes through for the caller to report.
int _piscAvoidZero(int fd) {
    if (fd != 0) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // close may change errno, and the caller needs the one from fcntl when the move failed;
    // descriptor 0 is closed in either case.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

void _piscKeepAliveSet(int fd) {
    int on = 1;
    // On failure the descriptor stays open and remains the caller's to close, as the CATCH in
    // piscConnect does.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(errno));
        THROW(piscErrorSocket);
    }
}

// Every exchange on our connections is a request and its answer: a short
// message must go at once, not wait (Nagle) for the peer's delayed
// acknowledgement of the data before it, which stalls each exchange ~40 ms.
// Writers gather their messages, so no flood of small segments follows.
void _piscNoDelaySet(int fd) {
    int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(errno));
        THROW(piscErrorSocket);
    }
}

std::u16string _piscDotted(uint32_t networkAddress) {
    in_addr a{};
    a.s_addr = networkAddress;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return kr::fromOs(text);
}

// Kept apart from _piscAttach for recvClosed, which has names but no error number to attach.
void _piscAttachNames(__piscHandle handle) {
    gseaAttachText(KRgseaSocketAddress, view(handle->OriginalAddress));
    gseaAttachText(KRgseaSocketService, view(handle->OriginalService));
}

void _piscAttach(__piscHandle handle, int error) {
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(error));
    _piscAttachNames(handle);
}

void _piscSendAll(__piscHandle handle, const void* buffer, size_t length, int flags, const char16_t* who) {
    // A null buffer is acceptable with length 0; the call then returns without looking at the
    // socket.
    if (!handle || (!buffer && length)) badHandle();
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        // Loaded anew each round, because piscSocketClose may set it to 0 from another thread; the
        // preset EBADF then counts as a lost connection.
        int fd = static_cast<int>(_piscLoad(handle->Socket));
        ssize_t sent = -1;
        int error = EBADF;
        if (fd) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where the default
            // SIGPIPE would end the process.
            sent = ::send(fd, p, std::min<size_t>(length, piscSendMost), flags | MSG_NOSIGNAL);
            error = errno;
        }
        if (sent < 0) {
            if (error == EINTR) continue;
            sendFailed(handle, error, who);
        }
        // send may take only part of the data: of 1000 bytes it might accept 600, and the next
        // round offers the remaining 400.
        p += sent;
        length -= static_cast<size_t>(sent);
    }
}

void _piscHostNameSet(const char16_t* name) { ownNameStore(view(name)); }

// ---- start-up and shutdown ----

void piscInitialize() {
    if (__piscStarted.load()) return;
    const bool localHost = piiProfileIntGet(u"OnTheRoad", u"LocalHost", 0) != 0;
    std::string name = "LocalHost";
    if (!localHost) {
        char buffer[257] = {};
        // Asking for 256 of the 257 zeroed bytes leaves a terminator in place even if the system
        // cuts a long name without adding one.
        if (::gethostname(buffer, 256) != 0) {
            gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(errno));
            THROW(piscErrorStartup);
        }
        name = buffer;
    }
    uint32_t address = 0;
    std::string official;
    // With the LocalHost setting the official name is not asked for, so the stored name stays
    // "LocalHost".
    int error = resolve(name, &address, localHost ? nullptr : &official);
    if (error != 0) hostNameFailed(kr::fromOs(name), error);
    // The official name usually brings the domain along, and ownNameStore takes the domain suffix
    // from it.
    if (!official.empty()) name = official;
    std::u16string wide = kr::fromOs(name);
    // The name checks come before the lists and the mutex are created, so a throw up to here
    // leaves none of them behind.
    if (wide.size() >= piscHostNameSize) hostNameFailed(wide, ENAMETOOLONG);

    M.ConnectionList = gslListCreate(nullptr, FALSE);
    M.ListenList = gslListCreate(nullptr, FALSE);
    M.Mutex = pismMutexOpen(nullptr, FALSE);
    ownNameStore(wide);
    M.LocalAddress = address;
    M.AllClosed = FALSE;
    M.ReceiveFolder.assign(1, u'.');
    // From here on other calls pass the started test, so the lists, the mutex and the names have
    // to be in place before it.
    __piscStarted.store(true);
    _piscCommandRegister();
}

void piscDeinitialize() {
    if (!__piscStarted.load()) return;
    // Listeners stop first, so that no new connection arrives while the existing ones are being
    // closed.
    piscListenStop(nullptr);
    piscClose(nullptr);
    // Cleared only after piscClose, which returns at once when the module is not started and would
    // leave the connections open.
    __piscStarted.store(false);
    // A caller that got past the started test before it changed finishes
    // under the mutex first.
    pismMutexWait(M.Mutex);
    pismMutexSignal(M.Mutex);
    gslListDestroy(M.ListenList);
    gslListDestroy(M.ConnectionList);
    pismMutexClose(M.Mutex);
    M.ListenList = nullptr;
    M.ConnectionList = nullptr;
    M.Mutex = nullptr;
    M.ReceiveFolder.clear();
}

// ---- connections ----

__piscHandle piscConnect(const char16_t* address, const char16_t* service) {
    std::u16string_view addressText = view(address);
    std::u16string_view serviceText = view(service);
    // Tested before the TRY, because the mutex and the list used further down exist only after
    // start-up.
    if (!__piscStarted.load()) notStarted();
    __piscHandle handle = nullptr;
    // Declared outside the TRY so that the CATCH can close it; -1 means there is nothing to close
    // yet.
    int fd = -1;
    // The names are resolved and the connection is made without the mutex, so a slow peer does not
    // hold up other threads. The mutex is taken only to add the record and fill it in, so that a
    // thread walking the list under it meets a complete one.
    TRY {
        piciPrintf(nullptr, u"Attempting connection to %s/%s\n", addressText, serviceText);
        uint16_t port = _piscPortGet(service);
        uint32_t peerAddress = addressGet(addressText);

        fd = _piscAvoidZero(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd < 0) {
            gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(errno));
            THROW(piscErrorSocket);
        }
        _piscKeepAliveSet(fd);
        _piscNoDelaySet(fd);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = port;
        peer.sin_addr.s_addr = peerAddress;
        int error = connectSocket(fd, peer);
        if (error != 0) {
            gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(error));
            // Refusal has a code of its own, which lets a caller tell a host without a listener
            // from one that cannot be reached.
            THROW(error == ECONNREFUSED ? piscErrorRefused : piscErrorConnect);
        }

        std::u16string dotted = _piscDotted(peerAddress);
        {
            pismMutexGuard guard(M.Mutex);
            handle = _piscHandleAdd();
            kr::u16copy(handle->OriginalAddress, piscAddressSize, addressText);
            kr::u16copy(handle->OriginalService, piscServiceSize, serviceText);
            kr::u16copy(handle->ResolvedAddress, piscResolvedSize, dotted);
            handle->ResolvedService = ntohs(port);
            handle->NetworkAddress = peerAddress;
            handle->Socket = static_cast<uint32_t>(fd);
            handle->bIsBlocking = TRUE;
            handle->LocalOrigination = TRUE;
        }
        piciPrintf(nullptr, u"Connection %s/%s (%s/%d) successful\n", addressText, serviceText, dotted,
                   ntohs(port));
    } CATCH {
        // Nothing throws once the handle holds the socket.
        if (fd >= 0) ::close(fd);
        gseaAttachText(KRgseaSocketAddress, addressText);
        gseaAttachText(KRgseaSocketService, serviceText);
        THROW_LAST;
    } END
    return handle;
}

void piscSend(__piscHandle handle, const void* buffer, uint32_t length) {
    // Returning means that the system has taken the bytes, not that the peer has read them.
    _piscSendAll(handle, buffer, length, 0, u"piscSend");
}

// length is the room in the buffer going in and the bytes received coming out. If 40 of 100 bytes
// have arrived, waitForAll TRUE goes on for the other 60, while FALSE returns the 40.
void piscRecv(__piscHandle handle, void* buffer, uint32_t* length, BOOLEAN waitForAll) {
    if (!handle || !length) badHandle();
    const uint32_t wanted = *length;
    if (!waitForAll) {
        int fd = static_cast<int>(_piscLoad(handle->Socket));
        int error = EBADF;
        int ready = 0;
        if (fd) {
            pollfd p{fd, POLLIN, 0};
            do ready = ::poll(&p, 1, 0);
            while (ready < 0 && errno == EINTR);
            // Only POLLNVAL is turned into an error here; a hang-up counts as ready, and the recv
            // below then reports what happened.
            error = ready < 0 ? errno : (p.revents & POLLNVAL) ? EBADF : 0;
        }
        if (error != 0) {
            _piscAttach(handle, error);
            piciPrintf(nullptr, u"piscRecv: Select failed due to lost connection to %s/%s (code %d)\n",
                       handle->OriginalAddress, handle->OriginalService, error);
            THROW(piscErrorClosed);
        }
        // No data yet is a normal result, told by length 0; a closed connection throws instead.
        if (ready == 0) {
            *length = 0;
            return;
        }
    }
    // Returning here matters: a recv of zero bytes gives 0, which the loop would take for the peer
    // closing.
    if (wanted == 0) return;
    if (!buffer) badHandle();

    uint32_t received = 0;
    for (;;) {
        int fd = static_cast<int>(_piscLoad(handle->Socket));
        ssize_t got = -1;
        int error = EBADF;
        if (fd) {
            got = ::recv(fd, static_cast<char*>(buffer) + received, wanted - received, 0);
            error = errno;
        }
        if (got < 0) {
            if (error == EINTR) continue;
            *length = received;
            recvFailed(handle, error, received);
        }
        // recv gives 0 for a non-empty request only when the peer has ended its side in order.
        if (got == 0) {
            *length = received;
            recvClosed(handle);
        }
        received += static_cast<uint32_t>(got);
        if (!waitForAll || received >= wanted) break;
    }
    *length = received;
}

// A result of 0 means that nothing is waiting at the moment; an ended or failed connection throws,
// so a caller can poll without confusing the two.
uint32_t piscRecvReady(__piscHandle handle, void* buffer, uint32_t length) {
    if (!handle) badHandle();
    if (length == 0) return 0;
    if (!buffer) badHandle();
    for (;;) {
        const int fd = static_cast<int>(_piscLoad(handle->Socket));
        if (!fd) recvFailed(handle, EBADF, 0);
        // The flag makes this one call non-blocking and leaves the socket's own mode as it was,
        // which saves the separate poll that piscRecv makes.
        const ssize_t got = ::recv(fd, buffer, length, MSG_DONTWAIT);
        if (got > 0) return static_cast<uint32_t>(got);
        if (got == 0) recvClosed(handle);
        const int error = errno;
        if (error == EINTR) continue;
        // Here EAGAIN only says that the buffer is empty, so it must not reach recvFailed, which
        // could report it as a time-out.
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        recvFailed(handle, error, 0);
    }
}

BOOLEAN piscRecvSpin(__piscHandle handle, uint32_t microseconds) {
    if (!handle) badHandle();
    const int fd = static_cast<int>(_piscLoad(handle->Socket));
    // TRUE sends the caller on to a receive, and that call reports the missing socket with its
    // proper error.
    if (!fd) return TRUE;
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    // The loop body runs before the clock is tested, so even 0 microseconds gives one look at the
    // socket.
    do {
        pollfd p{fd, POLLIN, 0};
        // A failed poll also counts as something to see, leaving the receive call to name the
        // error.
        if (::poll(&p, 1, 0) != 0) return TRUE;
        // The thread that brings the bytes may wait for this processor.
        sched_yield();
    } while (std::chrono::steady_clock::now() < end);
    return FALSE;
}

void piscClose(__piscHandle handle) {
    if (!__piscStarted.load()) return;
    if (!handle) {
        closeAll();
        return;
    }
    pismMutexGuard guard(M.Mutex);
    // A handle that is not in the list was closed before (or never was
    // one): nothing of it may be touched.
    if (M.AllClosed || !inConnectionList(handle)) return;
    // The sockets are released while the record still exists, since the descriptors are stored in
    // it; both steps happen under one lock.
    socketsRelease(handle);
    gslListDelete(M.ConnectionList, handle);
}

// Ends the connection but keeps the record, so a thread still working with the handle can read it;
// piscClose has to follow to free both.
void piscSocketClose(__piscHandle handle) {
    if (!handle || !__piscStarted.load()) return;
    pismMutexGuard guard(M.Mutex);
    if (!inConnectionList(handle)) return;
    // shutdown wakes a thread blocked on the socket (close alone does not)
    // and fails every later call; the descriptor itself is closed with
    // the handle (see _piscHandleRecord).
    uint32_t fd = _piscLoad(handle->Socket);
    // A repeated call finds 0 and does nothing, so the descriptor put aside the first time is not
    // overwritten.
    if (fd) {
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        _piscStore(handle->Socket, 0);
        _piscBrokenSocket(handle) = fd;
    }
}

// 0 leaves a time-out as it is, and a negative value is refused. If the send side fails, a receive
// time-out set just before stays in force.
void piscTimeoutSet(__piscHandle handle, int32_t recvTimeout, int32_t sendTimeout) {
    if (!handle) badHandle();
    auto set = [handle](int option, int32_t ms) {
        int fd = static_cast<int>(_piscLoad(handle->Socket));
        int error = 0;
        if (ms < 0) {
            error = EINVAL;
        } else if (!fd) {
            error = EBADF;
        } else {
            timeval tv{};
            // 1500 ms become 1 second and 500000 microseconds.
            tv.tv_sec = ms / 1000;
            tv.tv_usec = (ms % 1000) * 1000;
            if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) error = errno;
        }
        if (error != 0) {
            _piscAttach(handle, error);
            THROW(piscErrorTimeoutSet);
        }
    };
    if (recvTimeout != 0) {
        set(SO_RCVTIMEO, recvTimeout);
        // Recorded only after the option was accepted, because set throws otherwise; _piscClassify
        // depends on this value to recognize a time-out.
        handle->RecvTimeout = recvTimeout;
    }
    if (sendTimeout != 0) {
        set(SO_SNDTIMEO, sendTimeout);
        handle->XmitTimeout = sendTimeout;
    }
}

void piscPeerTimeoutSet(__piscHandle handle, int32_t milliseconds) {
    if (!handle) badHandle();
    const int fd = static_cast<int>(_piscLoad(handle->Socket));
    // A time of 0 changes nothing, but the handle must still have a socket.
    int error = milliseconds < 0 ? EINVAL : !fd ? EBADF : 0;
    if (error == 0 && milliseconds > 0) {
        // Probes start once the connection has been quiet for half the
        // time and go every second, so that an idle connection whose peer
        // is gone is known as soon as a busy one.
        const int on = 1, interval = 1;
        // For 10000 ms the first probe comes after 5 quiet seconds and 10 - 5 + 1 = 6 probes are
        // allowed, one per second. For 1000 ms both values come to 1, the lowest used.
        const int idle = std::max(1, milliseconds / 2000);
        const int count = std::max(1, milliseconds / 1000 - idle + 1);
        // Covers the busy case: the longest time, in milliseconds, that sent data may stay
        // unacknowledged.
        const unsigned int limit = static_cast<unsigned int>(milliseconds);
        // The chain stops at the first refusal, so errno belongs to that option; options set
        // before it remain in effect.
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) != 0)
            error = errno;
    }
    if (error != 0) {
        _piscAttach(handle, error);
        THROW(piscErrorTimeoutSet);
    }
}

// ---- this computer ----

void piscHostNameGet(char16_t* buffer, uint32_t size) {
    if (!buffer || size == 0) return;
    std::u16string_view name = view(M.HostName);
    // size includes the terminator, so a name of 8 units needs 9. A name that does not fit gives
    // an empty string, never a shortened name that could mean another computer.
    if (name.size() >= size) {
        buffer[0] = 0;
        return;
    }
    kr::u16copy(buffer, size, name);
}

char16_t* piscFQDNGet(const char16_t* hostName) {
    std::u16string name(view(hostName));
    // The suffix brings its own dot: "srv" with ".lan" becomes "srv.lan". A name that already has
    // a dot is taken as complete.
    if (name.find(u'.') == std::u16string::npos && M.DomainSuffix) name += view(M.DomainSuffix);
    // The result belongs to the caller and comes from pimMalloc, so pimFree releases it.
    auto* copy = static_cast<char16_t*>(pimMalloc((name.size() + 1) * sizeof(char16_t)));
    std::copy(name.begin(), name.end(), copy);
    copy[name.size()] = 0;
    return copy;
}

void piscNameNormalize(char16_t* hostName) {
    if (!hostName || !M.DomainSuffix) return;
    std::u16string_view name = view(hostName);
    // The cut is made only when the text from the first dot on equals the whole suffix: with
    // ".lan", "srv.lan" becomes "srv" but "srv.sub.lan" stays.
    size_t dot = name.find(u'.');
    if (dot != std::u16string_view::npos && kr::u16iequal(name.substr(dot), view(M.DomainSuffix)))
        hostName[dot] = 0;
}

void piscLocalAddressGet(uint32_t* address) {
    // In network order, as resolved at start-up; it is not looked up again here.
    if (address) *address = M.LocalAddress;
}

void piscRemoteAddressGet(__piscHandle handle, uint32_t* address) {
    if (!handle) badHandle();
    if (address) *address = handle->NetworkAddress;
}
