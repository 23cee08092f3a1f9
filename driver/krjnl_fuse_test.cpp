// The filter's own helpers that need no mount.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/krjnl_fusefs.h"

namespace {

// The service's own opens are told by the requesting process, not the
// thread: a program's other threads, a child and a thread that is gone
// each map to the right number.
TEST(KrJnlFuseTest, ARequestingThreadIsTakenForItsProcess) {
    const pid_t self = ::getpid();
    EXPECT_EQ(krjnl_fuse::processOf(self), static_cast<uint32_t>(self));
    uint32_t ofOther = 0;
    pid_t other = 0;
    std::thread t([&] {
        other = static_cast<pid_t>(::syscall(SYS_gettid));
        ofOther = krjnl_fuse::processOf(other);
    });
    t.join();
    ASSERT_NE(other, self);
    EXPECT_EQ(ofOther, static_cast<uint32_t>(self));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char c;
        ::close(ready[1]);
        (void)!::read(ready[0], &c, 1);  // until the parent is done
        _exit(0);
    }
    ::close(ready[0]);
    EXPECT_EQ(krjnl_fuse::processOf(child), static_cast<uint32_t>(child));
    ::close(ready[1]);
    ::waitpid(child, nullptr, 0);
    // Reaped: no process; the number is given back as it came.
    EXPECT_EQ(krjnl_fuse::processOf(child), static_cast<uint32_t>(child));
    EXPECT_EQ(krjnl_fuse::processOf(0), 0u);
}

}  // namespace
