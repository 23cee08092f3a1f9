// The controls of the server properties dialog and what their events do.
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "ax/axlvw.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"
#include "console/servers/frmserverprops.h"
#include "console/servers/proppages.h"

namespace {

using FormBuild::named;
// The usage code that buildFilters hands to the rule list through setUsage.
constexpr short kUsageRules = 7;

// Body text for the pages. With word wrap on, the label breaks its text to the width of the page,
// so a long sentence does not force the dialog wider.
QLabel* wrapped(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// In a QDialog a push button is an auto-default button unless told otherwise, and would take over
// Enter while it has the focus. Switching that off keeps Enter away from the page buttons made
// here. The name and text pass through fromLatin1, so they must stay within Latin-1.
QPushButton* button(QWidget* parent, const char* name, const char* text, const char* tip = nullptr) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    if (tip) b->setToolTip(QString::fromLatin1(tip));
    b->setAutoDefault(false);
    return b;
}

// The digit count sets both the longest text and the width: 4 digits give 20 + 36 = 56 pixels, 5
// give 65. Only the length is limited here; letters can still be typed, so whoever reads the box
// has to check that it holds a number.
QLineEdit* numberBox(QWidget* parent, const char* name, int digits) {
    auto* box = named(new QLineEdit(parent), QString::fromLatin1(name));
    box->setMaxLength(digits);
    box->setAlignment(Qt::AlignRight);
    box->setFixedWidth(20 + 9 * digits);
    return box;
}

// Read only rather than disabled: the user can still select and copy the text, and setText from
// code still works and still raises textChanged.
QLineEdit* lockedBox(QWidget* parent, const QString& name) {
    auto* box = named(new QLineEdit(parent), name);
    box->setReadOnly(true);
    return box;
}

}  // namespace

// The order matters. The client frame has to exist before the pages, which are created as its
// children, and PropPages::Frame has to run before the button signals are connected, because it
// supplies the OK, Cancel and Apply pointers.
void frmServerProps::build() {
    TabStrip1 = named(new CPageTabs(this), QStringLiteral("TabStrip1"));
    client = named(new QFrame(this), QStringLiteral("picClient"));
    static_cast<QFrame*>(client)->setFrameShape(QFrame::StyledPanel);
    client->installEventFilter(this);
    // The position in this array is the tab number: 0 general, 1 logs, 2 filters, 3 replica, 4
    // backup. Elements of a braced list are evaluated from left to right, so the pages are also
    // built in that order. A new page needs its place here and a larger array in the class.
    fraArray = {buildGeneral(), buildLogs(), buildFilters(), buildReplica(), buildBackup()};
    for (size_t i = 0; i < fraArray.size(); ++i) fraArray[i]->setObjectName(QStringLiteral("fraArray(%1)").arg(i));

    const PropPages::Buttons buttons = PropPages::Frame(this, TabStrip1, client);
    cmdOk = buttons.ok;
    cmdCancel = buttons.cancel;
    cmdApply = buttons.apply;
    resize(520, 400);

    // While Cancelling is set the answer is true without calling ValidateTab, so an invalid entry
    // cannot hold up a dialog that is being abandoned. Otherwise the page named by CurrentTab is
    // the one checked.
    TabStrip1->BeforeClick = [this] { return Cancelling || ValidateTab(CurrentTab); };
    // Connected after the frame is put together, so a change of the current tab during that set-up
    // does not reach TabStrip1_Click.
    connect(TabStrip1, &QTabBar::currentChanged, this, &frmServerProps::TabStrip1_Click);
    connect(cmdOk, &QPushButton::clicked, this, &frmServerProps::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmServerProps::cmdCancel_Click);
    connect(cmdApply, &QPushButton::clicked, this, &frmServerProps::cmdApply_Click);
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

// Three captions, each above its own locked box. Only the third caption is kept in a member,
// lblVersion, so that it can be reached after the page is built; the others belong to the page
// alone.
QWidget* frmServerProps::buildGeneral() {
    auto* page = new QWidget(client);
    auto* grid = new QVBoxLayout(page);
    const char* labels[] = {"System Name", "Operating System Version", "Quillbank Software Version"};
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(QString::fromLatin1(labels[i]), page);
        if (i == 2) lblVersion = named(label, QStringLiteral("lblVersion"));
        txtGeneral[size_t(i)] = lockedBox(page, QStringLiteral("txtGeneral(%1)").arg(i));
        grid->addWidget(label);
        grid->addWidget(txtGeneral[size_t(i)]);
        grid->addSpacing(6);
    }
    grid->addStretch();
    return page;
}

