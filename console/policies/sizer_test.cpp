// The selection window: its two layouts, the size check on Next, the
// as-of date kept across the check box, the minimum size, and standing in
// for a wizard (its Next handed to the wizard, its close box cancelling
// the wizard).
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axruleset.h"
#include "ax/axtvw.h"
#include "console/consoletest.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/policies/policyeditor.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A wizard as the window sees one: navigation by name, the restore
// wizard's date hand-over, and a close that is recorded.
class Wizard : public QDialog {
    Q_OBJECT
public:
    Wizard() {
        setObjectName("frmRestWiz");
        setWindowTitle("Restore Wizard - Select files");
    }
    Q_INVOKABLE void cmdNav_Click(int index) {
        clicks << index;
        Holdfast::PlaceSizer(this, false);
    }
    // Stores the flag and the Tag as they stand during the call, for example "1
    // 2026-03-04T05:06:00". A Tag that is changed for the call and put back afterwards would
    // otherwise go unseen.
    Q_INVOKABLE void UnifyDateTimes(bool now) {
        unified << QString::number(now) + u' ' + frmSizer::Instance()->txtRestoreDateTime->property("Tag").toString();
    }
    void closeEvent(QCloseEvent* e) override {
        ++closes;
        QDialog::closeEvent(e);
    }
    QList<int> clicks;
    QStringList unified;
    int closes = 0;
};

class SizerTest : public qbtest::ConsoleTest {
protected:
    // The wizard must exist first, because both Get calls take it. The empty rule set makes each
    // test start with no selection, so ItemCount and the size check see just the rules the test
    // adds.
    void SetUp() override {
        ConsoleTest::SetUp();
        Holdfast::TwipsPerPixelX = Holdfast::TwipsPerPixelY = 15;
        wizard_ = std::make_unique<Wizard>();
        rules_ = frmRules::Get(wizard_.get());
        CAxRuleset empty;
        rules_->KRRules->setContext(&empty);
        sizer_ = frmSizer::Get(wizard_.get());
    }
    void TearDown() override {
        wizard_.reset();
        ConsoleTest::TearDown();
    }
    // The caller owns the returned object and frees it with the pointer.
    std::unique_ptr<QObject> selection() { return std::unique_ptr<QObject>(rules_->KRRules->Context()); }
    std::unique_ptr<Wizard> wizard_;
    // Plain pointers that the fixture never deletes; SetUp fills them again for each test.
    frmRules* rules_ = nullptr;
    frmSizer* sizer_ = nullptr;
};

TEST_F(SizerTest, BackupAndRestoreLayouts) {
    // Read before SetMode moves the tree, as the baseline for both layouts.
    const QRect tree = sizer_->picTree->geometry();
    sizer_->SetMode(wizard_.get(), "backup");
    EXPECT_EQ(sizer_->KRFiles->Usage(), 8);
    EXPECT_EQ(sizer_->lblSelectFiles[0]->text(),
              "Locate the data you want to backup and select it by clicking on the checkbox next to a file or directory.");
    // The window is never shown here, so isVisible would be false for each control. isHidden tells
    // the ones hidden on purpose from the rest.
    for (QWidget* w : std::initializer_list<QWidget*>{sizer_->chkRestoreDateTime, sizer_->txtRestoreDateTime, sizer_->cmdRestoreDateTime,
                                                      sizer_->chkShowDeleted, sizer_->picRules[1], sizer_->lblSelectFiles[1]})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    // The tree starts 33 pixels higher but grows by 30, so its bottom edge ends 3 pixels above the
    // old one.
    EXPECT_EQ(sizer_->picTree->y(), tree.y() - 33);
    EXPECT_EQ(sizer_->picTree->height(), tree.height() + 30);
    EXPECT_EQ(sizer_->picFiles->y(), sizer_->picTree->y());
    EXPECT_EQ(sizer_->KRFiles->property("WhatsThisHelpID").toInt(), 10111);
    EXPECT_EQ(sizer_->cmdNav[0]->property("WhatsThisHelpID").toInt(), 10070);

    // A second window, because sizer_ already carries the backup layout and the restore layout is
    // compared with the untouched geometry.
    frmSizer restore;
    restore.SetMode(wizard_.get(), "restore");
    EXPECT_EQ(restore.KRFiles->Usage(), 22);
    EXPECT_TRUE(restore.lblSelectFiles[0]->isHidden());
    EXPECT_TRUE(restore.picRules[0]->isHidden());
    for (QWidget* w : std::initializer_list<QWidget*>{restore.cmdInclude, restore.cmdExclude, restore.cmdEditRules, restore.picRules[1],
                                                      restore.chkRestoreDateTime, restore.lblSelectFiles[1]})
        EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_EQ(restore.picTree->geometry(), tree);
    EXPECT_EQ(restore.KRTree->property("WhatsThisHelpID").toInt(), 10764);
    EXPECT_EQ(restore.cmdNav[2]->property("WhatsThisHelpID").toInt(), 10726);
}

