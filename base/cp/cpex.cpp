// The p-code executor, the command runner and the handler of commands
// defined by scripts.
#include <cstring>

#include "base/cp/cpcore.h"
#include "base/pi/pie.h"

namespace {

// Tells the loops below where to stop. A link counts as an end too, since its Detail leads to
// another area and is no instruction; going from area to area is left to _cppsNext.
bool isCodeEnd(const __cppsPCodeEntry* e) {
    return !e || e->PCode == PCodePCodesEnd || e->PCode == PCodeEnd || e->PCode == PCodePCodesLink;
}

// Runs one stretch of p-code. The loop in run hands each entry to act, which either lets it step
// on or names the entry to continue at. Jumps forward are searches through the code (advance,
// breakTo, propagate); the only way back is through sequences_. A command defined in p-code gets
// an Executor of its own, so loop depth, TRY state and sequences belong to one run, and an error
// passes from an inner run to the outer one only through the shell's ErrorCode.
class Executor {
public:
    Executor(__cpHandle shell, BOOLEAN newLocalBase) : shell_(shell), newBase_(newLocalBase) {}
    void run(__cppsPCodeHeader* store, __cppsPCodeEntry* first);

private:
    // Each action returns the entry to continue at; null steps on, and
    // leave_ ends the run.
    __cppsPCodeEntry* act(__cppsPCodeEntry* e);
    __cppsPCodeEntry* propagate(__cppsPCodeEntry* e);
    __cppsPCodeEntry* advance(__cppsPCodeEntry* e, uint32_t sequence);
    __cppsPCodeEntry* breakTo(__cppsPCodeEntry* e, __cppsPCode marker, const char16_t* missing);
    bool keyboardInterrupt();
    // Takes both stacks back to where they stood at the latest TRYStart. The callers make sure
    // that there was one, since the saved states are zero before it. A run keeps a single pair of
    // them.
    void restoreStacks() {
        _cpxsTRYRestore(shell_, operandState_);
        _cpasTRYRestore(shell_, argumentState_);
    }
    // Clearing the flag keeps the same source text from being echoed twice, and tells
    // PCodeSourceText that the text has already been shown.
    void echoSource() {
        _cpPromptPrint(shell_);
        _cpMessage(shell_, u"%s", shell_->EchoSourceText);
        shell_->IfEchoSourceText = FALSE;
    }
    // Numbers from 40 up are not stored, so a repeat of such a sequence reports that its start was
    // not found.
    void record(uint32_t sequence, __cppsPCodeEntry* e) {
        if (sequence < cpSequenceTableSize) sequences_[sequence] = e;
    }

