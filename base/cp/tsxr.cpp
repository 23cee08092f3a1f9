// The type dictionary: built-in types, the sorted head array and lookup.
#include "base/cp/tsxr.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/text/krtext.h"

// Builds the constant records of the built-in types and keeps one process-wide sorted array of
// head pointers for finding types by name. Install and reset refill that array from the built-ins
// and sort it, while lookup and listing sort it on demand, so no call has to come first. All of
// these hold the dictionary's mutex. Following a typedef chain and searching a record run for a
// member only read the records they are given, and take no lock.
#define KR_TSXR_BASE(ident, name, code, deref, size, target)                   \
    const __tsxrEntry tsxrBase_##ident[3] = {                                  \
        {EntryDefinition, name, code, deref, nullptr, 0, 0, size, target},     \
        {EntryInstance, nullptr, code, deref, nullptr, 0, 0, size, nullptr},   \
        {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},                      \
    };

// The extern declarations in the header give these const arrays external linkage, so a new
// identifier must be declared there too. CHARPZ, CHARZ and VOIDP carry the head of their target
// type in the definition record; the instance record's Pointer stays null.
KR_TSXR_BASE(void, u"void", tsxrTypeVoid, 0, 0, nullptr)
KR_TSXR_BASE(char, u"char", tsxrTypeChar, 0, 1, nullptr)
KR_TSXR_BASE(short, u"short", tsxrTypeShort, 0, 2, nullptr)
KR_TSXR_BASE(int, u"int", tsxrTypeInt, 0, 4, nullptr)
KR_TSXR_BASE(long, u"long", tsxrTypeLong, 0, 4, nullptr)
KR_TSXR_BASE(unsignedchar, u"unsignedchar", tsxrTypeUnsignedChar, 0, 1, nullptr)
KR_TSXR_BASE(unsignedshort, u"unsignedshort", tsxrTypeUnsignedShort, 0, 2, nullptr)
KR_TSXR_BASE(unsignedint, u"unsignedint", tsxrTypeUnsignedInt, 0, 4, nullptr)
KR_TSXR_BASE(unsignedlong, u"unsignedlong", tsxrTypeUnsignedLong, 0, 4, nullptr)
KR_TSXR_BASE(__int64, u"__int64", tsxrTypeInt64, 0, 8, nullptr)
KR_TSXR_BASE(unsigned__int64, u"unsigned__int64", tsxrTypeUnsignedInt64, 0, 8, nullptr)
KR_TSXR_BASE(BOOLEAN, u"BOOLEAN", tsxrTypeBOOLEAN, 0, 1, nullptr)
KR_TSXR_BASE(CHARPZ, u"CHARPZ", tsxrTypeCHARPZ, tsxrDerefPointer, tsxrPointerSize, tsxrBase_char)
KR_TSXR_BASE(CHARZ, u"CHARZ", tsxrTypeCHARZ, 0, 2, tsxrBase_char)
KR_TSXR_BASE(INT8, u"INT8", tsxrTypeINT8, 0, 1, nullptr)
KR_TSXR_BASE(INT16, u"INT16", tsxrTypeINT16, 0, 2, nullptr)
KR_TSXR_BASE(INT32, u"INT32", tsxrTypeINT32, 0, 4, nullptr)
KR_TSXR_BASE(UINT8, u"UINT8", tsxrTypeUINT8, 0, 1, nullptr)
KR_TSXR_BASE(UINT16, u"UINT16", tsxrTypeUINT16, 0, 2, nullptr)
KR_TSXR_BASE(UINT32, u"UINT32", tsxrTypeUINT32, 0, 4, nullptr)
KR_TSXR_BASE(UINT64, u"UINT64", tsxrTypeUINT64, 0, 8, nullptr)
KR_TSXR_BASE(VOIDP, u"VOIDP", tsxrTypeVOIDP, tsxrDerefPointer, tsxrPointerSize, tsxrBase_void)

#undef KR_TSXR_BASE

