// csuiclient: the session layer in its console build, driven from tests.
// Each mode prints one line per result, so that a test can read what
// happened from the output alone.
//
//   csuiclient msrpc BINDING PROCEDURE [VERSION SIZE]
//       one call of the service's MS RPC interface: "status S" and, for
//       procedure 1, "length L" and "block TEXT" (the printable bytes)
//   csuiclient auth ADDRESS
//       the console's authentication call: "clientauth 1" or "clientauth 0"
//   csuiclient open SERVER [--user U] [--password P] [--domain D]
//                          [--cscm3] [--batches N] [--hold-ms N]
//       a UI session: "open 0x...", "versions ...", "adminport ...", then
//       "batch N" for each batch, "call 0x... alerts 0x..." for one call,
//       and "closed". --user (even empty) makes the credentials callback
//       answer; without it the callback supplies none. --batches waits
//       (bounded) for that many batches before the call's line; --hold-ms
//       keeps the session that long before the call.
//   csuiclient calls SERVER STEP...
//       a UI session of the user who runs it, then the administration
//       calls of the steps in order, one or more lines each (an error as
//       "NAME 0x... symbol S"):
//         global                  "global 0x0 version V server S volumes
//                                 J C P U drstate D checksum 0x... os A.B.C"
//         volumes                 "volumes 0x0" and the 26 digits
//         store PATH FLAGS COUNT SIZE   "store 0x0 handle H entries N bytes B
//                                 parse ok|bad" and "entry FLAGS SIZE NAME"
//                                 per entry (a path "C:\..." is volume-
//                                 rooted, "\\..." system-rooted)
//         more HANDLE COUNT SIZE  the same for the next batch; HANDLE "last"
//                                 is the last handle returned
//         dests | dests2 SIZE | destadd NAME | destremove NAME
//         cachefree | cachefreeset MB
//         retired NUMBER          one of the retired procedures
//         mark FILE               creates the file
//         wait FILE               waits (at most 120 s) until the file exists
//         texts                   from here on each failure's line is
//                                 followed by "text T", its display text
//         codetext CODE           "codetext 0x... text T", the catalog's
//                                 text of the code with no field filled
//       and the administration steps of uiclient_admin.cpp (ppcreate,
//       regmap, mappingsset, schedcreate, schedcreatenone, schedmodify, exclude, policycreate, policytest,
//       policyenable, policyenum, ruleslookup, jobrun, regjobrun, importrun, runnow, jobnotify, statusnotify, jobenum,
//       statusenum, statuscodes, statustexts, alertenum, jobcancel, await, drstart, awaitstate); the events the session
//       receives meanwhile as "event TYPE" (a recovery's state change
//       also as "drstate S", its end as "drcomplete 1|0")
//   csuiclient raw ADDRESS [--no-credentials]
//       a handshake sent by hand with empty authentication fields (or none):
//       "handshake 0x...", and when it succeeded the notification
//       connection by hand: "echo same|other", "id same|other", a call,
//       the connection closed, and another call
//
// The installation root (KR_ROOT) is the server's when the local endpoint
// is to be found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsecipher.h"
#include "base/pi/pie.h"
#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "platform/msrpc/krmsrpc.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csmsrpc.h"
#include "service/cs/csnotify.h"
#include "service/cs/csopen.h"
#include "service/cs/csproto.h"
#include "service/cs/csprocs.h"
#include "service/cs/tsclient.h"
#include "service/ti/tiwire.h"
#include "tests/service/uiclient.h"
#include "tests/support/oncrpc.h"

namespace uiclient {

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string symbolText() {
    void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaSymbolName);
    return v ? " symbol " + kr::toOs(static_cast<const char16_t*>(v)) : "";
}

std::string lastErrorText;

std::string errorText(uint32_t code) {
    return kr::toOs(gseaErrorStringGet(code, nullptr));
}

}  // namespace uiclient

namespace {

namespace msrpc = kr::msrpc;
using namespace uiclient;

// The error being handled, with the refusal attached to it, if any.
std::string failure(uint32_t code) {
    std::string text = hex(code);
    if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaKRError)) {
        uint32_t refusal;
        std::memcpy(&refusal, v, 4);
        text += " krerror " + hex(refusal);
    }
    return text;
}

struct Options {
    bool userGiven = false;
    std::u16string user, password, domain;
    bool cscm3 = false;
    bool noCredentials = false;
    int batches = 0;
    int holdMs = 0;
};
Options options;

