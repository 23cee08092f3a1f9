// Drive mappings: where each source volume and the source's registry land
// on the target, edited as a two-column list (source, destination) and
// checked against the other pairs of the target and against the rules.
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

#include "console/frmbrowse.h"
#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"

namespace PolicyEditor {

namespace {

// Turns mapping text, a run of "source>destination|" entries, into rows of the lvwMappings tree
// and back again. FillMappings merges the source's volume string with stored entries or a default
// folder, while MappingsText writes the rows out for storing and for the conflict and rule checks.
// Single rows are edited through txtMap: ShowMapping copies the current row into the box, and
// StoreMapping copies the box back. Nothing reaches the pair object until StoreMappings runs, so
// the list checks see unsaved edits. Conflict and rule checks return opposite senses of true.
const QString kRegistry = QStringLiteral("Registry");
const QString kCrLf = QStringLiteral("\r\n");
constexpr int kStyleExclamation = 48;
constexpr int kStyleYesNo = 4;
constexpr int kStateUp = 2;

// The returned pointer owns the object, so reading the property hands the caller something it must
// delete. It is deleted when the pointer leaves scope, and a raw pointer taken from it must not
// outlive that. A null `from` gives an empty pointer.
std::unique_ptr<QObject> objectOf(const QObject* from, const char* property) {
    return std::unique_ptr<QObject>(from ? from->property(property).value<QObject*>() : nullptr);
}

// A null server gives an empty string, which FillMappings reads as no volume present on any
// letter.
QString volumesOf(const QObject* server) { return server ? server->property("VolumeList").toString() : QString(); }

// The text up to the first of `until`, or the whole text; `rest` keeps
// what follows the delimiter.
QString takeUntil(QString& rest, QChar until) {
    // With "D:\x|E:\>F:\y|" and '|', this returns "D:\x" and leaves "E:\>F:\y|" in `rest`. When
    // the delimiter is absent, `rest` becomes empty, and the loops that call this rely on that to
    // end.
    const qsizetype at = rest.indexOf(until);
    QString taken = at < 0 ? rest : rest.left(at);
    rest = at < 0 ? QString() : rest.mid(at + 1);
    return taken;
}

// A row's text back to the source it maps: up to and including its first
// colon, then a backslash ("C: (NTFS)" is C:\); the registry's is itself.
QString sourceOf(const QString& rowText) {
    // Only the first colon counts, so the file system or offline note after it is dropped. A row
    // loaded straight from stored text, such as "C:\", also comes back as "C:\", so both kinds of
    // row store alike.
    const qsizetype colon = rowText.indexOf(u':');
    return colon < 0 ? rowText : rowText.left(colon + 1) + u'\\';
}

void addRow(QTreeWidget* list, const QString& source, const QString& destination) {
    // Constructing the item with the list as parent appends it and gives the list ownership, so
    // the pointer need not be kept.
    new QTreeWidgetItem(list, QStringList{source, destination});
}

QTreeWidgetItem* selectedRow(QWidget* form) { return Control<QTreeWidget>(form, QStringLiteral("lvwMappings"))->currentItem(); }

}  // namespace

// Shows one row per drive letter that either exists on the source or has a stored entry, then a
// registry row in every case. A stored destination wins over the default path, and with neither
// the destination stays blank. The target's volumes go only to the log. The default path must
// already end in a backslash, because the letter or "Registry" is appended directly.
void FillMappings(const QString& targetVolumes, const QString& sourceVolumes, const QString& defaultPath, const QString& mappings,
                  QTreeWidget* list) {
    Holdfast::LogMsg(QStringLiteral("FillMappings:"));
    Holdfast::LogMsg(QStringLiteral("  psVols: ") + sourceVolumes);
    Holdfast::LogMsg(QStringLiteral("  tsVols: ") + targetVolumes);
    Holdfast::LogMsg(QStringLiteral("  default:") + defaultPath);
    Holdfast::LogMsg(QStringLiteral("  mappings:") + mappings);
    list->clear();
    list->setHeaderLabels({QStringLiteral("Source"), QStringLiteral("Target")});
    for (int i = 0; i < 26; ++i) {
        // The position in the volume string is the drive letter: index 0 is A, so "002" describes
        // an NTFS volume C and nothing else.
        const QChar letter(u'A' + i);
        // Searching for the letter together with ":\>" keeps a destination such as "C:\Data" from
        // being taken for the entry of drive C, since no '>' follows its backslash.
        const qsizetype entry = mappings.indexOf(QString(letter) + QStringLiteral(":\\>"), 0, Qt::CaseSensitive);
        // A volume string shorter than 26 characters counts as '0', absent, for the remaining
        // letters.
        const QChar kind = i < sourceVolumes.size() ? sourceVolumes.at(i) : QChar(u'0');
        // An absent volume that still has a stored entry is kept and labelled offline. Skipping it
        // would drop its mapping the next time the list is written out by MappingsText.
        if (kind == u'0' && entry < 0) continue;
        const QString text = QString(letter) + (kind == u'1'   ? QStringLiteral(": (FAT)")
                                                : kind == u'2' ? QStringLiteral(": (NTFS)")
                                                               : QStringLiteral(": (offline)"));
        QString destination;
        if (entry >= 0) {
            // For "C:\>D:\Data|" the text after '>' is "D:\Data|", and cutting at '|' leaves
            // "D:\Data".
            QString rest = mappings.mid(mappings.indexOf(u'>', entry) + 1);
            destination = takeUntil(rest, u'|');
        } else if (!defaultPath.isEmpty()) {
            destination = defaultPath + letter;
        }
        addRow(list, text, destination);
    }
    QString destination;
    // The registry has no letter or colon, so it is looked up by its own name and follows the same
    // order: stored entry, then default, then blank.
    const qsizetype registry = mappings.indexOf(kRegistry + u'>');
    if (registry >= 0) {
        QString rest = mappings.mid(registry + kRegistry.size() + 1);
        destination = takeUntil(rest, u'|');
    } else if (!defaultPath.isEmpty()) {
        destination = defaultPath + kRegistry;
    }
    addRow(list, kRegistry, destination);
}

// Proposes destinations for a new pair. A base of "E:\Rep" and a source named SRV give the default
// path "E:\Rep\SRV\", so drive C lands on "E:\Rep\SRV\C" and the registry on
// "E:\Rep\SRV\Registry".
void FillDefaultMappings(const QString& base, QObject* target, QObject* source, QTreeWidget* list) {
    QString defaultPath = base;
    // The backslash is added only when missing, so "E:\Rep" and "E:\Rep\" give the same result.
    if (!defaultPath.endsWith(u'\\')) defaultPath += u'\\';
    defaultPath += (source ? source->property("Name").toString() : QString()) + u'\\';
    FillMappings(volumesOf(target), volumesOf(source), defaultPath, QString(), list);
}

// Lists the source's present volumes with blank destinations, as neither a default nor stored
// mappings are passed on.
void FillPairVolumes(QObject* pair, QTreeWidget* list) {
    const auto target = objectOf(pair, "TS");
    const auto source = objectOf(pair, "PS");
    FillMappings(volumesOf(target.get()), volumesOf(source.get()), QString(), QString(), list);
}

void LoadPairMappings(QTreeWidget* list, QObject* pair) {
    if (!pair) return;
    const QString stored = pair->property("DriveMappings").toString();
    const auto target = objectOf(pair, "TS");
    const QString targetVolumes = volumesOf(target.get());
    // With the pair up, the source's current volumes are merged with the stored entries, so
    // volumes not yet mapped appear too, with a blank destination.
    if (pair->property("State").toInt() == kStateUp) {
        const auto source = objectOf(pair, "PS");
        FillMappings(targetVolumes, volumesOf(source.get()), QString(), stored, list);
        return;
    }
    // The source cannot be asked for its volumes: its stored entries as
    // they stand. An entry that lost its closing "|" still shows, its
    // destination running to the end.
    QString rest = stored;
    // Each pass consumes at least one character, and the guard also caps the list at 64 entries
    // however long the stored text is.
    for (int guard = 0; guard < 64 && !rest.isEmpty(); ++guard) {
        const QString source = takeUntil(rest, u'>');
        // Nothing after '>' means there is no destination to show, so the trailing fragment gets
        // no row.
        if (rest.isEmpty()) break;
        const QString destination = takeUntil(rest, u'|');
        addRow(list, source, destination);
    }
}

// The inverse of FillMappings. A row "C: (NTFS)" with "D:\Rep\C" becomes "C:\>D:\Rep\C|", and the
// registry row becomes "Registry>D:\Rep\Registry|".
QString MappingsText(const QTreeWidget* list) {
    QString text;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list->topLevelItem(i);
        const QString destination = row->text(1).trimmed();
        // A blank destination means the source is not mapped, and leaving the row out is how that
        // is stored.
        if (destination.isEmpty()) continue;
        text += sourceOf(row->text(0)) + u'>' + destination + u'|';
    }
    return text;
}

