// The replica correctness suite's fixture: the real service on one host
// with C:\prot protected by a policy of its own pair (pair 1, the server
// itself), whose self-replicating jobs (no partner session) bring
// C:\replica\prot into step, behind a journal writer (its stand-in, or the
// kr-jnl daemon mounted over the protected folder), with the verifier of
// synctree.h. Jobs are followed on the screen "Execution Control - Job
// Control" and in ec\ecjcDumpAJDList. The program defines KR_SVC and
// CS_UICLIENT (and KR_JNL_FAKE or KR_JNL for the writer it uses).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "platform/profile/krprofile.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/krjnl_daemon.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"
#include "tests/sync/synctree.h"

namespace krtest {

inline constexpr char16_t kSuiteRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";
inline constexpr char kPolicyName[] = "suite";
// What the job-control screen shows as a job's halves report their
// synchronization complete, and a half's error.
inline constexpr char kDestComplete[] = "rep: sync complete, RPC to source";
inline constexpr char kSourceComplete[] = "rep: src sync complete";
inline constexpr char kJobError[] = "repError";

inline std::string linesJoined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SyncSuite : public Svc {
protected:
    void SetUp() override {
        // The administrator's session of protect() needs no password as
        // root on the server's machine.
        if (protects() && ::geteuid() != 0)
            GTEST_SKIP() << "skipped: the policy is made in an administrator's session (root)";
        Svc::SetUp();
        if (IsSkipped()) return;
        vol_ = root_ + "/vol";
        std::filesystem::create_directories(vol_ + "/prot");
        std::filesystem::create_directories(vol_ + "/replica");
        // C: holds the tree and its replica; the journals go to a volume
        // of their own, as the service's root is on neither.
        std::filesystem::create_directories(root_ + "/jvol");
        kr::reg::Hive hive(root_ + "/registry");
        const std::u16string volumes = std::u16string(kSuiteRootKey) + u"\\Volumes";
        ASSERT_EQ(hive.setValue(volumes, u"C", kr::reg::Value::sz(kr::u16(vol_)), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(volumes, u"J", kr::reg::Value::sz(kr::u16(root_ + "/jvol")), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(kSuiteRootKey, u"JournalRoot", kr::reg::Value::sz(u"J:\\jr"), true), kr::reg::Status::Ok);
        // A journal writer serves the device; short pacing, so that
        // refused offers and batches do not wait the default seconds.
        setting(u"NT File Store", u"ActivateFilter", u"1");
        setting(u"NT File Store", u"FilterPrimaryControl", u"1");
        setting(u"Synchronization Management", u"ContainerWalkQueueDelay", u"100");
        setting(u"Synchronization Management", u"ObjectAnalysisQueueDelay", u"100");
        setting(u"Message Manager", u"Max Message Time", u"1");
        setting(u"Console Interface", u"VolumeLevel", u"2");
        // A freed journal leaves the journal root (see journalsLeft).
        setting(u"Journal Management", u"MaxFreeJournals", u"0");
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        host_ = host;
        support_ = syncTreeProbe(vol_ + "/prot");
    }
    void TearDown() override {
        jobs_.reset();
        console_.reset();
        if (pid_ > 0) stop(SIGTERM);
        if (daemon_) daemon_->stop(SIGTERM);
        daemon_.reset();
        if (fake_ > 0) {
            kill(fake_, SIGTERM);
            waitpid(fake_, nullptr, 0);
        }
        Svc::TearDown();
    }

    // Whether the program's jobs are the policy's of protect() (a test
    // build that starts jobs its own way says no).
    virtual bool protects() const { return true; }
    // Where the replica of C:\prot is.
    virtual std::string replica() const { return vol_ + "/replica/prot"; }

    // One setting of the service's QBSVC.INI, over what prepare() wrote.
    void setting(const char16_t* section, const char16_t* key, const char16_t* value) {
        ASSERT_TRUE(kr::profile::writeString(section, key, value, root_ + "/etc/QBSVC.INI")) << kr::toOs(key);
    }
    void serviceStop() {
        jobs_.reset();
        console_.reset();
        if (pid_ <= 0) return;
        ASSERT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
    }
    // The service (re)started behind the journal writer and its console
    // opened.
    void serviceStart() {
        ASSERT_NO_FATAL_FAILURE(serviceStop());
        start({"-noservice"});
        ASSERT_TRUE(ready()) << err();
        console_ = std::make_unique<Console>(port_);
        ASSERT_TRUE(console_->open());
        jobs_ = std::make_unique<ScreenWatch>(port_);
        ASSERT_TRUE(jobs_->open("Execution Control - Job Control"));
        // A start schedules every policy again.
        scheduled_ = true;
    }

    // The policy "suite" of pair 1 (this server itself) protecting C:\prot
    // but its excluded folder, as an administrator makes it through the
    // management procedures: the pair's drive mapping puts C: into
    // C:\replica, so the replica is C:\replica\prot; its schedule is all
    // off, so that jobs start only when the test runs the policy now. ""
    // or what went wrong.
    std::string protect() {
        std::vector<std::string> command{"60", CS_UICLIENT, "calls", host_, "mappingsset", "1", "C", "C:\\replica",
                                         "schedcreate", "schedmodify", "sched", "off", "exclude",
                                         "C:\\prot\\" + syncTreeExcluded + "\\*", "policycreate", kPolicyName, "1",
                                         "sched", "2", "C:\\prot\\*"};
        const Output r = runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + root_});
        const size_t at = r.out.find("policycreate 0x00000000 id ");
        if (r.status != 0 || at == std::string::npos) return "protect: " + r.out + r.err;
        policy_ = std::to_string(std::stoul(r.out.substr(at + 27)));
        return "";
    }
    // Whether ec\\ecjcDumpAJDList lists the policy's `half` ("Src",
    // "Dest", or "(Src|Dest)" for either) in a state `state` matches.
    bool listed(const std::string& half, const std::string& state = "[0-9]+") {
        return std::regex_search(console_->ok("ec\\ecjcDumpAJDList"),
                                 std::regex("-" + half + "\\s+" + kPolicyName + "\\s+- Type:[0-9]+\\s+State:(" + state + ")\\s"));
    }
    size_t shown(const char* text) { return jobs_ ? jobs_->count(text) : 0; }

    // Runs the policy now (protecting the folder first, or scheduling the
    // policy again after a cancel) and waits until both halves are
    // listed, the source's running; "" or what went wrong.
    std::string jobStart() {
        if (policy_.empty()) {
            if (std::string why = protect(); !why.empty()) return why;
        } else if (!scheduled_) {
            const std::string sched = console_->ok("jspm\\PolicySched " + policy_);
            if (has(sched, "Error")) return "schedule: " + sched;
        }
        scheduled_ = true;
        completions_ = shown(kDestComplete);
        sourceCompletions_ = shown(kSourceComplete);
        errors_ = shown(kJobError);
        // The new policy is scheduled as its creation is announced to job
        // services: a run now may come before it.
        std::string ran;
        for (int i = 0; i < 50; ++i) {
            ran = console_->type("jspm\\PolicyRunNow " + policy_, 60000);
            if (!has(ran, "Error")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (has(ran, "Error")) return "run now: " + ran;
        // The source half Running (or Running with its synchronization
        // done) once its task has started.
        for (int i = 0; i < 300; ++i) {
            if (listed("Src", "2|11") && listed("Dest")) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "no two halves listed in 30 s:\n" + console_->ok("ec\\ecjcDumpAJDList") + jobs_->text();
    }
    // Both halves of the job last started report their synchronization
    // complete (bounded wait); "" or what went wrong.
    std::string syncWait() {
        for (int i = 0; i < 600; ++i) {
            if (syncDone()) return "";
            if (shown(kJobError) > errors_) return "a half failed:\n" + jobs_->text() + screens();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "no completion in 60 s:\n" + (jobs_ ? jobs_->text() : "") + screens();
    }
    bool syncDone() { return shown(kDestComplete) > completions_ && shown(kSourceComplete) > sourceCompletions_; }
    std::string synchronize() {
        const std::string started = jobStart();
        return started.empty() ? syncWait() : started;
    }
    // The ends of the synchronization's and the play's screens (for a
    // failure's message).
    std::string screens() {
        std::string out;
        for (const char* name : {"Synchronization Management", "Synch Mgmt Container Walk", "Synch Mgmt Container To Object",
                                 "Synch Mgmt Object Analysis", "Synch Mgmt Object To Region", "Synch Mgmt Region Analysis",
                                 "NT File Store Sync Support", "NT File Store Dynamic Support", "Store Common (Dynamic)",
                                 "Journal Management"}) {
            const std::string shows = screenShows(port_, name);
            out += std::string("--- ") + name + "\n" + shows.substr(shows.size() > 2000 ? shows.size() - 2000 : 0);
        }
        return out;
    }
    // Unschedules the policy, which cancels its running job, and waits
    // (bounded) until neither half is listed.
    void cancel() {
        const std::string unscheduled = console_->ok("jspm\\PolicyUnsched " + policy_, 60000);
        EXPECT_FALSE(has(unscheduled, "Error")) << unscheduled;
        scheduled_ = false;
        for (int i = 0; i < 300; ++i) {
            if (!listed("(Src|Dest)")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "a half is still listed 30 s after the unschedule:\n"
                      << console_->ok("ec\\ecjcDumpAJDList") << jobs_->text();
    }
    static size_t countOf(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string differences() {
        return linesJoined(syncTreeCompare(vol_ + "/prot", replica(), {syncTreeExcluded}));
    }
    // Nothing staged is left once both halves are idle (the play may still
    // be placing the last object when the completion is reported).
    std::string staged() { return settled({vol_ + "/$KRStagingArea$"}); }
    // No journal is left in the journal root's Outbound and Inbound folders
    // once the job has ended: the fixture keeps no free journals, so a
    // file there is one that was never let go (a half may still be ending).
    std::string journalsLeft() { return settled({root_ + "/jvol/jr/Outbound", root_ + "/jvol/jr/Inbound"}); }
    // The files below `folders` once none are left, or after 5 s those
    // still there.
    static std::string settled(const std::vector<std::string>& folders) {
        std::string left;
        for (int i = 0; i < 50; ++i) {
            left.clear();
            for (const auto& folder : folders)
                if (std::filesystem::exists(folder)) left += linesJoined(syncTreeFilesBelow(folder));
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return left;
    }

    pid_t fake_ = -1;
    std::unique_ptr<JnlDaemon> daemon_;
    size_t completions_ = 0, sourceCompletions_ = 0, errors_ = 0;
    std::string vol_, host_;
    std::string policy_;  // the policy's number once protect() made it
    bool scheduled_ = false;
    std::unique_ptr<Console> console_;
    std::unique_ptr<ScreenWatch> jobs_;  // the job-control screen
    SyncTreeSupport support_;
};

}  // namespace krtest