bool parse(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--user") {
            options.userGiven = true;
            options.user = kr::u16(value());
        } else if (a == "--password") {
            options.password = kr::u16(value());
        } else if (a == "--domain") {
            options.domain = kr::u16(value());
        } else if (a == "--cscm3") {
            options.cscm3 = true;
        } else if (a == "--no-credentials") {
            options.noCredentials = true;
        } else if (a == "--batches") {
            options.batches = std::stoi(value());
        } else if (a == "--hold-ms") {
            options.holdMs = std::stoi(value());
        } else {
            return false;
        }
    }
    return true;
}

BOOLEAN credentials(const char16_t*, char16_t* user, char16_t* domain, uint8_t* password) {
    if (!options.userGiven) return FALSE;
    kr::u16copy(user, csCredentialsUserUnits, options.user.c_str());
    kr::u16copy(domain, csCredentialsDomainUnits, options.domain.c_str());
    uint8_t clear[GSE_PASSWORD_BLOCK_SIZE] = {};
    for (size_t i = 0; i < options.password.size() && i < 15; ++i) {
        clear[2 * i] = static_cast<uint8_t>(options.password[i]);
        clear[2 * i + 1] = static_cast<uint8_t>(options.password[i] >> 8);
    }
    gsePasswordEnCipherJkt(clear, password);
    return TRUE;
}

std::atomic<int> batchesSeen{0};

void batch(void*, uint32_t length, const void*) {
    line("batch " + std::to_string(length));
    ++batchesSeen;
}

// The call every mode makes on a session: its outcome and the alerts
// field the test build fills.
void oneCall(KRcsHandle session) {
    KRtiGlobalInfoStruct info{};
    uint32_t code = 0;
    TRY {
        KRtiGlobalInfoGet_c(session, &info);
    } CATCH {
        code = CATCH_CODE;
    } END
    line("call " + hex(code) + " alerts " + hex(info.nAlerts));
}

std::vector<KRcsProtocolInfoStruct> offer() {
    std::vector<KRcsProtocolInfoStruct> o(std::begin(csConsoleOffer), std::end(csConsoleOffer));
    if (options.cscm3)
        for (auto& p : o)
            if (p.protocolNumber == KRcsPROT_CSCM) p.highVersion = 3;
    return o;
}

// The UTF-16 texts one after the other from `at` to `end`, as UTF-8.
std::vector<std::string> texts(const uint8_t* at, const uint8_t* end) {
    std::vector<std::string> out;
    std::u16string t;
    for (; at + 1 < end; at += 2) {
        const char16_t c = static_cast<char16_t>(at[0] | at[1] << 8);
        if (c == 0) {
            out.push_back(kr::toOs(t));
            t.clear();
        } else {
            t += c;
        }
    }
    return out;
}

// The status block of procedure 1: its head, the host name and the system
// names.
void discoverPrint(const uint8_t* b, uint32_t length) {
    line("discover version " + hex(le32(b)) + " hostoffset " + std::to_string(le32(b + 56)) + " items " +
         std::to_string(le32(b + 60)) + " returned " + std::to_string(le32(b + 64)) + " itemsoffset " +
         std::to_string(le32(b + 68)));
    const uint32_t items = std::min(le32(b + 68), length);
    const std::vector<std::string> host = texts(b + std::min(le32(b + 56), length), b + items);
    line("hostname " + (host.empty() ? std::string() : host[0]));
    std::string names = "systems";
    for (const std::string& n : texts(b + items, b + length)) names += " [" + n + "]";
    line(names);
}

int msrpcMode(int argc, char** argv) {
    if (argc < 4) return 2;
    std::vector<uint8_t> request;
    if (argc >= 6) {
        for (const char* a : {argv[4], argv[5]}) {
            const uint32_t v = static_cast<uint32_t>(std::stoul(a, nullptr, 0));
            for (int i = 0; i < 4; ++i) request.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    msrpc::Reply reply;
    const int error = msrpc::call(argv[2], msrpc::kServiceInterface, static_cast<uint32_t>(std::stoul(argv[3])),
                                  request, reply, std::chrono::seconds(5));
    if (error != 0) {
        line("error " + std::to_string(error));
        return 1;
    }
    line("status " + std::to_string(reply.status));
    if (reply.payload.size() >= 4) {
        const uint8_t* p = reply.payload.data();
        line("length " + std::to_string(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                         uint32_t{p[3]} << 24));
        std::string text;
        for (size_t i = 4; i < reply.payload.size(); ++i)
            text += std::isprint(reply.payload[i]) ? static_cast<char>(reply.payload[i]) : '.';
        line("block " + text);
        const uint32_t length = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        if (length >= 72 && reply.payload.size() >= 4 + length) discoverPrint(p + 4, length);
    }
    return 0;
}

int authMode(const char* address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address, &a) != 1) return 2;
    uint8_t out = 0;
    line(std::string("clientauth ") + (__csClientAuth(a.s_addr, kr::u16(address).c_str(), &out) ? "1" : "0"));
    return 0;
}

