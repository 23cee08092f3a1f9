// The tape and report windows' parts in the test's own process: the tape
// inventory's and tape details' texts, the full-row list drawn into an
// image, the property sheet frame with the rotation and report sheets
// (their stores replaced by counting ones), the rotation schedule and
// the report pages' checks. The clock's zone and the locale are pinned.
// With KR_REVIEW_DIR set, the windows' pictures are written there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <cstring>
#include <memory>

#include "ob/obexception.h"
#include "tests/support/qtapp.h"
#include "tests/support/scriptedseam.h"
#include "workbench/wbtest.h"
#include "workbench/wblistex.h"
#include "workbench/wbreport.h"
#include "workbench/wbreportcfg.h"
#include "workbench/wbrotation.h"
#include "workbench/wbtapedetails.h"
#include "workbench/wbtapes.h"
#include "workbench/wbtapetext.h"
#include "workbench/wbwidgets.h"

namespace {

using krtest::control;

using wbtest::keepPicture;

// Shared fixture of these tests. The tests read what the message boxes said, and script dialog
// answers, through its seam_.
class TapeWindows : public wbtest::UtcDialogs {
protected:
    TapeWindows() : UtcDialogs("wbtape_test") {}
};

// ---- tape texts ----

TEST_F(TapeWindows, CapacitiesExpiriesAndAges) {
    // Megabytes are thousands of KB rounded to the nearest: 9500 gives 10MB and 9490 gives 9MB.
    // Gigabytes are cut after two decimals, not rounded: 12345678 KB is 12.345678 GB and shows as
    // 12.34GB.
    const std::pair<uint32_t, const char*> capacities[] = {
        {9500, "10MB"}, {9490, "9MB"}, {4000000, "4.00GB"}, {12345678, "12.34GB"}, {0, "0MB"}};
    for (auto [kb, text] : capacities) EXPECT_EQ(wb::TapeCapacityText(kb), QString::fromLatin1(text)) << kb;

    // An age shows at most its two largest units and drops the rest: 90061 seconds is 86400 + 3600
    // + 61, so the last 61 seconds vanish. Under a minute gives "0 minutes", and one of a unit
    // takes the singular.
    const std::pair<uint32_t, const char*> ages[] = {{90061, "1 day, 1 hour"},    {3660, "1 hour, 1 minute"},
                                                     {59, "0 minutes"},           {60, "1 minute"},
                                                     {2 * 86400 + 7200, "2 days, 2 hours"}, {7260, "2 hours, 1 minute"}};
    for (auto [seconds, text] : ages) EXPECT_EQ(wb::TapeAgeText(seconds), QString::fromLatin1(text)) << seconds;

    // One record collects settings step by step, and each new one must win over those before it.
    // The order of the checks is therefore the order of precedence: the date, the estimate mark,
    // expired, lost, set never expires, never expires.
    KRmsOLMStruct tape{};
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("N/A"));
    tape.Media.ReUseDateTime = 929448000;  // 15 June 1999
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("06/15/99"));
    tape.Media.RotBins = 1;
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("06/15/99 est"));
    tape.State = wb::kTapeStateExpired;
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("Expired"));
    tape.Media.Unavailable = 1;
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("Lost"));
    tape.Media.SetPermanent = 1;
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("Set never expires"));
    tape.Media.Permanent = 1;
    EXPECT_EQ(wb::TapeExpiresText(tape), QStringLiteral("Never expires"));

    // A slot number wins over the offsite state, which is still set when "Slot 3" is expected.
    KRmsOLMStruct where{};
    EXPECT_EQ(wb::TapeLocationText(where), QStringLiteral("Online"));
    where.State = wb::kTapeStateOffsite;
    EXPECT_EQ(wb::TapeLocationText(where), QStringLiteral("Offsite"));
    where.HomeSlotNumber = 3;
    EXPECT_EQ(wb::TapeLocationText(where), QStringLiteral("Slot 3"));
    EXPECT_EQ(wb::TapeSetTypeText(3), QStringLiteral("Quarterly"));
    // A type without a name keeps its number in the text instead of giving an empty one.
    EXPECT_EQ(wb::TapeSetTypeText(9), QStringLiteral("??Type 9"));
    EXPECT_EQ(wb::TapeSetTapeTypeText(1), QStringLiteral("History"));
}

// Builds a request by writing its fields at fixed byte offsets of m_Item: the tape at 4, the type
// at 12, the object count at 20 and the oldest age at 24. The offsets must agree with what
// TapeDetailsPage reads. The tape takes two bytes, the others four.
CObTapeDetail detail(std::shared_ptr<CObLibrary> library, uint16_t tape, uint32_t type, uint32_t objects,
                     uint32_t oldest) {
    CObTapeDetail d;
    const uint32_t n = 32;
    std::memcpy(d.m_Item, &n, 4);
    std::memcpy(d.m_Item + 4, &tape, 2);
    std::memcpy(d.m_Item + 12, &type, 4);
    std::memcpy(d.m_Item + 20, &objects, 4);
    std::memcpy(d.m_Item + 24, &oldest, 4);
    d.m_pLibrary = std::move(library);
    return d;
}