    __cpHandle shell_;
    // Set for the body of a command, whose local variables are counted from a base of their own.
    BOOLEAN newBase_;
    // The start entry of each sequence now open, by sequence number; null once its end has been
    // passed.
    __cppsPCodeEntry* sequences_[cpSequenceTableSize] = {};
    int32_t loopDepth_ = 0;
    bool statementFlag_ = false;
    // True from TRYStart until the error is caught or the TRY is left. It decides whether
    // propagate looks for a CATCH in this run.
    bool inTRY_ = false;
    bool leave_ = false;
    __cpxsTRYState operandState_{};
    __cpasTRYState argumentState_{};
    // The command last called and its result, kept between the entry that calls it and the later
    // one that pushes the return value.
    __cpcdData* command_ = nullptr;
    uintptr_t result_ = 0;
};

// Polled before each command call and at each loop repeat, so a loop that calls no command can be
// stopped as well. A waiting key is taken from the input even if it does not interrupt.
// IfInterrupt stays set in the shell, so the runs further out stop too.
bool Executor::keyboardInterrupt() {
    if (!shell_->Screen || !piciKbHit(shell_->Screen)) return false;
    uint8_t key = piciCharGet(shell_->Screen);
    if (key == 0x1B || key == 0x03 || key == 0xCF) {
        shell_->IfInterrupt = TRUE;
        return true;
    }
    return false;
}

// Skips forward to the end marker of the given sequence and returns the marker itself, which act
// then executes to close the sequence. Sequences passed on the way are recorded and cleared as if
// they had run, so the table is right at the target.
__cppsPCodeEntry* Executor::advance(__cppsPCodeEntry* e, uint32_t sequence) {
    for (__cppsPCodeEntry* p = _cppsNext(e); !isCodeEnd(p); p = _cppsNext(p)) {
        if (p->PCode == PCodeSequenceStart) record(static_cast<uint32_t>(p->Detail), p);
        if (p->PCode == PCodeSequenceEnd) {
            if (p->Detail == sequence) return p;
            record(static_cast<uint32_t>(p->Detail), nullptr);
        }
    }
    _cpError(shell_, u"internal ** sequence %lu no end marker found", sequence);
    leave_ = true;
    return nullptr;
}

// Finds the break or continue marker that belongs to the current loop. The member loopDepth_ is
// counted along during the search, and a marker counts only at the starting depth. Example: from
// depth 1, an inner loop raises it to 2, its own marker is passed over, its end brings it back to
// 1, and the next marker is the one wanted.
__cppsPCodeEntry* Executor::breakTo(__cppsPCodeEntry* e, __cppsPCode marker, const char16_t* missing) {
    int32_t depth = loopDepth_;
    for (__cppsPCodeEntry* p = _cppsNext(e); !isCodeEnd(p); p = _cppsNext(p)) {
        switch (p->PCode) {
        case PCodeBreakContinueScopeStart: ++loopDepth_; break;
        case PCodeBreakContinueScopeEnd: --loopDepth_; break;
        case PCodeSequenceStart: record(static_cast<uint32_t>(p->Detail), p); break;
        case PCodeSequenceEnd: record(static_cast<uint32_t>(p->Detail), nullptr); break;
        // The jump leaves the TRY, so a later error must not look for its CATCH clauses.
        case PCodeTRYEnd: inTRY_ = false; break;
        default:
            if (p->PCode == marker && loopDepth_ == depth) return p;
            break;
        }
    }
    _cpError(shell_, missing);
    leave_ = true;
    return nullptr;
}

// Decides where an error in ErrorCode continues. Outside a TRY the run ends with the code still
// set, and _cpCommandRun reports the failure to the caller. Inside one the clauses are searched
// forward in code order, so a CATCHAll hides any specific code after it. Example: with code 5, a
// clause for 3 is passed over and the run continues at the Caught entry that follows the clause
// for 5.
__cppsPCodeEntry* Executor::propagate(__cppsPCodeEntry* e) {
    if (!inTRY_) {
        leave_ = true;
        return nullptr;
    }
    uint32_t code = shell_->ErrorCode;
    for (__cppsPCodeEntry* p = _cppsNext(e); !isCodeEnd(p); p = _cppsNext(p)) {
        // No clause fits. The action of CATCHEnd sees the code still set, restores the stacks and
        // leaves the run.
        if (p->PCode == PCodeCATCHEnd) return p;
        if ((p->PCode == PCodeCATCHCode && static_cast<uint32_t>(p->Detail) == code) || p->PCode == PCodeCATCHAll) {
            for (__cppsPCodeEntry* q = _cppsNext(p); !isCodeEnd(q); q = _cppsNext(q))
                if (q->PCode == PCodeCATCHCaught) return q;
            _cpError(shell_, u"internal ** CATCH without Caught");
            _cpWarning(shell_, u"CATCH of 0x%lx (%ld) not processed", code, static_cast<int32_t>(code));
            leave_ = true;
            return nullptr;
        }
    }
    _cpError(shell_, u"internal ** TRY without CATCHEnd");
    leave_ = true;
    return nullptr;
}

// Carries out one entry. What Detail holds, a number, a text or a record, depends on the code, so
// each case casts it in its own way.
__cppsPCodeEntry* Executor::act(__cppsPCodeEntry* e) {
    __cpHandle shell = shell_;
    uintptr_t d = e->Detail;
    auto text = [&] { return d ? reinterpret_cast<const char16_t*>(d) : u""; };
    switch (e->PCode) {
    case PCodeSourceText:
        _cpFieldSet(shell->EchoSourceText, text());
        shell->IfEchoSourceText = TRUE;
        // The statement flag may come before or after the source text; whichever entry comes
        // second does the echo.
        if (statementFlag_ && __cpGlobal.IfSTMTEcho) echoSource();
        // Still set means that the text has not been echoed. Only then is it kept for error
        // messages, which would otherwise show the line a second time.
        if (shell->IfEchoSourceText) {
            _cpFieldSet(shell->EchoErrorText, text());
            shell->IfEchoErrorText = TRUE;
        } else {
            shell->IfEchoErrorText = FALSE;
        }
        return nullptr;
    case PCodeSourceLine: shell->SourceLine = static_cast<int32_t>(d); return nullptr;
    // Points at the text held by the p-code, without a copy; run puts the former pointer back.
    case PCodeSourceName: shell->SourceName = reinterpret_cast<char16_t*>(d); return nullptr;
    case PCodeSourceContext: _cpFieldSet(shell->ContextPrompt, text()); return nullptr;
    case PCodeSTMTFlag:
        statementFlag_ = d != 0;
        if (statementFlag_ && __cpGlobal.IfSTMTEcho && shell->IfEchoSourceText) echoSource();
        return nullptr;
    case PCodeScopeAdvance:
        ++shell->StatementScope;
        _cpvdScopeAdvance(shell);
        return nullptr;
    case PCodeScopeRetreat:
        if (shell->StatementScope > 0) {
            // The variables are found by the current scope number, so they are forgotten before
            // the number goes down.
            _cpvdForgetScope(shell, shell->StatementScope);
            --shell->StatementScope;
            _cpvdScopeRetreat(shell);
        }
        return nullptr;
    case PCodeOperandLoad:
        if (d) _cpxsLoad(shell, *reinterpret_cast<const __cpxsLoadPCode*>(d), TRUE);
        return nullptr;
    case PCodeOperandText: _cpxsTextPush(shell, text(), OriginScan); return nullptr;
    case PCodeOperandTypePointer:
        _cpxsTypePointerPush(shell, reinterpret_cast<const __cpTextAndPointer*>(d), OriginScan);
        return nullptr;
    case PCodeOperandOperation: _cpxsOperation(shell, static_cast<__cpxsOpcode>(d), TRUE); return nullptr;
    case PCodeOperandSectionPush: _cpxsSectionPush(shell); return nullptr;
    case PCodeOperandSectionPop: _cpxsSectionPop(shell); return nullptr;
    case PCodeOperandSectionClear: _cpxsSectionClear(shell); return nullptr;
    case PCodeOperandTopIsArgument:
        if (d) _cpxsTopIsArgument(shell, *reinterpret_cast<const __cppsArgumentSpec*>(d), TRUE);
        return nullptr;
    case PCodeArgumentSectionPush: _cpasSectionPush(shell); return nullptr;
    case PCodeArgumentSectionMark: _cpasSectionMark(shell); return nullptr;
    case PCodeArgumentSectionPop: _cpasSectionPop(shell); return nullptr;
    case PCodeLocalVariableInit:
        if (d) _cpvdLocalInit(shell, *reinterpret_cast<const __cppsVariableSpec*>(d));
        return nullptr;
    case PCodeTRYStart:
        inTRY_ = true;
        _cpxsTRYSave(shell, &operandState_);
        _cpasTRYSave(shell, &argumentState_);
        return nullptr;
    // Mere labels for propagate; reached in sequence they do nothing.
    case PCodeCATCHCode:
    case PCodeCATCHAll: return nullptr;
    case PCodeCATCHCaught:
        // Cleared first, so that an error inside the handler leaves the run and does not search
        // the clauses of the same TRY again. ErrorCode has to become 0 as well, or the next
        // command's return would be taken for a failure; the code stays readable in ErrorLast.
        inTRY_ = false;
        restoreStacks();
        shell->ErrorLast = shell->ErrorCode;
        shell->ErrorCode = 0;
        return nullptr;
    case PCodeCATCHEnd:
        if (shell->ErrorCode != 0) {
            if (inTRY_) {
                inTRY_ = false;
                restoreStacks();
            }
            leave_ = true;
        }
        return nullptr;
    case PCodeTRYEnd: inTRY_ = false; return nullptr;
    case PCodeTHROW: {
        __cpOperand* top = _cpxsTop(shell);
        if (!top) {
            _cpError(shell, u"internal ** THROW with no operand stack top");
            return nullptr;
        }
        uint32_t code = _cpxsValue32(*top);
        // An ErrorCode of 0 means no error, so a thrown 0 could not be told from success and is
        // refused.
        if (code == 0) {
            _cpError(shell, u"Attempt to throw 0 as an error");
            _cpWarning(shell, u"THROW ignored");
            return nullptr;
        }
        shell->ErrorCode = code;
        return propagate(e);
    }
    case PCodeCommandDefinition:
        if (__cpGlobal.IfCOMMANDEcho && shell->IfEchoSourceText) echoSource();
        return nullptr;
    case PCodeCommandSyntax:
    case PCodeCommandName:
    case PCodeCommandShortHelp:
    case PCodeCommandLongHelp: return nullptr;
    case PCodeCommandReturn:
        if (inTRY_) {
            inTRY_ = false;
            restoreStacks();
        }
        leave_ = true;
        return nullptr;
    case PCodeCallbackCommand:
        if (keyboardInterrupt()) {
            leave_ = true;
            return nullptr;
        }
        if (__cpGlobal.IfArgumentTrace) _cpasDump(shell);
        // The return entry needs the command for the type of its value. A null Detail calls
        // nothing and leaves the result 0.
        command_ = reinterpret_cast<__cpcdData*>(d);
        result_ = 0;
        if (command_) _cpCommandRun(shell, command_, &result_);
        return nullptr;
    case PCodeCallbackReturn:
    case PCodeCallbackSTMTReturn:
        // An error of the called command takes effect here and not at the call: nothing is pushed,
        // and the run continues at a CATCH or ends.
        if (shell->ErrorCode == 0) {
            _cpxsReturnPush(shell, command_, result_, TRUE);
            return nullptr;
        }
        return propagate(e);
    case PCodeSequenceAdvanceFALSE: {
        __cpOperand* top = _cpxsTop(shell);
        // The whole pointer-wide value is tested, so an address whose low 32 bits are 0 still
        // counts as true. An empty stack counts as false.
        if (top && _cpxsValuePointer(*top) != 0) return nullptr;
        return advance(e, static_cast<uint32_t>(d));
    }
    case PCodeSequenceAdvance: return advance(e, static_cast<uint32_t>(d));
    case PCodeSequenceRepeat: {
        if (keyboardInterrupt()) {
            leave_ = true;
            return nullptr;
        }
        __cppsPCodeEntry* start = d < cpSequenceTableSize ? sequences_[d] : nullptr;
        if (!start) {
            _cpError(shell, u"internal ** sequence %lu start not found to repeat", static_cast<uint32_t>(d));
            return nullptr;
        }
        // Continues behind the start entry, which stays recorded for the next turn.
        return _cppsNext(start);
    }
    case PCodeSequenceStart: record(static_cast<uint32_t>(d), e); return nullptr;
    case PCodeSequenceEnd: record(static_cast<uint32_t>(d), nullptr); return nullptr;
    case PCodeSequenceBreak:
    case PCodeSequenceContinue: return nullptr;
    case PCodeBreakContinueScopeStart: ++loopDepth_; return nullptr;
    case PCodeBreakContinueScopeEnd: --loopDepth_; return nullptr;
    case PCodeBreak: return breakTo(e, PCodeSequenceBreak, u"internal ** no sequence break marker found");
    case PCodeContinue: return breakTo(e, PCodeSequenceContinue, u"internal ** no sequence continue marker found");
    case PCodePCodesMark:
    case PCodeStart:
    case PCodeNeverUsed: return nullptr;
    default: _cpError(shell, u"Unknown PCode %d", e->PCode); return nullptr;
    }
}

// Runs from first, or from the start of the store when first is null. The shell's scope, source
// position and context prompt are saved and put back, so a command called in the middle of a
// script does not move its caller's position.
void Executor::run(__cppsPCodeHeader* store, __cppsPCodeEntry* first) {
    __cpHandle shell = shell_;
    int32_t scope = shell->StatementScope;
    int32_t line = shell->SourceLine;
    char16_t* name = shell->SourceName;
    // A copy of the text, since PCodeSourceContext overwrites the field in place.
    std::u16string context(shell->ContextPrompt);
    // A base that could not be pushed is not popped either.
    bool based = newBase_ && _cpvdBasePush(shell);

    for (__cppsPCodeEntry* e = first ? first : _cppsFirst(store); !isCodeEnd(e);) {
        // Tested before every entry. The flags belong to the shell, so after an inner run stops
        // the outer one stops at its next entry.
        if (shell->IfExit || shell->IfInterrupt) break;
        if (__cpGlobal.IfExePCodeTrace) {
            if (e->PCode == PCodeCommandArgument)
                _cpOperandPrint(shell, reinterpret_cast<const __cpOperand*>(e->Detail));
            else
                _cpMessage(shell, u"%s", _cppsEntryDescribe(e));
        }
        __cppsPCodeEntry* next = act(e);
        // Must come before the step: act returns null both for going on and for leaving.
        if (leave_) break;
        e = next ? next : _cppsNext(e);
    }

    // A run that ends early skips its ScopeRetreat entries, so the scopes it opened are cleared
    // here. Entered at scope 1 and left at 3, it forgets from 2 on and keeps the caller's
    // variables.
    _cpvdForgetScope(shell, scope + 1);
    shell->StatementScope = scope;
    shell->SourceLine = line;
    shell->SourceName = name;
    _cpFieldSet(shell->ContextPrompt, context);
    if (based) _cpvdBasePop(shell);
}

}  // namespace

