// The alert routing dialog and the alert properties window on the real
// forms, over faked alert configurations: the channel boxes over a
// selection, the recipients through the names dialog, Apply and Cancel,
// the copy from another server with its questions, and the guards on
// what is stored.
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>

#include "console/consoletest.h"
#include "console/frmpausewait.h"
#include "console/servers/fakealerts.h"
#include "console/servers/frmalertprops.h"
#include "console/servers/frmalertsprops.h"
#include "console/servers/frmnames.h"
#include "console/servers/frmserver.h"

namespace {

using fakealerts::Kind;

// Pictures are taken only when KR_PNG_DIR names a directory; unset or empty, the call returns at
// once and the test runs the same. The result of save() is not used, so a picture that cannot be
// written fails no test.
void png(QWidget* window, const QString& name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + name + QStringLiteral(".png"));
}

// The person also pictures the copy questions.
struct Viewer : qbtest::Person {
    // The pictured box is a separate one that is shown but never executed, so nothing waits on it.
    // The answer still comes from Person::MessageBox, and the boxes and answers the tests use live
    // in that base, so the call has to go through for every text.
    QMessageBox::StandardButton MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override {
        // The two beginnings belong to the two questions of a copy; any other box goes straight to
        // the base without a picture.
        if (text.startsWith(QStringLiteral("You have chosen")) || text.startsWith(QStringLiteral("Some of"))) {
            QMessageBox box(icon, Holdfast::kAppTitle, text, buttons);
            box.show();
            png(&box, text.startsWith(QStringLiteral("You")) ? QStringLiteral("copy_question")
                                                              : QStringLiteral("copy_unusable_question"));
        }
        return Person::MessageBox(parent, text, icon, buttons, defaultButton);
    }
};

// Fixture with two faked servers: kra is the current one, krb the source of the copies. A kind's
// routes are a sum of bits: 1 event log, 2 SNMP, 4 Net Send, 8 mail. The fakes keep stored routing
// apart from the working set the dialog edits, and the tests check one or the other.
class AlertsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // Set after the base SetUp, so that viewer_ is the one answering from here on.
        SetUiSeam(&viewer_);
        SetHelperLists(&lists_);
        world_.names = {"kra", "krb"};
        // Each kind is name, routes, mail recipients, Net Send recipients. Here 3 is event log and
        // SNMP (1+2), 9 is event log and mail (1+8), and 13 adds Net Send to that (1+4+8).
        world_.servers["kra"].stored = {{"A test alert", 1, "", ""},
                                        {"Disk full", 3, "", ""},
                                        {"Tape needed", 9, "ops@example.org", ""},
                                        {"Job failed", 13, "a@example.org;b@example.org", "opsdesk"}};
        world_.servers["kra"].host = "smtp.example.com";
        world_.servers["kra"].from = "kr@example.com";
        // The same four kinds in the same order, but with other routes on every row, so a copy
        // shows on each of them.
        world_.servers["krb"].stored = {{"A test alert", 5, "", "opsdesk"},
                                        {"Disk full", 11, "boss@example.org", ""},
                                        {"Tape needed", 3, "", ""},
                                        {"Job failed", 1, "", ""}};
        Holdfast::CurrentServer = std::make_shared<fakealerts::Server>(world_, QStringLiteral("kra"));
        Holdfast::ChosenServer.reset();
        Holdfast::RPCErrorSeen = false;
    }
    void TearDown() override {
        // The dialog goes first, while the current server and the helper lists it was opened with
        // are still in place.
        dialog_.reset();
        Holdfast::CurrentServer.reset();
        Holdfast::ChosenServer.reset();
        // Only the alert window test sets this; clearing it here keeps its alert out of the next
        // test.
        Holdfast::CurrentAlert.reset();
        SetHelperLists(nullptr);
        ConsoleTest::TearDown();
    }
    // Form_Load is called by hand before show(). The dialog belongs to dialog_, so a reference
    // returned earlier dangles after a reset or another open().
    frmAlertsProps& open() {
        dialog_ = std::make_unique<frmAlertsProps>();
        dialog_->Form_Load();
        dialog_->show();
        settle();
        return *dialog_;
    }
    // Selects the rows as the user does, then the row click.
    void pick(std::initializer_list<int> indexes) {
        dialog_->lvwAlerts->clearSelection();
        for (int i : indexes) dialog_->lvwAlerts->topLevelItem(i)->setSelected(true);
        // Selecting from code sends no mouse click, so the refresh that brings the boxes and
        // recipient fields in line with the selection is called directly.
        dialog_->RefreshFromSelection();
    }
    // One column over all rows, joined by commas, so an empty cell still holds its place: ",yes,,"
    // means only the second of four rows is set. Column 0 is the name, 1 SNMP, 2 mail, 3 Net Send.
    QString cells(int column) const {
        QStringList texts;
        for (int i = 0; i < dialog_->lvwAlerts->topLevelItemCount(); ++i)
            texts << dialog_->lvwAlerts->topLevelItem(i)->text(column);
        return texts.join(u',');
    }
    // 0 is unticked, 1 ticked, 2 grayed because the selected rows differ.
    static int value(const QCheckBox* box) { return frmAlertsProps::Value(box); }
    // Reads what the server has stored, not the working set, so edits that were not applied do not
    // show up here.
    std::vector<int> storedRoutes(const char* server) {
        std::vector<int> routes;
        for (const Kind& k : world_.servers[QString::fromLatin1(server)].stored) routes.push_back(k.routes);
        return routes;
    }
    // The names dialog, when it opens, gets these steps.
    void onNames(std::function<int(frmNames&)> steps) {
        // The steps are captured by value because the handler outlives this call. A dialog of
        // another type is rejected, which keeps an unexpected one from hanging the test.
        viewer_.onDialog = [steps](QDialog& d) {
            auto* names = qobject_cast<frmNames*>(&d);
            return names ? steps(*names) : int(QDialog::Rejected);
        };
    }
    // The chooser picks this server (none: OK with nothing selected).
    void onChooser(const QString& pick) {
        viewer_.onDialog = [pick](QDialog& d) {
            auto* chooser = qobject_cast<frmServer*>(&d);
            if (!chooser) return int(QDialog::Rejected);
            for (int i = 0; i < chooser->lvwServers->topLevelItemCount(); ++i)
                if (chooser->lvwServers->topLevelItem(i)->text(0) == pick) chooser->lvwServers->topLevelItem(i)->setSelected(true);
            // OK is clicked whether or not a row matched. An empty name matches neither server, so
            // the same helper also plays the user who confirms without choosing.
            QTest::mouseClick(chooser->cmdOK, Qt::LeftButton);
            return int(QDialog::Accepted);
        };
    }

    Viewer viewer_;
    fakealerts::World world_;
    // Built from world_, so it must stay declared after it.
    fakealerts::Lists lists_{world_};
    // Declared last and therefore destroyed first, before the faked world under it.
    std::unique_ptr<frmAlertsProps> dialog_;
};

