/*
 * Runs the name service against real folders under a scratch installation root, writing entries
 * with nsExport and reading them back through NsImport. The tests look at file contents, modes and
 * version matching, at refused names, at two installations sharing one folder, and at files an
 * import must pass over. The installation root and the folder variable are process-wide, so the
 * fixture sets them before each test and clears the variable afterwards; a test that changes the
 * root must set it back before it removes that root's export.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/msrpc/krmsrpc.h"
#include "platform/root/krroot.h"
#include "tests/support/scratch.h"

namespace {

using namespace kr::msrpc;
namespace fs = std::filesystem;

// lstat describes a link itself rather than its target, and the mask removes the file type so that
// the result compares with plain modes such as 0644.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// Each test starts with a fresh root and without the shared folder variable, so exports land in
// that root's run/ns unless the test says otherwise.
class MsrpcNs : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = krtest::freshDir("msrpcns");
        ASSERT_FALSE(root_.empty());
        kr::rootSet(root_);
        ::unsetenv(kNsFolderVariable);
    }
    void TearDown() override {
        ::unsetenv(kNsFolderVariable);
        fs::remove_all(root_);
    }

    // A failed begin() gives an empty list, so a missing entry folder and an entry without matches
    // look the same to the callers.
    static std::vector<std::string> importAll(const InterfaceId& iface, std::string_view entry = kEntryName) {
        std::vector<std::string> out;
        NsImport import;
        if (import.begin(entry, iface) != 0) return out;
        Binding b;
        while (import.next(b)) out.push_back(bindingText(b));
        import.done();
        // After done() the import must report its end, not hand out leftover bindings.
        EXPECT_FALSE(import.next(b));
        return out;
    }

    // The order matters: tests pick index 2 to look at the UDP binding.
    static std::vector<Binding> serverBindings(std::string_view address) {
        return {{Transport::Local, "host-a", "krsvc"},
                {Transport::Tcp, std::string(address), "20484"},
                {Transport::Udp, std::string(address), "20484"}};
    }

    std::string root_;
};

TEST_F(MsrpcNs, ExportImportUnexport) {
    auto bindings = serverBindings("192.0.2.7");
    ASSERT_EQ(0, nsExport(kEntryName, kServiceInterface, bindings));
    const std::string folder = root_ + "/run/ns/Quillbank";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    // A single file also shows that the temporary one was renamed and not left beside it.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(files[0]), 0644u);
    // The run folder can be passed through but not listed by others, while the ns folder below it
    // is listable, as importers need.
    EXPECT_EQ(modeOf(root_ + "/run"), 0711u);
    EXPECT_EQ(modeOf(root_ + "/run/ns"), 0755u);
    EXPECT_EQ(krtest::readFile(files[0]), "KRNS 1\ninterface 4ca1f564-df9b-11d1-8596-0060971bbecf 1.0\n"
                    "binding ncalrpc:host-a[krsvc]\nbinding ncacn_ip_tcp:192.0.2.7[20484]\n"
                    "binding ncadg_ip_udp:192.0.2.7[20484]\n");

    const std::vector<std::string> all{"ncalrpc:host-a[krsvc]", "ncacn_ip_tcp:192.0.2.7[20484]",
                                       "ncadg_ip_udp:192.0.2.7[20484]"};
    EXPECT_EQ(importAll(kServiceInterface), all);

    // A second interface of the same server has a file of its own; the
    // import asks for the same major version and at most the minor one.
    InterfaceId other{kServiceInterface.uuid, 1, 0};
    // One changed bit makes a different identity, so this export gets its own file in the same
    // entry folder.
    other.uuid.bytes[15] ^= 1;
    other.minor = 2;
    ASSERT_EQ(0, nsExport(kEntryName, other, std::vector<Binding>{bindings[2]}));
    struct Case {
        InterfaceId asked;
        std::size_t found;
    } cases[] = {
        {kServiceInterface, 3},
        {{kServiceInterface.uuid, 1, 1}, 0},
        {{kServiceInterface.uuid, 2, 0}, 0},
        {{other.uuid, 1, 0}, 1},
        {{other.uuid, 1, 2}, 1},
        {{other.uuid, 1, 3}, 0},
    };
    // The second interface is exported as 1.2 with one binding, so asking for 1.0 or 1.2 finds it
    // and 1.3 doesn't. The first is 1.0, so asking for 1.1 or 2.0 finds nothing.
    for (const auto& c : cases) EXPECT_EQ(importAll(c.asked).size(), c.found) << uuidText(c.asked.uuid);

    // Exporting again replaces this server's bindings.
    ASSERT_EQ(0, nsExport(kEntryName, kServiceInterface, serverBindings("192.0.2.8")));
    EXPECT_EQ(importAll(kServiceInterface)[2], "ncadg_ip_udp:192.0.2.8[20484]");

    EXPECT_EQ(0, nsUnexport(kEntryName, kServiceInterface));
    EXPECT_TRUE(importAll(kServiceInterface).empty());
    EXPECT_EQ(importAll(other).size(), 1u);
    // The first removal deleted the file, so a repeat reports ENOENT rather than success.
    EXPECT_EQ(ENOENT, nsUnexport(kEntryName, kServiceInterface));
}

TEST_F(MsrpcNs, EntryNamesAndBindingsAreValidated) {
    NsImport import;
    EXPECT_EQ(ENOENT, import.begin("/.:/Nobody", kServiceInterface));
    // These names lack the prefix, have nothing after it, step to a parent folder, contain a
    // second level, use another prefix, or contain a space.
    for (std::string_view bad : {"Quillbank", "/.:/", "/.:/..", "/.:/a/b", "/.../cell/Quillbank", "/.:/a b"}) {
        EXPECT_EQ(EINVAL, nsExport(bad, kServiceInterface, serverBindings("192.0.2.7"))) << bad;
        EXPECT_EQ(EINVAL, nsUnexport(bad, kServiceInterface)) << bad;
        EXPECT_EQ(EINVAL, import.begin(bad, kServiceInterface)) << bad;
    }
    EXPECT_EQ(EINVAL, nsExport(kEntryName, kServiceInterface, std::vector<Binding>{}));
    EXPECT_EQ(EINVAL, nsExport(kEntryName, kServiceInterface, std::vector<Binding>{{Transport::Tcp, "", "1"}}));
    // The refusals must come before any folder is made.
    EXPECT_FALSE(fs::exists(root_ + "/run/ns/Quillbank"));
}

TEST_F(MsrpcNs, ASharedFolderHoldsEveryServerOfTheInstallation) {
    const std::string shared = root_ + "/shared";
    ::setenv(kNsFolderVariable, shared.c_str(), 1);
    EXPECT_EQ(nsFolder(), shared);
    // Changing the root changes the hash in the exporter's file name, which makes this one process
    // act as two installations.
    kr::rootSet(root_ + "/a");
    ASSERT_EQ(0, nsExport(kEntryName, kServiceInterface, serverBindings("192.0.2.1")));
    kr::rootSet(root_ + "/b");
    ASSERT_EQ(0, nsExport(kEntryName, kServiceInterface, serverBindings("192.0.2.2")));
    // With the variable set, the export doesn't prepare the default run folder.
    EXPECT_FALSE(fs::exists(root_ + "/a/run/ns"));

    auto all = importAll(kServiceInterface);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(std::count(all.begin(), all.end(), "ncadg_ip_udp:192.0.2.1[20484]"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "ncadg_ip_udp:192.0.2.2[20484]"), 1);

    // The removal finds its file through the root's hash, so the root of the first export has to
    // be current again.
    kr::rootSet(root_ + "/a");
    ASSERT_EQ(0, nsUnexport(kEntryName, kServiceInterface));
    all = importAll(kServiceInterface);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], "ncadg_ip_udp:192.0.2.2[20484]");
}

TEST_F(MsrpcNs, MalformedEntriesAreSkipped) {
    ASSERT_EQ(0, nsExport(kEntryName, kServiceInterface, serverBindings("192.0.2.7")));
    const std::string folder = root_ + "/run/ns/Quillbank";
    const std::string head = "KRNS 1\ninterface 4ca1f564-df9b-11d1-8596-0060971bbecf 1.0\n";
    const std::string good = head + "binding ncadg_ip_udp:192.0.2.9[20484]\n";
    std::string many = head;
    // Each line is valid by itself, so it is the number of bindings that must get this text
    // refused.
    for (int i = 0; i < 65; ++i) many += "binding ncadg_ip_udp:192.0.2.9[20484]\n";
    std::string large = good;
    while (large.size() <= kMaxEntryFile) large += "binding ncadg_ip_udp:192.0.2.9[20484]\n";
    // Each text breaks one rule of the format, except the last, whose text is good and whose name
    // starts with a dot. The explicit length 10 keeps the null byte inside the binary text, and
    // 70000 is past the 16-bit limit of 65535.
    const std::string files[][2] = {
        {"a-empty", ""},
        {"b-magic", "KRNS 2\ninterface 4ca1f564-df9b-11d1-8596-0060971bbecf 1.0\nbinding ncalrpc:h[krsvc]\n"},
        {"c-no-newline", good.substr(0, good.size() - 1)},
        {"d-uuid", "KRNS 1\ninterface 4ca1f564-df9b-11d1-8596 1.0\nbinding ncalrpc:h[krsvc]\n"},
        {"e-version", "KRNS 1\ninterface 4ca1f564-df9b-11d1-8596-0060971bbecf 1\nbinding ncalrpc:h[krsvc]\n"},
        {"f-big-version", "KRNS 1\ninterface 4ca1f564-df9b-11d1-8596-0060971bbecf 70000.0\nbinding ncalrpc:h[krsvc]\n"},
        {"g-binding", head + "binding ncacn_ip_tcp:192.0.2.9\n"},
        {"h-no-binding", head},
        {"i-extra", good + "\n"},
        {"j-crlf", "KRNS 1\r\ninterface 4ca1f564-df9b-11d1-8596-0060971bbecf 1.0\r\nbinding ncalrpc:h[krsvc]\r\n"},
        {"k-too-many", many},
        {"l-too-large", large},
        {"m-binary", std::string("KRNS 1\n\0\xff\n", 10)},
        {".n-temporary", good},
    };
    for (const auto& f : files) krtest::writeFile(folder + "/" + f[0], f[1]);
    // This link's target doesn't exist in the entry folder. The other link leads to a good entry
    // outside it, so following links would add a fourth binding.
    fs::create_symlink(folder + "/zz-real", folder + "/z-link");
    krtest::writeFile(root_ + "/zz-real", good);
    fs::create_symlink(root_ + "/zz-real", folder + "/z-link-out");
    fs::create_directory(folder + "/z-dir");
    // Opening a FIFO that has no writer would block a plain reader, so an import that waited would
    // hang the test here.
    ASSERT_EQ(0, ::mkfifo((folder + "/z-fifo").c_str(), 0644));

    auto all = importAll(kServiceInterface);
    EXPECT_EQ(all, (std::vector<std::string>{"ncalrpc:host-a[krsvc]", "ncacn_ip_tcp:192.0.2.7[20484]",
                                             "ncadg_ip_udp:192.0.2.7[20484]"}));

    // The same parser, directly: the good text passes, every bad one fails.
    InterfaceId id;
    std::vector<Binding> list;
    EXPECT_TRUE(nsEntryParse(good, id, list));
    EXPECT_EQ(id, kServiceInterface);
    for (const auto& f : files) {
        // The temporary file holds good text and would parse; the import leaves it out because of
        // its name.
        if (f[0][0] == '.') continue;
        EXPECT_FALSE(nsEntryParse(f[1], id, list)) << f[0];
    }
}

}  // namespace
