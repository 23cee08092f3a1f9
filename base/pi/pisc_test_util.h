// Test support of the socket module: what a call threw, plain loopback
// peers, and routines for listeners that report what they saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pisc.h"
#include "base/pi/pisc_internal.h"
#include "platform/text/krtext.h"
#include "tests/support/freeport.h"
#include "tests/support/krbase_env.h"

namespace pisctest {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;  // only against hangs

// What a call threw and the fields it attached.
struct Thrown {
    uint32_t code = 0;
    int32_t socketError = 0;
    int32_t ntError = 0;
    std::u16string address, service, serverName, fileName;
};

template <class F>
Thrown thrownBy(F f) {
    Thrown t;
    TRY {
        f();
    } CATCH {
        t.code = CATCH_CODE;
        t.socketError = krtest::attachedNumber(KRgseaSocketError);
        t.ntError = krtest::attachedNumber(KRgseaNTError);
        t.address = krtest::attachedText(KRgseaSocketAddress);
        t.service = krtest::attachedText(KRgseaSocketService);
        t.serverName = krtest::attachedText(KRgseaServerName);
        t.fileName = krtest::attachedText(KRgseaFileName);
    } END
    return t;
}

inline std::u16string number(uint32_t n) { return kr::u16(std::to_string(n)); }

// A descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain listening socket on 127.0.0.1 with a port of the kernel's
// choice.
class RawServer {
public:
    RawServer() : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof a;
        EXPECT_EQ(::bind(listen_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_.fd, 8), 0);
        ::getsockname(listen_.fd, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    std::u16string service() const { return number(port_); }
    Fd accept() {
        pollfd p{listen_.fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return Fd();
        return Fd(::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd listen_;
    uint16_t port_ = 0;
};

// A port on which nothing listens until the test's listener does, handed
// to nobody else.
inline uint16_t freePort() { return krtest::heldFreePort(); }

inline Fd rawConnect(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return s;
}

inline void rawSend(int fd, const void* data, size_t size) {
    ASSERT_EQ(::send(fd, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
}

// Reads `size` bytes (fewer when the peer closes or nothing comes).
inline std::string rawRead(int fd, size_t size) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (out.size() < size && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

inline uint32_t connectionCount() {
    pismMutexGuard guard(__piscModule.Mutex);
    return __piscModule.ConnectionList->CountOfRecords;
}

inline uint32_t listenerCount() {
    pismMutexGuard guard(__piscModule.Mutex);
    return __piscModule.ListenList->CountOfRecords;
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What the connection routines of the tests saw; one per test.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<__piscHandleStruct> records;  // accepted handles, as they began
    std::vector<uint32_t> codes;              // the error that ended each routine
    std::vector<std::u16string> names;        // piscFileReceive's name
    std::vector<int32_t> sizes;               // piscFileReceive's size
    std::vector<int32_t> ntErrors;
    int ended = 0;

    void reset() {
        std::lock_guard l(m);
        records.clear();
        codes.clear();
        names.clear();
        sizes.clear();
        ntErrors.clear();
        ended = 0;
    }
    bool waitEnded(int count) {
        std::unique_lock l(m);
        return cv.wait_for(l, kPatience, [&] { return ended >= count; });
    }
    bool waitBegun(size_t count) {
        std::unique_lock l(m);
        return cv.wait_for(l, kPatience, [&] { return records.size() >= count; });
    }
};
inline Seen seen;

// Echoes 4-byte blocks until the connection fails, then closes it.
inline void echoRoutine(void* argument) {
    auto handle = static_cast<__piscHandle>(argument);
    {
        std::lock_guard l(seen.m);
        seen.records.push_back(*handle);
    }
    seen.cv.notify_all();
    uint32_t code = 0;
    TRY {
        for (int i = 0; i < 10000; ++i) {
            char block[4];
            uint32_t length = sizeof block;
            piscRecv(handle, block, &length, TRUE);
            piscSend(handle, block, length);
        }
    } CATCH {
        code = CATCH_CODE;
    } END
    piscClose(handle);
    {
        std::lock_guard l(seen.m);
        seen.codes.push_back(code);
        ++seen.ended;
    }
    seen.cv.notify_all();
}

// Receives one file, then closes the connection.
inline void receiveOnceRoutine(void* argument) {
    auto handle = static_cast<__piscHandle>(argument);
    {
        std::lock_guard l(seen.m);
        seen.records.push_back(*handle);
    }
    seen.cv.notify_all();
    char16_t name[piscFileNameUnits] = {};
    int32_t size = -1;
    Thrown t = thrownBy([&] { piscFileReceive(handle, name, &size); });
    piscClose(handle);
    {
        std::lock_guard l(seen.m);
        seen.codes.push_back(t.code);
        seen.names.push_back(name);
        seen.sizes.push_back(size);
        seen.ntErrors.push_back(t.ntError);
        ++seen.ended;
    }
    seen.cv.notify_all();
}

// The library (and with it the socket module) started over a fresh root,
// files received beneath a scratch folder.
class Pisc : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        seen.reset();
        dirOs_ = krtest::freshDir("pisc");
        ASSERT_FALSE(dirOs_.empty());
        piscFileReceiveFolderSet(kr::fromOs(dirOs_).c_str());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dirOs_, ec);
        KrBaseTest::TearDown();
    }
    std::string dirOs_;
};

}  // namespace pisctest
