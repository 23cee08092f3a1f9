// The intrinsic statements that declare: DECLARE (variables), COMMAND and
// RETURN (commands defined in the script language) and the argument
// queries ArgExist and ArgLastIndex.
#include <initializer_list>

#include "base/cp/cpst_internal.h"

namespace {

// Compiles the declaring statements through handlers that are called with one operation at a time.
// ScanDetect accepts or refuses, ScanAfterElement gathers the scanned parts in the statement's
// frame, and ScanComplete acts on them, while ScanError undoes what was begun. DECLARE creates its
// variable during compilation and, above scope 0, also emits p-code to set it up. COMMAND compiles
// its body with the arguments declared as scope 1 variables, then moves the p-code to the global
// store and registers it. RETURN and the argument queries depend on the IfCommandScan flag that
// COMMAND sets around the body.
const char16_t* sharedText(const __cpvdData& v) { return v.IfShared ? u"shared " : u""; }

// Decides an Allowable control for DECLARE; FALSE refuses.
bool allow(__cpHandle shell, __cpAllowable control, const std::u16string& error, const std::u16string& warning) {
    // No and Break both refuse, and Break additionally calls _cpAllowableBreak. Warn reports and
    // goes on; the remaining settings pass silently.
    switch (control) {
    case AllowableNo:
    case AllowableBreak:
        // The finished message goes through "%s", so a percent sign in it is not read as a format.
        _cpError(shell, u"%s", error);
        _cpWarning(shell, u"DECLARE ignored");
        if (control == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
        return false;
    case AllowableWarn: _cpWarning(shell, u"%s", warning); return true;
    default: return true;
    }
}

// Turns the detail into an array of `size` elements by its declarator.
bool makeArray(__cpHandle shell, __cpValueDetail* d, const std::u16string& sizeText, uint32_t size) {
    std::u16string detail;
    uint32_t declarator = d->DereferenceType;
    // Every unsupported declarator returns from inside this switch, before *d is touched, so a
    // refusal leaves the caller's detail as it was.
    switch (declarator) {
    case tsxrDerefNone: declarator = tsxrDerefArray; detail = sizeText; break;
    case tsxrDerefPointer: declarator = tsxrDerefArrayOfPointers; detail = sizeText; break;
    case tsxrDerefArray:
        declarator = tsxrDerefArray2;
        // The new size is put in front of the old one: size 3 on an array whose detail is "4"
        // gives "3 4". The new size is written in decimal even when it was typed as hexadecimal.
        detail = kr::format(u"%d %s", static_cast<int32_t>(size), d->DereferenceDetail ? d->DereferenceDetail : u"");
        break;
    case tsxrDerefPointerPointer: _cpError(shell, u"Arrays of two level pointers - not supported"); return false;
    case tsxrDerefArrayOfPointers: _cpError(shell, u"Multi-dimensional arrays of pointers - not supported"); return false;
    case tsxrDerefArray2: _cpError(shell, u"Type already has maximum 2 levels of array index"); return false;
    case tsxrDerefFunction:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer:
        _cpError(shell, u"Arrays of functions and function pointers - not supported");
        return false;
    case tsxrDerefTooComplex:
        _cpError(shell, u"Unsupported dereference %s can not be made into array",
                 d->DereferenceDetail ? d->DereferenceDetail : u"");
        return false;
    default: _cpError(shell, u"internal ** dereference %d - array conversion", declarator); return false;
    }
    // This test needs the old representation, so it must stay ahead of the next assignment.
    if (d->Representation == RepresentationCHARPZ) d->TargetEntry = tsxrBuiltin(tsxrTypeCHARZ);
    d->Representation = RepresentationArray;
    d->TSEntry = nullptr;
    d->DereferenceType = declarator;
    // The old text may be freed only now, because the two-level case above formatted the new
    // detail from it.
    if (d->DereferenceDetail) _cpStrFree(d->DereferenceDetail);
    d->DereferenceDetail = _cpStrDup(detail);
    return true;
}

// Runs all checks before it changes anything, so a bad size in a redefinition leaves the existing
// variable intact. The result is false when nothing was declared, and the caller passes that on as
// the result of the statement.
bool declare(__cpHandle shell, __cpstFrame* f) {
    const std::u16string& name = f->Name;
    if (name.find(u'\\') != std::u16string::npos) {
        _cpError(shell, u"Group qualifier in variable name %s", name);
        return false;
    }
    // The limit itself is already too long: at 33, a name of 32 characters passes and one of 33
    // does not.
    if (name.size() >= static_cast<std::size_t>(cpVariableNameLength)) {
        _cpError(shell, u"Variable name \"%s\" >= maximum size of %d", name, cpVariableNameLength);
        return false;
    }
    // Without a scanned type there is nothing to define; this refusal writes no message of its
    // own.
    if (!f->HasType) return false;
    if (f->Shared && shell->StatementScope != 0) {
        _cpError(shell, u"Shared variables must be at scope 0");
        return false;
    }
    // A variable must not take the name of a command that can be typed at this point, such as IF.
    if (_cpcdFindTyped(shell, name)) {
        _cpError(shell, u"Variable name replaces command name");
        _cpWarning(shell, u"Declaration ignored");
        return false;
    }
    __cpvdData* existing = _cpvdFind(shell, name.c_str());
    bool redefine = false;
    if (existing) {
        int32_t scope = existing->DefinitionScope;
        // Arguments are tested before scopes. They are defined at scope 1, the scope in which a
        // command body starts, so a DECLARE there would otherwise count as redefining the argument
        // instead of hiding it.
        if (existing->IfArgument) {
            if (!allow(shell, __cpGlobal.HideArgumentAllow, kr::format(u"DECLARE of \"%s\" would hide argument", name),
                       kr::format(u"DECLARE of \"%s\" hides argument", name)))
                return false;
        } else if (scope == shell->StatementScope) {
            if (!allow(shell, __cpGlobal.RedefineVariableAllow,
                       kr::format(u"DECLARE of \"%s\" would redefine existing scope %d %svariable", name, scope,
                                  sharedText(*existing)),
                       kr::format(u"Variable %s redefined", name)))
                return false;
            // Set just for a plain variable of the same scope. When an argument or an outer
            // variable is hidden, a new entry is defined beside it.
            redefine = true;
        } else {
            if (!allow(shell, __cpGlobal.HideVariableAllow,
                       kr::format(u"DECLARE of \"%s\" would hide existing scope %d %svariable", name, scope,
                                  sharedText(*existing)),
                       kr::format(u"DECLARE of \"%s\" hides existing scope %d %svariable", name, scope,
                                  sharedText(*existing))))
                return false;
        }
    }
    // A copy of its own, because makeArray frees and replaces the detail text, and the frame's
    // Type must not be affected.
    __cpValueDetail detail{};
    _cpvdDetailCopy(&detail, f->Type);
    // Releases the local copy on every way out, including the early returns below.
    struct Release {
        __cpValueDetail* d;
        ~Release() { _cpvdDetailRelease(d); }
    } release{&detail};
    if (!f->Size.empty()) {
        uint32_t size = 0;
        // The size may be decimal, hexadecimal or octal, so 0x10 means 16 and 010 means 8. Zero is
        // refused along with text that is no number.
        if (!_cpstNumber(f->Size, &size) || size == 0) {
            _cpError(shell, u"Array size \"%s\" is not non-zero numeric constant", f->Size);
            return false;
        }
        if (!makeArray(shell, &detail, f->Size, size)) return false;
    }
    __cpvdData* v = nullptr;
    if (redefine) {
        _cpvdRedefine(shell, existing, detail);
        v = existing;
    } else {
        __cpvdData def{};
        _cpFieldSet(def.Name, name);
        def.IfShared = f->Shared ? TRUE : FALSE;
        def.DefinitionScope = shell->StatementScope;
        // A plain assignment that shares its strings with the local detail. _cpvdDefine stores its
        // own copy, so Release can still free them at the end.
        def.ValueDetail = detail;
        v = _cpvdDefine(shell, def);
        if (!v) return false;
    }
    // At scope 0 the definition itself is enough and no code is emitted. In a block or command
    // body the p-code entry gets its own copies of the name and detail, since the compile-time
    // variable may be forgotten before the code runs.
    if (shell->StatementScope > 0) {
        auto* spec = new __cppsVariableSpec{_cpStrDup(v->Name), v->Offset, {}};
        _cpvdDetailCopy(&spec->ValueDetail, v->ValueDetail);
        _cpstEmit(shell, PCodeLocalVariableInit, reinterpret_cast<uintptr_t>(spec));
    }
    return true;
}

// The scanned TYPE operand on top of the compile-time stack.
const __cpTextAndPointer* scannedType(__cpHandle shell) {
    // Checks the origin before the cast, since Value is a pointer to this pair just for a scanned
    // type. Callers copy what they need, because the operand is popped later.
    const __cpOperand* top = _cpxsTop(shell);
    if (!top || top->Origin != OriginScanTYPE || !top->Value) return nullptr;
    return reinterpret_cast<const __cpTextAndPointer*>(top->Value);
}

// Matched by name when the stack is unwound, so that DECLARE stops at its own marker and not at
// another statement's.
const char16_t* const declareMarker = u" #DECLARE# ";

}  // namespace

// Collects the parts of the declaration in its frame and defines the variable once the whole
// statement has been scanned. On completion and on error alike, the operand stack is unwound to
// the marker and the frame is popped.
uintptr_t _cpstDECLARE(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    case ScanDetect: {
        __cpOperand marker;
        // The marker goes below everything the scan will push, which lets the end of the statement
        // remove an unknown number of operands.
        _cpOperandInit(&marker, declareMarker, OriginStackMark, RepresentationVoid);
        _cpxsPush(shell, &marker);
        _cpstFramePush(shell, _cpstDECLARE);
        return TRUE;
    }
    case ScanBeforeElement: return TRUE;
    case ScanAfterElement: {
        __cpstFrame* f = _cpstFrame(shell, _cpstDECLARE);
        const __cpsgData* e = _cpstElement(shell);
        if (!f || !e) return FALSE;
        // Brackets and the colon match none of these names and simply pass.
        if (_cpNameEqual(e->ArgName, u"Shared")) {
            f->Shared = true;
        } else if (_cpNameEqual(e->ArgName, u"Name")) {
            f->Name = e->Text;
        } else if (_cpNameEqual(e->ArgName, u"ArraySize")) {
            f->Size = e->Text;
        } else if (_cpNameEqual(e->ArgName, u"Type")) {
            const __cpTextAndPointer* type = scannedType(shell);
            if (!type || !type->Pointer) return FALSE;
            // Copied in depth, because ScanComplete pops the type operand before declare() reads
            // the type.
            _cpvdDetailCopy(&f->Type, *static_cast<const __cpValueDetail*>(type->Pointer));
            f->HasType = true;
        }
        return TRUE;
    }
    case ScanError:
    case ScanComplete: {
        // The scanned operands go, down to and with the marker.
        bool marked = false;
        for (const __cpOperand* top = _cpxsTop(shell); top; top = _cpxsTop(shell)) {
            // Decided before the pop, after which top may no longer be used.
            bool isMarker = top->Origin == OriginStackMark && _cpNameEqual(top->Identifier, declareMarker);
            _cpxsPop(shell);
            if (isMarker) {
                marked = true;
                break;
            }
        }
        BOOLEAN ok = FALSE;
        if (op == ScanComplete) {
            // Without the marker the loop has emptied the stack, so the statement is reported and
            // nothing is declared.
            if (!marked) {
                _cpError(shell, u"internal ** No DECLARE marker on operand stack");
            } else if (__cpstFrame* f = _cpstFrame(shell, _cpstDECLARE)) {
                // The scan emitted no code (its elements are scanned
                // without p-code), so there is nothing to roll back.
                ok = declare(shell, f) ? TRUE : FALSE;
            }
        }
        _cpstFramePop(shell, _cpstDECLARE);
        return ok;
    }
    default:
        return _cpstDescribe(
            shell, op,
            u"DECLARE [<Shared#\"shared\">] <Name#TOKEN> [ <#\"[\"> <ArraySize#Token> <#\"]\"> ] <#\":\"> <Type#TYPE>",
            u"DECLARE [ \"Shared\" ] Name [ '[' Size ']' ]: Type\n",
            {u"  * Declares a variable of the current scope; \"shared\" ones (scope 0 only) are seen by every shell\n",
             u"  * Names have at most 32 characters; Size is a non-zero number\n"});
    }
}

