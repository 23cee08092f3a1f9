// The operator routine: one routine checks the operands' types (while
// compiling, on type-describing operands) and, while running, computes the
// value. Arithmetic is 32-bit; pointers are pointer-wide.
#include <climits>
#include <cstring>

#include "base/cp/cpcore.h"
#include "base/cp/cpxs_internal.h"

namespace {

// Groups the operators that share operand rules and an evaluation path. run() picks the method
// from the class. binary() serves seven classes and branches on it again, while compound() uses it
// to tell += and -=, which accept a pointer destination, from the other compound assignments,
// which do not. A new operator needs a row in opTable and a class that run() dispatches; a class
// without a case there ends in the "unsupported" error.
enum OpClass {
    ClassAssign,
    ClassAddCompound,
    ClassOtherCompound,
    ClassLogical,
    ClassUnaryIntegral,
    ClassBitwise,
    ClassPlus,
    ClassMinus,
    ClassMultiplicative,
    ClassShift,
    ClassComparison,
    ClassIncrement,
    ClassElement,
    ClassMember,
    ClassAddress,
    ClassIndirection,
    ClassIndex,
    ClassCast,
    ClassSize,
    ClassNone,
};

// The arity is also the number of operands finish() pops, so a wrong value here would unbalance
// the operand stack as well as misread the operands.
struct OpInfo {
    const char16_t* text;
    int arity;
    OpClass cls;
};

// Indexed directly by the opcode value, so the rows must stand in the order of the opcode
// enumeration. Rows with the same text are distinct opcodes: + and - occur with arity 2 and 1, and
// ++ and -- each have a prefix and a postfix row. The last row has arity 0, which run() rejects.
const OpInfo opTable[] = {
    {u"=", 2, ClassAssign},
    {u"+=", 2, ClassAddCompound},
    {u"-=", 2, ClassAddCompound},
    {u"*=", 2, ClassOtherCompound},
    {u"/=", 2, ClassOtherCompound},
    {u"%=", 2, ClassOtherCompound},
    {u"<<=", 2, ClassOtherCompound},
    {u">>=", 2, ClassOtherCompound},
    {u"&=", 2, ClassOtherCompound},
    {u"|=", 2, ClassOtherCompound},
    {u"^=", 2, ClassOtherCompound},
    {u"||", 2, ClassLogical},
    {u"&&", 2, ClassLogical},
    {u"!", 1, ClassUnaryIntegral},
    {u"|", 2, ClassBitwise},
    {u"&", 2, ClassBitwise},
    {u"^", 2, ClassBitwise},
    {u"~", 1, ClassUnaryIntegral},
    {u"+", 2, ClassPlus},
    {u"+", 1, ClassUnaryIntegral},
    {u"-", 2, ClassMinus},
    {u"-", 1, ClassUnaryIntegral},
    {u"*", 2, ClassMultiplicative},
    {u"/", 2, ClassMultiplicative},
    {u"%", 2, ClassMultiplicative},
    {u"<<", 2, ClassShift},
    {u">>", 2, ClassShift},
    {u"==", 2, ClassComparison},
    {u"!=", 2, ClassComparison},
    {u">", 2, ClassComparison},
    {u">=", 2, ClassComparison},
    {u"<", 2, ClassComparison},
    {u"<=", 2, ClassComparison},
    {u"++", 1, ClassIncrement},
    {u"++", 1, ClassIncrement},
    {u"--", 1, ClassIncrement},
    {u"--", 1, ClassIncrement},
    {u"->", 2, ClassElement},
    {u".", 2, ClassMember},
    {u"&", 1, ClassAddress},
    {u"*", 1, ClassIndirection},
    {u"[]", 2, ClassIndex},
    {u"()", 2, ClassCast},
    {u"sizeof", 1, ClassSize},
    {u"", 0, ClassNone},
};

const __cpDataRepresentation R_Poly = RepresentationPoly;

bool isPoly(const __cpOperand& o) { return o.ValueDetail.Representation == R_Poly; }
bool isInt(const __cpOperand& o) { return _cpvdIsIntegralLike(o.ValueDetail); }
bool isPtr(const __cpOperand& o) { return _cpvdIsPointerLike(o.ValueDetail); }
// A polymorphic operand passes this test and intOrPtrOk(), so it may stand for an integer or a
// pointer in arithmetic. Operations that must know the pointed-to type, such as ->, [] and *, test
// isPoly() themselves and refuse it.
bool intOk(const __cpOperand& o) { return isInt(o) || isPoly(o); }
bool intOrPtrOk(const __cpOperand& o) { return isInt(o) || isPtr(o) || isPoly(o); }
// Only these two origins have storage behind them that store() can write. Results marked
// OriginComputed fail here, which is why an expression such as (a + b) = 1 is rejected.
bool assignable(const __cpOperand& o) { return o.Origin == OriginVariable || o.Origin == OriginElement; }
bool isUnsigned(const __cpOperand& o) { return isInt(o) && !o.ValueDetail.IsSigned; }
bool isStructLike(const __cpOperand& o) {
    return o.ValueDetail.Representation == RepresentationStruct || o.ValueDetail.Representation == RepresentationUnion;
}

// The detail's own entry takes precedence over the target entry, and 0 means that neither is
// present. elementOf() relies on the fallback when the detail has only a target.
uint32_t typeCodeOf(const __cpValueDetail& d) {
    return d.TSEntry ? d.TSEntry->Type : (d.TargetEntry ? d.TargetEntry->Type : 0);
}
// These two type codes are already pointers in themselves. An array of them therefore has
// pointer-sized elements of that same type, with no further dereference level recorded.
bool selfPointer(const __cpValueDetail& d) {
    uint32_t code = typeCodeOf(d);
    return code == tsxrTypeCHARPZ || code == tsxrTypeVOIDP;
}

// Targets are compared by entry address, not by structure, so two separate entries that describe
// identical types count as different. A polymorphic operand on either side matches anything.
bool sameTarget(const __cpOperand& a, const __cpOperand& b) {
    return isPoly(a) || isPoly(b) || a.ValueDetail.TargetEntry == b.ValueDetail.TargetEntry;
}

// The step of pointer arithmetic (a pointer to void steps by bytes).
uint32_t stepOf(const __cpValueDetail& d) {
    // An element size of 0 would make pointer arithmetic stand still, so it is replaced by 1: p +
    // 3 then moves by 3 bytes, against 12 for 4-byte elements.
    uint32_t step = _cpvdElementSize(d);
    return step ? step : 1;
}

// Turns an operand into a 32-bit integral result with the given signedness. It serves both result_
// and short-lived scratch operands; the caller fills in Value afterwards and remains responsible
// for releasing the operand.
void computed(__cpOperand* op, bool isSigned) {
    _cpOperandInit(op, u"-Computed-", OriginComputed, RepresentationIntegral);
    op->ValueDetail.IsSigned = isSigned ? TRUE : FALSE;
}

// The type a pointer keeps through arithmetic: an array decays to a
// pointer to its element.
void pointerResult(__cpOperand* op, const __cpValueDetail& from) {
    _cpOperandInit(op, u"-Computed-", OriginComputed, RepresentationVoid);
    // The detail set up by the initialisation is released before the copy overwrites it. The
    // source detail must belong to another operand, since it is still read after this point.
    _cpvdDetailRelease(&op->ValueDetail);
    _cpvdDetailCopy(&op->ValueDetail, from);
    __cpValueDetail& d = op->ValueDetail;
    // A one-dimensional array becomes a pointer to its element, and an array of pointers becomes a
    // pointer to pointer. The dimension text is dropped with the array type, so the result is no
    // longer bounds-checked by index(). A two-dimensional array keeps its type.
    if (d.Representation == RepresentationArray && d.DereferenceType != tsxrDerefArray2) {
        d.Representation = RepresentationPointer;
        d.DereferenceType = d.DereferenceType == tsxrDerefArray ? tsxrDerefPointer : tsxrDerefPointerPointer;
        _cpStrFree(d.DereferenceDetail);
        d.DereferenceDetail = nullptr;
    }
}

// The detail, type code, declarator and size of what a pointer or array
// designates (the element of an index, the target of an indirection).
struct Element {
    // Filled by elementOf(), possibly in part even when that fails. The caller must either release
    // it or hand it over to an operand.
    __cpValueDetail detail{};
    uint32_t type = 0;
    uint32_t deref = 0;
    uint32_t size = 0;
};

// Removes one level of dereference from a pointer or array type and reports what lies beneath, for
// both index() and indirection(). It works on types alone and touches no program memory, so it
// serves compiling and running alike. A false result means the type has no describable element.
bool elementOf(__cpHandle shell, const __cpValueDetail& d, Element* e) {
    const __tsxrEntry* target = d.TargetEntry;
    uint32_t code = typeCodeOf(d);
    switch (d.DereferenceType) {
    case tsxrDerefPointer:
    case tsxrDerefArray:
        // The elements of such an array are pointers themselves, so the built-in entry for the
        // type code supplies the detail and the size is that of a pointer. This must precede the
        // target check, because no target entry is needed here.
        if (d.DereferenceType == tsxrDerefArray && selfPointer(d)) {
            e->type = code;
            e->deref = tsxrDerefNone;
            e->size = tsxrPointerSize;
            return _cpvdDetailFromEntry(shell, tsxrBuiltin(code), FALSE, &e->detail);
        }
        if (!target) return false;
        e->type = target->Type;
        e->deref = tsxrDerefNone;
        e->size = target->Size;
        return _cpvdDetailFromEntry(shell, target, FALSE, &e->detail);
    case tsxrDerefPointerPointer:
    case tsxrDerefArrayOfPointers:
        e->size = tsxrPointerSize;
        // One level removed from a pointer to, or an array of, a self-pointing type leaves that
        // type itself, so the dereference is none. For other targets, one pointer level remains
        // below.
        if (selfPointer(d)) {
            e->type = code;
            e->deref = tsxrDerefNone;
            return _cpvdDetailFromEntry(shell, tsxrBuiltin(code), FALSE, &e->detail);
        }
        if (!target) return false;
        e->type = target->Type;
        e->deref = tsxrDerefPointer;
        return _cpvdDetailFromEntry(shell, target, TRUE, &e->detail);
    case tsxrDerefArray2: {
        // The element of a two-dimensional array is a whole row. For a [3][4] array of 2-byte
        // items, the result is an array of 4 with size 8, and indexing that row again yields the
        // item.
        if (!target || !_cpvdDetailFromEntry(shell, target, FALSE, &e->detail)) return false;
        uint32_t first = 0, second = 0;
        _cpvdDimensions(d.DereferenceDetail, &first, &second);
        e->detail.Representation = RepresentationArray;
        e->detail.DereferenceType = tsxrDerefArray;
        // The entry describes a single item, not the row, so it is cleared; typeCodeOf() then
        // falls back to the target entry.
        e->detail.TSEntry = nullptr;
        _cpStrFree(e->detail.DereferenceDetail);
        // The second dimension becomes the row's only one, so the next index() on the row checks
        // against it, and size() multiplies by it.
        e->detail.DereferenceDetail = _cpStrDup(kr::format(u"%u", second));
        e->type = target->Type;
        e->deref = tsxrDerefArray;
        e->size = second * target->Size;
        return true;
    }
    default: return false;
    }
}

// Carries out one operator on the shell's operand stack. The constructor looks up the operator,
// run() fetches the operands and dispatches, and the chosen method checks types, builds result_
// and leaves through finish() or fail(). An object is good for a single run(), because left_,
// right_ and result_ are not reset.
class Operation {
public:
    Operation(__cpHandle shell, __cpxsOpcode opcode, BOOLEAN running)
        : shell_(shell), opcode_(opcode), info_(opTable[opcode]), running_(running) {
        // The destructor releases result_ on each path, including those that fail before anything
        // is built, so it must begin as an empty operand with null pointers.
        std::memset(static_cast<void*>(&result_), 0, sizeof(result_));
    }
    ~Operation() { _cpOperandRelease(&result_); }

