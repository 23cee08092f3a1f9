// The p-code store and the executor: areas and their reuse, the control
// flow shapes of IF, WHILE, FOR, BREAK, CONTINUE and TRY, THROW, and
// commands defined in p-code.
#include <gtest/gtest.h>

#include "base/cp/cptest_support.h"
#include "base/pi/pie.h"

namespace {

// Answers the two operations the tests need: Syntax gives the declaration that registration
// parses, Execute throws, and anything else gets 0.
uintptr_t boomCommand(__piciScreenHandle, cpOperationEnum op, __cpHandle) {
    if (op == Syntax) return reinterpret_cast<uintptr_t>(u"t\\Boom <Code:UINT32>");
    if (op == Execute) THROW(0x9000080B);
    return 0;
}

// Builds p-code by hand in the shape of each statement, runs it and reads the shell variables
// afterwards. The helpers append to the shell's own store, so code piles up until run() or
// _cppsFreeFrom empties it.
class Executor : public CpTest {
public:
    void SetUp() override {
        CpTest::SetUp();
        declare(u"x", u"INT32");
        declare(u"i", u"INT32");
        declare(u"j", u"INT32");
        declare(u"total", u"INT32");
        __cpcdCommandRegister(nullptr, boomCommand, CommandCallback, nullptr, u"cpps_test.cpp", 1);
        // Dropped here so that the checks for an empty message list see just what the test itself
        // caused.
        messages.clear();
    }

