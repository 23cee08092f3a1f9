// Alert management on a real record database and "Config": the event log
// by the alert's type, the alert records, the routing, the SNMP agent's
// queue (the fixture agent program makes its shared memory and named
// semaphores) and the Net Send program (a stub that records what it got).
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/krle.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/registry/krregistry.h"
#include "platform/shm/krshm.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/am/ecam.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/ws/wsconfig.h"
#include "service/ws/wsreg.h"
#include "tests/support/child.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

constexpr uint32_t kTestStatus = 0x9024210B;  // its alert: 0x90A4840D, number 1037
constexpr uint32_t kTestAlert = 0x90A4840D;
constexpr char16_t kAgents[] = u"SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The SNMP agent's three objects left behind by an agent that was killed.
void agentObjectsRemove() {
    kr::shm::unlinkName("KRSNMPShrMem");
    sem_unlink(kr::shm::objectName("KRSNMPMutex").c_str());
    sem_unlink(kr::shm::objectName("KRSNMPEvent").c_str());
}

// The fixture agent program, run as the agent runs: it makes the queue and
// its semaphores, and answers one command a line (see ecam_snmpagent.cpp).
class Agent {
public:
    struct Entry {
        int32_t next;
        uint32_t value;
        bool operator==(const Entry&) const = default;
    };
    struct Queue {
        int32_t head = -2, tail = -2;
        uint32_t freeIndex = 0, queued = 0;
        std::map<int, Entry> entries;
        bool operator==(const Queue&) const = default;
    };

    Agent()
        : child_([](FILE* out, int in) {
              dup2(in, 0);
              dup2(fileno(out), 1);
              execl(ECAM_SNMPAGENT_PATH, ECAM_SNMPAGENT_PATH, static_cast<char*>(nullptr));
              krtest::say(out, "cannot run the agent");
          }) {
        EXPECT_EQ(child_.line(kWaitMs), "ready");
    }
    ~Agent() { gone(); }
    // The agent's end: it removes its objects.
    void gone() {
        if (done_) return;
        done_ = true;
        child_.closeInput();
        for (int i = 0; i < 200; ++i) {
            const std::string l = child_.line(kWaitMs);
            if (l == "gone" || l.empty()) break;
        }
        child_.wait();
    }
    // The agent killed: its objects stay, its lock as it was.
    void killed() {
        done_ = true;
        child_.kill();
    }
    std::string ask(const std::string& command) {
        for (char c : command + "\n") child_.send(c);
        return child_.line(kWaitMs);
    }
    Queue queue() {
        Queue q;
        std::string l = ask("queue");
        EXPECT_EQ(std::sscanf(l.c_str(), "head %d tail %d free %u count %u", &q.head, &q.tail, &q.freeIndex,
                              &q.queued),
                  4)
            << l;
        for (int i = 0; i <= 100 && !(l = child_.line(kWaitMs)).empty() && l != "end"; ++i) {
            int index = 0;
            Entry e{};
            EXPECT_EQ(std::sscanf(l.c_str(), "entry %d next %d value 0x%X", &index, &e.next, &e.value), 3) << l;
            q.entries[index] = e;
        }
        EXPECT_EQ(l, "end");
        return q;
    }

private:
    static constexpr int kWaitMs = 10000;
    krtest::Child child_;
    bool done_ = false;
};

