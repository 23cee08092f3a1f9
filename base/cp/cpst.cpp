// The intrinsic statements: the compiler of statement bodies, the control
// statements (IF, WHILE, FOR, BREAK, CONTINUE), the script's own error
// handling (TRY, CATCH, THROW) and the registration of every statement.
#include <initializer_list>

#include "base/cp/cpsh.h"
#include "base/cp/cpst_internal.h"

namespace {

// One stack per thread, shared by the shells running on it, which is why lookups compare Shell. A
// push may move the elements, so a frame pointer must not be kept across the scan of a nested
// statement; the handlers look it up again at each step.
thread_local std::vector<__cpstFrame> frames;

// Gets a token of a body: the statement reader's lexer, which reads on in
// the input when a line ends inside a body; comments are passed over.
__cpslToken bodyToken(__cpHandle shell, char16_t* text) {
    // Comments do not nest: the first closing mark ends the skip, however many opening marks came
    // before it. If the input ends inside a comment, the caller gets TokenEOI and reports it in
    // its own terms.
    for (;;) {
        __cpslToken t = _cpTokenGet(shell, text);
        if (t != TokenCommentStart) return t;
        for (;;) {
            __cpslToken c = _cpTokenGet(shell, nullptr);
            if (c == TokenCommentEnd) break;
            if (c == TokenEOI) return TokenEOI;
        }
    }
}

// Declared ahead because blocks and statements compile each other recursively.
BOOLEAN compileStatement(__cpHandle shell);

// "{" has been taken: statements up to the matching "}" in a scope of
// their own.
BOOLEAN compileBlock(__cpHandle shell) {
    // Each open block adds one "{ " to the prompt, so two nested blocks show "{ { " after the
    // outer text. The saved copy is put back on success and on failure.
    std::u16string context(shell->ContextPrompt);
    _cpFieldSet(shell->ContextPrompt, context + u"{ ");
    // The scope is opened twice: the p-code opens it when the body runs, the calls below open it
    // for the names declared during compilation.
    _cpstEmit(shell, PCodeScopeAdvance);
    ++shell->StatementScope;
    _cpvdScopeAdvance(shell);
    BOOLEAN ok = TRUE;
    std::u16string token(cpTextLength, u'\0');
    for (;;) {
        __cpslToken t = bodyToken(shell, token.data());
        if (t == TokenRightCB) break;
        // Semicolons between statements are passed over here, including the one compileStatement
        // gives back for an empty statement.
        if (t == TokenSemicolon) continue;
        if (t == TokenEOI) {
            _cpError(shell, u"End of input before } of block");
            ok = FALSE;
            break;
        }
        // The token was only looked at; compileStatement has to read the statement from its first
        // token.
        _cpslGiveBack(shell);
        if (!compileStatement(shell)) {
            ok = FALSE;
            break;
        }
    }
    // A failed block emits no closing code, but the compile-time scope below is unwound in either
    // case, so the shell's scope count stays balanced.
    if (ok) _cpstEmit(shell, PCodeScopeRetreat);
    // Must run before StatementScope is lowered, as it is given the number of the scope being
    // closed.
    _cpvdForgetScope(shell, shell->StatementScope);
    _cpvdScopeRetreat(shell);
    --shell->StatementScope;
    _cpFieldSet(shell->ContextPrompt, context);
    return ok;
}

BOOLEAN compileStatement(__cpHandle shell) {
    // Each nested block or control statement adds native stack frames, so the depth is checked on
    // entry and overly deep input becomes an ordinary error.
    if (_cpStackShort()) {
        _cpError(shell, u"Statements nested too deeply for the shell's stack");
        return FALSE;
    }
    std::u16string token(cpTextLength, u'\0');
    __cpslToken t = bodyToken(shell, token.data());
    switch (t) {
    case TokenEOI: _cpError(shell, u"Statement expected before end of input"); return FALSE;
    // Succeeds without emitting anything. The semicolon is left for the caller, which uses it as a
    // separator.
    case TokenSemicolon: _cpslGiveBack(shell); return TRUE;  // the empty statement
    case TokenLeftCB: return compileBlock(shell);
    case TokenRightCB:
        _cpslGiveBack(shell);
        _cpError(shell, u"Statement expected before }");
        return FALSE;
    default: break;
    }
    // The token was needed only to pick the case and for the message below. The expression
    // compiler starts at the same place.
    _cpslGiveBack(shell);
    // Each statement of a body starts on an empty operand section, so that
    // a loop's repeats do not pile up values; the body's last value stays
    // on top (a command's result).
    _cpstEmit(shell, PCodeOperandSectionClear);
    _cpxsSectionClear(shell);
    // Only cpccNothing is reported here; any other failure is passed on as FALSE without a further
    // message.
    switch (_cpccExpressionListCompile(shell, nullptr)) {
    case cpccCompiled: return TRUE;
    case cpccNothing: _cpError(shell, u"Statement expected: \"%s\" found", token.c_str()); return FALSE;
    default: return FALSE;
    }
}

// After the first part of IF and TRY: a ";" that ends it is taken when the
// word that continues the statement ("else", "catch") follows; otherwise it
// is left to end the whole statement, so that the next statement on the
// line still runs.
void takeSemicolonBefore(__cpHandle shell, const char16_t* word, bool always) {
    // Both positions are saved by hand because up to two tokens are read and a give back undoes
    // just one. _cpslTokenGet stays on the current line, so a continuing word on the next line is
    // not seen.
    int32_t next = shell->InputNext, unextract = shell->InputUnextract;
    if (_cpslTokenGet(shell, nullptr, nullptr, nullptr) != TokenSemicolon) {
        shell->InputNext = next;
        shell->InputUnextract = unextract;
        return;
    }
    // Used by TRY, whose catch part is not optional: the semicolon is consumed without looking at
    // what follows.
    if (always) return;
    int32_t afterSemicolon = shell->InputNext;
    std::u16string token(cpTextLength, u'\0');
    __cpslToken t = _cpslTokenGet(shell, nullptr, token.data(), nullptr);
    if (t == TokenIdentifier && _cpNameEqual(token.c_str(), word)) {
        // For "a; else b" the scan resumes right after the semicolon. Setting both positions there
        // keeps a later give back from returning the semicolon. For "a; b" the code below puts the
        // semicolon back instead.
        shell->InputNext = afterSemicolon;
        shell->InputUnextract = afterSemicolon;
        return;
    }
    shell->InputNext = next;
    shell->InputUnextract = unextract;
}

// Does nothing unless saveFlags ran, so a loop that fails before its body leaves the enclosing
// loop's setting as it was.
void restoreFlags(__cpHandle shell, const __cpstFrame* f) {
    if (!f || !f->FlagsSaved) return;
    shell->IfBreakContinue = f->BreakContinue;
}

// Only the first call stores the flag; a second one would save the TRUE the loop has set itself
// and lose the outer value.
void saveFlags(__cpHandle shell, __cpstFrame* f) {
    if (!f || f->FlagsSaved) return;
    f->FlagsSaved = true;
    f->BreakContinue = shell->IfBreakContinue;
}

}  // namespace

