// Every procedure of the management program through its call wrapper, its
// stub, the XDR of both records, the dispatch, the server procedure's frame
// and an echo entry, on a session pair in one process; then the frame's and
// the wrappers' own cases.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/csframe.h"
#include "service/cs/csprocs_samples.h"
#include "tests/support/commands.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oncrpc.h"

namespace {

// ---- What the generated echo entries and calls use ----------------------------------------
std::set<uint32_t> gCalled;
std::vector<std::string> gInFaults;

void echoCalled(uint32_t number) { gCalled.insert(number); }
void echoCheck(uint32_t number, uint32_t param, bool ok) {
    if (!ok) gInFaults.push_back(std::to_string(number) + " in (" + std::to_string(param) + ")");
}
void echoExpect(std::string& fault, uint32_t param, bool ok) {
    if (!ok && fault.empty()) fault = param == 0 ? "return value" : "out (" + std::to_string(param) + ")";
}
void echoText(char16_t* out, const char16_t* text) { kr::u16copy(out, csOutTextMax + 1, text); }
void echoName(csName128& name, uint32_t i) {
    std::fill(std::begin(name.text), std::end(name.text) - 1, static_cast<char16_t>(u'a' + i));
    name.text[127] = 0;
}
bool echoNameIs(const csName128& name, uint32_t i) {
    return std::u16string(name.text) == std::u16string(127, static_cast<char16_t>(u'a' + i));
}

#include "service/cs/csprocs_echo.inc"

// ---- The fixture: the layer, its server unregistered on loopback, two pairs ------------------
class CsProcs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new krtest::BaseLibrary("[Communications]\nRPCNonIdempotentTimeout=5\nRPCIdempotentTimeout=5\n");
        csInit1();
        tsDispatchTableSet(csProcedureTable, csProcedureCount);
        tsServerOptions options;
        options.registerWithPortmapper = false;
        options.loopbackOnly = true;
        ASSERT_TRUE(tsServerStart(options));
    }
    static void TearDownTestSuite() {
        tsServerInterrupt();
        tsServerFinish(5000);
        tsDispatchTableSet(nullptr, 0);
        csDeInit1();
        delete base_;
    }
    void SetUp() override {
        csModuleEntries = csModuleEntryTable{};
        echoEntriesRegister();
        engine_ = csSessionPairMake(true, transport());
        ui_ = csSessionPairMake(false, transport());
    }
    void TearDown() override {
        csSessionPairClose(engine_);
        csSessionPairClose(ui_);
        tsDispatchTableSet(csProcedureTable, csProcedureCount);
    }
    static tsTransport transport() { return tsOpenTransportAt("127.0.0.1", tsServerTcpPort(), 0, 0); }

    // The code a wrapper call throws (0 when none), with the thread's
    // error information left for the caller to read.
    template <class F>
    static uint32_t thrown(F f) {
        uint32_t code = 0;
        TRY {
            f();
        } CATCH {
            code = CATCH_CODE;
            symbol_ = krtest::attachedText(KRgseaSymbolName);
            server_ = krtest::attachedText(KRgseaServerName);
            policy_ = krtest::attachedText(KRgseaPolicyName);
        } END
        return code;
    }

    static krtest::BaseLibrary* base_;
    static inline std::u16string symbol_, server_, policy_;
    csSessionPair engine_, ui_;
};
krtest::BaseLibrary* CsProcs::base_ = nullptr;

TEST_F(CsProcs, EveryProcedureEchoesThroughItsWrapper) {
    gCalled.clear();
    gInFaults.clear();
    for (const EchoCase& c : kEchoCases) {
        KRcsHandle session = c.kind == 'E' ? engine_.client : ui_.client;
        std::string fault;
        const uint32_t code = thrown([&] { fault = c.call(session); });
        EXPECT_EQ(code, 0u) << c.number << " " << c.name << std::hex << " 0x" << code;
        EXPECT_EQ(fault, "") << c.number << " " << c.name;
        EXPECT_TRUE(gCalled.count(c.number)) << c.number << " " << c.name;
        if (c.number == 2002) {
            // The session end leaves the session as it was on this side.
            EXPECT_TRUE(__csHandleSlotFind(session));
        }
    }
    EXPECT_EQ(gInFaults, std::vector<std::string>{});
    EXPECT_EQ(__csGlobal.incomingRPCCnt.load(), 0);
}

