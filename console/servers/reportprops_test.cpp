// The report settings dialog and the support contact dialog on the real
// forms over a faked server: how the stored configuration is shown and
// stored back, the refusals of the "Send and Save" page, the time, path
// and recipients through their windows, the support report request, and
// the contact details kept in the console's settings.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>

#include "console/consoletest.h"
#include "console/frmcalendar.h"
#include "console/frmpausewait.h"
#include "console/servers/fakeserverprops.h"
#include "console/servers/frmnames.h"
#include "console/servers/frmreportprops.h"
#include "console/servers/frmsupport.h"
#include "console/servers/proppages.h"

namespace {

using fakeprops::png;

// Runs the report settings dialog against a fake server that works on stored_: a test sets the
// configuration there before open() and reads the recorded calls from it afterwards.
class ReportPropsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Holdfast::CurrentServer = std::make_shared<fakeprops::Server>(stored_);
        Holdfast::RPCErrorSeen = false;
        Holdfast::gGotReport = 0;
    }
    // The dialog goes first, while the server it was opened on still exists. CurrentServer is
    // global and is reset so that the next test does not inherit a server tied to this fixture's
    // stored_.
    void TearDown() override {
        dialog_.reset();
        Holdfast::CurrentServer.reset();
        ConsoleTest::TearDown();
    }
    // Replaces the previous dialog, so a reference from an earlier open() is dead after the next
    // one. Calls and message boxes are cleared last, which leaves the tests to see just what their
    // own actions cause.
    frmReportProps& open() {
        dialog_ = std::make_unique<frmReportProps>();
        dialog_->Form_Load();
        dialog_->show();
        dialog_->activateWindow();
        settle();
        stored_.calls.clear();
        person_.boxes.clear();
        return *dialog_;
    }
    // Clicks the middle of the tab as a user would. The dialog may refuse the move, so tests check
    // CurrentTab afterwards.
    void tab(int index) {
        QTest::mouseClick(dialog_->TabStrip1, Qt::LeftButton, {}, dialog_->TabStrip1->tabRect(index).center());
        settle();
    }
    // Sends real keys instead of calling setText. An empty text leaves the box empty, because the
    // old content is deleted first.
    static void type(QLineEdit* box, const QString& text) {
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }
    // Joins the recorded calls with "|", so one comparison covers their number, order and content.
    QString store() const { return stored_.calls.join(u'|'); }

    fakeprops::Stored stored_;
    std::unique_ptr<frmReportProps> dialog_;
};