// ---- shared helpers ----

__cpstFrame* _cpstFramePush(__cpHandle shell, cpCallback handler) {
    // The returned pointer holds only until the next push on this thread.
    frames.emplace_back();
    frames.back().Shell = shell;
    frames.back().Handler = handler;
    return &frames.back();
}

__cpstFrame* _cpstFrame(__cpHandle shell, cpCallback handler) {
    // Only the newest frame of this shell is considered. With an IF open inside a WHILE, asking
    // for the WHILE frame gives null until the IF has been popped, so a handler cannot touch an
    // outer statement's frame by mistake.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (it->Shell == shell) return it->Handler == handler ? &*it : nullptr;
    return nullptr;
}

// Without a matching frame this does nothing, so the error paths may call it unconditionally. A
// type held by the frame is released first. Pointers to the frame are invalid afterwards.
void _cpstFramePop(__cpHandle shell, cpCallback handler) {
    if (__cpstFrame* f = _cpstFrame(shell, handler)) {
        if (f->HasType) _cpvdDetailRelease(&f->Type);
        // Searches by address because erase needs an iterator. The frame need not be the last one,
        // as frames of another shell may lie above it.
        for (auto it = frames.end(); it != frames.begin();) {
            --it;
            if (&*it == f) {
                frames.erase(it);
                break;
            }
        }
    }
}