TEST_F(AlertsTest, TheChannelBoxesFollowAndSetTheSelection) {
    frmAlertsProps& d = open();
    EXPECT_EQ(cells(0), QStringLiteral("A test alert,Disk full,Tape needed,Job failed"));
    // Only Disk full carries the SNMP bit (3 = 1+2), so only the second cell is set.
    EXPECT_EQ(cells(1), QStringLiteral(",yes,,"));
    EXPECT_EQ(cells(2), QStringLiteral(",,yes,yes"));
    EXPECT_EQ(cells(3), QStringLiteral(",,,yes"));
    EXPECT_FALSE(d.chkSNMP->isEnabled());  // until a row is clicked

    // A mixed selection grays the box and changes no row.
    pick({0, 1});
    // The rows have routes 1 and 3: one without SNMP, one with it, hence the third state.
    EXPECT_EQ(value(d.chkSNMP), 2);
    EXPECT_EQ(cells(1), QStringLiteral(",yes,,"));
    EXPECT_FALSE(Holdfast::IsDirty(&d));
    png(&d, QStringLiteral("alerts_properties"));

    // Ticking fills both cells, unticking empties them.
    d.chkSNMP->click();
    // A click on the grayed box goes to ticked, not to unticked, and applies to both selected
    // rows.
    EXPECT_EQ(value(d.chkSNMP), 1);
    EXPECT_EQ(cells(1), QStringLiteral("yes,yes,,"));
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    EXPECT_TRUE(d.cmdApply->isEnabled());
    EXPECT_TRUE(d.windowTitle().endsWith(QStringLiteral(" *")));
    d.chkSNMP->click();
    EXPECT_EQ(cells(1), QStringLiteral(",,,"));

    // One mail row shows its recipients; two rows show none.
    pick({3});
    EXPECT_EQ(d.txtEmail->text(), QStringLiteral("a@example.org;b@example.org"));
    EXPECT_EQ(d.txtNetSend->text(), QStringLiteral("opsdesk"));
    EXPECT_TRUE(d.cmdEMail->isEnabled());
    pick({2, 3});
    // Routes 9 and 13 both contain mail (8), so the box is plainly ticked. Only 13 contains Net
    // Send (4), so that box is gray, yet its recipients button stays enabled.
    EXPECT_EQ(value(d.chkEMail), 1);
    EXPECT_TRUE(d.txtEmail->text().isEmpty());
    EXPECT_TRUE(d.txtNetSend->text().isEmpty());
    EXPECT_EQ(value(d.chkNetSend), 2);
    EXPECT_TRUE(d.cmdNetSend->isEnabled());
}

