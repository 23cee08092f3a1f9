// Value details, operands and managed memory of the command processor.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "base/cp/cpcore.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"

// ---- value details ----

void _cpvdDetailInit(__cpValueDetail* d, __cpDataRepresentation representation) {
    *d = __cpValueDetail{};
    // Overwrites the detail without freeing an earlier text, which the caller has to release
    // first. An integral made here is signed and has no target entry, and _cpxsConvert treats that
    // as 4 bytes wide.
    d->Representation = representation;
    switch (representation) {
    case RepresentationCHARPZ:
        // The target is the single character, so that _cpvdElementSize yields the size of a
        // character and not of the pointer.
        d->TSEntry = tsxrBase_CHARPZ;
        d->TargetEntry = tsxrBase_CHARZ;
        d->DereferenceType = tsxrDerefPointer;
        break;
    case RepresentationIntegral: d->IsSigned = TRUE; break;
    default: break;
    }
}

void _cpvdDetailCopy(__cpValueDetail* to, const __cpValueDetail& from) {
    // The target gets its own text, so each detail can be released independently. A text that the
    // target already held is not freed here.
    char16_t* text = from.DereferenceDetail ? _cpStrDup(from.DereferenceDetail) : nullptr;
    *to = from;
    to->DereferenceDetail = text;
}

void _cpvdDetailRelease(__cpValueDetail* d) {
    if (!d) return;
    _cpStrFree(d->DereferenceDetail);
    // Resetting the pointer keeps a second release from freeing the same text again.
    d->DereferenceDetail = nullptr;
}

BOOLEAN _cpvdDimensions(const char16_t* detail, uint32_t* first, uint32_t* second) {
    *first = 0;
    *second = 0;
    // Parses one or two numbers: "10" gives 10 and 0, "3 4" gives 3 and 4. Both results are zeroed
    // first, so callers that ignore the return value see zero dimensions when there is no usable
    // text.
    if (!detail || !*detail) return FALSE;
    std::u16string_view text(detail);
    std::size_t used = 0;
    *first = kr::u16toul(text, 0, &used);
    // Nothing was consumed, so the text does not start with a number.
    if (used == 0) return FALSE;
    std::u16string_view rest = text.substr(used);
    while (!rest.empty() && rest[0] == u' ') rest.remove_prefix(1);
    if (!rest.empty()) *second = kr::u16toul(rest, 0);
    return TRUE;
}

namespace {

// Decides IsSigned for a detail, which controls sign extension when a value is widened or
// converted. Enums count as signed; characters of type CHARZ do not.
bool isSignedCode(uint32_t code) {
    switch (code) {
    case tsxrTypeChar:
    case tsxrTypeShort:
    case tsxrTypeInt:
    case tsxrTypeLong:
    case tsxrTypeEnum:
    case tsxrTypeBOOLEAN:
    case tsxrTypeINT8:
    case tsxrTypeINT16:
    case tsxrTypeINT32: return true;
    default: return false;
    }
}

// The codes accepted as plain integer targets, signed and unsigned. Floating-point codes are
// absent, so _cpvdDetailFromEntry rejects them as unsupported.
bool isIntegerCode(uint32_t code) {
    switch (code) {
    case tsxrTypeChar:
    case tsxrTypeShort:
    case tsxrTypeInt:
    case tsxrTypeLong:
    case tsxrTypeUnsignedChar:
    case tsxrTypeUnsignedShort:
    case tsxrTypeUnsignedInt:
    case tsxrTypeUnsignedLong:
    case tsxrTypeEnum:
    case tsxrTypeBOOLEAN:
    case tsxrTypeINT8:
    case tsxrTypeINT16:
    case tsxrTypeINT32:
    case tsxrTypeUINT8:
    case tsxrTypeUINT16:
    case tsxrTypeUINT32:
    case tsxrTypeUINT64: return true;
    default: return false;
    }
}

}  // namespace

