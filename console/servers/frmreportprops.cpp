/*
 * Edits the daily report settings of the current server on two tab pages. Form_Load reads the
 * report configuration into ReportCfg and fills the controls; edits raise the dialog's dirty flag,
 * and Apply checks the page in front, writes the controls into that same object and stores it on
 * the server. OK is Apply followed by closing when ApplyOK holds. The dialogs opened from here
 * trade values through Holdfast globals such as PauseWaitMode, BrowsePath and DialogOK, so a
 * result has to be read before the next dialog reuses them.
 */
#include "console/servers/frmreportprops.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "console/frmbrowse.h"
#include "console/frmcalendar.h"
#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "console/servers/frmnames.h"
#include "console/servers/frmsupport.h"
#include "console/servers/proppages.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Report properties");
// Putinformation appends this name to the folder and GetInformation cuts it off again, so both
// must use the same spelling: the search is case sensitive.
const QString kReportFile = QStringLiteral("report.txt");
// The flag bits this dialog owns; the server's others are not written back.
constexpr int kPrepend = 1;
// Each constant is a single bit, so the settings add up without clashing: Flags 13 is 8 + 4 + 1, a
// saved file with detailed information and insertion at the top.
constexpr int kNoSendIfNormal = 2;
constexpr int kTapeQueueStatus = 4;
constexpr int kWriteFile = 8;
// Used when the size box reads 0 after loading, since ValidateTab refuses sizes below 1.
constexpr int kDefaultMaxSize = 30;

// Borrowed pointer, null when there is no current server; CurrentServer stays the owner.
QObject* server() { return Holdfast::CurrentServer.get(); }

// Gives a read-only box the window's background so that it does not look editable.
void paintAsForm(QWidget* form, QLineEdit* box) {
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, form->palette().color(QPalette::Window));
    box->setPalette(palette);
}

// The size box holds at most nine digits: every value fits 32 bits.
int sizeOf(const QLineEdit* box) { return box->text().trimmed().toInt(); }

}  // namespace

frmReportProps::frmReportProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmReportProps"));
    setWindowTitle(QStringLiteral("Report Properties"));
    build();
}

frmReportProps::~frmReportProps() = default;

// The dialog lives on the stack for one run; Form_Load comes first so that it appears already
// placed and filled.
void frmReportProps::Show(QWidget* owner) {
    frmReportProps dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

// Filling the controls fires the same signals as a user's edit, and those mark the dialog changed.
// The dirty flag is therefore cleared as the last step; clearing it earlier would leave a freshly
// opened dialog with something to apply.
void frmReportProps::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    CurrentTab = 0;
    {
        // Keeps the reset to the first tab from reaching TabStrip1_Click; placePages below lays
        // out both pages from CurrentTab.
        const QSignalBlocker quiet(TabStrip1);
        TabStrip1->setCurrentIndex(0);
    }
    placePages();
    GetInformation();
    SetEnables();
    for (QLineEdit* box : {txtReportPath, txtEmailTo, txtTimeOfDay}) paintAsForm(this, box);
    ApplyOK = true;
    Cancelling = false;
    Holdfast::SetDirty(this, false);
}

void frmReportProps::placePages() {
    for (size_t i = 0; i < fraArray.size(); ++i) PropPages::Place(client, fraArray[i], int(i) == CurrentTab);
}

// Takes ownership of the configuration object and spreads it over the controls. With no server or
// no configuration, get returns an invalid QVariant, which reads as an empty string or 0, so the
// check boxes come out unchecked.
void frmReportProps::GetInformation() {
    ReportCfg.reset(server() ? server()->property("ReportConfig").value<QObject*>() : nullptr);
    QObject* cfg = ReportCfg.get();
    const auto get = [cfg](const char* member) { return cfg ? cfg->property(member) : QVariant(); };
    const QString to = get("ToList").toString();
    // No flag says whether mail is on: a recipient list that is not empty means yes.
    chkMailReports->setChecked(!to.isEmpty());
    txtEmailTo->setText(to);
    QString path = get("Pathname").toString();
    // The box shows just the folder: "D:\logs\report.txt" becomes "D:\logs\". A path without the
    // file name is shown as it is.
    const qsizetype at = path.indexOf(kReportFile, 0, Qt::CaseSensitive);
    if (at >= 0) path = path.left(at);
    txtReportPath->setText(path);
    const int flags = get("Flags").toInt();
    chkFileReports->setChecked(flags & kWriteFile);
    if (flags & kPrepend) {
        optOverwrite[1]->setChecked(true);
        txtMaxSize->setText(QString::number(get("MaxFileSize").toLongLong()));
    } else {
        optOverwrite[0]->setChecked(true);
    }
    if (sizeOf(txtMaxSize) == 0) txtMaxSize->setText(QString::number(kDefaultMaxSize));
    chkFilter->setChecked(flags & kNoSendIfNormal);
    chkTechnical->setChecked(flags & kTapeQueueStatus);
    // Tag carries 60 times RunTime: 90 becomes 5400, and Putinformation divides it back. Widening
    // to 64 bits before the multiplication keeps a large RunTime from overflowing.
    txtTimeOfDay->setProperty("Tag", QString::number(qlonglong(get("RunTime").toInt()) * 60));
    Holdfast::ShowDateTime(txtTimeOfDay);
}

