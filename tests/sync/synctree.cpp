// The replica correctness suite's fixture tree and verifier (synctree.h).
#include "tests/sync/synctree.h"

#include "tests/support/scratch.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace krtest {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Seeded bytes (xorshift), so that source and expectations agree.
std::string bytes(std::size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

void mkdirs(const std::string& path) { fs::create_directories(path); }

// A POSIX ACL in its extended-attribute form: version 2, then entries
// {tag u16, perm u16, id u32} sorted by tag and id.
std::string aclValue(uint16_t owner, uint32_t user, uint16_t userPerm, uint16_t group, uint16_t other) {
    std::string v;
    auto put16 = [&](uint16_t x) { v.append({char(x), char(x >> 8)}); };
    auto put32 = [&](uint32_t x) { put16(uint16_t(x)), put16(uint16_t(x >> 16)); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) { put16(tag), put16(perm), put32(id); };
    put32(2);
    entry(0x01, owner, 0xFFFFFFFF);  // owner
    entry(0x02, userPerm, user);     // a named user
    entry(0x04, group, 0xFFFFFFFF);  // owning group
    entry(0x10, 7, 0xFFFFFFFF);      // mask
    entry(0x20, other, 0xFFFFFFFF);  // others
    return v;
}

void xattrSet(const std::string& path, const char* name, const std::string& value) {
    if (::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) fail("cannot set xattr on", path);
}

struct Info {
    char type = '?';  // f file, d folder
    struct stat st{};
    std::string sha;
    std::map<std::string, std::string> xattrs;
};

std::string sha256(const std::string& path) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "unreadable";
    std::vector<uint8_t> buffer(1 << 16);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) sha256_update(&ctx, size_t(n), buffer.data());
    ::close(fd);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) out += {hex[b >> 4], hex[b & 15]};
    return out;
}

std::map<std::string, std::string> xattrsOf(const std::string& path) {
    std::map<std::string, std::string> out;
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n <= 0) return out;
    std::string list(size_t(n), '\0');
    n = ::llistxattr(path.c_str(), list.data(), list.size());
    for (size_t at = 0; n > 0 && at < size_t(n);) {
        std::string name(list.c_str() + at);
        at += name.size() + 1;
        if (name.rfind("security.", 0) == 0) continue;  // the file system's own
        ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (len < 0) continue;
        std::string value(size_t(len), '\0');
        len = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(size_t(std::max<ssize_t>(len, 0)));
        out[name] = value;
    }
    return out;
}

// Every object below `root` by relative path; what is neither a file nor a
// folder is recorded with type 'o'.
void walk(const std::string& root, const std::string& rel, std::map<std::string, Info>& out) {
    const std::string here = rel.empty() ? root : root + "/" + rel;
    std::error_code ec;
    for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const std::string child = rel.empty() ? name : rel + "/" + name;
        Info info;
        if (::lstat((root + "/" + child).c_str(), &info.st) != 0) continue;
        if (S_ISDIR(info.st.st_mode)) {
            info.type = 'd';
        } else if (S_ISREG(info.st.st_mode)) {
            info.type = 'f';
            info.sha = sha256(root + "/" + child);
        } else {
            info.type = 'o';
        }
        if (info.type != 'o') info.xattrs = xattrsOf(root + "/" + child);
        const bool folder = info.type == 'd';
        out[child] = std::move(info);
        if (folder) walk(root, child, out);
    }
}

bool under(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

int64_t ticks(const struct timespec& t) { return int64_t(t.tv_sec) * 10000000 + t.tv_nsec / 100; }

}  // namespace

SyncTreeSupport syncTreeProbe(const std::string& folder) {
    SyncTreeSupport s;
    mkdirs(folder);
    const std::string probe = folder + "/.probe";
    writeFile(probe, "p");
    s.xattrs = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    const std::string acl = aclValue(6, 65534, 4, 4, 4);
    s.acls = ::setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    s.owners = ::lchown(probe.c_str(), 65534, 65534) == 0;
    ::unlink(probe.c_str());
    if (!s.xattrs) s.skipped.push_back("xattr cases: the file system under " + folder + " keeps no user xattrs");
    if (!s.acls) s.skipped.push_back("ACL cases: the file system under " + folder + " keeps no POSIX ACLs");
    if (!s.owners) s.skipped.push_back("owner cases: only root can give files to other users");
    return s;
}

