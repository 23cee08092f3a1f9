// The command processor's control commands (group "cp") and the tables
// of the global controls they set and list.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/cp/cpshell.h"

constexpr const char16_t* cpctVersionText = u"4.20";
constexpr uint32_t cpctVersion = 420;  // major x 100 + minor

// One allowable-operation control: its name as typed and listed, its
// field in __cpGlobal, its compiled-in default and its description.
struct cpctAllowControl {
    const char16_t* Name;
    __cpAllowable* Field;
    __cpAllowable Default;
    const char16_t* Description;
};

// One echo or trace switch.
struct cpctSwitchControl {
    const char16_t* Name;
    BOOLEAN* Field;
    const char16_t* Description;
};

// The controls in listing order.
const cpctAllowControl* cpctAllowControls(uint32_t* count);
const cpctSwitchControl* cpctEchoControls(uint32_t* count);
const cpctSwitchControl* cpctTraceControls(uint32_t* count);

// "YES", "NO", "BREAK" (any case); anything else is WARN.
__cpAllowable cpctAllowableParse(const char16_t* mode);

// The listings' name patterns: "*" any run, "?" one character, others
// themselves without regard to case; an empty pattern matches everything.
bool cpctPatternMatch(std::u16string_view pattern, std::u16string_view name);

// Registers the cp group (the first start-up stage calls it).
void _cpctRegister();
