// The policy properties dialog's controls: seven pages of one size under
// the tab strip, each with the controls the shared policy-editing
// procedures find by name, and their handlers wired.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QTreeWidget>

#include "ax/axlvw.h"
#include "ax/axsch.h"
#include "console/holdfast.h"
#include "console/pagetabs.h"
#include "console/policies/formbuild.h"
#include "console/policies/frmpolicyprops.h"
#include "console/policies/policyeditor.h"

using FormBuild::named;
using PolicyEditor::ArrayName;

namespace {

// Creates the dialog's controls at fixed positions and connects their signals. Seven page frames
// lie on top of each other under the tab strip, and each is filled by its own builder with
// coordinates relative to that frame. Signals are connected last, so default choices and list
// items set during building do not mark the dialog as changed. Most handlers end in changed() or a
// page handler, which set the flags Apply reads. The order of array buttons matters, because other
// methods use their indexes.
constexpr short kUsageRules = 7;

// A push button in a QDialog is auto-default unless told otherwise, and Enter could then press
// whichever one has the focus. Turning it off for every button made here prevents that.
QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& at, const char* tip = nullptr) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    if (tip) b->setToolTip(QString::fromLatin1(tip));
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

// Qt makes radio buttons with the same parent exclusive, so the parent passed here also decides
// the group. Moving a button to another frame would let two choices be on together.
QRadioButton* option(QWidget* parent, const QString& name, const char* text, const QRect& at) {
    auto* b = named(new QRadioButton(QString::fromLatin1(text), parent), name);
    b->setGeometry(at);
    return b;
}

// The pattern admits digits only, so no sign or point can be typed, but it does admit an empty
// box. Callers must handle blank text. The length limit keeps the number small: three digits reach
// 999 at most. The box owns its validator.
QLineEdit* digitsBox(QWidget* parent, const char* name, int digits, const QRect& at) {
    auto* box = named(new QLineEdit(parent), QString::fromLatin1(name));
    box->setMaxLength(digits);
    box->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), box));
    box->setGeometry(at);
    return box;
}

// For fixed captions no code looks up later, hence the empty name. The label is returned so that a
// caller can give it a buddy.
QLabel* text(QWidget* parent, const char* words, const QRect& at) { return FormBuild::label(parent, QString(), QString::fromLatin1(words), at); }

QGroupBox* group(QWidget* parent, const QString& name, const char* title, const QRect& at) {
    auto* g = named(new QGroupBox(QString::fromLatin1(title), parent), name);
    g->setGeometry(at);
    return g;
}

// The rows form a flat list, so the expander column is removed and the focus frame spans the whole
// row.
QTreeWidget* listView(QWidget* parent, const char* name, const QStringList& columns, const QRect& at) {
    auto* list = named(new QTreeWidget(parent), QString::fromLatin1(name));
    list->setColumnCount(int(columns.size()));
    list->setHeaderLabels(columns);
    list->setRootIsDecorated(false);
    list->setAllColumnsShowFocus(true);
    list->setGeometry(at);
    return list;
}

}  // namespace

void frmPolicyProps::build() {
    resize(600, 470);
    auto* tabs = new CPageTabs(this);
    // The page shown is checked before the strip moves; a refused check
    // keeps it still.
    tabs->BeforeClick = [this] { return TabStrip1_BeforeClick(); };
    TabStrip1 = named(tabs, QStringLiteral("TabStrip1"));
    TabStrip1->setGeometry(8, 8, 584, 28);
    for (int i = 0; i < 7; ++i) {
        // The frames share one rectangle, so only one can be visible at a time. Their index is the
        // page number ValidatePage takes and has to match the builder calls below.
        fraArray[size_t(i)] = named(new QFrame(this), ArrayName(QStringLiteral("fraArray"), i));
        fraArray[size_t(i)]->setGeometry(16, 44, 568, 372);
    }
    buildSelection(fraArray[0]);
    buildSchedule(fraArray[1]);
    buildDatabase(fraArray[2]);
    buildOptions(fraArray[3]);
    buildPriority(fraArray[4]);
    buildMappings(fraArray[5]);
    buildCommand(fraArray[6]);
    cmdOK = button(this, "cmdOK", "OK", QRect(328, 430, 80, 28));
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(416, 430, 80, 28));
    cmdApply = button(this, "cmdApply", "&Apply", QRect(504, 430, 80, 28));
    // Has to follow all the builders: it connects controls they create, and the initial values
    // they set would otherwise run the handlers.
    wire();
}