// Two radio buttons with the same parent exclude each other without a button group, so exactly one
// of "delete" and "don't delete" stays chosen once either has been set.
QWidget* frmServerProps::buildLogs() {
    auto* page = new QWidget(client);
    auto* column = new QVBoxLayout(page);
    column->addWidget(wrapped(page, QStringLiteral("The system can periodically remove alerts, job logs, and system log entries.")));
    optDelete[0] = named(new QRadioButton(QStringLiteral("De&lete items older than"), page), QStringLiteral("optDelete(0)"));
    txtKeep = numberBox(page, "txtKeep", 4);
    auto* row = new QHBoxLayout;
    row->addWidget(optDelete[0]);
    row->addWidget(txtKeep);
    row->addWidget(new QLabel(QStringLiteral("days"), page));
    row->addStretch();
    column->addLayout(row);
    optDelete[1] = named(new QRadioButton(QStringLiteral("D&on't delete alerts, job logs, and system log entries"), page),
                         QStringLiteral("optDelete(1)"));
    column->addWidget(optDelete[1]);
    column->addStretch();
    // The clicked signal comes from the user and not from setChecked, so selecting a button from
    // code does not run optDelete_Click.
    for (int i = 0; i < 2; ++i) connect(optDelete[size_t(i)], &QRadioButton::clicked, this, [this, i] { optDelete_Click(i); });
    // Unlike clicked, textChanged is also raised by setText. Code that fills this box with a
    // different text therefore marks the dialog and the log settings as changed, and has to clear
    // both marks afterwards if nothing was really edited.
    connect(txtKeep, &QLineEdit::textChanged, this, [this] {
        Holdfast::SetDirty(this, true);
        LogsChanged = true;
    });
    txtKeep->installEventFilter(this);
    return page;
}

QWidget* frmServerProps::buildFilters() {
    auto* page = new QWidget(client);
    auto* grid = new QGridLayout(page);
    lblFilter = named(wrapped(page, QStringLiteral("Specify files to always exclude from being replicated to this system.")),
                      QStringLiteral("lblFilter"));
    grid->addWidget(lblFilter, 0, 0, 1, 2);
    KRRules = named(new CAxLvw(page), QStringLiteral("KRRules"));
    KRRules->setUsage(kUsageRules);
    // The list covers rows 1 to 3 beside the Edit and Delete buttons in rows 1 and 2. Row 3 holds
    // nothing else and takes the stretch, so extra height goes to the list and the buttons stay
    // together at its top.
    grid->addWidget(KRRules, 1, 0, 3, 1);
    cmdChange = button(page, "cmdChange", "&Edit", "Edit selected rule");
    cmdRemove = button(page, "cmdRemove", "&Delete", "Delete selected rule");
    grid->addWidget(cmdChange, 1, 1);
    grid->addWidget(cmdRemove, 2, 1);
    auto* prompt = new QLabel(QStringLiteral("&Path to exclude:"), page);
    grid->addWidget(prompt, 4, 0, 1, 2);
    txtFile = named(new QLineEdit(page), QStringLiteral("txtFile"));
    prompt->setBuddy(txtFile);
    cmdAdd = button(page, "cmdAdd", "&New", "Create new rule");
    grid->addWidget(txtFile, 5, 0);
    grid->addWidget(cmdAdd, 5, 1);
    chkSubs = named(new QCheckBox(QStringLiteral("Include &subdirectories"), page), QStringLiteral("chkSubs"));
    // Set before the toggled signal is connected further down, so the starting tick does not run
    // chkSubs_Click.
    chkSubs->setChecked(true);
    grid->addWidget(chkSubs, 6, 0);
    // The rule editor reads the kind of rule from these: here always an
    // exclusion.
    optExclude = named(new QRadioButton(QStringLiteral("Invisible Exclude"), page), QStringLiteral("optExclude"));
    optInclude = named(new QRadioButton(QStringLiteral("Invisible Include"), page), QStringLiteral("optInclude"));
    // Hiding a radio button does not alter its checked state, so the pair can be read as usual
    // although the user never sees it. Both share the page as parent, so checking optInclude would
    // clear this one.
    optExclude->setChecked(true);
    optExclude->hide();
    optInclude->hide();
    grid->setRowStretch(3, 1);

    using namespace PolicyEditor;
    connect(KRRules, &CAxLvw::Click, this, [this] { RuleSelected(this); });
    // Raised for typed text and for text set from code alike, so the buttons are brought up to
    // date in both cases.
    connect(txtFile, &QLineEdit::textChanged, this, [this] { EnableRuleButtons(this); });
    connect(cmdAdd, &QPushButton::clicked, this, &frmServerProps::cmdAdd_Click);
    connect(cmdChange, &QPushButton::clicked, this, &frmServerProps::cmdChange_Click);
    connect(cmdRemove, &QPushButton::clicked, this, &frmServerProps::cmdRemove_Click);
    // A rule loaded into the box changes it as a click would.
    connect(chkSubs, &QCheckBox::toggled, this, &frmServerProps::chkSubs_Click);
    txtFile->installEventFilter(this);
    return page;
}