TEST_F(ReportPropsTest, TheStoredConfigurationIsShownAndStoredBack) {
    // One stored configuration, what the dialog must show for it, and the call expected after edit
    // and OK. In flags, 8 stands for file reports and 2 for the filter box; the size box is in use
    // when 8 and 1 are both set.
    struct Case {
        const char* name;
        int flags, maxSize;
        const char* path;
        const char* to;
        const char* pathShown;
        const char* sizeShown;
        std::function<void(frmReportProps&)> edit;
        const char* written;  // nullptr: the store is refused or not tried
    };
    // Two clicks put the box back as it was but leave the dialog dirty. OK then stores, and the
    // call shows what a plain round trip does to the loaded values.
    const auto twiceFilter = [](frmReportProps& d) {
        d.chkFilter->click();
        d.chkFilter->click();
    };
    // The size box shows 100 when it is not in use, yet the stored size is written back: 0 stays 0
    // and 7 stays 7. With flags 9 the box counts, so a stored 0 is shown and written as 30. The
    // file name is cut from the path by exact case, so REPORT.TXT is taken for a folder and gets
    // "\report.txt" appended. Unticking file reports turns 11 into 2: bit 1 goes along with bit 8,
    // and the path is emptied.
    const Case cases[] = {
        {"a path ending in report.txt", 8, 0, "D:\\Reports\\report.txt", "", "D:\\Reports\\", "100", twiceFilter,
         "ReportConfig flags 8 maxsize 0 runtime 0 path [D:\\Reports\\report.txt] to []"},
        {"the file name in other case is kept whole", 8, 0, "D:\\Reports\\REPORT.TXT", "", "D:\\Reports\\REPORT.TXT", "100",
         twiceFilter, "ReportConfig flags 8 maxsize 0 runtime 0 path [D:\\Reports\\REPORT.TXT\\report.txt] to []"},
        {"the file name alone shows no path", 8, 0, "report.txt", "", "", "100", nullptr, nullptr},
        {"insert with size 0 shows 30", 9, 0, "D:\\r\\report.txt", "", "D:\\r\\", "30", twiceFilter,
         "ReportConfig flags 9 maxsize 30 runtime 0 path [D:\\r\\report.txt] to []"},
        {"file reports unticked keep the size", 9 | 2, 500, "D:\\r\\report.txt", "a@example.org", "D:\\r\\", "500",
         [](frmReportProps& d) { d.chkFileReports->click(); },
         "ReportConfig flags 2 maxsize 500 runtime 0 path [] to [a@example.org]"},
        {"mail unticked empties the list", 4, 0, "", "a@example.org;b@example.org", "", "100",
         [](frmReportProps& d) { d.chkMailReports->click(); }, "ReportConfig flags 4 maxsize 0 runtime 0 path [] to []"},
        {"unknown flag bits are cleared", 0x70 | 4 | 2, 7, "", "", "", "100", twiceFilter,
         "ReportConfig flags 6 maxsize 7 runtime 0 path [] to []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each case, because a store in the previous pass has written to the same
        // object.
        stored_.flags = c.flags, stored_.maxSize = c.maxSize, stored_.path = QString::fromLatin1(c.path);
        stored_.to = QString::fromLatin1(c.to);
        frmReportProps& d = open();
        EXPECT_EQ(d.txtReportPath->text(), QString::fromLatin1(c.pathShown));
        EXPECT_EQ(d.txtMaxSize->text(), QString::fromLatin1(c.sizeShown));
        EXPECT_EQ(d.chkFileReports->isChecked(), (c.flags & 8) != 0);
        // The mail box follows the recipients and no flag: with flags 4 and two addresses it is
        // ticked.
        EXPECT_EQ(d.chkMailReports->isChecked(), *c.to != 0);
        EXPECT_EQ(d.txtEmailTo->text(), QString::fromLatin1(c.to));
        EXPECT_EQ(d.txtMaxSize->isEnabled(), (c.flags & 9) == 9);
        EXPECT_FALSE(Holdfast::IsDirty(&d));
        // Cases without an edit end after the display checks; the next open() disposes of their
        // dialog.
        if (!c.edit) continue;
        c.edit(d);
        EXPECT_TRUE(d.windowTitle().endsWith(QStringLiteral(" *")));
        QTest::mouseClick(d.cmdOk, Qt::LeftButton);
        EXPECT_EQ(store(), QString::fromLatin1(c.written));
        EXPECT_FALSE(d.isVisible());
    }
}

TEST_F(ReportPropsTest, TheSendAndSavePageRefusesWhatCannotBeStored) {
    stored_.flags = 9;
    stored_.maxSize = 200;
    stored_.path = QStringLiteral("D:\\r\\report.txt");
    frmReportProps& d = open();
    png(&d, QStringLiteral("report_properties_send_and_save"));
    // An emptied size becomes 0 and is refused, by a tab change and by OK.
    type(d.txtMaxSize, QString());
    // The check runs before the tab moves: the page stays at 0 and the focus returns to the box at
    // fault.
    tab(1);
    EXPECT_EQ(d.txtMaxSize->text(), QStringLiteral("0"));
    EXPECT_EQ(person_.boxes, QStringList{"none Please specify a maximum file size greater than zero"});
    EXPECT_EQ(d.CurrentTab, 0);
    EXPECT_EQ(QApplication::focusWidget(), d.txtMaxSize);
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.ApplyOK);
    // Mail without recipients comes first.
    person_.boxes.clear();
    // The size is still 0 here, so a single box about recipients proves that this check runs first
    // and ends the attempt.
    d.chkMailReports->click();
    QTest::mouseClick(d.cmdApply, Qt::LeftButton);
    EXPECT_EQ(person_.boxes, QStringList{"none Please specify one or more Email recipients"});
    EXPECT_TRUE(stored_.calls.isEmpty());
    // A browse that ends with no path unticks file reports.
    d.chkMailReports->click();
    // Stands in for the user in the browse window: DialogOK with an empty BrowsePath means
    // confirmed without a path.
    person_.onDialog = [](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Browse for Report File Path"));
        Holdfast::BrowsePath.clear();
        Holdfast::DialogOK = true;
        return int(QDialog::Accepted);
    };
    QTest::mouseClick(d.cmdBrowse, Qt::LeftButton);
    EXPECT_TRUE(d.txtReportPath->text().isEmpty());
    EXPECT_FALSE(d.chkFileReports->isChecked());
    EXPECT_FALSE(d.txtMaxSize->isEnabled());
    // Nothing left to refuse: on "Contents" OK stores without checks.
    tab(1);
    EXPECT_EQ(d.CurrentTab, 1);
    png(&d, QStringLiteral("report_properties_contents"));
    person_.boxes.clear();
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_TRUE(person_.boxes.isEmpty());
    // The size box still held 0, but with file reports off it is not read, so the stored 200
    // survives. Flags fall from 9 to 0, as bit 1 does not outlive bit 8.
    EXPECT_EQ(store(), QStringLiteral("ReportConfig flags 0 maxsize 200 runtime 0 path [] to []"));
}

