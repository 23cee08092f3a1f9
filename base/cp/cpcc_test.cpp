// The expression compiler and the executor of its p-code: constants,
// operators, casts, variables, member access through the dictionary,
// arrays, command calls with their arguments, and every reported error.
#include <gtest/gtest.h>

#include <cstring>

#include "base/cp/cptest_support.h"
#include "base/pi/pie.h"

namespace {

// Runs expression text through the compiler and executor, then compares the resulting value, the
// reported messages and the stack positions with what is expected. The fixture registers small
// test commands and declares shell variables before each test, and the variables here are how
// handlers and test bodies share data: t\Rec hands out the address of record, so an expression can
// write to it and the test can read the result directly. Cases in one table run in order on one
// shell, so an assignment in one row is visible to the rows after it.
cptest::Record record;
int markCalls = 0;
std::vector<int32_t> countSeen;
char16_t textResult[64];

// Builds a callback that answers two operations: Syntax yields the syntax string as an integer,
// Execute runs the body, and anything else yields 0. The body is taken as variadic because braces
// do not protect commas from the preprocessor, so "int32_t a = 0, b = 0;" would otherwise split
// into two arguments.
#define KR_CP_HANDLER(fn, syntax, ...)                                       \
    uintptr_t fn(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) { \
        (void)shell;                                                         \
        if (op == Syntax) return reinterpret_cast<uintptr_t>(syntax);        \
        if (op != Execute) return 0;                                         \
        __VA_ARGS__                                                          \
    }

// Going through uint32_t keeps a negative sum from being sign-extended when it widens to a 64-bit
// uintptr_t. If either getter reports failure the result is 0.
KR_CP_HANDLER(addCommand, u"t\\Add:INT32 <A:INT32> <B:INT32>", {
    int32_t a = 0, b = 0;
    if (!cpArgGetINT32(shell, u"A", &a) || !cpArgGetINT32(shell, u"B", &b)) return 0;
    return static_cast<uint32_t>(a + b);
})
KR_CP_HANDLER(countCommand, u"t\\Count:INT32 %[<Argument>]%", {
    int last = __cpasArgLastIndex(shell, u"Argument", KR_WFILE, __LINE__);
    countSeen.clear();
    for (int i = 0; i <= last; ++i) {
        // Starts from 0 for each index because the getter's result is not checked; a value left
        // untouched is then recorded as 0 and not as the previous argument. A call with no
        // arguments is expected to return 0, which means last is -1 and this body does not run.
        int32_t v = 0;
        __cpasArgVGetINT32(shell, u"Argument", i, &v, KR_WFILE, __LINE__);
        countSeen.push_back(v);
    }
    return static_cast<uint32_t>(last + 1);
})
KR_CP_HANDLER(recordCommand, u"t\\Rec:cpTestHandle", { return reinterpret_cast<uintptr_t>(&record); })
KR_CP_HANDLER(markCommand, u"t\\Mark:INT32", { return static_cast<uint32_t>(++markCalls); })
KR_CP_HANDLER(failCommand, u"t\\Fail <Code:UINT32>", {
    uint32_t code = 0;
    cpArgGetUINT32(shell, u"Code", &code);
    THROW(code);
})
KR_CP_HANDLER(narrowCommand, u"t\\Narrow:UINT16 <V:UINT16>", {
    uint16_t v = 0;
    cpArgGetUINT16(shell, u"V", &v);
    return v;
})
KR_CP_HANDLER(textCommand, u"t\\Text:CHARPZ <S:CHARPZ>", {
    cpArgGetCHARPZ(shell, u"S", textResult, 64);
    return reinterpret_cast<uintptr_t>(textResult);
})
KR_CP_HANDLER(voidCommand, u"t\\Void", { return 77; })
KR_CP_HANDLER(wordsCommand, u"t\\Words:INT32 <First#NBS> <#\"=\"> <Rest#EOL>", {
    char16_t first[32], rest[64];
    cpArgGetCHARPZ(shell, u"First", first, 32);
    cpArgGetCHARPZ(shell, u"Rest", rest, 64);
    return std::u16string(first) == u"key" && std::u16string(rest) == u"some value";
})

class Expressions : public CpTest {
protected:
    // The base class must set up first, since the declarations below need its shell. A failed
    // ASSERT in here ends SetUp at that point.
    void SetUp() override {
        CpTest::SetUp();
        // The names used in the expressions, such as t\Add, appear only in the syntax strings,
        // which the handlers return when called with Syntax.
        for (cpCallback h : {addCommand, countCommand, recordCommand, markCommand, failCommand, narrowCommand,
                             textCommand, voidCommand, wordsCommand})
            __cpcdCommandRegister(nullptr, h, CommandCallback, nullptr, u"cpcc_test.cpp", 1);
        // Undoes what an earlier test wrote through r. The zeroes also matter to the tests: Next,
        // InnerP and Ptrs stay null, which the NULL base cases rely on.
        std::memset(&record, 0, sizeof(record));
        record.Count = 41;
        // The top bit of this 16-bit value is set, so r->Flags reads back as 0xBEEF only if the
        // load does not sign-extend it.
        record.Flags = 0xBEEF;
        record.Small = -5;
        record.Ok = TRUE;
        std::u16string name = u"Ann";
        // Copies three characters without a terminator; the zero after them comes from the memset.
        std::copy(name.begin(), name.end(), record.Name);
        record.Text = u"text";
        record.In = {7, -2};
        // Grid has 3 rows of 4 elements of 4 bytes, so [1][2] is element 1 * 4 + 2 = 6, at byte
        // 24. A wrong row size would read one of the zeroed elements.
        record.Grid[1][2] = 12;
        record.Colour = cptest::Green;
        record.Big = 0x0001000200030004ull;
        // With only the top bit set, r->Bits > 1 is true for an unsigned comparison and false for
        // a signed one.
        record.Bits = 0x80000000u;
        markCalls = 0;
        declare(u"x", u"INT32");
        declare(u"y", u"INT32");
        declare(u"u", u"UINT16");
        declare(u"p", u"VOIDP");
        declare(u"s", u"CHARPZ");
        declare(u"c", u"CHARZ");
        declare(u"r", u"cpTestHandle");
        declare(u"n", u"INT32", true);
        // An array of five INT32, as DECLARE makes it.
        __cpvdData arr{};
        _cpFieldSet(arr.Name, u"arr");
        // Parsing fills in the detail for the element type, so it has to come before the lines
        // that turn the detail into an array.
        ASSERT_TRUE(_cpcdTypeParse(shell, TRUE, u"INT32", &arr.ValueDetail, nullptr, nullptr));
        arr.ValueDetail.Representation = RepresentationArray;
        arr.ValueDetail.DereferenceType = tsxrDerefArray;
        arr.ValueDetail.TSEntry = nullptr;
        // The dimension is kept as text, not as a number. It makes sizeof arr 5 * 4 = 20 and index
        // 5 the first one refused.
        arr.ValueDetail.DereferenceDetail = _cpStrDup(u"5");
        ASSERT_NE(_cpvdDefine(shell, arr), nullptr);
        // Must follow the define call, which still reads arr.
        _cpvdDetailRelease(&arr.ValueDetail);
        // Drops anything reported during setup, so that tests see only messages from their own
        // expressions.
        messages.clear();
    }

