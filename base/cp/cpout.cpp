// OUTPUT value dumps: scalars with their readings, enumerations by name,
// strings as text, structures member by member through the type
// dictionary, arrays as text or as a hexadecimal and character dump, all
// bounded by OUTPUTBytes. Addresses are 64-bit here, so they are written
// with all their digits ("0x%08I64x").
#include <cstring>
#include <cwctype>

#include "base/cp/cpst_internal.h"

namespace {

// Turns a value and its type dictionary records into lines of text printed on the shell.
// _cpoutValue chooses the form from the operand's representation and hands integral values and
// described structures to _cpoutTyped, and arrays to _cpoutArray. _cpoutTyped walks the type's
// records, calls itself for members held by value and asks instanceValue for the text of a single
// member, which in turn sends array members to _cpoutArray. _cpoutArray writes wide text itself
// and leaves other contents to _cpoutBytes. The callers print "name = " without a line end first,
// so the value printed next must finish that line.
void line(__cpHandle shell, std::u16string_view text) { _cpPrint(shell, text); }

template <class T>
T read(const void* address) {
    // Copying the bytes allows an address that is not aligned for T, as a member of a packed
    // structure may be. T has to be a type that can be filled bytewise.
    T value{};
    std::memcpy(&value, address, sizeof(T));
    return value;
}

const uint8_t* at(const void* base, const __tsxrEntry& e) {
    // A member lies at its Offset less its Bias from the base: Offset 12 with Bias 4 is 8 bytes
    // in.
    return static_cast<const uint8_t*>(base) + e.Offset - e.Bias;
}

uint64_t pointerAt(const void* address) { return read<uintptr_t>(address); }

std::u16string typeName(const __tsxrEntry& e) {
    return _cpTypeName(e.Type, e.DereferenceType, e.DereferenceDetail, static_cast<const __tsxrEntry*>(e.Pointer));
}

// A wide string of at most `limit` characters (0: up to its terminator).
std::u16string wideText(const char16_t* text, uint32_t limit) {
    std::u16string out;
    if (!text) return out;
    // The terminator ends the text even below the limit, so the four characters h, i, 0, 0 give
    // "hi". With a limit above 0, an array filled to its last character is not read past its end.
    for (uint32_t i = 0; (limit == 0 || i < limit) && text[i]; ++i) out += text[i];
    return out;
}

// The size in the element's own record comes first, then the size of the built-in type. With
// neither, elements count as single bytes, so the dump can still be divided into entries.
uint32_t elementSize(uint32_t type, const __tsxrEntry* element) {
    if (element && element->Size) return element->Size;
    if (const __tsxrEntry* b = tsxrBuiltin(type)) return b->Size;
    return 1;
}

std::u16string enumName(const __tsxrEntry* head, int32_t value) {
    const __tsxrEntry* definition = head ? tsxrDefinitionOf(head) : nullptr;
    auto* values = definition ? static_cast<const __tsxrEnumValue*>(definition->Pointer) : nullptr;
    // The list ends at the first record without an Identifier. Where two names share a value, the
    // earlier one is returned, and an empty result tells the caller that no name was found.
    for (const __tsxrEnumValue* v = values; v && v->Identifier; ++v)
        if (v->Value == value) return v->Identifier;
    return u"";
}

// The value of an EntryInstance record, by declarator and type code.
std::u16string instanceValue(__cpHandle shell, const __tsxrEntry& e, const uint8_t* p, std::u16string_view indent) {
    // The declarator is settled before the type code. Only a plain value (tsxrDerefNone) goes on
    // to the second switch; pointers, arrays and functions return from this one.
    switch (e.DereferenceType) {
    case tsxrDerefNone: break;
    case tsxrDerefPointer:
        if (e.Type == tsxrTypeCHARPZ && __cpGlobal.OUTPUTCHARAsText) {
            auto* text = reinterpret_cast<const char16_t*>(pointerAt(p));
            return text ? kr::format(u"\"%s\"\n", wideText(text, 0)) : u"0x00000000 - null\n";
        }
        return kr::format(u"0x%08I64x\n", pointerAt(p));
    case tsxrDerefPointerPointer: return kr::format(u"0x%08I64x\n", pointerAt(p));
    case tsxrDerefFunction: return u"Function Definition ??\n";
    case tsxrDerefArray:
    case tsxrDerefArrayOfPointers:
    case tsxrDerefArray2:
        // _cpoutArray prints its lines itself, so the empty string returned afterwards adds
        // nothing to them.
        _cpoutArray(shell, p, indent, e.DereferenceType, e.Type, e.DereferenceDetail,
                    static_cast<const __tsxrEntry*>(e.Pointer));
        return u"";
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer: {
        uint64_t v = pointerAt(p);
        return v ? kr::format(u"%08I64x\n", v) : u"- NULL -\n";
    }
    default: return u"\n";
    }
    switch (e.Type) {
    case tsxrTypeVOIDP: return kr::format(u"0x%08I64x\n", pointerAt(p));
    case tsxrTypeVoid: return u"void\n";
    case tsxrTypeChar:
    case 0x0082: {
        int8_t c = read<int8_t>(p);
        // The character goes through uint8_t so that a negative byte is not sign-extended into a
        // different character: byte 0xE9 is shown as character 0xE9 with the number -23.
        return kr::format(u"%c (%d)\n", static_cast<char16_t>(static_cast<uint8_t>(c)), static_cast<int32_t>(c));
    }
    case tsxrTypeCHARZ: {
        char16_t c = read<char16_t>(p);
        return kr::format(u"%c (%d)\n", c, static_cast<int32_t>(c));
    }
    case tsxrTypeShort:
    case 0x000C:
    case 0x0084:
    case 0x008C:
    case tsxrTypeINT16: return kr::format(u"%d\n", static_cast<int32_t>(read<int16_t>(p)));
    case tsxrTypeINT8: return kr::format(u"%d\n", static_cast<int32_t>(read<int8_t>(p)));
    case tsxrTypeInt:
    case 0x0000:
    case 0x0080:
    case 0x0088: return kr::format(u"%d\n", read<int32_t>(p));
    // Long values are read as four bytes, whatever width the compiler gives its own long.
    case tsxrTypeLong:
    case 0x0018:
    case 0x0090:
    case 0x0098:
    case tsxrTypeINT32: return kr::format(u"%ld\n", read<int32_t>(p));
    case tsxrTypeFloat: return u"?? float not supported ??\n";
    case tsxrTypeDouble: return u"?? double not supported ??\n";
    case tsxrTypeLongDouble: return u"?? long double not supported ??\n";
    case tsxrTypeUnsignedChar: {
        uint8_t c = read<uint8_t>(p);
        return kr::format(u"%c (%u)\n", static_cast<char16_t>(c), static_cast<uint32_t>(c));
    }
    case tsxrTypeUnsignedShort:
    case 0x010C: {
        uint16_t v = read<uint16_t>(p);
        // Both readings of the same bits are shown, so 0xFFFF comes out as "65535 (-1)". The wider
        // unsigned types below follow the same pattern.
        return kr::format(u"%u (%d)\n", static_cast<uint32_t>(v), static_cast<int32_t>(static_cast<int16_t>(v)));
    }
    case tsxrTypeUnsigned:
    case tsxrTypeUnsignedInt: {
        uint32_t v = read<uint32_t>(p);
        return kr::format(u"%u (%d)\n", v, static_cast<int32_t>(v));
    }
    case tsxrTypeUnsignedLong:
    case 0x0118: {
        uint32_t v = read<uint32_t>(p);
        return kr::format(u"%lu (%ld)\n", v, static_cast<int32_t>(v));
    }
    case tsxrTypeInt64: return kr::format(u"%I64d\n", read<int64_t>(p));
    case tsxrTypeUnsignedInt64: {
        uint64_t v = read<uint64_t>(p);
        return kr::format(u"%I64u (%I64d)\n", v, static_cast<int64_t>(v));
    }
    // A structure is not expanded from an instance record; _cpoutTyped descends only through
    // EntryMap records.
    case tsxrTypeStruct: return u"?? struct instance ??\n";
    case tsxrTypeUnion: return u"?? union instance ??\n";
    case tsxrTypeEnum: {
        std::u16string prefix;
        int32_t v = 0;
        // The stored size decides how many bytes are read. One byte is taken as unsigned and two
        // or four as signed, so 0xFF is looked up as 255 but 0xFFFF as -1, and the values in the
        // enumeration's list have to match that reading.
        switch (e.Size) {
        case 1: v = read<uint8_t>(p); break;
        case 2: v = read<int16_t>(p); break;
        case 4: v = read<int32_t>(p); break;
        default:
            prefix = kr::format(u"?? %d byte enum ??", static_cast<int32_t>(e.Size));
            v = read<int32_t>(p);
            break;
        }
        std::u16string name = enumName(static_cast<const __tsxrEntry*>(e.Pointer), v);
        return prefix + (name.empty() ? kr::format(u"%d (]\n", v) : kr::format(u"%d (%s)\n", v, name));
    }
    case tsxrTypeBOOLEAN: {
        uint8_t b = read<uint8_t>(p);
        // A byte other than zero counts as TRUE, and the number stays visible beside the word: 2
        // gives "TRUE (2)".
        return kr::format(u"%s (%d)\n", b ? u"TRUE" : u"FALSE", static_cast<int32_t>(b));
    }
    case tsxrTypeCHARPZ: return u"?? CHARPZ instance ??\n";
    case tsxrTypeUINT8: {
        uint8_t v = read<uint8_t>(p);
        return kr::format(u"0x%02x (%d)\n", static_cast<uint32_t>(v), static_cast<int32_t>(v));
    }
    case tsxrTypeUINT16: {
        uint16_t v = read<uint16_t>(p);
        return kr::format(u"0x%04x (%d)\n", static_cast<uint32_t>(v), static_cast<int32_t>(v));
    }
    case tsxrTypeUINT32: {
        uint32_t v = read<uint32_t>(p);
        return kr::format(u"0x%08lx (%ld)\n", v, static_cast<int32_t>(v));
    }
    case tsxrTypeUINT64:
        // The four 16-bit groups appear in memory order, lowest address first. With little-endian
        // storage 0x0004000300020001 therefore reads "0001 0002 0003 0004".
        return kr::format(u"%04x %04x %04x %04x\n", static_cast<uint32_t>(read<uint16_t>(p)),
                          static_cast<uint32_t>(read<uint16_t>(p + 2)), static_cast<uint32_t>(read<uint16_t>(p + 4)),
                          static_cast<uint32_t>(read<uint16_t>(p + 6)));
    default: return kr::format(u"?? Unknown 0x%x ??\n", e.Type);
    }
}

// Bytes outside printable ASCII become blanks, so each byte keeps exactly one column in the
// character part.
char16_t shown(uint8_t b) { return (b >= 0x20 && b < 0x7F) ? static_cast<char16_t>(b) : u' '; }

// Nested maps of a type that holds itself by value would not end; real
// records never nest this deep.
constexpr int typedDepthLimit = 32;
// Each thread counts its own nesting, so dumps running at the same time do not use up one
// another's depth.
thread_local int typedDepth = 0;

}  // namespace

