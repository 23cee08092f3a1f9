// The shared module's rules, case by case: switches, the debug log, the
// stored placements and column widths, the dialog routines, the busy
// state and the fatal-error trace.
#include <unistd.h>

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include <filesystem>
#include <stdexcept>

#include "console/consoletest.h"
#include "console/frmshell.h"

using namespace qbtest;

namespace {

// Drives the static routines of Holdfast one group at a time and compares their results with
// literal values. The fixture adds nothing of its own: the tests lean on what ConsoleTest
// provides, where person_ gathers message boxes and supplies answers, desktop_ gathers help
// requests, and ended_ holds the exit code. Where a routine works on a form or a list, a real Qt
// widget is built and then read back. Switches, log, clipboard and settings outlive a single call,
// so a test sets the state it needs first or measures a difference.
class Holdfast_ : public ConsoleTest {};

// A switch counts even when it is glued to other text: "x-jay" turns the wide font mode on and
// "-nosizerX" still sets SwitchNoSizer. SwitchImport is compared as the text "True" or "False",
// not as a bool.
TEST_F(Holdfast_, SwitchesAreFoundAnywhereInTheLowerCasedLine) {
    struct Case {
        const char* line;
        bool noTrap, demo, tsList, noSizer, wide, fastRestore;
        const char* import;
    } cases[] = {
        {"", false, false, false, false, false, false, "False"},
        {"-IMPORT", false, false, false, false, false, false, "True"},
        {"x-jay", false, false, false, false, true, false, "False"},
        {"-demo", false, true, false, false, false, false, "False"},
        {"-NoTrap -TSLIST -nosizerX -unicode -fastrestore", true, false, true, true, true, true, "False"},
    };
    // The order of the rows matters. Import is "True" after "-IMPORT" and must read "False" again
    // in the next row, so each parse has to write all the switches and not just set those it
    // finds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Holdfast::ParseSwitches(QString::fromLatin1(c.line)), QString::fromLatin1(c.line).toLower());
        EXPECT_EQ(Holdfast::SwitchNoTrap, c.noTrap);
        EXPECT_EQ(Holdfast::SwitchDemo, c.demo);
        EXPECT_EQ(Holdfast::SwitchTSList, c.tsList);
        EXPECT_EQ(Holdfast::SwitchNoSizer, c.noSizer);
        EXPECT_EQ(Holdfast::WideFontMode, c.wide);
        EXPECT_EQ(Holdfast::SwitchFastRestore, c.fastRestore);
        EXPECT_EQ(Holdfast::SwitchImport, QString::fromLatin1(c.import));
    }
}

TEST_F(Holdfast_, TablesFollowTheScreen) {
    Holdfast::InitTables(QGuiApplication::primaryScreen());
    // A twip is 1/1440 inch, so 1440 / 96 gives 15 per pixel.
    EXPECT_EQ(Holdfast::TwipsPerPixelX, 15);  // 96 DPI offscreen
    EXPECT_EQ(Holdfast::TwipsPerPixelY, 15);
    EXPECT_EQ(Holdfast::LinkSpeedTable[0].name, QStringLiteral("9600bps"));
    EXPECT_EQ(Holdfast::LinkSpeedTable[4].kbps, 1544);
    EXPECT_EQ(Holdfast::LinkSpeedTable[10].name, QStringLiteral("1Gbps"));
    // Speeds count in decimal thousands: 1 Gbps is 1000000 kbps.
    EXPECT_EQ(Holdfast::LinkSpeedTable[10].kbps, 1000000);
}

TEST_F(Holdfast_, TheLogKeepsTheLast1000LinesAndOpenLinesGoOn) {
    for (int i = 1; i <= 1000; ++i) Holdfast::LogMsg(QStringLiteral("line %1").arg(i));
    QStringList lines = Holdfast::LogLines();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral(" - line 1")));
    Holdfast::LogMsg(QStringLiteral("line 1001"));
    lines = Holdfast::LogLines();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral(" - line 2")));
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral(" - line 1001")));

    // LogMsgNoEol leaves its line open, so the next LogMsg continues it and the one after starts a
    // new line. Three calls therefore add two lines, found at 998 and 999.
    Holdfast::LogMsgNoEol(QStringLiteral("Discovery underway..."));
    Holdfast::LogMsg(QStringLiteral("done."));
    Holdfast::LogMsg(QStringLiteral("next"));
    lines = Holdfast::LogLines();
    ASSERT_EQ(lines.size(), 1000);
    // The pattern is anchored at both ends, which proves that the joined line has a single time
    // stamp at its start and none before "done.".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d - Discovery underway\\.\\.\\.done\\.$"))
                    .match(lines[998])
                    .hasMatch())
        << lines[998].toStdString();
    EXPECT_TRUE(lines[999].endsWith(QStringLiteral(" - next")));
}