// Every procedure of one kind called on a session of the other: the frame
// refuses it before any out place exists, and the reply must still carry
// the refusal (an unencodable one reaches the caller as a lost call and
// ends the session).
TEST_F(CsProcs, EveryProcedureRefusedByTheFrameAnswersInvalidSession) {
    gCalled.clear();
    for (const EchoCase& c : kEchoCases) {
        if (c.kind == 'S' || c.kind == 'B') continue;
        KRcsHandle session = c.kind == 'E' ? ui_.client : engine_.client;
        EXPECT_EQ(thrown([&] { c.call(session); }), csErrorInvalidSession) << c.number << " " << c.name;
        EXPECT_TRUE(__csHandleSlotFind(session)) << c.number << " " << c.name;
    }
    EXPECT_TRUE(gCalled.empty());
    EXPECT_EQ(__csGlobal.incomingRPCCnt.load(), 0);
}

// Enumerations: the handle goes out and comes back, a maximum of 0 gives
// 0 records, and the count is the entry's, never the maximum.
TEST_F(CsProcs, EnumerationsCarryTheEntrysCount) {
    csModuleEntries.KRtiJobEnum_s = [](KRcsHandle, uint8_t, uint32_t* handle, uint32_t max, uint32_t* count,
                                       KRecjcJobInfoStruct*) {
        *handle = 77 + max;
        *count = 0;
    };
    uint32_t handle = 1, count = 9;
    std::vector<KRecjcJobInfoStruct> jobs(1);
    KRtiJobEnum_c(ui_.client, 0, &handle, 0, &count, jobs.data());
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(count, 0u);

    csModuleEntries.KRtiPPEnum_s = [](KRcsHandle, uint32_t* handle, uint32_t, uint32_t* count,
                                      KRpsPlatformPairStruct* pairs) {
        *count = 2;
        csSample(pairs[0], 10);
        csSample(pairs[1], 11);
        ++*handle;
    };
    handle = 5;
    std::vector<KRpsPlatformPairStruct> pairs(5);
    KRtiPPEnum_c(ui_.client, &handle, 5, &count, pairs.data());
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(handle, 6u);
    EXPECT_EQ(pairs[1].idPP, 11u);
    EXPECT_EQ(pairs[2].idPP, 0u);
}

// A null out place gets nothing, a null in text arrives empty.
TEST_F(CsProcs, NullPlacesAndTexts) {
    static std::u16string seen;
    csModuleEntries.KRtiDestAdd_s = [](KRcsHandle, const char16_t* name) { seen = name; };
    seen = u"not called";
    KRtiDestAdd_c(ui_.client, nullptr);
    EXPECT_EQ(seen, u"");
    csModuleEntries.KRtiHXCacheFreeGet_s = [](KRcsHandle, uint32_t* free) { *free = 42; };
    EXPECT_EQ(thrown([&] { KRtiHXCacheFreeGet_c(ui_.client, nullptr); }), 0u);
    uint32_t free = 0;
    KRtiHXCacheFreeGet_c(ui_.client, &free);
    EXPECT_EQ(free, 42u);
}

