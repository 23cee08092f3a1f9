// The installation root: one folder that holds settings (etc), logs (log),
// run-time sockets (run), the registry and data folders. Taken from
// KR_ROOT, or set by a program's --root switch; "./var" when neither.
#pragma once

#include <string>
#include <string_view>

namespace kr {

// The absolute root folder (without a trailing slash).
std::string rootPath();

// Sets the root for this process (programs with --root; tests).
void rootSet(std::string_view path);

// A folder beneath the root, created (mode 0700) when missing.
std::string rootSub(std::string_view name);

// The same folder for readers: made only inside a root that exists, so
// that a program run outside an installation leaves no folder behind.
std::string rootSubToRead(std::string_view name);

}  // namespace kr
