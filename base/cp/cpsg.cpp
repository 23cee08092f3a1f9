// Matching a command's declared arguments against the statement: element
// scanners, requirements, prompts for missing arguments, suitability of a
// value to a declared type, and the p-code that moves each value onto the
// argument stack.
#include <cstring>

#include "base/cp/cpcore.h"
#include "base/pi/pie.h"

// The hook through which a statement argument gets compiled. While it is null, a STMT element
// fails with an error instead.
BOOLEAN (*_cpsgStatementCompiler)(__cpHandle shell) = nullptr;

namespace {

// How much an element is needed, worked out anew by run() for each one. It decides whether absence
// is an error, which message is given and whether the user may be prompted.
enum Requirement { Required, SubsequentRepeat, SubsequentOptional, Optional };
// The three Matched values are treated alike by the callers. EndOfStatement passes from scan() to
// element(), which turns it into Absent or Failed, so run() does not see it.
enum Outcome { Absent, MatchedText, MatchedExpression, Matched, EndOfStatement, Failed };

// A repeat pass that matched something always consumed input; the bound
// only guards against a scanner that matches without consuming.
constexpr int32_t repeatLimit = 4096;

// Counts the bits that hold the value, without the sign: INT32 gives 31, UINT32 gives 32, and
// CHARZ counts as two bytes, 16. Without a target type the result is 0 or -1, which
// _cpsgSuitability takes as an unknown size.
int bits(const __cpValueDetail& d) {
    int size = d.TargetEntry ? static_cast<int>(d.TargetEntry->Size) : 0;
    if (d.Representation == RepresentationCHARZ) size = 2;
    return 8 * size - (d.IsSigned ? 1 : 0);
}

bool pointsToVoid(const __cpValueDetail& d) {
    return d.TargetEntry && d.TargetEntry->Type == tsxrTypeVoid && d.Representation != RepresentationArray;
}

// Ends the statement: end of line or input, ";", "{" or "}".
bool atStatementEnd(__cpHandle shell) {
    int32_t saved = shell->InputNext;
    __cpslToken t = _cpslTokenGet(shell, nullptr, nullptr, nullptr);
    shell->InputNext = saved;
    return t == TokenEOL || t == TokenEOI || t == TokenSemicolon || t == TokenLeftCB || t == TokenRightCB;
}

bool generating(__cpHandle shell) { return shell->IfArgumentPCode; }

// The text is copied because the store frees the Detail of its entries, while the caller's buffer
// goes away on its own.
void emitText(__cpHandle shell, const char16_t* text) {
    if (generating(shell)) _cppsAppend(shell->PCode, PCodeOperandText, reinterpret_cast<uintptr_t>(_cpStrDup(text)));
}

void pushText(__cpHandle shell, const char16_t* text, __cpOrigin origin) { _cpxsTextPush(shell, text, origin); }

// Walks the command's definition once for one statement. run() keeps the state of options and
// repeats, element() handles one argument with its prompt, checks and p-code, and scan() reads the
// text for it.
class Matcher {
public:
    Matcher(__cpHandle shell, __cpcdData* command)
        : shell_(shell),
          command_(command),
          scanAware_(command->CommandType == CommandScanAware || command->CommandType == CommandAwareCallback) {}

    BOOLEAN run();

private:
    Outcome element(Requirement requirement, __cpsgData& e, int32_t index);
    Outcome scan(Requirement requirement, __cpsgData& e, bool prompt);
    // Hands the element to the command's callback through CallbackArg; a zero answer is an
    // objection.
    bool ask(cpOperationEnum operation, void* argument) {
        shell_->CallbackArg = argument;
        return command_->Callback(shell_->Screen, operation, shell_) != 0;
    }
    // Optional arguments are not asked for, or a short statement would stop at every one it leaves
    // out. The others are asked for when the statement came from the keyboard and its text is used
    // up.
    bool promptAllowed(Requirement requirement) const {
        return requirement != Optional && shell_->InputSource == InputSourceKeyboard && _cpslInputUsedUp(shell_);
    }

