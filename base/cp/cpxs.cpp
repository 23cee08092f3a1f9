// The operand stack of a shell, the load records and loads and stores by
// type through an address.
#include <cstring>

#include "base/cp/cpcore.h"
#include "base/cp/cpxs_internal.h"

namespace {

const char16_t* const baseName = u" #BASE# ";

bool trace() { return __cpGlobal.IfOperandTrace; }

void releaseRange(__cpHandle shell, int32_t from, int32_t to) {
    // Both ends are inclusive. The lower end is raised to 1, because position 0 holds the stack's
    // own base marker, and a range that ends before it starts is empty.
    for (int32_t i = from < 1 ? 1 : from; i <= to && i < shell->OperandStackSize; ++i) {
        _cpOperandRelease(&shell->OperandStack[i]);
        std::memset(static_cast<void*>(&shell->OperandStack[i]), 0, sizeof(__cpOperand));
    }
}

}  // namespace

// ---- the operand stack ----

BOOLEAN _cpxsCreate(__cpHandle shell, int32_t size) {
    // Two is the smallest useful size: the base marker at position 0 and one operand.
    if (size < 2) size = 2;
    shell->OperandStack = new __cpOperand[size]();
    shell->OperandStackSize = size;
    _cpOperandInit(&shell->OperandStack[0], baseName, OriginStackBase, RepresentationVoid);
    // From here on the top equals the base plus the number of entries. The functions below keep
    // that relation, and with it the marker of a section is not counted among its entries.
    shell->OperandStackBase = 0;
    shell->OperandStackTop = 0;
    shell->OperandStackEntries = 0;
    return TRUE;
}

void _cpxsDestroy(__cpHandle shell) {
    if (!shell->OperandStack) return;
    // The operands are released first, since deleting the array does not free the texts they own.
    releaseRange(shell, 0, shell->OperandStackTop);
    delete[] shell->OperandStack;
    shell->OperandStack = nullptr;
}

// Takes the operand over in both outcomes: moved onto the stack on success, released on overflow.
// The caller must not release or use its contents afterwards.
BOOLEAN _cpxsPush(__cpHandle shell, __cpOperand* operand) {
    int32_t position = shell->OperandStackTop + 1;
    if (position >= shell->OperandStackSize) {
        _cpError(shell, u"internal ** Operand stack overflow at %d", position);
        _cpOperandRelease(operand);
        return FALSE;
    }
    shell->OperandStack[position] = *operand;
    // The stack entry now holds the same pointers, so the source is cleared to leave a single
    // owner.
    std::memset(static_cast<void*>(operand), 0, sizeof(*operand));
    shell->OperandStackTop = position;
    ++shell->OperandStackEntries;
    if (trace()) {
        _cpPrint(shell, u"*Operand stack push*");
        _cpOperandPrint(shell, &shell->OperandStack[position]);
    }
    return TRUE;
}

void _cpxsPop(__cpHandle shell) {
    // The count belongs to the current section, so a pop cannot remove the section's base marker
    // or reach operands below it.
    if (shell->OperandStackEntries <= 0) {
        if (trace()) _cpWarning(shell, u"*Operand stack underflow*");
        return;
    }
    __cpOperand* top = &shell->OperandStack[shell->OperandStackTop];
    if (trace()) {
        _cpPrint(shell, u"*Operand stack pop* ");
        _cpOperandPrint(shell, top);
    }
    _cpOperandRelease(top);
    std::memset(static_cast<void*>(top), 0, sizeof(*top));
    --shell->OperandStackTop;
    --shell->OperandStackEntries;
}

// The pointer refers to the stack entry itself, and a pop clears it. Callers have to read what
// they need before popping.
__cpOperand* _cpxsTop(__cpHandle shell) {
    return shell->OperandStackEntries > 0 ? &shell->OperandStack[shell->OperandStackTop] : nullptr;
}

// Needs two entries in the current section; with one, the position below the top is the base
// marker.
__cpOperand* _cpxsBelowTop(__cpHandle shell) {
    return shell->OperandStackEntries > 1 ? &shell->OperandStack[shell->OperandStackTop - 1] : nullptr;
}

