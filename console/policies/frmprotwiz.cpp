// The wizard's frame: opening and closing, the start modes, the way from
// page to page and the navigation buttons.
#include "console/policies/frmprotwiz.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/holdfast.h"
#include "console/policies/frmoptions.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/policies/policyeditor.h"
#include "ax/axlvw.h"
#include "ax/axruleset.h"
#include "terminal/uiseam.h"

namespace {

frmProtWiz* instance = nullptr;
// The backup system whose policies the main window shows after a run:
// kept here, so ShowServer never points at a released object.
std::unique_ptr<QObject> shownServer;

const QString kCaption = QStringLiteral("Backup Wizard");
const QString kWindowSetting = QStringLiteral("Backup Wizard window");
const QString kQuickSetting = QStringLiteral("Quick Backup Wizard");
const QString kShowMeSetting = QStringLiteral("Show Me New Policy");
const QString kSplitterSetting = QStringLiteral("Backup Wizard splitter");

CAxSys& sys() { return *frmHelper::Get().KRSys; }

}  // namespace

QString frmProtWiz::PictureFolder;

frmProtWiz::frmProtWiz(QWidget* owner) : CWizardFrame(owner) {
    instance = this;
    setObjectName(QStringLiteral("frmProtWiz"));
    setWindowTitle(kCaption);
    QFont face(QStringLiteral("Tahoma"));
    face.setPointSizeF(8.25);
    setFont(face);
    // Setup walks fraStep and imgStep without null checks, so these calls have to fill every entry
    // before Form_Load runs.
    buildPages();
    buildDataPages();
    buildOptionPages();
    buildMappingPages();
    buildFinishPage();
}

frmProtWiz::~frmProtWiz() {
    // Covers a wizard destroyed without Cancel or Finish; after either of those the call returns
    // at once.
    Form_Unload();
    // Cleared only if it still points here, so that a wizard opened later keeps its entry.
    if (instance == this) instance = nullptr;
}

frmProtWiz* frmProtWiz::Instance() { return instance; }

void frmProtWiz::Show(QWidget* owner) {
    // The wizard lives on the stack and is destroyed when Show returns, so nothing may hold on to
    // it after the dialog has run.
    frmProtWiz wizard(owner);
    wizard.Form_Load();
    UiSeam().RunDialog(wizard);
}

void frmProtWiz::Form_Load() {
    loaded_ = true;
    Holdfast::WizardEventsOn = true;
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    chkDontShowFirst->setChecked(sys().StringSetting(kQuickSetting) == QStringLiteral("1"));
    const QString showMe = sys().StringSetting(kShowMeSetting);
    // A setting that was never saved reads as empty and counts as ticked here, while the same
    // empty value leaves chkDontShowFirst unticked. Only a stored value such as "0" unticks this
    // box.
    chkShowMe->setChecked(showMe.isEmpty() || showMe == QStringLiteral("1"));
    Sizer = frmSizer::Get(this);
    PolicyEditor::LoadSplitter(Sizer, kSplitterSetting);
    PolicyEditor::LayoutSplitter(Sizer, Sizer->width() * Holdfast::TwipsPerPixelX);
    Holdfast::SetBusy(this, true);
    frmSizer::Get(this)->SetMode(this, QStringLiteral("backup"));
    Setup();
    ResetPolicySettings(true);
    // GoToPage(0) shows the start page without going through EnterPage, so when the wizard opens
    // straight on page 1 its lists have to be filled here.
    if (chkDontShowFirst->isChecked()) FillSystemLists();
    FocusControl = nullptr;
    GoToPage(0);
    Holdfast::SetBusy(this, false);
    TargetServer.reset();
    SourceServer.reset();
    // The run starts with no pair or policy left over from what the console was working on.
    Holdfast::CurrentPair.reset();
    Holdfast::CurrentPolicy.reset();
}

