// The mss\ console commands over a test run: created, opened again,
// scanned to its end, and the stamps of its records dumped.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/krfs.h"
#include "service/gs/gsh.h"
#include "service/ms/ms/ms_test_env.h"

namespace {

using namespace mstest;

// Runs the console commands by name, as a console would, and checks their return values and the
// text they print. Records are built byte by byte from fixed offsets, so the tests also pin the
// stored layout that the commands read. The first test takes a run on disk through creation,
// closing, reopening and a full scan; the second covers refused handles, missing arguments, a run
// in memory and a scan that outlives its run.
constexpr size_t kRecord = 804;

// A test file's record: its name and stamps (tape, buffer, block, offset).
std::vector<uint8_t> record(const std::u16string& name, const std::vector<std::vector<uint32_t>>& stamps) {
    std::vector<uint8_t> r(kRecord, 0);
    const uint32_t n = uint32_t(stamps.size());
    // The layout is the count at 80, stamps of 12 bytes from 84 and the name at 204. That leaves
    // room for (204 - 84) / 12 = 10 stamps; an eleventh would run into the name.
    std::memcpy(&r[80], &n, 4);
    for (size_t i = 0; i < stamps.size(); ++i) {
        uint8_t* s = &r[84 + 12 * i];
        // The input order is tape, buffer, block, offset, but a stored stamp has the two 32-bit
        // values first, at 0 and 4, then tape and offset as 16-bit values at 8 and 10.
        const uint32_t buffer = stamps[i][1], block = stamps[i][2];
        const uint16_t tape = uint16_t(stamps[i][0]), offset = uint16_t(stamps[i][3]);
        std::memcpy(s, &buffer, 4);
        std::memcpy(s + 4, &block, 4);
        std::memcpy(s + 8, &tape, 2);
        std::memcpy(s + 10, &offset, 2);
    }
    // No terminator is copied; the zero fill supplies it. The 600 bytes left hold 300 characters.
    std::memcpy(&r[204], name.data(), name.size() * 2);
    return r;
}

class MssCommands : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        // The setting and the library must be in place before start() brings the services up.
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
        library(changer(4, 1, {0}));
        start();
    }
    // The capture lives for this one command, so the text holds nothing from earlier ones. The
    // command's return value goes out through result when that is given.
    static std::string said(std::u16string_view command, const std::map<std::u16string, cpStandInValue>& args,
                            uintptr_t* result = nullptr) {
        krtest::ScreenCapture capture;
        const uintptr_t r = run(command.data(), args);
        if (result) *result = r;
        return capture.text();
    }
};

