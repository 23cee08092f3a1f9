// frmHelper's server, configuration and printing actions, and the checks
// of a folder that the user typed for a server.
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QTreeWidget>

#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/printcontrols.h"
#include "terminal/uiseam.h"

namespace {

// Without a main window the text is dropped, so the actions below can report progress without
// testing for a shell.
void status(const QString& text) {
    if (frmShell* shell = frmShell::Instance()) shell->status(text);
}

void focusMain() {
    if (frmShell* shell = frmShell::Instance()) shell->activateWindow();
}

// A null server gives an empty name, which lets the validators write their log line before they
// look at the server.
QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

// Strips only the space character; tabs and other white space stay. For "  C:\x " from stops at 2
// and to at 6, giving "C:\x". With nothing but blanks the two indexes meet and the result is
// empty, which the validators report as a missing path.
QString trimBlanks(const QString& text) {
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && text[from] == u' ') ++from;
    while (to > from && text[to - 1] == u' ') --to;
    return text.mid(from, to - from);
}

// "X:\" at the start, X a letter A to Z: anything else has no volume to
// look up.
bool startsWithDrive(const QString& p) {
    // The length test comes first because the three index reads need it. "C:" and "C:x" both fail;
    // "c:\" passes, since the letter is compared in upper case.
    if (p.size() < 3 || p[1] != u':' || p[2] != u'\\') return false;
    const QChar drive = p[0].toUpper();
    return drive >= u'A' && drive <= u'Z';
}

// The server's volume character of the path's drive; "0" (none) when the
// list does not reach that far.
QChar volumeOf(QObject* server, QChar drive) {
    // A null server has an empty list, so its drives all come out as "0".
    const QString volumes = server ? server->property("VolumeList").toString() : QString();
    // The drive must already be an upper-case A to Z, as startsWithDrive and toUpper ensure in the
    // callers. A is 0, so D reads the fourth character, and a list of three characters gives "0"
    // for D.
    const int index = drive.unicode() - u'A';
    return index < volumes.size() ? volumes[index] : QChar(u'0');
}

}  // namespace

// With showList the user's answer in DialogOK decides whether discovery runs; without it the flag
// is set here so that the same test passes. The trees are refilled only after discovery, since
// they would otherwise show the previous servers.
void frmHelper::RediscoverServers(bool showList) {
    if (showList) {
        Holdfast::ShowForm(QStringLiteral("frmTSList"), this);
        focusMain();
    } else {
        Holdfast::DialogOK = true;
    }
    if (!Holdfast::DialogOK) return;
    status(QStringLiteral("Discovering servers..."));
    Holdfast::DiscoverServers(false);
    RepopulateTrees();
    status(QString());
}

// Covers each open tree window, not just the active one. The explicit sort on column 0 follows the
// refill and fixes the order whatever column the header was last sorted by.
void frmHelper::RepopulateTrees() {
    for (frmTree* tree : frmTree::Windows()) {
        tree->Populate(true);
        tree->Tree->setSortingEnabled(true);
        tree->Tree->sortItems(0, Qt::AscendingOrder);
    }
}

// The busy state is lifted while the form is shown and raised again before returning, so a caller
// finds it on afterwards.
void frmHelper::OpenCatalogManager() {
    Holdfast::ShowBusy(false);
    Holdfast::ShowForm(QStringLiteral("frmCatalog"), this);
    focusMain();
    Holdfast::ShowBusy(true);
}

void frmHelper::OpenServerProperties() {
    if (!Holdfast::CurrentServer) return;
    Holdfast::ShowForm(QStringLiteral("frmServerProps"), this);
    focusMain();
}

// Importing is true only across the showing of the form and the refocus, so code that runs
// meanwhile can tell an import is in progress.
void frmHelper::ImportConfiguration() {
    Importing = true;
    Holdfast::ShowForm(QStringLiteral("frmImport"), this);
    focusMain();
    Importing = false;
}

void frmHelper::ExportConfiguration() {
    if (!Holdfast::CurrentServer) return;
    Holdfast::ShowForm(QStringLiteral("frmExport"), this);
    focusMain();
}

// Sets up the shared system printer and PrintCopies for a later PrintView. Returns false when the
// user cancels, with PrintCopies left at 1. The dialog has this form as parent but is destroyed on
// return through the unique_ptr.
bool frmHelper::ChoosePrinter(bool showPrintDialog) {
    QPrinter& printer = PrintControls::SystemPrinter().Device();
    // Held by reference: what the dialogs change is the shared device itself, not a copy. The
    // count goes back to 1 so that an earlier choice does not show up in the dialog.
    printer.setCopyCount(1);
    PrintCopies = 1;
    std::unique_ptr<QDialog> dialog;
    if (showPrintDialog) {
        auto* print = new QPrintDialog(&printer, this);
        print->setOption(QAbstractPrintDialog::PrintSelection, false);
        dialog.reset(print);
    } else {
        dialog.reset(new QPageSetupDialog(&printer, this));
    }
    const bool confirmed = UiSeam().RunDialog(*dialog) == QDialog::Accepted;
    if (confirmed) {
        // The copies are made here, one print run each.
        PrintCopies = int16_t(std::clamp(printer.copyCount(), 1, 32767));
        // The count now lives in PrintCopies. If the device kept it too, a choice of 3 would give
        // three runs of three copies, nine in all.
        printer.setCopyCount(1);
    }
    return confirmed;
}