    __cpHandle shell_;
    __cpcdData* command_;
    bool scanAware_;
};

// Null means that element() does not ask for this kind of element. TEXT is among those; scan()
// supplies its fixed text instead.
const char16_t* promptFormat(__cpsgScanAction action) {
    switch (action) {
    case ScanActionNBS: return u"    %s (NBS): ";
    case ScanActionTOKEN: return u"    %s (Token): ";
    case ScanActionTYPE: return u"  %s (TYPE): ";
    case ScanActionSYNTAX: return u"    %s (SYNTAX): ";
    case ScanActionTOS:
    case ScanActionVALUE: return u"    %s (VALUE): ";
    default: return nullptr;
    }
}

// Reads one element from the current input, puts it on the operand stack and, when p-code is
// wanted, appends the matching entry. Absent means that the text did not fit; EndOfStatement means
// that the statement was over first.
Outcome Matcher::scan(Requirement requirement, __cpsgData& e, bool prompt) {
    __cpHandle shell = shell_;
    std::u16string buffer(cpTextLength, u'\0');  // off the stack: shell stacks are small
    char16_t* text = buffer.data();
    switch (e.ScanAction) {
    case ScanActionEOL:
        _cpslScanRestOfLine(shell, nullptr, text, nullptr);
        if (!text[0]) return Absent;
        pushText(shell, text, OriginScanEOL);
        emitText(shell, text);
        // The element is what the callback gets after the match, so the text is stored in it. In a
        // repeat it holds the text of the latest pass.
        _cpFieldSet(e.Text, text);
        return MatchedText;
    case ScanActionNBS:
        // Tested before scanning, as otherwise a closing ";" or "}" would be taken for the
        // argument.
        if (atStatementEnd(shell)) return EndOfStatement;
        if (!_cpslScanNonBlank(shell, nullptr, text, nullptr) || !text[0]) return Absent;
        pushText(shell, text, OriginScanNBS);
        emitText(shell, text);
        _cpFieldSet(e.Text, text);
        return MatchedText;
    case ScanActionTEXT:
        // A fixed text leaves the user no choice, so it is filled in and handled as if it had been
        // typed.
        if (_cpslInputUsedUp(shell) && prompt) {
            _cpPrint(shell, kr::format(u"    Required text \"%s\" supplied for you\n", e.Text));
            pushText(shell, e.Text, OriginScanTEXT);
            emitText(shell, e.Text);
            return MatchedText;
        }
        if (!_cpslScanLiteral(shell, nullptr, e.Text, text, nullptr)) return EndOfStatement;
        // The input did not hold the expected text; what comes next decides whether the statement
        // ended or something else stands there. Unlike the other text elements, e.Text is not
        // overwritten here, because it is the text to match.
        if (!text[0]) return atStatementEnd(shell) ? EndOfStatement : Absent;
        pushText(shell, text, OriginScanTEXT);
        emitText(shell, text);
        return MatchedText;
    case ScanActionTOKEN: {
        if (atStatementEnd(shell)) return EndOfStatement;
        __cpslToken t = _cpslTokenGet(shell, nullptr, text, nullptr);
        if (t == TokenEOL) return EndOfStatement;
        pushText(shell, text, OriginScanTOKEN);
        emitText(shell, text);
        _cpFieldSet(e.Text, text);
        return MatchedText;
    }
    case ScanActionTYPE: {
        if (atStatementEnd(shell)) return EndOfStatement;
        __cpValueDetail detail{};
        std::u16string display;
        if (!_cpcdTypeParse(shell, TRUE, nullptr, &detail, &display, nullptr)) return Failed;
        auto* pair = new __cpTextAndPointer{_cpStrDup(display), new __cpValueDetail(detail)};
        _cpxsTypePointerPush(shell, pair, OriginScanTYPE);
        if (generating(shell)) {
            __cpValueDetail copy{};
            // The entry gets a pair and a detail copy of its own, since releasing it frees them
            // apart from the pair on the operand stack.
            _cpvdDetailCopy(&copy, detail);
            auto* owned = new __cpTextAndPointer{_cpStrDup(display), new __cpValueDetail(copy)};
            _cppsAppend(shell->PCode, PCodeOperandTypePointer, reinterpret_cast<uintptr_t>(owned));
        }
        return Matched;
    }
    case ScanActionSYNTAX: {
        __cpsgDefinition* definition = nullptr;
        std::u16string canonical;
        if (!_cpcdSyntaxParse(shell, nullptr, TRUE, &definition, &canonical, nullptr)) return Failed;
        // An empty definition is destroyed here because no operand will take it over; a filled one
        // goes into the pair below.
        if (definition->empty()) {
            _cpsgDefinitionDestroy(definition);
            return Absent;
        }
        auto* pair = new __cpTextAndPointer{_cpStrDup(canonical), definition};
        _cpxsTypePointerPush(shell, pair, OriginScanSYNTAX);
        return Matched;
    }
    case ScanActionSTMT: {
        if (!_cpsgStatementCompiler) {
            _cpError(shell, u"internal ** statement compiler not available for %s", e.ArgName);
            return Failed;
        }
        std::u16string context(shell->ContextPrompt);
        // The argument's name is added to the context for the time of the nested statement, so
        // prompts and the SourceContext entry show where it belongs.
        _cpFieldSet(shell->ContextPrompt, context + e.ArgName + u" ");
        BOOLEAN wasSTMT = shell->IfSTMTScan;
        _cppsAppend(shell->PCode, PCodeSourceContext, reinterpret_cast<uintptr_t>(_cpStrDup(shell->ContextPrompt)));
        _cppsAppend(shell->PCode, PCodeSTMTFlag, TRUE);
        shell->IfSTMTScan = TRUE;
        BOOLEAN ok = _cpsgStatementCompiler(shell);
        // Restored from the saved value and not set to FALSE, because statement arguments can be
        // nested. This and the context are put back after a failed compile too.
        shell->IfSTMTScan = wasSTMT;
        _cppsAppend(shell->PCode, PCodeSTMTFlag, FALSE);
        _cpFieldSet(shell->ContextPrompt, context);
        return ok ? Matched : Failed;
    }
    case ScanActionTOS:
    case ScanActionVALUE: {
        if (atStatementEnd(shell)) return EndOfStatement;
        // The section is cleared twice, once as p-code for the run and once for the compile going
        // on now, so both start the expression with an empty section.
        _cppsAppend(shell->PCode, PCodeOperandSectionClear, 0);
        _cpxsSectionClear(shell);
        if (__cpGlobal.IfOperandTrace) _cpPrint(shell, u"*cpxsExtract start*\n");
        __cpccResult r = _cpccExpressionListCompile(shell, nullptr);
        if (__cpGlobal.IfOperandTrace)
            _cpPrint(shell, r == cpccCompiled  ? u"*cpxsExtract end PCode*"
                            : r == cpccNothing ? u"*cpxsExtract end Void*"
                                               : u"*cpxsExtract end Ignore*");
        if (r == cpccError) return Failed;
        // Success therefore means that there is a top operand, and element() uses it without a
        // check of its own.
        if (r == cpccNothing || !_cpxsTop(shell)) return Absent;
        return MatchedExpression;
    }
    default: (void)requirement; return Absent;
    }
}

// Gets one argument, by prompt if needed, and turns absence into silence or an error according to
// the requirement. For a VALUE it then checks the type and adds a cast, and at the end it marks
// the operand as the argument.
Outcome Matcher::element(Requirement requirement, __cpsgData& e, int32_t index) {
    __cpHandle shell = shell_;
    bool prompt = promptAllowed(requirement);
    Outcome outcome;
    const char16_t* format = promptFormat(e.ScanAction);
    if (prompt && format) {
        // The statement's text is used up at the keyboard: ask for the
        // argument and scan the answer instead. The question is the
        // terminal's that typed the statement: when it goes, the answer is
        // missing, and the next terminal's lines are statements again.
        _cpPrint(shell, kr::format(format, e.ArgName));
        std::u16string line(cpTextLength, u'\0');
        piciStringGetFor(shell->Screen, line.data(), cpTextLength, piciKeyConnectionGet(shell->Screen));
        // `line` is declared first so that it outlives `swap`, which refers to its characters.
        __cpslInputSwap swap(shell, line.c_str());
        // Prompting is off for the answer, so it is not asked for twice. An empty answer counts as
        // absent and leads to the error below.
        outcome = line[0] ? scan(requirement, e, false) : Absent;
        if (outcome != Absent && !_cpslInputUsedUp(shell)) {
            std::u16string rest(cpTextLength, u'\0');
            _cpslScanRestOfLine(shell, nullptr, rest.data(), nullptr);
            _cpWarning(shell, u"Extra text (%s) ignored", rest.c_str());
        }
    } else {
        outcome = scan(requirement, e, prompt);
    }

    if (outcome == Absent || outcome == EndOfStatement) {
        // A missing optional argument is no error, and run() then skips the rest of its option.
        if (requirement == Optional) return Absent;
        if (outcome == EndOfStatement) _cpWarning(shell, u"End of statement before argument");
        switch (requirement) {
        case Required: _cpError(shell, u"Required argument (%s) not present", e.ArgName); break;
        case SubsequentRepeat: _cpError(shell, u"Subsequent argument (%s) not in repeat sequence", e.ArgName); break;
        default: _cpError(shell, u"Subsequent argument (%s) not in optional sequence", e.ArgName); break;
        }
        return Failed;
    }
    if (outcome == Failed) return Failed;

    // Only VALUE elements declare a type to check; a TOS element takes the operand as it is.
    if (e.ScanAction == ScanActionVALUE) {
        __cpOperand* top = _cpxsTop(shell);
        bool convert = false;
        switch (_cpsgSuitability(top->ValueDetail, e.ValueDetail)) {
        case SuitabilityResolution:
            _cpError(shell, u"%s - pointer types resolve to different targets", e.ArgName);
            return Failed;
        case SuitabilityInstance:
            _cpError(shell, u"%s - instances of different struct/ union", e.ArgName);
            return Failed;
        case SuitabilityPrecision: {
            __cpAllowable allow = __cpGlobal.PrecisionLossAllow;
            // No and Break refuse the value, Break with a further call; Warn converts it with a
            // message, and any other setting converts it silently.
            if (allow == AllowableNo || allow == AllowableBreak) {
                _cpError(shell, u"%s - Value would lose precision", e.ArgName);
                if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
                return Failed;
            }
            if (allow == AllowableWarn)
                _cpWarning(shell, u"%s - Value converts to argument with loss of precision", e.ArgName);
            convert = true;
            break;
        }
        case SuitabilityStruct: {
            __cpAllowable allow = __cpGlobal.StructArgumentAllow;
            if (allow == AllowableNo || allow == AllowableBreak) {
                _cpError(shell, u"%s - Value is instance of struct/union", e.ArgName);
                if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
                return Failed;
            }
            if (allow == AllowableWarn)
                _cpWarning(shell, u"%s - instance of struct/union converted to pointer", e.ArgName);
            // _cpsgSuitability gives this answer for struct and union values alone, so the check
            // guards against the two functions falling out of step.
            if (top->ValueDetail.Representation != RepresentationStruct &&
                top->ValueDetail.Representation != RepresentationUnion) {
                _cpError(shell, u"internal ** %s suitability destination is struct", e.ArgName);
                return Failed;
            }
            convert = true;
            break;
        }
        case SuitabilityMatch: break;
        case SuitabilityConvert: convert = true; break;
        // A poly value is cast to the declared type. When the argument is the poly side, the value
        // goes in unchanged.
        case SuitabilityPoly: convert = top->ValueDetail.Representation == RepresentationPoly; break;
        default: _cpError(shell, u"%s - Value is unsuitable for argument", e.ArgName); return Failed;
        }
        if (convert && generating(shell)) {
            // The compile-time operand takes on the declared type, and the cast entry with its
            // operation does the same at run time. The old detail is released before it is
            // overwritten, and the load record gets its own copy because the store frees it.
            _cpvdDetailRelease(&top->ValueDetail);
            _cpvdDetailCopy(&top->ValueDetail, e.ValueDetail);
            auto* load = new __cpxsLoadPCode{};
            load->LoadType = LoadCast;
            _cpvdDetailCopy(&load->ValueDetail, e.ValueDetail);
            _cppsAppend(shell->PCode, PCodeOperandLoad, reinterpret_cast<uintptr_t>(load));
            _cppsAppend(shell->PCode, PCodeOperandOperation, OpcodeCast);
        }
    }

    // A STMT element is left out because its result is code, not an operand.
    if (generating(shell) && e.ScanAction != ScanActionSTMT && _cpxsTop(shell)) {
        __cppsArgumentSpec spec{e.ArgName, index};
        _cpxsTopIsArgument(shell, spec, FALSE);
        // The compile-time spec above borrows the element's name; this one is owned by the store
        // and so has a copy. The index tells the passes of a repeat apart, so V in the second pass
        // is V@1.
        auto* owned = new __cppsArgumentSpec{_cpStrDup(e.ArgName), index};
        _cppsAppend(shell->PCode, PCodeOperandTopIsArgument, reinterpret_cast<uintptr_t>(owned));
    }
    return outcome;
}

// Goes through the definition with one index that a repeat sets back. After a failure it carries
// on with the later elements and reports FALSE at the end. A command without a definition matches
// at once.
BOOLEAN Matcher::run() {
    __cpsgDefinition* definition = command_->ScanDefinition;
    if (!definition) return TRUE;
    BOOLEAN result = TRUE;
    int32_t depth = 0, skipDepth = 0, repeatStart = -1, repeatIndex = 0, passCount = 0;
    bool skipping = false, repeatEnded = false;
    // Counts the matched elements of the open option at each depth; the vector grows as options
    // nest deeper.
    std::vector<int32_t> groupCount(1, 0);
    const int32_t n = static_cast<int32_t>(definition->size());
    for (int32_t i = 0; i < n; ++i) {
        __cpsgData& e = (*definition)[static_cast<std::size_t>(i)];
        switch (e.ScanAction) {
        case ScanActionOptionStart:
            ++depth;
            if (static_cast<std::size_t>(depth) >= groupCount.size())
                groupCount.resize(static_cast<std::size_t>(depth) + 1);
            // A new option starts at 0, so its first element may be absent, while the ones after a
            // match must follow.
            groupCount[static_cast<std::size_t>(depth)] = 0;
            continue;
        case ScanActionOptionEnd:
            if (depth > 0) --depth;
            // Skipping ends when the option that began it closes. In [A [B] C] with A absent at
            // depth 1, closing B's option comes back to depth 1, which is not below 1, so C is
            // skipped as well.
            if (skipping && depth < skipDepth) skipping = false;
            continue;
        case ScanActionRepeatStart:
            repeatStart = i;
            repeatIndex = 0;
            passCount = 0;
            repeatEnded = false;
            continue;
        case ScanActionRepeatEnd:
            // A repeat ends after a pass that matched nothing, after a failure or at the limit.
            // With two values for one repeated element, passes 0 and 1 match and pass 2 finds
            // nothing.
            if (repeatEnded || passCount == 0 || repeatIndex + 1 >= repeatLimit) {
                repeatIndex = 0;
                repeatStart = -1;
                repeatEnded = false;
            } else {
                ++repeatIndex;
                passCount = 0;
                // The loop's ++i then moves to the element behind RepeatStart, so the start case
                // does not run again and repeatIndex keeps its value.
                i = repeatStart;
            }
            continue;
        default: break;
        }
        bool inRepeat = repeatStart != -1;
        // Markers are handled above even while skipping, because the depth and the end of the
        // repeat must still be followed.
        if ((inRepeat && repeatEnded) || skipping) continue;
        // An objection makes the whole match fail, but the element is still scanned.
        if (scanAware_ && !ask(ScanBeforeElement, &e)) result = FALSE;

        Requirement requirement;
        // Outside options, an element is required in the first pass of a repeat or without one. A
        // later pass may begin with nothing, but once one of its elements has matched, the others
        // must follow. The same rule holds within an option, by its own count.
        if (depth == 0 && inRepeat && passCount > 0)
            requirement = SubsequentRepeat;
        else if (depth == 0 && (!inRepeat || repeatIndex == 0))
            requirement = Required;
        else if (depth > 0 && groupCount[static_cast<std::size_t>(depth)] > 0)
            requirement = SubsequentOptional;
        else
            requirement = Optional;

        Outcome outcome = element(requirement, e, inRepeat ? repeatIndex : 0);
        if (outcome == Failed) {
            // The rest of the repeat is passed over, and RepeatEnd will not start another pass.
            if (inRepeat) repeatEnded = true;
            result = FALSE;
            if (depth > 0) {
                skipping = true;
                skipDepth = depth;
            }
        } else if (outcome == Absent) {
            if (depth > 0) {
                skipping = true;
                skipDepth = depth;
            }
        } else {
            if (scanAware_ && !ask(ScanAfterElement, &e)) result = FALSE;
            // Counted for elements inside an option as well, so a repeat can go on through an
            // optional match alone.
            if (inRepeat) ++passCount;
            ++groupCount[static_cast<std::size_t>(depth)];
        }
    }
    return result;
}

}  // namespace

