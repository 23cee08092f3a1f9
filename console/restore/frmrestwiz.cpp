// The wizard's frame: opening and closing, the way from page to page and
// the navigation buttons.
#include "console/restore/frmrestwiz.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

#include "ax/axlvw.h"
#include "ax/axruleset.h"
#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/policies/policyeditor.h"
#include "console/restore/frmrestoreopt.h"
#include "console/restore/restoreforms.h"
#include "terminal/uiseam.h"

namespace {

// Set by the constructor and cleared by the destructor; it does not own the wizard, which lives on
// the stack of Show.
frmRestWiz* instance = nullptr;

const QString kCaption = QStringLiteral("Restore Wizard");
const QString kWindowSetting = QStringLiteral("Restore Wizard window");
// These names are the keys under which Form_Unload writes and Form_Load reads, so renaming one
// loses the stored value.
const QString kQuickSetting = QStringLiteral("Quick Restore Wizard");
const QString kShowMeSetting = QStringLiteral("Show Me Restore Job");
const QString kSplitterSetting = QStringLiteral("Restore Wizard splitter");

// Dereferences KRSys without a test, so the helper must hold a system object before the wizard
// loads or unloads.
CAxSys& sys() { return *frmHelper::Get().KRSys; }

// Asks for a selected item, not the current row, because a list can have a current row with
// nothing selected.
bool chosen(const QListWidget* list) { return !list->selectedItems().isEmpty(); }

// Number of rules in the shared selection. Without a rules dialog there is no selection, and the
// count is 0.
int selectionCount() {
    frmRules* rules = frmRules::Instance();
    return rules ? rules->KRRules->ItemCount() : 0;
}

}  // namespace

frmRestWiz::frmRestWiz(QWidget* owner) : CWizardFrame(owner) {
    instance = this;
    setObjectName(QStringLiteral("frmRestWiz"));
    setWindowTitle(kCaption);
    QFont face(QStringLiteral("Tahoma"));
    face.setPointSizeF(8.25);
    setFont(face);
    // build has to come before wire, which connects the signals of the controls build creates.
    build();
    wire();
}

// Unloads here in case the wizard closed by a way that did not. The child controls still exist at
// this point, so Form_Unload can read the check boxes.
frmRestWiz::~frmRestWiz() {
    Form_Unload();
    if (instance == this) instance = nullptr;
}

frmRestWiz* frmRestWiz::Instance() { return instance; }

// Loads before the modal loop starts, so the first page is ready when the window appears. The
// wizard is destroyed on return, and its destructor does whatever unloading is left.
void frmRestWiz::Show(QWidget* owner) {
    frmRestWiz wizard(owner);
    wizard.Form_Load();
    UiSeam().RunDialog(wizard);
}

// Brings back the stored settings, then prepares pages and controls. The order matters: Setup
// picks the first page from chkDontShowFirst, and InitControls empties the system list that
// GetServers is called to fill.
void frmRestWiz::Form_Load() {
    loaded_ = true;
    Holdfast::WizardEventsOn = true;
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    chkDontShowFirst->setChecked(sys().StringSetting(kQuickSetting) == QStringLiteral("1"));
    const QString showMe = sys().StringSetting(kShowMeSetting);
    // A setting never stored reads as empty and counts as on; a stored "0" turns the box off.
    chkShowMe->setChecked(showMe == QStringLiteral("1") || showMe.isEmpty());
    frmSizer* sizer = frmSizer::Get(this);
    PolicyEditor::LoadSplitter(sizer, kSplitterSetting);
    // The splitter is laid out in twips, hence the conversion from the pixel width.
    PolicyEditor::LayoutSplitter(sizer, sizer->width() * Holdfast::TwipsPerPixelX);
    Holdfast::ShowBusy(true);
    sizer->SetMode(this, QStringLiteral("restore"));
    Setup();
    InitControls();
    // The list of systems is otherwise fetched on leaving the introduction, which a start on page
    // 1 never does.
    if (chkDontShowFirst->isChecked()) GetServers();
    ShowPage(0);
    Holdfast::ShowBusy(false);
}

