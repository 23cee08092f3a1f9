// The system list, the server chooser and the names dialog on the real
// forms, with the console's settings in a scratch profile and the servers
// faked behind frmHelper's lists.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>

#include "ax/axsys.h"
#include "console/consoletest.h"
#include "console/frmpausewait.h"
#include "console/servers/fakealerts.h"
#include "console/servers/frmnames.h"
#include "console/servers/frmserver.h"
#include "console/servers/frmtslist.h"

namespace {

// Pictures for review when KR_PNG_DIR names a folder.
void png(QWidget* window, const char* name) {
    // The variable is read on each call. Unset or empty, it turns the pictures off and the checks
    // around the call run unchanged.
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    // QPixmap::save reports failure through its return value, which is dropped here, so a missing
    // folder costs the picture and not the test.
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// Gives column 0 of the top-level rows from top to bottom, so a comparison with the result checks
// the order of the names as well as the names.
QStringList rows(const QTreeWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(0);
    return texts;
}

// Clears first, so the selection ends up as exactly these rows; an empty list of indexes just
// clears it. Each index must exist, since topLevelItem returns null outside the range.
void selectRows(QTreeWidget* list, std::initializer_list<int> indexes) {
    list->clearSelection();
    for (int i : indexes) list->topLevelItem(i)->setSelected(true);
}

// Puts one fake world behind both the current server and the lists the forms read. A test changes
// world_ before it loads a form and looks into it afterwards to see what the form did.
class ServersTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        SetHelperLists(&lists_);
        // Two of the names differ only in case, which lets the chooser test tell an exact
        // comparison from one that ignores case.
        world_.names = {"kra", "krb", "KRA"};
        world_.servers["kra"].host = "smtp.example.com";
        world_.servers["kra"].from = "kr@example.com";
        Holdfast::CurrentServer = std::make_shared<fakealerts::Server>(world_, QStringLiteral("kra"));
        // These globals outlive a single test, so a server or an OK left by an earlier one has to
        // be wiped before a form runs.
        Holdfast::ChosenServer.reset();
        Holdfast::DialogOK = false;
    }
    void TearDown() override {
        Holdfast::CurrentServer.reset();
        Holdfast::ChosenServer.reset();
        // The helper was given a plain pointer to a member of this fixture, so it has to be
        // withdrawn before the fixture is destroyed.
        SetHelperLists(nullptr);
        ConsoleTest::TearDown();
    }
    void setting(const QString& text) { frmHelper::Get().KRSys->setStringSetting(QStringLiteral("TSList"), text); }
    static void click(QPushButton* button) {
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }

    fakealerts::World world_;
    // Built from world_, which must therefore stay declared above it: members are initialized in
    // the order of their declaration.
    fakealerts::Lists lists_{world_};
};

