// The p-code store: a chain of areas of 100 entries, the last entry of
// each being the link to the next area; the stored code always ends with
// PCodePCodesEnd. Areas are kept for reuse until the store is destroyed.
#include <cstring>

#include "base/cp/cpcore.h"

namespace {

// Slots 0 to 98 hold code and slot 99 holds the link, so an area takes 99 entries before the code
// goes on in the next one.
constexpr int linkSlot = cpPCodeAreaSlots - 1;

// A new area can be walked at once: slot 0 is the end marker, and the link slot carries its own
// code with a Detail of 0, which tells a walk that no area follows yet.
__cppsPCodeArea* areaNew() {
    auto* area = new __cppsPCodeArea();
    area->PCodes[0].PCode = PCodePCodesEnd;
    area->PCodes[linkSlot].PCode = PCodePCodesLink;
    area->PCodes[linkSlot].Detail = 0;
    return area;
}

// The link is an address kept as an integer in Detail; 0 turns into null and ends the loops over
// the areas.
__cppsPCodeArea* linkOf(const __cppsPCodeArea* area) {
    return reinterpret_cast<__cppsPCodeArea*>(area->PCodes[linkSlot].Detail);
}

// The area holding `entry` (null when the entry is not in this store).
__cppsPCodeArea* areaOf(__cppsPCodeHeader* store, const __cppsPCodeEntry* entry) {
    // The link slot is outside the tested range, so its address does not count as an entry of the
    // store.
    for (__cppsPCodeArea* a = store->FirstArea; a; a = linkOf(a))
        if (entry >= &a->PCodes[0] && entry < &a->PCodes[linkSlot]) return a;
    return nullptr;
}

}  // namespace

// The chain has one area from the start, which is why the other functions use FirstArea and
// LastArea without a null check.
__cppsPCodeHeader* _cppsCreate() {
    auto* store = new __cppsPCodeHeader{};
    store->FirstArea = areaNew();
    store->LastArea = store->FirstArea;
    store->SectionMark = nullptr;
    return store;
}

// Frees what Detail owns, chosen by the entry's code. Codes that reach the default own nothing
// through Detail: for a callback command it points to the command's record, for a mark to the
// previous mark. A new code with an allocated Detail needs a case here, or its memory leaks.
void _cppsEntryRelease(__cppsPCodeEntry* entry) {
    uintptr_t d = entry->Detail;
    switch (entry->PCode) {
    case PCodeSourceText:
    case PCodeSourceName:
    case PCodeSourceContext:
    case PCodeOperandText:
    case PCodeCommandSyntax:
    case PCodeCommandName:
    case PCodeCommandShortHelp:
    case PCodeCommandLongHelp: _cpStrFree(reinterpret_cast<char16_t*>(d)); break;
    case PCodeOperandTopIsArgument:
        if (auto* spec = reinterpret_cast<__cppsArgumentSpec*>(d)) {
            _cpStrFree(spec->Name);
            delete spec;
        }
        break;
    case PCodeOperandLoad: _cpxsLoadRelease(reinterpret_cast<__cpxsLoadPCode*>(d)); break;
    case PCodeOperandTypePointer: _cpTextAndPointerFree(reinterpret_cast<__cpTextAndPointer*>(d), FALSE); break;
    case PCodeLocalVariableInit:
        if (auto* spec = reinterpret_cast<__cppsVariableSpec*>(d)) {
            _cpStrFree(spec->Identifier);
            _cpvdDetailRelease(&spec->ValueDetail);
            delete spec;
        }
        break;
    case PCodeCommandArgument:
        if (auto* op = reinterpret_cast<__cpOperand*>(d)) {
            _cpOperandRelease(op);
            delete op;
        }
        break;
    default: break;
    }
    // With the code changed and Detail cleared, a second release of the same entry takes the
    // default path and frees nothing twice.
    entry->PCode = PCodeNeverUsed;
    entry->Detail = 0;
}

