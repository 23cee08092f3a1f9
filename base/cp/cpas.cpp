// The argument stack of a shell and the typed argument getters.
//
// Markers keep the section they close in their Value: the previous base in
// the low 32 bits and the previous entry count in the high 32 bits (wide
// enough for any stack size).
#include <cstring>
#include <initializer_list>

#include "base/cp/cpcore.h"

namespace {

// Nested command calls share one array of operands, cut into sections by marker entries. A caller
// marks the start of a section, pushes the arguments, makes the section current with a section
// push, and pops it after the call. The shell's Top, Mark, Base and Entries describe the state,
// and each marker holds the values to go back to; a Mark of -1 means that no section is being
// filled. The getters look only in the current section, convert the value they find, and let the
// global allow settings decide whether a mismatch is silent, a warning or an error.
const char16_t* const baseName = u" #BASE# ";
const char16_t* const markName = u" #MARK# ";

bool trace() { return __cpGlobal.IfArgumentTrace; }

// Each number goes through uint32_t first, so that a negative base cannot sign-extend over the
// count. Base 3 with 2 entries packs to 0x0000000200000003, and the two functions below read 3 and
// 2 back.
uintptr_t packSection(int32_t base, int32_t entries) {
    return static_cast<uintptr_t>(static_cast<uint32_t>(base)) |
           static_cast<uintptr_t>(static_cast<uint64_t>(static_cast<uint32_t>(entries)) << 32);
}
int32_t sectionBase(uintptr_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t sectionEntries(uintptr_t v) { return static_cast<int32_t>(static_cast<uint32_t>(uint64_t(v) >> 32)); }

// Both ends are inclusive and clamped to the array; an empty stack, with its top at -1, does
// nothing. The slots are zeroed so that a later release finds nothing left in them.
void releaseRange(__cpHandle shell, int32_t from, int32_t to) {
    for (int32_t i = from < 0 ? 0 : from; i <= to && i < shell->ArgumentStackSize; ++i) {
        _cpOperandRelease(&shell->ArgumentStack[i]);
        std::memset(static_cast<void*>(&shell->ArgumentStack[i]), 0, sizeof(__cpOperand));
    }
}

// Index links to the mark that was pending before this one, or -1, which is what lets argument
// lists nest.
__cpOperand marker(const char16_t* name, __cpOrigin origin, int32_t previousMark, int32_t base, int32_t entries) {
    __cpOperand m;
    _cpOperandInit(&m, name, origin, RepresentationVoid);
    m.Index = previousMark;
    m.Value = packSection(base, entries);
    return m;
}

// Positions of the current section that may hold arguments.
void sectionRange(__cpHandle shell, int32_t* first, int32_t* last) {
    *first = shell->ArgumentStackBase;
    *last = shell->ArgumentStackBase + shell->ArgumentStackEntries;
    // A section has its marker at Base and its arguments behind it, so Base plus count is its last
    // slot. The outermost level has no marker and the sum is one too high: arguments at 0 and 1
    // give 2, cut here to 1. On an empty stack last becomes -1 and the loops do not run.
    if (*last > shell->ArgumentStackTop) *last = shell->ArgumentStackTop;
}

bool isMarker(const __cpOperand& op) { return op.Origin == OriginStackBase || op.Origin == OriginStackMark; }

}  // namespace

BOOLEAN _cpasCreate(__cpHandle shell, int32_t size) {
    if (size < 1) size = 1;
    shell->ArgumentStack = new __cpOperand[size]();
    shell->ArgumentStackSize = size;
    shell->ArgumentStackTop = -1;
    shell->ArgumentStackMark = -1;
    shell->ArgumentStackBase = 0;
    shell->ArgumentStackEntries = 0;
    return TRUE;
}

void _cpasDestroy(__cpHandle shell) {
    if (!shell->ArgumentStack) return;
    releaseRange(shell, 0, shell->ArgumentStackTop);
    delete[] shell->ArgumentStack;
    shell->ArgumentStack = nullptr;
    shell->ArgumentStackTop = -1;
}

// Takes over the operand in both outcomes: it moves into the slot, or is released here on
// overflow. The caller must not release it again.
BOOLEAN _cpasPush(__cpHandle shell, __cpOperand* operand) {
    int32_t position = shell->ArgumentStackTop + 1;
    if (position >= shell->ArgumentStackSize) {
        _cpError(shell, u"internal ** Argument stack overflow at %d", position);
        _cpOperandRelease(operand);
        return FALSE;
    }
    shell->ArgumentStack[position] = *operand;
    // After the copy both operands refer to the same data. Zeroing the source leaves the slot as
    // the only owner.
    std::memset(static_cast<void*>(operand), 0, sizeof(*operand));
    shell->ArgumentStackTop = position;
    // While a mark is pending, the argument belongs to the section being filled, and
    // _cpasSectionPush works out that count from positions. Counting it here would stretch the
    // current section over entries that are not its own.
    if (shell->ArgumentStackMark == -1) ++shell->ArgumentStackEntries;
    if (trace()) {
        _cpMessage(shell, u"+Argument push at %d+", position);
        _cpOperandPrint(shell, &shell->ArgumentStack[position]);
    }
    return TRUE;
}

// Starts a section without making it current: Base and Entries stay, so the caller's arguments can
// still be found while the new ones are evaluated.
void _cpasSectionMark(__cpHandle shell) {
    __cpOperand m = marker(markName, OriginStackMark, shell->ArgumentStackMark, shell->ArgumentStackBase,
                           shell->ArgumentStackEntries);
    int32_t position = shell->ArgumentStackTop + 1;
    if (position >= shell->ArgumentStackSize) {
        _cpError(shell, u"internal ** Argument stack overflow at %d", position);
        return;
    }
    shell->ArgumentStack[position] = m;
    shell->ArgumentStackTop = position;
    shell->ArgumentStackMark = position;
    if (trace()) _cpMessage(shell, u"+Argument section mark %d+ ", position);
}

void _cpasSectionPush(__cpHandle shell) {
    int32_t mark = shell->ArgumentStackMark;
    if (mark == -1) {
        int32_t position = shell->ArgumentStackTop + 1;
        if (position >= shell->ArgumentStackSize) {
            _cpError(shell, u"internal ** Argument stack overflow at %d", position);
            return;
        }
        shell->ArgumentStack[position] =
            marker(baseName, OriginStackBase, -1, shell->ArgumentStackBase, shell->ArgumentStackEntries);
        shell->ArgumentStackTop = position;
        shell->ArgumentStackBase = position;
        shell->ArgumentStackEntries = 0;
        if (trace()) _cpMessage(shell, u"+Argument section push new+");
    } else {
        // The mark turns into the base marker in place. Its Index and Value stay as
        // _cpasSectionMark wrote them, so one pop serves both kinds of marker.
        __cpOperand& m = shell->ArgumentStack[mark];
        _cpFieldSet(m.Identifier, baseName);
        m.Origin = OriginStackBase;
        shell->ArgumentStackBase = mark;
        // Inner sections have to be popped by now, so that only arguments lie above the marker.
        // With the mark at 4 and the top at 7 there are 3 entries.
        shell->ArgumentStackEntries = shell->ArgumentStackTop - mark;
        if (trace()) _cpMessage(shell, u"+Argument section push mark @ %d+", mark);
    }
    shell->ArgumentStackMark = -1;
}

void _cpasSectionPop(__cpHandle shell) {
    // A pending mark is newer than the current section and goes first, so an argument list can be
    // dropped before its call was made.
    int32_t from = shell->ArgumentStackMark != -1 ? shell->ArgumentStackMark : shell->ArgumentStackBase;
    if (trace()) _cpMessage(shell, u"+Argument section pop (mark %d)+", shell->ArgumentStackMark);
    // The position is tested before the array is read. On an empty stack Base is 0 and the top is
    // -1, which ends up here.
    if (from < 0 || from > shell->ArgumentStackTop || !isMarker(shell->ArgumentStack[from])) {
        // Unbalanced code: empty the stack rather than read a marker that
        // is not there.
        _cpError(shell, u"internal ** Argument section pop without section");
        releaseRange(shell, 0, shell->ArgumentStackTop);
        shell->ArgumentStackTop = -1;
        shell->ArgumentStackMark = -1;
        shell->ArgumentStackBase = 0;
        shell->ArgumentStackEntries = 0;
        return;
    }
    // All three fields must be read before releaseRange, which zeroes the marker that m refers to.
    const __cpOperand& m = shell->ArgumentStack[from];
    int32_t mark = m.Index;
    int32_t base = sectionBase(m.Value);
    int32_t entries = sectionEntries(m.Value);
    releaseRange(shell, from, shell->ArgumentStackTop);
    shell->ArgumentStackMark = mark;
    shell->ArgumentStackBase = base;
    shell->ArgumentStackEntries = entries;
    shell->ArgumentStackTop = from - 1;
}

// Saves four numbers and no operands, so a restore relies on the entries up to state->Top still
// being in place.
void _cpasTRYSave(__cpHandle shell, __cpasTRYState* state) {
    state->Base = shell->ArgumentStackBase;
    state->Top = shell->ArgumentStackTop;
    state->Entries = shell->ArgumentStackEntries;
    state->Mark = shell->ArgumentStackMark;
    if (trace())
        _cpMessage(shell, u"+argument stack TRY save* %d/%d/%d/%d", state->Base, state->Top, state->Entries,
                   state->Mark);
}

void _cpasTRYRestore(__cpHandle shell, const __cpasTRYState& state) {
    if (trace())
        _cpMessage(shell, u"+argument stack TRY restore+ %d/%d/%d/%d to %d/%d/%d/%d", shell->ArgumentStackBase,
                   shell->ArgumentStackTop, shell->ArgumentStackEntries, shell->ArgumentStackMark, state.Base,
                   state.Top, state.Entries, state.Mark);
    // This comes first because the current top is the upper bound. Sections opened since the save
    // need no pop of their own: the saved numbers bring back what those pops would have.
    releaseRange(shell, state.Top + 1, shell->ArgumentStackTop);
    shell->ArgumentStackBase = state.Base;
    shell->ArgumentStackTop = state.Top;
    shell->ArgumentStackEntries = state.Entries;
    shell->ArgumentStackMark = state.Mark;
}

void _cpasDump(__cpHandle shell) {
    _cpMessage(shell, u"Argument stack from base %d", shell->ArgumentStackBase);
    if (shell->ArgumentStackEntries == 0) {
        _cpMessage(shell, u"    Empty stack");
        return;
    }
    int32_t first = 0, last = 0;
    sectionRange(shell, &first, &last);
    for (int32_t i = first; i <= last; ++i)
        if (!isMarker(shell->ArgumentStack[i])) _cpOperandPrint(shell, &shell->ArgumentStack[i]);
}

// Returns the slot itself, which holds the argument only until its section is popped or restored
// away. Name and index must both match, and of duplicates the one pushed first wins. A miss is not
// reported here.
__cpOperand* _cpasFind(__cpHandle shell, const char16_t* name, int32_t index) {
    if (!shell || !shell->ArgumentStack || !name) return nullptr;
    int32_t first = 0, last = 0;
    sectionRange(shell, &first, &last);
    for (int32_t i = first; i <= last; ++i) {
        __cpOperand& op = shell->ArgumentStack[i];
        if (!isMarker(op) && op.Index == index && _cpNameEqual(op.Identifier, name)) return &op;
    }
    return nullptr;
}

// ---- the getters ----

namespace {

const char16_t* fileOf(const char16_t* file) { return file ? file : u""; }

// Reports an argument the command did not get (nothing for a declared
// optional argument that was left out).
void undefinedReport(__cpHandle shell, const char16_t* name, const char16_t* file, int line) {
    __cpAllowable allow = __cpGlobal.ArgUndefinedAllow;
    if (allow == AllowableYes) return;
    const __cpcdData* command = shell->CommandData;
    // A name in the command's definition is known and was just not given, so nothing is reported
    // even under Break. Without a command or definition, no name is excused.
    if (command && command->ScanDefinition)
        for (const auto& e : *command->ScanDefinition)
            if (_cpNameEqual(e.ArgName, name)) return;
    const char16_t* ident = command ? command->CommandName : u"";
    if (allow == AllowableWarn) {
        _cpWarning(shell, u"Argument \"%s\" undefined for command %s", name, ident);
        _cpWarning(shell, u"Access from %s line %d", fileOf(file), line);
        return;
    }
    _cpError(shell, u"Argument \"%s\" undefined for command %s", name, ident);
    _cpWarning(shell, u"Access from %s line %d", fileOf(file), line);
    if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
}

// TRUE when the getter may return success after a representation that it
// does not accept.
BOOLEAN typeReport(__cpHandle shell, const char16_t* getter, const char16_t* name, const char16_t* file, int line) {
    __cpAllowable allow = __cpGlobal.ArgTypeAllow;
    if (allow == AllowableYes) return TRUE;
    if (allow == AllowableWarn) {
        _cpWarning(shell, u"Inconsistent %s argument type for %s (%s %d)", getter, name, fileOf(file), line);
        return TRUE;
    }
    _cpError(shell, u"Invalid %s argument type for %s (%s %d)", getter, name, fileOf(file), line);
    if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
    return FALSE;
}

// Same outcomes as typeReport. The getter has already stored the shortened value, so under Yes and
// Warn the caller goes on with the low bits.
BOOLEAN precisionReport(__cpHandle shell, const char16_t* getter, const char16_t* name, const char16_t* file,
                        int line) {
    __cpAllowable allow = __cpGlobal.ArgPrecisionAllow;
    if (allow == AllowableYes) return TRUE;
    if (allow == AllowableWarn) {
        _cpWarning(shell, u"%s argument precision loss for %s (%s %d)", getter, name, fileOf(file), line);
        return TRUE;
    }
    _cpError(shell, u"%s argument precision loss for %s (%s %d)", getter, name, fileOf(file), line);
    if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
    return FALSE;
}

// The named argument, reported when missing; null without a report when
// there is no shell or name to look in.
__cpOperand* findOrReport(__cpHandle shell, const char16_t* name, int index, const char16_t* file, int line) {
    if (!shell || !name) return nullptr;
    __cpOperand* op = _cpasFind(shell, name, index);
    if (!op) undefinedReport(shell, name, file, line);
    return op;
}

// TRUE for a representation the getter takes as it is; anything else
// goes to typeReport.
BOOLEAN acceptOrReport(__cpHandle shell, const __cpOperand& op, std::initializer_list<__cpDataRepresentation> accepted,
                       const char16_t* getter, const char16_t* name, const char16_t* file, int line) {
    for (__cpDataRepresentation r : accepted)
        if (op.ValueDetail.Representation == r) return TRUE;
    return typeReport(shell, getter, name, file, line);
}

// Integer getters: the value's low bits; the bits outside the mask must be
// all zero or all one (an integral value is 32 bits, a pointer is whole).
template <class T>
BOOLEAN integerGet(__cpHandle shell, const char16_t* getter, uint64_t mask, const char16_t* name, int index, T* out,
                   const char16_t* file, int line) {
    // With a valid out, the output is zeroed before the lookup, so a missing argument leaves 0 and
    // not the caller's old value.
    if (!out) return FALSE;
    *out = 0;
    __cpOperand* op = findOrReport(shell, name, index, file, line);
    if (!op) return FALSE;
    const __cpValueDetail& d = op->ValueDetail;
    bool pointer = _cpvdIsPointerLike(d);
    uint64_t value = pointer ? uint64_t(op->Value) : uint64_t(static_cast<uint32_t>(op->Value));
    *out = static_cast<T>(value);
    if (d.Representation != RepresentationIntegral && d.Representation != RepresentationPointer &&
        d.Representation != RepresentationArray)
        return typeReport(shell, getter, name, file, line);
    uint64_t width = pointer ? ~uint64_t(0) : 0xFFFFFFFFu;
    // Outside bits that are all one count as a sign extension. For INT16 (mask 0x7FFF) the value
    // 0xFFFFFFFF has 0xFFFF8000 outside, the full set, and gives -1. 40000 is 0x9C40, has only
    // 0x8000 outside, and is reported.
    uint64_t outside = value & ~mask & width;
    if (outside != 0 && outside != (~mask & width)) return precisionReport(shell, getter, name, file, line);
    return TRUE;
}

}  // namespace

// Looks at the low byte alone: 0x101 gives 1 and 0x100 gives 0. The byte is stored before the type
// check, so it is set even when that check fails.
BOOLEAN __cpasArgVGetBOOLEAN(__cpHandle shell, const char16_t* name, int index, BOOLEAN* out, const char16_t* file,
                             int line) {
    if (!out) return FALSE;
    *out = FALSE;
    __cpOperand* op = findOrReport(shell, name, index, file, line);
    if (!op) return FALSE;
    *out = static_cast<BOOLEAN>(op->Value & 0xFF);
    return acceptOrReport(shell, *op, {RepresentationIntegral, RepresentationCHARZ, RepresentationCHARPZ,
                                       RepresentationPointer, RepresentationArray},
                          u"BOOLEAN", name, file, line);
}

// size counts UTF-16 units including the terminator, not bytes.
BOOLEAN __cpasArgVGetCHARPZ(__cpHandle shell, const char16_t* name, int index, char16_t* out, uint32_t size,
                            const char16_t* file, int line) {
    if (!out || size == 0) return FALSE;
    out[0] = 0;
    __cpOperand* op = findOrReport(shell, name, index, file, line);
    if (!op) return FALSE;
    const __cpValueDetail& d = op->ValueDetail;
    bool charTarget = d.TargetEntry && d.TargetEntry->Type == tsxrTypeCHARZ;
    bool accepted =
        d.Representation == RepresentationCHARPZ || d.Representation == RepresentationText ||
        (d.Representation == RepresentationPointer && charTarget && d.DereferenceType == tsxrDerefPointer) ||
        (d.Representation == RepresentationArray && charTarget &&
         (d.DereferenceType == tsxrDerefArray || d.DereferenceType == tsxrDerefArrayOfPointers));
    // The value is not read as text here, so a type that typeReport lets pass yields TRUE with an
    // empty string.
    if (!accepted) return typeReport(shell, u"CHARPZ", name, file, line);
    auto text = reinterpret_cast<const char16_t*>(op->Value);
    // A null text succeeds as an empty string. Longer text is cut without a report: size 8 takes
    // seven characters and the terminator, for which i + 1 < size keeps the last unit free.
    if (text) {
        uint32_t i = 0;
        for (; i + 1 < size && text[i]; ++i) out[i] = text[i];
        out[i] = 0;
    }
    return TRUE;
}

// The mask leaves out the sign bit, so bit 15 must agree with all the bits above it.
BOOLEAN __cpasArgVGetINT16(__cpHandle shell, const char16_t* name, int index, int16_t* out, const char16_t* file,
                           int line) {
    return integerGet(shell, u"INT16", 0x7FFF, name, index, out, file, line);
}

// For an integral value only bit 31 is outside the mask, and one bit is all zero or all one, so it
// passes. A pointer needs bits 31 to 63 alike.
BOOLEAN __cpasArgVGetINT32(__cpHandle shell, const char16_t* name, int index, int32_t* out, const char16_t* file,
                           int line) {
    return integerGet(shell, u"INT32", 0x7FFFFFFF, name, index, out, file, line);
}

BOOLEAN __cpasArgVGetUINT16(__cpHandle shell, const char16_t* name, int index, uint16_t* out, const char16_t* file,
                            int line) {
    return integerGet(shell, u"UINT16", 0xFFFF, name, index, out, file, line);
}

BOOLEAN __cpasArgVGetUINT32(__cpHandle shell, const char16_t* name, int index, uint32_t* out, const char16_t* file,
                            int line) {
    return integerGet(shell, u"UINT32", 0xFFFFFFFF, name, index, out, file, line);
}

BOOLEAN __cpasArgVGetVOIDP(__cpHandle shell, const char16_t* name, int index, void** out, const char16_t* file,
                           int line) {
    if (!out) return FALSE;
    *out = nullptr;
    __cpOperand* op = findOrReport(shell, name, index, file, line);
    if (!op) return FALSE;
    *out = reinterpret_cast<void*>(_cpxsValuePointer(*op));
    return acceptOrReport(shell, *op,
                          {RepresentationIntegral, RepresentationCHARPZ, RepresentationPointer, RepresentationArray},
                          u"VOIDP", name, file, line);
}

// Accepts an address on either of two grounds: at least size bytes remain from it according to
// cpManagedBytesFrom, or isLive knows it. A size of 0 switches off the first test and a null
// isLive the second. A null address fails both.
BOOLEAN __cpasArgVGetAddress(__cpHandle shell, const char16_t* name, int index, uint64_t size,
                             cpLiveHandleCheck isLive, const char16_t* what, void** out, const char16_t* file,
                             int line) {
    if (!out) return FALSE;
    *out = nullptr;
    void* address = nullptr;
    // The address goes into a local, so out stays null until a test has accepted it. A failure of
    // the inner getter gets no second message.
    if (!__cpasArgVGetVOIDP(shell, name, index, &address, file, line)) return FALSE;
    if (address && ((size != 0 && cpManagedBytesFrom(address) >= size) || (isLive && isLive(address)))) {
        *out = address;
        return TRUE;
    }
    const auto shown = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    const std::u16string live = what && *what ? what : u"handle of this command";
    if (size == 0)
        _cpError(shell, u"%s: 0x%I64x is not a live %s", name, shown, live);
    else if (!isLive)
        _cpError(shell, u"%s: 0x%I64x is not %I64u bytes of memory the command processor handed out (cp\\MALLOC)", name,
                 shown, size);
    else
        _cpError(shell,
                 u"%s: 0x%I64x is neither %I64u bytes of memory the command processor handed out (cp\\MALLOC) nor a live %s",
                 name, shown, size, live);
    return FALSE;
}

// Gives the highest index and not a count: arguments with indexes 0 and 2 give 2. With none it
// gives -1, so a loop from 0 up to the result does not run.
int __cpasArgLastIndex(__cpHandle shell, const char16_t* name, const char16_t* file, int line) {
    if (!shell || !name || !shell->ArgumentStack) return -1;
    int32_t first = 0, last = 0, highest = -1;
    sectionRange(shell, &first, &last);
    for (int32_t i = first; i <= last; ++i) {
        const __cpOperand& op = shell->ArgumentStack[i];
        if (!isMarker(op) && _cpNameEqual(op.Identifier, name) && op.Index > highest) highest = op.Index;
    }
    if (highest < 0) undefinedReport(shell, name, file, line);
    return highest;
}