// Plays a short script of steps against a fresh dialog for each case. The first case needs the
// empty pieces of "A,,B," dropped at load: C then lands at index 2, and deleting it leaves A,B.
// DialogOK is true there even though the names end where they began.
TEST_F(ServersTest, TheSystemListKeepsTrimmedDistinctNames) {
    struct Case {
        const char* stored;
        // "type NAME", "add", "select I,J", "delete", "key delete", "ok"
        std::vector<const char*> steps;
        const char* after;  // the setting afterwards
        // The two flags are independent. OK on an untouched list closes the window but leaves
        // DialogOK false, while a refused duplicate leaves it false with the window still open.
        bool dialogOK, open;
        const char* box;
    } cases[] = {
        {"A,,B,", {"type C", "add", "select 2", "delete", "ok"}, "A,B", true, false, ""},
        {"", {"type  krb ", "add", "ok"}, "krb", true, false, ""},
        {"kra", {"type KRA", "add"}, "kra", false, true, "none Server KRA is already in the list."},
        {"kra", {"type krb", "ok"}, "kra,krb", true, false, ""},
        {"kra", {"type KRA", "ok"}, "kra", false, true, "none Server KRA is already in the list."},
        {"kra,krb", {"ok"}, "kra,krb", false, false, ""},
        {"a,b", {"select 0,1", "delete", "ok"}, "", true, false, ""},
        {"a,b,c", {"select 0,2", "key delete", "ok"}, "b", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The recorded boxes and DialogOK carry over from the case before, so both are cleared
        // before the dialog exists.
        person_.boxes.clear();
        Holdfast::DialogOK = false;
        setting(QString::fromLatin1(c.stored));
        frmTSList dialog;
        dialog.Form_Load();
        dialog.show();
        settle();
        for (const char* step : c.steps) {
            const QString s = QString::fromLatin1(step);
            if (s.startsWith(QStringLiteral("type "))) {
                // Only the five characters of "type " are cut off. "type  krb " puts " krb " into
                // the box with its blanks, which leaves the trimming to the form.
                dialog.txtTS->setText(s.mid(5));
                EXPECT_TRUE(dialog.cmdAdd->isEnabled() && dialog.cmdAdd->isDefault());
            } else if (s == QStringLiteral("add")) {
                click(dialog.cmdAdd);
            } else if (s.startsWith(QStringLiteral("select "))) {
                selectRows(dialog.lvwTS, {});
                // "select 0,2" is cut to "0,2" and split into the rows 0 and 2; the call above has
                // emptied the selection first.
                for (const QString& i : s.mid(7).split(u','))
                    dialog.lvwTS->topLevelItem(i.toInt())->setSelected(true);
            } else if (s == QStringLiteral("delete")) {
                // The rows were selected by code and not by a click, so the button is enabled by
                // hand; a disabled button would ignore the click that follows.
                dialog.cmdRemove->setEnabled(true);
                click(dialog.cmdRemove);
            } else if (s == QStringLiteral("key delete")) {
                // The key goes to the text box, not to the list. With nothing typed there, it
                // still has to delete the rows selected in the list.
                QTest::keyClick(dialog.txtTS, Qt::Key_Delete);
                settle();
            } else if (s == QStringLiteral("ok")) {
                click(dialog.cmdOK);
            }
        }
        // This reads the stored setting and not the rows on screen, so a refused name must have
        // left the old text in place.
        EXPECT_EQ(stringSetting(QStringLiteral("TSList")), QString::fromLatin1(c.after));
        EXPECT_EQ(Holdfast::DialogOK, c.dialogOK);
        EXPECT_EQ(dialog.isVisible(), c.open);
        EXPECT_EQ(person_.boxes.join(u'|'), QString::fromLatin1(c.box));
        // The cases that stay open are the refused duplicates, and both type KRA. The refused name
        // has to remain in the box for correction.
        if (c.open) {
            EXPECT_EQ(dialog.txtTS->text(), QStringLiteral("KRA"));
        }
    }
    // An empty box makes OK the default button again.
    setting(QStringLiteral("kra,krb"));
    frmTSList dialog;
    dialog.Form_Load();
    dialog.txtTS->setText(QStringLiteral("x"));
    // Blanks alone count as an empty box, so the Add button that "x" had just enabled is disabled
    // again.
    dialog.txtTS->setText(QStringLiteral("  "));
    EXPECT_TRUE(dialog.cmdOK->isDefault());
    EXPECT_FALSE(dialog.cmdAdd->isEnabled());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("System List"));
    dialog.show();
    dialog.activateWindow();
    // Activation is asynchronous, so the key is sent only once the window is really active;
    // otherwise the help check could fail for reasons of timing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClick(dialog.txtTS, Qt::Key_F1);
    EXPECT_EQ(desktop_.help, QStringList{"QBADMIN.HLP 1 502"});
    selectRows(dialog.lvwTS, {0});
    dialog.show();
    settle();
    png(&dialog, "system_list");
}