// Goes through MappingsText so that the result is trimmed just as it would be stored. An unmapped
// registry has no entry there and gives a null string.
QString RegistryMapping(const QTreeWidget* list) {
    const QString text = MappingsText(list);
    const qsizetype at = text.indexOf(kRegistry + u'>');
    if (at < 0) return QString();
    QString rest = text.mid(at + kRegistry.size() + 1);
    return takeUntil(rest, u'|');
}

bool StoreMappings(QWidget* form, QObject* pair) {
    pair->setProperty("DriveMappings", MappingsText(Control<QTreeWidget>(form, QStringLiteral("lvwMappings"))));
    return true;
}

// Returns true when there are conflicts, which have then already been shown to the user. The
// list's text is passed, not the pair's stored mappings, so edits can be checked before
// StoreMappings.
bool CheckPairMappings(QObject* pair, const QTreeWidget* list, QWidget* parent) {
    QString conflicts;
    QMetaObject::invokeMethod(pair, "PPMappingCheck", Q_RETURN_ARG(QString, conflicts), Q_ARG(QString, MappingsText(list)));
    return ShowConflicts(conflicts, parent);
}

// For a pair that does not exist yet the target is asked instead, and the source is passed along
// because no pair object can supply it. True again means conflicts were found.
bool CheckNewPairMappings(QObject* source, QObject* target, const QTreeWidget* list, QWidget* parent) {
    QString conflicts;
    QMetaObject::invokeMethod(target, "PPMappingCheck", Q_RETURN_ARG(QString, conflicts), Q_ARG(QObject*, source),
                              Q_ARG(QString, MappingsText(list)));
    return ShowConflicts(conflicts, parent);
}