int openMode(const char* server) {
    const std::vector<KRcsProtocolInfoStruct> o = offer();
    csConsoleBuildSet(credentials, o.data(), static_cast<uint32_t>(o.size()));
    KRcsHandle session = nullptr;
    uint32_t code = 0;
    std::string text;
    TRY {
        session = csHandleOpen(kr::u16(server).c_str());
    } CATCH {
        code = CATCH_CODE;
        text = failure(code);
    } END
    if (code != 0) {
        line("open " + text);
        return 3;
    }
    line("open " + hex(0));
    std::string versions = "versions";
    for (const auto& p : o)
        versions += " " + kr::toOs(csProtocolTable[p.protocolNumber - 1].strName) + "-" +
                    std::to_string(csHandleProtocolVersionGet(session, p.protocolNumber));
    line(versions);
    line("adminport " + kr::toOs(session->serverComm->adminPort));
    csAdminNotifySet(session, nullptr, batch);
    if (options.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.holdMs));
    oneCall(session);
    for (int i = 0; i < 100 && batchesSeen < options.batches; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    csHandleClose(session, FALSE);
    line("closed");
    return 0;
}

// ---- calls ------------------------------------------------------------------------------------

KRsfStorePathStruct storePath(const std::string& text) {
    KRsfStorePathStruct p{};
    const std::u16string name = kr::u16(text);
    p.Type = name.rfind(u"\\\\", 0) == 0 ? 0u : 1u;
    kr::u16copy(p.Name, KRsfStorePathWireChars, name);
    p.NameLength = p.MaximumLength = static_cast<uint16_t>(name.size() + 1);
    return p;
}

// A batch of store entries, parsed by nBytes.
void entriesPrint(const std::string& name, uint32_t handle, uint32_t entries, uint32_t bytes,
                  const std::vector<uint8_t>& buffer) {
    std::vector<std::string> lines;
    uint32_t at = 0, seen = 0;
    bool ok = true;
    while (at < bytes) {
        const uint32_t n = le32(buffer.data() + at);
        if (n < tiStoreEntryHead || n % 8 || n > bytes - at) {
            ok = false;
            break;
        }
        const uint8_t* e = buffer.data() + at;
        const uint32_t nameLength = e[28] | e[29] << 8;
        if (tiRound8(tiStoreEntryHead + 2 * nameLength) != n) ok = false;
        const std::vector<std::string> t = texts(e + tiStoreEntryHead, e + tiStoreEntryHead + 2 * nameLength);
        uint64_t size = le32(e + 8) | uint64_t{le32(e + 12)} << 32;
        lines.push_back("entry " + hex(le32(e + 4)) + " " + std::to_string(size) + " " + (t.empty() ? "" : t[0]));
        at += n;
        ++seen;
    }
    ok = ok && at == bytes && seen == entries;
    line(name + " 0x00000000 handle " + std::to_string(handle) + " entries " + std::to_string(entries) + " bytes " +
         std::to_string(bytes) + " parse " + (ok ? "ok" : "bad"));
    for (const std::string& l : lines) line(l);
}

