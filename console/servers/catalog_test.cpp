// The catalog deletion dialog and the configuration export and import
// dialogs on the real forms, over a faked server: what is offered for
// deletion and the entry name deleted, the switch texts and file names
// the server objects get, and the server list read from a real file.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <functional>
#include <memory>

#include "console/consoletest.h"
#include "console/recovery/fakerecovery.h"
#include "console/recovery/recoveryforms.h"
#include "console/servers/frmcatalog.h"
#include "console/servers/frmtransfer.h"

namespace {

using System = fakerecovery::Server::System;

// Does nothing unless KR_PNG_DIR is set and not empty, so the pictures are optional and no check
// depends on them.
void png(QWidget* window, const QString& name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + name + QStringLiteral(".png"));
}

// Fixture for dialogs run through Holdfast::ShowForm. A test registers steps under a form's object
// name with on(); when the dialog opens, person_.onDialog finds them there, runs them on the real
// form and hands back their result. The faked server records its calls as texts, which the tests
// compare afterwards.
class StorageFormsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        server_ = std::make_shared<fakerecovery::Server>(QStringLiteral("vault"));
        Holdfast::CurrentServer = server_;
        RecoveryForms::RegisterForms();
        SetHelperLists(&lists_);
        previous_ = QDir::currentPath();
        QDir().mkpath(QString::fromStdString(dir_) + QStringLiteral("/cwd"));
        // Relative names such as exp1.ini are resolved against the current directory, so the test
        // moves into one of its own under dir_.
        QDir::setCurrent(QString::fromStdString(dir_) + QStringLiteral("/cwd"));
        // A form without registered steps is rejected, so an unexpected dialog ends at once
        // instead of waiting for input.
        person_.onDialog = [this](QDialog& d) {
            auto it = steps_.find(d.objectName());
            return it == steps_.end() ? int(QDialog::Rejected) : it->second(d);
        };
    }
    void TearDown() override {
        // The process goes back to its former directory before the base tears down, so it is not
        // left standing inside the test's own.
        QDir::setCurrent(previous_);
        SetHelperLists(nullptr);
        Holdfast::CurrentServer.reset();
        ConsoleTest::TearDown();
    }
    // Registering the same form again replaces the earlier steps, which lets loops set new ones
    // for each case.
    void on(const char* form, std::function<int(QDialog&)> step) { steps_[QString::fromLatin1(form)] = std::move(step); }
    static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
    // A click on a row of the system list, or below its rows.
    static void clickRow(frmCatalog& d, int row) {
        // Item rectangles are only valid once the view has laid out its rows, so the layout is
        // forced before a position is asked for.
        d.lvwSystem->doItemsLayout();
        // With the single row these cases list, a point 100 pixels down lies below the rows and
        // hits no item.
        const QPoint at = row < 0 ? QPoint(20, 100)
                                  : d.lvwSystem->visualItemRect(d.lvwSystem->topLevelItem(row)).center();
        // The position is in viewport coordinates, and the viewport is the widget that receives
        // mouse events of an item view.
        QTest::mouseClick(d.lvwSystem->viewport(), Qt::LeftButton, {}, at);
    }
    // Replaces an existing file. The file is closed when f goes out of scope, so the content is
    // there for the dialog once this returns. A failed ASSERT leaves only this helper, not the
    // calling test.
    void writeFile(const QString& name, const QString& text) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }

    std::shared_ptr<fakerecovery::Server> server_;
    fakerecovery::Lists lists_;
    std::map<QString, std::function<int(QDialog&)>> steps_;
    QString previous_;
};

