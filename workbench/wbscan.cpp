/*
 * Lets a user walk a server's directories one entry per command, with several walks open side by
 * side. `CDlgOpenScan` collects the store, path and filters; `OnOpenScan` turns them into a
 * `CMScanItem`, lists it, then opens it, which gives the item its browse handle `find_`. The
 * find-next and close commands both take their target from `GetWhichScan`, which leaves the chosen
 * item at the front of `scans_`. The server is made the application's current one before scan
 * calls, since windows of other servers share that setting.
 */
#include "workbench/wbscan.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ob/obexception.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbids.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace {

// Connecting to `QDialog::accept` still runs the override of the dialog passed in, because the
// slot is virtual. That is how OK reaches the checks in `CDlgOpenScan::accept` and
// `CDlgSelectScan::accept`.
QDialogButtonBox* scanButtons(QDialog* dialog) {
    auto* box = new QDialogButtonBox(dialog);
    named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1)->setDefault(true);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

void byTemplate(QDialog* dialog, int id, const QString& caption) {
    dialog->setWindowTitle(caption);
    dialog->setObjectName(QString::number(id));
    dialog->setProperty("templateId", id);
}

}  // namespace

// ---- the dialogs ----

CDlgOpenScan::CDlgOpenScan(const QString& server, QWidget* parent) : QDialog(parent) {
    byTemplate(this, wb::IDD_OPEN_SCAN, QStringLiteral("Open Scan"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Server:"), this), 0, 0);
    layout->addWidget(named(new QLabel(server, this), 1048), 0, 1);
    // The two radio buttons share a parent, so Qt keeps them exclusive and `holdfast_` alone tells
    // which store was chosen. This one needs no member.
    auto* nt = named(new QRadioButton(QStringLiteral("NT"), this), 1214);
    holdfast_ = named(new QRadioButton(QStringLiteral("HX"), this), 1215);
    nt->setChecked(true);
    layout->addWidget(nt, 1, 0);
    layout->addWidget(holdfast_, 1, 1);
    path_ = named(new QLineEdit(this), 1051);
    path_->setMaxLength(kMaxPath);
    layout->addWidget(new QLabel(QStringLiteral("Path:"), this), 2, 0);
    layout->addWidget(path_, 2, 1);
    top_ = named(new QCheckBox(QStringLiteral("Scan from top level"), this), 1052);
    directories_ = named(new QCheckBox(QStringLiteral("Directories"), this), 1053);
    files_ = named(new QCheckBox(QStringLiteral("Files"), this), 1054);
    layout->addWidget(top_, 3, 0, 1, 2);
    layout->addWidget(directories_, 4, 0);
    layout->addWidget(files_, 4, 1);
    layout->addWidget(scanButtons(this), 5, 0, 1, 2);
}

bool CDlgOpenScan::holdfast() const { return holdfast_->isChecked(); }
QString CDlgOpenScan::path() const { return path_->text(); }
bool CDlgOpenScan::fromTop() const { return top_->isChecked(); }
bool CDlgOpenScan::directories() const { return directories_->isChecked(); }
bool CDlgOpenScan::files() const { return files_->isChecked(); }

// Closes the dialog only when the choices can start a scan: at least one kind of entry, and either
// the top level or a path ending in a backslash. `C:\Data` is refused and `C:\Data\` passes; the
// rest of the path is not examined here. With the top-level box checked the path field is ignored,
// whatever it holds.
void CDlgOpenScan::accept() {
    if (!directories() && !files()) {
        ShowMessage(QStringLiteral("Must select either Directories or Files (or both)"), this);
        return;
    }
    if (!fromTop()) {
        const QString text = path();
        if (text.isEmpty()) {
            ShowMessage(QStringLiteral("Must specify a path or check 'store root'"), this);
            return;
        }
        if (!text.endsWith(u'\\')) {
            ShowMessage(QStringLiteral("Path must end with a backslash"), this);
            return;
        }
    }
    QDialog::accept();
}

CDlgSelectScan::CDlgSelectScan(const QStringList& lines, QWidget* parent) : QDialog(parent) {
    byTemplate(this, wb::IDD_SELECT_SCAN, QStringLiteral("Select Scan Handle"));
    auto* layout = new QVBoxLayout(this);
    list_ = named(new QListWidget(this), 1055);
    list_->addItems(lines);
    // Preselects the first line so that OK works at once. An empty list has no selection, and
    // `accept` then refuses.
    if (list_->count() > 0) list_->setCurrentRow(0);
    layout->addWidget(list_);
    layout->addWidget(scanButtons(this));
}

void CDlgSelectScan::accept() {
    const QList<QListWidgetItem*> chosen = list_->selectedItems();
    if (chosen.isEmpty()) {
        ShowMessage(QStringLiteral("No item is selected"), this);
        return;
    }
    // The row equals the line's index in the list given to the constructor, which `GetWhichScan`
    // fills in the order of `scans_`.
    selected_ = list_->row(chosen.front());
    QDialog::accept();
}

// ---- one scan ----

CMScanItem::CMScanItem(CWorkbenchApp* app, CObServer* server, std::unique_ptr<CObStorePath> path)
    : app_(app), server_(server), path_(std::move(path)) {}

// `holdfast_` records the real type of `path_`, which is kept as a base pointer. The casts in
// `Open` and `RootText` rely on it, so the flag and the path must be set together.
CMScanItem::CMScanItem(CWorkbenchApp* app, CObServer* server, std::unique_ptr<CObHXStorePath> path)
    : app_(app), server_(server), path_(std::move(path)), holdfast_(true) {}

// An exception must not leave a destructor, so a failed close is reported here. With the server
// disconnected the handle is dropped without a call.
CMScanItem::~CMScanItem() {
    if (!find_) return;
    try {
        app_->SetCurrentServer(server_);
        if (server_->IsConnected()) Close();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

// Stores the filters before asking the server, so `ChoiceLine` can show them even when the open
// throws and `find_` stays null. An earlier handle would be overwritten without being closed, so
// call this on an item that has no open browse.
void CMScanItem::Open(bool directories, bool files) {
    directories_ = directories;
    files_ = files;
    app_->SetCurrentServer(server_);
    find_ = holdfast_ ? server_->HXScanOpen(static_cast<CObHXStorePath*>(path_.get()), -1, directories, files, 0)
                      : server_->ChildScanOpen(path_.get(), directories, files);
}

bool CMScanItem::Next(std::unique_ptr<CObStorePath>& entry) {
    // A scan whose open failed has no browse to step: it has nothing.
    if (!find_) return false;
    app_->SetCurrentServer(server_);
    if (holdfast_) {
        // The server hands back a raw pointer that `entry` takes over before the result is tested,
        // so an object returned along with an end result is still freed. Success needs both a
        // nonzero result and an object.
        CObHXStorePath* child = nullptr;
        const int more = server_->HXScanNext(find_, &child);
        entry.reset(child);
        return more != 0 && child;
    }
    CObStorePath* child = nullptr;
    const int more = server_->ChildScanNext(find_, &child);
    entry.reset(child);
    return more != 0 && child;
}

void CMScanItem::Close() {
    if (!find_) return;
    app_->SetCurrentServer(server_);
    if (holdfast_)
        server_->HXScanClose(find_);
    else
        server_->ChildScanClose(find_);
    // Reached only when the server call did not throw. After a failure the item still counts as
    // open, and the destructor tries again.
    find_ = nullptr;
}

// `path` must be of this scan's kind, either its own directory or an entry from its `Next`,
// because the cast is not checked at run time.
QString CMScanItem::RootText(CObStorePath* path) const {
    return QString::fromStdU16String(holdfast_ ? static_cast<CObHXStorePath*>(path)->GetSystemRootedString()
                                               : path->GetVolumeRootedPath());
}

QString CMScanItem::ChoiceLine() {
    // One pass, so that a path's own "%" stays as it is.
    return QStringLiteral("%1%2 %3").arg(QString(directories_ ? u'd' : u' '), QString(files_ ? u'f' : u' '), RootText());
}

// ---- the window's scans ----

CMScan::CMScan(CWorkbenchApp* app, CObServer* server, QWidget* window)
    : app_(app), server_(server), window_(window) {}

void CMScan::Add(std::unique_ptr<CMScanItem> scan) { scans_.insert(scans_.begin(), std::move(scan)); }

void CMScan::OnOpenScan() {
    CDlgOpenScan dialog(QString::fromStdU16String(server_->m_DisplayName), window_);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    std::unique_ptr<CMScanItem> scan;
    try {
        // Building the path comes first and can fail by itself, since the top of the file system
        // is asked of the server. A failure here leaves nothing in the list. The top of the
        // holdfast store is simply an empty path.
        app_->SetCurrentServer(server_);
        const std::u16string text = dialog.path().toStdU16String();
        if (!dialog.holdfast())
            scan = std::make_unique<CMScanItem>(app_, server_,
                                                dialog.fromTop() ? server_->GetServerStorePath()
                                                                 : std::make_unique<CObStorePath>(text));
        else
            scan = std::make_unique<CMScanItem>(
                app_, server_, std::make_unique<CObHXStorePath>(dialog.fromTop() ? std::u16string() : text));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    // Taken before the move empties `scan`. The pointer stays good because the list moves only the
    // owning pointers, not the items.
    CMScanItem* opened = scan.get();
    Add(std::move(scan));
    try {
        opened->Open(dialog.directories(), dialog.files());
    } catch (const CObException& e) {
        // The scan stays listed without a browse, to be closed like the others.
        CWorkbenchApp::ReportException(e);
    }
}

CMScanItem* CMScan::GetWhichScan() {
    if (scans_.empty()) return nullptr;
    if (scans_.size() == 1) return scans_.front().get();
    QStringList lines;
    for (const auto& scan : scans_) lines << scan->ChoiceLine();
    CDlgSelectScan dialog(lines, window_);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return nullptr;
    const int at = dialog.selected();
    // Guards the index against a dialog result outside the list.
    if (at < 0 || at >= static_cast<int>(scans_.size())) return nullptr;
    // Moves the chosen scan to the front and keeps the others in order: with A B C D and position
    // 2, the result is C A B D.
    if (at != 0) std::rotate(scans_.begin(), scans_.begin() + at, scans_.begin() + at + 1);
    return scans_.front().get();
}

void CMScan::OnFindNext() {
    if (scans_.empty()) {
        ShowMessage(QStringLiteral("No scans are open"), window_);
        return;
    }
    try {
        CMScanItem* scan = GetWhichScan();
        if (!scan) return;
        std::unique_ptr<CObStorePath> entry;
        // The end of a scan does not close it; it stays listed until the close command.
        if (!scan->Next(entry)) {
            UiSeam().MessageBox(window_, QStringLiteral("<< Finished with Scan >>"), QMessageBox::Information);
            return;
        }
        // The kind is a set of bits, so the container bit is tested by itself rather than
        // comparing the whole value.
        const bool directory = (entry->GetKind() & CObStorePath::KIND_CONTAINER) != 0;
        UiSeam().MessageBox(window_,
                            QStringLiteral("%1 %2 (%3)")
                                .arg(QString::fromStdU16String(entry->GetFileName()),
                                     QString(directory ? u'd' : u' '), scan->RootText(entry.get())),
                            QMessageBox::Information);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

void CMScan::OnCloseScan() {
    if (scans_.empty()) {
        ShowMessage(QStringLiteral("No scans are open"), window_);
        return;
    }
    try {
        CMScanItem* scan = GetWhichScan();
        if (!scan) return;
        // Only a connected server is asked; a scan of a server that went is
        // just forgotten.
        if (scan->isOpen() && server_->IsConnected()) scan->Close();
        // `GetWhichScan` has put the chosen scan first, so the front element is the one to drop.
        // Closing comes before this step, so a close that throws leaves the scan listed and the
        // command can be repeated.
        scans_.erase(scans_.begin());
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}
