// Store paths.
#include "service/store/sf/sfsp.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"

namespace {

// Builds, edits and takes apart counted UTF-16 paths. The functions that compose a name turn their
// inputs into views and pass them to one helper, which checks the capacity and writes the
// characters, terminator and NameLength together; splitting and upper-casing work in place. The
// lookups return pointers into the path's own characters, good only until the path is changed or
// freed. NameLength includes the terminator, so an empty name has length 1, and 0 occurs for a
// record without capacity.
std::u16string_view text(const char16_t* p) { return p ? std::u16string_view(p) : std::u16string_view(); }

std::u16string_view nameOf(const KRsfStorePathStruct* path) {
    // "C:\" has NameLength 4 and gives a view of 3 characters. A length of 0 is handled apart
    // because subtracting 1 from it would wrap to a huge count.
    return path->NameLength ? std::u16string_view(path->Name, path->NameLength - 1u) : std::u16string_view();
}

// NameLength of a name of `characters` characters; a name whose length
// with the terminator would not fit the 16-bit field throws.
uint16_t lengthWithTerminator(std::size_t characters) {
    // 65534 characters still fit, giving 65535 with the terminator; one more would wrap the field
    // to 0.
    if (characters + 1 > sfspMaximumCharacters) THROW(sfspErrorNameTooLong);
    return static_cast<uint16_t>(characters + 1);
}

// Writes the parts as the path's name when they fit its capacity. The
// parts may lie in the path itself (an append, a join onto its own base),
// so they are gathered before anything is written.
void store(KRsfStorePath path, std::initializer_list<std::u16string_view> parts) {
    std::u16string name;
    for (auto p : parts) name += p;
    uint16_t length = lengthWithTerminator(name.size());
    // Checked before the first write, so a name that is too long leaves the record intact. The
    // length counts the terminator: a capacity of 4 holds "C:\" and nothing longer.
    if (length > path->MaximumLength) THROW(sfspErrorNameTooLong);
    *std::copy(name.begin(), name.end(), path->Name) = 0;
    path->NameLength = length;
}

KRsfStorePath allocate(uint16_t capacity) {
    // A capacity of 0 still gets memory for one character, but MaximumLength stays 0, so any later
    // store into the record throws.
    auto* path = static_cast<KRsfStorePath>(pimMallocEx(sfspRecordSize(capacity ? capacity : 1), TRUE, KR_TAG("sfsp")));
    path->Type = NTRelative;
    path->MaximumLength = capacity;
    path->NameLength = capacity ? 1 : 0;
    return path;
}

bool endsWithBackslash(std::u16string_view s) { return !s.empty() && s.back() == u'\\'; }

}  // namespace

KRsfStorePath sfspStorePathCreate(uint32_t type, const char16_t* path, const char16_t* systemName,
                                  KRsfStorePath existing) {
    if (!path && !systemName) {
        // With neither part given, the breakpoint reports the call and the work goes on with an
        // empty name.
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        path = u"";
    }
    std::u16string_view sys = text(systemName), rest = text(path);
    // The 3 covers the two leading backslashes and the one behind the system name: "srv" and
    // "C:\a" give 3 + 3 + 4 = 10 characters, NameLength 11. The sum must match what is stored
    // below, as a new record is allocated to exactly this size.
    std::size_t n = rest.size() + (systemName ? sys.size() + 3 : 0);
    uint16_t length = lengthWithTerminator(n);
    KRsfStorePath out = existing ? existing : allocate(length);
    try {
        if (systemName)
            store(out, {u"\\\\", sys, u"\\", rest});
        else
            store(out, {rest});
    } catch (...) {
        // Only a record allocated here is freed; an existing one stays with the caller.
        if (!existing) pimFree(out);
        throw;
    }
    // Set after the name is stored, so a failed refill keeps the old type along with the old name.
    out->Type = type;
    return out;
}

void sfspStorePathJoin(KRsfStorePath destination, const KRsfStorePathStruct* base, const char16_t* relative) {
    std::u16string_view b = nameOf(base);
    // An empty base also gets the separator, so joining "a" to it gives "\a", whereas
    // sfspStorePathAppend would give "a".
    std::u16string_view sep = endsWithBackslash(b) ? u"" : u"\\";
    store(destination, {b, sep, text(relative)});
    destination->Type = base->Type;
}

KRsfStorePath sfspStorePathDup(const KRsfStorePathStruct* path) {
    std::u16string_view name = nameOf(path);
    // Sized to the name, not to the source's capacity, so the copy has no room for a longer name.
    KRsfStorePath out = allocate(lengthWithTerminator(name.size()));
    store(out, {name});
    out->Type = path->Type;
    return out;
}

void sfspStorePathFree(KRsfStorePath path) { pimFree(path); }

KRsfStorePath sfspStorePathAlloc(uint32_t capacity) {
    // Checked before the cast to 16 bits, which would turn 0x10000 into 0.
    if (capacity > sfspMaximumCharacters) THROW(sfspErrorNameTooLong);
    return allocate(static_cast<uint16_t>(capacity));
}

void sfspStorePathSet(KRsfStorePath path, uint32_t type, const char16_t* name) {
    store(path, {text(name)});
    path->Type = type;
}

void sfspStorePathAppend(KRsfStorePath path, const char16_t* component) {
    std::u16string_view name = nameOf(path);
    std::u16string_view sep = name.empty() || endsWithBackslash(name) ? u"" : u"\\";
    store(path, {name, sep, text(component)});
}

void sfspStreamNameAppend(KRsfStorePath path, const char16_t* streamName) {
    std::u16string_view stream = text(streamName);
    store(path, {nameOf(path), !stream.empty() && stream[0] == u':' ? u"" : u":", stream});
}

