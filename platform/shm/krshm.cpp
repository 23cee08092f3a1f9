/*
 * Wraps a POSIX shared-memory descriptor, its mapping and its object name in one movable owner. A
 * region goes through create or open, then map, and both of the first two close whatever it held
 * before. The fields are filled only once every system call has succeeded, so a failed call leaves
 * the region closed.
 */
#include "platform/shm/krshm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kr::shm {

namespace {

bool plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

// '%' is itself escaped, which keeps names distinct: "a/b" gives "a%2Fb", while a literal "a%2Fb"
// gives "a%252Fb".
std::string objectName(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "/kr-";
    out.reserve(out.size() + name.size());
    for (unsigned char c : name) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int unlinkName(std::string_view name) {
    return shm_unlink(objectName(name).c_str()) == 0 ? 0 : errno;
}

Region::~Region() { close(); }

// The source is left with no descriptor and no mapping, so its destructor releases nothing.
Region::Region(Region&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      object_(std::move(other.object_)) {}

Region& Region::operator=(Region&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
        object_ = std::move(other.object_);
    }
    return *this;
}

int Region::create(std::string_view name, std::size_t size, mode_t mode) {
    close();
    if (size == 0 || size > static_cast<std::size_t>(PTRDIFF_MAX)) return EINVAL;
    std::string object = objectName(name);
    // O_EXCL makes a taken name fail with EEXIST. The mask drops execute bits and all access for
    // others, so 0666 becomes 0660.
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0660);
    if (fd < 0) return errno;
    // The umask must not narrow a group-shared region, nor widen anything.
    int err = fchmod(fd, mode & 0660) == 0 ? 0 : errno;
    // posix_fallocate returns the error instead of setting errno.
    if (err == 0) err = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err != 0) {
        ::close(fd);
        // The exclusive create succeeded, so this name is our own and removing it takes no other
        // owner's object.
        shm_unlink(object.c_str());
        return err;
    }
    fd_ = fd;
    size_ = size;
    object_ = std::move(object);
    return 0;
}

int Region::open(std::string_view name) {
    close();
    std::string object = objectName(name);
    int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    size_ = static_cast<std::size_t>(st.st_size);
    object_ = std::move(object);
    return 0;
}

int Region::map() {
    if (fd_ < 0) return EBADF;
    if (address_) return 0;
    // mmap refuses a zero length, which an opened object may have.
    if (size_ == 0) return EINVAL;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return errno;
    address_ = p;
    return 0;
}

void Region::unmap() noexcept {
    if (address_) munmap(address_, size_);
    address_ = nullptr;
}

int Region::unlink() {
    if (object_.empty()) return ENOENT;
    return shm_unlink(object_.c_str()) == 0 ? 0 : errno;
}

void Region::close() noexcept {
    // Must come before size_ is reset, because munmap needs the mapped length.
    unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    object_.clear();
}

}  // namespace kr::shm
