// "Job Options": the network share, enabling, pre-scan and tape-write
// settings of the policy the wizard builds. Values reach WizardOptions
// only through Apply (also inside OK); a page is checked before the tab
// strip leaves it and, for the visible page, on Apply.
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabBar>

#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/pagetabs.h"
#include "console/policies/formbuild.h"
#include "console/policies/frmoptions.h"
#include "console/policies/policyeditor.h"

using FormBuild::named;
using PolicyEditor::ArrayName;
using PolicyEditor::WizardOptions;

namespace {

// Key for the window's placement, shared by the constructor's load and the destructor's save; the
// two have to match.
const QString kSetting = QStringLiteral("Job Options");
// Bit in WizardOptions.Flags. It is set for skipping the pre-scan, so a clear bit means that files
// are scanned.
constexpr int32_t kNoPrescan = 4;
constexpr int kHelpTellMeMore = 40000;
// Where the visible page lies; the other pages keep the same size and top but sit 10000 to the
// left.
const QRect kClientArea(18, 40, 444, 250);

// Auto-default is turned off because QDialog would otherwise let Return in an edit box press one
// of the buttons.
QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

// Takes digits only, and may be emptied while typing, so the range is left to ValidatePage. With
// three digits the largest value is 999, which toInt() converts without overflow.
QLineEdit* digitsBox(QWidget* parent, const char* name, int digits, const QRect& at) {
    auto* box = named(new QLineEdit(parent), QString::fromLatin1(name));
    box->setMaxLength(digits);
    box->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), box));
    box->setGeometry(at);
    return box;
}

QLabel* text(QWidget* parent, const char* words, const QRect& at) {
    return FormBuild::label(parent, QString(), QString::fromLatin1(words), at);
}

}  // namespace

