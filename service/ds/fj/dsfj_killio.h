// The I/O backend of the crash-test processes: it counts the calls that
// change the disk and kills the process at one. The write it dies in can
// reach the disk in part: its first pages, or the 512-byte sectors that a
// pattern picks (as a power loss may leave a write of several sectors).
#pragma once

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "service/ds/fj/dsfj.h"

class dsfjKillIo : public dsfjIo {
public:
    bool armed = true;    // calls are counted only while armed
    bool half = true;     // a write of more than one page is cut after about half its pages
    // When not empty: sector i of the killed write reaches the disk when
    // tear[i % tear.size()] is '1' (the half rule is then not used).
    std::string tear;
    std::atomic<uint64_t> calls{0};  // the layer syncs several files at once
    uint64_t killAt = 0;  // 0: never

    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
        if (hit()) {
            if (!tear.empty()) {
                const size_t sector = 512;
                const auto* bytes = static_cast<const uint8_t*>(b);
                for (size_t i = 0; i * sector < n; ++i)
                    if (tear[i % tear.size()] == '1')
                        dsfjIo::pwrite(fd, bytes + i * sector, std::min(sector, n - i * sector),
                                       o + static_cast<off_t>(i * sector));
                die();
            }
            // A killed process loses a write only in whole pages.
            const size_t page = 4096;
            if (half && n > page) dsfjIo::pwrite(fd, b, std::max(page, n / 2 / page * page), o);
            die();
        }
        return dsfjIo::pwrite(fd, b, n, o);
    }
    int datasync(int fd) override { return hit() ? die() : dsfjIo::datasync(fd); }
    int truncate(int fd, off_t size) override { return hit() ? die() : dsfjIo::truncate(fd, size); }
    int allocate(int fd, off_t offset, off_t bytes) override {
        return hit() ? die() : dsfjIo::allocate(fd, offset, bytes);
    }
    int unlinkAt(int dir, const std::string& name) override { return hit() ? die() : dsfjIo::unlinkAt(dir, name); }
    int renameAt(int a, const std::string& an, int b, const std::string& bn) override {
        return hit() ? die() : dsfjIo::renameAt(a, an, b, bn);
    }

private:
    // True when this call is the one to die in; a half write dies itself.
    bool hit() {
        if (!armed) return false;
        const uint64_t n = ++calls;
        return killAt != 0 && n == killAt;
    }
    static int die() {
        ::raise(SIGKILL);
        return -1;
    }
};
