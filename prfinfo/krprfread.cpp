// krprfread [--service NAME]: prints the objects, instances and counter
// values of a running service's counter block ("KRSvc" by default), as a
// copy taken under the block's shared lock.
//
// Exit status: 0 printed, 1 no block or an unreadable one, 2 bad usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "prfinfo/prfreader.h"

namespace {

constexpr std::size_t kMaxServiceName = 200;  // the block names stay within a file name

int usage(const char* why) {
    if (why) std::fputs(kr::format8("krprfread: %s\n", why).c_str(), stderr);
    std::fputs("usage: krprfread [--service NAME]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string service = "KRSvc";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--service" && i + 1 < argc) {
            service = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
            return 0;
        } else {
            return usage(kr::format8("unknown argument \"%s\"", arg).c_str());
        }
    }
    if (service.empty() || service.size() > kMaxServiceName || service.find('\0') != std::string::npos)
        return usage("the service name must have 1 to 200 bytes");

    kr::prfread::Snapshot snapshot;
    std::string detail;
    const int err = kr::prfread::read(kr::fromOs(service), snapshot, detail);
    if (err == ENOENT) {
        std::fputs(kr::format8("krprfread: service \"%s\" has no counter block (is it running with "
                               "[PerfMon] EnableCounters=1?)\n",
                               service)
                       .c_str(),
                   stderr);
        return 1;
    }
    if (err == EPROTO) {
        std::fputs(kr::format8("krprfread: the counter block of \"%s\" is not laid out as this build lays it out: %s\n",
                               service, detail)
                       .c_str(),
                   stderr);
        return 1;
    }
    if (err != 0) {
        std::fputs(kr::format8("krprfread: cannot read the counter block of \"%s\": %s\n", service, detail).c_str(),
                   stderr);
        return 1;
    }
    std::fputs(kr::prfread::format(snapshot).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
