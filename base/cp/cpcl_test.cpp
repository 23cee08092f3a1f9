// The built-in command library "clib" on the running library: formatting,
// strings, memory, word arrays, random numbers and the test queue between
// threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/cp/cp_standin.h"
#include "base/cp/cpcl.h"
#include "base/cp/cpsh.h"
#include "base/cp/cptest_support.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using cptest::contains;
using cptest::eventually;
using cptest::launch;
using cptest::logOf;

using Args = std::map<std::u16string, cpStandInValue>;

// The result comes back as the raw pointer-wide value whatever the command returns, so callers
// cast it to a pointer or narrow it to 32 bits themselves.
uintptr_t run(std::u16string_view name, const Args& args = {}) { return cpStandInRun(name, args); }
void* runP(std::u16string_view name, const Args& args = {}) { return reinterpret_cast<void*>(run(name, args)); }

// A managed block holding `text` (the commands take no other memory).
template <class T>
T* managedCopy(std::basic_string_view<T> text, std::size_t capacity) {
    // The capacity counts characters, not bytes. The copy writes no terminator: the text ends
    // because the rest of the block is still zero, so the capacity must exceed the text length by
    // at least one. For "cd" a capacity of 3 is just enough.
    auto* block = static_cast<T*>(_cpvdMalloc(static_cast<uint32_t>(capacity * sizeof(T))));
    std::copy(text.begin(), text.end(), block);
    return block;
}
// A string literal cannot deduce T through basic_string_view, so this overload fixes the character
// type and lets tests pass plain u"..." literals.
char16_t* managedText(std::u16string_view text, std::size_t capacity) { return managedCopy(text, capacity); }

// Fixture for the tests that need the running library. Scripts go through launch(), single
// commands through run(), and runLogged() serves where the text a command prints matters.
class CpLibraryTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        // The first shell may appear after the base set-up has returned, so this waits for it. A
        // failed assertion here keeps the test body from running.
        ASSERT_TRUE(eventually([] { return __cpGlobal.ShellCount == 1; }));
    }
    // Runs one command with its output on a logged screen.
    std::string runLogged(std::u16string_view name, const Args& args) {
        // A screen of its own keeps the command's output apart from other screens. The command's
        // result is dropped, so a test that needs both the result and the text runs the command
        // twice, as the MemTest checks do.
        __piciScreenHandle screen = piciScreenCreate(u"Logged");
        piciLogStart(screen, u"logged.txt", FALSE);
        cpStandInRun(name, args, screen);
        // The log is stopped while its screen still exists, and the file is read after that, when
        // nothing more is added to it.
        piciLogStop(screen);
        piciScreenDestroy(screen);
        return logOf("logged.txt");
    }
};

// These lines are run as typed, so the shell also parses the arguments. 0xFFFFFFFB is 2^32 - 5,
// which %d shows as -5.
TEST_F(CpLibraryTest, PrintFWritesConversionsAndReportsMissingArguments) {
    struct Case {
        const char16_t* line;
        const char* shown;
    } cases[] = {
        {u"PrintF \"n=%d u=%u x=%X\" 0xFFFFFFFB 7 255", "n=-5 u=7 x=ff"},
        {u"PrintF \"s=%s\\n\" \"txt\"", "s=txt\n"},
        {u"PrintF \"[%d][%s]\"", "[(missing %d argument)][(missing %s argument)]"},
        {u"PrintF \"100%% %q\"", "100% (unknown %q option)"},
        {u"clib\\PrintF \"%d %s\" 1", "1 (missing %s argument)"},
    };
    for (const auto& c : cases) {
        std::string out = launch(c.line);
        EXPECT_TRUE(contains(out, c.shown)) << kr::toOs(c.line) << "\n" << out;
        // Errors are framed with "**". A missing argument or unknown option is therefore reported
        // inside the formatted text and does not count as an error of the command.
        EXPECT_FALSE(contains(out, "**")) << out;
    }
}

// No values are passed for the conversions, and the marks are shorter than PrintF's. In "a%db%%%q"
// the %d without a value gives "<?>", %% gives "%" and the unknown %q gives "%?", which together
// make "a<?>b%%?".
TEST_F(CpLibraryTest, SPrintfFormatsIntoManagedMemory) {
    struct Case {
        uint64_t size;
        const char16_t* format;
        const char16_t* result;
    } cases[] = {
        {40, u"a%db%%%q", u"a<?>b%%?"},
        {4, u"abcdef", u"abc"},  // cut to the buffer, terminator included
    };
    for (const auto& c : cases) {
        auto* text = static_cast<char16_t*>(runP(u"SPrintf", {{u"BufferSize", c.size}, {u"FormatString", c.format}}));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), c.result);
        // The result has to be managed memory, because the other commands refuse any other
        // address, Free included.
        EXPECT_TRUE(_cpvdIsManaged(text));
    }
    // A size of 0 leaves no room even for the terminator, so the command returns null.
    EXPECT_EQ(run(u"SPrintf", {{u"BufferSize", uint64_t{0}}, {u"FormatString", u"x"}}), 0u);
}

