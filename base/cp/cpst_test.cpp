// The intrinsic statements run through the real statement loop: control
// flow, the script's TRY/CATCH/THROW, COMMAND definitions, DECLARE with
// its limits, HELP and CG, and the refusals of misplaced statements.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/cp/cpsh.h"
#include "base/cp/cptest_support.h"

namespace {

// Feeds script lines to the fixture's shell and judges them by the messages written, the variable
// values left and the compile state afterwards. A line given to run() passes through
// _cpSourceProcess as launched input, and value() then evaluates an expression in that same shell.
// Variables and commands carry over from one run() to the next within a test, so later lines lean
// on earlier ones. The messages hold the output of the latest run(), so a check on them has to
// come before the next line is run.
class Statements : public CpTest {
protected:
    void SetUp() override {
        CpTest::SetUp();
        // The lookup of \IF keeps the statement groups from being registered again when they are
        // already there.
        if (!_cpcdFindExact(u"\\IF")) _cpstRegister();
        _cpcdFindExact(u"\\IF");
        // Clearing comes last, so that nothing written during setup can satisfy a said() check in
        // a test.
        messages.clear();
    }

    // Runs one launched line through the statement loop; returns the lines
    // written.
    std::vector<std::u16string> run(const char16_t* line) {
        messages.clear();
        _cpFieldSet(shell->Input, line);
        // Both positions go back to the start, as the new text replaces the old line in the same
        // Input field.
        shell->InputNext = shell->InputUnextract = 0;
        shell->InputSource = InputSourceLaunch;
        _cpSourceProcess(shell, 0);
        return messages;
    }
    // The cast keeps the low 32 bits, so an INT32 of -1 compares equal to -1 whatever the width of
    // the evaluated value.
    int32_t value(const char16_t* expression) { return static_cast<int32_t>(eval(expression).value); }
};

// Control flow: each line runs with fresh variables n and t (INT32);
// afterwards n and t hold the values given.
TEST_F(Statements, ControlFlowGivesTheDesignedResults) {
    struct Case {
        const char16_t* line;
        // Expected values after the line. With CONTINUE at n == 2, t counts the passes for n = 0,
        // 1, 3 and 4, hence 5 and 4. In the last nested loop CONTINUE still runs t++ but skips n =
        // 100, so t reaches 4 in each outer pass and n ends at 3. A BREAK in the inner FOR leaves
        // the WHILE running, which gives 2 and 3.
        int32_t n, t;
    } cases[] = {
        {u"IF (1) n = 1; else n = 2", 1, 0},
        {u"IF (0) n = 1; else n = 2", 2, 0},
        {u"IF (0) n = 1; t = 7", 0, 7},  // the next statement on the line still runs
        {u"IF (n == 0) { n = 3; t = 4 } else { n = 5 }", 3, 4},
        {u"WHILE (n < 5) n++", 5, 0},
        {u"WHILE (1) { n++; IF (n == 3) BREAK }", 3, 0},
        {u"FOR (n = 0; n < 4; n++) t += 2", 4, 8},
        {u"FOR (n = 0; n < 3; ) { n++; t++ }", 3, 3},  // empty Subsequent still repeats
        {u"FOR (n = 0; n < 5; n++) { IF (n == 2) CONTINUE; t++ }", 5, 4},
        {u"WHILE (n < 2) { n++; FOR (t = 0; 1; t++) { IF (t == 3) BREAK } }", 2, 3},
        {u"WHILE (n < 3) { n++; FOR (t = 0; t < 4; t++) { CONTINUE; n = 100 } }", 3, 4},
        {u"TRY THROW 5; CATCH 5 ALL; n = ERROR", 5, 0},
        {u"TRY THROW 6; CATCH 0x6; { n = ERROR; t = 1 }", 6, 1},
        {u"TRY n = 1; CATCH ALL; n = 2", 1, 0},
    };
    for (const Case& c : cases) {
        // Every case starts from zero; from the second case on the DECLAREs meet existing scope 0
        // variables, and the assignments clear what the previous case left.
        run(u"DECLARE n : INT32; DECLARE t : INT32; n = 0; t = 0");
        std::vector<std::u16string> out = run(c.line);
        EXPECT_EQ(value(u"n"), c.n) << cptest::narrow(c.line) << "\n" << transcript();
        EXPECT_EQ(value(u"t"), c.t) << cptest::narrow(c.line) << "\n" << transcript();
        // Control statements take sequence numbers while they compile. A count that did not return
        // to 0 would eat into the 40 available to later lines.
        EXPECT_EQ(shell->SequenceID, 0u) << cptest::narrow(c.line);
    }
}

// Lines refused or reported, with the message they must give.
TEST_F(Statements, MisplacedAndMalformedStatementsAreRefused) {
    struct Case {
        const char16_t* line;
        // Compared through said() after the line has run; the text includes the ** marks that
        // surround an error.
        const char16_t* message;
    } cases[] = {
        {u"BREAK", u"**No enclosing WHILE or FOR to break from**"},
        {u"IF (1) CONTINUE", u"**No enclosing WHILE or FOR to continue for**"},
        {u"TRY TRY n = 1; CATCH ALL; n = 2; CATCH ALL; n = 3", u"**TRY commands may not be used within a try statement**"},
        {u"TRY n = 1; CATCH ALL; TRY n = 2; CATCH ALL; n = 3", u"**TRY commands may not be used within catch statement**"},
        {u"TRY n = 1; CATCH five; n = 2", u"**Unrecognized ErrorCode \"five\"**"},
        {u"TRY THROW 6; CATCH 5; n = 2", u"**Script error (code 0x6) uncaught**"},
        {u"THROW 5", u"**Script error (code 0x5) uncaught**"},
        {u"RETURN 1", u"**RETURN only valid within command**"},
        {u"ArgExist x", u"**ArgExist only valid within command**"},
        {u"{ COMMAND c n = 1 }", u"**COMMAND only valid at scope 0**"},
        {u"CATCH ALL; n = 1", u"**CATCH seen as command - please verify TRY command syntax**"},
        {u"ELSE n = 1", u"**ELSE seen as command - please verify IF command syntax**"},
        {u"COMMAND 9c n = 1", u"**Command name \"9c\" is not valid identifier**"},
        {u"IF (1) { n = 1", u"**End of input before } of block**"},
        {u"IF (1) )", u"**Statement expected: \")\" found**"},
        {u"EXIT", u"**Can not EXIT from main shell**"},
        {u"CG nowhere", u"**Group \"nowhere\" is unknown**"},
        {u"HELP NoSuchThing", u"**Command NoSuchThing is unknown**"},
    };
    for (const Case& c : cases) {
        run(u"DECLARE n : INT32; n = 0");
        // EXIT is refused in the main shell, so the flag must be set for that case to give its
        // message.
        shell->IfMain = TRUE;
        run(c.line);
        EXPECT_TRUE(said(c.message)) << cptest::narrow(c.line) << "\n" << transcript();
        EXPECT_EQ(shell->SequenceID, 0u) << cptest::narrow(c.line);
        // These flags tell nested statements what surrounds them. One left set after a refusal
        // would, for example, let a later BREAK or RETURN compile outside any loop or command.
        EXPECT_FALSE(shell->IfTRYScan || shell->IfCATCHScan || shell->IfCommandScan || shell->IfBreakContinue);
        EXPECT_EQ(shell->StatementScope, 0);
    }
    // Nothing of a refused statement ran.
    run(u"n = 0; CATCH ALL; n = 1");
    // The assignment after the refused CATCH belongs to the refused text, so n keeps the 0 it was
    // given before it.
    EXPECT_EQ(value(u"n"), 0);
    // After a TRY whose catch part failed to compile, a new TRY is accepted.
    run(u"TRY n = 1; CATCH ALL; )");
    // The value 4 shows two things: the second TRY was not taken for a nested one, and its catch
    // part was skipped because nothing was thrown.
    run(u"TRY n = 4; CATCH ALL; n = 5");
    EXPECT_EQ(value(u"n"), 4) << transcript();
}

// The executor's sequence table has 40 entries: deeper nesting is refused
// while compiling, and nothing is left taken.
TEST_F(Statements, NestingBeyondTheSequenceTableIsRefused) {
    run(u"DECLARE n : INT32");
    std::u16string deep;
    // An IF takes two sequence numbers, so 19 of them use 38 of the 40.
    for (int i = 0; i < 19; ++i) deep += u"IF (1) ";
    run((deep + u"n = 7").c_str());
    EXPECT_EQ(value(u"n"), 7) << transcript();  // 38 numbers: allowed
    // Two more IFs would need 42 numbers. The whole line is refused while compiling, so none of
    // its IFs run and n stays 7.
    run((deep + u"IF (1) IF (1) n = 8").c_str());
    EXPECT_TRUE(said(u"**Control statements nested too deeply: more than 40 sequence numbers**")) << transcript();
    EXPECT_EQ(value(u"n"), 7);
    EXPECT_EQ(shell->SequenceID, 0u);
    // 300 blocks are opened and none is closed, so the scope has to come back to 0 through the
    // error path alone.
    std::u16string braces(300, u'{');
    run((u"IF (1) " + braces).c_str());  // reported, never a crash
    EXPECT_EQ(shell->StatementScope, 0);
}

TEST_F(Statements, DeclareChecksNamesSizesAndScopes) {
    // The two lengths sit on either side of the limit of 33: 32 characters are accepted, 33 are
    // refused and define nothing.
    std::u16string name32(32, u'a'), name33(33, u'b');
    run((u"DECLARE " + name32 + u" : INT32").c_str());
    EXPECT_NE(_cpvdFind(shell, name32.c_str()), nullptr) << transcript();
    run((u"DECLARE " + name33 + u" : INT32").c_str());
    EXPECT_TRUE(said(u"**Variable name \"" + name33 + u"\" >= maximum size of 33**")) << transcript();
    EXPECT_EQ(_cpvdFind(shell, name33.c_str()), nullptr);

    struct Case {
        const char16_t* line;
        // An empty message means that the output of the line is not compared.
        const char16_t* message;
    } cases[] = {
        {u"DECLARE z[0] : INT32", u"**Array size \"0\" is not non-zero numeric constant**"},
        {u"DECLARE z[x] : INT32", u"**Array size \"x\" is not non-zero numeric constant**"},
        {u"DECLARE g\\z : INT32", u"**Group qualifier in variable name g\\z**"},
        {u"{ DECLARE shared z : INT32 }", u"**Shared variables must be at scope 0**"},
        {u"DECLARE IF : INT32", u"**Variable name replaces command name**"},
        {u"DECLARE m[2][3] : INT32", u""},
    };
    for (const Case& c : cases) {
        run(c.line);
        if (c.message[0]) {
            EXPECT_TRUE(said(c.message)) << cptest::narrow(c.line) << "\n" << transcript();
        }
    }
    // The size is hexadecimal: 0x10 is 16 elements of one byte, so sizeof gives 16.
    run(u"DECLARE a[0x10] : UINT8");
    __cpvdData* a = _cpvdFind(shell, u"a");
    ASSERT_NE(a, nullptr) << transcript();
    EXPECT_EQ(a->ValueDetail.DereferenceType, tsxrDerefArray);
    EXPECT_EQ(eval(u"sizeof a").value, 16u);

    // Redefinition follows RedefineVariableAllow; hiding follows HideVariableAllow.
    __cpGlobal.RedefineVariableAllow = AllowableNo;
    // The variable a already exists at scope 0, so this DECLARE is a redefinition and not a
    // hiding.
    run(u"DECLARE a : INT32");
    EXPECT_TRUE(said(u"**DECLARE of \"a\" would redefine existing scope 0 variable**")) << transcript();
    __cpGlobal.RedefineVariableAllow = AllowableWarn;
    run(u"DECLARE a : INT32");
    EXPECT_TRUE(said(u">>Variable a redefined<<")) << transcript();
    // The block runs at scope 1, so its k is a second variable. The assignment of 2 goes to that
    // one, and the outer k still holds 1 after the block.
    run(u"DECLARE k : INT32; k = 1; { DECLARE k : INT32; k = 2 }");
    EXPECT_TRUE(said(u">>DECLARE of \"k\" hides existing scope 0 variable<<")) << transcript();
    EXPECT_EQ(value(u"k"), 1);
}

TEST_F(Statements, CommandDefinitionsRunReturnAndHelp) {
    shell->SourceName = _cpStrDup(u"Test");
    // RETURN has to end the body before 99 is reached; otherwise the last statement's value would
    // be the result.
    run(u"COMMAND twice:INT32 <v:INT32> { RETURN v * 2; 99 }");
    ASSERT_NE(_cpcdFindExact(u"\\TWICE"), nullptr) << transcript();
    run(u"DECLARE r : INT32; r = twice 21");
    EXPECT_EQ(value(u"r"), 42) << transcript();

    run(u"COMMAND last:INT32 <v:INT32> { v + 1 }");  // the last statement's value is the result
    run(u"r = last 6");
    EXPECT_EQ(value(u"r"), 7) << transcript();

    // The repeated argument gets indexes from 0, so for 4 5 6 the last index is 2, not the count
    // 3.
    run(u"COMMAND count:INT32 % <v:INT32> % ArgLastIndex v");
    run(u"r = count 4 5 6");
    EXPECT_EQ(value(u"r"), 2) << transcript();
    run(u"COMMAND has:BOOLEAN <a:INT32> [<b:INT32>] ArgExist b");
    run(u"r = has 1");
    EXPECT_EQ(value(u"r"), 0) << transcript();
    run(u"r = has 1 2");
    EXPECT_EQ(value(u"r"), 1) << transcript();

    auto out = run(u"HELP twice");
    EXPECT_TRUE(said(u"TWICE : twice:INT32 <v:INT32>")) << transcript();
    out = run(u"HELP \\");
    EXPECT_TRUE(said(u"twice : defined Test line 0")) << transcript();
    EXPECT_TRUE(said(u"IF ( Test ) ThenStatement [ \"else\" ElseStatement ]\n")) << transcript();
    EXPECT_TRUE(said(u"HELP % [ Topic ] %\n")) << transcript();
    out = run(u"HELP LOAD");
    EXPECT_TRUE(said(u"  * No more than 5 levels of files loading files\n")) << transcript();

    // Arguments are checked while the definition compiles.
    run(u"COMMAND bad <IF:INT32> <x:INT32> <x:INT32> x");
    // Both messages come from one run, since a bad argument is skipped and the remaining ones are
    // still checked.
    EXPECT_TRUE(said(u"**Argument name \"IF\" replaces command name**")) << transcript();
    EXPECT_TRUE(said(u"**More than one argument with name \"x\"**")) << transcript();
    EXPECT_EQ(shell->StatementScope, 0);
    EXPECT_EQ(_cpvdFind(shell, u"x"), nullptr);  // arguments end with the definition
}

TEST_F(Statements, CgChangesTheGroupAndListsGroups) {
    run(u"CG");
    EXPECT_TRUE(said(u"Defined groups:\n")) << transcript();
    run(u"CG nowhere");
    // A refused CG leaves the current group as it was, here the root.
    EXPECT_EQ(std::u16string(shell->Group), u"\\");
}

TEST_F(Statements, LoadRunsAScriptAndStopsAtFiveLevels) {
    std::string dir = root() + "/cpst";
    std::filesystem::create_directories(dir);
    // The block spans several lines of the file, so the loader must read on until its closing
    // brace: 0 + 1 + 10 gives 11.
    krtest::writeFile(dir + "/inc.cps", "n = n + 1\n{\n  n = n + 10\n}\n");
    // The script adds 1 and then loads itself. Five levels run and the sixth LOAD is refused, so n
    // ends at 5.
    krtest::writeFile(dir + "/self.cps", "n = n + 1\nLOAD " + dir + "/self.cps\n");
    run(u"DECLARE n : INT32; n = 0");
    run(kr::fromOs("LOAD " + dir + "/inc.cps").c_str());
    EXPECT_EQ(value(u"n"), 11) << transcript();
    run(u"n = 0");
    run(kr::fromOs("LOAD " + dir + "/self.cps").c_str());
    EXPECT_EQ(value(u"n"), 5) << transcript();
    EXPECT_TRUE(said(u"**LOAD recurse depth of 5 exceeded**")) << transcript();
    run(kr::fromOs("IF (1) LOAD " + dir + "/inc.cps").c_str());
    EXPECT_TRUE(said(u"**LOAD command not available as conditional statement**")) << transcript();
}

}  // namespace
