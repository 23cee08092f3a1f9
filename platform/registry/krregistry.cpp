// Hives on disk: where they live, their locks, and the read and change
// cycles every operation runs through.
#include "platform/registry/krregistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/registry/krregtree.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace kr::reg {

namespace {

using detail::clearDetail;
using detail::fail;
using detail::Node;

constexpr std::string_view kFileName = "hive.krreg";
constexpr std::string_view kLockSuffix = ".lock";
// writeAtomic builds its temporary names from this mark and removeStaleTemps finds leftovers by
// it, so the two must go on sharing it.
constexpr std::string_view kTempMark = ".tmp-";

// Owns one descriptor and closes it on destruction; copying is off, as two owners would close the
// same number twice. For a lock file, closing is also what gives up the flock.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            // close may overwrite errno, and an Fd is often destroyed while a failure is on its
            // way to the caller, who still needs the cause.
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Records an operating-system failure; errno keeps its cause.
Status ioFail(std::string_view what, const std::string& path) {
    // Taken first, because building the message allocates and may call functions that change
    // errno.
    int e = errno;
    fail(Status::IoError, std::string(what) + " \"" + path + "\": " + std::generic_category().message(e));
    errno = e;
    return Status::IoError;
}

std::string quoted(std::u16string_view path) { return "\"" + toOs(path) + "\""; }

// ---- where hives live -----------------------------------------------------

std::mutex dirMutex;
// Indexed by the number of the Root and guarded by dirMutex. An empty entry means that the default
// folder applies.
std::string dirOverride[2];

// Tries XDG_CONFIG_HOME, HOME, the password database and at last /tmp; a relative path in either
// variable is passed over. With XDG_CONFIG_HOME=/x the result is /x/korrind/registry, with only
// HOME=/home/u it is /home/u/.config/korrind/registry.
std::string userDefaultDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home && home[0] == '/') {
            base = home;
        } else {
            struct passwd pw {};
            struct passwd* found = nullptr;
            char buf[4096];
            if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir)
                base = pw.pw_dir;
            else
                base = "/tmp";
        }
        base += "/.config";
    }
    return base + "/korrind/registry";
}

