// Test support: a block of consecutive TCP ports held for one test's
// servers. Test programs run side by side (ctest -j); deriving the ports
// from the process id alone let two programs pick the same block now and
// then, and the second service then failed to set up its listening socket.
// A block is claimed with an exclusive lock on a file named after it, kept
// for as long as the claim lives, and skipped while any of its ports is
// bound by something else.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace krtest {

class PortBlock {
public:
    PortBlock() = default;
    ~PortBlock() { release(); }
    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;

    // Claims `width` consecutive ports of one of `blocks` blocks from
    // `base`, starting the search at a block derived from `seed`, and
    // returns the first port. A claim held before is given up first.
    uint16_t claim(int base, int blocks, int width, unsigned seed) {
        release();
        const std::string dir = "/tmp/kr-test-ports";
        std::filesystem::create_directories(dir);
        for (int i = 0; i < blocks; ++i) {
            const int port = base + static_cast<int>((seed + static_cast<unsigned>(i)) % static_cast<unsigned>(blocks)) * width;
            const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && allFree(port, width)) {
                fd_ = fd;
                return port_ = static_cast<uint16_t>(port);
            }
            ::close(fd);
        }
        throw std::runtime_error("no free block of test ports");
    }
    uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        port_ = 0;
    }

private:
    static bool allFree(int first, int width) {
        for (int port = first; port < first + width; ++port) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return false;
            const int on = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (!ok) return false;
        }
        return true;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace krtest
