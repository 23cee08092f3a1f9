// The MS RPC layer: a small framed remote procedure call in the place of
// the Windows RPC run time, and a file-based name service in the place of
// the RPC name service. It knows interfaces only by identity and version
// and procedures only by number; what a procedure means is its caller's.
//
// Transports and endpoints (protocol sequences as binding strings name
// them):
//   ncalrpc       a Unix stream socket $KR_ROOT/run/<endpoint> ("krsvc")
//                 of this machine's installation root; the server reads the
//                 caller's uid, gid and pid from the socket (SO_PEERCRED).
//                 The folder run is kept traversable by every user and not
//                 writable by others, the installation root traversable,
//                 the socket connectable by every local user (0666).
//   ncacn_ip_tcp  TCP over IPv4, the endpoint a port number or service name
//   ncadg_ip_udp  UDP over IPv4, one datagram a request, one a reply
//
// Byte forms, every number little-endian:
//   request  16 bytes  interface identity in GUID memory layout: Data1
//                      (u32), Data2 (u16), Data3 (u16), then the 8 bytes
//                      of Data4 as written
//             u16      interface major version
//             u16      interface minor version
//             u32      procedure number
//             u32      payload length (at most 65536)
//             ...      payload
//   reply     u32      status (0, or a Windows error number)
//             u32      payload length (at most 65536)
//             ...      payload
// Over a stream a connection carries any number of calls, one after the
// other: a request, then its reply. A request for an identity that is not
// registered, or a version that is not (the same major version and a minor
// version no higher than the registered one), is answered with status 1717
// and no payload; a procedure number outside the interface's table with
// status 1745 and no payload. A request that announces more than 65536
// payload bytes closes its connection (stream) or is dropped (datagram,
// like every datagram that is not exactly one request); the server goes
// on. Over UDP a request or reply must fit in one datagram (65507 bytes).
//
// Limits of the server: at most ServerOptions::maxCalls (20) calls run at a
// time, the others wait in turn; a stream peer must deliver each request
// whole, and take each reply, within ServerOptions::ioTimeout, and is
// dropped after ServerOptions::idleTimeout without a call; at most
// ServerOptions::maxConnections streams are open. Every length is checked
// before anything is allocated for it.
//
// Name service: an entry such as "/.:/Quillbank" is the folder
// <ns>/Quillbank, where <ns> is the folder named by the environment
// variable KR_MSRPC_NS (so that every server of an installation can share
// one), else $KR_ROOT/run/ns. Each exporting server writes one file there
// per interface (see nsEntryText for its form), replaced atomically, mode
// 0644 (it holds no secret); unexport removes it. An import reads every
// file of the entry, skipping those that do not validate.
//
// Errors are errno values (0 = success).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr::msrpc {

// ---- Identities -------------------------------------------------------

// A UUID as its 16 bytes in GUID memory layout.
struct Uuid {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const Uuid&) const = default;
};

// "4ca1f564-df9b-11d1-8596-0060971bbecf", with or without braces, hex
// digits in any case. False (out unchanged) for anything else.
bool uuidParse(std::string_view text, Uuid& out);
// Lower case, without braces.
std::string uuidText(const Uuid& uuid);

struct InterfaceId {
    Uuid uuid;
    uint16_t major = 0;
    uint16_t minor = 0;
    bool operator==(const InterfaceId&) const = default;
};

// The service's interface {4ca1f564-df9b-11d1-8596-0060971bbecf} 1.0.
inline constexpr InterfaceId kServiceInterface{
    {{0x64, 0xf5, 0xa1, 0x4c, 0x9b, 0xdf, 0xd1, 0x11, 0x85, 0x96, 0x00, 0x60, 0x97, 0x1b, 0xbe, 0xcf}}, 1, 0};
inline constexpr std::string_view kLocalEndpoint = "krsvc";
inline constexpr std::string_view kDefaultPort = "20484";
inline constexpr std::string_view kEntryName = "/.:/Quillbank";

