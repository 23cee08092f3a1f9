// The registry: a file-backed store of keys and typed values.
//
// A hive is one folder holding the file "hive.krreg" and its lock file
// "hive.krreg.lock". The machine hive (HKEY_LOCAL_MACHINE) lives in
// rootSub("registry") of the installation root, the user's hive
// (HKEY_CURRENT_USER) in $XDG_CONFIG_HOME/korrind/registry (default
// ~/.config/korrind/registry); folders get mode 0700, files 0600.
//
// Keys form a tree under the hive's unnamed root key. A key path is names
// separated by single backslashes, relative to the root ("" is the root
// itself). Key names (1..255 units, no backslash, no NUL) and value names
// (0..16383 units, no NUL; "" is the default value) compare without case
// (kr::u16iequal) and keep the case they were created with. Subkeys are
// listed in case-insensitive order, values in the order they were first
// set. Paths are at most 512 keys deep; value data is at most 1 MiB in its
// registry byte layout (see toBytes).
//
// Nothing is cached: every call reads the hive file under a shared flock
// of the lock file, and every change re-reads it under an exclusive flock,
// applies the change and replaces the file atomically (temporary file in
// the same folder, fsync, rename, fsync of the folder). Two processes that
// change one hive therefore never lose each other's changes. A hive file
// that does not validate is reported as Status::Corrupt and left as it is;
// a write that fails leaves the previous file in place.
//
// The file format (UTF-8 text, every line ended by "\n"; "\r\n" is
// accepted; at most 64 MiB):
//   KRREG 1                      magic and format version
//   []                           the root key, always the first section
//   @=sz:"default value"         its default value
//   [Software]                   a key by its full path, after its parent
//   "Name"=dword:0x0000002a      the key's values, one a line
//   [Software\Korrind Systems]
//   "List"=multi_sz:"a","b"
//   end 3 3                      numbers of keys and values; nothing after
// Value data by type (type names in any case): dword:0x and up to 8 hex
// digits, qword:0x and up to 16, sz:"…", expand_sz:"…", multi_sz:"…","…"
// (no texts: "multi_sz:"), binary:HH…, none:HH… (two hex digits a byte).
// Quoted texts escape \\ \" \n \r \t, and write other control
// characters, unpaired surrogates and U+F000..U+F0FF as \uHHHH. Key names
// in section headers are written as they are, except that '%', control
// characters, unpaired surrogates and U+F000..U+F0FF are written as %HHHH.
// Blank lines and lines starting with ';' are ignored. An export file has
// the same format, its root key standing for the exported key.
//
// Every call may be made from any thread: each one opens and locks the
// hive itself. No exceptions leave this interface: every call returns a
// Status, and lastDetail() tells this thread's last failure in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr::reg {

enum class Status : uint8_t {
    Ok = 0,
    KeyNotFound,      // a key of the path does not exist
    ValueNotFound,    // the key exists, the value does not
    InvalidArgument,  // a name, path, type, size or depth outside the limits
    HasSubkeys,       // a key deleted without its subtree still has subkeys
    Corrupt,          // a hive or export file that does not validate
    IoError,          // the operating system failed; errno tells why
};

// A short English name of a status ("key not found", ...).
const char* statusText(Status status);

// This thread's last failure in words (file, line, reason); a Hive call
// empties it first, so it is empty after one that succeeded.
const std::string& lastDetail();

// Value types with the registry's own numbers.
enum class Type : uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
    Qword = 11,
};

// The type's name in the file format and the tool ("dword", "sz", ...);
// typeFromName accepts those names in any case.
const char* typeName(Type type);
bool typeFromName(std::string_view name, Type& type);

struct Value {
    Type type = Type::None;
    uint64_t number = 0;                   // Dword (32 bits) and Qword
    std::u16string text;                   // Sz, ExpandSz
    std::vector<std::u16string> strings;   // MultiSz
    std::vector<uint8_t> bytes;            // Binary, None

    static Value dword(uint32_t v);
    static Value qword(uint64_t v);
    static Value sz(std::u16string_view v);
    static Value expandSz(std::u16string_view v);
    static Value multiSz(std::vector<std::u16string> v);
    static Value binary(std::vector<uint8_t> v);
    static Value none(std::vector<uint8_t> v = {});

