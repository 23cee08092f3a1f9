// The backup wizard run whole on a real pair of hosts: qbadmin's driver in
// the target's host replicates the source's C:\prot to disk through every
// page, and Finish makes the pair, its mappings, the default replica path
// and the two policies on the target; the main window then shows the
// target's policies, and a file written on the source afterwards arrives
// on the target by the schedule alone.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/consolepair.h"
#include "tests/support/shell.h"

namespace {

using e2e::within;

// Two scripted wizard runs are checked through the text their driver prints and through queries on
// the target. The driver's output is cut into one slice per page, so a check can't be met by the
// same words on another page. The admin queries then form a chain: the pair's number leads to its
// policies, and a policy's number to its rules and schedule. A file written on the source tests
// the resulting replication, and a second run, which needs the first one's policy to exist, stops
// at the priority page.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The slice starts with `from` itself and stops just before the first `to` after it: "a[b]c" with
// "[" and "]" gives "[b". Without `to` it runs to the end. Without `from` it is empty, so a page
// that never appeared fails the checks made on its slice.
std::string between(const std::string& out, const std::string& from, const std::string& to) {
    const std::string::size_type a = out.find(from);
    if (a == std::string::npos) return std::string();
    const std::string::size_type b = out.find(to, a + from.size());
    return out.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// A file that can't be opened reads as "", which lets the wait for the replicated file call this
// before the file exists.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ProtWizFinishPair : public e2e::ConsolePairTest {
protected:
    void SetUp() override { consolePairUp("protwizfine2e"); }
    // Copies nothing unless KR_REVIEW_DIR is set. The folder must already exist, since copy_file
    // throws on failure; overwriting lets a later run reuse it.
    static void review(const std::string& png, const std::string& name) {
        if (const char* keep = std::getenv("KR_REVIEW_DIR"))
            std::filesystem::copy_file(png, std::string(keep) + "/protwiz-" + name, std::filesystem::copy_options::overwrite_existing);
    }
    // The first match's group 1 in `text`, or "".
    static std::string find(const std::string& text, const std::string& pattern) {
        // The pattern needs a capture group, and names joined into it are read as regex too.
        // Callers start it with "\n" to match only at the start of a line, so the very first line
        // of `text` can't match.
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
    }
};

TEST_F(ProtWizFinishPair, ReplicateSelectedFilesToDisk) {
    // Must come before any use of pair_.
    if (!pairIsUp()) return;
    const std::string png = pair_->dir() + "/page";
    // The steps run in order, each word followed by its own arguments. A page's fields are set
    // before its dump, and its dump comes before the cmdNav(2) that leaves it. The last cmdNav(2)
    // is Finish, so the treewindow and dump after it show the main window.
    const krtest::Shell r = drive({"verb", "bwizard", "press", "cmdNav(2)", "select", "lstSource", src_, "select", "lstTarget", dst_,
                                   "press", "optBackup(1)", "press", "cmdNav(2)", "set", "txtDefaultPath", "C:\\replica", "dump", "png",
                                   "active", png + "2.png", "press", "cmdNav(2)", "dump", "png", "active", png + "3.png", "press",
                                   "cmdNav(2)", "press", "optInfo(1)", "press", "cmdNav(2)", "tristate", "chkProtReg", "press",
                                   "cmdNav(2)", "tree", "C:\\", "wait", "2000", "files", "prot", "press", "cmdInclude", "rulesdump",
                                   "press", "cmdNav(2)", "dump", "png", "active", png + "7.png", "press", "cmdNav(2)", "dump", "png",
                                   "active", png + "8.png", "press", "cmdNav(2)", "dump", "press", "cmdNav(2)", "dump", "summary",
                                   "png", "active", png + "11.png", "press", "cmdNav(2)", "wait", "1000", "treewindow", "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string replica = "C:\\replica\\" + src_ + "\\";
    EXPECT_TRUE(has(r.out, "dialog \"Backup Wizard - Configure the replication mapping default\"\npage 2\n")) << r.out;
    // The same paths could be printed elsewhere, so only this page's text counts, up to the press
    // that leaves it.
    const std::string page3 = between(r.out, "dialog \"Backup Wizard - Configure replication mappings\"", "press cmdNav(2)");
    EXPECT_TRUE(has(page3, replica + "C")) << page3;
    EXPECT_TRUE(has(page3, replica + "Registry")) << page3;
    EXPECT_TRUE(has(r.out, "tristate chkProtReg 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "rule frmRules C:\\prot\\* 5\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog \"Backup Wizard - Database Option\"\npage 7\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog \"Backup Wizard - Create a schedule\"\npage 8\n")) << r.out;
    const std::string names = between(r.out, "dialog \"Backup Wizard - Choose a name\"", "press cmdNav(2)");
    const std::string fileName = "Replicate selected files on " + src_, registryName = "Replicate Registry on " + src_;
    EXPECT_TRUE(has(names, "ctl txtPolicyName(0) edit \"" + fileName + "\"")) << names;
    EXPECT_TRUE(has(names, "ctl txtPolicyName(1) edit \"" + registryName + "\"")) << names;
    // Each summary line is printed with the prefix "summary ", so the blank line between the
    // description and the options appears as the prefix alone, trailing space included.
    const std::string summary = between(r.out, "summary The policy", "png active");
    EXPECT_TRUE(has(summary, "summary The policy \"" + fileName + "\" will replicate selected files and directories from " + src_ +
                                 " to the Replica Service on " + dst_ + ". The policy \"" + registryName +
                                 "\" will backup the Registry.\nsummary \nsummary Options:\nsummary \u2022 Backup jobs will run "
                                 "Intervals: 7 x 24, continuously\nsummary \u2022 Prescan will run\nsummary \u2022 Consume up to "
                                 "100% of the network link\nsummary \u2022 Enable execution at the next opportunity\n"))
        << summary;
    EXPECT_FALSE(has(r.out, "Sorry, try again later.")) << r.out;
    EXPECT_FALSE(has(r.out, "Platform pair doesn't exist?")) << r.out;
    // The policy names were already printed by the name and summary pages. Only the text from the
    // last "treewindow" on proves that the main window lists them.
    const std::string shown = r.out.substr(r.out.rfind("treewindow"));
    EXPECT_TRUE(has(shown, "node " + dst_ + " Policies image policies selected")) << shown;
    EXPECT_TRUE(has(shown, fileName)) << shown;
    EXPECT_TRUE(has(shown, registryName)) << shown;

    // What Finish made on the target.
    const std::string pairs = admin("ppenum prefix");
    // The number is spliced into the next command, so an empty one ends the test here.
    const std::string pair = find(pairs, "\npair ([0-9]+) source " + src_ + " state 2 mappings ");
    ASSERT_FALSE(pair.empty()) << pairs;
    // Each mapping reads source>replica and ends with "|".
    EXPECT_TRUE(has(pairs, "mappings C:\\>" + replica + "C|Registry>" + replica + "Registry|")) << pairs;
    EXPECT_TRUE(has(pairs, "prefix 0x00000000 C:\\replica\n")) << pairs;
    const std::string policies = admin("policyenum " + pair);
    const std::string file = find(policies, "\npolicy ([0-9]+) " + fileName + " pair ");
    const std::string registry = find(policies, "\npolicy ([0-9]+) " + registryName + " pair ");
    ASSERT_FALSE(file.empty() || registry.empty()) << policies;
    const std::string fileLook = admin("policylookup " + file), registryLook = admin("policylookup " + registry);
    // The last digit of flags must be even, so the lowest bit is clear: 0x00000004 passes and
    // 0x00000005 fails.
    EXPECT_TRUE(std::regex_search(fileLook, std::regex("flags 0x0000000[02468ace] .*jobtype 2 .*deststore 1 xaction 2 "
                                                       "netcapacity 1000000 netpercent 0 ")))
        << fileLook;
    // The digits 2, 3, 6, 7, a, b, e and f are those with the 2 bit set; the space after the class
    // makes it test the last digit of jobflags.
    EXPECT_TRUE(std::regex_search(registryLook, std::regex("jobtype 10 jobflags 0x[0-9a-f]*[2367abef] interval 240 ")))
        << registryLook;
    const std::string fileRules = admin("ruleslookup " + find(fileLook, " rules ([0-9]+) "));
    // Here the last digit must be odd, so the lowest bit is set. Once both levels of escaping are
    // undone, the path is the literal C:\prot\*.
    EXPECT_TRUE(std::regex_search(fileRules, std::regex("\nrule 0x0000000[13579bdf] C:\\\\prot\\\\\\*\n"))) << fileRules;
    EXPECT_EQ(std::regex_search(fileRules, std::regex("\nrule ")) ? 1 : 0, 1) << fileRules;
    const std::string registryRules = admin("ruleslookup " + find(registryLook, " rules ([0-9]+) "));
    // The registry policy has a rules entry of its own, but no file rule may be in it.
    EXPECT_FALSE(has(registryRules, "\nrule ")) << registryRules;
    const std::string sched = admin("schedlookup " + find(fileLook, " sched ([0-9]+) "));
    // Running continuously means every mark is set: 7 x 24 is 168 hours, and 336 marks make two
    // for each hour.
    EXPECT_TRUE(has(sched, " marks " + std::string(336, '1'))) << sched;

    // The schedule alone starts the replication of a file written now.
    const std::string bytes = "written after Finish\n";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // wait starts.
    std::ofstream(prot_ + "/after.txt", std::ios::binary) << bytes;
    // The target's C:\replica\<source>\C\prot, seen as a folder under the pair's directory.
    const std::string arrived = pair_->dir() + "/dst/replica/" + src_ + "/C/prot/after.txt";
    // Comparing the bytes, not just testing that the file exists, keeps the wait going while the
    // copy is still partial.
    EXPECT_TRUE(within(60, [&] { return readAll(arrived) == bytes; }, 500)) << arrived;

    // A second policy of the pair is ranked on the priority page.
    const std::string p10 = png + "10.png";
    // optInfo(0) now follows the first choices directly, with no mapping pages between. The run
    // leaves by cmdNav(0) at the priority page, so Finish is never pressed.
    const krtest::Shell again = drive({"form", "frmProtWiz", "press", "cmdNav(2)", "select", "lstSource", src_, "select", "lstTarget",
                                       dst_, "press", "optBackup(1)", "press", "cmdNav(2)", "press", "optInfo(0)", "press",
                                       "cmdNav(2)", "press", "cmdNav(2)", "press", "cmdNav(2)", "dump", "png",
                                       "active", p10, "press", "cmdNav(0)", "quit"});
    ASSERT_EQ(again.status, 0) << again.out;
    const std::string priority = between(again.out, "dialog \"Backup Wizard - Choose the policy priority\"", "press cmdNav(0)");
    EXPECT_TRUE(has(priority, fileName)) << again.out;
    EXPECT_TRUE(has(priority, "Replicate all files on " + src_)) << priority;
    // Copied last because page 10 comes from the second run and the other pages from the first.
    for (const char* page : {"2", "3", "7", "8", "10", "11"}) review(png + page + ".png", std::string("page") + page + ".png");
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
