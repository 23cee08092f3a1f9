/*
 * Pins the byte layout of frames and UUIDs, the incremental frame reader and the text form of
 * bindings to literal expected values. Encoded frames are compared with hand-written bytes and
 * then fed back through the decoder, the reader or the datagram parser, so both directions are
 * held to the same layout. Refusal cases also check that a failed UUID or binding parse leaves the
 * output argument as it was. The tests share constants and one feeding helper but no mutable
 * state, so they can run in any order.
 */
#include "platform/msrpc/krmsrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kr::msrpc;
using Bytes = std::vector<uint8_t>;

// The first three groups of the UUID text are stored with their bytes reversed, so 4ca1f564
// becomes 64 f5 a1 4c. The last eight bytes keep text order.
const Bytes kServiceUuidBytes{0x64, 0xf5, 0xa1, 0x4c, 0x9b, 0xdf, 0xd1, 0x11,
                              0x85, 0x96, 0x00, 0x60, 0x97, 0x1b, 0xbe, 0xcf};

TEST(MsrpcWire, UuidTextAndGuidMemoryLayout) {
    Uuid u;
    ASSERT_TRUE(uuidParse("4ca1f564-df9b-11d1-8596-0060971bbecf", u));
    EXPECT_EQ(Bytes(u.bytes.begin(), u.bytes.end()), kServiceUuidBytes);
    EXPECT_EQ(u, kServiceInterface.uuid);
    EXPECT_EQ(uuidText(u), "4ca1f564-df9b-11d1-8596-0060971bbecf");
    Uuid upper;
    ASSERT_TRUE(uuidParse("{4CA1F564-DF9B-11D1-8596-0060971BBECF}", upper));
    EXPECT_EQ(upper, u);

    // Each string breaks one rule: no hyphens, an unclosed brace, a non-hex digit, an underscore
    // where the last hyphen belongs, or one character too many. The last has a leading space but
    // is still 36 characters long, so it passes the length check and must fail on the digit.
    for (std::string_view bad : {"", "4ca1f564df9b11d185960060971bbecf", "{4ca1f564-df9b-11d1-8596-0060971bbecf",
                                 "4ca1f564-df9b-11d1-8596-0060971bbecg", "4ca1f564-df9b-11d1-8596_0060971bbecf",
                                 "4ca1f564-df9b-11d1-8596-0060971bbecf0", " 4ca1f564-df9b-11d1-8596-0060971bbec"}) {
        Uuid out;
        EXPECT_FALSE(uuidParse(bad, out)) << bad;
        // The parser fills the output only after the whole text has been accepted, so a refused
        // string must leave the default value.
        EXPECT_EQ(out, Uuid{}) << bad;
    }
}