    // Evaluates each case: a value, or a message (and then 0 or a failed
    // compile).
    struct Case {
        const char16_t* text;
        // Compared with the low 32 bits of the result, so negative results are written as casts,
        // such as static_cast<uint32_t>(-5).
        uint32_t value;
        // Null means the case must compile, leave a value and report nothing at all.
        const char16_t* message = nullptr;
        bool compiles = true;  // with a message: a run-time error
    };
    // Nothing is reset between cases except messages. Because messages is cleared before a case
    // and not after it, the messages of the last case can still be examined once check returns.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            messages.clear();
            Result r = eval(c.text);
            std::string what = cptest::narrow(c.text) + "\n" + transcript();
            if (c.message) {
                EXPECT_TRUE(said(c.message)) << what << "expected: " << cptest::narrow(c.message);
                // Both directions are checked: a run-time error must still have compiled, and a
                // compile error must not have.
                EXPECT_EQ(r.compiled == cpccCompiled, c.compiles) << what;
                // After a failed compile the value is ignored, so the 0 in such rows is only a
                // filler.
                if (c.compiles && r.hasTop) {
                    EXPECT_EQ(static_cast<uint32_t>(r.value), c.value) << what;
                }
                continue;
            }
            // A failed ASSERT leaves check, so the remaining rows are skipped, but the calling
            // test goes on after the call.
            ASSERT_EQ(r.compiled, cpccCompiled) << what;
            ASSERT_TRUE(r.hasTop) << what;
            EXPECT_EQ(static_cast<uint32_t>(r.value), c.value) << what;
            // Warnings count too, so an expression that converts with a loss warning cannot be
            // listed as a plain value row.
            EXPECT_TRUE(messages.empty()) << what;
        }
    }
    // Unlike check, this neither clears messages nor objects to them, which is why it is used
    // where a warning is expected. It cuts the result to 32 bits, so results that are pointers go
    // through eval instead.
    uint32_t value(const char16_t* text) {
        Result r = eval(text);
        EXPECT_EQ(r.compiled, cpccCompiled) << cptest::narrow(text) << transcript();
        return static_cast<uint32_t>(r.value);
    }
};

