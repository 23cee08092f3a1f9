// Media services in the real service: a start without a library (its
// status and alert once per start), and a simulated changer walked from
// the command screen, then stopped with SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>

#include "platform/registry/krregistry.h"
#include "tests/support/console.h"
#include "tests/support/medialib.h"
#include "tests/support/svc.h"

namespace {

using krtest::Console;
using krtest::has;
using krtest::Svc;

// Runs the service with or without a simulated tape library and checks its console answers, its
// event log and its data files. Settings come first: a test puts registry values and, where it
// wants a library, etc/DUREDER.INI under root_ before startReady(), so that the start finds them.
// Handles that olmWalk() declares stay in the console's session, and later commands of the test go
// on from them.
class KrsvcMedia : public Svc {
protected:
    // The ASSERT leaves only this helper: after a failed start the failure is recorded, but the
    // calling test runs on.
    void startReady() {
        start({"-noservice"});
        ASSERT_TRUE(ready()) << err();
    }
    std::string eventLog() { return krtest::readAll(root_ + "/log/EventLog.log"); }
    // Writes the hive's files directly, so call it before the start that is to read the value. It
    // returns void because ASSERT_EQ needs that.
    void regDword(const char16_t* name, uint32_t value) {
        ASSERT_EQ(kr::reg::Hive(root_ + "/registry")
                      .setValue(u"Software\\Korrind Systems\\Quillbank\\2.0", name, kr::reg::Value::dword(value), true),
                  kr::reg::Status::Ok);
    }
    // The walk of the first library's ten media at the console.
    static std::string olmWalk(Console& c) {
        c.ok("DECLARE j : _msJBHandle");
        c.ok("j = msms\\JBScan 0");
        c.ok("DECLARE m : _msOLMHandle");
        c.ok("m = 0");
        std::string walk;
        // Each call passes the handle the last one returned, starting from 0. The ten steps fit a
        // library of slots = 10, and m is left on the tenth medium.
        for (int i = 0; i < 10; ++i) walk += c.ok("m = msms\\OLMScan j m");
        return walk;
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        // The search goes on one character after each hit, so overlapping hits count too: "aa" is
        // found twice in "aaa".
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(KrsvcMedia, WithoutALibraryTheStatusIsRecordedOncePerStart) {
    for (int start = 1; start <= 2; ++start) {
        startReady();
        // Both starts share root_ and its log, so the count must equal the number of starts so
        // far: 1, then 2. A message given twice in one start would break this.
        EXPECT_EQ(count(eventLog(), "No tape library was found"), start) << eventLog();
        EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    }
}

TEST_F(KrsvcMedia, UseAutoloadersOffStartsWithoutMediaServices) {
    ASSERT_EQ(kr::reg::Hive(root_ + "/registry")
                  .setValue(u"Software\\Korrind Systems\\Quillbank\\2.0", u"UseAutoloaders",
                            kr::reg::Value::binary({0}), true),
              kr::reg::Status::Ok);
    // A library is described all the same, so that the empty scan below comes from the setting and
    // not from a missing library.
    std::ofstream(root_ + "/etc/DUREDER.INI") << krtest::MediaLibrary().ini();
    startReady();
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        const std::string out = c.type("ms\\MigrationHandleGet");
        EXPECT_TRUE(has(out, "90092745") || has(out, "Media services are not running")) << out;
        EXPECT_TRUE(has(c.ok("msms\\JBScan 0"), "Unused return: 0x0 (0)"));
    }
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    EXPECT_EQ(count(eventLog(), "No tape library was found"), 0) << eventLog();
}

TEST_F(KrsvcMedia, AChangerIsWalkedFromTheCommandScreen) {
    krtest::MediaLibrary library;
    library.slots = 10;
    library.drives = 2;
    // Positions count from 0 but the walk's slots from 1: 0, 1 and 7 are slots 1, 2 and 8. Slots 3
    // and 10, checked below, are therefore empty.
    library.tapes = {0, 1, 7};
    std::ofstream(root_ + "/etc/DUREDER.INI") << library.ini();
    startReady();
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        // The result is not assigned, so the console prints it as an unused return; a handle of 0
        // would mean that no library was found.
        EXPECT_FALSE(has(c.ok("msms\\JBScan 0"), "Unused return: 0x0 (0)"));
        const std::string walk = olmWalk(c);
        EXPECT_TRUE(has(c.ok("msms\\JBScan j"), "Unused return: 0x0 (0)"));
        c.ok("DECLARE d : _msDevHandle");
        c.ok("d = msms\\DevScan j 0");
        c.ok("d = msms\\DevScan j d");
        // The two scans before used up both drives, so a third must give 0.
        EXPECT_TRUE(has(c.ok("msms\\DevScan j d"), "Unused return: 0x0 (0)"));
        EXPECT_EQ(count(walk, "OLM Name = "), 10) << walk;
        for (const char* line : {", Slot = 1, ID = 65535, Inventoried = 0 DataType = 0\n",
                                 ", Slot = 8, ID = 65535, Inventoried = 0 DataType = 0\n",
                                 ", Slot = 3, ID = 65535, Inventoried = 1 DataType = 8\n",
                                 ", Slot = 10, ID = 65535, Inventoried = 1 DataType = 8\n"})
            EXPECT_TRUE(has(walk, line)) << line << walk;
        // m still holds the tenth medium, so this eleventh step must find the end.
        EXPECT_TRUE(has(c.ok("msms\\OLMScan j m"), "Unused return: 0x0 (0)"));
        const std::string none = c.ok("msms\\OLMScan j 0 2");
        EXPECT_TRUE(has(none, "Unused return: 0x0 (0)")) << none;
        EXPECT_FALSE(has(none, "OLM Name")) << none;
        EXPECT_FALSE(has(c.ok("ms\\MigrationHandleGet"), "Unused return: 0x0 (0)"));
        c.ok("DECLARE s : msMediaSetHandle");
        c.ok("s = mss\\SetScan 0");
        EXPECT_TRUE(has(c.ok("mss\\SetScan s"), "Unused return: 0x0 (0)"));
        EXPECT_TRUE(has(c.ok("OUTPUT s->NextActive"), "10000")) << c.ok("OUTPUT s->NextActive");
    }
    // Looked for before the stop, so the files must exist while the service still runs.
    for (const char* name : {"Media.DSS", "MediaSet.DSS", "JukeBox.DSS", "Device.DSS", "RotBin.DSS"})
        EXPECT_TRUE(std::filesystem::exists(root_ + "/data/protected/" + name)) << name;
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    EXPECT_EQ(count(eventLog(), "No tape library was found"), 0) << eventLog();
}

// A console that opened the library and went leaves it free: a second
// console opens it, and the resume of the library it paused says it was
// taken.
TEST_F(KrsvcMedia, ALibraryConnectionEndsWithTheConsoleThatOpenedIt) {
    krtest::MediaLibrary library;
    library.slots = 10;
    library.drives = 2;
    library.tapes = {0, 1};
    std::ofstream(root_ + "/etc/DUREDER.INI") << library.ini();
    startReady();
    // Tells a refusal by the words of the answer, hence type() and not ok(). On success h and j
    // stay declared in that console's session for the commands that follow.
    const auto opens = [](Console& c) {
        c.ok("DECLARE j : _msJBHandle");
        c.ok("j = msms\\JBScan 0");
        c.ok("DECLARE h : UINT32");
        const std::string out = c.type("h = msjb\\Open j");
        return !has(out, "open already") && !has(out, "**");
    };
    {
        Console first(port_);
        ASSERT_TRUE(first.open());
        ASSERT_TRUE(opens(first));
        // The library is left paused and open on purpose: only the end of this block, which ends
        // the console, can free it.
        first.ok("msjb\\Pause h j");
    }
    // The first console's end reaches media services on its own thread.
    Console second(port_);
    ASSERT_TRUE(second.open());
    bool opened = false;
    // Up to 40 tries with 250 ms between them, about 10 s plus the commands' own time. The try
    // comes before the wait, so a success ends the loop at once.
    for (int i = 0; i < 40 && !(opened = opens(second)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(has(second.ok("msjb\\Resume h j"), "0x1 (1)"));
    // A connection that is not the library's gets no resume, and says so.
    EXPECT_TRUE(has(second.type("msjb\\Resume 1 j"), "0x0 (0)"));
    second.ok("msjb\\Close h j");
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

TEST_F(KrsvcMedia, TheCleaningTapeAndTheSlotMapSurviveAKill) {
    regDword(u"Library Clean Const", 896);
    // Must be set before the first start: the three seconds' wait before the kill counts on the
    // periodic writer having run by then.
    regDword(u"DataWriteRate", 2);
    krtest::MediaLibrary library;
    library.slots = 10;
    library.drives = 2;
    library.tapes = {0, 1, 9};
    std::ofstream(root_ + "/etc/DUREDER.INI") << library.ini();
    // The first start makes the last slot's tape the cleaning tape; the
    // periodic writer stores the slot map before the kill.
    startReady();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // SIGKILL leaves the service no orderly end, so the second start can know only what was
    // already on disk.
    stop(SIGKILL);
    startReady();
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        const std::string walk = olmWalk(c);
        // Position 9 is slot 10, the last one. Its number 30000 must come back after the kill,
        // while the tape in slot 1 still shows 65535.
        EXPECT_TRUE(has(walk, ", Slot = 10, ID = 30000, ")) << walk;
        EXPECT_TRUE(has(walk, ", Slot = 1, ID = 65535, ")) << walk;
        c.ok("DECLARE s : msMediaSetHandle");
        // The one cleaning tape took 30000, so the next number is 30001; had the second start made
        // another, the counter would have moved past it.
        c.ok("s = mss\\SetScan 0");
        // No second cleaning tape: the library is known now.
        EXPECT_TRUE(has(c.ok("OUTPUT s->NextOther"), "30001")) << c.ok("OUTPUT s->NextOther");
    }
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

}  // namespace
