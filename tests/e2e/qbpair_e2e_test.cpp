// Removing a pair from the console on a real pair of hosts: qbadmin's
// driver runs as root in the target's host with both servers listed, the
// source's own account stored as its "Default".
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/support/shell.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ConsolePair : public e2e::PairTest {
protected:
    void SetUp() override {
        pairUp("qbpaire2e");
        if (!pairIsUp()) return;
        src_ = pair_->env("SRC_HOST");
        dst_ = pair_->env("DST_HOST");
        user_ = pair_->dir() + "/qbuser";
        std::filesystem::create_directories(user_ + "/run");
        std::filesystem::permissions(user_ + "/run", std::filesystem::perms::owner_all);
        const krtest::Shell made = krtest::shell(krtest::shellQuoted(KR_HOST_SCRIPT) + " account " +
                                                 krtest::shellQuoted(pair_->dir() + "/hosts") + " " + src_ + " " + kAccount +
                                                 " " + krtest::shellQuoted(kPassword));
        ASSERT_EQ(made.status, 0) << made.out;
        set("Software\\Korrind Systems\\Management Console\\Settings", "TSList", dst_ + "," + src_ + ",nohost");
        set("Software\\Korrind Systems\\OB\\Default", "Username", kAccount);
        set("Software\\Korrind Systems\\OB\\Default", "Domain", src_);
        set("Software\\Korrind Systems\\OB\\Default", "Password", kPassword);
    }
    void set(const std::string& key, const std::string& name, const std::string& data) {
        const char* krreg = std::getenv("KRREG");
        ASSERT_NE(krreg, nullptr);
        const krtest::Shell r = krtest::shell("env XDG_CONFIG_HOME=" + krtest::shellQuoted(user_) + " " +
                                              krtest::shellQuoted(krreg) + " --user set " + krtest::shellQuoted(key) + " " +
                                              name + " sz " + krtest::shellQuoted(data));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The console's driver in the target's host; bounded.
    krtest::Shell drive(const std::vector<std::string>& steps) {
        std::string command = "timeout 300 " + krtest::shellQuoted(KR_HOST_SCRIPT) + " exec " +
                              krtest::shellQuoted(pair_->dir() + "/hosts") + " " + dst_ +
                              " env KR_ROOT=" + krtest::shellQuoted(pair_->env("DST_ROOT")) +
                              " XDG_CONFIG_HOME=" + krtest::shellQuoted(user_) +
                              " XDG_RUNTIME_DIR=" + krtest::shellQuoted(user_ + "/run") +
                              " QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 " + krtest::shellQuoted(QB_DRIVE) + " --";
        for (const std::string& step : steps) command += " " + krtest::shellQuoted(step);
        return krtest::shell(command);
    }

    static constexpr const char* kAccount = "krqbuser";
    static constexpr const char* kPassword = "Kr-9pass#word";
    std::string src_, dst_, user_;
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
