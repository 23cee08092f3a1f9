// The list control through its dispatch identities, over a small handler
// that lists a table of texts, and the servers list's sample rows.
#include "axlvw.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QHeaderView>
#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTreeView>

#include <atomic>
#include <thread>

#include "axdispatch.h"
#include "axlvwusage.h"
#include "axstate.h"
#include "tests/support/qtapp.h"

using namespace ax;

namespace {

QApplication& app() {
    QApplication& a = krtest::qtApp("axlvw_test");
    a.setFont(QFont("DejaVu Sans", 9));
    return a;
}

// A usage no handler of this library takes yet, for the test's own.
constexpr int kTableUsage = 21;

// Holds both what the handler lists and what it was told. The control keeps the address of each
// element of rows as its row object, and growing the vector may move the elements, so the list
// must be filled again after a push_back before row objects are used.
struct Table {
    std::vector<std::array<QString, 3>> rows;
    std::vector<std::pair<uint32_t, void*>> notified;
    std::thread::id notifiedOn;
    std::vector<int> scrolls;
};
// A handler is made with nothing but its control and a number, so it reaches its data through this
// global. Two controls of the table usage therefore list the same rows and record into the same
// vectors.
Table table;

// The smallest handler that exercises the control: the control asks it for columns and then rows,
// and it answers by calling back into InsertColumn, InsertRow and SetRowText. The scroll and
// notify callbacks only record their arguments for the tests.
class TableUsage : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;
    bool IsSortable() override { return true; }
    // The row objects are addresses inside table.rows, which owns them, so nothing may be released
    // through the list.
    bool ReleaseRows() override { return false; }
    // Has to agree with the number of InsertColumn calls below.
    int GetColumnCount() override { return 3; }
    // Column 1 is the size, so hovering over the "gamma" row gives the tip "100".
    int GetToolTipColumn() override { return 1; }
    void InsertColumns() override {
        // Adding the bit keeps the other styles. From the icon view, 0, the view bits become 1,
        // which is the report.
        control()->SetListStyle(control()->ListStyle() | CAxLvw::kReport);
        control()->InsertColumn(0, "Name", 120);
        control()->InsertColumn(1, "Size", 80, Qt::AlignRight);
        control()->InsertColumn(2, "Kind", 60);
    }
    void Fill(int) override {
        for (size_t i = 0; i < table.rows.size(); ++i) {
            // The returned index is where the row really went, which in a sorted list can differ
            // from i. The other columns must be written to that index, or they would land in
            // another row.
            const int row = control()->InsertRow(int(i), table.rows[i][0], 0, &table.rows[i]);
            // A negative index means a QueryContinue sink stopped the fill; the rows inserted so
            // far stay.
            if (row < 0)
                return;
            control()->SetRowText(row, 1, table.rows[i][1]);
            control()->SetRowText(row, 2, table.rows[i][2]);
        }
    }
    void OnVScroll(int code, int) override { table.scrolls.push_back(code); }
    intptr_t OnNotify(uint32_t code, void* data) override {
        table.notified.emplace_back(code, data);
        // Kept so that a test can tell that the call ran on the control's thread and not on the
        // one that posted it.
        table.notifiedOn = std::this_thread::get_id();
        return 0;
    }
};