    BOOLEAN run();

private:
    const char16_t* text() const { return info_.text; }
    // A check failed: compiling fails; running goes on with 0.
    BOOLEAN fail() {
        // A half-built result is released before it is replaced by a signed 0. finish() then pops
        // the operands and pushes that 0, which keeps the stack balanced for the code that
        // follows. FALSE is still returned, so the caller learns of the failure. While compiling,
        // the operands stay on the stack and nothing is pushed.
        if (running_) {
            _cpOperandRelease(&result_);
            computed(&result_, true);
            finish();
        }
        return FALSE;
    }
    BOOLEAN finish() {
        // The operands go before the result comes, so result_ must be complete by now. left_ and
        // right_, and references made from them, must not be used after this loop.
        for (int i = 0; i < info_.arity; ++i) _cpxsPop(shell_);
        _cpxsPush(shell_, &result_);
        return TRUE;
    }
    BOOLEAN store(const __cpOperand& dest, uintptr_t value, const __cpValueDetail& valueDetail);
    BOOLEAN integral(uint32_t l, uint32_t r, bool leftUnsigned, __cpxsOpcode op, uint32_t* out);

    BOOLEAN assign();
    BOOLEAN compound();
    BOOLEAN binary();
    BOOLEAN unary();
    BOOLEAN increment();
    BOOLEAN element();
    BOOLEAN index();
    BOOLEAN indirection();
    BOOLEAN address();
    BOOLEAN cast();
    BOOLEAN size();
    BOOLEAN access(const __cpOperand& left, uintptr_t base, const __tsxrEntry* member, const char16_t* joiner);