TEST_F(TapeWindows, TheTapeDetailsPage) {
    // A zeroed record leaves this library without a name, so its heading has none, while the other
    // one's heading ends in "Left".
    auto unnamed = std::make_shared<CObLibrary>(nullptr, KRmsJukeBoxStruct{});
    KRmsJukeBoxStruct record{};
    std::u16string name = u"Left";
    std::copy(name.begin(), name.end(), record.Name);
    auto named = std::make_shared<CObLibrary>(nullptr, record);
    std::vector<CObTapeDetail> details;
    // Two requests for tape 7 in a row: the second is expected with an empty tape column, so a
    // tape's number shows once per run. The third has type 0 and no objects, and its row ends
    // after the action.
    details.push_back(detail(unnamed, 7, 7, 3, 90061));
    details.push_back(detail(unnamed, 7, 4, 1, 59));
    details.push_back(detail(unnamed, 8, 0, 0, 0));
    // A request without a library goes into the last section, "Requested tapes". Tape 0xFFFF shows
    // as "new" there, but as "none" on the running request below.
    details.push_back(detail(nullptr, 0xFFFF, 8, 2, 3660));
    // A running status on the last one: a file of a policy.
    CObTapeDetail running = detail(named, 0xFFFF, 9, 0, 0);
    running.m_pRunningStatus = std::make_unique<std::array<uint8_t, 32>>();
    // These four land at offsets 4, 20, 24 and 28 of the 32-byte status, and come back as "42 KB
    // processed" and "2 out of 5 in group". The policy's name in the text comes from m_PolicyName.
    const uint32_t kb = 42, policy = 72, position = 2, group = 5;
    std::memcpy(running.m_pRunningStatus->data() + 4, &kb, 4);
    std::memcpy(running.m_pRunningStatus->data() + 20, &policy, 4);
    std::memcpy(running.m_pRunningStatus->data() + 24, &position, 4);
    std::memcpy(running.m_pRunningStatus->data() + 28, &group, 4);
    running.m_ObjectName = u"C:\\data";
    running.m_PolicyName = u"Nightly";
    // The detail is moved because it holds its status in a unique_ptr; running must not be used
    // after this.
    details.push_back(std::move(running));

    // The requests are grouped by library, in the order of the library list, and the ones without
    // a library follow. The 5 in the second line is the number of requests, not of libraries.
    const QStringList page = wb::TapeDetailsPage(2, {unnamed.get(), named.get()}, details, 929448000);
    // The first character of each line is a style mark, not text: B, H or a space, which
    // CTDView::FontOf turns into a font. The date is built with FormatLocal, so the expectation
    // follows the locale.
    const QStringList expected{
        QStringLiteral("BTape Library Status: Attention requested"),
        QStringLiteral(" 5 elements, last updated ") + wb::FormatLocal(929448000, "%c"),
        QStringLiteral("  "),
        QStringLiteral("        ** Requests for Library **"),
        QStringLiteral("H\tTape ID\tAction\tObject(s)\tOldest object"),
        QStringLiteral(" \t7\tWrite Onsite\t3\t1 day, 1 hour"),
        QStringLiteral(" \t\tRestore\t1\t0 minutes"),
        QStringLiteral(" \t8\tInventory"),
        QStringLiteral("        ** Requests for Library Left **"),
        QStringLiteral("H\tTape ID\tAction\tObject(s)\tOldest object"),
        QStringLiteral("  Active\tnone\tCompaction"),
        QStringLiteral(" \t\t- Backup 'C:\\data'  (42 KB processed)"),
        QStringLiteral(" \t\t- for policy 'Nightly' (2 out of 5 in group)"),
        QStringLiteral("        ** Requested tapes **"),
        QStringLiteral("H\tTape ID\tAction\tObject(s)\tOldest object"),
        QStringLiteral(" \tnew\tWrite Offsite\t2\t1 hour, 1 minute"),
    };
    EXPECT_EQ(page, expected);
}

TEST_F(TapeWindows, TheTapeDetailsViewPicksItsFontsByTheStyleCharacter) {
    CTDDoc doc(nullptr);
    CTDView view(nullptr, &doc);
    EXPECT_FALSE(view.FontOf(u' ').bold());
    EXPECT_TRUE(view.FontOf(u'B').bold());
    EXPECT_TRUE(view.FontOf(u'H').underline());
    EXPECT_EQ(view.FontOf(u' ').pixelSize(), 11);
    // A tab moves to the next stop: the second field starts at 60.
    EXPECT_EQ(view.LineWidth(QStringLiteral(" \t")), 60);
    // Three fields, each ended by a tab, take the line to the third stop at 300. The leading space
    // is the style mark.
    EXPECT_EQ(view.LineWidth(QStringLiteral(" a\tb\tc\t")), 300);
    // The page is put straight into the document, so the view must be told through UpdateAllViews
    // before its picture is taken.
    doc.page = wb::TapeDetailsPage(1, {}, {}, 929448000);
    doc.UpdateAllViews();
    view.resize(520, 200);
    keepPicture(view, "tape-details");
}

