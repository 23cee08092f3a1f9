/*
 * Edits where a source server's drives and registry go on the target, as one path per slot in
 * paths_. The constructor reads an existing pair's stored mappings, then InitDialog spreads them
 * over the slots, asks both servers for their volumes and fills the list. From there the selected
 * row, the path edit and paths_ work together: OnSelChange loads the edit from the slot, and OnSet
 * checks the edit and writes it back. OnOk turns the filled slots into mappings again and sends
 * them through the pair, creating it when its ID was 0.
 */
#include "workbench/wbmappings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

constexpr int IDD_DRIVE_MAPPINGS = 146;
// An existing pair must be in this state before its source is asked for volumes;
// CDlgWaitRegister::Reached waits for the same value when registering.
constexpr uint32_t kPairUp = 2;
// The one value in the target's volume list that puts a drive in the combo box and lets
// CheckDestPath accept its letter.
constexpr uint8_t kNtfsVolume = 2;

// Meaningful for slots 0 to 25 only: slot 2 gives 'C'. Callers handle the registry slot before
// they get here.
QChar letter(int slot) { return QChar(u'A' + slot); }

}  // namespace

QString CDlgDriveMappings::LineText(int slot, const QString& path) {
    const QString shown = path.isEmpty() ? QStringLiteral("<none>") : path;
    if (slot == kRegistry) return QStringLiteral("Registry --> %1").arg(shown);
    return QStringLiteral("%1: --> %2").arg(letter(slot), shown);
}

// With prefix "D:\Repl" and source "SRV1", slot 2 gives "D:\Repl\SRV1\C" and the registry slot
// gives "D:\Repl\SRV1\Registry".
QString CDlgDriveMappings::DefaultPath(const QString& prefix, const QString& source, int slot) {
    if (slot == kRegistry) return QStringLiteral("%1\\%2\\Registry").arg(prefix, source);
    return QStringLiteral("%1\\%2\\%3").arg(prefix, source, letter(slot));
}

// Changes paths as well as listing them: for a new pair each slot present on the source is
// overwritten with its default. With C and the registry present, slots 2 and 26 get paths, both
// are listed and the result is true. For an existing pair paths stay as they are, and a present
// slot without a path is listed so that the user can give it one.
bool CDlgDriveMappings::ListSlots(Paths& paths, const bool* present, bool isNew, const QString& prefix,
                                  const QString& source, std::vector<int>& listed) {
    bool defaults = false;
    listed.clear();
    for (int slot = 0; slot < kSlots; ++slot) {
        const bool onSource = present && present[slot];
        if (isNew && onSource) {
            paths[slot] = DefaultPath(prefix, source, slot);
            defaults = true;
        }
        if (!paths[slot].isEmpty() || onSource) listed.push_back(slot);
    }
    return defaults;
}

// An empty path passes, because that is how a mapping is removed. Otherwise the first letter, in
// either case, picks the entry in ntfs: "d:\data" tests ntfs[3].
QString CDlgDriveMappings::CheckDestPath(const QString& path, const bool ntfs[26]) {
    if (path.isEmpty()) return {};
    const QChar first = path[0].toUpper();
    if (first < u'A' || first > u'Z') return QStringLiteral("Dest path must be of form d:\\path");
    if (!ntfs[first.unicode() - u'A']) return QStringLiteral("Drive is not an NTFS drive");
    return {};
}

// An empty name means the slot has no conflict. If only slot 2 has a name, the message is one line
// starting with "C --> "; with no names at all it is "No conflicts".
QString CDlgDriveMappings::ConflictsText(const Paths& paths, const std::array<QString, 26>& conflicts) {
    QStringList lines;
    for (int slot = 0; slot < 26; ++slot) {
        if (conflicts[slot].isEmpty()) continue;
        lines << QStringLiteral("%1 --> %2 conflicts with a mapping for '%3'")
                     .arg(letter(slot), paths[slot], conflicts[slot]);
    }
    return lines.isEmpty() ? QStringLiteral("No conflicts") : lines.join(u'\n');
}