// Opens an empty section above the current operands. With base 0, top 3 and 3 entries, the marker
// goes to position 4 and saves 3 in Index and 0 in Value; then base and top are 4 and the count is
// 0.
void _cpxsSectionPush(__cpHandle shell) {
    int32_t position = shell->OperandStackTop + 1;
    if (position >= shell->OperandStackSize) {
        _cpError(shell, u"internal ** Operand stack overflow at %d", position);
        return;
    }
    __cpOperand& m = shell->OperandStack[position];
    _cpOperandInit(&m, baseName, OriginStackBase, RepresentationVoid);
    m.Index = shell->OperandStackEntries;
    m.Value = static_cast<uintptr_t>(shell->OperandStackBase);
    shell->OperandStackTop = position;
    shell->OperandStackBase = position;
    shell->OperandStackEntries = 0;
    if (trace()) _cpPrint(shell, u"*Operand section push* \n");
}

// Drops the operands of the current section but keeps its marker, so the section stays open.
void _cpxsSectionClear(__cpHandle shell) {
    if (trace()) _cpMessage(shell, u"*Operand section clear* %d entries", shell->OperandStackEntries);
    releaseRange(shell, shell->OperandStackBase + 1, shell->OperandStackTop);
    shell->OperandStackTop = shell->OperandStackBase;
    shell->OperandStackEntries = 0;
}

// Drops the current section with its marker and reinstates the one below. For the marker at 4 that
// saved base 0 and count 3, the top returns to 3.
void _cpxsSectionPop(__cpHandle shell) {
    if (trace()) _cpMessage(shell, u"*Operand section pop* %d entries ", shell->OperandStackEntries);
    int32_t base = shell->OperandStackBase;
    releaseRange(shell, base + 1, shell->OperandStackTop);
    if (base <= 0) {
        // The stack's own base marker stays.
        shell->OperandStackTop = 0;
        shell->OperandStackEntries = 0;
        return;
    }
    const __cpOperand& m = shell->OperandStack[base];
    // Base and count have to be read before the marker is cleared.
    shell->OperandStackEntries = m.Index;
    shell->OperandStackBase = static_cast<int32_t>(m.Value);
    std::memset(static_cast<void*>(&shell->OperandStack[base]), 0, sizeof(__cpOperand));
    shell->OperandStackTop = base - 1;
}

// Records the three positions but no operands. The state can be restored as long as the entries up
// to the saved top are still in place.
void _cpxsTRYSave(__cpHandle shell, __cpxsTRYState* state) {
    state->Base = shell->OperandStackBase;
    state->Top = shell->OperandStackTop;
    state->Entries = shell->OperandStackEntries;
    if (trace()) _cpMessage(shell, u"*operand stack TRY save* %d/%d/%d", state->Base, state->Top, state->Entries);
}

void _cpxsTRYRestore(__cpHandle shell, const __cpxsTRYState& state) {
    if (trace())
        _cpMessage(shell, u"*operand stack TRY restore* %d/%d/%d to %d/%d/%d", shell->OperandStackBase,
                   shell->OperandStackTop, shell->OperandStackEntries, state.Base, state.Top, state.Entries);
    // Releases what was pushed after the save, including markers of sections opened since then.
    // Their saved values are not needed, because base and count come from the state.
    releaseRange(shell, state.Top + 1, shell->OperandStackTop);
    shell->OperandStackBase = state.Base;
    shell->OperandStackTop = state.Top;
    shell->OperandStackEntries = state.Entries;
}

// ---- values ----

uint32_t _cpxsValue32(const __cpOperand& op) { return static_cast<uint32_t>(op.Value); }

// Widens a value to pointer size. Addresses pass unchanged; integers are held in 32 bits and
// extended by sign. With 64-bit pointers, 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF when signed and
// 0x00000000FFFFFFFF when unsigned.
uintptr_t _cpxsValuePointer(const __cpOperand& op) {
    if (_cpvdIsPointerLike(op.ValueDetail) || op.ValueDetail.Representation == RepresentationText ||
        op.ValueDetail.Representation == RepresentationStruct || op.ValueDetail.Representation == RepresentationUnion)
        return op.Value;
    uint32_t v = static_cast<uint32_t>(op.Value);
    if (op.ValueDetail.IsSigned) return static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(v)));
    return v;
}