// The path box is locked, so the user changes the path through Browse and not by typing.
QWidget* frmServerProps::buildReplica() {
    auto* page = new QWidget(client);
    auto* column = new QVBoxLayout(page);
    column->addWidget(wrapped(page, QStringLiteral("The default replica path is the default location for storing data "
                                                   "replicated to this system. The location can be overridden on a volume by "
                                                   "volume basis for each source system.")));
    column->addSpacing(8);
    auto* prompt = new QLabel(QStringLiteral("&Default replica path:"), page);
    column->addWidget(prompt);
    txtReplicaDefault = lockedBox(page, QStringLiteral("txtReplicaDefault"));
    prompt->setBuddy(txtReplicaDefault);
    cmdReplicaBrowse = button(page, "cmdReplicaBrowse", "&Browse...");
    auto* row = new QHBoxLayout;
    row->addWidget(txtReplicaDefault, 1);
    row->addWidget(cmdReplicaBrowse);
    column->addLayout(row);
    column->addStretch();
    connect(cmdReplicaBrowse, &QPushButton::clicked, this, &frmServerProps::cmdReplicaBrowse_Click);
    // A new path set from code is enough to mark the dialog changed. ReplicaChanged is not touched
    // here and has to be set by the code that chooses the path.
    connect(txtReplicaDefault, &QLineEdit::textChanged, this, [this] { Holdfast::SetDirty(this, true); });
    return page;
}

QWidget* frmServerProps::buildBackup() {
    auto* page = new QWidget(client);
    auto* column = new QVBoxLayout(page);
    column->addWidget(wrapped(page, QStringLiteral("Specify how much disk space must remain free on the Disk Cache volume. "
                                                   "Quillbank will manage its disk space usage on that volume to stay within "
                                                   "this limit.")));
    auto* leave = new QLabel(QStringLiteral("&Leave "), page);
    txtMBFree = numberBox(page, "txtMBFree", 5);
    leave->setBuddy(txtMBFree);
    auto* row = new QHBoxLayout;
    row->addWidget(leave);
    row->addWidget(txtMBFree);
    row->addWidget(new QLabel(QStringLiteral("MB free on the Disk Cache volume"), page));
    row->addStretch();
    column->addLayout(row);
    column->addWidget(wrapped(page, QStringLiteral("Tip: We recommend that this number be fairly small to allow the "
                                                   "Quillbank Disk Cache to use as much disk space as possible.")));
    column->addWidget(wrapped(page, QStringLiteral("Changes to this value will take effect the next time the Quillbank "
                                                   "service is stopped and restarted.")));
    column->addStretch();
    // Any different text marks the dialog changed, also when it is set from code. The class has no
    // separate changed flag for this page as it has for logs, rules and replica path.
    connect(txtMBFree, &QLineEdit::textChanged, this, [this] { Holdfast::SetDirty(this, true); });
    txtMBFree->installEventFilter(this);
    return page;
}
