// The Database Option's change-detection choice and the network link
// speeds. Choosing an option button from code runs its click handler at
// once; DetectionGuard makes that nested confirmation accept without
// asking the user.
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>

#include <array>

#include "console/holdfast.h"
#include "console/policies/policyeditor.h"

namespace PolicyEditor {

namespace {

// The bit of the job's Flags that says the detection choice applies. It is set and cleared alone:
// Flags 5 becomes 7 when grouped and 5 again when not.
constexpr int32_t kGroup = 2;
// These numbers index both kButtons and kSettings and are what LastDetection holds, so the three
// must keep the same order.
constexpr int kAutomatic = 0, kWriteOrder = 1, kManual = 2;
const std::array<const char*, 3> kButtons{"optAutomatic", "optWriteOrder", "optManual"};
// XActionSetting of each button.
constexpr std::array<int, 3> kSettings{2, 1, 3};

// Throws when the form lacks the button; which must be 0 to 2, as the array is indexed unchecked.
QRadioButton* button(QWidget* form, int which) { return Control<QRadioButton>(form, QString::fromLatin1(kButtons[size_t(which)])); }

void select(QWidget* form, int which) { button(form, which)->setChecked(true); }

// The checked button's index, or -1 when none is checked.
int selected(QWidget* form) {
    for (int i = 0; i < 3; ++i)
        if (button(form, i)->isChecked()) return i;
    return -1;
}

const QString kNewLine = QStringLiteral("\r\n");

// Joins the parts with line breaks for a message box; an empty part gives a blank line.
QString lines(std::initializer_list<const char*> parts) {
    QStringList all;
    for (const char* p : parts) all << QString::fromLatin1(p);
    return all.join(kNewLine);
}

// Any answer other than yes, closing the box included, counts as a refusal.
bool ask(QWidget* form, const QString& title, const QString& text) {
    return Holdfast::MsgBox(form, text, 4 + 48, title) == Holdfast::kAnswerYes;
}

}  // namespace

void LoadDetection(QWidget* form, QObject* jobParams) {
    // Raised before the first select, so that a click handler which calls ConfirmDetection gets
    // true at once and no warning appears while a policy loads.
    DetectionGuard = true;
    auto* grouped = Control<QCheckBox>(form, QStringLiteral("chkGrouped"));
    const int32_t flags = jobParams->property("Flags").toInt();
    if (flags & kGroup) {
        grouped->setChecked(true);
        const int setting = jobParams->property("XActionSetting").toInt();
        // Turns the stored setting back into a button: setting 1 matches kSettings[1], so
        // optWriteOrder is chosen and LastDetection becomes 1. A setting outside the table leaves
        // both the buttons and LastDetection as they were.
        for (int i = 0; i < 3; ++i)
            if (kSettings[size_t(i)] == setting) {
                select(form, i);
                LastDetection = int16_t(i);
            }
    } else {
        grouped->setChecked(false);
        select(form, kAutomatic);
        LastDetection = kAutomatic;
        for (int i = 0; i < 3; ++i) button(form, i)->setEnabled(false);
    }
    DetectionGuard = false;
}

// Asks about the newly chosen button and returns whether it stands. Manual always warns, write
// order only on request, automatic never. A refusal puts the previous choice back.
bool ConfirmDetection(QWidget* form, bool warnWriteOrder) {
    if (DetectionGuard) return true;
    // Stays up through the message box and the select below, so a nested call neither asks again
    // nor changes LastDetection.
    DetectionGuard = true;
    const int now = selected(form);
    bool accepted = true;
    if (now == kManual) {
        accepted = ask(form, QStringLiteral("Manual and/or External Detection"),
                       lines({"Warning: This method will not backup any data", "unless you indicate that the data is safe. This",
                              "can be done from the Management Console", "or can be automated using a COM interface.", "",
                              "Failure to consistently perform this action", "will result in no data being backed up.", "",
                              "Are you sure you want to use this method?"}));
    } else if (now == kWriteOrder && warnWriteOrder) {
        accepted = ask(form, QStringLiteral("No Detection"),
                       lines({"Warning: This method should only be used", "when backing up databases that have",
                              "integrated transaction logs. The database", "and log files must be selected by this policy.", "",
                              "If you are unsure if this database uses", "transaction logs, select the Automatic",
                              "Detection method instead.", "", "Are you sure you want to use this method?"}));
    }
    if (!accepted) {
        // LastDetection still holds the choice before this click, as it is updated only after
        // acceptance.
        select(form, LastDetection);
        DetectionGuard = false;
        return false;
    }
    // With no button checked the last accepted choice is kept, since -1 would not index kButtons
    // on a later refusal.
    if (now >= 0) LastDetection = int16_t(now);
    DetectionGuard = false;
    return true;
}

// A DestStore of 2 starts on automatic, any other value on write order.
void DefaultDetection(QWidget* form, const CWizardOptions& options) {
    const int which = options.DestStore != 2 ? kWriteOrder : kAutomatic;
    DetectionGuard = true;
    select(form, which);
    DetectionGuard = false;
    // Recorded by hand, because a guarded ConfirmDetection returns before it would store the
    // choice.
    LastDetection = int16_t(which);
}

void StoreDetection(QWidget* form, QObject* jobParams, bool grouped) {
    const int32_t flags = jobParams->property("Flags").toInt();
    if (grouped) {
        jobParams->setProperty("Flags", flags | kGroup);
        const int now = selected(form);
        // The same pairs as kSettings, written out; a change to one must be made in the other, or
        // a stored choice loads as a different button.
        jobParams->setProperty("XActionSetting", now == kAutomatic ? 2 : now == kWriteOrder ? 1 : 3);
    } else {
        jobParams->setProperty("Flags", flags & ~kGroup);
        // An ungrouped job gets automatic's setting, matching the button LoadDetection shows for
        // it.
        jobParams->setProperty("XActionSetting", 2);
    }
}

// Rounds up to the first entry at least as fast, which relies on the table running from slow to
// fast: if it held 100 and then 200, 150 would give the index of 200. Below 1 there is no choice,
// -1.
int16_t SpeedToIndex(int32_t kbps) {
    if (kbps < 1) return -1;
    const auto& table = Holdfast::LinkSpeedTable;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].kbps >= kbps) return int16_t(i);
    // Faster than every entry: the fastest, so that storing the choice
    // again never turns a fast link into the slowest.
    return int16_t(table.size() - 1);
}

int32_t IndexToSpeed(int index) {
    const auto& table = Holdfast::LinkSpeedTable;
    // Any index outside the table, -1 included, answers the last entry's speed.
    if (index < 0 || size_t(index) >= table.size()) return table.back().kbps;
    return table[size_t(index)].kbps;
}

void FillLinkList(QWidget* combo) {
    auto* box = qobject_cast<QComboBox*>(combo);
    if (!box) return;
    box->clear();
    // Items are added in table order, so a list position is also an index for IndexToSpeed.
    for (const auto& entry : Holdfast::LinkSpeedTable) box->addItem(entry.name, entry.kbps);
}

}  // namespace PolicyEditor
