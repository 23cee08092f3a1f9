// The wizard's pages on what the policy protects: the kind of data
// (page 4), the offer of an additional Registry policy (page 5), the
// selection window bound for the files page (page 6) and the policy
// names with their defaults and checks (page 9).
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "ax/axlvw.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace {

using PolicyEditor::ArrayName;
using PolicyEditor::Control;

// The content column as buildPages works it out: x = 140 and 520 - 140 - 12 = 368. Here kWidth is
// the width of that column, while in the build unit the same name is the width of the whole form.
constexpr int kLeft = 140;
constexpr int kWidth = 368;

// Gives a control its final position and lifts the explicit hide set by later(). Showing a child
// of a hidden frame does not display it yet; it appears together with its page. The control is
// returned so that calls can be chained.
template <class T>
T* place(T* control, const QRect& at) {
    control->setGeometry(at);
    control->show();
    return control;
}

// The parent owns the new label. The object name is what lets Control find it again, as
// PrepareNamesPage does for lblName and lblPolicyName.
QLabel* label(QWidget* parent, const QString& name, const QString& text, const QRect& at) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return place(l, at);
}

// A null server, or one without the property, gives an empty string, so texts built from it lose
// the name but need no check of their own.
QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

}  // namespace

// Completes pages 4, 5 and 9 with the controls buildPages left hidden, and adds the labels around
// them. The controls found by name are used at once, so buildPages must have run first with the
// same names.
void frmProtWiz::buildDataPages() {
    QWidget* p4 = fraStep[4];
    label(p4, ArrayName(QStringLiteral("lblstep"), 4), QStringLiteral("What data would you like to back up with this policy?"),
          QRect(kLeft, 24, kWidth, 34));
    // The options stand 60 apart. The explanations of the first two sit 24 below their option, at
    // 88 and 148; the third has none.
    const int tops[] = {64, 124, 184};
    for (int i = 0; i < 3; ++i) {
        auto* option = place(Control<QRadioButton>(this, QStringLiteral("optInfo"), i), QRect(kLeft, tops[i], kWidth, 22));
        // setChecked emits toggled as well, so the preset made in EnterDataPage passes through
        // optInfo_Click just like a click by the user.
        connect(option, &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) optInfo_Click(i);
        });
    }
    label(p4, ArrayName(QStringLiteral("lblstep"), 21),
          QStringLiteral("Select to back up all data on the source system (excluding the NT Registry)."),
          QRect(kLeft + 20, 88, kWidth - 20, 30));
    label(p4, ArrayName(QStringLiteral("lblstep"), 22),
          QStringLiteral("Select to back up a database, application, or a group of selected files."),
          QRect(kLeft + 20, 148, kWidth - 20, 30));

    auto* registry = place(Control<QLabel>(this, QStringLiteral("lblRegistry")), QRect(kLeft, 24, kWidth, 80));
    registry->setWordWrap(true);
    registry->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(Control<QCheckBox>(this, QStringLiteral("chkProtReg")), QRect(kLeft, 112, kWidth, 22));

    QWidget* p9 = fraStep[9];
    label(p9, QStringLiteral("lblName"), QString(), QRect(kLeft, 24, kWidth, 80));
    const char* const prompts[] = {"&File/Directory policy name:", "&Registry policy name:"};
    for (int i = 0; i < 2; ++i) {
        // The boxes land at y = 134 and 186, with their prompts 20 above at 114 and 166.
        auto* box = place(Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i), QRect(kLeft, 134 + 52 * i, kWidth, 22));
        box->setToolTip(QStringLiteral("Descriptive policy name"));
        // The wizard watches the box itself, which is how eventFilter learns that it gained the
        // focus.
        box->installEventFilter(this);
        auto* prompt = label(p9, ArrayName(QStringLiteral("lblPolicyName"), i), QString::fromLatin1(prompts[i]),
                             QRect(kLeft, 114 + 52 * i, kWidth, 18));
        // With the buddy set, the shortcut letter marked by & in the prompt moves the focus to the
        // box.
        prompt->setBuddy(box);
    }
    auto* options = new QPushButton(QStringLiteral("&Options..."), p9);
    options->setObjectName(QStringLiteral("cmdJobOptions"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // this one while it has the focus or stands first in line.
    options->setAutoDefault(false);
    place(options, QRect(kLeft + kWidth - 100, 240, 100, 26));
}

// The type is tested first, so the lookups by name are made for focus events alone. The event is
// not consumed: the base class decides the result, and the box still handles its own focus after
// its text has been selected.
bool frmProtWiz::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn)
        for (int i = 0; i < 2; ++i)
            if (watched == Control(this, QStringLiteral("txtPolicyName"), i)) txtPolicyName_GotFocus(i);
    return QDialog::eventFilter(watched, event);
}

