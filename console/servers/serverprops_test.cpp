// The server properties dialog on the real form over a faked server: the
// retention page with its janitor policy, the refused page changes, what
// Apply writes after which edit, the exclusion rules through the shared
// rule editor, the replica path browse, the unconnected server, and a
// failed write that keeps the dialog open.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdlib>
#include <memory>

#include "ax/axlvw.h"
#include "console/consoletest.h"
#include "console/frmbrowse.h"
#include "console/servers/fakeserverprops.h"
#include "console/servers/frmserverprops.h"
#include "console/servers/proppages.h"

namespace {

using fakeprops::png;

const QString kRefused = QStringLiteral("warning Enter a number greater than zero.");

class ServerPropsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Holdfast::CurrentServer = std::make_shared<fakeprops::Server>(stored_);
        Holdfast::RPCErrorSeen = false;
    }
    void TearDown() override {
        dialog_.reset();
        Holdfast::CurrentServer.reset();
        ConsoleTest::TearDown();
    }
    frmServerProps& open() {
        dialog_ = std::make_unique<frmServerProps>();
        dialog_->Form_Load();
        dialog_->show();
        dialog_->activateWindow();
        settle();
        stored_.calls.clear();
        person_.boxes.clear();
        return *dialog_;
    }
    // A real click on the tab of that page.
    void tab(int index) {
        QTest::mouseClick(dialog_->TabStrip1, Qt::LeftButton, {}, dialog_->TabStrip1->tabRect(index).center());
        settle();
    }
    static void type(QLineEdit* box, const QString& text) {
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }
    // The page in view: exactly one, the one CurrentTab names.
    int shownPage() const {
        int shown = -1, count = 0;
        for (size_t i = 0; i < dialog_->fraArray.size(); ++i)
            if (dialog_->fraArray[i]->x() >= 0 && dialog_->fraArray[i]->isEnabled()) shown = int(i), ++count;
        return count == 1 ? shown : -1;
    }

    fakeprops::Stored stored_;
    std::unique_ptr<frmServerProps> dialog_;
};

