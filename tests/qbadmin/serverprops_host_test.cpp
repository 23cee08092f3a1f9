// A server's own settings and its daily report from the console, as root
// in test host kra against krsvc -noservice: the server properties dialog
// stores the retention, an exclusion rule, the default replica path and
// the disk cache's free space; the report settings dialog stores the
// report's time, file and recipients with the mail sender, and mails a
// report to support with the contact details the console keeps. What was
// stored outlives a SIGKILL of the service, and of the console.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/qbadmin/consolehost.h"
#include "tests/support/mailsink.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"

namespace {

using qbtest::has;
using qbtest::review;

// A folder of this machine as the service's volume C: (the root) names it.
std::string onC(const std::string& folder) {
    std::string path = "C:" + folder;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// A storage server (its disk cache and its reports are a storage
// server's), with a simulated tape library.
class SettingsHost : public qbtest::ConsoleFixture {
protected:
    SettingsHost() : ConsoleFixture("qbserverprops") { giveLibrary({0, 1}); }
    void TearDown() override {
        sink_.reset();
        ConsoleFixture::TearDown();
    }
    // What the administrator's session wrote, its errors too.
    std::string calls(const std::vector<std::string>& steps) {
        const krtest::Output r = admin(steps);
        return r.out + r.err;
    }
    std::unique_ptr<krtest::MailSink> sink_;
};

TEST_F(SettingsHost, ServerPropertiesAreWrittenAndReadBack) {
    const std::string janitor = calls({"janitor"});
    ASSERT_TRUE(has(janitor, "janitor 0x00000000 id ")) << janitor;
    const std::string volumes = calls({"volumes"});
    const size_t at = volumes.find("volumes 0x00000000 ");
    ASSERT_NE(at, std::string::npos) << volumes;
    // C: is the third letter: "2" marks a volume the replicas may go to.
    const bool ntfsLike = volumes.substr(at + 19 + 2, 1) == "2";
    const std::string before = calls({"prefix"});
    const std::string folder = dir_ + "/rp117";
    std::filesystem::create_directories(folder);

    const std::string shots[] = {dir_ + "/general.png", dir_ + "/logs.png", dir_ + "/filters.png", dir_ + "/replica.png",
                                 dir_ + "/backup.png"};
    std::vector<std::string> steps{"--", "click", "kra", "verb", "properties", "dump", "png", "active", shots[0],
                                   "tab", "Logs and Alerts", "press", "optDelete(0)", "set", "txtKeep", "45", "png", "active",
                                   shots[1], "tab", "Filters", "set", "txtFile", "C:\\tmp\\*.bak", "press", "cmdAdd", "png",
                                   "active", shots[2], "tab", "Replica Service", "press", "cmdReplicaBrowse", "set", "txtPath",
                                   onC(folder), "press", "cmdOK"};
    // Refused, the browser stays open for another choice.
    if (!ntfsLike) steps.insert(steps.end(), {"press", "cmdCancel"});
    steps.insert(steps.end(), {"png", "active", shots[3], "tab", "Backup Service", "set", "txtMBFree", "250", "png", "active",
                               shots[4], "press", "cmdOk", "quit"});
    krtest::Output r = inKra(QB_DRIVE, steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog kra Properties\n")) << r.out;
    EXPECT_TRUE(has(r.out, "edit txtGeneral(0) [kra  (")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Browse for Default Replica Path\n")) << r.out;
    EXPECT_TRUE(has(r.out, "press cmdOk done\n")) << r.out;
    EXPECT_EQ(has(r.out, " is not on an NTFS volume. Please choose a location on an NTFS volume. -> OK\n"), !ntfsLike)
        << r.out;
    const char* names[] = {"general", "logs", "filters", "replica", "backup"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::filesystem::exists(shots[i])) << shots[i];
        if (std::filesystem::exists(shots[i])) review(shots[i], std::string("qbadmin-server-properties-") + names[i] + ".png");
    }

    // Stored on the server: read back, and again after a SIGKILL.
    const std::string prefix = ntfsLike ? "prefix 0x00000000 " + onC(folder) + "\n" : before;
    for (const char* when : {"after OK", "after a SIGKILL of the service"}) {
        SCOPED_TRACE(when);
        const std::string stored = calls({"janitor", "exclusions", "cachefree", "prefix"});
        EXPECT_TRUE(has(stored, " days 45\n")) << stored;
        EXPECT_TRUE(has(stored, "exclusions 0x00000000 count 1\nrule 0x00000003 C:\\tmp\\*.bak\n")) << stored;
        EXPECT_TRUE(has(stored, "cachefree 0x00000000 250\n")) << stored;
        EXPECT_TRUE(has(stored, prefix)) << stored;
        if (std::string(when) == "after OK") killService();
    }

    // Opened again: the same values; "D&on't delete ..." and Apply stores 0.
    r = inKra(QB_DRIVE, {"--", "click", "kra", "verb", "properties", "dump", "rulesdump", "tab", "Logs and Alerts", "press",
                         "optDelete(1)", "press", "cmdApply", "press", "cmdCancel", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "edit txtKeep [45]")) << r.out;
    EXPECT_TRUE(has(r.out, "edit txtMBFree [250]")) << r.out;
    EXPECT_TRUE(has(r.out, "rule frmServerProps C:\\tmp\\*.bak 3\n")) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
    if (ntfsLike) {
        EXPECT_TRUE(has(r.out, "edit txtReplicaDefault [" + onC(folder) + "]")) << r.out;
    }
    const std::string after = calls({"janitor"});
    EXPECT_TRUE(has(after, " days 0\n")) << after;
}

TEST_F(SettingsHost, ReportSettingsAndTheSupportReport) {
    // No mail sender yet: the support report is refused.
    krtest::Output r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Report", "wait", "8", "verb", "properties", "tab", "Contents",
                                        "press", "cmdEmailReport", "press", "cmdCancel", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog Report Properties\n")) << r.out;
    EXPECT_TRUE(has(r.out, "You must first setup \"Send from\" information -> OK\n")) << r.out;

    ASSERT_TRUE(hosts_.inHost(host_, [&] { sink_ = std::make_unique<krtest::MailSink>(dir_ + "/mail"); }));
    if (!sink_->ready()) GTEST_SKIP() << "no aiosmtpd mail sink";
    const std::string smtp = kr::toOs(sink_->address());
    const std::string folder = dir_ + "/rep";
    std::filesystem::create_directories(folder);
    const std::string send = dir_ + "/send.png", contents = dir_ + "/contents.png";
    r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Report", "wait", "8", "verb", "properties", "press", "cmdTime", "set",
                         "txtTime", "07:30 PM", "press", "cmdOK", "press", "chkFileReports", "press", "cmdBrowse", "set",
                         "txtPath", onC(folder), "press", "cmdOK", "press", "optOverwrite(1)", "set", "txtMaxSize", "500",
                         "press", "chkMailReports", "press", "cmdReportTo", "set", "txtHost", smtp, "set", "txtUser",
                         "kr@example.org", "set", "txtName", "ops@example.org", "press", "cmdAdd", "press", "cmdOK",
                         "dump", "png", "active", send, "tab", "Contents", "png", "active", contents, "press", "cmdOk",
                         "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "edit txtTimeOfDay [07:30 PM]")) << r.out;
    EXPECT_TRUE(has(r.out, "edit txtReportPath [" + onC(folder) + "]")) << r.out;
    EXPECT_TRUE(has(r.out, "press cmdOk done\n")) << r.out;
    review(send, "qbadmin-report-send-and-save.png");
    review(contents, "qbadmin-report-contents.png");
    for (const char* when : {"after OK", "after a SIGKILL of the service"}) {
        SCOPED_TRACE(when);
        const std::string stored = calls({"reportcfg", "smtplookup"});
        EXPECT_TRUE(has(stored, "reportcfg 0x00000000 flags 0x00000009 maxsize 500 runtime 1170 path " + onC(folder) +
                                    "\\report.txt to ops@example.org\n"))
            << stored;
        EXPECT_TRUE(has(stored, "smtplookup 0x00000000 host " + smtp + " from kr@example.org\n")) << stored;
        if (std::string(when) == "after OK") killService();
    }

    // The support report: the contact, then the run until the server
    // reports it; the console is killed right after.
    const std::string contact = dir_ + "/contact.png";
    r = inKra(QB_DRIVE, {"--", "click", "kra", "click", "kra Report", "wait", "8", "verb", "properties", "tab", "Contents", "press",
                         "cmdEmailReport", "set", "txtLine(0)", "Ann", "set", "txtLine(1)", "Ops", "set", "txtLine(2)",
                         "ann@example.org", "png", "active", contact, "press", "cmdOK", "wait", "20", "log", "kill"});
    EXPECT_TRUE(has(r.out, "dialog Please Provide Some Information\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Generating a Report\n")) << r.out;
    EXPECT_TRUE(has(r.out, "gGotReport = 1")) << r.out;
    review(contact, "qbadmin-support-contact.png");
    EXPECT_EQ(qbtest::setting(u"ConctactInfo"), "Ann;Ops;ann@example.org;;;");
}

}  // namespace
