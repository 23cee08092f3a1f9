// INI files with the designed profile semantics, on a Linux file path.
//
// Files are UTF-8 (a leading byte-order mark is accepted and kept); bytes
// that are not UTF-8 pass through kr::fromOs/kr::toOs unchanged. Sections
// and keys compare without case (kr::u16iequal); names and values are
// trimmed of blanks and tabs, and one pair of matching surrounding quotes
// (" or ') is removed from a value read. Lines starting with ';' or '#'
// are comments. When a section or key occurs twice, the first one counts.
//
// Lines that do not parse (no '=', a header without ']', a NUL byte, a
// line above 64 KiB) are ignored on read and kept on write; the keys that
// follow a broken section header belong to no section. A file above
// 16 MiB is not read (reads give the defaults, writes fail with EFBIG).
//
// Nothing is cached: every call reads the file as it is. Writers replace
// the file atomically (temporary file in the same folder, fsync, rename)
// under an exclusive flock on "<path>.lock"; readers take a shared flock
// on it. A new file gets mode 0600, a replaced one keeps its mode.
#pragma once

#include <cstdint>
#include <string>

namespace kr::profile {

// GetPrivateProfileString: copies the value of `key` in `section`, or the
// default (null = empty; trailing blanks removed) when the file, section
// or key is missing. A null key lists the section's keys, a null section
// lists the sections: each name ends with 0 and the list with a further 0.
// Returns the units copied without the final terminator; a value that
// does not fit is cut to size - 1 units, a list to size - 2 units (the
// buffer then ends with two zeros). A null buffer or size 0 gives 0.
uint32_t getString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                   char16_t* buffer, uint32_t size, const std::string& path);

// GetPrivateProfileInt: leading blanks, an optional sign and decimal
// digits (out of range: clamped to 32 bits). A missing key or an empty
// value gives the default; a value that is not a number gives 0.
int32_t getInt(const char16_t* section, const char16_t* key, int32_t defaultValue,
               const std::string& path);

// WritePrivateProfileString: sets `key` in `section`, creating the file
// (not its folder) and the section as needed. A null value deletes the key,
// a null key deletes the whole section (all of its lines). All three null
// is a no-op. Names and values that could not be read back as written
// (line breaks; '=' or a leading '[', ';', '#' in a key; ']' in a section)
// are refused with EINVAL. Returns false with errno set on failure.
bool writeString(const char16_t* section, const char16_t* key, const char16_t* value,
                 const std::string& path);

}  // namespace kr::profile
