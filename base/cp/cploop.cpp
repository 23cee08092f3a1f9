// The statement loop: reading lines from the input source, reading and
// compiling one statement, blocks in braces, running a statement and
// showing what it left.
#include <string>

#include "base/cp/cpsh.h"
#include "base/pi/pie.h"

namespace {

// BlockClosed means that a } was read. BlockEndOfInput also covers a loop that stopped because
// IfExit was set.
enum BlockEnd { BlockClosed, BlockEndOfInput };

bool isInterruptKey(uint8_t key) { return key == piciKeyEsc || key == 0x03 || key == piciKeyEnd; }

// Reads the next line of the input source into Input; FALSE at the end
// of the input.
bool lineRead(__cpHandle shell) {
    switch (shell->InputSource) {
    case InputSourceFile:
        // The keyboard is polled once per script line. A key that is no interrupt key is read and
        // dropped; an interrupt key returns false, which _cpTokenGet turns into the end of the
        // input.
        if (shell->Screen && piciKbHit(shell->Screen)) {
            if (isInterruptKey(piciCharGet(shell->Screen))) {
                shell->IfInterrupt = TRUE;
                return false;
            }
        }
        if (!_cpslFileLineRead(shell)) return false;
        if (__cpGlobal.IfLoadEcho) {
            std::u16string line(shell->Input);
            // The last line of a file, or a piece of an overlong line, has no line feed; without
            // one the next output would continue on the same line.
            if (line.empty() || line.back() != u'\n') line += u'\n';
            _cpPromptPrint(shell);
            _cpPrint(shell, u" " + line);
        }
        return true;
    // This source has no further lines: when Input is used up, the input ends.
    case InputSourceLaunch: return false;
    default: {
        // A shell without a screen has no keyboard to read.
        if (!shell->Screen) return false;
        // Switches off an echo still pending from a script line, so that it does not precede
        // messages about a typed line.
        shell->IfEchoErrorText = FALSE;
        shell->InputSource = InputSourceKeyboard;
        _cpPromptPrint(shell);
        // The buffer starts as zeros and the reader is told one unit less, so a zero is left at
        // the end for c_str.
        std::u16string line(cpTextLength, u'\0');
        piciStringGet(shell->Screen, line.data(), cpTextLength - 1);
        _cpFieldSet(shell->Input, line.c_str());
        shell->InputNext = shell->InputUnextract = 0;
        return true;
    }
    }
}

bool isLineBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\f'; }

// Executes the compiled statement, releases its code and then reports what is left: an uncaught
// error, an interrupt or an unused command result.
void statementRun(__cpHandle shell) {
    if (__cpGlobal.IfGenPCodeTrace) _cppsDescribe(shell, shell->PCode, nullptr, PCodeNeverUsed);
    _cppsExecute(shell, FALSE, shell->PCode, nullptr);
    _cppsFreeFrom(shell->PCode, nullptr);
    // Keeps the source line echo away from the two messages below. The flag is put back
    // afterwards, so a pending echo can still precede a later message.
    BOOLEAN echo = shell->IfEchoErrorText;
    shell->IfEchoErrorText = FALSE;
    if (shell->ErrorCode != 0) _cpError(shell, u"Script error (code 0x%lx) uncaught", shell->ErrorCode);
    if (shell->IfInterrupt) _cpWarning(shell, u"Processing interrupted by keyboard request");
    shell->IfEchoErrorText = echo;
    const __cpOperand* top = _cpxsTop(shell);
    if (top && top->Origin == OriginCommand && !__cpGlobal.IfReturnEcho) {
        // Only the low 32 bits are shown, in both readings: 0xFFFFFFFE prints as 0xfffffffe and as
        // -2.
        uint32_t value = static_cast<uint32_t>(top->Value);
        _cpMessage(shell, u"Unused return: 0x%lx (%ld)", value, static_cast<int32_t>(value));
    }
}

// Each open brace is one recursive call. scope is the level this call serves, sourceScope the
// level at which the source began; they are equal only in the outermost call of a source.
BlockEnd blockLoop(__cpHandle shell, int32_t scope, int32_t sourceScope) {
    while (!shell->IfExit) {
        __cpxsTRYState operands{};
        __cpasTRYState arguments{};
        _cpxsTRYSave(shell, &operands);
        _cpasTRYSave(shell, &arguments);
        // Each statement starts without the error of the one before. An interrupt set by lineRead
        // is not lost here, because it ends the source before the loop comes round again.
        shell->IfInterrupt = FALSE;
        shell->ErrorCode = 0;
        shell->ErrorLast = 0;
        // The stacks are put back whatever the statement did, even when
        // an error thrown by the console ends the shell.
        struct Restore {
            __cpHandle shell;
            const __cpxsTRYState& operands;
            const __cpasTRYState& arguments;
            ~Restore() {
                // Undone in the reverse order of the saves above: arguments first, then operands.
                _cpxsSectionClear(shell);
                _cpasTRYRestore(shell, arguments);
                _cpxsTRYRestore(shell, operands);
            }
        } restore{shell, operands, arguments};

        switch (_cpStatementRead(shell)) {
        case StatementResultEOI: return BlockEndOfInput;
        case StatementResultLeftCB: {
            // _cpStatementRead only looked at the brace and gave it back, so it is taken for good
            // here.
            _cpslTokenGet(shell, nullptr, nullptr, nullptr);
            // Every nested block costs another stack frame, so the room is checked before any
            // scope is opened.
            if (_cpStackShort()) {
                _cpError(shell, u"Blocks nested too deeply for the shell's stack - { ignored");
                break;
            }
            ++shell->StatementScope;
            _cpvdScopeAdvance(shell);
            std::u16string context(shell->ContextPrompt);
            // The prompt grows by "{ " for each open block and returns to the copy when the block
            // ends.
            _cpFieldSet(shell->ContextPrompt, context + u"{ ");
            BlockEnd inner = blockLoop(shell, shell->StatementScope, sourceScope);
            _cpFieldSet(shell->ContextPrompt, context);
            // The end of input passes up through all levels. StatementScope stays raised, which
            // lets _cpSourceProcess count the braces left open.
            if (inner == BlockEndOfInput) return BlockEndOfInput;
            break;
        }
        case StatementResultRightCB:
            _cpslTokenGet(shell, nullptr, nullptr, nullptr);
            // The outermost call has no block of its own, so a } there changes no scope and is
            // left for _cpSourceProcess to report. Variables are forgotten before the number
            // drops, while it still names their scope.
            if (scope > sourceScope && shell->StatementScope > 0) {
                _cpvdForgetScope(shell, shell->StatementScope);
                --shell->StatementScope;
                _cpvdScopeRetreat(shell);
            }
            return BlockClosed;
        case StatementResultPCode: statementRun(shell); break;
        default: break;
        }
    }
    return BlockEndOfInput;
}

}  // namespace

