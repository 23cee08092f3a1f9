#include "terminal/picirecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rec(uint8_t tag, uint8_t screen, Bytes payload) {
    Bytes r(4 + payload.size(), 0);
    r[0] = tag;
    r[1] = static_cast<uint8_t>(payload.size());
    r[2] = screen;
    std::copy(payload.begin(), payload.end(), r.begin() + 4);
    return r;
}

Bytes text(std::u16string_view t, bool terminated = true) {
    Bytes b;
    for (char16_t c : t) {
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminated) b.insert(b.end(), {0, 0});
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds the chunks one receive at a time; the tags of the records parsed.
std::vector<int> parsed(const std::vector<Bytes>& chunks, std::vector<std::size_t>* held = nullptr) {
    pici::ReceiveBuffer buffer;
    std::vector<int> tags;
    for (const Bytes& chunk : chunks) {
        auto room = buffer.room();
        std::copy(chunk.begin(), chunk.end(), room.begin());
        buffer.received(chunk.size());
        buffer.parse([&](const pici::Record& r) {
            tags.push_back(r.tag);
            return true;
        });
        if (held) held->push_back(buffer.count());
    }
    return tags;
}

TEST(PiciReceiveBuffer, RecordsAreTakenOnlyWhenComplete) {
    const Bytes put = rec(5, 0, cat({7, 0}, text(u"hello")));
    const Bytes time = rec(6, 0, {1, 2, 3, 4});
    std::vector<std::size_t> held;
    // Split over two receives: nothing until the second part arrives.
    EXPECT_EQ(parsed({Bytes(put.begin(), put.begin() + 7), Bytes(put.begin() + 7, put.end())}, &held),
              std::vector<int>{5});
    EXPECT_EQ(held, (std::vector<std::size_t>{7, 0}));
    // A header alone waits.
    held.clear();
    EXPECT_TRUE(parsed({Bytes(time.begin(), time.begin() + 4)}, &held).empty());
    EXPECT_EQ(held, std::vector<std::size_t>{4});
    // Several in one receive, in order, with a partial one left over.
    held.clear();
    Bytes three = cat(cat(put, time), Bytes(put.begin(), put.begin() + 3));
    EXPECT_EQ(parsed({three}, &held), (std::vector<int>{5, 6}));
    EXPECT_EQ(held, std::vector<std::size_t>{3});
}

TEST(PiciReceiveBuffer, AHandlerThatFailsStopsTheParse) {
    pici::ReceiveBuffer buffer;
    Bytes two = cat(rec(7, 0, {}), rec(8, 0, {}));
    auto room = buffer.room();
    std::copy(two.begin(), two.end(), room.begin());
    buffer.received(two.size());
    int seen = 0;
    EXPECT_FALSE(buffer.parse([&](const pici::Record&) { return ++seen > 1; }));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(buffer.count(), two.size());
}

// The trace line of each kind, and of records that are short or carry
// texts without their 0.
TEST(PiciTrace, LinesAsTheTableWritesThem) {
    struct Case {
        Bytes record;
        std::string line;
    };
    const Case cases[] = {
        {rec(0, 3, {5, 6}), "3.2.0-POSITIONSET 5,6\r\n"},
        {rec(1, 3, {0, 24}), "3.2.1-CLEARLINE 0,24\r\n"},
        {rec(2, 4, cat({1, 0}, text(u"Fake"))), "4.12.2-SCREATE \"Fake\" (New)\r\n"},
        {rec(2, 4, cat({0, 0}, text(u"Old"))), "4.10.2-SCREATE \"Old\" \r\n"},
        {rec(3, 4, {}), "4.0.3-SDESTROY\r\n"},
        {rec(4, 0, {0x30, 0}), "0.2.4-ATTRIBUTE 0x30\r\n"},
        {rec(5, 0, cat({7, 0}, text(u"a\r\nb\\"))), "0.14.5-STRINGPUT 0x7,\"a\\r\\nb\\\\\"\r\n"},
        {rec(6, 0, {0x10, 0x27, 0, 0}), "0.4.6-TIMERECORD 10000\r\n"},
        {rec(7, 0, {}), "0.0.7-BELLRING\r\n"},
        {rec(8, 0, {}), "0.0.8-ACCESSNEXTPAGE\r\n"},
        {rec(9, 0, {2, 0}), "0.2.9-CURSORTYPE 2\r\n"},
        {rec(10, 0, {9}), "0.1.10-BUFFER 9\r\n"},
        {rec(11, 0, cat({1, 0}, text(u"No way"))), "0.16.11-AUTHERROR No way\r\n"},
        {rec(12, 0, {1, 2, 3}), "0.3.12-UNKNOWN\r\n"},
        // Short and unterminated payloads: missing fields read as 0, a text
        // ends at the payload's end, an odd last byte is left out.
        {rec(0, 0, {9}), "0.1.0-POSITIONSET 9,0\r\n"},
        {rec(5, 0, cat({7, 0}, cat(text(u"ab", false), {'c'}))), "0.7.5-STRINGPUT 0x7,\"ab\"\r\n"},
        {rec(11, 0, {}), "0.0.11-AUTHERROR \r\n"},
    };
    for (const Case& c : cases) {
        pici::Record r{c.record[0], c.record[2], std::span<const uint8_t>(c.record.data() + 4, c.record[1])};
        EXPECT_EQ(pici::TraceLine(r), c.line);
    }
}

TEST(PiciTrace, ALongLineIsCutToTheLimitOnACharacterBoundary) {
    // 125 characters of three UTF-8 bytes each: 375 bytes of text fit; the
    // limit bites on the escaped backslashes of a long text instead.
    Bytes payload = {7, 0};
    for (int i = 0; i < 126; ++i) payload.insert(payload.end(), {'\\', 0});
    payload.resize(255);
    Bytes r = rec(5, 0, payload);
    std::string line = pici::TraceLine({5, 0, std::span<const uint8_t>(r.data() + 4, 255)});
    EXPECT_LE(line.size(), 1024u);
    EXPECT_EQ(line.substr(0, 19), "0.255.5-STRINGPUT 0");
}

TEST(PiciRecord, SoundRecordsHoldTheirFixedFields) {
    struct Case {
        uint8_t tag;
        std::size_t length;
        bool sound;
    };
    const Case cases[] = {{0, 1, false}, {0, 2, true}, {2, 1, false}, {2, 2, true}, {4, 0, false}, {4, 1, true},
                          {6, 3, false}, {6, 4, true}, {11, 1, false}, {3, 0, true}, {12, 0, true}};
    for (const Case& c : cases) {
        Bytes payload(c.length, 0);
        EXPECT_EQ((pici::Record{c.tag, 0, payload}.sound()), c.sound) << int(c.tag) << " " << c.length;
    }
}

TEST(PiciRecord, CredentialsFitTheServicesBufferOrAreRefused) {
    const Bytes block(32, 0xAB);
    auto r = pici::CredentialsRecord(u"ann", u"", block);
    ASSERT_TRUE(r);
    Bytes expected = cat(cat({0x83, 42, 0, 0}, cat(text(u"ann"), text(u""))), block);
    EXPECT_EQ(*r, expected);
    // 32 + 2 * (user + domain) + 4 bytes of payload: 108 characters give
    // 252 (the largest the service takes), 109 give 254.
    EXPECT_TRUE(pici::CredentialsRecord(std::u16string(100, u'u'), std::u16string(8, u'd'), block));
    EXPECT_FALSE(pici::CredentialsRecord(std::u16string(100, u'u'), std::u16string(9, u'd'), block));
    // A 253-byte payload (an odd block length) is refused too, never cut.
    EXPECT_FALSE(pici::CredentialsRecord(std::u16string(108, u'u'), u"", Bytes(33, 0)));
}

TEST(PiciRecord, TerminalRecords) {
    EXPECT_EQ(pici::AttachRecord(7), (std::array<uint8_t, 4>{0x80, 0, 7, 0}));
    EXPECT_EQ(pici::DetachRecord(7), (std::array<uint8_t, 4>{0x81, 0, 7, 0}));
    EXPECT_EQ(pici::KeyRecord(7, 0x0A), (std::array<uint8_t, 5>{0x82, 1, 7, 0, 0x0A}));
}

}  // namespace
