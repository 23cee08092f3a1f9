/*
 * Asks for a file and the parts to transfer, then has server objects export their configuration to
 * that file or import it from there. The common base holds the file name, the four part boxes and
 * the window placement; frmExport and frmImport add their own options and OK handling. Export
 * works on Holdfast::CurrentServer in one step. Import takes two presses of OK: the first lists
 * the servers named in the file, the second imports the selected ones. Both report the outcome
 * through the shared Holdfast::DialogOK.
 */
#include "console/servers/frmtransfer.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include <string>

#include "console/frmshell.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "platform/profile/krprofile.h"
#include "terminal/uiseam.h"

using FormBuild::label;
using FormBuild::named;

namespace {

constexpr int kWidth = 380;
// The height of the import window before the server list is shown. GetServers adds kServersHeight,
// which makes 510 in all.
constexpr int kImportHeight = 330;
constexpr int kServersHeight = 180;
// XXX is replaced by the file name in GetServers. The constant itself keeps the mark, so the text
// can be made afresh for another file.
const QString kImportText = QStringLiteral(
    "The import file XXX describes the following servers. Please select the server(s) you want imported.");

QString currentName() {
    return Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
}

QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

QCheckBox* check(QWidget* parent, const char* name, const char* text, int top) {
    auto* box = named(new QCheckBox(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    box->setGeometry(12, top, 340, 22);
    box->setChecked(true);
    return box;
}

// The hourglass over the dialog's work; put back however it ends.
struct Hourglass {
    // Qt keeps override cursors on a stack, so every set needs exactly one restore. Tying the two
    // to a scope keeps them paired.
    Hourglass() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~Hourglass() { QGuiApplication::restoreOverrideCursor(); }
};

}  // namespace

CTransferDialog::CTransferDialog(QWidget* owner, bool exporting)
    : QDialog(owner), exporting_(exporting),
      placement_(exporting ? QStringLiteral("Export Window") : QStringLiteral("Import Window")) {
    Frame2 = named(new QGroupBox(exporting ? QStringLiteral("&Export server configuration to file")
                                           : QStringLiteral("&Import server configuration from file"),
                                 this),
                   QStringLiteral("Frame2"));
    Frame2->setGeometry(8, 8, kWidth - 16, 62);
    txtFilename = named(new QLineEdit(QStringLiteral("export.ini"), Frame2), QStringLiteral("txtFilename"));
    txtFilename->setGeometry(10, 26, 250, 24);
    cmdBrowse = button(Frame2, "cmdBrowse", "&Browse...", QRect(268, 26, 84, 24));
    // The Tag tells where the file name came from: empty for the initial or typed name, "x" once a
    // file was chosen in the browse dialog. EffectiveFileName depends on it.
    cmdBrowse->setProperty("Tag", QString());
    // Export needs a row for Replace and Append at 76 to 100, between the file frame, which ends
    // at 70, and the options. Import has no such row and starts its options at 78.
    const int optionsTop = exporting ? 106 : 78;
    Frame1 = named(new QGroupBox(exporting ? QStringLiteral("Export") : QStringLiteral("Import"), this),
                   QStringLiteral("Frame1"));
    Frame1->setGeometry(8, optionsTop, kWidth - 16, 118);
    chkScripts = check(Frame1, "chkScripts", "S&cripts", 22);
    chkExclusions = check(Frame1, "chkExclusions", "E&xclusions", 44);
    chkSources = check(Frame1, "chkSources", "All &source mappings and policies", 66);
    chkTargets = check(Frame1, "chkTargets", "All &target mappings and policies", 88);
    connect(cmdBrowse, &QPushButton::clicked, this, [this] { cmdBrowse_Click(); });
}

// Both Form_Load methods call this before the dialog runs. Centring comes first, so that a
// placement applied by LoadPlacement is not overwritten by it.
void CTransferDialog::Load() {
    cmdBrowse->setProperty("Tag", QString());
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, placement_);
}

// With an empty Tag, "export.ini" becomes "./export.ini". After browsing, the box holds the full
// path from the file dialog and is used as it stands.
QString CTransferDialog::EffectiveFileName() const {
    // The console's current folder on this system is "./".
    const QString name = txtFilename->text();
    return cmdBrowse->property("Tag").toString().isEmpty() ? QStringLiteral("./") + name : name;
}

// Every switch brings its own leading space, so the parts can be joined in any number: scripts and
// targets alone give " -scripts -targets", and no ticks give an empty text. ImportServers appends
// its switches in the same form.
QString CTransferDialog::SwitchText() const {
    QString flags;
    if (chkScripts->isChecked()) flags += QStringLiteral(" -scripts");
    if (chkExclusions->isChecked()) flags += QStringLiteral(" -exclusions");
    if (chkSources->isChecked()) flags += QStringLiteral(" -sources");
    if (chkTargets->isChecked()) flags += QStringLiteral(" -targets");
    return flags;
}

void CTransferDialog::cmdBrowse_Click() {
    QFileDialog dialog(this, exporting_ ? QStringLiteral("Export to file") : QStringLiteral("Import from file"));
    dialog.setObjectName(QStringLiteral("cmnDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // The dialog's own overwrite question is off because the export window already lets the user
    // choose between replacing and appending.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setAcceptMode(exporting_ ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile lets a name be returned that does not exist yet, which a first export needs. The
    // question about creating the file follows below, for export only.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("ini"));
    dialog.setNameFilters({exporting_ ? QStringLiteral("Export Files (*.ini)") : QStringLiteral("Import Files (*.ini)"),
                           QStringLiteral("All Files (*.*)")});
    dialog.selectFile(txtFilename->text());
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return;
    const QString file = chosen.front();
    if (exporting_ && !QFileInfo::exists(file)) {
        const QString question = file + QStringLiteral("\r\nThis file does not exist.\r\nDo you want to create it?");
        if (Holdfast::MsgBox(this, question, 4 + 48, windowTitle()) != Holdfast::kAnswerYes) return;
    }
    // Name and Tag change together, and only after every way out has been passed; a cancelled
    // dialog or a declined question leaves both as they were.
    txtFilename->setText(file);
    cmdBrowse->setProperty("Tag", QStringLiteral("x"));
}

// Runs for OK and Cancel alike, so the placement is saved and the shell's status text is emptied
// in both cases. The shell may be absent, hence the test.
void CTransferDialog::done(int result) {
    Holdfast::SavePlacement(this, placement_);
    if (frmShell* shell = frmShell::Instance()) shell->status(QString());
    QDialog::done(result);
}

// Cancel, Escape and closing the window come through here, so DialogOK cannot keep a true value
// from an earlier dialog.
void CTransferDialog::reject() {
    Holdfast::DialogOK = false;
    done(QDialog::Rejected);
}

// The export.

frmExport::frmExport(QWidget* owner) : CTransferDialog(owner, true) {
    setObjectName(QStringLiteral("frmExport"));
    resize(kWidth, 270);
    // Replace and Append are both children of the dialog itself, which makes them exclude each
    // other.
    optReplace = named(new QRadioButton(QStringLiteral("&Replace file"), this), QStringLiteral("optReplace"));
    optReplace->setGeometry(20, 76, 160, 24);
    optReplace->setChecked(true);
    optAppend = named(new QRadioButton(QStringLiteral("&Append to file"), this), QStringLiteral("optAppend"));
    optAppend->setGeometry(190, 76, 170, 24);
    cmdOK = button(this, "cmdOK", "OK", QRect(kWidth - 184, 234, 84, 26));
    cmdOK->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(kWidth - 92, 234, 84, 26));
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { reject(); });
}

void frmExport::Show(QWidget* owner) {
    frmExport dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

void frmExport::Form_Load() {
    setWindowTitle(QStringLiteral("Export Server ") + currentName());
    Load();
}

void frmExport::cmdOK_Click() {
    // Read before any work starts, as is the file name below, so the whole export runs with one
    // set of choices.
    const QString flags = SwitchText();
    {
        Hourglass wait;
        // Neither button is enabled again, because the dialog closes as soon as the work is done.
        cmdOK->setEnabled(false);
        cmdCancel->setEnabled(false);
        const QString file = EffectiveFileName();
        // A file that cannot be removed (none there, in use) is written
        // as it is.
        if (optReplace->isChecked()) QFile::remove(file);
        if (QObject* server = Holdfast::CurrentServer.get()) {
            QString result;
            // The method is found by name at run time. The server's class must offer an invokable
            // Export with two QString arguments and a QString result; a mismatch is not noticed by
            // the compiler.
            QMetaObject::invokeMethod(server, "Export", Q_RETURN_ARG(QString, result), Q_ARG(QString, file),
                                      Q_ARG(QString, flags));
        }
    }
    Holdfast::DialogOK = true;
    done(QDialog::Accepted);
}

// The import.

frmImport::frmImport(QWidget* owner) : CTransferDialog(owner, false) {
    setObjectName(QStringLiteral("frmImport"));
    setWindowTitle(QStringLiteral("Import Server Configuration"));
    resize(kWidth, kImportHeight);
    optSkip = named(new QRadioButton(QStringLiteral("Skip existing scripts and policies"), this), QStringLiteral("optSkip"));
    optSkip->setGeometry(20, 202, 340, 22);
    optOverwrite = named(new QRadioButton(QStringLiteral("Overwrite existing scripts and policies"), this),
                         QStringLiteral("optOverwrite"));
    optOverwrite->setGeometry(20, 226, 340, 22);
    optOverwrite->setChecked(true);
    chkConfirm = named(new QCheckBox(QStringLiteral("Prompt to confirm each imported item"), this), QStringLiteral("chkConfirm"));
    chkConfirm->setGeometry(20, 254, 340, 22);
    fraServers = named(new QGroupBox(QStringLiteral("Servers to Import"), this), QStringLiteral("fraServers"));
    // The frame is parked far to the left of the window until the servers are listed. Its x
    // position doubles as the state of the dialog, which ChoosingServers reads; its y position is
    // already the final one, just below the options.
    fraServers->setGeometry(-10000, kImportHeight - 44, kWidth - 16, kServersHeight - 8);
    lblImport = label(fraServers, QStringLiteral("lblImport"), kImportText, QRect(10, 20, kWidth - 36, 44));
    lstServers = named(new QListWidget(fraServers), QStringLiteral("lstServers"));
    lstServers->setGeometry(10, 66, kWidth - 36, kServersHeight - 80);
    lstServers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    cmdOK = button(this, "cmdOK", "OK", QRect(kWidth - 184, kImportHeight - 36, 84, 26));
    cmdOK->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(kWidth - 92, kImportHeight - 36, 84, 26));
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { reject(); });
    // In the second step OK needs at least one selected server, so the button follows the
    // selection.
    connect(lstServers, &QListWidget::itemSelectionChanged, this,
            [this] { cmdOK->setEnabled(!lstServers->selectedItems().isEmpty()); });
}

