// The I/O backend of the crash-test processes: it counts the calls that
// change the disk and kills the process at one.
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
    std::atomic<uint64_t> calls{0};  // the layer syncs several files at once
    uint64_t killAt = 0;  // 0: never

    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
        if (hit()) {
            // A killed process loses a write only in whole pages.
            const size_t page = 4096;
            if (half && n > page) dsfjIo::pwrite(fd, b, std::max(page, n / 2 / page * page), o);
            die();
        }
        return dsfjIo::pwrite(fd, b, n, o);
    }
    int datasync(int fd) override { return hit() ? die() : dsfjIo::datasync(fd); }
    int truncate(int fd, off_t size) override { return hit() ? die() : dsfjIo::truncate(fd, size); }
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
