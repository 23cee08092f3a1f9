// The two threads of a connection's put or get pipe hand buffers to each
// other; each watches briefly for the other's move before it sleeps, since
// a sleep and a wake-up cost more than the move it waits for (a run's read
// or send, a few blocks' puts).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class csFFXWatch {
public:
    // Returns once `ready()` holds: looks for it for a while, then sleeps
    // until a wake() finds it.
    template <class Ready>
    void await(Ready ready) {
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (!ready()) {
            if (std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
                continue;
            }
            // The count of sleepers is raised before the last look: a side
            // that changes the counts after that look sees the sleeper and
            // wakes it.
            std::unique_lock lock(mutex_);
            sleepers_.fetch_add(1);
            changed_.wait(lock, ready);
            sleepers_.fetch_sub(1);
            return;
        }
    }

    // After a change that may make the other side ready.
    void wake() {
        if (sleepers_.load() == 0) return;
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }

    // The pipe's thread's last act, told under the lock: the pipe may be
    // gone as soon as the lock is free.
    void endTell() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // Waits for the pipe's thread's endTell().
    void endWait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ended_; });
    }

private:
    static constexpr auto kWatch = std::chrono::microseconds(400);

    std::atomic<int> sleepers_{0};
    bool ended_ = false;  // under mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
};
