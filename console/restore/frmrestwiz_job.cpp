// The last two pages: the options dialog, the summary of the job, and
// Finish, which checks the destination and hands the restore job to the
// storage server.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "console/holdfast.h"
#include "console/policies/frmsizer.h"
#include "console/restore/frmrestoreopt.h"
#include "console/restore/frmrestwiz.h"
#include "console/restore/restoreforms.h"
#include "terminal/uiseam.h"

namespace {

// The storage server the main window shows after a run: kept here, so
// ShowServer never points at a released object.
std::unique_ptr<QObject> shownServer;

// Lines are joined with CRLF throughout this code. BuildSummary turns them into LF for the visible
// box and keeps the CRLF form beside it.
const QString kBreak = QStringLiteral("\r\n");

}  // namespace

// Removes the first ampersand, which marks the shortcut key in a caption, so "All &files" becomes
// "All files". Text without one comes back unchanged, and a second ampersand would stay.
QString frmRestWiz::DeCaption(const QString& text) {
    const qsizetype at = text.indexOf(u'&');
    return at < 0 ? text : text.left(at) + text.mid(at + 1);
}

// Gives the options dialog a destination before it is shown or read. A redirect that is ticked and
// has a path entry chosen is left alone; otherwise the source system itself is tried as the
// destination. Both cmdOptions_Click and BuildSummary call this, so it has to stay harmless when
// repeated.
void frmRestWiz::DestinationPreset() {
    frmRestoreOpt* options = frmRestoreOpt::Get(this);
    if (options->chkRedirect->isChecked() && options->cboPath->currentIndex() >= 0) return;
    if (options->SetPathText(SystemName())) {
        options->cboPath_Click();
        return;
    }
    // The source system could not be selected, so the old destination is dropped. CheckOptions
    // sees the empty RestoreServer and asks the storage server for the system by its full name
    // instead.
    options->cboPath->setCurrentIndex(-1);
    options->RestoreServer.reset();
    options->cmdBrowse->setEnabled(false);
}

void frmRestWiz::cmdOptions_Click() {
    // The button stays disabled until RunDialog returns, so it cannot open the same options dialog
    // a second time meanwhile.
    cmdOptions->setEnabled(false);
    DestinationPreset();
    UiSeam().RunDialog(*frmRestoreOpt::Get(this));
    cmdOptions->setEnabled(true);
}

