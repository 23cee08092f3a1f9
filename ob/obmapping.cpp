// Drive mappings and platform pairs.
#include <cstring>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/observer.h"
#include "ob/obiter.h"
#include "platform/text/krtext.h"

namespace {

// Packs drive mappings into the flat buffer exchanged with a server, unpacks the replies, and
// makes those calls for a platform pair. The buffer opens with one little-endian word, followed by
// one word per drive slot: the offset of that drive's zero-terminated UTF-16 name, or 0 for none.
// CObDriveMapping keeps its source in one normal form so that the slot can be worked out from it.
// CObPlatformPair runs its own objk calls through the target server's Guarded and keeps
// m_MappingsTime, which comes back from create, get and set and goes out in the next buffer built.
uint32_t mapWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void mapPutWord(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> 8 * i);
}

// The zero-terminated name at `at`, read within `bytes`; false when it
// is empty or runs past them.
bool nameAt(const uint8_t* buffer, uint32_t bytes, uint32_t at, std::u16string& name) {
    name.clear();
    // at + 1 would wrap to 0 for an offset of 0xFFFFFFFF, so callers first check that at lies
    // below bytes. After a false return name may still hold the characters read so far.
    for (; at + 1 < bytes; at += 2) {
        const char16_t c = static_cast<char16_t>(buffer[at] | buffer[at + 1] << 8);
        if (c == 0) return !name.empty();
        name += c;
    }
    return false;
}

constexpr std::u16string_view kRegistry = u"Registry";
// GetDriveMappings uses this for the buffer's size, the limit passed to the call and the bound
// checked on the reply; the three have to agree.
constexpr uint32_t kMappingsGetBytes = 14682;
constexpr uint32_t kConflictBytes = 32000;

// 0xFFFFFFFF on the wire stands for -1, and wireTime turns -1 back into it by narrowing. Without
// the special case a 64-bit time_t would hold 4294967295 instead.
std::time_t timeOf(uint32_t t) { return t == 0xFFFFFFFF ? -1 : static_cast<std::time_t>(t); }
uint32_t wireTime(std::time_t t) { return static_cast<uint32_t>(t); }

}  // namespace

// ---- drive mappings ----

CObDriveMapping::CObDriveMapping(uint32_t drive, std::u16string destination) : m_Dest(std::move(destination)) {
    SetSourceDriveNumber(drive);
}

CObDriveMapping::CObDriveMapping(std::u16string_view source, std::u16string destination)
    : m_Dest(std::move(destination)) {
    SetSourcePath(source);
}

void CObDriveMapping::SetSourceDriveNumber(uint32_t drive) {
    if (drive > OB_DRIVE_REGISTRY) throw CObLibException(40006);
    if (drive == OB_DRIVE_REGISTRY)
        m_Source = kRegistry;
    else
        m_Source = {static_cast<char16_t>(u'A' + drive), u':', u'\\'};
}

void CObDriveMapping::SetSourcePath(std::u16string_view source) {
    if (kr::u16iequal(source, kRegistry)) return SetSourceDriveNumber(OB_DRIVE_REGISTRY);
    if (source.size() != 3 || source[1] != u':' || source[2] != u'\\') throw CObLibException(40005);
    const char16_t letter = kr::u16upper(source[0]);
    if (letter < u'A' || letter > u'Z') throw CObLibException(40005);
    SetSourceDriveNumber(letter - u'A');
}

uint32_t CObDriveMapping::GetSourceDriveNumber() const {
    // Has to come before the letter arithmetic, which would take the R of Registry for drive 17.
    if (m_Source == kRegistry) return OB_DRIVE_REGISTRY;
    return m_Source.empty() ? 0 : static_cast<uint32_t>(m_Source[0] - u'A');
}