// Entry point for matching. A null shell or command gives FALSE, and running out of memory becomes
// an error message and FALSE instead of an exception.
BOOLEAN _cpsgArgumentsMatch(__cpHandle shell, __cpcdData* command) {
    if (!shell || !command) return FALSE;
    try {
        Matcher m(shell, command);
        return m.run();
    } catch (const std::bad_alloc&) {
        _cpError(shell, u"internal ** out of memory matching %s", command->CommandName);
        return FALSE;
    }
}

// Compares the value's type `v` with the declared type `a` and names the relation; element()
// decides what it leads to. Poly is tested first, so it wins over every other rule.
__cpsgSuitability _cpsgSuitability(const __cpValueDetail& v, const __cpValueDetail& a) {
    if (v.Representation == RepresentationPoly || a.Representation == RepresentationPoly) return SuitabilityPoly;
    bool aInt = _cpvdIsIntegralLike(a), aPtr = _cpvdIsPointerLike(a);
    if (_cpvdIsIntegralLike(v)) {
        if (aInt) {
            int bv = bits(v), ba = bits(a);
            // The size of the value is unknown, so no loss can be shown and a cast is asked for.
            if (bv < 1) return SuitabilityConvert;
            if (bv == ba) return SuitabilityMatch;
            // INT32 to UINT32 is 31 against 32 bits and converts; UINT32 to INT32 is 32 against 31
            // and counts as a loss of precision.
            if (bv < ba) return SuitabilityConvert;
            return SuitabilityPrecision;
        }
        if (a.Representation == RepresentationPointer || a.Representation == RepresentationCHARPZ)
            return SuitabilityConvert;
        return SuitabilityNone;
    }
    if (_cpvdIsPointerLike(v)) {
        if (aInt) {
            // An integer argument without a target type counts as 32 bits. With pointers of 8
            // bytes, UINT64 has the 64 bits needed, while INT64 has 63 and gives
            // SuitabilityPrecision.
            int ba = a.TargetEntry ? bits(a) : 32;
            return ba >= static_cast<int>(8 * tsxrPointerSize) ? SuitabilityConvert : SuitabilityPrecision;
        }
        // The void cases come before the comparison of targets, which would otherwise report them
        // as different. A void value needs a cast to the declared pointer type, whereas a void
        // argument takes any pointer as it is.
        if (pointsToVoid(v) && aPtr) return SuitabilityConvert;
        if (aPtr && pointsToVoid(a)) return SuitabilityMatch;
        if (!aPtr) return SuitabilityNone;
        return v.TargetEntry == a.TargetEntry ? SuitabilityMatch : SuitabilityResolution;
    }
    if (v.Representation == RepresentationStruct || v.Representation == RepresentationUnion) {
        if (a.Representation != v.Representation) return SuitabilityNone;
        // Even the same type is not a plain match: StructArgumentAllow decides in element()
        // whether an instance may be passed.
        return v.TargetEntry == a.TargetEntry ? SuitabilityStruct : SuitabilityInstance;
    }
    return SuitabilityNone;
}