// Brings a value into the form the target type expects. Small integers are cut to their size and
// extended again within 32 bits: 0x1FF becomes 0xFF as an unsigned byte, and 0x80 becomes
// 0xFFFFFF80 as a signed one.
uintptr_t _cpxsConvert(const __cpOperand& op, const __cpValueDetail& to) {
    switch (to.Representation) {
    case RepresentationIntegral:
    case RepresentationCHARZ: {
        uint32_t x = static_cast<uint32_t>(op.Value);
        // A detail without a target entry, as _cpvdDetailInit makes for integrals, counts as 4
        // bytes.
        uint32_t size = to.TargetEntry ? to.TargetEntry->Size : 4;
        if (to.Representation == RepresentationCHARZ) size = 2;
        if (size == 1) return to.IsSigned ? uint32_t(int32_t(int8_t(x))) : (x & 0xFFu);
        if (size == 2) return to.IsSigned ? uint32_t(int32_t(int16_t(x))) : (x & 0xFFFFu);
        return x;
    }
    case RepresentationPointer:
    case RepresentationCHARPZ:
    case RepresentationArray: return _cpxsValuePointer(op);
    default: return op.Value;
    }
}

// ---- loads and stores by type ----

namespace {

template <class T>
T readAt(const void* address) {
    // Copying bytes works for addresses that are not aligned for the type, where a direct
    // dereference would be undefined.
    T v;
    std::memcpy(&v, address, sizeof(T));
    return v;
}

template <class T>
void writeAt(void* address, T v) {
    std::memcpy(address, &v, sizeof(T));
}

}  // namespace

BOOLEAN _cpxsLoadByType(__cpHandle shell, const void* address, uint32_t type, uint32_t deref, uint32_t size,
                        const char16_t* name, uintptr_t* value) {
    *value = 0;
    // The dereference type is decided first, because for pointers and arrays the type code
    // describes the target and not what lies at the address.
    switch (deref) {
    case tsxrDerefNone: break;
    case tsxrDerefPointer:
    case tsxrDerefPointerPointer:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer: *value = readAt<uintptr_t>(address); return TRUE;
    case tsxrDerefArray:
    case tsxrDerefArrayOfPointers:
    // An array is represented by its address, so nothing is read from memory.
    case tsxrDerefArray2: *value = reinterpret_cast<uintptr_t>(address); return TRUE;
    case tsxrDerefFunction: _cpError(shell, u"??%s is function??", name); return FALSE;
    case tsxrDerefTooComplex: _cpError(shell, u"Dereference of %s is too complex to load", name); return FALSE;
    default: _cpError(shell, u"internal ** load of %s - dereference %d", name, deref); return FALSE;
    }
    switch (type) {
    case tsxrTypeChar:
    // Signed values are extended to 32 bits and the upper half stays zero: the byte 0xFE loads as
    // 0xFFFFFFFE. _cpxsValuePointer relies on this form when it widens a value.
    case tsxrTypeINT8: *value = uint32_t(int32_t(readAt<int8_t>(address))); return TRUE;
    case tsxrTypeUnsignedChar:
    case tsxrTypeBOOLEAN:
    case tsxrTypeUINT8: *value = readAt<uint8_t>(address); return TRUE;
    case tsxrTypeShort:
    case tsxrTypeINT16: *value = uint32_t(int32_t(readAt<int16_t>(address))); return TRUE;
    case tsxrTypeUnsignedShort:
    case tsxrTypeCHARZ:
    case tsxrTypeUINT16: *value = readAt<uint16_t>(address); return TRUE;
    case tsxrTypeInt:
    case tsxrTypeLong:
    case tsxrTypeUnsignedInt:
    case tsxrTypeUnsignedLong:
    case tsxrTypeINT32:
    case tsxrTypeUINT32: *value = readAt<uint32_t>(address); return TRUE;
    case tsxrTypeCHARPZ:
    case tsxrTypeVOIDP: *value = readAt<uintptr_t>(address); return TRUE;
    case tsxrTypeEnum:
        // The type code of an enum does not fix its width, so the size argument decides. Narrow
        // enums are extended by sign.
        switch (size) {
        case 1: *value = uint32_t(int32_t(readAt<int8_t>(address))); return TRUE;
        case 2: *value = uint32_t(int32_t(readAt<int16_t>(address))); return TRUE;
        case 4: *value = readAt<uint32_t>(address); return TRUE;
        case 3: _cpError(shell, u"??load of %s as 3 byte enum??", name); return FALSE;
        default: _cpError(shell, u"Load of %s - type 0x%x not supported", name, type); return FALSE;
        }
    case tsxrTypeStruct:
    case tsxrTypeUnion:
    // Values of these types do not fit the 32-bit integer form, so the operand gets their address
    // and the memory is not read.
    case tsxrTypeUINT64: *value = reinterpret_cast<uintptr_t>(address); return TRUE;
    // Succeeds with the value 0 that was set at the start.
    case tsxrTypeVoid: return TRUE;
    case tsxrTypeFloat: _cpError(shell, u"Load of %s - float not supported", name); return FALSE;
    case tsxrTypeDouble: _cpError(shell, u"Load of %s - double not supported", name); return FALSE;
    case tsxrTypeLongDouble: _cpError(shell, u"Load of %s - long double not supported", name); return FALSE;
    default: _cpError(shell, u"Load of %s - type 0x%x not supported", name, type); return FALSE;
    }
}

