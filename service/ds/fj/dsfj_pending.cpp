// The pending writes of a journalled file: runs of bytes that wait for the
// sync of the journal entries protecting them.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "service/ds/fj/dsfj_internal.h"

namespace {

// The blocks an arena gives back at its clear are kept (up to a bound) and
// handed to the next arena that asks for a block of that size: an arena
// fills and empties every few hundred records written, and blocks given
// back to the heap came again as fresh pages, each first touch a fault.
// After a clear an arena asks for the sizes it asked for before.
class KeptBlocks final : public std::pmr::memory_resource {
    static constexpr size_t kKeepMax = size_t{8} << 20;
    struct Block {
        void* at;
        size_t bytes, align;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t kept_ = 0;

    void* do_allocate(size_t bytes, size_t align) override {
        {
            std::lock_guard lock(mutex_);
            for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
                if (it->bytes != bytes || it->align != align) continue;
                void* at = it->at;
                kept_ -= bytes;
                blocks_.erase(it);
                return at;
            }
        }
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* at, size_t bytes, size_t align) override {
        {
            std::lock_guard lock(mutex_);
            if (kept_ + bytes <= kKeepMax) {
                blocks_.push_back({at, bytes, align});
                kept_ += bytes;
                return;
            }
        }
        std::pmr::new_delete_resource()->deallocate(at, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* dsfjPendingBlocks() {
    // Never destroyed: files of the layer's global state give their
    // arenas back when it goes, after any function-local object would.
    static KeptBlocks* const blocks = new KeptBlocks;
    return blocks;
}

void dsfjPendingWrites::add(uint32_t offset, const uint8_t* bytes, uint32_t count) {
    if (count == 0) return;
    const uint64_t last = uint64_t(offset) + count;
    // The run that the write joins: one that begins at or below it and
    // reaches it. Its bytes stay where they are, so that a write inside a
    // run, or one that continues it, costs no copy of what waits already.
    auto it = runs_.upper_bound(offset);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (before->first + uint64_t(before->second.size()) >= offset) it = before;
    }
    if (it == runs_.end() || it->first > offset) it = runs_.try_emplace(it, offset);
    Run& run = it->second;
    const uint64_t start = it->first;
    bytes_ -= run.size();
    // Grown by a resize and a copy over it: an insert through the arena's
    // allocator would construct the bytes one at a time instead of moving
    // them in one block.
    if (start + run.size() < last) run.resize(static_cast<size_t>(last - start));
    // Runs that the write reaches or touches from above become part of it,
    // with their bytes beyond the write.
    for (auto next = std::next(it); next != runs_.end() && next->first <= last;) {
        const uint64_t nextEnd = next->first + uint64_t(next->second.size());
        bytes_ -= next->second.size();
        if (nextEnd > last) {
            run.resize(static_cast<size_t>(nextEnd - start));
            std::copy(next->second.begin() + static_cast<ptrdiff_t>(last - next->first), next->second.end(),
                      run.begin() + static_cast<ptrdiff_t>(last - start));
        }
        next = runs_.erase(next);
    }
    std::copy(bytes, bytes + count, run.begin() + static_cast<ptrdiff_t>(offset - start));
    bytes_ += run.size();
}

void dsfjPendingWrites::overlay(uint32_t offset, uint8_t* buffer, uint32_t count) const {
    // Every read of the file comes here, mostly for bytes beyond what
    // waits (a flush writes the records that were read before): those
    // need no search of the runs.
    if (runs_.empty() || count == 0 || offset >= end()) return;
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