// The frame: unknown sessions, the other kind, stopping, entries that fail
// and procedures that nobody serves.
TEST_F(CsProcs, TheFrameAnswersInTheHandleRecord) {
    // A session whose identity the server does not know.
    KRcsHandle stranger = ui_.client;
    const _csGUID real = stranger->sessionID;
    stranger->sessionID.Data1 ^= 0xFFFFFFFF;
    krtest::ScreenCapture screen;
    EXPECT_EQ(thrown([&] { KRtiPPDelete_c(stranger, 1); }), csErrorInvalidSession);
    EXPECT_NE(screen.text().find("The call names no session of this server"), std::string::npos) << screen.text();
    stranger->sessionID = real;
    EXPECT_TRUE(__csHandleSlotFind(stranger));  // a reply's error leaves the session valid

    // An administration procedure on an engine session, and the reverse.
    gCalled.clear();
    EXPECT_EQ(thrown([&] { KRtiPPDelete_c(engine_.client, 1); }), csErrorInvalidSession);
    EXPECT_EQ(thrown([&] { KRrcPlatformRegister_c(ui_.client, u"x"); }), csErrorInvalidSession);
    EXPECT_TRUE(gCalled.empty());

    // While the layer stops: refused without the entry (a raw call, since
    // this process's own wrappers refuse first).
    __csGlobal.bIsShutdown = 1;
    krtest::XdrBytes args;
    args.u32(0).u32(1).u32(ui_.client->sessionID.Data1).u32(ui_.client->sessionID.Data2).u32(ui_.client->sessionID.Data3);
    for (uint8_t b : ui_.client->sessionID.Data4) args.u32(b);
    args.u32(0).u32(2056).units(7).u32(0).u32(1).u32(42);
    const int fd = krtest::oncConnect(tsServerTcpPort());
    auto reply = krtest::oncCallTcp(fd, 1, TS_PROGRAM, TS_SERVER_VERSION, 2010, args.b);
    ::close(fd);
    __csGlobal.bIsShutdown = 0;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->acceptStat, 0u);
    EXPECT_EQ(krtest::xdrU32At(reply->results, 48), csErrorInvalidSession);
    EXPECT_TRUE(gCalled.empty());

    // An entry that throws: its code and fields come back, the reference
    // and the incoming count are as before.
    csModuleEntries.KRtiPolicyRunNow_s = [](KRcsHandle, uint32_t) {
        gseaAttachText(KRgseaPolicyName, u"nightly");
        THROW(0x90261B01);
    };
    const uint32_t before = ui_.server->references;
    EXPECT_EQ(thrown([&] { KRtiPolicyRunNow_c(ui_.client, 3); }), 0x90261B01u);
    EXPECT_EQ(policy_, u"nightly");
    EXPECT_EQ(ui_.server->references.load(), before);
    EXPECT_EQ(__csGlobal.incomingRPCCnt.load(), 0);
    EXPECT_TRUE(__csHandleSlotFind(ui_.client));

    // A failing entry with a return value returns 0.
    csModuleEntries.KRtiAlertRedirectionGet_s = [](KRcsHandle) -> uint32_t { THROW(0x90261B02); };
    uint32_t value = 99;
    EXPECT_EQ(thrown([&] { value = KRtiAlertRedirectionGet_c(ui_.client); }), 0x90261B02u);
    EXPECT_EQ(value, 99u);  // the wrapper threw before returning

    // Nobody serves the procedure.
    csModuleEntries.KRtiSchedDelete_s = nullptr;
    EXPECT_EQ(thrown([&] { KRtiSchedDelete_c(ui_.client, 1); }), csErrorNotServed);
    EXPECT_EQ(symbol_, u"KRtiSchedDelete_s");
}

// A reply with more records than the caller's maximum does not decode: the
// call fails as a failed call and the session is invalid.
TEST_F(CsProcs, AReplyOverTheCallersMaximumFails) {
    static std::vector<tsProcedure> table(csProcedureTable, csProcedureTable + csProcedureCount);
    for (auto& p : table)
        if (p.number == 2001)
            p.server = [](void* args, void* result, SVCXPRT*) -> void* {
                auto* a = static_cast<KRtiPPEnum_args*>(args);
                auto* r = static_cast<KRtiPPEnum_res*>(result);
                r->handle = a->handle;
                a->handle->errorCode = 0;
                r->p2 = a->p2;
                r->p3 = a->p3 + 5;  // claims a larger maximum
                r->p4 = csCallNew<uint32_t>();
                *r->p4 = r->p5_count = a->p3 + 2;
                r->p5 = csCallNewArray<KRpsPlatformPairStruct>(r->p5_count);
                return r;
            };
    tsDispatchTableSet(table.data(), static_cast<uint32_t>(table.size()));
    uint32_t handle = 0, count = 0;
    std::vector<KRpsPlatformPairStruct> pairs(3);
    EXPECT_EQ(thrown([&] { KRtiPPEnum_c(ui_.client, &handle, 3, &count, pairs.data()); }), csErrorCallFailed);
    EXPECT_EQ(server_, u"127.0.0.1");
    EXPECT_FALSE(__csHandleSlotFind(ui_.client));  // invalid; the test's own reference still holds it
}

// ---- Session and partner records ------------------------------------------------------------

std::vector<std::string> gCallbacks;

