/*
 * Cuts the received byte stream into records, reads their fields, words them for the trace and
 * builds the records sent back. A caller fills the span from room(), reports the amount to
 * received() and then parses, which loops over complete(), current() and advance(). Field reads
 * past a payload's end give 0 or end the text, so TraceLine also works on a record that is not
 * sound.
 */
#include "terminal/picirecord.h"

#include <cstring>

#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace pici {

namespace {

constexpr std::size_t kTraceMax = 1024;

// The fixed fields of each kind from the service.
std::size_t fixedSize(uint8_t tag) {
    // Tags that fall to the default need no payload, so sound() accepts them at any length.
    switch (tag) {
    case __piciTagOutputPositionSet:
    case __piciTagClearLine:
    case __piciTagScreenCreate:
    case __piciTagCharPut:
    case __piciTagAuthError: return 2;
    case __piciTagScreenAttributeSet:
    case __piciTagInputCursorSet:
    case __piciTagFlush: return 1;
    case __piciTagTimeRecord: return 4;
    default: return 0;
    }
}

// Keeps the text of a STRINGPUT on one trace line. The backslash is doubled so that a typed "\n"
// differs from a real line feed.
std::string escaped(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c == u'\n') out += "\\n";
        else if (c == u'\r') out += "\\r";
        else if (c == u'\\') out += "\\\\";
        else out += kr::toOs(std::u16string_view(&c, 1));
    }
    return out;
}

// Cuts a UTF-8 line to the limit without splitting a character.
void cut(std::string& line) {
    if (line.size() <= kTraceMax) return;
    // Steps back while the first byte to be dropped continues a character. If a three-byte
    // character starts at 1023, byte 1024 is a continuation, so the cut moves to 1023 and the
    // whole character goes.
    std::size_t at = kTraceMax;
    while (at > 0 && (static_cast<uint8_t>(line[at]) & 0xC0) == 0x80) --at;
    line.resize(at);
}

}  // namespace

uint32_t Record::u32(std::size_t offset) const {
    // The top byte is widened before its shift, because a value from 0x80 up would not fit a
    // signed int. Bytes 78 56 34 12 give 0x12345678.
    return byte(offset) | byte(offset + 1) << 8 | byte(offset + 2) << 16 | static_cast<uint32_t>(byte(offset + 3)) << 24;
}

std::u16string Record::text(std::size_t offset) const {
    std::u16string out;
    // Needs both bytes of a unit, so an odd last byte is ignored.
    for (std::size_t i = offset; i + 1 < payload.size(); i += 2) {
        char16_t c = static_cast<char16_t>(payload[i] | payload[i + 1] << 8);
        if (c == 0) break;
        out += c;
    }
    return out;
}

bool Record::sound() const { return payload.size() >= fixedSize(tag); }

// Moving the leftover invalidates payload views taken earlier, so records must not be kept across
// this call.
std::span<uint8_t> ReceiveBuffer::room() {
    if (start_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, count_);
        start_ = 0;
    }
    return std::span<uint8_t>(buffer_.data() + count_, kSize - count_);
}

void ReceiveBuffer::received(std::size_t count) { count_ += std::min(count, kSize - start_ - count_); }

// The length byte is looked at only once a whole header is held; before that it could be stale.
bool ReceiveBuffer::complete() const {
    return count_ >= PICI_HEADER_SIZE && count_ >= PICI_HEADER_SIZE + buffer_[start_ + 1];
}

// Valid only after complete() returned true. The payload is a view into the buffer, not a copy.
Record ReceiveBuffer::current() const {
    const uint8_t* at = buffer_.data() + start_;
    return Record{at[0], at[2], std::span<const uint8_t>(at + PICI_HEADER_SIZE, at[1])};
}

// parse() calls this after the handler accepts a record, so a refused one stays and is the first
// of the next parse.
void ReceiveBuffer::advance() {
    std::size_t total = PICI_HEADER_SIZE + buffer_[start_ + 1];
    start_ += total;
    count_ -= total;
}

// The prefix is screen, payload length and tag.
std::string TraceLine(const Record& r) {
    std::string line = kr::format8("%d.%d.%d-", r.screen, static_cast<int>(r.payload.size()), r.tag);
    switch (r.tag) {
    case __piciTagOutputPositionSet: line += kr::format8("POSITIONSET %d,%d\r\n", r.byte(0), r.byte(1)); break;
    case __piciTagClearLine: line += kr::format8("CLEARLINE %d,%d\r\n", r.byte(0), r.byte(1)); break;
    case __piciTagScreenCreate:
        line += kr::format8("SCREATE \"%s\" %s\r\n", r.text(kTextOffset), r.byte(0) ? "(New)" : "");
        break;
    case __piciTagScreenDestroy: line += "SDESTROY\r\n"; break;
    case __piciTagScreenAttributeSet: line += kr::format8("ATTRIBUTE 0x%x\r\n", r.byte(0)); break;
    case __piciTagCharPut:
        line += kr::format8("STRINGPUT 0x%x,\"", r.byte(0)) + escaped(r.text(kTextOffset)) + "\"\r\n";
        break;
    case __piciTagTimeRecord: line += kr::format8("TIMERECORD %lu\r\n", r.u32(0)); break;
    case __piciTagBellRing: line += "BELLRING\r\n"; break;
    case __piciTagAccessNextPage: line += "ACCESSNEXTPAGE\r\n"; break;
    case __piciTagInputCursorSet: line += kr::format8("CURSORTYPE %d\r\n", r.byte(0)); break;
    case __piciTagFlush: line += kr::format8("BUFFER %d\r\n", r.byte(0)); break;
    case __piciTagAuthError: line += kr::format8("AUTHERROR %s\r\n", r.text(kTextOffset)); break;
    default: line += "UNKNOWN\r\n"; break;
    }
    cut(line);
    return line;
}

std::array<uint8_t, 4> AttachRecord(uint8_t screen) { return {__piciTagAttach, 0, screen, 0}; }

std::array<uint8_t, 4> DetachRecord(uint8_t screen) { return {__piciTagDetach, 0, screen, 0}; }

std::array<uint8_t, 5> KeyRecord(uint8_t screen, uint8_t key) { return {__piciTagKeyPut, 1, screen, 0, key}; }

std::optional<std::vector<uint8_t>> CredentialsRecord(std::u16string_view user, std::u16string_view domain,
                                                      std::span<const uint8_t> block) {
    // The 4 covers two terminators of two bytes. User "bob", domain "LAB" and a 16-byte block give
    // 16 + 12 + 4 = 32.
    std::size_t payload = block.size() + 2 * (user.size() + domain.size()) + 4;
    // Checked before the length is narrowed to the header's single byte.
    if (payload > PICI_RECORD_MAX - PICI_HEADER_SIZE) return std::nullopt;
    std::vector<uint8_t> r = {__piciTagCredentials, static_cast<uint8_t>(payload), 0, 0};
    auto text = [&](std::u16string_view t) {
        for (char16_t c : t) {
            r.push_back(static_cast<uint8_t>(c & 0xFF));
            r.push_back(static_cast<uint8_t>(c >> 8));
        }
        r.push_back(0);
        r.push_back(0);
    };
    text(user);
    text(domain);
    r.insert(r.end(), block.begin(), block.end());
    return r;
}

}  // namespace pici
