// The console as a program: started as root in test host kra against
// krsvc -noservice with its own rpcbind, with "TSList" = "kra" stored
// (the review run, the start's log and hidden server list, the server
// tree and its windows, the wait window on a simulated tape library, and
// from host krb the log-on), and on this machine with -demo: one console
// per session, a console that does not answer, a kill, and a failing
// form.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ob/obcred.h"
#include "ob/oblocal.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/qbadmin/consolehost.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace {

using qbtest::has;
using qbtest::keep;
using qbtest::kSettings;
using qbtest::review;

// The user's hive of a run under `user` (its XDG_CONFIG_HOME).
kr::reg::Hive userHive(const std::string& user) {
    // Points the current-user registry of this test process at the folder the console under test
    // uses, so both see the same stored values. The redirection outlasts the returned hive: the
    // log-on test calls this for that effect alone and drops the result.
    kr::reg::rootDirSet(kr::reg::Root::CurrentUser, user + "/korrind/registry");
    return kr::reg::Hive(kr::reg::Root::CurrentUser);
}

std::string setting(const std::string& user, const std::u16string& name) {
    kr::reg::Value v;
    if (userHive(user).getValue(kSettings, name, v) != kr::reg::Status::Ok) return "<none>";
    // The number is cut to 32 bits and then read as signed, so a stored 4294967295 comes out as
    // "-1".
    if (v.type == kr::reg::Type::Dword) return std::to_string(int32_t(uint32_t(v.number)));
    return kr::toOs(v.text);
}

// Base of the tests that run the console inside a test host. The hosts, the folders and the server
// come from ConsoleFixture; this class adds the shorthand for starting a program, and the classes
// below build up server state on top of it.
class ConsoleHost : public qbtest::ConsoleFixture {
protected:
    ConsoleHost() : ConsoleFixture("qbadmin") {}
    // A program of the build inside a host (kra unless told), headless
    // and bounded.
    krtest::Output run(const std::string& program, const std::vector<std::string>& args, const std::string& host = "") {
        // An empty host name means the fixture's own host. The log-on test passes "krb" to run the
        // console away from the server.
        return inHost(host.empty() ? host_ : host, program, args);
    }
};