void frmProtWiz::txtPolicyName_GotFocus(int index) {
    Holdfast::SelectAllText(Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), index));
}

// Runs for a change of the kind of data, whichever it is, so the index is not used. Setting
// DataChosen stops EnterDataPage from presetting an option again.
void frmProtWiz::optInfo_Click(int) {
    DataChosen = true;
    // The empty policy made for the former kind of data no longer fits.
    if (NewPolicy) {
        // DestroyList is called by name while the object is still held, since reset() gives it up.
        // CreatePolicies keeps the same order.
        QMetaObject::invokeMethod(NewPolicy.get(), "DestroyList");
        NewPolicy.reset();
        // The size belonged to the group of the discarded policy. EnterPriorityPage stores counts
        // from 0 up, so -1 cannot be mistaken for one of them.
        GroupSize = -1;
    }
}

// Prepares page 4, 5 or 9 just before it is used; other page numbers pass through without effect.
void frmProtWiz::EnterDataPage(int16_t page) {
    auto option = [this](int i) { return Control<QRadioButton>(this, QStringLiteral("optInfo"), i); };
    if (page == 4) {
        if (!DataChosen) {
            // A pair without policies is offered all files (0); one that has some already is
            // offered selected files (1).
            QRadioButton* preset = option(PairPolicyCount == 0 ? 0 : 1);
            // setChecked on a button that is already checked emits no signal, so the handler is
            // called directly in that case. Otherwise the signal calls it, and either way
            // DataChosen ends up true.
            if (preset->isChecked()) optInfo_Click(PairPolicyCount == 0 ? 0 : 1);
            else preset->setChecked(true);
        }
        // LeaveMappingsPage can withdraw RegistryAllowed, so the option is set again on each entry
        // to the page.
        option(2)->setEnabled(RegistryAllowed);
    } else if (page == 5) {
        auto* offer = Control<QCheckBox>(this, QStringLiteral("chkProtReg"));
        if (offer->checkState() == Qt::PartiallyChecked) offer->setCheckState(Qt::Checked);
        // The text is built from RegistryTemplate and not from what the label shows, so the
        // placeholders are still there when the page is entered again with other systems.
        QString text = Holdfast::ReplaceWord(RegistryTemplate, nameOf(SourceServer.get()), QStringLiteral("XXX"));
        text = Holdfast::ReplaceWord(text, optBackup[0]->isChecked() ? QStringLiteral("Backup Service") : QStringLiteral("Replica Service"),
                                     QStringLiteral("YYY"));
        text = Holdfast::ReplaceWord(text, nameOf(TargetServer.get()), QStringLiteral("ZZZ"));
        Control<QLabel>(this, QStringLiteral("lblRegistry"))->setText(text);
    } else if (page == 9) {
        Holdfast::SetBusyNav(this, true);
        PrepareNamesPage();
        Holdfast::SetBusyNav(this, false);
    }
}

// Points the selection window at the target server, then lets InitLister join the source server,
// the new policy, the window and the rules form. get() lends these objects; the wizard keeps them.
// FilesPrepared is set last, once the binding has been done.
void frmProtWiz::PrepareFilesPage() {
    Holdfast::SetBusyNav(this, true);
    frmSizer* sizer = frmSizer::Get(this);
    sizer->KRFiles->setHXServer(TargetServer.get());
    PolicyEditor::InitLister(SourceServer.get(), NewPolicy.get(), sizer, frmRules::Get(this));
    Holdfast::SetBusyNav(this, false);
    FilesPrepared = true;
}

// Without a rules form nothing can have been selected, so the count is 0.
int frmProtWiz::SelectionCount() const {
    frmRules* rules = frmRules::Instance();
    return rules ? rules->KRRules->ItemCount() : 0;
}

bool frmProtWiz::FilesMapped() {
    frmRules* rules = frmRules::Instance();
    // The rule set returned by Context is owned here and deleted on return, so it lives just long
    // enough for the checks below. With no form or no set there is nothing to check and the answer
    // is true.
    const std::unique_ptr<QObject> set(rules ? rules->KRRules->Context() : nullptr);
    if (!set) return true;
    constexpr int kWizardAdvice = 1;
    // A pair that already replicates is checked against the pair itself. Otherwise the mappings
    // exist in the wizard's list alone, and the rules are checked against that.
    if (PairHasReplica) return PolicyEditor::CheckRulesForPair(set.get(), Pair.get(), kWizardAdvice, this);
    return PolicyEditor::CheckRulesForList(set.get(), Control<QTreeWidget>(this, QStringLiteral("lvwMappings")), kWizardAdvice, this);
}

