/*
 * Wakes and sleeps on 32-bit words through Linux futex calls, so that one thread can wait for
 * several journals at once. The two wake functions differ in futex kind: the header's word is
 * shared between processes, the wake word private to one, and a sleeper's Private flag must match.
 * The wait reports a possible change for each outcome but a timeout or a missing system call, so
 * its caller must compare the words again.
 */
#include "service/jm/jmwake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "service/jm/jmfile.h"

namespace {

long futexWake(const uint32_t* word, int op) { return ::syscall(SYS_futex, word, op, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

void jmWritePositionWake(const uint8_t* header) { futexWake(reinterpret_cast<const uint32_t*>(header + jmWritePositionOffset), FUTEX_WAKE); }

void jmWakeWordWake(const uint32_t* word) { futexWake(word, FUTEX_WAKE_PRIVATE); }

jmWakeResult jmWakeWordsWait(std::span<const jmWakeWord> words, std::chrono::nanoseconds timeout) {
    futex_waitv waiters[jmWakeWordsMost] = {};
    const size_t n = std::min(words.size(), jmWakeWordsMost);
    for (size_t i = 0; i < n; ++i) {
        waiters[i].val = words[i].Value;
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i].Word);
        waiters[i].flags = FUTEX_32 | (words[i].Private ? FUTEX_PRIVATE_FLAG : 0);
    }
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec += static_cast<long>(ns % 1000000000);
    // The call takes an absolute deadline whose nanoseconds stay below one second: 900000000 plus
    // 200000000 carries to one second and 100000000.
    if (until.tv_nsec >= 1000000000) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000;
    }
    if (::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(n), 0u, &until, CLOCK_MONOTONIC) >= 0)
        return jmWakeResult::Changed;
    switch (errno) {
        case ETIMEDOUT: return jmWakeResult::TimedOut;
        case ENOSYS: return jmWakeResult::Unsupported;
        // EAGAIN: a word had moved already; EFAULT: a journal's header was
        // let go of meanwhile; EINTR: a signal. The caller looks again.
        default: return jmWakeResult::Changed;
    }
}