TEST_F(ConsoleHost, TheReviewRunShowsTheMainWindowAndTheChooser) {
    const std::string png = dir_ + "/main.png";
    // One run gives both the picture and the widget dump. The settings checked further down are
    // read from the user's hive after the program has ended.
    const krtest::Output r = run(QB_ADMIN, {"--batch", "--screenshot", png, "--dump-widgets"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // This form of file_size throws when the file is missing, so an unwritten picture fails the
    // test just as an empty one does.
    EXPECT_TRUE(std::filesystem::file_size(png) > 0);
    EXPECT_TRUE(has(r.out, "window \"Quillbank Management Console\"")) << r.out;
    EXPECT_TRUE(has(r.out, "window \"Quillbank Assistant\"")) << r.out;
    // The line breaks on both sides make this a match of a whole line, so a longer line that
    // merely begins with the menu's name doesn't count.
    for (const char* menu : {"&File", "&Edit", "&View", "&Actions", "Ta&pe", "&Tools", "&Window"})
        EXPECT_TRUE(has(r.out, std::string("\nmenu ") + menu + "\n")) << menu;
    // What is checked is that the run stored these two values, not what they hold.
    EXPECT_NE(setting(user_, u"Main window"), "<none>");
    EXPECT_NE(setting(user_, u"Splash screen"), "<none>");
    // The local variable hides the review() helper inside this statement, so the copy is written
    // out here. Overwriting lets a second run into the same folder succeed, where copy_file would
    // otherwise throw on the existing picture.
    if (const char* review = std::getenv("KR_REVIEW_DIR"))
        std::filesystem::copy_file(png, std::string(review) + "/qbadmin-host-main.png",
                                   std::filesystem::copy_options::overwrite_existing);
}

TEST_F(ConsoleHost, TheStartDiscoversTheListedServers) {
    // What stands before "--" goes to the console, what follows are the driver's steps, carried
    // out in order. Here nothing stands before it, so the console starts normally and reads the
    // stored server list.
    krtest::Output r = run(QB_DRIVE, {"--", "log", "list", "KRTS", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " - Begin...\n")) << r.out;
    EXPECT_TRUE(has(r.out, " - Connecting to: kra\n")) << r.out;
    EXPECT_TRUE(has(r.out, " - Discovery underway...done.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "row KRTS [kra]")) << r.out;

    // The counterpart with -demo: the log still begins, but no discovery and no connection may
    // show in it. Checking "Begin..." as well keeps the two negative checks from passing on an
    // empty log.
    r = run(QB_DRIVE, {"-demo", "--", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " - Begin...\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Discovery underway")) << r.out;
    EXPECT_FALSE(has(r.out, "Connecting to:")) << r.out;
}

TEST_F(ConsoleHost, TheTreeShowsTheServerWithItsViewsAndAClickShowsThem) {
    // Discovery only lists kra; the click connects it, and a new window
    // then lists it connected.
    const std::string list = dir_ + "/tree-list.png", views = dir_ + "/tree-views.png";
    // The order of the steps decides what can be checked: one dump before the click, one after it,
    // and one after the new window. The log is printed last, so its lines about the click end up
    // in the last part of the output.
    const krtest::Output r = run(QB_DRIVE, {"--", "dump", "click", "kra", "dump", "png", "main", views, "newwindow", "dump",
                                            "png", "main", list, "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The driver's own "done" lines serve as cut marks. Both must be found before the output is
    // cut, since substr throws on a start of npos.
    const std::string::size_type click = r.out.find("click kra done"), second = r.out.find("newwindow done");
    ASSERT_NE(click, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    // The same node is listed before and after connecting, with a different image. Cutting the
    // output in three ties each expectation to its moment; on the whole output "node kra image
    // noserver" would match no matter when it was printed.
    const std::string start = r.out.substr(0, click), clicked = r.out.substr(click, second - click),
                      fresh = r.out.substr(second);
    EXPECT_TRUE(has(start, "treewindow \"Quillbank Systems\" help 5001")) << start;
    EXPECT_TRUE(has(start, "node kra image noserver")) << start;
    // The field after the tab is empty while kra is merely listed. Once connected, the same row
    // carries the version, as the check on the new window shows.
    EXPECT_TRUE(has(start, "inforow kra [kra\t] image noserver")) << start;
    EXPECT_TRUE(has(start, "bolt hidden")) << start;

    EXPECT_TRUE(has(clicked, "treewindow \"Quillbank Systems - kra\" help 5002")) << clicked;
    // The six rows are matched as one string, so this also fixes their order and that no other
    // line comes between them.
    EXPECT_TRUE(has(clicked,
                    "inforow kra Alerts [Alerts] image alerts\ninforow kra Logs [Logs] image messages\n"
                    "inforow kra Running Jobs [Running Jobs] image jobs\ninforow kra Policies [Policies] image policies\n"
                    "inforow kra Tape Inventory [Tape Inventory] image tapes\ninforow kra Report [Report] image report\n"))
        << clicked;
    EXPECT_TRUE(has(clicked, "bolt hidden")) << clicked;

    const std::string children =
        "node kra image server\nnode kra Alerts image alerts\nnode kra Logs image messages\n"
        "node kra Running Jobs image jobs\nnode kra Policies image policies\n"
        "node kra Tape Inventory image tapes\nnode kra Report image report\n";
    // A new window begins at the list of servers with help 5001, although the first window has
    // moved on to kra and help 5002.
    EXPECT_TRUE(has(fresh, "treewindow \"Quillbank Systems\" help 5001")) << fresh;
    EXPECT_TRUE(has(fresh, children)) << fresh;
    EXPECT_TRUE(has(fresh, "inforow kra [kra\tV2.2.1 Build 1545-0] image server")) << fresh;
    EXPECT_TRUE(has(fresh, " - +++tree nodeclick+++\n")) << fresh;
    EXPECT_TRUE(has(fresh, " - Select kra - server\n")) << fresh;
    EXPECT_TRUE(has(fresh, " - SetContext to kra\n")) << fresh;
    review(list, "qbadmin-tree-list.png");
    review(views, "qbadmin-tree-views.png");
}

TEST_F(ConsoleHost, EachTreeWindowKeepsItsServerAndTheSplitterIsStoredAtClose) {
    // The drag goes far past the left edge on purpose. The splitter is expected to stop at 650 and
    // not to follow to -1000. The new window is open by then, so the dump covers both windows.
    const krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "newwindow", "drag-splitter", "-1000", "dump", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "splitter 650\n")) << r.out;
    // The title with "- kra" belongs to the first window and the plain title to the new one. In
    // the line below, the closing quote right after "Systems" keeps the first window from
    // matching.
    EXPECT_TRUE(has(r.out, "treewindow \"Quillbank Systems - kra\"")) << r.out;
    EXPECT_TRUE(has(r.out, "treewindow \"Quillbank Systems\" help 5001 splitter 650")) << r.out;
    EXPECT_TRUE(has(r.out, " - +++ frmTree activated\n")) << r.out;
    // Read after the run has ended, because the value is stored when the window closes. The dump
    // says 650 and the hive 43, so the two numbers are not on the same scale and can't be compared
    // directly.
    EXPECT_EQ(setting(user_, u"Servers splitter"), "43");
}

// From krb the console's user is not known to kra: the log-on is asked.
class LogOnHost : public ConsoleHost {
protected:
    // Set in the constructor because GoogleTest calls SetUp after construction, so the second host
    // is already named when the fixture is set up.
    LogOnHost() { hostNames_ = {"kra", "krb"}; }
};

TEST_F(LogOnHost, AWrongDefaultPasswordAsksAgainAndCancelStoresNothing) {
    // A wrong password stored as the default for all servers.
    userHive(user_);
    // The hive has just been switched to the console's user, so the keys opened from here on land
    // where the console will look for them. Without that the dialog would not come up with
    // "nosuchuser" filled in.
    ObRegKey root, key;
    uint8_t block[32];
    // The credentials hold the password as an enciphered block of 32 bytes, not as text, so the
    // block has to be made before the values are written.
    objkPasswordEncipher(u"wrong", block);
    ASSERT_EQ(CObServer::OpenCredentialsRootKey(root), 0u);
    // The key "Default" holds for servers without an entry of their own; an entry for kra alone
    // would be "S-kra", which the end of the test looks for.
    ASSERT_TRUE(ObRegKeyCreate(root, u"Default", key) == 0);
    ASSERT_EQ(CObServer::WriteCredentialsValues(key, u"nosuchuser", u"krb", block), 0u);

    const std::string png = dir_ + "/logon.png";
    // The two Tab presses move the focus before "typed" is entered, so these steps depend on the
    // dialog's tab order. The second dump is taken while the dialog stands again after the
    // refusal, the third after Cancel.
    const krtest::Output r = run(QB_DRIVE,
                                 {"--", "click", "kra", "dump", "png", "active", png, "key", "Tab", "key", "Tab", "type",
                                  "typed", "button", "OK", "dump", "button", "Cancel", "dump", "log", "quit"},
                                 "krb");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string::size_type first = r.out.find("dialog User Authentication Required"),
                                 ok = r.out.find("button OK clicked");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(ok, std::string::npos) << r.out;
    // `asked` is the first dialog as it came up from the stored default; `again` is what follows
    // the click on OK. The dialog title occurs in both, so a search of the whole output could not
    // show that it was asked a second time.
    const std::string asked = r.out.substr(first, ok - first), again = r.out.substr(ok);
    EXPECT_TRUE(has(asked, "label \"Please specify an account with BACKUP privilege for system kra\"")) << asked;
    EXPECT_TRUE(has(asked, "check \"Save as the default for &all systems\" checked")) << asked;
    EXPECT_TRUE(has(asked, "edit txtUser [nosuchuser]")) << asked;
    // The stored default fills in the user name, but the password field comes up empty.
    EXPECT_TRUE(has(asked, "edit txtPW []")) << asked;
    // The typed password is refused too: the reason, then the dialog again.
    EXPECT_TRUE(has(again, "msgbox warning \"Quillbank Management Console\" Server kra: ")) << again;
    EXPECT_TRUE(has(again, "dialog User Authentication Required")) << again;
    EXPECT_TRUE(has(again, "button Cancel clicked")) << again;
    EXPECT_TRUE(has(r.out.substr(r.out.find("button Cancel clicked")), "node kra image redserver")) << r.out;
    EXPECT_TRUE(has(r.out, " - *** kra AuthRequired event\n")) << r.out;
    EXPECT_TRUE(has(r.out, " - AuthGo\n")) << r.out;
    ObRegKey stored;
    // This open has to fail: neither the refused password nor Cancel may leave an entry for kra.
    // The root key is still the one opened at the start of the test.
    EXPECT_FALSE(ObRegKeyOpen(root, u"S-kra", stored));
    review(png, "qbadmin-logon.png");
}

// A storage server with a simulated tape library.
class LibraryHost : public ConsoleHost {
protected:
    LibraryHost() {
        // Called in the constructor, so that the library is asked for before SetUp runs.
        giveLibrary({0, 1});
    }
};

TEST_F(LibraryHost, TheWaitWindowPausesAndResumesTheLibrariesAndWaitsForTheReport) {
    // The window is opened three times, each followed by a wait long enough for the work to end.
    // Pausing comes before resuming, so the second step has something to undo and the report is
    // made with the libraries active again.
    const krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "pausewait", "tapes", "kra", "wait", "8", "pausewait",
                                            "tapes resume", "kra", "wait", "8", "pausewait", "report", "kra", "wait",
                                            "15", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog Pausing Tape Library\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Activating Tape Library\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Generating a Report\n")) << r.out;
    EXPECT_TRUE(has(r.out, "pausewait report DialogOK True\n")) << r.out;
    // Both values of gLibrariesArePaused must be logged, which shows that the pause took effect
    // and was then taken back, not just that the two windows opened.
    for (const char* logged : {" - Pausing the libraries\n", " - gLibrariesArePaused = True\n",
                               " - Resuming the libraries\n", " - gLibrariesArePaused = False\n",
                               " - Generating the report\n", " - gGotReport = 1\n"})
        EXPECT_TRUE(has(r.out, logged)) << logged << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Cancelling the report")) << r.out;
    EXPECT_FALSE(has(r.out, "RPC ERROR!!!")) << r.out;
}

// The library's server with a pair onto itself and two policies of a
// replication, p1 enabled and p2 disabled. (A pair onto the server
// itself never comes up, so its policies cannot run here.)
class PoliciesHost : public LibraryHost {
protected:
    void SetUp() override {
        // A failed ASSERT or a skip in the base class returns from that function alone. The state
        // has to be asked for here, or the steps below would run against a server that isn't
        // there.
        LibraryHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The steps share one call because later ones refer to what earlier ones made: "pp",
        // "sched" and "policy" stand for those results. The last step therefore disables p2, the
        // policy created last; moving it ahead of p2 would disable p1.
        const krtest::Output made =
            admin({"ppcreate", "kra", "C", "C:\\replica", "schedcreate", "schedmodify", "sched", "off", "policycreate", "p1",
                   "pp", "sched", "1", "-", "policycreate", "p2", "pp", "sched", "1", "-", "policyenable", "policy", "0"});
        ASSERT_TRUE(has(made.out, "policyenable 0x00000000\n")) << made.out << made.err;
    }
    // A folder with a file on D:, and p1's row in the policies view.
    void withFiles(std::string& p1) {
        // The folder vold under the service's root is the server's drive D:, so the tests address
        // this file as D:\withfiles\f.txt.
        std::filesystem::create_directories(svc_.root_ + "/vold/withfiles");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the console starts.
        std::ofstream(svc_.root_ + "/vold/withfiles/f.txt") << "f";
        // The driver picks rows by their position, which is known only from a dump. So one run
        // finds the row and a later one uses it, which relies on the list keeping its order in
        // between.
        const krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Policies", "wait", "3", "dump", "quit"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        p1 = rowOf(r.out, "p1");
        // An ASSERT leaves this helper but not the test that called it. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE, and the row goes back by reference because ASSERT needs a
        // function returning void.
        ASSERT_NE(p1, "none") << r.out;
    }
    // The row of the shown list whose first field is `name`.
    static std::string rowOf(const std::string& out, const std::string& name) {
        // Finds the name between a blank and a tab, so "p1" does not match "p10", and then goes
        // back to the start of that line. In "\nrow 3 p1\t" the blank is at 6 and the number
        // starts at 0 + 5, so one character, "3", is returned. The first match in the output wins,
        // and "none" means there was none.
        const size_t at = out.find(" " + name + "\t");
        if (at == std::string::npos) return "none";
        const size_t start = out.rfind("\nrow ", at) + 5;
        return out.substr(start, at - start);
    }
};

TEST_F(PoliciesHost, ThePolicyMenuTheRunningJobTheLogsAndTheReport) {
    krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Policies", "wait", "3", "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "list usage 4\n")) << r.out;
    const std::string p1 = rowOf(r.out, "p1"), p2 = rowOf(r.out, "p2");
    ASSERT_NE(p1, "none") << r.out;
    ASSERT_NE(p2, "none") << r.out;

    const std::string menu = dir_ + "/policy-menu.png", jobs = dir_ + "/running-jobs.png",
                      tapes = dir_ + "/tape-inventory.png", report = dir_ + "/report.png";
    // An "answer" is given ahead of the step that raises the question, so the No at the start
    // meets "Run Now?" and p1 is not run. p2's menu is opened before p1's, which the cut below
    // relies on. The views are then visited one after another, ending with one level up from the
    // policies.
    r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Policies", "answer", "No", "rclick-row", p2, "popup", "rclick-row", p1, "popup", "dump",
                       "png", "main", menu, "choose", "Run &Now", "row", p2, "dblclick-row", p1, "press", "cmdCancel", "menu", "&Edit/&Copy", "clipboard", "dump",
                       "rclick", "kra Alerts", "dump",
                       "click", "kra Running Jobs", "menu", "&Window/&Refresh", "dump", "png", "main", jobs,
                       "click", "kra Logs", "dump", "click", "kra Tape Inventory", "button", "Tapes ", "dump", "png", "main", tapes,
                       "click", "kra Report", "wait", "15", "dump", "png", "main", report, "menu", "&Edit/&Copy", "clipboard",
                       "click", "kra Policies", "tool", "upone", "dump", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    // p2 is disabled: Enable offered; p1 enabled: Disable offered.
    const size_t second = out.find("popped Policy Menu", out.find("popped Policy Menu") + 1);
    // One check covers both menus: if the first is missing, npos + 1 wraps to 0 and the outer
    // search finds nothing either.
    ASSERT_NE(second, std::string::npos) << out;
    // Up to the second menu the popup lines are p2's; from there on they are p1's. The two menus
    // offer Enable and Disable the opposite way round, so they have to be looked at apart.
    const std::string first = out.substr(0, second), rest = out.substr(second);
    EXPECT_TRUE(has(first, "popup &Enable shown enabled\n")) << first;
    EXPECT_TRUE(has(first, "popup &Disable shown disabled\n")) << first;
    for (const char* shown : {"popup &Properties... shown enabled default\n", "popup &Enable shown disabled\n",
                              "popup &Disable shown enabled\n", "popup Run &Now shown enabled\n",
                              "popup &Open hidden disabled\n", "menu &Actions/&Run Now enabled\n",
                              "choose Run &Now done\n", "ACTION: runnow on kra Policies - policies\n",
                              "msgbox question \"Run Now?\" Run policy \"p1\" now? -> No\n",
                              "status \"*** Copied to clipboard ***\"\n",
                              "ACTION: properties on kra Policies - policies\n", "Refresh frmTree\n"})
        EXPECT_TRUE(has(rest, shown)) << shown << "\n" << rest;
    // Edit > Copy: the header and each row, fields by TAB, rows by CR LF.
    EXPECT_TRUE(has(rest, "\r\np1\t")) << rest;
    // A right click dismissed keeps the policies.
    EXPECT_TRUE(has(rest, "dismissed Alerts Menu\n")) << rest;
    EXPECT_TRUE(has(rest, "Restore kra Policies - policies")) << rest;
    // The running job, the system log, the tapes view and the report.
    EXPECT_TRUE(has(rest, "list usage 5\n")) << rest;
    EXPECT_TRUE(has(rest, "list usage 6\n")) << rest;
    EXPECT_TRUE(has(rest, "<System Log - kra>")) << rest;
    EXPECT_TRUE(has(rest, "list usage 20\n")) << rest;
    EXPECT_TRUE(has(rest, "tapeview \"Show expired tapes\" unchecked shown enabled\n")) << rest;
    EXPECT_TRUE(has(rest, "dialog Generating a Report\n")) << rest;
    EXPECT_TRUE(has(rest, "\nreport ")) << rest;
    EXPECT_FALSE(has(rest, "Unable to generate a report")) << rest;
    // The clipboard is printed twice in this run, first with the policies and then with the
    // report. The opening bracket ties the heading to the very start of the copied text.
    EXPECT_TRUE(has(rest, "clipboard [Tape Operator Report From Quillbank 'kra'\r\n\r\n")) << rest;
    // Up one level from the policies: kra's six views.
    for (const char* view : {"Alerts", "Logs", "Running Jobs", "Policies", "Tape Inventory", "Report"})
        EXPECT_TRUE(has(rest, std::string("inforow kra ") + view + " [")) << view << "\n" << rest;
    // Checked on the output of both parts, so an error while p2's menu was open counts as well.
    EXPECT_FALSE(has(out, "RPC ERROR!!!")) << out;
    keep({{menu, "qbadmin-policy-menu.png"}, {jobs, "qbadmin-running-jobs.png"}, {tapes, "qbadmin-tape-inventory.png"},
          {report, "qbadmin-report.png"}});
}

// A test job of 40 seconds on a pair of kra's, run now: its status window,
// its log, the system log and the tape library monitor.
class JobsHost : public PoliciesHost {
protected:
    void SetUp() override {
        PoliciesHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The job starts here, before the test body, so its 40 seconds are already running when
        // the first console comes up. The tests must reach it while it is still going.
        const krtest::Output made = admin({"ppcreate", "kra", "D", "D:\\replica", "schedcreate", "schedmodify", "sched", "off",
                                           "policytest", "t1", "pp", "sched", "40", "runnow", "policy"});
        ASSERT_TRUE(has(made.out, "policytest 0x00000000")) << made.out << made.err;
    }
    // The driver's lines from the first one that starts with `from`.
    static std::string after(const std::string& out, const std::string& from) {
        // Gives an empty string when the line is missing, so a caller can assert on that instead
        // of having substr throw.
        const size_t at = out.find(from);
        return at == std::string::npos ? std::string() : out.substr(at);
    }
};

// The console ends while a tree window shows the running jobs with the
// library's row: the list tells the server to stop notifying on its way
// out, and the window it sits in must not go a second time meanwhile.
TEST_F(JobsHost, QuittingOnTheRunningJobsWithTheLibraryRow) {
    // Each round is a fresh console against the same server. The second expects t1's row too, so
    // both have to happen while the job is still listed.
    for (int round = 0; round < 2; ++round) {
        const krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Running Jobs", "wait", "2", "dump", "quit"});
        // The exit status is the point of this test: a console that crashes on its way out does
        // not end with 0, even if the dump before it was right.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(rowOf(r.out, "t1"), "none") << r.out;
        EXPECT_NE(rowOf(r.out, "Tape Library Monitor"), "none") << r.out;
        EXPECT_FALSE(has(r.out, "RPC ERROR!!!")) << r.out;
    }
}

TEST_F(JobsHost, TheJobsDetailsCancelLogAndTheTapeLibraryMonitor) {
    // Clicking Alerts before quitting takes the console off the running jobs, so this run doesn't
    // go through the way out that the test above is about.
    krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Running Jobs", "wait", "2", "dump", "click", "kra Alerts", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string job = rowOf(r.out, "t1"), library = rowOf(r.out, "Tape Library Monitor");
    ASSERT_NE(job, "none") << r.out;
    ASSERT_NE(library, "none") << r.out;
    const std::string counters = dir_ + "/detail-counters.png", list = dir_ + "/detail-list.png",
                      done = dir_ + "/detail-done.png", log = dir_ + "/system-log.png", tape = dir_ + "/tape-monitor.png";
    // The details are opened twice for the same job, to show that its window is reused. The job is
    // then cancelled, and the window is dumped after a tick and again after OK. The library
    // monitor comes last, so its window is there beside the job's in the sixth dump.
    r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Running Jobs", "row", job, "menu", "&Actions/&Details...", "wait", "3",
                       "statusdump", "png", "main", counters, "button", "Advanced >>", "statusdump", "png", "main", list,
                       "menu", "&Edit/&Copy", "clipboard",
                       "treewindow", "row", job, "menu", "&Actions/&Details...", "statusdump", "menu", "&Window/&Refresh",
                       "treewindow", "row", job, "answer", "Yes", "menu", "&Actions/&Cancel", "wait", "8", "statuswindow", "tick", "statusdump",
                       "png", "main", done, "statuspress", "cmdOK", "statusdump",
                       "treewindow", "click", "kra Running Jobs", "row", library, "menu", "&Actions/&Details...", "wait", "3",
                       "statusdump", "png", "main", tape, "treewindow", "click", "kra Alerts", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Starts at the job window's title, with the ID left open because the server assigns it. An
    // empty result means that the window never came up.
    std::string out = after(r.out, "status kra Detail  - Test job \"t1\" - ID kra-");
    ASSERT_FALSE(out.empty()) << r.out;
    EXPECT_TRUE(has(out, "menu &Edit/&Copy ran\n")) << out;
    // Details of the same job again bring the one window forward: it is
    // the only job window in each of the six dumps.
    size_t windows = 0;
    // The search resumes one character after each hit, so each title line is counted once. The
    // library's window has the title "status kra Tape Library Monitor" and is not counted.
    for (size_t at = out.find("status kra Detail"); at != std::string::npos; at = out.find("status kra Detail", at + 1)) ++windows;
    EXPECT_EQ(windows, 6u) << out;
    EXPECT_TRUE(has(out, " - Refresh frmStatus\n")) << out;
    EXPECT_TRUE(has(out, "clipboard [")) << out;
    EXPECT_TRUE(has(out, "msgbox question \"")) << out;
    EXPECT_TRUE(has(out, "msgbox question \"Cancel?\" Cancel Test job \"t1\"?")) << out;
    EXPECT_TRUE(has(out, "done shown\n")) << out;
    // OK from the list view goes back to the counters and locks the switch.
    EXPECT_TRUE(has(out, "statuspress cmdOK done\n")) << out;
    EXPECT_TRUE(has(out, "done hidden\nadvanced Advanced >> disabled\n")) << out;
    EXPECT_TRUE(has(out, "status kra Tape Library Monitor\n")) << out;
    EXPECT_TRUE(has(out, "tapestatus [Tape Library Status:  ")) << out;
    EXPECT_FALSE(has(r.out, "RPC ERROR!!!")) << r.out;
    // Asks the server itself, after the console has gone, whether the job ended as cancelled. The
    // console's window alone would not prove that.
    const krtest::Output jobs = admin({"jobenum", "history"});
    EXPECT_TRUE(std::regex_search(jobs.out, std::regex("state 4 Canceled type 6 Test .* name t1\n"))) << jobs.out;

    // The alerts the jobs raised: a job's log opened from one, its
    // explanation asked of the help, and one deleted.
    const auto alerts = [this] {
        // The output needs a name of its own because the match keeps iterators into it, which a
        // temporary would leave dangling.
        const std::string out = admin({"alertenum"}).out;
        std::smatch m;
        // -1 stands for an answer without the expected line, so a failed query fails the check for
        // more than 0 alerts instead of passing as none.
        return std::regex_search(out, m, std::regex("alertenum 0x00000000 records ([0-9]+) ")) ? std::stoi(m[1]) : -1;
    };
    const int before = alerts();
    ASSERT_GT(before, 0);
    // Works on row 0 throughout: its log is opened, its explanation asked for, and then it is
    // deleted. The Yes stands before the delete because the answer has to be ready when the
    // question comes.
    r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Alerts", "wait", "2", "row", "0", "verb", "open", "wait", "3",
                       "statusdump", "treewindow", "row", "0", "verb", "explain", "answer", "Yes", "verb", "delete",
                       "wait", "2", "log", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The job's log shows with the alert's row selected.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nstatus kra [^\n]*(Log|Janitor job)[^\n]*\nlist [1-9][0-9]* rows selected [0-9]+\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("WinHelp\\(([0-9]+)\\)"))) << r.out;
    EXPECT_TRUE(has(r.out, "help qbalerts.hlp 1 ")) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox question \"Delete?\" Delete selected alerts? -> Yes\n")) << r.out;
    // The count is taken anew from the server and must have dropped by exactly one, so nothing
    // else may add or remove an alert between the two counts.
    EXPECT_EQ(alerts(), before - 1);

    r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Logs", "wait", "2", "dump", "click", "kra Alerts", "quit"});
    const std::string systemLog = rowOf(r.out, "<System Log - kra>");
    r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Logs", "row", systemLog, "verb", "open", "wait", "3", "statusdump",
                       "png", "main", log, "treewindow", "click", "kra Alerts", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nstatus kra System Log\nlist [1-9][0-9]* rows"))) << r.out;
    keep({{counters, "qbadmin-detail-counters.png"}, {list, "qbadmin-detail-list.png"}, {done, "qbadmin-detail-done.png"},
          {log, "qbadmin-system-log.png"}, {tape, "qbadmin-tape-monitor.png"}});
}