// An ID of 0 marks a pair that does not exist yet, so there is nothing stored to read for it. For
// an existing pair the mappings must be in mappings_ before InitDialog runs, since InitDialog
// copies them into paths_.
CDlgDriveMappings::CDlgDriveMappings(CObPlatformPair* pair, QWidget* parent)
    : QDialog(parent), pair_(pair), isNew_(pair->m_ID == 0) {
    setWindowTitle(QStringLiteral("Drive mappings"));
    setProperty("templateId", IDD_DRIVE_MAPPINGS);
    setObjectName(QString::number(IDD_DRIVE_MAPPINGS));
    auto* layout = new QVBoxLayout(this);
    auto* intro =
        new QLabel(QStringLiteral("For each fixed disk on the PS that is to be protected, you must select the "
                                  "destination path on the TS that will get its data.  You must specify a "
                                  "path on an NTFS drive on the TS."),
                   this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* names = new QGridLayout;
    names->addWidget(new QLabel(QStringLiteral("Data Source:"), this), 0, 0);
    names->addWidget(named(new QLabel(wb::ServerName(pair_->m_pSource), this), 1059), 0, 1);
    names->addWidget(new QLabel(QStringLiteral("Data Destination:"), this), 1, 0);
    names->addWidget(named(new QLabel(wb::ServerName(pair_->m_pTarget), this), 1060), 1, 1);
    layout->addLayout(names);
    note_ = named(new QLabel(this), 1079);
    layout->addWidget(note_);
    auto* listLabel = new QLabel(QStringLiteral("Source --> Dest Path &Mappings:"), this);
    list_ = named(new QListWidget(this), 1076);
    listLabel->setBuddy(list_);
    layout->addWidget(listLabel);
    layout->addWidget(list_);
    auto* edit = new QGridLayout;
    auto* drivesLabel = new QLabel(QStringLiteral("Destination &NTFS Drives"), this);
    drives_ = named(new QComboBox(this), 1124);
    drivesLabel->setBuddy(drives_);
    auto* pathLabel = new QLabel(QStringLiteral("Destination &Path"), this);
    path_ = named(new QLineEdit(this), 1125);
    pathLabel->setBuddy(path_);
    set_ = named(new QPushButton(QStringLiteral("&Set"), this), 1078);
    set_->setEnabled(false);
    edit->addWidget(drivesLabel, 0, 0);
    edit->addWidget(drives_, 1, 0);
    edit->addWidget(pathLabel, 0, 1);
    edit->addWidget(path_, 1, 1);
    edit->addWidget(set_, 1, 2);
    layout->addLayout(edit);
    auto* prefixRow = new QHBoxLayout;
    auto* prefixLabel = new QLabel(QStringLiteral("&Default mapping prefix:"), this);
    prefix_ = named(new QLineEdit(this), 1171);
    prefix_->setMaxLength(255);
    prefixLabel->setBuddy(prefix_);
    auto* setPrefix = named(new QPushButton(QStringLiteral("Set Prefi&x..."), this), 1170);
    prefixRow->addWidget(prefixLabel);
    prefixRow->addWidget(prefix_);
    prefixRow->addWidget(setPrefix);
    layout->addLayout(prefixRow);
    auto* check = named(new QPushButton(QStringLiteral("&Check for Conflicts"), this), 1172);
    layout->addWidget(check);
    auto* box = new QDialogButtonBox(this);
    ok_ = named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok_->setDefault(true);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    layout->addWidget(box);
    connect(ok_, &QPushButton::clicked, this, &CDlgDriveMappings::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::currentRowChanged, this, &CDlgDriveMappings::OnSelChange);
    connect(set_, &QPushButton::clicked, this, &CDlgDriveMappings::OnSet);
    connect(setPrefix, &QPushButton::clicked, this, &CDlgDriveMappings::OnSetPrefix);
    connect(check, &QPushButton::clicked, this, &CDlgDriveMappings::OnCheckConflicts);

    if (!isNew_) {
        try {
            pair_->GetDriveMappings(mappings_);
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
        }
    }
    InitDialog();
}

CDlgDriveMappings::~CDlgDriveMappings() = default;

QString CDlgDriveMappings::sourceName() const { return wb::ServerName(pair_->m_pSource); }

// Uses the prefix as it stands in the edit, whether or not OnSetPrefix has stored it on the
// target.
QString CDlgDriveMappings::defaultPath(int slot) const { return DefaultPath(prefix_->text(), sourceName(), slot); }

// The order matters: the stored paths and the prefix have to be in place before ListSlots, which
// lists by the former and builds defaults from the latter.
void CDlgDriveMappings::InitDialog() {
    for (const CObDriveMapping& m : mappings_) {
        const uint32_t slot = m.GetSourceDriveNumber();
        // The bound keeps a stored drive number of 28 or more from indexing past the end of
        // paths_.
        if (slot < kSlots) paths_[slot] = QString::fromStdU16String(m.GetDestPath());
    }
    const bool up = isNew_ || pair_->m_State == kPairUp;
    if (!up) {
        note_->setText(
            QStringLiteral("Note: You may only change existing mappings since the PlatPair state is not "
                           "currently 'Up'"));
    }
    try {
        prefix_->setText(QString::fromStdU16String(pair_->m_pTarget->GetDefaultDriveMappingPrefix()));
    } catch (const CObException& e) {
        UiSeam().MessageBox(
            this,
            QStringLiteral("Error getting drive mapping prefix: ") + QString::fromStdU16String(e.GetErrorMessage()),
            QMessageBox::NoIcon);
    }
    uint8_t target[26] = {};
    try {
        pair_->m_pTarget->VolumeList(target);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        // Nothing from a failed call is used. With all entries 0 no drive counts as NTFS, so
        // CheckDestPath then refuses every path that is not empty.
        std::fill(std::begin(target), std::end(target), 0);
    }
    for (int drive = 0; drive < 26; ++drive) {
        if (target[drive] != kNtfsVolume) continue;
        drives_->addItem(QStringLiteral("%1:").arg(letter(drive)), drive);
        ntfs_[drive] = true;
    }
    if (drives_->count() > 0) drives_->setCurrentIndex(0);

    bool present[kSlots] = {};
    bool known = false;
    // When the pair is not up the source is not asked, present is passed as null, and only slots
    // with a stored path are listed.
    if (up) {
        uint8_t source[26] = {};
        try {
            pair_->m_pSource->VolumeList(source);
            for (int drive = 0; drive < 26; ++drive) present[drive] = source[drive] != 0;
            // The registry is no volume, so the source's list cannot report it; it is marked by
            // hand to be offered along with the drives.
            present[kRegistry] = true;
            known = true;
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
            if (isNew_) {
                // A new pair cannot get defaults without the source's volumes, so the dialog
                // closes. The constructor is still running, before the dialog's event loop, so the
                // reject is queued to take effect once that loop starts.
                QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
                return;
            }
            note_->setText(
                QStringLiteral("Note: You may only change existing mappings because:\n"
                               "source server volumes cannot be obtained"));
        }
    }
    std::vector<int> listed;
    const bool defaults = ListSlots(paths_, known ? present : nullptr, isNew_, prefix_->text(), sourceName(), listed);
    for (int slot : listed) {
        auto* item = new QListWidgetItem(LineText(slot, paths_[slot]));
        // Rows can skip slots, so the row number is not the slot number; OnSelChange and OnSet
        // read the slot from this data.
        item->setData(Qt::UserRole, slot);
        list_->addItem(item);
    }
    // A new pair that gets this far has at least the registry default, so OK is available at once.
    // An existing pair has nothing to save until OnSet accepts a path.
    ok_->setEnabled(defaults);
}

void CDlgDriveMappings::OnSelChange() {
    QListWidgetItem* item = list_->currentItem();
    if (!item) return;
    const int slot = item->data(Qt::UserRole).toInt();
    // The default is only a suggestion in the edit. It enters paths_ through OnSet, which OnOk and
    // OnCheckConflicts call too.
    path_->setText(paths_[slot].isEmpty() ? defaultPath(slot) : paths_[slot]);
    set_->setEnabled(true);
}

// Without a selected row there is nothing to take, which counts as success. An accepted empty path
// clears the slot, and OnOk then leaves it out of the mappings.
bool CDlgDriveMappings::OnSet() {
    QListWidgetItem* item = list_->currentItem();
    if (!item) return true;
    const QString path = path_->text();
    const QString refusal = CheckDestPath(path, ntfs_);
    if (!refusal.isEmpty()) {
        UiSeam().MessageBox(this, refusal, QMessageBox::NoIcon);
        path_->setFocus();
        return false;
    }
    const int slot = item->data(Qt::UserRole).toInt();
    paths_[slot] = path;
    item->setText(LineText(slot, path));
    list_->setCurrentItem(item);
    ok_->setEnabled(true);
    return true;
}

// Takes the edit into the selected slot first, so a path typed without pressing Set is considered
// too. The mappings are rebuilt from all slots, not just the changed ones. If the server call
// throws, the dialog stays open with paths_ intact for another try.
void CDlgDriveMappings::OnOk() {
    OnSet();
    try {
        mappings_.clear();
        for (int slot = 0; slot < kSlots; ++slot) {
            if (!paths_[slot].isEmpty())
                mappings_.emplace_back(static_cast<uint32_t>(slot), paths_[slot].toStdU16String());
        }
        if (isNew_) {
            pair_->Create(mappings_);
        } else {
            pair_->SetDriveMappings(mappings_);
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    accept();
}

// Stores the prefix on the target immediately, so Cancel does not undo it. Paths already in paths_
// keep their old prefix.
void CDlgDriveMappings::OnSetPrefix() {
    try {
        pair_->m_pTarget->SetDefaultDriveMappingPrefix(prefix_->text().toStdU16String());
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

void CDlgDriveMappings::OnCheckConflicts() {
    OnSet();
    try {
        std::vector<CObDriveMapping> check;
        // Only drive letters are checked; the registry slot is left out, in line with the 26 names
        // ConflictsText takes.
        for (int slot = 0; slot < 26; ++slot) {
            if (!paths_[slot].isEmpty()) check.emplace_back(static_cast<uint32_t>(slot), paths_[slot].toStdU16String());
        }
        std::vector<CObServer*> conflicts;
        pair_->CheckDriveMappings(check, conflicts);
        std::array<QString, 26> names;
        // The answer is indexed by slot, as ConflictsText expects. The two bounds allow for a
        // vector shorter or longer than 26 entries; names not reached stay empty and count as no
        // conflict.
        for (size_t slot = 0; slot < conflicts.size() && slot < names.size(); ++slot)
            names[slot] = wb::ServerName(conflicts[slot]);
        UiSeam().MessageBox(this, ConflictsText(paths_, names), QMessageBox::Information);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}
