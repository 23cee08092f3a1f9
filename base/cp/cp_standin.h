// Runs a registered command with named arguments, for tests of the
// modules that declare commands: the command is found in the command
// processor's table and its Execute runs in a temporary shell whose
// argument section holds the given values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/cp/cp.h"

// A number (an integral argument when it fits 32 bits, else a pointer),
// a text, or a pointer.
using cpStandInValue = std::variant<uint64_t, std::u16string, void*>;

// The declaration string of a registered command (case-insensitive name
// such as u"pi\\ThreadIdGet"), or nothing.
std::optional<std::u16string> cpStandInSyntaxGet(std::u16string_view name);

// Runs the command's Execute on `screen` with the named arguments and
// returns the handler's value. A thrown error travels to the caller; an
// unknown command throws 0x90000801.
uintptr_t cpStandInRun(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args,
                       __piciScreenHandle screen = nullptr);

// Runs the command's HelpShort or HelpLong.
void cpStandInHelp(std::u16string_view name, cpOperationEnum which, __piciScreenHandle screen = nullptr);