// Hex constants act as unsigned when the top bit is set, so 0xFFFFFFFF / 2 is 0x7FFFFFFF while -1
// / 2 is 0. A plain decimal that is too large stops at 0x7FFFFFFF, but the U suffix allows the
// full range. Shift counts wrap at 32: 1 << 33 shifts by 1 and gives 2. (UINT16)70000 is 70000 -
// 65536 = 4464. Division by zero is a run-time error, so that row compiles.
TEST_F(Expressions, ConstantsAndArithmetic) {
    check({
        {u"0x10", 16},
        {u"010", 8},
        {u"2147483648", 0x7FFFFFFF},
        {u"4294967295U", 0xFFFFFFFFu},
        {u"12L", 12},
        {u"'A'", 65},
        {u"5Q", 0, u"**Illegal character 'Q' in numeric constant**", false},
        {u"0x", 0, u"Illegal character 'x' in numeric constant", false},
        {u"0xFFFFFFFF / 2", 0x7FFFFFFF},
        {u"-1 / 2", 0},
        {u"-7 % 3", static_cast<uint32_t>(-1)},
        {u"0xFFFFFFFF >> 4", 0x0FFFFFFF},
        {u"-16 >> 2", static_cast<uint32_t>(-4)},
        {u"1 << 33", 2},
        {u"1 + 2 * 3", 7},
        {u"(1 + 2) * 3", 9},
        {u"1, 2, 3", 3},
        {u"~0", 0xFFFFFFFF},
        {u"!5", 0},
        {u"!0", 1},
        {u"-0x10", 0xFFFFFFF0},
        {u"3 > 2 && 0", 0},
        {u"0 || 2", 1},
        {u"0xFFFFFFFF > 1", 1},
        {u"-1 > 1", 0},
        {u"6 & 3 | 8 ^ 1", 11},
        {u"(UINT16)70000", 4464},
        {u"(INT8)255", 0xFFFFFFFF},
        {u"-(INT8)255", 1},
        {u"sizeof(int)", 4},
        {u"sizeof(VOIDP)", sizeof(void*)},
        {u"sizeof(cpTestRecord)", sizeof(cptest::Record)},
        {u"sizeof(struct cpTestRecord)", sizeof(cptest::Record)},
        {u"sizeof 5", 4},
        {u"1 / 0", 0, u"Division by zero"},
    });
}