void frmProtWiz::Setup() {
    CurPage = chkDontShowFirst->isChecked() ? 1 : 0;
    for (QGroupBox* frame : fraStep) {
        // Pages are parked far off to the left as well as hidden and disabled; showPage brings one
        // back to x = 0. Tag holds the page that Back returns to, and "0" stands until Next
        // records another.
        frame->move(-30000, frame->y());
        frame->setEnabled(false);
        frame->hide();
        frame->setFlat(true);
        frame->setProperty("Tag", QStringLiteral("0"));
    }
    auto* defMapping = PolicyEditor::Control<QLabel>(this, QStringLiteral("lblDefMapping"));
    defMapping->setText(Holdfast::ReplaceWord(defMapping->text(), QStringLiteral(" for replication"), QStringLiteral("YYY")));
    auto* sched = PolicyEditor::Control<QLabel>(this, QStringLiteral("lblSched"));
    sched->setText(Holdfast::ReplaceWord(sched->text(), QStringLiteral("backup"), QStringLiteral("XXX")));
    for (int i : {0, 10}) {
        auto* group = PolicyEditor::Control<QFrame>(this, QStringLiteral("fraLV"), i);
        group->setFrameShape(QFrame::NoFrame);
        group->show();
    }
    // The picture is read by its full path: the current folder stays.
    const QString folder = PictureFolder.isEmpty() ? QCoreApplication::applicationDirPath() : PictureFolder;
    const QImage picture(folder + QStringLiteral("/wizard.bmp"));
    // A picture that is missing or cannot be read leaves the images blank, and the wizard still
    // opens.
    for (QLabel* image : imgStep) image->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture));
    for (const char* name : {"txtDefaultPath", "txtMap"}) {
        auto* box = PolicyEditor::Control<QLineEdit>(this, QString::fromLatin1(name));
        QPalette colours = box->palette();
        colours.setColor(QPalette::Base, palette().color(QPalette::Window));
        box->setPalette(colours);
    }
    // The selection starts as a set of the wizard's own, never the root
    // control's scratch set that the rules dialog keeps its copy in; the
    // file list shows the marks of that set.
    {
        frmRules* rules = frmRules::Get(this);
        CAxRuleset empty;
        rules->KRRules->setContext(&empty);
        // The set is read back from KRRules instead of passing empty on, because the file list has
        // to be tied to what the rules dialog holds. The pointer owns the object only for this
        // block.
        const std::unique_ptr<QObject> selection(rules->KRRules->Context());
        frmSizer::Get(this)->KRFiles->setContext(selection.get());
    }
    // Taken after the word replacement above, so the template already includes it.
    DefMappingTemplate = defMapping->text();
    MappingTemplate = PolicyEditor::Control<QLabel>(this, QStringLiteral("lblMapping"))->text();
    PriorityTemplate = PolicyEditor::Control<QLabel>(this, QStringLiteral("lblPriority"), 0)->text();
    RegistryTemplate = PolicyEditor::Control<QLabel>(this, QStringLiteral("lblRegistry"))->text();
}

void frmProtWiz::showPage(int16_t page, bool shown) {
    QGroupBox* frame = fraStep[page];
    frame->move(shown ? 0 : -30000, frame->y());
    frame->setEnabled(shown);
    frame->setVisible(shown);
}

void frmProtWiz::GoToPage(int code) {
    // Code 0 shows the current page again, 1 goes back and 2 goes on, matching the indexes of
    // cmdNav.
    const int16_t page = code == 0 ? CurPage : NextPage(CurPage, code);
    // Hiding comes before showing because both can be the same page when a move is refused; the
    // other order would leave that page hidden.
    showPage(CurPage, false);
    showPage(page, true);
    UpdateNav(page);
    SetWizardCaption(page);
    CurPage = page;
    setProperty("CurPage", int(page));
    // A page step that sets FocusControl wants input there first, so Next is turned off. This must
    // follow UpdateNav, which would enable it again. NextPage clears the pointer at the start of
    // each move, so the request lasts for one move.
    if (FocusControl) {
        FocusControl->setFocus();
        cmdNav[2]->setEnabled(false);
    }
    // Comes after the page is visible, since a hidden list could not take the focus.
    if (page == 3) ShowMappingRow();
}

int16_t frmProtWiz::NextPage(int16_t page, int code) {
    FocusControl = nullptr;
    if (code == 1) {
        bool ok = false;
        // Back only follows the Tag and runs neither LeavePage nor EnterPage. A Tag that is no
        // number or lies outside 0 to 11 keeps the wizard where it is.
        const int back = fraStep[page]->property("Tag").toString().toInt(&ok);
        return ok && back >= 0 && back < kPages ? int16_t(back) : page;
    }
    // LeavePage refuses a move by returning the page it was given; then no Tag is written and
    // nothing is entered. Otherwise the new page remembers this one: going from 4 straight to 8
    // stores "4" on page 8, so Back skips 5 to 7 as well.
    const int16_t next = LeavePage(page);
    if (next != page) {
        fraStep[next]->setProperty("Tag", QString::number(page));
        EnterPage(next);
    }
    return next;
}

