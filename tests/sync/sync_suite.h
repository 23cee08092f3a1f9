// The replica correctness suite's fixture: the real service on one host
// running a self-replicating job (the server to itself, no partner
// session) from C:\prot to C:\replica, behind a journal writer (its
// stand-in, or the kr-jnl daemon mounted over the protected folder), with
// the verifier of synctree.h. The program defines KR_SVC (and KR_JNL_FAKE
// or KR_JNL for the writer it uses).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/profile/krprofile.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/krjnl_daemon.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"
#include "tests/sync/synctree.h"

namespace krtest {

inline constexpr char16_t kSuiteRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

inline std::string linesJoined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SyncSuite : public Svc {
protected:
    void SetUp() override {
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

    // One setting of the service's QBSVC.INI, over what prepare() wrote.
    void setting(const char16_t* section, const char16_t* key, const char16_t* value) {
        ASSERT_TRUE(kr::profile::writeString(section, key, value, root_ + "/etc/QBSVC.INI")) << kr::toOs(key);
    }
    void serviceStop() {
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
    }

    std::string callbacks() { return readAll(root_ + "/log/ectest.log"); }

    // Starts job `job` (target half first); "" or what went wrong.
    std::string jobStart(uint32_t job) {
        char id[40];
        std::snprintf(id, sizeof id, "0000abcd-5f000000-%08x", job);
        const std::string name = "suite" + std::to_string(job);
        const std::string prepared =
            console_->type("ectest\\RepDestPrepare \"" + std::string(id) + "\" \"" + name + "\" \"" + host_ +
                               "\" \"C:/prot\" \"C:/replica\" \"" + syncTreeExcluded + "\"",
                           60000);
        // Both halves are this server's: the target's journal root is ours.
        if (!has(console_->type("ectest\\RepList"), std::to_string(job) + "-Dest")) return "prepare: " + prepared;
        const std::string journalRoot = "J:/jr";
        completions_ = countOf(callbacks(), "SyncComplete");
        errors_ = countOf(callbacks(), "TaskError");
        const std::string started =
            console_->type("ectest\\RepSourceStart \"" + std::string(id) + "\" \"" + name + "\" \"" + host_ +
                               "\" \"C:/prot\" \"C:/replica\" \"" + journalRoot + "\" \"" + syncTreeExcluded +
                               "\"",
                           60000);
        if (!has(console_->type("ectest\\RepList"), std::to_string(job) + "-Src")) return "start: " + started;
        return "";
    }
    // Both halves of the job last started report their synchronization
    // complete (bounded wait); "" or what went wrong.
    std::string syncWait() {
        for (int i = 0; i < 600; ++i) {
            if (syncDone()) return "";
            const std::string said = callbacks();
            if (countOf(said, "TaskError") > errors_) return "a half failed:\n" + said + screens();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "no completion in 60 s:\n" + callbacks() + screens();
    }
    bool syncDone() { return countOf(callbacks(), "SyncComplete") >= completions_ + 2; }
    std::string synchronize(uint32_t job) {
        const std::string started = jobStart(job);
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
    void cancel(uint32_t job) {
        char id[40];
        std::snprintf(id, sizeof id, "0000abcd-5f000000-%08x", job);
        console_->type("ectest\\RepCancel \"" + std::string(id) + "\" 1", 60000);
        console_->type("ectest\\RepCancel \"" + std::string(id) + "\" 0", 60000);
    }
    static size_t countOf(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string differences() {
        return linesJoined(syncTreeCompare(vol_ + "/prot", vol_ + "/replica", {syncTreeExcluded}));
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
    size_t completions_ = 0, errors_ = 0;
    std::string vol_, host_;
    std::unique_ptr<Console> console_;
    SyncTreeSupport support_;
};

}  // namespace krtest