TEST_F(TapeWindows, TheTapesViewHidesExpiredTapesAndImportsAnySelectedTape) {
    CTapeDoc doc(nullptr, nullptr);
    // Three tapes cover the cases: 11 sits in slot 11 - 10 = 1, 12 in slot 2 and expired, and 13
    // has slot 0 and so counts as online.
    for (uint16_t id : {11, 12, 13}) {
        auto tape = std::make_unique<CObTape>();
        tape->m_Record.Media.Id = id;
        tape->m_Record.Media.KBytesWritten = 9500;
        tape->m_Record.HomeSlotNumber = id == 13 ? 0 : id - 10;
        tape->m_Record.State = id == 12 ? wb::kTapeStateExpired : 0;
        doc.tapes.push_back(std::move(tape));
    }
    // The document is filled before the view is made and Fill called, since the rows come from
    // doc.tapes.
    CTapeView view(nullptr, &doc);
    view.Fill();
    ASSERT_EQ(view.ItemCount(), 3);
    EXPECT_EQ(view.RowTexts()[0].mid(0, 3), (QStringList{QStringLiteral("11"), QStringLiteral("Slot 1"), QStringLiteral("10MB")}));
    EXPECT_EQ(view.RowTexts()[1][4], QStringLiteral("Expired"));
    EXPECT_EQ(view.RowTexts()[2][1], QStringLiteral("Online"));
    // Nothing is selected yet, so import is off; selecting a row, here the online tape, turns it
    // on.
    EXPECT_FALSE(view.IsCommandEnabled(CTapeView::ID_IMPORT));
    view.SelectRow(2);
    EXPECT_TRUE(view.IsCommandEnabled(CTapeView::ID_IMPORT));
    // Hiding the expired tapes refills from what was read.
    view.OnCommand(CTapeView::ID_SHOW_EXPIRED);
    EXPECT_FALSE(view.IsCommandChecked(CTapeView::ID_SHOW_EXPIRED));
    ASSERT_EQ(view.ItemCount(), 2);
    // With tape 12 hidden, tape 13 moves up to row 1, so a row number is not an index into
    // doc.tapes.
    EXPECT_EQ(view.ItemText(1, 0), QStringLiteral("13"));
    view.OnCommand(CTapeView::ID_SHOW_EXPIRED);
    EXPECT_EQ(view.ItemCount(), 3);
    // Every column is as wide as its widest text and a margin.
    const QFontMetrics metrics(view.font());
    // In this column the heading "Location" is wider than "Slot 1" or "Online", so the heading
    // sets the width; 12 is the margin.
    EXPECT_EQ(view.columnWidth(1), metrics.horizontalAdvance(QStringLiteral("Location")) + 12);
}

// ---- the full-row list ----

class ListPicture {
public:
    // The font and sizes are fixed so that pixel positions hold. The columns take 40 + 50 = 90 of
    // the 400 pixels, which leaves a wide empty strip on the right where only a full-row selection
    // can show.
    ListPicture() {
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(12);
        list.setFont(font);
        list.resize(400, 120);
        list.InsertColumn(0, QStringLiteral("Id"), 40);
        list.InsertColumn(1, QStringLiteral("Size"), 50, Qt::AlignRight);
        list.InsertItem(0, QStringLiteral("1"), nullptr);
        list.SetItemText(0, 1, QStringLiteral("12"));
        list.InsertItem(1, QStringLiteral("2"), nullptr);
        list.SetItemText(1, 1, QStringLiteral("a very long size text"));
        list.show();
        QApplication::processEvents();
    }
    QImage render() {
        // Pending events are handled before the grab, so a change of selection or focus made just
        // before is in the picture.
        QApplication::processEvents();
        return list.viewport()->grab().toImage();
    }
    // The row's band at `x`, half way down row `row`.
    QColor at(const QImage& image, int row, int x) {
        const QRect r = list.visualRect(list.model()->index(row, 0));
        return image.pixelColor(x, r.center().y());
    }
    CListViewEx list;
};