// Creates the folder and its missing parents with mode 0700.
bool makeDirs(const std::string& dir) {
    // Cuts the path at each slash and once more at its end: /a/b makes /a, then /a/b. Starting at
    // 1 skips the leading slash. EEXIST is accepted since parents mostly exist and another process
    // may create the same folder in between.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string prefix = dir.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// ---- files ----------------------------------------------------------------

// Reads a whole file; `exists` false (and Ok) when it is missing.
Status readFile(const std::string& path, std::string& out, bool& exists) {
    out.clear();
    exists = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Status::Ok : ioFail("cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ioFail("cannot examine", path);
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return ioFail("not a regular file:", path);
    }
    exists = true;
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return fail(Status::Corrupt, "\"" + path + "\": larger than " + std::to_string(kMaxFileBytes) + " bytes");
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        // The size from fstat is just a first guess; reading goes on until read returns 0. A file
        // of 100 bytes fills the buffer, which grows to 65636, and the next read finds the end.
        // Growth stops at kMaxFileBytes + 1, the one extra byte being enough to notice a file that
        // grew past the limit.
        if (have == out.size()) out.resize(std::min(out.size() + 65536, kMaxFileBytes + 1));
        ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ioFail("cannot read", path);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > kMaxFileBytes)
            return fail(Status::Corrupt, "\"" + path + "\": larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    out.resize(have);
    return Status::Ok;
}

Status parseFile(const std::string& path, Node& root, bool& exists) {
    std::string text;
    Status st = readFile(path, text, exists);
    if (st != Status::Ok) return st;
    if (!exists) {
        // A missing hive reads as an empty root, so the first change needs no special case; exists
        // lets importKey treat a missing file as an error.
        root = Node{};
        return Status::Ok;
    }
    std::string why;
    if (detail::parse(text, root, why) != Status::Ok) return fail(Status::Corrupt, "\"" + path + "\": " + why);
    return Status::Ok;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces `path` by `bytes`: a temporary file beside it, written, synced
// and renamed over it, then the folder synced. Until the rename the old
// file stays as it was; a failure removes the temporary file.
Status writeAtomic(const std::string& path, std::string_view bytes) {
    // The temporary file shares the target's folder because rename replaces a file in one step
    // only within one file system.
    std::string temp = path + std::string(kTempMark) + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return ioFail("cannot create a file beside", path);
    // Records the failure first, while errno still holds its cause, then closes and deletes the
    // temporary file and puts errno back after unlink.
    auto abandon = [&](std::string_view what) {
        Status st = ioFail(what, temp);
        int e = errno;
        fd.reset();
        ::unlink(temp.c_str());
        errno = e;
        return st;
    };
    // Sets the mode to exactly 0600 whatever the umask did; the mode of a file being replaced is
    // not carried over.
    if (::fchmod(fd.get(), 0600) != 0) return abandon("cannot set the mode of");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename: otherwise a crash could leave the new name pointing at data
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) return abandon("cannot sync");
    // release comes first so that abandon cannot close the same descriptor a second time if close
    // fails.
    if (::close(fd.release()) != 0) return abandon("cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("cannot rename into place");
    // The new file is in force now; syncing its folder only makes the
    // rename durable, so a failure there is not the change's failure.
    Fd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return Status::Ok;
}

// Temporary files of writers that died before their rename. Only called
// under the exclusive lock, when no writer is between create and rename.
void removeStaleTemps(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    std::string prefix = std::string(kFileName) + std::string(kTempMark);
    while (struct dirent* e = ::readdir(d.get())) {
        std::string_view name(e->d_name);
        // Matches hive.krreg.tmp- followed by exactly the six characters mkostemp fills in, so the
        // hive and its lock file are left alone.
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
            ::unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

// ---- the two cycles -------------------------------------------------------

bool takeLock(int fd, int operation) {
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The hive file of a folder (made when missing) and its lock file, held
// exclusively until `lock` closes.
Status lockExclusive(const std::string& dir, std::string& file, Fd& lock) {
    if (!makeDirs(dir)) return ioFail("cannot create the folder", dir);
    file = dir + "/" + std::string(kFileName);
    // The lock lives on a file of its own because writeAtomic puts a new file in the hive's place:
    // a lock on the old one would not hold back a process that opens the new one.
    std::string lockPath = file + std::string(kLockSuffix);
    lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return ioFail("cannot open the lock file", lockPath);
    if (!takeLock(lock.get(), LOCK_EX)) return ioFail("cannot lock", lockPath);
    return Status::Ok;
}

// apply(Node& root, bool& changed) -> Status. The hive is re-read under
// the exclusive lock so that a change never undoes another process's.
template <class Apply>
Status changeHive(const std::string& dir, Apply&& apply) {
    // lock stays open until the function returns, so reading, applying and writing form one step
    // towards other processes. apply must not start another operation that locks the same folder:
    // it would open the lock file anew and wait for this lock forever.
    std::string file;
    Fd lock;
    if (Status st = lockExclusive(dir, file, lock); st != Status::Ok) return st;
    removeStaleTemps(dir);
    Node root;
    bool exists = false;
    Status st = parseFile(file, root, exists);
    if (st != Status::Ok) return st;
    bool changed = false;
    st = apply(root, changed);
    // Nothing is written when apply fails or reports no change, so it may leave root half altered
    // in the case of an error.
    if (st != Status::Ok || !changed) return st;
    std::string text = detail::serialize(root);
    // Refused before writing, since readFile would turn down a larger file and the hive could no
    // longer be opened.
    if (text.size() > kMaxFileBytes)
        return fail(Status::InvalidArgument, "the hive would grow beyond " + std::to_string(kMaxFileBytes) + " bytes");
    return writeAtomic(file, text);
}

// visit(const Node& root) -> Status, under the shared lock. A hive whose
// folder does not exist yet is empty.
template <class Visit>
Status readHive(const std::string& dir, Visit&& visit) {
    std::string file = dir + "/" + std::string(kFileName);
    std::string lockPath = file + std::string(kLockSuffix);
    Fd lock(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!lock && (errno == EACCES || errno == EROFS)) {
        // A reader that may not create the lock file reads without it:
        // every writer replaces the file by rename, so a read never sees
        // half of a change.
        lock.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!lock && errno != ENOENT && errno != EACCES) return ioFail("cannot open the lock file", lockPath);
    } else if (!lock && errno != ENOENT) {  // ENOENT: no folder, so no hive yet
        return ioFail("cannot open the lock file", lockPath);
    }
    // Without a lock the read still goes on; when the folder is missing, parseFile finds no file
    // and visit gets an empty root.
    if (lock && !takeLock(lock.get(), LOCK_SH)) return ioFail("cannot lock", lockPath);
    Node root;
    bool exists = false;
    Status st = parseFile(file, root, exists);
    if (st != Status::Ok) return st;
    return visit(static_cast<const Node&>(root));
}

// The key at the path, or KeyNotFound naming it.
template <class N>
Status findKey(N& root, std::u16string_view path, const std::vector<std::u16string_view>& names, N*& out) {
    // N is Node or const Node, so readers and writers share one walk. An empty path yields the
    // root itself. out is set only on success.
    N* node = &root;
    for (auto name : names) {
        node = node->child(name);
        if (!node) return fail(Status::KeyNotFound, "key " + quoted(path) + " not found");
    }
    out = node;
    return Status::Ok;
}

// Walks down the path and adds what is missing. createdAny is only ever raised, so changeHive's
// flag can be passed in directly; createdLast speaks for the final key alone. For A\B\C with A
// present, B and C are added and both become true; the empty path returns the root with
// createdLast false.
Node& makeKey(Node& root, const std::vector<std::u16string_view>& names, bool& createdAny, bool& createdLast) {
    Node* node = &root;
    createdLast = false;
    for (auto name : names) {
        node = &node->addChild(name, &createdLast);
        createdAny = createdAny || createdLast;
    }
    return *node;
}

// Keeps only the part of the value that its type uses.
Value normalized(const Value& v) {
    // Starts from an empty Value so that leftovers in fields the type does not use, such as a text
    // beside a dword, are neither stored nor compared in setValue.
    Value out;
    out.type = v.type;
    switch (v.type) {
    case Type::Dword:
    case Type::Qword: out.number = v.number; break;
    case Type::Sz:
    case Type::ExpandSz: out.text = v.text; break;
    case Type::MultiSz: out.strings = v.strings; break;
    default: out.bytes = v.bytes; break;
    }
    return out;
}

}  // namespace

// ---- roots ------------------------------------------------------------------

std::string rootDir(Root root) {
    {
        // The lock covers just the table lookup and the copy returned from it; the defaults are
        // worked out after the inner scope has ended.
        std::lock_guard lock(dirMutex);
        const std::string& set = dirOverride[static_cast<int>(root)];
        if (!set.empty()) return set;
    }
    return root == Root::LocalMachine ? kr::rootSub("registry") : userDefaultDir();
}

void rootDirSet(Root root, std::string_view dir) {
    std::lock_guard lock(dirMutex);
    dirOverride[static_cast<int>(root)] = std::string(dir);
}

Hive::Hive(Root root) : fixed_(false), root_(root) {}
Hive::Hive(std::string dir) : fixed_(true), root_(Root::LocalMachine), dir_(std::move(dir)) {}

// Worked out anew on each call, so rootDirSet also affects Hive objects that exist already, from
// their next operation on.
std::string Hive::dir() const { return fixed_ ? dir_ : rootDir(root_); }
std::string Hive::filePath() const { return dir() + "/" + std::string(kFileName); }

// ---- keys -------------------------------------------------------------------

Status Hive::createKey(std::u16string_view path, bool* created) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    bool createdLast = false;
    Status st = changeHive(dir(), [&](Node& root, bool& changed) {
        makeKey(root, names, changed, createdLast);
        return Status::Ok;
    });
    // True only if the final key was new and the hive was written; a failed write reports false
    // although the key was added in memory.
    if (created) *created = st == Status::Ok && createdLast;
    return st;
}

Status Hive::openKey(std::u16string_view path) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    return readHive(dir(), [&](const Node& root) {
        const Node* node = nullptr;
        return findKey(root, path, names, node);
    });
}

Status Hive::deleteKey(std::u16string_view path, bool recursive) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    if (names.empty()) return fail(Status::InvalidArgument, "the root key cannot be deleted");
    // Splitting off the last name leaves the path of the parent, from which the key is removed:
    // A\B\C becomes A\B and C.
    std::u16string_view last = names.back();
    names.pop_back();
    return changeHive(dir(), [&](Node& root, bool& changed) {
        Node* parent = nullptr;
        Node* node = nullptr;
        if (findKey(root, path, names, parent) != Status::Ok || !(node = parent->child(last)))
            return fail(Status::KeyNotFound, "key " + quoted(path) + " not found");
        // Checked under the same lock as the removal, so no other process can add a subkey in
        // between.
        if (!recursive && !node->subkeys.empty())
            return fail(Status::HasSubkeys, "key " + quoted(path) + " has subkeys");
        parent->removeChild(last);
        changed = true;
        return Status::Ok;
    });
}

