// The journal stream of the file-transfer channel against a raw TCP copy
// of the same bytes, in one run, on the same file and into the same folder.
//
//   ffx_bench [--mib N] [--rounds R] [--dir DIR] [--smoke]
//
// DIR (a fresh folder under TMPDIR or /tmp by default) is the root of the
// run: settings, the journal and the inbound folder.
//
// Workload: a journal of N MiB (1024 by default) is written first. The
// channel runs as a partnership of this process with itself over its own
// listener on loopback (no management program is registered, so it runs
// beside a service): both transmit threads and both receive routines of
// the real code. The journal goes as the journal manager hands it over:
// begin, send requests of 256 KiB, end; the time runs from the begin to
// the end notification, when the inbound file in the folder "Inbound" is
// complete. Peer: one sender that sends the same file over one TCP
// connection with sendfile(2); on the other side one thread reads the
// connection into buffers and a second writes them into a file of the
// same folder, so that its disk and its network overlap as the channel's
// do. Each is run R times (3 by default), alternately; the best rate of
// each counts. Prints both rates in MB/s, their ratio and, last, whether
// the goal (at least 0.8) is met. --smoke: 64 MiB, one round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "service/cs/csffx_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSend = 0x40000;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void journalWrite(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t written = 0, x = 88172645463325252ULL;
    while (written < size) {
        for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(chunk.data() + i, &x, 8);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
        if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
        written += n;
    }
    ::close(fd);
}

// The same bytes at a few places: the copies are whole.
bool same(const std::string& a, const std::string& b, uint64_t size) {
    if (std::filesystem::file_size(a) != size || std::filesystem::file_size(b) != size) return false;
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = true;
    std::vector<char> x(4096), y(4096);
    for (uint64_t at : {uint64_t{0}, size / 3, size / 2, size > 4096 ? size - 4096 : 0}) {
        const ssize_t n = ::pread(fa, x.data(), x.size(), static_cast<off_t>(at));
        ok = ok && n >= 0 && ::pread(fb, y.data(), y.size(), static_cast<off_t>(at)) == n &&
             std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    }
    ::close(fa);
    ::close(fb);
    return ok;
}

// The peer's receiving side: buffers go from the thread that reads the
// connection to the thread that writes the file and back; a full queue
// holds the reader up, as the channel's receive buffers do.
class Handoff {
public:
    static constexpr size_t kBuffers = 8, kSize = 0x40000;
    Handoff() {
        for (auto& b : buffers_) b.resize(kSize);
        for (auto& b : buffers_) free_.push_back({b.data(), 0});
    }
    struct Piece {
        char* data;
        size_t size;  // 0: the end of the stream
    };
    Piece freeTake() { return take(free_); }
    void freeGive(Piece p) { give(free_, p); }
    Piece fullTake() { return take(full_); }
    void fullGive(Piece p) { give(full_, p); }

private:
    Piece take(std::deque<Piece>& q) {
        std::unique_lock<std::mutex> l(m_);
        changed_.wait(l, [&] { return !q.empty(); });
        const Piece p = q.front();
        q.pop_front();
        return p;
    }
    void give(std::deque<Piece>& q, Piece p) {
        {
            std::lock_guard<std::mutex> l(m_);
            q.push_back(p);
        }
        changed_.notify_all();
    }
    std::vector<char> buffers_[kBuffers];
    std::mutex m_;
    std::condition_variable changed_;
    std::deque<Piece> free_, full_;
};

// Fills a buffer from the connection; fewer bytes only at its end.
size_t receiveInto(int conn, char* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(conn, data + got, size - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// The peer: sendfile(2) of the whole file into one connection; a reading
// thread and a writing thread on the other end.
double rawCopy(const std::string& source, const std::string& target, uint64_t size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listener);
        return 0;
    }
    const auto start = Clock::now();
    Handoff handoff;
    std::thread receiver([&] {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        for (;;) {
            Handoff::Piece p = handoff.freeTake();
            p.size = conn < 0 ? 0 : receiveInto(conn, p.data, Handoff::kSize);
            handoff.fullGive(p);
            if (p.size < Handoff::kSize) break;
        }
        if (conn >= 0) ::close(conn);
    });
    std::thread writer([&] {
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool failed = out < 0;
        for (;;) {
            const Handoff::Piece p = handoff.fullTake();
            if (!failed && p.size > 0) failed = ::write(out, p.data, p.size) != static_cast<ssize_t>(p.size);
            handoff.freeGive(p);
            if (p.size < Handoff::kSize) break;
        }
        if (out >= 0) ::close(out);
    });
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::shutdown(listener, SHUT_RDWR);  // wakes the accept: the copy ends empty
    } else {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = 0;
        while (in >= 0 && static_cast<uint64_t>(offset) < size)
            if (::sendfile(s, in, &offset, static_cast<size_t>(size - static_cast<uint64_t>(offset))) <= 0) break;
        if (in >= 0) ::close(in);
    }
    ::close(s);
    receiver.join();
    writer.join();
    const double t = seconds(start);
    ::close(listener);
    return t;
}

