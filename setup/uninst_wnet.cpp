// The administrative network functions. Linux has no Windows network
// provider: the walk keeps its designed rules over a provider interface
// whose default has no network, and connections are not supported.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "setup/uninst.h"

namespace {

// Both connection functions return this code whatever their arguments.
constexpr int kErrorNotSupported = 50;

class NoNetwork : public wnProvider {
public:
    // A false here ends the walk at its first level, before any read or close.
    bool open(const wnResource*) override { return false; }
    bool read(std::vector<wnResource>&, std::size_t, std::size_t) override { return false; }
    void close() override {}
};

NoNetwork noNetwork;
// Null stands for the default provider; wnNetEnum makes that substitution.
std::atomic<wnProvider*> current{nullptr};

// Keeps the first character and lowers the rest: "SERVER1" becomes "Server1". The unsigned char
// cast keeps bytes above 127 in the range tolower accepts.
std::string lineOf(const std::string& name) {
    std::string out = name;
    for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

// One level below `container`; descends depth-first.
void wnEnumLevel(wnProvider& p, const wnResource* container, bool withDomain, FILE* file, std::size_t& total) {
    if (!p.open(container)) return;
    std::vector<wnResource> entries;
    // A failed read leaves an empty level instead of returning, so the close at the end still
    // pairs with the open.
    if (!p.read(entries, wnLevelEntries, wnLevelBytes)) entries.clear();
    if (entries.size() > wnLevelEntries) entries.resize(wnLevelEntries);
    total += entries.size();
    for (const wnResource& e : entries) {
        if (file) {
            // With a domain, names lose their first two characters, so "\\SERVER1" is written as
            // "Server1"; without one, only domain entries are written.
            if (withDomain && e.remoteName.size() >= 2) {
                std::fprintf(file, "%s\n", lineOf(e.remoteName.substr(2)).c_str());
            } else if (!withDomain && e.displayType == wnDisplayDomain) {
                std::fprintf(file, "%s\n", lineOf(e.remoteName).c_str());
            }
        }
        // A container is entered only if its name does not begin with two backslashes, its
        // provider matches and the total is still below the limit. The parent stays open
        // meanwhile, so a provider sees nested open and close calls.
        if ((e.usage & ~wnUsageReserved) == wnUsageContainer) {
            if (e.remoteName.rfind("\\\\", 0) != 0 && !::strcasecmp(e.provider.c_str(), wnProviderName) &&
                (withDomain || e.displayType != wnDisplayDomain) && total < wnTotalEntries)
                wnEnumLevel(p, &e, withDomain, file, total);
        } else if (e.usage != wnUsageReserved) {
            // The first entry that is neither a container nor purely reserved ends this level.
            break;
        }
    }
    p.close();
}

}  // namespace

// Only the pointer is stored, so the provider must outlive every walk that uses it; null brings
// back the default.
void wnProviderSet(wnProvider* provider) { current.store(provider); }

extern "C" {

int wnNetEnum(const char* domain, const char* file) {
    FILE* out = nullptr;
    if (file && *file) {
        out = std::fopen(file, "w");
        if (!out) return 0;
    }
    wnProvider* p = current.load();
    if (!p) p = &noNetwork;
    std::size_t total = 0;
    if (domain && *domain) {
        const wnResource start{wnDisplayDomain, wnUsageContainer, domain, wnProviderName};
        wnEnumLevel(*p, &start, true, out, total);
    } else {
        wnEnumLevel(*p, nullptr, false, out, total);
    }
    // fclose writes out the buffered lines, so its result also reports a failed last write.
    return out ? std::fclose(out) : 0;
}

// The password is never kept, logged or shown.
int wnConnectAsAdmin(const char*, const char*, const char*) { return kErrorNotSupported; }

int wnDisconnect(const char*) { return kErrorNotSupported; }

}
