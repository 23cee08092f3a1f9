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
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsecipher.h"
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
#include "tests/support/oncrpc.h"

namespace {

namespace msrpc = kr::msrpc;

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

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
    if (!parse(argc, argv, 3)) {
        std::fprintf(stderr, "csuiclient: unknown option\n");
        return 2;
    }
    pitProductNameSet(u"csuiclient");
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
    } CATCH {
        line("error " + failure(CATCH_CODE));
        status = 1;
    } END
    // The process ends here; the layer's threads end with it.
    std::fflush(stdout);
    std::_Exit(status);
}