TEST_F(StorageFormsTest, CatalogOffersTheSystemsVolumesAndDeletesTheEntryAsked) {
    // The systems the catalog holds, the row clicked (-1: none, -2: a row
    // and then below the rows), the answers to the question, and what
    // follows.
    struct Case {
        // Each system has the name used in the catalog entry, the text shown in the list, and its
        // volumes run together: "C:D:" is offered as C: and D:.
        std::vector<System> systems;
        int row;
        std::vector<QMessageBox::StandardButton> answers;
        QStringList questions;
        QString deleted;
        QString options;  // volumes offered, "A volume" on/enabled, "All" on/enabled
    };
    const QString ask = QStringLiteral("warning Are you sure you want to delete %1 from the catalog of vault?");
    // With volumes, the first one is preselected and the entry is built from it: C: of SYS is
    // asked about as \\SYS\C and deleted as \\SYS\C:\. Without volumes only "All" is open, and the
    // entry is \\SYS\. In the last case the click below the rows disables both choices again, so
    // OK deletes nothing and asks nothing.
    const std::vector<Case> cases = {
        {{}, -1, {}, {}, "", "|1/0|0/0"},
        {{{"SYS", "sys", ""}}, 0, {QMessageBox::Yes}, {ask.arg("\\\\SYS\\")}, "CatalogDelete \\\\SYS\\", "|0/0|1/1"},
        {{{"SYS", "sys", "C:D:"}, {"SYS", "dup", "E:"}}, 0, {QMessageBox::Yes}, {ask.arg("\\\\SYS\\C")},
         "CatalogDelete \\\\SYS\\C:\\", "C:,D:|1/1|0/1"},
        {{{"SYS", "sys", "C:"}}, 0, {QMessageBox::No, QMessageBox::Yes}, {ask.arg("\\\\SYS\\C"), ask.arg("\\\\SYS\\C")},
         "CatalogDelete \\\\SYS\\C:\\", "C:|1/1|0/1"},
        {{{"SYS", "sys", "C:"}}, -2, {}, {}, "", "C:|1/0|0/0"},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        server_->systems = c.systems;
        server_->calls.clear();
        person_.boxes.clear();
        person_.answers = {c.answers.begin(), c.answers.end()};
        // Filled by the steps while the dialog runs and compared after ShowForm has returned, so
        // they must live outside the handler.
        QString options, rows, label;
        int closedAfterNo = -1;
        on("frmCatalog", [&](QDialog& dialog) {
            auto& d = static_cast<frmCatalog&>(dialog);
            label = d.lblSystem->text();
            for (int i = 0; i < d.lvwSystem->topLevelItemCount(); ++i) rows += d.lvwSystem->topLevelItem(i)->text(0) + u';';
            // Counts how often the dialog closes; it has to exist before the first click on OK.
            QSignalSpy finished(&d, &QDialog::finished);
            if (c.row != -1) clickRow(d, c.row == -2 ? 0 : c.row);
            if (c.row == -2) clickRow(d, -1);
            QStringList volumes;
            for (int i = 0; i < d.cboVolume->count(); ++i) volumes << d.cboVolume->itemText(i);
            // Read before OK is clicked, so it shows the choices as the row click left them.
            options = volumes.join(u',') + QStringLiteral("|%1/%2|%3/%4")
                                               .arg(d.optDelete[0]->isChecked())
                                               .arg(d.optDelete[0]->isEnabled())
                                               .arg(d.optDelete[1]->isChecked())
                                               .arg(d.optDelete[1]->isEnabled());
            if (n == 2) png(&d, QStringLiteral("catalog_system_chosen"));
            click(d.cmdOk);
            // Two answers mean No and then Yes: the No must leave the dialog open with its
            // selection, so a second OK asks the same question again.
            if (c.answers.size() > 1) {
                closedAfterNo = int(finished.count());
                click(d.cmdOk);
            }
            // Holds for every case, also for those with nothing to delete: OK closes the dialog
            // once.
            EXPECT_EQ(finished.count(), 1);
            return d.result();
        });
        Holdfast::ShowForm(QStringLiteral("frmCatalog"), nullptr);
        EXPECT_EQ(label, QStringLiteral("&Select the system whose volumes you want to delete from the Backup Service of vault."));
        if (n == 2) {
            EXPECT_EQ(rows, QStringLiteral("sys;"));  // the second SYS is left out
        }
        EXPECT_EQ(options, c.options);
        EXPECT_EQ(person_.boxes, c.questions);
        // Joined rather than looked up, so a second deletion in the same case would fail the
        // comparison.
        EXPECT_EQ(server_->calls.filter(QStringLiteral("CatalogDelete")).join(u','), c.deleted);
        if (c.answers.size() > 1) {
            EXPECT_EQ(closedAfterNo, 0);
        }
    }
}