TEST_F(TapeWindows, AFullRowSelectionReachesTheRightEdgeAndNotWithoutFocus) {
    ListPicture p;
    p.list.SelectRow(0);
    p.list.setFocus();
    p.list.activateWindow();
    QApplication::processEvents();
    const QColor highlight = p.list.palette().highlight().color();
    const QColor base = p.list.palette().base().color();
    // Activation is up to the window system and takes time. Without this wait the focus check and
    // the highlighted pixels could fail by chance.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p.list));
    ASSERT_TRUE(p.list.hasFocus());
    const QImage focused = p.render();
    // Pixel 380 is far to the right of the 90 pixels of columns, so the highlight there proves
    // that the selection fills the row.
    EXPECT_EQ(p.at(focused, 0, 380), highlight);  // past the last column
    EXPECT_EQ(p.at(focused, 1, 380), base);
    p.list.clearFocus();
    QWidget other;
    other.setFocus();
    QApplication::processEvents();
    ASSERT_FALSE(p.list.hasFocus());
    const QImage unfocused = p.render();
    EXPECT_EQ(p.at(unfocused, 0, 380), base);
    // The selection itself never went away: with this set, the same row is highlighted again while
    // the list still lacks focus.
    p.list.SetAlwaysShowSelection(true);
    EXPECT_EQ(p.at(p.render(), 0, 380), highlight);
}

TEST_F(TapeWindows, TextsTooWideAreShortenedAndThenLeftAligned) {
    const QFontMetrics metrics(QFont(QStringLiteral("Liberation Sans"), 9));
    EXPECT_EQ(CListViewEx::ShortenText(QStringLiteral("12"), 50, 12, metrics), QStringLiteral("12"));
    const QString cut = CListViewEx::ShortenText(QStringLiteral("a very long size text"), 50, 12, metrics);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("..."))) << cut.toStdString();
    // The text and its margin of 12 may exceed the column by the width of one dot at most.
    EXPECT_LE(metrics.horizontalAdvance(cut) + 12, 50 + metrics.horizontalAdvance(QStringLiteral(".")));
    // Even when nothing fits, the first character stays in front of the dots, so a cell never
    // shows dots alone.
    EXPECT_EQ(CListViewEx::ShortenText(QStringLiteral("abc"), 1, 12, metrics), QStringLiteral("a..."));

    // A right-aligned short cell ends near the column's right edge; the
    // shortened one starts at its left edge.
    ListPicture p;
    // No row may be drawn highlighted here, as inkX takes each pixel that differs from the base
    // colour for ink.
    p.list.SetAlwaysShowSelection(false);
    const QImage image = p.render();
    // Scans the Size cell of a row column by column from the left. It returns the first pixel
    // column with ink when `first` is set, otherwise the last one, and -1 for an empty cell.
    auto inkX = [&](int row, bool first) {
        const QRect r = p.list.visualRect(p.list.model()->index(row, 1));
        const QColor base = p.list.palette().base().color();
        int found = -1;
        for (int x = r.left(); x < r.right(); ++x)
            for (int y = r.top(); y <= r.bottom(); ++y)
                if (image.pixelColor(x, y) != base) {
                    if (first) return x;
                    found = x;
                }
        return found;
    };
    const QRect cell = p.list.visualRect(p.list.model()->index(0, 1));
    // The column is 50 wide, so a start beyond 20 pixels means "12" was pushed to the right, and
    // one within 10 means the shortened text begins at the left.
    EXPECT_GT(inkX(0, true), cell.left() + 20);       // "12" at the right
    EXPECT_LT(inkX(1, true), cell.left() + 10);       // "a very..." at the left
    p.list.SelectRow(0);
    p.list.SetAlwaysShowSelection(true);
    keepPicture(p.list, "full-row-list");
}

// ---- the property sheets ----

// A rotation sheet whose store counts, or refuses as the server would.
class CountingRotation : public CPropsheetRotation {
public:
    using CPropsheetRotation::CPropsheetRotation;
    void Store() override {
        // Counted before the refusal, so a refused attempt counts too; the copies below are made
        // only by a store that succeeds.
        ++stores;
        if (refuse) throw CObLibException(40017);
        // Copies what the sheet holds at the moment of storing, so the test can check what a
        // server would have been sent.
        stored = legacy.m_Info;
        storedOffsite = offsite.m_Info;
        storedFlags = overwrite;
    }
    int stores = 0;
    bool refuse = false;
    KRpmmsRotationInfoStruct stored{}, storedOffsite{};
    unsigned long storedFlags = 0;
};

