// The machine's own probe: /proc for processors and memory, the volume
// table and statvfs for drives, an ICMP socket for pings, rpcbind for the
// portmapper.
#include "health/hlth_probe.h"

#include <arpa/inet.h>
#include <limits.h>
#include <mntent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"

namespace {

// Owns one socket and closes it on each return path. Copying is deleted because two copies would
// close the same descriptor twice. ping() assigns fd directly, which is sound only while it is
// still negative, since the old descriptor is not closed on assignment.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The Internet checksum: the data is summed as big-endian 16-bit words, the carries are folded
// back in and the result is inverted. A sum of 0x1F0F0 folds to 0xF0F1 and yields 0x0F0E. The
// packet's checksum field must be zero during the sum.
uint16_t icmpChecksum(const uint8_t* data, std::size_t size) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (size & 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Compares whole path components: "/data" holds "/data" and "/data/x" but not "/database". The
// root is handled first because in "/etc" the character after "/" is "e" and not another slash.
bool beneath(std::string_view path, std::string_view dir) {
    if (dir == "/") return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Turns getaddrinfo and getnameinfo errors into the numbers that khPing compares with and
// khNamingCheck prints. A code without a case of its own becomes khWsaNoRecovery, so a failure
// cannot come out as 0.
int resolverError(int eai) {
    switch (eai) {
    case EAI_NONAME: return khWsaHostNotFound;
    case EAI_NODATA: return khWsaNoData;
    case EAI_AGAIN: return khWsaNetDown;
    case EAI_SYSTEM: return khWsaInterrupted;
    default: return khWsaNoRecovery;
    }
}

class MachineProbe final : public khEnvProbe {
public:
    bool hostName(std::string& out) override {
        char host[256] = {};
        // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
        // terminated even if it was cut.
        if (gethostname(host, sizeof host - 1) != 0) return false;
        out = host;
        return !out.empty();
    }

    int resolveName(const std::string& name, std::string& canonical, std::string& address) override {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type getaddrinfo may list the same address once per type. Only the
        // first entry is used here.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
        // An empty list without an error is treated as an unknown name, because the code below
        // reads the first entry unconditionally.
        if (rc != 0 || !list) return resolverError(rc ? rc : EAI_NONAME);
        canonical = list->ai_canonname ? list->ai_canonname : name;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
        address = text;
        // The canonical name and the address both live in the list, so it can be freed only after
        // they have been copied out.
        freeaddrinfo(list);
        return 0;
    }

    int reverseName(const std::string& address, std::string& name) override {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return khWsaNoRecovery;
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes a missing name an error. Without it getnameinfo would return the
        // address as text, and the reverse lookup would seem to have succeeded.
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        if (rc != 0) return resolverError(rc);
        name = host;
        return 0;
    }

    bool systemInfo(khSystemInfo& out) override {
        utsname name{};
        if (uname(&name) != 0) return false;
        out.machine = name.machine;
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf gives -1 when it cannot tell, and one processor is then assumed.
        out.processors = n > 0 ? static_cast<uint32_t>(n) : 1;
        std::ifstream in("/proc/cpuinfo");
        // The first "model name" line with a colon is enough, as the file repeats it for each
        // processor. Where there is no such line, out.model stays as it came in and the call still
        // succeeds.
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("model name")) continue;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            out.model = line.substr(colon + 1);
            while (!out.model.empty() && out.model.front() == ' ') out.model.erase(0, 1);
            break;
        }
        return true;
    }

    // Succeeds only if all four figures were found. On false some fields of out may already be
    // filled, so the caller must go by the result.
    bool memory(khMemoryInfo& out) override {
        std::ifstream in("/proc/meminfo");
        if (!in) return false;
        int seen = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string key;
            uint64_t kb = 0;
            if (!(words >> key >> kb)) continue;
            // The file counts in units of 1024 bytes: "MemTotal: 16384 kB" becomes 16777216.
            uint64_t bytes = kb * 1024;
            if (key == "MemTotal:") out.memTotal = bytes, ++seen;
            else if (key == "MemAvailable:") out.memAvailable = bytes, ++seen;
            else if (key == "SwapTotal:") out.swapTotal = bytes, ++seen;
            else if (key == "SwapFree:") out.swapFree = bytes, ++seen;
        }
        return seen == 4;
    }