// Puts the pages, the shared selection and the job parameters into their starting state. Every
// page is parked and hidden; ShowPage then brings in the one CurPage names.
void frmRestWiz::Setup() {
    CurPage = chkDontShowFirst->isChecked() ? 1 : 0;
    lblNoRegistry->setText(QString());
    for (QGroupBox* frame : fraStep) {
        frame->move(-30000, frame->y());
        frame->setEnabled(false);
        frame->hide();
        frame->setFlat(true);
        frame->setProperty("Tag", QStringLiteral("0"));
    }
    const QImage picture(QCoreApplication::applicationDirPath() + QStringLiteral("/wizard.bmp"));
    for (QLabel* image : imgStep) image->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture));
    // The file list and the rules dialog edit one selection, the wizard's
    // own rather than the root control's scratch set.
    {
        frmRules* rules = frmRules::Get(this);
        CAxRuleset empty;
        rules->KRRules->setContext(&empty);
        // The object Context returns is held here and deleted at the end of the block, after
        // KRFiles has been given it.
        const std::unique_ptr<QObject> selection(rules->KRRules->Context());
        frmSizer::Get(this)->KRFiles->setContext(selection.get());
    }
    QObject* params = sys().JobParams();
    // RestoreJobParams keeps the object after Setup returns; the local pointer only serves the
    // lines below.
    Holdfast::RestoreJobParams.reset(params);
    params->setProperty("jobType", 7);
    params->setProperty("NetPercent", 0);
    // Starts with the speed of the table's last entry. back() requires that the table is not
    // empty.
    params->setProperty("NetCapacity", Holdfast::LinkSpeedTable.back().kbps);
}

// Sets the choices a fresh wizard opens with. setChecked does not emit clicked, the signal wire
// listens to, so the handlers are called by hand.
void frmRestWiz::InitControls() {
    lstTargets->clear();
    lstFullnames->clear();
    optWhat_Click();
    frmSizer* sizer = frmSizer::Get(this);
    // Keeps the label's present text in its Tag, so it is still at hand after the label is
    // changed.
    sizer->lblSelectFiles[1]->setProperty("Tag", sizer->lblSelectFiles[1]->text());
    // An empty Tag means the name has not been typed by the user; the textChanged handler in wire
    // sets it to "x".
    txtName->setProperty("Tag", QString());
    txtWithinCount->setText(QStringLiteral("2"));
    // Index 2 is days, so the search window starts as 2 days, or 2 x 1440 = 2880 minutes.
    cboWithinCount->setCurrentIndex(2);
    txtAtMostCount->setText(QStringLiteral("2"));
    // Index 1 is hours: one backup every 2 hours, or 120 minutes.
    cboAtMostCount->setCurrentIndex(1);
    optCurrent->setChecked(true);
    optLast->setChecked(true);
    // 1 stands for optLast, checked just above, as in the connections in wire.
    HistoricEnables(1);
    optFiles->setChecked(false);
    sizer->txtRestoreDateTime->setProperty("Tag", QDateTime::currentDateTime().toString(RestoreForms::kStamp));
    UnifyDateTimes(true);
    optFiles->setChecked(true);
    optWhat_Click();
}