void syncTreeBuild(const std::string& root, const SyncTreeSupport& support, uint32_t seed) {
    mkdirs(root + "/sizes");
    const uint64_t sizes[] = {0, 1, 65535, 65536, 65537, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 7};
    for (uint64_t n : sizes) writeFile(root + "/sizes/" + std::to_string(n), bytes(n, seed + uint32_t(n)));

    mkdirs(root + "/folders/empty1");
    mkdirs(root + "/folders/empty2/inner");
    writeFile(root + "/folders/empty2/sibling.txt", "sibling");

    // A path longer than 1,000 characters: five levels of 200.
    std::string deep = root + "/long";
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(200, char('a' + i));
    mkdirs(deep);
    writeFile(deep + "/leaf.txt", "deep");

    mkdirs(root + "/names");
    const std::string names[] = {
        std::string(255, 'n'),
        "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC.txt",  // non-ASCII
        "colon:name", "back\\slash", "bad\xFF\xFEname",        // not writable in the designed form
        "Case.txt", "case.txt",                                 // differ only in case
    };
    uint32_t k = 0;
    for (const std::string& n : names) writeFile(root + "/names/" + n, bytes(100 + k, seed + k)), ++k;

    mkdirs(root + "/modes");
    const std::pair<const char*, mode_t> modes[] = {{"setuid", 04755}, {"setgid", 02750}, {"readonly", 0444},
                                                    {"private", 0600}, {"sticky", 01777}};
    for (const auto& [name, mode] : modes) {
        const std::string p = root + "/modes/" + name;
        if (mode & 01000) mkdirs(p); else writeFile(p, name);
        if (::chmod(p.c_str(), mode) != 0) fail("cannot chmod", p);
    }

    mkdirs(root + "/links");
    writeFile(root + "/links/hard1", bytes(5000, seed + 7));
    if (::link((root + "/links/hard1").c_str(), (root + "/links/hard2").c_str()) != 0) fail("cannot link", root);
    if (::symlink("hard1", (root + "/links/symlink").c_str()) != 0) fail("cannot symlink", root);
    if (::mkfifo((root + "/links/fifo").c_str(), 0600) != 0) fail("cannot mkfifo", root);

    mkdirs(root + "/" + syncTreeExcluded + "/deeper");
    writeFile(root + "/" + syncTreeExcluded + "/deeper/secret.txt", "not replicated");

    if (support.owners) {
        mkdirs(root + "/owners");
        const std::pair<const char*, uid_t> owners[] = {{"u1000", 1000}, {"u1001", 1001}, {"nobody", 65534}};
        for (const auto& [name, uid] : owners) {
            const std::string p = root + "/owners/" + name;
            writeFile(p, name);
            if (::lchown(p.c_str(), uid, uid == 65534 ? 65534 : 100) != 0) fail("cannot chown", p);
        }
    }
    if (support.xattrs) {
        mkdirs(root + "/xattrs");
        writeFile(root + "/xattrs/file", "x");
        xattrSet(root + "/xattrs/file", "user.comment", "a comment");
        xattrSet(root + "/xattrs/file", "user.binary", std::string("\0\1\2\xff", 4));
        xattrSet(root + "/xattrs", "user.folder", "on a folder");
    }
    if (support.acls) {
        mkdirs(root + "/acl/dir");
        writeFile(root + "/acl/file", "acl");
        xattrSet(root + "/acl/file", "system.posix_acl_access", aclValue(6, 1000, 6, 4, 0));
        xattrSet(root + "/acl/dir", "system.posix_acl_default", aclValue(7, 1001, 5, 5, 0));
    }
}

