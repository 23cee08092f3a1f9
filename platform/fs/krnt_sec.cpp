// The native file layer: security descriptors as a blob of owner, group,
// mode and POSIX ACLs.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/krle.h"
#include "platform/fs/krnt_internal.h"

namespace kr::nt {

using kr::le::get32;
using kr::le::put32;

namespace {

// Packs a file's owner, group, mode and POSIX ACLs into one self-describing blob and applies such
// a blob to a file. The blob is a fixed head with version, parts present, ids, mode and two
// lengths, followed by the access ACL and the default ACL as raw attribute values. securityBlobGet
// builds it for querySecurity, and setSecurity hands it to securitySet, which checks the whole
// layout before changing anything. Both directions work on a descriptor and only on the parts
// asked for.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr uint32_t kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The value of an ACL attribute; empty when the file has none or the file
// system keeps none.
int aclGet(int fd, const char* name, std::string& value) {
    value.clear();
    // The size is asked first and the value read second, so an ACL that grows in between gives
    // ERANGE and another try. After four such tries the caller gets EAGAIN.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
        value.resize(static_cast<std::size_t>(n));
        n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno == ENODATA ? 0 : errno;
    }
    return EAGAIN;
}

// Sets an ACL attribute, or removes it for an empty value.
int aclSet(int fd, const char* name, const uint8_t* value, uint32_t length) {
    if (length) return ::fsetxattr(fd, name, value, length, 0) == 0 ? 0 : errno;
    // Removing an ACL that is not there, or that the file system cannot hold, already is the
    // wanted state.
    if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) return 0;
    return errno;
}

}  // namespace

// Parts not asked for stay zero in the head, and the parts word records which fields count. Only a
// folder is asked for a default ACL.
NTSTATUS securityBlobGet(int fd, uint32_t parts, std::string& blob) {
    blob.clear();
    parts &= kAllParts;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(errno);
    std::string access, inherit;
    if (parts & DACL_SECURITY_INFORMATION) {
        if (int error = aclGet(fd, kAccessAcl, access)) return fail(error);
        if (S_ISDIR(st.st_mode))
            if (int error = aclGet(fd, kDefaultAcl, inherit)) return fail(error);
    }
    blob.assign(kSecurityBlobHead, '\0');
    auto* out = reinterpret_cast<uint8_t*>(blob.data());
    put32(out, kSecurityBlobVersion);
    put32(out + 4, parts);
    if (parts & OWNER_SECURITY_INFORMATION) put32(out + 8, st.st_uid);
    if (parts & GROUP_SECURITY_INFORMATION) put32(out + 12, st.st_gid);
    if (parts & DACL_SECURITY_INFORMATION) put32(out + 16, st.st_mode & 07777);
    put32(out + 20, static_cast<uint32_t>(access.size()));
    put32(out + 24, static_cast<uint32_t>(inherit.size()));
    blob += access;
    blob += inherit;
    return result(STATUS_SUCCESS);
}

// On STATUS_BUFFER_TOO_SMALL nothing is copied but needed holds the full size, so a caller can ask
// once, allocate and ask again.
NTSTATUS querySecurity(File* f, uint32_t parts, void* buffer, uint32_t length, uint32_t* needed) {
    if (needed) *needed = 0;
    if (!f) return result(STATUS_INVALID_HANDLE);
    std::string blob;
    if (NTSTATUS s = securityBlobGet(f->fd, parts, blob); s != STATUS_SUCCESS) return s;
    const auto size = static_cast<uint32_t>(blob.size());
    if (needed) *needed = size;
    if (length < size) return result(STATUS_BUFFER_TOO_SMALL);
    std::memcpy(buffer, blob.data(), size);
    return result(STATUS_SUCCESS);
}

NTSTATUS setSecurity(File* f, uint32_t parts, const void* blob, uint32_t length) {
    if (!f) return result(STATUS_INVALID_HANDLE);
    return securitySet(f->fd, parts, blob, length);
}

NTSTATUS securitySet(int fd, uint32_t parts, const void* blob, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(blob);
    if (!p || length < kSecurityBlobHead) return result(STATUS_INVALID_SECURITY_DESCR);
    const uint32_t version = get32(p), present = get32(p + 4), accessLength = get32(p + 20),
                   inheritLength = get32(p + 24);
    // The sum is taken in 64 bits so that two large lengths cannot wrap around to a matching
    // total. Trailing bytes are refused as well as missing ones.
    if (version != kSecurityBlobVersion || (present & ~kAllParts) ||
        uint64_t{kSecurityBlobHead} + accessLength + inheritLength != length)
        return result(STATUS_INVALID_SECURITY_DESCR);
    // A part is applied only when the caller asks for it and the blob carries it.
    const uint32_t apply = parts & present;
    // Ownership first (a change of owner clears setuid and setgid), then
    // the ACLs, then the mode, which brings the ACL's mask in line.
    if (apply & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
        // An id of -1 tells fchown to leave that one unchanged.
        const uid_t uid = apply & OWNER_SECURITY_INFORMATION ? get32(p + 8) : static_cast<uid_t>(-1);
        const gid_t gid = apply & GROUP_SECURITY_INFORMATION ? get32(p + 12) : static_cast<gid_t>(-1);
        if (::fchown(fd, uid, gid) != 0) return fail(errno);
    }
    if (apply & DACL_SECURITY_INFORMATION) {
        if (int error = aclSet(fd, kAccessAcl, p + kSecurityBlobHead, accessLength)) return fail(error);
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail(errno);
        // An empty default ACL clears a folder's existing one. For anything but a folder the step
        // is skipped, unless the blob does carry one; then the system call decides.
        if (S_ISDIR(st.st_mode) || inheritLength)
            if (int error = aclSet(fd, kDefaultAcl, p + kSecurityBlobHead + accessLength, inheritLength))
                return fail(error);
        if (::fchmod(fd, get32(p + 16) & 07777) != 0) return fail(errno);
    }
    return result(STATUS_SUCCESS);
}

}  // namespace kr::nt