// Decides which of the two names are needed, shows those boxes and fills in defaults. With option
// 0 and the extra Registry policy both boxes appear; with option 2 alone just the Registry box
// does.
void frmProtWiz::PrepareNamesPage() {
    auto chosen = [this](int i) { return Control<QRadioButton>(this, QStringLiteral("optInfo"), i)->isChecked(); };
    const bool additional = Control<QCheckBox>(this, QStringLiteral("chkProtReg"))->checkState() == Qt::Checked;
    const bool filePolicy = chosen(0) || chosen(1);
    const bool registryPolicy = additional || chosen(2);
    QString text = additional ? QStringLiteral("Choose a name for each policy (one for the file and directory data and one for the "
                                               "Registry).")
                              : QStringLiteral("Choose a name for this policy.");
    text += QStringLiteral(" You may want to use a descriptive name. For example it may indicate the policy's source and/or ");
    text += QStringLiteral("backup systems, the data being backed up, or the schedule.");
    Control<QLabel>(this, QStringLiteral("lblName"))->setText(text);
    // Same index as txtPolicyName. The enabled state is more than looks: CheckNames reads it to
    // tell which names count.
    const bool wanted[] = {filePolicy, registryPolicy};
    for (int i = 0; i < 2; ++i) {
        auto* box = Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i);
        box->setVisible(wanted[i]);
        box->setEnabled(wanted[i]);
        Control(this, QStringLiteral("lblPolicyName"), i)->setVisible(wanted[i]);
    }
    const QString verb = optBackup[0]->isChecked() ? QStringLiteral("Backup") : QStringLiteral("Replicate");
    const QString source = nameOf(SourceServer.get());
    auto* fileName = Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), 0);
    // Filling in an empty box alone keeps a name the user typed, or an earlier default, when the
    // page is visited again.
    if (fileName->text().isEmpty() && filePolicy) {
        const QString base = verb + (chosen(0) ? QStringLiteral(" all files") : QStringLiteral(" selected files")) +
                             QStringLiteral(" on ") + source;
        QString name = base;
        // FindPolicy gives 0 or more for a name that is taken. With two policies in the pair,
        // called base and "base (1)", the loop moves from base to (1), then to (2), finds that
        // free and stops.
        if (PairPolicyCount > 0) {
            // Bounded by the pair's policies: each step passes one of them.
            for (int counter = 1; counter <= PairPolicyCount + 1 && HelperLists().FindPolicy(name) >= 0; ++counter)
                name = base + QStringLiteral(" (") + QString::number(counter) + u')';
        }
        fileName->setText(name);
    }
    auto* registryName = Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), 1);
    if (registryName->text().isEmpty() && registryPolicy) registryName->setText(verb + QStringLiteral(" Registry on ") + source);
}

// Reports the first problem found and stops there. The checks go from cheap to costly: missing
// names, two equal names, then names already in use.
bool frmProtWiz::CheckNames() {
    auto box = [this](int i) { return Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i); };
    auto refuse = [this](QLineEdit* focus, const QString& text) {
        UiSeam().MessageBox(this, text, QMessageBox::Warning);
        // The focus is not moved here; the box is only recorded in FocusControl. Returning false
        // lets the checks below refuse and leave in one statement.
        FocusControl = focus;
        return false;
    };
    for (int i = 0; i < 2; ++i)
        if (box(i)->isEnabled() && box(i)->text().isEmpty()) return refuse(box(i), QStringLiteral("Please specify a name for this policy."));
    // The comparison is exact, so names that differ in case pass it. The second box is the one
    // marked for correction.
    if (box(0)->isEnabled() && box(1)->isEnabled() && box(0)->text() == box(1)->text())
        return refuse(box(1), QStringLiteral("Policy names must be unique; please change one of them."));
    // As in PrepareNamesPage, a pair without policies needs no lookup.
    if (PairPolicyCount > 0)
        for (int i = 0; i < 2; ++i)
            if (box(i)->isEnabled() && HelperLists().FindPolicy(box(i)->text()) >= 0)
                return refuse(box(i), QStringLiteral("A policy with name already exists; please select a unique name."));
    return true;
}
