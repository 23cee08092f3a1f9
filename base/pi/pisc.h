// TCP sockets: outgoing connections, blocking sends and receives that
// throw typed errors, listeners that run a caller's routine on a thread of
// its own for every accepted connection, this computer's own name and
// address, and a simple file push over a connection.
//
// Every connection, outgoing or accepted, is one handle record kept in the
// module's connection list, so that shutdown can close all of them. All
// sockets are blocking IPv4 TCP sockets with keep-alive, opened
// close-on-exec; sends never raise SIGPIPE. A send or receive waits
// without limit unless piscTimeoutSet gave the connection a time-out.
//
// Failures attach SocketError (errno, or the resolver's code for a name
// that cannot be resolved) and, for operations on a connection,
// SocketAddress and SocketService, then throw one of the codes below.
#pragma once

#include <signal.h>

#include <cerrno>

#include "base/krtypes.h"
#include "base/pi/pit.h"

// Error codes of the socket module.
enum : uint32_t {
    piscErrorStartup = 0x9000082E,         // host name cannot be read
    piscErrorService = 0x9000082F,         // service is not a known TCP service
    piscErrorHostName = 0x90000830,        // host name cannot be resolved to IPv4
    piscErrorSocket = 0x90000831,          // socket cannot be created or made keep-alive
    piscErrorRefused = 0x90000832,         // the peer refused the connection
    piscErrorConnect = 0x90000833,         // connection failed for another reason
    piscErrorSend = 0x90000834,            // send or file transmission failed (unknown)
    piscErrorLost = 0x90000835,            // the connection was lost
    piscErrorListen = 0x90000836,          // cannot bind or listen
    piscErrorTimeoutSet = 0x90000837,      // a time-out option cannot be set
    piscErrorRecv = 0x90000838,            // receive failed (unknown)
    piscErrorTimedOut = 0x90000839,        // the operation timed out
    piscErrorClosed = 0x9000083A,          // the peer closed, or the readiness test failed
    piscErrorFileTag = 0x9000083B,         // a received file's header or trailer is wrong
};

// Field sizes in UTF-16 units, terminator included.
constexpr uint32_t piscAddressSize = 100;
constexpr uint32_t piscResolvedSize = 30;
constexpr uint32_t piscServiceSize = 30;
constexpr uint32_t piscHostNameSize = 120;

// One connection.
struct __piscHandleStruct {
    uint32_t Socket;                               // the descriptor; 0 after piscSocketClose
    BOOLEAN bIsBlocking;                           // always TRUE
    int32_t RecvTimeout;                           // ms set by piscTimeoutSet; 0 = none
    int32_t XmitTimeout;                           // ms set by piscTimeoutSet; 0 = none
    BOOLEAN LocalOrigination;                      // TRUE: piscConnect; FALSE: accepted
    char16_t OriginalAddress[piscAddressSize];     // as the caller gave it (accepted: dotted peer)
    char16_t ResolvedAddress[piscResolvedSize];    // the peer's dotted IPv4 address
    char16_t OriginalService[piscServiceSize];     // as the caller gave it (accepted: peer's port)
    uint16_t ResolvedService;                      // the peer's port, host order
    uint32_t NetworkAddress;                       // the peer's IPv4 address, network order
};
typedef __piscHandleStruct* __piscHandle;

// The routine that a listener starts, as the thread "pisc Connection",
// for every accepted connection. Its argument is the new __piscHandle; it
// owns the connection and ends it with piscClose.
typedef __pitThreadFunc __piscConnectionRoutine;

// One running listener.
struct __piscListenStruct {
    uint32_t ListenSocket;                         // the listening descriptor; 0 once closed
    __piscConnectionRoutine ConnectionRoutine;
    char16_t Service[piscServiceSize];             // as given to piscListen
    uint8_t bStopRequested;
    uint8_t bEnded;                                // set by the listener thread as it ends
};

// The file-push format: header tag, name field, size field and trailer.
constexpr uint32_t piscFileHeaderTag = 0x66696C65;
constexpr uint32_t piscFileTrailerTag = 0x646F6E65;
constexpr uint32_t piscFileNameUnits = 260;        // 259 characters and the terminator
constexpr uint32_t piscFileHeaderSize = 4 + piscFileNameUnits * 2 + 4;  // 528