Status Hive::subkeys(std::u16string_view path, std::vector<std::u16string>& out) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    return readHive(dir(), [&](const Node& root) {
        const Node* node = nullptr;
        if (Status st = findKey(root, path, names, node); st != Status::Ok) return st;
        out.clear();
        for (const auto& sub : node->subkeys) out.push_back(sub->name);
        return Status::Ok;
    });
}

Status Hive::values(std::u16string_view path, std::vector<NamedValue>& out) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    return readHive(dir(), [&](const Node& root) {
        const Node* node = nullptr;
        if (Status st = findKey(root, path, names, node); st != Status::Ok) return st;
        out = node->values;
        return Status::Ok;
    });
}

// ---- values -----------------------------------------------------------------

Status Hive::setValue(std::u16string_view path, std::u16string_view name, const Value& value,
                      bool create) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    if (!detail::validValueName(name))
        return fail(Status::InvalidArgument,
                    "invalid value name (longer than " + std::to_string(kMaxValueName) + " characters, or with a NUL)");
    if (Status st = validate(value); st != Status::Ok) return st;
    // The checks and the trimming happen before changeHive, so a bad argument neither takes the
    // lock nor creates the folder.
    Value v = normalized(value);
    return changeHive(dir(), [&](Node& root, bool& changed) {
        Node* node = nullptr;
        if (create) {
            bool createdLast = false;
            node = &makeKey(root, names, changed, createdLast);
        } else if (Status st = findKey(root, path, names, node); st != Status::Ok) {
            return st;
        }
        if (NamedValue* old = node->value(name)) {
            // Compared before the move empties v. Storing the value that is already there leaves
            // changed false and the file is not rewritten; the stored name keeps its spelling.
            changed = changed || !(old->value == v);
            old->value = std::move(v);
        } else {
            node->values.push_back({std::u16string(name), std::move(v)});
            changed = true;
        }
        return Status::Ok;
    });
}