class Alerts : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        agentObjectsRemove();
        kr::reg::Hive hive(kr::reg::Root::LocalMachine);
        for (const char* v : {"ProtectedDatasetDirectory", "UnprotectedDatasetDirectory"}) {
            const std::string folder = root() + "/" + v;
            std::filesystem::create_directories(folder);
            ASSERT_EQ(hive.setValue(dsdmDefaultRootKey, kr::fromOs(v), kr::reg::Value::sz(kr::fromOs(folder)), true),
                      kr::reg::Status::Ok);
        }
        // The agent's registration is there: the agent reads it at its start.
        const char16_t* path = u"SOFTWARE\\Korrind Systems\\Quillbank\\2.0";
        wsRegValueSet(kAgents, u"1", TypeString, MultiUnused, &path, 0);
        dsdmHostServicesSet({});
        dsdmInitialize();
        wsConfigInitialize();
        ecsmInitialize();
        ecamInitialize();
    }
    void TearDown() override {
        ecamDeinitialize();
        ecsmDeinitialize();
        wsConfigDeinitialize();
        dsdmDeinitialize();
        KrBaseTest::TearDown();
    }
    static std::string events() { return readAll(kr::evl::logFilePath()); }
    // The stored alerts, newest first: {key, alert code}. Each record
    // fills exactly the size its own size field tells, zero behind its
    // information, so that records laid one after another step by it.
    static std::vector<std::pair<uint32_t, uint32_t>> stored() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        __ecamAlertFindHandle f = ecamAlertFindOpen();
        std::vector<uint8_t> b(4096, 0xEE);
        uint32_t size = 0;
        for (BOOLEAN more = ecamAlertFindFirst(f, 4096, &size, b.data()); more;
             more = ecamAlertFindNext(f, 4096, &size, b.data())) {
            out.emplace_back(kr::le::get32(b.data() + 20), kr::le::get32(b.data() + 36));
            EXPECT_EQ(kr::le::get32(b.data()), size);
            EXPECT_EQ(kr::le::get32(b.data() + 28) + 32, size);
            const uint32_t info = ecamAlertInfoHead + kr::le::get32(b.data() + 44);
            EXPECT_LT(info, size);
            for (uint32_t i = info; i < size && i < b.size(); ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
            std::fill(b.begin(), b.end(), 0xEE);
        }
        ecamAlertFindClose(f);
        return out;
    }
    static void route(uint32_t flags, std::vector<std::u16string> netSend = {}, std::vector<std::u16string> mail = {}) {
        auto list = [](const std::vector<std::u16string>& names) {
            std::u16string l;
            for (const auto& n : names) l += n + u'\0';
            return l + u'\0';
        };
        const std::u16string m = list(mail), n = list(netSend);
        ecamAlertConfigSet(kTestAlert, flags, 0, m.c_str(), 0, n.c_str());
    }
    static void raise(const std::u16string& detail = u"detail") {
        gseaAttachText(KRgseaStatusTest, detail);
        ecsmStatusSet(nullptr, kTestStatus, TRUE);
    }
    // A Net Send stub that appends its arguments and its input to a file.
    std::string stub() {
        const std::string program = root() + "/netsend.sh", out = root() + "/netsend.out";
        std::ofstream(program) << "#!/bin/sh\nprintf 'args:%s|%s\\n' \"$0\" \"$1\" >> '" << out
                               << "'\ncat >> '" << out << "'\necho >> '" << out << "'\n";
        chmod(program.c_str(), 0755);
        piiProfileStringWrite(u"Alert Management", u"NetSendProgram", kr::fromOs(program).c_str());
        return out;
    }
};

TEST_F(Alerts, TheEventLogEntryTakesTypeAndIdentifierFromTheAlert) {
    // The service's start, an information entry.
    EXPECT_NE(events().find("Information\t0\t0x40000405\tThe service started or stopped : The service"),
              std::string::npos)
        << events();
    struct Case {
        uint32_t alert;
        const char* line;
    } cases[] = {{0x90A48400, "Information\t0\t0x40000400\t"},
                 {0xA0A48401, "Warning\t0\t0x80000401\t"},
                 {0xB0A48402, "Error\t0\t0xC0000402\t"},
                 {0xF0A48403, "Error\t0\t0xC0000403\t"}};
    for (const Case& c : cases) {
        __gseaInfo info{};
        gseaBufferSanitize(&info);
        _ecamAlertRaise(c.alert, &info);
        EXPECT_NE(events().find(c.line), std::string::npos) << c.line;
    }
    // An alert without routing goes to the event log only, and is stored.
    raise();
    EXPECT_EQ(count(events(), "0x4000040D\tA test alert : A test status was set: detail"), 1) << events();
    const auto s = stored();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (std::pair<uint32_t, uint32_t>{2, kTestAlert}));
    EXPECT_EQ(s[1].second, 0x90A48405u);

    ecamDeinitialize();
    EXPECT_EQ(count(events(), "0x40000405\tThe service started or stopped : The service stopped"), 1);
    ecamInitialize();
}

// Statuses raised with the alerts the catalog ties to them: a job's
// failure is an error, a cancel that was asked for is not, and a server
// without a tape library is told of by a warning.
TEST_F(Alerts, ACancelAndAMissingLibraryAreNoErrors) {
    struct Case {
        uint32_t status;
        const char* line;
    } cases[] = {
        {0x9024210D, "Error\t0\t0xC0000402\tThe job nightly failed or was cancelled : The job nightly ended with a fatal error"},
        {0x9024211E, "Information\t0\t0x40000402\tThe job nightly failed or was cancelled : The job nightly was cancelled"},
        {0x90092780, "Warning\t0\t0x80000408\tA tape library, drive or tape needs attention : No tape library was found"},
    };
    for (const Case& c : cases) {
        gseaAttachText(KRgseaJobName, u"nightly");
        ecsmStatusSet(nullptr, c.status, TRUE);
        EXPECT_EQ(count(events(), c.line), 1) << c.line << "\n" << events();
    }
    EXPECT_EQ(count(events(), "Error\t0\t0xC0000402"), 1) << events();
}