bool ShowConflicts(const QString& conflicts, QWidget* parent) {
    // The raw answer decides the result, not the parsed lines: a non-empty answer that yields no
    // lines still shows the heading and counts as a conflict.
    if (conflicts.isEmpty()) return false;
    QString message = QStringLiteral("The following mapping conflicts must be resolved:");
    for (const QString& line : ParseConflicts(conflicts))
        if (!line.isEmpty()) message += kCrLf + line;
    Holdfast::MsgBox(parent, message, kStyleExclamation);
    return true;
}

// Reads both forms the checks answer in: the target's "L>dest|system;"
// and the pair's "L;dest;system;". The source's own delimiter tells
// which one an entry is in.
QStringList ParseConflicts(const QString& conflicts) {
    QStringList lines;
    QString rest = conflicts;
    for (int guard = 0; guard < 64 && !rest.isEmpty(); ++guard) {
        const qsizetype arrow = rest.indexOf(u'>');
        const qsizetype semi = rest.indexOf(u';');
        if (arrow < 0 && semi < 0) break;
        // The delimiter that comes first decides. "C>D:\x|S1;" is the target's form and
        // "C;D:\x;S1;" the pair's; both give "Drive C mapped to D:\x conflicts with a mapping for
        // system S1". Deciding per entry lets both forms stand in one answer.
        const bool targetForm = arrow >= 0 && (semi < 0 || arrow < semi);
        const QString source = takeUntil(rest, targetForm ? u'>' : u';');
        if (rest.isEmpty()) break;
        const QString destination = takeUntil(rest, targetForm ? u'|' : u';');
        // An entry cut off before its system name is dropped, but a last system name without its
        // closing ';' is still taken.
        if (rest.isEmpty()) break;
        const QString system = takeUntil(rest, u';');
        const QString tail = QStringLiteral(" mapped to ") + destination + QStringLiteral(" conflicts with a mapping for system ") + system;
        lines << (source == kRegistry ? QStringLiteral("The ") : QStringLiteral("Drive ")) + source + tail;
    }
    return lines;
}

// Returns true when no rule lacks a mapping, the reverse of the conflict checks above. The pair
// object itself is passed to the rule set here; CheckRulesForList passes the list's unsaved text.
bool CheckRulesForPair(QObject* rules, QObject* pair, int mode, QWidget* parent) {
    QString missing;
    QMetaObject::invokeMethod(rules, "CheckPPMappings", Q_RETURN_ARG(QString, missing), Q_ARG(QObject*, pair));
    if (missing.isEmpty()) return true;
    ShowMissingMappings(rules, missing, mode, parent);
    return false;
}

bool CheckRulesForList(QObject* rules, const QTreeWidget* list, int mode, QWidget* parent) {
    QString missing;
    QMetaObject::invokeMethod(rules, "CheckStrMappings", Q_RETURN_ARG(QString, missing), Q_ARG(QString, MappingsText(list)));
    if (missing.isEmpty()) return true;
    ShowMissingMappings(rules, missing, mode, parent);
    return false;
}