Status Hive::getValue(std::u16string_view path, std::u16string_view name, Value& out) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    if (!detail::validValueName(name)) return fail(Status::InvalidArgument, "invalid value name");
    return readHive(dir(), [&](const Node& root) {
        const Node* node = nullptr;
        if (Status st = findKey(root, path, names, node); st != Status::Ok) return st;
        for (const auto& nv : node->values) {
            if (u16iequal(nv.name, name)) {
                out = nv.value;
                return Status::Ok;
            }
        }
        return fail(Status::ValueNotFound, "value " + quoted(name) + " of key " + quoted(path) + " not found");
    });
}

Status Hive::deleteValue(std::u16string_view path, std::u16string_view name) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    if (!detail::validValueName(name)) return fail(Status::InvalidArgument, "invalid value name");
    return changeHive(dir(), [&](Node& root, bool& changed) {
        Node* node = nullptr;
        if (Status st = findKey(root, path, names, node); st != Status::Ok) return st;
        for (auto it = node->values.begin(); it != node->values.end(); ++it) {
            if (u16iequal(it->name, name)) {
                node->values.erase(it);
                changed = true;
                return Status::Ok;
            }
        }
        return fail(Status::ValueNotFound, "value " + quoted(name) + " of key " + quoted(path) + " not found");
    });
}

// ---- subtrees ---------------------------------------------------------------

Status Hive::exportKey(std::u16string_view path, const std::string& file) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    std::string text;
    Status st = readHive(dir(), [&](const Node& root) {
        const Node* node = nullptr;
        if (Status found = findKey(root, path, names, node); found != Status::Ok) return found;
        // Only the text is made under the shared lock; the file is written after it has been
        // released, so a slow target does not hold up writers.
        text = detail::serialize(*node);
        return Status::Ok;
    });
    if (st != Status::Ok) return st;
    return writeAtomic(file, text);
}

Status Hive::importKey(std::u16string_view path, const std::string& file) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(path, names); st != Status::Ok) return st;
    Node content;
    bool exists = false;
    // The file is parsed completely before the hive is locked, so a damaged one leaves the hive
    // untouched.
    if (Status st = parseFile(file, content, exists); st != Status::Ok) return st;
    if (!exists) {
        // parseFile reports a missing file as Ok, and errno may be stale by now, so ENOENT is set
        // by hand for ioFail.
        errno = ENOENT;
        return ioFail("cannot open", file);
    }
    // The root of the imported tree takes the place of the key itself, so one level is counted
    // off. A path of 3 names and a height of 4 give 3 + 4 - 1 = 6.
    if (names.size() + content.height() - 1 > kMaxDepth)
        return fail(Status::InvalidArgument, "the imported keys would lie deeper than " +
                                                 std::to_string(kMaxDepth) + " keys");
    return changeHive(dir(), [&](Node& root, bool& changed) {
        bool createdLast = false;
        Node& node = makeKey(root, names, changed, createdLast);
        // Replaces, not merges: values and subkeys missing from the file disappear, while the key
        // keeps its own name.
        node.values = std::move(content.values);
        node.subkeys = std::move(content.subkeys);
        changed = true;
        return Status::Ok;
    });
}