TEST_F(ServerPropsTest, TheRetentionPageStoresItsDaysOrZero) {
    struct Case {
        const char* name;
        int days;              // stored at first
        bool keepShown;        // "De&lete items older than" selected at load
        const char* boxShown;  // and the days box
        int choose;            // the option then clicked
        const char* typed;     // typed into the days box (nullptr: nothing)
        bool viaOk;
        int written;
    } const cases[] = {
        {"zero shows 90 and keeping it stores 90", 0, false, "90", 0, nullptr, true, 90},
        {"don't delete stores 0 whatever the box", 45, true, "45", 1, nullptr, false, 0},
        {"typed days are stored", 45, true, "45", 0, "120", false, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stored_.days = c.days;
        frmServerProps& d = open();
        EXPECT_EQ(d.windowTitle(), QStringLiteral("kra Properties"));
        EXPECT_EQ(d.optDelete[0]->isChecked(), c.keepShown);
        EXPECT_EQ(d.optDelete[1]->isChecked(), !c.keepShown);
        EXPECT_EQ(d.txtKeep->text(), QString::fromLatin1(c.boxShown));
        EXPECT_EQ(d.txtKeep->isReadOnly(), !c.keepShown);
        EXPECT_FALSE(Holdfast::IsDirty(&d));
        tab(1);
        QTest::mouseClick(d.optDelete[size_t(c.choose)], Qt::LeftButton);
        if (c.typed) type(d.txtKeep, QString::fromLatin1(c.typed));
        EXPECT_TRUE(d.windowTitle().endsWith(QStringLiteral(" *")));
        const QStringList log = logOf([&] {
            if (c.viaOk) QTest::mouseClick(d.cmdOk, Qt::LeftButton);
            else QTest::mouseClick(d.cmdApply, Qt::LeftButton);
        });
        EXPECT_EQ(stored_.days, c.written);
        EXPECT_EQ(stored_.calls, (QStringList{QStringLiteral("Modify %1").arg(c.written), QStringLiteral("CacheFree 100")}));
        EXPECT_EQ(log, (QStringList{"Saving Janitor parameters", "Saving exclusions", "  NOT!", "Saving Holdfast parameters"}));
        EXPECT_EQ(d.isVisible(), !c.viaOk);
        EXPECT_FALSE(Holdfast::IsDirty(&d));
        dialog_.reset();
    }
}

TEST_F(ServerPropsTest, InvalidNumbersKeepThePageAndStoreNothing) {
    frmServerProps& d = open();
    tab(1);
    ASSERT_EQ(shownPage(), 1);
    // An emptied days box: the tab change is refused, the focus stays.
    type(d.txtKeep, QString());
    tab(2);
    EXPECT_EQ(person_.boxes, QStringList{kRefused});
    EXPECT_EQ(shownPage(), 1);
    EXPECT_EQ(d.TabStrip1->currentIndex(), 1);
    EXPECT_EQ(QApplication::focusWidget(), d.txtKeep);
    type(d.txtKeep, QStringLiteral("7"));
    tab(4);
    ASSERT_EQ(shownPage(), 4);
    png(&d, QStringLiteral("server_properties_backup"));

    // 0 MB: leaving, Apply and OK are refused, each with the focus put
    // into the box.
    type(d.txtMBFree, QStringLiteral("0"));
    const std::function<void()> attempts[] = {
        [&] { tab(0); },
        [&] { QTest::mouseClick(d.cmdApply, Qt::LeftButton); },
        [&] { QTest::mouseClick(d.cmdOk, Qt::LeftButton); },
    };
    for (const auto& attempt : attempts) {
        person_.boxes.clear();
        d.cmdCancel->setFocus();
        attempt();
        settle();
        EXPECT_EQ(person_.boxes, QStringList{kRefused});
        EXPECT_EQ(QApplication::focusWidget(), d.txtMBFree);
        EXPECT_EQ(shownPage(), 4);
        EXPECT_TRUE(d.isVisible());
    }
    EXPECT_FALSE(d.ApplyOK);
    EXPECT_TRUE(stored_.calls.isEmpty());
    // Cancel leaves without asking and without a write.
    QTest::mouseClick(d.cmdCancel, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(stored_.calls.isEmpty());
}

TEST_F(ServerPropsTest, OkWithoutChangesWritesNothingAndEachPageShowsAlone) {
    frmServerProps& d = open();
    EXPECT_EQ(d.txtGeneral[0]->text(), QStringLiteral("kra.example.net  (10.0.0.7)"));
    EXPECT_EQ(d.txtGeneral[1]->text(), QStringLiteral("Linux 6.1"));
    EXPECT_EQ(d.txtGeneral[2]->text(), QStringLiteral("2.2.1 Build 1545"));
    EXPECT_EQ(d.txtReplicaDefault->text(), QStringLiteral("C:\\replicas"));
    EXPECT_EQ(d.txtMBFree->text(), QStringLiteral("100"));
    const char* names[] = {"general", "logs", "filters", "replica", "backup"};
    for (int i = 0; i < 5; ++i) {
        tab(i);
        EXPECT_EQ(shownPage(), i);
        if (i != 4) png(&d, QStringLiteral("server_properties_") + QString::fromLatin1(names[i]));
    }
    EXPECT_FALSE(Holdfast::IsDirty(&d));
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(stored_.calls.isEmpty());
}

TEST_F(ServerPropsTest, RuleEditsReachTheServerOnlyThroughApply) {
    stored_.rules = {{QStringLiteral("C:\\old\\*"), 3}};
    frmServerProps& d = open();
    tab(2);
    EXPECT_EQ(d.KRRules->ItemCount(), 1);
    // A refused path: unchanged, but the rules count as changed.
    type(d.txtFile, QStringLiteral("tmp\\*.bak"));
    QTest::mouseClick(d.cmdAdd, Qt::LeftButton);
    EXPECT_EQ(person_.boxes, QStringList{"warning Volume is missing from filename."});
    EXPECT_FALSE(Holdfast::IsDirty(&d));
    EXPECT_TRUE(d.RulesChanged);
    EXPECT_EQ(d.KRRules->ItemCount(), 1);
    // A later change of another page stores the set as well.
    tab(4);
    type(d.txtMBFree, QStringLiteral("250"));
    QTest::mouseClick(d.cmdApply, Qt::LeftButton);
    EXPECT_EQ(stored_.calls, (QStringList{"Exclusions C:\\old\\*:3", "CacheFree 250"}));

    // A new exclusion with its subdirectories: the rule set and the
    // unchanged free space, neither the janitor nor the replica path.
    stored_.calls.clear();
    tab(2);
    type(d.txtFile, QStringLiteral("C:\\tmp\\*.bak"));
    QTest::mouseClick(d.cmdAdd, Qt::LeftButton);
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    EXPECT_TRUE(stored_.calls.isEmpty());
    QTest::mouseClick(d.cmdApply, Qt::LeftButton);
    EXPECT_EQ(stored_.calls, (QStringList{"Exclusions C:\\old\\*:3|C:\\tmp\\*.bak:3", "CacheFree 250"}));
    // Without subdirectories the flags are the exclusion's alone.
    stored_.calls.clear();
    type(d.txtFile, QStringLiteral("C:\\x.tmp"));
    d.chkSubs->click();
    QTest::mouseClick(d.cmdAdd, Qt::LeftButton);
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_EQ(stored_.calls,
              (QStringList{"Exclusions C:\\old\\*:3|C:\\tmp\\*.bak:3|C:\\x.tmp:2", "CacheFree 250"}));
    EXPECT_FALSE(d.isVisible());
}

TEST_F(ServerPropsTest, TheReplicaPathComesOnlyFromTheBrowser) {
    frmServerProps& d = open();
    tab(3);
    QString asked;
    person_.onDialog = [&asked](QDialog& dialog) {
        asked = dialog.windowTitle();
        return int(QDialog::Rejected);
    };
    QTest::mouseClick(d.cmdReplicaBrowse, Qt::LeftButton);
    EXPECT_EQ(asked, QStringLiteral("Browse for Default Replica Path"));
    EXPECT_EQ(d.txtReplicaDefault->text(), QStringLiteral("C:\\replicas"));
    EXPECT_FALSE(Holdfast::IsDirty(&d));
    EXPECT_FALSE(d.ReplicaChanged);

    // A path the browser accepted is written once.
    person_.onDialog = [](QDialog& dialog) {
        Holdfast::BrowsePath = QStringLiteral("D:\\rp");
        Holdfast::DialogOK = true;
        dialog.accept();
        return int(QDialog::Accepted);
    };
    QTest::mouseClick(d.cmdReplicaBrowse, Qt::LeftButton);
    EXPECT_EQ(d.txtReplicaDefault->text(), QStringLiteral("D:\\rp"));
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    QTest::mouseClick(d.cmdApply, Qt::LeftButton);
    EXPECT_EQ(stored_.calls, (QStringList{"DriveMappingPrefix D:\\rp", "CacheFree 100"}));
    EXPECT_EQ(stored_.prefix, QStringLiteral("D:\\rp"));
}

TEST_F(ServerPropsTest, WithoutAJanitorPolicyTheRetentionIsNeverWritten) {
    stored_.janitor = false;
    frmServerProps& d = open();
    tab(1);
    QTest::mouseClick(d.optDelete[0], Qt::LeftButton);
    type(d.txtKeep, QStringLiteral("12"));
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_EQ(stored_.calls, QStringList{"CacheFree 100"});
    EXPECT_FALSE(d.isVisible());
}

TEST_F(ServerPropsTest, AServerWithoutAddressOrConnection) {
    stored_.address.clear();
    frmServerProps& d = open();
    EXPECT_EQ(d.txtGeneral[0]->text(), QStringLiteral("kra.example.net  (not connected)"));
    EXPECT_TRUE(d.isVisible());
    dialog_.reset();

    // Not connected: the dialog closes as soon as it is shown, silently.
    stored_.connected = false;
    frmServerProps& gone = open();
    EXPECT_FALSE(gone.isVisible());
    EXPECT_EQ(gone.result(), int(QDialog::Rejected));
    EXPECT_TRUE(person_.boxes.isEmpty());
    EXPECT_TRUE(stored_.calls.isEmpty());
    EXPECT_FALSE(Holdfast::ConsoleBusy);
}

TEST_F(ServerPropsTest, AFailedWriteKeepsTheDialogOpenForAnotherTry) {
    stored_.failing = {QStringLiteral("Modify")};
    frmServerProps& d = open();
    tab(1);
    type(d.txtKeep, QStringLiteral("60"));
    tab(4);
    type(d.txtMBFree, QStringLiteral("300"));
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    // What could be written is written; the dialog stays changed.
    EXPECT_EQ(stored_.calls, (QStringList{"Modify 60", "CacheFree 300"}));
    EXPECT_EQ(stored_.days, 30);
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    EXPECT_TRUE(d.LogsChanged);
    EXPECT_FALSE(d.ApplyOK);
    // The retry writes the retention again and closes.
    stored_.failing.clear();
    stored_.calls.clear();
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_EQ(stored_.calls, (QStringList{"Modify 60", "CacheFree 300"}));
    EXPECT_EQ(stored_.days, 60);
    EXPECT_FALSE(d.isVisible());
}

}  // namespace