TEST_F(Alerts, RoutingIsReadBackAndFlagsOfOneReadNoLists) {
    route(1, {u"ops"}, {u"ops@example.org"});
    uint32_t flags = 0, mailSize = 0, netSize = 0;
    char16_t *mail = nullptr, *net = nullptr;
    ecamAlertConfigGet(kTestAlert, &flags, &mailSize, &mail, &netSize, &net);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(mail, nullptr);
    EXPECT_EQ(net, nullptr);
    route(0 | 8 | 4, {u"ops", u"night"}, {u"ops@example.org"});
    ecamAlertConfigGet(kTestAlert, &flags, &mailSize, &mail, &netSize, &net);
    EXPECT_EQ(flags, 12u);
    ASSERT_NE(mail, nullptr);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(std::u16string(mail), u"ops@example.org");
    EXPECT_EQ(std::u16string(net + 4), u"night");
    pimFree(mail);
    pimFree(net);
    route(0);
    ecamAlertConfigGet(kTestAlert, &flags, &mailSize, &mail, &netSize, &net);
    EXPECT_EQ(flags, 1u);
}

TEST_F(Alerts, TheRedirectionMaskFollowsTheAgentAndTheProgram) {
    EXPECT_EQ(ecamAlertRedirectionGet(), 9u);
    {
        Agent agent;
        EXPECT_EQ(ecamAlertRedirectionGet(), 11u);
        stub();
        EXPECT_EQ(ecamAlertRedirectionGet(), 15u);
    }
    EXPECT_EQ(ecamAlertRedirectionGet(), 13u);
    // Without the agent the routing read loses its SNMP bit.
    route(2 | 1);
    uint32_t flags = 0, a = 0, b = 0;
    char16_t *m = nullptr, *n = nullptr;
    ecamAlertConfigGet(kTestAlert, &flags, &a, &m, &b, &n);
    EXPECT_EQ(flags, 1u);
    piiProfileStringWrite(u"Alert Management", u"NetSendProgram", u"/nonexistent/netsend");
    EXPECT_EQ(ecamAlertRedirectionGet(), 9u);
}

TEST_F(Alerts, TheEnumerationSkipsDeletedKeysAndDeletionCounts) {
    for (int i = 0; i < 5; ++i) raise();  // keys 2 to 6 after the start's 1
    EXPECT_EQ(ecamAlertCountGet(), 6u);
    const uint32_t keys[] = {3, 99, 4};
    EXPECT_EQ(thrownBy([&] { ecamAlertDelete(3, keys); }), ecamErrorKeysMissing);
    EXPECT_EQ(ecamAlertCountGet(), 4u);
    std::vector<uint32_t> got;
    for (const auto& [key, alert] : stored()) got.push_back(key);
    EXPECT_EQ(got, (std::vector<uint32_t>{6, 5, 2, 1}));

    const uint32_t lowest[] = {1};
    ecamAlertDelete(1, lowest);
    EXPECT_EQ(ecamAlertLowestKeyGet(), 2u);

    // A record of the status package type is read with the same fields.
    {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"Alerts", FALSE, 512);
        uint32_t key = dsdmUniqueNumberGet(h);
        dsdmRecordNew(h, &key);
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageLogStatus, 36));
        std::memset(p, 0, 36);
        kr::le::put32(p, key);
        kr::le::put32(p + 24, 1000000000);  // an old time
        kr::le::put32(p + 28, kTestAlert);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
    ASSERT_EQ(stored().front(), (std::pair<uint32_t, uint32_t>{7, kTestAlert}));

    // The janitor takes the old record; count and lowest key stay right.
    const KRecJobDescriptorStruct janitor{1, 2, 3, 1};
    ecamJanitor(&janitor, 1);
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(ecamAlertLowestKeyGet(), 2u);

    // A buffer one byte short of the record's size is too small.
    __ecamAlertFindHandle f = ecamAlertFindOpen();
    std::vector<uint8_t> b(4096);
    uint32_t size = 0;
    ASSERT_TRUE(ecamAlertFindFirst(f, 4096, &size, b.data()));
    ecamAlertFindClose(f);
    f = ecamAlertFindOpen();
    EXPECT_EQ(thrownBy([&] { ecamAlertFindFirst(f, size - 1, &size, b.data()); }), ecamErrorBufferSmall);
    ecamAlertFindClose(f);
    EXPECT_EQ(thrownBy([&] { ecamAlertFindDetach(f); }), ecamErrorFindHandle);
}

