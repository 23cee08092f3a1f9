// The suite's verifier against trees whose differences are known: a
// faithful copy is identical, and each mutation is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/scratch.h"
#include "tests/sync/synctree.h"

namespace {

namespace fs = std::filesystem;

bool reported(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SyncTree, AFaithfulCopyIsIdenticalAndEveryMutationIsReported) {
    const std::string base = krtest::freshDir("synctree");
    const std::string src = base + "/src", dst = base + "/dst";
    krtest::SyncTreeSupport support = krtest::syncTreeProbe(base);
    for (const std::string& s : support.skipped) std::printf("skip: %s\n", s.c_str());
    krtest::syncTreeBuild(src, support, 7);
    // The replica the system should make: a copy keeping everything, less
    // what is not replicated.
    const std::string copy = "cp -a --preserve=all '" + src + "' '" + dst + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    fs::remove(dst + "/links/symlink");
    fs::remove(dst + "/links/fifo");
    const std::vector<std::string> excluded = {krtest::syncTreeExcluded};
    EXPECT_FALSE(krtest::syncTreeCompare(src, dst, excluded).empty());  // the excluded tree is there
    fs::remove_all(dst + "/" + krtest::syncTreeExcluded);
    std::vector<std::string> diff = krtest::syncTreeCompare(src, dst, excluded);
    EXPECT_TRUE(diff.empty()) << diff.front();

    krtest::syncTreeMutate(src, support, 7);
    diff = krtest::syncTreeCompare(src, dst, excluded);
    const std::string expected[] = {
        "contents: sizes/3145735", "size: sizes/1048576 1049576 1048576", "size: sizes/65537 65547 65537",
        "size: sizes/1048577 65536 1048577", "extra: sizes/1", "missing: sizes/new.txt",
        "missing: folders/renamed", "extra: folders/empty2", "mode: modes/private",
    };
    for (const std::string& line : expected) EXPECT_TRUE(reported(diff, line)) << line;
    if (support.owners) {
        EXPECT_TRUE(reported(diff, "owner: owners/u1000"));
    }
    if (support.xattrs) {
        EXPECT_TRUE(reported(diff, "xattrs or ACLs: xattrs/file (user.new, extra user.comment)"));
    }
    if (support.acls) {
        EXPECT_TRUE(reported(diff, "xattrs or ACLs: acl/file (system.posix_acl_access)"));
    }

    // Symbolic links and FIFOs must not reach the replica.
    ASSERT_EQ(::mkfifo((dst + "/links/fifo").c_str(), 0600), 0);
    EXPECT_TRUE(reported(krtest::syncTreeCompare(src, dst, excluded), "present but not replicated: links/fifo"));
    EXPECT_EQ(krtest::syncTreeFilesBelow(dst + "/folders"), std::vector<std::string>{"empty2/sibling.txt"});
    fs::remove_all(base);
}

}  // namespace
