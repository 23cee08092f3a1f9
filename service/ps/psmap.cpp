// Drive mappings of a platform pair: their checks against this server's
// volumes and against every other pair, their storage as the pair's type 10
// package, the conflict report, and the store path mapping table that a
// job gets from them.
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/krle.h"
#include "base/pi/pif.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/im/imver.h"
#include "service/js/jspm.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// Checks, stores and reports the drive mappings of platform pairs, and turns them into store paths
// for jobs. A mapping buffer starts with a 32-bit stamp, followed by one little-endian offset for
// each entry and the zero-terminated UTF-16 destinations; offsets count from the start of the
// buffer, and 0 means no destination. The format check has to come first, because the other
// functions index and decode the buffer on the strength of it. Setting mappings then checks
// overlaps inside the buffer and, under the pairs' lock, conflicts with other pairs before it
// stores them. Readers take the stored copy through the same format check, except
// psPPDriveMappingsGet, which copies the bytes as they are.
uint32_t offsetOf(const uint8_t* buffer, uint32_t i) { return kr::le::get32(buffer + 4 + 4 * i); }

// The destination at `offset`, checked to be non-empty and to end inside
// the buffer; false when it does not.
bool stringAt(const uint8_t* buffer, uint32_t length, uint32_t offset, std::u16string& out) {
    out.clear();
    if (offset >= length) return false;
    // Both bytes of a character must lie inside the buffer. With length 120 and offset 116 two
    // characters fit; if neither is zero, the string has no end and is refused.
    for (uint32_t at = offset; at + 2 <= length; at += 2) {
        const char16_t c = char16_t(kr::le::get16(buffer + at));
        // A terminator at the very start means an empty destination, which is refused too: an
        // unused entry is written as offset 0.
        if (!c) return !out.empty();
        out += c;
    }
    return false;
}

bool separator(char16_t c) { return c == u'\\' || c == u'/'; }

[[noreturn]] void refuse(uint32_t code, std::u16string_view path) {
    // Attached before the throw, so that the error carries the path it is about.
    gseaAttachText(KRgseaPathName, path);
    THROW(code);
    __builtin_unreachable();
}

// A component that is empty (but for a trailing separator), "." or ".."
// would let two destinations that differ as text name one folder.
bool aliasing(std::u16string_view path) {
    // Starts behind the root, as in "C:\". "C:\a\" passes, because the loop ends with the
    // separator. "C:\a\\b" fails on the empty part between its two separators.
    size_t start = 3;
    while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && !separator(path[end])) ++end;
        const std::u16string_view part = path.substr(start, end - start);
        if (part == u"." || part == u"..") return true;
        if (part.empty() && end < path.size()) return true;
        start = end + 1;
    }
    return false;
}

// One destination against this server's volumes.
void destinationCheck(std::u16string_view path, const uint8_t volumes[wsVolumeCount]) {
    const char16_t letter = kr::u16upper(path[0]);
    // The letter is the index, so the caller must have made sure that it is an ASCII letter: 'c'
    // becomes 'C' and reads volumes[2].
    if (volumes[letter - u'A'] != wsVolumeSecure) {
        // The trouble lies with the volume, not the folder, so the error names just "C:".
        gseaAttachText(KRgseaPathName, std::u16string(1, letter) + u":");
        THROW(psErrorMappingVolume);
    }
    if (path.back() == u'.') refuse(psErrorMappingFullStop, path);
    if (aliasing(path)) refuse(psErrorMappingsFormat, path);
}

// The 28 destinations of a buffer that passed the format check.
std::vector<std::u16string> entries(const uint8_t* buffer, uint32_t length) {
    // Entry i of the result is entry i of the buffer, and an unused one stays an empty string.
    // Callers rely on these positions and skip the empty ones.
    std::vector<std::u16string> out(psMappingEntries);
    for (uint32_t i = 0; i < psMappingEntries; ++i)
        if (const uint32_t offset = offsetOf(buffer, i)) stringAt(buffer, length, offset, out[i]);
    return out;
}

