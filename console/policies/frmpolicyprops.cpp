// The policy properties dialog: loading its pages by the policy's kind,
// the check of the connection to the policy's source, switching pages
// and closing.
#include "console/policies/frmpolicyprops.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

#include "ax/axlvw.h"
#include "console/frmshell.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Policy Properties");
const QString kColumnsSetting = QStringLiteral("Policy Props Rules Columns");
constexpr int kStateUp = 2;
constexpr int kScriptJob = 4;
constexpr int kJanitorJob = 5;
constexpr int kNTStore = 1;
// Key code that Form_KeyUp expects. It differs from Qt::Key_Delete, so keyReleaseEvent translates
// between them.
constexpr int kDeleteKey = 46;
// Pages out of use are moved far to the left instead of being hidden.
constexpr int kOutOfSight = -10000;
const QString kCrLf = QStringLiteral("\r\n");

// The values index both fraArray and kPageKeys, so the order here must match the order of the
// keys.
enum Page { kSelection, kSchedule, kDatabase, kOptions, kPriority, kMappings, kCommand };

// The caller owns the result and deletes it, so the property must hand out an object that may be
// deleted. A null source, or a property holding no object, gives null.
std::unique_ptr<QObject> objectOf(const QObject* from, const char* property) {
    return std::unique_ptr<QObject>(from ? from->property(property).value<QObject*>() : nullptr);
}

void showStatus(const QString& text) {
    if (frmShell* shell = frmShell::Instance()) shell->status(text);
}

}  // namespace

const std::array<QString, 7> frmPolicyProps::kPageKeys{
    QStringLiteral("Selection"), QStringLiteral("Schedule"), QStringLiteral("Database Option"), QStringLiteral("Options"),
    QStringLiteral("Priority"),  QStringLiteral("Mappings"), QStringLiteral("Command")};

frmPolicyProps::frmPolicyProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmPolicyProps"));
    build();
    if (frmShell* shell = frmShell::Instance()) setWindowIcon(shell->windowIcon());
}

frmPolicyProps::~frmPolicyProps() = default;

void frmPolicyProps::Show(QWidget* owner) {
    frmPolicyProps window(owner);
    window.Form_Load();
    UiSeam().RunDialog(window);
    // A run that ended without the dialog closing (a test's driver) still
    // keeps the settings.
    if (!window.unloaded_) {
        Holdfast::SavePlacement(&window, kWindowSetting);
        Holdfast::SaveColumnWidths(*window.KRRules, kColumnsSetting);
    }
}

// Without job parameters the type is 0, which is neither script, janitor nor file policy: such a
// policy gets the Schedule and Options pages.
int frmPolicyProps::jobType() const { return WorkJobParams ? WorkJobParams->property("jobType").toInt() : 0; }

int frmPolicyProps::destStore() const { return WorkJobParams ? WorkJobParams->property("destStore").toInt() : 0; }