TEST_F(ReportPropsTest, TimeAndRecipientsComeFromTheirWindows) {
    // The run time is kept in minutes after midnight: 120 is 02:00 AM.
    stored_.runTime = 120;
    stored_.to = QStringLiteral("a@example.org");
    frmReportProps& d = open();
    EXPECT_EQ(d.txtTimeOfDay->text(), QStringLiteral("02:00 AM"));
    // OK at once stores nothing.
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(stored_.calls.isEmpty());

    // The first dialog is destroyed here; d must not be used from this point on.
    frmReportProps& again = open();
    // Answers the time picker and rejects any other dialog, so a wrong window would leave the time
    // unchanged and fail the check below.
    person_.onDialog = [](QDialog& dialog) {
        auto* picker = qobject_cast<frmCalendar*>(&dialog);
        if (!picker) return int(QDialog::Rejected);
        picker->txtTime_GotFocus();
        picker->txtTime->setText(QStringLiteral("07:30 PM"));
        picker->cmdOk_Click();
        return int(QDialog::Accepted);
    };
    QTest::mouseClick(again.cmdTime, Qt::LeftButton);
    EXPECT_EQ(again.txtTimeOfDay->text(), QStringLiteral("07:30 PM"));
    EXPECT_TRUE(Holdfast::IsDirty(&again));
    // The recipients: the names dialog in its mail mode for reports; an
    // emptied list unticks mail.
    QString frame;
    // The title is copied out to be checked after the window has closed; had the names dialog not
    // come up, frame would still be empty. Delete is sent as a key release, and the row count
    // right after it proves that the release alone removes the row.
    person_.onDialog = [&frame](QDialog& dialog) {
        auto* names = qobject_cast<frmNames*>(&dialog);
        if (!names) return int(QDialog::Rejected);
        frame = names->fraTo->title();
        EXPECT_TRUE(names->lblToPrompt->text().startsWith(QStringLiteral(
            "Specify the e-mail addresses to which you want to send reports. For example: ")));
        EXPECT_EQ(names->lvwNames->topLevelItemCount(), 1);
        names->lvwNames->setCurrentItem(names->lvwNames->topLevelItem(0));
        names->lvwNames->topLevelItem(0)->setSelected(true);
        QTest::keyRelease(names->lvwNames, Qt::Key_Delete);
        EXPECT_EQ(names->lvwNames->topLevelItemCount(), 0);
        QTest::mouseClick(names->cmdOK, Qt::LeftButton);
        return int(QDialog::Accepted);
    };
    QTest::mouseClick(again.cmdReportTo, Qt::LeftButton);
    EXPECT_EQ(frame, QStringLiteral("E-mail reports to"));
    EXPECT_TRUE(again.txtEmailTo->text().isEmpty());
    EXPECT_FALSE(again.chkMailReports->isChecked());
    // (The names dialog stores the sender itself.)
    stored_.calls.clear();
    QTest::mouseClick(again.cmdApply, Qt::LeftButton);
    // 07:30 PM is 19 * 60 + 30 = 1170 minutes. Mail was unticked by the emptied list, which leaves
    // no recipients to write.
    EXPECT_EQ(store(), QStringLiteral("ReportConfig flags 0 maxsize 0 runtime 1170 path [] to []"));
}