// Every row must fail to compile, so none of these assignments is expected to take effect and r
// and p need not point anywhere. Note that (1, 2) is refused although a bare 1, 2, 3 is accepted:
// the comma separates expressions only at the outer level.
TEST_F(Expressions, CompileErrors) {
    check({
        {u"1 +", 0, u"**Expected operand does not follow + operator**", false},
        {u"-", 0, u"**Operand expected after unary operator -**", false},
        {u"(1 + 2", 0, u"**\"\" found instead of expected ')'**", false},
        {u"(1, 2)", 0, u"**\",\" found instead of expected ')'**", false},
        {u"nosuch", 0, u"**Unknown identifier \"nosuch\"**", false},
        {u"(int", 0, u"**Required closing ) not present on cast**", false},
        {u"(int)", 0, u"**Operand does not follow type cast**", false},
        {u"sizeof(int", 0, u"**Required closing ) not present on sizeof**", false},
        {u"sizeof(void)", 0, u"**sizeof void operand - size undefined**", false},
        {u"(cpTestRecord)1", 0, u"**Can not cast to specified type**", false},
        {u"5 = 3", 0, u"**Can not assign to non-variable**", false},
        {u"5 += 3", 0, u"**Can not assign to non-variable**", false},
        {u"5 *= 3", 0, u"**Compount assignement (*=) to non-variable**", false},
        {u"s *= 3", 0, u"**Compound assignment (*=) to non-integral is inappropriate**", false},
        {u"x <<= s", 0, u"**Compound assignment (<<=) of non-integral value is inappropriate**", false},
        {u"\"abc\" * 2", 0, u"**Left operand of * is not integral**", false},
        {u"2 % \"abc\"", 0, u"**Right operand of % is not integral**", false},
        {u"\"abc\" + \"d\"", 0, u"**Pointer + pointer is inappropriate**", false},
        {u"1 - \"abc\"", 0, u"**Integral - pointer is inappropriate**", false},
        {u"~\"abc\"", 0, u"**Operand of ~ is not integral**", false},
        {u"*5", 0, u"**Operand of * is instance of data**", false},
        {u"&5", 0, u"**& operand does not have an address**", false},
        {u"5[1]", 0, u"**Operand of [] is instance of data**", false},
        {u"\"abc\"[]", 0, u"**void array index**", false},
        {u"\"abc\"[1", 0, u"**Expected ] missing after array index**", false},
        {u"\"abc\"[s]", 0, u"**Array index is not integral**", false},
        {u"5->x", 0, u"**Left of ->x is not pointer**", false},
        {u"5.x", 0, u"**Left of .x is not instance of struct/union**", false},
        {u"r->", 0, u"**\"\" after -> instead of identifier**", false},
        {u"r->Nope", 0, u"**\"Nope\" is not an element of the struct/union**", false},
        {u"r.Count", 0, u"**Left of .Count is not instance of struct/union**", false},
        {u"r->In->A", 0, u"**Left of ->A is not pointer**", false},
        {u"(*r).Nope", 0, u"**\"Nope\" is not a member of the struct/union**", false},
        {u"p->x", 0, u"**Left of ->x resolves to void**", false},
        {u"*p", 0, u"**Operand of * resolves to void**", false},
        {u"&&x", 0, u"**\"&&\" is unexpected in expression**", false},
        {u"&(&x)", 0, u"**& operand does not have an address**", false},
        {u"x++ ++", 0, u"**Can not ++ non-variable**", false},
        {u"arr = 1", 0, u"**Assignment to array - not supported**", false},
        {u"r = \"abc\"", 0, u"**Pointers resolve to different targets**", false},
        {u"r - \"abc\"", 0, u"**Pointer operands of - must both resolve to same representation**", false},
        {u"r == s", 0, u"**Pointer operands of == must both resolve to same representation**", false},
        {u"x = *r", 0, u"**Unsuitable assignment**", false},
    });
}

