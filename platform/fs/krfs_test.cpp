/*
 * Checks the path translation and the confined opens. The translation tests run tables of inputs
 * and expected results against a known volume table, and one more sends odd names through real
 * files. The confinement tests build a small tree with links leading inside and outside the root
 * and run twice, once through openat2 and once through the fallback walk. Volume table and
 * fallback switch are process-wide, so the fixtures put them back after each test.
 */
#include "platform/fs/krfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Restores the default volume table after each test.
class Volumes : public ::testing::Test {
protected:
    void SetUp() override {
        // The lower-case letter and the untidy folder are deliberate: the tests expect D and
        // "/srv/d", so they also cover the normalising.
        ASSERT_TRUE(kr::fs::volumesSet({{u'C', "/"}, {u'd', "/srv//d/"}}));
    }
    void TearDown() override { kr::fs::volumesReset(); }
};

TEST_F(Volumes, ToOsMapsBothFormsToLinuxPaths) {
    // An empty result stands for a refusal, except in the last case, where the input is empty too.
    // In the escape cases U+F05C becomes the byte 0x5C, a backslash that is part of the Linux name
    // and does not separate.
    struct Case { std::u16string in; std::string out; } cases[] = {
        {u"C:\\home\\ann\\a.txt", "/home/ann/a.txt"},
        {u"c:/home//ann/", "/home/ann"},
        {u"C:", "/"},
        {u"C:\\", "/"},
        {u"D:\\x\\y", "/srv/d/x/y"},
        {u"D:", "/srv/d"},
        {u"/etc/passwd", "/etc/passwd"},
        {u"\\srv\\x", "/srv/x"},
        {u"a\\b/c", "a/b/c"},
        {u"..\\x", "../x"},
        {u"C:foo", "C:foo"},                      // not a volume: a relative name
        {u"C:\\a\\b\uF05C" u"c\uF03A" u"d", "/a/b\\c:d"},  // escaped backslash and colon
        {u"C:\\x\\\uF0FF\uF0FE", "/x/\xFF\xFE"},
        {u"Q:\\x", ""},                           // unknown volume
        {u"C:\\a\\b\uF02F..", ""},                // an escaped separator
        {std::u16string(u"C:\\a\uF000b"), ""},    // an escaped zero byte
        {u"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::fs::toOs(c.in), c.out);
}

TEST_F(Volumes, FromOsPicksLongestVolumeAndEscapesNames) {
    struct Case { std::string in; std::u16string out; } cases[] = {
        {"/home/ann/a.txt", u"C:\\home\\ann\\a.txt"},
        {"/", u"C:\\"},
        {"/srv/d", u"D:\\"},
        {"/srv/d/x//y/", u"D:\\x\\y"},
        {"/srv/dd/x", u"C:\\srv\\dd\\x"},         // whole components only
        {"a/b", u"a\\b"},
        {"/a\\b:c", u"C:\\a\uF05C" u"b\uF03A" u"c"},
        {"/x/\xFF" "z", u"C:\\x\\\uF0FF" u"z"},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::fs::fromOs(c.in), c.out) << c.in;
}

TEST_F(Volumes, PathUnderNoVolumeKeepsLinuxForm) {
    // Without C at "/", an absolute path can lie under no volume, which the fixture's table never
    // allows.
    ASSERT_TRUE(kr::fs::volumesSet({{u'D', "/srv/d"}}));
    EXPECT_EQ(kr::fs::fromOs("/etc/x"), u"\\etc\\x");
    EXPECT_EQ(kr::fs::toOs(kr::fs::fromOs("/etc/x")), "/etc/x");
    EXPECT_EQ(kr::fs::fromOs("/srv/d/x"), u"D:\\x");
}

TEST_F(Volumes, CanonicalTidiesWhatAPersonTyped) {
    struct Case { std::u16string in; std::u16string out; } cases[] = {
        {u"/home/ann", u"C:\\home\\ann"},
        {u"c:/home/ann/", u"C:\\home\\ann"},
        {u"C:\\tmp\\a:b", u"C:\\tmp\\a\uF03A" u"b"},
        {u"/srv/d/q", u"D:\\q"},
        {u"q:/x//y/", u"Q:\\x\\y"},               // unknown volume: only tidied
        {u"data/x", u"data\\x"},
        {u"C:", u"C:\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::fs::canonical(c.in), c.out);
}

TEST_F(Volumes, InvalidTablesAreRefused) {
    EXPECT_FALSE(kr::fs::volumesSet({{u'1', "/"}}));
    EXPECT_FALSE(kr::fs::volumesSet({{u'E', "relative"}}));
    // Distinct as typed, but the same letter once raised to upper case.
    EXPECT_FALSE(kr::fs::volumesSet({{u'E', "/a"}, {u'e', "/b"}}));
    EXPECT_FALSE(kr::fs::volumeSet(u'E', ""));
    auto volumes = kr::fs::volumesGet();
    // The four refused calls must leave the fixture's two volumes as they were, C first and D
    // second.
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[1].letter, u'D');
    EXPECT_EQ(volumes[1].folder, "/srv/d");
}

std::string scratch(const char* name) {
    const char* env = std::getenv("KR_TEST_TMP");
    // An empty variable counts like an unset one; otherwise the scratch folders would land in the
    // current directory.
    fs::path base = env && *env ? env : "/tmp";
    fs::create_directories(base);
    std::string templ = (base / (std::string(name) + ".XXXXXX")).string();
    char* made = mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return made;
}

TEST(FsNames, OddLinuxNamesRoundTripThroughRealFiles) {
    std::string dir = scratch("krfs");
    // A separator, a volume mark and two bytes that are not UTF-8: each needs an escape in the
    // canonical form, while the last name needs none.
    const std::string names[] = {"back\\slash", "co:lon", "bad\xFF\xFE", "plain"};
    for (const auto& n : names) std::ofstream(dir + "/" + n) << n;
    for (const auto& n : names) {
        std::u16string canon = kr::fs::fromOs(dir + "/" + n);
        // This test stands outside the Volumes fixture and runs with the default table, so every
        // absolute path lies on C.
        EXPECT_EQ(canon.substr(0, 3), u"C:\\");
        EXPECT_EQ(canon.find(u':', 2), std::u16string::npos);
        // From the start of the file name onward there may be no backslash; one would mean that
        // the name had been split into two components.
        EXPECT_EQ(canon.find(u'\\', canon.rfind(kr::fs::nameFromOs(n))), std::u16string::npos);
        std::string back = kr::fs::toOs(canon);
        EXPECT_EQ(back, dir + "/" + n);
        struct stat st;
        EXPECT_EQ(::stat(back.c_str(), &st), 0) << back;
        // A canonical path has to come through canonical unchanged, escapes included.
        EXPECT_EQ(kr::fs::canonical(canon), canon);
    }
    fs::remove_all(dir);
}

// Confinement, run once with openat2 (when the kernel has it) and once
// with the fallback walk.
class Confinement : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        kr::fs::confinementFallbackForce(GetParam());
        // A skip leaves before anything is created, and TearDown still runs; hence its checks for
        // a negative descriptor and an empty folder name.
        if (!GetParam() && !kr::fs::openat2Available()) GTEST_SKIP() << "no openat2";
        top_ = scratch("krconf");
        root_ = top_ + "/root";
        fs::create_directories(root_ + "/sub");
        fs::create_directories(top_ + "/outside");
        std::ofstream(root_ + "/sub/f.txt") << "inside";
        std::ofstream(top_ + "/outside/secret.txt") << "secret";
        // A link's relative target is resolved from the folder that holds the link, so this one
        // climbs out of the root, the next leaves by an absolute path, and "in" stays inside.
        fs::create_symlink("../outside/secret.txt", root_ + "/out");
        fs::create_symlink(top_ + "/outside", root_ + "/outdir");
        fs::create_symlink("sub/f.txt", root_ + "/in");
        rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(rootFd_, 0);
    }
    void TearDown() override {
        kr::fs::confinementFallbackForce(false);
        if (rootFd_ >= 0) ::close(rootFd_);
        if (!top_.empty()) fs::remove_all(top_);
    }
    // errno of a refused open; 0 when it opened.
    int attempt(std::string_view path, int flags = O_RDONLY) {
        // The mode goes along with plain reads too. openat2 would reject a mode on those, so they
        // also show that openat2Call clears it.
        auto r = kr::fs::openBeneath(rootFd_, path, flags, 0600);
        if (r) ::close(r.fd);
        return r ? 0 : r.error;
    }
    std::string top_, root_;
    int rootFd_ = -1;
};

TEST_P(Confinement, EscapesAreRefusedAndInsidePathsOpen) {
    EXPECT_EQ(attempt("sub/f.txt"), 0);
    // Going up is allowed as long as it stays at or beneath the root: here the path steps from sub
    // back to the root and down again.
    EXPECT_EQ(attempt("sub/../sub/./f.txt"), 0);
    EXPECT_EQ(attempt(""), 0);  // the root itself
    EXPECT_EQ(attempt("../outside/secret.txt"), EXDEV);
    EXPECT_EQ(attempt("sub/../../outside/secret.txt"), EXDEV);
    EXPECT_EQ(attempt(".."), EXDEV);
    EXPECT_EQ(attempt("/etc/passwd"), EXDEV);
    for (const char* link : {"out", "outdir/secret.txt"}) {
        int error = attempt(link);
        // The two ways refuse for different reasons: openat2 follows the link and reports EXDEV
        // where it leaves the root, while the walk stops at the link itself with ELOOP.
        EXPECT_TRUE(error == EXDEV || error == ELOOP) << link << ": " << error;
    }
    // A link that stays inside is followed by openat2 and refused by the walk.
    EXPECT_EQ(attempt("in"), GetParam() ? ELOOP : 0);
    // O_EXCL makes the open fail if the file exists, so success proves that this call created it.
    EXPECT_EQ(attempt("sub/new.txt", O_WRONLY | O_CREAT | O_EXCL), 0);
    EXPECT_TRUE(fs::exists(root_ + "/sub/new.txt"));
    EXPECT_EQ(attempt("sub/missing.txt"), ENOENT);
}

TEST_P(Confinement, CanonicalPathsMustLieUnderTheRoot) {
    std::u16string root = kr::fs::fromOs(root_);
    auto check = [&](std::u16string_view path) {
        auto r = kr::fs::openBeneath(root, path, O_RDONLY);
        if (r) ::close(r.fd);
        return r ? 0 : r.error;
    };
    EXPECT_EQ(check(u"sub\\f.txt"), 0);
    EXPECT_EQ(check(root + u"\\sub\\f.txt"), 0);
    EXPECT_EQ(check(kr::fs::fromOs(top_ + "/outside/secret.txt")), EXDEV);
    // Begins with the root's text and so passes the comparison; the refusal comes from resolving
    // the "..".
    EXPECT_EQ(check(root + u"\\..\\outside\\secret.txt"), EXDEV);
    // No such folder exists, yet the result is EXDEV and not ENOENT, because the text comparison
    // refuses the path before anything is opened.
    EXPECT_EQ(check(kr::fs::fromOs(root_ + "x/sub/f.txt")), EXDEV);  // a prefix, not a folder
}

// The parameter is the value for the fallback switch, so false runs openat2 and true the walk.
INSTANTIATE_TEST_SUITE_P(Kernel, Confinement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Openat2"; });

}  // namespace
