// Alert routing from the console, as root in test host kra against krsvc
// -noservice: a kind routed to mail through the routing dialog and the
// names dialog makes the service mail its alert to a real sink in the
// host; unrouted, it mails nothing more. The alert window shows a raised
// alert. With krb's service beside it, the routing is copied from krb,
// and the system list is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/qbadmin/consolehost.h"
#include "tests/support/console.h"
#include "tests/support/mailsink.h"
#include "tests/support/run.h"

namespace {

using qbtest::has;
using qbtest::kSettings;
using qbtest::review;

// The alert kind the service's test status raises.
const std::string kTestAlert = "A test alert of the command ecsm\\StatusSet";

// Keeps what the alert tests share: the test host, krsvc in it and a mail sink. A test makes the
// sink itself, points the console's routing at its address, raises the alert with type() and reads
// the outcome with mails().
class AlertsHost : public qbtest::ConsoleFixture {
protected:
    AlertsHost() : ConsoleFixture("qbalerts") {}
    void TearDown() override {
        // The sink was started inside the test host with its folder under the scratch folder, so
        // it goes before the base fixture takes those down.
        sink_.reset();
        ConsoleFixture::TearDown();
    }
    // Types a line on kra's command screen.
    std::string type(const std::string& line) {
        // Stays empty when the console does not open. The connection is made from inside the
        // host's namespace, which is why the whole exchange sits in the lambda.
        std::string out;
        hosts_.inHost(host_, [&] {
            krtest::Console console(static_cast<uint16_t>(svc_.port_));
            if (console.open()) out = console.type(line, 20000);
        });
        return out;
    }
    // The sink's messages once there are `count` (at most `seconds`).
    std::vector<std::string> mails(size_t count, int seconds) {
        // Looks every 100 ms, so 30 seconds give up to 300 looks. Reaching the limit is no failure
        // here: the caller gets what has come so far and judges the number itself.
        for (int i = 0; i < seconds * 10 && sink_->messages().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink_->messages();
    }
    std::unique_ptr<krtest::MailSink> sink_;
};

// krb's service too, which the console in kra logs on to with an account
// of krb's own, stored for that server.
class CopyHost : public AlertsHost {
protected:
    // Set in the constructor because the base SetUp starts the hosts from this list. kra stays
    // first, as the fixture's own service runs in the first host.
    CopyHost() { hostNames_ = {"kra", "krb"}; }
    void SetUp() override {
        AlertsHost::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be asked for here before the hosts are used.
        if (IsSkipped() || HasFatalFailure()) return;
        const krtest::Shell made = hosts_.account("krb", "kralerts", "Kr-7alert#pw");
        if (made.status == 77) GTEST_SKIP() << made.out;
        ASSERT_EQ(made.status, 0) << made.out;
        // Replaces the list of kra alone that the base SetUp stored, so that the console shows
        // both servers.
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::CurrentUser)
                      .setValue(kSettings, u"TSList", kr::reg::Value::sz(u"kra,krb"), true),
                  kr::reg::Status::Ok);
        const std::u16string key = u"Software\\Korrind Systems\\OB\\S-krb";
        kr::reg::Hive hive(kr::reg::Root::CurrentUser);
        // The log-on is stored as plain strings here, which lets the console reach krb without its
        // dialog. A log-on the console saves itself is binary, as the first test below shows.
        ASSERT_EQ(hive.setValue(key, u"Username", kr::reg::Value::sz(u"kralerts"), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(key, u"Domain", kr::reg::Value::sz(u"krb"), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(key, u"Password", kr::reg::Value::sz(u"Kr-7alert#pw"), true), kr::reg::Status::Ok);
        // The account is in the group backup and no other, so what the console does on krb with it
        // does not rest on a wider membership.
        EXPECT_EQ(hosts_.exec("krb", "id -nG kralerts").out, "backup\n");
        krb_.prepare();
        // The launcher has to be set before start(), since it is what puts this second service
        // into krb and not beside the first one.
        krb_.launcher_ = hosts_.launcher("krb");
        // Written after prepare() and before start(): the file lies in krb's root and names the
        // port that this service is to be reached by.
        std::ofstream(krb_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << krb_.port_ << "\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << "[NT File Store]\nActivateFilter=0\n";
        krb_.start({"-noservice"});
        ASSERT_TRUE(krb_.ready()) << krb_.err() << krb_.log();
    }
    void TearDown() override {
        // SetUp can leave before krb's service was started, and then there is no process to stop.
        // A running one ends before the base takes the hosts down.
        if (krb_.pid_ > 0) krb_.stop(SIGTERM);
        AlertsHost::TearDown();
    }
    // Runs the management client in krb against krb's own root, with 30 seconds as its limit. The
    // base fixture's inHost() would hand it the root of kra's service instead.
    krtest::Output onKrb(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"30"};
        for (const std::string& l : hosts_.launcher("krb")) command.push_back(l);
        command.insert(command.end(), {CS_UICLIENT, "calls", "krb"});
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + krb_.root_});
    }
    krtest::SvcProcess krb_;
};

