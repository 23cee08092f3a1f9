// The terminal control: the screen model's writing, history and log, and
// the Qt control's keys and painting.
#include "terminal/piciscreen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QFontMetrics>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <string>

#include "terminal/piciwnd.h"
#include "tests/support/srvterm_app.h"

namespace {

using pici::Screen;

std::u16string trimmed(std::u16string_view row) {
    std::u16string s(row);
    while (!s.empty() && s.back() == u' ') s.pop_back();
    return s;
}

// The screen's rows as text without trailing blanks, up to the last
// non-empty one.
std::vector<std::u16string> rows(const Screen& s) {
    std::vector<std::u16string> out;
    for (int r = 0; r < pici::kRows; ++r) out.push_back(trimmed(s.ScreenRow(r)));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Each text ends in CR LF, so on a fresh screen the first 24 only move the cursor down and each
// later one scrolls by a row: 60 lines make 36 scrolls, a line count of 61 and an empty bottom
// row.
void lines(Screen& s, int count, int first = 0) {
    for (int i = 0; i < count; ++i) s.WriteText(0, u"line " + kr::u16(std::to_string(first + i)) + u"\r\n");
}

// Each case writes its texts one call after another to a fresh screen, so what lasts between calls
// is tested too, such as the cursor column when a CR comes in a text of its own.
TEST(PiciScreen, WritingText) {
    struct Case {
        const char* what;
        std::vector<std::u16string> texts;
        std::vector<std::u16string> shown;
        int column, row;
    };
    const std::u16string eighty(80, u'x');
    const Case cases[] = {
        {"CR LF starts the next row at column 0", {u"abc\r\ndef"}, {u"abc", u"def"}, 3, 1},
        {"LF alone keeps the column", {u"abc\ndef"}, {u"abc", u"   def"}, 6, 1},
        {"CR without LF overwrites the row from column 0", {u"abcdef", u"\rXY"}, {u"XYcdef"}, 2, 0},
        {"a long text wraps at column 0", {std::u16string(78, u'a') + u"bcd"}, {std::u16string(78, u'a') + u"bc", u"d"}, 1, 1},
        {"80 characters then CR LF leave an empty row", {eighty + u"\r\nnext"}, {eighty, u"", u"next"}, 4, 2},
        {"the text ends at its 0", {std::u16string(u"ab\0cd", 5)}, {u"ab"}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        for (const auto& t : c.texts) s.WriteText(0, t);
        EXPECT_EQ(rows(s), c.shown);
        EXPECT_EQ(s.cursorColumn(), c.column);
        EXPECT_EQ(s.cursorRow(), c.row);
    }
}

TEST(PiciScreen, ACarriageReturnBlanksTheRestOfTheRow) {
    Screen s;
    s.WriteText(0, u"abcdef");
    // The CR blanks from the cursor, not from column 0: with the cursor at 2, columns 2 to 79 are
    // cleared and "ab" stays.
    s.PositionSet(2, 0);
    s.WriteText(0, u"\r");
    EXPECT_EQ(rows(s), std::vector<std::u16string>{u"ab"});
}

TEST(PiciScreen, HistoryKeepsFiveHundredLines) {
    Screen s;
    lines(s, 24 + 475);  // 475 scrolls
    EXPECT_EQ(s.lineCount(), 500);
    EXPECT_EQ(s.oldest(), 0);
    EXPECT_EQ(s.scrollMaximum(), 475);
    EXPECT_EQ(s.scrollPosition(), 475);
    EXPECT_TRUE(s.scrollBarExists());
    EXPECT_EQ(trimmed(s.LineText(s.oldest())), u"line 0");
    lines(s, 1, 499);  // the oldest line goes
    EXPECT_EQ(s.lineCount(), 500);
    EXPECT_EQ(s.oldest(), 1);
    EXPECT_EQ(s.scrollMaximum(), 475);
    EXPECT_EQ(trimmed(s.LineText(s.oldest())), u"line 1");
    EXPECT_EQ(s.top(), (s.oldest() + s.lineCount() - pici::kRows) % pici::kHistory);
}

TEST(PiciScreen, NewPageMovesTheRowsUpToTheCursorIntoTheHistory) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full history" : "short history");
        Screen s;
        // 600 lines make 576 scrolls: 475 fill the ring and the other 101 move oldest, so this
        // case starts with a ring that has already wrapped.
        if (full) lines(s, 600, 1000);
        s.PositionSet(0, 0);
        // The text ends in a CR alone, so the cursor stays in row 4 and NewPage moves five rows.
        // In the full case the CRs also blank what the earlier lines left in these rows.
        s.WriteText(0, u"r0\r\nr1\r\nr2\r\nr3\r\nr4\r");
        const int before = s.lineCount();
        const int oldest = s.oldest();
        s.NewPage();
        EXPECT_EQ(s.lineCount(), full ? 500 : before + 5);
        EXPECT_EQ(s.oldest(), full ? (oldest + 5) % 500 : oldest);
        EXPECT_EQ(s.cursorColumn(), 0);
        EXPECT_EQ(s.cursorRow(), 0);
        EXPECT_TRUE(rows(s).empty());
        EXPECT_TRUE(s.live());
        // The five rows are the last history lines above the new screen.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(trimmed(s.LineText((s.top() + pici::kHistory - 5 + i) % pici::kHistory)),
                      u"r" + kr::u16(std::to_string(i)));
    }
}