TEST_F(TapeWindows, TheRotationSheetStoresOnceAndRefusesNegativeCounts) {
    CountingRotation sheet(QStringLiteral("Tape Inventory Properties - kra"));
    // The values are set before Start, and the controls checked below reflect them: type 2 leaves
    // the legacy box clear and its fields disabled, while type 0 keeps the offsite count in 1229
    // editable.
    sheet.legacy.m_Info.ExpireType = 2;
    sheet.legacy.m_Info.Daily = 5;
    sheet.offsite.m_Info.ExpireType = 0;
    sheet.overwrite = 1;
    sheet.Start();
    auto* legacyBox = sheet.findChild<QCheckBox*>(QStringLiteral("1222"));
    EXPECT_FALSE(legacyBox->isChecked());
    EXPECT_FALSE(sheet.findChild<QRadioButton*>(QStringLiteral("1223"))->isEnabled());
    EXPECT_FALSE(sheet.findChild<QLineEdit*>(QStringLiteral("1224"))->isEnabled());
    EXPECT_TRUE(sheet.findChild<QLineEdit*>(QStringLiteral("1229"))->isEnabled());
    keepPicture(sheet, "rotation-sheet");

    // A typed -1 is refused: the page stays and nothing is stored.
    sheet.findChild<QLineEdit*>(QStringLiteral("1229"))->setText(QStringLiteral("-1"));
    // Leaving a page checks its fields first. OK runs the same check, so neither way gets past the
    // -1 and Store is never reached.
    EXPECT_FALSE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.activeIndex(), 0);
    EXPECT_TRUE(seam_.said(wb::RangeMessage(0, 0xFFFFFFFFu)));
    EXPECT_FALSE(sheet.PressOk());
    EXPECT_EQ(sheet.stores, 0);

    sheet.findChild<QLineEdit*>(QStringLiteral("1229"))->setText(QStringLiteral("9"));
    ASSERT_TRUE(sheet.SetActivePage(1));
    // The box adds its bit to the flags and keeps the one already set: 1 becomes 3 in storedFlags.
    sheet.findChild<QCheckBox*>(QStringLiteral("1232"))->setChecked(true);
    keepPicture(sheet, "rotation-overwrite");
    // The store throws now, and the sheet must catch that and stay open, so that a second OK can
    // try again. That is why two stores are counted at the end.
    sheet.refuse = true;
    EXPECT_FALSE(sheet.PressOk());
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.stores, 1);
    sheet.refuse = false;
    EXPECT_TRUE(sheet.PressOk());
    EXPECT_EQ(sheet.stores, 2);
    EXPECT_EQ(sheet.stored.ExpireType, 2u);
    // The legacy count comes through unchanged although its field was disabled all along.
    EXPECT_EQ(sheet.stored.Daily, 5u);
    EXPECT_EQ(sheet.storedOffsite.Daily, 9u);
    EXPECT_EQ(sheet.storedOffsite.ExpireType, 0u);
    EXPECT_EQ(sheet.storedFlags, 3u);
}

TEST_F(TapeWindows, TheRotationScheduleDaysAndQuarters) {
    // Empty text and the beginning of "Last" both mean the last day. A number may be followed by
    // part of its ending, as in "22n" or "3r", so the text can be read while it is being typed. 29
    // gives no value.
    EXPECT_EQ(wb::ParseDayText(QString()), wb::kLastDay);
    EXPECT_EQ(wb::ParseDayText(QStringLiteral("2")), 2);
    EXPECT_EQ(wb::ParseDayText(QStringLiteral("LA")), wb::kLastDay);
    EXPECT_EQ(wb::ParseDayText(QStringLiteral("22n")), 22);
    EXPECT_EQ(wb::ParseDayText(QStringLiteral("3r")), 3);
    EXPECT_EQ(wb::ParseDayText(QStringLiteral("29")), std::nullopt);
    EXPECT_EQ(wb::DayName(21), QStringLiteral("21st day"));
    // 12 takes "th" although it ends in 2, while 21 takes "st".
    EXPECT_EQ(wb::DayName(12), QStringLiteral("12th day"));
    // The month counts from 0 here, so 2 is March. Tabs separate the columns of the row.
    EXPECT_EQ(wb::ScheduleRowText(wb::kLastDay, 2, true), QStringLiteral("Last day of\tMarch\tQuarter"));

    KRpmmsRotationInfoStruct legacy{}, offsite{};
    for (int m = 0; m < 12; ++m) legacy.Month[m].Day = 0xFFFF;
    legacy.Month[0].Day = 0;  // shown and saved as the 1st
    // Quarters name their month from 1, unlike the Month array, which is indexed from 0: this
    // gives months 3, 6, 9 and 12.
    for (int q = 0; q < 4; ++q) legacy.Quarter[q] = {static_cast<uint16_t>(3 * q + 3), 0xFFFF, 0};
    // The offsite days differ from the legacy ones on purpose. The list shows the legacy schedule,
    // and OK writes it over both, so no 15 may be left in the months checked at the end.
    for (int m = 0; m < 12; ++m) offsite.Month[m].Day = 15;
    CDlgRotationSchedule dialog(legacy, offsite);
    auto* list = control<QListWidget>(dialog, 1237);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("1st day of\tJanuary"));
    EXPECT_EQ(control<QLineEdit>(dialog, 1242)->text(), QStringLiteral("1st day"));
    keepPicture(dialog, "rotation-schedule");

    list->setCurrentRow(1);
    // Each change of the text updates the selected row at once, without waiting for OK.
    control<QLineEdit>(dialog, 1242)->setText(QStringLiteral("2"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("2nd day of\tFebruary"));
    control<QLineEdit>(dialog, 1242)->setText(QString());
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("Last day of\tFebruary"));
    control<QLineEdit>(dialog, 1242)->setText(QStringLiteral("2"));

    // A fifth quarter is refused until one mark goes.
    control<QCheckBox>(dialog, 1243)->click();
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("2nd day of\tFebruary\tQuarter"));
    // February now makes five marks with March, June, September and December, so OK only shows the
    // message and reports no change.
    dialog.OnOk();
    EXPECT_TRUE(seam_.said(QStringLiteral("Exactly four quarters must be specified")));
    EXPECT_FALSE(dialog.changed());
    // Row 2 is March. Removing its mark leaves February, June, September and December, which are
    // four again.
    list->setCurrentRow(2);
    control<QCheckBox>(dialog, 1243)->click();
    dialog.OnOk();
    ASSERT_TRUE(dialog.changed());
    for (const KRpmmsRotationInfoStruct* bin : {&legacy, &offsite}) {
        // January's 0 is saved as 1, the day it was shown with. The quarters come out in month
        // order with February first, and its entry carries the day typed for that month.
        EXPECT_EQ(bin->Month[0].Day, 1);
        EXPECT_EQ(bin->Month[1].Day, 2);
        EXPECT_EQ(bin->Month[5].Day, 0xFFFF);
        EXPECT_EQ(bin->Quarter[0].Month, 2);
        EXPECT_EQ(bin->Quarter[0].Day, 2);
        EXPECT_EQ(bin->Quarter[1].Month, 6);
        EXPECT_EQ(bin->Quarter[3].Month, 12);
    }
}