TEST_F(ServersTest, TheChooserOffersEveryServerButTheCurrentOne) {
    frmServer chooser;
    chooser.Form_Load();
    chooser.show();
    settle();
    // The comparison is exact: "KRA" is another server.
    ASSERT_EQ(rows(chooser.lvwServers), (QStringList{"krb", "KRA"}));
    // The row carries its index in the full list of names. KRA is row 1 here but index 2 there,
    // because the current server kra at index 0 is left out.
    EXPECT_EQ(chooser.lvwServers->topLevelItem(1)->data(0, Qt::UserRole).toInt(), 2);
    png(&chooser, "server_chooser");

    // A double click where nothing is selected does nothing.
    QTest::mouseDClick(chooser.lvwServers->viewport(), Qt::LeftButton, {}, QPoint(5, chooser.lvwServers->viewport()->height() - 3));
    settle();
    EXPECT_TRUE(chooser.isVisible());
    EXPECT_FALSE(Holdfast::DialogOK);

    // Refused while busy, then taken.
    selectRows(chooser.lvwServers, {1});
    // While the console is busy, OK must leave the chooser open. The flag is global, so it is set
    // back before the second click, which is then accepted.
    Holdfast::ConsoleBusy = true;
    click(chooser.cmdOK);
    EXPECT_TRUE(chooser.isVisible());
    Holdfast::ConsoleBusy = false;
    click(chooser.cmdOK);
    EXPECT_FALSE(chooser.isVisible());
    EXPECT_TRUE(Holdfast::DialogOK);
    ASSERT_TRUE(Holdfast::ChosenServer);
    // Row 1 has to yield KRA. Taking the row number as an index into the names would yield krb
    // instead.
    EXPECT_EQ(Holdfast::ChosenServer->property("Name").toString(), QStringLiteral("KRA"));

    // With no other server known: OK gives DialogOK and no server.
    world_.names = {"kra"};
    // Clears what the first chooser left, so both results below can only come from the second one.
    Holdfast::ChosenServer.reset();
    Holdfast::DialogOK = false;
    frmServer alone;
    alone.Form_Load();
    alone.show();
    EXPECT_EQ(alone.lvwServers->topLevelItemCount(), 0);
    click(alone.cmdOK);
    // DialogOK alone is thus no proof of a choice: a caller has to test ChosenServer before using
    // it.
    EXPECT_TRUE(Holdfast::DialogOK);
    EXPECT_FALSE(Holdfast::ChosenServer);
}

// Selects which of the dialog's three set-up calls open() makes.
enum class Mode { NetSend, Email, Sender };

// Adds the names dialog to the same fake world. Its list travels through the global PauseWaitMode,
// in before the load and out again after OK, as names separated by semicolons.
class NamesTest : public ServersTest {
protected:
    std::unique_ptr<frmNames> open(Mode mode, const QString& list) {
        // The order matters: the list is in place before Form_Load, and the mode is chosen before
        // the window is shown. DialogOK is cleared last, so a true value later comes from what the
        // test did in the open dialog.
        Holdfast::PauseWaitMode = list;
        auto names = std::make_unique<frmNames>();
        names->Form_Load();
        if (mode == Mode::NetSend) names->DoNetSend();
        else if (mode == Mode::Email) names->doEmail(true);
        else names->doSender();
        Holdfast::DialogOK = false;
        names->show();
        settle();
        return names;
    }
    // Picks the logged calls whose text contains SMTPConfig. The cases that expect none rely on
    // opening the dialog logging no such call.
    QStringList smtpWrites() const { return world_.calls.filter(QStringLiteral("SMTPConfig")); }
};

