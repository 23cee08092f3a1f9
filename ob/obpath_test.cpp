// Store path objects: children completed through their parents, the
// Holdfast store's system-rooted names, and normalised server names.
#include "ob/obpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ob/obexception.h"
#include "ob/oblocal.h"
#include "tests/support/krbase_env.h"

namespace {

// Checks the path objects against literal texts. PathWire stands for the records a server would
// send, and pathLibCode turns an expected CObLibException into its number. The order of calls
// matters in the path tests: they ask a leaf first and then again after completion, because
// GetVolumeRootedPath changes the object and both states must give the same answers. The name test
// gets its full name from objkFQDNGet instead of assuming a domain.
class ObPath : public KrBaseTest {};

// A wire path as a server's store entry carries it.
struct PathWire {
    KRsfStorePathStruct path{};
    PathWire(uint32_t type, std::u16string_view name) {
        path.Type = type;
        std::memcpy(path.Name, name.data(), name.size() * 2);
        // The length counts the terminator, which the zeroed record supplies: file.txt has 8
        // characters and gives 9.
        path.NameLength = path.MaximumLength = static_cast<uint16_t>(name.size() + 1);
    }
    const KRsfStorePathStruct* p() const { return &path; }
};

// Returns 0 when nothing is thrown; an exception of another type passes through and fails the
// test.
uint32_t pathLibCode(auto&& call) {
    try {
        call();
    } catch (const CObLibException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

TEST_F(ObPath, ChildrenCompleteThroughTheirParents) {
    CObStorePath dir(u"C:\\dir\\");
    EXPECT_EQ(dir.GetKind(), CObStorePath::KIND_COMPLETE);
    const uint64_t time = 0x01D0000000000001, size = 12345;
    struct Case {
        std::u16string_view leaf;
        uint32_t kind;
        std::u16string_view full;
    } cases[] = {
        {u"file.txt", 0, u"C:\\dir\\file.txt"},
        {u"sub", CObStorePath::KIND_CONTAINER, u"C:\\dir\\sub\\"},
    };
    for (const Case& c : cases) {
        // The PathWire temporary dies at the end of this statement, so the child must hold its own
        // copy of the name.
        CObStorePath child(&dir, PathWire(3, c.leaf).p(), c.kind, &time, &size);
        EXPECT_EQ(child.GetFileName(), c.leaf);
        EXPECT_EQ(child.GetKind() & CObStorePath::KIND_COMPLETE, 0u);
        EXPECT_EQ(child.GetVolumeRootedPath(), c.full);
        EXPECT_EQ(child.GetKind() & CObStorePath::KIND_COMPLETE, CObStorePath::KIND_COMPLETE);
        EXPECT_EQ(child.GetFileName(), c.leaf) << "after the completion";
        EXPECT_EQ(child.GetLastWriteTime(), time);
        EXPECT_EQ(child.GetFileSize(), size);
    }
    // A grandchild completes the chain; a type-1 source is complete as it
    // comes, a type-0 one system-rooted.
    CObStorePath sub(&dir, PathWire(3, u"sub").p(), CObStorePath::KIND_CONTAINER, nullptr, nullptr);
    CObStorePath deep(&sub, PathWire(3, u"x.dat").p(), 0, nullptr, nullptr);
    EXPECT_EQ(deep.GetVolumeRootedPath(), u"C:\\dir\\sub\\x.dat");
    EXPECT_EQ(deep.GetLastWriteTime(), 0u);
    // The parent plays no part for a type 1 source: the text stays on D: and is not joined to
    // C:\dir\.
    CObStorePath whole(&dir, PathWire(1, u"D:\\a\\b.txt").p(), 0, nullptr, nullptr);
    EXPECT_EQ(whole.GetKind(), CObStorePath::KIND_COMPLETE);
    EXPECT_EQ(whole.GetFileName(), u"b.txt");
    CObStorePath rooted(nullptr, PathWire(0, u"\\\\.\\").p(), 0, nullptr, nullptr);
    EXPECT_EQ(rooted.GetKind(), CObStorePath::KIND_SYSTEM_ROOTED);
}

TEST_F(ObPath, HoldfastPaths) {
    CObHXStorePath all(u"");
    EXPECT_EQ(all.IsAllServers(), 1);
    EXPECT_EQ(all.GetStorePath(1), nullptr);
    EXPECT_EQ(all.GetSystemRootedString(), u"");
    CObHXStorePath server(&all, PathWire(3, u"SERVER1").p(), CObStorePath::KIND_CONTAINER, nullptr, nullptr);
    EXPECT_EQ(server.GetSystemRootedString(), u"\\\\SERVER1\\");
    CObHXStorePath volume(&server, PathWire(3, u"C:").p(), CObStorePath::KIND_CONTAINER, nullptr, nullptr);
    CObHXStorePath gone(&volume, PathWire(3, u"old.txt").p(), CObStorePath::KIND_DELETED, nullptr, nullptr);
    // Built by walking the Holdfast parents; gone itself stays a leaf until GetVolumeRootedPath
    // below.
    EXPECT_EQ(gone.GetSystemRootedString(), u"\\\\SERVER1\\C:\\old.txt");
    EXPECT_EQ(gone.IsDeleted(), 1);
    EXPECT_EQ(gone.GetVolumeRootedPath(), u"C:\\old.txt");
    EXPECT_EQ(gone.GetSystemRootedString(), u"\\\\SERVER1\\C:\\old.txt") << "after the completion";
    KRsfStorePathStruct* wire = gone.GetSystemRootedStorePath();
    ASSERT_NE(wire, nullptr);
    // The completed object now holds a type 1 path, yet the returned copy is type 0 and has to be
    // freed by the caller.
    EXPECT_EQ(wire->Type, 0u);
    EXPECT_EQ(std::u16string(wire->Name), u"\\\\SERVER1\\C:\\old.txt");
    objkStorePathFree(wire, nullptr);

    CObHXStorePath dir(u"\\\\SERVER1\\C:\\dir");
    EXPECT_EQ(dir.GetKind(), CObStorePath::KIND_SYSTEM_ROOTED);
    EXPECT_EQ(dir.GetVolumeRootedPath(), u"C:\\dir");
    EXPECT_EQ(dir.GetFileName(), u"\\\\SERVER1\\C:\\dir") << "a system-rooted path is no leaf";
    EXPECT_EQ(pathLibCode([] { CObHXStorePath(u"C:\\dir"); }), 40015u);
    // The first name has no backslash after the server and the second has nothing behind it; both
    // lack a volume part.
    EXPECT_EQ(pathLibCode([] { CObHXStorePath(u"\\\\SERVER1").GetVolumeRootedPath(); }), 40024u);
    EXPECT_EQ(pathLibCode([] { CObHXStorePath(u"\\\\SERVER1\\").GetVolumeRootedPath(); }), 40024u);
}

TEST_F(ObPath, NormalisedNames) {
    std::u16string fqdn;
    __gseaInfo eas;
    obEASInfoInit(eas);
    ASSERT_EQ(objkFQDNGet(u"server1", fqdn, &eas), 0u);
    CObNormalizedString local(fqdn);
    EXPECT_EQ(local.GetFullString(), fqdn);
    EXPECT_EQ(local.GetNormString(), u"server1");
    CObNormalizedString other(u"server1.elsewhere.invalid");
    EXPECT_EQ(other.GetNormString(), u"server1.elsewhere.invalid");
    other = local;
    // Self-assignment must leave the name intact.
    other = other;
    EXPECT_EQ(other.GetFullString(), fqdn);
    other = std::u16string(u"kra");
    EXPECT_EQ(other.GetNormString(), u"kra");
}

}  // namespace
