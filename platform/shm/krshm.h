// Named shared memory: POSIX shared-memory objects under names of our own.
//
// A region is created exclusively (so that two owners never share a name
// by accident), extended with real pages before it is mapped (so that a
// full /dev/shm is an error here rather than a SIGBUS on first touch), and
// mapped read-write as a whole. Objects are private to the owner (0600) or
// to the owner's group (0660), never open to every user.
//
// Every call reports failure as an errno value (0 = success); EEXIST from
// create means the name is taken, which callers tell apart from any other
// failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kr::shm {

// The object name for a given name: "/kr-" followed by the name, with
// every byte outside [A-Za-z0-9._-] written as "%XX" (upper-case hex), so
// that any text maps to one valid, distinct object name.
std::string objectName(std::string_view name);

// Removes the object of a given name; 0 or errno (ENOENT when none).
int unlinkName(std::string_view name);

// One shared-memory object held open, and its mapping when mapped.
// Destruction unmaps and closes; it never removes the name.
class Region {
public:
    Region() noexcept = default;
    ~Region();
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // Creates the object exclusively with `size` bytes (size 0 is EINVAL)
    // and the given mode (0600 or 0660). Not mapped yet. On failure nothing
    // is left behind and the region stays closed.
    int create(std::string_view name, std::size_t size, mode_t mode = 0600);
    // Opens an existing object read-write; its size is the object's size.
    int open(std::string_view name);
    // Maps the whole object read-write (again the same address when
    // already mapped).
    int map();
    void unmap() noexcept;
    // Removes the name of this region (the mapping stays usable).
    int unlink();
    // Unmaps and closes the descriptor.
    void close() noexcept;

    bool isOpen() const noexcept { return fd_ >= 0; }
    void* address() const noexcept { return address_; }
    std::size_t size() const noexcept { return size_; }
    const std::string& objectPath() const noexcept { return object_; }

private:
    int fd_ = -1;
    void* address_ = nullptr;
    std::size_t size_ = 0;
    std::string object_;
};

}  // namespace kr::shm