TEST_F(MssCommands, ARunIsCreatedOpenedAgainScannedToItsEndAndItsStampsDumped) {
    const std::string path = root() + "/run1.hsh";
    const std::u16string name = kr::fs::fromOs(path);
    auto* created = reinterpret_cast<__gshHandle>(run(u"mss\\RunHandleGet", {{u"RunName", name}}));
    ASSERT_NE(created, nullptr);
    const std::vector<std::vector<uint8_t>> records{
        record(u"a.dat", {}), record(u"b.dat", {{10000, 3, 48, 12}, {10001, 0, 1, 0}}), record(u"c.dat", {})};
    // Keys run from 1 without gaps because a scan counts up from 1 and stops at TotalKeys.
    for (uint32_t key = 1; key <= records.size(); ++key) gshKeyAdd(created, &key, records[key - 1].data());
    run(u"mss\\RunHandleClose", {{u"RunHandle", static_cast<void*>(created)}});
    ASSERT_TRUE(std::filesystem::exists(path));

    // The second call opens the file the first one made.
    auto* runHandle = reinterpret_cast<__gshHandle>(run(u"mss\\RunHandleGet", {{u"RunName", name}}));
    ASSERT_NE(runHandle, nullptr);
    EXPECT_EQ(runHandle->HashInfo.TotalKeys, 3u);
    void* scan = reinterpret_cast<void*>(run(u"mss\\RunHandleScanOpen", {{u"RunHandle", static_cast<void*>(runHandle)}}));
    ASSERT_NE(scan, nullptr);

    uintptr_t more = 0;
    // Verbose is left out and defaults to TRUE, hence the line. With a count of 0 the dump that
    // follows finds nothing to print.
    EXPECT_NE(said(u"mss\\RunHandleScan", {{u"ScanHandle", scan}}, &more).find("Key 1 Protected 0 FileName a.dat"),
              std::string::npos);
    EXPECT_EQ(more, uintptr_t(TRUE));
    EXPECT_NE(said(u"mss\\FileStampDump", {{u"ScanHandle", scan}}).find("No stamps found for this key"),
              std::string::npos);
    EXPECT_NE(said(u"mss\\RunHandleScan", {{u"ScanHandle", scan}}, &more).find("Key 2 Protected 2 FileName b.dat"),
              std::string::npos);
    EXPECT_EQ(more, uintptr_t(TRUE));
    // The dump numbers stamps from 1, and the values must come back in the order record() was
    // given them, although they are stored in another.
    const std::string stamps = said(u"mss\\FileStampDump", {{u"ScanHandle", scan}});
    EXPECT_NE(stamps.find("Stamp 1: Tape 10000, XferBuff 3, Block 48, Offset 12"), std::string::npos);
    EXPECT_NE(stamps.find("Stamp 2: Tape 10001, XferBuff 0, Block 1, Offset 0"), std::string::npos);
    EXPECT_EQ(stamps.find("No stamps"), std::string::npos);
    // Verbose 0 silences the line, but the step still moves to key 3 and returns TRUE.
    EXPECT_EQ(said(u"mss\\RunHandleScan", {{u"ScanHandle", scan}, {u"Verbose", uint64_t(0)}}, &more), "");
    EXPECT_EQ(more, uintptr_t(TRUE));
    // The fourth step asks for key 4 of 3, which ends the scan.
    EXPECT_EQ(run(u"mss\\RunHandleScan", {{u"ScanHandle", scan}}), uintptr_t(FALSE));

    run(u"mss\\RunHandleScanClose", {{u"ScanHandle", scan}});
    run(u"mss\\RunHandleClose", {{u"RunHandle", static_cast<void*>(runHandle)}});
}

TEST_F(MssCommands, HandlesTheCommandsDidNotHandOutAndMissingArgumentsGiveNothing) {
    // Its address was never handed out, so the commands must turn it down without reading it as a
    // run or a scan.
    uint8_t stray[64] = {};
    EXPECT_EQ(run(u"mss\\RunHandleGet", {}), 0u);
    EXPECT_EQ(run(u"mss\\RunHandleScanOpen", {}), 0u);
    EXPECT_EQ(run(u"mss\\RunHandleScanOpen", {{u"RunHandle", static_cast<void*>(stray)}}), 0u);
    EXPECT_EQ(run(u"mss\\RunHandleScan", {{u"ScanHandle", static_cast<void*>(stray)}}), 0u);
    // The dump has no return value to tell by, so even without a scan it prints its message.
    EXPECT_NE(said(u"mss\\FileStampDump", {{u"ScanHandle", uint64_t(0)}}).find("No stamps found for this key"),
              std::string::npos);

    // A run kept in memory; a scan of an empty run ends at once.
    const std::string path = root() + "/run2.hsh";
    // No file of this name exists, so the open fails and UseDisk decides: the table is made in
    // memory without a name, and no file may appear.
    auto* memory = reinterpret_cast<__gshHandle>(
        run(u"mss\\RunHandleGet", {{u"RunName", kr::fs::fromOs(path)}, {u"UseDisk", uint64_t(0)}}));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->HashInfo.StoreType, uint32_t(StoreTypeRAM));
    EXPECT_FALSE(std::filesystem::exists(path));
    void* scan = reinterpret_cast<void*>(run(u"mss\\RunHandleScanOpen", {{u"RunHandle", static_cast<void*>(memory)}}));
    // TotalKeys is 0, so the first key, 1, is already past the end.
    EXPECT_EQ(run(u"mss\\RunHandleScan", {{u"ScanHandle", scan}}), uintptr_t(FALSE));
    // A scan whose run was closed is over.
    run(u"mss\\RunHandleClose", {{u"RunHandle", static_cast<void*>(memory)}});
    EXPECT_EQ(run(u"mss\\RunHandleScan", {{u"ScanHandle", scan}}), uintptr_t(FALSE));
    // Closing the run did not free the scan; it is still a valid handle to close.
    run(u"mss\\RunHandleScanClose", {{u"ScanHandle", scan}});
}

}  // namespace