TEST_F(StorageFormsTest, ExportHandsTheSwitchesAndTheFileAsChosen) {
    // Boxes unchecked, Replace or Append, a name typed or browsed, and
    // what the server object gets.
    struct Case {
        QStringList unchecked;
        bool append;
        QString browse;  // the file the file dialog answers; empty: typed
        QString expect;
    };
    const QString home = QString::fromStdString(dir_);
    // The expected text holds the file, the switches of the boxes left checked, and the state of
    // the target. A typed name gets "./" in front, a browsed path stays as it is. Replace gives
    // new and Append gives kept; with exclusions and sources unchecked, only -scripts and -targets
    // remain.
    const std::vector<Case> cases = {
        {{"chkScripts", "chkExclusions", "chkSources", "chkTargets"}, false, "", "Export ./exp1.ini [] new"},
        {{}, true, "", "Export ./exp1.ini [ -scripts -exclusions -sources -targets] kept"},
        {{"chkExclusions", "chkSources"}, false, home + "/b.ini", "Export " + home + "/b.ini [ -scripts -targets] new"},
    };
    writeFile(home + QStringLiteral("/b.ini"), QStringLiteral("[x]\n"));
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        // Written anew for each case, so there is always an old file for Replace or Append to act
        // on.
        writeFile(QStringLiteral("exp1.ini"), QStringLiteral("[old]\n"));
        server_->calls.clear();
        QString caption, browseTitle;
        // The file dialog opens from inside the export dialog's steps, so these steps run nested
        // within the ones registered below.
        on("cmnDialog", [&](QDialog& dialog) {
            auto& files = static_cast<QFileDialog&>(dialog);
            browseTitle = files.windowTitle() + u'|' + files.defaultSuffix() + u'|' + files.nameFilters().join(u';') +
                          u'|' + QString::number(files.acceptMode() == QFileDialog::AcceptSave);
            files.selectFile(c.browse);
            return int(QDialog::Accepted);
        });
        on("frmExport", [&](QDialog& dialog) {
            auto& d = static_cast<frmExport&>(dialog);
            caption = d.windowTitle();
            // Typed in every case; where a file is browsed, the chosen path takes its place.
            d.txtFilename->setText(QStringLiteral("exp1.ini"));
            if (!c.browse.isEmpty()) {
                click(d.cmdBrowse);
                // Edited after browsing: still no prefix.
                d.txtFilename->setText(d.txtFilename->text());
            }
            // Boxes are found by object name, so the names in the table must match those on the
            // form.
            for (const QString& box : c.unchecked) d.findChild<QCheckBox*>(box)->setChecked(false);
            if (c.append) d.optAppend->click();
            if (n == 1) png(&d, QStringLiteral("export_dialog"));
            click(d.cmdOK);
            return d.result();
        });
        Holdfast::ShowForm(QStringLiteral("frmExport"), nullptr);
        EXPECT_EQ(caption, QStringLiteral("Export Server vault"));
        // The whole call list is compared: one export and nothing else may reach the server.
        EXPECT_EQ(server_->calls, QStringList{c.expect});
        EXPECT_TRUE(Holdfast::DialogOK);
        if (!c.browse.isEmpty()) {
            EXPECT_EQ(browseTitle, QStringLiteral("Export to file|ini|Export Files (*.ini);All Files (*.*)|1"));
        }
    }
}