// Takes over `detail` whatever the outcome: with a null store or no memory for a new area it is
// released here, so the caller must not free it after a null return. On success the returned entry
// stays at its address, since areas do not move.
__cppsPCodeEntry* _cppsAppend(__cppsPCodeHeader* store, __cppsPCode code, uintptr_t detail) {
    __cppsPCodeEntry pending{code, detail};
    if (!store) {
        _cppsEntryRelease(&pending);
        return nullptr;
    }
    __cppsPCodeArea* area = store->LastArea;
    __cppsPCodeArea* next = nullptr;
    // With NextEntry at 98 the entry takes the last code slot. The end marker then has no room in
    // this area, so the next area must be at hand before anything is written.
    if (area->NextEntry + 1 >= linkSlot) {
        // The entry fills the area: the code goes on in the linked one.
        next = linkOf(area);
        if (!next) {
            try {
                next = areaNew();
            } catch (const std::bad_alloc&) {
                _cppsEntryRelease(&pending);
                return nullptr;
            }
            // Linking comes after the allocation, so a failed one leaves the store as it was,
            // still closed by its end marker.
            area->PCodes[linkSlot].Detail = reinterpret_cast<uintptr_t>(next);
        }
    }
    __cppsPCodeEntry* written = &area->PCodes[area->NextEntry];
    *written = pending;
    ++area->NextEntry;
    if (next) {
        // An area kept from earlier code still has its old NextEntry and entries. Setting
        // NextEntry to 0 and putting the end marker in slot 0 below makes it empty again.
        store->LastArea = next;
        next->NextEntry = 0;
    }
    store->LastArea->PCodes[store->LastArea->NextEntry] = {PCodePCodesEnd, 0};
    return written;
}

__cppsPCodeEntry* _cppsFirst(__cppsPCodeHeader* store) {
    if (!store) return nullptr;
    return &store->FirstArea->PCodes[0];
}

// Steps over the link, so callers see one unbroken run of entries. After slot 98 comes slot 0 of
// the linked area; when the link is null the link entry itself is returned, which is why walks
// also test for PCodePCodesLink. It must not be called on the end marker, as what lies behind that
// is left over.
__cppsPCodeEntry* _cppsNext(__cppsPCodeEntry* entry) {
    if (!entry) return nullptr;
    __cppsPCodeEntry* next = entry + 1;
    if (next->PCode == PCodePCodesLink) {
        auto* area = reinterpret_cast<__cppsPCodeArea*>(next->Detail);
        return area ? &area->PCodes[0] : next;
    }
    return next;
}

// The entry returned is the end marker, the place where the next append will write.
__cppsPCodeEntry* _cppsEnd(__cppsPCodeHeader* store) {
    if (!store) return nullptr;
    return &store->LastArea->PCodes[store->LastArea->NextEntry];
}

// Releases everything from `from` to the end and makes `from` the new end; null empties the whole
// store. Later areas stay linked for the next appends. An entry that belongs to another store
// changes nothing.
void _cppsFreeFrom(__cppsPCodeHeader* store, __cppsPCodeEntry* from) {
    if (!store) return;
    __cppsPCodeEntry* start = from ? from : &store->FirstArea->PCodes[0];
    __cppsPCodeArea* area = areaOf(store, start);
    if (!area) return;
    for (__cppsPCodeEntry* e = start; e && e->PCode != PCodePCodesEnd && e->PCode != PCodePCodesLink; e = _cppsNext(e))
        _cppsEntryRelease(e);
    // With a given `from`, SectionMark is left to the caller, since marks before that entry are
    // still good. Rollback sets it right after this call.
    if (!from) store->SectionMark = nullptr;
    store->LastArea = area;
    // The entry's index in its area becomes the next free slot: cutting at slot 5 sets NextEntry
    // to 5, and the marker goes into slot 5.
    area->NextEntry = static_cast<int32_t>(start - &area->PCodes[0]);
    *start = {PCodePCodesEnd, 0};
}

// The payloads go first, while the entries can still be walked, and then the areas.
void _cppsDestroy(__cppsPCodeHeader* store) {
    if (!store) return;
    _cppsFreeFrom(store, nullptr);
    for (__cppsPCodeArea* a = store->FirstArea; a;) {
        // The link lies inside the area, so it must be read before the area is deleted.
        __cppsPCodeArea* next = linkOf(a);
        delete a;
        a = next;
    }
    delete store;
}

// Marks form a stack threaded through the code: each mark entry keeps the one before it in Detail,
// and SectionMark is the newest. If the append fails, SectionMark keeps its old value. The store
// must not be null here or in the two functions below.
void _cppsMarkSet(__cppsPCodeHeader* store) {
    __cppsPCodeEntry* previous = store->SectionMark;
    if (__cppsPCodeEntry* mark = _cppsAppend(store, PCodePCodesMark, reinterpret_cast<uintptr_t>(previous)))
        store->SectionMark = mark;
}

