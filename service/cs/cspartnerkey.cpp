// The partner proof.
#include "service/cs/cspartnerkey.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <string.h>
#include "platform/root/krroot.h"
#include "service/cs/cs_internal.h"
#include "service/cs/cssession.h"

// Makes a single read into a 64-byte buffer, so a longer file counts only with its first 64 bytes.
// `length` is written on success alone. The returned copy belongs to the caller, who must wipe it
// after use, as both callers below do.
std::optional<std::array<uint8_t, 64>> csPartnerKeyLoad(size_t* length) {
    const std::string path = kr::rootSub("etc") + "/partner.key";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::array<uint8_t, 64> key{};
    // Starts at -1 so that a failed fstat, a refused mode and a failed read share the exit below
    // without a second log line.
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0) {
        // 044 holds the read bits of group and others: mode 0640 leaves 040 and is refused, 0600
        // leaves 0 and passes.
        if ((st.st_mode & 044) != 0) {
            csLog(1, u"The partner key %S may be read by group or others: it is not used", path);
        } else {
            n = ::read(fd, key.data(), key.size());
        }
    }
    ::close(fd);
    // The cast keeps the comparison signed; against an unsigned minimum, -1 would turn into a huge
    // number and pass as a key.
    if (n < static_cast<ssize_t>(csPartnerKeyMinimum)) {
        if (n >= 0) csLog(1, u"The partner key %S is shorter than %d bytes: it is not used", path, csPartnerKeyMinimum);
        explicit_bzero(key.data(), key.size());
        return std::nullopt;
    }
    *length = static_cast<size_t>(n);
    return key;
}

bool csPartnerKeyPresent() {
    size_t length = 0;
    auto key = csPartnerKeyLoad(&length);
    if (!key) return false;
    explicit_bzero(key->data(), key->size());
    return true;
}

// The key file is read anew on each call, so a replaced key counts from the next proof on.
bool csPartnerProofMake(const KRcsServerCommID& id, std::u16string_view hostName, uint8_t out[32]) {
    size_t length = 0;
    auto key = csPartnerKeyLoad(&length);
    if (!key) return false;
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, length, key->data());
    uint8_t idBytes[16];
    csGuidPut(idBytes, id);
    hmac_sha256_update(&ctx, sizeof idBytes, idBytes);
    for (char16_t c : hostName) {
        // Splitting by shifts gives the same bytes on any host: u'A' (0x0041) is hashed as 41 00.
        const uint8_t unit[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
        hmac_sha256_update(&ctx, 2, unit);
    }
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
    explicit_bzero(key->data(), key->size());
    explicit_bzero(&ctx, sizeof ctx);
    return true;
}

bool csPartnerProofCheck(const KRcsServerCommID& id, std::u16string_view hostName, const uint8_t proof[32]) {
    uint8_t expected[32];
    if (!csPartnerProofMake(id, hostName, expected)) return false;
    const bool equal = memeql_sec(expected, proof, 32) != 0;
    explicit_bzero(expected, sizeof expected);
    return equal;
}

bool csAddressIsLocal(uint32_t address) {
    // An address of one of our interfaces, or one in the network of a
    // loopback interface (all of 127/8 on an ordinary machine).
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool local = false;
    for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        const uint32_t mask = i->ifa_netmask ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : ~0u;
        local = own == address || ((i->ifa_flags & IFF_LOOPBACK) && (own & mask) == (address & mask));
    }
    ::freeifaddrs(list);
    return local;
}
