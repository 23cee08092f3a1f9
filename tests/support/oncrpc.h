// Test support: raw ONC RPC over TCP and UDP, built byte by byte (record
// marking, AUTH_NONE), so that tests speak to a server exactly as an
// outside client does and can send what no library would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/freeport.h"

namespace krtest {

// Big-endian units, as XDR writes them.
struct XdrBytes {
    // Every method appends here and returns the object, so calls can be chained. Padding in
    // opaque() and text() is worked out from the size of this whole buffer, so it fits the item
    // just written as long as the buffer stood at a multiple of four before it.
    std::vector<uint8_t> b;
    XdrBytes& u32(uint32_t v) {
        // The top byte goes first: 0x01020304 is stored as 01 02 03 04.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    XdrBytes& units(uint32_t n, uint32_t v = 0) {
        for (uint32_t i = 0; i < n; ++i) u32(v);
        return *this;
    }
    XdrBytes& raw(const std::vector<uint8_t>& bytes) {
        // No length and no padding are added, so a caller can leave the buffer off a four-byte
        // boundary on purpose.
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Variable-length opaque: the length, the bytes, zeros up to a unit.
    XdrBytes& opaque(const std::vector<uint8_t>& bytes) {
        // Five bytes become 4 of length, 5 of data and 3 zeros, 12 in all; the length counts the
        // data without its padding.
        u32(static_cast<uint32_t>(bytes.size()));
        raw(bytes);
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    XdrBytes& text(const std::u16string& t) {
        // The count is in 16-bit units, not bytes: three characters of one unit each give a count
        // of 3, six bytes and two zeros.
        u32(static_cast<uint32_t>(t.size()));
        for (char16_t c : t) {
            b.push_back(static_cast<uint8_t>(c >> 8));
            b.push_back(static_cast<uint8_t>(c));
        }
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
};

inline uint32_t xdrU32At(const std::vector<uint8_t>& b, size_t offset) {
    // A read past the end yields the same value as a unit that really holds 0xFFFFFFFF, so callers
    // that must tell them apart check the size first.
    if (offset + 4 > b.size()) return 0xFFFFFFFF;
    return uint32_t{b[offset]} << 24 | uint32_t{b[offset + 1]} << 16 | uint32_t{b[offset + 2]} << 8 | b[offset + 3];
}

// A call message: xid, CALL, RPC version 2, program, version, procedure,
// AUTH_NONE credentials and verifier, then the arguments.
inline std::vector<uint8_t> oncCallMessage(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                                           const std::vector<uint8_t>& args = {}) {
    XdrBytes m;
    // Ten units come before the arguments, which therefore start at byte 40.
    m.u32(xid).u32(0).u32(2).u32(program).u32(version).u32(procedure).u32(0).u32(0).u32(0).u32(0).raw(args);
    return m.b;
}

struct OncReply {
    uint32_t xid = 0;
    // All ones here and in acceptStat means that no status was read; a denied reply leaves
    // acceptStat so.
    uint32_t replyStat = 0xFFFFFFFF;   // 0 accepted, 1 denied
    uint32_t acceptStat = 0xFFFFFFFF;  // 0 SUCCESS, 1 PROG_UNAVAIL, 2 PROG_MISMATCH, 3 PROC_UNAVAIL, 4 GARBAGE_ARGS, 5 SYSTEM_ERR
    std::vector<uint8_t> results;
};

inline std::optional<OncReply> oncReplyParse(const std::vector<uint8_t>& m) {
    // 24 bytes is an accepted reply with an empty verifier and no results: xid, message type,
    // reply status, verifier flavour, verifier length, accept status. Type 1 marks a reply.
    if (m.size() < 24 || xdrU32At(m, 4) != 1) return std::nullopt;
    OncReply r;
    r.xid = xdrU32At(m, 0);
    r.replyStat = xdrU32At(m, 8);
    // A denied reply has no verifier or accept status at the offsets used below.
    if (r.replyStat != 0) return r;
    const uint32_t verfLength = xdrU32At(m, 16);
    // The verifier body starts at byte 20 and is padded to a unit: a length of 5 occupies 8 bytes
    // and puts the accept status at 28, a length of 0 puts it at 20.
    const size_t at = 20 + ((verfLength + 3) & ~3u);
    r.acceptStat = xdrU32At(m, at);
    if (at + 4 <= m.size()) r.results.assign(m.begin() + static_cast<ptrdiff_t>(at + 4), m.end());
    return r;
}

inline int oncConnect(uint16_t port, const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

// A TCP port for the test's own listener, handed to nobody else.
inline uint16_t loopbackFreePort() { return heldFreePort(); }

inline bool oncSendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the peer into a false result instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One record in one fragment.
inline bool oncSendRecord(int fd, const std::vector<uint8_t>& message) {
    // The top bit marks the last fragment and the other 31 hold the length, so a 40-byte message
    // gets 0x80000028.
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(message.size()));
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &mark, 4);
    out.insert(out.end(), message.begin(), message.end());
    return oncSendAll(fd, out.data(), out.size());
}

// Reads exactly n bytes; false on close, error or when `timeoutMs` passes.
inline bool oncRecvExact(int fd, uint8_t* out, size_t n, int timeoutMs) {
    // One deadline covers all n bytes, so a peer that trickles data cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Stopping here also keeps a negative timeout from poll, which would wait without end.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One record, whatever its fragments.
inline std::optional<std::vector<uint8_t>> oncRecvRecord(int fd, int timeoutMs = 10000) {
    std::vector<uint8_t> record;
    for (;;) {
        uint8_t mark[4];
        // The timeout starts anew for each mark and each fragment body, so a record in several
        // fragments may take longer than timeoutMs in all.
        if (!oncRecvExact(fd, mark, 4, timeoutMs)) return std::nullopt;
        const uint32_t m = uint32_t{mark[0]} << 24 | uint32_t{mark[1]} << 16 | uint32_t{mark[2]} << 8 | mark[3];
        const size_t length = m & 0x7FFFFFFFu;
        const size_t at = record.size();
        record.resize(at + length);
        // An empty fragment is accepted and adds nothing; the loop goes on unless its mark has the
        // last-fragment bit.
        if (length > 0 && !oncRecvExact(fd, record.data() + at, length, timeoutMs)) return std::nullopt;
        if (m & 0x80000000u) return record;
    }
}

inline std::optional<OncReply> oncCallTcp(int fd, uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                                          const std::vector<uint8_t>& args = {}, int timeoutMs = 10000) {
    // The connection stays open, so several calls can share it. The reply's xid is returned
    // without being compared with the one sent; that check is the caller's.
    if (!oncSendRecord(fd, oncCallMessage(xid, program, version, procedure, args))) return std::nullopt;
    auto record = oncRecvRecord(fd, timeoutMs);
    if (!record) return std::nullopt;
    return oncReplyParse(*record);
}

inline std::optional<OncReply> oncCallUdp(uint16_t port, uint32_t xid, uint32_t program, uint32_t version,
                                          uint32_t procedure, const std::vector<uint8_t>& args = {},
                                          const char* address = "127.0.0.1", int timeoutMs = 5000) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // A datagram carries the bare message, without the record mark that TCP needs.
    const auto message = oncCallMessage(xid, program, version, procedure, args);
    std::optional<OncReply> reply;
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) {
        pollfd p{fd, POLLIN, 0};
        // The call is sent once, so a lost datagram shows as an empty result after timeoutMs.
        if (::poll(&p, 1, timeoutMs) > 0) {
            // Larger than any UDP payload over IPv4, so a reply is not cut short.
            std::vector<uint8_t> in(65536);
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n > 0) {
                in.resize(static_cast<size_t>(n));
                reply = oncReplyParse(in);
            }
        }
    }
    ::close(fd);
    return reply;
}

// True when the peer closes the connection within `timeoutMs`.
inline bool oncClosedByPeer(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t byte;
    // Zero is an orderly close and a negative result an error such as a reset. Unread data gives
    // false and loses one byte, so read outstanding replies first.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace krtest