// Drives one control through dispatch numbers, as a container would. The table usage and the event
// sink are set up before the control exists, and each test then puts usage 21 to get the three
// rows of the table.
class AxLvwTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // The command line is shared by the whole process, so a switch such as "-demo" must not
        // leak in from another test.
        axSetCommandLine(QString());
        table = {};
        table.rows = {{"beta", "10", "x"}, {"Alpha", "9", "y"}, {"gamma", "100", "z"}};
        // Registering returns the maker that was there before, which TearDown puts back.
        previous_ = AxLvwRegisterUsage(kTableUsage, [](CAxLvw* c, int) { return new TableUsage(c); });
        // The sink hears the events of every control, so each one is recorded as source, event
        // name and first argument, for example "lvw ItemChanged 0".
        sink_ = axAddEventSink([this](QObject* source, const AxMember& ev, const QVariantList& args) {
            events_ << QString("%1 %2 %3")
                           .arg(source == lvw_.get() ? "lvw" : "other")
                           .arg(ev.name)
                           .arg(args.isEmpty() ? QString() : args[0].toString());
            // Event 5 is QueryContinue, whose argument is a pointer to the Cancel flag. Writing
            // through it answers the control: 0 goes on, 1 stops. With cancelAt_ at 1000 the tests
            // let the fill run unless they lower it.
            if (ev.dispid == 5 && source == lvw_.get())
                *args[0].value<short*>() = short(++queries_ >= cancelAt_ ? 1 : 0);
        });
        lvw_.reset(static_cast<CAxLvw*>(createControl("KR.AxLvwCtrl.1")));
        ASSERT_TRUE(lvw_);
        lvw_->resize(300, 200);
    }
    void TearDown() override {
        // The control goes first, while the sink and the table usage it may still call are in
        // place.
        lvw_.reset();
        axRemoveEventSink(sink_);
        AxLvwRegisterUsage(kTableUsage, previous_);
    }
    // get, put and call differ only in the kind of access they ask for, since one number can serve
    // both as a property to read and as one to write.
    AxResult get(int32_t dispid, QVariantList args = {}) { return axDispatch(lvw_.get(), dispid, AxGet, args); }
    AxResult put(int32_t dispid, QVariantList args) { return axDispatch(lvw_.get(), dispid, AxPut, args); }
    AxResult call(int32_t dispid, QVariantList args = {}) { return axDispatch(lvw_.get(), dispid, AxMethod, args); }
    // Reads the column back row by row through ItemCount (11) and ItemField (30), so the result
    // shows the order on display and not that of table.rows.
    QStringList column(int c) {
        QStringList out;
        for (int r = 0; r < get(11).value.toInt(); ++r)
            out << get(30, {r, c}).value.toString();
        return out;
    }

    std::unique_ptr<CAxLvw> lvw_;
    AxLvwUsageMaker previous_;
    int sink_ = 0;
    QStringList events_;
    int queries_ = 0;
    int cancelAt_ = 1000;
};

TEST_F(AxLvwTest, TextsOfRowsAndColumns) {
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    EXPECT_EQ(get(11).value.toInt(), 3);
    // Texts are joined by tabs and end in a line break. A row out of range, such as 3 or -1 below,
    // still yields the bare line break, while ItemField yields an empty string.
    EXPECT_EQ(get(14).value.toString(), "Name\tSize\tKind\r\n");
    EXPECT_EQ(get(29, {0}).value.toString(), "beta\t10\tx\r\n");
    EXPECT_EQ(get(29, {3}).value.toString(), "\r\n");
    EXPECT_EQ(get(29, {-1}).value.toString(), "\r\n");
    EXPECT_EQ(get(30, {2, 1}).value.toString(), "100");
    EXPECT_EQ(get(30, {7, 0}).value.toString(), "");
    // ItemText can be read but not written, and a put must say so and not be ignored silently.
    EXPECT_EQ(put(29, {0, QString("x")}).hr, kAxSetNotSupported);
    // Both searches, 21 and 25, ignore case: "ALPHA" finds "Alpha" in row 1. No match gives -1.
    EXPECT_EQ(call(21, {QString("ALPHA")}).value.toInt(), 1);
    EXPECT_EQ(call(25, {QString("Gamma")}).value.toInt(), 2);
    EXPECT_EQ(call(21, {QString("delta")}).value.toInt(), -1);
    EXPECT_EQ(call(22, {QString("kra,krb")}).value.toBool(), false);
    // The table handler makes no item objects.
    EXPECT_EQ(get(26, {0}).value.value<QObject*>(), nullptr);
}

// 12 and every value from 24 up leave the list empty and without columns.
TEST_F(AxLvwTest, UsagesWithoutHandler) {
    for (int usage : {12, 24, 300}) {
        ASSERT_EQ(put(1, {usage}).hr, kAxOk);
        EXPECT_EQ(get(1).value.toInt(), usage);
        EXPECT_EQ(get(11).value.toInt(), 0) << usage;
        EXPECT_EQ(get(14).value.toString(), "\r\n") << usage;
        // Context, Server and HXServer must answer null and not fail when there is no handler to
        // ask.
        for (int32_t dispid : {9, 16, 17})
            EXPECT_EQ(get(dispid).value.value<QObject*>(), nullptr) << usage << " " << dispid;
        EXPECT_EQ(get(26, {0}).value.value<QObject*>(), nullptr);
    }
}

