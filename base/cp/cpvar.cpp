// Variables of the command processor: definitions in three scopes and
// their slots (shared, per-shell copies of shell variables, locals).
#include <cstring>

#include "base/cp/cpcore.h"

namespace {

// These names label marker entries on the local stack. The code below recognizes a marker by its
// Origin and does not compare the text.
const char16_t* const scopeMarker = u" #SCOPE# ";
const char16_t* const baseMarker = u" #BASE# ";

// Marks the slots OriginStackEmpty, the state that _cpvdSlotRelease skips. A size of zero or less
// still yields one element, so the pointer is not null, but that element is left unmarked and
// callers have to go by the size.
__cpOperand* stackAlloc(int32_t size) {
    auto* stack = new __cpOperand[size > 0 ? size : 1]();
    for (int32_t i = 0; i < size; ++i) stack[i].Origin = OriginStackEmpty;
    return stack;
}

// The size has to be the one given to stackAlloc. Slots are released before the array is deleted,
// because deleting it frees neither their detail texts nor their managed blocks.
void stackFree(__cpOperand* stack, int32_t size) {
    if (!stack) return;
    for (int32_t i = 0; i < size; ++i) _cpvdSlotRelease(&stack[i]);
    delete[] stack;
}

bool trace() { return __cpGlobal.IfVariableTrace; }

// Computes the block size of an array from its dimension text. With a 4-byte target, "10" gives 10
// * 4 = 40 bytes; a two-dimensional "3 4" with a 2-byte target gives 3 * 4 * 2 = 24. The ok flag
// separates a type that is no array from an array whose size comes out as zero.
uint32_t arrayBytes(const __cpValueDetail& d, bool* ok) {
    uint32_t first = 0, second = 0;
    _cpvdDimensions(d.DereferenceDetail, &first, &second);
    uint64_t bytes = 0;
    *ok = true;
    switch (d.DereferenceType) {
    case tsxrDerefArray: bytes = uint64_t(first) * _cpvdTargetSize(d); break;
    case tsxrDerefArrayOfPointers: bytes = uint64_t(first) * tsxrPointerSize; break;
    case tsxrDerefArray2: bytes = uint64_t(first) * second * _cpvdTargetSize(d); break;
    default: *ok = false; return 0;
    }
    // The result is capped instead of cut. For example, 0x40000000 elements of 8 bytes need
    // 0x200000000 bytes, which a plain cast would turn into 0 and so into a tiny block.
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

}  // namespace

// Turns a slot into a variable of the given type. A plain value survives, so an integer holding 5
// that is redefined as another plain type keeps 5, while an array, struct or union gets a new
// zeroed block. The stamp goes into Index, which _cpvdSlot compares to find outdated shell copies.
void _cpvdSlotInit(__cpOperand* slot, std::u16string_view name, int32_t stamp, const __cpValueDetail& detail) {
    // For these representations Value is the address of a block that the release below frees, so
    // it must not be carried into the new definition.
    bool ownedBlock = slot->Origin == OriginVariable && (slot->ValueDetail.Representation == RepresentationArray ||
                                                         slot->ValueDetail.Representation == RepresentationStruct ||
                                                         slot->ValueDetail.Representation == RepresentationUnion);
    uintptr_t value = ownedBlock ? 0 : slot->Value;
    // Has to follow the reading of Value, because the release clears the slot.
    _cpvdSlotRelease(slot);
    std::memset(static_cast<void*>(slot), 0, sizeof(*slot));
    _cpFieldSet(slot->Identifier, name);
    slot->Index = stamp;
    slot->Origin = OriginVariable;
    _cpvdDetailCopy(&slot->ValueDetail, detail);
    slot->Value = value;
    switch (detail.Representation) {
    case RepresentationArray: {
        bool ok = false;
        uint32_t bytes = arrayBytes(detail, &ok);
        if (!ok) {
            _cpError(nullptr, u"internal ** non-array %d dereference array", detail.DereferenceType);
            slot->Value = 0;
        } else {
            slot->Value = reinterpret_cast<uintptr_t>(_cpvdMalloc(bytes));
        }
        break;
    }
    case RepresentationStruct:
    case RepresentationUnion: slot->Value = reinterpret_cast<uintptr_t>(_cpvdMalloc(_cpvdTargetSize(detail))); break;
    default: break;
    }
}

// Frees what a slot owns: its detail text and, for arrays, structs and
// unions, its managed block (re-running a block must not pile up blocks).
void _cpvdSlotRelease(__cpOperand* slot) {
    // An empty slot owns nothing. Since a release leaves OriginStackEmpty behind, a second release
    // of the same slot ends here.
    if (!slot || slot->Origin == OriginStackEmpty) return;
    // Other origins can hold a plain number in Value, such as the saved base in a base marker, so
    // the block is freed for variables alone.
    if (slot->Origin == OriginVariable) {
        switch (slot->ValueDetail.Representation) {
        case RepresentationArray:
        case RepresentationStruct:
        case RepresentationUnion: _cpvdFree(reinterpret_cast<void*>(slot->Value)); break;
        default: break;
        }
    }
    _cpOperandRelease(slot);
    std::memset(static_cast<void*>(slot), 0, sizeof(*slot));
    slot->Origin = OriginStackEmpty;
}

// Tears down first, so a repeated call frees the earlier stacks and definitions. Both stack sizes
// have to be set before the call and stay unchanged until _cpvdDeinitialize, which walks the
// arrays by the same fields.
void _cpvdInitialize() {
    _cpvdDeinitialize();
    __cpGlobal.SharedVariableStack = stackAlloc(__cpGlobal.StackSizeSharedVariables);
    __cpGlobal.ShellVariableStack = stackAlloc(__cpGlobal.StackSizeShellVariables);
    __cpGlobal.SharedVariableNext = 0;
    __cpGlobal.ShellVariableNext = 0;
    if (!__cpGlobal.VariableList) __cpGlobal.VariableList = new __cpvdList;
}

void _cpvdDeinitialize() {
    stackFree(__cpGlobal.SharedVariableStack, __cpGlobal.StackSizeSharedVariables);
    stackFree(__cpGlobal.ShellVariableStack, __cpGlobal.StackSizeShellVariables);
    __cpGlobal.SharedVariableStack = nullptr;
    __cpGlobal.ShellVariableStack = nullptr;
    __cpGlobal.SharedVariableNext = 0;
    __cpGlobal.ShellVariableNext = 0;
    if (__cpGlobal.VariableList) {
        // List entries hold detail texts of their own, separate from the copies in the slots, so
        // they are released before the list is deleted.
        for (auto& v : *__cpGlobal.VariableList) _cpvdDetailRelease(&v.ValueDetail);
        delete __cpGlobal.VariableList;
        __cpGlobal.VariableList = nullptr;
    }
}

// Records a definition and gives it a slot. Scope 0 variables go to the global list and a global
// stack; deeper ones go to the shell's list and its local stack; arguments get a list entry but no
// slot. Returns the stored entry, or null after undoing its own copies.
__cpvdData* _cpvdDefine(__cpHandle shell, const __cpvdData& def) {
    switch (def.ValueDetail.Representation) {
    case RepresentationPoly:
    case RepresentationCHARZ:
    case RepresentationCHARPZ:
    case RepresentationIntegral:
    case RepresentationPointer:
    case RepresentationArray:
    case RepresentationStruct:
    case RepresentationUnion: break;
    default:
        _cpError(shell, u"internal ** \"%s\" has representation %d", def.Name, def.ValueDetail.Representation);
        return nullptr;
    }
    __cpvdData stored = def;
    // The plain assignment above copied just the pointer to the detail text. This gives the stored
    // entry its own text, which the failure paths below can release without touching the caller's.
    _cpvdDetailCopy(&stored.ValueDetail, def.ValueDetail);
    __cpvdList* list = nullptr;
    if (def.DefinitionScope == 0 && !def.IfArgument) {
        bool shared = def.IfShared;
        __cpOperand* stack = shared ? __cpGlobal.SharedVariableStack : __cpGlobal.ShellVariableStack;
        int32_t& next = shared ? __cpGlobal.SharedVariableNext : __cpGlobal.ShellVariableNext;
        int32_t size = shared ? __cpGlobal.StackSizeSharedVariables : __cpGlobal.StackSizeShellVariables;
        if (!stack || next >= size) {
            _cpError(shell, u"internal ** \"%s\" shared variable stack overflow", def.Name);
            if (trace()) _cpPrint(shell, shared ? u"#SharedV overflow#\n" : u"#ShellV overflow#\n");
            _cpvdDetailRelease(&stored.ValueDetail);
            return nullptr;
        }
        stored.Offset = next++;
        // Shared slots are used directly and need no stamp. A shell variable takes the next
        // cookie, so that copies made in shells under an earlier definition can be recognized as
        // outdated.
        int32_t stamp = shared ? 0 : __cpGlobal.VariableCookie++;
        _cpvdSlotInit(&stack[stored.Offset], def.Name, stamp, def.ValueDetail);
        if (trace()) _cpMessage(shell, shared ? u"#SharedV push %d#" : u"#ShellV push %d#", stored.Offset);
        if (!__cpGlobal.VariableList) __cpGlobal.VariableList = new __cpvdList;
        list = __cpGlobal.VariableList;
    } else {
        if (!shell) {
            _cpvdDetailRelease(&stored.ValueDetail);
            return nullptr;
        }
        if (!def.IfArgument) {
            // The offset is relative to the current base. If a base marker sits at 5 and the next
            // free position is 6, the first local gets offset 1, since offset 0 is the marker
            // itself.
            stored.Offset = shell->LocalVariableNextOffset - shell->LocalVariableBase;
            __cpOperand slot{};
            slot.Origin = OriginStackEmpty;
            _cpvdSlotInit(&slot, def.Name, 0, def.ValueDetail);
            // On success the stack owns the slot's text and block, so the local copy is not
            // released. On failure ownership stays here and both copies have to be freed.
            if (!_cpvdLocalPush(shell, slot)) {
                _cpvdSlotRelease(&slot);
                _cpvdDetailRelease(&stored.ValueDetail);
                return nullptr;
            }
        }
        list = shell->VariableList;
    }
    list->push_back(stored);
    return &list->back();
}

// Gives an existing definition a new type but keeps its offset. The detail passed in must not be
// the entry's own, because its text is released before the new one is copied. For a local variable
// the definition alone changes; its slot is not touched here.
void _cpvdRedefine(__cpHandle shell, __cpvdData* v, const __cpValueDetail& detail) {
    _cpvdDetailRelease(&v->ValueDetail);
    _cpvdDetailCopy(&v->ValueDetail, detail);
    if (v->IfArgument) return;
    if (v->DefinitionScope == 0) {
        if (v->IfShared) {
            if (trace()) _cpMessage(shell, u"#Redefine shared variable %s#\n", v->Name);
            if (__cpGlobal.SharedVariableStack)
                _cpvdSlotInit(&__cpGlobal.SharedVariableStack[v->Offset], v->Name, 0, detail);
        } else {
            if (trace()) _cpMessage(shell, u"#Redefine shell variable %s#\n", v->Name);
            // A fresh cookie makes existing shell copies differ from the definition, so _cpvdSlot
            // rebuilds them at their next access.
            if (__cpGlobal.ShellVariableStack)
                _cpvdSlotInit(&__cpGlobal.ShellVariableStack[v->Offset], v->Name, __cpGlobal.VariableCookie++, detail);
        }
    } else if (trace()) {
        _cpMessage(shell, u"#Redefine local variable %s#\n", v->Name);
    }
}

// Shell definitions hide global ones. Among equal names in the shell the highest scope wins, and
// within the same scope the earliest entry is kept because the comparison is strict.
__cpvdData* _cpvdFind(__cpHandle shell, const char16_t* name) {
    if (!name) return nullptr;
    __cpvdData* best = nullptr;
    if (shell && shell->VariableList)
        for (auto& v : *shell->VariableList)
            if (_cpNameEqual(v.Name, name) && (!best || v.DefinitionScope > best->DefinitionScope)) best = &v;
    if (best) return best;
    if (__cpGlobal.VariableList)
        for (auto& v : *__cpGlobal.VariableList)
            if (_cpNameEqual(v.Name, name)) return &v;
    return nullptr;
}

// Drops definitions from the given scope inward. With scope 2, entries of scopes 2 and 3 go and
// those of scope 1 stay. The slots on the local stack are left to _cpvdScopeRetreat or the other
// pop functions.
void _cpvdForgetScope(__cpHandle shell, int32_t scope) {
    if (!shell || !shell->VariableList) return;
    for (auto it = shell->VariableList->begin(); it != shell->VariableList->end();) {
        if (it->DefinitionScope >= scope) {
            _cpvdDetailRelease(&it->ValueDetail);
            it = shell->VariableList->erase(it);
        } else {
            ++it;
        }
    }
}

// Resolves an offset to a slot, or null when it is out of range. A shell variable is brought up to
// date with its global definition on the way, so a lookup can replace the shell's copy. For locals
// the range is checked but not the slot's Origin, which callers have to test.
__cpOperand* _cpvdSlot(__cpHandle shell, __cpxsLoadType type, int32_t offset) {
    if (offset < 0) return nullptr;
    switch (type) {
    case LoadVariableShared:
        if (!__cpGlobal.SharedVariableStack || offset >= __cpGlobal.StackSizeSharedVariables) return nullptr;
        return &__cpGlobal.SharedVariableStack[offset];
    case LoadVariableShell: {
        if (!shell || !shell->ShellVariableStack || !__cpGlobal.ShellVariableStack ||
            offset >= shell->ShellVariableStackSize || offset >= __cpGlobal.StackSizeShellVariables)
            return nullptr;
        __cpOperand* copy = &shell->ShellVariableStack[offset];
        // The global slot serves as a template with type and stamp; the working value lives in the
        // shell's copy.
        const __cpOperand& def = __cpGlobal.ShellVariableStack[offset];
        if (def.Origin == OriginStackEmpty) return nullptr;
        if (copy->Origin == OriginStackEmpty) {
            if (trace()) _cpPrint(shell, u"#Synchronize creates#");
            _cpvdSlotInit(copy, def.Identifier, def.Index, def.ValueDetail);
        } else if (copy->Index != def.Index) {
            if (trace()) _cpPrint(shell, u"#Synchronize updates#");
            // Releasing first empties the slot, so _cpvdSlotInit finds no old value to keep and
            // the redefined variable starts from zero in this shell.
            _cpvdSlotRelease(copy);
            _cpvdSlotInit(copy, def.Identifier, def.Index, def.ValueDetail);
        }
        return copy;
    }
    case LoadVariableLocal: {
        if (!shell || !shell->LocalVariableStack) return nullptr;
        int32_t position = shell->LocalVariableBase + offset;
        if (position >= shell->LocalVariableStackSize) return nullptr;
        return &shell->LocalVariableStack[position];
    }
    default: return nullptr;
    }
}

// ---- the local variable stack ----

BOOLEAN _cpvdLocalPush(__cpHandle shell, const __cpOperand& slot) {
    // Refusing the push leaves ownership of the slot's contents with the caller, who has to
    // release them.
    if (shell->LocalVariableNextOffset >= shell->LocalVariableStackSize) {
        _cpError(shell, u"internal ** local variable stack overflow at %d", shell->LocalVariableNextOffset);
        if (trace()) _cpMessage(shell, u"#LocalV pop - overflow at %d#\n", shell->LocalVariableNextOffset);
        return FALSE;
    }
    __cpOperand* target = &shell->LocalVariableStack[shell->LocalVariableNextOffset];
    // The position may still hold an entry from an earlier use. Its text and block would be lost
    // if it were simply overwritten.
    _cpvdSlotRelease(target);
    *target = slot;  // the stack owns the slot's strings from here on
    if (trace()) {
        _cpMessage(shell, u"#LocalV push %d#", shell->LocalVariableNextOffset);
        _cpOperandPrint(shell, target);
    }
    ++shell->LocalVariableNextOffset;
    return TRUE;
}

void _cpvdLocalPop(__cpHandle shell) {
    if (shell->LocalVariableNextOffset <= 0) {
        _cpError(shell, u"internal ** local variable stack underflow");
        if (trace()) _cpPrint(shell, u"#LocalV pop - underflow#\n");
        return;
    }
    int32_t position = --shell->LocalVariableNextOffset;
    if (trace()) {
        _cpMessage(shell, u"#LocalV pop %d#", position);
        _cpOperandPrint(shell, &shell->LocalVariableStack[position]);
    }
    _cpvdSlotRelease(&shell->LocalVariableStack[position]);
}

namespace {

// A void marker owns no text or block, so it can be passed as a temporary and dropped when the
// push fails.
__cpOperand markerOf(const char16_t* name, __cpOrigin origin, uintptr_t value) {
    __cpOperand m;
    _cpOperandInit(&m, name, origin, RepresentationVoid);
    m.Value = value;
    return m;
}

}  // namespace

void _cpvdScopeAdvance(__cpHandle shell) { _cpvdLocalPush(shell, markerOf(scopeMarker, OriginStackMark, 0)); }

// Pops locals up to and including the nearest scope marker. With the stack base, scope, x, y it
// leaves just the base. On an empty stack it reports the error and pushes a new base marker.
void _cpvdScopeRetreat(__cpHandle shell) {
    if (shell->LocalVariableNextOffset <= 0) {
        _cpError(shell, u"internal ** local variable SCOPE reset");
        _cpvdBasePush(shell);
        return;
    }
    while (shell->LocalVariableNextOffset > 0) {
        const __cpOperand& top = shell->LocalVariableStack[shell->LocalVariableNextOffset - 1];
        // A base marker bounds the current section. Stopping here keeps a missing scope marker
        // from unwinding the entries below it.
        if (top.Origin == OriginStackBase) {
            _cpError(shell, u"internal ** local variable missing SCOPE marker");
            return;
        }
        // Read before the pop, because the pop clears the entry that top refers to.
        bool marker = top.Origin == OriginStackMark;
        _cpvdLocalPop(shell);
        if (marker) return;
    }
}

// Opens a new section. With base 0 and next 5, the marker goes to position 5 and saves the old
// base 0 in its Value; the base becomes 5 and the next position 6.
BOOLEAN _cpvdBasePush(__cpHandle shell) {
    int32_t position = shell->LocalVariableNextOffset;
    if (!_cpvdLocalPush(shell, markerOf(baseMarker, OriginStackBase, static_cast<uintptr_t>(shell->LocalVariableBase))))
        return FALSE;
    shell->LocalVariableBase = position;
    if (trace()) _cpMessage(shell, u"#LocalV BASE is %d (next %d)#\n", position, shell->LocalVariableNextOffset);
    return TRUE;
}

// Undoes _cpvdBasePush, removing locals and scope markers above the base marker as well. Without a
// marker the stack ends up empty with base 0.
void _cpvdBasePop(__cpHandle shell) {
    while (shell->LocalVariableNextOffset > 0) {
        __cpOperand& top = shell->LocalVariableStack[shell->LocalVariableNextOffset - 1];
        if (top.Origin == OriginStackBase) {
            // The saved base has to be taken before the pop wipes the marker.
            shell->LocalVariableBase = static_cast<int32_t>(top.Value);
            _cpvdLocalPop(shell);
            return;
        }
        _cpvdLocalPop(shell);
    }
    _cpError(shell, u"internal ** local variable BASE reset");
    shell->LocalVariableBase = 0;
    shell->LocalVariableNextOffset = 0;
}

// The position is the next free offset to return to, zero or higher, so the entry at that position
// goes too. Going from next 8 to position 5 pops 7, 6 and 5. LocalVariableBase is not changed.
void _cpvdLocalPopUntil(__cpHandle shell, int32_t position) {
    if (position > shell->LocalVariableNextOffset) {
        _cpError(shell, u"internal ** pop until %d when top at %d", position, shell->LocalVariableNextOffset - 1);
        return;
    }
    while (shell->LocalVariableNextOffset > position) _cpvdLocalPop(shell);
}

// Prepares the slot of a local variable at a fixed offset from the base when a block runs,
// possibly again.
void _cpvdLocalInit(__cpHandle shell, const __cppsVariableSpec& spec) {
    int32_t position = shell->LocalVariableBase + spec.Offset;
    if (spec.Offset < 0 || position >= shell->LocalVariableStackSize) {
        _cpError(shell, u"internal ** local variable stack overflow at %d", position);
        return;
    }
    __cpOperand* slot = &shell->LocalVariableStack[position];
    // Emptying the slot first makes the variable start from zero; _cpvdSlotInit would otherwise
    // keep the plain value of the previous run.
    _cpvdSlotRelease(slot);
    _cpvdSlotInit(slot, spec.Identifier ? spec.Identifier : u"", 0, spec.ValueDetail);
    // The top follows the slot just set, so the variables of a block have to be initialized in
    // rising offset order.
    shell->LocalVariableNextOffset = position + 1;
    if (trace()) _cpMessage(shell, u"#Initialize offset %d (absolute %d)#", spec.Offset, position);
}