// A non-zero second dimension makes the data a matrix of first rows with second entries each;
// otherwise all entries form one row. The byte limit is tested after each printed line.
void _cpoutBytes(__cpHandle shell, std::u16string_view indent, const void* address, uint32_t first, uint32_t second,
                 uint32_t size) {
    // The product is formed in 64 bits, so two large dimensions do not wrap before the count is
    // narrowed for display.
    uint64_t count = second ? uint64_t(first) * second : first;
    // No line end here: either the zero-limit notice or the line end below completes the heading.
    line(shell, kr::format(u"%lu %u byte entries", static_cast<uint32_t>(count), size));
    uint32_t limit = __cpGlobal.OUTPUTBytes;
    if (limit == 0) {
        line(shell, u" >> 0 byte output limit <<\n");
        return;
    }
    line(shell, u"\n");
    // A null address or a zero size leaves just the heading. The size is also the divisor for the
    // entry index further down.
    if (!address || size == 0) return;
    auto* bytes = static_cast<const uint8_t*>(address);
    // For 3 rows of 10 two-byte entries, rowBytes is 20 and rows is 3, so each row takes two
    // lines, of 16 and 4 bytes.
    uint64_t rowBytes = uint64_t(second ? second : first) * size, rows = second ? first : 1, done = 0;
    for (uint64_t row = 0; row < rows; ++row) {
        for (uint64_t offset = 0; offset < rowBytes; offset += 16) {
            uint64_t n = rowBytes - offset < 16 ? rowBytes - offset : 16;
            std::u16string hex, chars;
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t b = bytes[row * rowBytes + offset + i];
                hex += kr::format(u"%02x", static_cast<uint32_t>(b));
                // A blank follows each group of four bytes except the last on the line. Sixteen
                // bytes thus take 32 digits and 3 blanks, the 35 columns that the format pads to,
                // which keeps the characters aligned on shorter lines.
                if (i % 4 == 3 && i + 1 < n) hex += u' ';
                chars += shown(b);
            }
            // The index counts entries, not bytes: with two-byte entries the line at offset 16 is
            // labelled 8.
            auto index = static_cast<uint32_t>(offset / size);
            if (second)
                line(shell, kr::format(u"%s  [%lu][%2lu] %-35s %s\n", indent, static_cast<uint32_t>(row), index, hex,
                                       chars));
            else
                line(shell, kr::format(u"%s  [%2lu] %-35s %s\n", indent, index, hex, chars));
            done += n;
            // Since whole lines are written before this test, a limit of 20 lets 32 bytes through.
            // The notice appears only when bytes remain, so 16 bytes under a limit of 16 end
            // without it.
            if (done >= limit && done < rows * rowBytes) {
                line(shell, kr::format(u"%s  >> output limit (%u) reached <<\n", indent, limit));
                return;
            }
        }
    }
}

