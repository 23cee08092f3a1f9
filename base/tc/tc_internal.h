// Test controller internals shared by its sources and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"

enum tcTestState : int32_t { tcNoTest = 0, tcRunning = 1, tcFailed = 2, tcPassed = 3 };

tcTestState _tcStateGet();
bool _tcStarted();

// The test log's Linux path.
std::string _tcLogPath();

// Replaces the clock of the time fields (an empty function restores
// pidtTimeGet).
void _tcTimeSourceSet(std::function<pidtTime()> source);

// Appends one entry; throws the open error 0x90000803 when the log cannot
// be opened. Nothing is written while the controller is down.
void _tcLogWrite(std::u16string_view text);

// The banners; the state changes only after the last line is written.
void _tcStart(std::u16string_view name, std::u16string_view description);
void _tcEnd(bool passed);
// Deletes the log; a missing log is no error.
void _tcReset();

// tc/Message: `number` and `text` fetch the repeated argument of an index
// (false when it is missing or of another type). The result is cut to
// tcMessageMaximum characters.
constexpr std::size_t tcMessageMaximum = 119;
constexpr std::size_t tcArgumentMaximum = 100;
using tcNumberArgument = std::function<bool(int32_t index, uint32_t& value)>;
using tcTextArgument = std::function<bool(int32_t index, std::u16string& value)>;
std::u16string _tcMessageCompose(std::u16string_view format, const tcNumberArgument& number,
                                 const tcTextArgument& text);

// tc/Attach: copies a text file (canonical or Linux path) into the log.
void _tcAttach(std::u16string_view fileName);

// tc/EAS: the description, then the full dump of `saved` or, without
// saved error information, the code.
void _tcEASLog(std::u16string_view description, uint32_t code, __gseaInfo* saved);

// The commands (tc_cmd.cpp).
void _tcCommandRegister();