TEST_F(CsProcs, SessionRecordsKeepTheirRules) {
    KRcsHandle s = ui_.server;
    ASSERT_TRUE(csHandleMemorySet(s, __csCallerMemoryID_ti, [](void*) { gCallbacks.push_back("ti"); }, nullptr));
    ASSERT_TRUE(csHandleMemorySet(s, 9, [](void*) { gCallbacks.push_back("bogus"); }, nullptr));
    ASSERT_TRUE(csHandleMemorySet(s, __csCallerMemoryID_jc, [](void*) { gCallbacks.push_back("jc"); }, nullptr));
    EXPECT_EQ(std::u16string(__csCallerMemoryName(9)), u"BogusID");
    EXPECT_EQ(std::u16string(__csCallerMemoryName(6)), u"cs");

    // The first invalidation runs the callbacks in attachment order; the
    // second returns false and runs nothing.
    gCallbacks.clear();
    EXPECT_TRUE(csHandleInvalidate(s, TRUE, u"test"));
    EXPECT_EQ(gCallbacks, (std::vector<std::string>{"ti", "bogus", "jc"}));
    EXPECT_FALSE(csHandleInvalidate(s, TRUE, u"test"));
    EXPECT_EQ(gCallbacks.size(), 3u);
    // No reference and no memory on an invalid session.
    EXPECT_FALSE(csHandleReference(s, u"test"));
    EXPECT_FALSE(csHandleMemorySet(s, 1, nullptr, nullptr));
    csHandleDereference(s, u"test");
    ui_.server = nullptr;

    // The lookup matches the opposite direction only.
    __csHandleRecord incoming{};
    incoming.sessionID = engine_.client->sessionID;
    incoming.bIsOutbound = 1;
    EXPECT_EQ(csSessionToCSHandle(&incoming, 1), engine_.server);
    EXPECT_EQ(csSessionToCSHandle(&incoming, 0), engine_.client);
}

TEST_F(CsProcs, PartnersAndTheirTeardown) {
    __csServerComm* sc = engine_.server->serverComm;
    kr::u16copy(sc->partnerName, 128, u"Krb.example");
    EXPECT_EQ(__csSCGetByName(u"krb.EXAMPLE", TRUE, FALSE), sc);
    sc->bIsDisconnected = 1;
    EXPECT_EQ(__csSCGetByName(u"krb.example", TRUE, FALSE), nullptr);
    BOOLEAN disconnected = FALSE;
    EXPECT_EQ(__csSCGetByAddr(u"krb", sc->partnerAddrs, TRUE, FALSE, &disconnected), nullptr);
    EXPECT_TRUE(disconnected);

    // Two threads notice the loss; one runs the teardown.
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            if (__csSCReferenceForRundown(sc, u"test")) {
                ++claims;
                __csSessionDestroyNotification(sc);
                __csSCDereference(sc, u"test");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(claims.load(), 1);
    EXPECT_FALSE(__csHandleSlotFind(engine_.server));
    csHandleDereference(engine_.server, u"test");  // the pair's own reference: the partner goes with it
    engine_.server = nullptr;
}

TEST_F(CsProcs, DumpCommands) {
    krtest::CommandRunner commands;
    EXPECT_EQ(commands.output(u"cs\\DumpSCList", {{u"listID", uint64_t{5}}}),
              " Error listID must be 0 for the SCList 1 for the Disconnected List\n");
    EXPECT_EQ(commands.output(u"cs\\DumpSCList", {{u"listID", uint64_t{1}}}), "");
    engine_.client->serverComm->credentials.authPassword[0] = 'S';
    const std::string list = commands.output(u"cs\\DumpSCList", {{u"listID", uint64_t{0}}});
    EXPECT_NE(list.find("======"), std::string::npos);
    EXPECT_NE(list.find("csList Count: 1"), std::string::npos);
    EXPECT_NE(list.find("bIsTransmitThreadAlive: 0"), std::string::npos);
    EXPECT_NE(list.find("bIsNotThreadAlive: 0"), std::string::npos);
    const std::string one = commands.output(u"cs\\DumpCSHandle", {{u"csHandle", static_cast<void*>(ui_.client)}});
    EXPECT_NE(one.find("Session ID: "), std::string::npos) << one;
    EXPECT_NE(one.find("Callback Count: 0"), std::string::npos) << one;
    for (const std::string& text : {list, one}) EXPECT_EQ(text.find("authPassword"), std::string::npos);
}

}  // namespace
