// Errors where an administrator looks: an entry of the product in the
// application event log for an error code that has no alert of its own.
#pragma once

#include <cstdint>
#include <string_view>

// An error entry under the error code itself, its text built from the
// thread's error information and followed by `more`; false when it could
// not be written.
bool pieErrorEventLog(uint32_t code, std::u16string_view more = {});
