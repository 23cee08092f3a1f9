// Fuzz target for the terminal's side of the screen protocol: arbitrary
// bytes as the stream from a service, cut into receives of varying size,
// parsed into records, traced, and applied to a screen model with a log.
// Nothing may be read outside a record's payload or written outside the
// history ring (ASan watches both).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "terminal/picirecord.h"
#include "terminal/piciscreen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pici::ReceiveBuffer buffer;
    pici::Screen screen;
    screen.SetLog(sink, "/dev/null");
    size_t at = 0;
    // The first byte of each piece sets the size of the next receive.
    while (at < size) {
        size_t want = 1 + data[at] % 300;
        ++at;
        auto room = buffer.room();
        size_t n = std::min<size_t>({want, size - at, room.size()});
        std::memcpy(room.data(), data + at, n);
        at += n;
        buffer.received(n);
        buffer.parse([&](const pici::Record& r) {
            std::string line = pici::TraceLine(r);
            if (line.size() > 1024) __builtin_trap();
            screen.Apply(r);
            screen.TakeDamage();
            if (r.tag == 12) screen.Scroll(pici::ScrollRequest::Thumb, r.screen - 128);
            return true;
        });
        if (screen.cursorColumn() > pici::kColumns || screen.cursorRow() >= pici::kRows) __builtin_trap();
    }
    return 0;
}