// Reserves count consecutive numbers that pair jumps with their targets. With SequenceID at 1, an
// IF asking for 2 gets 1 and 2 and the next free number is 3. On refusal nothing is taken and the
// frame is unchanged.
BOOLEAN _cpstSequenceTake(__cpHandle shell, __cpstFrame* f, uint32_t count) {
    if (!f) return FALSE;
    if (shell->SequenceID + count > static_cast<uint32_t>(cpSequenceTableSize)) {
        _cpError(shell, u"Control statements nested too deeply: more than %d sequence numbers", cpSequenceTableSize);
        return FALSE;
    }
    f->First = shell->SequenceID;
    f->Taken = count;
    shell->SequenceID += count;
    return TRUE;
}

// Resets the counter to the frame's first number, so statements must give back in the reverse
// order of taking. Statements that follow one another reuse the numbers; only nested ones add up.
// Clearing Taken makes a second call harmless.
void _cpstSequenceGiveBack(__cpHandle shell, __cpstFrame* f) {
    if (!f || !f->Taken) return;
    shell->SequenceID = f->First;
    f->Taken = 0;
}

void _cpstEmit(__cpHandle shell, __cppsPCode code, uintptr_t detail) { _cppsAppend(shell->PCode, code, detail); }

// CallbackArg is untyped and has other uses, so this is valid only in the ScanBeforeElement and
// ScanAfterElement steps.
const __cpsgData* _cpstElement(__cpHandle shell) { return static_cast<const __cpsgData*>(shell->CallbackArg); }

// The names compared are those in the statement's own declaration, such as Then in <Then#STMT>.
// Renaming an argument there means changing the handler's tests too.
bool _cpstElementIs(__cpHandle shell, const char16_t* name) {
    const __cpsgData* e = _cpstElement(shell);
    return e && _cpNameEqual(e->ArgName, name);
}

// Stricter than the lexer's identifier: a1 and _x pass, while 1a and cp\a fail.
bool _cpstIsIdentifier(std::u16string_view name) {
    if (name.empty()) return false;
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
    if (!letter(name[0])) return false;
    for (char16_t c : name)
        if (!letter(c) && !(c >= u'0' && c <= u'9')) return false;
    return true;
}

bool _cpstNumber(std::u16string_view text, uint32_t* value) {
    *value = 0;
    // Insisting on a leading digit rejects signs and words before the number parser sees them. The
    // value is 0 whenever FALSE is returned.
    if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
    BOOLEAN isUnsigned = FALSE;
    char16_t bad = 0;
    // Parsed in 64 bits so that a large number is limited rather than wrapped: 4294967297 gives
    // 4294967295, not 1.
    uint64_t wide = 0;
    if (!_cpccNumber(text, &wide, &isUnsigned, &bad)) return false;
    *value = wide > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wide);
    return true;
}

// A missing argument, one that is not text and one without a value all give an empty string;
// _cpstArgPresent tells a missing one from an empty one. The result is a copy, cut to limit
// characters.
std::u16string _cpstArgText(__cpHandle shell, const char16_t* name, int32_t index, std::size_t limit) {
    const __cpOperand* a = _cpasFind(shell, name, index);
    if (!a || a->ValueDetail.Representation != RepresentationText || !a->Value) return u"";
    std::u16string text(reinterpret_cast<const char16_t*>(a->Value));
    if (text.size() > limit) text.resize(limit);
    return text;
}

bool _cpstArgPresent(__cpHandle shell, const char16_t* name, int32_t index) {
    return _cpasFind(shell, name, index) != nullptr;
}

uintptr_t _cpstDescribe(__cpHandle shell, cpOperationEnum operation, const char16_t* declaration,
                        const char16_t* shortHelp, std::initializer_list<const char16_t*> longHelp) {
    // A statement agrees to every step of the scan it takes no part in.
    if (operation != Syntax && operation != HelpShort && operation != HelpLong) return TRUE;
    return _cpCommandDescribe(shell, operation, declaration, shortHelp, longHelp);
}