TEST_F(AlertsTest, ApplyStoresEveryKindWithTheEventLogAndKeepsDisabledChannels) {
    world_.servers["kra"].possible = 1 | 4 | 8;  // no SNMP here
    world_.servers["kra"].stored[0].routes = 0;
    frmAlertsProps& d = open();
    pick({1});
    EXPECT_FALSE(d.chkSNMP->isEnabled());
    // Disk full has SNMP stored although this server no longer offers it: the box is disabled but
    // still shows the stored state.
    EXPECT_EQ(value(d.chkSNMP), 1);
    d.chkNetSend->click();
    ASSERT_TRUE(d.cmdApply_Click());
    // Row 0 goes from 0 to 1 because Apply adds the event log to a kind without it. Row 1 goes
    // from 3 to 7: Net Send adds 4, and the SNMP bit survives behind its disabled box. The last
    // two rows are unchanged.
    EXPECT_EQ(storedRoutes("kra"), (std::vector<int>{1, 7, 9, 13}));
    EXPECT_FALSE(Holdfast::IsDirty(&d));
    // Cancel right after Apply drops nothing from the server.
    world_.calls.clear();
    d.cmdCancel_Click();
    // The call list was cleared after Apply, so a save found here could only come from Cancel.
    EXPECT_FALSE(world_.calls.contains(QStringLiteral("Save kra")));
    EXPECT_EQ(storedRoutes("kra"), (std::vector<int>{1, 7, 9, 13}));
}

TEST_F(AlertsTest, WhatIsHalfReadOrFailedToSaveIsNotTakenAsStored) {
    // A fill cut short: the list is not stored.
    world_.servers["kra"].failItemAt = 2;
    frmAlertsProps& d = open();
    // Items 0 and 1 were read before the failure at index 2; the rows already filled stay visible.
    EXPECT_EQ(d.lvwAlerts->topLevelItemCount(), 2);
    // The read fault is lifted before Apply, so the refusal below comes from the incomplete fill
    // and not from a server that is still failing.
    world_.servers["kra"].failItemAt = -1;
    pick({0});
    d.chkSNMP->click();
    EXPECT_FALSE(d.cmdApply_Click());
    EXPECT_FALSE(world_.calls.contains(QStringLiteral("Save kra")));
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    EXPECT_EQ(storedRoutes("kra"), (std::vector<int>{1, 3, 9, 13}));

    // A failed save keeps the dialog changed and OK open.
    dialog_.reset();
    world_.servers["kra"].failSave = true;
    frmAlertsProps& again = open();
    pick({0});
    again.chkSNMP->click();
    // OK has to save before it may close. When the save fails the window stays up and dirty, so
    // the user's changes are not lost.
    again.cmdOk_Click();
    EXPECT_TRUE(again.isVisible());
    EXPECT_TRUE(Holdfast::IsDirty(&again));
}

