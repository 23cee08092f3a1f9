// The work manager's console commands, run through the stand-in runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gswm.h"
#include "base/gs/gswm_internal.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr pidtTime kEpoch = 1'000'000'000;
pidtTime fixedClock() { return kEpoch; }

// Declared apart from the definition to carry the format attribute, which GCC does not accept
// after the declarator of a definition. The compiler then checks the arguments of the expected
// texts.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The capture must exist before the command runs and be read before it goes out of scope. `result`
// receives the command's return value, needed for the handle that gswm\work gives back.
std::string run(const char16_t* name, const std::map<std::u16string, cpStandInValue>& args = {},
                uintptr_t* result = nullptr) {
    krtest::ScreenCapture screen;
    uintptr_t r = cpStandInRun(name, args);
    if (result) *result = r;
    return screen.text();
}

class Commands : public KrBaseTest {
protected:
    void SetUp() override {
        // Set before the base set-up, so that a manager started there sees the fixed time from its
        // first reading. TearDown undoes the two steps in reverse order.
        _gswmClockSet(fixedClock);
        KrBaseTest::SetUp();
    }
    void TearDown() override {
        KrBaseTest::TearDown();
        _gswmClockSet(nullptr);
    }
    // Only this setting is given; the thread limits keep their defaults of 1 and 5, which the
    // table dump test expects in its heading.
    std::string settings() override { return "[Work Manager]\nGlobalParameterBufferSize=256\n"; }
};

// What gswm\BufferDump shows.
struct BufferView {
    uint64_t address = 0;
    uint32_t used = 0, size = 0, increment = 0;
    struct Entry {
        uint64_t data;
        std::string signature;
        uint32_t size;
        uint64_t owner, next;
    };
    std::vector<Entry> entries;
    // Set only by the "Empty Buffer" line, so a dump with neither entries nor that line can be
    // told apart.
    bool empty = false;
};

// Checks the fixed lines while parsing. EXPECT is used throughout because the ASSERT macros return
// without a value and cannot stand in a function that returns one.
BufferView bufferDump() {
    std::istringstream in(run(u"gswm\\BufferDump"));
    BufferView v;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(sscanf(line.c_str(), "Buffer: Address: %lx   Used: %u   Size: %u   Increment: %u", &v.address, &v.used,
                     &v.size, &v.increment),
              4)
        << line;
    std::getline(in, line);
    EXPECT_EQ(line, "");
    std::getline(in, line);
    EXPECT_EQ(line, "Address:     Signature:     Size:     Work Handle:    Next:");
    while (std::getline(in, line)) {
        if (line == "Empty Buffer") {
            v.empty = true;
            continue;
        }
        BufferView::Entry e{};
        // The width 15 in the scan format leaves room for the terminator in these 16 bytes.
        char signature[16] = {};
        EXPECT_EQ(sscanf(line.c_str(), "%lx %15s %u %lx %lx", &e.data, signature, &e.size, &e.owner, &e.next), 5)
            << line;
        e.signature = signature;
        v.entries.push_back(e);
    }
    return v;
}

// Entries lie back to back from the buffer's start, each linked to the
// next, and each owner's WorkParameter is its entry's data.
void expectPacked(const BufferView& v) {
    const uint64_t header = sizeof(__gswmParameterHeader);
    // Tracks where the next header should start. With a 32-byte header and 136-byte entries, the
    // second entry's data is expected 168 bytes from the buffer's address.
    uint64_t at = v.address;
    for (size_t i = 0; i < v.entries.size(); ++i) {
        const auto& e = v.entries[i];
        EXPECT_EQ(e.signature, "OK");
        EXPECT_EQ(e.data, at + header);
        EXPECT_EQ(e.next, i + 1 < v.entries.size() ? at + e.size : 0u);
        // The owner shown in the dump is a live item of this process, so its address can be cast
        // back and read. This catches a move that left an owner pointing at the old place.
        EXPECT_EQ(address(reinterpret_cast<__gswmHandle>(e.owner)->WorkParameter), e.data);
        at += e.size;
    }
    // The sizes must add up to the used count, so no gap or unlisted entry remains at the end.
    EXPECT_EQ(at - v.address, v.used);
}