// The channel's listener on a port of this run's own. The port is held
// from its look-up on (see freePort), so it is only taken when another
// program bound it after an unheld look-up of its own: then the next port
// is tried, a bounded number of times.
bool ffxListen(std::string& port) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint16_t candidate = ffxtest::freePort();
        if (candidate == 0) continue;
        port = std::to_string(candidate);
        kr::u16copy(__csGlobal.settings.FFXPort, 16, kr::u16(port));
        bool listening = false;
        TRY {
            piscListen(kr::u16(port).c_str(), __csFileReceiveThread);
            listening = true;
        } CATCH {
            std::fprintf(stderr, "ffx_bench: port %s is taken, trying another\n", port.c_str());
        } END
        if (listening) return true;
    }
    return false;
}

// The channel: begin, sends of 256 KiB, end, until the end is noticed.
double channelCopy(ffxtest::SelfPair& pair, const std::string& source, uint32_t number, uint64_t size) {
    const __jmJournalID id{ffxtest::task(1), number};
    const std::u16string from = kr::fs::fromOs(source);
    const std::u16string to = jmInboundFileName(u"D:\\journal\\", id);
    const auto start = Clock::now();
    csFilePartialTransmitBegin(pair.a.session, from.c_str(), to.c_str(), &id);
    for (uint64_t offset = 0; offset < size; offset += kSend)
        csFilePartialTransmitSend(pair.a.session, &id, nullptr, 0, static_cast<uint32_t>(offset),
                                  static_cast<uint32_t>(std::min<uint64_t>(kSend, size - offset)));
    csFilePartialTransmitEnd(pair.a.session, &id, nullptr, 0);
    if (!ffxtest::journals().waitEnded(number, 600000)) return 0;
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    int rounds = 3;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            mib = 64;
            rounds = 1;
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ffx_bench [--mib N] [--rounds R] [--dir DIR] [--smoke]\n");
            return 2;
        }
    }
    const bool ownDir = dir.empty();
    if (ownDir) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ffx_bench-XXXXXX";
        if (!::mkdtemp(templ.data())) return 1;
        dir = templ;
    }
    if (mib == 0 || mib > 4095 || rounds < 1) {
        std::fprintf(stderr, "ffx_bench: --mib 1 to 4095, --rounds at least 1\n");
        return 2;
    }
    const uint64_t size = mib << 20;
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/Outbound");
    setenv("KR_ROOT", dir.c_str(), 1);
    kr::rootSet(dir);
    // Nobody watches a run: no console listener, one port fewer to find.
    piciServerWantedSet(FALSE);
    if (!LIBBaseInit()) return 1;
    csInit1();
    ffxtest::journalsInstall(dir + "/journal");
    std::string port;
    if (!ffxListen(port)) {
        std::fprintf(stderr, "ffx_bench: no port for the channel's listener\n");
        return 1;
    }
    ffxtest::SelfPair pair = ffxtest::selfPairMake();
    if (!ffxtest::transmitStart(pair.a) || !ffxtest::transmitStart(pair.b)) {
        std::fprintf(stderr, "ffx_bench: the partnership did not connect\n");
        return 1;
    }

    const std::string source = dir + "/Outbound/Journal1";
    journalWrite(source, size);
    const std::string raw = dir + "/journal/Inbound/raw";
    double bestRaw = 0, bestChannel = 0;
    bool whole = true;
    for (int r = 0; r < rounds; ++r) {
        const double tr = rawCopy(source, raw, size);
        whole = whole && tr > 0 && same(source, raw, size);
        std::filesystem::remove(raw);
        const uint32_t number = static_cast<uint32_t>(r + 1);
        const double tc = channelCopy(pair, source, number, size);
        const std::string inbound = ffxtest::journals().inboundPath({ffxtest::task(1), number});
        whole = whole && tc > 0 && same(source, inbound, size);
        std::filesystem::remove(inbound);
        const double mbRaw = tr > 0 ? size / 1e6 / tr : 0, mbChannel = tc > 0 ? size / 1e6 / tc : 0;
        std::printf("round %d: raw TCP copy %.0f MB/s, journal stream %.0f MB/s\n", r + 1, mbRaw, mbChannel);
        bestRaw = std::max(bestRaw, mbRaw);
        bestChannel = std::max(bestChannel, mbChannel);
    }
    ffxtest::partnerEnd(pair.a);
    ffxtest::partnerEnd(pair.b);
    piscListenStop(kr::u16(port).c_str());
    csDeInit1();
    LIBBaseDeinit();
    std::filesystem::remove(source);
    if (ownDir) std::filesystem::remove_all(dir);
    if (!whole) {
        std::fprintf(stderr, "ffx_bench: a copy is not the journal\n");
        return 1;
    }
    std::printf("journal: %llu MiB, sends of 256 KiB, %d round(s), best of each\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("raw TCP copy (sendfile; a receiving and a writing thread): %.0f MB/s\n", bestRaw);
    std::printf("file-transfer journal stream (begin to end notification): %.0f MB/s\n", bestChannel);
    const double ratio = bestChannel / bestRaw;
    std::printf("ratio (stream / raw, goal >= 0.8): %.2f, goal %s\n", ratio, ratio >= 0.8 ? "met" : "NOT met");
    return 0;
}