void frmPolicyProps::buildSelection(QFrame* page) {
    KRRules = named(new CAxLvw(page), QStringLiteral("KRRules"));
    KRRules->setUsage(kUsageRules);
    KRRules->setGeometry(0, 0, 450, 230);
    cmdChange = button(page, "cmdChange", "&Edit", QRect(462, 0, 106, 26), "Edit selected rule");
    cmdRemove = button(page, "cmdRemove", "De&lete", QRect(462, 32, 106, 26), "Remove selected rule");
    cmdClear = button(page, "cmdClear", "&Clear", QRect(462, 64, 106, 26), "Remove all rules");
    cmdUp = button(page, "cmdUp", "Move &Up", QRect(462, 96, 106, 26), "Move selected rule up");
    cmdDown = button(page, "cmdDown", "Move &Down", QRect(462, 128, 106, 26), "Move selected rule down");
    cmdFileBrowse = button(page, "cmdFileBrowse", "&Browse...", QRect(462, 204, 106, 26));
    auto* frame = group(page, QStringLiteral("Frame1"), "", QRect(0, 240, 568, 96));
    auto* prompt = text(frame, "&Path to include/exclude:", QRect(8, 10, 220, 18));
    txtFile = named(new QLineEdit(frame), QStringLiteral("txtFile"));
    txtFile->setGeometry(8, 30, 440, 24);
    // The buddy makes the caption's Alt key move the focus to the box, which a label cannot take
    // itself.
    prompt->setBuddy(txtFile);
    cmdAdd = button(frame, "cmdAdd", "&New", QRect(456, 29, 104, 26), "Create new rule");
    optInclude = option(frame, QStringLiteral("optInclude"), "&Include", QRect(8, 62, 90, 24));
    // One of the pair has to be on from the start, so a new rule has a kind before the user picks
    // one. No handler is connected yet, so this counts as no edit.
    optInclude->setChecked(true);
    optExclude = option(frame, QStringLiteral("optExclude"), "E&xclude", QRect(104, 62, 90, 24));
    chkSubs = named(new QCheckBox(QStringLiteral("Include &subdirectories"), frame), QStringLiteral("chkSubs"));
    chkSubs->setGeometry(204, 62, 200, 24);
}