// Builds the controls, connects them, and then loads the values. The order matters: the shared
// procedures need the controls in place, and the dirty flag is cleared last because loading sets
// it.
frmJobOptions::frmJobOptions(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmJobOptions"));
    setWindowTitle(QStringLiteral("Job Options"));
    resize(480, 340);
    auto* tabs = new CPageTabs(this);
    // The visible page is checked before the strip moves; a refused check
    // keeps it where it is.
    tabs->BeforeClick = [this] { return TabStrip1_BeforeClick(); };
    TabStrip1 = named(tabs, QStringLiteral("TabStrip1"));
    TabStrip1->setGeometry(12, 10, 456, 28);
    for (int i = 0; i < 4; ++i) {
        // The four page frames are made even when the tape tab is not shown, so code that walks
        // the array needs no null checks. Page numbers equal tab numbers.
        fraArray[i] = named(new QFrame(this), ArrayName(QStringLiteral("fraArray"), i));
        fraArray[i]->setFrameShape(QFrame::NoFrame);
    }

    QFrame* net = fraArray[0];
    lblNet = FormBuild::label(net, QStringLiteral("lblNet"),
                              QStringLiteral("By default XXX will happen as fast as the changed data can be sent over the network. To "
                                             "limit the network consumption, you can change the maximum amount of the network that "
                                             "YYY will use."),
                              QRect(0, 0, 444, 64));
    // Radio buttons exclude each other within one parent, so the pair here and the pre-scan pair
    // in their own frame do not disturb one another.
    optUtil[0] = named(new QRadioButton(QStringLiteral("Use as &much of the network as needed"), net), ArrayName(QStringLiteral("optUtil"), 0));
    optUtil[0]->setGeometry(10, 74, 420, 24);
    optUtil[1] = named(new QRadioButton(QStringLiteral("Use &up to"), net), ArrayName(QStringLiteral("optUtil"), 1));
    optUtil[1]->setGeometry(10, 106, 96, 24);
    txtPercent = digitsBox(net, "txtPercent", 3, QRect(108, 106, 44, 24));
    text(net, "% of a ", QRect(156, 110, 44, 20));
    cboLink = named(new QComboBox(net), QStringLiteral("cboLink"));
    cboLink->setGeometry(202, 106, 110, 24);
    text(net, "network link", QRect(318, 110, 110, 20));
    // clicked comes from the user's click and not from setChecked(), so optUtil_Click can check
    // the button without calling itself again, and LoadOptions has to call it directly.
    for (int i = 0; i < 2; ++i)
        connect(optUtil[i], &QRadioButton::clicked, this, [this, i] { optUtil_Click(i); });

    QFrame* enable = fraArray[1];
    text(enable,
         "The new policy will be automatically scheduled for execution as soon as the wizard completes and will start running "
         "immediately if the schedule covers the current time. To disable automatic execution, clear the checkbox below.",
         QRect(0, 0, 444, 80));
    chkEnable = named(new QCheckBox(QStringLiteral("&Automatically enable the policy when the wizard completes"), enable),
                      QStringLiteral("chkEnable"));
    chkEnable->setGeometry(10, 90, 430, 24);

    QFrame* scan = fraArray[2];
    text(scan,
         "The system can pre-scan the data to estimate the job's run-time. This can take a small amount of additional time, but "
         "only during the initial replication of the data. There is no performance change during subsequent replication.",
         QRect(0, 0, 444, 80));
    optPrescan[0] = named(new QRadioButton(QStringLiteral("&Pre-scan files to estimate run time"), scan), ArrayName(QStringLiteral("optPrescan"), 0));
    optPrescan[0]->setGeometry(10, 90, 420, 24);
    optPrescan[1] = named(new QRadioButton(QStringLiteral("&Skip pre-scan for faster first performance"), scan),
                          ArrayName(QStringLiteral("optPrescan"), 1));
    optPrescan[1]->setGeometry(10, 118, 420, 24);

    QFrame* tape = fraArray[3];
    text(tape,
         "If a file is constantly changing Quillbank ensures that at least one version of the file is written to onsite tape at "
         "least every six hours. When you stop changing the file, the last version is automatically written to onsite tape.",
         QRect(0, 0, 444, 64));
    text(tape, "You can specify that Quillbank write a version of the constantly changing file to tape less frequently.",
         QRect(0, 68, 444, 36));
    auto* every = text(tape, "&Write to onsite tape at least every", QRect(0, 112, 230, 20));
    txtWrite = digitsBox(tape, "txtWrite", 3, QRect(234, 108, 44, 24));
    every->setBuddy(txtWrite);
    text(tape, "hours", QRect(284, 112, 60, 20));
    text(tape,
         "Tip: You may need to increase this interval if this policy is backing up very large files or if a large number of the "
         "files are constantly changing.",
         QRect(0, 142, 444, 48));
    cmdTellMeMore = button(tape, "cmdTellMeMore", "Tell Me More...", QRect(0, 196, 120, 28));
    connect(cmdTellMeMore, &QPushButton::clicked, this, &frmJobOptions::cmdTellMeMore_Click);

    cmdOK = button(this, "cmdOK", "OK", QRect(212, 302, 80, 28));
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(300, 302, 80, 28));
    cmdApply = button(this, "cmdApply", "&Apply", QRect(388, 302, 80, 28));
    connect(cmdOK, &QPushButton::clicked, this, &frmJobOptions::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmJobOptions::cmdCancel_Click);
    connect(cmdApply, &QPushButton::clicked, this, &frmJobOptions::cmdApply_Click);
    // Filling the controls fires the same signals as the user's edits; loading_ keeps that from
    // marking the dialog dirty. The optUtil buttons are not connected here because their own
    // handler marks it.
    const auto changed = [this] {
        if (!loading_) Holdfast::SetDirty(this, true);
    };
    connect(chkEnable, &QCheckBox::toggled, this, changed);
    for (QRadioButton* b : optPrescan) connect(b, &QRadioButton::toggled, this, changed);
    connect(cboLink, &QComboBox::currentIndexChanged, this, changed);
    connect(txtPercent, &QLineEdit::textChanged, this, changed);
    connect(txtWrite, &QLineEdit::textChanged, this, changed);
    // Lets eventFilter select the whole number when one of these boxes gets the focus.
    for (QLineEdit* box : {txtPercent, txtWrite}) box->installEventFilter(this);

    // Load.
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kSetting);
    // Fills the placeholders of the label: XXX becomes "the backup" and YYY becomes "Quillbank".
    // The second replacement works on the result of the first.
    QString words = Holdfast::ReplaceWord(lblNet->text(), QStringLiteral("the backup"), QStringLiteral("XXX"));
    lblNet->setText(Holdfast::ReplaceWord(words, QStringLiteral("Quillbank"), QStringLiteral("YYY")));
    CurrentPage = 0;
    for (int i = 0; i < 4; ++i) {
        // The first page goes to x = 18 and the others to 18 - 10000 = -9982, out of view. They
        // are disabled as well, so that the keyboard cannot reach them.
        fraArray[i]->setGeometry(kClientArea.translated(i == 0 ? 0 : -10000, 0));
        fraArray[i]->setEnabled(i == 0);
    }
    loading_ = true;
    while (TabStrip1->count() > 0) TabStrip1->removeTab(0);
    for (const char* caption : {"Network", "Enable/Disable", "Performance"}) TabStrip1->addTab(QString::fromLatin1(caption));
    // The tape page exists only for DestStore 2. It has to come last, because its tab number 3 is
    // what ValidatePage tests.
    if (WizardOptions.DestStore == 2) TabStrip1->addTab(QStringLiteral("Write to Tape"));
    TabStrip1->setCurrentIndex(0);
    loading_ = false;
    // Connected after the tabs are added, since adding the first one already makes it current and
    // would send the signal.
    connect(TabStrip1, &QTabBar::currentChanged, this, &frmJobOptions::TabStrip1_Click);
    LoadOptions();
    // LoadOptions ends in optUtil_Click, which marks the dialog dirty, so the flag is cleared
    // after it.
    Holdfast::SetDirty(this, false);
}