int16_t frmProtWiz::LeavePage(int16_t page) {
    using PolicyEditor::Control;
    auto chosen = [this](int i) { return Control<QRadioButton>(this, QStringLiteral("optInfo"), i)->isChecked(); };
    switch (page) {
    case 0:
        return 1;
    case 1:
        return LeaveSystemsPage();
    case 2:
        return 3;
    case 3:
        return LeaveMappingsPage();
    case 4: {
        auto& options = PolicyEditor::WizardOptions;
        const bool files = chosen(0) || chosen(1);
        // A job type of -1 means none is set yet: option 2 makes it 10, the others 2. If the user
        // then comes back and picks option 0 or 1, the 10 becomes 2. Other values are left alone.
        if (options.JobType == -1) options.JobType = chosen(2) ? 10 : 2;
        else if (options.JobType == 10 && files) options.JobType = 2;
        // Page 5 comes in between only for options 0 and 1 when RegistryAllowed is set. Without
        // it, option 1 goes on to the file selection on page 6 and the rest go to page 8.
        if (files && RegistryAllowed) return 5;
        return chosen(1) ? 6 : 8;
    }
    case 5:
        // Only options 0 and 1 lead to page 5, so anything but 0 here means that files are to be
        // selected.
        return chosen(0) ? 8 : 6;
    case 6:
        // FilesMapped runs only with the second backup kind chosen, and its false keeps the wizard
        // on page 6.
        return optBackup[1]->isChecked() && !FilesMapped() ? 6 : 7;
    case 7:
        return 8;
    case 8:
        return LeaveSchedulePage();
    case 9: {
        // Every way out of this case has to end the busy state again, the refusal included.
        Holdfast::SetBusyNav(this, true);
        if (!CheckNames()) {
            Holdfast::SetBusyNav(this, false);
            return 9;
        }
        const int16_t next = PriorityNext();
        Holdfast::SetBusyNav(this, false);
        return next;
    }
    default:
        // Page 10 ends up here. The last page does not, because cmdNav_Click sends its Next to
        // FinishWizard.
        return 11;
    }
}

// Runs on the way forward only and before the page is shown, so a page reached by Back keeps the
// state it was left in.
void frmProtWiz::EnterPage(int16_t page) {
    if (page == 1) {
        Holdfast::SetBusyNav(this, true);
        FillSystemLists();
        Holdfast::SetBusyNav(this, false);
    } else if (page == 6 && !FilesPrepared) {
        // Skipped while FilesPrepared is set; page 6 then falls through to EnterDataPage at the
        // end of the chain.
        PrepareFilesPage();
    } else if (page == 2 || page == 7 || page == 8) {
        EnterOptionPage(page);
    } else if (page == 3) {
        EnterMappingsPage();
    } else if (page == 10) {
        EnterPriorityPage();
    } else if (page == 11) {
        BuildSummary();
    } else {
        EnterDataPage(page);
    }
}

void frmProtWiz::UpdateNav(int16_t page) {
    // Text and tip are set afresh each time, since the last page turns the button into Finish and
    // Back from there must undo that.
    cmdNav[2]->setText(QStringLiteral("&Next >"));
    cmdNav[2]->setToolTip(QStringLiteral("Moves to the next page"));
    using PolicyEditor::Control;
    switch (page) {
    case 0:
        cmdNav[1]->setEnabled(false);
        cmdNav[2]->setEnabled(true);
        break;
    case 1:
        // When the opening page is skipped, page 1 is the first one and there is nothing to go
        // back to.
        cmdNav[1]->setEnabled(!chkDontShowFirst->isChecked());
        cmdNav[2]->setEnabled(!lstSource->selectedItems().isEmpty() && !lstTarget->selectedItems().isEmpty());
        break;
    case 6:
        // Page 6 is worked from the selection window, which has navigation buttons of its own, so
        // those are set and not the wizard's. Next needs at least one rule.
        if (Sizer) {
            auto* sizer = static_cast<frmSizer*>(Sizer.data());
            sizer->cmdNav[1]->setEnabled(true);
            sizer->cmdNav[2]->setEnabled(SelectionCount() > 0);
        }
        break;
    case 9: {
        auto chosen = [this](int i) { return Control<QRadioButton>(this, QStringLiteral("optInfo"), i)->isChecked(); };
        auto filled = [this](int i) { return !Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i)->text().isEmpty(); };
        const bool fileName = chosen(0) || chosen(1);
        const bool registryName = chosen(2) || Control<QCheckBox>(this, QStringLiteral("chkProtReg"))->checkState() == Qt::Checked;
        cmdNav[1]->setEnabled(true);
        // Each name is required only if its policy will be made. With option 0 and chkProtReg
        // ticked both boxes must be filled, so a text in box 0 alone keeps Next off; with option 2
        // only box 1 counts.
        cmdNav[2]->setEnabled((!fileName || filled(0)) && (!registryName || filled(1)));
        break;
    }
    case kPages - 1:
        cmdNav[1]->setEnabled(true);
        cmdNav[2]->setEnabled(true);
        cmdNav[2]->setText(QStringLiteral("&Finish"));
        cmdNav[2]->setToolTip(QStringLiteral("Completes the wizard"));
        break;
    default:
        cmdNav[1]->setEnabled(true);
        cmdNav[2]->setEnabled(true);
    }
}