// A report sheet whose store counts, or refuses as the server would.
class CountingReport : public CPropsheetReport {
public:
    // The sheet gets no application or server objects; Store is replaced, so the tests need
    // neither.
    CountingReport() : CPropsheetReport(QStringLiteral("Report properties - kra"), nullptr, nullptr) {}
    void Store() override {
        ++stores;
        // The attempt has already been counted when this throws, as in CountingRotation.
        if (refuse) throw CObLibException(40017);
    }
    int stores = 0;
    bool refuse = false;
};

TEST_F(TapeWindows, TheReportTimesPathsAndRecipients) {
    // Hour 0 shows as 12 AM and hour 12 as 12 PM: 750 is 12 * 60 + 30, so 12:30 PM. 1500 lies
    // beyond the 1440 minutes of a day and gives 6:00 AM; it is not wrapped round to 1:00.
    const std::tuple<uint32_t, int, int, bool> clocks[] = {
        {0, 12, 0, false}, {750, 12, 30, true}, {30, 12, 30, false}, {1500, 6, 0, false}, {1439, 11, 59, true}};
    for (auto [minute, hour, min, pm] : clocks) {
        const wb::ClockTime t = wb::ClockFromRunMinute(minute);
        EXPECT_EQ(t.hour, hour) << minute;
        EXPECT_EQ(t.minute, min) << minute;
        EXPECT_EQ(t.pm, pm) << minute;
    }
    // The way back must treat 12 as hour 0 before adding the half day: 12:30 AM is 30, and 12:30
    // PM is 720 + 30 = 750.
    EXPECT_EQ(wb::RunMinuteFromClock(12, 30, true), 750u);
    EXPECT_EQ(wb::RunMinuteFromClock(12, 30, false), 30u);
    EXPECT_EQ(wb::RunMinuteFromClock(6, 0, false), 360u);

    // An empty answer means that the path is accepted. The other answers are the very texts shown
    // to the user.
    EXPECT_EQ(wb::ReportPathProblem(QString()), QStringLiteral("Please supply a report path"));
    EXPECT_EQ(wb::ReportPathProblem(QStringLiteral("report.txt")), QStringLiteral("Path must start with '<drive-letter>:\\'"));
    EXPECT_EQ(wb::ReportPathProblem(QStringLiteral("C:\\")), QStringLiteral("Please specify a filename, not just a directory"));
    EXPECT_EQ(wb::ReportPathProblem(QStringLiteral("C:\\r\\day.txt")), QString());

    // Only line ends separate addresses. Blanks and tabs are dropped from within a line, so the
    // two on the first line become a single entry, and blank lines add none.
    const auto one = wb::ParseRecipients(QStringLiteral("ops@a.example  b@c.example\r\n\r\n\tx@y.example\n"));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<std::u16string>{u"ops@a.exampleb@c.example", u"x@y.example"}));
    // A line of 257 characters makes the whole parse fail with no value.
    EXPECT_FALSE(wb::ParseRecipients(QString(257, u'a')));
    // Empty fields leave no line behind, so the text holds only what was filled in.
    EXPECT_EQ(CDlgReportContact::ContactText(QStringLiteral("Ann"), QString(), QStringLiteral("a@b"), QString(),
                                             QString(), QStringLiteral("slow"), QStringLiteral("more")),
              QStringLiteral("Contact name: Ann\r\nEmail: a@b\r\nReason: slow\r\nMoreInfo: more\r\n"));
}