    bool installRoot(std::string& out) override {
        out = kr::rootPath();
        return !out.empty();
    }

    // Reads the mount table once, then finds for each volume the mount that holds its folder. A
    // volume whose folder does not resolve, or that lies beneath no mount, is left out without
    // failing the call.
    bool drives(std::vector<khDriveInfo>& out) override {
        struct Mount {
            std::string dir, type;
        };
        std::vector<Mount> mounts;
        FILE* table = setmntent("/proc/self/mounts", "r");
        if (!table) return false;
        mntent entry;
        char buffer[4096];
        while (getmntent_r(table, &entry, buffer, sizeof buffer)) mounts.push_back({entry.mnt_dir, entry.mnt_type});
        endmntent(table);
        for (const auto& volume : kr::fs::volumesGet()) {
            khDriveInfo d;
            d.letter = volume.letter;
            char resolved[PATH_MAX];
            // Links must be resolved first, because the mount is found by comparing path prefixes
            // and a link may lead to another file system.
            if (!realpath(volume.folder.c_str(), resolved)) continue;
            // The longest mount directory wins: of "/", "/srv" and "/srv/data", the last one holds
            // "/srv/data/vol". The >= lets a later entry replace an earlier one for the same
            // directory, since a later mount covers the one below it.
            const Mount* best = nullptr;
            for (const auto& m : mounts)
                if (beneath(resolved, m.dir) && (!best || m.dir.size() >= best->dir.size())) best = &m;
            if (!best) continue;
            d.fixed = !kr::fs::fsTypeNotFixed(best->type);
            d.secure = kr::fs::fsTypeSecure(best->type);
            d.fsType = best->type;
            struct statvfs info {};
            // A volume that cannot be queried is still listed, with infoOk left false and the
            // sizes at zero.
            if (statvfs(resolved, &info) == 0) {
                d.infoOk = true;
                // Block counts are in units of f_frsize. The cast comes before the multiplication
                // so that it is done in 64 bits. For the free space, f_bavail leaves out the
                // blocks reserved for root.
                d.totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
                d.freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
            }
            out.push_back(d);
        }
        return true;
    }

    // Sends one echo request and waits up to five seconds for the reply that belongs to it,
    // passing over whatever else arrives on the socket.
    int ping(const std::string& address, khPingReply& reply) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return EINVAL;
        // An ICMP datagram socket where the system allows it, else a raw
        // socket (root).
        bool raw = false;
        Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (s.fd < 0) {
            s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            raw = true;
        }
        // -1 cannot be mistaken for an errno value, which is positive, and khPing gives it a
        // message of its own.
        if (s.fd < 0) return -1;
        int ttl = 32;
        setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        // Shared by all pings of the process, so each takes a new number and a late reply to an
        // earlier ping is not accepted for this one. It is atomic so that pings on several threads
        // do not draw the same number, and it wraps to 0 after 65535.
        static std::atomic<uint16_t> sequence{1};
        const uint16_t id = static_cast<uint16_t>(getpid());
        const uint16_t seq = sequence++;
        // An eight-byte ICMP header and 32 bytes of payload. The two checksum bytes stay zero
        // until the sum over the finished packet has been taken; the identifier and sequence go in
        // high byte first.
        uint8_t packet[8 + 32] = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
        for (int i = 0; i < 32; ++i) packet[8 + i] = static_cast<uint8_t>(i);
        uint16_t sum = icmpChecksum(packet, sizeof packet);
        packet[2] = static_cast<uint8_t>(sum >> 8);
        packet[3] = static_cast<uint8_t>(sum);
        auto start = std::chrono::steady_clock::now();
        if (sendto(s.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return errno;
        // The deadline is fixed once, and each round waits only for what is left of it. Otherwise
        // a stream of unrelated packets could prolong the wait without end.
        const auto deadline = start + std::chrono::milliseconds(5000);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd p{s.fd, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return ETIMEDOUT;
            // Room for the longest IPv4 header, 60 bytes, plus 1500 bytes of packet.
            uint8_t in[60 + 1500];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t got = recvfrom(s.fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got < 0) return errno;
            const uint8_t* icmp = in;
            ssize_t size = got;
            if (raw) {
                // A raw socket delivers the IP header in front of the ICMP message. Its length is
                // the low half of the first byte in units of four bytes: 0x45 gives 5 * 4 = 20.
                std::size_t header = static_cast<std::size_t>(in[0] & 0x0F) * 4;
                if (got < static_cast<ssize_t>(header)) continue;
                icmp += header;
                size -= static_cast<ssize_t>(header);
            }
            // The size test must come first, as the tests after it read up to the eighth byte. The
            // type test also passes over our own request, which a raw socket sees when the target
            // is this host.
            if (size < 8 || icmp[0] != ICMP_ECHOREPLY || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
            // A datagram socket's identifier is the kernel's; only the raw
            // socket sees other processes' replies.
            if (raw && (icmp[4] != uint8_t(id >> 8) || icmp[5] != uint8_t(id))) continue;
            if (icmp[6] != uint8_t(seq >> 8) || icmp[7] != uint8_t(seq)) continue;
            // Whole milliseconds, cut and not rounded: 0.7 ms becomes 0, which khPing reports as
            // "less than 1 ms".
            reply.milliseconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - start)
                                                           .count());
            return 0;
        }
    }