// Lays the mappings out by drive number, whatever their order in the list. Two mappings with the
// same source drive throw 40009.
std::vector<uint8_t> obDriveMappingsBuild(const std::vector<CObDriveMapping>& mappings, uint32_t time) {
    const CObDriveMapping* slots[OB_DRIVE_SLOTS] = {};
    for (const CObDriveMapping& m : mappings) {
        const uint32_t drive = m.GetSourceDriveNumber();
        if (drive >= OB_DRIVE_SLOTS) throw CObLibException(40006);
        if (slots[drive]) throw CObLibException(40009);
        slots[drive] = &m;
    }
    std::vector<uint8_t> buffer(OB_MAPPINGS_FIRST, 0);
    mapPutWord(buffer.data(), time);
    for (uint32_t drive = 0; drive < OB_DRIVE_SLOTS; ++drive) {
        if (!slots[drive]) continue;
        const std::u16string& path = slots[drive]->GetDestPath();
        const uint32_t at = static_cast<uint32_t>(buffer.size());
        // A slot never written stays 0, which the parser reads as no mapping. data() is fetched
        // afresh for each write because the resize below may move the storage.
        mapPutWord(buffer.data() + 4 + 4 * drive, at);
        // Room for the path and its terminator, rounded up to 8 bytes and filled with zeros, so
        // the terminator needs no write of its own. A path of 4 characters needs 10 bytes and
        // takes 16.
        buffer.resize(at + ((2 * path.size() + 2 + 7) & ~std::size_t{7}), 0);
        for (std::size_t i = 0; i < path.size(); ++i) {
            buffer[at + 2 * i] = static_cast<uint8_t>(path[i]);
            buffer[at + 2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
        }
    }
    return buffer;
}

uint32_t obDriveMappingsParse(const uint8_t* buffer, uint32_t bytes, std::vector<CObDriveMapping>& mappings) {
    mappings.clear();
    // A reply too short for its own offsets is as invalid as a bad offset.
    if (bytes < OB_MAPPINGS_HEAD) throw CObLibException(40008);
    // Collected apart, so that a bad offset in a later slot throws while mappings is still empty
    // rather than half filled.
    std::vector<std::pair<uint32_t, std::u16string>> found;
    for (uint32_t drive = 0; drive < OB_DRIVE_SLOTS; ++drive) {
        const uint32_t at = mapWord(buffer + 4 + 4 * drive);
        if (at == 0) continue;
        std::u16string path;
        if (at >= bytes || !nameAt(buffer, bytes, at, path)) throw CObLibException(40008);
        found.emplace_back(drive, std::move(path));
    }
    for (auto& [drive, path] : found) mappings.emplace_back(drive, std::move(path));
    return mapWord(buffer);
}

// Returns 1 when no drive has a conflict, otherwise 0. A report gives conflicts one entry per
// drive slot, null where that drive has none; a reply of 0 bytes returns 1 and leaves conflicts
// empty, so check its size before indexing by drive.
int obConflictsParse(const uint8_t* buffer, uint32_t bytes,
                     const std::function<CObServer*(std::u16string_view)>& server,
                     std::vector<CObServer*>& conflicts) {
    conflicts.clear();
    if (bytes == 0) return 1;
    // The server sends the whole buffer it was given; the structure's own
    // size says how much of it is the report.
    if (bytes < OB_MAPPINGS_HEAD || mapWord(buffer) > bytes || mapWord(buffer) < OB_MAPPINGS_HEAD)
        throw CObLibException(40013);
    bytes = mapWord(buffer);
    // Every name is read before the server callback is first called, so a malformed report throws
    // without any server object having been asked for.
    std::vector<std::u16string> names(OB_DRIVE_SLOTS);
    for (uint32_t drive = 0; drive < OB_DRIVE_SLOTS; ++drive) {
        const uint32_t at = mapWord(buffer + 4 + 4 * drive);
        if (at != 0 && (at >= bytes || !nameAt(buffer, bytes, at, names[drive]))) throw CObLibException(40013);
    }
    int accepted = 1;
    for (const std::u16string& name : names) {
        conflicts.push_back(name.empty() ? nullptr : server(name));
        if (!name.empty()) accepted = 0;
    }
    return accepted;
}

// ---- pairs ----

CObPlatformPair::CObPlatformPair(CObServer* target, CObServer* source) : m_pSource(source), m_pTarget(target) {}

CObPlatformPair::CObPlatformPair(CObServer* target, CObServer* source, const KRpsPlatformPairStruct& record)
    : m_pSource(source), m_pTarget(target) {
    Take(record);
}

// Leaves m_bGone and m_MappingsTime alone; a caller that brings back a gone pair clears the flag
// itself.
void CObPlatformPair::Take(const KRpsPlatformPairStruct& record) {
    m_ID = record.idPP;
    m_LastUpdated = timeOf(record.timLastUpdated);
    m_State = record.State;
}

void CObPlatformPair::Create(const std::vector<CObDriveMapping>& mappings) {
    // Built before the call, so a duplicate or out-of-range drive throws with nothing sent.
    const std::vector<uint8_t> buffer = obDriveMappingsBuild(mappings, wireTime(m_MappingsTime));
    KRpsPlatformPairStruct record{};
    record.idPP = m_ID;
    record.timLastUpdated = wireTime(m_LastUpdated);
    kr::u16copy(record.PSName, 128, m_pSource->GetHostName());
    m_pTarget->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkPPCreate(s, &record, static_cast<uint32_t>(buffer.size()), buffer.data(), e);
    });
    // The record passed in is read again for the id and time after the call. That one time then
    // serves both the pair and its mappings.
    m_ID = record.idPP;
    m_LastUpdated = m_MappingsTime = timeOf(record.timLastUpdated);
}

