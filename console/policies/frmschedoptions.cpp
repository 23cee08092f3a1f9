// "Schedule Options" and "Advanced Database Option": the wizard's
// run-option and change-detection dialogs, and the registration of the
// option dialogs by name.
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/frmoptions.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

using FormBuild::named;
using PolicyEditor::WizardOptions;

namespace {

// The constructor loads and the destructor saves a dialog's placement under the same key, so a
// changed key loses the place stored before.
const QString kSchedSetting = QStringLiteral("Schedule Options");
const QString kDetectSetting = QStringLiteral("AdvDBOptWindow");
const QString kProduct = QStringLiteral("Quillbank");

// Makes a named push button at a fixed place. Auto-default is off because a dialog otherwise makes
// its push buttons auto-default, and Enter in the number field would then press one of them.
QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

QRadioButton* option(QWidget* parent, const QString& name, const char* text, const QRect& at) {
    auto* b = named(new QRadioButton(QString::fromLatin1(text), parent), name);
    b->setGeometry(at);
    return b;
}

// A QPointer because the owner may delete the dialog as its child: the pointer then turns null,
// and Get builds a new one instead of handing out a dangling address.
QPointer<frmAdvDBOpt> detectInstance;

}  // namespace

// Builds the controls, then the placement, then the values from WizardOptions. The toggled
// connections exist before LoadRunOption runs, so a button checked while loading already passes
// through optRun_Click.
frmSchedOptions::frmSchedOptions(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmSchedOptions"));
    setWindowTitle(QStringLiteral("Schedule Options"));
    resize(470, 300);
    lblSchedOpt = FormBuild::label(this, QStringLiteral("lblSchedOpt"),
                                   QStringLiteral("Choose the frequency within a XXX job with which YYY synchronizes the files."),
                                   QRect(12, 10, 446, 36));
    // The options share one parent of their own so that they exclude
    // each other and nothing else.
    auto* runs = new QWidget(this);
    runs->setGeometry(12, 50, 446, 190);
    // The ampersands mark the Alt keys. They work through the caption's buddy, since the buttons
    // themselves have empty text.
    const char* texts[3] = {
        "&Continuous: Synchronize all data changed since the last time this job ran, then replicate changes as they happen, "
        "for as long as the job is scheduled to run.",
        "&Once: Synchronize all data changed since the last time this job ran, then terminate the job.",
        "C&yclic: Synchronize all changed data every"};
    // One row per option, relative to the runs widget. The button takes 20 by 20 at the row's top
    // left and the caption the rest: row 0 gives a caption at x 22, y 1, 424 wide and 55 high. The
    // third row ends at 270 to leave room for the number field at 272.
    const QRect at[3] = {QRect(0, 0, 446, 56), QRect(0, 62, 446, 44), QRect(0, 114, 270, 24)};
    for (int i = 0; i < 3; ++i) {
        // The button's own text cannot wrap: a wrapped caption stands
        // beside it and passes its clicks on to it.
        optRun[i] = option(runs, PolicyEditor::ArrayName(QStringLiteral("optRun"), i), "", QRect(at[i].topLeft(), QSize(20, 20)));
        optRun[i]->setAccessibleName(QString::fromLatin1(texts[i]));
        runCaption_[i] = FormBuild::label(runs, QString(), QString::fromLatin1(texts[i]), at[i].adjusted(22, 1, 0, 0));
        runCaption_[i]->setBuddy(optRun[i]);
        runCaption_[i]->installEventFilter(this);
        // A change of option toggles two buttons, one off and one on. Acting on the one going on
        // runs optRun_Click once per change.
        connect(optRun[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) optRun_Click(i);
        });
    }
    txtReschedule = named(new QLineEdit(runs), QStringLiteral("txtReschedule"));
    txtReschedule->setGeometry(272, 114, 60, 24);
    // At most six digits, so 999999 is the largest entry. The pattern also accepts an empty field,
    // so that it can be cleared while typing; the check for emptiness comes on leaving the field
    // and on OK.
    txtReschedule->setMaxLength(6);
    txtReschedule->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), txtReschedule));
    txtReschedule->installEventFilter(this);
    // textEdited, like activated on the box below, reports what the user does and not values set
    // by code, so loading the options does not mark the dialog as changed this way.
    connect(txtReschedule, &QLineEdit::textEdited, this, [this] { Holdfast::SetDirty(this, true); });
    cboReschedule = named(new QComboBox(runs), QStringLiteral("cboReschedule"));
    cboReschedule->addItems({QStringLiteral("minutes"), QStringLiteral("hours"), QStringLiteral("days")});
    cboReschedule->setGeometry(338, 114, 100, 24);
    connect(cboReschedule, &QComboBox::activated, this, [this] { Holdfast::SetDirty(this, true); });
    FormBuild::label(runs, QStringLiteral("Label1"), QStringLiteral("then wait until the next synchronization period begins."),
                     QRect(22, 146, 420, 22));
    cmdOK = button(this, "cmdOK", "OK", QRect(290, 260, 80, 28));
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(378, 260, 80, 28));
    connect(cmdOK, &QPushButton::clicked, this, &frmSchedOptions::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmSchedOptions::cmdCancel_Click);

    // Centred first, so that a placement restored by the next call overrides the centre.
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kSchedSetting);
    // The caption is built with placeholder words: XXX becomes "backup", and the next line puts
    // the product name in place of YYY.
    QString text = Holdfast::ReplaceWord(lblSchedOpt->text(), QStringLiteral("backup"), QStringLiteral("XXX"));
    lblSchedOpt->setText(Holdfast::ReplaceWord(text, kProduct, QStringLiteral("YYY")));
    // RunOption holds the index of the last accepted option, 0 to 2. optRun_Click uses it to index
    // optRun when it has to go back.
    RunOption = PolicyEditor::LoadRunOption(this, WizardOptions.JobType, WizardOptions.Interval, PolicyEditor::SchedIntervals);
    // Must stay last: filling the controls can run optRun_Click, which sets the mark.
    Holdfast::SetDirty(this, false);
}