void frmRestWiz::wire() {
    for (int i = 0; i < 3; ++i) connect(cmdNav[i], &QPushButton::clicked, this, [this, i] { cmdNav_Click(i); });
    // Selection changes are followed rather than clicks, so the arrow keys count, and so does
    // LeavePage clearing the list.
    connect(lstTargets, &QListWidget::itemSelectionChanged, this, &frmRestWiz::lstTargets_Click);
    // Next is disabled before the step so that a further double-click in the meantime finds it off
    // and returns. ShowPage sets the button again, even when the page stays the same.
    connect(lstTargets, &QListWidget::itemDoubleClicked, this, [this] {
        if (!cmdNav[2]->isEnabled()) return;
        cmdNav[2]->setEnabled(false);
        cmdNav_Click(2);
    });
    connect(lstHoldfasts, &QListWidget::itemClicked, this, &frmRestWiz::lstHoldfasts_Click);
    connect(lstHoldfasts, &QListWidget::itemDoubleClicked, this, [this] {
        if (cmdNav[2]->isEnabled()) cmdNav_Click(2);
    });
    for (QRadioButton* option : {optAllFiles, optVolume, optFiles, optRegistry})
        connect(option, &QRadioButton::clicked, this, &frmRestWiz::optWhat_Click);
    // Switching between current and historic makes the prepared file view out of date, so it is
    // marked for another preparation.
    for (QRadioButton* option : {optCurrent, optTimeSlice})
        connect(option, &QRadioButton::clicked, this, [this] { FileViewPrepared = false; });
    connect(optLast, &QRadioButton::clicked, this, [this] { HistoricEnables(1); });
    connect(optWithin, &QRadioButton::clicked, this, [this] { HistoricEnables(2); });
    connect(optAll, &QRadioButton::clicked, this, [this] { HistoricEnables(3); });
    connect(chkAtMost, &QCheckBox::clicked, this, [this] { HistoricEnables(4); });
    connect(cmdLastDateTime, &QPushButton::clicked, this, [this] { PickDate(txtLastDateTime); });
    connect(cmdWithinDateTime, &QPushButton::clicked, this, [this] { PickDate(txtWithinDateTime); });
    connect(cmdStop, &QPushButton::clicked, this, &frmRestWiz::cmdStop_Click);
    connect(lstVersions, &QListWidget::itemClicked, this, &frmRestWiz::lstVersions_Click);
    connect(lstVersions, &QListWidget::itemDoubleClicked, this, [this] {
        if (cmdNav[2]->isEnabled()) cmdNav_Click(2);
    });
    // While ShowPage enters page 8, CurPage still holds the old page, so writing the default name
    // does not touch Next here; SetNavButtons decides it instead.
    connect(txtName, &QLineEdit::textChanged, this, [this] {
        if (!namingGuard_) txtName->setProperty("Tag", QStringLiteral("x"));
        // A cleared name would make a job without one.
        if (CurPage == 8) cmdNav[2]->setEnabled(!txtName->text().isEmpty());
    });
    connect(cmdOptions, &QPushButton::clicked, this, &frmRestWiz::cmdOptions_Click);
    for (QWidget* w : std::initializer_list<QWidget*>{txtName, txtWithinCount, txtAtMostCount}) w->installEventFilter(this);
}

// Selects the whole name when its box gets the focus and swallows the key events RefuseNonDigit
// rejects in the two count boxes.
bool frmRestWiz::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn && watched == txtName) Holdfast::SelectAllText(txtName);
    if ((watched == txtWithinCount || watched == txtAtMostCount) && Holdfast::RefuseNonDigit(event)) return true;
    return QDialog::eventFilter(watched, event);
}

// delta is 0 to show CurPage, 1 for Back and 2 for Next, the same numbers as the buttons. The old
// page is parked before the new one is moved in, so the sequence also works when both are the same
// page.
void frmRestWiz::ShowPage(int delta) {
    const int16_t page = delta == 0 ? CurPage : NextPage(CurPage, delta);
    QGroupBox* old = fraStep[CurPage];
    old->move(-30000, old->y());
    old->setEnabled(false);
    old->hide();
    QGroupBox* now = fraStep[page];
    now->move(0, now->y());
    now->setEnabled(true);
    now->show();
    // Runs before CurPage changes and after LeavePage, so the buttons end up as the shown page
    // needs them, also after a refused step.
    SetNavButtons(page);
    SetCaption(page);
    CurPage = page;
}