BOOLEAN _cpxsStoreByType(__cpHandle shell, void* address, uint32_t type, uint32_t deref, uint32_t size,
                         const char16_t* name, uintptr_t value) {
    // Follows the order of _cpxsLoadByType but accepts less: arrays other than CHARZ arrays,
    // structs, unions and UINT64 can be loaded as addresses and not stored.
    switch (deref) {
    case tsxrDerefNone: break;
    case tsxrDerefPointer:
    case tsxrDerefPointerPointer:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer: writeAt<uintptr_t>(address, value); return TRUE;
    case tsxrDerefArray:
        if (type == tsxrTypeCHARZ) {
            // A copy of the string, cut to the array with its terminator.
            auto* target = static_cast<char16_t*>(address);
            auto text = reinterpret_cast<const char16_t*>(value);
            // The size is that of the whole array in bytes. With 8 bytes there is room for 4
            // characters, so storing "abcdef" leaves "abc" and the terminator.
            uint32_t length = size / sizeof(char16_t);
            // There is no room even for a terminator, so nothing is written and the store still
            // succeeds.
            if (length == 0) return TRUE;
            uint32_t i = 0;
            // The limit is tested before the character is read, so the source is not read beyond
            // what fits. A null source stores an empty string.
            for (; text && i + 1 < length && text[i]; ++i) writeAt<char16_t>(target + i, text[i]);
            writeAt<char16_t>(target + i, 0);
            return TRUE;
        }
        _cpError(shell, u"internal ** store to %s - non-CHARZ array", name);
        return FALSE;
    case tsxrDerefArrayOfPointers:
    case tsxrDerefArray2: _cpError(shell, u"internal ** store to %s - non-CHARZ array", name); return FALSE;
    case tsxrDerefFunction: _cpError(shell, u"??%s is function??", name); return FALSE;
    case tsxrDerefTooComplex: _cpError(shell, u"Dereference of %s is too complex to store", name); return FALSE;
    default: _cpError(shell, u"internal ** store %s - dereference type %d", name, deref); return FALSE;
    }
    switch (type) {
    case tsxrTypeChar:
    case tsxrTypeINT8:
    case tsxrTypeUnsignedChar:
    case tsxrTypeBOOLEAN:
    // Signed and unsigned types share one store because cutting to the low bits is the same for
    // both: 0x1FF stores 0xFF.
    case tsxrTypeUINT8: writeAt<uint8_t>(address, static_cast<uint8_t>(value)); return TRUE;
    case tsxrTypeShort:
    case tsxrTypeINT16:
    case tsxrTypeUnsignedShort:
    case tsxrTypeCHARZ:
    case tsxrTypeUINT16: writeAt<uint16_t>(address, static_cast<uint16_t>(value)); return TRUE;
    case tsxrTypeInt:
    case tsxrTypeLong:
    case tsxrTypeUnsignedInt:
    case tsxrTypeUnsignedLong:
    case tsxrTypeINT32:
    case tsxrTypeUINT32: writeAt<uint32_t>(address, static_cast<uint32_t>(value)); return TRUE;
    case tsxrTypeCHARPZ:
    case tsxrTypeVOIDP: writeAt<uintptr_t>(address, value); return TRUE;
    case tsxrTypeEnum:
        switch (size) {
        case 1: writeAt<uint8_t>(address, static_cast<uint8_t>(value)); return TRUE;
        case 2: writeAt<uint16_t>(address, static_cast<uint16_t>(value)); return TRUE;
        case 4: writeAt<uint32_t>(address, static_cast<uint32_t>(value)); return TRUE;
        case 3: _cpError(shell, u"??store of %s as 3 byte enum??", name); return FALSE;
        default: _cpError(shell, u"store of %s - type 0x%x not supported", name, type); return FALSE;
        }
    case tsxrTypeStruct: _cpError(shell, u"internal ** store to %s - struct", name); return FALSE;
    case tsxrTypeUnion: _cpError(shell, u"internal ** store to %s - union", name); return FALSE;
    case tsxrTypeUINT64: _cpError(shell, u"internal ** store to %s - UINT64", name); return FALSE;
    case tsxrTypeFloat: _cpError(shell, u"store of %s - float not supported", name); return FALSE;
    case tsxrTypeDouble: _cpError(shell, u"store of %s - double not supported", name); return FALSE;
    case tsxrTypeLongDouble: _cpError(shell, u"store of %s - long double not supported", name); return FALSE;
    default: _cpError(shell, u"store of %s - type 0x%x not supported", name, type); return FALSE;
    }
}

