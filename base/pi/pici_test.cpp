/*
 * Drives the console screens from inside the process and checks what they leave behind: captured
 * output, cursor position, replay records, log files and line history. Input goes in through
 * type(), which queues keys under the console mutex, and comes back as an edited line from
 * piciStringGet(). The records kept for a later terminal are read straight from RecallBuffer. The
 * fixture tests run with the library up; the last test works without it and checks how calls
 * behave then.
 */
#include "base/pi/pici.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gscb.h"
#include "base/pi/pici_internal.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using Screens = KrBaseTest;

using krtest::thrownBy;

// The kinds and lengths of the records kept for replay.
std::vector<std::pair<uint8_t, uint8_t>> recall(__piciScreenHandle s) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    uint32_t len = 0;
    // Walks from the first record to the next without releasing any, so the replay stays as it was
    // for later checks.
    for (void* r = gscbDataGet(s->RecallBuffer, &len); r; r = gscbDataGetNext(s->RecallBuffer, r, &len)) {
        auto* b = static_cast<uint8_t*>(r);
        out.emplace_back(b[0], b[1]);
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(Screens, DefaultOutputIsScreenZeroAndNamesIgnoreCase) {
    __piciScreenHandle def = piciScreenGet(u"Default Output");
    EXPECT_EQ(def->ScreenNumber, 0);
    EXPECT_EQ(def->AttributeNormal, 0x30);
    krtest::ScreenCapture capture;
    piciPrintf(nullptr, u"hello %d\n", 5);
    EXPECT_EQ(capture.text(), "hello 5\n");

    __piciScreenHandle a = piciScreenCreate(u"Journal Management");
    __piciScreenHandle b = piciScreenCreate(u"JOURNAL management");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ScreenHandleCount, 2);
    // Creating ignores case, but getting does not: the screen exists under its first spelling, and
    // this one still throws.
    EXPECT_EQ(thrownBy([] { piciScreenGet(u"JOURNAL management"); }), 0x90000824u);
    piciScreenDestroy(a);
    // Two creates returned the same handle and raised its count to 2, so the screen goes away with
    // the second destroy and not before.
    piciScreenDestroy(a);
    EXPECT_EQ(thrownBy([] { piciScreenGet(u"Journal Management"); }), 0x90000824u);
}

TEST_F(Screens, TabsAndControlCharacters) {
    krtest::ScreenCapture capture;
    piciPrintf(nullptr, u"ab\tc\n");
    piciPrintf(nullptr, u"x%cy\n", char16_t{7});
    // The tab after "ab" fills columns 2 and 3, so "c" lands in column 4. A control character is
    // shown as its number in brackets.
    EXPECT_EQ(capture.text(), "ab  c\nx[7]y\n");
}

TEST_F(Screens, LongLinesWrapIntoTheDesignedRecords) {
    __piciScreenHandle s = piciScreenCreate(u"Wrap Test");
    uint16_t row0 = 0, col = 0, row = 0;
    piciCursorGet(s, &col, &row0);
    // Creating the screen may already have left records, so just those added by the print are
    // compared.
    size_t before = recall(s).size();
    piciPrintf(s, u"%s", std::u16string(200, u'x'));
    auto records = recall(s);
    std::vector<std::pair<uint8_t, uint8_t>> tail(records.begin() + static_cast<long>(before), records.end());
    // The 200 characters are kept as 121 and 79, at two bytes each plus 4. They cover three rows,
    // 80 + 80 + 40, and each row brings a time record. The second row starts before the first text
    // record is full, hence two time records in front.
    std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {__piciTagTimeRecord, 4}, {__piciTagTimeRecord, 4}, {__piciTagCharPut, 2 * 121 + 4},
        {__piciTagTimeRecord, 4}, {__piciTagCharPut, 2 * 79 + 4}};
    EXPECT_EQ(tail, expected);
    piciCursorGet(s, &col, &row);
    EXPECT_EQ(col, 40);
    EXPECT_EQ(row, row0 + 2);
    piciScreenDestroy(s);
}

TEST_F(Screens, ScreenNumbersAreNotReusedAtOnce) {
    __piciScreenHandle a = piciScreenCreate(u"A");
    uint8_t n = a->ScreenNumber;
    piciScreenDestroy(a);
    __piciScreenHandle b = piciScreenCreate(u"B");
    EXPECT_NE(b->ScreenNumber, n);
    piciScreenDestroy(b);
}

TEST_F(Screens, LogsOverwriteOrAppend) {
    __piciScreenHandle s = piciScreenCreate(u"Logged");
    piciLogStart(s, u"logged.txt", FALSE);
    piciPrintf(s, u"one\n");
    piciLogStop(s);
    // TRUE appends to the file and FALSE starts it afresh, which the third start below shows by
    // leaving "three" alone.
    piciLogStart(s, u"logged.txt", TRUE);
    piciPrintf(s, u"two\n");
    piciLogStop(s);
    std::string path = kr::rootPath() + "/log/logged.txt";
    EXPECT_EQ(readFile(path), "one\ntwo\n");
    piciLogStart(s, u"logged.txt", FALSE);
    piciPrintf(s, u"three\n");
    piciLogStop(s);
    EXPECT_EQ(readFile(path), "three\n");
    piciScreenDestroy(s);
}

class ScreensNoLogs : public KrBaseTest {
    std::string settings() override { return "[Console Interface]\nLogFilesAllowed=0\n"; }
};