TEST_F(Holdfast_, PlacementsParseAsStored) {
    // The text holds left, top, width, height and state in pixels, and the results are in twips:
    // "100,50,640,480" gives 100 * 15 = 1500, 750, 9600 and 7200. The state is not scaled, and 7
    // or -1 falls back to 0 while 1 and 2 are kept. A lone "1" serves for all five fields, giving
    // four times 15 and state 1.
    struct Case {
        const char* text;
        int32_t left, top, width, height, state;
    } cases[] = {
        {"100,50,640,480,0", 1500, 750, 9600, 7200, 0},
        {"100,50,640,480,7", 1500, 750, 9600, 7200, 0},
        {"100,50,640,480,2", 1500, 750, 9600, 7200, 2},
        {"", 0, 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0, 0},
        {"1", 15, 15, 15, 15, 1},
        {"3000,3000,3000,3000,0", 45000, 45000, 45000, 45000, 0},  // beyond 16 bits
        {"-700,-10,640,480,-1", -10500, -150, 9600, 7200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting at -1 shows up an output that is left unwritten: even for empty or unreadable
        // text all four must come back as 0.
        int32_t l = -1, t = -1, w = -1, h = -1;
        EXPECT_EQ(Holdfast::ParsePlacement(QString::fromLatin1(c.text), l, t, w, h), c.state);
        EXPECT_EQ(l, c.left);
        EXPECT_EQ(t, c.top);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST_F(Holdfast_, ColumnWidthsStoreTenAndStopAtTheFirstMissing) {
    // The callback gives the width of column i, and -1 means there is no such column. Twelve
    // columns are on offer here, yet the text stops after ten.
    EXPECT_EQ(Holdfast::ColumnWidthsText([](int i) { return i < 12 ? 100 + i : -1; }),
              QStringLiteral("100,101,102,103,104,105,106,107,108,109"));
    EXPECT_EQ(Holdfast::ColumnWidthsText([](int) { return -1; }), QString());
    EXPECT_EQ(Holdfast::ColumnWidthsText([](int i) { return i < 2 ? 7 : -1; }), QStringLiteral("7,7"));

    struct Case {
        const char* text;
        // Pairs of column and width in the order they are applied. In "120,-1,80" the -1 ends the
        // list, so the 80 never reaches column 2.
        std::vector<std::pair<int, int>> set;
    } cases[] = {
        {"120,-1,80", {{0, 120}}},
        {"", {}},
        {"10,20", {{0, 10}, {1, 20}}},
        {"5", {{0, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<int, int>> set;
        Holdfast::ApplyColumnWidths(QString::fromLatin1(c.text), [&](int i, int w) { set.emplace_back(i, w); });
        EXPECT_EQ(set, c.set);
    }
    std::array<int16_t, 11> widths{};
    // Filling with 99 makes a leftover element visible. Twelve numbers go in, ten are kept, and
    // the slot after them gets -1 as the end mark.
    widths.fill(99);
    Holdfast::WidthArrayFromText(QStringLiteral("1,2,3,4,5,6,7,8,9,10,11,12"), widths);
    EXPECT_EQ(widths[9], 10);
    EXPECT_EQ(widths[10], -1);
    // The shorter text must overwrite the earlier contents: "x" reads as 0, and the end mark moves
    // up to index 2.
    Holdfast::WidthArrayFromText(QStringLiteral("40,x"), widths);
    EXPECT_EQ(widths[0], 40);
    EXPECT_EQ(widths[1], 0);
    EXPECT_EQ(widths[2], -1);
}

TEST_F(Holdfast_, PlacementsAndWidthsLiveInTheConsoleSettings) {
    frmShell shell;
    shell.move(100, 50);
    shell.resize(640, 480);
    Holdfast::SavePlacement(&shell, QStringLiteral("Main window"));
    // The setting's key is the name passed to SavePlacement, and its value is exactly what
    // PlacementText returns, with the position in pixels.
    EXPECT_EQ(stringSetting(QStringLiteral("Main window")), Holdfast::PlacementText(shell));
    EXPECT_TRUE(stringSetting(QStringLiteral("Main window")).startsWith(QStringLiteral("100,50,")));

    // A fixed dialog only moves; a stored window wholly off the left is
    // not restored at all.
    frmHelper::Get().KRSys->setStringSetting(QStringLiteral("Dialog"), QStringLiteral("30,40,5000,5000,0"));
    QDialog dialog;
    // The size is set to something other than the stored 5000 by 5000, so the check below can tell
    // that only the position was taken over.
    dialog.resize(200, 100);
    Holdfast::LoadPlacement(&dialog, QStringLiteral("Dialog"));
    EXPECT_EQ(dialog.pos(), QPoint(30, 40));
    EXPECT_EQ(dialog.size(), QSize(200, 100));
    // With left -300 and width 200 the right edge lies at -100, so no part would be on the screen.
    // The dialog keeps the position from the previous load.
    frmHelper::Get().KRSys->setStringSetting(QStringLiteral("Dialog"), QStringLiteral("-300,40,200,100,0"));
    Holdfast::LoadPlacement(&dialog, QStringLiteral("Dialog"));
    EXPECT_EQ(dialog.pos(), QPoint(30, 40));
}

TEST_F(Holdfast_, DialogRoutines) {
    QDialog form;
    form.setWindowTitle(QStringLiteral("Policy"));
    // SetDirty is handed only the form, so the buttons are made its children and given their names
    // before the first call.
    auto* cancel = new QPushButton(&form);
    cancel->setObjectName(QStringLiteral("cmdCancel"));
    auto* apply = new QPushButton(&form);
    apply->setObjectName(QStringLiteral("cmdApply"));
    Holdfast::SetDirty(&form, false);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Policy"));
    Holdfast::SetDirty(&form, true);
    // The repeated call must not add a second star to the title.
    Holdfast::SetDirty(&form, true);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Policy *"));
    EXPECT_TRUE(Holdfast::IsDirty(&form));
    EXPECT_TRUE(apply->isEnabled());
    // Clearing the mark takes " *" off again and disables Apply, which the dirty state had
    // enabled.
    Holdfast::SetDirty(&form, false);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Policy"));
    EXPECT_FALSE(apply->isEnabled());

    // Both ends of 1 to 100 are valid, and blanks around the number are accepted. Empty text and
    // letters are refused like a number out of range, each with one warning.
    struct Percent {
        const char* text;
        bool valid;
    } percents[] = {{"100", true}, {"1", true}, {"0", false}, {"101", false}, {"", false}, {"ab", false}, {" 50 ", true}};
    auto* box = new QLineEdit(&form);
    for (const Percent& p : percents) {
        SCOPED_TRACE(p.text);
        // Without this the warnings of earlier rows would still be in the list that is compared
        // below.
        person_.boxes.clear();
        box->setText(QString::fromLatin1(p.text));
        EXPECT_EQ(Holdfast::ValidPercent(box), p.valid);
        EXPECT_EQ(person_.boxes, p.valid ? QStringList() : QStringList{QStringLiteral("warning Enter a number from 1 to 100.")});
    }

    // The largest unit that divides evenly wins: 2880 / 1440 gives 2 of unit 2 (days), 120 / 60
    // gives 2 of unit 1 (hours), and 90 stays in minutes as unit 0. Zero divides by everything and
    // so comes out as unit 2.
    struct Units {
        int32_t minutes, value;
        int16_t unit;
    } units[] = {{2880, 2, 2}, {90, 90, 0}, {120, 2, 1}, {0, 0, 2}, {1440, 1, 2}};
    for (const Units& u : units) {
        SCOPED_TRACE(u.minutes);
        // MinutesToUnits overwrites its argument with the converted value, so it gets a copy and
        // the row keeps the original for the way back.
        int32_t m = u.minutes;
        EXPECT_EQ(Holdfast::MinutesToUnits(m), u.unit);
        EXPECT_EQ(m, u.value);
        EXPECT_EQ(Holdfast::UnitsToMinutes(m, u.unit), u.minutes);
    }
    // 2000000 days are 2880000000 minutes, more than the 2147483647 a signed 32-bit number can
    // hold, so the result must test false instead of wrapping.
    EXPECT_FALSE(Holdfast::UnitsToMinutes(2000000, 2));
    // The arguments are text, replacement and word sought, and only the first occurrence is
    // replaced.
    EXPECT_EQ(Holdfast::ReplaceWord(QStringLiteral("the XXX and XXX"), QStringLiteral("one"), QStringLiteral("XXX")),
              QStringLiteral("the one and XXX"));
    // The key code is changed in place: 0 swallows the key, while a digit passes unchanged.
    int key = 'a';
    Holdfast::DigitsOnly(key);
    EXPECT_EQ(key, 0);
    key = '7';
    Holdfast::DigitsOnly(key);
    EXPECT_EQ(key, '7');
}

TEST_F(Holdfast_, ListsAndTextsGoToTheClipboardAsDesigned) {
    QTreeWidget list;
    list.setHeaderLabels({QStringLiteral("Name"), QStringLiteral("State")});
    for (const char* name : {"alpha", "beta"})
        new QTreeWidgetItem(&list, {QString::fromLatin1(name), QStringLiteral("ok")});
    list.topLevelItem(1)->setSelected(true);
    Holdfast::CopyListView(&list, false);
    // Each header label is followed by a tab, the last one included, while rows have tabs only
    // between their cells. Lines end in CR LF.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Name\tState\t\r\nalpha\tok\r\nbeta\tok\r\n"));
    // With true only the selected rows are copied, but the header line stays.
    Holdfast::CopyListView(&list, true);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Name\tState\t\r\nbeta\tok\r\n"));

    QPlainTextEdit box;
    // Only lines closed by a newline are copied, so "unfinished" is left out.
    box.setPlainText(QStringLiteral("one\ntwo\nunfinished"));
    Holdfast::CopyTextLines(&box);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("one\r\ntwo\r\n"));

    QListWidget names;
    // Empty pieces are dropped and blanks trimmed, so four pieces become three entries and "b " is
    // stored as "b".
    Holdfast::SplitToList(&names, QStringLiteral("a,,b ,c"), QStringLiteral(","));
    ASSERT_EQ(names.count(), 3);
    EXPECT_EQ(Holdfast::ListIndexOf(&names, QStringLiteral("c")), 2);
    // The search is case-sensitive and gives -1 when nothing matches.
    EXPECT_EQ(Holdfast::ListIndexOf(&names, QStringLiteral("C")), -1);
    EXPECT_EQ(Holdfast::JoinList(&names, QStringLiteral(";")), QStringLiteral("a;b;c"));
    // The double separator between y and z makes an empty piece, which is dropped. The box's
    // former text is replaced.
    Holdfast::SplitToText(&box, QStringLiteral("x--y----z"), QStringLiteral("--"));
    EXPECT_EQ(box.toPlainText(), QStringLiteral("x\ny\nz"));

    // Help goes to the help seam; a form without help says so.
    QDialog form;
    Holdfast::ShowFormHelp(&form);
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("critical Help for this Dialog is not yet available!")});
    // The help topic comes from a dynamic property of the form, and its number ends the recorded
    // request.
    form.setProperty("HelpContextID", 42);
    Holdfast::ShowFormHelp(&form);
    EXPECT_EQ(desktop_.help, QStringList{QStringLiteral("QBADMIN.HLP 1 42")});
}

TEST_F(Holdfast_, BusyClaimsAndRefusals) {
    frmShell shell;
    // The bolt stands for a running remote call, so it is put out first and the claims below start
    // from an idle console.
    shell.ShowBolt(false);
    QWidget form;
    // False means the claim went through, true that the console was already claimed. Releasing
    // returns false as well.
    EXPECT_FALSE(Holdfast::SetBusy(&form, true));
    EXPECT_EQ(form.cursor().shape(), Qt::BusyCursor);
    form.setCursor(Qt::IBeamCursor);  // the second claim must not touch it
    EXPECT_TRUE(Holdfast::SetBusy(&form, true));
    EXPECT_EQ(form.cursor().shape(), Qt::IBeamCursor);
    EXPECT_FALSE(Holdfast::SetBusy(&form, false));
    EXPECT_FALSE(Holdfast::ConsoleBusy);

    // Showing the busy state is not a claim: IsBusy stays false.
    Holdfast::ShowBusy(true);
    EXPECT_FALSE(Holdfast::IsBusy());
    Holdfast::ShowBusy(false);
    EXPECT_FALSE(Holdfast::BusyCantUnload());
    EXPECT_TRUE(person_.boxes.isEmpty());

    // While a remote call runs the unload is refused, with two beeps in
    // the log.
    shell.ShowBolt(true);
    const QRegularExpression beep(QStringLiteral("\\*\\*\\* BEEP \\*\\*\\*$"));
    // Beeps logged earlier are counted first, so the check is for exactly two more.
    const qsizetype before = Holdfast::LogLines().filter(beep).size();
    EXPECT_TRUE(Holdfast::BusyCantUnload());
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("warning Can't unload now - still busy.")});
    const QStringList lines = Holdfast::LogLines();
    EXPECT_EQ(lines.filter(beep).size(), before + 2);
    EXPECT_FALSE(lines.filter(QRegularExpression(QStringLiteral(" - Busy TRUE$"))).isEmpty());
}

TEST_F(Holdfast_, AFailureWritesTheTraceOrEndsOnStandardError) {
    const auto here = std::filesystem::current_path();
    // The trace goes to a bare file name, so the test moves to its own directory first and back at
    // the end.
    std::filesystem::current_path(dir_);
    Holdfast::LogMsg(QStringLiteral("before the failure"));
    // This answers the closing question "Cause application error?". The end is only recorded in
    // ended_, which lets the test go on.
    person_.answers = {QMessageBox::No};
    Holdfast::Trapped([] { throw std::runtime_error("Subscript out of range"); });
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(person_.boxes,
              (QStringList{QStringLiteral("information Application trace has been written to krtrace.log"),
                           QStringLiteral("critical Subscript out of range; shutting down. Cause application error?")}));
    QFile trace(QStringLiteral("krtrace.log"));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    // The file ends in a newline, so the last part is empty. That puts the reason at size - 2 and
    // the blank line before it at size - 3.
    const QStringList parts = QString::fromUtf8(trace.readAll()).split(u'\n');
    ASSERT_GE(parts.size(), 5);
    EXPECT_TRUE(parts[0].startsWith(QStringLiteral("Quillbank Management Console Trace - written ")));
    EXPECT_EQ(parts[1], QString());
    EXPECT_TRUE(parts[2].endsWith(QStringLiteral(" - before the failure")));
    EXPECT_EQ(parts[parts.size() - 3], QString());
    EXPECT_EQ(parts[parts.size() - 2], QStringLiteral("Error reason: Subscript out of range"));
    trace.close();

    // A trace that cannot be written is not claimed.
    std::filesystem::remove("krtrace.log");
    // A directory of the same name makes opening the file for writing fail.
    std::filesystem::create_directory("krtrace.log");
    person_.boxes.clear();
    Holdfast::WriteTrace(QStringLiteral("x"));
    ASSERT_EQ(person_.boxes.size(), 1);
    EXPECT_TRUE(person_.boxes[0].startsWith(QStringLiteral("warning Application trace could not be written to krtrace.log")));
    std::filesystem::remove("krtrace.log");

    // With -notrap nothing is written and nothing asked.
    Holdfast::ParseSwitches(QStringLiteral("-notrap"));
    person_.boxes.clear();
    // The first failure left 1 here, the very value expected next, so it must be reset for the
    // check to mean anything.
    ended_ = -1;
    Holdfast::Trapped([] { throw std::runtime_error("no trap"); });
    EXPECT_EQ(ended_, 1);
    EXPECT_TRUE(person_.boxes.isEmpty());
    EXPECT_FALSE(std::filesystem::exists("krtrace.log"));
    std::filesystem::current_path(here);
}

}  // namespace