// Back reads the page's Tag, and an unreadable or out-of-range Tag leaves the wizard where it is.
// Next asks LeavePage and records the way: if page 1 leads straight to 3, page 3 gets Tag "1" and
// Back skips page 2.
int16_t frmRestWiz::NextPage(int16_t page, int delta) {
    if (delta == 1) {
        bool ok = false;
        const int back = fraStep[page]->property("Tag").toString().toInt(&ok);
        return ok && back >= 0 && back < kPages ? int16_t(back) : page;
    }
    const int16_t next = LeavePage(page);
    // A refused step must not be recorded, or the page would name itself and Back would no longer
    // leave it.
    if (next != page) fraStep[next]->setProperty("Tag", QString::number(page));
    return next;
}

// Checks the page's input, does the work due on leaving it and returns the next page; returning
// the same page means stay. A whole volume restored from a located historic version takes 0, 1, 3,
// 4, 6, 7, 8, 9 when page 2 is not needed.
int16_t frmRestWiz::LeavePage(int16_t page) {
    // Pages are recognised by title, which must match kTitles letter for letter. A title without a
    // match falls to the last line and just goes one page on, with no checks.
    const QString caption = fraStep[page]->title();
    auto busy = [this](bool on) { Holdfast::SetBusyNav(this, on); };
    if (caption == QStringLiteral("Introduction")) {
        busy(true);
        GetServers();
        busy(false);
        return 1;
    }
    if (caption == QStringLiteral("Choose the original system")) {
        if (!chosen(lstTargets)) {
            UiSeam().MessageBox(this, QStringLiteral("Please choose the system that originally had the data that you want to restore."),
                                QMessageBox::Warning);
            return page;
        }
        busy(true);
        FileViewPrepared = false;
        // Drops the server of an earlier choice, so the test after the search sees only what this
        // search set.
        StorageServer.reset();
        const bool found = FindStorageServers();
        busy(false);
        if (!found) {
            UiSeam().MessageBox(this,
                                QStringLiteral("Unable to connect to a Quillbank system that contains data from\r\n") + SystemName(),
                                QMessageBox::Warning);
            // With the selection gone, SetNavButtons disables Next until a system is chosen again.
            lstTargets->setCurrentRow(-1);
            lstTargets->clearSelection();
            return page;
        }
        // A server already settled by the search makes the choice on page 2 unnecessary.
        return StorageServer ? 3 : 2;
    }
    if (caption == QStringLiteral("Choose the Backup Service")) {
        if (!chosen(lstHoldfasts)) {
            UiSeam().MessageBox(this, QStringLiteral("Please choose the Quillbank system from which you want to restore the data."),
                                QMessageBox::Warning);
            return page;
        }
        CHelperLists& lists = HelperLists();
        const int index = lists.FindServer(lstHoldfasts->selectedItems().front()->text());
        if (index < 0) {
            UiSeam().MessageBox(this, QStringLiteral("Target not found?"), QMessageBox::Critical);
            return page;
        }
        busy(true);
        // SetupRegistryOpt comes after this, once the chosen server is in StorageServer.
        StorageServer.setListed(lists.Server(index));
        SetupRegistryOpt();
        FileViewPrepared = false;
        busy(false);
        return 3;
    }
    if (caption == QStringLiteral("Restore current or historic version?")) {
        if (optFiles->isChecked()) {
            busy(true);
            PrepareSizer();
            SetupForScanning();
            busy(false);
            return 5;
        }
        // The current copy needs no date, so pages 6 and 7 are passed over and the name comes
        // next.
        return optCurrent->isChecked() ? 8 : 6;
    }
    if (caption == QStringLiteral("Select files to restore")) return optCurrent->isChecked() ? 8 : 6;
    // Only the "as of" choice can skip the scan; the other two need page 7 to list the versions
    // found.
    if (caption == QStringLiteral("Search for historic versions?")) return optLast->isChecked() ? 8 : 7;
    if (caption == QStringLiteral("Choose a name")) {
        busy(true);
        BuildSummary();
        busy(false);
        return 9;
    }
    // Serves pages 3 and 7, which go on by one, and keeps the last page from running past the end.
    return int16_t(std::min(page + 1, kPages - 1));
}

