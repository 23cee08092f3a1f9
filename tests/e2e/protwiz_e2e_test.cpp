// The backup wizard on a real pair of hosts: qbadmin's driver runs as
// root in the target's host with both servers (and one that does not
// exist) listed, the source's own account stored as its "Default"; the
// wizard lists the servers, refuses replicating onto the source itself,
// leads a new pair to the mapping pages, creates a missing pair as Finish
// does, and registers an unregistered pair again before it goes on.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/consolepair.h"
#include "tests/support/shell.h"

namespace {

using e2e::within;

// Plain substring search, case-sensitive. An empty `part` matches any text, so the patterns passed
// in must not be empty.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test hands `drive` one list of steps and gets back one transcript, in which the steps are
// echoed between the output they cause. The checks cut that transcript at the echoes with
// `between`, so changing a step can move the bounds of a slice further down.
class ProtWizPair : public e2e::ConsolePairTest {
protected:
    void SetUp() override { consolePairUp("protwize2e"); }
    // Does nothing unless KR_REVIEW_DIR is set. When it is, `copy_file` throws if the picture or
    // the folder is missing, which fails the test; an older picture of the same name is replaced.
    static void review(const std::string& png, const std::string& name) {
        if (const char* keep = std::getenv("KR_REVIEW_DIR"))
            std::filesystem::copy_file(png, std::string(keep) + "/protwiz-e2e-" + name,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    // The part of `out` from the first `from` up to the first `to` after it.
    static std::string between(const std::string& out, const std::string& from, const std::string& to) {
        // The slice keeps `from` and leaves `to` out. A missing `from` gives an empty string, on
        // which a positive `has` check fails, while a missing `to` gives everything up to the end.
        const std::string::size_type a = out.find(from);
        if (a == std::string::npos) return std::string();
        // The search for `to` starts behind `from`, so earlier echoes of the same step don't end
        // the slice, nor does a `to` that is part of `from` itself.
        const std::string::size_type b = out.find(to, a + from.size());
        // `substr` takes a length, not an end: with `from` at 10 and `to` at 25 the slice is the
        // 15 characters 10 to 24.
        return out.substr(a, b == std::string::npos ? std::string::npos : b - a);
    }
};

TEST_F(ProtWizPair, TheSystemsPageChoosesAndRefuses) {
    if (!pairIsUp()) return;
    const std::string p0 = pair_->dir() + "/page0.png", p1 = pair_->dir() + "/page1.png";
    // One wizard window goes through all three attempts, so choices carry over: the source stays
    // `src_` after the refusal, and only the target is selected again before the last Next.
    const krtest::Shell r = drive({"form", "frmProtWiz", "dump", "png", "active", p0, "press", "cmdNav(2)", "dump", "png",
                                   "active", p1, "select", "lstSource", "nohost", "select", "lstTarget", dst_, "press", "cmdNav(2)", "dump", "select",
                                   "lstSource", src_, "select", "lstTarget", src_, "press", "optBackup(1)", "press",
                                   "cmdNav(2)", "dump", "select", "lstTarget", dst_, "press", "cmdNav(2)", "dump", "wizopts",
                                   "press", "cmdNav(0)", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Backup Wizard - Introduction\n")) << r.out;
    // The first press of cmdNav(2) leaves the introduction, so this slice is page 1 before
    // anything has been selected on it.
    const std::string page1 = between(r.out, "press cmdNav(2) done", "select lstSource nohost");
    EXPECT_TRUE(has(page1, "dialog \"Backup Wizard - Choose source and backup systems\"\npage 1\n")) << page1;
    for (const std::string& name : {src_, dst_}) {
        // The closing quote right after the name matters: a server that is not connected has its
        // mark inside the quotes, as "nohost (not connected)" below, and would not match.
        EXPECT_TRUE(has(page1, "entry lstSource \"" + name + "\"")) << page1;
        EXPECT_TRUE(has(page1, "entry lstTarget \"" + name + "\"")) << page1;
    }
    // The server that does not exist stays on page 1, marked.
    const std::string nohost = between(r.out, "select lstSource nohost", "select lstSource " + src_);
    // The line break in the pattern keeps a page number that merely starts with 1 from matching.
    EXPECT_TRUE(has(nohost, "page 1\n")) << nohost;
    EXPECT_TRUE(has(nohost, "entry lstSource \"nohost (not connected)\"")) << nohost;
    // Replicating onto the source itself is refused, the target cleared.
    const std::string same = between(r.out, "press optBackup(1) done", "select lstTarget " + dst_);
    EXPECT_TRUE(has(same, "msgbox warning \"Quillbank Management Console\" The source and backup systems cannot be the same "
                          "when replicating to disk. -> OK"))
        << same;
    EXPECT_TRUE(has(same, "ctl lstTarget list \"\"")) << same;
    // With the target cleared there is nothing to go on with, so Next is disabled until a target
    // is selected again.
    EXPECT_TRUE(has(same, "ctl cmdNav(2) button \"&Next >\" disabled default")) << same;
    // A new pair to disk: the mapping default comes next.
    const std::string on = between(r.out, "select lstTarget " + dst_, "press cmdNav(0)");
    // The slice begins at the first selection of `dst_`, the one made together with nohost. It is
    // the title and page 2 that tie the check to the last attempt.
    EXPECT_TRUE(has(on, "dialog \"Backup Wizard - Configure the replication mapping default\"\npage 2\n")) << on;
    // DestStore 1 goes with the choice of replicating to disk, optBackup(1); the tape policy of
    // the last test is made with deststore 2.
    EXPECT_TRUE(has(on, "wizopts JobType -1 Interval 0 Flags 0 NetCapacity 1000000 NetPercent 0 HoursBetweenCommit 0 "
                        "Disabled False DestStore 1"))
        << on;
    // A failed EXPECT doesn't end the test, so the pictures are kept for a failing page too; a
    // failed ASSERT above returns before this.
    review(p0, "page0.png");
    review(p1, "page1.png");
}

TEST_F(ProtWizPair, CreatePairMakesTheMissingPair) {
    if (!pairIsUp()) return;
    // The wizard is taken only as far as the page after the systems page; `createpair` then makes
    // the pair without the remaining pages being filled in.
    const krtest::Shell r = drive({"form", "frmProtWiz", "press", "cmdNav(2)", "select", "lstSource", src_, "select",
                                   "lstTarget", dst_, "press", "optBackup(1)", "press", "cmdNav(2)", "createpair", "log",
                                   "press", "cmdNav(0)", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "createpair Pair set\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Platform pair doesn't exist?")) << r.out;
    // The target's own list is asked as well, so the test doesn't rest on the wizard's word alone.
    // State 2 is what a registered pair shows; one made by `ppcreate` alone shows state 1, as the
    // next test checks.
    const std::string pairs = admin("ppenum");
    EXPECT_TRUE(std::regex_search(pairs, std::regex("\npair [0-9]+ source " + src_ + " state 2 mappings "))) << pairs;
}

TEST_F(ProtWizPair, AnUnregisteredPairIsRegisteredAgain) {
    if (!pairIsUp()) return;
    // The steps go into a shell command line as they are, so the inner single quotes are needed:
    // without them the shell would eat the backslashes and could expand the `*`.
    const std::string made = admin("ppcreate " + src_ + " C 'C:\\replica' schedcreate deststore 1 policycreate r1 pp sched 2 "
                                   "'C:\\x\\*'");
    ASSERT_TRUE(has(made, "policycreate 0x00000000")) << made;
    const std::string before = admin("ppenum");
    // Pins the starting point: only because the pair is in state 1 here does state 2 at the end
    // show that the wizard registered it.
    EXPECT_TRUE(std::regex_search(before, std::regex("\npair [0-9]+ source " + src_ + " state 1 mappings "))) << before;
    const krtest::Shell r = drive({"form", "frmProtWiz", "press", "cmdNav(2)", "select", "lstSource", src_, "select",
                                   "lstTarget", dst_, "press", "optBackup(1)", "press", "cmdNav(2)", "dump", "log", "press",
                                   "cmdNav(0)", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The pair exists already, so Next leads from page 1 straight to page 4, past the mapping
    // default on page 2 that a new pair gets.
    EXPECT_TRUE(has(r.out, "dialog \"Backup Wizard - Select what to back up\"\npage 4\n")) << r.out;
    EXPECT_TRUE(has(r.out, " - Waiting for pp;" + dst_ + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, " - FindPP looking for ")) << r.out;
    EXPECT_FALSE(has(r.out, "Problem Creating Pair?")) << r.out;
    // Asked of the source, unlike the fixture's `admin`, which asks the target: registration has
    // to show on both sides.
    const std::string dests = pair_->admin("src", "dests").out;
    EXPECT_TRUE(has(dests, "[" + dst_ + "]")) << dests;
    std::string pairs;
    // The state is polled, as it may change only after the wizard has gone on. `pairs` lives
    // outside the lambda so that a failure prints the last listing read.
    EXPECT_TRUE(within(30, [&] {
        pairs = admin("ppenum");
        return std::regex_search(pairs, std::regex("\npair [0-9]+ source " + src_ + " state 2 mappings "));
    }, 500)) << pairs;
}


TEST_F(ProtWizPair, SelectedFilesAreChosenInTheSelectionWindow) {
    if (!pairIsUp()) return;
    // The target backs itself up: its volume holds a folder to choose
    // from and one big enough that its listing is still running when the
    // next folder is clicked.
    const std::string volume = pair_->dir() + "/dst";
    std::filesystem::create_directories(volume + "/sel/sub");
    std::filesystem::create_directories(volume + "/big");
    for (const char* name : {"/sel/a.txt", "/sel/b.txt", "/sel/sub/c.txt"}) std::ofstream(volume + name) << "data\n";
    // Each temporary stream creates an empty file and closes it at once. With far fewer files the
    // listing could end before the next click, and the check for a stopped listing below would
    // fail.
    for (int i = 0; i < 20000; ++i) std::ofstream(volume + "/big/f" + std::to_string(i) + ".txt");
    // A tape policy on the target's own pair.
    const std::string pairs = admin("ppenum");
    std::smatch found;
    // The target's pair with itself is expected to be there already. Its number, the first group,
    // is what `policycreate` needs, hence the ASSERT.
    ASSERT_TRUE(std::regex_search(pairs, found, std::regex("\npair ([0-9]+) source " + dst_ + " "))) << pairs;
    // The name is the one the wizard would propose itself, which forces the clash checked on the
    // name page. The policy covers only C:\sel\*, so the wizard still has reason to offer the
    // Registry.
    const std::string made = admin("schedcreate deststore 2 policycreate 'Backup selected files on " + dst_ + "' " + found[1].str() +
                                   " sched 2 'C:\\sel\\*'");
    ASSERT_TRUE(has(made, "policycreate 0x00000000")) << made;
    const std::string p4 = pair_->dir() + "/page4.png", p5 = pair_->dir() + "/page5.png", p9 = pair_->dir() + "/page9.png",
                      sizer = pair_->dir() + "/sizer.png", rules = pair_->dir() + "/rules.png";
    const krtest::Shell r = drive({"form", "frmProtWiz", "press", "cmdNav(2)", "select", "lstSource", dst_, "select", "lstTarget",
                                   dst_, "press", "optBackup(0)", "press", "cmdNav(2)", "dump", "png", "active", p4, "press",
                                   "cmdNav(2)", "dump", "png", "active", p5, "press", "cmdNav(2)", "tree", "C:\\sel\\", "wait", "3000",
                                   "filesdump", "files", "a.txt", "sub", "press", "cmdInclude", "rulesdump", "dump", "png", "active",
                                   sizer, "press", "cmdEditRules", "dump", "png", "active", rules, "press", "cmdCancel", "tree",
                                   "C:\\big\\", "tree", "C:\\sel\\", "wait", "8000", "log", "press", "cmdNav(2)", "dump", "press",
                                   "cmdNav(2)", "press", "cmdNav(2)", "dump", "png", "active", p9, "set", "txtPolicyName(0)",
                                   "backup selected files on " + dst_, "press", "cmdNav(2)", "press", "cmdNav(0)", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string page4 = between(r.out, "dialog \"Backup Wizard - Select what to back up\"", "press cmdNav(2)");
    EXPECT_TRUE(has(page4, "ctl optInfo(1) option \"&Selected files and directories\" value 1")) << page4;
    EXPECT_TRUE(has(page4, "ctl optInfo(2) option \"The &Registry\" value 0")) << page4;
    const std::string page5 = between(r.out, "dialog \"Backup Wizard - Back up the Registry?\"", "press cmdNav(2)");
    EXPECT_TRUE(has(page5, "We noticed that you are not currently backing up the NT system Registry on " + dst_ +
                               " to the Backup Service on " + dst_ +
                               ". Would you like to create an additional policy to back up the Registry?"))
        << page5;
    // The box is ticked beforehand and the steps leave it so, which is why the name page later has
    // a second name, for the Registry policy.
    EXPECT_TRUE(has(page5, "ctl chkProtReg check \"&Yes. Create an additional policy to back up the Registry.\" value 1")) << page5;
    EXPECT_TRUE(has(r.out, "dialog Backup Wizard - Select files to back up\n")) << r.out;
    const std::string listed = between(r.out, "filespath", "files a.txt");
    EXPECT_TRUE(has(listed, "filespath C:\\sel\\\n")) << listed;
    // The space after the name makes the row match whole names only.
    for (const char* row : {"a.txt", "b.txt", "sub"}) EXPECT_TRUE(has(listed, std::string("filesrow ") + row + " ")) << listed;
    const std::string chosen = between(r.out, "press cmdInclude done", "press cmdEditRules");
    EXPECT_TRUE(has(chosen, "rule frmRules C:\\sel\\a.txt 0\n")) << chosen;
    // A chosen file becomes a rule for its own path, a chosen folder a pattern over what it holds:
    // `sub` turns into C:\sel\sub\*.
    EXPECT_TRUE(has(chosen, "rule frmRules C:\\sel\\sub\\* 5\n")) << chosen;
    // An enabled button has no "disabled" between its caption and "default", so this text can't
    // match a Next that is still greyed out.
    EXPECT_TRUE(has(chosen, "ctl cmdNav(2) button \"&Next >\" default")) << chosen;
    const std::string dialog = between(r.out, "dialog Editing Selection Rules\n", "press cmdCancel");
    EXPECT_TRUE(has(dialog, "ctl txtFile edit \"\"")) << r.out;
    // Clicking another folder while the big one is listed stops that
    // listing and lists the clicked folder. The window's caption carries
    // the changed mark of the files included before.
    const std::string stop = between(r.out, "tree C:\\big\\ done", "press cmdNav(2)");
    const std::string line = "StopListing in Backup Wizard - Select files to back up *; listing is 1; action is Tree_Click";
    // ASSERT here and for the cancel below, because the positions found are handed to `substr`,
    // which throws when given `npos`.
    ASSERT_TRUE(has(stop, line)) << stop;
    const std::string after = stop.substr(stop.find(line));
    ASSERT_TRUE(has(after, "CANCELLING Listing")) << after;
    EXPECT_TRUE(has(after.substr(after.find("CANCELLING Listing")), "Setting filelister path to: C:\\sel\\")) << after;
    EXPECT_TRUE(has(r.out, "dialog \"Backup Wizard - Database Option\"\npage 7\n")) << r.out;
    const std::string names = between(r.out, "dialog \"Backup Wizard - Choose a name\"", "set txtPolicyName(0)");
    // The plain name is taken by the policy made at the start, so the wizard proposes it with "
    // (1)" added.
    EXPECT_TRUE(has(names, "ctl txtPolicyName(0) edit \"Backup selected files on " + dst_ + " (1)\"")) << names;
    EXPECT_TRUE(has(names, "ctl txtPolicyName(1) edit \"Backup Registry on " + dst_ + "\"")) << names;
    // The name typed in differs from the existing policy's only in its small "b", so the refusal
    // also shows that names are compared without regard to case.
    EXPECT_TRUE(has(r.out, "msgbox warning \"Quillbank Management Console\" A policy with name already exists; please select a "
                           "unique name. -> OK"))
        << r.out;
    // The first element spells out `std::pair` to give the list its type; the braces after it are
    // converted to that type.
    for (const auto& [png, name] : {std::pair{p4, "page4.png"}, {p5, "page5.png"}, {p9, "page9.png"}, {sizer, "sizer.png"},
                                    {rules, "rules.png"}})
        review(png, name);
}

}  // namespace

// A plain RUN_ALL_TESTS returns 0 when every test was skipped, which would count as a pass.
int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
