// Command declarations: identifiers and their limits, the declaration
// grammar, return types, redefinition and lookup.
#include <gtest/gtest.h>

#include "base/cp/cptest_support.h"
#include "base/pi/pie.h"

namespace {

// Checks registration, parsing and lookup by feeding syntax texts through a handler and comparing
// the table entries and messages that result. A test sets this variable through registerAs or
// directly, the handlers return it when asked for Syntax, and __cpcdCommandRegister parses it as
// it would any command. Most tests are tables of rows in which an accepted text is compared with
// the stored entry and a refused one with its message. The table is shared by the process, so
// commands registered by one row are still there for the next.
const char16_t* currentSyntax = nullptr;

uintptr_t declared(__piciScreenHandle, cpOperationEnum op, __cpHandle) {
    return op == Syntax ? reinterpret_cast<uintptr_t>(currentSyntax) : 0;
}
// Does the same as `declared` but has another address, so the redefinition test can tell from
// Callback which registration is in the table.
uintptr_t declaredAgain(__piciScreenHandle, cpOperationEnum op, __cpHandle) {
    return op == Syntax ? reinterpret_cast<uintptr_t>(currentSyntax) : 0;
}
// Throws whatever the operation, so the error comes up inside registerCommand while it asks for
// the syntax.
uintptr_t throwsOnSyntax(__piciScreenHandle, cpOperationEnum, __cpHandle) { THROW(0x90000801); }

// registerAs runs one registration and returns the entry now stored under that name, or null.
// After a refused redefinition this is the older entry, so a non-null result alone does not show
// that the new text was accepted.
class Declarations : public CpTest {
protected:
    __cpcdData* registerAs(const char16_t* syntax, cpCallback handler = declared, int line = 7) {
        currentSyntax = syntax;
        // Cleared first, so that said() and transcript() afterwards concern this registration
        // only.
        messages.clear();
        // Registered without a shell. The file and line given here are what messages quote as
        // "(cp/test.cpp 7)" when the default line is used.
        __cpcdCommandRegister(nullptr, handler, CommandCallback, nullptr, u"cp/test.cpp", line);
        std::u16string ident(syntax);
        while (!ident.empty() && ident[0] == u' ') ident.erase(0, 1);
        // Repeats the normalisation done at registration: cut at ":" or a blank, "/" to a
        // backslash, upper case, a leading backslash if there is none. "ds/Open:VOIDP" is looked
        // up as "DS\OPEN".
        ident = ident.substr(0, ident.find_first_of(u": "));
        for (auto& c : ident) c = c == u'/' ? u'\\' : _cpUpper(c);
        if (ident.find(u'\\') == std::u16string::npos) ident = u"\\" + ident;
        return _cpcdFindExact(ident);
    }
};

TEST_F(Declarations, IdentifiersAreNormalisedAndLimited) {
    // Lengths on either side of the limits: a group of 9 and a name of 32 are the longest
    // accepted, and 9 + 1 + 32 = 42 just stays below the identifier limit of 43. One more
    // character in the name makes 43, which is caught by the identifier check before the name
    // check is reached; the short group "g" in the last row lets the name check speak.
    const std::u16string group9(9, u'g'), group10(10, u'g'), name32(32, u'n'), name33(33, u'n');
    struct Case {
        std::u16string syntax;
        const char16_t* stored;  // null: refused
        const char16_t* message;
    } cases[] = {
        {u"ds/Open:VOIDP <DatasetName:CHARPZ>", u"DS\\OPEN", nullptr},
        {u"   Lonely", u"\\LONELY", nullptr},
        {u"a\\b\\c", u"A\\B\\C", nullptr},
        {group9 + u"\\" + name32, nullptr, nullptr},  // 42 characters
        {group9 + u"\\" + name33, nullptr, u"identifier >= 43 characters"},
        {group10 + u"\\x", nullptr, u"group component \"GGGGGGGGGG\" >= 10 characters"},
        {u"g\\" + name33, nullptr, u"name component"},
    };
    for (const auto& c : cases) {
        __cpcdData* e = registerAs(c.syntax.c_str());
        // The message decides whether a row expects refusal. The 42-character row has neither a
        // stored name nor a message: it must be accepted, and its name is not compared.
        if (c.message) {
            EXPECT_EQ(e, nullptr) << cptest::narrow(c.syntax);
            EXPECT_TRUE(said(c.message)) << transcript();
            EXPECT_TRUE(said(u"(cp/test.cpp 7)")) << transcript();
            continue;
        }
        ASSERT_NE(e, nullptr) << cptest::narrow(c.syntax) << transcript();
        if (c.stored) {
            EXPECT_EQ(std::u16string(e->CommandName), c.stored);
        }
    }
    // Looked up in lower case on purpose, while the entry holds "DS\OPEN"; the group lookup below
    // relies on the same matching.
    __cpcdData* open = _cpcdFindExact(u"ds\\open");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(std::u16string(open->GroupComponent), u"DS");
    EXPECT_EQ(std::u16string(open->NameComponent), u"OPEN");
    EXPECT_EQ(open->Return.Representation, RepresentationPointer);
    EXPECT_EQ(std::u16string(open->RegistrationFile), u"cp/test.cpp");
    EXPECT_TRUE(_cpcdGroupFind(u"ds"));
    EXPECT_TRUE(_cpcdGroupFind(u"\\"));
    // A name that was not registered must be missing, which shows that the two checks above do not
    // succeed for just any text.
    EXPECT_FALSE(_cpcdGroupFind(u"nogroup"));
}

// Runs each declaration through registration and compares the listing from _cpcdDefinitionText, so
// parser and listing are tested together. Elements are listed with a blank in front and marks
// without, which is why the repeat row reads "%[ <Argument#VALUE>]%".
TEST_F(Declarations, GrammarTable) {
    struct Case {
        const char16_t* syntax;
        const char16_t* listing;  // null: refused
        const char16_t* message;
    } cases[] = {
        {u"x\\a <Size:UINT16>", u" <Size#VALUE:UINT16>", nullptr},
        {u"x\\b <BufferSize:UINT32> <FormatString:CHARPZ> %[<Argument>]%",
         u" <BufferSize#VALUE:UINT32> <FormatString#VALUE:CHARPZ>%[ <Argument#VALUE>]%", nullptr},
        {u"x\\c % [<Control#TOKEN> [<#\"=\"> <Mode#TOKEN>]] %",
         u"%[ <Control#TOKEN>[ <#\"=\"#TEXT> <Mode#TOKEN>]]%", nullptr},
        {u"x\\d <Item#TOS> [<ByteCount:UINT16>]", u" <Item#TOS>[ <ByteCount#VALUE:UINT16>]", nullptr},
        {u"IF <#\"(\"> <Test> <#\")\"> <Then#STMT> [ <#\"else\"> <Else#STMT>]",
         u" <#\"(\"#TEXT> <Test#VALUE> <#\")\"#TEXT> <Then#STMT>[ <#\"else\"#TEXT> <Else#STMT>]", nullptr},
        {u"x\\e <#EOL> <:INT32> <Name#Syntax>", u" <#EOL#EOL> <:INT32#VALUE:INT32> <Name#SYNTAX>", nullptr},
        {u"x\\f", u" No Definition\n", nullptr},
        {u"x\\g [%<A>%]", nullptr, u"Repeat within optional sequence ([)"},
        {u"x\\h <Name#NBS:UINT16>", nullptr, u"Type specification is inappropriate for scan action"},
        {u"x\\i <Name", nullptr, u"End of line before end of argument specification"},
        {u"x\\j <>", nullptr, u"Empty argument specification"},
        {u"x\\k <A#FOO>", nullptr, u"Unknown scan \"FOO\""},
        {u"x\\l <A> ]", nullptr, u"] without matching [ (<A>)"},
        {u"x\\m [<A>", nullptr, u"Missmatched optional specifiers"},
        {u"x\\n %<A>", nullptr, u"Unmatched repeat specifiers"},
        {u"x\\o <A> x", nullptr, u"Expecting %[]< or \", but found x (<A>)"},
        {u"x\\p <A:NoType>", nullptr, u"type \"NoType\" [0x8000 NoType] is unknown"},
        {u"x\\q <A:UINT32 x>", nullptr, u"'x' found instead of expected >"},
        {u"x\\r:NoType", nullptr, u"Command \"X\\R\" (cp/test.cpp 7) registration ignored"},
        {u"x\\s <A:VOIDP *>", u" <A#VALUE:void **>", nullptr},
        {u"x\\t <A:VOIDP * *>", nullptr, u"'*' found instead of expected >"},
        {u"x\\u <A:CHARPZ>", u" <A#VALUE:CHARPZ>", nullptr},
    };
    for (const auto& c : cases) {
        __cpcdData* e = registerAs(c.syntax);
        // Refused rows must leave no entry and give their own message, so a text refused for a
        // different reason than intended still fails the test.
        if (!c.listing) {
            EXPECT_EQ(e, nullptr) << cptest::narrow(c.syntax);
            EXPECT_TRUE(said(c.message)) << cptest::narrow(c.syntax) << "\n" << transcript();
            // The bad return type row already names the final warning as its message; for the
            // other rows that warning is checked in addition to the parser's error.
            if (std::u16string_view(c.message).find(u"registration ignored") == std::u16string_view::npos) {
                EXPECT_TRUE(said(u"registration ignored")) << transcript();
            }
            continue;
        }
        ASSERT_NE(e, nullptr) << cptest::narrow(c.syntax) << "\n" << transcript();
        // Compared as narrow strings, so a mismatch prints as readable text.
        EXPECT_EQ(cptest::narrow(_cpcdDefinitionText(e->ScanDefinition)), cptest::narrow(c.listing))
            << cptest::narrow(c.syntax);
    }
    // A literal element is named after its literal and keeps the literal.
    __cpcdData* allow = _cpcdFindExact(u"X\\C");
    ASSERT_NE(allow, nullptr);
    const __cpsgData* literal = nullptr;
    // The loop keeps the last TEXT element, which is the right one because X\C declares a single
    // literal.
    for (const auto& el : *allow->ScanDefinition)
        if (el.ScanAction == ScanActionTEXT) literal = &el;
    ASSERT_NE(literal, nullptr);
    // The name keeps the "#" and the quotes while Text has the bare character, so both halves of
    // the literal handling are checked.
    EXPECT_EQ(std::u16string(literal->ArgName), u"#\"=\"");
    EXPECT_EQ(std::u16string(literal->Text), u"=");
    // A name alone is a polymorphic VALUE.
    const __cpsgData& item = (*_cpcdFindExact(u"X\\B")->ScanDefinition).back();
    EXPECT_EQ(item.ScanAction, ScanActionRepeatEnd);
    EXPECT_EQ((*_cpcdFindExact(u"X\\B")->ScanDefinition)[4].ValueDetail.Representation, RepresentationPoly);
}

TEST_F(Declarations, StructReturnsAndArgumentsFollowTheirControls) {
    // Relies on both struct controls standing at Warn when the test begins: the struct is
    // accepted, but the conversion must be announced.
    __cpcdData* e = registerAs(u"x\\rec:cpTestRecord");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(said(u">>Command \"X\\REC\" (cp/test.cpp 7) returns struct/ union - implicit pointer conversion<<"));
    EXPECT_EQ(e->Return.Representation, RepresentationPointer);
    // The return is now a pointer, so the record's type entry is found as the target and not as
    // the type itself.
    EXPECT_EQ(e->Return.TargetEntry, cptest::recordEntryData);

    e = registerAs(u"x\\arg <R:cpTestRecord>");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(said(u"cpTestRecord is struct/union - converted to pointer type"));
    EXPECT_EQ((*e->ScanDefinition)[0].ValueDetail.Representation, RepresentationPointer);

    // Under No the same kinds of declaration must be refused. New names are used, since x\rec and
    // x\arg are already in the table and would be returned by registerAs.
    __cpGlobal.StructCommandAllow = AllowableNo;
    __cpGlobal.StructArgumentAllow = AllowableNo;
    EXPECT_EQ(registerAs(u"x\\rec2:struct cpTestRecord"), nullptr);
    EXPECT_TRUE(said(u"**Command \"X\\REC2\" (cp/test.cpp 7) returns struct/ union - registration ignored**"));
    EXPECT_EQ(registerAs(u"x\\arg2 <R:struct cpTestInner>"), nullptr);
    // The message shows the type as written, "struct" included, because the display text keeps the
    // qualifier.
    EXPECT_TRUE(said(u"**struct cpTestInner is struct/union - not allowed**"));

    e = registerAs(u"x\\none");
    ASSERT_NE(e, nullptr);
    // Without ":" the return type comes from looking up VOID, which has to lead to the plain void
    // entry.
    EXPECT_EQ(e->Return.Representation, RepresentationVoid);
    EXPECT_EQ(e->Return.TSEntry, tsxrBase_void);
}

TEST_F(Declarations, RedefinitionFollowsRedefineCommandAllow) {
    ASSERT_NE(registerAs(u"ds/Open <A:INT32>", declared, 1), nullptr);
    // Kept to compare addresses: each later registration must work on this entry and not append
    // another.
    __cpcdData* first = _cpcdFindExact(u"DS\\OPEN");

    __cpGlobal.RedefineCommandAllow = AllowableNo;
    __cpcdData* e = registerAs(u"DS\\open <B:INT32> <C:INT32>", declaredAgain, 2);
    // Under No the lookup still succeeds, so the old callback and line number show that the second
    // declaration was turned away.
    EXPECT_EQ(e, first);
    EXPECT_EQ(e->Callback, &declared);
    EXPECT_EQ(e->RegistrationLine, 1);
    EXPECT_TRUE(said(u"**COMMAND \"DS\\OPEN\" would redefine definition from (cp/test.cpp 1)**"));
    EXPECT_TRUE(said(u">>COMMAND registration ignored<<"));

    __cpGlobal.RedefineCommandAllow = AllowableWarn;
    e = registerAs(u"DS\\open <B:INT32> <C:INT32>", declaredAgain, 3);
    EXPECT_EQ(e, first);  // the entry keeps its place
    EXPECT_EQ(e->Callback, &declaredAgain);
    EXPECT_EQ(e->RegistrationLine, 3);
    // Two arguments where the first declaration had one: the scan definition was replaced along
    // with the callback.
    EXPECT_EQ(e->ScanDefinition->size(), 2u);
    EXPECT_TRUE(said(u">>Command \"DS\\OPEN\" (cp/test.cpp 3) redefined from (cp/test.cpp 1)<<"));

    __cpGlobal.RedefineCommandAllow = AllowableYes;
    e = registerAs(u"ds/open", declared, 4);
    EXPECT_EQ(e, first);
    // The permissive setting replaces the entry without a word, where Warn names both places of
    // registration.
    EXPECT_TRUE(messages.empty()) << transcript();
    // The new text has no arguments, so the two-element definition from the step before must be
    // gone, not left behind.
    EXPECT_EQ(e->ScanDefinition, nullptr);
    // Counts the entries with this name: four registrations, spelt three ways, must leave a single
    // one.
    int count = 0;
    _cpcdForEach([&](__cpcdData& c) { count += _cpNameEqual(c.CommandName, u"DS\\OPEN"); });
    EXPECT_EQ(count, 1);
}

TEST_F(Declarations, LookupAsTyped) {
    ASSERT_NE(registerAs(u"Lone"), nullptr);
    ASSERT_NE(registerAs(u"grp\\Thing"), nullptr);
    // GetS exists in clib and in grp, so the rows can show that the shell's group is tried before
    // clib.
    ASSERT_NE(registerAs(u"clib\\GetS"), nullptr);
    ASSERT_NE(registerAs(u"grp\\GetS"), nullptr);
    // "thing" from the root group is not found, because it exists in GRP alone and other groups
    // are not searched. "lone" is found from GRP as well, since the root is tried for any
    // unqualified name.
    struct Case {
        const char16_t* group;
        const char16_t* typed;
        const char16_t* found;
    } cases[] = {
        {u"\\", u"lone", u"\\LONE"},
        {u"GRP", u"LONE", u"\\LONE"},
        {u"GRP", u"thing", u"GRP\\THING"},
        {u"\\", u"thing", nullptr},
        {u"\\", u"gets", u"CLIB\\GETS"},
        {u"grp", u"gets", u"GRP\\GETS"},
        {u"\\", u"Grp\\Thing", u"GRP\\THING"},
        {u"\\", u"\\lone", u"\\LONE"},
        {u"\\", u"", nullptr},
    };
    for (const auto& c : cases) {
        // Set for each row, as the unqualified lookup reads the group from the shell.
        _cpFieldSet(shell->Group, c.group);
        __cpcdData* e = _cpcdFindTyped(shell, c.typed);
        if (!c.found) {
            EXPECT_EQ(e, nullptr) << cptest::narrow(c.typed);
        } else {
            EXPECT_TRUE(e && std::u16string(e->CommandName) == c.found) << cptest::narrow(c.typed);
        }
    }
}

TEST_F(Declarations, RegistrationNeverThrows) {
    int before = 0;
    _cpcdForEach([&](__cpcdData&) { ++before; });
    // Three ways to fail: no handler at all, a handler without a syntax, and one that throws. The
    // entry count before and after shows that none left anything in the table.
    __cpcdCommandRegister(nullptr, nullptr, CommandCallback, nullptr, u"f", 1);
    // Set directly, as registerAs builds a string from its argument and cannot take null.
    currentSyntax = nullptr;
    __cpcdCommandRegister(nullptr, declared, CommandCallback, nullptr, u"f", 2);
    EXPECT_TRUE(said(u"registration ignored"));
    __cpcdCommandRegister(nullptr, throwsOnSyntax, CommandCallback, nullptr, u"f", 3);
    int count = 0;
    _cpcdForEach([&](__cpcdData&) { ++count; });
    EXPECT_EQ(count, before);
}

// The base library's own commands registered at start-up (through this
// implementation in this program): every declaration parses.
TEST_F(Declarations, TheLibrarysOwnDeclarationsParse) {
    // Handlers and names are copied out first, because registering from within _cpcdForEach would
    // change entries while the walk is still going on.
    std::vector<std::pair<cpCallback, std::u16string>> all;
    _cpcdForEach([&](__cpcdData& c) { all.emplace_back(c.Callback, c.CommandName); });
    for (const auto& [handler, name] : all) {
        messages.clear();
        __cpcdCommandRegister(nullptr, handler, CommandCallback, nullptr, u"again", 1);
        // An empty transcript also requires RedefineCommandAllow to replace silently at this
        // point, since these names are already in the table.
        EXPECT_TRUE(messages.empty()) << cptest::narrow(name) << "\n" << transcript();
    }
}

// Calls the type parser directly with reporting off. The rows with a message show which mistakes
// are reported all the same: those after a qualifier, and types that are found but cannot be
// represented.
TEST_F(Declarations, TypeNamesParseWithQualifiers) {
    struct Case {
        const char16_t* text;
        bool ok;
        __cpDataRepresentation representation;
        const char16_t* message;
    } cases[] = {
        {u"unsigned long", true, RepresentationIntegral, nullptr},
        {u"struct cpTestRecord *", true, RepresentationPointer, nullptr},
        {u"cpTestHandle", true, RepresentationPointer, nullptr},
        {u"cpTestColour", false, RepresentationVoid, nullptr},  // an enum tag needs "enum"
        {u"enum cpTestColour", true, RepresentationIntegral, nullptr},
        {u"CHARPZ", true, RepresentationCHARPZ, nullptr},
        {u"VOIDP *", true, RepresentationPointer, nullptr},
        {u"struct *", false, RepresentationVoid, u"\"*\" not expected after \"struct\" in type"},
        {u"struct 5", false, RepresentationVoid, u"type \"struct 5\" [0x0200 5] is unknown"},
        {u"struct Nope", false, RepresentationVoid, u"type \"struct Nope\" [0x0200 Nope] is unknown"},
        {u"float", false, RepresentationVoid, u"Unsupported target type 0x20"},
        {u"__int64", false, RepresentationVoid, u"Unsupported target type 0x1000"},
        {u"cpTestHandle *", true, RepresentationPointer, nullptr},
    };
    for (const auto& c : cases) {
        messages.clear();
        // Zeroed, because a parse that fails before the detail is built leaves it unwritten, and
        // the loop releases it in either case.
        __cpValueDetail d{};
        std::u16string display;
        bool ok = _cpcdTypeParse(shell, FALSE, c.text, &d, &display, nullptr);
        EXPECT_EQ(ok, c.ok) << cptest::narrow(c.text) << transcript();
        if (ok) {
            // Compared only after success; the representation in the failing rows is a filler.
            EXPECT_EQ(d.Representation, c.representation) << cptest::narrow(c.text);
        }
        if (c.message) {
            EXPECT_TRUE(said(c.message)) << cptest::narrow(c.text) << transcript();
        }
        _cpvdDetailRelease(&d);
    }
    __cpValueDetail d{};
    ASSERT_TRUE(_cpcdTypeParse(shell, TRUE, u"cpTestHandle *", &d, nullptr, nullptr));
    // cpTestHandle is a pointer already, so the "*" makes it a pointer to a pointer. The
    // representation is the same for both, and only DereferenceType tells them apart here.
    EXPECT_EQ(d.DereferenceType, tsxrDerefPointerPointer);
    _cpvdDetailRelease(&d);
}

}  // namespace