TEST_F(CpLibraryTest, StringCommands) {
    // The result is pointer-wide and unsigned, so it must be narrowed to a signed 32-bit value
    // before it can equal -1.
    EXPECT_EQ(static_cast<int32_t>(run(u"StrCmp", {{u"String1", u"abc"}, {u"String2", u"abd"}})), -1);
    EXPECT_EQ(run(u"StrCmp", {{u"String1", u"abc"}, {u"String2", u"abc"}}), 0u);
    EXPECT_EQ(run(u"StrLen", {{u"String", u"hello"}}), 5u);
    EXPECT_EQ(run(u"AToI", {{u"StringToConvert", u"0x1F"}}), 31u);
    char16_t* buffer = managedText(u"ab", 32);
    char16_t* tail = managedText(u"cd", 3);
    run(u"StrCat", {{u"Dest", static_cast<void*>(buffer)}, {u"Src", static_cast<void*>(tail)}});
    EXPECT_EQ(std::u16string(buffer), u"abcd");
    // The buffer holds the longer "abcd" at this point. Reading back "cd" shows that the
    // terminator was copied too; without it the text would be "cdcd".
    run(u"StrCpy", {{u"Dest", static_cast<void*>(buffer)}, {u"Src", static_cast<void*>(tail)}});
    EXPECT_EQ(std::u16string(buffer), u"cd");
    // 0xFFFFFFF9 is -7 as a signed 32-bit number. The command returns the buffer it was given, so
    // a script can use the call directly as a string.
    EXPECT_EQ(runP(u"IToA", {{u"IntToConvert", uint64_t{0xFFFFFFF9}}, {u"Buffer", static_cast<void*>(buffer)}}),
              buffer);
    EXPECT_EQ(std::u16string(buffer), u"-7");
    _cpvdFree(buffer);
    _cpvdFree(tail);
}

TEST_F(CpLibraryTest, MemoryPatternsAndWordArrays) {
    auto* block = static_cast<uint8_t*>(_cpvdMalloc(8));
    run(u"MemSet", {{u"Destination", static_cast<void*>(block)}, {u"SetValue", uint64_t{0x44332211}},
                    {u"ByteCount", uint64_t{6}}});
    // The pattern is laid down low byte first and repeated. Six bytes take one whole word and the
    // first two bytes of the next, and the last two bytes keep the zeros the block started with.
    EXPECT_EQ(std::vector<uint8_t>(block, block + 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0, 0}));
    EXPECT_EQ(run(u"MemTest", {{u"Buffer", static_cast<void*>(block)}, {u"DataValue", uint64_t{0x44332211}},
                               {u"ByteCount", uint64_t{6}}}),
              1u);
    // The pattern now differs in its lowest byte alone, so the mismatch is at offset 0: the block
    // holds 11 where 10 is expected.
    std::string out = runLogged(u"MemTest", {{u"Buffer", static_cast<void*>(block)}, {u"DataValue", uint64_t{0x44332210}},
                                             {u"ByteCount", uint64_t{6}}});
    EXPECT_TRUE(contains(out, "Buffer at offset 0 has byte 11, which does not match byte 10\n")) << out;

    // Source and destination overlap by three bytes. A plain forward byte copy would spread the
    // first 0x11 over the whole range, so the expected 11 11 22 33 44 shows that the overlap is
    // handled. The final 22 is byte 5, beyond the copy.
    run(u"MemCpy", {{u"DestinationPointer", static_cast<void*>(block + 1)},
                    {u"SourcePointer", static_cast<void*>(block)}, {u"CopyAmountInBytes", uint64_t{4}}});
    EXPECT_EQ(std::vector<uint8_t>(block, block + 6), (std::vector<uint8_t>{0x11, 0x11, 0x22, 0x33, 0x44, 0x22}));
    _cpvdFree(block);

    void* words = runP(u"StructAlloc", {{u"Elements", uint64_t{4}}});
    ASSERT_NE(words, nullptr);
    run(u"StructElementSet", {{u"StructPtr", words}, {u"ElementNumber", uint64_t{2}}, {u"ElementValue", uint64_t{7}}});
    EXPECT_EQ(run(u"StructElementGet", {{u"StructPtr", words}, {u"ElementNumber", uint64_t{2}}}), 7u);
    // Element numbers start at 0, and an element that was never set reads as 0.
    EXPECT_EQ(run(u"StructElementGet", {{u"StructPtr", words}, {u"ElementNumber", uint64_t{0}}}), 0u);
    run(u"StructFree", {{u"StructPtr", words}});
}