TEST_F(Commands, ParametersPackBackToBackAndTheBufferGrowsAndShrinksByIncrements) {
    // The 100 bytes are rounded up to 104, a multiple of 8, and the 32-byte header makes 136.
    const uint32_t n = sizeof(__gswmParameterHeader) + 104;  // 100 bytes, padded to keep headers aligned
    ASSERT_EQ(n, 136u) << "the sizes below assume this entry size";
    BufferView v = bufferDump();
    EXPECT_TRUE(v.empty);
    EXPECT_EQ(v.size, 256u);
    EXPECT_EQ(v.increment, 256u);

    struct Step {
        const char* what;
        int remove;  // entry to remove, or -1 to add 100 bytes
        uint32_t used, size;
    };
    // The steps build on each other. Two entries need 272 bytes, so 256 grows to 512, and three
    // need 408, which fits. Back at 272 the spare 240 is not above one increment, so the size
    // stays; at 136 the spare 376 is, and the buffer shrinks to 256. At 0 it stays, since one
    // increment is the floor.
    const Step steps[] = {
        {"first entry fits", -1, n, 256},
        {"second grows by one increment", -1, 2 * n, 512},
        {"third fits", -1, 3 * n, 512},
        {"removing the first moves the others down", 0, 2 * n, 512},
        {"removing the last shrinks to one increment", 1, n, 256},
        {"removing the only one empties the buffer", 0, 0, 256},
    };
    std::vector<uint64_t> owners;
    for (const Step& s : steps) {
        if (s.remove < 0) {
            run(u"gswm\\AddParameter", {{u"Size", uint64_t{100}}});
        } else {
            // The owners are noted before the removal and the removed one is struck out, so the
            // comparison below proves that the right entry went and the others kept their order.
            owners = {};
            for (const auto& e : bufferDump().entries) owners.push_back(e.owner);
            // The address is taken from a fresh dump each time, as earlier steps may have moved
            // the entries.
            run(u"gswm\\RemoveParameter",
                {{u"Parameter", reinterpret_cast<void*>(bufferDump().entries[s.remove].data)}});
            owners.erase(owners.begin() + s.remove);
        }
        v = bufferDump();
        EXPECT_EQ(v.used, s.used) << s.what;
        EXPECT_EQ(v.size, s.size) << s.what;
        EXPECT_EQ(v.empty, s.used == 0) << s.what;
        expectPacked(v);
        if (s.remove >= 0) {
            std::vector<uint64_t> left;
            for (const auto& e : v.entries) left.push_back(e.owner);
            EXPECT_EQ(left, owners) << s.what;
        }
    }
}

TEST_F(Commands, RemoveParameterTakesOnlyParametersOfAddParameter) {
    uint8_t data[8] = {};
    // The delay keeps the item pending, so its parameter stays in the buffer throughout the test.
    __gswmHandle queued = gswmWorkToDo([](void*) {}, data, sizeof(data), 100);
    // The first address is a true entry, refused because its owner is a table slot and not a
    // console item. The others lie inside that entry's data, at null and outside the buffer, and
    // match no entry.
    const std::vector<void*> refused = {queued->WorkParameter, static_cast<uint8_t*>(queued->WorkParameter) + 8,
                                        nullptr, data};
    for (void* p : refused) {
        EXPECT_EQ(run(u"gswm\\RemoveParameter", {{u"Parameter", p}}),
                  printed("%lx is not a parameter of gswm\\AddParameter\n", address(p)));
    }
    // The refusals must also leave the queued item's entry in place, still linked to its owner.
    EXPECT_EQ(bufferDump().entries.size(), 1u);
    EXPECT_EQ(address(queued->WorkParameter), bufferDump().entries[0].data);
}

