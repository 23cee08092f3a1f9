// Inside the registry layer: the in-memory key tree, its text form, name
// checks and the per-thread failure text. Not for use outside the layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/krregistry.h"

namespace kr::reg::detail {

struct Node {
    std::u16string name;
    std::vector<NamedValue> values;               // in the order first set
    std::vector<std::unique_ptr<Node>> subkeys;   // in u16icmp order

    Node* child(std::u16string_view name) const;
    // The existing child of that name, or a new one put in its place.
    Node& addChild(std::u16string_view name, bool* created = nullptr);
    // Removes the child; false when there is none.
    bool removeChild(std::u16string_view name);
    NamedValue* value(std::u16string_view name);
    // 1 for a key without subkeys.
    std::size_t height() const;
};

// Splits and checks a key path ("" is the root: no names).
Status splitPath(std::u16string_view path, std::vector<std::u16string_view>& names);
bool validKeyName(std::u16string_view name);
bool validValueName(std::u16string_view name);

// The text form described in krregistry.h.
std::string serialize(const Node& root);
// One value line of the text form (without its line end), and a key name
// as a section header writes it; the tool lists keys with these.
std::string formatValueLine(const NamedValue& value);
std::string formatKeyName(std::u16string_view name);
// Parses a whole file; on failure `why` says where and what ("line 4:
// unknown value type"). Depth beyond kMaxDepth is refused.
Status parse(std::string_view text, Node& root, std::string& why);

// The failure text of this thread (lastDetail); fail() sets it and returns
// the status, clearDetail() empties it at the start of every call.
Status fail(Status status, std::string text);
void clearDetail();

}  // namespace kr::reg::detail