TEST_F(CpLibraryTest, RandomHandlesFollowTheCongruentialSequence) {
    // state <- state x 3115821 + 1 mod 10^8; result = upper four digits scaled.
    uint32_t state = 1;
    // Each call advances the test's own state, so it is called once per round and its result
    // compared with both handles. From seed 1 the state becomes 3115822, its upper digits are 311,
    // and 311 x 100 / 10000 gives 3.
    auto expected = [&](uint32_t max) {
        // The product can reach about 3 x 10^14, so it must be computed in 64 bits before the
        // remainder is taken.
        state = static_cast<uint32_t>((uint64_t{state} * 3115821u + 1) % 100000000u);
        return ((state / 10000) * (max + 1)) / 10000;
    };
    // Two handles with the same seed are drawn from in turn. If they shared one state, the second
    // would already be a step ahead.
    void* a = runP(u"RandomNew", {{u"SeedValue", uint64_t{1}}});
    void* b = runP(u"RandomNew", {{u"SeedValue", uint64_t{1}}});
    for (int i = 0; i < 3; ++i) {
        uint32_t want = expected(99);
        EXPECT_EQ(run(u"RandomGet", {{u"RandomHandle", a}, {u"MaxValue", uint64_t{99}}}), want);
        EXPECT_EQ(run(u"RandomGet", {{u"RandomHandle", b}, {u"MaxValue", uint64_t{99}}}), want);
    }
    // For 0 the factor is 1 and the upper digits, at most 9999, divide down to 0. For 0xFFFFFFFF
    // the factor wraps round to 0.
    for (uint64_t max : {uint64_t{0}, uint64_t{0xFFFFFFFF}})
        EXPECT_EQ(run(u"RandomGet", {{u"RandomHandle", a}, {u"MaxValue", max}}), 0u);
    run(u"RandomFree", {{u"RandomHandle", a}});
    run(u"RandomFree", {{u"RandomHandle", b}});
}

TEST_F(CpLibraryTest, QueueTakesFromEitherEndAndShufflesInPlace) {
    void* q = runP(u"QueueNew");
    ASSERT_NE(q, nullptr);
    // With UseQueueHead 0 objects go in at the tail, so the list reads 1, 2, 3 from the head. The
    // two gets below then take 1 from the head and 3 from the tail, leaving 2.
    for (uint64_t v : {1, 2, 3})
        run(u"QueuePut", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{0}}, {u"ObjectToAdd", v}});
    EXPECT_EQ(run(u"QueueScan", {{u"QueueHandle", q}, {u"Object", uint64_t{2}}, {u"ScanAsCHARPZ", uint64_t{0}}}), 1u);
    EXPECT_EQ(run(u"QueueScan", {{u"QueueHandle", q}, {u"Object", uint64_t{9}}, {u"ScanAsCHARPZ", uint64_t{0}}}), 0u);
    EXPECT_EQ(run(u"QueueGet", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{1}}, {u"WaitForObject", uint64_t{0}}}),
              1u);
    EXPECT_EQ(run(u"QueueGet", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{0}}, {u"WaitForObject", uint64_t{0}}}),
              3u);
    EXPECT_EQ(run(u"QueueCountGet", {{u"QueueHandle", q}}), 1u);

    void* random = runP(u"RandomNew", {{u"SeedValue", uint64_t{5}}});
    for (uint64_t v : {4, 5, 6, 7})
        run(u"QueuePut", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{0}}, {u"ObjectToAdd", v}});
    run(u"QueueShuffle", {{u"QueueHandle", q}, {u"RandomHandle", random}});
    // The order after the shuffle depends on the generator, so the contents are compared without
    // order. A multiset also shows an object that was lost or doubled.
    std::multiset<uintptr_t> seen;
    while (run(u"QueueCountGet", {{u"QueueHandle", q}}) > 0)
        seen.insert(run(u"QueueGet", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{1}}, {u"WaitForObject", uint64_t{0}}}));
    EXPECT_EQ(seen, (std::multiset<uintptr_t>{2, 4, 5, 6, 7}));
    run(u"QueueShuffle", {{u"QueueHandle", q}, {u"RandomHandle", random}});  // empty: nothing to do
    run(u"RandomFree", {{u"RandomHandle", random}});
    run(u"QueueFree", {{u"QueueHandle", q}});
}