// Needs a shell and at least one of store and first. Running out of memory becomes a message of
// the shell and goes no further up as an exception.
void _cppsExecute(__cpHandle shell, BOOLEAN newLocalBase, __cppsPCodeHeader* store, __cppsPCodeEntry* first) {
    if (!shell || (!store && !first)) return;
    try {
        Executor x(shell, newLocalBase);
        x.run(store, first);
    } catch (const std::bad_alloc&) {
        _cpError(shell, u"internal ** out of memory while running p-code");
    }
}

// Runs one command in the way its type asks for. On failure it returns FALSE and leaves the code
// in the shell's ErrorCode, where the executor's return entry finds it.
BOOLEAN _cpCommandRun(__cpHandle shell, __cpcdData* command, uintptr_t* result) {
    *result = 0;
    shell->IfEASBuffer = FALSE;
    // Commands can run other commands on the same shell, so the outer one is put back at the end.
    __cpcdData* outer = shell->CommandData;
    shell->CommandData = command;
    BOOLEAN ok = TRUE;
    switch (command->CommandType) {
    case CommandCallback:
    case CommandAwareCallback: {
        // Carries the code out of the CATCH block; 0 means that nothing was thrown.
        uint32_t thrown = 0;
        TRY {
            try {
                *result = command->Callback(shell->Screen, Execute, shell);
            } catch (const std::bad_alloc&) {
                // A C++ memory exception is turned into a THROW, with the command's name attached,
                // so that the CATCH below handles both kinds of failure alike.
                gseaAttachText(KRgseaCommandString, command->CommandName);
                THROW(0x90000809);
            }
        }
        CATCH {
            thrown = CATCH_CODE;
            if (__cpGlobal.IfThrowEcho) {
                // Switched off for this one warning only; the former setting is needed again for
                // later errors.
                BOOLEAN echo = shell->IfEchoErrorText;
                shell->IfEchoErrorText = FALSE;
                _cpWarning(shell, u"Error thrown by command %s:", command->CommandName);
                shell->IfEchoErrorText = echo;
                gseaInfoDump(thrown, nullptr, shell->Screen);
            }
        }
        END if (thrown) {
            shell->ErrorCode = thrown;
            *result = 0;
            ok = FALSE;
        }
        break;
    }
    case CommandPCode:
        if (_cpStackShort()) {
            // Commands defined in p-code that call each other without end
            // stop here instead of overflowing the shell's stack.
            _cpError(shell, u"Command %s nested too deeply for the shell's stack", command->CommandName);
            // The same code as for a callback out of memory, so one CATCH in a script covers both.
            shell->ErrorCode = 0x90000809;
            ok = FALSE;
            break;
        }
        // A local base of its own gives each call its own variables, even when the command calls
        // itself. Without an error, the value on top of the operand stack afterwards is the
        // command's result; with no top it stays 0.
        _cppsExecute(shell, TRUE, _cpGlobalPCode(), static_cast<__cppsPCodeEntry*>(command->PCode));
        if (shell->ErrorCode != 0) {
            if (__cpGlobal.IfThrowEcho) {
                BOOLEAN echo = shell->IfEchoErrorText;
                shell->IfEchoErrorText = FALSE;
                _cpWarning(shell, u"Error thrown by cp command %s (code %x):", command->CommandName, shell->ErrorCode);
                shell->IfEchoErrorText = echo;
            }
            ok = FALSE;
        } else if (__cpOperand* top = _cpxsTop(shell)) {
            *result = _cpxsValuePointer(*top);
        }
        break;
    // The return value is not taken, so *result stays 0.
    case CommandScanAware: command->Callback(shell->Screen, Execute, shell); break;
    default: ok = FALSE; break;
    }
    shell->CommandData = outer;
    return ok;
}