// The entry point for compiling one statement into the shell's current p-code store. The strings
// used during compilation can fail to allocate; the failure is turned into a shell error here.
BOOLEAN _cpstStatementCompile(__cpHandle shell) {
    if (!shell || !shell->PCode) return FALSE;
    try {
        return compileStatement(shell);
    } catch (const std::bad_alloc&) {
        _cpError(shell, u"internal ** out of memory compiling a statement");
        return FALSE;
    }
}

// ---- IF ----

uintptr_t _cpstIF(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // With first number 0 the p-code is: Test, AdvanceFALSE 0, Then, Advance 1, End 0, Else, End
    // 1. A false test goes to End 0 and runs Else; a true one runs Then and passes over Else to
    // End 1. Without an else part the two ends simply follow each other.
    switch (op) {
    case ScanDetect: _cpstFramePush(shell, _cpstIF); return TRUE;
    case ScanBeforeElement:
        if (_cpstElementIs(shell, u"Then")) {
            __cpstFrame* f = _cpstFrame(shell, _cpstIF);
            // Taken only now, when the code of Test is already emitted, so the conditional jump
            // directly follows the value it checks.
            if (!_cpstSequenceTake(shell, f, 2)) return FALSE;
            _cpstEmit(shell, PCodeSequenceAdvanceFALSE, f->First);
        }
        return TRUE;
    case ScanAfterElement:
        if (_cpstElementIs(shell, u"Then")) {
            __cpstFrame* f = _cpstFrame(shell, _cpstIF);
            if (!f || f->Taken != 2) return FALSE;
            // The jump over the else part must come before End 0's counterpart, the end of the
            // first number; behind it, the false path would take the jump as well and Else would
            // never run.
            _cpstEmit(shell, PCodeSequenceAdvance, f->First + 1);
            _cpstEmit(shell, PCodeSequenceEnd, f->First);
            // The optional "else" of the declaration is matched next, and a semicolon in front of
            // it would hide it.
            takeSemicolonBefore(shell, u"else", false);
        }
        return TRUE;
    // The numbers go back before the pop, because the frame holds them.
    case ScanError:
        _cpstSequenceGiveBack(shell, _cpstFrame(shell, _cpstIF));
        _cpstFramePop(shell, _cpstIF);
        return FALSE;
    case ScanComplete: {
        __cpstFrame* f = _cpstFrame(shell, _cpstIF);
        // Two numbers taken prove that the then part was reached. The second end is emitted with
        // or without an else part, since the jump after Then needs its target.
        BOOLEAN ok = f && f->Taken == 2;
        if (ok) _cpstEmit(shell, PCodeSequenceEnd, f->First + 1);
        _cpstSequenceGiveBack(shell, f);
        _cpstFramePop(shell, _cpstIF);
        return ok;
    }
    default:
        return _cpstDescribe(shell, op, u"IF <#\"(\"> <Test> <#\")\"> <Then#STMT> [ <#\"else\"> <Else#STMT>]",
                             u"IF ( Test ) ThenStatement [ \"else\" ElseStatement ]\n",
                             {u"  * Test is an expression; 0 (or no value) is false\n",
                              u"  * ThenStatement runs when Test is true, ElseStatement otherwise\n",
                              u"  * \"else\" follows ThenStatement on the same line\n"});
    }
}

// ---- WHILE ----