void frmPolicyProps::buildSchedule(QFrame* page) {
    KRSched = named(new CAxSch(page), QStringLiteral("KRSched"));
    KRSched->setGeometry(0, 0, 568, 200);
    KRSched->setToolTip(QStringLiteral("When the replication runs"));
    lblIntervals = FormBuild::label(page, QStringLiteral("lblIntervals"), QStringLiteral("( Intervals: 7x24)"), QRect(0, 206, 200, 20));
    // The "run" sample shows a cell that is on: the grid inverts it.
    const QColor face = palette().color(QPalette::Button);
    // Each colour channel is mirrored around the middle of its range: a face of 240, 240, 240
    // gives 15, 15, 15. The sample therefore follows the colour scheme in use when the dialog is
    // built.
    const QColor on(255 - face.red(), 255 - face.green(), 255 - face.blue());
    picRun = named(new QLabel(page), QStringLiteral("picRun"));
    picRun->setGeometry(210, 208, 16, 16);
    picRun->setStyleSheet(QStringLiteral("background: %1; border: 1px solid black;").arg(on.name()));
    lblLegend[0] = FormBuild::label(page, ArrayName(QStringLiteral("lblLegend"), 0), QStringLiteral("Run job"), QRect(230, 206, 120, 20));
    picNoRun = named(new QLabel(page), QStringLiteral("picNoRun"));
    picNoRun->setGeometry(210, 230, 16, 16);
    picNoRun->setStyleSheet(QStringLiteral("background: %1; border: 1px solid gray;").arg(face.name()));
    lblLegend[1] = FormBuild::label(page, ArrayName(QStringLiteral("lblLegend"), 1), QStringLiteral("Do not run job"), QRect(230, 228, 120, 20));
    cmdSetSched = button(page, "cmdSetSched", "&Set All", QRect(368, 206, 96, 26));
    cmdClearSched = button(page, "cmdClearSched", "&Clear All", QRect(472, 206, 96, 26));

    // Both schedule frames start at the same height. LoadSchedule hides this one for script jobs
    // and the other for the rest, so they never need to share the space.
    fraSched[0] = group(page, ArrayName(QStringLiteral("fraSched"), 0), "", QRect(0, 256, 568, 112));
    // The order is fixed by the code that uses the index: ValidatePage treats 1 as Run Once and 2
    // as the cyclic choice that needs a period.
    const char* runs[3] = {"Co&ntinuous", "&Once", "C&yclic: synchronize data every"};
    for (int i = 0; i < 3; ++i)
        optRun[size_t(i)] = option(fraSched[0], ArrayName(QStringLiteral("optRun"), i), runs[i], QRect(10, 10 + 32 * i, 240, 24));
    // Sits beside the third run button, whose top is 10 + 32 * 2 = 74. Six digits allow a period
    // of up to 999999 in the chosen unit.
    txtReschedule = digitsBox(fraSched[0], "txtReschedule", 6, QRect(256, 74, 60, 24));
    cboReschedule = named(new QComboBox(fraSched[0]), QStringLiteral("cboReschedule"));
    // Filling an empty combo box selects its first entry, so minutes is the unit until the loaded
    // policy sets another.
    cboReschedule->addItems({QStringLiteral("minutes"), QStringLiteral("hours"), QStringLiteral("days")});
    cboReschedule->setGeometry(324, 74, 110, 24);
    fraSched[1] = group(page, ArrayName(QStringLiteral("fraSched"), 1), "", QRect(0, 256, 568, 56));
    chkComplete = named(new QCheckBox(QStringLiteral("&Run until complete"), fraSched[1]), QStringLiteral("chkComplete"));
    chkComplete->setGeometry(10, 16, 300, 24);
}

void frmPolicyProps::buildDatabase(QFrame* page) {
    chkGrouped = named(new QCheckBox(QStringLiteral("&Enable Database Option"), page), QStringLiteral("chkGrouped"));
    chkGrouped->setGeometry(0, 8, 400, 24);
    // These three are exclusive because they share the page as parent. The check box above is not
    // part of the group and only enables or disables them.
    optWriteOrder = option(page, QStringLiteral("optWriteOrder"), "&No detection", QRect(24, 44, 400, 24));
    optAutomatic = option(page, QStringLiteral("optAutomatic"), "&Automatic detection (recommended)", QRect(24, 76, 400, 24));
    optManual = option(page, QStringLiteral("optManual"), "&Manual and/or external detection", QRect(24, 108, 400, 24));
}

void frmPolicyProps::buildOptions(QFrame* page) {
    fraNet = group(page, QStringLiteral("fraNet"), "Network", QRect(0, 0, 568, 96));
    optDefUtil = option(fraNet, QStringLiteral("optDefUtil"), "&Use as much of the network as needed ", QRect(10, 24, 400, 24));
    optSpecUtil = option(fraNet, QStringLiteral("optSpecUtil"), "U&se up to", QRect(10, 58, 96, 24));
    // Three digits leave room for 100 but also for 999, so the range is left to the page check.
    txtPercent = digitsBox(fraNet, "txtPercent", 3, QRect(108, 58, 44, 24));
    text(fraNet, "% of a", QRect(158, 62, 48, 20));
    cboLink = named(new QComboBox(fraNet), QStringLiteral("cboLink"));
    cboLink->setGeometry(210, 58, 120, 24);
    text(fraNet, "network link", QRect(338, 62, 120, 20));

    fraPerf = group(page, QStringLiteral("fraPerf"), "Performance", QRect(0, 106, 568, 88));
    optPrescan[0] = option(fraPerf, ArrayName(QStringLiteral("optPrescan"), 0), "Pre-scan files to &estimate run time", QRect(10, 24, 500, 24));
    // Index 1 is the choice stored as the no-prescan bit. LoadOptions and StoreOptions both rely
    // on this order.
    optPrescan[1] = option(fraPerf, ArrayName(QStringLiteral("optPrescan"), 1), "S&kip pre-scan for faster first performance",
                           QRect(10, 54, 500, 24));

    // Shown only for the store type that writes to tape; LoadOptions hides the group for the
    // others. The box takes any three digits, and the page check holds them to 6 to 24.
    fraTape = group(page, QStringLiteral("fraTape"), "Write to Tape", QRect(0, 204, 568, 64));
    auto* every = text(fraTape, "&Write to onsite tape at least every", QRect(10, 30, 240, 20));
    txtWrite = digitsBox(fraTape, "txtWrite", 3, QRect(254, 26, 44, 24));
    every->setBuddy(txtWrite);
    text(fraTape, "hours", QRect(306, 30, 60, 20));
}