TEST_F(Alerts, TheSnmpQueueLinksEntriesAndNeverOverwritesOne) {
    Agent agent;
    using Entry = Agent::Entry;
    constexpr uint32_t value = kTestAlert - 0x400;
    route(2 | 1);
    raise();
    Agent::Queue q = agent.queue();
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 0);
    EXPECT_EQ(q.freeIndex, 1u);
    EXPECT_EQ(q.queued, 1u);
    EXPECT_EQ(q.entries, (std::map<int, Entry>{{0, {-1, value}}}));
    EXPECT_EQ(agent.ask("wait"), "posted");
    raise();
    q = agent.queue();
    EXPECT_EQ(q.entries, (std::map<int, Entry>{{0, {1, value}}, {1, {-1, value}}}));
    EXPECT_EQ(q.tail, 1);
    EXPECT_EQ(agent.ask("wait"), "posted");

    // An entry the agent took is taken again.
    EXPECT_EQ(agent.ask("take"), "alert 0x90A4840D");
    raise();  // entry 2, then the first free is 0
    EXPECT_EQ(agent.queue().freeIndex, 0u);
    raise();
    q = agent.queue();
    EXPECT_EQ(q.head, 1);
    EXPECT_EQ(q.tail, 0);
    EXPECT_EQ(q.entries.at(2).next, 0);

    // All 100 queued: nothing is overwritten, and the failure reaches the
    // event log even though this alert's routing leaves it out.
    route(2);
    for (int i = 0; i < 97; ++i) raise();
    const Agent::Queue full = agent.queue();
    ASSERT_EQ(full.queued, 100u);
    raise();
    EXPECT_EQ(agent.queue(), full);
    EXPECT_EQ(count(events(), "0xC000040B\tAn alert could not be queued"), 1) << events();
    EXPECT_EQ(ecsmtest::storedCount(nullptr, ecamStatusSnmpFailed), 1u);

    // A failed event-log write still lets the queue have the alert.
    EXPECT_EQ(agent.ask("take"), "alert 0x90A4840D");
    std::filesystem::remove(kr::evl::logFilePath());
    std::filesystem::create_directory(kr::evl::logFilePath());
    route(2 | 1);
    __gseaInfo info{};
    gseaBufferSanitize(&info);
    EXPECT_EQ(thrownBy([&] { _ecamAlertRaise(kTestAlert, &info); }), ecamErrorEventWrite);
    EXPECT_EQ(agent.queue().queued, 100u);
    std::filesystem::remove(kr::evl::logFilePath());
}

TEST_F(Alerts, AnAgentThatDiedHoldingItsLockStopsNoStatus) {
    {
        Agent agent;
        EXPECT_EQ(agent.ask("hold"), "held");
        agent.killed();
    }
    route(2 | 1);
    raise(u"after the agent");
    // The status itself is logged; the queue's failure follows it.
    EXPECT_EQ(count(events(), "0x4000040D\tA test alert : A test status was set: after the agent"), 1) << events();
    ecsmtest::Status status = ecsmtest::newestStored(nullptr, ecamStatusSnmpFailed);
    EXPECT_EQ(status.code, ecamStatusSnmpFailed);
    EXPECT_NE(gseaErrorStringGet(ecamStatusSnmpFailed, &status.info).find(u"lock cannot be taken"), std::u16string::npos)
        << kr::toOs(gseaErrorStringGet(ecamStatusSnmpFailed, &status.info));
    agentObjectsRemove();
}

TEST_F(Alerts, NetSendRunsTheProgramPerRecipientWithoutAShell) {
    const std::string out = stub();
    route(4, {u"ops", u"night shift"});
    const std::u16string nasty = u"$(touch x) `touch y` \"q\" ; 'z'";
    raise(nasty);
    const std::string got = readAll(out);
    EXPECT_EQ(count(got, "args:"), 2) << got;
    EXPECT_NE(got.find("|ops\n"), std::string::npos) << got;
    EXPECT_NE(got.find("|night shift\n"), std::string::npos) << got;
    EXPECT_EQ(count(got, "Quillbank Alert: \"A test alert : A test status was set: " + kr::toOs(nasty) + " \""), 2)
        << got;
    EXPECT_FALSE(std::filesystem::exists(root() + "/x"));
    EXPECT_FALSE(std::filesystem::exists("x"));
    EXPECT_FALSE(std::filesystem::exists("y"));

    // No recipients: nothing runs.
    std::filesystem::remove(out);
    route(4);
    raise();
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