// Derives what can be used from the two check boxes and the insert option. The size box needs both
// file saving and insertion, so this has to run after a change to any of the three.
void frmReportProps::SetEnables() {
    const bool mail = chkMailReports->isChecked(), file = chkFileReports->isChecked();
    txtEmailTo->setEnabled(mail);
    cmdReportTo->setEnabled(mail);
    cmdBrowse->setEnabled(file);
    for (QRadioButton* option : optOverwrite) option->setEnabled(file);
    Holdfast::EnableTextBox(this, txtMaxSize, file && optOverwrite[1]->isChecked());
}

// Writes into the object that was read, so properties not set here keep their loaded values. Flags
// is the exception: it is rebuilt from 0 out of this dialog's bits.
void frmReportProps::Putinformation() {
    QObject* cfg = ReportCfg.get();
    if (!cfg) return;
    // Unchecking mail stores an empty list, which the next load reads as mail off.
    cfg->setProperty("ToList", chkMailReports->isChecked() ? txtEmailTo->text() : QString());
    int flags = 0;
    if (chkFileReports->isChecked()) {
        flags = kWriteFile;
        QString path = txtReportPath->text();
        // Adds the separator only when it is missing: "D:\logs" and "D:\logs\" both give
        // "D:\logs\report.txt".
        if (!path.endsWith(u'\\')) path += u'\\';
        cfg->setProperty("Pathname", path + kReportFile);
        if (optOverwrite[1]->isChecked()) {
            flags = kWriteFile | kPrepend;
            cfg->setProperty("MaxFileSize", sizeOf(txtMaxSize));
        }
    } else {
        cfg->setProperty("Pathname", QString());
    }
    // Adding works like setting a bit because flags is 0, 8 or 9 here: insertion plus this filter
    // gives 9 + 2 = 11.
    if (chkFilter->isChecked()) flags += kNoSendIfNormal;
    if (chkTechnical->isChecked()) flags += kTapeQueueStatus;
    cfg->setProperty("Flags", flags);
    // Whole division: a Tag of 5430 is stored as 90, the rest is dropped.
    cfg->setProperty("RunTime", int(txtTimeOfDay->property("Tag").toString().toLongLong() / 60));
    // The setters above change just the local object; this assignment passes it to the server
    // object. ReportCfg goes on owning it for further Applies.
    if (server()) server()->setProperty("ReportConfig", QVariant::fromValue<QObject*>(cfg));
}

// Reports the first problem found, puts the focus on its box and returns false. The Contents page
// has nothing to check. Both Apply and the tab strip's BeforeClick hook use it.
bool frmReportProps::ValidateTab(int index) {
    if (index != 0) return true;
    const auto refuse = [this](const QString& text, QLineEdit* box) {
        Holdfast::MsgBox(this, text, 0);
        box->setFocus();
        return false;
    };
    if (chkMailReports->isChecked() && txtEmailTo->text().isEmpty())
        return refuse(QStringLiteral("Please specify one or more Email recipients"), txtEmailTo);
    if (chkFileReports->isChecked() && txtReportPath->text().isEmpty())
        return refuse(QStringLiteral("Please specify a path for the report"), txtReportPath);
    if (chkFileReports->isChecked() && optOverwrite[1]->isChecked()) {
        // An empty box becomes a visible 0, which the next test then refuses.
        if (txtMaxSize->text().isEmpty()) txtMaxSize->setText(QStringLiteral("0"));
        if (sizeOf(txtMaxSize) < 1)
            return refuse(QStringLiteral("Please specify a maximum file size greater than zero"), txtMaxSize);
    }
    return true;
}

void frmReportProps::TabStrip1_Click(int tab) {
    // A tab bar reports -1 when it has no current tab; the range test keeps that out of fraArray.
    if (tab == CurrentTab || tab < 0 || tab >= int(fraArray.size())) return;
    PropPages::Place(client, fraArray[size_t(CurrentTab)], false);
    PropPages::Place(client, fraArray[size_t(tab)], true);
    CurrentTab = tab;
}

void frmReportProps::changed() { Holdfast::SetDirty(this, true); }

void frmReportProps::cmdTime_Click() {
    frmCalendar::Pick(txtTimeOfDay);
    if (Holdfast::DialogOK) changed();
}