// ---- replacements waiting for the next start ------------------------------

namespace {

constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::string_view kPendingMagic = "KRREG-PENDING 1";

bool hasLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// One entry is three lines: the key path, the new file, the old file.
Status parsePending(const std::string& path, std::vector<Hive::Pending>& out) {
    std::string text;
    bool exists = false;
    if (Status st = readFile(path, text, exists); st != Status::Ok) return st;
    out.clear();
    if (!exists) return Status::Ok;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return fail(Status::Corrupt, "\"" + path + "\": the last line has no end");
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The marker line plus three lines per entry: 1, 4 or 7 lines pass, 5 do not. An existing but
    // empty file fails.
    if (lines.empty() || lines[0] != kPendingMagic || (lines.size() - 1) % 3 != 0)
        return fail(Status::Corrupt, "\"" + path + "\" is not a list of pending replacements");
    for (std::size_t i = 1; i < lines.size(); i += 3) {
        Hive::Pending entry{fromOs(lines[i]), lines[i + 1], lines[i + 2]};
        std::vector<std::u16string_view> names;
        if (detail::splitPath(entry.key, names) != Status::Ok || entry.newFile.empty() || entry.oldFile.empty())
            return fail(Status::Corrupt, "\"" + path + "\": a damaged entry");
        out.push_back(std::move(entry));
    }
    return Status::Ok;
}

// change(std::vector<Hive::Pending>&) under the hive's exclusive lock; the
// list is written back (or removed when empty).
template <class Change>
Status changePending(const std::string& dir, Change&& change) {
    std::string file;
    Fd lock;
    if (Status st = lockExclusive(dir, file, lock); st != Status::Ok) return st;
    // The list lies beside the hive and shares its lock, so a change to it also waits for running
    // changes of the hive.
    std::string path = file + std::string(kPendingSuffix);
    std::vector<Hive::Pending> list;
    if (Status st = parsePending(path, list); st != Status::Ok) return st;
    change(list);
    if (list.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ioFail("cannot remove", path);
        return Status::Ok;
    }
    std::string text = std::string(kPendingMagic) + "\n";
    for (const Hive::Pending& e : list) text += toOs(e.key) + "\n" + e.newFile + "\n" + e.oldFile + "\n";
    return writeAtomic(path, text);
}

}  // namespace

Status Hive::pendingAdd(const Pending& entry) const {
    clearDetail();
    std::vector<std::u16string_view> names;
    if (Status st = detail::splitPath(entry.key, names); st != Status::Ok) return st;
    // The key is checked in its converted form, the one written to the list, because toOs can turn
    // an escape character into a raw line feed. One in a field would shift the three-line entries.
    if (entry.newFile.empty() || entry.oldFile.empty() || hasLineEnd(toOs(entry.key)) || hasLineEnd(entry.newFile) ||
        hasLineEnd(entry.oldFile))
        return fail(Status::InvalidArgument, "a pending replacement needs two files and no line ends");
    return changePending(dir(), [&](std::vector<Pending>& list) {
        // At most one entry per key, compared without case; the new one goes to the end of the
        // list.
        std::erase_if(list, [&](const Pending& e) { return u16iequal(e.key, entry.key); });
        list.push_back(entry);
    });
}

Status Hive::pendingList(std::vector<Pending>& out) const {
    clearDetail();
    // Takes no lock: the list is replaced by rename or removed as a whole, so a reader gets one
    // complete state, and a missing file gives an empty list.
    return parsePending(filePath() + std::string(kPendingSuffix), out);
}

Status Hive::pendingRemove(std::u16string_view key) const {
    clearDetail();
    return changePending(dir(), [&](std::vector<Pending>& list) {
        // A key without an entry is no error; the list then keeps the entries it had.
        std::erase_if(list, [&](const Pending& e) { return u16iequal(e.key, key); });
    });
}

}  // namespace kr::reg
