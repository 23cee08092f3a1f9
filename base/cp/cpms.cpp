// Message printers, the prompt, the operand trace line and the type-name
// printer of the command processor.
#include <pthread.h>

#include <cstring>

#include "base/cp/cpcore.h"
#include "base/pi/pie.h"

namespace {

// The sink is per thread, so one thread's capture does not receive lines printed by another. Null
// means that nothing is captured.
thread_local std::vector<std::u16string>* captureSink = nullptr;

// The printers' line limit, frame included.
constexpr std::size_t lineLimit = 512;

// Called after the screen output. If memory runs out the line is missing from the sink, but
// printing goes on.
void capture(std::u16string_view line) {
    if (!captureSink) return;
    try {
        captureSink->emplace_back(line);
    } catch (const std::bad_alloc&) {
    }
}

__piciScreenHandle screenOf(__cpHandle shell) { return shell ? shell->Screen : nullptr; }

std::u16string promptText(__cpHandle shell) {
    if (!shell) return u"";
    const char16_t* name = shell->SourceName ? shell->SourceName : (shell->ShellName ? shell->ShellName : u"");
    // SourceLine is 0 for keyboard input and before the first script line, and then no number is
    // shown.
    if (shell->SourceLine >= 1)
        return kr::format(u"%s:%3d (%s) %s>", name, shell->SourceLine, shell->Group, shell->ContextPrompt);
    return kr::format(u"%s (%s) %s>", name, shell->Group, shell->ContextPrompt);
}

}  // namespace

// The vector stays the caller's, and only its address is kept: pass null before it goes out of
// use. The setting holds for the calling thread only.
void _cpMessageCapture(std::vector<std::u16string>* sink) { captureSink = sink; }

// The text goes through "%s", so percent signs in it are printed as they are. Unlike
// _cpMessageWrite, this adds no line end and sets no length limit.
void _cpPrint(__cpHandle shell, std::u16string_view text) {
    piciPrintf(screenOf(shell), u"%s", text);
    capture(text);
}

// Prints one message line, framed by its kind, and copies it to the sink. An error or warning is
// preceded by the script line that caused it if _cpTokenGet has left one pending.
void _cpMessageWrite(__cpHandle shell, cpMessageKind kind, std::u16string_view text) {
    try {
        if (shell && kind != cpMessagePlain && shell->IfEchoErrorText) {
            // Cleared before printing, so that several messages about one script line show that
            // line once. Plain messages leave the flag set for the next error or warning.
            shell->IfEchoErrorText = FALSE;
            std::u16string echo = promptText(shell) + u" " + shell->EchoErrorText;
            piciPrintf(screenOf(shell), u"%s\n", echo);
            capture(echo);
        }
        std::u16string line;
        if (kind == cpMessageError)
            line = u"**" + std::u16string(text) + u"**";
        else if (kind == cpMessageWarning)
            line = u">>" + std::u16string(text) + u"<<";
        else
            line = std::u16string(text);
        // An error text of 508 characters just fits with its four asterisks; one of 509 makes 513
        // and loses the last asterisk.
        if (line.size() > lineLimit) line.resize(lineLimit);
        piciPrintf(screenOf(shell), u"%s\n", line);
        capture(line);
    } catch (const std::bad_alloc&) {
        // Reporting never fails its caller.
    }
}

void _cpAllowableBreak(const char* file, int line) { pitBreakpointNT(file, line, pitBreakpointStackTrace); }

// Adds no line end: typed input or the echoed script line continues right behind the prompt.
void _cpPromptPrint(__cpHandle shell) {
    try {
        std::u16string prompt = promptText(shell);
        piciPrintf(screenOf(shell), u"%s", prompt);
        capture(prompt);
    } catch (const std::bad_alloc&) {
    }
}