// Builds a detail from a type entry, optionally with one more pointer level. It works in three
// steps: dereference type, target entry, then the representation that follows from both. The
// result is assembled in a local and stored at the end, so out stays empty on failure. A text that
// out held before is not released.
BOOLEAN _cpvdDetailFromEntry(__cpHandle shell, const __tsxrEntry* entry, BOOLEAN addPointer, __cpValueDetail* out) {
    *out = __cpValueDetail{};
    if (!entry) return FALSE;
    __cpValueDetail d{};
    if (!addPointer) {
        // The entry is kept just when it describes the type exactly. With an added pointer TSEntry
        // stays null, and _cpvdElementSize falls back to the target entry.
        d.TSEntry = entry;
        d.DereferenceType = entry->DereferenceType;
    } else {
        switch (entry->DereferenceType) {
        // Adding a level turns a plain int into a pointer to int, and a pointer to int into a
        // pointer to pointer. Beyond two levels there is no dereference type to express the
        // result.
        case tsxrDerefNone: d.DereferenceType = tsxrDerefPointer; break;
        case tsxrDerefPointer: d.DereferenceType = tsxrDerefPointerPointer; break;
        case tsxrDerefPointerPointer: _cpError(shell, u"* makes 3 levels of pointer - limit is 2"); return FALSE;
        case tsxrDerefArray:
        case tsxrDerefArrayOfPointers:
        case tsxrDerefArray2: _cpError(shell, u"* to array is not supported"); return FALSE;
        case tsxrDerefFunction: _cpError(shell, u"* to function definition is not supported"); return FALSE;
        case tsxrDerefFunctionPointer:
        case tsxrDerefFunctionPointerPointer: _cpError(shell, u"* to function pointers is not supported"); return FALSE;
        default: _cpError(shell, u"Unknown dereference 0x%x", entry->DereferenceType); return FALSE;
        }
    }

    uint32_t code = entry->Type;
    switch (code) {
    // These two codes are pointers by themselves, so their target is what they point to and not
    // the type of the entry.
    case tsxrTypeVOIDP: d.TargetEntry = tsxrBase_void; break;
    case tsxrTypeCHARPZ: d.TargetEntry = tsxrBase_CHARZ; break;
    case tsxrTypeStruct:
    case tsxrTypeUnion:
    case tsxrTypeEnum: d.TargetEntry = tsxrDefinitionOf(entry); break;
    default:
        if (code == tsxrTypeVoid || code == tsxrTypeCHARZ || isIntegerCode(code)) d.TargetEntry = tsxrBuiltin(code);
        break;
    }
    // Reached for a code outside the cases above, or when the lookup of the definition or built-in
    // type gave nothing.
    if (!d.TargetEntry) {
        _cpError(shell, u"Unsupported target type 0x%x", code);
        return FALSE;
    }

    switch (d.DereferenceType) {
    case tsxrDerefPointerPointer:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer: d.Representation = RepresentationPointer; break;
    case tsxrDerefArray:
    case tsxrDerefArrayOfPointers:
    case tsxrDerefArray2: d.Representation = RepresentationArray; break;
    case tsxrDerefPointer:
        // A pointer whose type code is CHARPZ stays a string, so it is handled as text and not as
        // a bare address.
        d.Representation = code == tsxrTypeCHARPZ ? RepresentationCHARPZ : RepresentationPointer;
        break;
    case tsxrDerefNone:
        switch (code) {
        case tsxrTypeVoid: d.Representation = RepresentationVoid; break;
        case tsxrTypeStruct: d.Representation = RepresentationStruct; break;
        case tsxrTypeUnion: d.Representation = RepresentationUnion; break;
        case tsxrTypeCHARZ: d.Representation = RepresentationCHARZ; break;
        case tsxrTypeVOIDP: d.Representation = RepresentationPointer; break;
        case tsxrTypeCHARPZ: d.Representation = RepresentationCHARPZ; break;
        default: d.Representation = RepresentationIntegral; break;
        }
        break;
    default: _cpError(shell, u"Unknown/ unsupported dereference type 0x%x", d.DereferenceType); return FALSE;
    }
    d.IsSigned = isSignedCode(code) ? TRUE : FALSE;
    // Copied after the last error return, so no failing path has a text to free. With an added
    // pointer there are no dimensions to keep, because arrays were refused above.
    if (!addPointer && entry->DereferenceDetail) d.DereferenceDetail = _cpStrDup(entry->DereferenceDetail);
    *out = d;
    return TRUE;
}

// Size of the innermost target, not of the variable: a pointer to a 4-byte integer gives 4. A
// missing target gives 0.
uint32_t _cpvdTargetSize(const __cpValueDetail& d) { return d.TargetEntry ? d.TargetEntry->Size : 0; }

