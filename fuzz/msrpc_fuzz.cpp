// Fuzz target for what the MS RPC layer takes from outside: arbitrary
// bytes as a stream of requests (cut into receives of varying size) and of
// replies, as one datagram, as a binding string and as a name-service
// entry file. Nothing may be read or written outside a frame, no payload
// may exceed its limit, and what parses must print back to what parses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/msrpc/krmsrpc.h"

namespace {

using namespace kr::msrpc;

void stream(FrameReader::Kind kind, const uint8_t* data, size_t size) {
    FrameReader reader(kind);
    size_t at = 0;
    // The first byte of each piece sets the size of the next receive.
    while (at < size) {
        if (reader.state() == FrameReader::State::Oversize) return;
        if (reader.state() == FrameReader::State::Complete) {
            if (reader.payload().size() > kMaxPayload) __builtin_trap();
            reader.reset();
        }
        size_t want = 1 + data[at] % 200;
        ++at;
        auto room = reader.room();
        size_t n = std::min({want, size - at, room.size()});
        std::copy(data + at, data + at + n, room.begin());
        at += n;
        reader.received(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stream(FrameReader::Kind::Request, data, size);
    stream(FrameReader::Kind::Reply, data, size);

    RequestHeader request;
    ReplyHeader reply;
    std::span<const uint8_t> payload;
    std::span<const uint8_t> whole(data, size);
    if (parseRequest(whole, request, payload) && payload.size() != request.length) __builtin_trap();
    if (parseReply(whole, reply, payload) && payload.size() != reply.length) __builtin_trap();

    std::string_view text(reinterpret_cast<const char*>(data), size);
    Binding binding;
    if (bindingParse(text, binding) && bindingText(binding) != text) __builtin_trap();
    Uuid uuid;
    if (uuidParse(text, uuid)) {
        Uuid again;
        if (!uuidParse(uuidText(uuid), again) || again != uuid) __builtin_trap();
    }
    InterfaceId iface, iface2;
    std::vector<Binding> bindings, bindings2;
    if (nsEntryParse(text, iface, bindings)) {
        if (!nsEntryParse(nsEntryText(iface, bindings), iface2, bindings2)) __builtin_trap();
        if (iface2 != iface || bindings2 != bindings) __builtin_trap();
    }
    return 0;
}
