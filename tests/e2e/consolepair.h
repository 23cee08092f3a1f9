// A pair for driving the console in the target's host: qbadmin's driver
// runs there as root with both servers (and one that does not exist)
// listed, the source's own account stored as its "Default". The test's
// target defines QB_DRIVE and KR_HOST_SCRIPT.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/support/shell.h"

namespace e2e {

class ConsolePairTest : public PairTest {
protected:
    // The pair up in a folder named from `name`, the source's account made
    // and the console's user settings written; as pairUp, the caller goes
    // on only when `pairIsUp`.
    void consolePairUp(const char* name) {
        pairUp(name);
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

}  // namespace e2e
