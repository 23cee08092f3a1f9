// The message catalog: the texts of error codes and alerts, and the data
// words tied to codes (alert identity, required error-information fields).
// A catalog is a text file shipped with the service and loaded by name.
//
// Catalog file "<name>.txt", UTF-8 (a leading byte-order mark is allowed),
// one entry a line:
//
//     # a comment (also: blank lines)
//     text <id> <text>
//     data <id> <word> <word> ...
//
// <id> and <word> are decimal or 0x-hexadecimal numbers of 32 bits. The
// text is the rest of the line after the blanks that follow the id, with
// trailing blanks removed; in it "\n", "\r", "\t" and "\\" stand for a line
// end, a carriage return, a tab and one backslash, and a backslash before
// any other character stands for itself (so "\[" reaches the template
// filler unchanged). A text has at most 512 UTF-16 units, a data line 1 to
// 64 words, a line 4096 bytes, a file 4 MiB. A line that breaks a rule,
// an unknown keyword and a second entry of the same kind and id are
// skipped; the rest of the file is still used.
//
// load() looks for the file in the folders of $KR_MSG_PATH (separated by
// ':'), then in the folder of libkrplatform.so, then in $KR_ROOT/etc; the
// first file that can be read is used.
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

// Builds a catalog from a file's content. The numbers (from 1) of the
// lines that were skipped go to `skipped` when it is given.
std::shared_ptr<const Catalog> parse(std::string_view content, std::vector<uint32_t>* skipped = nullptr);

// The identifiers of the catalog's texts and data entries, ascending.
std::vector<uint32_t> textIds(const Catalog& catalog);
std::vector<uint32_t> dataIds(const Catalog& catalog);

// The folders load() searches, in order.
std::vector<std::string> searchPath();

}  // namespace kr::msg
