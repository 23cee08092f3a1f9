// The readers of the find replies, apart from the calls so that malformed
// replies can be fed to them directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ob/obpath.h"

// A batch of store entries (each begins with its own length, nBytes)
// becomes children of `parent`: a container entry (flag 0x20) the
// container kind, and with `holdfast` a deleted one (0x40) the deleted
// mark, as CObHXStorePath objects. False, and nothing appended, when an
// entry does not fit the bytes received or is shorter than its own head
// or name: the whole batch is invalid.
bool obStoreBatchParse(const uint8_t* buffer, uint32_t bytes, uint32_t count, CObStorePath* parent, bool holdfast,
                       std::vector<std::unique_ptr<CObStorePath>>& children);

// Children in name order, compared character by character upper-cased.
void obStoreChildrenSort(std::vector<std::unique_ptr<CObStorePath>>& children);

// The names of a destination reply (zero-terminated UTF-16 names one
// after another): `count` names read within `bytes`; false (the reply is
// invalid, 40027) for a reply under 2 bytes, one not ended by a zero
// character, or an empty or missing name among the first `count`.
bool obDestNamesParse(const uint8_t* buffer, uint32_t bytes, uint32_t count, std::vector<std::u16string>& names);