// Size of one element as seen through one dereference. It differs from the target size where the
// elements are themselves pointers or rows.
uint32_t _cpvdElementSize(const __cpValueDetail& d) {
    uint32_t code = d.TSEntry ? d.TSEntry->Type : (d.TargetEntry ? d.TargetEntry->Type : 0);
    // An array of CHARPZ has a character as its target, but its elements are pointers, so the
    // target size would be too small.
    bool selfPointer = code == tsxrTypeCHARPZ || code == tsxrTypeVOIDP;
    switch (d.DereferenceType) {
    case tsxrDerefArray: return selfPointer ? tsxrPointerSize : _cpvdTargetSize(d);
    case tsxrDerefPointerPointer:
    case tsxrDerefArrayOfPointers: return tsxrPointerSize;
    case tsxrDerefArray2: {
        uint32_t first = 0, second = 0;
        _cpvdDimensions(d.DereferenceDetail, &first, &second);
        // An element of a two-dimensional array is a whole row. With dimensions "3 4" and a 2-byte
        // target that is 4 * 2 = 8 bytes.
        return second * _cpvdTargetSize(d);
    }
    default: return _cpvdTargetSize(d);
    }
}

// Arrays count as pointers because their Value holds the address of the block, not its contents.
BOOLEAN _cpvdIsPointerLike(const __cpValueDetail& d) {
    return d.Representation == RepresentationPointer || d.Representation == RepresentationArray ||
           d.Representation == RepresentationCHARPZ;
}

BOOLEAN _cpvdIsIntegralLike(const __cpValueDetail& d) {
    return d.Representation == RepresentationIntegral || d.Representation == RepresentationCHARZ;
}

// ---- operands ----

void _cpOperandInit(__cpOperand* op, std::u16string_view identifier, __cpOrigin origin,
                    __cpDataRepresentation representation) {
    // Clears without releasing, so the operand must not own anything when it is passed in.
    std::memset(static_cast<void*>(op), 0, sizeof(*op));
    _cpFieldSet(op->Identifier, identifier);
    op->Origin = origin;
    _cpvdDetailInit(&op->ValueDetail, representation);
}

namespace {

// A scanned type or argument definition belongs to its compile-time operand.
bool ownsPair(const __cpOperand& op) {
    // Origin decides the ownership. The same pair pushed with another origin is borrowed, and
    // releasing the operand leaves it alone.
    return (op.Origin == OriginScanTYPE || op.Origin == OriginScanSYNTAX) &&
           op.ValueDetail.Representation == RepresentationPointer;
}

}  // namespace

// The pointer is untyped, so isSyntax has to match what was stored: a definition when set, a value
// detail otherwise.
void _cpTextAndPointerFree(__cpTextAndPointer* pair, BOOLEAN isSyntax) {
    if (!pair) return;
    _cpStrFree(pair->Text);
    if (isSyntax) {
        _cpsgDefinitionDestroy(static_cast<__cpsgDefinition*>(pair->Pointer));
    } else if (auto* d = static_cast<__cpValueDetail*>(pair->Pointer)) {
        _cpvdDetailRelease(d);
        delete d;
    }
    delete pair;
}

// Frees the text, the scanned pair and the detail text of an operand. The block of an array,
// struct or union is not freed, because operands loaded from a variable share it with the slot;
// _cpvdSlotRelease does that.
void _cpOperandRelease(__cpOperand* op) {
    if (!op) return;
    if (op->ValueDetail.Representation == RepresentationText) {
        _cpStrFree(reinterpret_cast<char16_t*>(op->Value));
        // Resetting Value keeps a repeated release from freeing the same text, since the
        // representation stays as it was.
        op->Value = 0;
    }
    if (ownsPair(*op)) {
        _cpTextAndPointerFree(reinterpret_cast<__cpTextAndPointer*>(op->Value), op->Origin == OriginScanSYNTAX);
        op->Value = 0;
    }
    _cpvdDetailRelease(&op->ValueDetail);
}

