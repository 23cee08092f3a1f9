// The device socket stand-in for tests.
#include "driver/krjnl_fake.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/krle.h"
#include "driver/krjnl_client.h"
#include "driver/krjnl_internal.h"

using namespace kr::nt;

// Serves the journal writer core over a local socket, with one thread accepting and one more for
// each connection. A connection thread turns frames into device requests and sends the replies,
// some of them later from whichever thread completes the request. The tables that tests fill and
// read, and the lists of connections, are shared under lock_. The accepting thread starts last,
// once the socket is listening.
KrJnlFakeServer::KrJnlFakeServer(const std::string& root, bool echo) : echo_(echo) {
    std::filesystem::create_directories(root + "/run");
    path_ = root + "/run/KorrindSystemsJournal";
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("krjnl fake: cannot listen at " + path_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Shutting the listener down ends the accept loop, and joining it means that
// connections_ can no longer grow. Shutting the connections down then wakes their threads out of
// recvmsg so they can be joined. lock_ is released before the joins because a serving thread may
// still need it.
KrJnlFakeServer::~KrJnlFakeServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(lock_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

std::vector<uint32_t> KrJnlFakeServer::Codes() const {
    std::lock_guard lock(lock_);
    return codes_;
}

void KrJnlFakeServer::WriteOpenedSet(std::set<std::u16string> paths) {
    std::lock_guard lock(lock_);
    writeOpened_ = std::move(paths);
}

void KrJnlFakeServer::EventPost(uint32_t type, uint64_t sets, const std::u16string& name) {
    KrJnlEventPost(host_.Device(), type, name, sets);
}

// Entries are added, not replaced, and serve lets the last one for a code win. A later entry with
// status 0 therefore lifts an earlier refusal.
void KrJnlFakeServer::Refuse(uint32_t code, int32_t status) {
    std::lock_guard lock(lock_);
    refused_.emplace_back(code, status);
}

// Polls 1000 times with 10 ms between, about 10 seconds. The count covers the requests since the
// server started, not since this call.
bool KrJnlFakeServer::WaitFor(uint32_t code, size_t count) const {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(lock_);
            size_t n = 0;
            for (uint32_t c : codes_) n += c == code;
            if (n >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void KrJnlFakeServer::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The descriptor and its thread are listed under one lock, so the two lists stay in step.
        std::lock_guard lock(lock_);
        fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void KrJnlFakeServer::serve(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len);
    KrJnlHandle handle = KrJnlDeviceOpen(host_.Device(), static_cast<uint32_t>(peer.pid));
    // Shared with the completion callbacks, which may run on another thread and outlive this
    // function. The mutex lives as long as the last of them.
    auto sendLock = std::make_shared<std::mutex>();
    auto reply = [fd, sendLock](uint32_t id, const KR_JNL_IO_RESULT& r) {
        std::vector<uint8_t> frame(KR_JNL_FRAME_HEAD + r.Output.size());
        kr::le::put32(frame.data(), id);
        kr::le::put32(frame.data() + 4, static_cast<uint32_t>(r.Status));
        kr::le::put32(frame.data() + 8, r.Information);
        kr::le::put32(frame.data() + 12, static_cast<uint32_t>(r.Output.size()));
        if (!r.Output.empty()) std::memcpy(frame.data() + KR_JNL_FRAME_HEAD, r.Output.data(), r.Output.size());
        std::lock_guard lock(*sendLock);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    };
    std::vector<uint8_t> buffer(KR_JNL_FRAME_HEAD + KR_JNL_FRAME_MAXIMUM);
    for (;;) {
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        KrJnlSocketWatch(fd, KR_JNL_SERVE_WATCH);  // as the daemon serves
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        // Also catches 0, when the peer has closed, and -1 on error. The cast keeps the comparison
        // signed, so that -1 counts as short.
        if (n < static_cast<ssize_t>(KR_JNL_FRAME_HEAD)) break;
        // A descriptor that comes with a frame belongs to this loop, which closes it after the
        // request whatever the result, and also before it gives up on a bad frame.
        int passed = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
        const uint32_t id = kr::le::get32(buffer.data()), code = kr::le::get32(buffer.data() + 4),
                       inLength = kr::le::get32(buffer.data() + 8), outLength = kr::le::get32(buffer.data() + 12);
        // The subtraction cannot wrap, as n was just found to be at least the head. A frame that
        // claims more input than it brought ends the connection.
        if (inLength > static_cast<uint32_t>(n) - KR_JNL_FRAME_HEAD || outLength > KR_JNL_FRAME_MAXIMUM) {
            if (passed >= 0) ::close(passed);
            break;
        }
        const std::span<const uint8_t> input(buffer.data() + KR_JNL_FRAME_HEAD, inLength);
        int32_t refusal = 0;
        bool opened = false;
        {
            std::lock_guard lock(lock_);
            // Recorded before the request is answered, so refused and cancel requests are listed
            // too.
            codes_.push_back(code);
            for (auto& [c, s] : refused_)
                if (c == code) refusal = s;
            if (code == IOCTL_KRJNL_IS_WRITE_OPENED) {
                // Two bytes make a character and an odd last byte is ignored. Trailing zeros are
                // cut so that a terminated path equals the plain one given by the test.
                std::u16string path(inLength / 2, 0);
                for (size_t i = 0; i < path.size(); ++i) path[i] = kr::le::get16(input.data() + 2 * i);
                while (!path.empty() && path.back() == 0) path.pop_back();
                opened = writeOpened_.count(path) > 0;
            }
        }
        if (echo_) {
            std::printf("0x%08X\n", code);
            std::fflush(stdout);
        }
        KR_JNL_IO_RESULT r;
        // Comes before the refusal, so Refuse has no effect on cancels. The input holds the id of
        // the request to cancel.
        if (code == KR_JNL_CANCEL_CODE) {
            r.Status = inLength >= 4 ? KrJnlDeviceCancel(host_.Device(), handle, kr::le::get32(input.data()))
                                     : STATUS_INVALID_PARAMETER;
        } else if (refusal) {
            r.Status = refusal;
        } else if (code == 0x8D072028 || code == 0x8D07202C) {
            r.Status = STATUS_INVALID_PARAMETER;
        } else if (code == IOCTL_KRJNL_IS_WRITE_OPENED) {
            r.Information = 4;
            r.Output = {static_cast<uint8_t>(opened ? 1 : 0), 0, 0, 0};
        } else {
            KR_JNL_DEVICE_REQUEST request;
            request.Code = code;
            // Points into buffer, which the next recvmsg overwrites, so it holds only until the
            // loop goes round.
            request.Input = input;
            request.OutputLength = outLength;
            request.JournalFile = passed;
            request.RequestId = id;
            request.Complete = [reply, id](const KR_JNL_IO_RESULT& later) { reply(id, later); };
            r = KrJnlDeviceControl(host_.Device(), handle, std::move(request));
        }
        if (passed >= 0) ::close(passed);
        // A pending request is answered later through Complete, which carries its own copy of the
        // id. Replying here as well would give the client two answers.
        if (r.Status != STATUS_PENDING) reply(id, r);
    }
    KrJnlDeviceClose(host_.Device(), handle);
}