int callsMode(int argc, char** argv) {
    const std::vector<KRcsProtocolInfoStruct> o = offer();
    csConsoleBuildSet(credentials, o.data(), static_cast<uint32_t>(o.size()));
    KRcsHandle session = nullptr;
    const std::string failed = attempt("open", [&] { session = csHandleOpen(kr::u16(argv[2]).c_str()); });
    if (!failed.empty()) {
        line(failed);
        return 3;
    }
    line("open " + hex(0));
    csAdminNotifySet(session, nullptr, [](void*, uint32_t length, const void* data) { eventsPrint(length, data); });
    uint32_t lastHandle = 0;
    auto arg = [&](int& i) -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [](const std::string& t) { return static_cast<uint32_t>(std::stoul(t, nullptr, 0)); };
    bool texts = false;  // the step "texts": each failure's text after its line
    for (int i = 3; i < argc; ++i) {
        const std::string step = argv[i];
        std::string f;
        if (step == "texts") {
            texts = true;
        } else if (step == "codetext") {  // CODE: the catalog's text of the code, no field filled
            const uint32_t code = number(arg(i));
            __gseaInfo none{};
            none.AttachedBufferSize = GSEA_AREA_SIZE;
            line("codetext " + hex(code) + " text " + kr::toOs(gseaErrorStringGet(code, &none)));
        } else if (step == "global") {
            KRtiGlobalInfoStruct g{};
            f = attempt(step, [&] { KRtiGlobalInfoGet_c(session, &g); });
            if (f.empty())
                line("global 0x00000000 version " + kr::toOs(g.szVersion) + " server " + kr::toOs(g.ServerName) +
                     " volumes " + std::to_string(g.JournalVolume) + " " + std::to_string(g.CacheVolume) + " " +
                     std::to_string(g.ProtectedDatasetVolume) + " " + std::to_string(g.UnprotectedDatasetVolume) +
                     " drstate " + std::to_string(g.DRState) + " checksum " + hex(g.lRpcChecksum) + " os " +
                     std::to_string(g.OSMajorVersion) + "." + std::to_string(g.OSMinorVersion) + "." +
                     std::to_string(g.OSBuildNumber));
        } else if (step == "volumes") {
            uint8_t table[26] = {};
            f = attempt(step, [&] { KRtiVolumesTypeInformation_c(session, table); });
            std::string digits;
            for (uint8_t v : table) digits += std::to_string(v);
            if (f.empty()) line("volumes 0x00000000 " + digits);
        } else if (step == "store" || step == "more") {
            uint32_t handle = 0, entries = 0, bytes = 0;
            std::vector<uint8_t> buffer;
            if (step == "store") {
                const KRsfStorePathStruct path = storePath(arg(i));
                const uint32_t flags = number(arg(i)), count = number(arg(i)), size = number(arg(i));
                buffer.resize(size);
                uint8_t option = 0;
                f = attempt(step, [&] {
                    handle = KRtiStoreEnum_c(session, &path, flags, count, size, &option, &bytes, &entries,
                                             buffer.data());
                });
            } else {
                const std::string which = arg(i);
                const uint32_t given = which == "last" ? lastHandle : number(which);
                const uint32_t count = number(arg(i)), size = number(arg(i));
                buffer.resize(size);
                f = attempt(step, [&] {
                    handle = KRtiStoreEnumMore_c(session, given, count, size, &bytes, &entries, buffer.data());
                });
            }
            if (f.empty()) {
                lastHandle = handle;
                entriesPrint(step, handle, entries, bytes, buffer);
            }
        } else if (step == "dests") {
            uint32_t count = 0;
            csName128 names[10] = {};
            f = attempt(step, [&] { KRtiDestsGet_c(session, &count, names); });
            std::string all;
            for (uint32_t n = 0; n < count && n < 10; ++n) all += " [" + kr::toOs(names[n].text) + "]";
            if (f.empty()) line("dests 0x00000000 count " + std::to_string(count) + all);
        } else if (step == "dests2") {
            const uint32_t size = number(arg(i));
            std::vector<uint8_t> buffer(size + 1);
            uint32_t count = 0, bytes = 0;
            f = attempt(step, [&] { KRtiDestsGet2_c(session, size, &count, &bytes, buffer.data()); });
            if (f.empty()) line("dests2 0x00000000 count " + std::to_string(count) + " bytes " + std::to_string(bytes));
        } else if (step == "destadd" || step == "destremove") {
            const std::u16string name = kr::u16(arg(i));
            char16_t field[128] = {};
            kr::u16copy(field, 128, name);
            f = attempt(step, [&] {
                if (step == "destadd")
                    KRtiDestAdd_c(session, field);
                else
                    KRtiDestRemove_c(session, field);
            });
            if (f.empty()) line(step + " 0x00000000");
        } else if (step == "cachefree") {
            uint32_t mb = 0;
            f = attempt(step, [&] { KRtiHXCacheFreeGet_c(session, &mb); });
            if (f.empty()) line("cachefree 0x00000000 " + std::to_string(mb));
        } else if (step == "cachefreeset") {
            const uint32_t mb = number(arg(i));
            f = attempt(step, [&] { KRtiHXCacheFreeSet_c(session, mb); });
            if (f.empty()) line("cachefreeset 0x00000000");
        } else if (step == "retired") {
            const uint32_t which = number(arg(i));
            const std::string name = "retired " + std::to_string(which);
            KRpsPlatformPairStruct pair{};
            uint32_t n = 0;
            uint8_t bytes[16] = {};
            std::vector<char16_t> text(csOutTextMax + 1);
            f = attempt(name, [&] {
                if (which == 2003) KRtiPPModify_c(session, &pair);
                if (which == 2070) KRtiMapiSenderConfigGet_c(session, 16, &n, bytes);
                if (which == 2071) KRtiMapiSenderConfigSet_c(session, 16, bytes);
                if (which == 2074) KRtiMapiProfilesGet_c(session, 16, &n, bytes, text.data());
                if (which == 2075) KRtiMapiProfileGet_c(session, text.data());
                if (which == 2076) KRtiMapiProfileSet_c(session, u"profile");
            });
            if (f.empty()) line(name + " 0x00000000");
        } else if (step == "mark") {
            std::ofstream(arg(i)) << "mark\n";
            line("mark");
        } else if (step == "wait") {
            const std::string file = arg(i);
            bool there = false;
            for (int w = 0; w < 1200 && !there; ++w) {
                there = std::filesystem::exists(file);
                if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            line(there ? "waited" : "wait timeout");
        } else if (!adminStep(session, step, [&] { return arg(i); }, f) &&
                   !browseStep(session, step, [&] { return arg(i); }, f)) {
            line("unknown step " + step);
            return 2;
        }
        if (!f.empty()) line(f);
        if (!f.empty() && texts) line("text " + lastErrorText);
    }
    csHandleClose(session, FALSE);
    line("closed");
    return 0;
}

int rawMode(const char* address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address, &a) != 1) return 2;
    const tsTransport transport = ts_open_transport(address, 0, 0, 5);
    if (transport == 0) {
        line("no transport");
        return 1;
    }
    __csServerComm* sc = __csServerCommCreate();
    sc->bIsRumbold = 0;
    sc->bIsOutbound = 1;
    sc->bIsDisconnected = 0;
    sc->partnerAddrs = a.s_addr;
    sc->hOutboundBinding = transport;
    kr::u16copy(sc->partnerName, 128, kr::u16(address).c_str());
    __csSCListAdd(sc);
    KRcsHandle session = __csHandleCreate(sc);
    session->bIsOutbound = 1;
    session->hOutboundBinding = transport;
    __csHandleLink(session, u"csuiclient");
    session->references = 1;
    __csHandleSlotAdd(session);

    KRcsCredentialsStruct credentials{};
    const std::vector<KRcsProtocolInfoStruct> o = offer();
    std::vector<uint32_t> agreed(o.size());
    _csGUID sessionID{};
    KRcsServiceNameStruct adminPort{};
    uint32_t code = 0;
    std::string text;
    TRY {
        _csHandshake_c(session, __csGlobal.localHostName, csLocalAddressGet(), static_cast<uint32_t>(o.size()),
                       o.data(), agreed.data(), options.noCredentials ? nullptr : &credentials, 0, &sessionID,
                       &adminPort, &sc->id, KRcsNEW_SESSION);
    } CATCH {
        code = CATCH_CODE;
        text = failure(code);
    } END
    if (code != 0) {
        line("handshake " + text);
        return 3;
    }
    session->sessionID = sessionID;
    std::string versions = "handshake " + hex(0) + " versions";
    for (uint32_t v : agreed) versions += " " + std::to_string(v);
    line(versions + " adminport " + kr::toOs(adminPort.text));

    const int fd = krtest::oncConnect(static_cast<uint16_t>(std::stoi(kr::toOs(adminPort.text))), address);
    if (fd < 0) {
        line("no channel");
        return 1;
    }
    uint8_t id[16], answer[32];
    csGuidPut(id, sc->id);
    krtest::oncSendAll(fd, id, sizeof id);
    if (!krtest::oncRecvExact(fd, answer, sizeof answer, 5000)) {
        line("no answer");
        return 1;
    }
    line(std::string("echo ") + (std::memcmp(answer, id, 16) == 0 ? "same" : "other"));
    line(std::string("id ") + (std::memcmp(answer + 16, id, 16) == 0 ? "same" : "other"));
    oneCall(session);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    oneCall(session);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: csuiclient msrpc|auth|open|raw ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "msrpc") return msrpcMode(argc, argv);
    const bool calls = mode == "calls";
    if (!calls && !parse(argc, argv, 3)) {
        std::fprintf(stderr, "csuiclient: unknown option\n");
        return 2;
    }
    pitProductNameSet(u"csuiclient");
    piciServerWantedSet(FALSE);  // a client: the console port is its service's
    if (!LIBBaseInit()) {
        std::fprintf(stderr, "csuiclient: library init failed\n");
        return 1;
    }
    int status = 2;
    TRY {
        csInit1();
        if (mode == "auth") status = authMode(argv[2]);
        if (mode == "open") status = openMode(argv[2]);
        if (mode == "raw") status = rawMode(argv[2]);
        if (calls) status = callsMode(argc, argv);
    } CATCH {
        line("error " + failure(CATCH_CODE));
        status = 1;
    } END
    // The process ends here; the layer's threads end with it.
    std::fflush(stdout);
    std::_Exit(status);
}
