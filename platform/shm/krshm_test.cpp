/*
 * Exercises shared-memory regions against the real system: name escaping, sharing between two
 * mappings, taken names, file modes, sizes that cannot be backed, and moves. The tests that create
 * an object also remove its name or check that it is gone, since destroying a region leaves the
 * name behind.
 */
#include "platform/shm/krshm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Names unique to this process so that parallel test runs never collide.
std::string testName(const char* what) { return std::string("shmtest.") + std::to_string(getpid()) + "." + what; }

// Reads the mode through the /dev/shm mount, where Linux shows these objects as files, so the
// check does not depend on what the region reports about itself.
mode_t objectMode(const kr::shm::Region& region) {
    struct stat st {};
    EXPECT_EQ(0, stat(("/dev/shm" + region.objectPath()).c_str(), &st));
    return st.st_mode & 0777;
}

TEST(KrShm, ObjectNamesEscapeEverythingOutsideThePlainSet) {
    struct Case {
        std::string_view name;
        std::string_view object;
    } cases[] = {
        {"Perf.Block_1-a", "/kr-Perf.Block_1-a"},
        {"a/b", "/kr-a%2Fb"},
        {"100%", "/kr-100%25"},
        {"x y\\z", "/kr-x%20y%5Cz"},
        {"\xC3\xA9", "/kr-%C3%A9"},
        {"", "/kr-"},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::shm::objectName(c.name), c.object) << c.name;
}

TEST(KrShm, CreateMapOpenShareTheSameBytes) {
    const std::string name = testName("share");
    kr::shm::Region a;
    ASSERT_EQ(0, a.create(name, 8192));
    EXPECT_EQ(0600u, objectMode(a));
    ASSERT_EQ(0, a.map());
    void* first = a.address();
    ASSERT_EQ(0, a.map());  // mapping twice gives the same view
    EXPECT_EQ(first, a.address());
    // Six bytes include the terminating NUL that the string comparison through b relies on; they
    // end at 8006, inside the 8192 bytes but well past the first 4096.
    std::memcpy(static_cast<char*>(a.address()) + 8000, "hello", 6);

    kr::shm::Region b;
    ASSERT_EQ(0, b.open(name));
    EXPECT_EQ(8192u, b.size());
    ASSERT_EQ(0, b.map());
    EXPECT_STREQ("hello", static_cast<const char*>(b.address()) + 8000);

    // The name goes; both mappings stay usable.
    EXPECT_EQ(0, a.unlink());
    std::memcpy(b.address(), "x", 2);
    EXPECT_STREQ("x", static_cast<const char*>(a.address()));
    kr::shm::Region c;
    // A removed name cannot be opened again, even while a and b still hold the object.
    EXPECT_EQ(ENOENT, c.open(name));
    EXPECT_FALSE(c.isOpen());
}

TEST(KrShm, ExistingNameIsReportedDistinctly) {
    const std::string name = testName("twice");
    kr::shm::Region a, b;
    ASSERT_EQ(0, a.create(name, 4096));
    EXPECT_EQ(EEXIST, b.create(name, 4096));
    EXPECT_FALSE(b.isOpen());
    // Succeeds only if the failed create left the first owner's name in place.
    EXPECT_EQ(0, kr::shm::unlinkName(name));
    EXPECT_EQ(ENOENT, kr::shm::unlinkName(name));
}

TEST(KrShm, GroupModeWhenAsked) {
    const std::string name = testName("group");
    // With this umask alone, 0660 would be cut down to 0600. The old mask is restored before the
    // first assertion, which could otherwise leave the test with it still changed.
    const mode_t old = umask(077);  // the umask must not narrow the mode
    kr::shm::Region a;
    const int rc = a.create(name, 4096, 0660);
    umask(old);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0660u, objectMode(a));
    EXPECT_EQ(0, a.unlink());
}

// Size 0 is refused before any object exists, whereas 2^50 bytes passes the range check and fails
// later, so the ENOENT below shows that nothing stayed behind.
TEST(KrShm, SizesThatCannotBeBackedFailWithoutLeavingTheName) {
    const std::string name = testName("huge");
    kr::shm::Region a;
    EXPECT_EQ(EINVAL, a.create(name, 0));
    // Far beyond any /dev/shm: refused before mapping, not a SIGBUS later.
    EXPECT_NE(0, a.create(name, std::size_t(1) << 50));
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(ENOENT, kr::shm::unlinkName(name));
    EXPECT_EQ(EBADF, a.map());
}

TEST(KrShm, MoveKeepsOneOwner) {
    const std::string name = testName("move");
    kr::shm::Region a;
    ASSERT_EQ(0, a.create(name, 4096));
    ASSERT_EQ(0, a.map());
    void* p = a.address();
    kr::shm::Region b(std::move(a));
    // Reading a after the move is intended: the move constructor sets its descriptor to -1.
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(p, b.address());
    kr::shm::Region c;
    c = std::move(b);
    EXPECT_EQ(p, c.address());
    // This write would fault if either move had unmapped the memory; unlinking through c then
    // shows that the object name moved along too.
    static_cast<char*>(p)[0] = 1;  // still mapped
    EXPECT_EQ(0, c.unlink());
}

}  // namespace
