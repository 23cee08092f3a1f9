// The version record of our ELF files (see krelfnote.h).
#include "platform/elfnote/krelfnote.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace {

// Finds one particular note in a 64-bit little-endian ELF file and decodes its description into a
// version record. readVersionNote walks the section headers, loads each note section and lets
// findNote search it; versionRecordRead then splits the bytes found into five numbers.
constexpr char kOwner[] = "Korrind";
constexpr uint32_t kNoteType = 1;
// Bounds the memory that a size taken from the file can claim; larger sections are passed over.
constexpr uint64_t kNoteMax = 1 << 20;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

bool readAt(std::ifstream& in, uint64_t offset, void* out, std::size_t size) {
    // An earlier short read leaves the stream in a failed state, in which seeking and reading
    // would fail too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return in.gcount() == static_cast<std::streamsize>(size);
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The description of our note among the notes of one section.
std::optional<std::vector<uint8_t>> findNote(const std::vector<uint8_t>& notes) {
    uint64_t at = 0;
    while (at + 12 <= notes.size()) {
        // Held in 64 bits so that adding and aligning 32-bit sizes cannot wrap.
        uint64_t nameSize = le32(&notes[at]);
        uint64_t descSize = le32(&notes[at + 4]);
        uint32_t type = le32(&notes[at + 8]);
        uint64_t name = at + 12;
        uint64_t desc = name + align4(nameSize);
        // A note reaching past the section ends the search, since the place of the next one cannot
        // be relied on.
        if (desc > notes.size() || descSize > notes.size() - desc) break;
        // The size counts the terminating zero, as a note's name size does.
        if (type == kNoteType && nameSize == sizeof kOwner && std::memcmp(&notes[name], kOwner, sizeof kOwner) == 0)
            return std::vector<uint8_t>(notes.begin() + static_cast<std::ptrdiff_t>(desc),
                                        notes.begin() + static_cast<std::ptrdiff_t>(desc + descSize));
        at = desc + align4(descSize);
    }
    return std::nullopt;
}

}  // namespace

namespace kr::elf {

std::optional<std::vector<uint8_t>> readVersionNote(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t header[64];
    if (!in || !readAt(in, 0, header, sizeof header)) return std::nullopt;
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0 || header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    uint64_t sectionTable = le64(header + 0x28);
    uint16_t entrySize = le16(header + 0x3A);
    uint16_t count = le16(header + 0x3C);
    // Smaller entries could not hold the 64 bytes read below; larger ones are stepped over by
    // their own size.
    if (entrySize < 64) return std::nullopt;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t section[64];
        if (!readAt(in, sectionTable + uint64_t{i} * entrySize, section, sizeof section)) return std::nullopt;
        if (le32(section + 4) != SHT_NOTE) continue;
        uint64_t offset = le64(section + 0x18);
        uint64_t size = le64(section + 0x20);
        if (size > kNoteMax) continue;
        std::vector<uint8_t> notes(size);
        // An unreadable section is skipped, while an unreadable header ends the whole search.
        if (!readAt(in, offset, notes.data(), notes.size())) continue;
        if (auto desc = findNote(notes)) return desc;
    }
    return std::nullopt;
}

bool versionRecordRead(const std::string& path, VersionRecord& out) {
    auto desc = readVersionNote(path);
    // Five 4-byte numbers are needed. Longer descriptions are accepted and the rest ignored; on
    // failure the output is untouched.
    if (!desc || desc->size() < 20) return false;
    const uint8_t* p = desc->data();
    out.major = le32(p);
    out.minor = le32(p + 4);
    out.build = le32(p + 8);
    out.revision = le32(p + 12);
    out.flags = le32(p + 16);
    return true;
}

}  // namespace kr::elf