// ---- COMMAND and RETURN ----

namespace {

// Makes a scope 1 variable for each usable argument of the syntax, so that the body can be
// compiled against the argument names. A bad argument is reported and skipped without ending the
// loop.
void declareArguments(__cpHandle shell, const __cpsgDefinition& definition) {
    for (const __cpsgData& e : definition) {
        // The listed actions are those that yield an argument; elements with other actions get no
        // variable.
        switch (e.ScanAction) {
        case ScanActionEOL:
        case ScanActionNBS:
        case ScanActionTYPE:
        case ScanActionSYNTAX:
        case ScanActionSTMT:
        case ScanActionTEXT:
        case ScanActionTOKEN:
        case ScanActionVALUE: break;
        default: continue;
        }
        // A name that is no identifier could not be written in the body, so it is passed over
        // without a message.
        if (!_cpstIsIdentifier(e.ArgName)) continue;
        if (_cpcdFindTyped(shell, e.ArgName)) {
            _cpError(shell, u"Argument name \"%s\" replaces command name", e.ArgName);
            continue;
        }
        if (__cpvdData* v = _cpvdFind(shell, e.ArgName)) {
            // Commands are defined at scope 0 and their arguments are forgotten afterwards, so an
            // argument found here comes from this same syntax. For <x:INT32> <x:INT32> the second
            // x is reported and the first one stays.
            if (v->IfArgument) {
                _cpError(shell, u"More than one argument with name \"%s\"", e.ArgName);
                continue;
            }
            _cpWarning(shell, u"Argument \"%s\" hides scope %d %svariable with same name", e.ArgName,
                       v->DefinitionScope, sharedText(*v));
        }
        __cpvdData def{};
        _cpFieldSet(def.Name, e.ArgName);
        // The scope is already 1 here, raised before the ArgumentSyntax element was scanned.
        def.DefinitionScope = shell->StatementScope;
        def.IfArgument = TRUE;
        def.ValueDetail = e.ValueDetail;
        // Text and void are not kept as the representation of an argument variable; it is declared
        // as poly instead.
        if (def.ValueDetail.Representation == RepresentationText || def.ValueDetail.Representation == RepresentationVoid)
            _cpvdDetailInit(&def.ValueDetail, RepresentationPoly);
        _cpvdDefine(shell, def);  // stores its own copy of the detail
    }
}

// Puts the shell back at scope 0 after a definition, completed or not.
void endDefinition(__cpHandle shell, __cpstFrame* f) {
    // Works from any stage of the definition, as the frame records which steps were taken and just
    // those are undone. IfCommandScan is restored in each case, since it was saved when the frame
    // was made.
    shell->IfCommandScan = f ? f->CommandScan : FALSE;
    if (f && f->SectionPushed) _cpxsSectionPop(shell);
    // If the scan failed before the body, the frame holds just its initial FALSE values, and
    // restoring them would clear flags that belong to the statements outside.
    if (f && f->FlagsSaved) {
        shell->IfBreakContinue = f->BreakContinue;
        shell->IfTRYScan = f->TRYScan;
        shell->IfCATCHScan = f->CATCHScan;
    }
    // Drops the arguments and the body's variables before the variable base is popped.
    _cpvdForgetScope(shell, 1);
    // Zero is the right value to return to, because ScanDetect accepts the statement at no other
    // scope.
    shell->StatementScope = 0;
    if (f && f->BasePushed) _cpvdBasePop(shell);
}

}  // namespace

