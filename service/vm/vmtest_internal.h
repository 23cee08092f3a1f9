// What the vm\ command files share.
#pragma once

#include <cstdint>
#include <string>

#include "base/cp/cp.h"

namespace vm::cmd {

// A text argument of at most `capacity` characters; `given` says whether
// the command line had it.
std::u16string argText(__cpHandle shell, const char16_t* name, uint32_t capacity, bool* given = nullptr);

}  // namespace vm::cmd