// Whether one folder contains the other: the volume letter compares
// without case, the rest exactly (names that identify files are
// case-sensitive), with '/' taken as '\'.
bool overlap(std::u16string a, std::u16string b) {
    // The strings were passed by value, so this rewriting does not touch the caller's paths.
    for (auto* s : {&a, &b})
        for (char16_t& c : *s)
            if (c == u'/') c = u'\\';
    // The common length is compared first; a difference inside it means that neither folder can
    // contain the other.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const bool same = i == 0 ? kr::u16upper(a[i]) == kr::u16upper(b[i]) : a[i] == b[i];
        if (!same) return false;
    }
    // Without their last separator, "C:\a\" and "C:\a" come out equal, and the root "C:\" becomes
    // "C:".
    for (auto* s : {&a, &b})
        if (!s->empty() && s->back() == u'\\') s->pop_back();
    if (a.size() == b.size()) return true;
    const std::u16string& longer = a.size() > b.size() ? a : b;
    const size_t shorter = std::min(a.size(), b.size());
    // The longer path must go on with a separator where the shorter one ends. "C:\a" contains
    // "C:\a\b" but not "C:\ab", and "C:" contains everything on its volume.
    return longer[shorter] == u'\\';
}

// The stored mappings of the current pair record, checked as a proposed
// buffer is; a damaged package is reported and counts as absent.
bool storedMappings(__dsdmDatasetHandle h, std::vector<uint8_t>& out) {
    // Emptied first, because otherPairsWalk uses one vector for all pairs: a pair without mappings
    // must not show those of the one before.
    out.clear();
    const uint8_t* p = packageFind(h, dsdmPackagePPMappings, psrec::kMappingsAt);
    if (!p) return false;
    // The package holds its own header, with the user's name, in front of the mapping buffer; only
    // the buffer's length is wanted.
    const uint32_t length = dsdmPackageDataSizeGet(const_cast<uint8_t*>(p)) - psrec::kMappingsAt;
    // Set once the check has returned. That check also looks at the volumes, so one stored
    // destination on a volume that no longer qualifies makes the whole package count as absent.
    bool good = false;
    TRY {
        mappingsFormatCheck(p + psrec::kMappingsAt, length);
        good = true;
    } CATCH {
        print(u"Policy Services: the drive mappings of PP record %d are damaged and are ignored\n",
              dsdmRecordNumberGet(h));
    } END
    if (good) out.assign(p + psrec::kMappingsAt, p + psrec::kMappingsAt + length);
    return good;
}

// The name of the current pair as readers see it.
std::u16string pairName(__dsdmDatasetHandle h, uint32_t* idPP = nullptr) {
    KRpsPlatformPairStruct pp;
    ppRead(h, pp);
    if (idPP) *idPP = pp.idPP;
    // The local system's pair goes by the current host name, whatever its record says.
    return pp.idPP == psLocalSystemPP ? hostName() : std::u16string(fieldText(pp.PSName));
}

// Calls `f`(name, entries) for every pair other than `idPP` that has
// mappings, in record order, on a handle of its own (under MutexPP).
template <class F>
void otherPairsWalk(uint32_t idPP, F&& f) {
    // A handle of its own lets the walk move freely without disturbing the position of the shared
    // one.
    Duplicate dup(g().hdsPP);
    __dsdmDatasetHandle h = dup.get();
    std::vector<uint8_t> stored;
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
        uint32_t id = 0;
        const std::u16string name = pairName(h, &id);
        // A pair is not compared with its own old mappings, or it could not change them to
        // overlapping ones.
        if (id == idPP || !storedMappings(h, stored)) continue;
        f(name, entries(stored.data(), uint32_t(stored.size())));
    }
}

[[noreturn]] void noMappings(std::u16string_view name) {
    gseaAttachText(KRgseaServerName, name);
    THROW(psErrorNoMappings);
    __builtin_unreachable();
}