// Compiles the definition into the shell's p-code and hands the finished range over to the global
// p-code. The scope, the flags and the stack section change just before the body and go back
// through endDefinition, whether the scan completes or fails.
uintptr_t _cpstCOMMAND(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    case ScanDetect: {
        // Refused before a frame is pushed or code is emitted, so there is nothing to undo.
        if (shell->StatementScope != 0) {
            _cpError(shell, u"COMMAND only valid at scope 0");
            return FALSE;
        }
        __cpstFrame* f = _cpstFramePush(shell, _cpstCOMMAND);
        f->CommandScan = shell->IfCommandScan;
        // Remembers the first entry of the definition; everything from here to PCodeEnd is moved
        // together at the end.
        f->Start = _cppsAppend(shell->PCode, PCodeCommandDefinition, 0);
        return TRUE;
    }
    case ScanBeforeElement: {
        __cpstFrame* f = _cpstFrame(shell, _cpstCOMMAND);
        if (!f) return FALSE;
        if (_cpstElementIs(shell, u"ArgumentSyntax")) {
            // Must be raised before the syntax is scanned, because the arguments take the current
            // scope as theirs.
            shell->StatementScope = 1;
            f->ScopeRaised = true;
        } else if (_cpstElementIs(shell, u"Command")) {
            shell->StatementScope = 1;  // also without arguments: the body's own variables are local
            // From here RETURN, ArgExist and ArgLastIndex are accepted.
            shell->IfCommandScan = TRUE;
            // A body is a world of its own: loops, TRY parts and catch
            // parts around the definition do not reach into it.
            f->FlagsSaved = true;
            f->BreakContinue = shell->IfBreakContinue;
            f->TRYScan = shell->IfTRYScan;
            f->CATCHScan = shell->IfCATCHScan;
            shell->IfBreakContinue = shell->IfTRYScan = shell->IfCATCHScan = FALSE;
            // Emitted this late because the declaration text is complete only now. For the command
            // in the tests it grows from "twice" to "twice:INT32" and then to "twice:INT32
            // <v:INT32>", the text that HELP shows.
            _cpstEmit(shell, PCodeCommandSyntax, reinterpret_cast<uintptr_t>(_cpStrDup(f->Declaration)));
            _cpxsSectionPush(shell);
            f->SectionPushed = true;
            // Keeps the result of the push, so that endDefinition pops a base just when one was
            // pushed.
            f->BasePushed = _cpvdBasePush(shell) != FALSE;
        }
        return TRUE;
    }
    case ScanAfterElement: {
        __cpstFrame* f = _cpstFrame(shell, _cpstCOMMAND);
        const __cpsgData* e = _cpstElement(shell);
        if (!f || !e) return FALSE;
        if (_cpNameEqual(e->ArgName, u"Name")) {
            // FALSE makes the compiler follow with ScanError, which restores the shell and pops
            // the frame.
            if (!_cpstIsIdentifier(e->Text)) {
                _cpError(shell, u"Command name \"%s\" is not valid identifier", e->Text);
                return FALSE;
            }
            f->Name = e->Text;
            f->Declaration = f->Name;
            _cpstEmit(shell, PCodeCommandName, reinterpret_cast<uintptr_t>(_cpStrDup(f->Name)));
            std::u16string help = kr::format(u"%s : defined %s line %d", f->Name,
                                             shell->SourceName ? shell->SourceName : u"", shell->SourceLine);
            _cpstEmit(shell, PCodeCommandShortHelp, reinterpret_cast<uintptr_t>(_cpStrDup(help)));
        } else if (_cpNameEqual(e->ArgName, u"Type")) {
            const __cpTextAndPointer* type = scannedType(shell);
            if (!type) return FALSE;
            f->Declaration = kr::format(u"%s:%s", f->Declaration, type->Text ? type->Text : u"");
        } else if (_cpNameEqual(e->ArgName, u"ArgumentSyntax")) {
            const __cpOperand* top = _cpxsTop(shell);
            if (!top || top->Origin != OriginScanSYNTAX || !top->Value) return FALSE;
            auto* pair = reinterpret_cast<const __cpTextAndPointer*>(top->Value);
            f->Declaration = kr::format(u"%s %s", f->Declaration, pair->Text ? pair->Text : u"");
            // The arguments have to exist before the Command element is scanned, otherwise their
            // names would be unknown in the body.
            if (pair->Pointer) declareArguments(shell, *static_cast<const __cpsgDefinition*>(pair->Pointer));
        } else if (_cpNameEqual(e->ArgName, u"Command")) {
            if (f->SectionPushed) _cpxsSectionPop(shell);
            // Cleared so that endDefinition does not pop the section a second time.
            f->SectionPushed = false;
            shell->IfCommandScan = f->CommandScan;
        }
        return TRUE;
    }
    case ScanComplete: {
        __cpstFrame* f = _cpstFrame(shell, _cpstCOMMAND);
        if (f && f->Start) {
            // The end mark has to be in place before the trace and the move, which both work on
            // the range that starts at Start.
            _cpstEmit(shell, PCodeEnd);
            // The trace must precede the move, since it reads the entries from the shell's own
            // p-code.
            if (__cpGlobal.IfGenPCodeTrace) _cppsDescribe(shell, shell->PCode, f->Start, PCodeEnd);
            // The result is the first entry at its new place, and that is what gets registered. On
            // null no command is registered, but the shell is still put back below.
            __cppsPCodeEntry* first = _cppsCommandMove(shell->PCode, f->Start, _cpGlobalPCode());
            if (first)
                __cpcdCommandRegister(shell, _cppsCallback, CommandPCode, first,
                                      shell->SourceName ? shell->SourceName : u"", shell->SourceLine);
        }
        endDefinition(shell, f);
        _cpstFramePop(shell, _cpstCOMMAND);
        return FALSE;  // the definition leaves nothing to run
    }
    case ScanError:
        endDefinition(shell, _cpstFrame(shell, _cpstCOMMAND));
        _cpstFramePop(shell, _cpstCOMMAND);
        return FALSE;
    default:
        return _cpstDescribe(
            shell, op, u"COMMAND <Name#TOKEN>[<#\":\"><Type#TYPE>] [<ArgumentSyntax#SYNTAX>] <Command#STMT>",
            u"COMMAND Name [ : Type ] [ArgumentSyntax] CommandStatement\n",
            {u"  * Defines the command Name; only at scope 0 (not inside a block)\n",
             u"  * The arguments are named in ArgumentSyntax and used by name in CommandStatement\n",
             u"  * RETURN ends the command; its value (or the last statement's) is the result\n"});
    }
}