// Builds the summary from the live controls of the wizard, the selection window and the options
// dialog, so it has to run again after any of them changes. The name and the data to restore come
// first, then one bullet for each option, then a restart warning where one applies.
void frmRestWiz::BuildSummary() {
    frmRestoreOpt* options = frmRestoreOpt::Get(this);
    QString what;
    if (optRegistry->isChecked()) what = DeCaption(optRegistry->text());
    else if (optFiles->isChecked()) what = DeCaption(optFiles->text());
    else if (optAllFiles->isChecked()) what = DeCaption(optAllFiles->text());
    else what = QStringLiteral("volume ") + cboDrive->currentText();
    if (optTimeSlice->isChecked()) {
        // The Tag property holds the stamp that FromTag can parse, while the box text is for
        // display. A tag that does not parse is shown as it stands rather than dropped.
        const QString tag = frmSizer::Get(this)->txtRestoreDateTime->property("Tag").toString();
        const QDateTime when = RestoreForms::FromTag(tag);
        what += QStringLiteral(" as of ") + (when.isValid() ? RestoreForms::ShowDate(when) : tag);
    }
    const QString system = SystemName();
    QString text = QStringLiteral("The job \"") + txtName->text() + QStringLiteral("\" will restore ") + what + QStringLiteral(" of ") +
                   system + QStringLiteral(" from the Backup Service of ") + StorageServer.Name() + kBreak + kBreak;
    text += QStringLiteral("Options:") + kBreak + kBreak;
    // This must come before chkRedirect and RestoreServer are read, since the options dialog may
    // not have been opened yet and would otherwise have no destination set.
    DestinationPreset();
    const QString bullet = QStringLiteral("\u2022 ");
    if (options->chkRedirect->isChecked())
        text += bullet + QStringLiteral("Restore ") + what + QStringLiteral(" to \\\\") + options->RestoreServer.Name() + u'\\' +
                options->txtPath->text() + kBreak;
    else
        text += bullet + QStringLiteral("Restore ") + what + QStringLiteral(" to their original location(s)") + kBreak;
    const int overwrite = Holdfast::RestoreOverwriteIndex;
    // The range check protects the array access. An index outside 0 to 4, such as -1, simply adds
    // no overwrite line.
    if (overwrite >= 0 && overwrite < 5) text += bullet + DeCaption(options->optOverwrite[size_t(overwrite)]->text()) + kBreak;
    text += bullet + (options->optKeepDirs->isChecked() ? QStringLiteral("Preserve restored directories.")
                                                       : QStringLiteral("Don't preserve restored directories.")) +
            kBreak;
    text += bullet + (options->chkLogAll->isChecked() ? QStringLiteral("Log all errors and all files restored") : QStringLiteral("Log errors only")) +
            kBreak;
    if (options->optNetUtil->isChecked())
        text += bullet + QStringLiteral("Consume up to ") + options->txtPercent->text() + QStringLiteral("% of a ") +
                options->cboLink->currentText() + QStringLiteral(" network link");
    else
        text += bullet + QStringLiteral("Consume up to 100% of the network link");
    // Overwrite choices 0 and 1 have a matching entry looked up in chkOverwrite; for choices 2 to
    // 4 no restart warning is written.
    if (overwrite >= 0 && overwrite < 2 && options->chkOverwrite[size_t(overwrite)]->isChecked()) {
        // RestoreServer can be empty here, because DestinationPreset clears it when the source
        // system cannot be selected. The warning then names the source system.
        QString receiver = options->RestoreServer.Name();
        if (receiver.isEmpty()) receiver = system;
        text += kBreak + kBreak + QStringLiteral("Important: ") + receiver +
                QStringLiteral(" must be restarted when the job completes for the restore to complete.");
    }
    options->Putinformation();
    // The box keeps line ends as LF.
    txtSummary->setPlainText(QString(text).replace(kBreak, QStringLiteral("\n")));
    // The property carries the text with its CRLF line ends, which can no longer be read back from
    // the box.
    txtSummary->setProperty("Text", text);
    lblTip->setText(QStringLiteral("Tip:  To monitor this restore job, expand ") + StorageServer.Name() +
                    QStringLiteral(" in the scope pane, and choose the Running Jobs object."));
}