// Hides line ends from its callers: at TokenEOL it fetches the next line and tries again, so a
// statement can run over several lines. TokenEOI comes back on exit or when no line is left. Each
// fetched line also leaves its origin in the PCode store.
__cpslToken _cpTokenGet(__cpHandle shell, char16_t* tokenText) {
    for (;;) {
        __cpslToken token = _cpslTokenGet(shell, nullptr, tokenText, nullptr);
        if (token != TokenEOL) return token;
        if (shell->IfExit || !lineRead(shell)) return TokenEOI;

        std::u16string echo(shell->Input);
        for (auto& c : echo)
            if (isLineBreak(c)) c = u' ';
        _cpFieldSet(shell->EchoSourceText, echo);
        // The store gets copies, because SourceName and EchoSourceText can change while the code
        // is still kept. The name is left out during a statement scan; line number and text are
        // not.
        if (!shell->IfSTMTScan)
            _cppsAppend(shell->PCode, PCodeSourceName,
                        reinterpret_cast<uintptr_t>(_cpStrDup(shell->SourceName ? shell->SourceName : u"")));
        _cppsAppend(shell->PCode, PCodeSourceLine, static_cast<uintptr_t>(shell->SourceLine));
        _cppsAppend(shell->PCode, PCodeSourceText, reinterpret_cast<uintptr_t>(_cpStrDup(shell->EchoSourceText)));
        // With load echo off the user has not seen this script line, so it is held ready for
        // _cpMessageWrite to print ahead of the first error or warning.
        if (shell->InputSource == InputSourceFile && !__cpGlobal.IfLoadEcho) {
            _cpFieldSet(shell->EchoErrorText, shell->EchoSourceText);
            shell->IfEchoErrorText = TRUE;
        }
    }
}

