// The replica correctness suite in the real service on one host: a
// self-replicating job (the server to itself, no partner session) from
// C:\prot to C:\replica, with the journal writer's stand-in behind the
// device socket. Phase 1 synchronizes the fixture tree to an empty
// replica, phase 2 mutates it and synchronizes again with a new job of
// the restarted service, each checked by the verifier once the job
// reports its synchronization complete; the staging area must be empty
// then. The dynamic phases need the writer's mount over the protected
// folder and are not part of this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"
#include "tests/sync/synctree.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SyncSuite : public krtest::Svc {
protected:
    void SetUp() override {
        Svc::SetUp();
        if (IsSkipped()) return;
        vol_ = root_ + "/vol";
        fs::create_directories(vol_ + "/prot");
        fs::create_directories(vol_ + "/replica");
        // C: holds the tree and its replica; the journals go to a volume
        // of their own, as the service's root is on neither.
        fs::create_directories(root_ + "/jvol");
        kr::reg::Hive hive(root_ + "/registry");
        const std::u16string volumes = std::u16string(kRootKey) + u"\\Volumes";
        ASSERT_EQ(hive.setValue(volumes, u"C", kr::reg::Value::sz(kr::u16(vol_)), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(volumes, u"J", kr::reg::Value::sz(kr::u16(root_ + "/jvol")), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(kRootKey, u"JournalRoot", kr::reg::Value::sz(u"J:\\jr"), true), kr::reg::Status::Ok);
        // Short pacing, so that refused offers and batches do not wait the
        // default seconds.
        std::ofstream(root_ + "/etc/QBSVC.INI")
            << "[Communications]\nFFXPort=" << port_ + 1 << "\nAdminPort=" << port_ + 2 << "\nMSRPCPort=" << port_ + 3
            << "\n[NT File Store]\nActivateFilter=1\nFilterPrimaryControl=1\n"
            << "[Synchronization Management]\nContainerWalkQueueDelay=100\nObjectAnalysisQueueDelay=100\n"
            << "[Message Manager]\nMax Message Time=1\n"
            << "[Console Interface]\nServiceName=" << port_ << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "OutboundBufferSize=1048576\n";
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
        start({"-noservice"});
        ASSERT_TRUE(ready()) << err();
        console_ = std::make_unique<krtest::Console>(port_);
        ASSERT_TRUE(console_->open());
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        host_ = host;
        support_ = krtest::syncTreeProbe(vol_ + "/prot");
    }
    void TearDown() override {
        console_.reset();
        if (pid_ > 0) stop(SIGTERM);
        if (fake_ > 0) {
            kill(fake_, SIGTERM);
            waitpid(fake_, nullptr, 0);
        }
        Svc::TearDown();
    }

    std::string callbacks() { return krtest::readAll(root_ + "/log/ectest.log"); }

    // Starts job `job` (target half first) and waits, bounded, for its
    // synchronization to complete; "" or what went wrong.
    std::string synchronize(uint32_t job) {
        char id[40];
        std::snprintf(id, sizeof id, "0000abcd-5f000000-%08x", job);
        const std::string name = "suite" + std::to_string(job);
        const std::string prepared =
            console_->type("ectest\\RepDestPrepare \"" + std::string(id) + "\" \"" + name + "\" \"" + host_ +
                               "\" \"C:/prot\" \"C:/replica\" \"" + krtest::syncTreeExcluded + "\"",
                           60000);
        // Both halves are this server's: the target's journal root is ours.
        if (!has(console_->type("ectest\\RepList"), std::to_string(job) + "-Dest")) return "prepare: " + prepared;
        const std::string journalRoot = "J:/jr";
        const size_t before = countOf(callbacks(), "SyncComplete");
        const std::string started =
            console_->type("ectest\\RepSourceStart \"" + std::string(id) + "\" \"" + name + "\" \"" + host_ +
                               "\" \"C:/prot\" \"C:/replica\" \"" + journalRoot + "\" \"" + krtest::syncTreeExcluded +
                               "\"",
                           60000);
        if (!has(console_->type("ectest\\RepList"), std::to_string(job) + "-Src")) return "start: " + started;
        // Both halves report the completion.
        for (int i = 0; i < 600; ++i) {
            if (countOf(callbacks(), "SyncComplete") >= before + 2) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "no completion in 60 s:\n" + callbacks() + screens();
    }
    // What the synchronization's screens show (for a failure's message).
    std::string screens() {
        std::string out;
        for (const char* name : {"Synchronization Management", "Synch Mgmt Container Walk", "Synch Mgmt Container To Object",
                                 "Synch Mgmt Object Analysis", "Synch Mgmt Object To Region", "Synch Mgmt Region Analysis",
                                 "NT File Store Sync Support"})
            out += std::string("--- ") + name + "\n" + krtest::screenShows(port_, name);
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
        return joined(krtest::syncTreeCompare(vol_ + "/prot", vol_ + "/replica", {krtest::syncTreeExcluded}));
    }
    // Nothing staged is left once both halves are idle (the play may still
    // be placing the last object when the completion is reported).
    std::string staged() {
        std::string left;
        for (int i = 0; i < 50; ++i) {
            left = fs::exists(vol_ + "/$KRStagingArea$") ? joined(krtest::syncTreeFilesBelow(vol_ + "/$KRStagingArea$"))
                                                         : "";
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return left;
    }

    pid_t fake_ = -1;
    std::string vol_, host_;
    std::unique_ptr<krtest::Console> console_;
    krtest::SyncTreeSupport support_;
};

TEST_F(SyncSuite, StaticPhasesBringTheReplicaIntoStep) {
    for (const auto& why : support_.skipped) std::printf("skipped: %s\n", why.c_str());
    krtest::syncTreeBuild(vol_ + "/prot", support_, 1);

    // Phase 1: to an empty replica.
    const std::string first = synchronize(1);
    ASSERT_EQ(first, "") << log();
    EXPECT_EQ(differences(), "");
    EXPECT_EQ(staged(), "");
    const std::string sm = krtest::screenShows(port_, "Synchronization Management");
    EXPECT_TRUE(has(sm, "source is done!")) << sm;
    cancel(1);

    // Phase 2: the tree mutated while no job runs; a new job of the
    // restarted service brings the replica into step again.
    console_.reset();
    ASSERT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    krtest::syncTreeMutate(vol_ + "/prot", support_, 2);
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    console_ = std::make_unique<krtest::Console>(port_);
    ASSERT_TRUE(console_->open());
    const std::string second = synchronize(2);
    ASSERT_EQ(second, "") << log();
    EXPECT_EQ(differences(), "");
    // The file above 1 MiB rewritten in place went region by region.
    const std::string regions = krtest::screenShows(port_, "Synch Mgmt Region Analysis");
    EXPECT_TRUE(has(regions, "Queueing ORDA")) << regions;
    EXPECT_EQ(staged(), "");
}

}  // namespace