// With log files switched off in the settings, starting a log is not an error; it simply creates
// no file.
TEST_F(ScreensNoLogs, LogStartDoesNothing) {
    __piciScreenHandle s = piciScreenCreate(u"Unlogged");
    piciLogStart(s, u"never.txt", FALSE);
    piciPrintf(s, u"x\n");
    EXPECT_FALSE(std::filesystem::exists(kr::rootPath() + "/log/never.txt"));
    piciScreenDestroy(s);
}

void type(__piciScreenHandle s, std::string_view keys) {
    // _piciKeyPut() leaves the locking to its caller. Every key is queued before the test reads,
    // so a line that ends in a newline is complete when piciStringGet() asks for it.
    pismMutexGuard lock(_piciMutex());
    for (char k : keys) _piciKeyPut(s, static_cast<uint8_t>(k));
}

TEST_F(Screens, LineEditorHistoryAndEditing) {
    __piciScreenHandle s = piciScreenCreate(u"Editor");
    char16_t line[64];
    // Eleven lines go into a history of ten. The newest is at index 0, so index 9 ends up with
    // line2.
    for (int i = 1; i <= 11; ++i) {
        type(s, "line" + std::to_string(i) + "\n");
        piciStringGet(s, line, 63);
        EXPECT_EQ(std::u16string(line), kr::u16("line" + std::to_string(i)));
    }
    EXPECT_EQ(std::u16string(s->OldBuffer[9]), u"line2");  // line1 dropped out
    type(s, "\n");  // an empty line is not stored
    piciStringGet(s, line, 63);
    // Three steps up pass line11 and line10 and stop at line9; had the empty line been stored, the
    // result would be line10.
    std::string keys = {char(piciKeyUp), char(piciKeyUp), char(piciKeyUp), '\n'};
    type(s, keys);
    piciStringGet(s, line, 63);
    EXPECT_EQ(std::u16string(line), u"line9");

    // Editing keys: Home, Delete, End, Backspace, Left, insert.
    keys = {'a', 'b', 'c', 'd', char(piciKeyHome), char(piciKeyDelete), char(piciKeyEnd), char(piciKeyBackspace),
            char(piciKeyLeft), 'X', '\n'};
    // "abcd" loses its first character to Home and Delete and its last to End and Backspace,
    // leaving "bc". Left moves onto the "c", and "X" replaces it.
    type(s, keys);
    piciStringGet(s, line, 63);
    EXPECT_EQ(std::u16string(line), u"bX");  // overwrite mode replaces at the position
    piciScreenDestroy(s);
}

TEST_F(Screens, AuthorizePasswordIsNeitherShownNorKept) {
    __piciScreenHandle s = piciScreenCreate(u"Secret");
    piciLogStart(s, u"secret.txt", FALSE);
    char16_t line[128];
    type(s, "pi\\Authorize ann \"my domain\" hunter2\n");
    piciStringGet(s, line, 127);
    // The caller still receives the password in clear, since the command needs it; only the
    // display, the log and the history are kept free of it.
    EXPECT_EQ(std::u16string(line), u"pi\\Authorize ann \"my domain\" hunter2");
    piciLogStop(s);
    std::string log = readFile(kr::rootPath() + "/log/secret.txt");
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    // One asterisk stands for each of the seven characters of the password.
    EXPECT_NE(log.find("*******"), std::string::npos) << log;
    EXPECT_EQ(s->OldBuffer[0][0], 0);  // not in the history
    // Nor in the records kept for replay.
    uint32_t len = 0;
    for (void* r = gscbDataGet(s->RecallBuffer, &len); r; r = gscbDataGetNext(s->RecallBuffer, r, &len)) {
        std::u16string text;
        auto* b = static_cast<uint8_t*>(r);
        // Text starts at byte 6, after the 4-byte header and a two-byte field, with the low byte
        // first. Records of other kinds are decoded the same way, which does no harm to the
        // search.
        for (uint32_t i = 6; i + 1 < len; i += 2) text += static_cast<char16_t>(b[i] | b[i + 1] << 8);
        EXPECT_EQ(text.find(u"hunter2"), std::u16string::npos);
    }
    piciScreenDestroy(s);
}

TEST_F(Screens, VolumeLevelCommand) {
    krtest::ScreenCapture capture;
    cpStandInRun(u"pi\\piciVolumeLevelSet", {{u"Level", uint64_t{4}}});
    cpStandInRun(u"pi\\piciVolumeLevelSet", {{u"Level", uint64_t{2}}});
    // The refused 4 leaves the level as it was, which is why the second command reports 1 as the
    // previous one.
    EXPECT_EQ(capture.text(), "4 is an invalid volume level\nVolume Level set to 2, previous was 1\n");
    EXPECT_EQ(piciVolumeLevelGet(), 2u);
}

TEST(ScreensDown, PrintingWhileDownDoesNothingAndOperationsThrow) {
    // No fixture has prepared this thread, so the test makes and destroys the thread context
    // itself.
    pitThreadContextCreate();
    piciPrintf(nullptr, u"nothing\n");
    // Printing is silently dropped while the library is down, but an operation on a screen throws
    // this code.
    EXPECT_EQ(thrownBy([] { piciScreenClear(nullptr); }), 0x90000826u);
    pitThreadContextDestroy(nullptr);
}

}  // namespace