TEST_F(AlertsHost, ARoutedAlertDeliversAMailAndUnroutedNoMore) {
    // Made inside the host so that the service there can reach the address the sink gives.
    ASSERT_TRUE(hosts_.inHost(host_, [&] { sink_ = std::make_unique<krtest::MailSink>(dir_ + "/mail"); }));
    if (!sink_->ready()) GTEST_SKIP() << "no aiosmtpd mail sink";
    const std::string smtp = kr::toOs(sink_->address());
    const std::string routing = dir_ + "/routing.png", names = dir_ + "/names.png";
    // The steps run in order. The kind is picked first, then its mail box is ticked, and the names
    // dialog opens on top. That dialog closes with cmdOK and the routing dialog with cmdOk; the
    // dump between them shows the address back in the routing dialog.
    krtest::Output r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Alerts", "verb", "properties",
                                        "press", "lvwAlerts:" + kTestAlert, "press", "chkEMail", "tristate", "chkEMail",
                                        "press", "cmdEMail", "set", "txtHost", smtp, "set", "txtUser", "kr@example.org",
                                        "set", "txtName", "ops@example.org", "press", "cmdAdd", "png", "active", names,
                                        "press", "cmdOK", "dump", "png", "active", routing, "press", "cmdOk", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog Alerts Properties\n")) << r.out;
    EXPECT_TRUE(has(r.out, "press lvwAlerts:" + kTestAlert + " done\n")) << r.out;
    EXPECT_TRUE(has(r.out, "tristate chkEMail 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog E-Mail Configuration\n")) << r.out;
    EXPECT_TRUE(has(r.out, "edit txtEmail [ops@example.org]")) << r.out;
    EXPECT_TRUE(has(r.out, "press cmdOk done\n")) << r.out;
    review(routing, "qbadmin-alert-routing.png");
    review(names, "qbadmin-alert-names.png");

    krtest::Output cfg = inKra(CS_UICLIENT, {"calls", "kra", "alertcfg", "smtplookup"}, 30);
    const size_t row = cfg.out.find(" desc " + kTestAlert + "\n");
    ASSERT_NE(row, std::string::npos) << cfg.out << cfg.err;
    // The description ends its row, so the row's start is searched backwards from it. The length
    // is one more than the text before " desc " needs, which keeps the blank at `row`; the check
    // for "netsend - " below needs that blank.
    const std::string line = cfg.out.substr(cfg.out.rfind("\nalert ", row) + 1, row - cfg.out.rfind("\nalert ", row));
    // 0x9 is 0x8 and 0x1. Clearing the mail box further down leaves 0x1, so 0x8 is the bit that
    // the mail box sets.
    EXPECT_TRUE(has(line, " routes 0x00000009 mail ops@example.org netsend - ")) << line;
    EXPECT_TRUE(has(cfg.out, "smtplookup 0x00000000 host " + smtp + " from kr@example.org\n")) << cfg.out;

    type("ecsm\\StatusSet 0 1");
    const std::vector<std::string> sent = mails(1, 30);
    // Fatal, because the checks below read sent[0].
    ASSERT_EQ(sent.size(), 1u) << svc_.log();
    EXPECT_TRUE(has(sent[0], "To: ops@example.org")) << sent[0];
    EXPECT_TRUE(has(sent[0], "Subject: Quillbank Alert From 'kra'")) << sent[0];

    // The raised alert in the alerts view, and its window.
    r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Alerts", "dump", "quit"});
    const size_t raised = r.out.find("\tkra\tA test alert");
    ASSERT_NE(raised, std::string::npos) << r.out;
    const size_t rowAt = r.out.rfind("\nrow ", raised);
    // "\nrow " is five characters long, so the index starts at rowAt + 5 and runs to the next
    // blank: "\nrow 3 ..." gives "3".
    const std::string index = r.out.substr(rowAt + 5, r.out.find(' ', rowAt + 5) - rowAt - 5);
    const std::string alert = dir_ + "/alert.png";
    // With a row selected, the verb properties opens that alert's window. Without one, as in the
    // other runs, it opens the routing dialog.
    r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Alerts", "row", index, "verb", "properties", "dump", "png",
                         "active", alert, "press", "cmdOk", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog Alert Properties\n")) << r.out;
    EXPECT_TRUE(has(r.out, "label \"&Message\"")) << r.out;
    EXPECT_TRUE(has(r.out, "edit txtInfo_2 [kra]")) << r.out;
    review(alert, "qbadmin-alert-properties.png");

    // Unrouted: the same alert mails nothing more.
    r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Alerts", "verb", "properties", "press",
                         "lvwAlerts:" + kTestAlert, "press", "chkEMail", "tristate", "chkEMail", "press", "cmdOk", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The box came up ticked from the stored routing, so the same single press that gave 1 in the
    // first run gives 0 here.
    EXPECT_TRUE(has(r.out, "tristate chkEMail 0\n")) << r.out;
    cfg = inKra(CS_UICLIENT, {"calls", "kra", "alertcfg"}, 30);
    const size_t unrouted = cfg.out.find(" desc " + kTestAlert + "\n");
    ASSERT_NE(unrouted, std::string::npos) << cfg.out;
    EXPECT_TRUE(has(cfg.out.substr(cfg.out.rfind("\nalert ", unrouted)), " routes 0x00000001 mail ")) << cfg.out;
    type("ecsm\\StatusSet 0 1");
    // Waits for a second mail for the full 8 seconds. The sink still holds the first one, so a
    // count of 1 means that nothing was added.
    EXPECT_EQ(mails(2, 8).size(), 1u);
}