// The rows form one sequence. x goes 5, 7, 10, 9, 18, 36; x++ then yields 36 and leaves 37, and
// ++x followed by --x returns to 37. That is the value read through p, before 50 is stored through
// p and seen in x. Inserting or moving a row changes the values expected after it.
TEST_F(Expressions, VariablesAndAssignments) {
    check({
        {u"x = 5", 5},
        {u"x", 5},
        {u"x = y = 7", 7},
        {u"y", 7},
        {u"x += 3", 10},
        {u"x -= 1", 9},
        {u"x *= 2", 18},
        {u"x <<= 1", 36},
        {u"x++", 36},
        {u"x", 37},
        {u"++x", 38},
        {u"--x", 37},
        {u"n = 3", 3},
        {u"n + x", 40},
        {u"c = 'Z'", 90},
        {u"(s = \"hello\") != 0", 1},
        {u"s[1]", u'e'},
        {u"*s", u'h'},
        {u"*(s + 4)", u'o'},
        {u"s++, *s", u'e'},
        {u"arr[2] = 7", 7},
        {u"arr[2] + arr[0]", 7},
        {u"sizeof arr", 20},
        {u"*(arr + 2)", 7},
        {u"(p = &x) != 0", 1},
        {u"*(INT32 *)p", 37},
        {u"*(INT32 *)p = 50", 50},
        {u"x", 50},
        {u"arr[5]", 0, u"**Index of 5 >= size 5**"},
    });
    // Narrowing a variable into a smaller one follows PrecisionLossAllow.
    value(u"x = 70000");
    // The warning looked for below must come from u = x, not from an earlier statement.
    messages.clear();
    // UINT16 keeps the low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(value(u"u = x"), 4464u);
    EXPECT_TRUE(said(u">>Assignment results in loss of precision<<"));
    // The same assignment now fails at compile time, so the case that expects only a warning has
    // to run before this.
    __cpGlobal.PrecisionLossAllow = AllowableNo;
    check({{u"u = x", 0, u"**Assignment would lose precision**", false}});
}

TEST_F(Expressions, MembersThroughTheDictionary) {
    // Points r at record; the rows below read and write it through r.
    value(u"r = t\\Rec");
    // Storing the constant 0x12345 in the 16-bit Flags keeps 0x2345 and must do so silently,
    // unlike the narrowing of a variable. Subtracting pointers yields bytes, not elements: (r + 1)
    // - r is the size of the whole record. Index and null checks happen at run time, so those rows
    // compile.
    check({
        {u"r->Count", 41},
        {u"r->Flags", 0xBEEF},
        {u"r->Small", static_cast<uint32_t>(-5)},
        {u"r->Ok", 1},
        {u"r->Name[1]", u'n'},
        {u"r->In.B", static_cast<uint32_t>(-2)},
        {u"(*r).In.A", 7},
        {u"r->Grid[1][2]", 12},
        {u"r->Colour", 2},
        {u"r->Bits > 1", 1},
        {u"*r->Text", u't'},
        {u"sizeof(r->Ptrs)", 10 * sizeof(void*)},
        {u"sizeof r->Name", 20},
        {u"sizeof(r->Grid)", 48},
        {u"sizeof r->Grid[1]", 16},
        {u"r->Count = 42", 42},
        {u"r->Flags = 0x12345", 0x2345},
        {u"r->In.A += 1", 8},
        {u"*&r->Count", 42},
        {u"(r + 1) - r", sizeof(cptest::Record)},
        {u"r->Grid[3][0]", 0, u"**First index of 3 >= size 3**"},
        {u"r->Ptrs[10]", 0, u"**Index of 10 >= size 10**"},
        {u"r->Next->Count", 0, u"**Attempt to load element from NULL base**"},
        {u"r->InnerP->A", 0, u"**Attempt to load element from NULL base**"},
        {u"*r->Ptrs[0]", 0, u"**Operand of * resolves to void**", false},
    });
    // Reading the C++ object directly shows that the assignments reached the right members, not
    // merely that the expressions returned the right values.
    EXPECT_EQ(record.Count, 42);
    EXPECT_EQ(record.Flags, 0x2345);
    EXPECT_EQ(record.In.A, 8);
    value(u"r->Name = \"a name longer than ten\"");
    EXPECT_EQ(std::u16string(record.Name), u"a name lo");  // cut to the array with its terminator
    // A record linked to itself lets the chain be followed to any depth, ending at the Count of 42
    // stored above.
    record.Next = &record;
    EXPECT_EQ(value(u"r->Next->Next->Count"), 42u);
    // Uses eval because value() would cut the address to 32 bits.
    Result big = eval(u"r->Big");
    EXPECT_EQ(big.value, reinterpret_cast<uintptr_t>(&record.Big));  // a UINT64 is used by address
}