void _cpoutArray(__cpHandle shell, const void* address, std::u16string_view indent, uint32_t declarator,
                 uint32_t type, const char16_t* detail, const __tsxrEntry* element) {
    uint32_t first = 0, second = 0;
    // The dimensions come out of the declarator's detail text; u"4", for example, stands for four
    // entries.
    _cpvdDimensions(detail, &first, &second);
    uint32_t limit = __cpGlobal.OUTPUTBytes;
    // A zero limit also switches off the text forms, so the array reaches _cpoutBytes, which
    // prints the zero-limit notice.
    bool asText = __cpGlobal.OUTPUTCHARAsText && limit > 0;
    switch (declarator) {
    case tsxrDerefArray:
        if (type == tsxrTypeCHARZ && asText) {
            // The declared count bounds the text, and a null address yields an empty pair of
            // quotes because wideText accepts null.
            line(shell, kr::format(u"\"%s\"\n", wideText(static_cast<const char16_t*>(address), first)));
            return;
        }
        _cpoutBytes(shell, indent, address, first, 0, elementSize(type, element));
        return;
    case tsxrDerefArrayOfPointers:
        if (type == tsxrTypeCHARPZ && asText && address) {
            line(shell, kr::format(u"%lu %u byte entries\n", first, tsxrPointerSize));
            uint64_t done = 0;
            for (uint32_t i = 0; i < first; ++i) {
                // Only the pointers count against the limit, not the strings they lead to. With
                // 8-byte pointers and a limit of 16, two entries are written and the notice takes
                // the place of the third.
                if (done >= limit) {
                    line(shell, kr::format(u"%s  [%2lu] >> output limit (%u) reached <<\n", indent, i, limit));
                    return;
                }
                uint64_t p = pointerAt(static_cast<const uint8_t*>(address) + uint64_t(i) * tsxrPointerSize);
                std::u16string text =
                    p ? kr::format(u"\"%s\"\n", wideText(reinterpret_cast<const char16_t*>(p), 0)) : u"- NULL -\n";
                line(shell, kr::format(u"%s  [%2lu] %08I64x %s", indent, i, p, text));
                done += tsxrPointerSize;
            }
            return;
        }
        _cpoutBytes(shell, indent, address, first, 0, tsxrPointerSize);
        return;
    case tsxrDerefArray2:
        // A null address skips the text form, as the rows are addressed directly here; _cpoutBytes
        // then writes the heading alone.
        if (type == tsxrTypeCHARZ && asText && address) {
            line(shell, kr::format(u"%lu %u byte entries\n", first * second, 2u));
            uint64_t done = 0;
            for (uint32_t row = 0; row < first; ++row) {
                if (done >= limit) {
                    line(shell, kr::format(u"%s  [%2lu] >> output limit (%u) reached <<\n", indent, row, limit));
                    return;
                }
                // Rows lie one after another without gaps, so with a second dimension of 10, row 2
                // starts at character 20. Passing second as the limit keeps a row without a
                // terminator from running into the next one.
                auto* text = static_cast<const char16_t*>(address) + uint64_t(row) * second;
                line(shell, kr::format(u"%s  [%2lu] \"%s\"\n", indent, row, wideText(text, second)));
                done += uint64_t(second) * 2;
            }
            return;
        }
        _cpoutBytes(shell, indent, address, first, second, elementSize(type, element));
        return;
    // Ends the "name = " line that the caller has begun.
    default: line(shell, u"\n"); return;
    }
}