// The folder of a destination exists afterwards, or the error says why
// not.
void folderEnsure(const std::u16string& path) {
    if (path.back() == u'.') refuse(psErrorMappingFullStop, path);
    // Trailing separators go, but "C:\" keeps its own, since "C:" alone does not name the root.
    std::u16string bare = path;
    while (bare.size() > 3 && separator(bare.back())) bare.pop_back();
    // The added "." makes the system resolve the path as a directory: "C:\a\" is tested as
    // "C:\a\." and "C:\" as "C:\.". A plain file then fails with ENOTDIR.
    const std::u16string tested = bare + (separator(bare.back()) ? u"." : u"\\.");
    // The folder's own check: exists (TRUE), a file (FALSE or ENOTDIR),
    // missing (ENOENT); anything else is the error.
    uint32_t errnoValue = 0;
    // Stays false when the check throws. Together with errnoValue it separates the three outcomes:
    // ENOENT creates the folder, a file is refused, and an existing folder needs nothing.
    bool folder = false;
    TRY {
        folder = pifDirectoryCheck(tested.c_str());
    } CATCH {
        const auto* error = static_cast<const uint32_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError));
        errnoValue = error ? *error : 0;
        if (CATCH_CODE != pifErrorAccess || (errnoValue != ENOENT && errnoValue != ENOTDIR)) THROW_LAST;
    } END
    if (errnoValue == ENOENT)
        pifMkDir(bare.c_str());
    else if (!folder)
        refuse(psErrorMappingNotFolder, tested);
}

// A store path "\\system\path" with a backslash at the end.
KRsfStorePath systemRooted(const std::u16string& system, std::u16string path) {
    for (char16_t& c : path)
        if (c == u'/') c = u'\\';
    // "M:/c" becomes "M:\c\", so the path names a folder whichever way the destination was
    // written.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    // The caller owns the result; psPPStorepathMappingTableFree releases it with the table.
    return sfspStorePathCreate(NTSystemRooted, path.c_str(), system.c_str(), nullptr);
}

}  // namespace

namespace ps {

void mappingsFormatCheck(const uint8_t* buffer, uint32_t length) {
    uint8_t volumes[wsVolumeCount];
    wsFixedVolumesGet(volumes);
    // Comes before the first offset is read: the whole offset table must be present.
    if (!buffer || length < psMappingsHeadBytes) THROW(psErrorMappingsFormat);
    std::u16string path;
    for (uint32_t i = 0; i < psMappingEntries; ++i) {
        const uint32_t offset = offsetOf(buffer, i);
        if (!offset) continue;
        // The order matters. The size test covers the three characters looked at next, and the
        // limit of 0x7F keeps std::isalpha within the values it is defined for.
        if (!stringAt(buffer, length, offset, path) || path.size() < 3 || path[0] > 0x7F ||
            !std::isalpha(int(path[0])) || path[1] != u':' || !separator(path[2]))
            THROW(psErrorMappingsFormat);
        // Reached with a letter, a colon and a separator in front, which destinationCheck takes
        // for granted.
        destinationCheck(path, volumes);
    }
}

void mappingsOverlapCheck(const uint8_t* buffer, uint32_t length) {
    // Needs a buffer that has passed mappingsFormatCheck, since entries() does not look at whether
    // decoding worked.
    const std::vector<std::u16string> e = entries(buffer, length);
    // Each two entries are compared once, as overlap() gives the same answer both ways round. The
    // error names the earlier one.
    for (uint32_t i = 0; i < psMappingEntries; ++i)
        for (uint32_t j = i + 1; j < psMappingEntries; ++j)
            if (!e[i].empty() && !e[j].empty() && overlap(e[i], e[j])) refuse(psErrorMappingsOverlap, e[i]);
}

void mappingsConflictCheck(uint32_t idPP, const uint8_t* buffer, uint32_t length) {
    const std::vector<std::u16string> proposed = entries(buffer, length);
    // The throw leaves the whole walk at the first conflict, and the error carries both the
    // proposed path and the other pair's name. psPPDriveMappingsCheck is the variant that goes on
    // and reports them all.
    otherPairsWalk(idPP, [&](const std::u16string& name, const std::vector<std::u16string>& stored) {
        for (const std::u16string& p : proposed)
            for (const std::u16string& s : stored)
                if (!p.empty() && !s.empty() && overlap(p, s)) {
                    gseaAttachText(KRgseaPathName, p);
                    gseaAttachText(KRgseaServerName, name);
                    THROW(psErrorMappingsConflict);
                }
    });
}

// For a buffer that passed the format check and i below psMappingEntries; an unused entry gives an
// empty string.
std::u16string mappingEntry(const uint8_t* buffer, uint32_t length, uint32_t i) {
    std::u16string path;
    if (const uint32_t offset = offsetOf(buffer, i)) stringAt(buffer, length, offset, path);
    return path;
}

std::vector<uint8_t> mappingsOf(uint32_t idPP, std::u16string* name) {
    std::vector<uint8_t> out;
    std::u16string pair;
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        pair = pairName(h);
        storedMappings(h, out);
    });
    // Mappings that are damaged end here as well, since storedMappings leaves `out` empty for
    // them. The error is thrown after the record work is done.
    if (out.empty()) noMappings(pair);
    if (name) *name = pair;
    return out;
}

}  // namespace ps