uintptr_t _cpstWHILE(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // With number 0 the p-code is: scope start, Start 0, Test, AdvanceFALSE 0, body, Continue,
    // Repeat 0, Break, End 0, scope end. Start stands before Test, so each repeat evaluates the
    // test again.
    switch (op) {
    case ScanDetect: {
        __cpstFrame* f = _cpstFramePush(shell, _cpstWHILE);
        // Needed at once, unlike in IF, because the start mark precedes the code of Test. If no
        // number is left, the new frame is removed here before the refusal.
        if (!_cpstSequenceTake(shell, f, 1)) {
            _cpstFramePop(shell, _cpstWHILE);
            return FALSE;
        }
        _cpstEmit(shell, PCodeBreakContinueScopeStart);
        _cpstEmit(shell, PCodeSequenceStart, f->First);
        return TRUE;
    }
    case ScanBeforeElement:
        if (_cpstElementIs(shell, u"While")) {
            // BREAK and CONTINUE are allowed from here on, for the body only. The earlier value is
            // kept so that after an inner loop the outer body still accepts them.
            saveFlags(shell, _cpstFrame(shell, _cpstWHILE));
            shell->IfBreakContinue = TRUE;
        }
        return TRUE;
    case ScanAfterElement:
        if (_cpstElementIs(shell, u"Test")) {
            __cpstFrame* f = _cpstFrame(shell, _cpstWHILE);
            if (!f) return FALSE;
            _cpstEmit(shell, PCodeSequenceAdvanceFALSE, f->First);
        }
        return TRUE;
    // Failure and success share the clean-up; closing code is emitted only on success.
    case ScanError:
    case ScanComplete: {
        __cpstFrame* f = _cpstFrame(shell, _cpstWHILE);
        BOOLEAN ok = op == ScanComplete && f;
        if (ok) {
            // The order decides where the exits land: Continue stands before the repeat, so
            // CONTINUE tests again, while Break stands behind it, so BREAK leaves the loop.
            _cpstEmit(shell, PCodeSequenceContinue);
            _cpstEmit(shell, PCodeSequenceRepeat, f->First);
            _cpstEmit(shell, PCodeSequenceBreak);
            _cpstEmit(shell, PCodeSequenceEnd, f->First);
        }
        _cpstSequenceGiveBack(shell, f);
        if (ok) _cpstEmit(shell, PCodeBreakContinueScopeEnd);
        // Reads the saved flag through f and so has to come before the pop.
        restoreFlags(shell, f);
        _cpstFramePop(shell, _cpstWHILE);
        return ok;
    }
    default:
        return _cpstDescribe(shell, op, u"WHILE <#\"(\"> <Test> <#\")\"> <While#STMT>",
                             u"WHILE ( Test ) WhileStatement\n",
                             {u"  * WhileStatement runs again and again while Test is true\n",
                              u"  * BREAK leaves the loop, CONTINUE tests again\n"});
    }
}

// ---- FOR ----

uintptr_t _cpstFOR(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // The text gives Subsequent before the body, but it must run after it. With numbers 0 to 2 the
    // p-code is: First, Start 0, Test, AdvanceFALSE 0, Advance 2, Start 1, Subsequent, Repeat 0,
    // End 2, body, Continue, Repeat 1, Break, End 0, End 1. A true test jumps to the body, which
    // repeats to Subsequent, which repeats to Test.
    switch (op) {
    case ScanDetect:
        _cpstFramePush(shell, _cpstFOR);
        _cpstEmit(shell, PCodeBreakContinueScopeStart);
        return TRUE;
    case ScanBeforeElement: {
        __cpstFrame* f = _cpstFrame(shell, _cpstFOR);
        if (!f) return FALSE;
        if (_cpstElementIs(shell, u"Test")) {
            // Taken after First has been compiled, so the start mark lies behind it and First runs
            // only once.
            if (!_cpstSequenceTake(shell, f, 3)) return FALSE;
            _cpstEmit(shell, PCodeSequenceStart, f->First);
        } else if (_cpstElementIs(shell, u"Subsequent")) {
            if (f->Taken != 3) return FALSE;
            // A false test leaves for the first number's end behind the body; a true one falls
            // through to the next jump, which passes over Subsequent on the way to the body.
            _cpstEmit(shell, PCodeSequenceAdvanceFALSE, f->First);
            _cpstEmit(shell, PCodeSequenceAdvance, f->First + 2);
            _cpstEmit(shell, PCodeSequenceStart, f->First + 1);
        } else if (_cpstElementIs(shell, u"For")) {
            if (f->Taken != 3) return FALSE;
            // Closes Subsequent by going back to Test, then marks the body's start as the target
            // of the jump emitted before Subsequent.
            _cpstEmit(shell, PCodeSequenceRepeat, f->First);
            _cpstEmit(shell, PCodeSequenceEnd, f->First + 2);
            saveFlags(shell, f);
            shell->IfBreakContinue = TRUE;
        }
        return TRUE;
    }
    case ScanAfterElement: return TRUE;
    case ScanError:
    case ScanComplete: {
        __cpstFrame* f = _cpstFrame(shell, _cpstFOR);
        // Three numbers taken prove that Test was reached, so the jumps emitted so far can be
        // closed.
        BOOLEAN ok = op == ScanComplete && f && f->Taken == 3;
        if (ok) {
            _cpstEmit(shell, PCodeSequenceContinue);
            // Repeats to Subsequent and not to Test, so CONTINUE, which lands just before this,
            // still runs the step of the loop.
            _cpstEmit(shell, PCodeSequenceRepeat, f->First + 1);
            _cpstEmit(shell, PCodeSequenceBreak);
            _cpstEmit(shell, PCodeSequenceEnd, f->First);
            _cpstEmit(shell, PCodeSequenceEnd, f->First + 1);
        }
        _cpstSequenceGiveBack(shell, f);
        if (ok) _cpstEmit(shell, PCodeBreakContinueScopeEnd);
        restoreFlags(shell, f);
        _cpstFramePop(shell, _cpstFOR);
        return ok;
    }
    default:
        return _cpstDescribe(
            shell, op, u"FOR <#\"(\"> [<First>] <#\";\"> <Test> <#\";\"> [<Subsequent>] <#\")\"> <For#STMT>",
            u"FOR ( [ First ] ; Test ; [ Subsequent ] ) ForStatement\n",
            {u"  * First runs once, then ForStatement and Subsequent run while Test is true\n",
             u"  * First, Test and Subsequent are expressions on one line; Test is required\n"});
    }
}