TEST_F(Expressions, CommandCalls) {
    Result r = eval(u"t\\Add 2 3");
    EXPECT_EQ(r.value, 5u);
    EXPECT_EQ(r.origin, OriginCommand);
    // The command is reported in upper case, although it was registered and called in mixed case.
    EXPECT_EQ(r.identifier, u"T\\ADD");
    // In the nested call the inner t\Add takes 1 and 2, and the outer one adds 3 to that result,
    // giving 6. 1 + t\Mark is 2 because SetUp reset the counter. t\Void yields 0 although its
    // handler returns 77, since its syntax declares no return type.
    check({
        {u"t\\Add 2 3 + 4", 9},
        {u"t\\Add t\\Add 1 2 3", 6},  // the inner call sees only its own arguments
        {u"t\\Count", 0},
        {u"1 + t\\Mark", 2},
        {u"t\\Narrow 7", 7},
        {u"t\\Void", 0},
        {u"add 1 2", 0, u"**Unknown identifier \"add\"**", false},
        {u"t\\Add 2", 0, u"**Required argument (B) not present**", false},
    });
    // Belongs to the last row above, t\Add 2, whose messages are still held. A row added after it
    // would clear them.
    EXPECT_TRUE(said(u">>End of statement before argument<<"));

    EXPECT_EQ(value(u"t\\Count 10 20 30"), 3u);
    EXPECT_EQ(countSeen, (std::vector<int32_t>{10, 20, 30}));

    // Both operands of a logical and are evaluated.
    markCalls = 0;
    EXPECT_EQ(value(u"0 && t\\Mark"), 0u);
    EXPECT_EQ(markCalls, 1);

    r = eval(u"t\\Text \"hi\"");
    // Needs the full-width value, because the command returns the address of textResult.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.value)), u"hi");
    // The handler returns 1 only if First is "key" and Rest is exactly "some value", so the equals
    // sign and the blanks around it must not end up in either argument.
    EXPECT_EQ(value(u"t\\Words key = some value"), 1u);

    // A narrowing argument converts with a warning, or is refused.
    value(u"x = 70000");
    messages.clear();
    EXPECT_EQ(value(u"t\\Narrow x"), 4464u);
    EXPECT_TRUE(said(u">>V - Value converts to argument with loss of precision<<"));
    __cpGlobal.PrecisionLossAllow = AllowableNo;
    // The refusal comes at compile time, so the handler is not reached.
    check({{u"t\\Narrow x", 0, u"**V - Value would lose precision**", false}});
    // *r is a whole record and cannot become an INT32. This too is refused while compiling, so r
    // does not have to point at anything.
    check({{u"t\\Add *r 1", 0, u"**A - Value is unsuitable for argument**", false}});

    // A thrown error stops the statement and is left in ErrorCode.
    shell->ErrorCode = 0;
    r = eval(u"t\\Fail 0x9000080A");
    EXPECT_EQ(shell->ErrorCode, 0x9000080Au);
    // -1 is the empty position: the argument section pushed for the call must be gone even though
    // the handler left by a throw.
    EXPECT_EQ(shell->ArgumentStackTop, -1);
}

TEST_F(Expressions, ArgumentsBecomeCastsAndArgumentMoves) {
    // Only compiles, without executing, so the p-code stays on the shell to be listed and has to
    // be freed at the end of the test.
    ASSERT_EQ(_cpccExpressionListCompile(shell, u"t\\Add 2 x"), cpccCompiled) << transcript();
    std::vector<std::u16string> code;
    // The list ends at a marker entry, not at a null pointer.
    for (__cppsPCodeEntry* e = _cppsFirst(shell->PCode); e->PCode != PCodePCodesEnd; e = _cppsNext(e))
        code.push_back(_cppsEntryDescribe(e));
    // The constant 2 goes through a cast before it becomes argument A, while x is already an INT32
    // and moves straight to B. The operand and argument sections are pushed and popped in pairs
    // around the call, which keeps a nested call's arguments apart from the outer ones.
    std::vector<std::u16string> expected = {
        u"Operand section push",
        u"Argument section mark",
        u"Operand section clear",
        u"Load signed 2",
        u"Load cast",
        u"Operation code 42",
        u"Operand top is argument A@0",
        u"Operand section clear",
        u"Load shell variable \"x\" 0",
        u"Operand top is argument B@0",
        u"Argument section push",
        u"Callback command \"T\\ADD\"",
        u"Argument section pop",
        u"Operand section pop",
        u"Callback return value",
    };
    EXPECT_EQ(code, expected);
    _cppsFreeFrom(shell->PCode, nullptr);
    _cpxsSectionClear(shell);
}