char16_t* sfspLeafNameGet(KRsfStorePath path) {
    std::u16string_view name = nameOf(path);
    std::size_t at = name.rfind(u'\\');
    // For a name that ends with a backslash this points at the terminator, an empty leaf.
    return path->Name + (at == std::u16string_view::npos ? 0 : at + 1);
}

char16_t* sfspParentSplit(KRsfStorePath path) {
    std::u16string_view name = nameOf(path);
    std::size_t at = name.rfind(u'\\');
    if (at == std::u16string_view::npos) return path->Name;
    // For "C:\a\b" the last backslash is at 4: the path becomes "C:\a" with NameLength 5 and "b"
    // is returned from index 5. The leaf stays in the path's memory beyond its counted name, so a
    // later change to the path can overwrite it.
    path->Name[at] = 0;
    path->NameLength = static_cast<uint16_t>(at + 1);
    return path->Name + at + 1;
}

int sfspStorePathCompare(const KRsfStorePathStruct* a, const KRsfStorePathStruct* b) {
    std::u16string_view x = nameOf(a), y = nameOf(b);
    for (std::size_t i = 0;; ++i) {
        // Past its end a name reads as 0, so a shorter name sorts first: "a" against "ab" gives 0
        // - 98. The units are widened to int to keep the sign of the difference.
        int cx = i < x.size() ? x[i] : 0, cy = i < y.size() ? y[i] : 0;
        if (cx != cy || cx == 0) return cx - cy;
    }
}

void sfspStorePathUpper(KRsfStorePath path) {
    // Adding 1 to the index, rather than taking 1 from NameLength, skips the terminator and also
    // stops at once when NameLength is 0.
    for (uint32_t i = 0; i + 1 < path->NameLength; ++i) path->Name[i] = kr::u16upper(path->Name[i]);
}

char16_t* sfspVolumePathGet(KRsfStorePath path) {
    if (path->Type != NTSystemRooted) return path->Name;
    std::u16string_view name = nameOf(path);
    // The search starts behind the two leading backslashes: in "\\srv\C:\a" it finds index 5, and
    // the volume part begins at 6.
    std::size_t at = name.size() > 2 ? name.find(u'\\', 2) : std::u16string_view::npos;
    if (at == std::u16string_view::npos) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return nullptr;
    }
    // "\\srv\" has nothing behind its separator and gives null, without the breakpoint used when
    // the separator itself is absent.
    return at + 1 < name.size() ? path->Name + at + 1 : nullptr;
}

char16_t* sfspVolumeRelativePathGet(KRsfStorePath path) {
    char16_t* volume = sfspVolumePathGet(path);
    if (!volume) return nullptr;
    std::u16string_view v(volume);
    std::size_t at = v.find(u'\\');
    // "C:\a" gives "\a" with its backslash; "C:" has none and gives null.
    return at == std::u16string_view::npos ? nullptr : volume + at;
}

BOOLEAN sfspIsVolumeRoot(KRsfStorePath path) {
    char16_t* volume = sfspVolumePathGet(path);
    if (!volume) return FALSE;
    std::u16string_view v(volume);
    return v.size() == 3 && v[1] == u':' && v[2] == u'\\' ? TRUE : FALSE;
}

void sfspSystemNameGet(KRsfStorePath path, char16_t* buffer, uint32_t capacity) {
    std::u16string_view name = nameOf(path);
    // The length test also protects the substr below, which throws if its start lies past the end
    // of the name.
    if (path->Type != NTSystemRooted || name.size() < 2) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        if (capacity) buffer[0] = 0;
        return;
    }
    // In "\\srv\C:\a" the backslash at 5 gives a count of 3. Without one, the count is huge and
    // substr cuts it to the rest of the name.
    std::u16string_view system = name.substr(2, name.find(u'\\', 2) - 2);
    // A name as long as the capacity is refused too, because the terminator needs a place: "srv"
    // takes a buffer of 4.
    if (system.size() >= capacity) THROW(sfspErrorNameTooLong);
    *std::copy(system.begin(), system.end(), buffer) = 0;
}

void sfspStorePathAbbreviate(const KRsfStorePathStruct* path, char16_t* buffer, uint32_t capacity) {
    if (capacity == 0) return;
    std::u16string_view name = nameOf(path);
    if (name.size() < capacity) {
        *std::copy(name.begin(), name.end(), buffer) = 0;
        return;
    }
    if (capacity < 8) {
        // Too small for head, dots and tail: the head alone.
        *std::copy_n(name.begin(), capacity - 1, buffer) = 0;
        return;
    }
    // For a capacity of 20 the head is 8 and the tail 7; with three dots and the terminator that
    // makes 19. The name has at least `capacity` characters here, so head and tail cannot overlap.
    std::size_t head = (capacity - 4) / 2, tail = head - 1;
    char16_t* out = std::copy_n(name.begin(), head, buffer);
    out = std::copy_n(u"...", 3, out);
    out = std::copy(name.end() - static_cast<std::ptrdiff_t>(tail), name.end(), out);
    *out = 0;
}

uint32_t sfspBackslashAppend(char16_t* text, uint32_t capacity) {
    // The scan is bounded by the capacity, so a field without a terminator counts as full; it then
    // passes only if its last character is a backslash.
    std::size_t n = kr::u16nlen(text, capacity);
    if (n > 0 && text[n - 1] == u'\\') return static_cast<uint32_t>(n);
    // Room is needed for the backslash and the terminator: "C:" takes a field of 4. An empty text
    // is accepted and becomes "\".
    if (n + 2 > capacity) THROW(sfspErrorNameTooLong);
    text[n] = u'\\';
    text[n + 1] = 0;
    return static_cast<uint32_t>(n + 1);
}
