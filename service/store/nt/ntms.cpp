// The NT store's path mapping, staging names and stream listing.
#include "service/store/nt/ntms.h"

#include <atomic>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "service/store/nt/ntdsfile.h"
#include "platform/fs/krnt.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/im/imver.h"
#include "service/store/nt/ntss.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"

namespace {

// Rewrites source paths to replica paths, builds names for staged objects, clears old staging
// folders and reads an object's streams and security parts. ntmsMappingObjectCreate reduces a
// mapping table to one registry root or to alternating source and destination paths.
// ntmsPathMapText checks a path against that object and rewrites it; the buffer variants and
// ntmsReplicaPathGet go through it, and a path that is not covered ends in a throw. The counter
// here is shared by all callers, and its atomic increment keeps concurrent staging names apart
// until it wraps or is reset.
std::atomic<uint32_t> stagingCounter{0};

// Starts with a backslash but does not end in one, so erasing it from
// "WINNT\$KRRegistryBackup$\SYSTEM" leaves one separator: "WINNT\SYSTEM".
constexpr std::u16string_view registryMarker = u"\\$KRRegistryBackup$";

// The characters before the drive letter of a system-rooted path ("\\S\").
std::u16string systemPrefixOf(std::u16string_view path) {
    const auto colon = path.find(u':');
    if (colon == std::u16string_view::npos || colon < 1) return {};
    // The drive letter sits just before the colon: "\\S\C:\X" has its colon at 5, so the first 4
    // characters are kept. "C:\X" gives an empty prefix.
    return std::u16string(path.substr(0, colon - 1));
}

// The closing backslash is what keeps "C:\PROT\" from matching "C:\PROTX" when prefixes are
// compared.
std::u16string withBackslash(std::u16string text) {
    if (text.empty() || text.back() != u'\\') text += u'\\';
    return text;
}

// Returns a string of its own, so nothing points into the duplicate once it is freed.
std::u16string volumePart(const KRsfStorePathStruct* path) {
    auto* copy = sfspStorePathDup(path);
    std::u16string text = sfspVolumePathGet(copy);
    sfspStorePathFree(copy);
    return text;
}

// The volume part T of a source path: the whole path when it is
// volume-rooted, else from the character before its first colon.
bool volumeOf(std::u16string_view source, std::u16string_view* t) {
    if (source.size() >= 2 && source[1] == u':') {
        *t = source;
        return true;
    }
    // For "\\S\C:\X" the colon is at 5 and the volume part starts at 4: "C:\X". A colon at 0 has
    // no letter before it and fails.
    const auto colon = source.find(u':');
    if (colon == std::u16string_view::npos || colon < 1) return false;
    *t = source.substr(colon - 1);
    return true;
}

// Volume letters compare without case, names exactly (Linux names).
bool prefixMatches(std::u16string_view t, std::u16string_view prefix) {
    // Rejecting an empty prefix also makes the two [0] reads below valid, and lets an unfilled
    // slot match nothing.
    if (t.size() < prefix.size() || prefix.empty()) return false;
    if (kr::u16upper(t[0]) != kr::u16upper(prefix[0])) return false;
    return t.substr(1, prefix.size() - 1) == prefix.substr(1);
}

bool hasDotComponent(std::u16string_view path) {
    size_t start = 0;
    // The bound includes path.size(), so the empty component after a trailing backslash is visited
    // too; the next start is then past the end and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        const auto c = path.substr(start, end - start);
        if (c == u"." || c == u"..") return true;
        start = end + 1;
    }
    return false;
}

// The path is attached before the throw so that the error reports which source was refused.
[[noreturn]] void refuse(std::u16string_view source) {
    gseaAttachText(KRgseaPathName, source);
    THROW(ntmsErrorPathCreate);
}

void put(char16_t* buffer, uint32_t size, std::u16string_view text) {
    // The size is in bytes and the terminator counts: 23 characters need 48 bytes, and 46 throw
    // before anything is written.
    if (text.size() + 1 > size / 2) THROW(ntmsErrorBufferTooSmall);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
}

}  // namespace