// ---- BREAK and CONTINUE ----

namespace {
uintptr_t loopExit(__cpHandle shell, cpOperationEnum op, bool isBreak) {
    // Nothing is emitted until the statement is complete; the other scan steps are simply agreed
    // to.
    if (op != ScanComplete) return TRUE;
    // The flag is set by the enclosing loop's handler while its body is scanned, so the check also
    // holds inside blocks and IF parts of that body.
    if (!shell->IfBreakContinue) {
        _cpError(shell, isBreak ? u"No enclosing WHILE or FOR to break from" : u"No enclosing WHILE or FOR to continue for");
        return FALSE;
    }
    // The code carries no sequence number: the loop's own scope start and end delimit what is left
    // or continued.
    _cpstEmit(shell, isBreak ? PCodeBreak : PCodeContinue);
    return TRUE;
}
}  // namespace

uintptr_t _cpstBREAK(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // Handled before loopExit, which would answer these requests with a bare TRUE and no text.
    if (op == Syntax || op == HelpShort || op == HelpLong)
        return _cpstDescribe(shell, op, u"BREAK", u"BREAK\n", {u"  * Leaves the innermost WHILE or FOR\n"});
    return loopExit(shell, op, true);
}

uintptr_t _cpstCONTINUE(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    if (op == Syntax || op == HelpShort || op == HelpLong)
        return _cpstDescribe(shell, op, u"CONTINUE", u"CONTINUE\n",
                             {u"  * Goes on with the next repeat of the innermost WHILE or FOR\n"});
    return loopExit(shell, op, false);
}

// ---- TRY, CATCH, ELSE, THROW ----