uintptr_t _cpstRETURN(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    case ScanDetect:
        // Needs no frame, as this flag is all that RETURN has to know about its surroundings.
        if (!shell->IfCommandScan) {
            _cpError(shell, u"RETURN only valid within command");
            return FALSE;
        }
        return TRUE;
    // The optional value has been compiled by now, so its code stands ahead of the return and the
    // result is ready when the return runs.
    case ScanComplete: _cpstEmit(shell, PCodeCommandReturn); return TRUE;
    case ScanError: return FALSE;
    case ScanBeforeElement:
    case ScanAfterElement: return TRUE;
    default:
        return _cpstDescribe(shell, op, u"RETURN [ <Value> ]", u"RETURN [ Value ]\n",
                             {u"  * Ends a command defined by COMMAND; Value becomes its result\n"});
    }
}

// ---- ArgExist and ArgLastIndex ----

namespace {

// Serves both queries. The name is checked while the command body compiles, and the answer is
// worked out when the command runs.
uintptr_t argumentQuery(__cpHandle shell, cpOperationEnum op, bool exist) {
    const char16_t* statement = exist ? u"ArgExist" : u"ArgLastIndex";
    switch (op) {
    case ScanDetect:
        if (!shell->IfCommandScan) {
            _cpError(shell, u"%s only valid within command", statement);
            return FALSE;
        }
        return TRUE;
    case ScanAfterElement: {
        const __cpsgData* e = _cpstElement(shell);
        // The optional Index is left to the scanner; just the name is checked here.
        if (!e || !_cpNameEqual(e->ArgName, u"Name")) return TRUE;
        // During the definition the arguments are variables marked IfArgument, so a misspelled
        // name is reported when the command is defined and not when it is called.
        __cpvdData* v = _cpvdFind(shell, e->Text);
        if (!v) {
            _cpError(shell, u"\"%s\" is not a recognized argument name", e->Text);
            return FALSE;
        }
        if (!v->IfArgument) {
            _cpError(shell, u"\"%s\" is not the name of an argument", e->Text);
            return FALSE;
        }
        return TRUE;
    }
    case Execute: {
        // Name and index must be read before the section is popped, because they are arguments of
        // this query and not of the command. The name is kept as a separate string that outlives
        // the pop.
        std::u16string name = _cpstArgText(shell, u"Name", 0, cpArgNameLength);
        if (name.empty()) name = u"{}";
        int32_t index = 0;
        // Without an Index the first occurrence, 0, is asked for.
        if (const __cpOperand* a = _cpasFind(shell, u"Index", 0)) index = static_cast<int32_t>(_cpxsValue32(*a));
        // The command's own arguments are the section below this call's.
        _cpasSectionPop(shell);
        __cpAllowable saved = __cpGlobal.ArgUndefinedAllow;
        // Asking for an argument that was not given is the normal case here, so the control for
        // undefined arguments is opened during the lookup and restored right after.
        __cpGlobal.ArgUndefinedAllow = AllowableYes;
        uintptr_t result = 0;
        // The last index passes through uint32_t, so -1 for no occurrence becomes 0xFFFFFFFF and
        // is not sign-extended in a wider result.
        if (exist)
            result = _cpasFind(shell, name.c_str(), index) ? TRUE : FALSE;
        else
            result = static_cast<uint32_t>(__cpasArgLastIndex(shell, name.c_str(), u"" __FILE__, __LINE__));
        __cpGlobal.ArgUndefinedAllow = saved;
        // Puts this call's own section back on the stack, so that the pop at the end of the call
        // finds the depth it expects.
        _cpasSectionMark(shell);
        _cpasSectionPush(shell);
        return result;
    }
    default: return TRUE;
    }
}

}  // namespace

uintptr_t _cpstArgExist(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // The help operations are taken out first, since argumentQuery answers TRUE to anything it
    // does not handle and would supply no text. In the tests, has 1 gives 0 for b and has 1 2
    // gives 1.
    if (op == Syntax || op == HelpShort || op == HelpLong)
        return _cpstDescribe(shell, op, u"ArgExist:BOOLEAN <Name#Token> [<Index:INT32>]",
                             u"ArgExist ArgumentName [Index]\n",
                             {u"  * Inside a COMMAND: TRUE when the argument Name (repeat Index) was given\n"});
    return argumentQuery(shell, op, true);
}

uintptr_t _cpstArgLastIndex(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // Same split as in ArgExist. The syntax has no Index, so the index read in argumentQuery stays
    // 0 and plays no part in the answer.
    if (op == Syntax || op == HelpShort || op == HelpLong)
        return _cpstDescribe(shell, op, u"ArgLastIndex:INT32 <Name#Token>", u"ArgLastIndex Name\n",
                             {u"  * Inside a COMMAND: the last repeat index of the argument Name, -1 when none\n"});
    return argumentQuery(shell, op, false);
}
