// csuiclient: the session layer in its console build, driven from tests.
// Each mode prints one line per result, so that a test can read what
// happened from the output alone: a line's first fields are its name and
// its numbers (codes in hex, "0x00000000" for success), and the words for
// them (a code's catalog text, a time's local date, a job state's name)
// come after them. `csuiclient --help` lists the modes and the steps of the
// calls mode with their arguments, from the tables the program dispatches
// on.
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
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsecipher.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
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
#include "service/ec/jc/ecjc.h"
#include "service/ti/tiwire.h"
#include "tests/service/uiclient.h"
#include "tests/support/oncrpc.h"

namespace uiclient {

// Built byte by byte, so p needs no alignment and the host's byte order does not matter. Four
// bytes must be readable at p: 48 00 00 00 gives 72.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The null info makes the lookup read the error being handled, so this is called from inside a
// CATCH block, as attempt does.
std::string symbolText() {
    void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaSymbolName);
    return v ? " symbol " + kr::toOs(static_cast<const char16_t*>(v)) : "";
}

std::string codeText(uint32_t code, const __gseaInfo* info) {
    // A copy: formatting marks the buffer it reads as not to be cleared.
    __gseaInfo copy = info ? *info : *gseaThreadEASInfoGet();
    // Catalog text goes through oneLine because a result has to stay on a single output line.
    return krdriver::oneLine(kr::toOs(gseaErrorStringGet(code, &copy)));
}

// The number comes first because a test can compare it in whatever time zone it runs; the date
// after it depends on the machine's local zone. Zero counts as no time and not as 1970.
std::string timeText(int64_t t) {
    if (t == 0) return "0 none";
    const time_t at = static_cast<time_t>(t);
    tm local{};
    char date[32];
    // When the date cannot be made, the number is still printed, with "?" in the date's place.
    if (!localtime_r(&at, &local) || std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return std::to_string(t) + " ?";
    return std::to_string(t) + " " + date;
}

// The state comes from a server's record, so it is checked against the table's size before it is
// used as an index. An unlisted state keeps its number and gets "?Unknown".
std::string jobStateText(uint32_t state) {
    return std::to_string(state) + " " +
           (state < std::size(ecjcJobStateNames) ? kr::toOs(ecjcJobStateNames[state]) : std::string("?Unknown"));
}

std::string jobTypeText(uint32_t type) {
    // Tested before the table lookup, so that KRecjcAllTypes reads as no type and does not take a
    // name from the table.
    if (type == KRecjcAllTypes) return "0 none";
    return std::to_string(type) + " " +
           (type < std::size(ecjcJobTypeNames) ? kr::toOs(ecjcJobTypeNames[type]) : std::string("?Unknown"));
}

// The UTF-16 texts one after the other from `at` to `end`, as UTF-8.
std::string nameList(const std::vector<uint8_t>& buffer, uint32_t bytes) {
    std::u16string text, name;
    // Both limits count: `bytes` is what the sender claims, the buffer's size is what there is to
    // read. The i + 1 keeps an odd last byte from being read as half a unit.
    for (uint32_t i = 0; i + 1 < bytes && i + 1 < buffer.size(); i += 2) {
        const auto c = static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
        if (c != 0) {
            name += c;
            continue;
        }
        // An empty name is the zero that closes the list, and whatever follows it is ignored. "A",
        // 0, "B", 0, 0 gives "A;B". A last name cut off before its zero is dropped.
        if (name.empty()) break;
        text += (text.empty() ? u"" : u";") + name;
        name.clear();
    }
    return text.empty() ? std::string("-") : kr::toOs(text);
}

// Unlike nameList, this goes on to `end` and keeps empty texts: "A", 0, 0, "B", 0 gives three
// entries, the middle one empty. Units after the last zero are dropped.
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

}  // namespace uiclient