TEST_F(AlertsTest, RecipientsGoToEverySelectedKindAndAnEmptyListUnticks) {
    frmAlertsProps& d = open();
    // Two mail rows: the dialog opens empty; OK gives both the list.
    pick({2, 3});
    // Starts at -1 so that a dialog that never opened cannot pass for one that opened with no
    // names.
    int opened = -1;
    onNames([&opened](frmNames& names) {
        opened = names.lvwNames->topLevelItemCount();
        EXPECT_EQ(names.windowTitle(), QStringLiteral("E-Mail Configuration"));
        EXPECT_EQ(names.fraTo->title(), QStringLiteral("E-mail alerts to"));
        names.txtName->setText(QStringLiteral("ops@example.org"));
        // The typed name was not added to the list first; OK takes it over from the text box as it
        // stands.
        QTest::mouseClick(names.cmdOK, Qt::LeftButton);
        return int(QDialog::Accepted);
    });
    QTest::mouseClick(d.cmdEMail, Qt::LeftButton);
    EXPECT_EQ(opened, 0);
    // The recipients are checked in the working set: nothing has been applied yet, and the dialog
    // is only marked dirty.
    EXPECT_EQ(world_.servers["kra"].working[2].mail, QStringLiteral("ops@example.org"));
    EXPECT_EQ(world_.servers["kra"].working[3].mail, QStringLiteral("ops@example.org"));
    EXPECT_TRUE(Holdfast::IsDirty(&d));

    // Cancel leaves the list empty: Mail unticked on both rows.
    onNames([](frmNames&) { return int(QDialog::Rejected); });
    QTest::mouseClick(d.cmdEMail, Qt::LeftButton);
    EXPECT_EQ(value(d.chkEMail), 0);
    EXPECT_EQ(cells(2), QStringLiteral(",,,"));

    // Net Send on a kind that had none: Cancel unticks it again.
    pick({0});
    d.chkNetSend->click();
    // Ticking marks the cell at once, before there is any recipient. Only the outcome of the names
    // dialog takes the tick back.
    EXPECT_EQ(cells(3), QStringLiteral("yes,,,yes"));
    onNames([](frmNames& names) {
        EXPECT_EQ(names.windowTitle(), QStringLiteral("Alert NetSend Configuration"));
        return int(QDialog::Rejected);
    });
    QTest::mouseClick(d.cmdNetSend, Qt::LeftButton);
    EXPECT_EQ(value(d.chkNetSend), 0);
    // The last row keeps its Net Send, since it was not selected.
    EXPECT_EQ(cells(3), QStringLiteral(",,,yes"));
}

