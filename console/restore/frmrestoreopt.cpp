// The options dialog's behaviour: loading the job parameters into the
// controls and back, the tab checks, the destination server and path,
// and the snapshot that Cancel puts back.
#include "console/restore/frmrestoreopt.h"
#include "console/policies/policyeditor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>

#include "console/frmbrowse.h"
#include "console/frmpausewait.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/restore/frmrestwiz.h"
#include "terminal/uiseam.h"

namespace {

// The one live dialog, or null. The constructor sets it; Unload and the destructor clear it.
frmRestoreOpt* instance = nullptr;

// The Flags bit of each overwrite option, by button index: option 0 is 4, option 1 is 1, option 2
// is 128. GetInformation and Putinformation both go through this table, so its order must follow
// optOverwrite.
constexpr int32_t kBits[5] = {4, 1, 128, 8, 2};
constexpr int32_t kOnReboot = 256;
constexpr int32_t kKeepDirs = 16;
constexpr int32_t kLogEach = 64;

// Fetched anew on each use. Without a parameter object param reads 0 and setParam does nothing, so
// the dialog still opens.
QObject* params() { return Holdfast::RestoreJobParams.get(); }
int32_t param(const char* name) { return params() ? params()->property(name).toInt() : 0; }
void setParam(const char* name, const QVariant& value) {
    if (params()) params()->setProperty(name, value);
}

// True only while the wizard exists and its Registry option is chosen; with no wizard the ordinary
// file rules apply.
bool registryRestore() {
    frmRestWiz* wizard = frmRestWiz::Instance();
    return wizard && wizard->optRegistry->isChecked();
}

QString wizardSystem() {
    frmRestWiz* wizard = frmRestWiz::Instance();
    return wizard ? wizard->SystemName() : QString();
}

// Sets both Base and Button because text boxes draw their background from the first and combo
// boxes may use the second. The disabled colour is the form's own window colour.
void paint(QWidget* box, bool enabled, const QWidget* form) {
    QPalette colours = box->palette();
    colours.setColor(QPalette::Base, enabled ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    colours.setColor(QPalette::Button, enabled ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    box->setPalette(colours);
}

}  // namespace


// Builds and connects the controls but loads nothing. Get calls Form_Load afterwards, so create
// the dialog through Get.
frmRestoreOpt::frmRestoreOpt(QWidget* owner) : QDialog(owner) {
    instance = this;
    setObjectName(QStringLiteral("frmRestoreOpt"));
    setWindowTitle(QStringLiteral("Restore Options"));
    QFont face(QStringLiteral("Tahoma"));
    face.setPointSizeF(8.25);
    setFont(face);
    build();
    wire();
}

frmRestoreOpt::~frmRestoreOpt() {
    // Unload clears the pointer before the deferred delete runs, so by now it may already name a
    // newer dialog, which must be left alone.
    if (instance == this) instance = nullptr;
}

// Loads only on creation. Later calls return the same dialog with its choices intact and ignore
// owner.
frmRestoreOpt* frmRestoreOpt::Get(QWidget* owner) {
    if (!instance) {
        instance = new frmRestoreOpt(owner);
        instance->Form_Load();
    }
    return instance;
}

frmRestoreOpt* frmRestoreOpt::Instance() { return instance; }

// Forgets the dialog at once, so the next Get builds a fresh one, but deletes it from the event
// loop, which lets a handler still running on it finish.
void frmRestoreOpt::Unload() {
    frmRestoreOpt* dialog = instance;
    instance = nullptr;
    if (dialog) dialog->deleteLater();
}

// Uses clicked, activated and textEdited, which answer the user and not setChecked,
// setCurrentIndex or setText. Code that changes a control must therefore call its handler itself,
// as GetInformation and RestoreStuff do.
void frmRestoreOpt::wire() {
    for (int i = 0; i < 5; ++i) connect(optOverwrite[i], &QRadioButton::clicked, this, [this, i] { optOverwrite_Click(i); });
    connect(chkRedirect, &QCheckBox::clicked, this, &frmRestoreOpt::chkRedirect_Click);
    connect(cboPath, &QComboBox::activated, this, &frmRestoreOpt::cboPath_Click);
    connect(cmdBrowse, &QPushButton::clicked, this, &frmRestoreOpt::cmdBrowse_Click);
    connect(optNetUtil, &QRadioButton::clicked, this, &frmRestoreOpt::optNetUtil_Click);
    connect(optGlobalDefaults, &QRadioButton::clicked, this, &frmRestoreOpt::optNetUtil_Click);
    connect(cmdOK, &QPushButton::clicked, this, &frmRestoreOpt::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmRestoreOpt::cmdCancel_Click);
    for (QWidget* w : std::initializer_list<QWidget*>{chkOverwrite[0], chkOverwrite[1], optKeepDirs, optNoDirs, chkLogAll})
        connect(qobject_cast<QAbstractButton*>(w), &QAbstractButton::clicked, this, [this] { Holdfast::SetDirty(this, true); });
    connect(txtPath, &QLineEdit::textEdited, this, [this] { Holdfast::SetDirty(this, true); });
    connect(txtPercent, &QLineEdit::textEdited, this, [this] { Holdfast::SetDirty(this, true); });
    connect(cboLink, &QComboBox::activated, this, [this] { Holdfast::SetDirty(this, true); });
    // currentChanged also fires for changes made by code, hence the test against CurrentTab.
    connect(TabStrip1, &QTabBar::currentChanged, this, [this](int tab) {
        if (tab >= 0 && tab != CurrentTab) ShowTab(tab);
    });
    txtPercent->installEventFilter(this);
}

bool frmRestoreOpt::eventFilter(QObject* watched, QEvent* event) {
    // Returning true swallows the event, so a refused character never reaches the box.
    if (watched == txtPercent && Holdfast::RefuseNonDigit(event)) return true;
    return QDialog::eventFilter(watched, event);
}

void frmRestoreOpt::Form_Load() {
    loaded_ = true;
    // No page is current yet; otherwise ShowTab(0) could take page 0 as already shown and return
    // early.
    CurrentTab = -1;
    ShowTab(0);
    RestoreServer.reset();
    Cancelling = false;
    // The names must be in the list before GetInformation tries to select the wizard's system
    // among them.
    GetServers();
    for (QWidget* w : std::initializer_list<QWidget*>{optKeepDirs, optNoDirs, cboPath, txtPath, cmdBrowse, txtPercent, cboLink})
        w->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{cboPath, txtPath, txtPercent, cboLink}) paint(w, false, this);
    GetInformation();
    // Filling the controls runs click handlers that mark the dialog dirty, so the mark is cleared
    // last.
    Holdfast::SetDirty(this, false);
    Holdfast::CenterOnScreen(this);
}

// Hidden pages are disabled and moved far off to the left as well as hidden. A page outside 0 to
// 2, or the current one, changes nothing.
void frmRestoreOpt::ShowTab(int page) {
    if (page < 0 || page > 2 || page == CurrentTab) return;
    for (int i = 0; i < 3; ++i) {
        const bool shown = i == page;
        fraTab[i]->setEnabled(shown);
        fraTab[i]->move(shown ? 16 : -10000, fraTab[i]->y());
        fraTab[i]->setVisible(shown);
    }
    CurrentTab = page;
    // Keeps the tab strip from signalling back into this method while it is brought into line.
    const QSignalBlocker quiet(TabStrip1);
    TabStrip1->setCurrentIndex(page);
}

// Null servers and blank names are skipped, so a position in the combo box may differ from the
// index in the server list. cboPath_Click therefore looks the server up by name.
void frmRestoreOpt::GetServers() {
    cboPath->clear();
    CHelperLists& lists = HelperLists();
    const int count = lists.ServerCount();
    for (int i = 0; i < count; ++i) {
        // The list hands out an object the caller owns; it is freed at the end of each pass.
        const std::unique_ptr<QObject> server(lists.Server(i));
        if (!server) continue;
        Holdfast::ConnectOnDemand(server.get());
        const QString name = server->property("Name").toString();
        if (!name.isEmpty()) cboPath->addItem(name);
    }
    // Adding to an empty combo box selects the first entry, so the choice is cleared to leave no
    // destination preset.
    cboPath->setCurrentIndex(-1);
}

// Goes through optOverwrite_Click, which clears the other options. If flags carries several
// overwrite bits, the highest index wins: 5 holds 4 and 1, so option 0 is chosen first and then
// option 1.
void frmRestoreOpt::SetFlag(int index, int32_t flags, int32_t bit) {
    if ((flags & bit) != 0) {
        optOverwrite[index]->setChecked(true);
        optOverwrite_Click(index);
    } else {
        optOverwrite[index]->setChecked(false);
    }
}

void frmRestoreOpt::GetInformation() {
    filling_ = true;
    int32_t f = param("Flags");
    // No flags yet means the defaults: 144 is 128 + 16, which selects overwrite option 2 and keeps
    // the directories.
    if (f == 0) f = 144;
    for (int i = 0; i < 5; ++i) SetFlag(i, f, kBits[i]);
    const bool onReboot = (f & kOnReboot) != 0;
    for (int i = 0; i < 2; ++i) {
        // Only options 0 and 1 have a reboot box. Flags of 260, which is 4 + 256, choose option 0
        // and tick its box, while the box of option 1 is disabled.
        if (optOverwrite[i]->isChecked()) chkOverwrite[i]->setChecked(onReboot);
        else chkOverwrite[i]->setEnabled(false);
    }
    if ((f & kKeepDirs) != 0) optKeepDirs->setChecked(true);
    else optNoDirs->setChecked(true);
    chkLogAll->setChecked((f & kLogEach) != 0);
    // A percentage of 0 stands for the global defaults, so no link speed is looked up and the
    // choice stays empty.
    if (param("NetPercent") == 0) {
        txtPercent->clear();
        optGlobalDefaults->setChecked(true);
        LinkIndex = -1;
    } else {
        txtPercent->setText(QString::number(param("NetPercent")));
        optNetUtil->setChecked(true);
        LinkIndex = PolicyEditor::SpeedToIndex(param("NetCapacity"));
    }
    optNetUtil_Click();
    PolicyEditor::FillLinkList(cboLink);
    // The index can take effect only once FillLinkList has filled the list.
    cboLink->setCurrentIndex(LinkIndex);
    const QString redirection = params() ? params()->property("RedirectionPath").toString() : QString();
    chkRedirect->setChecked(!redirection.isEmpty());
    txtPath->setText(redirection);
    // setChecked does not run the click handler, and the path controls take their enabled state
    // from it.
    chkRedirect_Click();
    if (cboPath->currentIndex() < 0) SetPathText(wizardSystem());
    cboPath_Click();
    filling_ = false;
}

// The reverse of GetInformation. Option 1 with its reboot box, kept directories and logging gives
// 1 + 256 + 16 + 64 = 337.
void frmRestoreOpt::Putinformation() {
    int32_t f = 0;
    for (int i = 0; i < 5; ++i)
        if (optOverwrite[i]->isChecked()) f |= kBits[i];
    // A tick left in the box of an option that is no longer chosen must not count.
    if ((optOverwrite[0]->isChecked() && chkOverwrite[0]->isChecked()) || (optOverwrite[1]->isChecked() && chkOverwrite[1]->isChecked()))
        f |= kOnReboot;
    if (optKeepDirs->isChecked()) f |= kKeepDirs;
    if (chkLogAll->isChecked()) f |= kLogEach;
    setParam("Flags", f);
    if (optNetUtil->isChecked()) {
        // Text is reduced to its leading number and rounded to a whole one, with halves going to
        // the even neighbour.
        setParam("NetPercent", int(Holdfast::RoundEven(Holdfast::LeadingNumber(txtPercent->text().trimmed()))));
    } else {
        setParam("NetPercent", 0);
        txtPercent->clear();
        cboLink->setCurrentIndex(-1);
    }
    setParam("NetCapacity", PolicyEditor::IndexToSpeed(cboLink->currentIndex()));
    // An empty path is how the parameters say "no redirection", so text left in the box is not
    // stored when the check box is off.
    setParam("RedirectionPath", chkRedirect->isChecked() ? txtPath->text() : QString());
}

// Records the job parameters and the controls separately, since edits reach the parameters only
// through Putinformation. A control added to the dialog needs a line here and one in RestoreStuff.
void frmRestoreOpt::SaveStuff() {
    saved_.flags = param("Flags");
    saved_.netPercent = param("NetPercent");
    saved_.netCapacity = param("NetCapacity");
    saved_.redirection = params() ? params()->property("RedirectionPath").toString() : QString();
    saved_.overwrite = Holdfast::RestoreOverwriteIndex;
    saved_.overwrite0 = chkOverwrite[0]->isChecked();
    saved_.overwrite1 = chkOverwrite[1]->isChecked();
    saved_.redirect = chkRedirect->isChecked();
    saved_.keepDirs = optKeepDirs->isChecked();
    saved_.logAll = chkLogAll->isChecked();
    saved_.globalDefaults = optGlobalDefaults->isChecked();
    saved_.target = cboPath->currentText();
    saved_.path = txtPath->text();
    saved_.percent = txtPercent->text();
    saved_.link = cboLink->currentIndex();
}

void frmRestoreOpt::RestoreStuff() {
    filling_ = true;
    setParam("Flags", saved_.flags);
    setParam("NetPercent", saved_.netPercent);
    setParam("NetCapacity", saved_.netCapacity);
    setParam("RedirectionPath", saved_.redirection);
    // The click handler indexes the button array directly, so a saved index outside 0 to 4 is
    // passed over.
    if (saved_.overwrite >= 0 && saved_.overwrite < 5) {
        optOverwrite[saved_.overwrite]->setChecked(true);
        optOverwrite_Click(saved_.overwrite);
    }
    // Follows the option click and stays ahead of chkRedirect_Click, whose Registry rule may tick
    // box 0 again.
    chkOverwrite[0]->setChecked(saved_.overwrite0);
    chkOverwrite[1]->setChecked(saved_.overwrite1);
    optKeepDirs->setChecked(saved_.keepDirs);
    optNoDirs->setChecked(!saved_.keepDirs);
    txtPath->setText(saved_.path);
    chkRedirect->setChecked(saved_.redirect);
    chkRedirect_Click();
    chkLogAll->setChecked(saved_.logAll);
    txtPercent->setText(saved_.percent);
    cboLink->setCurrentIndex(saved_.link);
    if (saved_.globalDefaults) optGlobalDefaults->setChecked(true);
    else optNetUtil->setChecked(true);
    // Both radio buttons are settled by now, so the percentage and link boxes are enabled to
    // match.
    optNetUtil_Click();
    // A name no longer in the list leaves the choice empty.
    SetPathText(saved_.target);
    filling_ = false;
}

// Needs the whole name in the same case. When nothing matches, the index of -1 clears the current
// choice and the result is false.
bool frmRestoreOpt::SetPathText(const QString& name) {
    const int index = cboPath->findText(name, Qt::MatchExactly);
    cboPath->setCurrentIndex(index);
    return index >= 0;
}

// Checks one page, tells the user what is missing and moves the focus there. Page 0 has no rules
// and passes.
bool frmRestoreOpt::ValidateTab(int page) {
    if (page == 1 && chkRedirect->isChecked()) {
        // The trimmed text is written back, so a path of blanks counts as empty and Putinformation
        // stores no stray spaces.
        txtPath->setText(txtPath->text().trimmed());
        if (txtPath->text().isEmpty() && registryRestore()) {
            UiSeam().MessageBox(this, QStringLiteral("Redirected Registry restore requires a non-empty path to restore to"),
                                QMessageBox::Warning);
            cmdBrowse->setFocus();
            return false;
        }
    }
    if (page == 2 && optNetUtil->isChecked()) {
        if (!Holdfast::ValidPercent(txtPercent)) return false;
        if (cboLink->currentIndex() < 0) {
            UiSeam().MessageBox(this, QStringLiteral("Please select a capacity value for your network link"), QMessageBox::Warning);
            cboLink->setFocus();
            return false;
        }
    }
    return true;
}

// Also called from code, so it sets the button itself. The shared RestoreOverwriteIndex is what
// SaveStuff records. Index 3, for example, leaves both reboot boxes disabled.
void frmRestoreOpt::optOverwrite_Click(int index) {
    for (int i = 0; i < 5; ++i)
        if (i != index) optOverwrite[i]->setChecked(false);
    optOverwrite[index]->setChecked(true);
    Holdfast::RestoreOverwriteIndex = int16_t(index);
    chkOverwrite[0]->setEnabled(index == 0);
    chkOverwrite[1]->setEnabled(index == 1);
    Holdfast::SetDirty(this, true);
}

void frmRestoreOpt::chkRedirect_Click() {
    const bool on = chkRedirect->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{optKeepDirs, optNoDirs, cboPath, txtPath, cmdBrowse}) w->setEnabled(on);
    paint(cboPath, on, this);
    // The Registry rule depends on this check box, so it is applied again at each change.
    RegistryRule();
    Holdfast::SetDirty(this, true);
}

