// The serving loop of a mount. One thread reads the device and does each
// request itself. A thread that sleeps at the device is not free: the
// kernel wakes one sleeper for every request it queues, even when the
// reading thread takes the request, so sleepers at the device cost a
// wake-up per request. More readers join only when every reader has been
// on one request for a whole tick (an open of a pipe whose writer comes
// through the mount, a lock wait, a slow disk), and leave again when they
// find another reader waiting for work.
//
// The roles: readers (at the device or on a request); one watcher, which
// looks at the readers once a tick while requests come and sleeps while
// none do; parked threads, started as they were first needed, which wait
// to watch.
#include "driver/krjnl_fusefs.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace krjnl_fuse {
namespace {

using namespace std::chrono_literals;

// How long a reader that answered watches the device before it sleeps.
constexpr auto kWatch = 100us;
// How long every reader may spend on its requests before another joins.
constexpr auto kTick = 500us;
// Ticks without a request before the watcher sleeps until one comes.
constexpr int kQuietTicks = 20;

enum class Role { Reader, Watcher, Parked, Done };

struct Pool {
    Filter* F = nullptr;
    int Most = 1;  // threads, at most
    std::mutex M;
    std::condition_variable ParkedWake;
    std::condition_variable WatcherWake;
    std::vector<std::thread> Threads;
    int Parked = 0;
    bool WatcherWanted = false;
    bool Watching = false;
    bool JoinNow = false;  // a reader is about to wait for its journal
    bool Stopping = false;
    // Readers at the device, not on a request.
    std::atomic<int> Idle{0};
    // Requests begun plus requests ended: unchanged over a tick while no
    // reader took or finished one.
    std::atomic<uint64_t> Events{0};
    std::atomic<bool> WatcherAsleep{false};
};

void run(Pool* p, Role role, int number);

// The pool whose reader this thread is, if it is one.
thread_local Pool* tReading = nullptr;

// Another thread to watch: a parked one, a new one, or (when the threads
// are all in use) the next reader that leaves. Under the pool's lock.
void watcherWant(Pool& p) {
    p.WatcherWanted = true;
    if (p.Parked > 0) return p.ParkedWake.notify_one();
    if (static_cast<int>(p.Threads.size()) + 1 >= p.Most) return;
    try {
        p.WatcherWanted = false;
        p.Threads.emplace_back(run, &p, Role::Watcher, static_cast<int>(p.Threads.size()) + 1);
    } catch (const std::system_error&) {
        p.WatcherWanted = true;
    }
}

void watcherWake(Pool& p) {
    std::lock_guard lock(p.M);
    p.WatcherAsleep.store(false);
    p.WatcherWake.notify_one();
}

// A reader leaving because another waits at the device: its next role.
bool leave(Pool& p, Role* next) {
    std::lock_guard lock(p.M);
    if (p.Stopping) return false;
    if (p.WatcherWanted) {
        p.WatcherWanted = false;
        *next = Role::Watcher;
    } else {
        *next = Role::Parked;
    }
    return true;
}

// Requests from the device until the mount ends (Done) or this reader is
// not needed. Readers wait with an exclusive wake-up each (one request
// wakes one reader); the filter's stop event wakes them all.
Role read(Pool& p, int wait, fuse_buf& buf) {
    fuse_session* s = p.F->Session;
    p.Idle.fetch_add(1);
    bool answered = false;
    while (!fuse_session_exited(s)) {
        int n = fuse_session_receive_buf(s, &buf);
        // Nothing queued yet: the program just answered sends its next
        // request within a wake-up's time, from another processor (the
        // kernel spreads the two over idle ones). Asleep, the reader would
        // be woken on an idle processor that must first come out of its
        // halt, for every request: it watches the device a while first.
        // It asks the device itself, so the call that finds a request
        // also takes it (a readiness poll first costs a call per request).
        if (n == -EAGAIN && answered) {
            const auto end = std::chrono::steady_clock::now() + kWatch;
            do {
                __builtin_ia32_pause();
                n = fuse_session_receive_buf(s, &buf);
            } while (n == -EAGAIN && std::chrono::steady_clock::now() < end);
        }
        answered = false;
        if (n > 0) {
            answered = true;
            // Counted before the reader stops being idle: a watcher never
            // sees every reader busy with the count it saw a tick ago.
            p.Events.fetch_add(1);
            p.Idle.fetch_sub(1);
            if (p.WatcherAsleep.load()) watcherWake(p);
            fuse_session_process_buf(s, &buf);
            p.Events.fetch_add(1);
            Role next;
            if (p.Idle.load() > 0 && leave(p, &next)) return next;
            p.Idle.fetch_add(1);
            continue;
        }
        if (n != -EAGAIN && n != -EINTR) break;  // the mount is gone (the session says so)
        if (n == -EINTR) continue;
        epoll_event ready[2];
        if (::epoll_wait(wait, ready, 2, -1) < 0 && errno != EINTR) break;
    }
    p.Idle.fetch_sub(1);
    return Role::Done;
}

// Once a tick while requests come: when no request began or ended during
// the tick and no reader waits at the device, every reader spent the
// whole tick on one request, and this thread becomes a reader too.
Role watch(Pool& p) {
    std::unique_lock lock(p.M);
    p.Watching = true;
    uint64_t last = p.Events.load();
    int quiet = 0;
    auto join = [&] {
        p.Watching = false;
        p.JoinNow = false;
        watcherWant(p);
        return Role::Reader;
    };
    while (!p.Stopping) {
        p.WatcherWake.wait_for(lock, kTick, [&] { return p.JoinNow || p.Stopping; });
        if (p.Stopping) break;
        if (p.JoinNow) {
            if (p.Idle.load() == 0) return join();
            p.JoinNow = false;
        }
        const uint64_t now = p.Events.load();
        if (now == last && p.Idle.load() == 0) return join();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        if (quiet < kQuietTicks) continue;
        // Asleep until a reader takes a request: it looks at this flag
        // after counting the request, and this thread at the count after
        // setting the flag, so one of them sees the other.
        p.WatcherAsleep.store(true);
        if (p.Events.load() == last)
            p.WatcherWake.wait(lock, [&] { return !p.WatcherAsleep.load() || p.JoinNow || p.Stopping; });
        p.WatcherAsleep.store(false);
        last = p.Events.load();
        quiet = 0;
    }
    p.Watching = false;
    return Role::Done;
}

Role park(Pool& p) {
    std::unique_lock lock(p.M);
    ++p.Parked;
    p.ParkedWake.wait(lock, [&] { return p.Stopping || p.WatcherWanted; });
    --p.Parked;
    if (p.Stopping) return Role::Done;
    p.WatcherWanted = false;
    return Role::Watcher;
}

void run(Pool* p, Role role, int number) {
    char name[16];
    std::snprintf(name, sizeof name, "KrJnlServe%d", number);
    pthread_setname_np(pthread_self(), name);
    int wait = -1;
    fuse_buf buf{};
    while (role != Role::Done) {
        switch (role) {
        case Role::Reader:
            if (wait < 0) {
                wait = ::epoll_create1(EPOLL_CLOEXEC);
                // Out of descriptors a joining reader stays out: the
                // readers already there serve on (ending the mount would
                // leave every program waiting on it), and it parks after a
                // pause rather than be asked again at once.
                if (wait < 0 && number > 0 && (errno == EMFILE || errno == ENFILE)) {
                    descriptorsRefused(p->F);
                    std::this_thread::sleep_for(10ms);
                    role = Role::Parked;
                    break;
                }
                epoll_event in{};
                in.events = EPOLLIN | EPOLLEXCLUSIVE;
                in.data.fd = fuse_session_fd(p->F->Session);
                epoll_event stop{};
                stop.events = EPOLLIN;
                stop.data.fd = p->F->Stop;
                if (wait < 0 || ::epoll_ctl(wait, EPOLL_CTL_ADD, in.data.fd, &in) != 0 ||
                    ::epoll_ctl(wait, EPOLL_CTL_ADD, p->F->Stop, &stop) != 0) {
                    std::perror("kr-jnl: serving thread");
                    fuse_session_exit(p->F->Session);
                    role = Role::Done;
                    break;
                }
            }
            tReading = p;
            role = read(*p, wait, buf);
            tReading = nullptr;
            break;
        case Role::Watcher: role = watch(*p); break;
        case Role::Parked: role = park(*p); break;
        case Role::Done: break;
        }
    }
    ::free(buf.mem);
    if (wait >= 0) ::close(wait);
    // The first thread to end ends them all: a reader ends only with the
    // mount, and the others wait on the pool.
    std::lock_guard lock(p->M);
    p->Stopping = true;
    p->ParkedWake.notify_all();
    p->WatcherWake.notify_all();
}

}  // namespace

void serveWaitBegins() {
    Pool* p = tReading;
    if (!p || p->Idle.load() > 0) return;
    std::lock_guard lock(p->M);
    if (p->Stopping || !p->Watching || p->JoinNow) return;
    p->JoinNow = true;
    p->WatcherWake.notify_one();
}

void serveMount(Filter* f) {
    const int device = fuse_session_fd(f->Session);
    ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
    Pool p;
    p.F = f;
    p.Most = std::max(1, f->Options.LoopThreads);
    {
        std::lock_guard lock(p.M);
        if (p.Most > 1) watcherWant(p);
    }
    run(&p, Role::Reader, 0);
    // No thread starts once the pool stops.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(p.M);
        threads.swap(p.Threads);
    }
    for (std::thread& t : threads) t.join();
}

}  // namespace krjnl_fuse
