// The files list: its size texts and check-state toggles by table, and
// over the local listing of design mode the check states of read-only and
// hidden entries, the check clicks with Shift ranges, the beep of a row
// the exclusions hold, and the rule a row stands for.
#include "axlvwfiles.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QItemSelectionModel>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "axdispatch.h"
#include "axlvw.h"
#include "axruleset.h"
#include "axtestkit.h"
#include "ob/obconfig.h"
#include "tests/support/qtapp.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

QApplication& app() { return krtest::qtApp("axlvwfiles_test"); }

TEST(AxLvwFilesText, SizesAndToggles) {
    struct Size { uint64_t bytes; const char* text; } sizes[] = {
        {0, "0"}, {10239, "10239"}, {10240, "10KB"}, {0x9FFFFF, "10239KB"}, {0xA00000, "10MB"},
        {0x27FFFFFFFULL, "10239MB"}, {0x280000000ULL, "10GB"}, {0xFFFFFFFFFFFFFFFFULL, "17179869183GB"},
    };
    for (const Size& s : sizes)
        EXPECT_EQ(axFileSizeText(s.bytes).toStdString(), s.text) << s.bytes;
    struct Toggle { int state; int alone; bool beep; int inRange; } toggles[] = {
        {2, 3, false, 3}, {3, 2, false, 3}, {4, 3, false, 3}, {5, 5, true, 5}, {6, 2, false, 6},
        {0, 0, false, 0}, {1, 1, false, 1}, {7, 7, false, 7},
    };
    for (const Toggle& t : toggles) {
        bool beep = true;
        EXPECT_EQ(axToggledState(t.state, false, &beep), t.alone) << t.state;
        EXPECT_EQ(beep, t.beep) << t.state;
        EXPECT_EQ(axToggledState(t.state, true, &beep), t.inRange) << t.state;
        EXPECT_FALSE(beep) << t.state;
    }
}

class AxLvwFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        dir_ = fs::temp_directory_path() / ("axlvwfiles." + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        std::ofstream(dir_ / "small") << std::string(10239, 'x');
        std::ofstream(dir_ / "big") << std::string(10240, 'x');
        std::ofstream(dir_ / ".hidden") << "h";
        std::ofstream(dir_ / "readonly") << "r";
        fs::permissions(dir_ / "readonly", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        for (int i = 0; i < 6; ++i)
            std::ofstream(dir_ / ("f" + std::to_string(i))) << i;
        lvw_ = std::make_unique<CAxLvw>();
        lvw_->SetUserMode(false);
        lvw_->setUsage(8);
        lvw_->setPath(QString::fromStdString(dir_.string()));
        lvw_->resize(400, 400);
        lvw_->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        lvw_.reset();
        fs::remove_all(dir_);
    }
    int row(const char* name) const { return lvw_->FindItem(QString::fromLatin1(name)); }
    // A click on the row's check image (its first pixels), with Shift when
    // asked.
    void clickState(int r, bool shift = false) {
        auto* report = lvw_->findChild<QTreeView*>("report");
        const QRect rect = report->visualRect(report->model()->index(r, 0));
        QTest::mouseClick(report->viewport(), Qt::LeftButton, shift ? Qt::ShiftModifier : Qt::NoModifier,
                          QPoint(rect.left() + 6, rect.center().y()));
    }
    void clickText(int r, bool twice) {
        auto* report = lvw_->findChild<QTreeView*>("report");
        const QRect rect = report->visualRect(report->model()->index(r, 0));
        const QPoint at(rect.left() + 60, rect.center().y());
        if (twice)
            QTest::mouseDClick(report->viewport(), Qt::LeftButton, {}, at);
        else
            QTest::mouseClick(report->viewport(), Qt::LeftButton, {}, at);
    }

    fs::path dir_;
    std::unique_ptr<CAxLvw> lvw_;
};

TEST_F(AxLvwFilesTest, LocalListingStatesAndSizes) {
    ASSERT_EQ(lvw_->ItemCount(), 11);
    EXPECT_EQ(lvw_->ItemField(row("small"), 1), "10239");
    // The local listing gives plain byte counts.
    EXPECT_EQ(lvw_->ItemField(row("big"), 1), "10240");
    EXPECT_EQ(lvw_->ItemField(row("sub"), 1), "");
    EXPECT_EQ(lvw_->GetIcon(row("sub")), 2);
    EXPECT_EQ(lvw_->GetIcon(row("small")), 11);
    EXPECT_EQ(lvw_->RowState(row("readonly")), 4);
    EXPECT_EQ(lvw_->RowState(row(".hidden")), 4);
    EXPECT_EQ(lvw_->RowState(row("f0")), 2);
    EXPECT_FALSE(lvw_->ItemField(row("f0"), 2).isEmpty());
}

