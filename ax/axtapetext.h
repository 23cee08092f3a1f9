// Texts of tapes and operator tape actions, shared by the tape objects and
// the tape lists, and the severity word of an alert. Every text comes from
// the control library's string table by number.
#pragma once

#include <QString>

#include "axtext.h"

#include <cstdint>
#include <ctime>

namespace ax {

// Date and time of seconds since 1970 in the user's short formats, the
// time without seconds; "n/a" for a time that has no calendar date.
QString axDateText(int64_t seconds);
// The same with seconds.
QString axDateSecondsText(int64_t seconds);

// A kilobyte count as "%.2fGB", "%.2fMB" or "%.2fKB": strictly above a
// million kilobytes in gigabytes, strictly above a thousand in megabytes.
QString axCapacityText(uint32_t kilobytes);

// The media kind of a tape (1 8 mm, 2 DAT, 7 DLT); empty for any other.
QString axTapeMediaText(uint32_t mediaType);

// A time span: "%Dd %Hh %Mm %Ss" from a day up, "%Hh %Mm %Ss" from an
// hour up, else "%Mm %Ss" (hours, minutes and seconds two digits).
QString axSpanText(int32_t seconds);

// The severity of a status code (its bits 28 to 30).
QString axSeverityText(uint32_t statusCode);

// What one tape action is about.
struct AxTapeActionFacts {
    uint32_t type = 0;        // 1 insert, otherwise a removal
    uint32_t tapeNumber = 0;  // 65535 and 0: no number
    uint32_t tapeType = 0;    // the tape's data type
    uint32_t slot = 0;
    QString library;          // empty: no library name
    QString jobName;          // the restore job that needs the tape
    uint32_t insertReason = 0;
    uint32_t removeReason = 0;
};

enum class AxTapeActionPart {
    Short,        // "Insert ... tape" / "Remove ... tape from ..."
    Instruction,  // "- Insert ... into ..." / "- Remove tape from ..., and label:"
    Details,      // the reason the tape is wanted or must go
};

QString TapeActionText(AxTapeActionPart part, const AxTapeActionFacts& facts);

// The sentence about the off-site tape being written: its number and slot
// (and its library's name when the server has more than one library), how
// much it holds and how far back its data reaches.
struct AxOffsiteFacts {
    uint32_t tapeNumber = 0;
    uint32_t slot = 0;
    QString library;          // used only when not the only library
    bool onlyLibrary = true;
    uint32_t kilobytes = 0;
    int64_t ageSeconds = 0;
};
QString axOffsiteTapeText(const AxOffsiteFacts& facts);

} // namespace ax