TEST_F(NamesTest, TheListComesBackTrimmedWithoutEmptyPieces) {
    struct Case {
        Mode mode;
        const char* before;
        std::vector<const char*> steps;  // "type X", "add", "remove I", "host X", "from X", "ok"
        const char* after;
        // DialogOK tells whether the list changed, not whether anything was written. A new host
        // with an untouched list gives false and still one SMTP write.
        bool dialogOK, open;
        const char* boxes;
        // One OK makes at most one write, even when both the host and the From box were edited.
        int smtpWrites;
    } cases[] = {
        {Mode::NetSend, "a;;b;", {"type  c ", "add", "ok"}, "a;b;c", true, false, "", 1},
        {Mode::NetSend, "ops", {"type OPS", "ok"}, "ops", false, true, "none Server OPS is already in the list.", 0},
        {Mode::Email, "ops@example.org", {"type OPS@example.org", "add"}, "ops@example.org", false, true,
         "none Server OPS@example.org is already in the list.", 0},
        {Mode::Sender, "x", {"type X", "ok"}, "x", false, true, "none Server X is already in the list.", 0},
        {Mode::Email, "", {"type ops@example.org", "ok"}, "ops@example.org", true, false, "", 1},
        {Mode::Email, "a@example.org", {"ok"}, "a@example.org", false, false, "", 0},
        {Mode::NetSend, "opsdesk", {"remove 0", "ok"}, "", true, false, "", 1},
        {Mode::NetSend, "", {"host other.example.com", "ok"}, "", false, false, "", 1},
        // E-mail with an empty list asks nothing about blank boxes.
        {Mode::Email, "", {"host  ", "from ", "ok"}, "", false, false, "", 1},
        // With names: the From question (No), then the host message.
        {Mode::Email, "a@example.org", {"host ", "from ", "ok"}, "a@example.org", false, true,
         "question Do you wish to enter a From: name?|none To send e-mail you must enter a fully qualified domain name "
         "for the SMTP service",
         0},
        // The sender mode decides by the hidden list.
        {Mode::Sender, "r@example.org", {"host ", "ok"}, "r@example.org", false, true,
         "none To send e-mail you must enter a fully qualified domain name for the SMTP service", 0},
        {Mode::Sender, "", {"host ", "ok"}, "", false, false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + std::to_string(int(c.mode)));
        person_.boxes.clear();
        person_.titles.clear();
        // No is the prepared reply to the From question. It lets OK go on to the host check, whose
        // message then follows as the second box.
        person_.answers = {QMessageBox::No};
        // Only the log is emptied. The world itself lives on through the loop, so a host or sender
        // written by one case is what the next one loads; a new case should set the boxes it
        // depends on.
        world_.calls.clear();
        auto names = open(c.mode, QString::fromLatin1(c.before));
        for (const char* step : c.steps) {
            const QString s = QString::fromLatin1(step);
            // The three prefixes are each five characters long, so "host " empties the box while
            // "host  " leaves a single blank in it.
            if (s.startsWith(QStringLiteral("type "))) names->txtName->setText(s.mid(5));
            else if (s.startsWith(QStringLiteral("host "))) names->txtHost->setText(s.mid(5));
            else if (s.startsWith(QStringLiteral("from "))) names->txtUser->setText(s.mid(5));
            else if (s == QStringLiteral("add")) click(names->cmdAdd);
            else if (s.startsWith(QStringLiteral("remove "))) {
                QTreeWidgetItem* row = names->lvwNames->topLevelItem(s.mid(7).toInt());
                // visualItemRect is in viewport coordinates, so the click goes to the viewport and
                // not to the list. A real click is what enables the Delete button.
                QTest::mouseClick(names->lvwNames->viewport(), Qt::LeftButton, {},
                                  names->lvwNames->visualItemRect(row).center());
                EXPECT_TRUE(names->cmdRemove->isEnabled());
                click(names->cmdRemove);
                // With the clicked name gone, the button must be disabled again until another row
                // is clicked.
                EXPECT_FALSE(names->cmdRemove->isEnabled());
            } else if (s == QStringLiteral("ok")) click(names->cmdOK);
        }
        // After a refused OK the global still holds the list it came in with, as with "ops" and
        // the rejected OPS.
        EXPECT_EQ(Holdfast::PauseWaitMode, QString::fromLatin1(c.after));
        EXPECT_EQ(Holdfast::DialogOK, c.dialogOK);
        EXPECT_EQ(names->isVisible(), c.open);
        EXPECT_EQ(person_.boxes.join(u'|'), QString::fromLatin1(c.boxes));
        // The From question carries its own title.
        if (person_.boxes.join(u'|').contains(QStringLiteral("From: name?"))) {
            EXPECT_EQ(person_.titles, QStringList{QStringLiteral("Enter From?")});
        }
        EXPECT_EQ(smtpWrites().size(), c.smtpWrites);
    }
}

TEST_F(NamesTest, NetSendProposesTheSenderAndWritesItOnAChangedOK) {
    // Without a stored sender the form has to propose one, built from a fixed name and the
    // server's host name.
    world_.servers["kra"].from.clear();
    auto names = open(Mode::NetSend, QStringLiteral("opsdesk"));
    EXPECT_EQ(names->txtUser->text(), QStringLiteral("Quillbank@kra.example.net"));
    EXPECT_EQ(names->windowTitle(), QStringLiteral("Alert NetSend Configuration"));
    EXPECT_EQ(names->lvwNames->property("WhatsThisHelpID").toInt(), 20013);
    EXPECT_TRUE(names->lblFromPrompt->text().contains(QStringLiteral("sending reports and alerts via e-mail. For example: Quillbank@")));
    // The name is only typed, not added. OK takes it from the box as a click on Add would, and
    // this change is also what makes the form write the sender.
    names->txtName->setText(QStringLiteral("backupdesk"));
    click(names->cmdOK);
    // The From frame is hidden in this mode, so the address stored is the proposal itself, which
    // the user never saw in the dialog.
    EXPECT_EQ(world_.servers["kra"].from, QStringLiteral("Quillbank@kra.example.net"));
    EXPECT_EQ(Holdfast::PauseWaitMode, QStringLiteral("opsdesk;backupdesk"));
}