void* ntmsMappingObjectCreate(KRpsStorepathMappingTableStruct* table) {
    auto* m = new ntmsMappingObject;
    // A registry mapping takes precedence: the store path pairs are then not read and PathCount
    // stays 0.
    if (table->RegistryMapping) {
        const std::u16string name(table->RegistryMapping->Name,
                                  table->RegistryMapping->NameLength ? table->RegistryMapping->NameLength - 1 : 0);
        // NameLength is taken to include the terminator, hence the minus one above, with 0 guarded
        // against wrapping.
        m->SystemPrefix = systemPrefixOf(name);
        m->Root = withBackslash(volumePart(table->RegistryMapping));
        m->RootLength = static_cast<uint32_t>(m->Root.size());
        m->HasRoot = TRUE;
    } else {
        const uint32_t n = std::min(table->NumStorePaths, ntmsMappingSlots);
        // Slot 1 is the first pair's destination; its server prefix is used for every pair.
        if (n >= 2 && table->StorePaths[1]) {
            const auto* p = table->StorePaths[1];
            m->SystemPrefix = systemPrefixOf(std::u16string_view(p->Name, p->NameLength ? p->NameLength - 1 : 0));
        }
        m->PathCount = n;
        for (uint32_t i = 0; i < n; ++i) {
            // A null entry leaves its slot empty instead of closing the gap, because even slots
            // are sources and odd slots are their destinations.
            if (!table->StorePaths[i]) continue;
            m->Paths[i].Path = withBackslash(volumePart(table->StorePaths[i]));
            m->Paths[i].Length = static_cast<uint32_t>(m->Paths[i].Path.size());
        }
    }
    m->SystemPrefixLength = static_cast<uint32_t>(m->SystemPrefix.size());
    return m;
}

void ntmsMappingObjectDestroy(void* mappingObject) { delete static_cast<ntmsMappingObject*>(mappingObject); }

BOOLEAN ntmsPathMapText(std::u16string_view source, const ntmsMappingObject* m, std::u16string* mapped,
                        std::u16string* root) {
    if (root) root->clear();
    if (!m) {
        *mapped = std::u16string(source);
        return FALSE;
    }
    std::u16string_view t;
    // Dot components are refused before any prefix is compared, since "C:\DATA\..\X" would match
    // "C:\DATA\" and still lead out of it.
    if (!volumeOf(source, &t) || hasDotComponent(t)) refuse(source);
    // A volume-rooted source stays volume-rooted; only a source that names a server gets the
    // destination's server prefix.
    const std::u16string prefix = source.size() >= 2 && source[1] == u':' ? std::u16string() : m->SystemPrefix;
    if (m->HasRoot) {
        if (t.size() < 3) refuse(source);
        // The first three characters, such as "C:\", are dropped without comparing the letter, so
        // sources from every volume land beneath the same root.
        std::u16string rest(t.substr(3));
        std::u16string result = prefix + m->Root;
        const auto marker = rest.find(registryMarker);
        if (marker != std::u16string::npos) {
            rest.erase(marker, registryMarker.size());
            result += rest;
            // With root "D:\HIVES\", "WINNT\SYSTEM.SAV" joins to 25 characters and is cut to 19:
            // "D:\HIVES\WINNT\SYST". The size check keeps the subtraction from wrapping.
            result.resize(result.size() >= 6 ? result.size() - 6 : 0);
        } else {
            result += rest;
        }
        *mapped = std::move(result);
        if (root) *root = prefix + m->Root;
        return TRUE;
    }
    // Pairs are tried in table order and the first match wins, even if a later source is longer. A
    // last path without a partner is ignored.
    for (uint32_t i = 0; i + 1 < m->PathCount; i += 2) {
        const std::u16string& from = m->Paths[i].Path;
        const std::u16string& to = m->Paths[i + 1].Path;
        if (prefixMatches(t, from)) {
            *mapped = prefix + to + std::u16string(t.substr(m->Paths[i].Length));
        } else if (t.size() + 1 == from.size() && prefixMatches(std::u16string(t) + u'\\', from)) {
            // The mapped folder itself: the replica's root folder.
            *mapped = prefix + (to.size() > 3 ? to.substr(0, to.size() - 1) : to);
        } else {
            continue;
        }
        // The root keeps its trailing backslash, even when the mapped path is the root folder
        // without one.
        if (root) *root = prefix + to;
        return TRUE;
    }
    refuse(source);
}

