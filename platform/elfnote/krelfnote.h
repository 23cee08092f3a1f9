// The version record our programs and libraries carry from the build: an
// ELF note of owner "Korrind", type 1 (cmake/KrVersion.cmake), holding the
// four version numbers, the flags (bit 0: a debug build) and the texts
// "LegalCopyright", "FileDescription" and "Comments".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::elf {

// The description bytes of the note, or nothing when the file is not a
// readable 64-bit little-endian ELF file or carries none.
std::optional<std::vector<uint8_t>> readVersionNote(const std::string& path);

struct VersionRecord {
    uint32_t major = 0, minor = 0, build = 0, revision = 0, flags = 0;
};
// The numbers of the record; false when the file carries none.
bool versionRecordRead(const std::string& path, VersionRecord& out);

}  // namespace kr::elf