namespace {

namespace msrpc = kr::msrpc;
using namespace uiclient;

// The error being handled, with the refusal attached to it, if any.
std::string failure(uint32_t code) {
    std::string text = hex(code);
    if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaKRError)) {
        // Copied with memcpy because the field is only known as a void pointer, with no promise
        // that it is aligned for a uint32_t.
        uint32_t refusal;
        std::memcpy(&refusal, v, 4);
        text += " krerror " + hex(refusal);
    }
    return text + " " + codeText(code);
}

// What the command line asked for. run fills it through parse before the layer starts, and the
// modes and the credentials callback read it afterwards. userGiven is kept apart from user because
// an empty --user still counts as given.
struct Options {
    bool userGiven = false;
    std::u16string user, password, domain;
    bool cscm3 = false;
    bool noCredentials = false;
    int batches = 0;
    int holdMs = 0;
};
// A global because the credentials callback has a fixed signature, with no argument through which
// a mode could hand it the options.
Options options;

// Reads options from argv[from] on; run passes 3, past the mode and its target. The first unknown
// word gives false, which run turns into exit status 2.
bool parse(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so that the loop does not take it for an option. "--user" as
        // the last word gives an empty user with userGiven set.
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

// The callback handed to csConsoleBuildSet. Without --user it returns FALSE and leaves the three
// outputs untouched.
BOOLEAN credentials(const char16_t*, char16_t* user, char16_t* domain, uint8_t* password) {
    if (!options.userGiven) return FALSE;
    kr::u16copy(user, csCredentialsUserUnits, options.user.c_str());
    kr::u16copy(domain, csCredentialsDomainUnits, options.domain.c_str());
    uint8_t clear[GSE_PASSWORD_BLOCK_SIZE] = {};
    // At most 15 UTF-16 units go in, low byte first, filling bytes 0 to 29. A longer password is
    // cut there, and a shorter one leaves zeros behind it.
    for (size_t i = 0; i < options.password.size() && i < 15; ++i) {
        clear[2 * i] = static_cast<uint8_t>(options.password[i]);
        clear[2 * i + 1] = static_cast<uint8_t>(options.password[i] >> 8);
    }
    // The caller's buffer receives the enciphered form; the clear block is only the input to it.
    gsePasswordEnCipherJkt(clear, password);
    return TRUE;
}

// Atomic because batch raises it on another thread while openMode sleeps and polls it.
std::atomic<int> batchesSeen{0};

// The line is printed before the count goes up, so once openMode sees the count it waits for,
// those batches' lines are already out.
void batch(void*, uint32_t length, const void*) {
    line("batch " + std::to_string(length));
    ++batchesSeen;
}

// The call every mode makes on a session: its outcome and the alerts
// field the test build fills.
void oneCall(KRcsHandle session) {
    // Zeroed first, so that a call that fails before it fills the record prints alerts 0x00000000
    // and not stack contents.
    KRtiGlobalInfoStruct info{};
    uint32_t code = 0;
    std::string text;
    TRY {
        KRtiGlobalInfoGet_c(session, &info);
    } CATCH {
        code = CATCH_CODE;
        text = " " + codeText(code);
    } END
    line("call " + hex(code) + " alerts " + hex(info.nAlerts) + text);
}

// A fresh copy of the console's offer, so --cscm3 can raise the KRcsPROT_CSCM entry's high version
// to 3 without touching the shared table. Callers keep the vector in a local for the whole mode,
// which keeps the pointer they pass on valid.
std::vector<KRcsProtocolInfoStruct> offer() {
    std::vector<KRcsProtocolInfoStruct> o(std::begin(csConsoleOffer), std::end(csConsoleOffer));
    if (options.cscm3)
        for (auto& p : o)
            if (p.protocolNumber == KRcsPROT_CSCM) p.highVersion = 3;
    return o;
}

// The status block of procedure 1: its head, the host name and the system
// names.
void discoverPrint(const uint8_t* b, uint32_t length) {
    // The head fields are read up to offset 71, so the block must hold at least 72 bytes;
    // msrpcMode checks that before it calls.
    line("discover version " + hex(le32(b)) + " hostoffset " + std::to_string(le32(b + 56)) + " items " +
         std::to_string(le32(b + 60)) + " returned " + std::to_string(le32(b + 64)) + " itemsoffset " +
         std::to_string(le32(b + 68)));
    // Offsets come from the reply, so they are cut to the block's length before they become
    // pointers. With length 100, host offset 72 and items offset 90, the host name is read from
    // bytes 72 to 89 and the system names from 90 to 99. A host offset past the items gives an
    // empty host name.
    const uint32_t items = std::min(le32(b + 68), length);
    const std::vector<std::string> host = texts(b + std::min(le32(b + 56), length), b + items);
    line("hostname " + (host.empty() ? std::string() : host[0]));
    std::string names = "systems";
    for (const std::string& n : texts(b + items, b + length)) names += " [" + n + "]";
    line(names);
}

// Runs without the session layer, so its failures come back as an error number and not through
// CATCH. The binding and the procedure are required; fewer words give status 2.
int msrpcMode(int argc, char** argv) {
    if (argc < 4) return 2;
    std::vector<uint8_t> request;
    // VERSION and SIZE are sent only as a pair; with one of them missing the request stays empty.
    if (argc >= 6) {
        for (const char* a : {argv[4], argv[5]}) {
            const uint32_t v = static_cast<uint32_t>(std::stoul(a, nullptr, 0));
            // Low byte first, the order le32 reads: 72 is sent as 48 00 00 00.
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
    // The payload opens with a 4-byte length and the block follows it. A shorter payload leaves
    // the status line as the only output.
    if (reply.payload.size() >= 4) {
        const uint8_t* p = reply.payload.data();
        line("length " + std::to_string(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                         uint32_t{p[3]} << 24));
        std::string text;
        // Starts at 4, past the length. Unprintable bytes become dots so that the block stays on
        // one line; the UTF-16 text "AB" shows as "A.B.".
        for (size_t i = 4; i < reply.payload.size(); ++i)
            text += std::isprint(reply.payload[i]) ? static_cast<char>(reply.payload[i]) : '.';
        line("block " + text);
        const uint32_t length = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        // 72 bytes reach the end of the last head field discoverPrint reads, at offset 68. The
        // payload must also hold the 4 length bytes before the block, so a block of 72 needs a
        // payload of 76.
        if (length >= 72 && reply.payload.size() >= 4 + length) discoverPrint(p + 4, length);
    }
    return 0;
}

int authMode(const char* address) {
    in_addr a{};
    // inet_pton gives 1 only for a dotted IPv4 address, so a host name ends here with status 2. It
    // leaves the address in network byte order.
    if (::inet_pton(AF_INET, address, &a) != 1) return 2;
    uint8_t out = 0;
    line(std::string("clientauth ") + (__csClientAuth(a.s_addr, kr::u16(address).c_str(), &out) ? "1" : "0"));
    return 0;
}

int openMode(const char* server) {
    const std::vector<KRcsProtocolInfoStruct> o = offer();
    // Set before csHandleOpen, because the offer and the credentials callback are what the open is
    // to use.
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
        // An open that fails exits with 3, which tells it apart from a usage error, 2. The text
        // was built inside CATCH, while the error was still the one being handled.
        line("open " + text);
        return 3;
    }
    line("open " + hex(0));
    // One "NAME-VERSION" per offered protocol, in the offer's order. Protocol numbers count from 1
    // and the table from 0, hence the minus one.
    std::string versions = "versions";
    for (const auto& p : o)
        versions += " " + kr::toOs(csProtocolTable[p.protocolNumber - 1].strName) + "-" +
                    std::to_string(csHandleProtocolVersionGet(session, p.protocolNumber));
    line(versions);
    line("adminport " + kr::toOs(session->serverComm->adminPort));
    csAdminNotifySet(session, nullptr, batch);
    if (options.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.holdMs));
    oneCall(session);
    // Polls at most 100 times for 50 ms, about five seconds. Too few batches is not an error: the
    // mode goes on to close, and a test counts the "batch" lines.
    for (int i = 0; i < 100 && batchesSeen < options.batches; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    csHandleClose(session, FALSE);
    line("closed");
    return 0;
}

// ---- calls ------------------------------------------------------------------------------------

const Step* stepNamed(const std::string& name) {
    // The tables are searched in the order in which --help prints them and the first match wins,
    // so a name repeated in a later table would not be reached.
    for (auto table : {sessionSteps(), adminSteps(), browseSteps(), alertSteps()})
        for (const Step& s : table)
            if (name == s.name) return &s;
    return nullptr;
}

// Runs the steps one after another on a single session. A step that fails prints its line and the
// next one still runs, and the exit status stays 0, so a test has to read the lines to learn of a
// step's failure.
int callsMode(int argc, char** argv) {
    const std::vector<KRcsProtocolInfoStruct> o = offer();
    // run does not parse options for this mode, so they keep their defaults: the plain offer, and
    // a callback that supplies no credentials.
    csConsoleBuildSet(credentials, o.data(), static_cast<uint32_t>(o.size()));
    KRcsHandle session = nullptr;
    const std::string failed = attempt("open", [&] { session = csHandleOpen(kr::u16(argv[2]).c_str()); });
    if (!failed.empty()) {
        line(failed);
        return 3;
    }
    line("open " + hex(0));
    csAdminNotifySet(session, nullptr, [](void*, uint32_t length, const void* data) { eventsPrint(length, data); });
    for (int i = 3; i < argc; ++i) {
        const std::string step = argv[i];
        const Step* known = stepNamed(step);
        if (!known) {
            // How many arguments an unknown step would take cannot be known, so the words after it
            // cannot be told apart and the run stops.
            line("unknown step " + step);
            return 2;
        }
        std::string f;
        // The argument function moves i on, so a step uses up as many words as it asks for. In
        // "runnow policy jobenum active" runnow takes "policy" and the loop goes on at jobenum.
        // Past the last word it gives "".
        known->run(session, step, [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; }, f);
        if (!f.empty()) line(f);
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
    // Builds by hand the connection and session records the handshake needs, without going through
    // csHandleOpen. The fields are filled before __csSCListAdd, so the list does not receive a
    // half-filled record.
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
    // One slot per offered protocol, in the offer's order; the handshake writes the agreed
    // versions into it.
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
    // Stored only after the handshake has succeeded, and before oneCall uses the session.
    session->sessionID = sessionID;
    std::string versions = "handshake " + hex(0) + " versions";
    for (uint32_t v : agreed) versions += " " + std::to_string(v);
    line(versions + " adminport " + kr::toOs(adminPort.text));

    const int fd = krtest::oncConnect(static_cast<uint16_t>(std::stoi(kr::toOs(adminPort.text))), address);
    if (fd < 0) {
        line("no channel");
        return 1;
    }
    // The client sends its 16 id bytes and expects 32 back: the first half is compared as the echo
    // and the second as the id, each against the bytes sent.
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
    // Leaves time for the closed connection to be noticed, so that the second call's line can be
    // compared with the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    oneCall(session);
    return 0;
}

// Adapters to the table's signature. run accepts a mode only with argc of at least 3, so argv[2]
// exists.
int authModeRun(int, char** argv) { return authMode(argv[2]); }
int openModeRun(int, char** argv) { return openMode(argv[2]); }
int rawModeRun(int, char** argv) { return rawMode(argv[2]); }

const Mode kModes[] = {
    {"msrpc", "BINDING PROCEDURE [VERSION SIZE]",
     "one call of the service's MS RPC interface: \"status S\" and, for procedure 1, \"length L\" and \"block "
     "TEXT\" (the printable bytes)",
     false, msrpcMode},
    {"auth", "ADDRESS", "the console's authentication call: \"clientauth 1\" or \"clientauth 0\"", true,
     authModeRun},
    {"open", "SERVER [--user U] [--password P] [--domain D] [--cscm3] [--batches N] [--hold-ms N]",
     "a UI session: \"open 0x...\", \"versions ...\", \"adminport ...\", then \"batch N\" for each batch, \"call "
     "0x... alerts 0x...\" for one call, and \"closed\". --user (even empty) makes the credentials callback "
     "answer; without it the callback supplies none. --batches waits (bounded) for that many batches before the "
     "call's line; --hold-ms keeps the session that long before the call",
     true, openModeRun},
    {"calls", "SERVER STEP...",
     "a UI session of the user who runs it, then the steps in order (below), one or more lines each; the events "
     "the session receives meanwhile as \"event TYPE\" (a recovery's state change also as \"drstate S\", its end "
     "as \"drcomplete 1|0\")",
     true, callsMode},
    {"raw", "ADDRESS [--no-credentials]",
     "a handshake sent by hand with empty authentication fields (or none): \"handshake 0x...\", and when it "
     "succeeded the notification connection by hand: \"echo same|other\", \"id same|other\", a call, the "
     "connection closed, and another call",
     true, rawModeRun},
};

}  // namespace

namespace uiclient {

std::span<const Mode> modes() { return kModes; }

// Built from the tables that run and stepNamed search, so a new row shows up in the help without
// further work.
std::string usage() {
    std::string text = "usage: csuiclient MODE ARGUMENTS\n"
                       "       csuiclient --help\n"
                       "A failure prints its line's name, the code, and the code's text: \"NAME 0x... TEXT\".\n"
                       "\nModes:\n";
    for (const Mode& m : modes()) text += std::string("  ") + m.name + " " + m.args + "\n      " + m.says + "\n";
    text += "\nSteps of calls (\"0x0\" stands for 0x00000000, success; in place of a number or a job a later step "
            "may give \"pp\", \"sched\", \"policy\", \"rules\" or \"job\", the last one made or listed):\n";
    for (auto table : {sessionSteps(), adminSteps(), browseSteps(), alertSteps()})
        for (const Step& s : table)
            text += std::string("  ") + s.name + (*s.args ? " " : "") + s.args + "\n      " + s.says + "\n";
    return text;
}

// Returns for the help, for usage errors and for modes outside the layer. Once the layer has been
// started it does not return but ends the process.
int run(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    const Mode* mode = nullptr;
    // Compared as strings, since two char pointers would compare by address. A mode without an
    // argument is not accepted and gets the usage text.
    for (const Mode& m : modes())
        if (argc >= 3 && argv[1] == std::string(m.name)) mode = &m;
    if (!mode) {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
    if (!mode->layer) return mode->run(argc, argv);
    // In the calls mode the words after SERVER are steps and their arguments, which parse would
    // refuse as unknown options.
    if (std::string(mode->name) != "calls" && !parse(argc, argv, 3)) {
        std::fprintf(stderr, "csuiclient: unknown option\n");
        return 2;
    }
    // This and the next setting come before LIBBaseInit, so that they are in place when the
    // library starts.
    pitProductNameSet(u"csuiclient");
    piciServerWantedSet(FALSE);  // a client: the console port is its service's
    if (!LIBBaseInit()) {
        std::fprintf(stderr, "csuiclient: library init failed\n");
        return 1;
    }
    int status = 2;
    // Catches what a mode did not turn into a line itself, and a failure of csInit1, so that these
    // too end as a line and status 1.
    TRY {
        csInit1();
        status = mode->run(argc, argv);
    } CATCH {
        line("error " + failure(CATCH_CODE));
        status = 1;
    } END
    // The process ends here; the layer's threads end with it.
    std::fflush(stdout);
    // _Exit runs no static destructors, so globals are not torn down under threads that are still
    // running. It need not flush stdio either, hence the fflush before it.
    std::_Exit(status);
}

}  // namespace uiclient