// Order matters here: the policy's objects are read first, then the connection is checked, and its
// outcome decides which tabs are added. The flags are reset at the end.
void frmPolicyProps::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    QObject* policy = Holdfast::CurrentPolicy.get();
    setWindowTitle((policy ? policy->property("Name").toString() : QString()) + QStringLiteral(" Properties"));
    for (QFrame* page : fraArray) {
        page->setEnabled(false);
        // The height is settled here once; showPage changes just the x position afterwards.
        page->move(kOutOfSight, TabStrip1->geometry().bottom() + 8);
        page->setFrameShape(QFrame::NoFrame);
    }
    // TabStrip1_Click does nothing while the busy mark is set; it is lifted at the very end of the
    // load.
    Holdfast::SetBusy(this, true);
    WorkJobParams = objectOf(policy, "JobParams");
    const std::unique_ptr<QObject> pair = objectOf(policy, "PP");
    SourceServer = objectOf(pair.get(), "PS");
    for (QPushButton* b : {cmdMapBrowse, cmdFileBrowse}) {
        // Clears the "x" mark before checkConnection may set it, because the mark decides below
        // whether the Selection page is offered.
        b->setProperty("Tag", QString());
        b->setEnabled(true);
    }
    const int type = jobType();
    if (type != kScriptJob && type != kJanitorJob) checkConnection();

    const bool file = type == 2 || type == 3;
    // Removing and adding tabs changes the current one. With signals on, that would announce page
    // switches before CurrentPage has been set for this policy.
    TabStrip1->blockSignals(true);
    while (TabStrip1->count() > 0) TabStrip1->removeTab(0);
    if (type == kScriptJob) addPage(kCommand);
    // A type 2 policy with a working connection gets Selection, Schedule, Database Option, Options
    // and Priority, plus Mappings when destStore is 1. Without the connection Selection is left
    // out and Schedule comes first. Type 4 gets Command and Schedule.
    const bool browsable = cmdFileBrowse->property("Tag").toString() != QStringLiteral("x");
    if (file && browsable) {
        addPage(kSelection);
        LoadSelection();
        Holdfast::LoadColumnWidths(*KRRules, kColumnsSetting);
    }
    addPage(kSchedule);
    LoadSchedule();
    if (file) {
        addPage(kDatabase);
        PolicyEditor::LoadDetection(this, WorkJobParams.get());
    }
    if (type != kScriptJob) {
        addPage(kOptions);
        LoadOptions();
    }
    if (file) {
        addPage(kPriority);
        fillPriority();
        QString words = QStringLiteral("When you create more than one policy for XXX,");
        words += QStringLiteral(" you need to set the priorities of those policies. ");
        words += QStringLiteral("Quillbank");
        words += QStringLiteral(" replicates each file with only one policy, minimizing network traffic.");
        words += QStringLiteral(" If a file is selected on multiple policies, it is replicated");
        words += QStringLiteral(" only by the policy highest in the priority list.");
        lblPriority->setText(
            Holdfast::ReplaceWord(words, QStringLiteral("backing up a system to a specific storage target"), QStringLiteral("XXX")));
    }
    if (destStore() == kNTStore && type != kScriptJob) {
        addPage(kMappings);
        LoadMappings();
        // Keeps the label's text with its placeholders. The replacements below remove them from
        // the label, so a later load has to start from the kept text.
        if (MappingTemplate.isEmpty()) MappingTemplate = lblMapping->text();
        const QString words = Holdfast::ReplaceWord(MappingTemplate, QStringLiteral("backup"), QStringLiteral("XXX"));
        lblMapping->setText(Holdfast::ReplaceWord(words, QStringLiteral("backup"), QStringLiteral("YYY")));
    }
    TabStrip1->setCurrentIndex(0);
    TabStrip1->blockSignals(false);

    // Must name the page behind tab 0, since the blocked signals reported no switch. Type 4 starts
    // on Command; type 2 starts on Selection, or on Schedule when tab 0 carries that key because
    // browsing is off.
    CurrentPage = type == kScriptJob ? kCommand : file && TabStrip1->tabData(0).toString() == kPageKeys[kSelection] ? kSelection : kSchedule;
    fraArray[size_t(CurrentPage)]->setEnabled(true);
    fraArray[size_t(CurrentPage)]->move(16, TabStrip1->geometry().bottom() + 8);
    if (type == kScriptJob) cmdSetSched->setEnabled(false);

    ApplyOK = true;
    Cancelled = false;
    // Cleared after the pages are filled, so that nothing set during loading counts as the user's
    // change.
    RulesChanged = false;
    MappingsChanged = false;
    Saved = true;
    gridTouched_ = false;
    Holdfast::SetDirty(this, false);
    Holdfast::SetBusy(this, false);
}

// Tab and frame get the same key because tab positions differ from page numbers: for a script
// policy Command is tab 0 but page 6. TabStrip1_Click finds the frame by this key.
void frmPolicyProps::addPage(int page) {
    const QString& key = kPageKeys[size_t(page)];
    const int tab = TabStrip1->addTab(key);
    TabStrip1->setTabData(tab, key);
    fraArray[size_t(page)]->setProperty("Tag", key);
}