// Tells whether less than cpStackReserve bytes of this thread's stack are left. blockLoop asks
// before each recursion.
BOOLEAN _cpStackShort() {
    // The lowest address of this thread's stack, found once per thread
    // (1: unknown, never short).
    thread_local uintptr_t low = 0;
    if (!low) {
        // Set before the query, so that a failed query is not repeated on each call and the
        // function keeps answering FALSE.
        low = 1;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0 && address)
                low = reinterpret_cast<uintptr_t>(address);
            // The attributes were filled by pthread_getattr_np and are released whether or not the
            // stack address could be read from them.
            pthread_attr_destroy(&attr);
        }
    }
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack grows downwards, so the room left is the distance from this frame to the low end:
    // at 0x18000 over a low end of 0x10000 it is 0x8000 bytes. Testing here > low first keeps the
    // unsigned subtraction from wrapping round.
    return low > 1 && here > low && here - low < cpStackReserve ? TRUE : FALSE;
}

// Returns a zero-terminated copy that belongs to the caller and is released with _cpStrFree. "ab"
// takes three units, the last one zero. Throws std::bad_alloc when memory runs out, which
// _cpslStateSave turns into a null result.
char16_t* _cpStrDup(std::u16string_view text) {
    auto* copy = new char16_t[text.size() + 1];
    std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    copy[text.size()] = 0;
    return copy;
}

// Matches the new[] in _cpStrDup. Null is allowed, since delete[] ignores it, and callers pass a
// null SourceName without a test.
void _cpStrFree(char16_t* text) { delete[] text; }

// Changes only a to z, where the capital lies 32 lower: 97 becomes 65. Accented letters stay as
// they are, whatever the locale.
char16_t _cpUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Compares without regard to ASCII case, so "Load" equals "LOAD". Different lengths settle it at
// once and also keep the index within both texts.
bool _cpNameEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (_cpUpper(a[i]) != _cpUpper(b[i])) return false;
    return true;
}

// Builds the name in two steps: the base type from code, then a suffix from deref with the
// dimensions found in detail. An int as a two-dimensional array of 3 and 4 gives "int [3][4]".
// entry is used only for struct, union and enum, whose names come from its definition.
std::u16string _cpTypeName(uint32_t code, uint32_t deref, const char16_t* detail, const __tsxrEntry* entry) {
    std::u16string name;
    switch (code) {
    case tsxrTypeVoid: name = u"void"; break;
    case tsxrTypeChar: name = u"char"; break;
    case tsxrTypeShort: name = u"short"; break;
    case tsxrTypeInt: name = u"int"; break;
    case tsxrTypeLong: name = u"long"; break;
    case tsxrTypeUnsignedChar: name = u"unsigned char"; break;
    case tsxrTypeUnsignedShort: name = u"unsigned short"; break;
    case tsxrTypeUnsignedInt: name = u"unsigned int"; break;
    case tsxrTypeUnsignedLong: name = u"unsigned long"; break;
    case tsxrTypeInt64: name = u"__int64"; break;
    case tsxrTypeUnsignedInt64: name = u"unsigned __int64"; break;
    case tsxrTypeBOOLEAN: name = u"BOOLEAN"; break;
    case tsxrTypeCHARPZ: name = u"CHARPZ"; break;
    case tsxrTypeCHARZ: name = u"CHARZ"; break;
    case tsxrTypeINT8: name = u"INT8"; break;
    case tsxrTypeINT16: name = u"INT16"; break;
    case tsxrTypeINT32: name = u"INT32"; break;
    case tsxrTypeUINT8: name = u"UINT8"; break;
    case tsxrTypeUINT16: name = u"UINT16"; break;
    case tsxrTypeUINT32: name = u"UINT32"; break;
    case tsxrTypeUINT64: name = u"UINT64"; break;
    case tsxrTypeVOIDP: name = u"VOIDP"; break;
    case tsxrTypeStruct:
    case tsxrTypeUnion:
    case tsxrTypeEnum: {
        const __tsxrEntry* def = tsxrDefinitionOf(entry);
        const char16_t* kind = code == tsxrTypeStruct ? u"struct" : code == tsxrTypeUnion ? u"union" : u"enum";
        // Without a definition or a name only the kind remains, followed by a blank.
        name = kr::format(u"%s %s", kind, def && def->Name ? def->Name : u"");
        break;
    }
    // An unknown code is shown as a number, so 0x2A gives "0x002a ".
    default: name = kr::format(u"0x%04x ", code); break;
    }
    // These two names already stand for pointers, so the suffix shows one star fewer: a pointer to
    // a pointer is "int **" but "CHARPZ *", and an array of five pointers is "int *[5]" but
    // "CHARPZ [5]".
    bool selfPointer = code == tsxrTypeCHARPZ || code == tsxrTypeVOIDP;
    uint32_t first = 0, second = 0;
    _cpvdDimensions(detail, &first, &second);
    switch (deref) {
    case tsxrDerefNone: break;
    case tsxrDerefPointer:
        if (!selfPointer) name += u" *";
        break;
    case tsxrDerefPointerPointer: name += selfPointer ? u" *" : u" **"; break;
    case tsxrDerefFunction: name += u" () - function definition"; break;
    case tsxrDerefArray: name += kr::format(u" [%lu]", first); break;
    case tsxrDerefArrayOfPointers: name += kr::format(selfPointer ? u" [%lu]" : u" *[%lu]", first); break;
    case tsxrDerefArray2: name += kr::format(u" [%lu][%lu]", first, second); break;
    case tsxrDerefFunctionPointer: name += u" (*)()"; break;
    case tsxrDerefFunctionPointerPointer: name += selfPointer ? u" (*)()" : u" *(*)()"; break;
    default: break;
    }
    return name;
}