// A refused store must leave the dirty mark set, or the second OK would close the dialog without
// storing. The second OK succeeds with the same edit, and the ticked filter box arrives as flag 2.
TEST_F(ReportPropsTest, AFailedStoreKeepsTheDialogOpen) {
    stored_.failing = {QStringLiteral("ReportConfig")};
    frmReportProps& d = open();
    d.chkFilter->click();
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    stored_.failing.clear();
    QTest::mouseClick(d.cmdOk, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(stored_.flags, 2);
}

// Without a sender the button stops at a warning and opens no window. With one, the contact text
// goes to the server as the argument of the report run.
TEST_F(ReportPropsTest, TheSupportReportNeedsASenderAndAContact) {
    frmReportProps& d = open();
    tab(1);
    QTest::mouseClick(d.cmdEmailReport, Qt::LeftButton);
    EXPECT_EQ(person_.boxes, QStringList{"warning You must first setup \"Send from\" information"});
    EXPECT_TRUE(person_.dialogs.isEmpty());

    // With a sender: the contact dialog, then the report run with its text.
    stored_.smtpHost = QStringLiteral("127.0.0.1:2525");
    // Serves both windows in turn. For the wait window gGotReport is set before its timer handler
    // is called by hand, so the test does not depend on the timer's interval.
    person_.onDialog = [](QDialog& dialog) {
        if (auto* info = qobject_cast<frmTechSupportInfo*>(&dialog)) {
            info->txtLine[0]->setText(QStringLiteral("Ann"));
            info->txtLine[1]->setText(QStringLiteral("Ops"));
            info->txtLine[3]->setText(QStringLiteral("555"));
            png(info, QStringLiteral("support_contact"));
            info->cmdOk_Click();
            return int(QDialog::Accepted);
        }
        Holdfast::gGotReport = 1;
        auto* wait = qobject_cast<frmPauseWait*>(&dialog);
        if (wait) wait->tmrPauseWait_Timer();
        return int(QDialog::Accepted);
    };
    QTest::mouseClick(d.cmdEmailReport, Qt::LeftButton);
    EXPECT_EQ(person_.dialogs, (QStringList{"Please Provide Some Information", "Generating a Report"}));
    // Boxes left empty add no line to the text: e-mail was not filled in, so the phone number
    // follows the organization directly.
    EXPECT_EQ(store(), QStringLiteral("RunReport 1 [Name: Ann\r\nOrganization: Ops\r\nPhone number: 555\r\n]"));
    // The button neither checks nor stores the dialog's own settings.
    EXPECT_FALSE(Holdfast::IsDirty(&d));
}

// Works on the contact dialog alone. Each open() hands a new dialog to the caller, and what an
// accepted one has kept in the settings fills the boxes of the next.
class SupportInfoTest : public qbtest::ConsoleTest {
protected:
    std::unique_ptr<frmTechSupportInfo> open() {
        auto d = std::make_unique<frmTechSupportInfo>();
        d->Form_Load();
        d->show();
        settle();
        return d;
    }
};

TEST_F(SupportInfoTest, TheContactIsCheckedSentAndKept) {
    auto d = open();
    for (QLineEdit* box : d->txtLine) EXPECT_TRUE(box->text().isEmpty());
    EXPECT_TRUE(d->txtDescription->toPlainText().isEmpty());
    EXPECT_EQ(d->lblLine[1]->text(), QStringLiteral("Or&ganization"));

    // Each case meets one more demand than the one before: name, organization, then a way to be
    // reached, for which a description does not count. focus is the index of the box that must get
    // the focus after a refusal.
    struct Case {
        std::vector<std::pair<int, const char*>> fields;  // index, text
        const char* description;
        const char* refused;  // nullptr: accepted
        int focus;
    } const cases[] = {
        {{}, "", "Please enter your name.", 0},
        {{{0, "A"}}, "", "Please enter the name of your organization", 1},
        {{{0, "A"}, {1, "B"}}, "only a description", "Please tell us how to reach you.", 2},
        {{{0, "A"}, {1, "B"}, {2, "a@example.org"}}, "", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused ? c.refused : "accepted");
        d = open();
        d->activateWindow();
        for (QLineEdit* box : d->txtLine) box->clear();
        for (const auto& [i, text] : c.fields) d->txtLine[size_t(i)]->setText(QString::fromLatin1(text));
        d->txtDescription->setPlainText(QString::fromLatin1(c.description));
        person_.boxes.clear();
        // Known values beforehand: a refusal must leave both as they are, while an accepted OK
        // replaces them.
        Holdfast::DialogOK = false;
        Holdfast::DialogText = QStringLiteral("untouched");
        d->cmdOk_Click();
        settle();
        if (c.refused) {
            EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("warning ") + QString::fromLatin1(c.refused)});
            EXPECT_EQ(QApplication::focusWidget(), d->txtLine[size_t(c.focus)]);
            EXPECT_FALSE(Holdfast::DialogOK);
            EXPECT_EQ(Holdfast::DialogText, QStringLiteral("untouched"));
            EXPECT_TRUE(d->isVisible());
        } else {
            EXPECT_TRUE(person_.boxes.isEmpty());
            EXPECT_TRUE(Holdfast::DialogOK);
            EXPECT_EQ(Holdfast::DialogText, QStringLiteral("Name: A\r\nOrganization: B\r\nEmail address: a@example.org\r\n"));
            EXPECT_FALSE(d->isVisible());
        }
    }

    // Name, organization and fax: kept as six fields, shown again.
    d = open();
    // The accepted case above has kept an e-mail address, which open() puts back into its box.
    // Without clearing, it would turn up in the setting and the text checked below.
    for (QLineEdit* box : d->txtLine) box->clear();
    d->txtLine[0]->setText(QStringLiteral("A"));
    d->txtLine[1]->setText(QStringLiteral("B"));
    d->txtLine[5]->setText(QStringLiteral("F"));
    // The description follows the field lines unchanged, then two CR LF pairs. It is not part of
    // the kept setting, so it comes up empty at the next open().
    d->txtDescription->setPlainText(QStringLiteral("\n\n"));
    d->cmdOk_Click();
    EXPECT_EQ(stringSetting(QStringLiteral("ConctactInfo")), QStringLiteral("A;B;;;;F"));
    // A description of line breaks only is sent.
    EXPECT_EQ(Holdfast::DialogText, QStringLiteral("Name: A\r\nOrganization: B\r\nFax number: F\r\n\n\n\r\n\r\n"));
    d = open();
    EXPECT_EQ(d->txtLine[0]->text(), QStringLiteral("A"));
    EXPECT_EQ(d->txtLine[1]->text(), QStringLiteral("B"));
    EXPECT_EQ(d->txtLine[5]->text(), QStringLiteral("F"));
    for (int i : {2, 3, 4}) EXPECT_TRUE(d->txtLine[size_t(i)]->text().isEmpty());
    EXPECT_TRUE(d->txtDescription->toPlainText().isEmpty());

    // Cancel after editing keeps the setting and the text.
    d->txtLine[0]->setText(QStringLiteral("Z"));
    Holdfast::DialogText = QStringLiteral("untouched");
    QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
    EXPECT_EQ(stringSetting(QStringLiteral("ConctactInfo")), QStringLiteral("A;B;;;;F"));
    EXPECT_EQ(Holdfast::DialogText, QStringLiteral("untouched"));
}

