// Stand-in runner for registered commands until the command processor
// exists: finds a command by its declared name and runs it with named
// arguments. Used by tests of the modules that declare commands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/cp/cp.h"

using cpStandInValue = std::variant<uint64_t, std::u16string, void*>;

// The declaration string of a registered command (case-insensitive name
// such as u"pi\\ThreadIdGet"), or nothing.
std::optional<std::u16string> cpStandInSyntaxGet(std::u16string_view name);

// Runs the command's Execute on `screen` with the named arguments and
// returns the handler's value. A thrown error travels to the caller.
uintptr_t cpStandInRun(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args,
                       __piciScreenHandle screen = nullptr);

// Runs the command's HelpShort or HelpLong.
void cpStandInHelp(std::u16string_view name, cpOperationEnum which, __piciScreenHandle screen = nullptr);
