// The device requests' byte layouts: what is not a fixed record.
#include "driver/krjnlio.h"

bool KrJnlNotifyEventDecode(std::span<const uint8_t> out, KrJnlNotifyEventDecoded& event) {
    if (!KrJnlRecordGet(out, event.Head)) return false;
    event.Name.clear();
    const uint64_t end = uint64_t{KR_NOTIFY_EVENT_NAME} + event.Head.Length;
    if (out.size() < end) return true;  // the head alone: Length says what room is needed
    for (uint32_t i = 0; i + 1 < event.Head.Length; i += 2)
        event.Name += static_cast<char16_t>(kr::le::get16(out.data() + KR_NOTIFY_EVENT_NAME + i));
    return true;
}

std::vector<uint8_t> KrJnlTextBytes(std::u16string_view text, bool terminator) {
    std::vector<uint8_t> out(2 * (text.size() + (terminator ? 1 : 0)), 0);
    for (size_t i = 0; i < text.size(); ++i) kr::le::put16(out.data() + 2 * i, text[i]);
    return out;
}
