// The argument stack: sections, TRY save and restore, and the typed
// getters with their type, precision and undefined-argument checks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/cp/cptest_support.h"

namespace {

// Runs the argument stack and its getters on a shell from the CpTest fixture. The tests build a
// section the way a command call does: mark, push, then call() to make it current. They then set
// an allow level and compare the return value, the stored output and the message, where >> <<
// encloses a warning and ** ** an error. noHandler answers only the Syntax operation, which is
// enough to register a command with declared arguments.
uintptr_t noHandler(__piciScreenHandle, cpOperationEnum op, __cpHandle) {
    return op == Syntax ? reinterpret_cast<uintptr_t>(u"t\\cmd <A:INT32> [<Opt:INT32>] %[<Argument>]%") : 0;
}

class Arguments : public CpTest {
protected:
    // Text is duplicated because the stack releases what it holds and the tests pass literals. A
    // failed ASSERT_TRUE leaves only this helper; the test itself goes on.
    void push(const char16_t* name, int32_t index, __cpDataRepresentation rep, uintptr_t value, bool isSigned = true) {
        __cpOperand op;
        _cpOperandInit(&op, name, OriginComputed, rep);
        op.Index = index;
        op.ValueDetail.IsSigned = isSigned ? TRUE : FALSE;
        if (rep == RepresentationText)
            op.Value = reinterpret_cast<uintptr_t>(_cpStrDup(reinterpret_cast<const char16_t*>(value)));
        else
            op.Value = value;
        ASSERT_TRUE(_cpasPush(shell, &op));
    }
    // The arguments pushed after the mark become the current section.
    void call() { _cpasSectionPush(shell); }
    std::string eventLog() const {
        std::ifstream in(root() + "/log/EventLog.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(Arguments, IntegerGettersCheckPrecision) {
    _cpasSectionMark(shell);
    push(u"Big", 0, RepresentationIntegral, 70000);
    push(u"Minus", 0, RepresentationIntegral, 0xFFFFFFFFu);
    push(u"Wide", 0, RepresentationIntegral, 40000);
    push(u"Far", 0, RepresentationPointer, static_cast<uintptr_t>(0x123456789ull));
    push(u"Char", 0, RepresentationCHARZ, u'A');
    call();

    uint16_t u16 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    EXPECT_TRUE(__cpasArgVGetUINT16(shell, u"big", 0, &u16, u"f.cpp", 1));
    // 70000 - 65536 = 4464: the low 16 bits are stored although the loss is reported. Asking for
    // "big" also shows that case does not matter in names.
    EXPECT_EQ(u16, 4464);
    EXPECT_TRUE(said(u">>UINT16 argument precision loss for big (f.cpp 1)<<")) << transcript();

    messages.clear();
    // 0xFFFFFFFF has nothing but ones above the low 16 bits, which passes as an extended -1, so
    // this block must leave no message.
    EXPECT_TRUE(__cpasArgVGetUINT16(shell, u"Minus", 0, &u16, u"f.cpp", 2));
    EXPECT_EQ(u16, 0xFFFF);
    EXPECT_TRUE(__cpasArgVGetINT32(shell, u"Minus", 0, &i32, u"f.cpp", 3));
    EXPECT_EQ(i32, -1);
    EXPECT_TRUE(__cpasArgVGetUINT32(shell, u"Big", 0, &u32, u"f.cpp", 4));
    EXPECT_EQ(u32, 70000u);
    EXPECT_TRUE(messages.empty()) << transcript();

    __cpGlobal.ArgPrecisionAllow = AllowableNo;
    // 40000 is 0x9C40: bit 15 is set and the bits above it are clear, so this is no sign
    // extension. The output still gets the low bits, -25536.
    EXPECT_FALSE(__cpasArgVGetINT16(shell, u"Wide", 0, &i16, u"f.cpp", 5));
    EXPECT_EQ(i16, static_cast<int16_t>(40000));
    EXPECT_TRUE(said(u"**INT16 argument precision loss for Wide (f.cpp 5)**"));

    // A pointer is pointer-wide: a 32-bit getter loses its high bits.
    EXPECT_FALSE(__cpasArgVGetUINT32(shell, u"Far", 0, &u32, u"f.cpp", 6));
    EXPECT_EQ(u32, 0x23456789u);
    void* p = nullptr;
    EXPECT_TRUE(__cpasArgVGetVOIDP(shell, u"Far", 0, &p, u"f.cpp", 7));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), static_cast<uintptr_t>(0x123456789ull));
    EXPECT_TRUE(__cpasArgVGetVOIDP(shell, u"Minus", 0, &p, u"f.cpp", 8));
    EXPECT_EQ(reinterpret_cast<intptr_t>(p), -1);

