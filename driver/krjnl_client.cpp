// The client of the kr-jnl device socket.
#include "driver/krjnl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/root/krroot.h"

using namespace kr::nt;

struct KRJNL_CLIENT {
    int Fd = -1;
    std::thread Reader;
    std::mutex Lock;
    struct Reply {
        NTSTATUS Status = 0;
        uint32_t Information = 0;
        std::vector<uint8_t> Output;
    };
    std::map<uint32_t, Reply> Replies;  // answers not yet waited for
    std::atomic<uint32_t> Answered{0};   // replies stored so far: a waiter that watches reads it unlocked
    // A watching waiter takes replies off the connection itself, one
    // waiter at a time, into this buffer (made by the first).
    std::mutex TakeLock;
    std::vector<uint8_t> TakeBuffer;
    // Each waiter's own wake-up, by the id it waits for: a reply wakes the
    // one thread that asked, not every thread with a request out (many
    // scanning threads ask about one file each).
    std::multimap<uint32_t, std::condition_variable*> Waiters;
    uint32_t NextId = 1;
    bool Dead = false;
    std::mutex SendLock;
};

namespace {

constexpr std::chrono::microseconds kWatch{200};

// Stores a reply frame of `n` bytes and wakes its waiter; false for a
// frame that is not one (the connection is then given up).
bool replyStore(KRJNL_CLIENT* c, const uint8_t* frame, ssize_t n) {
    if (n < static_cast<ssize_t>(KR_JNL_FRAME_HEAD)) return false;
    const uint32_t id = kr::le::get32(frame), bytes = kr::le::get32(frame + 12);
    if (bytes > static_cast<uint32_t>(n) - KR_JNL_FRAME_HEAD) return false;
    KRJNL_CLIENT::Reply r;
    r.Status = static_cast<NTSTATUS>(kr::le::get32(frame + 4));
    r.Information = kr::le::get32(frame + 8);
    r.Output.assign(frame + KR_JNL_FRAME_HEAD, frame + KR_JNL_FRAME_HEAD + bytes);
    std::lock_guard lock(c->Lock);
    c->Replies[id] = std::move(r);
    c->Answered.fetch_add(1, std::memory_order_release);
    const auto [first, end] = c->Waiters.equal_range(id);
    for (auto w = first; w != end; ++w) w->second->notify_one();
    return true;
}

void readerLoop(KRJNL_CLIENT* c) {
    std::vector<uint8_t> buffer(KR_JNL_FRAME_HEAD + KR_JNL_FRAME_MAXIMUM);
    for (;;) {
        const ssize_t n = ::recv(c->Fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (!replyStore(c, buffer.data(), n)) break;
    }
    std::lock_guard lock(c->Lock);
    c->Dead = true;
    for (const auto& [id, waiter] : c->Waiters) waiter->notify_one();
}

// A watching waiter's look at the connection: a reply that is there is
// taken and stored (whoever it is for), without waiting. False when the
// connection has ended or failed: the reader thread says so to everyone.
bool replyTake(KRJNL_CLIENT* c) {
    std::unique_lock take(c->TakeLock, std::try_to_lock);
    if (!take) return true;  // another waiter is looking
    if (c->TakeBuffer.empty()) c->TakeBuffer.resize(KR_JNL_FRAME_HEAD + KR_JNL_FRAME_MAXIMUM);
    const ssize_t n = ::recv(c->Fd, c->TakeBuffer.data(), c->TakeBuffer.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (replyStore(c, c->TakeBuffer.data(), n)) return true;
    if (n > 0) ::shutdown(c->Fd, SHUT_RDWR);  // not a reply: the reader ends the connection
    return false;
}

// One frame; the id it went with, or 0.
uint32_t sendFrame(KRJNL_CLIENT* c, uint32_t code, const void* input, uint32_t inputLength, uint32_t outputLength,
                   int journalFile) {
    if (inputLength > KR_JNL_FRAME_MAXIMUM || (inputLength && !input)) return 0;
    uint32_t id;
    {
        std::lock_guard lock(c->Lock);
        if (c->Dead) return 0;
        id = c->NextId++;
        if (c->NextId == 0) c->NextId = 1;
    }
    std::vector<uint8_t> frame(KR_JNL_FRAME_HEAD + inputLength);
    kr::le::put32(frame.data(), id);
    kr::le::put32(frame.data() + 4, code);
    kr::le::put32(frame.data() + 8, inputLength);
    kr::le::put32(frame.data() + 12, outputLength);
    if (inputLength) std::memcpy(frame.data() + KR_JNL_FRAME_HEAD, input, inputLength);
    iovec iov{frame.data(), frame.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (journalFile >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &journalFile, sizeof(int));
    }
    std::lock_guard send(c->SendLock);
    ssize_t n;
    do n = ::sendmsg(c->Fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(frame.size()) ? id : 0;
}

}  // namespace

void KrJnlSocketWatch(int fd, std::chrono::microseconds watch) {
    const auto end = std::chrono::steady_clock::now() + watch;
    do {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) return;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
}

// No side effect on the folder: the service's MS RPC layer opens it to
// local users, and finding the socket must not take that back.
std::string KrJnlDevicePath() { return kr::rootPath() + "/run/KorrindSystemsJournal"; }

int KrJnlClientOpen(const std::string& socketPath, KRJNL_CLIENT** client) {
    *client = nullptr;
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Room for the largest frame in one message.
    const int size = static_cast<int>(2 * (KR_JNL_FRAME_HEAD + KR_JNL_FRAME_MAXIMUM));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    auto* c = new KRJNL_CLIENT;
    c->Fd = fd;
    c->Reader = std::thread(readerLoop, c);
    *client = c;
    return 0;
}

void KrJnlClientClose(KRJNL_CLIENT* c) {
    if (!c) return;
    ::shutdown(c->Fd, SHUT_RDWR);
    if (c->Reader.joinable()) c->Reader.join();
    ::close(c->Fd);
    delete c;
}

uint32_t KrJnlClientSend(KRJNL_CLIENT* c, uint32_t code, const void* input, uint32_t inputLength,
                         uint32_t outputLength, int journalFile) {
    return sendFrame(c, code, input, inputLength, outputLength, journalFile);
}

NTSTATUS KrJnlClientWait(KRJNL_CLIENT* c, uint32_t id, void* output, uint32_t outputLength, uint32_t* returned,
                         std::chrono::milliseconds timeout) {
    if (returned) *returned = 0;
    std::unique_lock lock(c->Lock);
    bool answered = c->Replies.count(id) || c->Dead;
    // The daemon usually answers within a wake-up's time: the waiter
    // watches for a while before it sleeps, taking replies off the
    // connection itself, so that its reply needs no wake-up of the reader
    // thread nor of the waiter (a request per restored file, say, paid for
    // three).
    const auto watchEnd = std::chrono::steady_clock::now() + std::min<std::chrono::microseconds>(kWatch, timeout);
    bool watching = true;
    for (uint32_t seen = c->Answered.load(std::memory_order_acquire);
         !answered && watching && std::chrono::steady_clock::now() < watchEnd;) {
        lock.unlock();
        while (c->Answered.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < watchEnd) {
            if (!(watching = replyTake(c))) break;
            // Yielding: the thread that brings the reply may wait for
            // this very processor.
            if (c->Answered.load(std::memory_order_acquire) == seen) std::this_thread::yield();
        }
        lock.lock();
        seen = c->Answered.load(std::memory_order_acquire);
        answered = c->Replies.count(id) || c->Dead;
    }
    if (!answered) {
        std::condition_variable woken;
        const auto waiting = c->Waiters.emplace(id, &woken);
        answered = woken.wait_for(lock, timeout, [&] { return c->Replies.count(id) || c->Dead; });
        c->Waiters.erase(waiting);
    }
    auto it = c->Replies.find(id);
    if (it == c->Replies.end()) return answered ? STATUS_INVALID_HANDLE : STATUS_PENDING;
    KRJNL_CLIENT::Reply r = std::move(it->second);
    c->Replies.erase(it);
    lock.unlock();
    const auto n = static_cast<uint32_t>(std::min<size_t>(r.Output.size(), outputLength));
    if (n && output) std::memcpy(output, r.Output.data(), n);
    if (returned) *returned = output ? n : 0;
    return r.Status;
}

NTSTATUS KrJnlClientCancel(KRJNL_CLIENT* c, uint32_t id) {
    uint8_t in[4];
    kr::le::put32(in, id);
    const uint32_t cancel = sendFrame(c, KR_JNL_CANCEL_CODE, in, sizeof in, 0, -1);
    return cancel ? KrJnlClientWait(c, cancel, nullptr, 0, nullptr) : STATUS_INVALID_HANDLE;
}

NTSTATUS KrJnlDeviceIoControl(KRJNL_CLIENT* c, uint32_t code, const void* input, uint32_t inputLength, void* output,
                              uint32_t outputLength, uint32_t* returned, int journalFile) {
    if (returned) *returned = 0;
    const uint32_t id = sendFrame(c, code, input, inputLength, outputLength, journalFile);
    if (!id) return STATUS_INVALID_HANDLE;
    const NTSTATUS s = KrJnlClientWait(c, id, output, outputLength, returned);
    if (journalFile >= 0 && (NT_SUCCESS(s) || s == STATUS_CANCELLED)) ::close(journalFile);
    return s;
}
