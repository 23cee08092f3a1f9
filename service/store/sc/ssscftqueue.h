// A task's transfer queue: its entries in queue order, with an index by
// file identity. The sender looks up each object by its identity when it
// opens it and takes it off the queue when it closes it, one object after
// another while up to the high-water mark of them wait; walking the list
// for both was most of the transmit thread's own time in a first copy.
// Several entries may share an identity (a grouped transfer's objects all
// carry the group's): a look-up by identity finds the first in queue order.
//
// Not locked: the owner holds the queue's mutex around every call.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>

#include "service/store/sc/ssscft.h"

class ssscftQueue {
public:
    using List = std::list<ssscftEntry>;

    // At the back, indexed under its ObjectFileID.
    void push(ssscftEntry e) {
        const uint64_t seq = next_++;
        order_.push_back(e);
        slots_.emplace(e, Slot{std::prev(order_.end()), seq, e->ObjectFileID});
        byId_.emplace(Key{e->ObjectFileID, seq}, e);
    }
    // False when `e` is not queued; the entry is not read then (a caller
    // may hold a pointer another thread has already taken and freed).
    bool erase(ssscftEntry e) {
        const auto it = slots_.find(e);
        if (it == slots_.end()) return false;
        order_.erase(it->second.at);
        byId_.erase(Key{it->second.id, it->second.seq});
        slots_.erase(it);
        return true;
    }
    // Sets the entry's identity, and moves it in the index when queued.
    void fileIdSet(ssscftEntry e, uint32_t id) {
        e->ObjectFileID = id;
        const auto it = slots_.find(e);
        if (it == slots_.end() || it->second.id == id) return;
        byId_.erase(Key{it->second.id, it->second.seq});
        it->second.id = id;
        byId_.emplace(Key{id, it->second.seq}, e);
    }
    // The first queued entry of the identity that `match` takes, or null.
    template <typename Match>
    ssscftEntry firstOf(uint32_t id, Match match) const {
        for (auto it = byId_.lower_bound(Key{id, 0}); it != byId_.end() && it->first.first == id; ++it)
            if (match(it->second)) return it->second;
        return nullptr;
    }
    ssscftEntry front() const { return order_.empty() ? nullptr : order_.front(); }
    const List& entries() const { return order_; }
    size_t size() const { return order_.size(); }
    void clear() {
        order_.clear();
        slots_.clear();
        byId_.clear();
    }

private:
    using Key = std::pair<uint32_t, uint64_t>;  // identity, place in queue order
    struct Slot {
        List::iterator at;
        uint64_t seq;
        uint32_t id;  // as indexed (the entry's field is the caller's to read)
    };
    List order_;
    std::unordered_map<ssscftEntry, Slot> slots_;
    std::map<Key, ssscftEntry> byId_;
    uint64_t next_ = 0;
};
