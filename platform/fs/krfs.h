// The file layer: the system's canonical paths and Linux paths, and
// confined opens for paths that arrive from outside.
//
// Inside the system a path has its canonical form: a volume letter, a
// colon and backslashes ("C:\home\ann\a.txt"). A volume table maps each
// letter to a Linux folder; by default "C:" is "/". Every file-system call
// of the system turns its path into a Linux path with toOs, and every name
// read from the file system comes back through fromOs.
//
// Mapping rules:
//   - toOs accepts the canonical form and the Linux form; both "\" and "/"
//     separate components and repeated separators count as one. "X:" is a
//     volume only at the start and followed by a separator or the end
//     ("C:foo" is a relative name). A path that begins with a separator
//     but names no volume is a Linux absolute path ("\srv\x" is "/srv/x");
//     a relative path stays relative. "." and ".." are kept as they are
//     (resolving them lexically would be wrong across symbolic links).
//   - Each component goes through kr::toOs, so U+F000 + b gives the byte b.
//   - A Linux name that the canonical form cannot carry (a backslash, a
//     colon, bytes that are not UTF-8) comes back from fromOs with those
//     bytes as U+F000 + byte, so fromOs and toOs are inverse to each other.
//   - fromOs picks the volume whose folder is the longest prefix (whole
//     components; ties go to the lower letter). An absolute Linux path that
//     lies under no volume keeps its Linux form with backslashes
//     ("/srv/x" -> "\srv\x"), which toOs takes back to the same path.
//   - toOs gives an empty string (on which every system call fails with
//     ENOENT) for an unknown volume and for a component that would carry a
//     "/" or a zero byte (U+F02F, U+F000): no canonical path can name such
//     a thing, so it can only be an attempt to slip a separator past us.
//   - Names compare case-sensitively, as Linux file names do; volume
//     letters do not ("c:" is "C:").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kr::fs {

struct Volume {
    char16_t letter;     // 'A'..'Z' (a lower-case letter is taken as upper)
    std::string folder;  // absolute Linux folder
};

// The current volume table, sorted by letter.
std::vector<Volume> volumesGet();

// Replaces the whole table. Refused (false, table unchanged) when a letter
// is not A..Z, appears twice, or a folder is not absolute. Folders are
// normalised ("/srv//d/" -> "/srv/d").
bool volumesSet(const std::vector<Volume>& table);

// Adds or replaces one volume; false when the letter or folder is invalid.
bool volumeSet(char16_t letter, std::string_view folder);

// Back to the default table: "C:" is "/".
void volumesReset();

// Canonical or Linux form -> Linux path (see the rules above).
std::string toOs(std::u16string_view path);

// Linux path -> canonical form.
std::u16string fromOs(std::string_view linuxPath);

// One Linux file name (no separators) -> its canonical component.
std::u16string nameFromOs(std::string_view name);

// A path a person typed (canonical or Linux form) -> canonical form:
// separators become single backslashes, the volume letter upper case, a
// trailing separator is dropped (except after "X:"), names that need it get
// their private-use escapes. A path on a volume that the table does not
// know is only tidied; a relative path stays relative.
std::u16string canonical(std::u16string_view personPath);

// True when the path begins with a volume ("X:" then a separator or end).
bool hasVolume(std::u16string_view path);

// File-system types (as /proc/self/mounts names them) with no volume of
// this machine behind them: pseudo, removable-media and network file
// systems. Such a mount is not a fixed drive.
bool fsTypeNotFixed(std::string_view type);
// Local file systems that keep owners, modes, ACLs and extended
// attributes: the counterpart of NTFS.
bool fsTypeSecure(std::string_view type);

// --- Confinement -------------------------------------------------------
//
// A path that arrives from a peer, a tape, a journal or a command is
// opened beneath the root it belongs to: it may not climb out with "..",
// be absolute, or follow a symbolic link (or a /proc magic link) that leads
// out. With the kernel's openat2 (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
// links that stay inside the root are followed. Kernels without openat2
// get a component-by-component walk that refuses every symbolic link.

struct OpenResult {
    int fd = -1;     // the opened descriptor (close-on-exec), or -1
    int error = 0;   // errno when fd is -1: EXDEV for an escape, ELOOP for
                     // a refused link, otherwise what the open gave
    explicit operator bool() const { return fd >= 0; }
};

// Opens `relative` (a Linux relative path) beneath the folder `rootFd`
// with open(2) flags and, for O_CREAT, a mode.
OpenResult openBeneath(int rootFd, std::string_view relative, int flags, mode_t mode = 0);

// Opens `path` beneath the folder `root`; both in canonical or Linux form.
// `path` is relative to the root, or absolute and textually under it.
OpenResult openBeneath(std::u16string_view root, std::u16string_view path, int flags,
                       mode_t mode = 0);

// Whether the kernel offers openat2 (probed once).
bool openat2Available();

// Lets tests run the fallback walk on a kernel that has openat2.
void confinementFallbackForce(bool force);

}  // namespace kr::fs