uintptr_t _cpstTRY(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    // With number 0 the p-code is: TRYStart, try part, Advance 0, one test for each error code,
    // CATCHCaught, catch part, CATCHEnd, End 0, TRYEnd. When the try part succeeds, the jump
    // passes over the catch code to End 0.
    switch (op) {
    case ScanDetect: {
        // The two flags are single values that are not saved per frame, so they cannot describe a
        // TRY inside another. Refusing it here happens before a frame or number is taken.
        if (shell->IfTRYScan) {
            _cpError(shell, u"TRY commands may not be used within a try statement");
            return FALSE;
        }
        if (shell->IfCATCHScan) {
            _cpError(shell, u"TRY commands may not be used within catch statement");
            return FALSE;
        }
        __cpstFrame* f = _cpstFramePush(shell, _cpstTRY);
        if (!_cpstSequenceTake(shell, f, 1)) {
            _cpstFramePop(shell, _cpstTRY);
            return FALSE;
        }
        _cpstEmit(shell, PCodeTRYStart);
        return TRUE;
    }
    case ScanBeforeElement:
        if (_cpstElementIs(shell, u"Try")) {
            // Set just for the scan of the try part; ScanAfterElement clears it again before the
            // catch part is read.
            shell->IfTRYScan = TRUE;
        } else if (_cpstElementIs(shell, u"Catch")) {
            shell->IfCATCHScan = TRUE;
            // Emitted after the code tests and before the catch statement, which separates
            // choosing the handler from running it.
            _cpstEmit(shell, PCodeCATCHCaught);
        }
        return TRUE;
    case ScanAfterElement: {
        __cpstFrame* f = _cpstFrame(shell, _cpstTRY);
        if (!f) return FALSE;
        if (_cpstElementIs(shell, u"Try")) {
            shell->IfTRYScan = FALSE;
            // Directly behind the try part, so that only a failure brings control to the code
            // tests that follow.
            _cpstEmit(shell, PCodeSequenceAdvance, f->First);
            takeSemicolonBefore(shell, u"catch", true);
        } else if (_cpstElementIs(shell, u"ErrorCode")) {
            // Runs once for each listed code: for 5 and 7 it emits CATCHCode 5 and then CATCHCode
            // 7. The word ALL becomes CATCHAll instead. A number above 32 bits is limited by
            // _cpstNumber to 4294967295.
            std::u16string code(_cpstElement(shell)->Text);
            uint32_t value = 0;
            if (code.empty()) {
                _cpError(shell, u"internal ** No error code top");
                _cpWarning(shell, u"TRY Command ignored");
                return FALSE;
            }
            if (_cpNameEqual(code, u"ALL")) {
                _cpstEmit(shell, PCodeCATCHAll);
            } else if (_cpstNumber(code, &value)) {
                _cpstEmit(shell, PCodeCATCHCode, value);
            } else {
                _cpError(shell, u"Unrecognized ErrorCode \"%s\"", code);
                return FALSE;
            }
        } else if (_cpstElementIs(shell, u"Catch")) {
            shell->IfCATCHScan = FALSE;
            _cpstEmit(shell, PCodeCATCHEnd);
        }
        return TRUE;
    }
    case ScanError:
    case ScanComplete: {
        __cpstFrame* f = _cpstFrame(shell, _cpstTRY);
        BOOLEAN ok = op == ScanComplete && f;
        // The end mark comes before TRYEnd, so the path that skipped the catch part and the path
        // through it both close the TRY.
        if (ok) _cpstEmit(shell, PCodeSequenceEnd, f->First);
        _cpstSequenceGiveBack(shell, f);
        if (ok) _cpstEmit(shell, PCodeTRYEnd);
        // Both flags are cleared whichever part failed; one left set would make later TRY
        // statements be refused.
        shell->IfTRYScan = FALSE;
        shell->IfCATCHScan = FALSE;
        _cpstFramePop(shell, _cpstTRY);
        return ok;
    }
    default:
        return _cpstDescribe(
            shell, op, u"TRY <Try#STMT> <#\"CATCH\"> % <ErrorCode#NBS> % <#\";\"> <Catch#STMT>",
            u"TRY TryStatement \"catch\" % ErrorCode % ; CatchStatement\n",
            {u"  * CatchStatement runs when TryStatement fails with one of the ErrorCodes (ALL: any)\n",
             u"  * ERROR returns the caught code inside CatchStatement\n",
             u"  * TRY may not be used inside another TRY's try or catch part\n"});
    }
}

