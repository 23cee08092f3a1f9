// Objects that other threads address by a number instead of by their
// address. A library that reports from threads of its own is handed the
// number; the object clears its numbers before it goes, so a report that
// comes later finds nothing instead of a deleted object. Numbers are
// never 0 and never reused.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kr {

template <class T>
class HandleTable {
public:
    using Handle = uintptr_t;

    // A new handle for `object`.
    Handle Add(T* object) {
        std::lock_guard guard(lock_);
        const Handle handle = next_++;
        objects_.emplace(handle, object);
        return handle;
    }

    // The handle finds nothing from now on.
    void Remove(Handle handle) {
        std::lock_guard guard(lock_);
        objects_.erase(handle);
    }

    // No handle of `object` finds it from now on.
    void RemoveAll(const T* object) {
        std::lock_guard guard(lock_);
        std::erase_if(objects_, [object](const auto& entry) { return entry.second == object; });
    }

    // The object of a handle, or null. The object may go as soon as the
    // lock is let go: only its own thread may use the answer.
    T* Find(Handle handle) const {
        std::lock_guard guard(lock_);
        const auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    // From any thread: work(object) runs under the table's lock, so the
    // object cannot be removed meanwhile; false, and nothing runs, when the
    // handle finds nothing. The work must not come back to the table.
    template <class F>
    bool With(Handle handle, F&& work) const {
        std::lock_guard guard(lock_);
        const auto it = objects_.find(handle);
        if (it == objects_.end()) return false;
        work(it->second);
        return true;
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<Handle, T*> objects_;
    Handle next_ = 1;
};

}  // namespace kr