TEST_F(StorageFormsTest, ImportListsTheFilesServersAndImportsEachOnce) {
    // Keys 1 and 3 only: one server; the current server's entry is chosen
    // only when its name matches exactly.
    writeFile(QStringLiteral("gap.ini"), QStringLiteral("[Quillbank Servers]\nServer1=vault\nServer3=other\n"));
    // An exact match, one that differs only in case, and no current server at all; just the first
    // preselects the row.
    for (const QString& current : {QStringLiteral("vault"), QStringLiteral("VAULT"), QString()}) {
        SCOPED_TRACE(current.toStdString());
        std::shared_ptr<fakerecovery::Server> here;
        if (!current.isEmpty()) here = std::make_shared<fakerecovery::Server>(current);
        Holdfast::CurrentServer = here;
        QString listed;
        bool okEnabled = true;
        on("frmImport", [&](QDialog& dialog) {
            auto& d = static_cast<frmImport&>(dialog);
            d.txtFilename->setText(QStringLiteral("gap.ini"));
            // The first OK does not import: it reads the file and turns the dialog to the choice
            // of servers.
            click(d.cmdOK);
            for (int i = 0; i < d.lstServers->count(); ++i)
                listed += d.lstServers->item(i)->text() + (d.lstServers->item(i)->isSelected() ? "*" : "") + u';';
            okEnabled = d.cmdOK->isEnabled();
            // Ends as a rejected dialog, since only the list and the state of OK matter here.
            return 0;
        });
        Holdfast::ShowForm(QStringLiteral("frmImport"), nullptr);
        EXPECT_EQ(listed, current == QStringLiteral("vault") ? QStringLiteral("vault*;") : QStringLiteral("vault;"));
        // OK needs a selected server, so it is enabled only when the current one was found and
        // preselected.
        EXPECT_EQ(okEnabled, current == QStringLiteral("vault"));
    }

    // A's import reaches B through its pairs: B is not imported again; X
    // is not known to the console and is passed over without a word.
    fakerecovery::Server a(QStringLiteral("A")), b(QStringLiteral("B"));
    // Only A and B are made known to the console; X stays unknown on purpose of the check below.
    lists_.add(a);
    lists_.add(b);
    // What A's import reports as done. B appears in it, so B counts as imported although its own
    // turn in the list comes later.
    a.importResult = QStringLiteral(" A; B;");
    writeFile(QStringLiteral("three.ini"),
              QStringLiteral("[Quillbank Servers]\nServer1=A\nServer2=X\nServer3=B\nServer4=\nServer5=Z\n"));
    Holdfast::CurrentServer = server_;
    person_.boxes.clear();
    QString label, stages;
    on("frmImport", [&](QDialog& dialog) {
        auto& d = static_cast<frmImport&>(dialog);
        d.txtFilename->setText(QStringLiteral("three.ini"));
        png(&d, QStringLiteral("import_file"));
        // Taken before and after the first OK; "01" below means the dialog moved from choosing a
        // file to choosing servers exactly there.
        stages += QString::number(d.ChoosingServers());
        click(d.cmdOK);
        stages += QString::number(d.ChoosingServers());
        label = d.lblImport->text();
        d.lstServers->selectAll();
        d.chkConfirm->setChecked(true);
        // Unchecking this removes -exclusions from the expected switches, while the confirm box
        // ticked above adds -confirm.
        d.chkExclusions->setChecked(false);
        png(&d, QStringLiteral("import_servers"));
        click(d.cmdOK);
        return d.result();
    });
    Holdfast::ShowForm(QStringLiteral("frmImport"), nullptr);
    EXPECT_EQ(stages, QStringLiteral("01"));
    EXPECT_EQ(label, QStringLiteral("The import file three.ini describes the following servers. Please select the "
                                    "server(s) you want imported."));
    // A single entry also shows that A was imported once.
    EXPECT_EQ(a.calls, QStringList{QStringLiteral("Import A ./three.ini [ -scripts -sources -targets -confirm -overwrite]")});
    EXPECT_TRUE(b.calls.isEmpty());
    // The unknown X was selected along with the others, yet no box may report it.
    EXPECT_TRUE(person_.boxes.isEmpty());
    EXPECT_TRUE(Holdfast::DialogOK);
}

}  // namespace