frmSchedOptions::~frmSchedOptions() { Holdfast::SavePlacement(this, kSchedSetting); }

// Takes the new option if CheckRunOption agrees, else checks the former one again. Say RunOption
// is 1 and option 2 is refused: checking button 1 unchecks 2 and runs this method again with index
// 1. Should that be refused too, button 1 is already checked, setChecked emits nothing and the
// calls end.
void frmSchedOptions::optRun_Click(int index) {
    if (PolicyEditor::CheckRunOption(this, index)) {
        Holdfast::SetDirty(this, true);
        RunOption = index;
    } else {
        optRun[RunOption]->setChecked(true);
    }
}

// Checks the period when the field loses focus and returns false if it was refused. An empty field
// converts to 0 and is refused like "0"; "15" passes. A disabled or read-only field is not
// checked, since the user could not correct it.
bool frmSchedOptions::txtReschedule_LostFocus() {
    if (!txtReschedule->isEnabled() || txtReschedule->isReadOnly()) return true;
    if (txtReschedule->text().trimmed().toInt() < 1) {
        Holdfast::MsgBox(this, QStringLiteral("Enter a number greater than 0."), 48);
        txtReschedule->setFocus();
        return false;
    }
    Holdfast::SetDirty(this, true);
    return true;
}

// Serves two kinds of watched objects: captions, whose clicks go to their option, and the number
// field, whose focus changes select or check its text. The base class has the last word, so no
// event is swallowed here.
bool frmSchedOptions::eventFilter(QObject* watched, QEvent* event) {
    for (int i = 0; i < 3; ++i)
        if (watched == runCaption_[i] && event->type() == QEvent::MouseButtonRelease && optRun[i]->isEnabled()) optRun[i]->click();
    if (watched == txtReschedule) {
        // With the old number selected, typing replaces it.
        if (event->type() == QEvent::FocusIn) Holdfast::SelectAllText(txtReschedule);
        if (event->type() == QEvent::FocusOut) txtReschedule_LostFocus();
    }
    return QDialog::eventFilter(watched, event);
}

// The one place where this dialog writes to WizardOptions; until then the user's choices live in
// the controls, so Cancel has nothing to undo.
void frmSchedOptions::cmdOK_Click() {
    // A period that is no number above 0 (or too long to count in
    // minutes) is refused here rather than stored.
    const std::optional<int32_t> interval = PolicyEditor::RunInterval(this);
    if (!interval) {
        Holdfast::MsgBox(this, QStringLiteral("Enter a number greater than 0."), 48);
        txtReschedule->setFocus();
        return;
    }
    // Both values are written after the period has passed, so a refused one leaves the stored pair
    // as it was.
    WizardOptions.Interval = *interval;
    WizardOptions.JobType = PolicyEditor::RunJobType(this, WizardOptions.JobType);
    accept();
}