// ---- load records ----

void _cpxsLoadRelease(__cpxsLoadPCode* load) {
    // Frees the record with its own text and type detail. Charpz and Element are merely referred
    // to and are not freed here.
    if (!load) return;
    _cpStrFree(load->Text);
    _cpvdDetailRelease(&load->ValueDetail);
    delete load;
}

std::u16string _cpxsLoadDescribe(const __cpxsLoadPCode* load) {
    if (!load) return u"Load nothing";
    const char16_t* text = load->Text ? load->Text : u"";
    switch (load->LoadType) {
    case LoadArgument: return kr::format(u"Load argument \"%s\"", text);
    case LoadSigned: return kr::format(u"Load signed %ld", static_cast<int32_t>(load->Numeric));
    case LoadUnsigned:
        // Larger values need the 64-bit format. Values up to 0xFFFFFFFF are shown both ways, so
        // that 0xffffffff also appears as -1.
        if (load->Numeric > 0xFFFFFFFFu) return kr::format(u"Load unsigned 0x%I64x", load->Numeric);
        return kr::format(u"Load unsigned 0x%08lx (%ld)", static_cast<uint32_t>(load->Numeric),
                          static_cast<int32_t>(load->Numeric));
    case LoadCHARPZ: return kr::format(u"Load CHARPZ \"%s\"", load->Charpz ? load->Charpz : u"");
    case LoadVariableShared: return kr::format(u"Load shared variable \"%s\" %d", text, load->Offset);
    case LoadVariableShell: return kr::format(u"Load shell variable \"%s\" %d", text, load->Offset);
    case LoadVariableLocal: return kr::format(u"Load local variable \"%s\" %d", text, load->Offset);
    case LoadElement:
        return kr::format(u"Load element %p (0x%08lx)", static_cast<const void*>(load->Element),
                          load->Element ? load->Element->Offset : 0u);
    case LoadCast: return u"Load cast";
    default: return kr::format(u"Load ?? %d ??", load->LoadType);
    }
}