void CObPlatformPair::GetDriveMappings(std::vector<CObDriveMapping>& mappings) {
    mappings.clear();
    std::vector<uint8_t> buffer(kMappingsGetBytes);
    uint32_t bytes = 0;
    m_pTarget->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkDriveMappingsGet(s, m_ID, kMappingsGetBytes, &bytes, buffer.data(), e);
    });
    // The call sets bytes, and the parser uses it as its read limit, so it must not exceed the
    // buffer's real size.
    if (bytes > kMappingsGetBytes) throw CObLibException(40008);
    m_MappingsTime = timeOf(obDriveMappingsParse(buffer.data(), bytes, mappings));
}

void CObPlatformPair::SetDriveMappings(const std::vector<CObDriveMapping>& mappings) {
    const std::vector<uint8_t> buffer = obDriveMappingsBuild(mappings, wireTime(m_MappingsTime));
    uint32_t time = 0;
    m_pTarget->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkDriveMappingsSet(s, m_ID, static_cast<uint32_t>(buffer.size()), buffer.data(), &time, e);
    });
    // Replaces the time that was sent, so the next set or check carries the new one.
    m_MappingsTime = timeOf(time);
}

// Sends the mappings for checking and returns what obConflictsParse does; m_MappingsTime is left
// as it was.
int CObPlatformPair::CheckDriveMappings(const std::vector<CObDriveMapping>& mappings,
                                        std::vector<CObServer*>& conflicts) {
    const std::vector<uint8_t> buffer = obDriveMappingsBuild(mappings, wireTime(m_MappingsTime));
    std::vector<uint8_t> reply(kConflictBytes);
    uint32_t bytes = 0;
    m_pTarget->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkDriveMappingsCheck(s, m_ID, static_cast<uint32_t>(buffer.size()), buffer.data(), kConflictBytes,
                                      &bytes, reply.data(), e);
    });
    if (bytes > kConflictBytes) throw CObLibException(40013);
    CObServerIterator* owner = m_pTarget->m_pOwner;
    return obConflictsParse(reply.data(), bytes, [owner](std::u16string_view name) {
        // Runs once for each conflicting drive, so a name reported for two drives is passed to
        // NewCServer twice.
        CObServer* s = owner->NewCServer(name, 0, 0, u"");
        s->m_bFound = true;
        return s;
    }, conflicts);
}

// Policy searches run on the target server. Opening is the step that passes the pair's id; the
// later ones go by the handle.
void* CObPlatformPair::POFindOpen() { return m_pTarget->POFindOpenOf(m_ID); }
int CObPlatformPair::POFindNext(void* handle, CObPolicy& policy) { return m_pTarget->POFindNext(handle, policy); }
void CObPlatformPair::POFindClose(void* handle) { m_pTarget->POFindClose(handle); }
void CObPlatformPair::POLookup(uint32_t id, CObPolicy& policy) { m_pTarget->POLookup(id, policy); }