// ---- Byte forms -------------------------------------------------------

inline constexpr std::size_t kMaxPayload = 65536;
inline constexpr std::size_t kRequestHeaderSize = 28;
inline constexpr std::size_t kReplyHeaderSize = 8;
inline constexpr std::size_t kMaxDatagram = 65507;

inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusUnknownInterface = 1717;  // identity or version not registered
inline constexpr uint32_t kStatusBadProcedure = 1745;      // procedure number out of range
// The reply could not be carried: a handler's reply above kMaxPayload, or
// a reply that does not fit in one datagram.
inline constexpr uint32_t kStatusOutOfResources = 1721;
// The handler raised an exception (handlers should not).
inline constexpr uint32_t kStatusCallFailed = 1726;

struct RequestHeader {
    InterfaceId iface;
    uint32_t procedure = 0;
    uint32_t length = 0;
};
struct ReplyHeader {
    uint32_t status = 0;
    uint32_t length = 0;
};

// Whole frames. The payload must not be longer than kMaxPayload (the
// caller checks; a longer one is cut there).
std::vector<uint8_t> encodeRequest(const InterfaceId& iface, uint32_t procedure, std::span<const uint8_t> payload);
std::vector<uint8_t> encodeReply(uint32_t status, std::span<const uint8_t> payload);

RequestHeader decodeRequestHeader(std::span<const uint8_t, kRequestHeaderSize> bytes);
ReplyHeader decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> bytes);

// A datagram that is exactly one frame with a length no larger than
// kMaxPayload: true, and the header and the payload (a view into the
// datagram). False for anything else.
bool parseRequest(std::span<const uint8_t> datagram, RequestHeader& header, std::span<const uint8_t>& payload);
bool parseReply(std::span<const uint8_t> datagram, ReplyHeader& header, std::span<const uint8_t>& payload);

// Reads one frame from a stream, never more: room() is exactly what the
// frame still lacks, so the bytes of the next frame stay in the socket.
// The payload is allocated only once the header has been checked.
class FrameReader {
public:
    enum class Kind : uint8_t { Request, Reply };
    enum class State : uint8_t { Incomplete, Complete, Oversize };

    explicit FrameReader(Kind kind) noexcept;

    // Where the next received bytes go; empty once Complete or Oversize.
    std::span<uint8_t> room() noexcept;
    // Takes n bytes received into room() (n no larger than its size).
    State received(std::size_t n);
    State state() const noexcept { return state_; }
    // Some bytes of the current frame have arrived.
    bool started() const noexcept { return have_ > 0; }

    // Once Complete: the header (kRequestHeaderSize or kReplyHeaderSize
    // bytes) and the payload.
    std::span<const uint8_t> header() const noexcept;
    std::span<const uint8_t> payload() const noexcept { return payload_; }
    std::vector<uint8_t> takePayload() noexcept { return std::move(payload_); }

    // Ready for the next frame.
    void reset() noexcept;

private:
    std::size_t headerSize() const noexcept;

    Kind kind_;
    State state_ = State::Incomplete;
    std::array<uint8_t, kRequestHeaderSize> header_{};
    std::size_t have_ = 0;  // bytes of the frame received so far
    std::vector<uint8_t> payload_;
};

// ---- Binding strings --------------------------------------------------

enum class Transport : uint8_t { Local, Tcp, Udp };

// "ncalrpc", "ncacn_ip_tcp", "ncadg_ip_udp".
std::string_view protseqName(Transport transport);