// The start folder goes in and the chosen one comes back through BrowsePath. DialogOK is cleared
// first so that an earlier dialog's success is not taken for this one's.
void frmReportProps::cmdBrowse_Click() {
    Holdfast::DialogOK = false;
    Holdfast::BrowseTarget.clear();
    Holdfast::PauseWaitMode = QStringLiteral("file");
    Holdfast::BrowsePath = txtReportPath->text();
    frmBrowse::Browse(this);
    if (Holdfast::DialogOK) {
        // No call to changed is needed: the box's textChanged signal is connected to it.
        txtReportPath->setText(Holdfast::BrowsePath);
        txtReportPath->setProperty("Tag", Holdfast::BrowsePath);
    }
    // Saving without a folder makes no sense, so an empty path turns the option off, also after a
    // cancelled browse.
    if (Holdfast::BrowsePath.isEmpty()) chkFileReports->setChecked(false);
}

// The recipients travel in PauseWaitMode both ways, so it is filled before Form_Load and read
// after the run. The inner scope destroys the names dialog before this window is activated again.
void frmReportProps::cmdReportTo_Click() {
    Holdfast::PauseWaitMode = txtEmailTo->text();
    {
        frmNames names;
        names.Form_Load();
        names.lblToPrompt->setText(QStringLiteral("Specify the e-mail addresses to which you want to send reports. "
                                                  "For example: operator@example.com"));
        names.fraTo->setTitle(QStringLiteral("E-mail reports to"));
        names.doEmail(false);
        Holdfast::DialogOK = false;
        UiSeam().RunDialog(names);
    }
    activateWindow();
    txtEmailTo->setText(Holdfast::PauseWaitMode);
    // Unlike the path box, txtEmailTo has no signal connected to changed, so the edit is recorded
    // here.
    if (Holdfast::DialogOK) changed();
    if (Holdfast::PauseWaitMode.isEmpty()) chkMailReports->setChecked(false);
}

void frmReportProps::cmdSetupSendFrom_Click() {
    Holdfast::PauseWaitMode = ReportCfg ? ReportCfg->property("ToList").toString() : QString();
    {
        frmNames names;
        names.Form_Load();
        names.doSender();
        Holdfast::DialogOK = false;
        UiSeam().RunDialog(names);
    }
    activateWindow();
    if (Holdfast::DialogOK) changed();
}

void frmReportProps::cmdEmailReport_Click() {
    QString host;
    {
        // The settings object is owned here and freed at the end of the scope, before a further
        // dialog opens; only the host name is kept.
        const std::unique_ptr<QObject> smtp(server() ? server()->property("SMTPConfig").value<QObject*>() : nullptr);
        if (smtp) host = smtp->property("HostName").toString();
    }
    if (host.isEmpty()) {
        Holdfast::MsgBox(this, QStringLiteral("You must first setup \"Send from\" information"), 48);
        return;
    }
    Holdfast::DialogOK = false;
    Holdfast::DialogText.clear();
    frmTechSupportInfo::Show(this);
    if (!Holdfast::DialogOK) return;
    Holdfast::PauseWaitMode = QStringLiteral("report KR");
    frmPauseWait::Show(this);
}

// A clean dialog returns early with ApplyOK still true, because a refused page or a failed store
// leaves the dirty flag set. OK relies on this to close when there is nothing to save.
void frmReportProps::cmdApply_Click() {
    if (Holdfast::IsBusy()) return;
    if (!Holdfast::IsDirty(this)) return;
    if (!ValidateTab(CurrentTab)) {
        ApplyOK = false;
        return;
    }
    ApplyOK = true;
    Holdfast::SetBusy(this, true);
    // A store the server refused leaves the dialog changed, so that OK
    // keeps it open for another try.
    Holdfast::RPCErrorSeen = false;
    Putinformation();
    if (Holdfast::RPCErrorSeen) ApplyOK = false;
    else Holdfast::SetDirty(this, false);
    Holdfast::SetBusy(this, false);
}

void frmReportProps::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    cmdApply_Click();
    if (ApplyOK) accept();
}

void frmReportProps::cmdCancel_Click() {
    // Lets BeforeClick skip validation while the dialog closes; done resets it even when closing
    // is refused.
    Cancelling = true;
    reject();
}

// accept and reject both end here, so the busy test and the saving of the placement cover each way
// of closing.
void frmReportProps::done(int result) {
    const bool refused = Holdfast::BusyCantUnload();
    Cancelling = false;
    if (refused) return;
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

// Lays the pages out again now that the dialog is being shown.
void frmReportProps::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    placePages();
}

bool frmReportProps::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client && event->type() == QEvent::Resize && fraArray[0]) placePages();
    // Selection waits for the event loop, because the mouse press that gave the focus would
    // otherwise set the cursor and undo it.
    if (watched == txtMaxSize && event->type() == QEvent::FocusIn)
        QTimer::singleShot(0, txtMaxSize, [box = txtMaxSize] { Holdfast::SelectAllText(box); });
    // Returning true swallows the event, so the refused character does not reach the box.
    if (watched == txtMaxSize && Holdfast::RefuseNonDigit(event)) return true;
    return QDialog::eventFilter(watched, event);
}