void frmPolicyProps::buildPriority(QFrame* page) {
    // Created without text, as its wording is not fixed when the page is built.
    lblPriority = FormBuild::label(page, QStringLiteral("lblPriority"), QString(), QRect(0, 0, 568, 84));
    lvwPolicies = listView(page, "lvwPolicies", {QStringLiteral("Policy")}, QRect(0, 92, 450, 240));
    lvwPolicies->header()->setStretchLastSection(true);
    cmdPolicyUp = button(page, "cmdPolicyUp", "Move &Up", QRect(462, 92, 106, 26));
    cmdPolicyDown = button(page, "cmdPolicyDown", "Move &Down", QRect(462, 124, 106, 26));
}

void frmPolicyProps::buildMappings(QFrame* page) {
    lblMapping = FormBuild::label(page, QStringLiteral("lblMapping"),
                                  QStringLiteral("These replication mappings are shared by all policies replicating data between the "
                                                 "source and XXX systems. If you change these mappings after data has been "
                                                 "replicated, you may need to manually delete the files in the original target "
                                                 "paths on the YYY system."),
                                  QRect(0, 0, 568, 68));
    lvwMappings = listView(page, "lvwMappings", {QStringLiteral("Source"), QStringLiteral("Target")}, QRect(0, 76, 568, 180));
    // Only the first column gets a width. The target column takes the rest, since a tree view
    // stretches its last section by default.
    lvwMappings->setColumnWidth(0, 160);
    lblMap = FormBuild::label(page, QStringLiteral("lblMap"), QString(), QRect(0, 264, 568, 36));
    txtMap = named(new QLineEdit(page), QStringLiteral("txtMap"));
    txtMap->setGeometry(0, 304, 340, 24);
    cmdMapBrowse = button(page, "cmdMapBrowse", "&Browse...", QRect(350, 303, 104, 26));
    cmdMapDelete = button(page, "cmdMapDelete", "&Delete", QRect(462, 303, 104, 26));
}

void frmPolicyProps::buildCommand(QFrame* page) {
    auto* prompt = text(page, "&Command to execute:", QRect(0, 8, 400, 20));
    // The command sits on its own page but is loaded and stored together with the schedule, by
    // LoadSchedule and StoreSchedule.
    txtCommand = named(new QLineEdit(page), QStringLiteral("txtCommand"));
    txtCommand->setGeometry(0, 32, 568, 24);
    prompt->setBuddy(txtCommand);
}