// "<protseq>:<network address>[<endpoint>]", nothing else (no object
// identity, no options):
//   - the network address: a host name or dotted IPv4 address (letters,
//     digits, '-', '_' and '.', at most 253 characters); empty only for
//     ncalrpc (whose address a call checks to name this machine);
//   - the endpoint: for ncalrpc a name of 1 to 64 letters, digits, '.', '_'
//     and '-' (not "." or ".."); otherwise a port number 1..65535 or a
//     service name of 1 to 64 letters, digits, '.', '_' and '-' that does
//     not start with a digit.
// Protocol sequences are matched exactly (lower case).
struct Binding {
    Transport transport = Transport::Local;
    std::string address;
    std::string endpoint;
    bool operator==(const Binding&) const = default;
};
bool bindingParse(std::string_view text, Binding& out);
// The text of a binding; empty when the binding does not validate.
std::string bindingText(const Binding& binding);

// This machine's host name.
std::string hostName();

// The Unix socket of a local endpoint: $KR_ROOT/run/<endpoint>; empty for
// an endpoint name that does not validate.
std::string localEndpointPath(std::string_view endpoint);

// ---- Server -----------------------------------------------------------

// Who is calling. `socket` is the call's connection (Local and Tcp) and
// stays open until the handler returns, even when the server stops
// meanwhile; it is -1 for Udp.
struct CallContext {
    Transport transport = Transport::Local;
    int socket = -1;
    uint32_t peerAddress = 0;  // IPv4, network byte order (Tcp, Udp)
    uint16_t peerPort = 0;     // host byte order (Tcp, Udp)
    bool hasCredentials = false;  // Local: the kernel's SO_PEERCRED below
    uint32_t uid = UINT32_MAX;
    uint32_t gid = UINT32_MAX;
    int32_t pid = 0;
};

// A procedure: the request payload in, the status and the reply payload
// (at most kMaxPayload bytes) out. Runs on one of the layer's call threads;
// it must not throw (an exception is answered with kStatusCallFailed).
using Handler = std::function<uint32_t(const CallContext& caller, std::span<const uint8_t> request,
                                       std::vector<uint8_t>& reply)>;

struct ServerOptions {
    unsigned maxCalls = 20;
    unsigned maxConnections = 256;
    std::chrono::milliseconds ioTimeout{30000};
    std::chrono::milliseconds idleTimeout{300000};
};

// One server: endpoints are opened first (each reports its own failure,
// so that the caller can log it and go on with the next), interfaces are
// registered, then listen() serves until stop(). Every member may be
// called from any thread, except that the destructor must not race with
// the other members (it stops the server and waits for listen() to
// return, never for a call in progress).
class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Endpoints are opened before listen(): EALREADY once it has begun,
    // EEXIST for a second endpoint of one kind.
    //
    // The local endpoint: the socket localEndpointPath(endpoint). A stale
    // socket of an ended server is replaced; EADDRINUSE when a server
    // answers there or the path is not a socket; ENAMETOOLONG when the
    // path does not fit a socket address.
    int useLocal(std::string_view endpoint = kLocalEndpoint);
    // TCP and UDP on a port (a number, "0" for any free port, or a service
    // name) of an IPv4 address (empty: every address of this machine).
    // EADDRINUSE when the port is taken; EINVAL for a port or address that
    // cannot be resolved.
    int useTcp(std::string_view port, std::string_view address = {});
    int useUdp(std::string_view port, std::string_view address = {});
    bool hasEndpoints() const;
    // The bound port numbers (0 when that endpoint is not open).
    uint16_t tcpPort() const;
    uint16_t udpPort() const;

    // The binding strings of the open endpoints, in the order local, TCP,
    // UDP: "ncalrpc:<host>[krsvc]", "ncacn_ip_tcp:<address>[<port>]",
    // "ncadg_ip_udp:<address>[<port>]". The address is the one bound, or,
    // when bound to every address, this machine's first non-loopback IPv4
    // address (127.0.0.1 when it has none).
    std::vector<Binding> bindings() const;

    // Registers an interface's procedures, the procedure number being the
    // index in the table (an empty function counts as missing). EEXIST
    // when the identity and major version are registered already; EINVAL
    // for an empty table.
    int registerInterface(const InterfaceId& iface, std::vector<Handler> procedures);

    // Serves on the calling thread until stop(); 0 then (at once when
    // stop() came first), or the error that ended serving. EINVAL without
    // an endpoint, EALREADY when another listen() runs. On return every
    // endpoint is closed and the local socket removed; calls in progress
    // go on and their replies are dropped. A server serves once.
    int listen();
    // Makes listen() return (or return at once when it is called later);
    // does not wait. Not for signal handlers.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Client -----------------------------------------------------------