TEST_F(NamesTest, SenderSettingsThatCouldNotBeReadAreNeverWritten) {
    // After a failed read the boxes do not show what the server holds, and writing them back would
    // replace good settings. The write is therefore left out, while the changed list is still
    // handed back with DialogOK true.
    world_.servers["kra"].failSmtpRead = true;
    auto names = open(Mode::NetSend, QStringLiteral("opsdesk"));
    names->txtName->setText(QStringLiteral("backupdesk"));
    click(names->cmdOK);
    EXPECT_TRUE(smtpWrites().isEmpty());
    EXPECT_EQ(world_.servers["kra"].host, QStringLiteral("smtp.example.com"));
    EXPECT_EQ(Holdfast::PauseWaitMode, QStringLiteral("opsdesk;backupdesk"));
    EXPECT_TRUE(Holdfast::DialogOK);
}

TEST_F(NamesTest, DeleteIsDisabledByTextBoxFocus) {
    auto names = open(Mode::Email, QStringLiteral("a@example.org;b@example.org"));
    // Keyboard focus takes effect only in the active window, and the button's state hangs on the
    // focus moves below.
    names->activateWindow();
    for (QLineEdit* box : {names->txtName, names->txtUser, names->txtHost}) {
        // Each round starts from the list with a row clicked, so the focus really moves into the
        // box under test.
        names->lvwNames->setFocus();
        const QRect at = names->lvwNames->visualItemRect(names->lvwNames->topLevelItem(0));
        QTest::mouseClick(names->lvwNames->viewport(), Qt::LeftButton, {}, at.center());
        // Without this the check after the focus change would also pass for a button that had
        // never been enabled.
        ASSERT_TRUE(names->cmdRemove->isEnabled());
        box->setFocus();
        settle();
        EXPECT_FALSE(names->cmdRemove->isEnabled()) << box->objectName().toStdString();
    }
    // The Delete key on the list removes the clicked name.
    const QRect at = names->lvwNames->visualItemRect(names->lvwNames->topLevelItem(1));
    QTest::mouseClick(names->lvwNames->viewport(), Qt::LeftButton, {}, at.center());
    QTest::keyClick(names->lvwNames, Qt::Key_Delete);
    settle();
    EXPECT_EQ(rows(names->lvwNames), QStringList{"a@example.org"});
    // The removal marks the dialog as changed at once, before any OK.
    EXPECT_TRUE(Holdfast::IsDirty(names.get()));
}

// Measures the layout after each set-up call: the frames in use stand one below the other, and a
// hidden one must leave no hole above the buttons.
TEST_F(NamesTest, EachModeStacksItsFramesWithTheButtonsRightBelow) {
    struct Case {
        Mode mode;
        bool from, to;
        const char* caption;
        const char* picture;
    } cases[] = {{Mode::NetSend, false, true, "Alert NetSend Configuration", "names_netsend"},
                 {Mode::Email, true, true, "E-Mail Configuration", "names_email"},
                 {Mode::Sender, true, false, "E-Mail Configuration", "names_sender"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        auto names = open(c.mode, QStringLiteral("ops@example.org"));
        if (c.mode == Mode::Email) {
            names->lblToPrompt->setText(QStringLiteral("Specify the e-mail addresses to which you want to send this alert."));
        }
        EXPECT_EQ(names->windowTitle(), QString::fromLatin1(c.caption));
        EXPECT_EQ(names->fraFrom->isVisible(), c.from);
        EXPECT_EQ(names->fraFrom->isEnabled(), c.from);
        EXPECT_EQ(names->fraTo->isVisible(), c.to);
        EXPECT_EQ(names->fraTo->isEnabled(), c.to);
        // Collects the visible frames from top to bottom, From above To, so the distances can be
        // checked the same way for one frame or two.
        std::vector<QRect> shown;
        if (c.from) shown.push_back(names->fraFrom->geometry());
        if (c.to) shown.push_back(names->fraTo->geometry());
        // The margin above the first visible frame serves as the measure for every other distance,
        // so no pixel count is fixed in the test.
        const int gap = shown.front().top();
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. With a gap of 8, a
        // frame at top 8 and 100 high has its bottom at 107, and the next one must start at 116.
        for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(shown[i].top(), shown[i - 1].bottom() + 1 + gap);
        EXPECT_EQ(names->cmdOK->geometry().top(), shown.back().bottom() + 1 + gap);
        EXPECT_EQ(names->cmdCancel->geometry().top(), names->cmdOK->geometry().top());
        // The window must end one gap below the buttons, so its height follows from the frames the
        // mode shows.
        EXPECT_EQ(names->height(), names->cmdOK->geometry().bottom() + 1 + gap);
        png(names.get(), c.picture);
    }
}

}  // namespace