// Makes a copy that can be released independently of its source, except that blocks and plain
// pointers are shared by address. OUTPUTName is not copied and stays empty. The target is
// overwritten without a release.
void _cpOperandDuplicate(__cpHandle shell, __cpOperand* to, const __cpOperand& from) {
    std::memset(static_cast<void*>(to), 0, sizeof(*to));
    std::memcpy(to->Identifier, from.Identifier, sizeof(to->Identifier));
    to->Index = from.Index;
    to->Origin = from.Origin;
    to->Address = from.Address;
    to->DataType = from.DataType;
    to->DereferenceType = from.DereferenceType;
    to->DataSize = from.DataSize;
    _cpvdDetailCopy(&to->ValueDetail, from.ValueDetail);
    switch (from.ValueDetail.Representation) {
    case RepresentationText:
        to->Value =
            from.Value ? reinterpret_cast<uintptr_t>(_cpStrDup(reinterpret_cast<const char16_t*>(from.Value))) : 0;
        break;
    case RepresentationPointer:
        if (ownsPair(from) && from.Value) {
            // The copy gets a pair of its own.
            auto* pair = reinterpret_cast<const __cpTextAndPointer*>(from.Value);
            void* pointer = nullptr;
            if (from.Origin == OriginScanSYNTAX) {
                auto* definition = new __cpsgDefinition(*static_cast<const __cpsgDefinition*>(pair->Pointer));
                // Copying the definition duplicated the text pointers of its elements. Each one is
                // replaced by a text of its own, or both definitions would free the same strings.
                for (auto& e : *definition) _cpvdDetailCopy(&e.ValueDetail, __cpValueDetail(e.ValueDetail));
                pointer = definition;
            } else {
                auto* detail = new __cpValueDetail{};
                _cpvdDetailCopy(detail, *static_cast<const __cpValueDetail*>(pair->Pointer));
                pointer = detail;
            }
            to->Value =
                reinterpret_cast<uintptr_t>(new __cpTextAndPointer{_cpStrDup(pair->Text ? pair->Text : u""), pointer});
            break;
        }
        to->Value = from.Value;
        break;
    case RepresentationCHARZ:
    case RepresentationCHARPZ:
    case RepresentationIntegral:
    case RepresentationArray:
    case RepresentationStruct:
    case RepresentationUnion: to->Value = from.Value; break;
    // These carry no value, so Value stays zero from the clearing above.
    case RepresentationVoid:
    case RepresentationPoly:
    case RepresentationEOI: break;
    default:
        _cpError(shell, u"internal ** _cpOperandDuplicate representation %d", from.ValueDetail.Representation);
        break;
    }
}

// ---- managed memory ----

namespace {

// The registry of blocks handed out by _cpvdMalloc. Its order by start address is what lets
// cpManagedBytesFrom find the block around an inner address.
struct Managed {
    std::mutex lock;
    std::map<uintptr_t, std::size_t> blocks;  // start -> size
};

// A function-local static is constructed at first use, so the registry is ready even for calls
// made during static initialization.
Managed& managed() {
    static Managed m;
    return m;
}

}  // namespace

// Returns a zeroed, registered block or raises an error. A request for 0 bytes gets a real
// one-byte block that is recorded with size 0, so each call yields an address of its own.
void* _cpvdMalloc(uint32_t size) {
    void* block = std::calloc(size ? size : 1, 1);
    if (!block) {
        gseaAttachNumber(KRgseaMemoryRequest, size);
        THROW(0x90000809);
    }
    Managed& m = managed();
    try {
        std::lock_guard guard(m.lock);
        m.blocks.emplace(reinterpret_cast<uintptr_t>(block), size);
    } catch (const std::bad_alloc&) {
        // The block could not be registered, and _cpvdFree ignores unknown addresses, so it has to
        // be freed here.
        std::free(block);
        gseaAttachNumber(KRgseaMemoryRequest, size);
        THROW(0x90000809);
    }
    return block;
}

// An address that is not the start of a registered block is ignored. This covers foreign pointers
// as well as blocks that were already freed.
void _cpvdFree(void* block) {
    if (!block) return;
    Managed& m = managed();
    std::lock_guard guard(m.lock);
    if (m.blocks.erase(reinterpret_cast<uintptr_t>(block))) std::free(block);
}

// True for the start address of a block; an address inside it does not count.
BOOLEAN _cpvdIsManaged(const void* block) {
    Managed& m = managed();
    std::lock_guard guard(m.lock);
    return m.blocks.count(reinterpret_cast<uintptr_t>(block)) ? TRUE : FALSE;
}

// Returns how many bytes remain in the managed block from this address on, or 0 outside any block.
// For a block at 0x1000 with 16 bytes, 0x1004 gives 12 and 0x1010 gives 0.
uint64_t cpManagedBytesFrom(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    Managed& m = managed();
    std::lock_guard guard(m.lock);
    // Finds the first block that starts after the address, so its predecessor is the one candidate
    // that could contain it. Having no predecessor also covers the empty registry.
    auto next = m.blocks.upper_bound(a);
    if (next == m.blocks.begin()) return 0;
    const auto& [start, size] = *std::prev(next);
    return a - start < size ? size - (a - start) : 0;
}

// Slots and operands that still hold these addresses are left dangling, so they must not be read
// afterwards. Freeing such an address later does nothing unless it has been handed out again.
void _cpvdReleaseAll() {
    Managed& m = managed();
    std::lock_guard guard(m.lock);
    for (const auto& [block, size] : m.blocks) std::free(reinterpret_cast<void*>(block));
    m.blocks.clear();
}