// Answers the syntax and help requests for commands defined in p-code, reading from the body's
// first entry in CallbackArg. Such commands are executed through _cpCommandRun, so an Execute
// arriving here is reported and the body's p-code is described.
uintptr_t _cppsCallback(__piciScreenHandle, cpOperationEnum operation, __cpHandle shell) {
    if (!shell) return 0;
    auto* first = static_cast<__cppsPCodeEntry*>(shell->CallbackArg);
    if (operation == Execute) {
        _cpError(shell, u"_cppsCallback execute");
        _cppsDescribe(shell, _cpGlobalPCode(), first, PCodeEnd);
        return 0;
    }
    try {
        // These hold pointers to texts owned by the p-code, not copies. Help lines keep their
        // order in the body; of several syntax texts only the first is used.
        std::vector<const char16_t*> syntax, helpShort, helpLong;
        for (__cppsPCodeEntry* e = first; !isCodeEnd(e); e = _cppsNext(e)) {
            auto text = reinterpret_cast<const char16_t*>(e->Detail);
            if (e->PCode == PCodeCommandSyntax) syntax.push_back(text);
            else if (e->PCode == PCodeCommandShortHelp) helpShort.push_back(text);
            else if (e->PCode == PCodeCommandLongHelp) helpLong.push_back(text);
        }
        return _cpCommandDescribe(operation, syntax.empty() ? nullptr : syntax.front(), helpShort, helpLong,
                                  [shell](const char16_t* line) { _cpMessage(shell, u"%s", line); });
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