TEST_F(AlertsTest, ACopyAsksAndClearsWhatThisServerCannotUse) {
    // One copy from krb to kra per case: here is what kra can use, source what krb routes, copied
    // what kra must end up with. A copied route keeps only the bits kra has: with here 1+2+4, the
    // source 11 (1+2+8) becomes 3. The wording names just the channels that krb uses and kra
    // lacks, so the last case asks nothing about mail although kra has none.
    struct Case {
        int here;
        std::vector<int> source;
        const char* wording;  // empty: only the first question
        std::vector<int> copied;
        bool forgetSource;
    } cases[] = {
        {1 | 2 | 4, {5, 11, 3, 1}, "EMail which is", {5, 3, 3, 1}, true},
        {0xF, {5, 11, 3, 1}, "", {5, 11, 3, 1}, false},
        {1 | 4, {5, 11, 3, 1}, "EMail and SNMP which are", {5, 1, 1, 1}, true},
        {1 | 4 | 8, {5, 11, 3, 1}, "SNMP which is", {5, 9, 1, 1}, true},
        {1 | 4, {5, 3, 3, 1}, "SNMP which is", {5, 1, 1, 1}, true},
        {1 | 2 | 4, {5, 3, 3, 1}, "", {5, 3, 3, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wording);
        world_.servers["kra"].possible = c.here;
        // The channels and routes have just been changed under the fakes, so both servers start
        // each case as not loaded.
        world_.servers["kra"].loaded = false;
        world_.servers["krb"].loaded = false;
        for (size_t i = 0; i < c.source.size(); ++i) world_.servers["krb"].stored[i].routes = c.source[i];
        world_.calls.clear();
        viewer_.boxes.clear();
        frmAlertsProps& d = open();
        // Unsaved changes are dropped by the copy.
        pick({0});
        // Leaves row 0 different from what is stored. In the first case the click ticks Net Send;
        // in later ones kra already holds 5 from the previous copy, so it unticks it.
        if (d.chkNetSend->isEnabled()) d.chkNetSend->click();
        onChooser(QStringLiteral("krb"));
        QTest::mouseClick(d.cmdCopyAlerts, Qt::LeftButton);
        settle();
        QString expected = QStringLiteral("warning You have chosen to copy alert routing configuration from krb.\r\n"
                                          "This operation cannot be undone.");
        if (*c.wording)
            expected += QStringLiteral("|warning Some of the copied redirections make use of ") + QString::fromLatin1(c.wording) +
                        QStringLiteral(" not available on server kra\r\n\r\n    Choose OK to clear such settings after they "
                                       "are copied.\r\n    Choose CANCEL to cancel this copy operation.");
        // Compares texts, kinds and order of the boxes at once, so an extra or missing question
        // fails as well.
        EXPECT_EQ(viewer_.boxes.join(u'|'), expected);
        EXPECT_EQ(storedRoutes("kra"), c.copied);
        EXPECT_EQ(world_.servers["kra"].stored[0].netsend, QStringLiteral("opsdesk"));
        // The source is forgotten exactly in the cases where settings had to be cleared, that is
        // where the second question came.
        EXPECT_EQ(world_.calls.contains(QStringLiteral("Forget krb")), c.forgetSource);
        // The other server keeps its own routing.
        EXPECT_EQ(world_.servers["krb"].stored[1].routes, c.source[1]);
        EXPECT_FALSE(Holdfast::IsDirty(&d));
        // Row 0 is copied as 5 (1+4) in each case, so the list must show Net Send again whatever
        // the earlier click did.
        EXPECT_EQ(cells(3).split(u',').front(), QStringLiteral("yes"));
        dialog_.reset();
    }
}

TEST_F(AlertsTest, ACopyStopsAtEveryRefusal) {
    frmAlertsProps& d = open();
    const auto before = storedRoutes("kra");
    // The chooser confirmed with nothing selected.
    onChooser(QString());
    QTest::mouseClick(d.cmdCopyAlerts, Qt::LeftButton);
    EXPECT_EQ(viewer_.boxes, QStringList{"warning No system was chosen"});
    // Cancel at the first question.
    viewer_.boxes.clear();
    onChooser(QStringLiteral("krb"));
    // Answers are given in the order the questions come, so this one meets the first question.
    viewer_.answers = {QMessageBox::Cancel};
    QTest::mouseClick(d.cmdCopyAlerts, Qt::LeftButton);
    EXPECT_EQ(viewer_.boxes.size(), 1);
    // Cancel at the second.
    world_.servers["kra"].possible = 1 | 2 | 4;
    dialog_.reset();
    // The reset destroyed the dialog behind d, so the rest uses a new reference. The reopened
    // window works with the reduced channels: krb's 11 needs mail, which kra now lacks, and that
    // brings up the second question.
    frmAlertsProps& again = open();
    viewer_.boxes.clear();
    viewer_.answers = {QMessageBox::Ok, QMessageBox::Cancel};
    QTest::mouseClick(again.cmdCopyAlerts, Qt::LeftButton);
    EXPECT_EQ(viewer_.boxes.size(), 2);
    // A server that does not connect.
    world_.servers["krb"].connected = false;
    viewer_.boxes.clear();
    QTest::mouseClick(again.cmdCopyAlerts, Qt::LeftButton);
    // The connection is needed before anything is asked, so no question appears for a server that
    // cannot be reached.
    EXPECT_TRUE(viewer_.boxes.isEmpty());
    // The call list is not cleared in this test, so this covers all four refusals together.
    EXPECT_FALSE(world_.calls.filter(QStringLiteral("CopyFrom")).size());
    EXPECT_EQ(storedRoutes("kra"), before);
    // A refused copy must also release the busy state.
    EXPECT_FALSE(Holdfast::ConsoleBusy);
}

TEST_F(AlertsTest, TheAlertWindowShowsTheChosenAlert) {
    // A plain object with dynamic properties stands for the alert; the property names are what
    // ties it to the window.
    auto alert = std::make_shared<QObject>();
    alert->setProperty("Status", QStringLiteral("A test alert"));
    alert->setProperty("Severity", QStringLiteral("Warning"));
    alert->setProperty("Source", QStringLiteral("kra"));
    alert->setProperty("Time", QStringLiteral("12/18/2026 11:00:00"));
    Holdfast::CurrentAlert = alert;
    frmAlertProps window;
    window.Form_Load();
    window.show();
    settle();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Alert Properties"));
    EXPECT_EQ(window.txtMessage->toPlainText(), QStringLiteral("A test alert"));
    EXPECT_EQ(window.txtInfo[1]->text(), QStringLiteral("Warning"));
    EXPECT_EQ(window.txtInfo[2]->text(), QStringLiteral("kra"));
    EXPECT_EQ(window.txtInfo[3]->text(), QStringLiteral("12/18/2026 11:00:00"));
    png(&window, QStringLiteral("alert_properties"));
    // It opens where it was last closed.
    window.move(window.pos() + QPoint(40, 30));
    const QPoint where = window.frameGeometry().topLeft();
    QTest::mouseClick(window.cmdOk, Qt::LeftButton);
    // This window is never shown: Form_Load alone must already put it at the remembered place.
    frmAlertProps next;
    next.Form_Load();
    EXPECT_EQ(next.frameGeometry().topLeft(), where);
}

}  // namespace