// A click on a row's check image toggles it; on its text only a double
// click does. Shift extends from the last clicked row, leaving that row
// as it is; a row the exclusions hold beeps alone and is passed over in
// a range.
TEST_F(AxLvwFilesTest, CheckClicksAndShiftRanges) {
    axtest::BeepCounter seam;
    for (int r = 0; r < lvw_->ItemCount(); ++r)
        lvw_->SetRowState(r, 2);
    clickState(3);
    EXPECT_EQ(lvw_->RowState(3), 3);
    clickState(7, true);
    for (int r = 0; r < lvw_->ItemCount(); ++r)
        EXPECT_EQ(lvw_->RowState(r), r >= 3 && r <= 7 ? 3 : 2) << r;
    // Upwards, over a row already in and a row the exclusions hold.
    lvw_->SetRowState(1, 5);
    clickState(0, true);
    EXPECT_EQ(lvw_->RowState(0), 3);
    EXPECT_EQ(lvw_->RowState(1), 5);
    EXPECT_EQ(lvw_->RowState(2), 3);
    EXPECT_EQ(lvw_->RowState(6), 3);
    EXPECT_EQ(seam.beeps, 0);
    clickState(1);
    EXPECT_EQ(lvw_->RowState(1), 5);
    EXPECT_EQ(seam.beeps, 1);
    clickText(9, false);
    EXPECT_EQ(lvw_->RowState(9), 2);
    clickText(9, true);
    EXPECT_EQ(lvw_->RowState(9), 3);
}

// The rule of a row: the list's path and the row's name; a directory
// covers what lies below it; a row not included is an exclusion.
TEST_F(AxLvwFilesTest, ItemRules) {
    const int sub = row("sub"), file = row("f1");
    lvw_->SetRowState(file, 3);
    struct Case { int row; QString path; int flags; } cases[] = {
        {sub, lvw_->Path() + "sub\\*", 7},
        {file, lvw_->Path() + "f1", 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QObject> item(lvw_->Item(c.row));
        ASSERT_NE(item, nullptr) << c.row;
        EXPECT_EQ(axDispatch(item.get(), 2, AxGet).value.toString(), c.path);
        EXPECT_EQ(axDispatch(item.get(), 1, AxGet).value.toInt(), c.flags);
    }
    EXPECT_EQ(lvw_->Item(lvw_->ItemCount()), nullptr);
}


// Include over a long scattered selection (every other row of many)
// reaches exactly the selected rows, once each and in order, and the
// selection's count and first row agree; the work follows the selection,
// so a list this long finishes well inside the test's time.
TEST_F(AxLvwFilesTest, IncludeOverALongScatteredSelection) {
    constexpr int kRows = 200000;
    const int listed = lvw_->ItemCount();
    for (int r = listed; r < kRows; ++r)
        lvw_->InsertRow(r, QStringLiteral("g%1").arg(r), 11, nullptr, 2);
    ASSERT_EQ(lvw_->ItemCount(), kRows);
    auto* report = lvw_->findChild<QTreeView*>("report");
    QItemSelection selection;
    for (int r = listed; r < kRows; r += 2)
        selection.select(report->model()->index(r, 0), report->model()->index(r, report->model()->columnCount() - 1));
    report->selectionModel()->select(selection, QItemSelectionModel::Select);
    const int selected = (kRows - listed + 1) / 2;
    EXPECT_EQ(lvw_->SelectedItemCount(), selected);
    EXPECT_EQ(lvw_->SelectedItemIndex(), listed);
    std::vector<int> changed;
    QObject::connect(lvw_.get(), &CAxLvw::ItemChanged, [&](int row) { changed.push_back(row); });
    lvw_->SetState(2);
    ASSERT_EQ(int(changed.size()), selected);
    for (int i = 0; i < selected; ++i)
        ASSERT_EQ(changed[size_t(i)], listed + 2 * i) << i;
    for (int r = listed; r < kRows; ++r)
        ASSERT_EQ(lvw_->RowState(r), (r - listed) % 2 == 0 ? 3 : 2) << r;
}

} // namespace