TEST_F(AxLvwTest, SelectionAndStates) {
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    EXPECT_EQ(get(12).value.toInt(), -1);
    EXPECT_EQ(put(12, {-1}).hr, kAxOk);
    EXPECT_EQ(get(12).value.toInt(), -1);
    EXPECT_EQ(get(13).value.toInt(), 0);
    ASSERT_EQ(put(12, {2}).hr, kAxOk);
    // An index that names no row, -1 here and 9 below, is accepted without an error but leaves row
    // 2 selected.
    EXPECT_EQ(put(12, {-1}).hr, kAxOk);
    EXPECT_EQ(get(12).value.toInt(), 2);
    EXPECT_EQ(put(12, {9}).hr, kAxOk);
    EXPECT_EQ(get(12).value.toInt(), 2);
    // A row of no state image is -1; SetState (1) gives the selected rows
    // state image 2 and tells ItemChanged for each.
    EXPECT_EQ(call(19, {2}).value.toInt(), -1);
    EXPECT_EQ(call(19, {8}).value.toInt(), -1);
    // In the list's single-selection style a new selection replaces the old.
    EXPECT_EQ(put(28, {0, true}).hr, kAxOk);
    EXPECT_EQ(get(13).value.toInt(), 1);
    EXPECT_EQ(get(28, {2}).value.toBool(), false);
    ASSERT_EQ(call(23, {1}).hr, kAxOk);
    // GetState is one less than the stored state image: RowState 2 reads as 1, and a row without
    // an image, 0, reads as -1.
    EXPECT_EQ(call(19, {0}).value.toInt(), 1);
    EXPECT_EQ(call(19, {2}).value.toInt(), -1);
    EXPECT_EQ(lvw_->RowState(0), 2);
    // Only row 0 was selected at the time of SetState, so there is exactly one event.
    EXPECT_EQ(events_.filter(" ItemChanged "), QStringList{"lvw ItemChanged 0"});
}

TEST_F(AxLvwTest, ColumnWidthsOfSetUsageContextAndColumnWidths) {
    // Widths are taken from the left until -1, 0xFFFF or the end of the array, and the remaining
    // columns keep the handler's own. So {2, 300, -1, 50} gives 2 and 300, column 2 keeps 60, and
    // the 50 is never used. A value that is no array, or one starting with a text, changes
    // nothing.
    struct Case {
        const char* what;
        QVariant widths;
        std::array<int, 3> expected;
    } cases[] = {
        {"ends at -1", QVariantList{2, 300, -1, 50}, {2, 300, 60}},
        {"ends at 0xFFFF", QVariantList{5, 0xFFFF, 7}, {5, 80, 60}},
        {"array end", QVariantList{30}, {30, 80, 60}},
        {"empty variant", QVariant(), {120, 80, 60}},
        {"empty array", QVariantList{}, {120, 80, 60}},
        {"not an array", QString("2,300"), {120, 80, 60}},
        {"not integers", QVariantList{QString("wide"), 4}, {120, 80, 60}},
    };
    for (const Case& c : cases) {
        // Each call builds the columns anew, so a width from the case before does not survive:
        // after the 30 of "array end" the next case is back at 120.
        ASSERT_EQ(call(24, {kTableUsage, QVariant::fromValue<QObject*>(nullptr), c.widths}).hr, kAxOk) << c.what;
        for (int col = 0; col < 3; ++col)
            EXPECT_EQ(get(27, {col}).value.toInt(), c.expected[size_t(col)]) << c.what << " column " << col;
        EXPECT_EQ(get(11).value.toInt(), 3) << c.what;
    }
    EXPECT_EQ(get(27, {3}).value.toInt(), -1);
    EXPECT_EQ(put(27, {1, 44}).hr, kAxOk);
    EXPECT_EQ(get(27, {1}).value.toInt(), 44);
    // The icon views keep one spacing instead.
    EXPECT_EQ(put(15, {0}).hr, kAxOk);
    // The spacing is -1 until it is set. It is one value for all columns: 90 put through column 0
    // is read back through column 2.
    EXPECT_EQ(get(27, {1}).value.toInt(), -1);
    EXPECT_EQ(put(27, {0, 90}).hr, kAxOk);
    EXPECT_EQ(get(27, {2}).value.toInt(), 90);
    // An unknown view is refused, not masked: 7 cut to its two low bits would be 3, the list view,
    // yet the type stays 0.
    EXPECT_EQ(put(15, {7}).hr, kAxOk);
    EXPECT_EQ(get(15).value.toInt(), 0);
}