void syncTreeMutate(const std::string& root, const SyncTreeSupport& support, uint32_t seed) {
    const std::string big = root + "/sizes/" + std::to_string(3 * (1 << 20) + 7);
    {  // a block rewritten in place
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((1 << 20) + 100);
        f << bytes(4096, seed + 99);
    }
    {  // an append
        std::ofstream f(root + "/sizes/" + std::to_string(1 << 20), std::ios::binary | std::ios::app);
        f << bytes(1000, seed + 98);
    }
    const std::string inserted = root + "/sizes/65537";
    writeFile(inserted, bytes(10, seed + 97) + readFile(inserted));  // an insertion at offset 0
    if (::truncate((root + "/sizes/" + std::to_string((1 << 20) + 1)).c_str(), 65536) != 0) fail("truncate", root);
    if (::truncate((root + "/sizes/65536").c_str(), 1000) != 0) fail("truncate", root);
    fs::remove(root + "/sizes/1");
    writeFile(root + "/sizes/new.txt", "created");
    fs::rename(root + "/folders/empty2", root + "/folders/renamed");
    if (::chmod((root + "/modes/private").c_str(), 0640) != 0) fail("chmod", root);
    if (support.owners && ::lchown((root + "/owners/u1000").c_str(), 1001, 1001) != 0) fail("chown", root);
    if (support.acls) xattrSet(root + "/acl/file", "system.posix_acl_access", aclValue(6, 1002, 4, 4, 4));
    if (support.xattrs) {
        xattrSet(root + "/xattrs/file", "user.new", "new value");
        ::lremovexattr((root + "/xattrs/file").c_str(), "user.comment");
    }
}

std::vector<std::string> syncTreeCompare(const std::string& source, const std::string& replica,
                                         const std::vector<std::string>& excluded) {
    std::map<std::string, Info> src, dst;
    walk(source, "", src);
    walk(replica, "", dst);
    std::vector<std::string> out;
    auto isExcluded = [&](const std::string& p) {
        return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return under(p, e); });
    };
    for (const auto& [path, s] : src) {
        auto it = dst.find(path);
        const bool expected = s.type != 'o' && !isExcluded(path);
        if (!expected) {
            if (it != dst.end()) out.push_back("present but not replicated: " + path);
            continue;
        }
        if (it == dst.end()) {
            out.push_back("missing: " + path);
            continue;
        }
        const Info& d = it->second;
        if (d.type != s.type) {
            out.push_back("type: " + path);
            continue;
        }
        if (s.type == 'f') {
            if (s.st.st_size != d.st.st_size)
                out.push_back("size: " + path + " " + std::to_string(s.st.st_size) + " " + std::to_string(d.st.st_size));
            else if (s.sha != d.sha)
                out.push_back("contents: " + path);
            if (ticks(s.st.st_mtim) != ticks(d.st.st_mtim))
                out.push_back("mtime: " + path + " " + std::to_string(ticks(s.st.st_mtim)) + " " +
                              std::to_string(ticks(d.st.st_mtim)));
        }
        if ((s.st.st_mode & 07777) != (d.st.st_mode & 07777)) out.push_back("mode: " + path);
        if (s.st.st_uid != d.st.st_uid || s.st.st_gid != d.st.st_gid) out.push_back("owner: " + path);
        if (s.xattrs != d.xattrs) {
            // Which: those missing or different on the replica, then those
            // only there.
            std::string which;
            for (const auto& [name, value] : s.xattrs)
                if (!d.xattrs.count(name) || d.xattrs.at(name) != value) which += (which.empty() ? "" : ", ") + name;
            for (const auto& [name, value] : d.xattrs)
                if (!s.xattrs.count(name)) which += (which.empty() ? "extra " : ", extra ") + name;
            out.push_back("xattrs or ACLs: " + path + " (" + which + ")");
        }
    }
    for (const auto& [path, d] : dst)
        if (!src.count(path)) out.push_back("extra: " + path);
    return out;
}

std::vector<std::string> syncTreeFilesBelow(const std::string& folder) {
    std::map<std::string, Info> all;
    walk(folder, "", all);
    std::vector<std::string> out;
    for (const auto& [path, info] : all)
        if (info.type != 'd') out.push_back(path);
    return out;
}

}  // namespace krtest