    void emit(__cppsPCode code, uintptr_t detail = 0) { ASSERT_NE(_cppsAppend(shell->PCode, code, detail), nullptr); }
    // An expression, as a VALUE element compiles it.
    void expr(const char16_t* text) {
        emit(PCodeOperandSectionClear);
        ASSERT_EQ(_cpccExpressionListCompile(shell, text), cpccCompiled) << cptest::narrow(text) << transcript();
        // Compiling leaves operands on the shell's compile-time section; clearing it keeps one
        // expression from seeing those of the one before.
        _cpxsSectionClear(shell);
    }
    // Uses two sequence numbers: a false test goes to the end of `s`, where the else part begins,
    // and the then part jumps over the else part to the end of `s + 1`. Nested statements must be
    // given numbers outside this pair.
    void statementIf(const char16_t* test, uint32_t s, const std::function<void()>& then,
                     const std::function<void()>& otherwise = nullptr) {
        expr(test);
        emit(PCodeSequenceAdvanceFALSE, s);
        then();
        emit(PCodeSequenceAdvance, s + 1);
        emit(PCodeSequenceEnd, s);
        if (otherwise) otherwise();
        emit(PCodeSequenceEnd, s + 1);
    }
    // Uses one number for both directions: Repeat goes back to the start of `s`, and a false test
    // goes forward to its end. The continue point lies before the Repeat, so CONTINUE tests again;
    // the break point lies behind it, so BREAK leaves the loop.
    void statementWhile(const char16_t* test, uint32_t s, const std::function<void()>& body) {
        emit(PCodeBreakContinueScopeStart);
        emit(PCodeSequenceStart, s);
        expr(test);
        emit(PCodeSequenceAdvanceFALSE, s);
        body();
        emit(PCodeSequenceContinue);
        emit(PCodeSequenceRepeat, s);
        emit(PCodeSequenceBreak);
        emit(PCodeSequenceEnd, s);
        emit(PCodeBreakContinueScopeEnd);
    }
    // Uses three numbers, `s` to `s + 2`. The parts are emitted in the order they are written, so
    // the Subsequent part stands before the body although it runs after it. The path is: first,
    // test, jump over `next` to the body, back to `s + 1` for `next`, back to `s` for the test.
    void statementFor(const char16_t* first, const char16_t* test, const char16_t* next, uint32_t s,
                      const std::function<void()>& body) {
        emit(PCodeBreakContinueScopeStart);
        expr(first);
        emit(PCodeSequenceStart, s);
        expr(test);
        emit(PCodeSequenceAdvanceFALSE, s);
        // Passes over the Subsequent part, which must not run before the first pass of the body.
        emit(PCodeSequenceAdvance, s + 2);
        emit(PCodeSequenceStart, s + 1);
        if (next) expr(next);
        emit(PCodeSequenceRepeat, s);
        emit(PCodeSequenceEnd, s + 2);
        body();
        // CONTINUE lands here, ahead of the Repeat to `s + 1`, so the Subsequent part still runs
        // and the loop moves on.
        emit(PCodeSequenceContinue);
        emit(PCodeSequenceRepeat, s + 1);
        emit(PCodeSequenceBreak);
        emit(PCodeSequenceEnd, s);
        emit(PCodeSequenceEnd, s + 1);
        emit(PCodeBreakContinueScopeEnd);
    }
    // TRY try-part CATCH codes (0 is ALL) ; catch-part
    void statementTry(uint32_t s, const std::function<void()>& tryPart, std::vector<uint32_t> codes,
                      const std::function<void()>& catchPart) {
        emit(PCodeTRYStart);
        tryPart();
        // Reached when the try part ends without an error; it jumps past the catch list and the
        // catch part.
        emit(PCodeSequenceAdvance, s);
        for (uint32_t code : codes) {
            if (code)
                emit(PCodeCATCHCode, code);
            else
                emit(PCodeCATCHAll);
        }
        emit(PCodeCATCHCaught);
        catchPart();
        emit(PCodeCATCHEnd);
        emit(PCodeSequenceEnd, s);
        emit(PCodeTRYEnd);
    }
    // THROW takes its code from the top of the operand stack, so the expression must come directly
    // before it.
    void throwCode(const char16_t* code) {
        expr(code);
        emit(PCodeTHROW);
    }
    // Runs the store as the statement loop does and frees it.
    void run() {
        // Both stacks are saved before the run and put back after it, so a test whose code stops
        // halfway does not leave operands or arguments behind for the next one.
        __cpxsTRYState operands{};
        __cpasTRYState arguments{};
        _cpxsTRYSave(shell, &operands);
        _cpasTRYSave(shell, &arguments);
        // Cleared so that the values a test checks come from this run.
        shell->ErrorCode = 0;
        shell->ErrorLast = 0;
        _cppsExecute(shell, FALSE, shell->PCode, nullptr);
        _cppsFreeFrom(shell->PCode, nullptr);
        _cpxsTRYRestore(shell, operands);
        _cpasTRYRestore(shell, arguments);
    }
    // Reads the variable by evaluating its name as an expression, then narrows the result to the
    // INT32 it was declared as.
    int32_t get(const char16_t* name) {
        Result r = eval(name);
        return static_cast<int32_t>(r.value);
    }
};

TEST_F(Executor, StoreAreasAreChainedAndReused) {
    __cppsPCodeHeader* store = shell->PCode;
    // Fills slots 0 to 98. The 99th append already links a second area, because the end marker
    // needs a place there.
    for (int i = 0; i < 99; ++i) emit(PCodeStart);
    EXPECT_EQ(store->FirstArea->NextEntry, 99);  // full: the next entry goes to the linked area
    __cppsPCodeArea* second = reinterpret_cast<__cppsPCodeArea*>(store->FirstArea->PCodes[99].Detail);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(store->LastArea, second);
    emit(PCodeEnd);
    // PCodeEnd is an ordinary entry that ends a piece of code; the end of the store is the
    // separate marker PCodePCodesEnd, here one slot further on.
    EXPECT_EQ(second->PCodes[0].PCode, PCodeEnd);
    EXPECT_EQ(second->PCodes[1].PCode, PCodePCodesEnd);
    int count = 0;
    for (__cppsPCodeEntry* e = _cppsFirst(store); e->PCode != PCodePCodesEnd; e = _cppsNext(e)) ++count;
    // 99 entries in the first area and one in the second; the link between them is not seen by the
    // walk.
    EXPECT_EQ(count, 100);

    // Freed from the start, the same areas take the next statement.
    _cppsFreeFrom(store, nullptr);
    for (int i = 0; i < 100; ++i) emit(PCodeStart);
    // The same address shows that the second area was taken again, and its null link shows that no
    // third one was made.
    EXPECT_EQ(reinterpret_cast<__cppsPCodeArea*>(store->FirstArea->PCodes[99].Detail), second);
    EXPECT_EQ(reinterpret_cast<__cppsPCodeArea*>(second->PCodes[99].Detail), nullptr);

    // Freed from an entry of the second area: the next append lands there.
    __cppsPCodeEntry* cut = &second->PCodes[0];
    _cppsFreeFrom(store, cut);
    EXPECT_EQ(cut->PCode, PCodePCodesEnd);
    // The copied text belongs to the store from here on and is freed by the last _cppsFreeFrom.
    __cppsPCodeEntry* written = _cppsAppend(store, PCodeSourceText, reinterpret_cast<uintptr_t>(_cpStrDup(u"kept")));
    EXPECT_EQ(written, cut);
    EXPECT_EQ(_cppsEnd(store), &second->PCodes[1]);
    _cppsFreeFrom(store, nullptr);
}

TEST_F(Executor, MarksRollBackWhatFollows) {
    __cppsPCodeHeader* store = shell->PCode;
    emit(PCodeSourceText, reinterpret_cast<uintptr_t>(_cpStrDup(u"before")));
    _cppsMarkSet(store);
    __cppsPCodeEntry* mark = store->SectionMark;
    emit(PCodeOperandText, reinterpret_cast<uintptr_t>(_cpStrDup(u"rolled back")));
    // The code is now text, mark, operand text. The rollback frees the last two, and the end
    // marker takes the slot of the mark, which the checks below rely on.
    _cppsMarkRollback(store);
    // Null because this was the first mark and had no earlier one to go back to.
    EXPECT_EQ(store->SectionMark, nullptr);
    EXPECT_EQ(_cppsEnd(store), mark);
    EXPECT_EQ(_cppsFirst(store)->PCode, PCodeSourceText);
}

TEST_F(Executor, IfAndElse) {
    struct Case {
        const char16_t* test;
        int32_t expected;
    } cases[] = {{u"1", 10}, {u"0", 20}, {u"x == 0", 10}};
    for (const auto& c : cases) {
        statementIf(c.test, 1, [&] { expr(u"x = 10"); }, [&] { expr(u"x = 20"); });
        run();
        EXPECT_EQ(get(u"x"), c.expected) << cptest::narrow(c.test);
        // The last case tests x itself, so x has to be 0 again after the 20 set by the case
        // before.
        eval(u"x = 0");
    }
    // A test that leaves no operand counts as false.
    emit(PCodeOperandSectionClear);
    // No expression stands before the jump, so the operand section is empty when the test is made.
    // The shape is that of statementIf written out, with sequences 1 and 2.
    emit(PCodeSequenceAdvanceFALSE, 1);
    expr(u"x = 10");
    emit(PCodeSequenceAdvance, 2);
    emit(PCodeSequenceEnd, 1);
    expr(u"x = 20");
    emit(PCodeSequenceEnd, 2);
    run();
    EXPECT_EQ(get(u"x"), 20);
    EXPECT_TRUE(messages.empty()) << transcript();
}

TEST_F(Executor, LoopsBreakAndContinue) {
    // WHILE (i < 3) { i++; FOR (j = 0; j < 10; j++) { IF (j == 2) BREAK; total++ } }
    eval(u"i = 0, j = 0, total = 0");
    // The numbers must not overlap: WHILE has 1, FOR has 2 to 4 and IF has 5 and 6.
    statementWhile(u"i < 3", 1, [&] {
        expr(u"i++");
        statementFor(u"j = 0", u"j < 10", u"j++", 2, [&] {
            statementIf(u"j == 2", 5, [&] { emit(PCodeBreak); });
            expr(u"total++");
        });
    });
    run();
    // Each of the three outer passes adds 1 for j = 0 and j = 1 before the BREAK, so total is 3 *
    // 2 = 6. A BREAK that left both loops would give i = 1 and total = 2.
    EXPECT_EQ(get(u"i"), 3);
    EXPECT_EQ(get(u"total"), 6);

    // FOR (j = 0; j < 5; j++) { IF (j == 1) CONTINUE; total++ }
    eval(u"total = 0");
    statementFor(u"j = 0", u"j < 5", u"j++", 1, [&] {
        statementIf(u"j == 1", 4, [&] { emit(PCodeContinue); });
        expr(u"total++");
    });
    run();
    // j = 0, 2, 3 and 4 count and j = 1 is passed over. The loop ending at all shows that CONTINUE
    // still reaches j++.
    EXPECT_EQ(get(u"total"), 4);

    // FOR (x = 0; x < 3;) { x++ }: an empty Subsequent part still loops.
    statementFor(u"x = 0", u"x < 3", nullptr, 1, [&] { expr(u"x++"); });
    run();
    EXPECT_EQ(get(u"x"), 3);

    // A BREAK inside a TRY's try part leaves the loop and the TRY.
    eval(u"i = 0");
    // The test is the constant 1, so BREAK is the way out of the loop. The catch part would set i
    // to 100, which shows whether leaving the TRY was mistaken for an error.
    statementWhile(u"1", 1, [&] {
        statementTry(2, [&] {
            expr(u"i++");
            statementIf(u"i == 4", 3, [&] { emit(PCodeBreak); });
        }, {0}, [&] { expr(u"i = 100"); });
    });
    expr(u"x = 55");
    run();
    EXPECT_EQ(get(u"i"), 4);
    // Set by the statement behind the loop, so the run went on after the BREAK.
    EXPECT_EQ(get(u"x"), 55);
    EXPECT_TRUE(messages.empty()) << transcript();
}

TEST_F(Executor, TryCatchesByCode) {
    // TRY THROW 6 CATCH 5 ALL ; x = ERROR
    statementTry(1, [&] { throwCode(u"6"); }, {5, 0}, [&] { expr(u"x = 1"); });
    run();
    // A caught error is cleared from ErrorCode, while ErrorLast keeps the code for the catch part
    // to look at.
    EXPECT_EQ(shell->ErrorCode, 0u);
    EXPECT_EQ(shell->ErrorLast, 6u);
    EXPECT_EQ(get(u"x"), 1);

    // With only 5 in the list, 6 leaves the statement.
    eval(u"x = 0");
    statementTry(1, [&] { throwCode(u"6"); }, {5}, [&] { expr(u"x = 1"); });
    expr(u"x = 2");
    run();
    EXPECT_EQ(shell->ErrorCode, 6u);
    // Neither the catch part nor the statement after the TRY ran, so x keeps its 0.
    EXPECT_EQ(get(u"x"), 0);

    // An error thrown by a command is caught the same way; the stacks
    // are back as they were at the TRY.
    statementTry(1, [&] { expr(u"t\\Boom 1 + 1"); }, {0x9000080B}, [&] { expr(u"x = 3"); });
    run();
    EXPECT_EQ(shell->ErrorLast, 0x9000080Bu);
    EXPECT_EQ(get(u"x"), 3);

    // THROW 0 is refused and the run goes on.
    throwCode(u"0");
    expr(u"x = 4");
    run();
    EXPECT_TRUE(said(u"**Attempt to throw 0 as an error**"));
    EXPECT_TRUE(said(u">>THROW ignored<<"));
    EXPECT_EQ(get(u"x"), 4);
}

TEST_F(Executor, CommandsDefinedInPCode) {
    // COMMAND t\Twice:INT32 <V:INT32> RETURN V * 2, as COMMAND would leave
    // it in the global store.
    emit(PCodeCommandDefinition);
    emit(PCodeCommandName, reinterpret_cast<uintptr_t>(_cpStrDup(u"t\\Twice")));
    emit(PCodeCommandShortHelp, reinterpret_cast<uintptr_t>(_cpStrDup(u"t\\Twice : defined test line 3")));
    emit(PCodeCommandSyntax, reinterpret_cast<uintptr_t>(_cpStrDup(u"t\\Twice:INT32 <V:INT32>")));
    // Builds one load record the way the store expects it: the record and its copied name are
    // handed to the entry, which frees them.
    auto load = [&](__cpxsLoadType type, uint32_t number, const char16_t* name) {
        auto* record = new __cpxsLoadPCode{};
        record->LoadType = type;
        record->Numeric = number;
        record->Text = name ? _cpStrDup(name) : nullptr;
        emit(PCodeOperandLoad, reinterpret_cast<uintptr_t>(record));
    };
    // The operands are 0, V and 2. The multiplication takes the upper two, and the returned value
    // is the product, not the 0 beneath it.
    load(LoadSigned, 0, nullptr);
    load(LoadArgument, 0, u"V");
    load(LoadSigned, 2, nullptr);
    emit(PCodeOperandOperation, OpcodeMultiply);
    emit(PCodeCommandReturn);
    emit(PCodeEnd);
    __cppsPCodeEntry* start = _cppsCommandMove(shell->PCode, nullptr, _cpGlobalPCode());
    // The moved entries are still in the shell's store as unused slots; this empties it for the
    // next code.
    _cppsFreeFrom(shell->PCode, nullptr);
    ASSERT_NE(start, nullptr);
    __cpcdCommandRegister(shell, _cppsCallback, CommandPCode, start, u"script.cps", 3);
    // The command was declared as t\Twice and is looked up in upper case, the form its identifier
    // also has in the result below.
    __cpcdData* twice = _cpcdFindExact(u"T\\TWICE");
    ASSERT_NE(twice, nullptr) << transcript();
    EXPECT_EQ(twice->PCode, start);

    Result r = eval(u"t\\Twice 21 + 1");
    // The whole expression is one argument: (21 + 1) * 2 = 44. Taking just the 21 would give 42.
    EXPECT_EQ(r.value, 44u);
    EXPECT_EQ(r.identifier, u"T\\TWICE");
    // The command's frame of local variables has been given up again.
    EXPECT_EQ(shell->LocalVariableBase, 0);

    messages.clear();
    // The callback finds the command's code through CallbackArg, so it must be set before a direct
    // call.
    shell->CallbackArg = twice->PCode;
    twice->Callback(nullptr, HelpShort, shell);
    EXPECT_EQ(messages, std::vector<std::u16string>{u"t\\Twice : defined test line 3"});

    // A body that throws hands the error to the calling statement's TRY.
    emit(PCodeCommandSyntax, reinterpret_cast<uintptr_t>(_cpStrDup(u"t\\Inner")));
    load(LoadSigned, 9, nullptr);
    emit(PCodeTHROW);
    emit(PCodeEnd);
    start = _cppsCommandMove(shell->PCode, nullptr, _cpGlobalPCode());
    _cppsFreeFrom(shell->PCode, nullptr);
    __cpcdCommandRegister(shell, _cppsCallback, CommandPCode, start, u"script.cps", 9);
    // Turned on for the message checked at the end of this test, which names the command and the
    // code.
    __cpGlobal.IfThrowEcho = TRUE;
    messages.clear();
    statementTry(1, [&] { expr(u"t\\Inner"); }, {9}, [&] { expr(u"x = 9"); });
    run();
    EXPECT_EQ(shell->ErrorLast, 9u);
    EXPECT_EQ(get(u"x"), 9);
    EXPECT_TRUE(said(u">>Error thrown by cp command T\\INNER (code 9):<<")) << transcript();
}

// A command defined in p-code that calls itself without end stops before
// the shell's stack runs out, and the stacks come back balanced.
TEST_F(Executor, EndlessRecursionStopsOnAShellStack) {
    emit(PCodeCommandSyntax, reinterpret_cast<uintptr_t>(_cpStrDup(u"t\\Loop:INT32")));
    emit(PCodeOperandSectionPush);
    emit(PCodeArgumentSectionMark);
    emit(PCodeArgumentSectionPush);
    // The command's record does not exist yet: registering it needs the start of this code, and
    // the code needs the record. So Detail stays 0 until the loop below fills it in.
    emit(PCodeCallbackCommand);  // patched to this command below
    emit(PCodeArgumentSectionPop);
    emit(PCodeOperandSectionPop);
    emit(PCodeCallbackReturn);
    emit(PCodeEnd);
    __cppsPCodeEntry* start = _cppsCommandMove(shell->PCode, nullptr, _cpGlobalPCode());
    _cppsFreeFrom(shell->PCode, nullptr);
    __cpcdCommandRegister(shell, _cppsCallback, CommandPCode, start, u"script.cps", 1);
    __cpcdData* loop = _cpcdFindExact(u"T\\LOOP");
    ASSERT_NE(loop, nullptr);
    // Stops at the command's own PCodeEnd, so code behind it in the global store is not touched.
    // The patch must be in place before the command is called.
    for (__cppsPCodeEntry* e = start; e->PCode != PCodeEnd; e = _cppsNext(e))
        if (e->PCode == PCodeCallbackCommand) e->Detail = reinterpret_cast<uintptr_t>(loop);

    std::vector<std::u16string> seen;
    cptest::onThread(64000, [&] {
        // The capture is switched on and off inside the lambda, so `seen` gets the messages of
        // this one evaluation.
        _cpMessageCapture(&seen);
        eval(u"t\\Loop");
        _cpMessageCapture(nullptr);
    });
    // Must hold before the next line reads the first element.
    ASSERT_FALSE(seen.empty());
    // The nesting message has to be the very first one, ahead of whatever is reported while the
    // calls unwind.
    EXPECT_EQ(seen[0], u"**Command T\\LOOP nested too deeply for the shell's stack**");
    EXPECT_EQ(shell->ErrorCode, 0x90000809u);
    // These four values are those of a shell at rest; a push without its pop on the way out of the
    // nested calls would show up here.
    EXPECT_EQ(shell->LocalVariableBase, 0);
    EXPECT_EQ(shell->LocalVariableNextOffset, 1);
    EXPECT_EQ(shell->OperandStackTop, 0);
    EXPECT_EQ(shell->ArgumentStackTop, -1);
}

TEST_F(Executor, BrokenCodeIsReportedNotFollowed) {
    // Each case builds one piece of code that the statement compiler would not leave behind, with
    // the message the executor must give for it.
    struct Case {
        std::function<void(Executor*)> build;
        const char16_t* message;
    } cases[] = {
        {[](Executor* t) { t->emit(PCodeSequenceAdvance, 3); }, u"**internal ** sequence 3 no end marker found**"},
        {[](Executor* t) { t->emit(PCodeSequenceRepeat, 4); }, u"**internal ** sequence 4 start not found to repeat**"},
        {[](Executor* t) { t->emit(PCodeSequenceRepeat, 4000); },
         u"**internal ** sequence 4000 start not found to repeat**"},
        {[](Executor* t) { t->emit(PCodeBreak); }, u"**internal ** no sequence break marker found**"},
        {[](Executor* t) { t->emit(PCodeContinue); }, u"**internal ** no sequence continue marker found**"},
        {[](Executor* t) { t->emit(PCodeOperandTopIsReturn); }, u"**Unknown PCode 15**"},
        {[](Executor* t) { t->emit(static_cast<__cppsPCode>(77)); }, u"**Unknown PCode 77**"},
        {[](Executor* t) { t->emit(PCodeTHROW); }, u"**internal ** THROW with no operand stack top**"},
        {[](Executor* t) {
             // The code matches the thrown 5, but no Caught entry follows to say where the catch
             // part begins.
             t->emit(PCodeTRYStart);
             t->throwCode(u"5");
             t->emit(PCodeCATCHCode, 5);
         },
         u"**internal ** CATCH without Caught**"},
        {[](Executor* t) {
             // The error is thrown inside a TRY that has neither a catch list nor a CATCHEnd to go
             // to.
             t->emit(PCodeTRYStart);
             t->throwCode(u"5");
         },
         u"**internal ** TRY without CATCHEnd**"},
        {[](Executor* t) { t->emit(PCodeOperandOperation, 99); }, u"**internal ** Unknown Opcode 99**"},
    };
    for (auto& c : cases) {
        messages.clear();
        c.build(this);
        // run() also empties the store, so the broken code of one case does not reach the next.
        run();
        EXPECT_TRUE(said(c.message)) << cptest::narrow(c.message) << "\n" << transcript();
    }
}

TEST_F(Executor, DescriptionListsTheCode) {
    expr(u"x = 1");
    // PCodeNeverUsed does not occur in this code, so the listing runs to the end marker and closes
    // with the "End of PCode description" message.
    _cppsDescribe(shell, shell->PCode, nullptr, PCodeNeverUsed);
    std::vector<std::u16string> expected = {
        u"Start of PCode description",
        u"Operand section clear",
        u"Load shell variable \"x\" 0",
        u"Load signed 1",
        u"Operation code 0",
        u"End of PCode description",
        u"4 description entries detailed",
    };
    EXPECT_EQ(messages, expected);
    // Nothing was run here, so the store has to be emptied by hand.
    _cppsFreeFrom(shell->PCode, nullptr);
}

}  // namespace