// Decides whether Finish may go on. As a side effect it fills an empty RestoreServer, and
// SubmitJob depends on that, so the two must run in this order.
bool frmRestWiz::CheckOptions() {
    frmRestoreOpt* options = frmRestoreOpt::Get(this);
    if (!options->RestoreServer) {
        QObject* storage = StorageServer.get();
        QObject* found = nullptr;
        // The result stays null when there is no storage server or the call cannot be made, which
        // leads to the message below instead of a job without a destination.
        if (storage)
            QMetaObject::invokeMethod(storage, "GetServerByName", Q_RETURN_ARG(QObject*, found), Q_ARG(QString, SystemFullName()));
        options->RestoreServer.setUnlisted(found);
    }
    if (!options->RestoreServer) {
        UiSeam().MessageBox(this,
                            QStringLiteral("The destination server for this restore job does not appear to be connected.") + kBreak +
                                QStringLiteral(" You may need to cancel this wizard and choose refresh before trying again.") + kBreak +
                                QStringLiteral(" Otherwise, choose a different server under Redirect options for this job.") + kBreak,
                            QMessageBox::Warning);
        return false;
    }
    // Only a Registry restore onto its own system needs this question; a redirected one passes
    // without it. No is the default button, so pressing Enter by reflex does not start the
    // overwrite.
    if (optRegistry->isChecked() && !options->chkRedirect->isChecked()) {
        const auto answer = UiSeam().MessageBox(this,
                                                QStringLiteral("You are requesting that the Registry of server ") + SystemName() +
                                                    QStringLiteral(" be overwritten.") + kBreak +
                                                    QStringLiteral(" Are you sure you want to proceed?"),
                                                QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        return answer == QMessageBox::Yes;
    }
    return true;
}

// Writes the wizard's choices into the shared RestoreJobParams object and then passes it to the
// storage server's RunJob. It returns false when the parameters, the destination or the storage
// server is absent; in the last two cases the parameters have already been changed.
bool frmRestWiz::SubmitJob() {
    QObject* params = Holdfast::RestoreJobParams.get();
    if (!params) return false;
    params->setProperty("jobType", optRegistry->isChecked() ? 11 : 7);
    frmSizer* sizer = frmSizer::Get(this);
    // The flags are read, changed in one bit and written back, so the other bits survive. With 5
    // stored, ticking chkShowDeleted gives 517, and clearing it gives 5 again.
    int32_t flags = params->property("Flags").toInt();
    if (sizer->chkShowDeleted->isChecked()) flags |= 512;
    else flags &= ~512;
    params->setProperty("Flags", flags);
    // The value -1.0 means no as-of time. It is sent for a restore of current data and also when
    // the time-slice tag does not parse.
    double viewTime = -1.0;
    if (optTimeSlice->isChecked()) {
        const QDateTime when = RestoreForms::FromTag(sizer->txtRestoreDateTime->property("Tag").toString());
        if (when.isValid()) viewTime = RestoreForms::ToDate(when);
    }
    params->setProperty("ViewTime", viewTime);
    // This names the system the data came from, even when the job is redirected; the destination
    // travels separately as an argument of RunJob.
    params->setProperty("OriginalServer", SystemFullName());
    frmRestoreOpt* options = frmRestoreOpt::Get(this);
    QObject* destination = options->RestoreServer.get();
    QObject* storage = StorageServer.get();
    if (!destination || !storage) {
        UiSeam().MessageBox(this, QStringLiteral("No destination server?"), QMessageBox::Warning);
        return false;
    }
    // This method owns the rule set and releases it on return; RunJob is lent a plain pointer.
    // GetRuleset may return null when optFiles is chosen.
    const std::unique_ptr<QObject> rules = GetRuleset();
    QMetaObject::invokeMethod(storage, "RunJob", Q_ARG(QString, txtName->text()), Q_ARG(QObject*, destination),
                              Q_ARG(QObject*, params), Q_ARG(QObject*, rules.get()));
    return true;
}

// Checks first, so a refusal leaves the wizard open with nothing submitted. The navigation is
// marked busy just around the submission and released before the later messages, and the form is
// unloaded before the dialog closes as accepted.
void frmRestWiz::Finish() {
    if (!CheckOptions()) return;
    Holdfast::SetBusyNav(this, true);
    SubmitJob();
    Holdfast::SetBusyNav(this, false);
    // The server is looked up again by name to get an object of its own, which shownServer keeps
    // after the wizard is gone. The reset releases the object of an earlier run, so ShowServer has
    // to be assigned straight after it. A name that is not found leaves both null.
    if (chkShowMe->isChecked()) {
        if (QObject* storage = StorageServer.get()) {
            const QString name = storage->property("Name").toString();
            CHelperLists& lists = HelperLists();
            const int index = lists.FindServer(name);
            shownServer.reset(index >= 0 ? lists.Server(index) : nullptr);
            Holdfast::ShowServer = shownServer.get();
        }
    }
    // Instance may give null, hence the check before use. The reboot reminder is meant for a
    // Registry restored in place, not for a redirected one.
    frmRestoreOpt* options = frmRestoreOpt::Instance();
    if (optRegistry->isChecked() && options && !options->chkRedirect->isChecked())
        UiSeam().MessageBox(this,
                            QStringLiteral("You must reboot the destination system after the restore job completes") + kBreak +
                                QStringLiteral("before any changes to the Registry will take effect."),
                            QMessageBox::NoIcon);
    Form_Unload();
    QDialog::done(QDialog::Accepted);
}