// The log-on to krb typed into the console and saved for that server is
// kept enciphered (never the clear password), and the next console logs
// on with it without asking.
TEST_F(CopyHost, ALogOnSavedForTheServerIsKeptEncipheredAndServesTheNextStart) {
    kr::reg::Hive hive(kr::reg::Root::CurrentUser);
    const std::u16string key = u"Software\\Korrind Systems\\OB\\S-krb";
    // SetUp stored a log-on for krb under this key. With it in place the console would not ask,
    // and there would be nothing to save.
    ASSERT_EQ(hive.deleteKey(key), kr::reg::Status::Ok);
    krtest::Output r = inKra(QB_DRIVE, {"--", "click", "krb", "set", "txtUser", "kralerts", "set", "txtDomain", "krb", "set",
                                        "txtPW", "Kr-7alert#pw", "press", "chkSave", "button", "OK", "wait", "3", "dump",
                                        "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "dialog User Authentication Required")) << r.out;
    EXPECT_TRUE(has(r.out, "node krb image server selected\n")) << r.out;
    kr::reg::Value stored;
    ASSERT_EQ(hive.getValue(key, u"Password", stored), kr::reg::Status::Ok) << r.out;
    ASSERT_EQ(stored.type, kr::reg::Type::Binary);
    ASSERT_EQ(stored.bytes.size(), 32u);
    const std::u16string clear = u"Kr-7alert#pw";
    std::vector<uint8_t> clearBytes(32, 0);
    // The password as UTF-16 with the low byte first: its 12 characters go to the even bytes 0 to
    // 22, and the rest stays zero up to the 32 bytes stored.
    for (size_t i = 0; i < clear.size(); ++i) clearBytes[2 * i] = uint8_t(clear[i]);
    EXPECT_NE(stored.bytes, clearBytes) << "the password is stored in the clear";

    r = inKra(QB_DRIVE, {"--", "click", "krb", "wait", "3", "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The profile is the one of the first run and no log-on is typed, so reaching krb's node rests
    // on the saved values alone.
    EXPECT_FALSE(has(r.out, "dialog User Authentication Required")) << r.out;
    EXPECT_TRUE(has(r.out, "node krb image server selected\n")) << r.out;
}

TEST_F(CopyHost, TheRoutingIsCopiedFromKrbAtOnceAndTheSystemListKept) {
    // The test alert is the 14th kind on both.
    const krtest::Output set = onKrb({"alertcfgset", "13", "0x5", "-", "opsdesk", "alertcfg"});
    ASSERT_TRUE(has(set.out, "alertcfgset 0x00000000")) << set.out << set.err;
    // The same row is looked for on kra after the copy, so krb must be shown to have it first.
    ASSERT_TRUE(has(set.out, "alert 13 routes 0x00000005 mail - netsend opsdesk desc " + kTestAlert + "\n")) << set.out;

    const std::string chooser = dir_ + "/chooser.png";
    krtest::Output r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Alerts", "verb", "properties", "press",
                                        "cmdCopyAlerts", "dump", "png", "active", chooser, "press", "lvwServers:krb",
                                        "press", "cmdOK", "dump", "press", "cmdCancel", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t at = r.out.find("dialog Copy Alert Configuration\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cut off before krb is pressed, so that rows from the second dump cannot count as offered by
    // the chooser.
    const std::string offered = r.out.substr(at, r.out.find("press lvwServers:krb", at) - at);
    EXPECT_TRUE(has(offered, "row lvwServers [krb]")) << offered;
    // The server being configured is not offered as its own source, although the stored list names
    // it.
    EXPECT_FALSE(has(offered, "row lvwServers [kra]")) << offered;
    EXPECT_TRUE(has(r.out, "msgbox warning \"Quillbank Management Console\" You have chosen to copy alert routing "
                           "configuration from krb.\r\nThis operation cannot be undone. -> OK"))
        << r.out;
    review(chooser, "qbadmin-copy-chooser.png");
    // Written by the copy itself: the dialog was cancelled.
    const krtest::Output cfg = inKra(CS_UICLIENT, {"calls", "kra", "alertcfg"}, 30);
    EXPECT_TRUE(has(cfg.out, "alert 13 routes 0x00000005 mail - netsend opsdesk desc " + kTestAlert + "\n")) << cfg.out;

    // The system list: krc added and removed again.
    r = inKra(QB_DRIVE, {"--", "form", "frmTSList", "set", "txtTS", "krc", "press", "cmdAdd", "press", "lvwTS:krc", "press",
                         "cmdRemove", "press", "cmdOK", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "form frmTSList closed DialogOK True\n")) << r.out;
    // Read by the test process itself, whose current user hive the fixture points at the console's
    // profile folder.
    EXPECT_EQ(qbtest::setting(u"TSList"), "kra,krb");

    // A list stored by OK survives the console's kill right after.
    r = inKra(QB_DRIVE, {"--", "form", "frmTSList", "set", "txtTS", "krd", "press", "cmdOK", "kill"});
    // The exit status is not checked, as the driver ends by being killed. The line was written
    // before that.
    EXPECT_TRUE(has(r.out, "form frmTSList closed DialogOK True\n")) << r.out;
    EXPECT_EQ(qbtest::setting(u"TSList"), "kra,krb,krd");
}

}  // namespace
