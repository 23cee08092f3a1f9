// The message catalog: the texts of error codes and alerts, and the data
// words tied to codes (alert identity, required error-information fields).
// A catalog is a text file shipped with the service and loaded by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kr::msg {

class Catalog;

// Loads the catalog `name` (for example "KRMSG") from the search path;
// null when it is missing or unreadable. A malformed line is skipped.
std::shared_ptr<const Catalog> load(std::string_view name);

// The text with this identifier; false when the catalog has none.
bool text(const Catalog& catalog, uint32_t id, std::u16string& out);

// The data words with this identifier; false when the catalog has none.
bool data(const Catalog& catalog, uint32_t id, std::vector<uint32_t>& words);

}  // namespace kr::msg
