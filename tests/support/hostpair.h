// Test support: two test hosts, "kra" and "krb", each running one server
// program (tests/support/hostprogram.h) started as PROGRAM ROOT PARTNER,
// PARTNER the other host's address, shared by every test of a suite. Each
// program has a root of its own with the suite's settings and the pair's
// partnership key; the root outlives the program, so that a killed server
// starts again on what it left.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/hostprogram.h"
#include "tests/support/jmdisk.h"
#include "tests/support/scratch.h"
#include "tests/support/testhost.h"

namespace krtest {

// What a suite's server program is.
struct HostServerKind {
    const char* program;   // its path
    const char* name;      // the roots' names begin with it
    const char* settings;  // etc/QBSVC.INI
};

class HostServer : public HostProgram {
public:
    HostServer(TestHosts& hosts, const std::string& host, const std::string& partnerAddress, const HostServerKind& kind)
        : HostServer(hosts, host, partnerAddress, kind, rootMade(std::string(kind.name) + "-" + host, kind.settings)) {}
    ~HostServer() {
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }
    // The log of one screen, as far as the program has written it.
    std::string log(const std::string& screen) const { return readFile(root_ + "/log/" + screen + ".log"); }
    // Kills the program and starts it again on its root; its first answer.
    std::string restart(int ms = 30000) {
        kill();
        launch();
        return next(ms);
    }

private:
    HostServer(TestHosts& hosts, const std::string& host, const std::string& partnerAddress, const HostServerKind& kind,
               const std::string& root)
        : HostProgram(hosts, host, {kind.program, root, partnerAddress}, root + "/stderr"), root_(root) {}
    static std::string rootMade(const std::string& name, const char* settings) {
        const std::string root = freshDir(name);
        std::filesystem::create_directories(root + "/etc");
        writeFile(root + "/etc/QBSVC.INI", journalDiskSettings(settings));
        writeFile(root + "/etc/partner.key", "the partnership key of these two hosts");
        ::chmod((root + "/etc/partner.key").c_str(), 0600);
        return root;
    }
    std::string root_;
};

// How often `what` stands in `text` (a log line written once, not twice).
inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The suite's fixture: `Server` is a HostServer made from (hosts, host,
// partner address). Both servers answer "ready" before the first test;
// at the end each is asked to quit (krb first) and must end without a
// sanitizer report.
template <class Server, class Base = ::testing::Test>
class HostPairTest : public Base {
protected:
    static void SetUpTestSuite() {
        hosts_ = new TestHosts;
        skipped_ = hosts_->up({"kra", "krb"});
        if (!skipped_.empty()) return;
        a_ = new Server(*hosts_, "kra", hosts_->address("krb"));
        b_ = new Server(*hosts_, "krb", hosts_->address("kra"));
        started_ = a_->next(30000) == "ready";
        started_ = b_->next(30000) == "ready" && started_;
    }
    static void TearDownTestSuite() { pairDown(); }
    // The end of the suite; `quitAnswer`: what a server answers "quit"
    // with before its "bye", where that is more.
    static void pairDown(const std::string& quitAnswer = "bye", int ms = 30000) {
        for (Server* s : {b_, a_}) {
            if (!s) continue;
            EXPECT_EQ(s->ask("quit", ms), quitAnswer) << s->err();
            if (quitAnswer != "bye") {
                EXPECT_EQ(s->next(30000), "bye") << s->err();
            }
            s->wait();
            // The sanitizer builds report there, at the latest on exit.
            EXPECT_EQ(s->err().find("Sanitizer"), std::string::npos) << s->err();
        }
        delete std::exchange(a_, nullptr);
        delete std::exchange(b_, nullptr);
        delete std::exchange(hosts_, nullptr);
    }
    void SetUp() override {
        if (!skipped_.empty()) GTEST_SKIP() << skipped_;
        ASSERT_TRUE(started_) << a_->err() << b_->err();
    }
    // Whether a test's own SetUp goes on after this one's.
    bool pairReady() const { return !this->IsSkipped() && !this->HasFatalFailure(); }

    static inline TestHosts* hosts_ = nullptr;
    static inline std::string skipped_;
    static inline bool started_ = false;
    static inline Server* a_ = nullptr;
    static inline Server* b_ = nullptr;
};

}  // namespace krtest
