// The event log: entries go to syslog and, always, to the file sink
// $KR_ROOT/log/EventLog.log, one line per entry (time, source, type,
// category, id, text) that administrators and tests read.
//
// A line of the file sink holds six fields separated by tabs: the local
// time in ISO 8601 with its offset ("2024-05-01T12:34:56+02:00"), the
// source, the type as a word ("Error", "Warning", "Information",
// "AuditSuccess", "AuditFailure"), the category in decimal, the id as
// "0x%08X", and the insertion strings joined by blanks. In the source and
// the text, "\r", "\n", "\t" and "\\" stand for a carriage return, a line
// end, a tab and a backslash, "\xHH" for another control character, so an
// entry is always one line. Lines are appended whole (O_APPEND, one write).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kr::evl {

enum Type : uint16_t {
    Error = 0x0001,
    Warning = 0x0002,
    Information = 0x0004,
    AuditSuccess = 0x0008,
    AuditFailure = 0x0010,
};

struct SourceStruct;
using Source = SourceStruct*;

// Opens an event source by name; null when it cannot be opened.
Source registerSource(std::u16string_view name);
void deregisterSource(Source source);

// Writes one entry; false when nothing could be written. Never throws.
bool report(Source source, uint16_t type, uint16_t category, uint32_t eventId,
            std::span<const std::u16string_view> strings);

// The file sink's path.
std::string logFilePath();

}  // namespace kr::evl
