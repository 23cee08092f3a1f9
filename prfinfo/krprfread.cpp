// krprfread [--service NAME] [--collect VALUE]
//
// Without --collect: prints the objects, instances and counter values of a
// running service's counter block, as a copy taken under the block's
// shared lock. With --collect: does what a performance monitor does —
// loads the provider that the service's "Performance" key names (this
// build's when there is none), calls its Open, then Collect with VALUE,
// and prints the objects returned. The service is "KRSvc" unless
// KR_PRF_SERVICE or --service names another; the provider is told the
// same name through KR_PRF_SERVICE.
//
// Exit status: 0 printed; 1 no block or an unreadable one, a provider that
// cannot be loaded, whose Open fails or whose data does not decode; 2 bad
// usage.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/prf/prf.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "prfinfo/prfdata.h"
#include "prfinfo/prfload.h"
#include "prfinfo/prfreader.h"

namespace {

constexpr std::size_t kMaxServiceName = 200;  // the block names stay within a file name

int usage(const char* why) {
    if (why) std::fputs(kr::format8("krprfread: %s\n", why).c_str(), stderr);
    std::fputs("usage: krprfread [--service NAME] [--collect VALUE]\n", stderr);
    return 2;
}

int failed(const std::string& text) {
    std::fputs(("krprfread: " + text + "\n").c_str(), stderr);
    return 1;
}

int printed(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int showBlock(const std::string& service) {
    kr::prfread::Snapshot snapshot;
    std::string detail;
    const int err = kr::prfread::read(kr::fromOs(service), snapshot, detail);
    if (err == ENOENT)
        return failed(kr::format8("service \"%s\" has no counter block (is it running with "
                                  "[PerfMon] EnableCounters=1?)",
                                  service));
    if (err == EPROTO)
        return failed(kr::format8("the counter block of \"%s\" is not laid out as this build lays it out: %s",
                                  service, detail));
    if (err != 0) return failed(kr::format8("cannot read the counter block of \"%s\": %s", service, detail));
    return printed(kr::prfread::format(snapshot));
}

int collect(const std::string& service, const std::string& value) {
    kr::prfread::LoadedProvider provider;
    std::string detail;
    if (!provider.load(kr::fromOs(service), detail)) return failed(detail);
    if (const uint32_t code = provider.open(); code != 0)
        return failed(kr::format8("PrfData_Open of \"%s\" failed with code %u", provider.path(), code));
    std::vector<uint8_t> data;
    uint32_t objects = 0;
    const std::u16string name = kr::fromOs(value);
    if (const uint32_t code = provider.collect(name, data, objects); code != 0)
        return failed(kr::format8("PrfData_Collect of \"%s\" failed with code %u", provider.path(), code));
    std::vector<kr::prfread::CollectedObject> decoded;
    if (!kr::prfread::decodeCollected(data, objects, decoded, detail))
        return failed(kr::format8("the data that \"%s\" returned does not decode: %s", provider.path(), detail));
    const auto names = kr::prfread::titleNames(kr::reg::Hive(kr::reg::Root::LocalMachine));
    return printed(kr::prfread::formatCollected(name, static_cast<uint32_t>(data.size()), decoded, names));
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> service, value;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--service" && i + 1 < argc) {
            service = argv[++i];
        } else if (arg == "--collect" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
            return 0;
        } else {
            return usage(kr::format8("unknown argument \"%s\"", arg).c_str());
        }
    }
    if (service) {
        if (service->empty() || service->size() > kMaxServiceName)
            return usage("the service name must have 1 to 200 bytes");
        // The provider takes its service name from there.
        setenv("KR_PRF_SERVICE", service->c_str(), 1);
    }
    const std::string name = service ? *service : kr::toOs(prfServiceNameGet());
    return value ? collect(name, *value) : showBlock(name);
}