// Walks the records up to EntryEnd, which the table must contain. Brackets are written at the
// given indent and members two blanks further in. The name passed in belongs to the whole value,
// so it follows the closing bracket.
void _cpoutTyped(__cpHandle shell, const char16_t* name, const void* base, const __tsxrEntry* type,
                 std::u16string_view indent) {
    const char16_t* given = name ? name : u"";
    if (!base) {
        line(shell, kr::format(u"%s%s = NULL base address\n", indent, given));
        return;
    }
    // Without a type, or at the nesting limit, nothing is written and the caller simply goes on
    // with its next record.
    if (!type || typedDepth >= typedDepthLimit) return;
    ++typedDepth;
    std::u16string inner = std::u16string(indent) + u"  ";
    for (const __tsxrEntry* e = type; e->EntryType != EntryEnd; ++e) {
        // A record without a name takes the name of the whole value. That is how a variable of a
        // built-in type shows its own name, as in "INT32 i = -3".
        const char16_t* member = e->Name && e->Name[0] ? e->Name : given;
        switch (e->EntryType) {
        case EntryMap:
            // The member's address becomes the new base and its name the new whole, so the nested
            // structure closes with "} In" for a member In, two blanks further in.
            _cpoutTyped(shell, member, at(base, *e), static_cast<const __tsxrEntry*>(e->Pointer), inner);
            break;
        case EntryStructStart:
        case EntryUnionStart: {
            const char16_t* kind = e->EntryType == EntryStructStart ? u"struct" : u"union";
            if (e->Name && e->Name[0])
                line(shell, kr::format(u"%s%s %s\n", indent, kind, e->Name));
            else
                line(shell, kr::format(u"%s%s\n", indent, kind));
            line(shell, kr::format(u"%s{\n", indent));
            break;
        }
        case EntryStructEnd:
        case EntryUnionEnd: line(shell, kr::format(u"%s} %s\n", indent, given)); break;
        case EntryBitField: line(shell, kr::format(u"%s%s Bit field : not supported\n", indent, member)); break;
        case EntryDereference:
            line(shell, kr::format(u"%s%s Dereference %s too complex: not supported\n", indent, member,
                                   e->DereferenceDetail ? e->DereferenceDetail : u""));
            break;
        case EntryFunction: line(shell, kr::format(u"%s%s function : not supported\n", indent, member)); break;
        case EntryInstance:
            line(shell, kr::format(u"%s  %s %s = ", indent, typeName(*e), member));
            // The prefix has to be printed before instanceValue is called, because an array member
            // writes its lines during that call.
            line(shell, instanceValue(shell, *e, at(base, *e), indent));
            break;
        default: break;  // heads: the records that follow describe the type
        }
    }
    --typedDepth;
}

