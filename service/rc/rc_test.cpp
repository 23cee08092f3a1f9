// Registration control in one process: sources registering over sessions
// of the session layer, the pair's live state following each session, and
// the ends of a registration (session lost, janitor, shut-down).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "service/cs/cs.h"
#include "service/cs/cssession.h"
#include "service/ps/ps_test_fixture.h"
#include "service/rc/rc.h"

namespace {

std::string text(std::u16string_view s) { return kr::toOs(s); }

// Sessions are assembled by hand, without a network, and each test ends them when it chooses.
// Policy services, the session layer and registration control are the real ones, so state changes
// take the same path through callback and worker as in service.
class Registration : public PolicyServicesTest {
protected:
    void SetUp() override {
        PolicyServicesTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before anything else is built.
        if (IsSkipped()) return;
        csInit1();
        // The title is the one rcInitialize uses, so the log started on this handle also takes
        // what the module prints, from its first line on.
        rcScreen_ = piciScreenCreate(u"Registration Control");
        piciLogStart(rcScreen_, u"rc.log", FALSE);
        rcInitialize();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            stop();  // policy services stop first, as in the module table
            // Registration control goes before the sessions: it takes its memory off them, so the
            // invalidations below no longer call into it.
            rcDeinitialize();
            for (KRcsHandle s : sessions_) {
                // A test may have ended the session itself; only one still in its slot is
                // invalidated. The reference is dropped in either case.
                if (__csHandleSlotFind(s)) csHandleInvalidate(s, TRUE, u"test");
                csHandleDereference(s, u"test");
            }
            csDeInit1();
            piciLogStop(rcScreen_);
            piciScreenDestroy(rcScreen_);
        }
        PolicyServicesTest::TearDown();
    }
    // A session of a partner at `address` (dotted), as a source's
    // registration session arrives.
    KRcsHandle session(const char* address) {
        __csServerComm* sc = __csServerCommCreate();
        sc->bIsRumbold = 1;
        sc->bIsDisconnected = 0;
        // Registration stores this address in the pair, in the network byte order inet_addr
        // returns.
        sc->partnerAddrs = inet_addr(address);
        kr::u16copy(sc->partnerName, 128, u"partner");
        csUuidCreate(reinterpret_cast<_csGUID*>(&sc->id));
        __csSCListAdd(sc);
        KRcsHandle s = __csHandleCreate(sc);
        csUuidCreate(&s->sessionID);
        __csHandleLink(s, u"test");
        // This reference belongs to the fixture and is dropped in TearDown. It keeps the handle
        // usable after a test has invalidated the session.
        s->references = 1;
        __csHandleSlotAdd(s);
        sessions_.push_back(s);
        return s;
    }
    // Gives 0 whenever nothing is thrown, which includes a registration canceled because its
    // session had already ended.
    static uint32_t registerAs(KRcsHandle s, const char16_t* name) {
        return thrownBy([&] { KRrcPlatformRegister_s(s, name); });
    }
    static KRpsPlatformPairStruct pair(uint32_t id) {
        KRpsPlatformPairStruct pp{};
        psPPLookupID(id, &pp);
        return pp;
    }
    // Waits (bounded) for the pair's state.
    static bool stateBecomes(uint32_t id, uint32_t state) {
        // Down is set by a worker after csHandleInvalidate has returned, so the state has to be
        // polled.
        return krtest::within(5000, [&] { return pair(id).State == state; });
    }
    std::string rcText() const {
        std::ifstream in(root() + "/log/rc.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    __piciScreenHandle rcScreen_ = nullptr;
    std::vector<KRcsHandle> sessions_;
};

}  // namespace

TEST_F(Registration, ASourceFindsItsPairWhichFollowsTheSession) {
    const uint32_t src = pairMake(u"SRC");
    KRcsHandle s = session("10.0.0.7");
    // The pair is SRC and the source calls itself src: the match ignores case, and the log line
    // repeats the source's spelling.
    ASSERT_EQ(registerAs(s, u"src"), 0u);
    KRpsPlatformPairStruct pp = pair(src);
    EXPECT_EQ(pp.State, uint32_t{KRps_STATE_UP});
    EXPECT_EQ(pp.IPAddr, uint32_t(inet_addr("10.0.0.7")));
    EXPECT_NE(rcText().find("Found existing platform pair record for: 'src'\n"), std::string::npos) << rcText();
    // rcInitialize does not reset the counters, so this value counts from the start of the
    // process.
    EXPECT_EQ(rcStatsGet().registrations.load(), 1u);

    // Its session ends: Down.
    csHandleInvalidate(s, TRUE, u"test");
    EXPECT_TRUE(stateBecomes(src, KRps_STATE_DOWN));
    // This line shows SRC because the registration copies its name from the pair. The handle's
    // value varies and is left out of the search.
    EXPECT_NE(rcText().find("CS invalid notify for SRC (ppid=2)"), std::string::npos) << rcText();

    // A new session registers it again.
    KRcsHandle again = session("10.0.0.8");
    ASSERT_EQ(registerAs(again, u"SRC"), 0u);
    // No polling is needed for Up: it is set before the registration returns.
    EXPECT_EQ(pair(src).State, uint32_t{KRps_STATE_UP});
    EXPECT_EQ(pair(src).IPAddr, uint32_t(inet_addr("10.0.0.8")));
}

TEST_F(Registration, NamesAreFoundRenamedOrRefused) {
    const uint32_t shortPair = pairMake(u"srv"), busy = pairMake(u"busy");
    struct Case {
        const char* what;
        const char16_t* name;
        uint32_t code;
        uint32_t idPP;  // the pair Up afterwards
    };
    KRcsHandle upBusy = session("10.0.0.2");
    ASSERT_EQ(registerAs(upBusy, u"busy"), 0u);
    // "x" has no full stop, so no short name is tried. "busy.dom" leads to busy, but that pair is
    // Up and stays with its source. "srv.dom" leads to srv, which is unregistered and takes the
    // full name.
    const Case cases[] = {
        {"unknown", u"x", rcErrorNoReplicationConfiguration, 0},
        {"a pair whose source is registered is not taken over", u"busy.dom", rcErrorNoReplicationConfiguration, 0},
        {"the short name of an unregistered pair", u"srv.dom", 0, shortPair},
        {"this server's own name", nullptr, 0, psLocalSystemPP},
    };
    // The host name is known only at run time, so its row holds null and the loop puts the name
    // in.
    const std::u16string self = ps::hostName();
    for (const Case& c : cases) {
        std::u16string server;
        uint32_t code = 0;
        // registerAs would return only the code; the attached server name has to be read while the
        // error is being handled.
        TRY {
            KRrcPlatformRegister_s(session("10.0.0.3"), c.name ? c.name : self.c_str());
        } CATCH {
            code = CATCH_CODE;
            server = krtest::attachedText(KRgseaServerName);
        } END
        EXPECT_EQ(code, c.code) << c.what;
        if (code) {
            EXPECT_EQ(server, c.name) << c.what;
        }
        if (c.idPP) {
            EXPECT_EQ(pair(c.idPP).State, uint32_t{KRps_STATE_UP}) << c.what;
        }
    }
    EXPECT_EQ(text(ps::fieldText(pair(shortPair).PSName)), "srv.dom");
    KRpsPlatformPairStruct pp;
    EXPECT_TRUE(psPPLookupName(u"srv.dom", &pp));
    EXPECT_EQ(pair(busy).IPAddr, uint32_t(inet_addr("10.0.0.2")));
    const std::string shown = rcText();
    for (const char* line : {"No configuration record found for: 'x' - throwing rcErrorNoReplicationConfiguration\n",
                             "Found platform pair record for 'srv'; renamed it to 'srv.dom'\n", "Registration failed"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    // The two are "x" and "busy.dom".
    EXPECT_EQ(rcStatsGet().registrationsFailed.load(), 2u);
}

TEST_F(Registration, AnEndedSessionIsRefusedQuietlyAndAStopKeepsTheState) {
    const uint32_t src = pairMake(u"SRC");
    KRcsHandle s = session("10.0.0.7");
    // With the session gone, its memory cannot be set. The procedure then returns normally, before
    // it touches the pair's state.
    csHandleInvalidate(s, TRUE, u"test");
    ASSERT_EQ(registerAs(s, u"SRC"), 0u);
    EXPECT_EQ(pair(src).State, uint32_t{KRps_STATE_UNREGISTERED});
    char line[64];
    // The handle is cut to 32 bits, as the module does when it prints one.
    std::snprintf(line, sizeof line, "csHandle %x invalid, canceled registration\n",
                  uint32_t(reinterpret_cast<uintptr_t>(s)));
    EXPECT_NE(rcText().find(line), std::string::npos) << rcText();

    // The janitor drops the registration of a pair it removes: its
    // session's end then changes nothing.
    KRcsHandle live = session("10.0.0.9");
    ASSERT_EQ(registerAs(live, u"SRC"), 0u);
    rcRegistrationRemove(src);
    csHandleInvalidate(live, TRUE, u"test");
    // That something does not happen cannot be polled for, so a worker gets time to do it wrongly.
    pitDelay(200);
    EXPECT_EQ(pair(src).State, uint32_t{KRps_STATE_UP});

    // While policy services stop, an ended session leaves the state alone.
    KRcsHandle last = session("10.0.0.10");
    const uint32_t other = pairMake(u"OTHER");
    ASSERT_EQ(registerAs(last, u"OTHER"), 0u);
    // From here on a worker still removes the registration of an ended session but skips setting
    // the pair Down.
    rcPolicyServicesStop();
    csHandleInvalidate(last, TRUE, u"test");
    pitDelay(200);
    EXPECT_EQ(pair(other).State, uint32_t{KRps_STATE_UP});
}