// A Registry restore to its own place leaves no choice: picHide is raised over the options, and
// option 0 with its reboot box is forced, which Putinformation turns into 4 + 256. In other cases
// the cover moves out of sight and the options keep their values.
void frmRestoreOpt::RegistryRule() {
    if (registryRestore() && !chkRedirect->isChecked()) {
        picHide->move(0, 0);
        picHide->raise();
        optOverwrite[0]->setChecked(true);
        optOverwrite_Click(0);
        chkOverwrite[0]->setChecked(true);
    } else {
        picHide->move(-10000, 0);
    }
}

void frmRestoreOpt::cboPath_Click() {
    if (cboPath->currentIndex() < 0) return;
    // Browsing stays off until the server has been connected, found in the list and seen not to be
    // recovering; the failures below return with the choice cleared.
    cmdBrowse->setEnabled(false);
    if (!Holdfast::ConnectComboChoice(cboPath)) {
        cboPath->setCurrentIndex(-1);
        return;
    }
    CHelperLists& lists = HelperLists();
    const int index = lists.FindServer(cboPath->currentText());
    if (index < 0) {
        RestoreServer.reset();
        cboPath->setCurrentIndex(-1);
        return;
    }
    // RestoreServer keeps the object for cmdBrowse_Click, so it must stay set after this method
    // returns.
    RestoreServer.setListed(lists.Server(index));
    QObject* server = RestoreServer.get();
    if (!server || Holdfast::IsRecovering(server, false)) {
        RestoreServer.reset();
        cboPath->setCurrentIndex(-1);
        return;
    }
    cmdBrowse->setEnabled(true);
}