// Depending on the representation, op.Value is the value itself or the address of the text, array
// or structure to show.
void _cpoutValue(__cpHandle shell, const __cpOperand& op) {
    try {
        const std::u16string_view indent = u"  ";
        const __cpValueDetail& d = op.ValueDetail;
        // Other origins, such as a computed value, get an empty name, so OUTPUT 7 gives "INT32  =
        // 7" with two blanks.
        bool named = op.Origin == OriginElement || op.Origin == OriginVariable || op.Origin == OriginArgument;
        std::u16string name = named ? std::u16string(op.OUTPUTName) : std::u16string();
        uint64_t value = op.Value;
        auto value32 = static_cast<uint32_t>(op.Value);
        switch (d.Representation) {
        case RepresentationVoid:
            line(shell, name.empty() ? kr::format(u"%svoid value\n", indent) : kr::format(u"%s%s = void\n", indent, name));
            return;
        case RepresentationPoly:
            line(shell, kr::format(u"%sPolymorphic representation for %s = 0x%08lx (%ld)\n", indent, name, value32,
                                   static_cast<int32_t>(value32)));
            return;
        case RepresentationText:
            line(shell, kr::format(u"%s%s\n", indent, wideText(reinterpret_cast<const char16_t*>(op.Value), 0)));
            return;
        case RepresentationCHARPZ: {
            auto* text = reinterpret_cast<const char16_t*>(op.Value);
            // An unnamed string is written bare, while a named one gets quotes. A null pointer
            // shows as - NULL - only with a name; without one the line holds just the indent.
            if (name.empty())
                line(shell, kr::format(u"%s%s\n", indent, wideText(text, 0)));
            else if (text)
                line(shell, kr::format(u"%s%s = \"%s\"\n", indent, name, wideText(text, 0)));
            else
                line(shell, kr::format(u"%s%s = - NULL -\n", indent, name));
            return;
        }
        case RepresentationCHARZ:
        case RepresentationIntegral: {
            const __tsxrEntry* type = d.TargetEntry;
            // A value without a type record borrows a built-in one: CHARZ for a character,
            // otherwise INT32 or UINT32 according to its sign.
            if (!type)
                type = tsxrBuiltin(d.Representation == RepresentationCHARZ ? tsxrTypeCHARZ
                                   : d.IsSigned                           ? tsxrTypeINT32
                                                                          : tsxrTypeUINT32);
            uint64_t cell = op.Value;  // the value's low bytes first, as a variable holds it
            // The indent is empty because _cpoutTyped puts two blanks before an instance by
            // itself.
            _cpoutTyped(shell, name.c_str(), &cell, type, u"");
            return;
        }
        case RepresentationPointer:
            if (!d.TargetEntry)
                line(shell, kr::format(u"%spointer * %s = 0x%08I64x\n", indent, name, value));
            else
                line(shell, kr::format(u"%s%s* %s = 0x%08I64x\n", indent,
                                       _cpTypeName(d.TargetEntry->Type, 0, nullptr, d.TargetEntry), name, value));
            return;
        case RepresentationArray: {
            const __tsxrEntry* element = d.TargetEntry;
            // Leaves the line open for _cpoutArray, which continues it with the quoted text or the
            // heading of the dump.
            line(shell, kr::format(u"%s%s %s = ", indent, _cpDetailTypeName(d), name));
            _cpoutArray(shell, reinterpret_cast<const void*>(op.Value), indent, d.DereferenceType,
                        element ? element->Type : 0, d.DereferenceDetail, element);
            return;
        }
        case RepresentationStruct:
        case RepresentationUnion:
            if (!d.TargetEntry)
                line(shell, kr::format(u"%s%s 0x%08I64x - struct/ union of unknown extraction ??\n", indent, name, value));
            else
                _cpoutTyped(shell, name.c_str(), reinterpret_cast<const void*>(op.Value), d.TargetEntry, indent);
            return;
        default:
            line(shell, kr::format(u"%sUnknown representation %d for %s = 0x%08lx (%ld)\n", indent,
                                   static_cast<int32_t>(d.Representation), name, value32,
                                   static_cast<int32_t>(value32)));
            return;
        }
    } catch (const std::bad_alloc&) {
        // Building the text can run out of memory at many points; the statement then ends with an
        // error message instead of an exception reaching its caller.
        _cpError(shell, u"internal ** out of memory writing a value");
    }
}