// The value's own type entry comes before that of its target. With neither, the representation
// gives a rough name, where only an integral value distinguishes signed from unsigned.
std::u16string _cpDetailTypeName(const __cpValueDetail& d) {
    const __tsxrEntry* entry = d.TSEntry ? d.TSEntry : d.TargetEntry;
    if (!entry) {
        switch (d.Representation) {
        case RepresentationPoly: return u"polymorphic";
        case RepresentationText: return u"text";
        case RepresentationIntegral: return d.IsSigned ? u"INT32" : u"UINT32";
        default: return u"void";
        }
    }
    return _cpTypeName(entry->Type, d.DereferenceType, d.DereferenceDetail, entry);
}

// Writes one operand as one trace line: origin, index and identifier, then dereference, type or
// raw value, and last the value as its representation reads it. A null operand prints nothing, and
// when memory runs out the line is dropped.
void _cpOperandPrint(__cpHandle shell, const __cpOperand* op) {
    if (!op) return;
    try {
        std::u16string line;
        // Stays null where a case builds the whole start of the line itself, as for elements and
        // unknown origins; the common layout below is then skipped.
        const char16_t* column = nullptr;
        switch (op->Origin) {
        case OriginStackEmpty: _cpPrint(shell, u"  Empty\n"); return;
        case OriginStackBase: column = u"  Base      "; break;
        case OriginStackMark: column = u"  Mark      "; break;
        case OriginDefault: column = u"  Default   "; break;
        case OriginCommand: column = u"  Command   "; break;
        case OriginComputed: column = u"  Computed  "; break;
        case OriginOffset: column = u"  Offset    "; break;
        case OriginVariable: column = u"  Variable  "; break;
        case OriginArgument: column = u"  Argument  "; break;
        case OriginErrorCode: column = u"  ErrorCode "; break;
        case OriginScan: column = u"  Scan      "; break;
        case OriginScanEOL: column = u"  EOL       "; break;
        case OriginScanNBS: column = u"  NBS       "; break;
        case OriginScanSTMT: column = u"  STMT      "; break;
        case OriginScanSYNTAX: column = u"  SYNTAX    "; break;
        case OriginScanTEXT: column = u"  TEXT      "; break;
        case OriginScanTOKEN: column = u"  TOKEN     "; break;
        case OriginScanTYPE: column = u"  TYPE      "; break;
        case OriginScanVALUE: column = u"  VALUE     "; break;
        case OriginScanError: column = u"  ERROR     "; break;
        case OriginElement:
            line = kr::format(u"  Element   %2d %-12s (%p %04x %2d)", op->Index, op->Identifier, op->Address,
                              op->DataType, op->DereferenceType);
            break;
        default: line = kr::format(u"  ?%04x?    %2d %-12s", op->Origin, op->Index, op->Identifier); break;
        }
        if (column) line = kr::format(u"%s%2d %-12s", column, op->Index, op->Identifier);

        const __cpValueDetail& d = op->ValueDetail;
        const char16_t* dims = d.DereferenceDetail ? d.DereferenceDetail : u"";
        // Each branch adds six characters so that the following columns line up: dimensions of
        // "12" give " [ 12]". Longer dimension texts push the rest to the right.
        switch (d.DereferenceType) {
        case 0: line += u"      "; break;
        case 1: line += u"     *"; break;
        case 3: line += u"    ()"; break;
        case 4:
        case 0x44: line += kr::format(u" [%3s]", dims); break;
        case 0x14: line += kr::format(u"*[%3s]", dims); break;
        case 0xF: line += kr::format(u"??%4s", dims); break;
        case 0x11: line += u"    **"; break;
        case 0x31: line += u" (*)()"; break;
        case 0x131: line += u"*(*)()"; break;
        default: line += kr::format(u"0x%04x", d.DereferenceType); break;
        }

        // Both forms are 16 characters wide as long as the name has at most ten characters and the
        // value fits eight hex digits.
        if (d.TSEntry)
            line += kr::format(u" %04x %-10s", d.TSEntry->Type, d.TSEntry->Name ? d.TSEntry->Name : u"");
        else
            line += kr::format(u" 0x%08lx     ", op->Value);

        // Value may hold a plain number, so this pointer is read only in the two text cases below,
        // where null is printed as a word.
        auto text = reinterpret_cast<const char16_t*>(op->Value);
        switch (d.Representation) {
        case RepresentationVoid: line += u" -Void-"; break;
        case RepresentationPoly: line += u" -Polymorphic-"; break;
        case RepresentationText: line += kr::format(u" -Text- \"%s\"", text ? text : u"null"); break;
        case RepresentationCHARPZ: line += kr::format(u" -CHARPZ- \"%s\"", text ? text : u"null"); break;
        case RepresentationCHARZ:
            // Shows the character and its code, so the letter A appears as "A (65)".
            line += kr::format(u" -CHARZ- %c (%d)", static_cast<char16_t>(op->Value), static_cast<uint32_t>(op->Value));
            break;
        case RepresentationIntegral:
            // The low 32 bits are read according to the sign flag: 0xFFFFFFFF prints as -1 when
            // signed and as 0xffffffff (4294967295) when not.
            if (d.IsSigned)
                line += kr::format(u" -Signed Integral- %ld", static_cast<int32_t>(op->Value));
            else
                line += kr::format(u" -Unsigned Integral- 0x%08lx (%lu)", static_cast<uint32_t>(op->Value),
                                   static_cast<uint32_t>(op->Value));
            break;
        case RepresentationPointer: line += kr::format(u" -Pointer- %p", reinterpret_cast<void*>(op->Value)); break;
        case RepresentationArray: line += u" -Array-"; break;
        case RepresentationStruct:
        case RepresentationUnion:
            // Shows the address and the type name only; the members are not read.
            line +=
                kr::format(d.Representation == RepresentationStruct ? u" -Struct- %p (%s)" : u" -Union- %p (%s)",
                           reinterpret_cast<void*>(op->Value), d.TSEntry && d.TSEntry->Name ? d.TSEntry->Name : u"");
            break;
        case RepresentationEOI: line += u" -EOI-"; break;
        default: line += kr::format(u" -?%d?- 0x%lx", d.Representation, op->Value); break;
        }
        // _cpPrint adds no line end, so it has to be part of the text.
        line += u"\n";
        _cpPrint(shell, line);
    } catch (const std::bad_alloc&) {
    }
}