// The browse window works on shared Holdfast state, so the chosen server stands in as
// CurrentServer for the length of the call. BrowsePath carries the path in and the result out.
void frmRestoreOpt::cmdBrowse_Click() {
    QObject* server = RestoreServer.get();
    if (!server) return;
    const Holdfast::ServerRef kept = Holdfast::CurrentServer;
    // The empty deleter leaves ownership with RestoreServer; a normal reference would delete the
    // server when it is replaced.
    Holdfast::CurrentServer = Holdfast::ServerRef(server, [](QObject*) {});
    Holdfast::PauseWaitMode = QStringLiteral("dir");
    Holdfast::BrowsePath = txtPath->text();
    Holdfast::BrowseTarget.clear();
    frmBrowse::Browse(this);
    // Put back whether or not the user accepted, before the result is looked at.
    Holdfast::CurrentServer = kept;
    if (Holdfast::DialogOK) {
        txtPath->setText(Holdfast::BrowsePath);
        Holdfast::SetDirty(this, true);
    }
    Form_Activate();
}

// Serves both network radio buttons, so it reads the state of optNetUtil instead of assuming which
// one was clicked.
void frmRestoreOpt::optNetUtil_Click() {
    const bool on = optNetUtil->isChecked();
    Holdfast::EnableTextBox(this, txtPercent, on);
    cboLink->setEnabled(on);
    paint(cboLink, on, this);
    Holdfast::SetDirty(this, true);
}

void frmRestoreOpt::Form_Activate() {
    Cancelling = false;
    // Runs before SaveStuff so that the snapshot already holds any options the Registry rule has
    // forced.
    RegistryRule();
    SaveStuff();
}

// The dialog object is reused, so each showing takes a new snapshot for Cancel to return to.
void frmRestoreOpt::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    Form_Activate();
}

void frmRestoreOpt::cmdOK_Click() {
    if (Holdfast::IsBusy()) return;
    // A failed check leaves the dialog open with the job parameters untouched.
    if (!ValidateTab(CurrentTab)) return;
    Holdfast::DialogOK = true;
    Putinformation();
    QDialog::done(QDialog::Accepted);
    Holdfast::SetDirty(this, false);
}

void frmRestoreOpt::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    Cancelling = true;
    Holdfast::DialogOK = false;
    QDialog::done(QDialog::Rejected);
    RestoreStuff();
    // RestoreStuff runs the click handlers, which mark the dialog dirty, so clearing the mark has
    // to come after it.
    Holdfast::SetDirty(this, false);
}

// Escape and the title bar's close button arrive here, so they restore the snapshot as Cancel
// does, and are ignored while busy.
void frmRestoreOpt::reject() { cmdCancel_Click(); }