TEST_F(SizerTest, RefusedSizeClearsTheSelection) {
    sizer_->SetMode(wizard_.get(), "backup");
    // Each path added below has 185 to 187 characters, so the 400 rules come to 74,690 characters
    // of path text.
    const std::unique_ptr<QObject> set = selection();
    // Far more rule text than one policy carries.
    for (int i = 0; i < 400; ++i)
        QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, "C:\\" + QString(180, u'd') + "\\" + QString::number(i)),
                                  Q_ARG(int, 0));
    // click() does nothing on a disabled button, so Next is enabled by hand to reach the size
    // check.
    sizer_->cmdNav[2]->setEnabled(true);
    sizer_->cmdNav[2]->click();
    EXPECT_EQ(person_.boxes.size(), 1);
    EXPECT_EQ(rules_->KRRules->ItemCount(), 0);
    EXPECT_FALSE(sizer_->cmdNav[2]->isEnabled());
    EXPECT_TRUE(sizer_->cmdNav[1]->isEnabled());
    EXPECT_TRUE(wizard_->clicks.isEmpty());
    // A selection that fits goes to the wizard.
    QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, "C:\\sel\\a.txt"), Q_ARG(int, 0));
    // The refusal left Next disabled, so it has to be enabled again.
    sizer_->cmdNav[2]->setEnabled(true);
    sizer_->cmdNav[2]->click();
    EXPECT_EQ(wizard_->clicks, QList<int>{2});
}

TEST_F(SizerTest, UncheckedDateKeepsTheEarlierOne) {
    sizer_->SetMode(wizard_.get(), "restore");
    const QString earlier = "2026-03-04T05:06:00";
    sizer_->txtRestoreDateTime->setProperty("Tag", earlier);
    // Setting the box from code must not reach the wizard: the list is expected to hold a single
    // entry after the mouse click that follows.
    sizer_->chkRestoreDateTime->setChecked(true);
    sizer_->show();
    // A check box reacts only on its indicator and label, so the click goes 6 pixels in from the
    // left rather than to the centre.
    QTest::mouseClick(sizer_->chkRestoreDateTime, Qt::LeftButton, {}, QPoint(6, sizer_->chkRestoreDateTime->height() / 2));
    // Stops the test here if nothing arrived, since the next lines index the list.
    ASSERT_EQ(wizard_->unified.size(), 1);
    EXPECT_TRUE(wizard_->unified[0].startsWith("1 ")) << wizard_->unified[0].toStdString();
    // During the call the Tag held another date; the next check finds the earlier one back in
    // place.
    EXPECT_NE(wizard_->unified[0], "1 " + earlier);
    EXPECT_EQ(sizer_->txtRestoreDateTime->property("Tag").toString(), earlier);
    EXPECT_FALSE(sizer_->txtRestoreDateTime->isEnabled());
    EXPECT_FALSE(sizer_->cmdRestoreDateTime->isEnabled());
    QTest::mouseClick(sizer_->chkRestoreDateTime, Qt::LeftButton, {}, QPoint(6, sizer_->chkRestoreDateTime->height() / 2));
    EXPECT_EQ(wizard_->unified.last(), "0 " + earlier);
    EXPECT_TRUE(sizer_->txtRestoreDateTime->isEnabled());
    // Busy: the handler does nothing.
    Holdfast::ConsoleBusy = true;
    QTest::mouseClick(sizer_->chkRestoreDateTime, Qt::LeftButton, {}, QPoint(6, sizer_->chkRestoreDateTime->height() / 2));
    Holdfast::ConsoleBusy = false;
    EXPECT_EQ(wizard_->unified.size(), 2);
    // No date picker registered: nothing happens.
    sizer_->cmdRestoreDateTime->click();
    EXPECT_EQ(wizard_->unified.size(), 2);
}