// Pushes one operand for a load record. With running off, an argument becomes a placeholder, while
// its index is consumed just as at run time, so the stack depth agrees in both passes. Missing
// arguments and variables also push an integral 0, which keeps later operations supplied with an
// operand.
BOOLEAN _cpxsLoad(__cpHandle shell, const __cpxsLoadPCode& load, BOOLEAN running) {
    __cpOperand op;
    switch (load.LoadType) {
    case LoadArgument: {
        const char16_t* name = load.Text ? load.Text : u"";
        __cpOperand* index = _cpxsTop(shell);
        // The index is optional and defaults to 0. It has to be read before the pop, which clears
        // the entry.
        int32_t i = index ? static_cast<int32_t>(_cpxsValue32(*index)) : 0;
        if (index) _cpxsPop(shell);
        if (!running) {
            // The type of an argument is not known until a value has been given, so the
            // placeholder is of type Poly.
            _cpOperandInit(&op, name, OriginArgument, RepresentationPoly);
            break;
        }
        const __cpOperand* arg = _cpasFind(shell, name, i);
        if (!arg) {
            _cpWarning(shell, u"Access unspecified argument \"%s\" @ %d", name, i);
            _cpOperandInit(&op, name, OriginArgument, RepresentationIntegral);
            break;
        }
        // The argument stack keeps its operand; the duplicate can be released on its own.
        _cpOperandDuplicate(shell, &op, *arg);
        op.Origin = OriginArgument;
        _cpFieldSet(op.OUTPUTName, arg->Identifier);
        break;
    }
    case LoadSigned:
        _cpOperandInit(&op, u"-Signed-", OriginComputed, RepresentationIntegral);
        // Keeps the 32-bit form with a zero upper half: -1 is held as 0xFFFFFFFF, and the signed
        // flag restores it when it is widened.
        op.Value = static_cast<uint32_t>(load.Numeric);
        break;
    case LoadUnsigned:
        if (load.Numeric > 0xFFFFFFFFu) {
            // No 32-bit type holds it: an address typed at the console.
            _cpOperandInit(&op, u"-Unsigned-", OriginComputed, RepresentationPointer);
            _cpvdDetailRelease(&op.ValueDetail);
            _cpvdDetailFromEntry(shell, tsxrBase_VOIDP, FALSE, &op.ValueDetail);
        } else {
            _cpOperandInit(&op, u"-Unsigned-", OriginComputed, RepresentationIntegral);
            // Integrals start out signed, so the flag has to be cleared or 0xFFFFFFFF would be
            // widened as -1.
            op.ValueDetail.IsSigned = FALSE;
        }
        op.Value = static_cast<uintptr_t>(load.Numeric);
        break;
    case LoadCHARPZ:
        _cpOperandInit(&op, u"-CHARPZ-", OriginComputed, RepresentationCHARPZ);
        // The string is not copied. It has to stay alive as long as this operand or a duplicate of
        // it is used.
        op.Value = reinterpret_cast<uintptr_t>(load.Charpz);
        break;
    case LoadVariableShared:
    case LoadVariableShell:
    case LoadVariableLocal: {
        __cpOperand* slot = _cpvdSlot(shell, load.LoadType, load.Offset);
        // _cpvdSlot checks just the range for locals, so a position that holds a marker or nothing
        // is caught here by its Origin.
        if (!slot || slot->Origin != OriginVariable) {
            _cpError(shell, u"internal ** variable \"%s\" has no slot %d", load.Text ? load.Text : u"", load.Offset);
            _cpOperandInit(&op, load.Text ? load.Text : u"", OriginComputed, RepresentationIntegral);
            break;
        }
        _cpOperandDuplicate(shell, &op, *slot);
        op.Origin = OriginVariable;
        // The operand holds a copy of the value, so Address keeps the way back to the variable
        // itself. The slot must stay in place while the operand refers to it.
        op.Address = slot;
        _cpFieldSet(op.OUTPUTName, slot->Identifier);
        break;
    }
    case LoadElement:
        _cpOperandInit(&op, load.Element && load.Element->Name ? load.Element->Name : u"", OriginOffset,
                       RepresentationPointer);
        // The value is the address of the element record, not an offset in bytes; OriginOffset
        // tells it apart from an ordinary pointer.
        op.Value = reinterpret_cast<uintptr_t>(load.Element);
        break;
    case LoadCast:
        // A cast carries its type in the detail and has no value of its own.
        _cpOperandInit(&op, u"-Cast-", OriginComputed, RepresentationVoid);
        _cpvdDetailRelease(&op.ValueDetail);
        _cpvdDetailCopy(&op.ValueDetail, load.ValueDetail);
        break;
    default: _cpError(shell, u"internal ** Unknown load type %d", load.LoadType); return FALSE;
    }
    return _cpxsPush(shell, &op);
}