void frmImport::Show(QWidget* owner) {
    frmImport dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

void frmImport::Form_Load() {
    fraServers->move(-10000, fraServers->y());
    Load();
}

// The step is told by position: -10000 means the file is still to be read, and the place
// GetServers moves the frame to means the list is showing. Moving the frame for any other reason
// would change what OK does.
bool frmImport::ChoosingServers() const { return fraServers->x() > 0; }

void frmImport::cmdOK_Click() {
    if (ChoosingServers()) ImportServers();
    else GetServers();
}

// Fills the list from the numbered keys Server1, Server2 and so on, then enlarges the window and
// brings the frame into view. That move turns the next press of OK into the import.
void frmImport::GetServers() {
    lblImport->setText(Holdfast::ReplaceWord(kImportText, txtFilename->text(), QStringLiteral("XXX")));
    lstServers->clear();
    const std::string path = EffectiveFileName().toStdString();
    const QString current = currentName();
    const bool haveCurrent = Holdfast::CurrentServer != nullptr;
    // The numbering must have no gaps: with Server1, Server2 and Server4 in the file, the empty
    // answer for Server3 ends the list after two. The upper limit only bounds the loop.
    for (int n = 1; n <= 100000; ++n) {
        char16_t buffer[255] = {};
        const std::u16string key = (QStringLiteral("Server") + QString::number(n)).toStdU16String();
        const uint32_t length = kr::profile::getString(u"Quillbank Servers", key.c_str(), u"", buffer, 255, path);
        if (length == 0) break;
        const QString name = QString::fromUtf16(buffer, qsizetype(length));
        // Giving the list as parent also adds the entry to it, and the list then owns it.
        auto* entry = new QListWidgetItem(name, lstServers);
        if (haveCurrent && name == current) entry->setSelected(true);
    }
    // Into view beneath the options; the window grows to hold it.
    resize(width(), kImportHeight + kServersHeight);
    // Converts 120 twips to pixels: at 15 twips per pixel this gives 8, the left margin of the
    // other frames. If no scale is known, 8 is used directly.
    fraServers->move(Holdfast::TwipsPerPixelX > 0 ? 120 / Holdfast::TwipsPerPixelX : 8, fraServers->y());
    cmdOK->move(cmdOK->x(), kImportHeight + kServersHeight - 36);
    cmdCancel->move(cmdCancel->x(), kImportHeight + kServersHeight - 36);
    // Set by hand because no selection signal is raised when the current server is not among the
    // entries, and OK would otherwise stay enabled with nothing selected.
    cmdOK->setEnabled(!lstServers->selectedItems().isEmpty());
}

void frmImport::ImportServers() {
    {
        Hourglass wait;
        // Disables the whole window, so neither the list nor the options can be changed while
        // servers are being imported.
        setEnabled(false);
        const QString file = EffectiveFileName();
        QString flags = SwitchText();
        if (chkConfirm->isChecked()) flags += QStringLiteral(" -confirm");
        // Only overwriting has a switch; choosing to skip existing items is expressed by leaving
        // it out.
        if (optOverwrite->isChecked()) flags += QStringLiteral(" -overwrite");
        for (int i = 0; i < lstServers->count(); ++i) {
            // The selection is tested afresh on each pass, because the loop at the end of a pass
            // may have cleared entries further down.
            if (!lstServers->item(i)->isSelected()) continue;
            const int index = HelperLists().FindServer(lstServers->item(i)->text());
            // A server the console does not know is passed over silently.
            if (index < 0) continue;
            QObject* server = HelperLists().Server(index);
            if (!server) continue;
            QString result;
            QMetaObject::invokeMethod(server, "Import", Q_RETURN_ARG(QString, result), Q_ARG(QString, file),
                                      Q_ARG(QString, flags));
            // The server object belongs to this loop once it is obtained and is released after its
            // import. The scan that follows needs only the returned text.
            delete server;
            // Servers the import already reached through pairs are not
            // imported a second time.
            for (int j = i; j < lstServers->count(); ++j) {
                QListWidgetItem* later = lstServers->item(j);
                // The space before and the ";" after make the match cover a whole name: in "
                // ALPHA; BETA2;" the search for " BETA;" finds nothing, so BETA keeps its turn.
                if (later->isSelected() && result.contains(u' ' + later->text() + u';')) later->setSelected(false);
            }
        }
        setEnabled(true);
    }
    Holdfast::DialogOK = true;
    done(QDialog::Accepted);
}