void psPPDriveMappingsGet(uint32_t idPP, uint32_t bufferSize, uint32_t* length, void* buffer) {
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        const uint8_t* p = packageFind(h, dsdmPackagePPMappings);
        const uint32_t size = p ? dsdmPackageDataSizeGet(const_cast<uint8_t*>(p)) : 0;
        // A package shorter than its header is treated as none, which also keeps the subtraction
        // below from wrapping around.
        if (!p || size < psrec::kMappingsAt) noMappings(pairName(h));
        const uint32_t stored = size - psrec::kMappingsAt;
        if (bufferSize < stored || !buffer) {
            // The caller learns the size it needs from the error's number and can call again with
            // a larger buffer.
            gseaAttachNumber(KRgseaUINT32, stored);
            THROW(psErrorMappingsSize);
        }
        std::memcpy(buffer, p + psrec::kMappingsAt, stored);
        *length = stored;
    });
}

void psPPDriveMappingsSet(const char16_t* user, uint32_t idPP, uint32_t length, const void* buffer) {
    const auto* data = static_cast<const uint8_t*>(buffer);
    // These two checks need nothing from the dataset and so run before the lock is taken.
    mappingsFormatCheck(data, length);
    mappingsOverlapCheck(data, length);
    const std::u16string who(user ? user : u"");
    std::u16string name;
    // Held from the conflict check until the package is stored. Otherwise two pairs could both
    // pass the check and then store overlapping destinations.
    KindLock lock(kPairs);
    mappingsConflictCheck(idPP, data, length);
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        name = pairName(h);
        // The folders come before the transaction: if one cannot be made, the stored mappings are
        // still the old ones.
        for (const std::u16string& path : entries(data, length))
            if (!path.empty()) folderEnsure(path);
        dsdmTransactionBegin(FALSE, h);
        modificationLog(who);
        // The first four bytes of a stored buffer are the time it was written. A caller sends back
        // the stamp it read, so a different one means that somebody stored mappings in between.
        // That user is logged, and the new mappings still replace theirs.
        uint8_t* old = packageFind(h, dsdmPackagePPMappings, psrec::kMappingsAt + 4);
        if (old && kr::le::get32(old + psrec::kMappingsAt) != kr::le::get32(data))
            overwriteLog(psrec::userGet(old + psrec::kMappingsUserAt));
        // Deleted after its stamp and user have been read, as both lie inside this package.
        if (old) dsdmPackageDelete(h, old);
        // Appended: the pair's own package stays first.
        auto* p =
            static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackagePPMappings, psrec::kMappingsAt + length));
        psrec::userPut(p + psrec::kMappingsUserAt, who);
        std::memcpy(p + psrec::kMappingsAt, data, length);
        // Has to follow the copy, which brought the caller's old stamp along. The new time is what
        // the next writer is compared with.
        kr::le::put32(p + psrec::kMappingsAt, uint32_t(now()));
    });
    // Released before the status and the notification, so that neither runs under the pairs' lock.
    lock.release();
    gseaAttachText(KRgseaServerName, name);
    statusQuietly(nullptr, psStatusMappingsModified);
    print(u"Modified Drive Mappings for PP %ld, name='%s'\n", idPP, name);
    // The mappings are already stored, so a failure to tell the job side is logged and the call
    // still succeeds.
    TRY {
        jspmNotifyPPVolumeMappingsChange(idPP);
    } CATCH {
        errorPrint(u"psPPDriveMappingsSet can't inform JS", CATCH_CODE);
    } END
}

