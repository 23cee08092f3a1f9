// The client object library's remote-call layer against the plain call
// wrapper, on one session to one server.
//
//   ob_call_bench SERVER [--calls N]
//
// Runs N (default 5000) KRtiGlobalInfoGet calls three ways: the call
// wrapper KRtiGlobalInfoGet_c on the calling thread (the peer), the jacket
// objkGlobalInfoGet from the window thread (the thread that started the
// library; no pump hook), and the jacket from another thread (the
// background slot). Prints each way's calls per second and the ratio of
// each jacket's time per call to the wrapper's. Goal: at most 1.5.
//
// The server must be reachable as the library reaches it: run the bench as
// root on the server's host with the server's KR_ROOT (the local endpoint
// authorizes root), or with stored console credentials.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "base/pi/pie.h"
#include "ob/obiter.h"
#include "ob/obops.h"
#include "platform/text/krtext.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(uint32_t calls, F call) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i)
        if (!call()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool direct(KRcsHandle session) {
    KRtiGlobalInfoStruct info{};
    bool ok = true;
    TRY {
        KRtiGlobalInfoGet_c(session, &info);
    } CATCH {
        ok = false;
    } END
    return ok;
}

bool jacket(KRcsHandle session) {
    KRtiGlobalInfoStruct info{};
    __gseaInfo eas;
    obEASInfoInit(eas);
    return objkGlobalInfoGet(session, &info, &eas) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ob_call_bench SERVER [--calls N]\n");
        return 2;
    }
    uint32_t calls = 5000;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--calls") calls = static_cast<uint32_t>(std::stoul(argv[++i]));
    int status = 0;
    {
        CObServerIterator it;
        CObServer* server = it.NewCServer(kr::u16(argv[1]), 0, 0, kr::u16(argv[1]));
        try {
            server->Connect();
        } catch (const CObException& e) {
            std::printf("connect failed: 0x%08X %s\n", e.GetErrorCode(), kr::toOs(e.GetErrorMessage()).c_str());
            return 1;
        }
        const KRcsHandle session = server->m_Session;
        // Warm both paths up.
        seconds(calls / 10 + 1, [&] { return direct(session); });
        seconds(calls / 10 + 1, [&] { return jacket(session); });
        const double wrapper = seconds(calls, [&] { return direct(session); });
        const double window = seconds(calls, [&] { return jacket(session); });
        const double background =
            std::async(std::launch::async, [&] { return seconds(calls, [&] { return jacket(session); }); }).get();
        if (wrapper <= 0 || window <= 0 || background <= 0) {
            std::printf("a call failed\n");
            status = 1;
        } else {
            std::printf("calls %u\n", calls);
            std::printf("wrapper     %10.0f calls/s\n", calls / wrapper);
            std::printf("window      %10.0f calls/s  ratio %.2f (goal at most 1.5)\n", calls / window,
                        window / wrapper);
            std::printf("background  %10.0f calls/s  ratio %.2f (goal at most 1.5)\n", calls / background,
                        background / wrapper);
        }
    }
    return status;
}
