// The terminal's side of the console screen protocol, free of any GUI:
// the receive buffer that cuts the byte stream into records, bounded
// readers of a record's fields, the message-trace line of a record and the
// records the terminal sends.
//
// Records come from the network: every read stays inside the payload that
// the header announces. A record shorter than its kind's fixed fields is
// not sound and is skipped by its length; a text without its terminating 0
// ends at the payload's end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pi/piciproto.h"

namespace pici {

// One record of the stream: the header's fields and a view of the payload.
struct Record {
    uint8_t tag = 0;
    uint8_t screen = 0;
    std::span<const uint8_t> payload;

    // The payload byte at `offset`, 0 past the end.
    uint8_t byte(std::size_t offset) const { return offset < payload.size() ? payload[offset] : 0; }
    // The little-endian u32 at `offset`, missing bytes read as 0.
    uint32_t u32(std::size_t offset) const;
    // The UTF-16LE text from `offset` to its 0 or to the payload's end.
    std::u16string text(std::size_t offset) const;
    // Whether the payload holds the kind's fixed fields.
    bool sound() const;
};

// Payload offsets of the texts of SCREATE, STRINGPUT and AUTHERROR.
inline constexpr std::size_t kTextOffset = 2;

// The receive buffer of one connection: 1024 bytes with the bytes not yet
// parsed (the leftover) kept for the next receive.
class ReceiveBuffer {
public:
    static constexpr std::size_t kSize = 1024;

    // Moves the leftover to the start and returns the free part.
    std::span<uint8_t> room();
    // Counts bytes that were received into room().
    void received(std::size_t count);
    // Whether a complete record stands at the current position.
    bool complete() const;
    // Hands every complete record to `handle` in order; stops when it
    // returns false and then returns false. The rest stays as leftover.
    template <class Handler>
    bool parse(Handler&& handle);
    std::size_t count() const { return count_; }

private:
    Record current() const;
    void advance();

    std::array<uint8_t, kSize> buffer_{};
    std::size_t start_ = 0;  // offset of the first byte not parsed
    std::size_t count_ = 0;  // bytes held from start_ on
};

template <class Handler>
bool ReceiveBuffer::parse(Handler&& handle) {
    while (count_ != 0 && complete()) {
        if (!handle(current())) return false;
        advance();
    }
    if (count_ == 0) start_ = 0;
    return true;
}

// The trace line of a record (UTF-8, ending in CR LF, at most 1024 bytes).
std::string TraceLine(const Record& record);

// The records the terminal sends.
std::array<uint8_t, 4> AttachRecord(uint8_t screen);
std::array<uint8_t, 4> DetachRecord(uint8_t screen);
std::array<uint8_t, 5> KeyRecord(uint8_t screen, uint8_t key);
// The credentials record: user and domain with their terminators, then the
// password block. Nothing when the record would not fit the service's
// receive buffer (a payload over 252 bytes).
std::optional<std::vector<uint8_t>> CredentialsRecord(std::u16string_view user, std::u16string_view domain,
                                                      std::span<const uint8_t> block);

}  // namespace pici