namespace {

const __tsxrEntry* const builtins[22] = {
    tsxrBase_void,    tsxrBase_char,            tsxrBase_short,       tsxrBase_int,          tsxrBase_long,
    tsxrBase_unsignedchar, tsxrBase_unsignedshort, tsxrBase_unsignedint, tsxrBase_unsignedlong,
    tsxrBase___int64, tsxrBase_unsigned__int64, tsxrBase_BOOLEAN,     tsxrBase_CHARPZ,       tsxrBase_CHARZ,
    tsxrBase_INT8,   tsxrBase_INT16,        tsxrBase_INT32,           tsxrBase_UINT8,        tsxrBase_UINT16,
    tsxrBase_UINT32, tsxrBase_UINT64,       tsxrBase_VOIDP,
};

// The designed order: case-insensitive by lower case, so that "_" sorts
// before the letters.
int nameCompare(std::u16string_view a, std::u16string_view b) {
    // Only the common length is compared by character, then the shorter name comes first: "int"
    // precedes "INT16", and "INT16" precedes "INT8" because '1' is less than '8'.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = kr::u16lower(a[i]), y = kr::u16lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A null entry or name becomes an empty view, which nameCompare places before every non-empty
// name.
std::u16string_view nameOf(const __tsxrEntry* e) {
    return e && e->Name ? std::u16string_view(e->Name) : std::u16string_view();
}

// The methods ending in Locked expect the caller to hold `lock` already. The mutex is not
// recursive, so they must not call the public functions that take it.
struct Dictionary {
    std::mutex lock;  // guards install against concurrent lookups at start-up
    std::vector<const __tsxrEntry*> heads;
    // Valid only while `sorted` is true. With the built-ins alone it is 1, as "__int64" is the one
    // name with a leading underscore.
    std::size_t firstPlain = 0;  // position of the first name not starting with "_"
    bool sorted = false;

    void resetLocked() {
        heads.assign(std::begin(builtins), std::end(builtins));
        sorted = false;
    }
    void sortLocked() {
        // Stability matters for equal names: the built-ins are put in first, so they stay ahead of
        // an installed type of the same name, and lookup tries them first.
        std::stable_sort(heads.begin(), heads.end(), [](const __tsxrEntry* a, const __tsxrEntry* b) {
            return nameCompare(nameOf(a), nameOf(b)) < 0;
        });
        firstPlain = static_cast<std::size_t>(
            std::find_if(heads.begin(), heads.end(),
                         [](const __tsxrEntry* e) { return nameOf(e).empty() || nameOf(e)[0] != u'_'; }) -
            heads.begin());
        sorted = true;
    }
    void ensureLocked() {
        if (heads.empty()) resetLocked();
        if (!sorted) sortLocked();
    }
};

// A function-local static is constructed on the first call, so the dictionary exists even if a
// static initializer in another source file installs types.
Dictionary& dictionary() {
    static Dictionary d;
    return d;
}

// A struct, union or enum definition answers only to its own kind, so tsxrKindAny passes over it.
// Typedef heads and base types answer to tsxrKindAny or to their exact type code.
bool suits(const __tsxrEntry* e, uint32_t kind) {
    bool tagged = e->Type == tsxrTypeStruct || e->Type == tsxrTypeUnion || e->Type == tsxrTypeEnum;
    if (e->EntryType == EntryDefinition && tagged) return kind == e->Type;
    return kind == tsxrKindAny || kind == e->Type;
}

}  // namespace

// Scans the constant table rather than the dictionary, so it needs no lock and installed types
// never affect it. Codes without a built-in, such as tsxrTypeFloat, give null.
const __tsxrEntry* tsxrBuiltin(uint32_t typeCode) {
    for (const __tsxrEntry* e : builtins)
        if (e->Type == typeCode) return e;
    return nullptr;
}

void tsxrDictionaryInstall(const __tsxrEntry* const* heads, uint32_t count) {
    Dictionary& d = dictionary();
    std::lock_guard guard(d.lock);
    d.resetLocked();
    // A null array leaves just the built-ins. Null heads and heads without a name are skipped,
    // since they could not be found by name.
    for (uint32_t i = 0; heads && i < count; ++i)
        if (heads[i] && heads[i]->Name) d.heads.push_back(heads[i]);
    d.sortLocked();
}

void tsxrReset() {
    Dictionary& d = dictionary();
    std::lock_guard guard(d.lock);
    d.resetLocked();
    d.sortLocked();
}

void tsxrSort() {
    Dictionary& d = dictionary();
    std::lock_guard guard(d.lock);
    if (d.heads.empty()) d.resetLocked();
    d.sortLocked();
}

const __tsxrEntry* tsxrLookup(const char16_t* name, uint32_t kind) {
    if (!name || !*name) return nullptr;
    std::u16string_view wanted(name);
    Dictionary& d = dictionary();
    std::lock_guard guard(d.lock);
    d.ensureLocked();
    // "_" names live before the first plain name, the others after it.
    auto first = d.heads.begin();
    auto last = d.heads.end();
    // The binary search covers one side of firstPlain only: "__int64" searches [0, firstPlain),
    // "VOIDP" searches from firstPlain to the end.
    if (wanted[0] == u'_')
        last = first + static_cast<std::ptrdiff_t>(d.firstPlain);
    else
        first += static_cast<std::ptrdiff_t>(d.firstPlain);
    auto hit = std::lower_bound(first, last, wanted, [](const __tsxrEntry* e, std::u16string_view n) {
        return nameCompare(nameOf(e), n) < 0;
    });
    // lower_bound stops at the first of several equal names. A tag and a typedef may share a name,
    // so the run is walked until an entry suits the kind.
    for (; hit != last && nameCompare(nameOf(*hit), wanted) == 0; ++hit)
        if (suits(*hit, kind)) return *hit;
    return nullptr;
}

uint32_t tsxrCount() {
    Dictionary& d = dictionary();
    std::lock_guard guard(d.lock);
    d.ensureLocked();
    return static_cast<uint32_t>(d.heads.size());
}

// Positions follow the current sort order and can shift after an install or reset; one past the
// end gives null.
const __tsxrEntry* tsxrAt(uint32_t position) {
    Dictionary& d = dictionary();
    std::lock_guard guard(d.lock);
    d.ensureLocked();
    return position < d.heads.size() ? d.heads[position] : nullptr;
}

// A definition is returned as it is, and a member record leads through its type's head. A
// built-in's instance record has a null Pointer, so it ends in null.
const __tsxrEntry* tsxrDefinitionOf(const __tsxrEntry* entry) {
    // A typedef chain is short; the bound only guards against a cycle in
    // generated data.
    for (int hops = 0; entry && hops < 64; ++hops) {
        if (entry->EntryType == EntryDefinition) return entry;
        if (entry->EntryType != EntryTypedef && entry->EntryType != EntryInstance &&
            entry->EntryType != EntryMap)
            return nullptr;
        // Pointer is followed only for the three kinds let through above; an enum head's Pointer,
        // for instance, is a value table, not a record.
        entry = static_cast<const __tsxrEntry*>(entry->Pointer);
    }
    return nullptr;
}

// Starts after the head and relies on the closing EntryEnd record to stop. Struct and union start
// and end markers are passed over, so named members between them match as well, and the first
// match wins. Bit-field records are not matched.
const __tsxrEntry* tsxrMemberFind(const __tsxrEntry* definition, const char16_t* name) {
    if (!definition || !name) return nullptr;
    std::u16string_view wanted(name);
    for (const __tsxrEntry* e = definition + 1; e->EntryType != EntryEnd; ++e) {
        if ((e->EntryType == EntryInstance || e->EntryType == EntryMap) && e->Name &&
            kr::u16iequal(e->Name, wanted))
            return e;
    }
    return nullptr;
}