// --- Connections ---------------------------------------------------------
// The most bytes that piscSend hands to one platform send; a longer buffer
// goes in several. With no delay on our connections every platform send is
// a packet of its own, so a writer that splits its data in multiples of
// this size sends full packets only.
constexpr uint32_t piscSendMost = 60000;
// Address: dotted IPv4 address or host name (at most 99 characters).
// Service: port number or TCP service name (at most 29 characters).
__piscHandle piscConnect(const char16_t* address, const char16_t* service);
void piscSend(__piscHandle handle, const void* buffer, uint32_t length);
// `length` in: the bytes wanted; out: the bytes received. Without
// `waitForAll` a connection with nothing waiting returns at once with 0,
// otherwise one receive is made; with it, the call returns when all have
// arrived.
void piscRecv(__piscHandle handle, void* buffer, uint32_t* length, BOOLEAN waitForAll);
// Watches the connection for up to `microseconds` without giving up the
// processor; TRUE as soon as there is something to read (or the connection
// has ended, which the next receive reports). For a reply expected within
// a wake-up's time: a thread that sleeps and is woken for it costs more.
BOOLEAN piscRecvSpin(__piscHandle handle, uint32_t microseconds);
// Takes at once what has arrived of `length` bytes, without waiting: the
// bytes taken (0 when nothing waits). An ended or failed connection throws
// as piscRecv does. For bytes that are due: one receive instead of a look
// and a receive.
uint32_t piscRecvReady(__piscHandle handle, void* buffer, uint32_t length);
// Null closes every connection (library shutdown); later calls then do
// nothing.
void piscClose(__piscHandle handle);
// Breaks the connection (a blocked call on another thread fails) and
// keeps the handle for its owner's piscClose.
void piscSocketClose(__piscHandle handle);
// Milliseconds; 0 leaves a direction unchanged; negative is refused.
void piscTimeoutSet(__piscHandle handle, int32_t recvTimeout, int32_t sendTimeout);
// How long the peer may leave what was sent unacknowledged, or an idle
// connection's keep-alive probes unanswered, before the connection counts
// as lost (a blocked or later call fails with 0x90000835): a link that is
// cut is noticed within it even where nothing is being sent. Milliseconds;
// 0 keeps the system's own; negative is refused (0x90000837).
void piscPeerTimeoutSet(__piscHandle handle, int32_t milliseconds);

// --- Listeners -----------------------------------------------------------
void piscListen(const char16_t* service, __piscConnectionRoutine routine);
// Null stops every listener. Returns when the listener threads have ended;
// connections already accepted stay open.
void piscListenStop(const char16_t* service);

// --- This computer -------------------------------------------------------
// Copies the own name, or an empty text when it does not fit.
void piscHostNameGet(char16_t* buffer, uint32_t size);
// The name with the own domain suffix appended when it has no dot; a copy
// otherwise. Free with pimFree.
char16_t* piscFQDNGet(const char16_t* hostName);
// Cuts the name at its first dot when the rest is the own domain suffix.
void piscNameNormalize(char16_t* hostName);
void piscLocalAddressGet(uint32_t* address);
void piscRemoteAddressGet(__piscHandle handle, uint32_t* address);

// --- File push -----------------------------------------------------------
// Sends one file (below 2 GiB; destination name at most 259 characters).
void piscFileTransmit(__piscHandle handle, const char16_t* sourcePath, const char16_t* destinationName);
// Sends head, `byteCount` bytes of the open file from its current position
// (0: to the end of the file) and tail.
void piscNTFileTransmit(__piscHandle handle, int32_t fileHandle, uint32_t byteCount, const void* head,
                        uint32_t headLength, const void* tail, uint32_t tailLength);
// Receives one file. `name` (piscFileNameUnits units) receives the name
// that the sender gave; the file is created under that name beneath the
// receive folder, never outside it.
void piscFileReceive(__piscHandle handle, char16_t* name, int32_t* size);
// The folder beneath which piscFileReceive creates files (canonical or
// Linux form). Starts as the process's current folder.
void piscFileReceiveFolderSet(const char16_t* folder);

// --- Library start-up and shutdown ---------------------------------------
void piscInitialize();
void piscDeinitialize();

// For writes that have no MSG_NOSIGNAL (sendfile(2), a library's write(2)
// to its own socket): SIGPIPE is held back for the calling thread while
// the object lives, and one that the writes raised is taken away unseen,
// so a peer that went away fails the write instead of ending the process.
class piscSigpipeHold {
public:
    piscSigpipeHold() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~piscSigpipeHold() {
        const int saved = errno;
        if (!pendingBefore_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{};
                while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    piscSigpipeHold(const piscSigpipeHold&) = delete;
    piscSigpipeHold& operator=(const piscSigpipeHold&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
    bool pendingBefore_ = false;
};