void ShowMissingMappings(QObject* rules, const QString& missing, int mode, QWidget* parent) {
    QString message = QStringLiteral("You need to create replication mappings for the following rules:");
    // The answer is a ';' separated list of rule indexes, such as "0;3;", and empty parts are
    // skipped.
    for (const QString& index : missing.split(u';', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int i = index.trimmed().toInt(&ok);
        QObject* item = nullptr;
        if (ok) QMetaObject::invokeMethod(rules, "Item", Q_RETURN_ARG(QObject*, item), Q_ARG(int, i));
        // Takes ownership of the rule that Item returned, so it is deleted after each pass.
        const std::unique_ptr<QObject> rule(item);
        // An index that is not a number, or that yields no rule, is shown as it came, so the user
        // still sees a line for it.
        message += kCrLf + (rule ? rule->property("Path").toString() : index);
    }
    // The mode only chooses the closing advice; a value other than 1 or 2 adds none.
    if (mode == 1)
        message += kCrLf + QStringLiteral("Create a mapping by selecting properties of a policy") + kCrLf +
                   QStringLiteral("for these systems or delete the offending rules.");
    else if (mode == 2)
        message += kCrLf + QStringLiteral("You must delete the offending rules.");
    Holdfast::MsgBox(parent, message, kStyleExclamation);
}

void MappingsClick(const QString& targetName, const QString& sourceName, QWidget* form) {
    auto* list = Control<QTreeWidget>(form, QStringLiteral("lvwMappings"));
    if (list->topLevelItemCount() == 0) return;
    QTreeWidgetItem* row = list->currentItem();
    if (!row) row = list->topLevelItem(0);
    // The row must be current before ShowMapping, which finds it through the list's current item.
    // With no selection the first row is taken.
    list->setCurrentItem(row);
    ShowMapping(targetName, sourceName, form);
    list->setFocus();
}

void ShowMapping(const QString& targetName, const QString& sourceName, QWidget* form) {
    if (Holdfast::IsBusy()) return;
    const QTreeWidgetItem* row = selectedRow(form);
    if (!row) return;
    auto* box = Control<QLineEdit>(form, QStringLiteral("txtMap"));
    box->setText(row->text(1));
    // For a row "C: (NTFS)" without destination the label reads "Data from C: (NTFS) on" the
    // source, "cannot be replicated to" the target.
    const QString data = QStringLiteral("Data from ") + row->text(0) + QStringLiteral(" on ") + sourceName;
    Control<QLabel>(form, QStringLiteral("lblMap"))
        ->setText(box->text().isEmpty() ? data + QStringLiteral(" cannot be replicated to ") + targetName
                                        : data + QStringLiteral(" will be stored on ") + targetName + QStringLiteral(" at:"));
    auto* browse = Control<QPushButton>(form, QStringLiteral("cmdMapBrowse"));
    // A non-empty Tag on the button holds back enabling, and the button then keeps its present
    // state.
    if (browse->property("Tag").toString().isEmpty()) browse->setEnabled(true);
    Control<QPushButton>(form, QStringLiteral("cmdMapDelete"))->setEnabled(!box->text().isEmpty());
}

void BrowseMapping(QWidget* form) {
    auto* box = Control<QLineEdit>(form, QStringLiteral("txtMap"));
    const QTreeWidgetItem* row = selectedRow(form);
    // The dialog takes its input from these shared values and leaves its answer in BrowsePath and
    // DialogOK, so they must be set before Browse and read after it.
    Holdfast::BrowsePath = box->text();
    Holdfast::BrowseTarget = row ? row->text(0) : QString();
    Holdfast::PauseWaitMode = QStringLiteral("map");
    frmBrowse::Browse(form);
    form->activateWindow();
    if (!Holdfast::DialogOK) return;
    // Only the box and its Tag change here; the row keeps its old destination until StoreMapping
    // runs.
    box->setText(Holdfast::BrowsePath);
    box->setProperty("Tag", Holdfast::BrowsePath);
    Control<QPushButton>(form, QStringLiteral("cmdMapDelete"))->setEnabled(!box->text().isEmpty());
}

void StoreMapping(QWidget* form) {
    QTreeWidgetItem* row = selectedRow(form);
    if (row) row->setText(1, Control<QLineEdit>(form, QStringLiteral("txtMap"))->text());
}

bool DeleteMapping(QWidget* form, const QString& targetName, const QString& sourceName) {
    if (Holdfast::MsgBox(form, QStringLiteral("Are you sure you want to delete this mapping path?"), kStyleYesNo,
                         QStringLiteral("Really delete?")) != Holdfast::kAnswerYes)
        return false;
    // The order matters: StoreMapping copies the emptied box into the row, and ShowMapping then
    // reads the row back to update the label and the Delete button. The row itself stays, with a
    // blank destination.
    Control<QLineEdit>(form, QStringLiteral("txtMap"))->clear();
    StoreMapping(form);
    ShowMapping(targetName, sourceName, form);
    return true;
}

}  // namespace PolicyEditor