TEST_F(TapeWindows, TheReportSheetStoresOnceFromEitherPageAndStaysOpenOnARefusal) {
    // OK is pressed once from each page, because the values of both pages must reach the one store
    // whichever page is showing.
    for (int lastPage : {0, 1}) {
        CountingReport sheet;
        // A reference into the sheet's own configuration, so the checks at the end see what the
        // pages wrote there.
        KRtiReportParametersStruct& p = sheet.config.m_Parameters;
        // An out-of-range minute on purpose: the page shows it as 6 AM, and OK then saves it as 6
        // * 60 = 360.
        p.RunMinute = 1500;
        p.Flags = wb::kReportSave | wb::kReportDetailed;
        const std::u16string path = u"C:\\reports\\";
        std::copy(path.begin(), path.end(), p.ReportPath);
        sheet.config.m_Recipients = {u"ops@a.example"};
        sheet.Start();
        // The stored path is only a directory, so the page adds a file name to it.
        EXPECT_EQ(sheet.findChild<QLineEdit*>(QStringLiteral("1051"))->text(), QStringLiteral("C:\\reports\\report.txt"));
        EXPECT_EQ(sheet.findChild<QLineEdit*>(QStringLiteral("1281"))->text(), QStringLiteral("6"));
        EXPECT_EQ(sheet.findChild<QComboBox*>(QStringLiteral("1279"))->currentText(), QStringLiteral("AM"));
        if (lastPage == 0) keepPicture(sheet, "report-send");
        ASSERT_TRUE(sheet.SetActivePage(1));
        if (lastPage == 0) keepPicture(sheet, "report-contents");
        EXPECT_TRUE(sheet.findChild<QCheckBox*>(QStringLiteral("1283"))->isChecked());
        if (lastPage == 0) {
            ASSERT_TRUE(sheet.SetActivePage(0));
        }

        sheet.refuse = true;
        // The refusal leaves the sheet open with its values, and the next OK stores again, which
        // makes two.
        EXPECT_FALSE(sheet.PressOk());
        EXPECT_EQ(sheet.stores, 1);
        EXPECT_NE(sheet.result(), QDialog::Accepted);
        sheet.refuse = false;
        EXPECT_TRUE(sheet.PressOk());
        EXPECT_EQ(sheet.stores, 2) << "page " << lastPage;
        EXPECT_EQ(p.RunMinute, 360u);
        // The flags come back as they were set, although both pages were visited and read back.
        EXPECT_EQ(p.Flags, wb::kReportSave | wb::kReportDetailed);
        // Untouched addresses are neither rewritten nor sent again.
        EXPECT_EQ(sheet.config.m_bRecipientsChanged, 0u);
        EXPECT_EQ(sheet.config.m_Recipients, (std::vector<std::u16string>{u"ops@a.example"}));
    }
}

TEST_F(TapeWindows, TheSendPageChecksItsPathAndAddresses) {
    CountingReport sheet;
    sheet.Start();
    auto* save = sheet.findChild<QCheckBox*>(QStringLiteral("1143"));
    auto* path = sheet.findChild<QLineEdit*>(QStringLiteral("1051"));
    // Turns saving on; the path is then checked when the page is left.
    save->click();
    path->setText(QStringLiteral("C:\\"));
    EXPECT_FALSE(sheet.SetActivePage(1));
    EXPECT_TRUE(seam_.said(QStringLiteral("Please specify a filename, not just a directory")));
    path->setText(QStringLiteral("C:\\day.txt"));
    // Clearing the e-mail box of a server without recipients sends nothing.
    EXPECT_FALSE(sheet.findChild<QCheckBox*>(QStringLiteral("1150"))->isChecked());
    // Index 1 is PM, so with 12 and 30 below the time is 12:30 PM, minute 750.
    sheet.findChild<QComboBox*>(QStringLiteral("1279"))->setCurrentIndex(1);
    sheet.findChild<QLineEdit*>(QStringLiteral("1281"))->setText(QStringLiteral("12"));
    sheet.findChild<QLineEdit*>(QStringLiteral("1280"))->setText(QStringLiteral("30"));
    ASSERT_TRUE(sheet.SetActivePage(1));
    // Leaving the page has written its values into the configuration, but the untouched address
    // list is not marked as changed.
    EXPECT_EQ(sheet.config.m_bRecipientsChanged, 0u);
    EXPECT_EQ(sheet.config.m_Parameters.RunMinute, 750u);
    ASSERT_TRUE(sheet.SetActivePage(0));
    sheet.findChild<QCheckBox*>(QStringLiteral("1150"))->click();
    sheet.findChild<QPlainTextEdit*>(QStringLiteral("1274"))->setPlainText(QStringLiteral("a@b.example c@d.example"));
    ASSERT_TRUE(sheet.PressOk());
    // Both addresses stand on one line, so they are joined into one entry, as ParseRecipients
    // does.
    EXPECT_EQ(sheet.config.m_Recipients, (std::vector<std::u16string>{u"a@b.examplec@d.example"}));
    EXPECT_EQ(sheet.config.m_bRecipientsChanged, 1u);
    // Moving between the pages changes only the configuration; the one store comes from OK.
    EXPECT_EQ(sheet.stores, 1);
}