// Two cases end in a message: the pair is not up, or it is up but the source is still unconnected
// after one attempt. Both disable the browse buttons and mark them "x". The dialog still opens,
// with fewer abilities.
void frmPolicyProps::checkConnection() {
    const QString name = SourceServer ? SourceServer->property("Name").toString() : QString();
    PairState = Holdfast::CurrentPair ? Holdfast::CurrentPair->property("State").toInt() : 0;
    QString message;
    const QString head = QStringLiteral("Unable to fully manage the policies of ") + name + QStringLiteral(" at this time.") + kCrLf +
                         kCrLf + QStringLiteral("You cannot browse its file system or create new drive mappings") + kCrLf;
    if (PairState == kStateUp) {
        // Reads the property anew on each call, so the second test sees the result of Connect. A
        // missing server counts as unconnected.
        const auto connected = [this] { return SourceServer && SourceServer->property("IsConnected").toBool(); };
        if (!connected()) {
            showStatus(QStringLiteral("Connecting to ") + name);
            if (SourceServer) QMetaObject::invokeMethod(SourceServer.get(), "Connect");
            showStatus(QString());
        }
        if (!connected()) message = head + QStringLiteral("until you can connect to ") + name;
    } else {
        const QString current = Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
        message = head + QStringLiteral("until its Quillbank service registers with ") + current + u'.';
    }
    if (message.isEmpty()) return;
    for (QPushButton* b : {cmdMapBrowse, cmdFileBrowse}) {
        b->setProperty("Tag", QStringLiteral("x"));
        b->setEnabled(false);
    }
    Holdfast::MsgBox(this, message, 48);
}

// Cancelled lets the strip move without checking the page being left.
bool frmPolicyProps::TabStrip1_BeforeClick() { return Cancelled || ValidatePage(CurrentPage); }

void frmPolicyProps::TabStrip1_Click() {
    if (Holdfast::IsBusy()) return;
    const QString key = TabStrip1->tabData(TabStrip1->currentIndex()).toString();
    int page = -1;
    // Stops at the first match. A frame whose page was not added for this policy has no matching
    // key, so page stays -1 if nothing fits and the click is dropped.
    for (int i = 0; i < 7 && page < 0; ++i)
        if (fraArray[size_t(i)]->property("Tag").toString() == key) page = i;
    if (page < 0 || page == CurrentPage) return;
    showPage(page);
}

// Disabling the old page as well as moving it away keeps the keyboard focus from reaching its
// controls. CurrentPage must follow, as ValidatePage and the Delete key depend on it.
void frmPolicyProps::showPage(int page) {
    QFrame* old = fraArray[size_t(CurrentPage)];
    old->setEnabled(false);
    old->move(kOutOfSight, old->y());
    QFrame* shown = fraArray[size_t(page)];
    shown->setEnabled(true);
    shown->move(16, shown->y());
    CurrentPage = page;
    if (shown->property("Tag").toString() == kPageKeys[kMappings]) showFirstMapping();
}

// Both marks are set only when RuleKeyUp reports true, so a key it did not act on leaves the
// dialog unchanged.
void frmPolicyProps::Form_KeyUp(int keyCode) {
    if (!PolicyEditor::RuleKeyUp(this, keyCode)) return;
    Holdfast::SetDirty(this, true);
    RulesChanged = true;
}

void frmPolicyProps::keyReleaseEvent(QKeyEvent* event) {
    // Delete typed in a text box edits the text, not the rules.
    const bool typing = qobject_cast<QLineEdit*>(focusWidget()) != nullptr;
    // Delete acts on the rules just while their page is shown; other releases go on to QDialog.
    if (event->key() == Qt::Key_Delete && !typing && CurrentPage == kSelection) {
        Form_KeyUp(kDeleteKey);
        return;
    }
    QDialog::keyReleaseEvent(event);
}

bool frmPolicyProps::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        if (auto* box = qobject_cast<QLineEdit*>(watched)) Holdfast::SelectAllText(box);
    }
    return QDialog::eventFilter(watched, event);
}

void frmPolicyProps::closeEvent(QCloseEvent* event) {
    // The close box leaves DialogOK as the last Apply or Browse left it.
    event->ignore();
    // Goes straight to done and not through reject, which would run cmdCancel_Click. The event was
    // ignored because done does the closing itself, and the window stays open if done refuses.
    done(QDialog::Rejected);
}

void frmPolicyProps::reject() { cmdCancel_Click(); }

// Returns before anything is saved or changed when BusyCantUnload objects. Otherwise the settings
// are stored while the controls still exist.
void frmPolicyProps::done(int result) {
    if (Holdfast::BusyCantUnload()) return;
    Cancelled = false;
    Holdfast::SavePlacement(this, kWindowSetting);
    Holdfast::SaveColumnWidths(*KRRules, kColumnsSetting);
    // Tells Show that the settings are already saved, so it does not save them again.
    unloaded_ = true;
    QDialog::done(result);
}