    // Keeps only servers written as IPv4 addresses, the one form that ping() can send to. A file
    // that cannot be opened gives an empty list.
    std::vector<std::string> nameServers() override {
        std::vector<std::string> out;
        std::ifstream in("/etc/resolv.conf");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string key, address;
            if (!(words >> key >> address) || key != "nameserver") continue;
            in_addr a{};
            if (inet_pton(AF_INET, address.c_str(), &a) == 1) out.push_back(address);
        }
        return out;
    }

    bool portmapperRuns() override {
        Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (s.fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(111);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The transaction number is compared with the one in the reply, so a stray datagram is not
        // taken for the answer.
        const uint32_t xid = static_cast<uint32_t>(getpid()) ^ 0x4B524854u;
        // A call to procedure 0 of program 100000 version 2, no credentials.
        const uint32_t call[10] = {htonl(xid), htonl(0), htonl(2), htonl(100000), htonl(2), htonl(0), 0, 0, 0, 0};
        if (sendto(s.fd, call, sizeof call, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
        // Up to four datagrams are looked at, each awaited for at most 500 ms, so the call lasts
        // about two seconds at the longest. Silence ends it at once; only a datagram that does not
        // match uses up a try.
        for (int tries = 0; tries < 4; ++tries) {
            pollfd p{s.fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) return false;
            // Only the first 24 bytes are wanted: recv cuts a longer datagram to that size, and a
            // shorter one fails the size test. The sixth word is the status only when the verifier
            // has no body.
            uint32_t reply[6] = {};
            ssize_t got = recv(s.fd, reply, sizeof reply, 0);
            // xid, REPLY, MSG_ACCEPTED, verifier flavour and length, SUCCESS.
            if (got == static_cast<ssize_t>(sizeof reply) && ntohl(reply[0]) == xid && ntohl(reply[1]) == 1 &&
                ntohl(reply[2]) == 0 && ntohl(reply[5]) == 0)
                return true;
        }
        return false;
    }

    int portConnect(uint16_t port) override {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) return errno;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return EHOSTUNREACH;
        sockaddr_in to{};
        std::memcpy(&to, list->ai_addr, sizeof to);
        freeaddrinfo(list);
        to.sin_port = htons(port);
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.fd < 0) return errno;
        // The fallback makes sure that a failed connect never returns 0, which krPortExists passes
        // on as "somebody listens".
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return errno ? errno : ECONNREFUSED;
        return 0;
    }
};

// Null stands for the machine's own probe. The pointer is not owned: whoever sets a probe must
// keep it alive until it has been replaced and no check is still using it.
std::atomic<khEnvProbe*> gProbe{nullptr};

}  // namespace

// The exchange swaps and reads in one step, so a test can keep the returned pointer and put it
// back afterwards.
khEnvProbe* khEnvProbeSet(khEnvProbe* probe) { return gProbe.exchange(probe); }

// The static probe is built on the first call, and the language makes that safe across threads.
// The choice is made per call, so a reference obtained earlier does not follow a later
// khEnvProbeSet.
khEnvProbe& khEnvProbeGet() {
    static MachineProbe machine;
    khEnvProbe* p = gProbe.load();
    return p ? *p : machine;
}