// Starts from both buttons enabled and the usual Next wording, which undoes the Finish text when
// coming back from the last page.
void frmRestWiz::SetNavButtons(int16_t page) {
    cmdNav[2]->setText(QStringLiteral("&Next >"));
    cmdNav[2]->setToolTip(QStringLiteral("Moves to the next page"));
    bool back = true;
    bool next = true;
    switch (page) {
    case 0:
        back = false;
        break;
    case 1:
        // With the introduction switched off, page 1 is the first one, though its Tag may still
        // say 0.
        back = !chkDontShowFirst->isChecked();
        next = chosen(lstTargets);
        break;
    case 2:
        next = chosen(lstHoldfasts);
        break;
    case 8:
        // The default name has to be in place before the test for an empty one.
        SetDefaultName();
        next = !txtName->text().isEmpty();
        break;
    case kPages - 1:
        cmdNav[2]->setText(QStringLiteral("&Finish"));
        cmdNav[2]->setToolTip(QStringLiteral("Completes the wizard"));
        break;
    default:
        break;
    }
    cmdNav[1]->setEnabled(back);
    cmdNav[2]->setEnabled(next);
}

// Gives, for example, "Restore Wizard - Choose a name".
void frmRestWiz::SetCaption(int16_t page) { setWindowTitle(kCaption + QStringLiteral(" - ") + fraStep[page]->title()); }

// Entry for the buttons and the double-clicks: 0 cancels, 1 goes back, 2 goes on or finishes. The
// click is dropped when StopListing returns false or other work is running; otherwise navClick
// runs inside Trapped.
void frmRestWiz::cmdNav_Click(int index) {
    if (index < 0 || index > 2) return;
    if (!PolicyEditor::StopListing(QStringLiteral("Button_Click"), this, cmdNav[index])) return;
    if (Holdfast::IsBusy()) return;
    Holdfast::Trapped([this, index] { navClick(index); });
}

void frmRestWiz::navClick(int index) {
    // The selection window stands in for page 5 and has to go before any button acts.
    if (CurPage == 5) Holdfast::PlaceSizer(this, false);
    if (index == 0) {
        // Cancel is ignored while a running operation forbids closing.
        if (!Form_QueryUnload()) return;
        Form_Unload();
        QDialog::done(QDialog::Rejected);
        return;
    }
    if (index == 2 && CurPage == kPages - 1) {
        Finish();
        return;
    }
    ShowPage(index);
    // Tested after the step, so the scan starts whenever page 7 is reached, by Next or by Back
    // from page 8.
    if (CurPage == 7) {
        Holdfast::SetBusyNav(this, true);
        StartVersionScan();
    }
    if (CurPage == 5) {
        frmSizer* sizer = frmSizer::Get(this);
        // This is the selection window's own Next, set before PlaceSizer because that call does
        // not return until the window is gone.
        sizer->cmdNav[2]->setEnabled(selectionCount() > 0);
        // Returns only when the selection window has been taken away.
        Holdfast::PlaceSizer(this, true);
    }
}

bool frmRestWiz::Form_QueryUnload() { return !Holdfast::BusyCantUnload(); }

// Saves the settings and lets go of the server and the helper windows, once at most. A wizard that
// was never loaded saves nothing, so its untouched controls cannot overwrite stored values.
void frmRestWiz::Form_Unload() {
    if (unloaded_ || !loaded_) return;
    unloaded_ = true;
    Holdfast::SavePlacement(this, kWindowSetting);
    sys().setStringSetting(kQuickSetting, chkDontShowFirst->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    sys().setStringSetting(kShowMeSetting, chkShowMe->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    // Must come before the sizer is given up below, since the splitter is read from it.
    if (frmSizer* sizer = frmSizer::Instance()) PolicyEditor::SaveSplitter(sizer, kSplitterSetting);
    Holdfast::WizardEventsOn = false;
    frmRestoreOpt::Unload();
    StorageServer.reset();
    // The selection window may be the one whose button unloads us.
    if (frmRules* rules = frmRules::Instance()) rules->deleteLater();
    if (frmSizer* sizer = frmSizer::Instance()) sizer->deleteLater();
}