TEST_F(AxLvwTest, SortByColumnClicksAndRefresh) {
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    auto* report = lvw_->findChild<QTreeView*>("report");
    ASSERT_TRUE(report);
    EXPECT_EQ(column(0), (QStringList{"beta", "Alpha", "gamma"}));
    // Emitting the header's signal stands in for a mouse click. The first click on a column sorts
    // ascending, another on the same column reverses it, and a click on a different column starts
    // ascending again.
    emit report->header()->sectionClicked(0);
    EXPECT_EQ(column(0), (QStringList{"Alpha", "beta", "gamma"}));
    emit report->header()->sectionClicked(0);
    EXPECT_EQ(column(0), (QStringList{"gamma", "beta", "Alpha"}));
    // Texts compare as texts: "9" after "100".
    emit report->header()->sectionClicked(1);
    EXPECT_EQ(column(1), (QStringList{"10", "100", "9"}));
    emit report->header()->sectionClicked(1);
    EXPECT_EQ(column(1), (QStringList{"9", "100", "10"}));
    table.rows.push_back({"delta", "0", "w"});
    ASSERT_EQ(call(-550).hr, kAxOk);
    // Refresh keeps the sort: the new "0" goes last because column 1 is still descending.
    EXPECT_EQ(column(1), (QStringList{"9", "100", "10", "0"}));
    // The sort column counts from 1 and its sign is the direction, so -2 is column 1 descending.
    // Counting from 1 lets the first column carry a sign too.
    EXPECT_EQ(lvw_->handler()->sortColumn(), -2);
    EXPECT_FALSE(get(18).value.toBool());
}

TEST_F(AxLvwTest, QueryContinueEveryHundredRows) {
    for (int i = 0; i < 250; ++i)
        table.rows.push_back({QString("row%1").arg(i), "", ""});
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    EXPECT_EQ(get(11).value.toInt(), 253);
    // The 253 rows make the control ask twice, at 100 and at 200.
    EXPECT_EQ(events_.filter("QueryContinue").size(), 2);
    // A non-zero Cancel ends the fill with the rows so far.
    cancelAt_ = queries_ + 1;
    ASSERT_EQ(call(-550).hr, kAxOk);
    // queries_ stood at 2, so cancelAt_ is 3 and the first question of this fill, at 100 rows,
    // stops it. That makes three events in all.
    EXPECT_EQ(get(11).value.toInt(), 100);
    EXPECT_EQ(events_.filter("QueryContinue").size(), 3);
}