// Runs the whole print once per copy. An exception ends the remaining copies as well, because the
// try block encloses the loop; the status text is cleared either way.
void frmHelper::PrintView() {
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    try {
        for (int16_t n = 1; n <= PrintCopies; ++n) {
            status(QStringLiteral("Printing copy %1 on ").arg(n) + PrintControls::Printer().DeviceName());
            if (tree) tree->FormPrint();
            // Another kind of window prints itself by name.
            else if (ActiveView) QMetaObject::invokeMethod(ActiveView.data(), "FormPrint");
        }
    } catch (const std::exception& e) {
        Holdfast::MsgBox(this, QString::fromUtf8(e.what()), 48);
    }
    status(QString());
}

// Tests run from cheap to costly, and the first failure shows its message and returns false: blank
// text, drive form, volume, then a listing of the directory on the server. Unlike Validate_Dir it
// demands that the directory exists. The caller's string is not altered by the trimming.
bool frmHelper::Validate_Report_Dir(QObject* server, const QString& path) {
    Holdfast::LogMsg(QStringLiteral("Validate_Report_File(") + nameOf(server) + QStringLiteral(", ") + path + u')');
    QString p = trimBlanks(path);
    if (p.isEmpty()) {
        Holdfast::MsgBox(this, QStringLiteral("Please specify a path."), 48);
        return false;
    }
    if (!startsWithDrive(p)) {
        Holdfast::MsgBox(this, QStringLiteral("The path must begin with a drive letter followed by a slash."), 48);
        return false;
    }
    const QChar drive = p[0].toUpper();
    if (volumeOf(server, drive) == u'0') {
        Holdfast::MsgBox(this,
                         QStringLiteral("The volume of the destination path ") + drive +
                             QStringLiteral(": does not exist. Please choose another path."),
                         48);
        return false;
    }
    // Drops one closing backslash but keeps that of a root: "C:\a\" becomes "C:\a", while "C:\"
    // has only three characters and stays.
    if (p.size() >= 4 && p.endsWith(u'\\')) p.chop(1);
    if (HelperLists().ListPath(server, p) == 0) return true;
    Holdfast::MsgBox(this,
                     QStringLiteral("The directory ") + p + QStringLiteral("\r\n") +
                         QStringLiteral(" was not found. You must enter one that exists."),
                     48);
    return false;
}

// Accepts a directory that cannot be listed, so a new destination is allowed; one that has
// contents needs the user's consent. The messages quote the path as typed, while the tests use the
// trimmed copy.
bool frmHelper::Validate_Dir(QObject* server, const QString& path, bool requireNTFS) {
    Holdfast::LogMsg(QStringLiteral("Validate_Dir(") + nameOf(server) + QStringLiteral(", ") + path + QStringLiteral(", ") +
                     (requireNTFS ? QStringLiteral("True") : QStringLiteral("False")) + u')');
    const QString crlf = QStringLiteral("\r\n");
    QString p = trimBlanks(path);
    if (p.isEmpty()) {
        Holdfast::MsgBox(this, QStringLiteral("Please specify a path."), 48);
        return false;
    }
    if (!startsWithDrive(p)) {
        Holdfast::MsgBox(this,
                         QStringLiteral("The destination path ") + path + crlf +
                             QStringLiteral(" must begin with a drive letter followed by a slash."),
                         48);
        return false;
    }
    const QChar drive = p[0].toUpper();
    const QChar volume = volumeOf(server, drive);
    // With requireNTFS only "2" passes, so a drive without a volume ("0") is also refused here,
    // with the NTFS message.
    if (requireNTFS && volume != u'2') {
        Holdfast::MsgBox(this,
                         QStringLiteral("The destination path ") + path + crlf +
                             QStringLiteral(" is not on an NTFS volume. Please choose a location on an NTFS volume."),
                         48);
        return false;
    }
    if (!requireNTFS && volume == u'0') {
        Holdfast::MsgBox(this,
                         QStringLiteral("The volume of the destination path ") + drive +
                             QStringLiteral(": does not exist. Please choose another path."),
                         48);
        return false;
    }
    if (p.size() > 3 && p.endsWith(u'\\')) p.chop(1);
    CHelperLists& lists = HelperLists();
    // Zero means the path was listed. Any other result skips the question and falls through to
    // true.
    if (lists.ListPath(server, p) == 0) {
        int32_t directories = 0;
        int32_t files = 0;
        const int count = lists.PathCount();
        for (int i = 0; i < count; ++i) {
            const int16_t icon = lists.PathIcon(i);
            // Rows with other icons are not counted; a listing made up only of those raises no
            // question.
            if (icon == 2) ++directories;
            else if (icon == 11) ++files;
        }
        if (directories > 0 || files > 0) {
            const QString what = directories > 0 && files > 0 ? QStringLiteral("directories and files")
                                 : directories > 0            ? QStringLiteral("directories")
                                                              : QStringLiteral("files");
            const QString text = QStringLiteral("The destination path ") + path + crlf + QStringLiteral("contains ") + what +
                                 QStringLiteral(" that may be deleted or overwritten.") + crlf +
                                 QStringLiteral("Are you sure you want to use this location?");
            // Any answer but yes, including a closed box, refuses the path.
            if (Holdfast::MsgBox(this, text, 52) != Holdfast::kAnswerYes) return false;
        }
    }
    return true;
}