// Handles a CATCH that no TRY has claimed. It reports the error but agrees to the scan, so the
// rest of the statement is read as its arguments and not as new statements. Completion then
// returns FALSE and no p-code is emitted here.
uintptr_t _cpstCATCH(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    case ScanDetect:
        _cpError(shell, u"CATCH seen as command - please verify TRY command syntax");
        _cpWarning(shell, u"Statement will be scanned but ignored");
        return TRUE;
    case ScanBeforeElement:
        // As in a real catch part, a TRY inside this statement is refused while the flag is set.
        if (_cpstElementIs(shell, u"Catch")) shell->IfCATCHScan = TRUE;
        return TRUE;
    case ScanAfterElement:
        if (_cpstElementIs(shell, u"Catch")) shell->IfCATCHScan = FALSE;
        return TRUE;
    case ScanError:
    case ScanComplete: shell->IfCATCHScan = FALSE; return FALSE;
    case Execute: _cpError(shell, u"Internal ** catch execute callback ?"); return 0;
    default:
        return _cpstDescribe(shell, op, u"CATCH % <ErrorCode#NBS> % <#\";\"> <Catch#STMT>",
                             u"CATCH - occurrence as a command indicates a syntax error\n",
                             {u"  * CATCH belongs on the line that ends a TRY's try part\n"});
    }
}

// Reached when no IF took the word, for instance when else starts a line of its own. As with
// CATCH, the statement is scanned through and then fails on completion.
uintptr_t _cpstELSE(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    case ScanDetect:
        _cpError(shell, u"ELSE seen as command - please verify IF command syntax");
        _cpWarning(shell, u"Statement will be scanned but ignored");
        return TRUE;
    case ScanError:
    case ScanComplete: return FALSE;
    case Execute: _cpError(shell, u"Internal ** else execute callback ?"); return 0;
    case ScanBeforeElement:
    case ScanAfterElement: return TRUE;
    default:
        return _cpstDescribe(shell, op, u"ELSE <Else#STMT>",
                             u"ELSE - occurrence as a command indicates a syntax error\n",
                             {u"  * else belongs on the line that ends an IF's then part\n"});
    }
}

uintptr_t _cpstTHROW(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    // Emitted only on completion, when the code for the ErrorCode argument is already in place and
    // its value will be there for THROW to use.
    case ScanComplete: _cpstEmit(shell, PCodeTHROW); return TRUE;
    case ScanError: return FALSE;
    case ScanDetect:
    case ScanBeforeElement:
    case ScanAfterElement: return TRUE;
    default:
        return _cpstDescribe(shell, op, u"THROW <ErrorCode:UINT32>", u"THROW ErrorCode\n",
                             {u"  * Fails the statement with ErrorCode (not 0); a TRY may catch it\n"});
    }
}

// ---- registration ----

void _cpstRegister() {
    // Pairs a handler with its kind. The handlers above that emit p-code during the scan are
    // entered as CommandScanAware; a new one that answers the Scan steps needs the same kind.
    struct Row {
        cpCallback handler;
        __cpCommandType type;
    };
    static const Row rows[] = {
        {_cpstArgExist, CommandAwareCallback}, {_cpstArgLastIndex, CommandAwareCallback},
        {_cpstBREAK, CommandScanAware},        {_cpstCATCH, CommandScanAware},
        {_cpstCG, CommandCallback},            {_cpstCONTINUE, CommandScanAware},
        {_cpstCOMMAND, CommandScanAware},      {_cpstDECLARE, CommandScanAware},
        {_cpstELSE, CommandScanAware},         {_cpstERROR, CommandCallback},
        {_cpstEXIT, CommandCallback},          {_cpstFOR, CommandScanAware},
        {_cpstHELP, CommandCallback},          {_cpstIF, CommandScanAware},
        {_cpstLOAD, CommandScanAware},         {_cpstLOG, CommandCallback},
        {_cpstOUTPUT, CommandCallback},        {_cpstPAUSE, CommandCallback},
        {_cpstRETURN, CommandScanAware},       {_cpstSHELL, CommandCallback},
        {_cpstTHROW, CommandScanAware},        {_cpstTRY, CommandScanAware},
        {_cpstWHILE, CommandScanAware},
    };
    // Publishes the compiler through a pointer, so statement arguments can be compiled without
    // calling this code by name.
    _cpsgStatementCompiler = _cpstStatementCompile;
    int line = 1;
    // The running number follows the table order, from 1 for the first row to 23 for the last; a
    // row inserted in the middle shifts the numbers behind it.
    for (const Row& r : rows) __cpcdCommandRegister(nullptr, r.handler, r.type, nullptr, u"cp\\cp", line++);
}