void frmPolicyProps::wire() {
    using namespace PolicyEditor;
    // Selection.
    connect(cmdAdd, &QPushButton::clicked, this, [this] {
        // The shared procedure reports whether it really added a rule. A refused one leaves the
        // dialog unchanged.
        if (RuleAdd(this)) changed(true);
    });
    connect(cmdChange, &QPushButton::clicked, this, [this] {
        if (RuleChange(this)) changed(true);
    });
    // These four procedures return nothing, so a click always counts as a rules edit, even when
    // the list stays the same.
    const std::pair<QPushButton*, void (*)(QWidget*)> edits[] = {
        {cmdRemove, &RuleRemove}, {cmdClear, &RuleClear}, {cmdUp, &RuleUp}, {cmdDown, &RuleDown}};
    for (const auto& [b, edit] : edits)
        connect(b, &QPushButton::clicked, this, [this, edit] {
            edit(this);
            changed(true);
        });
    // Typing a path is not an edit yet and sets no change mark. The rule changes only when New or
    // Edit is pressed.
    connect(txtFile, &QLineEdit::textChanged, this, [this] { RuleTextChanged(this); });
    connect(KRRules, &CAxLvw::Click, this, &frmPolicyProps::KRRules_Click);
    // Selecting a rule can set this box from code and raise the same signal, which is why
    // KRRules_Click restores the clean state afterwards.
    connect(chkSubs, &QCheckBox::toggled, this, [this] { changed(true); });
    // Switching between two radio buttons raises toggled on both, once off and once on. Acting
    // only on the one turned on gives a single call per choice.
    connect(optInclude, &QRadioButton::toggled, this, [this](bool on) {
        if (on) changed(true);
    });
    connect(optExclude, &QRadioButton::toggled, this, [this](bool on) {
        if (on) changed(true);
    });
    connect(cmdFileBrowse, &QPushButton::clicked, this, &frmPolicyProps::cmdFileBrowse_Click);
    // Schedule.
    connect(KRSched, &CAxSch::Click, this, [this] {
        // Set here and not in KRSched_Click, because loading calls that method too and must not
        // count as drawing.
        gridTouched_ = true;
        KRSched_Click();
    });
    connect(cmdSetSched, &QPushButton::clicked, this, &frmPolicyProps::cmdSetSched_Click);
    connect(cmdClearSched, &QPushButton::clicked, this, &frmPolicyProps::cmdClearSched_Click);
    for (int i = 0; i < 3; ++i)
        connect(optRun[size_t(i)], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) optRun_Click(i);
        });
    // The lambda drops the signal's argument on purpose. Connected directly, the index or the
    // checked state would arrive as the rules parameter of changed() and could mark the rules as
    // edited.
    connect(cboReschedule, &QComboBox::currentIndexChanged, this, [this] { changed(); });
    connect(chkComplete, &QCheckBox::toggled, this, [this] { changed(); });
    // Database Option.
    connect(chkGrouped, &QCheckBox::toggled, this, &frmPolicyProps::chkGrouped_Click);
    for (QRadioButton* b : {optAutomatic, optManual, optWriteOrder})
        connect(b, &QRadioButton::toggled, this, [this](bool on) {
            if (on) detection_Click();
        });
    // Options.
    for (QRadioButton* b : optPrescan)
        connect(b, &QRadioButton::toggled, this, [this](bool on) {
            if (on) changed();
        });
    // Both directions matter here: turning the limit off has to disable the percent and link
    // boxes, so the state is not filtered.
    connect(optSpecUtil, &QRadioButton::toggled, this, [this] { optSpecUtil_Click(); });
    connect(cboLink, &QComboBox::currentIndexChanged, this, &frmPolicyProps::cboLink_Click);
    for (QLineEdit* box : {txtCommand, txtPercent, txtReschedule, txtWrite}) {
        connect(box, &QLineEdit::textChanged, this, [this] { changed(); });
        // The dialog's eventFilter sees the events of these four boxes before the boxes do.
        box->installEventFilter(this);
    }
    // Priority.
    connect(cmdPolicyUp, &QPushButton::clicked, this, &frmPolicyProps::cmdPolicyUp_Click);
    connect(cmdPolicyDown, &QPushButton::clicked, this, &frmPolicyProps::cmdPolicyDown_Click);
    connect(lvwPolicies, &QTreeWidget::itemClicked, this, &frmPolicyProps::lvwPolicies_Click);
    // Mappings.
    connect(lvwMappings, &QTreeWidget::itemClicked, this, &frmPolicyProps::lvwMappings_ItemClick);
    // Goes to its own handler and not to changed(), because mapping edits are tracked by
    // MappingsChanged.
    connect(txtMap, &QLineEdit::textChanged, this, &frmPolicyProps::txtMap_Change);
    connect(cmdMapBrowse, &QPushButton::clicked, this, &frmPolicyProps::cmdMapBrowse_Click);
    connect(cmdMapDelete, &QPushButton::clicked, this, &frmPolicyProps::cmdMapDelete_Click);
    // The dialog's buttons.
    connect(cmdOK, &QPushButton::clicked, this, &frmPolicyProps::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmPolicyProps::cmdCancel_Click);
    connect(cmdApply, &QPushButton::clicked, this, &frmPolicyProps::cmdApply_Click);
    // The signal comes after the strip has moved, so the check has already passed. It also fires
    // when the first tab is added to the empty strip, so the handler can run before the user
    // clicks anything.
    connect(TabStrip1, &QTabBar::currentChanged, this, [this] { TabStrip1_Click(); });
}