__cpStatementResult _cpStatementRead(__cpHandle shell) {
    // Fetching the first token may already append source records; the mark lets them be taken back
    // if no statement follows.
    _cppsMarkSet(shell->PCode);
    __cpslToken token = _cpTokenGet(shell, nullptr);
    switch (token) {
    case TokenEOI: _cppsMarkRollback(shell->PCode); return StatementResultEOI;
    case TokenSemicolon: _cppsMarkRollback(shell->PCode); return StatementResultSemicolon;
    case TokenLeftCB:
    case TokenRightCB:
        _cppsMarkRollback(shell->PCode);
        _cpslGiveBack(shell);
        return token == TokenLeftCB ? StatementResultLeftCB : StatementResultRightCB;
    default: break;
    }
    _cppsAppend(shell->PCode, PCodeSourceContext, reinterpret_cast<uintptr_t>(_cpStrDup(shell->ContextPrompt)));
    _cppsAppend(shell->PCode, PCodeSTMTFlag, shell->IfSTMTScan);
    // The token was read only to choose the case; the compiler has to see it again.
    _cpslGiveBack(shell);
    __cpStatementResult result;
    switch (_cpccExpressionListCompile(shell, nullptr)) {
    case cpccCompiled: result = StatementResultPCode; break;
    case cpccNothing: result = StatementResultVoid; break;
    default: result = StatementResultIgnore; break;
    }
    // A compile that yields nothing keeps the records appended since the mark; only a failed one
    // is rolled back.
    if (result == StatementResultIgnore)
        _cppsMarkRollback(shell->PCode);
    else
        _cppsMarkDrop(shell->PCode);

    std::u16string rest(cpTextLength, u'\0');
    // Moves on to the statement's end after a failed compile too, so that the next call starts at
    // a fresh statement.
    if (_cpslScanToStatementEnd(shell, nullptr, rest.data(), nullptr) && rest[0])
        _cpWarning(shell, u"Extra statement characters \"%s\" - ignored", rest.c_str());
    return result;
}

// Processes the source to its end, with scope as the level it was entered at. Each BlockClosed
// returned here is a } without an opening brace; it is reported and reading goes on.
void _cpSourceProcess(__cpHandle shell, int32_t scope) {
    int32_t localLevel = shell->LocalVariableNextOffset;
    while (!shell->IfExit) {
        if (blockLoop(shell, scope, scope) == BlockEndOfInput || shell->IfExit) break;
        _cpError(shell, u"} does not have matching {");
    }
    // Entered at scope 1 and ended at scope 3, the source has two braces left open.
    if (shell->StatementScope > scope)
        _cpWarning(shell, u"%d {'s unmatched by }'s at end of source", shell->StatementScope - scope);
    // A source that ends in the middle of a construct must not leave its scan state to the input
    // that follows.
    shell->IfSTMTScan = FALSE;
    shell->IfCommandScan = FALSE;
    shell->IfTRYScan = FALSE;
    shell->IfCATCHScan = FALSE;
    // Starts one above the entry level, so the variables of the caller's own level stay.
    _cpvdForgetScope(shell, scope + 1);
    shell->StatementScope = scope;
    // Drops the locals this source added, unless the offset has already fallen below the level
    // noted on entry.
    if (localLevel <= shell->LocalVariableNextOffset) _cpvdLocalPopUntil(shell, localLevel);
}
