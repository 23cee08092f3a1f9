// The replica correctness suite's fixture tree and its verifier: a tree
// that holds every kind of object and name the replication must carry
// (and a few it must not), the mutations of the suite's phases, and a
// comparison of a source tree with its replica.
//
// What is compared: names (byte-exact), types, sizes, SHA-256 of the
// contents, mode, owner, group, modification time to 100 ns, extended
// attributes and POSIX ACLs; that nothing extra is on the replica; that
// excluded paths are absent. Symbolic links, FIFOs, sockets and devices
// are not replicated (absent on the replica); hard links become separate
// files with the same contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krtest {

// What the file system under a folder keeps; the cases that need a
// feature it lacks are skipped, and `skipped` says which and why.
struct SyncTreeSupport {
    bool xattrs = false;  // user.* extended attributes
    bool acls = false;    // system.posix_acl_access
    bool owners = false;  // chown to other users (root)
    std::vector<std::string> skipped;
};
SyncTreeSupport syncTreeProbe(const std::string& folder);

// The relative folder the fixture's rules exclude.
inline const std::string syncTreeExcluded = "excluded";

// Builds the fixture under `root` (created; must be empty). `seed` makes
// the contents.
void syncTreeBuild(const std::string& root, const SyncTreeSupport& support, uint32_t seed);

// The static mutations of phase 2 on a built tree: a block rewritten in
// place, an append, an insertion at offset 0, truncations (one exactly at
// a 64 KiB boundary), a delete and a create, folders renamed, chmod,
// chown, ACL and xattr changes.
void syncTreeMutate(const std::string& root, const SyncTreeSupport& support, uint32_t seed);

// Differences between a source tree and its replica, one line each
// (empty: identical). Paths under `excluded` (relative) must be absent.
std::vector<std::string> syncTreeCompare(const std::string& source, const std::string& replica,
                                         const std::vector<std::string>& excluded);

// The regular files below a folder (names relative), e.g. to check that a
// staging area or the journal folders are empty.
std::vector<std::string> syncTreeFilesBelow(const std::string& folder);

}  // namespace krtest