// Another thread's notification reaches the handler later, on the
// control's thread; none reaches a control that is gone.
TEST_F(AxLvwTest, NotificationIsAQueuedCall) {
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    int data = 7;
    // Joining first makes sure the call has been posted before the next line checks that it has
    // not yet been delivered.
    std::thread([&] { lvw_->PostNotify(0x21, &data); }).join();
    EXPECT_TRUE(table.notified.empty());
    // Delivery needs the event loop. The loop stops as soon as the call arrives and gives up after
    // 100 rounds of at most 10 ms, about a second.
    for (int i = 0; i < 100 && table.notified.empty(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(table.notified.size(), 1u);
    EXPECT_EQ(table.notified[0].first, 0x21u);
    EXPECT_EQ(table.notified[0].second, &data);
    EXPECT_EQ(table.notifiedOn, std::this_thread::get_id());
    lvw_->PostNotify(0x22, nullptr);
    // The second call is still queued when the control is destroyed, so running the loop
    // afterwards must not deliver it, and the count stays at 1.
    lvw_.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(table.notified.size(), 1u);
}

// One last-hovered row for every list: the mouse leaving a row of one list
// for an empty place of another tells the second an empty tool tip.
TEST_F(AxLvwTest, ToolTipOfTheRowUnderTheMouse) {
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    std::unique_ptr<CAxLvw> other(static_cast<CAxLvw*>(createControl("KR.AxLvwCtrl.1")));
    ASSERT_EQ(axDispatch(other.get(), 1, AxPut, {kTableUsage}).hr, kAxOk);
    other->resize(300, 200);
    // The event goes straight to the report's viewport in the viewport's own coordinates, the same
    // ones visualRect returns, so no real pointer is involved.
    auto move = [](CAxLvw* lvw, QPoint at) {
        auto* report = lvw->findChild<QTreeView*>("report");
        QMouseEvent e(QEvent::MouseMove, at, report->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(report->viewport(), &e);
    };
    auto* report = lvw_->findChild<QTreeView*>("report");
    const QPoint row2 = report->visualRect(report->model()->index(2, 0)).center();
    move(lvw_.get(), row2);
    move(lvw_.get(), row2 + QPoint(1, 0));
    move(other.get(), QPoint(10, 190));
    // Three moves give two events: the second stays within row 2 and is not repeated, and the
    // third hits the empty space below the rows of the other list, which reports the empty tip
    // itself.
    EXPECT_EQ(events_.filter("ToolTip"), (QStringList{"lvw ToolTip 100", "other ToolTip "}));
    EXPECT_EQ(CAxLvw::LastHoveredRow(), -1);
}

TEST_F(AxLvwTest, AsOfTimeAndSavedProperties) {
    // The dates -1 and 0 are kept as the special seconds -1 and 0; another date is converted, so
    // the one made from 1700000000 must come back as exactly that.
    for (auto [date, seconds] : {std::pair{-1.0, int64_t(-1)}, {0.0, int64_t(0)}, {axDateFromTime(1700000000), int64_t(1700000000)}}) {
        ASSERT_EQ(put(6, {date}).hr, kAxOk);
        EXPECT_EQ(lvw_->AsOfSeconds(), seconds) << date;
    }
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    ASSERT_EQ(put(2, {QString("C:\\data")}).hr, kAxOk);
    const QByteArray saved = lvw_->SaveProperties();
    CAxLvw loaded;
    EXPECT_EQ(loaded.Usage(), 0);
    ASSERT_TRUE(loaded.LoadProperties(saved));
    EXPECT_EQ(loaded.Usage(), kTableUsage);
    EXPECT_EQ(loaded.Path(), "C:\\data");
    // Loading the usage also fills the list, without a separate Refresh.
    EXPECT_EQ(loaded.ItemCount(), 3);
    // Empty data, a state one byte short, one with a byte too many and plain junk must all be
    // refused, with the usage loaded before left as it was.
    for (const QByteArray& bad : {QByteArray(), saved.left(saved.size() - 1), saved + "x", QByteArray(12, 'K')}) {
        EXPECT_FALSE(loaded.LoadProperties(bad));
        EXPECT_EQ(loaded.Usage(), kTableUsage);
    }
}

// In design mode or with "-demo" the servers lists show their samples,
// sorted by name, and make no objects for them.
TEST_F(AxLvwTest, ServersSamples) {
    // Set before the usage is put, because putting the usage is what fills the list.
    axSetCommandLine("qbadmin -demo");
    // Usage 2 shows the rows of usages 0 and 1 together. The order ignores case: "Rumbold1"
    // precedes "RUMBOLD_2" because '1' sorts before '_', whereas a case-sensitive order would put
    // the capital 'U' first.
    struct Case {
        int usage;
        QStringList rows;
        QList<int> images;
    } cases[] = {
        {0, {"Rumbold1", "RUMBOLD_2"}, {0, 0}},
        {1, {"Corporate1", "Corporate2"}, {1, 1}},
        {2, {"Corporate1", "Corporate2", "Rumbold1", "RUMBOLD_2"}, {1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(put(1, {c.usage}).hr, kAxOk);
        EXPECT_EQ(column(0), c.rows) << c.usage;
        QList<int> images;
        for (int r = 0; r < c.rows.size(); ++r)
            images << call(20, {r}).value.toInt();
        EXPECT_EQ(images, c.images) << c.usage;
        EXPECT_EQ(get(26, {0}).value.value<QObject*>(), nullptr);
        EXPECT_EQ(get(15).value.toInt(), 2);
    }
    // Without the switch and without a server iterator: nothing.
    axSetCommandLine(QString());
    ASSERT_EQ(call(-550).hr, kAxOk);
    EXPECT_EQ(get(11).value.toInt(), 0);
    // This only sets the flag; the samples appear with the Refresh that follows. The usage is
    // still 2 from the last case, hence four rows.
    lvw_->SetUserMode(false);
    ASSERT_EQ(call(-550).hr, kAxOk);
    EXPECT_EQ(get(11).value.toInt(), 4);
}

// The bitmaps cut into their images: the image counts and sizes the lists
// and trees rely on.
TEST_F(AxLvwTest, BitmapStrips) {
    // A width of 0 takes the whole bitmap as one image, while another width cuts it into pieces of
    // that size. 211 stands for an id that yields no images, and the result is then an empty
    // vector.
    struct Case { int id, width, images, height; } cases[] = {
        {205, 0, 1, 16}, {210, 0, 1, 16}, {214, 16, 16, 16}, {216, 16, 4, 16},
        {226, 0, 1, 16}, {229, 0, 1, 16}, {233, 16, 7, 16}, {237, 20, 4, 16}, {211, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const QVector<QPixmap> images = AxBitmapImages(c.id, c.width);
        ASSERT_EQ(images.size(), c.images) << c.id;
        for (const QPixmap& image : images) {
            EXPECT_EQ(image.height(), c.height) << c.id;
            EXPECT_TRUE(image.hasAlphaChannel()) << c.id;
        }
    }
}

// Moving a row: every column's text, and the first column's image, state
// and row object, change places.
TEST_F(AxLvwTest, SwapRows) {
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    // State image 3 is read back through GetState as 2, which shows below that it moved to row 2
    // and left row 0 without one.
    lvw_->SetRowState(0, 3);
    lvw_->SetRowImage(2, 1);
    lvw_->SwapRows(0, 2);
    EXPECT_EQ(get(29, {0}).value.toString(), "gamma\t100\tz\r\n");
    EXPECT_EQ(get(29, {2}).value.toString(), "beta\t10\tx\r\n");
    EXPECT_EQ(lvw_->RowObject(0), &table.rows[2]);
    EXPECT_EQ(lvw_->RowObject(2), &table.rows[0]);
    EXPECT_EQ(call(19, {2}).value.toInt(), 2);
    EXPECT_EQ(call(19, {0}).value.toInt(), -1);
    EXPECT_EQ(call(20, {0}).value.toInt(), 1);
    // With a row out of range nothing moves, not even the valid row 0.
    lvw_->SwapRows(0, 9);
    EXPECT_EQ(get(29, {0}).value.toString(), "gamma\t100\tz\r\n");
}

// The scroll bar's actions reach the handler with the end of the scroll
// after each; a dragged thumb ends with its position when let go.
TEST_F(AxLvwTest, ScrollCodesEndWithTheEndOfTheScroll) {
    // With 203 rows in a control 100 pixels high, the scroll bar has a range to move in once the
    // widget is shown and laid out.
    for (int i = 0; i < 200; ++i)
        table.rows.push_back({QString::number(i), "", ""});
    ASSERT_EQ(put(1, {kTableUsage}).hr, kAxOk);
    lvw_->resize(300, 100);
    lvw_->show();
    QCoreApplication::processEvents();
    auto* bar = lvw_->findChild<QTreeView*>("report")->verticalScrollBar();
    // Drops any codes from filling and showing, so that only the actions below are compared.
    table.scrolls.clear();
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    bar->triggerAction(QAbstractSlider::SliderMove);
    emit bar->sliderReleased();
    // Page down gives 3 and 8, line down 1 and 8. The drag gives 5 alone, because the scroll ends
    // only when the thumb is released, which adds 4 and 8.
    EXPECT_EQ(table.scrolls, (std::vector<int>{3, 8, 1, 8, 5, 4, 8}));
}

} // namespace