    bool operator==(const Value& other) const;
};

// The registry's byte layout of a value: little-endian numbers, UTF-16LE
// texts with their terminator, a multi-string's texts each terminated and
// one more terminator after the last.
std::vector<uint8_t> toBytes(const Value& value);

// The other way: a number needs exactly 4 or 8 bytes; a text ends at its
// first terminator (or at the end of the data); a multi-string ends at an
// empty text; an odd byte count for a text type is refused.
Status fromBytes(Type type, std::span<const uint8_t> data, Value& out);

// Checks a value against the limits: texts without NUL units, no empty
// text in a multi-string (it would end the list), a Dword that fits in
// 32 bits, at most 1 MiB of data.
Status validate(const Value& value);

struct NamedValue {
    std::u16string name;
    Value value;
};

// Expands "%NAME%" with the environment variable NAME (matched exactly,
// else without case). Unknown names and a lone '%' are kept as written.
std::u16string expandEnvironment(std::u16string_view text);

enum class Root : uint8_t { LocalMachine, CurrentUser };

// The folder of a root's hive: the setting of rootDirSet, else the default
// above. An empty dir in rootDirSet restores the default.
std::string rootDir(Root root);
void rootDirSet(Root root, std::string_view dir);

class Hive {
public:
    // A root's hive; its folder is looked up at every call.
    explicit Hive(Root root);
    // The hive kept in the given folder.
    explicit Hive(std::string dir);

    std::string dir() const;
    std::string filePath() const;

    // Creates every missing key of the path. `created` tells whether the
    // last key was new.
    Status createKey(std::u16string_view path, bool* created = nullptr) const;
    // Ok when the key exists, KeyNotFound when it does not.
    Status openKey(std::u16string_view path) const;
    // Deletes a key; with recursive false a key with subkeys is refused
    // (HasSubkeys). The root key cannot be deleted (InvalidArgument).
    Status deleteKey(std::u16string_view path, bool recursive = true) const;

    // The names of the key's subkeys, in case-insensitive order.
    Status subkeys(std::u16string_view path, std::vector<std::u16string>& names) const;
    // The key's values in the order they were first set.
    Status values(std::u16string_view path, std::vector<NamedValue>& out) const;

    // Sets a value; the key must exist unless createKey is true (then its
    // missing keys are made in the same change).
    Status setValue(std::u16string_view path, std::u16string_view name, const Value& value,
                    bool createKey = false) const;
    Status getValue(std::u16string_view path, std::u16string_view name, Value& out) const;
    Status deleteValue(std::u16string_view path, std::u16string_view name) const;

    // Writes the key and everything below it to `file` (a Linux path),
    // replaced atomically, mode 0600.
    Status exportKey(std::u16string_view path, const std::string& file) const;
    // Replaces the key's values and subkeys by the content of an export
    // file, in one change; a missing key is created. The file is validated
    // completely before the hive is touched.
    Status importKey(std::u16string_view path, const std::string& file) const;

    // Replacements of keys by export files that wait for a program to put
    // them in force (the service does at its next start): kept in the
    // file "hive.krreg.pending" beside the hive, changed under the hive's
    // lock. A key (path as above) is listed once: adding it again replaces
    // its entry. Names and files may not hold line ends.
    struct Pending {
        std::u16string key;
        std::string newFile;  // the export file that replaces the key
        std::string oldFile;  // where the live key is exported first
        bool operator==(const Pending&) const = default;
    };
    Status pendingAdd(const Pending& entry) const;
    // In the order added; empty when there is no list.
    Status pendingList(std::vector<Pending>& out) const;
    // Removes the key's entry (no entry is no error).
    Status pendingRemove(std::u16string_view key) const;

private:
    bool fixed_;
    Root root_;
    std::string dir_;
};

// Limits.
inline constexpr std::size_t kMaxKeyName = 255;
inline constexpr std::size_t kMaxValueName = 16383;
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::size_t kMaxValueBytes = 1u << 20;
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

}  // namespace kr::reg