TEST_F(TapeWindows, EmailToSupportStoresOnceAndEndsTheSheet) {
    CountingReport sheet;
    sheet.Start();
    ASSERT_TRUE(sheet.SetActivePage(1));
    // The answer must be in place before the button is clicked, since the click runs the contact
    // dialog through the seam. It fills in the fields, ends the dialog with its own OK and hands
    // back the result.
    seam_.answers[CDlgReportContact::kTemplate] = [](QDialog& d) {
        control<QLineEdit>(d, 1381)->setText(QStringLiteral("Ann"));
        control<QPlainTextEdit>(d, 1379)->setPlainText(QStringLiteral("slow"));
        keepPicture(d, "report-contact");
        static_cast<CDlgReportContact&>(d).OnOk();
        return d.result();
    };
    sheet.findChild<QPushButton*>(QStringLiteral("1285"))->click();
    // The button alone ends the sheet as accepted, with no press of OK, and causes the one store.
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.sendToSupport, 1);
    EXPECT_EQ(sheet.stores, 1);
    EXPECT_EQ(sheet.contactText, QStringLiteral("Contact name: Ann\r\nReason: slow\r\n"));
}

// A report run whose server answers as the test says: at once (from
// within the run request, as a notice from another thread would), later,
// or with a failure.
class ScriptedRun : public CDlgRunningReport {
public:
    ScriptedRun() : CDlgRunningReport(nullptr, 0) {}
    void RunRequest() override {
        ++runs;
        // Answers before RunRequest has returned, so the dialog must cope with a completion that
        // arrives while Begin is still running. A zero means no early answer, so this way cannot
        // report a failure.
        if (early) Completion(handle(), nullptr, early);
    }
    std::u16string ReadRequest() override {
        ++reads;
        return std::u16string(u"the report\0");
    }
    void CancelRequest() override { ++cancels; }
    // The value passed to Completion; nonzero means the report is ready.
    int early = 0;
    int runs = 0, reads = 0, cancels = 0;
};

TEST_F(TapeWindows, TheRunningReportReadsWhenTheServerIsDone) {
    {
        ScriptedRun early;
        early.early = 1;
        early.Begin();
        EXPECT_EQ(early.result(), QDialog::Accepted);
        // The answer came before any waiting was shown, so the dialog went straight to reading the
        // report, once.
        EXPECT_FALSE(early.sawWaiting());
        EXPECT_EQ(early.reads, 1);
        EXPECT_EQ(early.reportText(), QStringLiteral("the report"));
    }
    {
        ScriptedRun later;
        keepPicture(later, "running-report");
        later.Begin();
        EXPECT_EQ(later.statusText(), QStringLiteral("Waiting for server to generate report..."));
        EXPECT_EQ(later.windowTitle(), QStringLiteral("Getting report for ''"));
        // The server's answer is played by hand after Begin has returned. Zero means failure: the
        // user is told, and no read is made.
        CDlgRunningReport::Completion(later.handle(), nullptr, 0);
        // Gives the dialog its turn of the event loop before the checks, so that a notice that was
        // posted is handled.
        QApplication::processEvents();
        EXPECT_TRUE(seam_.said(QStringLiteral("Report could not be generated!")));
        EXPECT_EQ(later.result(), QDialog::Rejected);
        EXPECT_EQ(later.reads, 0);
    }
    {
        ScriptedRun cancelled;
        cancelled.Begin();
        cancelled.OnCancel();
        EXPECT_EQ(cancelled.cancels, 1);
        // A success that arrives after the cancel must change nothing: the report is not read and
        // the dialog stays rejected.
        CDlgRunningReport::Completion(cancelled.handle(), nullptr, 1);
        QApplication::processEvents();
        EXPECT_EQ(cancelled.reads, 0);
        EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    }
}

TEST_F(TapeWindows, TheReportWindowIsReadOnlyAndFixedPitch) {
    CReportDoc doc(nullptr, QStringLiteral("Daily report\nAll is well"));
    CReportView view(nullptr, &doc);
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_TRUE(QFontInfo(view.font()).fixedPitch());
    // The new text reaches the open view through the document, with no call on the view itself.
    doc.SetReport(QStringLiteral("second"));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("second"));
    // Without a server the title ends after the dash.
    EXPECT_EQ(doc.title(), QStringLiteral("Report - "));
}

}  // namespace
