// Identities, frames and binding strings: the layer's byte and text forms.
#include <algorithm>
#include <cstring>

#include "platform/msrpc/krmsrpc.h"
#include "platform/msrpc/krmsrpc_internal.h"

namespace kr::msrpc {

using detail::getLe16;
using detail::getLe32;
using detail::putLe16;
using detail::putLe32;

namespace {

// Text order of the UUID's bytes -> GUID memory layout (Data1, Data2 and
// Data3 are little-endian in memory); the map is its own inverse.
constexpr std::array<uint8_t, 16> kGuidOrder{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Gives -1 for anything that is not a hex digit, so callers must test the sign before shifting the
// result.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The set leaves out ':', '[', ']', '@', '=', ',' and blanks, so an accepted address or endpoint
// cannot be mistaken for the punctuation of a binding string. The explicit ranges also keep the
// result independent of the locale.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Identities -------------------------------------------------------

bool uuidParse(std::string_view text, Uuid& out) {
    // Braces are removed only as a pair. A text with a single brace stays 37 characters long and
    // fails the next check.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return false;
    // Digits are collected here in text order first, so a failure halfway leaves `out` unchanged.
    std::array<uint8_t, 16> inText{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        // Reading text[i + 1] stays in bounds: every group between hyphens has an even number of
        // digits and the last pair starts at offset 34. The 36 characters less four hyphens give
        // exactly 16 bytes.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        inText[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    for (std::size_t i = 0; i < 16; ++i) out.bytes[kGuidOrder[i]] = inText[i];
    return true;
}

std::string uuidText(const Uuid& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        // The index counts bytes in text order, so the hyphens fall after 4, 6, 8 and 10 bytes and
        // give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        uint8_t b = uuid.bytes[kGuidOrder[i]];
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// ---- Frames -----------------------------------------------------------

std::vector<uint8_t> encodeRequest(const InterfaceId& iface, uint32_t procedure, std::span<const uint8_t> payload) {
    // A payload longer than kMaxPayload is cut, and the length field below counts the bytes kept,
    // so the frame agrees with itself. A caller that must not lose data has to check the size
    // first.
    payload = payload.first(std::min(payload.size(), kMaxPayload));
    std::vector<uint8_t> frame(kRequestHeaderSize + payload.size());
    // The UUID is already held in its wire order and is copied as it is, while the integers after
    // it are written byte by byte as little-endian.
    std::memcpy(frame.data(), iface.uuid.bytes.data(), 16);
    putLe16(&frame[16], iface.major);
    putLe16(&frame[18], iface.minor);
    putLe32(&frame[20], procedure);
    putLe32(&frame[24], static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + kRequestHeaderSize);
    return frame;
}

std::vector<uint8_t> encodeReply(uint32_t status, std::span<const uint8_t> payload) {
    payload = payload.first(std::min(payload.size(), kMaxPayload));
    std::vector<uint8_t> frame(kReplyHeaderSize + payload.size());
    putLe32(&frame[0], status);
    putLe32(&frame[4], static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + kReplyHeaderSize);
    return frame;
}

RequestHeader decodeRequestHeader(std::span<const uint8_t, kRequestHeaderSize> bytes) {
    RequestHeader h;
    std::memcpy(h.iface.uuid.bytes.data(), bytes.data(), 16);
    h.iface.major = getLe16(&bytes[16]);
    h.iface.minor = getLe16(&bytes[18]);
    h.procedure = getLe32(&bytes[20]);
    h.length = getLe32(&bytes[24]);
    return h;
}

ReplyHeader decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> bytes) {
    return {getLe32(&bytes[0]), getLe32(&bytes[4])};
}

namespace {
// A datagram that is exactly one frame whose header is `headerSize` bytes
// ending in the payload length.
bool splitFrame(std::span<const uint8_t> datagram, std::size_t headerSize, std::span<const uint8_t>& payload) {
    // This check must come first: it keeps both the length read and the subtraction below from
    // going out of range.
    if (datagram.size() < headerSize) return false;
    // Both header kinds end in the length, so it sits at offset 24 of a 28-byte request header and
    // at offset 4 of an 8-byte reply header.
    uint32_t length = getLe32(&datagram[headerSize - 4]);
    if (length > kMaxPayload || datagram.size() - headerSize != length) return false;
    // The payload is a view into the datagram, not a copy, so the caller must keep the datagram
    // alive while using it.
    payload = datagram.subspan(headerSize);
    return true;
}
}  // namespace

bool parseRequest(std::span<const uint8_t> datagram, RequestHeader& header, std::span<const uint8_t>& payload) {
    // Splitting first guarantees enough bytes for the fixed-size header view below. On failure
    // neither output is written.
    if (!splitFrame(datagram, kRequestHeaderSize, payload)) return false;
    header = decodeRequestHeader(datagram.first<kRequestHeaderSize>());
    return true;
}

bool parseReply(std::span<const uint8_t> datagram, ReplyHeader& header, std::span<const uint8_t>& payload) {
    if (!splitFrame(datagram, kReplyHeaderSize, payload)) return false;
    header = decodeReplyHeader(datagram.first<kReplyHeaderSize>());
    return true;
}

FrameReader::FrameReader(Kind kind) noexcept : kind_(kind) {}

std::size_t FrameReader::headerSize() const noexcept {
    return kind_ == Kind::Request ? kRequestHeaderSize : kReplyHeaderSize;
}

// Gives the place for the next bytes: first the rest of the header, then the rest of the payload.
// It never spans both, so a caller that reads at most this many bytes cannot take any of the
// following frame. The view must be fetched again after each call to received().
std::span<uint8_t> FrameReader::room() noexcept {
    if (state_ != State::Incomplete) return {};
    std::size_t hs = headerSize();
    if (have_ < hs) return {header_.data() + have_, hs - have_};
    return std::span<uint8_t>(payload_).subspan(have_ - hs);
}

FrameReader::State FrameReader::received(std::size_t n) {
    if (state_ != State::Incomplete) return state_;
    std::size_t hs = headerSize();
    // The count is clamped to the room on offer, so have_ can reach the end of the header or of
    // the payload but not pass it.
    n = std::min(n, room().size());
    bool inHeader = have_ < hs;
    have_ += n;
    // True only in the call that completes the header. Later calls skip this block, so payload
    // bytes already received are not wiped by a second assign.
    if (inHeader && have_ == hs) {
        uint32_t length = getLe32(&header_[hs - 4]);
        // The length is refused before any payload memory is set aside. From then on room() is
        // empty, and only reset() leaves this state.
        if (length > kMaxPayload) return state_ = State::Oversize;
        payload_.assign(length, 0);
    }
    // This also runs right after the header is decoded, so a frame with length 0 completes without
    // another call.
    if (have_ >= hs && have_ - hs == payload_.size()) state_ = State::Complete;
    return state_;
}

std::span<const uint8_t> FrameReader::header() const noexcept { return {header_.data(), headerSize()}; }

// The old header bytes stay in place until new ones overwrite them, so header() is meaningful only
// once a new header has arrived.
void FrameReader::reset() noexcept {
    state_ = State::Incomplete;
    have_ = 0;
    payload_.clear();
}

// ---- Binding strings --------------------------------------------------

std::string_view protseqName(Transport transport) {
    switch (transport) {
    case Transport::Local: return "ncalrpc";
    case Transport::Tcp: return "ncacn_ip_tcp";
    case Transport::Udp: return "ncadg_ip_udp";
    }
    return {};
}

namespace {
bool validAddress(Transport transport, std::string_view address) {
    // Only the local transport may leave the host out; TCP and UDP need one.
    if (address.empty()) return transport == Transport::Local;
    return address.size() <= 253 && std::all_of(address.begin(), address.end(), isNameChar);
}

bool validEndpoint(Transport transport, std::string_view endpoint) {
    if (endpoint.empty() || endpoint.size() > 64 || !std::all_of(endpoint.begin(), endpoint.end(), isNameChar))
        return false;
    // Both names consist of allowed characters, yet they denote directories in a file system, so
    // they are refused as local endpoints.
    if (transport == Transport::Local) return endpoint != "." && endpoint != "..";
    if (!isDigit(endpoint.front())) return true;  // a service name
    // An endpoint that starts with a digit must be a port number throughout, so "1x" fails. Five
    // digits at most keep the sum below 100000, far from overflow.
    if (endpoint.size() > 5 || !std::all_of(endpoint.begin(), endpoint.end(), isDigit)) return false;
    unsigned port = 0;
    for (char c : endpoint) port = port * 10 + static_cast<unsigned>(c - '0');
    return port >= 1 && port <= 65535;
}
}  // namespace

bool bindingParse(std::string_view text, Binding& out) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.empty() || text.back() != ']') return false;
    std::string_view protseq = text.substr(0, colon);
    Transport transport;
    // The comparison is exact, so a transport name in capitals is unknown.
    if (protseq == protseqName(Transport::Local)) transport = Transport::Local;
    else if (protseq == protseqName(Transport::Tcp)) transport = Transport::Tcp;
    else if (protseq == protseqName(Transport::Udp)) transport = Transport::Udp;
    else return false;
    std::string_view rest = text.substr(colon + 1);
    std::size_t open = rest.find('[');
    if (open == std::string_view::npos) return false;
    std::string_view address = rest.substr(0, open);
    // The 2 stands for the opening bracket and the final ']' checked above: "host[20484]" has 11
    // characters with '[' at 4, which leaves 5. The last character is known to be ']', so the
    // subtraction cannot wrap.
    std::string_view endpoint = rest.substr(open + 1, rest.size() - open - 2);
    if (!validAddress(transport, address) || !validEndpoint(transport, endpoint)) return false;
    out = Binding{transport, std::string(address), std::string(endpoint)};
    return true;
}

std::string bindingText(const Binding& binding) {
    // With the same checks as in bindingParse, any text returned here parses back to an equal
    // binding. An empty result means refusal, since no valid binding has an empty text.
    if (!validAddress(binding.transport, binding.address) || !validEndpoint(binding.transport, binding.endpoint))
        return {};
    return std::string(protseqName(binding.transport)) + ":" + binding.address + "[" + binding.endpoint + "]";
}

}  // namespace kr::msrpc