    // CHARZ is not accepted by the integer getters.
    __cpGlobal.ArgTypeAllow = AllowableWarn;
    messages.clear();
    // The value is stored before the type check, so under Warn u16 holds the character's code, 65.
    EXPECT_TRUE(__cpasArgVGetUINT16(shell, u"Char", 0, &u16, u"f.cpp", 9));
    EXPECT_EQ(u16, u'A');
    EXPECT_TRUE(said(u">>Inconsistent UINT16 argument type for Char (f.cpp 9)<<"));
}

TEST_F(Arguments, TextAndBooleanGetters) {
    _cpasSectionMark(shell);
    push(u"Long", 0, RepresentationText, reinterpret_cast<uintptr_t>(u"abcdefghijklmnopqrst"));
    push(u"Flag", 0, RepresentationIntegral, 0x101);
    push(u"Number", 0, RepresentationIntegral, 5);
    call();

    char16_t buffer[8];
    EXPECT_TRUE(__cpasArgVGetCHARPZ(shell, u"Long", 0, buffer, 8, u"f.cpp", 1));
    // Seven characters and the terminator fill the buffer of 8.
    EXPECT_EQ(std::u16string(buffer), u"abcdefg");
    BOOLEAN b = 0;
    EXPECT_TRUE(__cpasArgVGetBOOLEAN(shell, u"Flag", 0, &b, u"f.cpp", 2));
    EXPECT_EQ(b, 1);  // the first byte

    __cpGlobal.ArgTypeAllow = AllowableNo;
    EXPECT_FALSE(__cpasArgVGetCHARPZ(shell, u"Number", 0, buffer, 8, u"f.cpp", 3));
    // The buffer held "abcdefg" from the earlier call; the getter empties it before it looks at
    // the type.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(said(u"**Invalid CHARPZ argument type for Number (f.cpp 3)**"));
    EXPECT_FALSE(__cpasArgVGetBOOLEAN(shell, u"Long", 0, &b, u"f.cpp", 4));
    EXPECT_TRUE(said(u"**Invalid BOOLEAN argument type for Long (f.cpp 4)**"));

    // Break also raises the assertion (an event-log entry here).
    __cpGlobal.ArgTypeAllow = AllowableBreak;
    EXPECT_FALSE(__cpasArgVGetBOOLEAN(shell, u"Long", 0, &b, u"f.cpp", 5));
    EXPECT_NE(eventLog().find("0xC0000404"), std::string::npos);
}

TEST_F(Arguments, UndefinedArgumentsAreReportedUnlessDeclared) {
    __cpcdCommandRegister(nullptr, noHandler, CommandCallback, nullptr, u"t.cpp", 1);
    shell->CommandData = _cpcdFindExact(u"T\\CMD");
    ASSERT_NE(shell->CommandData, nullptr);
    _cpasSectionMark(shell);
    push(u"A", 0, RepresentationIntegral, 1);
    call();

    int32_t v = 99;
    messages.clear();
    // Opt is declared in the syntax but was not pushed, so the caller gets FALSE and 0 without a
    // message.
    EXPECT_FALSE(__cpasArgVGetINT32(shell, u"Opt", 0, &v, u"t.cpp", 2));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(messages.empty()) << transcript();

    __cpGlobal.ArgUndefinedAllow = AllowableNo;
    v = 99;
    EXPECT_FALSE(__cpasArgVGetINT32(shell, u"Typo", 0, &v, u"t.cpp", 3));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(said(u"**Argument \"Typo\" undefined for command T\\CMD**"));
    EXPECT_TRUE(said(u">>Access from t.cpp line 3<<"));

    EXPECT_EQ(__cpasArgLastIndex(shell, u"Argument", u"t.cpp", 4), -1);
    __cpGlobal.ArgUndefinedAllow = AllowableYes;
    messages.clear();
    // Yes silences the report but does not turn a missing argument into a success.
    EXPECT_FALSE(__cpasArgVGetINT32(shell, u"Typo", 0, &v, u"t.cpp", 5));
    EXPECT_TRUE(messages.empty());
}

TEST_F(Arguments, SectionsIsolateNestedCalls) {
    _cpasSectionMark(shell);  // the outer command's arguments
    push(u"Outer", 0, RepresentationIntegral, 1);
    _cpasSectionMark(shell);  // a command called inside its argument list
    // The stack now has mark 0, Outer at 1 and mark 2; the three arguments go to 3 to 5. call()
    // makes 2 the base with 3 entries. The pop brings back mark 0 and top 1, so Second lands at 2
    // and the outer section ends up with 2 entries.
    push(u"Argument", 0, RepresentationIntegral, 10);
    push(u"Argument", 1, RepresentationIntegral, 11);
    push(u"Argument", 2, RepresentationIntegral, 12);
    call();
    __cpGlobal.ArgUndefinedAllow = AllowableYes;
    EXPECT_EQ(__cpasArgLastIndex(shell, u"argument", u"f", 1), 2);
    EXPECT_EQ(_cpasFind(shell, u"Outer", 0), nullptr);
    _cpasSectionPop(shell);
    push(u"Second", 0, RepresentationIntegral, 2);
    call();
    ASSERT_NE(_cpasFind(shell, u"Outer", 0), nullptr);
    ASSERT_NE(_cpasFind(shell, u"Second", 0), nullptr);
    EXPECT_EQ(_cpasFind(shell, u"Argument", 0), nullptr);
    EXPECT_EQ(shell->ArgumentStackEntries, 2);
    _cpasSectionPop(shell);
    EXPECT_EQ(shell->ArgumentStackTop, -1);
    EXPECT_EQ(shell->ArgumentStackMark, -1);
    EXPECT_EQ(shell->ArgumentStackEntries, 0);
}

TEST_F(Arguments, TryRestoreDropsWhatCameAfter) {
    _cpasSectionMark(shell);
    push(u"Kept", 0, RepresentationText, reinterpret_cast<uintptr_t>(u"kept"));
    __cpasTRYState state{};
    _cpasTRYSave(shell, &state);
    _cpasSectionMark(shell);
    push(u"Dropped", 0, RepresentationText, reinterpret_cast<uintptr_t>(u"dropped"));
    call();
    // Releases positions 2 and 3 and makes mark 0 pending again, although the inner section had
    // already become current. The next call() therefore opens the section that holds Kept.
    _cpasTRYRestore(shell, state);
    EXPECT_EQ(shell->ArgumentStackTop, state.Top);
    EXPECT_EQ(shell->ArgumentStackMark, state.Mark);
    call();
    EXPECT_NE(_cpasFind(shell, u"Kept", 0), nullptr);
    EXPECT_EQ(_cpasFind(shell, u"Dropped", 0), nullptr);
}

TEST_F(Arguments, OverflowIsReportedAndNothingIsStored) {
    // Has to be set before the shell is created. Of the three slots the mark takes 0, A takes 1
    // and B takes 2, so C fails at 3.
    __cpGlobal.StackSizeArgument = 3;
    __cpShellData* small = _cpShellCreate(u"Small", u"\\");
    ASSERT_NE(small, nullptr);
    // push() works on the fixture's shell member, so the small shell takes its place and is
    // swapped out again before it is destroyed.
    std::swap(shell, small);
    _cpasSectionMark(shell);
    push(u"A", 0, RepresentationText, reinterpret_cast<uintptr_t>(u"a"));
    push(u"B", 0, RepresentationIntegral, 2);
    __cpOperand op;
    _cpOperandInit(&op, u"C", OriginComputed, RepresentationText);
    op.Value = reinterpret_cast<uintptr_t>(_cpStrDup(u"c"));
    // The failed push has released op, so the test must not.
    EXPECT_FALSE(_cpasPush(shell, &op));
    EXPECT_TRUE(said(u"**internal ** Argument stack overflow at 3**"));
    EXPECT_EQ(shell->ArgumentStackTop, 2);
    // Unbalanced pops empty the stack instead of reading a marker that is
    // not there.
    _cpasSectionPop(shell);
    // The first pop dropped the pending mark with A and B. Now base 0 lies above top -1, and this
    // pop takes the error path.
    _cpasSectionPop(shell);
    EXPECT_TRUE(said(u"internal ** Argument section pop without section"));
    EXPECT_EQ(shell->ArgumentStackTop, -1);
    std::swap(shell, small);
    _cpShellDestroy(small);
}

}  // namespace