// The result is built in full before the buffer is touched, so a refused or oversized path leaves
// the buffer unchanged.
BOOLEAN ntmsPathMap(char16_t* buffer, uint32_t size, const char16_t* source, const ntmsMappingObject* m) {
    std::u16string mapped;
    const BOOLEAN result = ntmsPathMapText(source, m, &mapped, nullptr);
    put(buffer, size, mapped);
    return result;
}

BOOLEAN ntmsPathMapIf(char16_t* buffer, uint32_t size, const char16_t* source, BOOLEAN map,
                      const ntmsMappingObject* m) {
    if (m && map) return ntmsPathMap(buffer, size, source, m);
    put(buffer, size, source);
    return FALSE;
}

// The name goes on the volume where the replica will live, so that moving the object into place
// need not cross volumes. Only the destination's letter is used, not its folders.
uint32_t ntmsStagingNameMake(char16_t* buffer, uint32_t size, const char16_t* source, const ntmsMappingObject* m) {
    const std::u16string_view src(source);
    std::u16string head;
    bool matched = false;
    std::u16string_view t;
    if (m && volumeOf(src, &t)) {
        const std::u16string prefix = src.size() >= 2 && src[1] == u':' ? std::u16string() : m->SystemPrefix;
        if (m->HasRoot && !m->Root.empty()) {
            head = prefix + m->Root.substr(0, 1) + u":";
            matched = true;
        }
        for (uint32_t i = 0; !matched && i + 1 < m->PathCount; i += 2)
            if (prefixMatches(t, m->Paths[i].Path) && !m->Paths[i + 1].Path.empty()) {
                head = prefix + m->Paths[i + 1].Path.substr(0, 1) + u":";
                matched = true;
            }
    }
    // Without a match the source's own volume is used, including any server prefix: "\\S\C:\X"
    // gives "\\S\C:". Nothing is refused here.
    if (!matched) {
        const auto colon = src.find(u':');
        head = std::u16string(src.substr(0, colon == std::u16string_view::npos ? 0 : colon + 1));
    }
    // The number is taken before the size check, so a name that does not fit still uses one up.
    const uint32_t n = stagingCounter.fetch_add(1);
    const std::u16string name =
        head + u"\\" + std::u16string(ntmsStagingFolder) + u"\\" + kr::format(u"%08.08x", n);
    put(buffer, size, name);
    return static_cast<uint32_t>(name.size());
}

void ntmsStagingCounterReset() { stagingCounter = 0; }

void ntmsStagingAreasRemove() {
    uint8_t table[wsVolumeCount];
    TRY {
        wsFixedVolumesGet(table);
        for (uint32_t i = 0; i < wsVolumeCount; ++i) {
            // The table index is the drive letter counted from A, so entry 3 is "D:".
            if (table[i] != wsVolumeSecure) continue;
            const std::u16string folder =
                std::u16string(1, static_cast<char16_t>(u'A' + i)) + u":\\" + std::u16string(ntmsStagingFolder);
            if (ssscNtGetFileAttributes(folder.c_str()) == 0xFFFFFFFF) continue;
            _ntssBranchDelete(folder.c_str());
        }
    }
    // The handler encloses the whole loop: an exception on one volume also ends the work on the
    // volumes after it.
    CATCH {}
    END
}

