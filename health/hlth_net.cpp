// The network checks: ping of this node and of the name servers, name
// resolution, the portmapper and the default ports.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "health/hlth_probe.h"
#include "health/krhlth.h"
#include "platform/text/krtext.h"

namespace {

// Separates trouble on the way to a name server from a definite answer about a name. The machine's
// probe gives 10050 for EAI_AGAIN and 10004 for EAI_SYSTEM, so these two lead to "Network problem"
// and not to "Unknown name" in khPing.
bool networkProblem(int code) { return code == khWsaInterrupted || code == khWsaNetDown; }

constexpr const char16_t* kTcpRecommendation = u"Recommendation: Verify your system has TCP/IP correctly installed.\n\n";

// The three helpers ask khEnvProbeGet() anew at each call, so a probe put in by khEnvProbeSet
// takes effect at once. Keeping the reference in a static would tie these checks to the first
// probe.
bool hostName(std::string& out) { return khEnvProbeGet().hostName(out); }
int resolve(const std::string& name, std::string& canonical, std::string& address) {
    return khEnvProbeGet().resolveName(name, canonical, address);
}
int reverse(const std::string& address, std::string& name) { return khEnvProbeGet().reverseName(address, name); }

bool dotted(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

// strerrordesc_np gives null for a number it does not know, and zero or a negative number is not
// looked up at all. Both cases end in the "No message" line, so the number is reported either way.
void khErrorTextAdd(int error) {
    const char* text = error > 0 ? strerrordesc_np(error) : nullptr;
    if (text) khMessageAdd(u" Error (%#x): %s\n", error, text);
    else khMessageAdd(u" No message for: %#x(%d)\n", error, error);
}

// Returns 0 when the target answered, 2 when no ICMP socket could be opened and 1 for the other
// failures. An empty target means this node. A failure leaves its reason in the message list,
// while a success below the information level of detail leaves the list as it was on entry, which
// khNetworkCheck relies on.
int khPing(std::u16string_view target, int level) {
    std::string name = kr::toOs(target);
    // The host name is fetched only for an empty target, and it then goes through the same name
    // branch as a named target.
    if (name.empty() && !hostName(name)) {
        khMessageAdd(u"Warning: Network appears \"Down\".\n");
        khMessageAdd(kTcpRecommendation);
        return 1;
    }
    std::string address, targetName;
    if (!dotted(name)) {
        std::string canonical;
        if (int e = resolve(name, canonical, address)) {
            if (networkProblem(e)) khMessageAdd(u" Network problem while contacting: %s\n", name);
            else if (e == khWsaHostNotFound) khMessageAdd(u" Unknown name: %s\n", name);
            else khMessageAdd(u" Bad IP address: %s\n", name);
            return 1;
        }
        targetName = name;
    } else {
        address = name;
        // A dotted target must have a reverse name too. Without one the method returns 1 here,
        // before an echo request is sent.
        if (int e = reverse(address, targetName)) {
            if (networkProblem(e)) khMessageAdd(u" Network problem while contacting: %s\n", name);
            else if (e == khWsaNoData) khMessageAdd(u" A valid IP address, but there is no data record available for: %s\n", name);
            else khMessageAdd(u" Bad IP address: %s\n", name);
            return 1;
        }
    }
    // The local names serve only the "Pinging" line, yet a node that cannot resolve its own name
    // fails the ping at this point.
    std::string local, fqdn, localAddress;
    if (!hostName(local)) {
        khMessageAdd(u"Warning: Network appears \"Down\".\n");
        return 1;
    }
    if (resolve(local, fqdn, localAddress) != 0) {
        khMessageAdd(u" Cannot get FQDN for: %s\n", local);
        return 1;
    }
    // The 32 is the payload size that MachineProbe::ping builds into its packet. It is not passed
    // between the two, so both places must change together.
    khMessageAdd(u" Pinging: %s (%s) from %s with %d bytes of data...\n", address, targetName, fqdn, 32);
    khPingReply reply;
    int error = khEnvProbeGet().ping(address, reply);
    // -1 is no errno value, so it must be caught before khErrorTextAdd gets the number.
    if (error == -1) {
        khMessageAdd(u"Error: WINSOCK not available.\n\n");
        khMessageAdd(kTcpRecommendation);
        return 2;
    }
    if (error == 0) {
        if (reply.milliseconds == 0) khMessageAdd(u" Got response in less than 1 ms.\n");
        else khMessageAdd(u" Got response in %d ms.\n", reply.milliseconds);
        // Exactly two messages were added on this path, the "Pinging" line and the response time.
        // Another message on the success path would need another drop, or khNetworkCheck would
        // later remove the wrong one.
        if (level != khReportInformation) {
            khMessageDropLast();
            khMessageDropLast();
        }
        return 0;
    }
    khMessageAdd(u" SendEcho to %s (%s) failed.\n", address, targetName);
    khErrorTextAdd(error);
    return 1;
}

// Runs the self ping, the name server pings and khNamingCheck in turn, and returns the worst of
// their results. A failed step does not stop the ones after it.
int khNetworkCheck(khCheckFlags, int level) {
    int result = khResultOk;
    // Outside the information level the failure text goes in before the ping, so that it stands
    // above the reason khPing adds. If the ping succeeds, the text is the last message again and
    // is dropped below.
    khMessageAdd(level == khReportInformation ? u"Pinging self...\n" : u"Error: A ping of this node failed.\n\n");
    if (khPing(u"", level) != 0) {
        khMessageAdd(u"\nRecommendation: A problem \"pinging\" the local node indicates a\nbasic problem with this "
                     u"node's TCP/IP configuration.\nVerify this node's TCP/IP settings.\n\n");
        ++khSeriousCount;
        result = khResultError;
    } else if (level != khReportInformation) {
        khMessageDropLast();
    }

    std::u16string servers;
    const std::u16string params = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\";
    // The first source with a non-empty list wins: the fixed setting, then the one from DHCP, then
    // the resolver's own. A value that exists but is empty counts as missing.
    if (!khRegStringGet(params + u"NameServer", servers) || servers.empty()) {
        if (!khRegStringGet(params + u"DhcpNameServer", servers) || servers.empty()) {
            // No administrator's choice: the resolver's own IPv4 servers.
            servers.clear();
            // The servers are joined with blanks because the loop below splits the list at white
            // space.
            for (const auto& s : khEnvProbeGet().nameServers()) servers += (servers.empty() ? u"" : u" ") + kr::fromOs(s);
        }
    }
    khMessageAdd(level == khReportInformation ? u"\nPinging Name servers...\n" : u"Warning: Cannot ping name server...\n");
    // count takes in each server looked at, failed both the malformed ones and those khPing could
    // not reach. With three servers, one malformed and one silent, they end as 3 and 2, and
    // khPotentialCount has grown by 2.
    int count = 0, failed = 0;
    std::istringstream words(kr::toOs(servers));
    for (std::string server; words >> server && count < 64;) {
        ++count;
        if (server.size() < 8 || server.size() > 15) {
            khMessageAdd(u"Warning: The configured name server %s has a malformed address format.\n\n", server);
            khMessageAdd(u"\nRecommendation: Correct the DNS address using the\nControl Panel Network applet.\n\n");
        } else if (khPing(kr::fromOs(server), level) != 0) {
            khMessageAdd(u"\nProblem pinging name server: %s.\n", server);
        } else {
            // Skips the tally below, which the two failure branches share.
            continue;
        }
        ++failed;
        ++khPotentialCount;
        // std::max keeps an error from the self ping from being lowered to a warning.
        result = std::max(result, static_cast<int>(khResultWarning));
    }
    if (failed) {
        khMessageAdd(u"\nRecommendation: Problems communicating with name servers can be\ncaused by transitory network "
                     u"dropouts, a name server being unavailable,\nor your local system could be misconfigured. Of "
                     u"the %d name servers \nconfigured, %d did not respond. Verify that DNS addresses are correct\non "
                     u"this system.\n\n",
                     count, failed);
    } else if (level != khReportInformation) {
        // With no failure, or no server at all, the "Cannot ping" heading is still the last
        // message, so this drop removes exactly that one.
        khMessageDropLast();
    }
    return std::max(result, khNamingCheck(level));
}

// Resolves the host name forward to an address and that address back to a name, and is content
// only when both names agree. The forward failure, the reverse failure and a mismatch fall through
// to one shared recommendation and count as one potential problem.
int khNamingCheck(int level) {
    int result = khResultOk;
    if (level == khReportInformation) khMessageAdd(u"\nNETWORK NAMING:\n\n");
    std::string host;
    if (!hostName(host)) {
        khMessageAdd(u"Warning: Cannot get the NetBIOS computer name of this system.\n\n");
        // This path adds two warnings and therefore counts two potential problems, though it
        // returns a single result.
        ++khPotentialCount;
        khMessageAdd(u"Warning: Network appears \"Down\".\n");
        khMessageAdd(kTcpRecommendation);
        ++khPotentialCount;
        return khResultWarning;
    }
    if (level == khReportInformation) khMessageAdd(u"Computer name = %s\n", host);
    std::string fqdn, address, back;
    if (int e = resolve(host, fqdn, address)) {
        khMessageAdd(u"Warning: This system's locally assigned TCP/IP name (%s) cannot\nbe resolved by the available "
                     u"name servers (error = %d).\n\n",
                     host, e);
    } else {
        if (level == khReportInformation) {
            khMessageAdd(u"Host name     = %s\n", host);
            khMessageAdd(u"FQDN          = %s\n", fqdn);
        }
        if (int e2 = reverse(address, back)) {
            khMessageAdd(u"Warning: This system's TCP/IP address cannot be resolved back\nto a network name by the "
                         u"available name servers (error = %d).\n\n",
                         e2);
        } else {
            if (level == khReportInformation) khMessageAdd(u"Network name  = %s\n\n", back);
            // The only successful return once the host name is known. DNS names ignore case, so
            // "web.example.org" matches "WEB.example.org", while a reverse name of "localhost"
            // would bring the warning below.
            if (kr::u16iequal(kr::fromOs(fqdn), kr::fromOs(back))) return result;
            khMessageAdd(u"Warning: The local name \"%s\" resolves to the full domain\nname of \"%s\". However the "
                         u"TCP/IP address of the\nlocal name resolves back to \"%s\".\n\n",
                         host, fqdn, back);
        }
    }
    khMessageAdd(u"Recommendation: Verify your system's TCP/IP configuration\nand your configured name servers.\n\n");
    ++khPotentialCount;
    return khResultWarning;
}

// 0 means that something accepted the connection, and any other value is the error that prevented
// it. Callers therefore read a non-zero result as "nobody listens there".
extern "C" int krPortExists(uint16_t port) { return khEnvProbeGet().portConnect(port); }

// The roles decide which question is asked. With a service role the portmapper is expected to run,
// so its silence is reported; without one the default ports are expected to be free, so a listener
// on them is reported.
int khPortCheck(uint32_t roles, int level) {
    int result = khResultOk;
    bool said = false;
    khEnvProbe& probe = khEnvProbeGet();
    // rpcbind is the system's own portmapper and takes the named one's place.
    const bool portmapper = probe.portmapperRuns();
    if ((roles & khCheckFlagServiceRoles) != 0) {
        if (!portmapper) {
            // A portmapper that did not answer the RPC call still passes if TCP port 111 accepts a
            // connection. When both fail, the text is added but result stays khResultOk and no
            // problem is counted.
            if (krPortExists(111) != 0) {
                khMessageAdd(u"The Korrind Systems Service is installed but a local\nportmapper is not responding. "
                             u"This condition is normal before\nrebooting when installing for the first time.\nIf this "
                             u"condition persists after rebooting, contact Korrind Systems\nTechnical Support.\n\n");
                said = true;
            } else if (level == khReportInformation) {
                khMessageAdd(u"The Korrind Systems Service is installed, and there is a \nTCP/IP portmapper running "
                             u"on this system.\n\n");
            }
        }
    } else {
        bool any = false;
        // Each port that accepts a connection gets its own warning and count, while the
        // recommendation follows once for all of them.
        for (uint16_t port : {uint16_t{20481}, uint16_t{20482}, uint16_t{20480}}) {
            if (krPortExists(port) != 0) continue;
            khMessageAdd(u"Warning: The default Korrind Systems TCP/IP port # %d is already\nbeing used on this "
                         u"system.\n\n",
                         port);
            ++khPotentialCount;
            result = khResultWarning;
            any = said = true;
        }
        if (any)
            khMessageAdd(u"Recommendation: The default Korrind Systems TCP/IP ports can be configured\nlocally to any "
                         u"value. Korrind Systems Technical Support can help you\nchoose and configure other "
                         u"ports.\n\n");
    }
    if (level == khReportInformation && !said) khMessageAdd(u"There were no TCP/IP port conflicts detected\n\n");
    return result;
}