void frmSchedOptions::cmdCancel_Click() { reject(); }

// Builds the controls without choosing an option; showEvent does that, because the instance is
// shown more than once.
frmAdvDBOpt::frmAdvDBOpt(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAdvDBOpt"));
    setWindowTitle(QStringLiteral("Advanced Database Option"));
    resize(400, 200);
    FormBuild::label(this, QStringLiteral("Label1"),
                     QStringLiteral("Choose the method that the Database Option should use to determine when to back up the "
                                    "files to ensure consistency."),
                     QRect(12, 10, 376, 40));
    auto* options = new QWidget(this);
    options->setGeometry(24, 56, 360, 90);
    optAutomatic = option(options, QStringLiteral("optAutomatic"), "&Automatic detection", QRect(0, 0, 360, 24));
    optWriteOrder = option(options, QStringLiteral("optWriteOrder"), "&No detection", QRect(0, 30, 360, 24));
    optManual = option(options, QStringLiteral("optManual"), "&Manual and/or external detection", QRect(0, 60, 360, 24));
    for (QRadioButton* b : {optAutomatic, optWriteOrder, optManual})
        connect(b, &QRadioButton::toggled, this, [this](bool on) {
            if (on) option_Click();
        });
    cmdOK = button(this, "cmdOK", "OK", QRect(220, 162, 80, 28));
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(308, 162, 80, 28));
    connect(cmdOK, &QPushButton::clicked, this, &frmAdvDBOpt::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmAdvDBOpt::cmdCancel_Click);
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kDetectSetting);
}

// Runs at Unload or with the owner, not at each closing, so the placement is saved once per
// instance.
frmAdvDBOpt::~frmAdvDBOpt() { Holdfast::SavePlacement(this, kDetectSetting); }

// The owner counts when the instance is made; later calls return the existing dialog and ignore
// the argument.
frmAdvDBOpt* frmAdvDBOpt::Get(QWidget* owner) {
    if (!detectInstance) detectInstance = new frmAdvDBOpt(owner);
    return detectInstance;
}

// Without an instance this deletes null, which does nothing. Afterwards detectInstance is null and
// the next Get starts afresh.
void frmAdvDBOpt::Unload() { delete detectInstance.data(); }

// Runs at each showing and before the base class, so the options are set from the current
// WizardOptions rather than from those at construction.
void frmAdvDBOpt::showEvent(QShowEvent* event) {
    PolicyEditor::DefaultDetection(this, WizardOptions);
    QDialog::showEvent(event);
}

// Marks the dialog as changed if ConfirmDetection accepts the option; the second argument tells it
// whether DestStore is 2.
void frmAdvDBOpt::option_Click() {
    if (PolicyEditor::ConfirmDetection(this, WizardOptions.DestStore == 2)) Holdfast::SetDirty(this, true);
}

// Nothing is copied to WizardOptions: the choice stays in the radio buttons of the kept instance.
void frmAdvDBOpt::cmdOk_Click() { accept(); }

// Goes back to automatic detection, not to the option held before the dialog opened. If another
// option was checked, this also runs option_Click.
void frmAdvDBOpt::cmdCancel_Click() {
    optAutomatic->setChecked(true);
    reject();
}

namespace PolicyEditor {

// Ties each form name to a function that shows the form, so a caller needs the name and an owner
// but not the class.
void RegisterOptionForms() {
    Holdfast::RegisterForm(QStringLiteral("frmSchedOptions"), [](QWidget* owner) {
        // Lives on the stack: each opening reads WizardOptions anew, and the end of the function
        // destroys the dialog and so saves its placement.
        frmSchedOptions dialog(owner);
        UiSeam().RunDialog(dialog);
    });
    Holdfast::RegisterForm(QStringLiteral("frmJobOptions"), [](QWidget* owner) {
        frmJobOptions dialog(owner);
        UiSeam().RunDialog(dialog);
    });
    // Kept loaded after it closes: the wizard reads its choice at Finish.
    Holdfast::RegisterForm(QStringLiteral("frmAdvDBOpt"), [](QWidget* owner) { UiSeam().RunDialog(*frmAdvDBOpt::Get(owner)); });
}

}  // namespace PolicyEditor