TEST(PiciScreen, OutputWhileScrolledBackReturnsToTheLiveScreen) {
    Screen s;
    lines(s, 60);
    ASSERT_TRUE(s.Scroll(pici::ScrollRequest::PageUp));
    EXPECT_FALSE(s.live());
    EXPECT_EQ(s.CaretWindowRow(), -1);
    // Drops the damage of the setup and of the scroll, so that the flag checked below can only
    // come from WriteText.
    s.TakeDamage();
    s.WriteText(0, u"x");
    EXPECT_TRUE(s.live());
    EXPECT_TRUE(s.TakeDamage().all);
    // Scrolling stays inside the history.
    EXPECT_FALSE(s.Scroll(pici::ScrollRequest::LineDown));
    // -5 is clamped to 0, which is still a move from position 36, so the call returns true; the
    // page up after it has nowhere to go.
    EXPECT_TRUE(s.Scroll(pici::ScrollRequest::Thumb, -5));
    EXPECT_EQ(s.scrollPosition(), 0);
    EXPECT_FALSE(s.Scroll(pici::ScrollRequest::PageUp));
}

TEST(PiciScreen, RecordsOutsideTheScreenChangeNothingOrAreClamped) {
    Screen s;
    s.WriteText(0, u"keep");
    const auto before = rows(s);
    s.ClearLine(0, 30);
    s.ClearLine(80, 0);
    EXPECT_EQ(rows(s), before);
    s.ClearLine(2, 0);
    EXPECT_EQ(rows(s), std::vector<std::u16string>{u"ke"});

    EXPECT_FALSE(s.SetCaretType(3));
    EXPECT_EQ(s.caretType(), 0);
    EXPECT_TRUE(s.SetCaretType(1));
    EXPECT_FALSE(s.SetCaretType(1));

    s.PositionSet(200, 90);
    EXPECT_EQ(s.cursorColumn(), 79);
    EXPECT_EQ(s.cursorRow(), 24);
    // Only the "a" fits at column 79. The wrap on the last row scrolls the screen, so "a" ends up
    // in row 23 and "bc" starts the new row 24.
    s.WriteText(0, u"abc");
    EXPECT_EQ(s.ScreenRow(23)[79], u'a');
    EXPECT_EQ(trimmed(s.ScreenRow(24)), u"bc");
    EXPECT_EQ(s.cursorRow(), 24);
}

TEST(PiciScreen, AttributeRecolorsTheScreenRows) {
    Screen s;
    lines(s, 30);
    const uint8_t attribute[] = {0x30};
    ASSERT_TRUE(s.Apply({4, 0, attribute}));
    for (int r = 0; r < pici::kRows; ++r) EXPECT_EQ(s.LineAttribute((s.top() + r) % 500), 0x30);
    EXPECT_EQ(s.LineAttribute(s.oldest()), 0);
    const pici::Damage d = s.TakeDamage();
    EXPECT_TRUE(d.all && d.erase);
}

// Sets the local time zone to UTC while a test runs, since time columns and log prefixes are
// written in local time, and puts the earlier setting back afterwards. hadTz_ tells an unset TZ
// from an empty one, so that each is restored as it was.
class Zone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        saved_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // localtime_r need not read TZ by itself, so tzset must follow each change of it.
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool hadTz_ = false;
};

constexpr uint32_t kTuesday = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr uint32_t kThursday = kTuesday + 2 * 86400;

TEST_F(Zone, TimeColumnStartsWithTheWeekdayLetter) {
    EXPECT_EQ(pici::TimeColumn(0), std::u16string(10, u' '));
    EXPECT_EQ(pici::TimeColumn(kTuesday), u"T22:13:20 ");
    EXPECT_EQ(pici::TimeColumn(kThursday), u"t22:13:20 ");
    EXPECT_EQ(pici::TimeColumn(kThursday + 86400 * 2), u"s22:13:20 ");
}

TEST_F(Zone, TheScreenLogPrefixesEachLine) {
    char name[] = "/tmp/srvtermlogXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    Screen s;
    s.SetLog(fd, name);
    s.SetTime(kTuesday);
    uint8_t put[64] = {7, 0};
    // Adds the text after the two leading bytes, each character as its low byte and a 0, then a
    // closing 0. It suits plain ASCII of at most 30 characters, as 2 + 2 * 30 + 2 fills the 64
    // bytes.
    auto putText = [&](std::u16string_view text) {
        std::size_t n = 2;
        for (char16_t c : text) {
            put[n++] = static_cast<uint8_t>(c);
            put[n++] = 0;
        }
        put[n++] = 0;
        put[n++] = 0;
        return s.Apply({5, 0, std::span<const uint8_t>(put, n)});
    };
    // This text stops in the middle of a line, so the "o" of the next one must join it without a
    // prefix of its own.
    EXPECT_TRUE(putText(u"one\r\ntw"));
    EXPECT_TRUE(putText(u"o\r\n"));
    close(fd);
    EXPECT_EQ(krtest::readFile(name), "11/14_22:13:20 one\r\n11/14_22:13:20 two\r\n");
    unlink(name);
}