void psPPDriveMappingsCheck(uint32_t idPP, uint32_t length, const void* buffer, uint32_t reportSize, void* report) {
    const auto* data = static_cast<const uint8_t*>(buffer);
    mappingsFormatCheck(data, length);
    mappingsOverlapCheck(data, length);
    KindLock lock(kPairs);
    datasetOf(kPairs);
    if (reportSize < psMappingsHeadBytes || !report) THROW(psErrorReportSize);
    // The report is laid out like a mapping buffer, but its offsets lead to the names of
    // conflicting pairs. It is built here and copied out at the end, so an error leaves the
    // caller's memory untouched.
    std::vector<uint8_t> out(psMappingsHeadBytes, 0);
    const std::vector<std::u16string> proposed = entries(data, length);
    otherPairsWalk(idPP, [&](const std::u16string& name, const std::vector<std::u16string>& stored) {
        // Where this pair's name begins, or 0 while it has no conflict. The name is added at the
        // first hit, and further entries that hit the same pair share it.
        uint32_t at = 0;
        for (uint32_t i = 0; i < psMappingEntries; ++i) {
            if (proposed[i].empty()) continue;
            bool hit = false;
            for (const std::u16string& s : stored) hit = hit || (!s.empty() && overlap(proposed[i], s));
            if (!hit) continue;
            if (!at) {
                at = uint32_t(out.size());
                // Tested before the report grows, so the final copy fits. A name such as "SRC"
                // takes 8 bytes: three characters and the terminator, which the zero fill of the
                // resize supplies.
                if (at + 2 * (name.size() + 1) > reportSize) THROW(psErrorReportSize);
                out.resize(at + 2 * (name.size() + 1), 0);
                for (size_t k = 0; k < name.size(); ++k) kr::le::put16(&out[at + 2 * k], name[k]);
            }
            // An entry that conflicts with several pairs ends up with the last of them in record
            // order; 0 means no conflict.
            kr::le::put32(&out[4 + 4 * i], at);
        }
    });
    // In the report the first four bytes are its total size, not a time.
    kr::le::put32(out.data(), uint32_t(out.size()));
    std::memcpy(report, out.data(), out.size());
}

void* psPPMappingsGet(uint32_t idPP, uint32_t* length) {
    const std::vector<uint8_t> stored = mappingsOf(idPP);
    // The caller gets a copy of its own from pimMalloc and has to release it.
    void* copy = pimMalloc(uint32_t(stored.size()));
    std::memcpy(copy, stored.data(), stored.size());
    if (length) *length = uint32_t(stored.size());
    return copy;
}

void psPPMappingsDelete(uint32_t idPP) {
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        // Tested ahead of the transaction, so a pair without mappings gives its error with none
        // begun.
        if (!packageFind(h, dsdmPackagePPMappings)) noMappings(pairName(h));
        dsdmTransactionBegin(FALSE, h);
        // Looked up again rather than carrying a package pointer from before the transaction into
        // it.
        dsdmPackageDelete(h, packageFind(h, dsdmPackagePPMappings));
    });
}