TEST_F(SizerTest, SpringsBackToTheMinimumSize) {
    sizer_->SetMode(wizard_.get(), "backup");
    sizer_->show();
    // 466 by 200 pixels, below the minimum in both directions.
    sizer_->resize(7000 / 15, 3000 / 15);
    QCoreApplication::processEvents();
    EXPECT_EQ(sizer_->frameGeometry().size(), QSize(483, 267));
    sizer_->resize(700, 500);
    QCoreApplication::processEvents();
    // right() is x + width - 1, so 699 means the panel touches the edge of a 700 pixel window.
    EXPECT_EQ(sizer_->picRules[2]->geometry().right(), 699);
    EXPECT_EQ(sizer_->picRules[2]->y() + sizer_->picRules[2]->height() + 4, sizer_->picNav->y());
    EXPECT_EQ(sizer_->picRules[0]->x() + sizer_->picRules[0]->width(), sizer_->picRules[2]->x());
    EXPECT_EQ(sizer_->cmdNav[0]->x() + sizer_->cmdNav[0]->width(), 700 - 12);
    EXPECT_EQ(sizer_->cmdNav[1]->x() + sizer_->cmdNav[1]->width(), sizer_->cmdNav[2]->x());
}

TEST_F(SizerTest, StandsInForTheWizard) {
    sizer_->SetMode(wizard_.get(), "backup");
    wizard_->setGeometry(100, 120, 520, 360);
    wizard_->show();
    // Next goes to the wizard, which takes the window away.
    QRect placed;
    // Runs while PlaceSizer presents the window. The geometry is captured here because the window
    // is hidden again by the time PlaceSizer's results are checked.
    person_.onDialog = [&](QDialog& d) {
        d.show();
        placed = d.geometry();
        EXPECT_LT(wizard_->x(), 0);
        QMetaObject::invokeMethod(selection().get(), "AddRule", Q_ARG(QString, "C:\\sel\\a.txt"), Q_ARG(int, 0));
        static_cast<frmSizer&>(d).cmdNav[2]->setEnabled(true);
        // The click reaches cmdNav_Click(2), which records the 2 and calls PlaceSizer with false.
        // That hides the window, clears SizerOwner and brings the wizard back on screen without
        // closing it.
        static_cast<frmSizer&>(d).cmdNav[2]->click();
        return 1;
    };
    Holdfast::PlaceSizer(wizard_.get(), true);
    EXPECT_EQ(placed.size(), QSize(520, 360));
    EXPECT_EQ(sizer_->windowTitle(), "Restore Wizard - Select files");
    EXPECT_EQ(wizard_->clicks, QList<int>{2});
    EXPECT_FALSE(sizer_->isVisible());
    EXPECT_EQ(wizard_->closes, 0);
    EXPECT_FALSE(Holdfast::SizerOwner);
    EXPECT_GE(wizard_->x(), 0);
    // The close box cancels the wizard.
    person_.onDialog = [&](QDialog& d) {
        d.show();
        d.close();
        return 0;
    };
    Holdfast::PlaceSizer(wizard_.get(), true);
    EXPECT_EQ(wizard_->closes, 1);
    EXPECT_FALSE(Holdfast::SizerOwner);
    // Under "-nosizer" nothing is shown.
    Holdfast::SwitchNoSizer = true;
    // Drops the dialogs recorded by the earlier calls, so an empty list proves that this call
    // showed none.
    person_.dialogs.clear();
    Holdfast::PlaceSizer(wizard_.get(), true);
    Holdfast::SwitchNoSizer = false;
    EXPECT_TRUE(person_.dialogs.isEmpty());
}

}  // namespace

#include "sizer_test.moc"