void _cpxsTextPush(__cpHandle shell, const char16_t* text, __cpOrigin origin) {
    __cpOperand op;
    _cpOperandInit(&op, u" #PCode# ", origin, RepresentationText);
    // The text is duplicated because releasing a text operand frees it. The caller keeps its own
    // string, and null becomes an empty one.
    op.Value = reinterpret_cast<uintptr_t>(_cpStrDup(text ? text : u""));
    _cpxsPush(shell, &op);
}

void _cpxsTypePointerPush(__cpHandle shell, const __cpTextAndPointer* type, __cpOrigin origin) {
    __cpOperand op;
    _cpOperandInit(&op, u" #PCode# ", origin, RepresentationPointer);
    // The pair itself is stored, not a copy. With OriginScanTYPE or OriginScanSYNTAX the operand
    // owns it and frees it on release, so the caller gives it up even if the push fails; with
    // other origins it is borrowed.
    op.Value = reinterpret_cast<uintptr_t>(type);
    _cpxsPush(shell, &op);
}

// Labels the top operand as a command argument. With running off it stays on the operand stack;
// otherwise it moves to the argument stack.
void _cpxsTopIsArgument(__cpHandle shell, const __cppsArgumentSpec& spec, BOOLEAN running) {
    __cpOperand* top = _cpxsTop(shell);
    if (!top) {
        _cpError(shell, u"internal ** no operand for argument \"%s\"", spec.Name ? spec.Name : u"");
        return;
    }
    // The previous name is saved before the argument name replaces it.
    std::memcpy(top->OUTPUTName, top->Identifier, sizeof(top->OUTPUTName));
    _cpFieldSet(top->Identifier, spec.Name ? spec.Name : u"");
    top->Index = spec.Index;
    if (!running) return;
    // The argument stack takes the operand over.
    __cpOperand moved = *top;
    // The entry is removed by hand, because _cpxsPop would release the texts that the moved
    // operand now carries.
    std::memset(static_cast<void*>(top), 0, sizeof(*top));
    --shell->OperandStackTop;
    --shell->OperandStackEntries;
    _cpasPush(shell, &moved);
}

// Pushes the result of a command, one operand in each case. A void or missing command yields an
// integral 0 marked OriginDefault, and with running off a typed result keeps the value 0.
void _cpxsReturnPush(__cpHandle shell, const __cpcdData* command, uintptr_t result, BOOLEAN running) {
    __cpOperand op;
    const char16_t* name = command ? command->CommandName : u"";
    bool isVoid = !command || command->Return.Representation == RepresentationVoid;
    _cpOperandInit(&op, name, isVoid ? OriginDefault : OriginCommand, RepresentationVoid);
    if (isVoid) {
        _cpvdDetailRelease(&op.ValueDetail);
        _cpvdDetailInit(&op.ValueDetail, RepresentationIntegral);
    } else {
        _cpvdDetailRelease(&op.ValueDetail);
        _cpvdDetailCopy(&op.ValueDetail, command->Return);
        if (running) {
            __cpOperand raw;
            // The raw result is treated as a pointer so that all its bits reach _cpxsConvert. As
            // an integral it would be cut to 32 bits before a pointer return type could use it.
            _cpOperandInit(&raw, u"", OriginComputed, RepresentationPointer);
            raw.Value = result;
            // A text operand frees its string on release, so it needs a duplicate and not the
            // command's own pointer.
            if (op.ValueDetail.Representation == RepresentationText)
                op.Value =
                    result ? reinterpret_cast<uintptr_t>(_cpStrDup(reinterpret_cast<const char16_t*>(result))) : 0;
            else
                op.Value = _cpxsConvert(raw, op.ValueDetail);
            _cpOperandRelease(&raw);
            if (__cpGlobal.IfReturnEcho) {
                // Addresses are shown at full width; other values are reduced to 32 bits, so that
                // a negative result appears as such.
                if (_cpvdIsPointerLike(op.ValueDetail))
                    _cpMessage(shell, u"%s returned: 0x%lx (%ld)", name, op.Value, op.Value);
                else
                    _cpMessage(shell, u"%s returned: 0x%lx (%ld)", name, static_cast<uint32_t>(op.Value),
                               static_cast<int32_t>(op.Value));
            }
        }
    }
    _cpxsPush(shell, &op);
}
