// The pending writes of a journalled file: runs of bytes that wait for the
// sync of the journal entries protecting them.
#include <algorithm>
#include <iterator>

#include "service/ds/fj/dsfj_internal.h"

void dsfjPendingWrites::add(uint32_t offset, const uint8_t* bytes, uint32_t count) {
    if (count == 0) return;
    const uint64_t last = uint64_t(offset) + count;
    // The first run that overlaps the write or touches it from below.
    auto it = runs_.upper_bound(offset);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (before->first + uint64_t(before->second.size()) >= offset) it = before;
    }
    // Only the first run can begin below the write and only the last end
    // beyond it; a run that begins there is taken over, so that writes
    // following one another append without copying what waits already.
    std::vector<uint8_t> joined, tail;
    uint32_t start = offset;
    while (it != runs_.end() && it->first <= last) {
        const uint64_t runStart = it->first, runEnd = runStart + it->second.size();
        bytes_ -= it->second.size();
        if (runEnd > last) tail.assign(it->second.begin() + static_cast<ptrdiff_t>(last - runStart), it->second.end());
        if (runStart < offset) {
            joined = std::move(it->second);
            joined.resize(offset - runStart);
            start = it->first;
        }
        it = runs_.erase(it);
    }
    joined.insert(joined.end(), bytes, bytes + count);
    joined.insert(joined.end(), tail.begin(), tail.end());
    bytes_ += joined.size();
    runs_.emplace(start, std::move(joined));
}

void dsfjPendingWrites::overlay(uint32_t offset, uint8_t* buffer, uint32_t count) const {
    if (runs_.empty() || count == 0) return;
    const uint64_t last = uint64_t(offset) + count;
    auto it = runs_.upper_bound(offset);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < last; ++it) {
        const uint64_t runStart = it->first, runEnd = runStart + it->second.size();
        const uint64_t from = std::max<uint64_t>(runStart, offset), to = std::min(runEnd, last);
        if (from >= to) continue;
        std::copy(it->second.begin() + static_cast<ptrdiff_t>(from - runStart),
                  it->second.begin() + static_cast<ptrdiff_t>(to - runStart), buffer + (from - offset));
    }
}

uint64_t dsfjPendingWrites::end() const {
    if (runs_.empty()) return 0;
    const auto& last = *runs_.rbegin();
    return last.first + uint64_t(last.second.size());
}