    __cpHandle shell_;
    __cpxsOpcode opcode_;
    OpInfo info_;
    BOOLEAN running_;
    // Stays null for one-operand operators, which find their operand in right_. Both pointers
    // refer to entries owned by the operand stack.
    __cpOperand* left_ = nullptr;
    __cpOperand* right_ = nullptr;
    __cpOperand result_;
};

// Writes a value that the caller has already converted. While compiling it succeeds without
// writing, so the callers can run the same checks in both modes. The valueDetail argument matters
// only for variables, where it limits which representations may be kept; an element is written
// according to the type fields in dest.
BOOLEAN Operation::store(const __cpOperand& dest, uintptr_t value, const __cpValueDetail& valueDetail) {
    if (!running_) return TRUE;
    if (dest.Origin == OriginVariable) {
        switch (valueDetail.Representation) {
        case RepresentationCHARZ:
        case RepresentationCHARPZ:
        case RepresentationIntegral:
        case RepresentationPointer:
        case RepresentationArray: break;
        default:
            _cpError(shell_, u"Can not assign from source representation %d", valueDetail.Representation);
            return FALSE;
        }
        // The operand on the stack is separate from the variable; its Address leads to the
        // variable's own operand. The value must be written there, as a change to dest would be
        // lost when the operand is popped.
        auto* slot = static_cast<__cpOperand*>(dest.Address);
        if (!slot || slot->Origin != OriginVariable) {
            _cpError(shell_, u"Destination %d is not a variable in origin", dest.Origin);
            return FALSE;
        }
        slot->Value = value;
        return TRUE;
    }
    if (dest.Origin == OriginElement) {
        if (!dest.Address) {
            _cpError(shell_, u"Destination %d is not a variable in origin", dest.Origin);
            return FALSE;
        }
        // An element lives in program memory, so the width and form of the write come from the
        // data type, dereference and size recorded when index(), indirection() or access()
        // produced it.
        return _cpxsStoreByType(shell_, dest.Address, dest.DataType, dest.DereferenceType, dest.DataSize,
                                dest.Identifier, value);
    }
    _cpError(shell_, u"Destination %d is not a variable in origin", dest.Origin);
    return FALSE;
}

// Evaluates the 32-bit operators for binary() and compound(). Operands are held unsigned so that
// +, - and * wrap around instead of overflowing: 0xFFFFFFFF + 2 gives 1. It returns FALSE only for
// a zero divisor, after reporting it, and the caller must then go through fail().
BOOLEAN Operation::integral(uint32_t l, uint32_t r, bool leftUnsigned, __cpxsOpcode op, uint32_t* out) {
    auto sl = static_cast<int32_t>(l), sr = static_cast<int32_t>(r);
    switch (op) {
    case OpcodeOR: *out = l | r; return TRUE;
    case OpcodeAND: *out = l & r; return TRUE;
    case OpcodeXOR: *out = l ^ r; return TRUE;
    case OpcodePlus: *out = l + r; return TRUE;
    case OpcodeMinus: *out = l - r; return TRUE;
    case OpcodeMultiply: *out = l * r; return TRUE;
    case OpcodeDivide:
    case OpcodeModulo:
        if (r == 0) {
            _cpError(shell_, u"Division by zero in %s", text());
            *out = 0;
            return FALSE;
        }
        // The left operand's signedness selects the division: 0xFFFFFFFE / 2 gives 0x7FFFFFFF
        // unsigned but -1 signed. INT_MIN / -1 is handled apart because its quotient does not fit
        // in 32 bits and the native division is undefined; the quotient stays INT_MIN and the
        // remainder is 0.
        if (leftUnsigned)
            *out = op == OpcodeDivide ? l / r : l % r;
        else if (sl == INT_MIN && sr == -1)
            *out = op == OpcodeDivide ? l : 0;
        else
            *out = static_cast<uint32_t>(op == OpcodeDivide ? sl / sr : sl % sr);
        return TRUE;
    // The count is reduced to 0..31, since shifting a 32-bit value by 32 or more is undefined in
    // C++. A count of 33 therefore shifts by 1.
    case OpcodeShiftLeft: *out = l << (r & 31); return TRUE;
    // An unsigned left operand fills with zeros and a signed one with its sign bit, so -8 >> 1
    // gives -4.
    case OpcodeShiftRight: *out = leftUnsigned ? l >> (r & 31) : static_cast<uint32_t>(sl >> (r & 31)); return TRUE;
    default: *out = 0; return TRUE;
    }
}

// Checks in turn that the destination can be written, that it is not an ordinary array and that
// the two types suit each other; then it converts, stores and leaves the destination as the
// result, so assignments can be chained.
BOOLEAN Operation::assign() {
    const __cpOperand& dest = *left_;
    const __cpOperand& value = *right_;
    if (!assignable(dest)) {
        _cpError(shell_, u"Can not assign to non-variable");
        return fail();
    }
    const __cpValueDetail& dd = dest.ValueDetail;
    // The one array form that accepts assignment: an element, such as a struct member, that is a
    // one-dimensional array of CHARZ. Here the source value is passed on unconverted, and the
    // storing routine receives the array's own type and size.
    bool charArrayElement = dest.Origin == OriginElement && dd.Representation == RepresentationArray &&
                            dd.DereferenceType == tsxrDerefArray && dd.TargetEntry &&
                            dd.TargetEntry->Type == tsxrTypeCHARZ;
    if (dd.Representation == RepresentationArray && !charArrayElement) {
        _cpError(shell_, u"Assignment to array - not supported");
        return fail();
    }
    bool warnPrecision = false;
    switch (_cpsgSuitability(value.ValueDetail, dd)) {
    case SuitabilityResolution: _cpError(shell_, u"Pointers resolve to different targets"); return fail();
    case SuitabilityInstance:
        _cpError(shell_, u"Instances of different struct/ union");
        _cpError(shell_, u"Assignment to/ from struct/union - not supported");
        return fail();
    case SuitabilityStruct: _cpError(shell_, u"Assignment to/ from struct/union - not supported"); return fail();
    case SuitabilityNone: _cpError(shell_, u"Unsuitable assignment"); return fail();
    // The global setting decides what a narrowing assignment does. No and Break both fail, and
    // Break also calls the break routine; Warn lets the assignment through with a warning, which
    // is given only while running. Any other setting passes silently.
    case SuitabilityPrecision: {
        __cpAllowable allow = __cpGlobal.PrecisionLossAllow;
        if (allow == AllowableNo || allow == AllowableBreak) {
            _cpError(shell_, u"Assignment would lose precision");
            if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
            return fail();
        }
        warnPrecision = allow == AllowableWarn;
        break;
    }
    default: break;
    }
    uintptr_t v = charArrayElement ? value.Value : _cpxsConvert(value, dd);
    if (running_ && warnPrecision) _cpWarning(shell_, u"Assignment results in loss of precision");
    if (!store(dest, v, charArrayElement ? value.ValueDetail : dd)) return fail();
    _cpOperandDuplicate(shell_, &result_, dest);
    std::memcpy(result_.OUTPUTName, dest.OUTPUTName, sizeof(result_.OUTPUTName));
    // The result is the value as converted, not the source as given. A character array keeps its
    // own Value, because storing text into it does not change where the array is.
    result_.Value = charArrayElement ? dest.Value : v;
    return finish();
}

// Handles the operators that read, combine and write back. += and -= also take pointer
// destinations, while the others require an integral or polymorphic one. The right operand may not
// be a pointer in either case.
BOOLEAN Operation::compound() {
    const __cpOperand& dest = *left_;
    const __cpOperand& value = *right_;
    bool additive = info_.cls == ClassAddCompound;
    if (!assignable(dest)) {
        if (additive)
            _cpError(shell_, u"Can not assign to non-variable");
        else
            _cpError(shell_, u"Compount assignement (%s) to non-variable", text());
        return fail();
    }
    if (additive ? !intOrPtrOk(dest) : !intOk(dest)) {
        if (additive)
            _cpError(shell_, u"Destination of %s is inappropriate", text());
        else
            _cpError(shell_, u"Compound assignment (%s) to non-integral is inappropriate", text());
        return fail();
    }
    if (!intOk(value)) {
        if (additive)
            _cpError(shell_, u"Operand of %s is inappropriate", text());
        else
            _cpError(shell_, u"Compound assignment (%s) of non-integral value is inappropriate", text());
        return fail();
    }
    uintptr_t v = 0;
    if (running_) {
        // Indexed by the compound opcode, so it depends on = being opcode 0 and the compound
        // assignments following in the order of opTable: += is 1 and gives plus, ^= is 10 and
        // gives XOR. Reordering either side would silently apply the wrong operator.
        static const __cpxsOpcode base[] = {OpcodeNone,   OpcodePlus,   OpcodeMinus,     OpcodeMultiply,
                                            OpcodeDivide, OpcodeModulo, OpcodeShiftLeft, OpcodeShiftRight,
                                            OpcodeAND,    OpcodeOR,     OpcodeXOR};
        __cpxsOpcode op = base[opcode_];
        if (isPtr(dest)) {
            // The count is sign-extended to pointer width before scaling, so adding -2 to a
            // pointer with 8-byte elements moves it back 16 bytes. The sum itself is unsigned, so
            // it wraps instead of overflowing.
            auto delta = static_cast<intptr_t>(static_cast<int32_t>(_cpxsValue32(value))) *
                         static_cast<intptr_t>(stepOf(dest.ValueDetail));
            v = op == OpcodePlus ? dest.Value + static_cast<uintptr_t>(delta)
                                 : dest.Value - static_cast<uintptr_t>(delta);
        } else {
            uint32_t out = 0;
            if (!integral(_cpxsValue32(dest), _cpxsValue32(value), isUnsigned(dest), op, &out)) return fail();
            // The 32-bit result is wrapped in a scratch operand so that the same conversion as in
            // a plain assignment fits it to the destination's type. The scratch operand must be
            // released afterwards.
            __cpOperand tmp;
            computed(&tmp, dest.ValueDetail.IsSigned);
            tmp.Value = out;
            v = _cpxsConvert(tmp, dest.ValueDetail);
            _cpOperandRelease(&tmp);
        }
        if (!store(dest, v, dest.ValueDetail)) return fail();
    }
    _cpOperandDuplicate(shell_, &result_, dest);
    result_.Value = v;
    return finish();
}

// Handles the two-operand operators that store nothing. Purely integral classes are finished
// first; the remaining ones share the check for integer or pointer operands and then divide into
// logical, comparison, and plus or minus. Result types are set in both modes, values only while
// running.
BOOLEAN Operation::binary() {
    const __cpOperand& l = *left_;
    const __cpOperand& r = *right_;
    OpClass cls = info_.cls;
    if (cls == ClassBitwise || cls == ClassShift || cls == ClassMultiplicative) {
        if (!intOk(l)) {
            _cpError(shell_, u"Left operand of %s is not integral", text());
            return fail();
        }
        if (!intOk(r)) {
            _cpError(shell_, u"Right operand of %s is not integral", text());
            return fail();
        }
        // A shift takes its signedness from the left operand alone, as the count says nothing
        // about the value. For the other operators, one unsigned operand makes the result
        // unsigned.
        bool resultSigned = cls == ClassShift ? !isUnsigned(l) : !(isUnsigned(l) || isUnsigned(r));
        computed(&result_, resultSigned);
        if (running_) {
            uint32_t out = 0;
            if (!integral(_cpxsValue32(l), _cpxsValue32(r), isUnsigned(l), opcode_, &out)) return fail();
            result_.Value = out;
        }
        return finish();
    }
    if (!intOrPtrOk(l)) {
        _cpError(shell_, u"Left operand of %s is inappropriate", text());
        return fail();
    }
    if (!intOrPtrOk(r)) {
        _cpError(shell_, u"Right operand of %s is inappropriate", text());
        return fail();
    }
    if (cls == ClassLogical) {
        computed(&result_, true);
        if (running_) {
            // Both operands have been evaluated by the time they are on the stack, so nothing is
            // short-circuited here. The values are read at pointer width so that a pointer whose
            // low 32 bits are zero still counts as true.
            bool a = _cpxsValuePointer(l) != 0, b = _cpxsValuePointer(r) != 0;
            result_.Value = opcode_ == OpcodeLogicalAND ? (a && b) : (a || b);
        }
        return finish();
    }
    if (cls == ClassComparison) {
        // The targets are compared only when both sides are pointers, so a pointer may still be
        // compared with an integer such as 0.
        if (isPtr(l) && isPtr(r) && !sameTarget(l, r)) {
            _cpError(shell_, u"Pointer operands of %s must both resolve to same representation", text());
            return fail();
        }
        computed(&result_, true);
        if (running_) {
            // The operands are reduced to -1, 0 or 1 once, and the switch below derives all six
            // operators from that. Pointers compare at full width. Otherwise the left operand
            // decides between unsigned and signed: 0xFFFFFFFF against 1 gives 1 when the left is
            // unsigned and -1 when it is signed.
            int c = 0;
            if (isPtr(l) || isPtr(r)) {
                uintptr_t a = _cpxsValuePointer(l), b = _cpxsValuePointer(r);
                c = a < b ? -1 : a > b ? 1 : 0;
            } else if (isUnsigned(l)) {
                uint32_t a = _cpxsValue32(l), b = _cpxsValue32(r);
                c = a < b ? -1 : a > b ? 1 : 0;
            } else {
                auto a = static_cast<int32_t>(_cpxsValue32(l)), b = static_cast<int32_t>(_cpxsValue32(r));
                c = a < b ? -1 : a > b ? 1 : 0;
            }
            bool v = false;
            switch (opcode_) {
            case OpcodeEQ: v = c == 0; break;
            case OpcodeNE: v = c != 0; break;
            case OpcodeGT: v = c > 0; break;
            case OpcodeGE: v = c >= 0; break;
            case OpcodeLT: v = c < 0; break;
            default: v = c <= 0; break;
            }
            result_.Value = v;
        }
        return finish();
    }
    // Plus and minus.
    bool lp = isPtr(l), rp = isPtr(r);
    if (cls == ClassPlus && lp && rp) {
        _cpError(shell_, u"Pointer %s pointer is inappropriate", text());
        return fail();
    }
    if (cls == ClassMinus && !lp && rp) {
        _cpError(shell_, u"Integral %s pointer is inappropriate", text());
        return fail();
    }
    if (cls == ClassMinus && lp && rp) {
        if (!sameTarget(l, r)) {
            _cpError(shell_, u"Pointer operands of %s must both resolve to same representation", text());
            return fail();
        }
        computed(&result_, true);
        if (running_) result_.Value = static_cast<uint32_t>(l.Value - r.Value);
        return finish();
    }
    if (lp || rp) {
        // At this point exactly one operand is a pointer, since the other combinations have left
        // above. Plus accepts it on either side, so 2 + p and p + 2 give the same result; for
        // minus it can only be the left one.
        const __cpOperand& p = lp ? l : r;
        const __cpOperand& n = lp ? r : l;
        pointerResult(&result_, p.ValueDetail);
        if (running_) {
            auto delta = static_cast<intptr_t>(static_cast<int32_t>(_cpxsValue32(n))) *
                         static_cast<intptr_t>(stepOf(p.ValueDetail));
            result_.Value =
                cls == ClassPlus ? p.Value + static_cast<uintptr_t>(delta) : p.Value - static_cast<uintptr_t>(delta);
        }
        return finish();
    }
    computed(&result_, !(isUnsigned(l) || isUnsigned(r)));
    if (running_) {
        uint32_t out = 0;
        // The returned status can be ignored because only plus and minus reach this call, and only
        // division and modulo can fail.
        integral(_cpxsValue32(l), _cpxsValue32(r), isUnsigned(l), opcode_, &out);
        result_.Value = out;
    }
    return finish();
}

BOOLEAN Operation::unary() {
    const __cpOperand& o = *right_;
    if (!intOk(o)) {
        _cpError(shell_, u"Operand of %s is not integral", text());
        return fail();
    }
    // Logical not yields a signed 0 or 1 whatever the operand's type; the other unary operators
    // keep the operand's signedness.
    computed(&result_, opcode_ == OpcodeLogicalNOT || !isUnsigned(o));
    if (running_) {
        uint32_t v = _cpxsValue32(o);
        switch (opcode_) {
        case OpcodeLogicalNOT: result_.Value = v == 0; break;
        case OpcodeCompliment: result_.Value = ~v; break;
        // Subtracting from an unsigned 0 lets the most negative value wrap to itself instead of
        // overflowing.
        case OpcodeUnaryMinus: result_.Value = 0u - v; break;
        default: result_.Value = v; break;
        }
    }
    return finish();
}

// Serves all four prefix and postfix opcodes: the same new value is computed and stored, and only
// the value left as the result differs. With x at 5, ++x gives 6 and x++ gives 5, while x becomes
// 6 in both cases.
BOOLEAN Operation::increment() {
    const __cpOperand& dest = *right_;
    bool plus = opcode_ == OpcodePreIncrement || opcode_ == OpcodePostIncrement;
    bool pre = opcode_ == OpcodePreIncrement || opcode_ == OpcodePreDecrement;
    if (!assignable(dest)) {
        _cpError(shell_, u"Can not %s non-variable", text());
        return fail();
    }
    // An array is refused here although it counts as a pointer elsewhere, because its Value is the
    // location of its data and not a pointer that can be moved.
    if (!intOrPtrOk(dest) || dest.ValueDetail.Representation == RepresentationArray) {
        _cpError(shell_, u"Inappropriate type for %s", text());
        return fail();
    }
    uintptr_t before = dest.Value, after = 0;
    if (running_) {
        if (isPtr(dest)) {
            uintptr_t step = stepOf(dest.ValueDetail);
            after = plus ? before + step : before - step;
        } else {
            __cpOperand tmp;
            computed(&tmp, dest.ValueDetail.IsSigned);
            tmp.Value = static_cast<uint32_t>(plus ? _cpxsValue32(dest) + 1u : _cpxsValue32(dest) - 1u);
            after = _cpxsConvert(tmp, dest.ValueDetail);
            _cpOperandRelease(&tmp);
        }
        if (!store(dest, after, dest.ValueDetail)) return fail();
    }
    _cpOperandDuplicate(shell_, &result_, dest);
    // The copy would otherwise keep the destination's origin and be accepted as an assignment
    // target; marking it computed makes ++x = 1 fail.
    result_.Origin = OriginComputed;
    result_.Value = pre ? after : before;
    return finish();
}

// Builds the element operand for a struct or union member: its type, its name for messages and,
// while running, its address and current value. The address is kept along with the value so that
// the result can be assigned to or have its address taken.
BOOLEAN Operation::access(const __cpOperand& left, uintptr_t base, const __tsxrEntry* member, const char16_t* joiner) {
    __cpValueDetail detail{};
    if (!_cpvdDetailFromEntry(shell_, member, FALSE, &detail)) return fail();
    _cpOperandInit(&result_, u"", OriginElement, RepresentationVoid);
    _cpvdDetailRelease(&result_.ValueDetail);
    result_.ValueDetail = detail;
    _cpFieldSet(result_.Identifier, kr::format(u"%s%s%s", left.Identifier, joiner, member->Name ? member->Name : u""));
    std::memcpy(result_.OUTPUTName, result_.Identifier, sizeof(result_.OUTPUTName));
    result_.DataType = member->Type;
    result_.DereferenceType = member->DereferenceType;
    result_.DataSize = member->Size;
    if (running_) {
        // This is tested before the offset is added, because a null base plus an offset would no
        // longer look null.
        if (!base) {
            _cpError(shell_, u"Attempt to load element from NULL base");
            return fail();
        }
        // With a base of 0x1000, an offset of 12 and a bias of 4, the member is at 0x1008.
        result_.Address = reinterpret_cast<void*>(base + member->Offset - member->Bias);
        uintptr_t value = 0;
        if (!_cpxsLoadByType(shell_, result_.Address, member->Type, member->DereferenceType, member->Size,
                             result_.Identifier, &value))
            return fail();
        result_.Value = value;
    }
    return finish();
}

// Checks the left side of -> or . and the member entry on the right, then leaves the rest to
// access(). The two operators differ only in the left type they demand: -> needs a single-level
// pointer to a struct or union, and . needs an instance of one.
BOOLEAN Operation::element() {
    const __cpOperand& l = *left_;
    const __cpOperand& r = *right_;
    bool arrow = opcode_ == OpcodeElementOf;
    if (isPoly(l)) {
        _cpError(shell_,
                 arrow ? u"Uncast polymorphic argument at left of ->" : u"Uncast polymorphic argument at left of .");
        return fail();
    }
    const __cpValueDetail& d = l.ValueDetail;
    const __tsxrEntry* target = d.TargetEntry;
    bool aggregateTarget = target && (target->Type == tsxrTypeStruct || target->Type == tsxrTypeUnion);
    if (arrow) {
        if (d.Representation != RepresentationPointer) {
            _cpError(shell_, u"Left of -> is not pointer");
            return fail();
        }
        if (d.DereferenceType != tsxrDerefPointer) {
            _cpError(shell_, u"Left of -> resolves to a pointer");
            return fail();
        }
        if (!aggregateTarget) {
            _cpError(shell_, u"Left of -> does not resolve to struct/union");
            return fail();
        }
    } else if (!isStructLike(l) || !aggregateTarget) {
        _cpError(shell_, u"Left of . is not instance of struct/union");
        return fail();
    }
    auto member = reinterpret_cast<const __tsxrEntry*>(r.Value);
    // A member operand carries the address of its type entry in Value. The origin must be tested
    // first: for any other operand, Value is an ordinary number and must not be followed as a
    // pointer.
    if (r.Origin != OriginOffset || !member || (member->EntryType != EntryInstance && member->EntryType != EntryMap)) {
        _cpError(shell_,
                 arrow ? u"Right of -> is not element of struct/union" : u"Right of . is not element of struct/union");
        return fail();
    }
    // Value serves as the base in both cases: for -> it is the pointer, and for . the Value of a
    // struct or union operand is the address of its data.
    return access(l, l.Value, member, arrow ? u"->" : u".");
}

// Yields element number r of a pointer or array as an assignable operand. Unlike C, the operands
// may not be swapped: the pointer must be on the left and the index on the right.
BOOLEAN Operation::index() {
    const __cpOperand& l = *left_;
    const __cpOperand& r = *right_;
    if (!intOk(r)) {
        _cpError(shell_, u"Array index is not integral");
        return fail();
    }
    if (isPoly(l)) {
        _cpError(shell_, u"Uncast polymorphic argument as %s operand", text());
        return fail();
    }
    if (!isPtr(l)) {
        _cpError(shell_, u"Operand of %s is instance of data", text());
        return fail();
    }
    const __cpValueDetail& d = l.ValueDetail;
    switch (d.DereferenceType) {
    case tsxrDerefFunction:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer:
        _cpError(shell_, u"Array reference of functions and function pointers is undefined");
        return fail();
    case tsxrDerefPointer:
    case tsxrDerefPointerPointer:
    case tsxrDerefArray:
    case tsxrDerefArrayOfPointers:
    case tsxrDerefArray2: break;
    default: _cpError(shell_, u"Operand of %s too complex to index as array", text()); return fail();
    }
    Element e;
    if (!elementOf(shell_, d, &e)) {
        // elementOf() may have filled part of the detail before failing, so it is released here;
        // Element does not do this itself.
        _cpvdDetailRelease(&e.detail);
        _cpError(shell_, u"Operand of %s too complex to index as array", text());
        return fail();
    }
    _cpOperandInit(&result_, u"", OriginElement, RepresentationVoid);
    _cpvdDetailRelease(&result_.ValueDetail);
    // The detail passes to result_, which releases it from now on, so e.detail must not be
    // released on the paths below.
    result_.ValueDetail = e.detail;
    auto i = static_cast<int32_t>(_cpxsValue32(r));
    _cpFieldSet(result_.Identifier, kr::format(u"%s[%d]", l.Identifier, i));
    std::memcpy(result_.OUTPUTName, result_.Identifier, sizeof(result_.OUTPUTName));
    result_.DataType = e.type;
    result_.DereferenceType = e.deref;
    result_.DataSize = e.size;
    if (running_) {
        uint32_t first = 0, second = 0;
        // Only arrays with readable dimensions are checked; a plain pointer carries no bound.
        // Comparing as unsigned catches negative indexes too, since -1 becomes 4294967295. For a
        // two-dimensional array this checks the first index, and the second is checked when the
        // resulting row is indexed.
        if (d.Representation == RepresentationArray && _cpvdDimensions(d.DereferenceDetail, &first, &second) &&
            static_cast<uint32_t>(i) >= first) {
            if (d.DereferenceType == tsxrDerefArray2)
                _cpError(shell_, u"First index of %lu >= size %u", static_cast<uint32_t>(i), first);
            else
                _cpError(shell_, u"Index of %lu >= size %u", static_cast<uint32_t>(i), first);
            return fail();
        }
        if (!l.Value) {
            _cpError(shell_, u"Attempt to load NULL based array");
            return fail();
        }
        uint32_t step = e.size;
        // The offset is formed at pointer width. In a [3][4] array of 2-byte items the step is the
        // 8-byte row, so index 2 lies 16 bytes from the start.
        result_.Address = reinterpret_cast<void*>(l.Value + static_cast<uintptr_t>(static_cast<intptr_t>(i) * step));
        uintptr_t value = 0;
        if (!_cpxsLoadByType(shell_, result_.Address, e.type, e.deref, e.size, result_.Identifier, &value))
            return fail();
        result_.Value = value;
    }
    return finish();
}

// Works like index() with an index of 0, sharing elementOf() for the type and the same typed load
// for the value. The result is an element, so *p can be assigned to.
BOOLEAN Operation::indirection() {
    const __cpOperand& o = *right_;
    if (isPoly(o)) {
        _cpError(shell_, u"Uncast polymorphic argument as %s operand", text());
        return fail();
    }
    if (!isPtr(o)) {
        _cpError(shell_, u"Operand of %s is instance of data", text());
        return fail();
    }
    const __cpValueDetail& d = o.ValueDetail;
    switch (d.DereferenceType) {
    case tsxrDerefFunction:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer:
        _cpError(shell_, u"Indirect load of functions and function pointers is undefined");
        return fail();
    case tsxrDerefPointer:
        // A void target has no size or representation to load, so the pointer must be cast first.
        if (d.TargetEntry && d.TargetEntry->Type == tsxrTypeVoid) {
            _cpError(shell_, u"Operand of %s resolves to void", text());
            return fail();
        }
        break;
    case tsxrDerefPointerPointer:
    case tsxrDerefArray:
    case tsxrDerefArrayOfPointers:
    case tsxrDerefArray2: break;
    default: _cpError(shell_, u"Dereference of %s operand too complex to resolve indirection", text()); return fail();
    }
    Element e;
    if (!elementOf(shell_, d, &e)) {
        _cpvdDetailRelease(&e.detail);
        _cpError(shell_, u"Dereference of %s operand too complex to resolve indirection", text());
        return fail();
    }
    _cpOperandInit(&result_, u"", OriginElement, RepresentationVoid);
    _cpvdDetailRelease(&result_.ValueDetail);
    result_.ValueDetail = e.detail;
    _cpFieldSet(result_.Identifier, kr::format(u"*%s", o.Identifier));
    std::memcpy(result_.OUTPUTName, result_.Identifier, sizeof(result_.OUTPUTName));
    result_.DataType = e.type;
    result_.DereferenceType = e.deref;
    result_.DataSize = e.size;
    if (running_) {
        if (!o.Value) {
            _cpError(shell_, u"Attempt to indirect NULL based value");
            return fail();
        }
        // The operand's value is itself the address of the element, so no offset is added. It is
        // stored before the load, and a later assignment writes through it.
        result_.Address = reinterpret_cast<void*>(o.Value);
        uintptr_t value = 0;
        if (!_cpxsLoadByType(shell_, result_.Address, e.type, e.deref, e.size, result_.Identifier, &value))
            return fail();
        result_.Value = value;
    }
    return finish();
}

// Adds one pointer level to the operand's type. The level is recorded in the dereference type
// while the target entry stays the same, so a plain value becomes a pointer and a pointer becomes
// a pointer to pointer; anything deeper cannot be expressed and is refused.
BOOLEAN Operation::address() {
    const __cpOperand& o = *right_;
    if (!assignable(o)) {
        _cpError(shell_, u"& operand does not have an address");
        return fail();
    }
    const __cpValueDetail& d = o.ValueDetail;
    uint32_t deref = 0;
    switch (d.DereferenceType) {
    case tsxrDerefNone: deref = tsxrDerefPointer; break;
    case tsxrDerefPointer: deref = tsxrDerefPointerPointer; break;
    case tsxrDerefPointerPointer: _cpError(shell_, u"& operand already 2 levels of pointer"); return fail();
    case tsxrDerefArray:
    case tsxrDerefArrayOfPointers:
    case tsxrDerefArray2: _cpError(shell_, u"& operand array already at maximum array complexity"); return fail();
    case tsxrDerefFunction:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer:
        _cpError(shell_, u"Address of functions and function pointers is undefined");
        return fail();
    default:
        _cpError(shell_, u"& of overly complex dereference %s", d.DereferenceDetail ? d.DereferenceDetail : u"");
        return fail();
    }
    // The result is computed and has no storage of its own, so applying & to it again fails the
    // assignable() check.
    _cpOperandInit(&result_, u"", OriginComputed, RepresentationPointer);
    result_.ValueDetail.TargetEntry = d.TargetEntry;
    result_.ValueDetail.DereferenceType = deref;
    result_.ValueDetail.IsSigned = d.IsSigned;
    _cpFieldSet(result_.Identifier, kr::format(u"&%s", o.Identifier));
    if (running_) {
        if (o.Origin == OriginVariable) {
            auto* slot = static_cast<__cpOperand*>(o.Address);
            // For a struct, union or array variable, Value already holds the address of the data.
            // A scalar is stored in the Value field of the variable's own operand, so the address
            // of that field is returned, and writes through the pointer reach the variable.
            if (isStructLike(o) || d.Representation == RepresentationArray)
                result_.Value = o.Value;
            else
                result_.Value = slot ? reinterpret_cast<uintptr_t>(&slot->Value) : 0;
        } else {
            result_.Value = reinterpret_cast<uintptr_t>(o.Address);
        }
    }
    return finish();
}

BOOLEAN Operation::cast() {
    // The value lies below the cast target.
    const __cpOperand& value = *left_;
    const __cpOperand& target = *right_;
    const __cpValueDetail& t = target.ValueDetail;
    // The target type determines which sources are accepted. Void takes any operand, integral
    // targets also take pointers, and pointer targets also take integers. The listed structured
    // and text types cannot be cast to.
    switch (t.Representation) {
    case RepresentationPoly:
    case RepresentationText:
    case RepresentationStruct:
    case RepresentationUnion:
    case RepresentationArray: _cpError(shell_, u"Can not cast to specified type"); return fail();
    case RepresentationVoid: break;
    case RepresentationIntegral:
    case RepresentationCHARZ:
        if (!intOk(value) && value.ValueDetail.Representation != RepresentationPointer &&
            value.ValueDetail.Representation != RepresentationCHARPZ) {
            _cpError(shell_, u"Operand inappropriate for cast to integral value");
            return fail();
        }
        break;
    case RepresentationPointer:
    case RepresentationCHARPZ:
        if (!intOrPtrOk(value)) {
            _cpError(shell_, u"Operand inappropriate for cast to pointer");
            return fail();
        }
        break;
    default: _cpError(shell_, u"internal ** unknown cast representation %d", t.Representation); return fail();
    }
    _cpOperandDuplicate(shell_, &result_, value);
    std::memcpy(result_.OUTPUTName, value.OUTPUTName, sizeof(result_.OUTPUTName));
    // A text cast to void keeps no value: the text goes with its operand.
    uintptr_t v = t.Representation != RepresentationVoid                   ? _cpxsConvert(value, t)
                  : value.ValueDetail.Representation == RepresentationText ? 0
                                                                           : value.Value;
    // The converted value has been taken into v by now, so the copied operand can be dropped and
    // only the target's type detail put in its place. While compiling, the result carries the type
    // with a value of 0.
    _cpOperandRelease(&result_);
    _cpvdDetailCopy(&result_.ValueDetail, t);
    result_.Value = running_ ? v : 0;
    return finish();
}

// The size follows from the operand's type alone and the operand's value is not read. The result
// is therefore filled in while compiling as well as while running, and it is unsigned.
BOOLEAN Operation::size() {
    const __cpValueDetail& d = right_->ValueDetail;
    uint32_t first = 0, second = 0;
    _cpvdDimensions(d.DereferenceDetail, &first, &second);
    // The products are formed in 64 bits and cut to 32 bits when stored. A [3][4] array of 2-byte
    // items gives 3 * 4 * 2 = 24.
    uint64_t bytes = 0;
    switch (d.DereferenceType) {
    case tsxrDerefNone:
        if (d.Representation == RepresentationVoid) {
            _cpError(shell_, u"sizeof void operand - size undefined");
            return fail();
        }
        // These representations are pointers although no dereference is recorded for them, so they
        // must be caught before the target's size is used. A value with no target entry counts as
        // a 32-bit integer of 4 bytes.
        if (d.Representation == RepresentationText || d.Representation == RepresentationCHARPZ ||
            d.Representation == RepresentationPointer)
            bytes = tsxrPointerSize;
        else
            bytes = d.TargetEntry ? d.TargetEntry->Size : 4;
        break;
    case tsxrDerefPointer:
    case tsxrDerefPointerPointer:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer: bytes = tsxrPointerSize; break;
    case tsxrDerefFunction: _cpError(shell_, u"sizeof function definition - size undefined"); return fail();
    case tsxrDerefArray: bytes = uint64_t(first) * _cpvdElementSize(d); break;
    case tsxrDerefArrayOfPointers: bytes = uint64_t(first) * tsxrPointerSize; break;
    case tsxrDerefArray2: bytes = uint64_t(first) * second * _cpvdTargetSize(d); break;
    default:
        _cpError(shell_, u"dereference %s too complex - size undefined",
                 d.DereferenceDetail ? d.DereferenceDetail : u"");
        return fail();
    }
    computed(&result_, false);
    result_.Value = static_cast<uint32_t>(bytes);
    return finish();
}

// Fetches the operands and hands over to the method for the operator's class. Errors found here
// return FALSE directly instead of through fail(), since the operands that finish() would pop may
// not exist; the stack is left as it was, even while running.
BOOLEAN Operation::run() {
    if (info_.arity == 0) {
        _cpError(shell_, u"Operator %s is unsupported", text());
        return FALSE;
    }
    if (info_.arity == 2) {
        // Operands are pushed from left to right, so the right one is on top and the left one just
        // below it.
        left_ = _cpxsBelowTop(shell_);
        right_ = _cpxsTop(shell_);
        if (!left_ || !right_) {
            _cpError(shell_, u"internal ** no operand for %s operator", text());
            return FALSE;
        }
    } else {
        right_ = _cpxsTop(shell_);
        if (!right_) {
            _cpError(shell_, u"internal ** no operand for %s operator", text());
            return FALSE;
        }
    }
    switch (info_.cls) {
    case ClassAssign: return assign();
    case ClassAddCompound:
    case ClassOtherCompound: return compound();
    case ClassLogical:
    case ClassBitwise:
    case ClassPlus:
    case ClassMinus:
    case ClassMultiplicative:
    case ClassShift:
    case ClassComparison: return binary();
    case ClassUnaryIntegral: return unary();
    case ClassIncrement: return increment();
    case ClassElement:
    case ClassMember: return element();
    case ClassAddress: return address();
    case ClassIndirection: return indirection();
    case ClassIndex: return index();
    case ClassCast: return cast();
    case ClassSize: return size();
    default: _cpError(shell_, u"Operator %s is unsupported", text()); return FALSE;
    }
}

}  // namespace

BOOLEAN _cpxsOperation(__cpHandle shell, __cpxsOpcode opcode, BOOLEAN running) {
    // The range is checked before anything else because the Operation constructor and the handler
    // below both index opTable with the opcode. OpcodeNone itself is let through here.
    if (opcode < 0 || opcode > OpcodeNone) {
        _cpError(shell, u"internal ** Unknown Opcode %d", opcode);
        return FALSE;
    }
    try {
        Operation op(shell, opcode, running);
        return op.run();
    } catch (const std::bad_alloc&) {
        // Running out of memory while a result or its name is built ends as an ordinary failure,
        // so the exception does not reach the caller. Unwinding has already destroyed the
        // Operation and released its partial result. No replacement 0 is pushed on this path,
        // unlike in fail().
        _cpError(shell, u"internal ** out of memory in %s", opTable[opcode].text);
        return FALSE;
    }
}
