// Removing a pair from the console on a real pair of hosts: qbadmin's
// driver runs as root in the target's host with both servers listed, the
// source's own account stored as its "Default".
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/consolepair.h"
#include "tests/support/shell.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ConsolePair : public e2e::ConsolePairTest {
protected:
    void SetUp() override { consolePairUp("qbpaire2e"); }
};

// The pair's last policy deleted from the target's policies: the pair
// goes with it, the source forgetting the target and the target the pair.
TEST_F(ConsolePair, DeletingThePairsLastPolicyRemovesThePair) {
    if (!pairIsUp()) return;
    const std::string made = admin("ppcreate " + src_ + " C 'C:\\replica' schedcreate deststore 1 policycreate r1 pp sched 2 "
                                   "'C:\\x\\*'");
    ASSERT_TRUE(has(made, "policycreate 0x00000000")) << made;
    const krtest::Shell added = pair_->admin("src", "destadd " + dst_ + " dests");
    ASSERT_TRUE(has(added.out, "dests 0x00000000 count 1 [" + dst_ + "]")) << added.out;
    const krtest::Shell r = drive({"click", dst_, "click", dst_ + " Policies", "wait", "3", "answer", "No", "row", "0",
                                   "menu", "&Actions/De&lete", "answer", "Yes", "row", "0", "menu", "&Actions/De&lete",
                                   "wait", "5", "dump", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox question \"Delete?\" Delete policy \"r1\"? -> No\n")) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox question \"Delete?\" Delete policy \"r1\"? -> Yes\n")) << r.out;
    EXPECT_FALSE(has(r.out, "row 0 r1\t")) << r.out;
    // Another pair of the target (from itself) stays.
    const std::string pairs = admin("ppenum");
    EXPECT_TRUE(has(pairs, "ppenum 0x00000000")) << pairs;
    EXPECT_FALSE(has(pairs, " source " + src_ + " ")) << pairs;
    const krtest::Shell dests = pair_->admin("src", "dests");
    EXPECT_TRUE(has(dests.out, "dests 0x00000000 count 0")) << dests.out;
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