TEST(MsrpcWire, RequestAndReplyBytes) {
    Bytes expected = kServiceUuidBytes;
    expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xaa, 0xbb});
    EXPECT_EQ(encodeRequest(kServiceInterface, 1, Bytes{0xaa, 0xbb}), expected);

    // Every byte of these version and procedure numbers differs, so a swapped byte or field would
    // show up in the comparison below.
    InterfaceId other{kServiceInterface.uuid, 0x0102, 0x0304};
    Bytes frame = encodeRequest(other, 0x0a0b0c0d, {});
    ASSERT_EQ(frame.size(), kRequestHeaderSize);
    EXPECT_EQ(Bytes(frame.begin() + 16, frame.end()),
              (Bytes{0x02, 0x01, 0x04, 0x03, 0x0d, 0x0c, 0x0b, 0x0a, 0x00, 0x00, 0x00, 0x00}));
    RequestHeader h = decodeRequestHeader(std::span<const uint8_t, kRequestHeaderSize>(frame.data(), kRequestHeaderSize));
    EXPECT_EQ(h.iface, other);
    EXPECT_EQ(h.procedure, 0x0a0b0c0du);
    EXPECT_EQ(h.length, 0u);

    // The status goes out low byte first: 0x06b5 becomes b5 06 00 00, followed by a zero length.
    EXPECT_EQ(encodeReply(kStatusUnknownInterface, {}), (Bytes{0xb5, 0x06, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encodeReply(kStatusBadProcedure, {}), (Bytes{0xd1, 0x06, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encodeReply(0x01020304, Bytes{7, 8, 9}), (Bytes{4, 3, 2, 1, 3, 0, 0, 0, 7, 8, 9}));
}

// Feeds `stream` to the reader one byte a time; gives the bytes taken.
std::size_t feedBytewise(FrameReader& reader, const Bytes& stream, std::size_t from = 0) {
    std::size_t at = from;
    while (at < stream.size() && reader.state() == FrameReader::State::Incomplete) {
        auto room = reader.room();
        // An incomplete reader must offer room, or this loop could make no progress. A frame with
        // no payload becomes Complete on its last header byte, so it never shows up here with
        // empty room.
        EXPECT_FALSE(room.empty());
        room[0] = stream[at++];
        reader.received(1);
    }
    return at - from;
}

TEST(MsrpcWire, FrameReaderTakesOneFrameAndNoMore) {
    Bytes first = encodeRequest(kServiceInterface, 1, Bytes{1, 2, 3});
    Bytes second = encodeRequest(kServiceInterface, 0, {});
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    FrameReader reader(FrameReader::Kind::Request);
    EXPECT_FALSE(reader.started());
    // The stream holds 31 + 28 = 59 bytes, and the reader must stop after 31 and leave the second
    // frame untouched.
    EXPECT_EQ(feedBytewise(reader, stream), first.size());
    ASSERT_EQ(reader.state(), FrameReader::State::Complete);
    EXPECT_TRUE(reader.room().empty());
    EXPECT_EQ(Bytes(reader.header().begin(), reader.header().end()), Bytes(first.begin(), first.begin() + 28));
    EXPECT_EQ(reader.takePayload(), (Bytes{1, 2, 3}));

    // The feeding loop runs only while the state is Incomplete, so the reader has to be reset
    // before it can take the second frame.
    reader.reset();
    EXPECT_EQ(feedBytewise(reader, stream, first.size()), second.size());
    EXPECT_EQ(reader.state(), FrameReader::State::Complete);
    EXPECT_TRUE(reader.payload().empty());

    FrameReader replies(FrameReader::Kind::Reply);
    Bytes reply = encodeReply(5, Bytes{9});
    EXPECT_EQ(feedBytewise(replies, reply), reply.size());
    EXPECT_EQ(replies.header().size(), kReplyHeaderSize);
    EXPECT_EQ(replies.payload().size(), 1u);
}

TEST(MsrpcWire, FrameReaderRefusesOversizeBeforeAllocating) {
    struct Case {
        uint32_t length;
        FrameReader::State state;
        // Expected size of room() once the header is in: the announced payload length, or zero
        // when the length is refused.
        std::size_t room;
    } cases[] = {
        {65536, FrameReader::State::Incomplete, 65536},
        {65537, FrameReader::State::Oversize, 0},
        {0x7fffffff, FrameReader::State::Oversize, 0},
        {0xffffffff, FrameReader::State::Oversize, 0},
    };
    for (const auto& c : cases) {
        Bytes header = encodeRequest(kServiceInterface, 0, {});
        // Only the length field at offsets 24 to 27 is overwritten, low byte first. No payload is
        // needed, because the verdict must come from the header alone.
        for (int i = 0; i < 4; ++i) header[24 + i] = static_cast<uint8_t>(c.length >> (8 * i));
        FrameReader reader(FrameReader::Kind::Request);
        auto room = reader.room();
        ASSERT_EQ(room.size(), kRequestHeaderSize);
        std::copy(header.begin(), header.end(), room.begin());
        EXPECT_EQ(reader.received(header.size()), c.state) << c.length;
        EXPECT_EQ(reader.room().size(), c.room) << c.length;
    }
}

TEST(MsrpcWire, ADatagramMustBeExactlyOneFrame) {
    Bytes good = encodeRequest(kServiceInterface, 1, Bytes(10, 7));
    Bytes shortOne(good.begin(), good.end() - 1);
    Bytes longOne = good;
    longOne.push_back(0);
    Bytes headerOnly(good.begin(), good.begin() + 20);
    Bytes oversize = encodeRequest(kServiceInterface, 1, {});
    // Setting bytes 24 and 26 gives 0x00010001, which is 65537 and one above the limit. The
    // datagram is then grown to match that length exactly, so only the limit can be the reason for
    // refusing it.
    oversize[24] = 1;  // announces 0x10001 bytes
    oversize[26] = 1;
    oversize.resize(kRequestHeaderSize + 0x10001);
    struct Case {
        const Bytes& datagram;
        bool ok;
    } cases[] = {{good, true}, {shortOne, false}, {longOne, false}, {headerOnly, false}, {oversize, false}};
    for (const auto& c : cases) {
        RequestHeader h;
        std::span<const uint8_t> payload;
        EXPECT_EQ(parseRequest(c.datagram, h, payload), c.ok) << c.datagram.size();
        if (c.ok) {
            EXPECT_EQ(h.procedure, 1u);
            EXPECT_EQ(payload.size(), 10u);
        }
    }
    ReplyHeader r;
    std::span<const uint8_t> payload;
    // An empty reply is the smallest valid one: eight header bytes and nothing else. One extra
    // byte must then make it invalid.
    Bytes reply = encodeReply(1745, {});
    EXPECT_TRUE(parseReply(reply, r, payload));
    EXPECT_EQ(r.status, 1745u);
    reply.push_back(0);
    EXPECT_FALSE(parseReply(reply, r, payload));
}

TEST(MsrpcBinding, ParsesTheThreeTransports) {
    struct Case {
        std::string_view text;
        Transport transport;
        std::string_view address, endpoint;
    } cases[] = {
        {"ncalrpc:myhost[krsvc]", Transport::Local, "myhost", "krsvc"},
        {"ncalrpc:[krsvc]", Transport::Local, "", "krsvc"},
        {"ncacn_ip_tcp:192.0.2.7[20484]", Transport::Tcp, "192.0.2.7", "20484"},
        {"ncacn_ip_tcp:server-1.example.org[65535]", Transport::Tcp, "server-1.example.org", "65535"},
        {"ncadg_ip_udp:192.0.2.7[20484]", Transport::Udp, "192.0.2.7", "20484"},
        {"ncadg_ip_udp:host[kr-rpc]", Transport::Udp, "host", "kr-rpc"},
    };
    for (const auto& c : cases) {
        Binding b;
        ASSERT_TRUE(bindingParse(c.text, b)) << c.text;
        EXPECT_EQ(b.transport, c.transport) << c.text;
        EXPECT_EQ(b.address, c.address) << c.text;
        EXPECT_EQ(b.endpoint, c.endpoint) << c.text;
        // Formatting must give back the input text exactly, including the empty address of a local
        // binding.
        EXPECT_EQ(bindingText(b), c.text);
    }
}

TEST(MsrpcBinding, RefusesWhatItDoesNotKnow) {
    // The cases cover missing parts, bytes after the closing bracket, characters outside the
    // allowed set, ports out of range, options inside the brackets and an endpoint over the length
    // limit. Transport names are case-sensitive, and a UUID prefix before '@' becomes part of the
    // transport name, so it matches none.
    for (std::string_view bad : {
             "", "ncalrpc", "ncalrpc:", "ncalrpc:host", "ncalrpc:host[]", "ncalrpc:host[..]", "ncalrpc:host[a/b]",
             "ncalrpc:host[krsvc]x", "ncalrpc:host[krsvc", "ncalrpc:ho st[krsvc]", "NCALRPC:host[krsvc]",
             "ncacn_ip_tcp:[20484]", "ncacn_ip_tcp:host[0]", "ncacn_ip_tcp:host[65536]", "ncacn_ip_tcp:host[020484]",
             "ncacn_ip_tcp:host[20484,Security=x]", "ncacn_ip_tcp:host[endpoint=20484]", "ncacn_ip_tcp:a:b[1]",
             "ncacn_ip_tcp:host[[1]]", "ncadg_ip_udp:host[1x]", "ncacn_np:host[\\pipe\\x]",
             "4ca1f564-df9b-11d1-8596-0060971bbecf@ncacn_ip_tcp:host[20484]",
             "ncalrpc:host[aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]"}) {
        // The binding starts with recognisable values so that a partial write by a failed parse
        // would be noticed.
        Binding b{Transport::Udp, "keep", "this"};
        EXPECT_FALSE(bindingParse(bad, b)) << bad;
        EXPECT_EQ(b.address, "keep") << bad;
    }
    // Formatting applies the same checks as parsing and gives an empty string for a binding that
    // could not be read back, such as a TCP one without a host.
    EXPECT_EQ(bindingText({Transport::Tcp, "", "20484"}), "");
    EXPECT_EQ(bindingText({Transport::Local, "h", "a]b"}), "");
}

}  // namespace