struct Reply {
    uint32_t status = 0;
    std::vector<uint8_t> payload;
};

// One call: connects, sends the request, waits for the reply (a datagram
// is sent again every second until the time-out), closes. 0 when a reply
// arrived (its status in reply.status), else: EINVAL (a binding that does
// not validate or resolve), EMSGSIZE (a payload above kMaxPayload, or a
// datagram above kMaxDatagram), EADDRNOTAVAIL (ncalrpc naming another
// machine: its address must be empty, "localhost", 127.x.y.z, this
// machine's host name or its first label, in any case), ETIMEDOUT, EPROTO
// (a malformed reply), ECONNRESET (the server closed the connection), or
// what connecting gave (ENOENT, ECONNREFUSED, EACCES...). Host names are
// resolved before the time-out starts. A datagram call may run more than
// once at the server when a reply is lost or late.
int call(const Binding& binding, const InterfaceId& iface, uint32_t procedure, std::span<const uint8_t> request,
         Reply& reply, std::chrono::milliseconds timeout);
int call(std::string_view binding, const InterfaceId& iface, uint32_t procedure, std::span<const uint8_t> request,
         Reply& reply, std::chrono::milliseconds timeout);

// ---- Name service -----------------------------------------------------

inline constexpr const char* kNsFolderVariable = "KR_MSRPC_NS";
inline constexpr std::size_t kMaxEntryBindings = 64;
inline constexpr std::size_t kMaxEntryFile = 16384;

// The name-service folder: $KR_MSRPC_NS, else $KR_ROOT/run/ns.
std::string nsFolder();

// An entry file, UTF-8 lines each ended by "\n":
//   KRNS 1
//   interface 4ca1f564-df9b-11d1-8596-0060971bbecf 1.0
//   binding ncalrpc:host[krsvc]
//   binding ncacn_ip_tcp:192.0.2.7[20484]
// 1 to kMaxEntryBindings bindings, at most kMaxEntryFile bytes, nothing
// else. nsEntryText gives "" for bindings that do not validate.
std::string nsEntryText(const InterfaceId& iface, std::span<const Binding> bindings);
bool nsEntryParse(std::string_view text, InterfaceId& iface, std::vector<Binding>& bindings);

// Entry names are "/.:/" followed by 1 to 64 letters, digits, '.', '_' or
// '-' (not "." or ".."); others are EINVAL.
// Export writes this server's file of the entry for the interface: its
// name is this machine's host name, a hash of the installation root and
// the interface identity, so a second export replaces the first.
int nsExport(std::string_view entry, const InterfaceId& iface, std::span<const Binding> bindings);
// Removes this server's file of the entry for the interface (ENOENT when
// there is none).
int nsUnexport(std::string_view entry, const InterfaceId& iface);

// An import: the bindings of every server's file of the entry whose
// interface has the same identity and major version and a minor version no
// lower than the one asked for, file by file in the order of their names.
class NsImport {
public:
    // Lists the entry's files; ENOENT when the entry does not exist, EINVAL
    // for a name that does not validate (next then gives nothing).
    int begin(std::string_view entry, const InterfaceId& iface);
    // The next binding; false when there are no more.
    bool next(Binding& out);
    void done();

private:
    std::string folder_;
    InterfaceId iface_;
    std::vector<std::string> files_;  // not read yet, in reverse order
    std::vector<Binding> pending_;    // of the file read last, in reverse order
};

}  // namespace kr::msrpc