void frmProtWiz::SetWizardCaption(int16_t page) { setWindowTitle(kCaption + QStringLiteral(" - ") + fraStep[page]->title()); }

void frmProtWiz::cmdNav_Click(int index) {
    // Index 0 is Cancel, 1 is Back and 2 is Next or Finish.
    if (index < 0 || index > 2) return;
    if (!PolicyEditor::StopListing(QStringLiteral("Button_Click"), this, cmdNav[index])) return;
    if (Holdfast::IsBusy()) return;
    // The selection window stands in for page 6, so it is taken away before the button is acted
    // on. If the move ends on page 6 again, for instance because FilesMapped refused, it is placed
    // again below.
    if (CurPage == 6 && Sizer) {
        static_cast<frmSizer*>(Sizer.data())->cmdNav[2]->setEnabled(SelectionCount() > 0);
        Holdfast::PlaceSizer(this, false);
    }
    if (index == 0) {
        if (!Form_QueryUnload()) return;
        Form_Unload();
        // The qualified call goes to QDialog itself and past any override of done in the frame
        // classes.
        QDialog::done(QDialog::Rejected);
        return;
    }
    if (index == 2 && CurPage == kPages - 1) {
        FinishWizard();
        return;
    }
    GoToPage(index);
    // Returns only when the selection window has been taken away again.
    if (CurPage == 6) Holdfast::PlaceSizer(this, true);
}

void frmProtWiz::FinishWizard() {
    Holdfast::SetBusy(this, true);
    CreatePolicies();
    if (frmShell* shell = frmShell::Instance()) shell->status(QString());
    Holdfast::SetBusy(this, false);
    if (chkShowMe->isChecked() && TargetServer) {
        // Has to happen before Form_Unload, which resets TargetServer. The move deletes the server
        // kept from an earlier run, so ShowServer is pointed at the new one right away.
        shownServer = std::move(TargetServer);
        Holdfast::ShowServer = shownServer.get();
    }
    Form_Unload();
    QDialog::done(QDialog::Accepted);
}

bool frmProtWiz::Form_QueryUnload() { return !Holdfast::BusyCantUnload(); }

void frmProtWiz::Form_Unload() {
    // Cancel, Finish and the destructor all come through here, but only the first call does the
    // work. A wizard that was never loaded saves nothing, so it cannot overwrite the stored
    // placement and settings.
    if (unloaded_ || !loaded_) return;
    unloaded_ = true;
    Holdfast::SavePlacement(this, kWindowSetting);
    sys().setStringSetting(kQuickSetting, chkDontShowFirst->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    sys().setStringSetting(kShowMeSetting, chkShowMe->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    if (Sizer) PolicyEditor::SaveSplitter(Sizer, kSplitterSetting);
    Holdfast::WizardEventsOn = false;
    // The policy's list is torn down while the object still exists, so this stays ahead of the
    // reset.
    if (NewPolicy) QMetaObject::invokeMethod(NewPolicy.get(), "DestroyList");
    NewPolicy.reset();
    Pair.reset();
    TargetServer.reset();
    SourceServer.reset();
    Holdfast::SetBusy(this, false);
    // The selection window may be the one whose button unloads us.
    if (Sizer) Sizer->deleteLater();
    if (frmRules* rules = frmRules::Instance()) rules->deleteLater();
    frmAdvDBOpt::Unload();
}