int32_t _ntFileStreamListGet(const char16_t* path, BOOLEAN isContainer, std::vector<_ntStreamListEntry>* list) {
    using namespace kr::nt;
    // Cleared before the open, so a failing call leaves an empty list and not the entries of an
    // earlier one.
    list->clear();
    File* f = nullptr;
    IoStatus io;
    NTSTATUS s = createFile(&f, 0x80000000, path, nullptr, 0, 7, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, &io);
    if (!NT_SUCCESS(s)) return s;
    std::vector<uint8_t> buffer(8192);
    s = queryInformation(f, buffer.data(), static_cast<uint32_t>(buffer.size()), FileStreamInformation, &io);
    if (s == STATUS_BUFFER_OVERFLOW) {
        // More streams than one buffer holds: ask for all of them.
        buffer.resize(1u << 20);
        s = queryInformation(f, buffer.data(), static_cast<uint32_t>(buffer.size()), FileStreamInformation, &io);
    }
    // STATUS_INVALID_PARAMETER is let through as "no stream information" and handled below. A
    // second overflow, even with the 1 MiB buffer, is returned as a failure.
    if (!NT_SUCCESS(s) && s != STATUS_INVALID_PARAMETER) {
        close(f);
        return s;
    }
    // The default stream is entered first with length 0, so it leads the list wherever its record
    // comes, or if there is none.
    std::vector<_ntStreamListEntry> out{{0, u":"}};
    if (s == STATUS_INVALID_PARAMETER || io.Information < kStreamRecordHead) {
        if (!isContainer) {
            uint8_t standard[kStandardInformationSize] = {};
            // End of file is the 8-byte value at offset 8, after the allocation size. If this
            // query fails the length stays 0 and the call still succeeds.
            if (NT_SUCCESS(queryInformation(f, standard, sizeof standard, FileStandardInformation, &io)))
                out[0].Length = static_cast<int64_t>(kr::le::get64(standard + 8));
        }
    } else {
        const uint64_t total = std::min<uint64_t>(io.Information, buffer.size());
        for (uint64_t at = 0; at + kStreamRecordHead <= total;) {
            const uint8_t* r = buffer.data() + at;
            const uint32_t next = kr::le::get32(r), nameBytes = kr::le::get32(r + 4);
            const int64_t size = static_cast<int64_t>(kr::le::get64(r + 8));
            // A name reaching past the returned bytes ends the walk; the entries read so far are
            // kept.
            if (at + kStreamRecordHead + nameBytes > total) break;
            std::u16string name(nameBytes / 2, 0);
            for (uint32_t i = 0; i < nameBytes / 2; ++i) name[i] = kr::le::get16(r + kStreamRecordHead + 2 * i);
            // The default stream is reported as "::$DATA", so its second character is a colon.
            if (name.size() >= 2 && name[1] == u':') {
                out[0].Length = size;
            } else {
                // Cuts off the type: ":user.one:$DATA" becomes ":user.one". Without a second colon
                // the whole name is kept.
                const auto second = name.find(u':', 1);
                out.push_back({size, name.substr(0, second)});
            }
            if (!next) break;
            // The offset is relative to the current record, and 0 marks the last one, so the
            // position always advances.
            at += next;
        }
    }
    close(f);
    *list = std::move(out);
    return 0;
}

uint32_t ntSecurityInformationGet(const void* descriptor, uint32_t length) {
    if (!descriptor || length < kr::nt::kSecurityBlobHead) return 0;
    const uint32_t parts = kr::le::get32(static_cast<const uint8_t*>(descriptor) + 4);
    // Parts outside the mask are dropped: 0xF comes back as 7.
    return parts & (kr::nt::OWNER_SECURITY_INFORMATION | kr::nt::GROUP_SECURITY_INFORMATION |
                    kr::nt::DACL_SECURITY_INFORMATION);
}

const ntmsMappingObject* ntmsTaskMappingGet(__tmpmPolicySpecStruct* spec) {
    return static_cast<const ntmsMappingObject*>(spec->ComponentMemory.Replication.MappingObject);
}

std::u16string ntmsReplicaPathGet(__tmpmPolicySpecStruct* spec, std::u16string_view source, std::u16string* root) {
    std::u16string mapped;
    const ntmsMappingObject* m = ntmsTaskMappingGet(spec);
    // With a mapping object the call either maps the path or throws, so the result needs no check.
    if (m) {
        ntmsPathMapText(source, m, &mapped, root);
        return mapped;
    }
    std::u16string_view t;
    if (!volumeOf(source, &t) || hasDotComponent(t)) refuse(source);
    const std::u16string path(t);
    // The rules are asked about the volume part alone, without the server prefix, while the source
    // is returned whole.
    if (spec->QualHandle && !oqPathQualify(spec->QualHandle, nullptr, path.c_str(), nullptr, nullptr)) refuse(source);
    if (root) *root = std::u16string(t.substr(0, 3));
    return std::u16string(source);
}