frmJobOptions::~frmJobOptions() { Holdfast::SavePlacement(this, kSetting); }

// Fills the controls from WizardOptions, with loading_ holding back the change handlers meanwhile.
void frmJobOptions::LoadOptions() {
    loading_ = true;
    optPrescan[(WizardOptions.Flags & kNoPrescan) ? 1 : 0]->setChecked(true);
    int32_t capacity = -1;
    int choice = 0;
    // A percent of 0 stands for no limit: the box is left empty, the capacity stays -1 and the
    // first radio button is chosen. A percent of 50 chooses the second and takes the stored
    // capacity.
    if (WizardOptions.NetPercent == 0) {
        txtPercent->clear();
    } else {
        txtPercent->setText(QString::number(WizardOptions.NetPercent));
        capacity = WizardOptions.NetCapacity;
        choice = 1;
    }
    // The list has to be filled before an index can be chosen in it.
    PolicyEditor::FillLinkList(cboLink);
    LinkIndex = PolicyEditor::SpeedToIndex(capacity);
    cboLink->setCurrentIndex(LinkIndex);
    chkEnable->setChecked(!WizardOptions.Disabled);
    if (WizardOptions.DestStore == 2) {
        // Values below 6, including the 0 that StoreOptions writes for the six-hour default, are
        // shown as 6.
        if (WizardOptions.HoursBetweenCommit < 6) WizardOptions.HoursBetweenCommit = 6;
        txtWrite->setText(QString::number(WizardOptions.HoursBetweenCommit));
    }
    loading_ = false;
    // Brings the percent box and link list into line with the choice, which setChecked() alone
    // would not do.
    optUtil_Click(choice);
}

// Makes the choice and enables the percent box and link list only for "up to" (index 1). It is
// called both for the user's click and from LoadOptions, so it checks the button itself.
void frmJobOptions::optUtil_Click(int index) {
    optUtil[index]->setChecked(true);
    const bool limit = index == 1;
    Holdfast::EnableTextBox(this, txtPercent, limit);
    cboLink->setEnabled(limit);
    QPalette palette = cboLink->palette();
    // The list is coloured by hand to match its state: white when it can be used, the window's
    // colour when not.
    palette.setColor(QPalette::Base, limit ? QColor(255, 255, 255) : palette.color(QPalette::Window));
    palette.setColor(QPalette::Button, limit ? QColor(255, 255, 255) : this->palette().color(QPalette::Window));
    cboLink->setPalette(palette);
    Holdfast::SetDirty(this, true);
}

// Checks one page and, where it reports a bad value itself, puts the focus on the control to
// correct. Pages 1 and 2 hold nothing that can be wrong and pass.
bool frmJobOptions::ValidatePage(int page) {
    // Percent and link matter only when a limit is chosen; with the first button checked their
    // contents are not looked at.
    if (page == 0 && optUtil[1]->isChecked()) {
        if (!Holdfast::ValidPercent(txtPercent)) return false;
        if (cboLink->currentIndex() == -1) {
            Holdfast::MsgBox(this, QStringLiteral("Please select a capacity value for your network link"), 48);
            cboLink->setFocus();
            return false;
        }
    }
    if (page == 3) {
        // An empty box counts as 0 and is refused like any number outside 6 to 24; 6 and 24
        // themselves pass.
        const int hours = txtWrite->text().trimmed().isEmpty() ? 0 : txtWrite->text().trimmed().toInt();
        if (hours < 6 || hours > 24) {
            Holdfast::MsgBox(this, QStringLiteral("Please select a value between 6 and 24 hours."), 48);
            txtWrite->setFocus();
            return false;
        }
    }
    return true;
}