// Cuts the code at the newest mark, the mark entry included, and makes the mark before it current.
// Without a mark nothing happens.
void _cppsMarkRollback(__cppsPCodeHeader* store) {
    __cppsPCodeEntry* mark = store->SectionMark;
    if (!mark) return;
    // Must be read before the cut, because releasing the mark entry sets its Detail to 0.
    auto* previous = reinterpret_cast<__cppsPCodeEntry*>(mark->Detail);
    _cppsFreeFrom(store, mark);
    store->SectionMark = previous;
}

// Accepts the code since the newest mark. The mark entry stays in the code as a leftover, and
// _cppsCommandMove passes over it.
void _cppsMarkDrop(__cppsPCodeHeader* store) {
    __cppsPCodeEntry* mark = store->SectionMark;
    if (!mark) return;
    store->SectionMark = reinterpret_cast<__cppsPCodeEntry*>(mark->Detail);
}

// Moves the code from `from`, or from the beginning, to the end of the global store and returns
// the first entry there, or null when there was nothing to move. Unused entries and marks are not
// taken along; a mark's Detail would point back into the shell's store.
__cppsPCodeEntry* _cppsCommandMove(__cppsPCodeHeader* shellStore, __cppsPCodeEntry* from,
                                   __cppsPCodeHeader* globalStore) {
    __cppsPCodeEntry* start = nullptr;
    for (__cppsPCodeEntry* e = from ? from : _cppsFirst(shellStore); e && e->PCode != PCodePCodesEnd;
         e = _cppsNext(e)) {
        if (e->PCode == PCodeNeverUsed || e->PCode == PCodePCodesMark || e->PCode == PCodePCodesLink) continue;
        __cppsPCodeEntry* moved = _cppsAppend(globalStore, e->PCode, e->Detail);
        if (!start) start = moved;
        // The payload now belongs to the global store. Clearing the source entry keeps a later
        // _cppsFreeFrom on the shell's store from freeing it again.
        e->PCode = PCodeNeverUsed;
        e->Detail = 0;
    }
    return start;
}

// ---- description ----

