// Fuzz target for the receive side of the file-transfer channel: the
// input is what a bound partner sends (preambles, data blocks and
// postambles in any order). Every packet runs through the real handlers
// until the stream ends or breaks the protocol; then the partner's journal
// records are drained and the partner goes. The journal manager, the tasks
// and the store are the fakes of the channel's tests.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "service/cs/csffx_test_env.h"

namespace {

std::string root;

void start() {
    char folder[] = "/tmp/ffx_fuzz-XXXXXX";
    root = ::mkdtemp(folder);
    setenv("KR_ROOT", root.c_str(), 1);
    kr::rootSet(root);
    if (!LIBBaseInit()) std::abort();
    csInit1();
    ffxtest::journalsInstall(root + "/jroot");
    ffxtest::storeInstall();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (start(), true);
    (void)started;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    ffxtest::Partner p = ffxtest::partnerMake(u"fuzz", "127.0.0.1", TRUE, 4);
    __piscHandleStruct handle{};
    handle.Socket = static_cast<uint32_t>(sv[0]);
    {
        pismMutexGuard guard(p.sc->SCMutex);
        p.sc->ffx->rcvBuffer.assign(0x10000, 0);
        p.sc->ffx->socketInbound = &handle;
    }
    std::thread writer([&] {
        size_t at = 0;
        while (at < size) {
            const ssize_t n = ::send(sv[1], data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
    });
    // The replies (restores, restore completes) are read and dropped.
    std::thread reader([&] {
        char sink[4096];
        while (::recv(sv[1], sink, sizeof sink, 0) > 0) {
        }
    });
    while (csFFXPacketReceive(p.sc, &handle) == 0) {
    }
    // A writer still blocked on a full buffer ends with the connection.
    ::shutdown(sv[0], SHUT_RDWR);
    writer.join();
    reader.join();
    __csFFXReqEventDrain(p.sc, csErrorDisconnected);
    {
        pismMutexGuard guard(p.sc->SCMutex);
        p.sc->ffx->socketInbound = nullptr;
    }
    ::close(sv[0]);
    ::close(sv[1]);
    ffxtest::partnerEnd(p);
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(root + "/jroot/Inbound", ignored))
        std::filesystem::remove(e.path(), ignored);
    return 0;
}