// The setting is split at ";" by position: pieces one to six fill the boxes, the seventh the
// description, and later ones are dropped. "A;x;y;B;;;F;G;H" has nine pieces, so F lands in the
// description while G and H vanish. In "A;x;y;B;;;;F" the seventh piece is empty and F, the
// eighth, is not shown.
TEST_F(SupportInfoTest, StoredPiecesFillTheBoxesInOrder) {
    struct Case {
        const char* stored;
        std::vector<const char*> shown;  // the six fields and the description
    } const cases[] = {
        {"", {"", "", "", "", "", "", ""}},
        {"A;B;;;;F", {"A", "B", "", "", "", "F", ""}},
        {"A;x;y;B;;;;F", {"A", "x", "y", "B", "", "", ""}},
        {"A;x;y;B;;;F;G;H", {"A", "x", "y", "B", "", "", "F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Written before open(), because Form_Load fills the boxes from it.
        frmHelper::Get().KRSys->setStringSetting(QStringLiteral("ConctactInfo"), QString::fromLatin1(c.stored));
        auto d = open();
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d->txtLine[i]->text(), QString::fromLatin1(c.shown[i])) << i;
        EXPECT_EQ(d->txtDescription->toPlainText(), QString::fromLatin1(c.shown[6]));
    }
    // Takes the shortcut marker out of a label, as the sent text needs: the label "Or&ganization"
    // appears there as "Organization". A caption without the marker comes back unchanged.
    EXPECT_EQ(frmTechSupportInfo::DeCaption(QStringLiteral("Ph&one number"), QStringLiteral("&")), QStringLiteral("Phone number"));
    EXPECT_EQ(frmTechSupportInfo::DeCaption(QStringLiteral("Name"), QStringLiteral("&")), QStringLiteral("Name"));
}

}  // namespace