std::u16string _cppsEntryDescribe(const __cppsPCodeEntry* e) {
    // A null Detail reads as an empty string, so an entry without text can still be described.
    auto text = [&] { return e->Detail ? reinterpret_cast<const char16_t*>(e->Detail) : u""; };
    auto number = [&] { return static_cast<uint32_t>(e->Detail); };
    switch (e->PCode) {
    case PCodeSourceText: return kr::format(u"Source text \"%s\"", text());
    case PCodeSourceLine: return kr::format(u"Source line %d", static_cast<int32_t>(e->Detail));
    case PCodeSourceName: return kr::format(u"Source name \"%s\"", text());
    case PCodeSourceContext: return kr::format(u"Source context \"%s\"", text());
    case PCodeSTMTFlag: return kr::format(u"STMT flag %s", e->Detail ? u"TRUE" : u"FALSE");
    case PCodeScopeAdvance: return u"Scope advance";
    case PCodeScopeRetreat: return u"Scope retreat";
    case PCodeOperandLoad: return _cpxsLoadDescribe(reinterpret_cast<const __cpxsLoadPCode*>(e->Detail));
    case PCodeOperandText: return kr::format(u"Operand text \"%s\"", text());
    case PCodeOperandTypePointer:
        return kr::format(u"Operand type pointer %p", reinterpret_cast<const void*>(e->Detail));
    case PCodeOperandOperation: return kr::format(u"Operation code %d", number());
    case PCodeOperandSectionPush: return u"Operand section push";
    case PCodeOperandSectionPop: return u"Operand section pop";
    case PCodeOperandSectionClear: return u"Operand section clear";
    case PCodeOperandTopIsArgument: {
        auto* spec = reinterpret_cast<const __cppsArgumentSpec*>(e->Detail);
        return kr::format(u"Operand top is argument %s@%d", spec && spec->Name ? spec->Name : u"",
                          spec ? spec->Index : 0);
    }
    case PCodeArgumentSectionPush: return u"Argument section push";
    case PCodeArgumentSectionMark: return u"Argument section mark";
    case PCodeArgumentSectionPop: return u"Argument section pop";
    case PCodeLocalVariableInit: {
        auto* spec = reinterpret_cast<const __cppsVariableSpec*>(e->Detail);
        return kr::format(u"Local variable init %d %s", spec ? spec->Offset : 0,
                          spec && spec->Identifier ? spec->Identifier : u"");
    }
    case PCodeTRYStart: return u"TRY start";
    case PCodeCATCHCode: return kr::format(u"CATCH %ld", static_cast<int32_t>(e->Detail));
    case PCodeCATCHAll: return u"CATCH ALL";
    case PCodeCATCHCaught: return u"CATCH Caught";
    case PCodeCATCHEnd: return u"CATCH End";
    case PCodeTRYEnd: return u"TRY end";
    case PCodeTHROW: return u"THROW";
    case PCodeCommandDefinition: return u"Command definition";
    case PCodeCommandSyntax: return kr::format(u"Command Syntax (%s)", text());
    case PCodeCommandName: return kr::format(u"Command Name (%s)", text());
    case PCodeCommandShortHelp: return kr::format(u"Short help (%s)", text());
    case PCodeCommandLongHelp: return kr::format(u"Long help (%s)", text());
    case PCodeCommandReturn: return u"Command return";
    case PCodeCallbackCommand: {
        auto* command = reinterpret_cast<const __cpcdData*>(e->Detail);
        return kr::format(u"Callback command \"%s\"", command ? command->CommandName : u"");
    }
    case PCodeCallbackReturn: return u"Callback return value";
    case PCodeCallbackSTMTReturn: return u"Callback STMT return value";
    case PCodeSequenceAdvanceFALSE: return kr::format(u"Advance FALSE to %lu", number());
    case PCodeSequenceAdvance: return kr::format(u"Advance to %lu", number());
    case PCodeSequenceRepeat: return kr::format(u"Repeat sequence %lu", number());
    case PCodeSequenceStart: return kr::format(u"Start sequence %lu", number());
    case PCodeSequenceEnd: return kr::format(u"End sequence %lu", number());
    case PCodeSequenceBreak: return u"Sequence break point";
    case PCodeSequenceContinue: return u"Sequence continue point";
    case PCodeBreakContinueScopeStart: return u"Break/ Continue scope start";
    case PCodeBreakContinueScopeEnd: return u"Break/ Continue scope end";
    case PCodeBreak: return u"BREAK sequence";
    case PCodeContinue: return u"CONTINUE sequence";
    case PCodePCodesLink: return kr::format(u"PCodesLink %p", reinterpret_cast<const void*>(e->Detail));
    case PCodePCodesEnd: return u"PCodesEnd";
    case PCodePCodesMark: return kr::format(u"PCodesMark %p", reinterpret_cast<const void*>(e->Detail));
    case PCodeStart: return u"Start";
    case PCodeEnd: return u"End";
    case PCodeNeverUsed: return u"?? Never Used ??";
    // Empty because _cppsDescribe prints this entry's operand itself with _cpOperandPrint.
    case PCodeCommandArgument: return u"";
    default: return kr::format(u"Unknown PCode %d Detail 0x%08lx", e->PCode, e->Detail);
    }
}

// Lists entries from `first`, or from the start of the store, up to and including the first one
// whose code is `stop`. A `stop` that does not occur lists everything to the end marker.
void _cppsDescribe(__cpHandle shell, __cppsPCodeHeader* store, __cppsPCodeEntry* first, __cppsPCode stop) {
    _cpMessage(shell, u"Start of PCode description");
    int32_t count = 0;
    bool atEnd = false;
    for (__cppsPCodeEntry* e = first ? first : _cppsFirst(store); e; e = _cppsNext(e)) {
        // The markers are tested before printing and counting, so they are not part of the count,
        // while the `stop` entry is.
        if (e->PCode == PCodePCodesEnd || e->PCode == PCodePCodesLink) {
            atEnd = true;
            break;
        }
        if (e->PCode == PCodeCommandArgument)
            _cpOperandPrint(shell, reinterpret_cast<const __cpOperand*>(e->Detail));
        else
            _cpMessage(shell, u"%s", _cppsEntryDescribe(e));
        ++count;
        if (e->PCode == stop) break;
    }
    _cpMessage(shell, atEnd ? u"End of PCode description" : u"End PCode encountered");
    _cpMessage(shell, u"%d description entries detailed", count);
}