TEST_F(Commands, TableDumpShowsTheItemsThatWorkQueuesAndCancelDrops) {
    const auto m = _gswmCurrent();
    const std::string heading =
        printed("Global Info:\nTable: %lx   Threads: 1   Min: 1   Max: 5\n\n", address(m->Table)) +
        "Handle:   Status:    Function:   Parameter:  Start:\n";
    EXPECT_EQ(run(u"gswm\\TableDump"), heading + "Empty Table\n");

    uintptr_t handle = 0;
    run(u"gswm\\work", {{u"DelayInSeconds", uint64_t{100}}}, &handle);
    auto* slot = reinterpret_cast<__gswmHandle>(handle);
    // In an empty table the item is expected in the first slot.
    ASSERT_EQ(slot, m->Table);
    const time_t start = kEpoch + 100;
    struct tm tm {};
    char when[32];
    // asctime_r writes 26 bytes including its newline and terminator, so 32 are enough. Local time
    // is used to match the dump.
    asctime_r(localtime_r(&start, &tm), when);
    EXPECT_EQ(run(u"gswm\\TableDump"),
              heading + printed("%-9lx %-10s %-11lx %-11lx %-26s", handle, "Pending",
                                reinterpret_cast<uintptr_t>(&__gswmTestWorkFunction),
                                address(slot->WorkParameter), when));

    void* function = reinterpret_cast<void*>(&__gswmTestWorkFunction);
    run(u"gswm\\Cancel", {{u"Handle", reinterpret_cast<void*>(handle)}, {u"FuncPtr", function}});
    EXPECT_EQ(run(u"gswm\\TableDump"), heading + "Empty Table\n");
    // The cancelled slot no longer holds the function, so the wait returns at once and prints
    // nothing.
    EXPECT_EQ(run(u"gswm\\wait", {{u"Handle", reinterpret_cast<void*>(handle)}, {u"FuncPtr", function}}), "");

    // One byte into the table lies within its range but not at the start of a slot, so it must be
    // refused.
    void* notASlot = reinterpret_cast<uint8_t*>(m->Table) + 1;
    EXPECT_EQ(run(u"gswm\\Cancel", {{u"Handle", notASlot}, {u"FuncPtr", function}}),
              printed("%lx is not a work handle\n", address(notASlot)));
}

TEST_F(Commands, TheTestWorkFunctionPrintsOnItsScreenAndAStopCutsItsPauseShort) {
    krtest::ScreenCapture screen;
    uintptr_t handle = 0;
    run(u"gswm\\work", {{u"DelayInSeconds", uint64_t{0}}}, &handle);
    const std::string started = "\n\n__gswmTestWorkFunction: Started execution\nDelay 20 seconds\n";
    // The deadline uses the real steady clock, as the manager's clock stands still. The loop polls
    // because a worker thread prints the text at a moment of its own.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.text() != started && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(screen.text(), started);
    // The stop ends the work function's pause and waits for its thread, so the closing line is
    // there to compare once this returns.
    gswmDeinit();
    EXPECT_EQ(screen.text(), started + "__gswmTestWorkFunction: Execution Complete\n\n");
}

TEST_F(Commands, DeclarationsAndHelp) {
    struct Case {
        const char16_t* name;
        const char16_t* declaration;
        const char* help;
    };
    const Case cases[] = {
        {u"gswm\\AddParameter", u"gswm\\AddParameter <Size:UINT32>",
         "gswm\\AddParameter: Add a parameter item to the GSWM parameter buffer\n"},
        {u"gswm\\RemoveParameter", u"gswm\\RemoveParameter <Parameter:VOIDP>",
         "gswm\\RemoveParameter: Removes a parameter from the parameter buffer\n"},
        {u"gswm\\BufferDump", u"gswm\\BufferDump", "gswm\\BufferDump: Dumps the parameter buffer\n"},
        {u"gswm\\wait", u"gswm\\wait <Handle:VOIDP> <FuncPtr:VOIDP>", "gswm\\wait: Wait on a work handle.\n"},
        {u"gswm\\work", u"gswm\\work:VOIDP <DelayInSeconds:UINT32>", "gswm\\work: Submits work to be executed\n"},
        {u"gswm\\Cancel", u"gswm\\Cancel <Handle:VOIDP> <FuncPtr:VOIDP>", "gswm\\Cancel: Cancel a work item.\n"},
        {u"gswm\\TableDump", u"gswm\\TableDump",
         "gswm\\TableDump: Dumps the contents of the work handle table\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpStandInSyntaxGet(c.name), std::u16string(c.declaration));
        krtest::ScreenCapture shortHelp;
        cpStandInHelp(c.name, HelpShort);
        EXPECT_EQ(shortHelp.text(), c.help);
        // A second capture keeps the short help out of the line count below.
        krtest::ScreenCapture longHelp;
        cpStandInHelp(c.name, HelpLong);
        const std::string text = longHelp.text();
        const auto lines = std::count(text.begin(), text.end(), '\n');
        // The long help consists of the two or three lines that follow the short help in each
        // command's definition.
        EXPECT_TRUE(lines == 2 || lines == 3) << text;
    }
}

}  // namespace
