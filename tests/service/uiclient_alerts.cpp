// csuiclient's alert routing steps: the routing of every alert kind as the
// console's alert configuration reads it (the kinds the message texts
// define, in their order, item I being the I-th), one kind written by that
// index, and the server's mail sender settings. Recipient lists are
// printed and taken as the console keeps them: names joined by ";", "-"
// for none.
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "tests/service/uiclient.h"

namespace uiclient {

namespace {

// Room in bytes for one recipient list. alertcfg passes it as the limit of both the mail and the
// netsend list and sizes both buffers by it, so the limit told and the memory behind it stay
// equal.
constexpr uint32_t kListRoom = 32000;

struct Kind {
    uint32_t id;
    std::u16string description;
};

// Walks the alert enumeration once and copies out id and description. The position in the result
// is the ITEM number that alertcfg prints and alertcfgset takes, so both steps must get their
// kinds from here, unsorted and unfiltered.
std::vector<Kind> kinds() {
    std::vector<Kind> found;
    gseaAlertEnumHandle handle = gseaAlertEnumOpen();
    // The size bound keeps an enumeration that never returns null from running on.
    for (gseaAlertInformationStruct* k = gseaAlertEnumFirst(handle); k && found.size() < 1024;
         k = gseaAlertEnumNext(handle)) {
        // The text is copied before pimFree releases the record it points into. u16nlen stops at
        // 513 units, so a description without a terminator is cut there.
        found.push_back({k->AlertID, std::u16string(k->Description, kr::u16nlen(k->Description, 513))});
        pimFree(k);
    }
    gseaAlertEnumClose(handle);
    return found;
}

// Packs names as little-endian UTF-16, a zero unit after each name and one more zero unit after
// the last. "A;B" becomes A 0 B 0 0, which is 10 bytes; "-" becomes the closing unit alone, 2
// bytes.
std::vector<uint8_t> listOf(const std::string& given) {
    std::vector<uint8_t> b;
    auto put = [&b](char16_t c) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    };
    if (given != "-") {
        const std::u16string text = kr::u16(given);
        size_t from = 0;
        while (from <= text.size()) {
            size_t end = text.find(u';', from);
            if (end == std::u16string::npos) end = text.size();
            // Empty names, as in "A;;B" or after a trailing ";", are dropped: a zero unit of their
            // own would read as the end of the list.
            if (end > from) {
                for (size_t i = from; i < end; ++i) put(text[i]);
                put(0);
            }
            from = end + 1;
        }
    }
    put(0);
    return b;
}

// Reads the redirections possible, then asks for each kind's routing in turn. Lines are collected
// and printed only when every call has succeeded, so a failure halfway leaves no partial listing;
// the line built from the failed call is thrown away with the rest.
void alertcfg(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    uint32_t possible = 0;
    failed = attempt(step, [&] { possible = KRtiAlertRedirectionGet_c(s); });
    if (!failed.empty()) return;
    const std::vector<Kind> all = kinds();
    std::vector<std::string> lines;
    for (size_t i = 0; i < all.size() && failed.empty(); ++i) {
        // Fresh buffers for each kind, so no names of the kind before can show in this one's list.
        std::vector<uint8_t> mail(kListRoom), net(kListRoom);
        uint32_t routes = 0, mailBytes = 0, netBytes = 0;
        failed = attempt(step, [&] {
            KRtiAlertConfigGet_c(s, all[i].id, kListRoom, kListRoom, &routes, &mailBytes, mail.data(), &netBytes,
                                 net.data());
        });
        lines.push_back("alert " + std::to_string(i) + " routes " + hex(routes) + " mail " + nameList(mail, mailBytes) +
                        " netsend " + nameList(net, netBytes) + " desc " + kr::toOs(all[i].description));
    }
    if (!failed.empty()) return;
    line("alertcfg 0x00000000 possible " + hex(possible) + " count " + std::to_string(all.size()));
    for (const std::string& text : lines) line(text);
}

void alertcfgset(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // The declarators are evaluated left to right, which is what ties each arg() call to its place
    // in ITEM ROUTES MAIL NETSEND.
    const std::string index = arg(), routesText = arg(), mailText = arg(), netText = arg();
    const std::vector<Kind> all = kinds();
    size_t i = 0;
    uint32_t routes = 0;
    try {
        i = std::stoul(index, nullptr, 0);
        routes = static_cast<uint32_t>(std::stoul(routesText, nullptr, 0));
    } catch (const std::exception&) {
        // A number that does not parse is turned into an index out of range, so the one check
        // below refuses it together with a real one. With 12 kinds, "x" and "12" both end there
        // and nothing is sent.
        i = all.size();
    }
    if (i >= all.size() || mailText.empty() || netText.empty()) {
        failed = step + " bad arguments: ITEM from 0 to " + std::to_string(all.size()) + " - 1, ROUTES, MAIL, NETSEND";
        return;
    }
    const std::vector<uint8_t> mail = listOf(mailText), net = listOf(netText);
    failed = attempt(step, [&] {
        KRtiAlertConfigSet_c(s, all[i].id, routes, static_cast<uint32_t>(mail.size()), mail.data(),
                             static_cast<uint32_t>(net.size()), net.data());
    });
    if (failed.empty()) line("alertcfgset 0x00000000 alert " + hex(all[i].id));
}

void smtplookup(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    KRtiSMTPSettingsStruct settings{};
    failed = attempt(step, [&] { KRtiGetSMTP_c(s, &settings); });
    if (!failed.empty()) return;
    // Both names are measured with a limit of 128 units, so a field filled to its end without a
    // terminator is still read within its bounds.
    line("smtplookup 0x00000000 host " + kr::toOs(std::u16string(settings.ServiceName, kr::u16nlen(settings.ServiceName, 128))) +
         " from " + kr::toOs(std::u16string(settings.SenderName, kr::u16nlen(settings.SenderName, 128))));
}

const Step kAlertSteps[] = {
    {"alertcfg", "",
     "every alert kind's routing: \"alertcfg 0x0 possible 0x... count N\", then \"alert I routes 0x... mail LIST "
     "netsend LIST desc TEXT\" per kind (LIST: names joined by \";\", \"-\" for none)",
     alertcfg},
    {"alertcfgset", "ITEM ROUTES MAIL NETSEND", "the routing of alert kind ITEM (as alertcfg counts), lists as there",
     alertcfgset},
    {"smtplookup", "", "the mail sender settings: \"smtplookup 0x0 host H from F\"", smtplookup},
    {"janitor", "", "the janitor policy's retention: \"janitor 0x0 id N days D\" (\"janitor 0x0 none\")", serverJanitor},
    {"exclusions", "", "the global exclusions: \"exclusions 0x0 count N\", then \"rule 0xFLAGS PATH\" each",
     serverExclusions},
    {"prefix", "", "the default replica path: \"prefix 0x0 PATH\" (\"-\" for none)", serverPrefix},
    {"reportcfg", "",
     "the daily report: \"reportcfg 0x0 flags 0x... maxsize N runtime M path P to LIST\" (\"-\" for none)",
     serverReportConfig},
};

}  // namespace

// The span refers to the static table, so it stays valid for the whole run.
std::span<const Step> alertSteps() { return kAlertSteps; }

}  // namespace uiclient