// Copies the controls into WizardOptions without checking them; cmdApply_Click validates the
// visible page first, and the others were checked when the user left them.
bool frmJobOptions::StoreOptions() {
    // The boxes take three digits at most, so every number converts.
    if (optPrescan[1]->isChecked())
        WizardOptions.Flags |= kNoPrescan;
    else
        WizardOptions.Flags &= ~kNoPrescan;
    // Choosing no limit stores 0, the value that LoadOptions reads back as no limit, whatever is
    // still in the percent box.
    WizardOptions.NetPercent = optUtil[0]->isChecked() ? 0 : txtPercent->text().trimmed().toInt();
    WizardOptions.NetCapacity = PolicyEditor::IndexToSpeed(cboLink->currentIndex());
    WizardOptions.Disabled = !chkEnable->isChecked();
    if (WizardOptions.DestStore == 2) {
        const QString hours = txtWrite->text().trimmed();
        // Six hours, or an empty box, is stored as 0, the counterpart of the rise to 6 in
        // LoadOptions; 12 is stored as 12.
        const int value = hours.isEmpty() ? 6 : hours.toInt();
        WizardOptions.HoursBetweenCommit = value == 6 ? 0 : value;
    }
    return true;
}

// True lets the tab bar move. While Cancelled is set, the page is not checked, so no message gets
// in the way of leaving.
bool frmJobOptions::TabStrip1_BeforeClick() { return Cancelled || ValidatePage(CurrentPage); }

// Runs after the move has been allowed and made. The index is -1 when the bar has no tabs, and
// that must not reach fraArray.
void frmJobOptions::TabStrip1_Click(int tab) {
    if (loading_ || tab < 0) return;
    showPage(tab);
}

// Puts the old page away before bringing in the new one, so calling it with the current page still
// leaves that page shown and enabled. CurrentPage is changed last because it says which frame to
// put away.
void frmJobOptions::showPage(int page) {
    fraArray[CurrentPage]->setEnabled(false);
    fraArray[CurrentPage]->move(kClientArea.left() - 10000, kClientArea.top());
    fraArray[page]->setEnabled(true);
    fraArray[page]->move(kClientArea.topLeft());
    CurrentPage = page;
}

// Only adds the selection; the event still goes on, so the box gets its focus as usual.
bool frmJobOptions::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn && (watched == txtPercent || watched == txtWrite)) {
        Holdfast::SelectAllText(static_cast<QLineEdit*>(watched));
    }
    return QDialog::eventFilter(watched, event);
}

// ApplyOK carries the result to cmdOk_Click. With nothing changed it is true without storing
// anything, so OK can close at once.
void frmJobOptions::cmdApply_Click() {
    if (Holdfast::IsBusy()) return;
    if (!Holdfast::IsDirty(this)) {
        ApplyOK = true;
        return;
    }
    // A refused page leaves the dialog dirty and WizardOptions as it was, so the user can correct
    // the value and apply again.
    if (!ValidatePage(CurrentPage)) {
        ApplyOK = false;
        return;
    }
    ApplyOK = true;
    // SetBusy returns the earlier state, and busy is lifted below only if it was not set before,
    // so an outer operation keeps its own.
    const bool wasBusy = Holdfast::SetBusy(this, true);
    StoreOptions();
    Holdfast::SetDirty(this, false);
    if (!wasBusy) Holdfast::SetBusy(this, false);
}

// OK is Apply followed by closing; a page that fails its check keeps the dialog open.
void frmJobOptions::cmdOk_Click() {
    cmdApply_Click();
    if (ApplyOK) accept();
}

// Cancelled is set before reject(), which clears it again once closing is permitted. Values
// applied earlier stay in WizardOptions.
void frmJobOptions::cmdCancel_Click() {
    Holdfast::DialogOK = false;
    Cancelled = true;
    reject();
}

void frmJobOptions::cmdTellMeMore_Click() { DesktopSeam().Help(this, kHelpFile, kHelpContext, kHelpTellMeMore); }

// The title bar's close button comes here. While busy the event is ignored and the window stays;
// otherwise QDialog's own handler goes on to reject() if the dialog is visible.
void frmJobOptions::closeEvent(QCloseEvent* event) {
    if (Holdfast::BusyCantUnload()) {
        event->ignore();
        return;
    }
    Cancelled = false;
    QDialog::closeEvent(event);
}

// Escape, Cancel and closing the window meet here, so the busy check also covers the key, which
// does not pass through closeEvent first.
void frmJobOptions::reject() {
    if (Holdfast::BusyCantUnload()) return;
    Cancelled = false;
    QDialog::reject();
}
