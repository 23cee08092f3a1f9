// The expression compiler: reads an expression from the shell's input,
// checks its types while it compiles (on the compile-time operand stack)
// and appends p-code to the shell's store.
#include <climits>

#include "base/cp/cpcore.h"
#include "base/pi/pie.h"

namespace {

// Tokens keep their text on the heap: shell threads have small stacks and
// the compiler recurses.
struct Token {
    __cpslToken type = TokenEOL;
    std::u16string text;
};

// Parentheses, unary operators and nested command calls each take a
// level; the thread's stack must keep its reserve as well.
constexpr int nestingLimit = 64;
// Counts per thread and not per Compiler, so a compile that starts inside another one on the same
// thread counts towards the same limit.
thread_local int nesting = 0;

struct Nesting {
    bool ok;
    // The count goes up before the test: 64 levels pass and the 65th fails. The destructor takes
    // it down again whether ok is set or not, so a caller that sees a failure just returns.
    explicit Nesting(__cpHandle shell) : ok(++nesting <= nestingLimit) {
        if (!ok) {
            _cpError(shell, u"Expression nested more than %d levels", nestingLimit);
        } else if (_cpStackShort()) {
            _cpError(shell, u"Expression too deeply nested for the shell's stack");
            ok = false;
        }
    }
    ~Nesting() { --nesting; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

// A recursive-descent parser that takes each step twice: on the compile-time operand stack, which
// checks the types, and as p-code for the run. Control goes from list through assignment, binary,
// cast, unary and postfix down to primary, each level binding tighter than the one before.
// Operands come before their operator, so a + b * c becomes load a, load b, load c, multiply,
// plus.
class Compiler {
public:
    explicit Compiler(__cpHandle shell) : shell_(shell), buffer_(cpTextLength, u'\0') {}

    __cpccResult list();

private:
    // Reads the next token; give back returns to before it (one level).
    __cpslToken next(Token& t) {
        t.type = _cpslTokenGet(shell_, nullptr, buffer_.data(), nullptr);
        // The next read overwrites buffer_, so the token takes its own copy of the text.
        t.text.assign(buffer_.data());
        return t.type;
    }
    void giveBack() { _cpslGiveBack(shell_); }
    bool peekIs(__cpslToken wanted) {
        Token t;
        bool is = next(t) == wanted;
        giveBack();
        return is;
    }
    // These tokens close an expression in the text around it. The token is given back, so the
    // input does not move.
    bool endsExpression() {
        Token t;
        __cpslToken type = next(t);
        giveBack();
        return type == TokenEOL || type == TokenEOI || type == TokenSemicolon || type == TokenLeftCB ||
               type == TokenRightCB || type == TokenRightP || type == TokenRightSB || type == TokenComma;
    }

    void emit(__cppsPCode code, uintptr_t detail) { _cppsAppend(shell_->PCode, code, detail); }
    // The record goes into the p-code even when the load fails. Callers hand the pointer over and
    // must not delete it in either case.
    bool load(__cpxsLoadPCode* record) {
        bool ok = _cpxsLoad(shell_, *record, FALSE);
        emit(PCodeOperandLoad, reinterpret_cast<uintptr_t>(record));
        return ok;
    }
    // The types are checked first, so a rejected operator leaves no entry of its own in the
    // p-code.
    bool operation(__cpxsOpcode opcode) {
        if (!_cpxsOperation(shell_, opcode, FALSE)) return false;
        emit(PCodeOperandOperation, static_cast<uintptr_t>(opcode));
        return true;
    }

    // Each level returns false after reporting; `missing` is set when the
    // level found no operand at all (nothing was consumed).
    bool assignment(bool* missing);
    bool binary(int minLevel, bool* missing);
    bool cast(bool* missing);
    bool unary(bool* missing);
    bool postfix(bool* missing);
    bool primary(bool* missing);
    bool identifier(const char16_t* name, bool* missing);
    bool number(const char16_t* text);
    bool call(__cpcdData* command);
    bool member(bool arrow);

    __cpHandle shell_;
    std::u16string buffer_;  // the lexer's token text
    // Stays set for the life of this object. Levels that have just compiled an operand test it and
    // either stop or report that a value is needed.
    bool noValue_ = false;   // a statement-like command took the rest
};

// Binary levels from the lowest precedence (3: logical or) to 12.
struct BinaryOp {
    __cpslToken token;
    __cpxsOpcode opcode;
};
// The row number is the level that levelOf returns, so the order of the rows is the precedence:
// logical or is 0, plus and minus are 8, multiply is 9.
const std::vector<std::vector<BinaryOp>> binaryLevels = {
    {{TokenOperatorLogicalOR, OpcodeLogicalOR}},
    {{TokenOperatorLogicalAND, OpcodeLogicalAND}},
    {{TokenOperatorOR, OpcodeOR}},
    {{TokenOperatorXOR, OpcodeXOR}},
    {{TokenOperatorAND, OpcodeAND}},
    {{TokenOperatorEQ, OpcodeEQ}, {TokenOperatorNE, OpcodeNE}},
    {{TokenOperatorLT, OpcodeLT},
     {TokenOperatorLE, OpcodeLE},
     {TokenOperatorGT, OpcodeGT},
     {TokenOperatorGE, OpcodeGE}},
    {{TokenOperatorShiftLeft, OpcodeShiftLeft}, {TokenOperatorShiftRight, OpcodeShiftRight}},
    {{TokenOperatorPlus, OpcodePlus}, {TokenOperatorMinus, OpcodeMinus}},
    {{TokenOperatorMultiply, OpcodeMultiply}, {TokenOperatorDivide, OpcodeDivide}, {TokenOperatorModulo, OpcodeModulo}},
};

const BinaryOp assignments[] = {
    {TokenOperatorAssign, OpcodeAssign},
    {TokenOperatorAssignPlus, OpcodeAssignPlus},
    {TokenOperatorAssignMinus, OpcodeAssignMinus},
    {TokenOperatorAssignMultiply, OpcodeAssignMultiply},
    {TokenOperatorAssignDivide, OpcodeAssignDivide},
    {TokenOperatorAssignModulo, OpcodeAssignModulo},
    {TokenOperatorAssignShiftLeft, OpcodeAssignShiftLeft},
    {TokenOperatorAssignShiftRight, OpcodeAssignShiftRight},
    {TokenOperatorAssignAND, OpcodeAssignAND},
    {TokenOperatorAssignOR, OpcodeAssignOR},
    {TokenOperatorAssignXOR, OpcodeAssignXOR},
};

__cpccResult Compiler::list() {
    // An empty expression adds no p-code and leaves the closing token in the input.
    if (endsExpression()) return cpccNothing;
    for (;;) {
        bool missing = false;
        if (!assignment(&missing)) return cpccError;
        if (missing) {
            Token t;
            next(t);
            _cpError(shell_, u"\"%s\" is unexpected in expression", t.text);
            return cpccError;
        }
        if (noValue_) return cpccCompiled;
        Token t;
        if (next(t) != TokenComma) {
            // The token that ended the expression stays in the input. Nothing here checks that it
            // is a proper end, so that is left to the caller.
            giveBack();
            return cpccCompiled;
        }
        // A comma drops the operands of the expression before it, in the p-code and on the
        // compile-time stack alike, so that the two stay in step. Of "1, 2" only the 2 remains.
        emit(PCodeOperandSectionClear, 0);
        _cpxsSectionClear(shell_);
    }
}

bool Compiler::assignment(bool* missing) {
    Nesting level(shell_);
    if (!level.ok) return false;
    if (!binary(0, missing)) return false;
    if (*missing || noValue_) return true;
    Token t;
    next(t);
    for (const BinaryOp& op : assignments) {
        if (op.token != t.type) continue;
        bool rightMissing = false;
        // The right side is a whole assignment again, which makes these operators
        // right-associative: a = b = 3 emits load a, load b, load 3, assign, assign, and b is set
        // first.
        if (!assignment(&rightMissing)) return false;
        if (rightMissing || noValue_) {
            _cpError(shell_, u"Expected operand does not follow %s operator", t.text);
            return false;
        }
        return operation(op.opcode);
    }
    giveBack();
    return true;
}

// Precedence climbing over the binary levels (all left-associative).
int levelOf(__cpslToken token, __cpxsOpcode* opcode) {
    for (std::size_t level = 0; level < binaryLevels.size(); ++level)
        for (const BinaryOp& op : binaryLevels[level])
            if (op.token == token) {
                *opcode = op.opcode;
                return static_cast<int>(level);
            }
    // Lies below any minLevel in use, so a token that is no binary operator ends the loop in
    // binary.
    return -1;
}

bool Compiler::binary(int minLevel, bool* missing) {
    if (!cast(missing)) return false;
    if (*missing || noValue_) return true;
    for (;;) {
        Token t;
        next(t);
        __cpxsOpcode opcode = OpcodeNone;
        int level = levelOf(t.type, &opcode);
        if (level < minLevel) {
            giveBack();
            return true;
        }
        bool rightMissing = false;
        // Asking for one level more on the right keeps equal operators left-associative. In 1 - 2
        // * 3 - 4 the right side of the first minus takes 2 * 3 and gives the second minus back,
        // and this loop then applies it to the result. Behind a multiply the right side asks for
        // level 10, which no operator has, and so takes a single cast expression.
        if (!binary(level + 1, &rightMissing)) return false;
        if (rightMissing || noValue_) {
            _cpError(shell_, u"Expected operand does not follow %s operator", t.text);
            return false;
        }
        if (!operation(opcode)) return false;
    }
}

bool Compiler::cast(bool* missing) {
    Token t;
    // A type can span several tokens and giveBack returns over one only, so the position is kept
    // to rewind to the parenthesis when it turns out to open an expression.
    int32_t before = shell_->InputNext;
    if (next(t) != TokenLeftP) {
        shell_->InputNext = before;
        return unary(missing);
    }
    __cpValueDetail detail{};
    std::u16string display;
    if (!_cpcdTypeParse(shell_, FALSE, nullptr, &detail, &display, nullptr)) {
        // Not a type: a parenthesised expression.
        shell_->InputNext = before;
        return unary(missing);
    }
    if (next(t) != TokenRightP) {
        // Until detail is stored in a record, this function owns it and has to release it on each
        // way out.
        _cpvdDetailRelease(&detail);
        _cpError(shell_, u"Required closing ) not present on cast");
        return false;
    }
    Nesting level(shell_);
    if (!level.ok) {
        _cpvdDetailRelease(&detail);
        return false;
    }
    bool operandMissing = false;
    // The recursion handles chained casts: (int)(char)x emits load x, load char, cast, load int,
    // cast. A plain false was reported further down, so only a missing operand or a command
    // without a value gets a message here.
    if (!cast(&operandMissing) || operandMissing || noValue_) {
        _cpvdDetailRelease(&detail);
        if (operandMissing || noValue_) _cpError(shell_, u"Operand does not follow type cast");
        return false;
    }
    auto* record = new __cpxsLoadPCode{};
    record->LoadType = LoadCast;
    // From here on the record owns detail, so the failure below must not release it.
    record->ValueDetail = detail;
    if (!load(record)) return false;
    return operation(OpcodeCast);
}

bool Compiler::unary(bool* missing) {
    Token t;
    __cpxsOpcode opcode = OpcodeNone;
    switch (next(t)) {
    case TokenOperatorPlus: opcode = OpcodeUnaryPlus; break;
    case TokenOperatorMinus: opcode = OpcodeUnaryMinus; break;
    case TokenOperatorCompliment: opcode = OpcodeCompliment; break;
    case TokenOperatorLogicalNOT: opcode = OpcodeLogicalNOT; break;
    // Between operands this token multiplies and the next one is a bitwise AND. Here an operand is
    // due, so they mean indirection and address-of.
    case TokenOperatorMultiply: opcode = OpcodeLoadIndirect; break;
    case TokenOperatorAND: opcode = OpcodeAddressOf; break;
    case TokenOperatorIncrement: opcode = OpcodePreIncrement; break;
    case TokenOperatorDecrement: opcode = OpcodePreDecrement; break;
    case TokenOperatorSizeof: {
        int32_t before = shell_->InputNext;
        // A token of its own for looking ahead, so that t keeps the operator's text for the
        // message further down.
        Token p;
        if (next(p) == TokenLeftP) {
            __cpValueDetail detail{};
            std::u16string display;
            if (_cpcdTypeParse(shell_, FALSE, nullptr, &detail, &display, nullptr)) {
                if (next(p) != TokenRightP) {
                    _cpvdDetailRelease(&detail);
                    _cpError(shell_, u"Required closing ) not present on sizeof");
                    return false;
                }
                auto* record = new __cpxsLoadPCode{};
                record->LoadType = LoadCast;
                record->ValueDetail = detail;
                if (!load(record)) return false;
                return operation(OpcodeSizeof);
            }
        }
        // No type follows, so the input goes back to just behind sizeof and the parenthesis is
        // compiled as part of the operand, as in sizeof (a).b.
        shell_->InputNext = before;
        opcode = OpcodeSizeof;
        break;
    }
    default: giveBack(); return postfix(missing);
    }
    // sizeof takes a unary expression, the other operators a cast
    // expression.
    Nesting level(shell_);
    if (!level.ok) return false;
    bool operandMissing = false;
    if (!(opcode == OpcodeSizeof ? unary(&operandMissing) : cast(&operandMissing))) return false;
    if (operandMissing || noValue_) {
        _cpError(shell_, u"Operand expected after unary operator %s", t.text);
        return false;
    }
    return operation(opcode);
}

bool Compiler::member(bool arrow) {
    Token t;
    if (next(t) != TokenIdentifier) {
        _cpError(shell_, arrow ? u"\"%s\" after -> instead of identifier" : u"\"%s\" after . instead of identifier",
                 t.text);
        return false;
    }
    // The operand left of the operator was compiled just before, so its type is on top of the
    // compile-time stack. The checks on d have to come before load(record), which loads a further
    // operand.
    const __cpOperand* left = _cpxsTop(shell_);
    if (!left) return false;
    const __cpValueDetail& d = left->ValueDetail;
    const __tsxrEntry* target = d.TargetEntry;
    if (d.Representation == RepresentationPoly) {
        _cpError(shell_,
                 arrow ? u"Left of ->%s is uncast polymorphic argument" : u"Left of .%s is uncast polymorphic argument",
                 t.text);
        return false;
    }
    // The arrow needs a pointer that leads straight to a struct or union, the dot an instance of
    // one. The tests go from the general to the particular, so the first that fails gives the
    // message that fits best.
    if (arrow) {
        if (d.Representation != RepresentationPointer) {
            _cpError(shell_, u"Left of ->%s is not pointer", t.text);
            return false;
        }
        if (d.DereferenceType != tsxrDerefPointer) {
            _cpError(shell_, u"Left of ->%s resolves to a pointer", t.text);
            return false;
        }
        if (target && target->Type == tsxrTypeVoid) {
            _cpError(shell_, u"Left of ->%s resolves to void", t.text);
            return false;
        }
        if (!target || (target->Type != tsxrTypeStruct && target->Type != tsxrTypeUnion)) {
            _cpError(shell_, u"Left of ->%s does not resolve to struct/union", t.text);
            return false;
        }
    } else if ((d.Representation != RepresentationStruct && d.Representation != RepresentationUnion) || !target) {
        _cpError(shell_, u"Left of .%s is not instance of struct/union", t.text);
        return false;
    }
    const __tsxrEntry* definition = tsxrDefinitionOf(target);
    if (!definition) {
        _cpError(shell_, u"internal ** no definition for left of ->%s", t.text);
        return false;
    }
    const __tsxrEntry* found = tsxrMemberFind(definition, t.text.c_str());
    if (!found) {
        _cpError(
            shell_,
            arrow ? u"\"%s\" is not an element of the struct/union" : u"\"%s\" is not a member of the struct/union",
            t.text);
        return false;
    }
    auto* record = new __cpxsLoadPCode{};
    record->LoadType = LoadElement;
    record->Element = found;
    record->Text = _cpStrDup(t.text);
    if (!load(record)) return false;
    return operation(arrow ? OpcodeElementOf : OpcodeMemberOf);
}

bool Compiler::postfix(bool* missing) {
    if (!primary(missing)) return false;
    if (*missing || noValue_) return true;
    // Each round applies one suffix to the result of those before it: a.b[1]++ compiles the
    // member, then the index, then the increment.
    for (;;) {
        Token t;
        switch (next(t)) {
        case TokenOperatorElementOf:
            if (!member(true)) return false;
            break;
        case TokenOperatorMemberOf:
            if (!member(false)) return false;
            break;
        case TokenLeftSB: {
            if (peekIs(TokenRightSB)) {
                _cpError(shell_, u"void array index");
                return false;
            }
            bool indexMissing = false;
            // Starts at assignment and not at list, so a comma ends the index and leads to the
            // message about the missing bracket.
            if (!assignment(&indexMissing)) return false;
            if (indexMissing || noValue_) {
                _cpError(shell_, u"void array index");
                return false;
            }
            if (next(t) != TokenRightSB) {
                _cpError(shell_, u"Expected ] missing after array index");
                return false;
            }
            if (!operation(OpcodeArrayElement)) return false;
            break;
        }
        case TokenOperatorIncrement:
            if (!operation(OpcodePostIncrement)) return false;
            break;
        case TokenOperatorDecrement:
            if (!operation(OpcodePostDecrement)) return false;
            break;
        default: giveBack(); return true;
        }
    }
}

bool Compiler::number(const char16_t* text) {
    uint64_t value = 0;
    BOOLEAN isUnsigned = FALSE;
    char16_t bad = 0;
    if (!_cpccNumber(text, &value, &isUnsigned, &bad)) {
        _cpError(shell_, u"Illegal character '%c' in numeric constant", bad);
        return false;
    }
    auto* record = new __cpxsLoadPCode{};
    // The load type is what carries the signedness on: _cpccNumber reports hex constants, those
    // with a u suffix and those wider than 32 bits as unsigned.
    record->LoadType = isUnsigned ? LoadUnsigned : LoadSigned;
    record->Numeric = value;
    return load(record);
}

bool Compiler::primary(bool* missing) {
    Token t;
    switch (next(t)) {
    case TokenString: {
        std::u16string_view quoted(t.text);
        // The token still has its opening quote; the closing one is dropped if it is there. "abc"
        // leaves three characters, which take 8 bytes with the terminator.
        std::u16string_view body = quoted.substr(1);
        if (!body.empty() && body.back() == u'"') body.remove_suffix(1);
        char16_t* copy = nullptr;
        bool ok = true;
        TRY {
            copy = static_cast<char16_t*>(_cpvdMalloc(static_cast<uint32_t>((body.size() + 1) * sizeof(char16_t))));
            for (std::size_t i = 0; i < body.size(); ++i) copy[i] = body[i];
            copy[body.size()] = 0;
        }
        CATCH {
            _cpError(shell_, u"internal ** no memory for string constant");
            ok = false;
        }
        END if (!ok) return false;
        auto* record = new __cpxsLoadPCode{};
        record->LoadType = LoadCHARPZ;
        record->Charpz = copy;
        return load(record);
    }
    case TokenCharacter: {
        auto* record = new __cpxsLoadPCode{};
        record->LoadType = LoadSigned;
        // The character follows the opening quote: 'A' loads 65, and an empty '' loads 0.
        record->Numeric = t.text.size() > 1 && t.text[1] != u'\'' ? t.text[1] : 0;
        return load(record);
    }
    case TokenIdentifier:
        // Numbers arrive as identifier tokens too, and only the leading digit tells them apart.
        if (t.text[0] >= u'0' && t.text[0] <= u'9') return number(t.text.c_str());
        return identifier(t.text.c_str(), missing);
    case TokenLeftP: {
        // A parenthesised expression (commas are not allowed inside: the
        // list's section clear would drop the operands around it).
        bool inner = false;
        if (!assignment(&inner)) return false;
        if (inner || noValue_) {
            Token r;
            next(r);
            _cpError(shell_, u"\"%s\" found instead of expected ')'", r.text);
            return false;
        }
        Token r;
        if (next(r) != TokenRightP) {
            _cpError(shell_, u"\"%s\" found instead of expected ')'", r.text);
            return false;
        }
        return true;
    }
    default:
        // Not an error yet: the token goes back, and the level that needed the operand words the
        // message.
        giveBack();
        *missing = true;
        return true;
    }
}

bool Compiler::identifier(const char16_t* name, bool* missing) {
    (void)missing;
    // Variables come before commands, so a variable hides a command of the same name. An unknown
    // name is reported here and not passed up as missing, because its token has been consumed.
    if (__cpvdData* v = _cpvdFind(shell_, name)) {
        if (v->IfArgument) {
            // An argument of a script-defined command, optionally "@index".
            Token t;
            // The index is loaded before the argument itself, so it is already there when
            // LoadArgument runs. name@2 emits load 2, load argument; the plain name does the same
            // with index 0.
            if (next(t) == TokenAt) {
                Token i;
                if (next(i) != TokenIdentifier) {
                    _cpError(shell_, u"Identifier argument index expected after @");
                    return false;
                }
                if (i.text[0] >= u'0' && i.text[0] <= u'9') {
                    if (!number(i.text.c_str())) return false;
                } else {
                    // Apart from a number, only an ordinary variable of integral type can be the
                    // index; another argument or a longer expression is refused.
                    __cpvdData* index = _cpvdFind(shell_, i.text.c_str());
                    if (!index) {
                        _cpError(shell_, u"Argument index, variable \"%s\" is unknown", i.text);
                        return false;
                    }
                    if (index->IfArgument) {
                        _cpError(shell_, u"Argument \"%s\" may not be used as argument index ", i.text);
                        return false;
                    }
                    if (!_cpvdIsIntegralLike(index->ValueDetail)) {
                        _cpError(shell_, u"Argument index, variable \"%s\" is not integral", i.text);
                        return false;
                    }
                    auto* record = new __cpxsLoadPCode{};
                    record->LoadType = index->DefinitionScope > 0 ? LoadVariableLocal
                                       : index->IfShared          ? LoadVariableShared
                                                                  : LoadVariableShell;
                    record->Text = _cpStrDup(index->Name);
                    record->Offset = index->Offset;
                    if (!load(record)) return false;
                }
            } else {
                giveBack();
                // The braces zero the record, so Numeric is 0 and this loads index 0.
                auto* record = new __cpxsLoadPCode{};
                record->LoadType = LoadSigned;
                if (!load(record)) return false;
            }
            auto* record = new __cpxsLoadPCode{};
            record->LoadType = LoadArgument;
            record->Text = _cpStrDup(v->Name);
            if (!load(record)) return false;
            if (__cpOperand* top = _cpxsTop(shell_)) {
                // The record carries only the argument's name, while its declared type is in v.
                // Putting that type on the compile-time stack lets the operators that follow be
                // checked against it. The old detail is released first, since the copy overwrites
                // it.
                _cpvdDetailRelease(&top->ValueDetail);
                _cpvdDetailCopy(&top->ValueDetail, v->ValueDetail);
            }
            return true;
        }
        auto* record = new __cpxsLoadPCode{};
        record->LoadType = v->DefinitionScope > 0 ? LoadVariableLocal
                           : v->IfShared          ? LoadVariableShared
                                                  : LoadVariableShell;
        record->Text = _cpStrDup(v->Name);
        record->Offset = v->Offset;
        return load(record);
    }
    if (__cpcdData* command = _cpcdFindTyped(shell_, name)) return call(command);
    _cpError(shell_, u"Unknown identifier \"%s\"", name);
    return false;
}

bool Compiler::call(__cpcdData* command) {
    __cpHandle shell = shell_;
    if (command->CommandType == CommandScanAware) {
        // A statement-like command scans its own arguments; its answer
        // decides, and it leaves no value.
        shell->CallbackArg = command->PCode;
        // The command is asked before its arguments are read and can stop the compile by answering
        // 0.
        if (!command->Callback(shell->Screen, ScanDetect, shell)) return false;
        // The old value is saved and put back, not just switched, because matching the arguments
        // can compile another call, which changes the flag as well.
        BOOLEAN wasGenerating = shell->IfArgumentPCode;
        shell->IfArgumentPCode = FALSE;
        BOOLEAN matched = _cpsgArgumentsMatch(shell, command);
        shell->IfArgumentPCode = wasGenerating;
        shell->CallbackArg = command;
        // The command is called after a failed match too, with ScanError, and can still let the
        // compile go on.
        uintptr_t answer = command->Callback(shell->Screen, matched ? ScanComplete : ScanError, shell);
        noValue_ = true;
        return answer != 0;
    }
    if (command->CommandType == CommandAwareCallback) {
        shell->CallbackArg = command->PCode;
        if (!command->Callback(shell->Screen, ScanDetect, shell)) return false;
    }
    // Remembers where the p-code of this call begins, so that a failed match can remove the
    // section entries and any arguments emitted by then.
    __cppsPCodeEntry* start = _cppsEnd(shell->PCode);
    // The entries follow the order the argument stack needs: mark, arguments, section push,
    // callback, section pop. With only a mark set, the caller's own arguments stay current while
    // the new ones are evaluated.
    emit(PCodeOperandSectionPush, 0);
    emit(PCodeArgumentSectionMark, 0);
    // The arguments are checked in an operand section of their own, apart from the operands that
    // wait outside: in x + f(1) the x is not touched. The section is popped whether the match
    // succeeded or not.
    _cpxsSectionPush(shell);
    BOOLEAN wasGenerating = shell->IfArgumentPCode;
    shell->IfArgumentPCode = TRUE;
    BOOLEAN matched = _cpsgArgumentsMatch(shell, command);
    shell->IfArgumentPCode = wasGenerating;
    _cpxsSectionPop(shell);
    if (!matched) {
        _cppsFreeFrom(shell->PCode, start);
        return false;
    }
    if (__cpGlobal.IfArgumentTrace) _cpasDump(shell);
    emit(PCodeArgumentSectionPush, 0);
    emit(PCodeCallbackCommand, reinterpret_cast<uintptr_t>(command));
    emit(PCodeArgumentSectionPop, 0);
    emit(PCodeOperandSectionPop, 0);
    // The result goes on the compile-time stack only now that the argument section is gone, so the
    // expression around the call finds it as its operand.
    _cpxsReturnPush(shell, command, 0, FALSE);
    emit(shell->IfSTMTScan ? PCodeCallbackSTMTReturn : PCodeCallbackReturn, 0);
    return true;
}

}  // namespace

BOOLEAN _cpccNumber(std::u16string_view text, uint64_t* value, BOOLEAN* isUnsigned, char16_t* bad) {
    *value = 0;
    *isUnsigned = FALSE;
    *bad = 0;
    std::size_t i = 0;
    int base = 10;
    bool hex = text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
    if (hex) {
        base = 16;
        *isUnsigned = TRUE;
        i = 2;
    } else if (!text.empty() && text[0] == u'0') {
        // A lone 0 comes this way as well and gives 0. 010 gives 8, and 08 fails with the 8 as the
        // bad character.
        base = 8;
    }
    auto digit = [&](char16_t c) -> int {
        int d = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                         : 99;
        return d < base ? d : -1;
    };
    std::size_t first = i;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && digit(text[i]) >= 0; ++i) {
        const auto d = static_cast<uint64_t>(digit(text[i]));
        // Tests whether magnitude * base + d would pass UINT64_MAX without computing it. After an
        // overflow the loop still runs over the digits, so that the suffix check starts behind the
        // number.
        if (magnitude > (UINT64_MAX - d) / static_cast<uint64_t>(base)) overflow = true;
        if (!overflow) magnitude = magnitude * static_cast<uint64_t>(base) + d;
    }
    if (overflow) magnitude = UINT64_MAX;  // saturated
    if (hex && i == first) i = 1;  // "0x" alone: the 0, then an illegal "x"
    bool unsignedSuffix = false;
    // Only suffix letters may be left, in any number and order: 10ul passes, and 12a fails and
    // hands back the a.
    for (std::size_t j = i; j < text.size(); ++j) {
        char16_t c = text[j];
        if (c == u'u' || c == u'U')
            unsignedSuffix = true;
        else if (c != u'l' && c != u'L') {
            *bad = c;
            return FALSE;
        }
    }
    // The width is tested first, so 4294967296 is unsigned even without a suffix. 3000000000u
    // keeps its value, while 3000000000 is signed and is capped at 2147483647.
    if (magnitude > 0xFFFFFFFFull) {
        // Wider than any 32-bit type: an address, kept whole.
        *isUnsigned = TRUE;
        *value = magnitude;
    } else if (*isUnsigned || unsignedSuffix) {
        *isUnsigned = TRUE;
        *value = magnitude;
    } else {
        *value = magnitude > static_cast<uint64_t>(INT32_MAX) ? static_cast<uint64_t>(INT32_MAX) : magnitude;
    }
    return TRUE;
}

__cpccResult _cpccExpressionListCompile(__cpHandle shell, const char16_t* text) {
    if (!shell || !shell->PCode || !shell->OperandStack) return cpccError;
    __cpslInputSwap swap(shell, text);
    try {
        // Built inside the try because its buffer is allocated as well. P-code appended before an
        // error is not taken back here, so a caller that wants to drop it has to note the end
        // beforehand, as Compiler::call does.
        Compiler c(shell);
        return c.list();
    } catch (const std::bad_alloc&) {
        _cpError(shell, u"internal ** out of memory while compiling");
        return cpccError;
    }
}
