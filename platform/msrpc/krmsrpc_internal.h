// Pieces shared by the layer's server, client and name service.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/msrpc/krmsrpc.h"

namespace kr::msrpc::detail {

// An owned descriptor.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An IPv4 socket address for a host (empty: any address) and a port or
// service name; 0 or EINVAL.
int resolve(std::string_view host, std::string_view port, int socketType, sockaddr_in& out);

// Creates `dir` and its missing parents with the given mode.
int makeFolders(const std::string& dir, mode_t mode);

// Readies $KR_ROOT/run for the local endpoints: created when missing,
// searchable by everyone and writable by nobody but its owner; the
// installation root is made searchable by everyone. Gives the folder.
std::string runFolder(int& error);

// Whether ncalrpc's network address names this machine.
bool isLocalHost(std::string_view address);

}  // namespace kr::msrpc::detail