TEST_F(CpLibraryTest, QueueDumpNumbersObjectsFromTheHead) {
    void* q = runP(u"QueueNew");
    char16_t* word = managedText(u"word", 5);
    // The same text in a second block has a different address, so the scan below can find it only
    // by comparing the characters.
    char16_t* same = managedText(u"word", 5);
    run(u"QueuePut", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{0}}, {u"ObjectToAdd", uint64_t{26}}});
    std::string out = runLogged(u"QueueDump", {{u"QueueHandle", q}, {u"ShowAsCHARPZ", uint64_t{0}}});
    EXPECT_TRUE(contains(out, "Element #1: 26 (1a)\n")) << out;
    // The number 26 has to leave the queue before the text scan and dump, which treat objects as
    // string addresses.
    run(u"QueueGet", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{1}}, {u"WaitForObject", uint64_t{0}}});
    run(u"QueuePut", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{1}}, {u"ObjectToAdd", static_cast<void*>(word)}});
    EXPECT_EQ(run(u"QueueScan", {{u"QueueHandle", q}, {u"Object", static_cast<void*>(same)},
                                 {u"ScanAsCHARPZ", uint64_t{1}}}),
              1u);
    out = runLogged(u"QueueDump", {{u"QueueHandle", q}, {u"ShowAsCHARPZ", uint64_t{1}}});
    EXPECT_TRUE(contains(out, "Element #1: word (")) << out;
    // The queue holds the addresses, not the texts, so the test frees both blocks itself once the
    // queue is gone.
    run(u"QueueFree", {{u"QueueHandle", q}});
    _cpvdFree(word);
    _cpvdFree(same);
}

// Any number can be typed where a command takes an address: the commands
// use only memory the command processor handed out, as far as it reaches,
// and queues that are still live; anything else is an error on the screen
// and nothing is touched.
TEST_F(CpLibraryTest, AddressesTheProcessorDidNotHandOutAreRefused) {
    // The sizes follow from the lines. MemCpy to b + 4 with 5 bytes ends at byte 9 of 8, word 2 of
    // an array starts at byte 8, and "abc" with its terminator takes 8 bytes. The 0x410041 pattern
    // fills a 4-byte block with two letters and leaves no terminator.
    struct Case {
        const char16_t* line;
        const char* error;
    } cases[] = {
        {u"MemSet 0x7efd640031c0 0x11 4", "**Destination: 0x7efd640031c0 is not 4 bytes of memory the command processor "
                                          "handed out (cp\\MALLOC)**"},
        {u"DECLARE b : VOIDP; b = cp\\MALLOC 8; MemSet b 0x11 9", "is not 9 bytes of memory"},
        {u"DECLARE b : VOIDP; b = cp\\MALLOC 8; MemCpy (b + 4) b 5", "**DestinationPointer: 0x"},
        {u"DECLARE b : VOIDP; b = cp\\MALLOC 8; StructElementSet b 2 7", "StructPtr: 0x"},
        {u"StrCpy 0x7efd640031c0 \"abc\"", "**Dest: 0x7efd640031c0 is not 8 bytes"},
        {u"DECLARE b : VOIDP; b = cp\\MALLOC 4; MemSet b 0x410041 4; StrCpy (cp\\MALLOC 16) b",
         "does not end inside its block"},
        {u"IToA 12345 (cp\\MALLOC 8)", "**Buffer: 0x"},
        {u"Free 0x7efd640031c0", "**MemoryPointer: 0x7efd640031c0 is not 1 bytes"},
        {u"DECLARE b : VOIDP; b = cp\\MALLOC 8; Free (b + 2)", "is inside a block, not its start"},
        {u"QueueCountGet 0x12345678", "**QueueHandle: 0x12345678 is not a live queue of clib\\QueueNew**"},
        {u"DECLARE q : VOIDP; q = QueueNew; QueueFree q; QueuePut q 1 2", "is not a live queue"},
        {u"DECLARE b : VOIDP; b = cp\\MALLOC 64; QueueCountGet b", "is not a live queue"},
        {u"RandomGet 0x7efd640031c0 10", "**RandomHandle: 0x7efd640031c0 is not 4 bytes"},
    };
    for (const auto& c : cases) {
        std::string out = launch(c.line);
        // Block addresses change from run to run, so those cases compare just the fixed part of
        // the message.
        EXPECT_TRUE(contains(out, c.error)) << kr::toOs(c.line) << "\n" << out;
    }
    // What the processor handed out is taken, up to its last byte.
    std::string out = launch(
        u"DECLARE b : VOIDP; b = Malloc 8; MemSet b 0x44332211 8; PrintF \"<%u>\" MemTest b 0x44332211 8; "
        u"MemCpy (b + 4) b 4; StrCpy (b + 6) \"\"; Free b");
    // MemTest's 1 arrives through PrintF. The accepted calls end exactly at the block's end: the
    // copy fills bytes 4 to 7, and the empty string writes its two-byte terminator at 6 and 7.
    EXPECT_TRUE(contains(out, "<1>")) << out;
    EXPECT_FALSE(contains(out, "**")) << out;
}