TEST_F(Expressions, MalformedInputNeverCrashes) {
    const char16_t* inputs[] = {
        u"((((((((((", u"))))", u"[[[", u"\"unterminated", u"'x", u"t\\Add ((", u"r->->", u"sizeof sizeof",
        u"*&*&*&x", u"x = = 1", u"@@", u"#", u"/* x */", u"1 +++ 2", u"(struct) 1", u"(unsigned) 1",
        u"t\\Count 1, 2, 3", u"x @ 1", u"r->Grid[0]", u"--", u"s[-1]", u"arr[-1]",
    };
    for (const char16_t* text : inputs) {
        messages.clear();
        // The result is dropped, as either outcome is accepted here; what matters is that the call
        // returns and leaves the stacks in order.
        eval(text);
        // Checked for each input, so that one which pops more than it pushed is named in the
        // failure.
        EXPECT_GE(shell->OperandStackTop, 0) << cptest::narrow(text);
    }
    // The stacks are back where they started.
    EXPECT_EQ(shell->OperandStackTop, 0);
    // The two stacks rest at different positions: 0 for operands, -1 for arguments.
    EXPECT_EQ(shell->ArgumentStackTop, -1);
}

// Shell threads have small stacks (64000 bytes requested): deep
// expressions are refused there instead of overflowing it; on a generous
// stack they compile up to the nesting limit.
TEST_F(Expressions, DeepNestingNeverOverflowsAShellStack) {
    // Repeats open and close depth times around inner, so a depth of 2 with parentheses around 1
    // gives ((1)).
    auto nest = [](int depth, std::u16string_view open, std::u16string_view inner, std::u16string_view close) {
        std::u16string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += inner;
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    struct Case {
        std::u16string text;
        // Says whether the depth stays under the limit of 64 levels; value is meaningful only when
        // it does.
        bool withinLimit;
        uint32_t value;
    } cases[] = {
        {nest(60, u"(", u"1", u")"), true, 1},
        {nest(60, u"- ", u"1", u""), true, 1},
        {nest(60, u"(INT32)", u"1", u""), true, 1},
        {nest(30, u"t\\Add ", u"1 2", u" 1"), true, 32},
        {nest(100, u"(", u"1", u")"), false, 0},
        {nest(70, u"~", u"1", u""), false, 0},
    };
    for (uint32_t stackSize : {64000u, 4u * 1024 * 1024}) {
        for (const auto& c : cases) {
            Result r;
            std::vector<std::u16string> seen;
            cptest::onThread(stackSize, [&] {
                // Capturing is switched on and off inside the thread's own function, and seen is
                // declared outside it so the messages can be read afterwards.
                _cpMessageCapture(&seen);
                r = eval(c.text.c_str());
                _cpMessageCapture(nullptr);
            });
            // Only the first 30 characters are shown, as the nested texts are long and repetitive.
            std::string what = cptest::narrow(c.text.substr(0, 30)) + " on " + std::to_string(stackSize) +
                               (seen.empty() ? std::string() : " " + cptest::narrow(seen[0]));
            bool stackRefused = !seen.empty() && seen[0] == u"**Expression too deeply nested for the shell's stack**";
            if (c.withinLimit && stackSize > 64000u) {
                EXPECT_EQ(r.compiled, cpccCompiled) << what;
                EXPECT_EQ(static_cast<uint32_t>(r.value), c.value) << what;
            } else if (c.withinLimit) {
                // On the small stack either outcome passes, a refusal or the right value, but a
                // wrong value or another error does not.
                EXPECT_TRUE(stackRefused || (r.compiled == cpccCompiled && r.value == c.value)) << what;
            } else {
                // Past the limit the compile must fail on both stack sizes. Which of the two
                // messages comes first depends on whether the stack or the level count runs out
                // sooner.
                EXPECT_NE(r.compiled, cpccCompiled) << what;
                EXPECT_TRUE(stackRefused || (!seen.empty() && seen[0] == u"**Expression nested more than 64 levels**"))
                    << what;
            }
        }
    }
}

}  // namespace
