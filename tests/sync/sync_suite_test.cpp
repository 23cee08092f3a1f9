// The replica correctness suite's static phases (sync_suite.h), behind the
// journal writer's stand-in: phase 1 synchronizes the fixture tree to an
// empty replica, phase 2 mutates it and synchronizes again with a new job
// of the restarted service, each checked by the verifier once the job
// reports its synchronization complete; the staging area must be empty
// then, and no journal may be left once the job has ended. The dynamic
// phases are sync_dynamic_test's.
#include "tests/sync/sync_suite.h"

namespace {

using krtest::has;
using SyncSuite = krtest::SyncSuite;

TEST_F(SyncSuite, StaticPhasesBringTheReplicaIntoStep) {
    for (const auto& why : support_.skipped) std::printf("skipped: %s\n", why.c_str());
    krtest::syncTreeBuild(vol_ + "/prot", support_, 1);
    fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
    ASSERT_NO_FATAL_FAILURE(serviceStart());

    // Phase 1: to an empty replica.
    const std::string first = synchronize();
    ASSERT_EQ(first, "") << log();
    EXPECT_EQ(differences(), "");
    // The policy's rules leave its excluded folder out.
    EXPECT_FALSE(std::filesystem::exists(replica() + "/" + krtest::syncTreeExcluded));
    EXPECT_EQ(staged(), "");
    const std::string sm = krtest::screenShows(port_, "Synchronization Management");
    EXPECT_TRUE(has(sm, "source is done!")) << sm;
    cancel();
    EXPECT_EQ(journalsLeft(), "");

    // Phase 2: the tree mutated while no job runs; a new job of the
    // restarted service brings the replica into step again.
    ASSERT_NO_FATAL_FAILURE(serviceStop());
    krtest::syncTreeMutate(vol_ + "/prot", support_, 2);
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    const std::string second = synchronize();
    ASSERT_EQ(second, "") << log();
    EXPECT_EQ(differences(), "");
    // The file above 1 MiB rewritten in place went region by region.
    const std::string regions = krtest::screenShows(port_, "Synch Mgmt Region Analysis");
    EXPECT_TRUE(has(regions, "Queueing ORDA")) << regions;
    EXPECT_EQ(staged(), "");
    cancel();
    EXPECT_EQ(journalsLeft(), "");
}

}  // namespace