// A waiting QueueGet returns 0 at once when every attached putter has
// detached; on a queue nobody attached to it waits for a put.
TEST_F(CpLibraryTest, WaitingQueueGetFollowsAttachments) {
    void* q = runP(u"QueueNew");
    Args get = {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{1}}, {u"WaitForObject", uint64_t{1}}};

    // The get blocks, so it runs on a second thread while this one puts the object. The arguments
    // are captured by reference and must outlive both waits.
    auto waiting = std::async(std::launch::async, [&] { return run(u"QueueGet", get); });
    // Here the timeout is the expected outcome: the queue is empty, but no thread has ever
    // attached, so the get must keep waiting.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    run(u"QueuePut", {{u"QueueHandle", q}, {u"UseQueueHead", uint64_t{0}}, {u"ObjectToAdd", uint64_t{42}}});
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 42u);

    // The pair brings the number of attached threads back to 0 while the queue still records that
    // one had attached. That difference separates a finished queue from one whose putters have yet
    // to come.
    run(u"QueueAttach", {{u"QueueHandle", q}});
    run(u"QueueDetach", {{u"QueueHandle", q}});
    auto ended = std::async(std::launch::async, [&] { return run(u"QueueGet", get); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Nothing was put this time, so the 0 means that the wait ended without an object.
    EXPECT_EQ(ended.get(), 0u);
    run(u"QueueFree", {{u"QueueHandle", q}});
}

TEST_F(CpLibraryTest, SettingsCommandsReadAndWriteNamedFiles) {
    // The reads below depend on this write. The value is stored as the text "12", which
    // ProfileStringGet returns as it is and ProfileIntGet converts to a number.
    run(u"ProfileStringWrite",
        {{u"Section", u"Test"}, {u"Keyword", u"Key"}, {u"NewValue", u"12"}, {u"FileName", u"clib.ini"}});
    auto* text = static_cast<char16_t*>(runP(
        u"ProfileStringGet", {{u"Section", u"Test"}, {u"Keyword", u"Key"}, {u"Default", u"none"}, {u"FileName", u"clib.ini"}}));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"12");
    EXPECT_EQ(run(u"ProfileIntGet",
                  {{u"Section", u"Test"}, {u"Keyword", u"Key"}, {u"Default", uint64_t{3}}, {u"FileName", u"clib.ini"}}),
              12u);
    // The keyword is absent from a section that does exist, so the default comes back.
    EXPECT_EQ(run(u"ProfileIntGet",
                  {{u"Section", u"Test"}, {u"Keyword", u"Absent"}, {u"Default", uint64_t{3}}, {u"FileName", u"clib.ini"}}),
              3u);
}

TEST_F(CpLibraryTest, MissingRequiredArgumentDoesNothing) {
    // Without its required argument a command returns 0, which for RandomNew means a null handle.
    EXPECT_EQ(run(u"RandomNew"), 0u);
    EXPECT_EQ(run(u"StrLen"), 0u);
}

TEST(CpclRandom, AdvancesTheStateAndScales) {
    uint32_t state = 0;  // a state of 0 is legal
    // From 0 the state becomes 0 x 3115821 + 1 = 1. Its upper four digits are 0, so the result is
    // 0 although the state did move on.
    EXPECT_EQ(cpclRandom(&state, 99), 0u);
    EXPECT_EQ(state, 1u);
    // This is the largest state the modulus allows. It steps to 96884180, a value that 32-bit
    // arithmetic would get wrong.
    state = 99999999;
    uint32_t expected = static_cast<uint32_t>((uint64_t{99999999} * 3115821u + 1) % 100000000u);
    cpclRandom(&state, 10);
    EXPECT_EQ(state, expected);
    // A null handle has no state to advance, and the function returns 0.
    EXPECT_EQ(cpclRandom(nullptr, 10), 0u);
}

}  // namespace