KRpsStorepathMappingTable psPPStorepathMappingTableBuild(uint32_t idPP, BOOLEAN registry) {
    const std::u16string host = hostName();
    std::u16string name;
    const std::vector<uint8_t> stored = mappingsOf(idPP, &name);
    const std::vector<std::u16string> e = entries(stored.data(), uint32_t(stored.size()));
    // Zeroed memory gives a count of 0 and null paths, so the table can be freed at any stage if a
    // later step throws.
    auto* table = static_cast<KRpsStorepathMappingTable>(pimCalloc(1, sizeof(KRpsStorepathMappingTableStruct)));
    TRY {
        if (registry) {
            // Without a registry destination the table is returned with a null RegistryMapping.
            // For volumes, by contrast, an empty result is an error.
            if (!e[psMappingRegistryEntry].empty())
                table->RegistryMapping = systemRooted(host, e[psMappingRegistryEntry]);
        } else {
            for (uint32_t i = 0; i < psMappingVolumeEntries; ++i) {
                if (e[i].empty()) continue;
                // The entry's position is the source volume: entry 2 stands for "C:\".
                const char16_t volume[] = {char16_t(u'A' + i), u':', u'\\', 0};
                // Paths come in twos, the source on the pair's system and then the destination on
                // this host. For a pair SRC with C mapped to "M:\c", slot 0 is "C:\" on SRC and
                // slot 1 is "M:\c\" on this host.
                table->StorePaths[table->NumStorePaths++] = systemRooted(name, volume);
                table->StorePaths[table->NumStorePaths++] = systemRooted(host, e[i]);
            }
            // Mappings may be stored and still have no volume entry, for instance just the
            // registry one; a job on volumes has nothing to work with then.
            if (!table->NumStorePaths) noMappings(name);
        }
    } CATCH {
        psPPStorepathMappingTableFree(table);
        THROW_LAST;
    } END
    return table;
}

KRpsStorepathMappingTable psPPStorepathMappingTableCopy(const KRpsStorepathMappingTableStruct* table) {
    // The copy shares no store path with the original, so each table is freed on its own.
    auto* copy = static_cast<KRpsStorepathMappingTable>(pimCalloc(1, sizeof(KRpsStorepathMappingTableStruct)));
    TRY {
        const uint32_t n = std::min(table->NumStorePaths, KRpsMaxStorePaths);
        for (uint32_t i = 0; i < n; ++i) {
            const KRsfStorePathStruct* p = table->StorePaths[i];
            // A null slot is copied as null and not dropped, so that sources and destinations keep
            // their even and odd places.
            copy->StorePaths[i] = p ? sfspStorePathCreate(p->Type, p->Name, nullptr, nullptr) : nullptr;
            // Raised one slot at a time, so that after an error the free below covers just what
            // has been filled.
            copy->NumStorePaths = i + 1;
        }
        if (const KRsfStorePathStruct* r = table->RegistryMapping)
            copy->RegistryMapping = sfspStorePathCreate(r->Type, r->Name, nullptr, nullptr);
    } CATCH {
        psPPStorepathMappingTableFree(copy);
        THROW_LAST;
    } END
    return copy;
}

// Also cleans up half-built tables for the two functions above, which is why null slots and a null
// RegistryMapping are accepted.
void psPPStorepathMappingTableFree(KRpsStorepathMappingTable table) {
    if (!table) return;
    // Limits the count to the size of the array, so a count that is too large does not lead past
    // its end.
    const uint32_t n = std::min(table->NumStorePaths, KRpsMaxStorePaths);
    for (uint32_t i = 0; i < n; ++i)
        if (table->StorePaths[i]) sfspStorePathFree(table->StorePaths[i]);
    if (table->RegistryMapping) sfspStorePathFree(table->RegistryMapping);
    pimFree(table);
}