TEST(PiciScreen, ALogThatCannotBeWrittenFailsTheRecord) {
    // On Linux a write to /dev/full fails with ENOSPC, which gives the "disk is full" cause
    // without filling a disk. The name passed to SetLog is used only in the message.
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Screen s;
    s.SetLog(fd, "/logs/x/Default Output.log");
    const uint8_t put[] = {7, 0, 'a', 0, 0, 0};
    EXPECT_FALSE(s.Apply({5, 0, put}));
    EXPECT_EQ(s.error(), "Can't write to log file '/logs/x/Default Output.log' - disk is full");
    close(fd);
}

// The Qt control.
class PiciControl : public Zone {
protected:
    // Qt needs an application object before the first widget is made, so it is set up here, ahead
    // of the test body.
    void SetUp() override {
        Zone::SetUp();
        krtest::qtApp();
    }
};

TEST_F(PiciControl, KeysBecomeKeyCodes) {
    CPiciWnd wnd(nullptr, 1006);
    wnd.show();
    QSignalSpy spy(&wnd, &CPiciWnd::KeyNotify);
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int code;  // -1: none
    };
    const Case cases[] = {
        {Qt::Key_Left, Qt::ControlModifier, 0xF3}, {Qt::Key_Left, Qt::NoModifier, 0xCB},
        {Qt::Key_Return, Qt::NoModifier, 0x0A},    {Qt::Key_Tab, Qt::NoModifier, -1},
        {Qt::Key_A, Qt::NoModifier, 'a'},          {Qt::Key_Up, Qt::ControlModifier, 0xC8},
        {Qt::Key_F1, Qt::NoModifier, -1},          {Qt::Key_Backspace, Qt::NoModifier, 0x08},
    };
    for (const Case& c : cases) {
        spy.clear();
        QTest::keyClick(&wnd, c.key, c.modifiers);
        if (c.code < 0) {
            EXPECT_EQ(spy.count(), 0) << c.key;
        } else {
            ASSERT_EQ(spy.count(), 1) << c.key;
            EXPECT_EQ(spy[0][0].toInt(), 1006);
            EXPECT_EQ(spy[0][1].value<uint8_t>(), c.code) << c.key;
        }
    }
}

TEST_F(PiciControl, PaintsTimeColumnsAndColours) {
    CPiciWnd wnd(nullptr, 1006);
    wnd.resize(wnd.SizeQuery());
    // The high nibble selects the background, colour 3 or (0, 255, 255), and the low nibble the
    // text, colour 0 or black.
    const uint8_t attribute[] = {0x30, 0};
    ASSERT_TRUE(wnd.ApplyRecord({4, 0, attribute}));
    uint8_t time[4];
    for (int i = 0; i < 4; ++i) time[i] = static_cast<uint8_t>(kThursday >> (8 * i));
    ASSERT_TRUE(wnd.ApplyRecord({6, 0, time}));
    const uint8_t put[] = {0x30, 0, 'h', 0, 'i', 0, 0, 0};
    ASSERT_TRUE(wnd.ApplyRecord({5, 0, put}));
    EXPECT_EQ(pici::TimeColumn(wnd.model().LineTime(wnd.model().RingLineOfWindowRow(0))), u"t22:13:20 ");
    QImage image(wnd.size(), QImage::Format_RGB32);
    wnd.render(&image);
    // A blank cell of row 3 shows the background of attribute 0x30.
    const QColor back = image.pixelColor(20 * wnd.charWidth() + 1, 3 * wnd.charHeight() + 1);
    EXPECT_EQ(back, QColor(0, 255, 255));
    // Row 0's first cell holds the weekday letter drawn in black.
    bool ink = false;
    for (int y = 0; y < wnd.charHeight(); ++y)
        for (int x = 0; x < wnd.charWidth(); ++x) {
            // Black adds up to 0 and colour 3 to 510, so a sum below 255 needs a pixel more than
            // half way to black; the faint edges of a smoothed letter do not count.
            const QColor c = image.pixelColor(x, y);
            ink = ink || c.red() + c.green() + c.blue() < 255;
        }
    EXPECT_TRUE(ink);
    // The size asked for: 90 characters and a scroll bar by 25 lines.
    EXPECT_GT(wnd.SizeQuery().width(), 90 * wnd.charWidth());
    EXPECT_EQ(wnd.SizeQuery().height(), 25 * wnd.charHeight());
    // "Terminal" asks for fixed pitch: a system without it shows a
    // monospaced face.
    // Measured, not asked of the font's description: fontconfig may leave
    // the spacing of a monospaced face unset.
    const QFontMetrics metrics(wnd.terminalFont());
    EXPECT_EQ(metrics.horizontalAdvance(u'i'), metrics.horizontalAdvance(u'W'))
        << QFontInfo(wnd.terminalFont()).family().toStdString();
}

}  // namespace