// The policy actions from the console, printing the list, the path
// browser on the server and the date and time picker.
TEST_F(PoliciesHost, RunDisablePrintNewScriptBrowseAndPick) {
    std::string p1;
    ASSERT_NO_FATAL_FAILURE(withFiles(p1));
    krtest::Output r;
    const std::string pdf = dir_ + "/out.pdf", browser = dir_ + "/browser.png", time = dir_ + "/picker-time.png",
                      date = dir_ + "/picker-date.png", confirm = dir_ + "/confirm.png";
    // Both ways of printing are used: first the recording printer, whose lines are checked below,
    // then a PDF file. The first new script is cancelled in its properties and the second
    // confirmed, in that order, so that a first one left behind would show in the second's name.
    // The No in the browser keeps it open for the Cancel that follows.
    r = run(QB_DRIVE, {"--", "recordprint", "click", "kra", "click", "kra Policies", "wait", "3",
                       "row", p1, "answer", "Yes", "menu", "&Actions/&Run Now",
                       "row", p1, "answer", "Yes", "boxpng", confirm, "menu", "&Actions/Dis&able",
                       "tool", "print", "recordprint", "printer", pdf, "tool", "print",
                       "standin", "frmNewPO", "ok", "standin", "frmPolicyProps", "cancel", "click", "kra Policies", "verb", "new",
                       "standin", "frmPolicyProps", "ok", "verb", "new",
                       "click", "kra",
                       "browse", "dir", "D:\\", "browseclick", "D:\\withfiles", "png", "active", browser, "dump",
                       "set", "txtPath", "D:\\withfiles", "answer", "No", "button", "OK", "button", "Cancel",
                       "browse", "file", "C:\\", "set", "txtPath", "Q:\\x", "button", "OK", "button", "Cancel",
                       "pick", "84600", "png", "active", time, "button", "Cancel",
                       "pick", "2026-01-15 22:40:00", "png", "active", date, "button", "<", "button", "OK",
                       "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    // The time picker takes seconds since midnight: 84600 is 23 * 3600 + 1800, thus 11:30 PM, and
    // Cancel leaves it as it was. In the date picker "<" goes back one month, from 2026-01-15 over
    // the turn of the year to 2025-12-15, and keeps the time 22:40.
    for (const char* shown : {"msgbox question \"Run Now?\" Run policy \"p1\" now? -> Yes\n",
                              "msgbox question \"Disable policy?\" Disable policy \"p1\"? -> Yes\n",
                              "standin frmNewPO ok\n", "standin frmPolicyProps cancel\n",
                              "Deleting cancelled script policy creation\n",
                              "msgbox warning \"Quillbank Management Console\" The volume of the destination path Q: does not exist. Please choose another path. -> OK\n",
                              "browse none\n", "pick 84600 11:30 PM\n", "pick 2025-12-15 22:40:00 ",
                              "browseclick D:\\withfiles done\n", "edit txtPath [D:\\withfiles\\]\n", " - NTFS Has Dirs Has Files \n",
                              "contains files that may be deleted or overwritten.\r\nAre you sure you want to use this location? -> No\n",
                              // A pair onto its own server never comes up: the run is refused by the server.
                              "The server kra of the policy p1 is not up -> OK\n"})
        EXPECT_TRUE(has(out, shown)) << shown << "\n" << out;
    // The list on the recording printer: the bold header, then the rows.
    EXPECT_TRUE(has(out, "print page 1 0 0 B Policy Name   From")) << out;
    // The header line is at 0 and marked B for bold; the row below it is at 216 and has no such
    // mark.
    EXPECT_TRUE(has(out, "print page 1 0 216 p1 ")) << out;
    EXPECT_TRUE(std::filesystem::exists(pdf) && std::filesystem::file_size(pdf) > 0) << pdf;
    // The disabled bit is the server's now.
    const krtest::Output policies = admin({"policyenum", "2"});
    EXPECT_TRUE(has(policies.out, " p1 pair 2 rules 0 type 1 flags 1\n")) << policies.out;
    // A script belongs to no pair, so it must not be listed under pair 2; the query for 0 below
    // finds it.
    EXPECT_FALSE(has(policies.out, "Script")) << policies.out;
    // Cancelled, the new script went again; confirmed, it stays, a script
    // of the server's own.
    const krtest::Output own = admin({"policyenum", "0"});
    EXPECT_TRUE(std::regex_search(own.out, std::regex("\npolicy [0-9]+ Script pair 0 rules [0-9]+ type 4 flags [0-9]+\n")))
        << own.out;
    // A leftover from the cancelled attempt would have taken the name "Script" and pushed the
    // second one to "Script (1)".
    EXPECT_FALSE(has(own.out, "Script (1)")) << own.out;
    keep({{browser, "qbadmin-browser.png"}, {time, "qbadmin-picker-time.png"}, {date, "qbadmin-picker-date.png"},
          {confirm, "qbadmin-confirm.png"}});
}

// Naming a new script policy and renaming a policy through their
// dialogs; what the server then holds. The new script's properties
// dialog asks for its command before it takes OK.
TEST_F(PoliciesHost, NewScriptAndRenameDialogs) {
    krtest::Output r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Policies", "wait", "3", "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string p2 = rowOf(r.out, "p2");
    ASSERT_NE(p2, "none") << r.out;
    const std::string named = dir_ + "/new-script.png", renamed = dir_ + "/rename.png", command = dir_ + "/script-command.png";
    // Each dialog is first given something it must refuse: the name of three blanks, then OK
    // without a command. The corrected input follows in the same dialog, which also shows that the
    // refusal left it open.
    r = run(QB_DRIVE, {"--", "click", "kra", "click", "kra Policies", "wait", "3",
                       "menu", "&Actions/New &Script Policy...", "dump", "png", "active", named,
                       "set", "txtName", "   ", "press", "cmdOK", "dump",
                       "set", "txtName", "s1", "press", "chkEnable", "press", "cmdOK",
                       "dump", "press", "cmdOK", "set", "txtCommand", "echo hi", "png", "active", command, "press", "cmdOK",
                       "click", "kra Policies", "wait", "2", "row", p2, "verb", "rename", "dump", "png", "active", renamed,
                       "set", "txtName", " p two", "press", "cmdOK", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    for (const char* shown : {"window \"New Script Policy\"\n", "edit txtName [Script]\n",
                              "check \"Automatically enable the policy when completed\" unchecked\n",
                              "msgbox warning \"Quillbank Management Console\" Invalid script name. -> OK\n",
                              "edit txtName []\n", "dialog s1 Properties\n", "ctl TabStrip1 tabs \"Command|Schedule\" value Command",
                              "msgbox warning \"Quillbank Management Console\" Please enter a command. -> OK\n",
                              "window \"Rename Policy\"\n", "edit txtName [p2]\n"})
        EXPECT_TRUE(has(out, shown)) << shown << "\n" << out;
    // The script policy is the server's own, enabled; p2 keeps its
    // leading blank.
    const krtest::Output own = admin({"policyenum", "0"});
    std::smatch script;
    // Captures the flags, because their number is not fixed in advance and only one bit of it
    // matters here.
    ASSERT_TRUE(std::regex_search(own.out, script, std::regex("\npolicy [0-9]+ s1 pair 0 rules [0-9]+ type 4 flags ([0-9]+)\n")))
        << own.out;
    // Bit 1 means disabled, as the flags of the disabled p1 show in the test above. Flags of 2
    // would pass here and flags of 3 would not, so ticking the box in the naming dialog must have
    // left the bit clear.
    EXPECT_EQ(std::stoi(script[1].str()) & 1, 0) << own.out;
    std::smatch id;
    // The server gives the policy its number, so it is read from the list before the policy can be
    // looked up by it.
    ASSERT_TRUE(std::regex_search(own.out, id, std::regex("\npolicy ([0-9]+) s1 "))) << own.out;
    const std::string stored = admin({"policylookup", id[1].str()}).out;
    EXPECT_TRUE(has(stored, " jobtype 4 ") && has(stored, " cmd echo hi\n")) << stored;
    const krtest::Output policies = admin({"policyenum", "2"});
    // There are two blanks before "p two": one separates the fields, the other belongs to the
    // name. A console that trimmed the name would leave one.
    EXPECT_TRUE(std::regex_search(policies.out, std::regex("\npolicy [0-9]+  p two pair 2 "))) << policies.out;
    EXPECT_FALSE(std::regex_search(policies.out, std::regex("\npolicy [0-9]+ p2 "))) << policies.out;
    keep({{named, "qbadmin-new-script.png"}, {renamed, "qbadmin-rename-policy.png"},
          {command, "qbadmin-props-script-command.png"}});
}

// The selection window on p1, bound as its properties dialog binds it: a
// file included and OK leaves the rule in the rules list and answers a
// change; included and Cancel, or Escape, gives the list p1's
// stored rules (none) again and answers none.
TEST_F(PoliciesHost, SelectionWindowKeepsOrDropsTheAddedRule) {
    std::string p1;
    ASSERT_NO_FATAL_FAILURE(withFiles(p1));
    krtest::Output r;
    const std::string shown = dir_ + "/selection.png";
    std::vector<std::string> steps{"--", "click", "kra", "click", "kra Policies", "wait", "3"};
    // The three ways out of the window. OK comes first and leaves a rule in the list, so the later
    // rounds also show that the list goes back to the stored rules and not to what the round
    // before left.
    for (const char* end : {"cmdOK", "cmdCancel", "close"}) {
        // Made a string so that the comparisons below look at the text; comparing two char
        // pointers would compare addresses.
        const std::string last = end;
        for (const char* step : {"row", p1.c_str(), "policywindow", "dump", "tree", "D:\\withfiles\\", "wait", "2", "files", "f.txt",
                                 "press", "cmdInclude"})
            steps.push_back(step);
        if (last == "cmdOK") steps.insert(steps.end(), {"png", "active", shown});
        // "close" is not a step the driver is given; here it stands for pressing Escape in the
        // window.
        if (last == "close") steps.insert(steps.end(), {"key", "Esc"});
        else steps.insert(steps.end(), {"press", last});
        // Dumped after the window has closed, so the rules are those of the list the window was
        // bound to.
        steps.insert(steps.end(), {"rulesdump", "log"});
    }
    steps.push_back("quit");
    r = run(QB_DRIVE, steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    const std::regex closed("policywindow closed DialogOK (True|False)\n");
    std::vector<std::string> answers, after;
    // Cuts the output into one piece for each closing, from the end of that line to the next
    // opening or the end of the output. A "True" line is 34 characters long with its line break,
    // so a match at 100 starts its piece at 134.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), closed); it != std::sregex_iterator(); ++it) {
        answers.push_back((*it)[1].str());
        const size_t from = size_t(it->position() + it->length());
        const size_t to = out.find("policywindow open", from);
        after.push_back(out.substr(from, to == std::string::npos ? std::string::npos : to - from));
    }
    // Comparing the whole list also settles that there were exactly three closings. It has to be
    // an ASSERT, since after[0] is read below.
    ASSERT_EQ(answers, (std::vector<std::string>{"True", "False", "False"})) << out;
    EXPECT_TRUE(has(out, "window \"Browse file selections for p1\"\n")) << out;
    EXPECT_TRUE(has(after[0], "rule rulesform D:\\withfiles\\f.txt ")) << after[0];
    for (size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(has(after[i], "rule rulesform ")) << after[i];
    // Nothing reached the server: the rules are stored by the properties
    // dialog's Apply.
    EXPECT_TRUE(has(admin({"policyenum", "2"}).out, " p1 pair 2 rules 0 ")) << out;
    keep({{shown, "qbadmin-policy-selection.png"}});
}

// On this machine: no server is asked with -demo.
class OneConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a folder of its own with the registry, the user's settings and the
        // runtime folder below it, so neither a console already running for this account nor its
        // settings come into play.
        dir_ = krtest::freshDir("qbadmin_one");
        std::filesystem::create_directories(dir_ + "/run");
        // The runtime folder holds the console's socket and lock, so it is open to its owner
        // alone, as is the rule for XDG_RUNTIME_DIR.
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
        // The programs start here: a trace lands in this folder.
        here_ = std::filesystem::current_path();
        // The working folder belongs to the whole process and is inherited by the programs started
        // from it. That is why the old one is kept and set again in TearDown.
        std::filesystem::current_path(dir_);
        // The offscreen platform lets Qt run without a display. Its name is also part of the
        // socket's name, which the last test builds by hand.
        env_ = {"KR_ROOT=" + dir_ + "/root", "XDG_CONFIG_HOME=" + dir_ + "/user", "XDG_RUNTIME_DIR=" + dir_ + "/run",
                "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"};
    }
    void TearDown() override {
        // The process leaves the folder before it is removed. Passing an error code keeps a failed
        // removal from throwing out of TearDown.
        std::filesystem::current_path(here_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    krtest::Output run(const std::string& limit, const std::string& program, std::vector<std::string> args) {
        // Puts the limit in seconds and the program in front, so that "timeout 60 program -demo"
        // is run. A program that hangs is ended and gives timeout's own status, 124, instead of
        // blocking the tests.
        args.insert(args.begin(), {limit, program});
        return krtest::runProgram("/usr/bin/timeout", args, env_);
    }
    std::string socketPath() {
        // The rest of the name varies with the user and the platform, so the beginning alone is
        // compared. An empty result means no console has got that far yet, which the caller uses
        // for polling.
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/run"))
            if (e.path().filename().string().rfind("Quillbank_Management_Console-", 0) == 0) return e.path();
        return "";
    }
    std::string dir_;
    std::filesystem::path here_;
    std::vector<std::string> env_;
};

TEST_F(OneConsole, ASecondStartRaisesTheFirstAndEnds) {
    krtest::Output first;
    // The first console runs in a thread because run() returns only when the program has ended.
    // Its wait of 8 seconds is the window in which the second start has to reach it; the state is
    // printed before and after.
    std::thread t([&] { first = run("60", QB_DRIVE, {"-demo", "--", "minimize", "state", "wait", "8", "state", "quit"}); });
    bool up = false;
    // Polls for up to 300 * 50 ms, that is 15 seconds, and stops at the first sign of the console.
    for (int i = 0; i < 300 && !up; ++i) {
        up = !socketPath().empty();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up);
    // The limit is short because this start is meant to end by itself once it has reached the
    // first console.
    const krtest::Output second = run("10", QB_ADMIN, {"--batch", "-demo"});
    // The thread writes `first`, so its output may not be read before the join.
    t.join();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(has(second.err, "Another QBADMIN.EXE")) << second.err;
    EXPECT_TRUE(has(first.out, "state minimized\nstate normal\n")) << first.out;
}

TEST_F(OneConsole, TheChoosersBoxOutlivesAKill) {
    // The kill ends the console without its normal closing, so the choice must have been stored by
    // the time OK was handled. The exit status isn't checked, since a killed program has no good
    // one.
    krtest::Output r = run("60", QB_DRIVE, {"-demo", "--", "button", "&Show these choices first", "button", "OK", "kill"});
    EXPECT_TRUE(has(r.out, "button OK clicked")) << r.out;
    // Uses the same settings folder as the killed run, so a missing chooser shows that the choice
    // survived.
    r = run("60", QB_DRIVE, {"-demo", "--", "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "window \"Quillbank Management Console\"")) << r.out;
    EXPECT_FALSE(has(r.out, "window \"Quillbank Assistant\"")) << r.out;
}

TEST_F(OneConsole, TheDriverReachesMenusToolsAndDialogs) {
    const std::string png = dir_ + "/about.png";
    // The Escape closes the About dialog before the next menus are tried. The picture is taken
    // before it, while that dialog is still the active window.
    const krtest::Output r =
        run("60", QB_DRIVE, {"-demo", "--", "menu", "&Help/&About Quillbank Management Console", "png", "active", png,
                             "key", "Escape", "menu", "&Actions/&Enable", "tool", "upone", "tool", "servers", "menu",
                             "&File/&Import...", "dump", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "menu &Help/&About Quillbank Management Console ran\ndialog \n")) << r.out;
    EXPECT_GT(std::filesystem::file_size(png), 0u);
    // With no node chosen the node verbs are disabled; a new window is not.
    EXPECT_TRUE(has(r.out, "menu &Actions/&Enable disabled\n")) << r.out;
    EXPECT_TRUE(has(r.out, "tool upone disabled\n")) << r.out;
    EXPECT_TRUE(has(r.out, "tool servers ran\n")) << r.out;
    size_t windows = 0;
    // The leading line break limits the count to lines that begin with the word. Two are expected:
    // the window from the start and the one opened by the servers tool.
    for (size_t at = r.out.find("\ntreewindow "); at != std::string::npos; at = r.out.find("\ntreewindow ", at + 1)) ++windows;
    EXPECT_EQ(windows, 2u) << r.out;
    EXPECT_TRUE(has(r.out, "menu &File/&Import... disabled")) << r.out;
}

TEST_F(OneConsole, AFailingFormWritesTheTrace) {
    // "fail" only names the form that is to fail; the failure comes when the button opens it. The
    // No answers the question whether to cause an application error, and the program must then end
    // with status 1.
    const krtest::Output r = run("60", QB_DRIVE, {"-demo", "--", "fail", "frmProtWiz", "answer", "No", "button", "&Backup Wizard"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "msgbox information \"Quillbank Management Console\" Application trace has been written to krtrace.log -> OK"))
        << r.out;
    EXPECT_TRUE(has(r.out, "The form frmProtWiz failed; shutting down. Cause application error? -> No")) << r.out;
    // The trace is written to the working folder, which SetUp has made the test's own.
    EXPECT_TRUE(has(krtest::readAll(dir_ + "/krtrace.log"), "Error reason: The form frmProtWiz failed"));

    // With -notrap the failure ends on standard error, and no trace.
    std::filesystem::remove(dir_ + "/krtrace.log");
    // Both switches go in as a single argument with a blank between them, so the expected result
    // also depends on -notrap being recognised inside it. The trace of the first run was removed
    // before this, or the last check would find it.
    const krtest::Output n = run("60", QB_DRIVE, {"-demo -notrap", "--", "fail", "frmProtWiz", "button", "&Backup Wizard"});
    EXPECT_EQ(n.status, 1);
    EXPECT_TRUE(has(n.err, "The form frmProtWiz failed")) << n.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/krtrace.log"));
}

TEST_F(OneConsole, ASocketNobodyAnswersIsReported) {
    // A console that holds the session but does not answer: its lock is
    // held (here by the test) and its socket takes no connections.
    const krtest::Output probe = run("30", QB_DRIVE, {"-demo", "--", "quit"});
    // Shows that a console starts and ends normally here before the session is blocked, so that
    // what follows can be put down to the lock and the socket.
    ASSERT_EQ(probe.status, 0) << probe.err;
    // Has to match the name the console forms for itself; for user id 1000 it ends in
    // "-1000-offscreen-". With another name the console below would start undisturbed.
    const std::string path = dir_ + "/run/Quillbank_Management_Console-" + std::to_string(getuid()) + "-offscreen-";
    // A flock lasts until the last copy of its descriptor is closed. O_CLOEXEC keeps the programs
    // started below from inheriting one, so closing it here really frees the lock.
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // Without LOCK_NB a lock still held by the probe would block the test for good; this way it
    // fails at once.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the socket's file, and fails if one is already there. As listen is not called,
    // an attempt to connect is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    const krtest::Output r = run("30", QB_ADMIN, {"--batch", "-demo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "Another QBADMIN.EXE seems to be running already.")) << r.err;
    // Once that console is gone, what it left does not stop the next start.
    ::close(fd);
    ::close(lock);
    // Closing the descriptor frees the lock but leaves the socket's file in place, so this start
    // finds the remains of a dead console and has to get past them.
    const krtest::Output next = run("30", QB_DRIVE, {"-demo", "--", "quit"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_FALSE(has(next.out, "Another QBADMIN.EXE")) << next.out;
}

}  // namespace
