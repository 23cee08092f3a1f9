// Test support: runs registered console commands with named arguments and
// reads what they printed on "Default Output".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/cp/cp_standin.h"
#include "tests/support/krbase_env.h"

namespace krtest {

// A mix-in for fixtures of command tests.
struct CommandRunner {
    static uintptr_t run(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args) {
        return cpStandInRun(name, args);
    }
    static std::string output(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args) {
        ScreenCapture capture;
        cpStandInRun(name, args);
        return capture.text();
    }
};

}  // namespace krtest
