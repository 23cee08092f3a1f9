/*
 * Steps a user through the pages of a recovery wizard and, around them, runs a loop that polls the
 * server's recovery state and opens the window that fits it. Form_Load() enters that loop,
 * WhatToDo(), before a page is seen, so a recovery under way is picked up at once; Finish enters
 * it again through SubmitJob(). While the loop waits inside a modal dialog, the Got... handlers
 * update or close that dialog. Both sides meet in Holdfast::DialogOK: true lets the loop read the
 * state again, false after a closed window unloads the wizard.
 */
#include "console/recovery/frmdrwizard.h"

#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/recovery/drcalls.h"
#include "console/recovery/frmdrdialogs.h"
#include "terminal/uiseam.h"

namespace {

const QString kTitle = QStringLiteral("Backup Service Recovery Wizard");
const QString kPlacement = QStringLiteral("Recovery Wizard window");
constexpr int kMaxPasses = 100000;
// Set by the constructor and cleared by both Unload() and the destructor, each time just when it
// still points at that wizard. A wizard deleted late therefore does not wipe the entry of one
// opened since.
frmDRWizard* openWizard = nullptr;

// States count from 1, so state 3 reads names[2], krDRStateScanningFast. A value outside 1 to 7
// gives null, which makes GotRecoveryState() ignore the event.
const char* stateName(short state) {
    static const char* const names[] = {"krDRStateNone",         "krDRStateNotRestoring", "krDRStateScanningFast",
                                        "krDRStateScanningSlow", "krDRStateScanningExhaustive",
                                        "krDRStateDeleting",     "krDRStateRestoring"};
    return state >= 1 && state <= 7 ? names[state - 1] : nullptr;
}

void drLog(const QString& text) { Holdfast::LogMsg(QStringLiteral("DR WIZ: ") + text); }

}  // namespace

int frmDRWizard::PauseMs = 3000;

frmDRWizard::frmDRWizard(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmDRWizard"));
    setWindowTitle(kTitle);
    buildControls();
    openWizard = this;
}

// Covers a wizard that is deleted without Unload(), as when its dialog simply returns to Show().
// The test of unloaded_ keeps formUnload() from running twice.
frmDRWizard::~frmDRWizard() {
    if (openWizard == this) openWizard = nullptr;
    if (!unloaded_) formUnload();
}

frmDRWizard* frmDRWizard::Instance() { return openWizard; }

void frmDRWizard::Show(QWidget*) {
    // Shown without an owner: the tree that opens it may be rebuilt.
    QPointer<frmDRWizard> wizard = new frmDRWizard(nullptr);
    // Form_Load() can unload the wizard and the events it lets in can delete it, hence the guarded
    // pointer and the test before the dialog runs. The delete at the end does nothing on null, and
    // otherwise forestalls a pending deleteLater().
    wizard->Form_Load();
    if (wizard && !wizard->Unloaded()) UiSeam().RunDialog(*wizard);
    delete wizard.data();
}

void frmDRWizard::Form_Load() {
    RecoveryServer = Holdfast::CurrentServer;
    if (!RecoveryServer) {
        Unload();
        return;
    }
    Holdfast::WizardEventsOn = true;
    // The root control's events come here while the wizard takes them.
    CAxSys* sys = frmHelper::Get().KRSys;
    // Having the wizard as context ends these four connections when it is destroyed. Between
    // Unload() and that moment the object still lives, and the flag, which formUnload() clears,
    // holds the events back.
    connect(sys, &CAxSys::GotSlotScanned, this, [this](int n, int total) {
        if (Holdfast::WizardEventsOn) GotSlotScanned(n, total);
    });
    connect(sys, &CAxSys::GotRestoreProgress, this, [this](int tape, short stage) {
        if (Holdfast::WizardEventsOn) GotRestoreProgress(tape, stage);
    });
    connect(sys, &CAxSys::GotRestoreComplete, this, [this](bool success) {
        if (Holdfast::WizardEventsOn) GotRestoreComplete(success);
    });
    connect(sys, &CAxSys::GotRecoveryState, this, [this](short state) {
        if (Holdfast::WizardEventsOn) GotRecoveryState(state);
    });
    RestartWizard();
    Submitted = Succeeded = false;
    // Checked before monitoring starts and before the state is read, so without a library no
    // recovery window can open. A property that is not there reads as 0 and ends here too.
    if (RecoveryServer->property("NumberOfLibraries").toInt() < 1) {
        Holdfast::MsgBox(this,
                         QStringLiteral("No tape libraries were found on this system. You cannot recover the Backup "
                                        "Service\r\nunless at least one tape library is available."),
                         16);
        Unload();
        return;
    }
    QPointer<frmDRWizard> self(this);
    QMetaObject::invokeMethod(RecoveryServer.get(), "MonitorRecovery", Q_ARG(bool, true));
    // Submitted is still false, so state 2 returns at once and the pages follow. A scan or restore
    // under way is followed inside this call; afterwards the wizard is usually gone, but Retry in
    // the chooser leaves it open and loading goes on to the pages.
    WhatToDo();
    if (!self || unloaded_) return;
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kPlacement);
    Holdfast::ShowBusy(true);
    Setup();
    ShowPage(0);
    Holdfast::ShowBusy(false);
}

void frmDRWizard::formUnload() {
    // Set first, so that a call to Unload() or a button click brought on by the steps below
    // returns at once.
    unloaded_ = true;
    if (RecoveryServer) QMetaObject::invokeMethod(RecoveryServer.get(), "MonitorRecovery", Q_ARG(bool, false));
    Holdfast::SavePlacement(this, kPlacement);
    Holdfast::WizardEventsOn = false;
    if (Chooser) Chooser->Unload();
    if (Progress) Progress->Unload();
    delete SelTape.data();
}

void frmDRWizard::Unload() {
    if (unloaded_) return;
    formUnload();
    // Whichever wait is running has to end: the pause through its loop, the wizard's own modal run
    // through done(). The base class's done() is called directly because reject() is overridden to
    // come back here as Cancel.
    if (pauseLoop_) pauseLoop_->quit();
    if (isVisible()) QDialog::done(QDialog::Rejected);
    hide();
    if (openWizard == this) openWizard = nullptr;
    // The loop may be waiting in a window; it finds the wizard gone when
    // it wakes.
    deleteLater();
}

void frmDRWizard::reject() {
    // Esc and the close box are Cancel.
    cmdNav_Click(0);
}

// Leaves every page hidden, disabled and parked off the window, so a ShowPage(0) has to follow.
// Tag "0" sends Back to the first page until NextPage() records another one.
void frmDRWizard::Setup() {
    for (QGroupBox* frame : fraStep) {
        frame->move(-10000, frame->y());
        frame->setEnabled(false);
        frame->hide();
        frame->setFlat(true);
        frame->setProperty("Tag", QStringLiteral("0"));
    }
    for (int i = 1; i < kPages; ++i) imgStep[i]->setPixmap(imgStep[0]->pixmap());
}

void frmDRWizard::RestartWizard() {
    fraStep[CurPage]->move(-10000, fraStep[CurPage]->y());
    fraStep[CurPage]->setEnabled(false);
    fraStep[CurPage]->hide();
    CurPage = 0;
    ShowPage(0);
}

// Action 0 shows the current page again, 1 goes back and 2 goes forward. The old page is hidden
// before the target is shown; with action 0 both are the same frame, and the reverse order would
// leave it hidden.
void frmDRWizard::ShowPage(int16_t action) {
    const int16_t target = action == 0 ? CurPage : NextPage(CurPage, action);
    fraStep[CurPage]->move(-10000, fraStep[CurPage]->y());
    fraStep[CurPage]->setEnabled(false);
    fraStep[CurPage]->hide();
    fraStep[target]->move(0, fraStep[target]->y());
    fraStep[target]->setEnabled(true);
    fraStep[target]->show();
    SetNavButtons(target);
    SetCaption(target);
    CurPage = target;
}

int16_t frmDRWizard::NextPage(int16_t page, int16_t action) {
    if (action == 1) {
        // Each page's Tag holds the page it was entered from: going 0, 1, 2 stores 0 on page 1 and
        // 1 on page 2, so Back from page 2 reads 1. A number outside the pages falls back to 0.
        const int back = fraStep[page]->property("Tag").toInt();
        return int16_t(back >= 0 && back < kPages ? back : 0);
    }
    // The page is recognised by the title buildControls() gives it. Changing that title in one
    // place alone would leave the summary empty.
    if (fraStep[page]->title() == QStringLiteral("Resume backup")) BuildSummary();
    const int16_t target = int16_t(page + 1 < kPages ? page + 1 : page);
    fraStep[target]->setProperty("Tag", QString::number(page));
    return target;
}

void frmDRWizard::SetNavButtons(int16_t page) {
    // The enabled state of Next is not touched here; SubmitJob() switches it off and on itself.
    cmdNav[1]->setEnabled(page != 0);
    cmdNav[2]->setText(page == kPages - 1 ? QStringLiteral("&Finish") : QStringLiteral("&Next >"));
}

void frmDRWizard::SetCaption(int16_t page) { setWindowTitle(kTitle + QStringLiteral(" - ") + fraStep[page]->title()); }

void frmDRWizard::BuildSummary() {
    // Loads the search options without showing them when Advanced was not used, so ScanChoice has
    // its starting value to read.
    frmDRSelTape& search = selTape();
    const QString bullet = QString(QChar(0x2022)) + u' ';
    // The option less its key and number ("&1."); the blank after them
    // is the bullet's own.
    QString option = search.optSearch[search.ScanChoice]->text().mid(3);
    if (option.startsWith(u' ')) option.remove(0, 1);
    QString text = bullet + option + QStringLiteral("\r\n\r\n");
    for (QRadioButton* option : {optProtectPreHistory, optProtectPostHistory, optProtectDisable})
        if (option->isChecked()) {
            text += bullet + option->text();
            break;
        }
    // Drops the shortcut marks, so "is &imported." reads "is imported." in the summary.
    text.remove(u'&');
    lblSummary->setText(text);
}

void frmDRWizard::cmdNav_Click(int index) {
    if (unloaded_) return;
    switch (index) {
    case 0: Unload(); break;
    case 1: ShowPage(1); break;
    case 2:
        if (CurPage == kPages - 1) SubmitJob();
        else ShowPage(2);
        break;
    default: break;
    }
}

void frmDRWizard::cmdAdvanced_Click() {
    frmDRSelTape& search = selTape();
    UiSeam().RunDialog(search);
}

frmDRSelTape& frmDRWizard::selTape() {
    // The dialog stays loaded after it closes, which carries ScanChoice from Advanced to the
    // summary and on to SubmitJob().
    if (!SelTape) {
        SelTape = new frmDRSelTape(this);
        SelTape->Form_Load();
    }
    return *SelTape;
}

frmDRProgress& frmDRWizard::progressWindow() {
    // An unloaded window can still exist for a while, so the pointer alone does not tell. After a
    // window was closed, the next pass gets a fresh one.
    if (!Progress || Progress->Unloaded()) {
        Progress = new frmDRProgress(this, RecoveryServer);
        Progress->Form_Load();
    }
    return *Progress;
}

void frmDRWizard::SubmitJob() {
    QPointer<frmDRWizard> self(this);
    // Both buttons go off before the server is called, since the loop below keeps handling clicks
    // and a second Finish would start the recovery again.
    cmdNav[2]->setEnabled(false);
    cmdNav[1]->setEnabled(false);
    // The server is told 1 to resume before the history import, 3 to resume after it and 2 to
    // leave the policies disabled.
    short enable = 3;
    if (optProtectPreHistory->isChecked()) enable = 1;
    else if (optProtectPostHistory->isChecked()) enable = 3;
    else if (optProtectDisable->isChecked()) enable = 2;
    // ScanChoice counts from 0 and the server's recovery type from 1: the third option, ScanChoice
    // 2, is sent as 3.
    const short recovery = short(SelTape ? SelTape->ScanChoice + 1 : 1);
    Holdfast::LogMsg(QStringLiteral("*** Submitting Recovery Job ***"));
    QMetaObject::invokeMethod(RecoveryServer.get(), "RunRecovery", Q_ARG(short, recovery), Q_ARG(short, enable));
    if (!self || unloaded_) return;
    Submitted = true;
    Succeeded = false;
    WhatToDo();
    // Needed after Retry: RestartWizard() shows the first page again but does not enable Next.
    if (self && !unloaded_) cmdNav[2]->setEnabled(true);
}

// Each pass reads the state afresh and then ends, or waits in one window. State 1 unloads the
// wizard, 2 leaves it on its pages, 3 to 5 lead to the chooser or the inventory bar, 6 and 7 to
// the restore window. The pass limit bounds the loop if the state never settles.
void frmDRWizard::WhatToDo() {
    QPointer<frmDRWizard> self(this);
    auto gone = [&self] { return !self || self->unloaded_; };
    for (int pass = 0; pass < kMaxPasses && !gone(); ++pass) {
        const short state = short(RecoveryServer->property("DatasetRecoveryState").toInt());
        if (state == 1) {
            drLog(QStringLiteral("Recovery state is krDRStateNone"));
            Unload();
            return;
        }
        if (state == 2) {
            drLog(QStringLiteral("Recovery state is krDRStateNotRestoring"));
            if (Submitted) ChooseTape();
            return;
        }
        if (state >= 3 && state <= 5) {
            drLog(QStringLiteral("Recovery state is krDRStateScanningFast, krDRStateScanningSlow or "
                                 "krDRStateScanningExhaustive"));
            int scanned = 0, total = 0;
            const bool ended = DRCalls::GetScanProgress(RecoveryServer.get(), scanned, total);
            if (gone()) return;
            drLog(QStringLiteral("GetScanProgress reports %1 of %2 scanned.").arg(scanned).arg(total));
            // Right after the start the inventory may not have counted its
            // slots yet: 0 of 0 is complete only when the server says the
            // scan has ended.
            if (scanned == total && (total != 0 || ended)) {
                if (!ChooseTape() || gone()) return;
                // Gives the server time to act on the chosen copy; a state that still reads as a
                // finished scan would open the chooser again.
                pause();
                continue;
            }
            progressWindow().SetRestoreMode(false);
            drLog(QStringLiteral("frmDRProgress configured for Inventory progress"));
            primeInventory(scanned, total);
        } else if (state == 6 || state == 7) {
            drLog(QStringLiteral("Recovery state is krDRStateDeleting or krDRStateRestoring"));
            progressWindow().SetRestoreMode(true);
            drLog(QStringLiteral("frmDRProgress configured for Restore progress"));
            int tape = 0;
            short stage = 0;
            DRCalls::GetRestoreProgress(RecoveryServer.get(), tape, stage);
            if (gone()) return;
            // Passing the polled stage through the event handler fills in the text before the
            // window opens. Stage 5 makes the handler close the window, which the test below
            // detects.
            GotRestoreProgress(tape, stage);
            if (gone()) return;
            if (!Progress || Progress->Unloaded()) {
                // The restore had already ended: nothing left to follow.
                Unload();
                return;
            }
        } else {
            drLog(QStringLiteral("Recovery state is %1").arg(state));
        }
        // Cleared right before the wait, so a true left by the chooser or an earlier window is not
        // taken for this window's answer.
        Holdfast::DialogOK = false;
        frmDRProgress& progress = progressWindow();
        QPointer<frmDRProgress> shown(&progress);
        UiSeam().RunDialog(progress);
        if (gone()) return;
        if (shown) shown->Unload();
        if (!Holdfast::DialogOK) {
            Unload();
            return;
        }
    }
}

// Returns true when the loop should go on and read the state again. On false the wizard is either
// unloaded or, after Retry, back on its first page.
bool frmDRWizard::ChooseTape() {
    QPointer<frmDRWizard> self(this);
    Holdfast::DialogOK = false;
    auto* chooser = new frmDRChoose(this, RecoveryServer);
    Chooser = chooser;
    QPointer<frmDRChoose> guard(chooser);
    // DialogOK has to be cleared before this, because a chooser that finds no copy asks its
    // question while loading and answers Retry by setting it.
    const bool loaded = chooser->Form_Load();
    if (!self || unloaded_) return false;
    if (!loaded) {
        // The chooser found no copy and closed itself while loading.
        if (Holdfast::DialogOK) RestartWizard();
        else Unload();
        return false;
    }
    UiSeam().RunDialog(*chooser);
    if (!self || unloaded_) return false;
    if (guard) guard->Unload();
    if (Holdfast::DialogOK) return true;
    Unload();
    return false;
}

void frmDRWizard::pause() {
    QEventLoop loop;
    QTimer::singleShot(PauseMs, &loop, &QEventLoop::quit);
    // Lets Unload() cut the pause short instead of waiting out PauseMs.
    pauseLoop_ = &loop;
    loop.exec();
    pauseLoop_ = nullptr;
}

void frmDRWizard::primeInventory(int scanned, int total) {
    Holdfast::LogMsg(QStringLiteral("Got slot scanned %1 of %2").arg(scanned).arg(total));
    frmDRProgress& progress = progressWindow();
    // A total of 0 gives the range 0 to 0, which Qt draws as a busy bar without a percentage.
    progress.prgRestore->setRange(0, total);
    progress.prgRestore->setValue(scanned);
    progress.prgRestore->setToolTip(QStringLiteral(" %1 of %2 slots scanned ").arg(scanned).arg(total));
    Holdfast::LogMsg(QStringLiteral("Progress is %1 of %2 scanned").arg(scanned).arg(total));
}

void frmDRWizard::GotSlotScanned(int NumScanned, int NumTotal) {
    if (!Progress || Progress->Unloaded()) {
        Holdfast::LogMsg(QStringLiteral("Got slot scanned %1 of %2").arg(NumScanned).arg(NumTotal));
        return;
    }
    if (Progress->RestoreMode()) {
        Holdfast::LogMsg(QStringLiteral("Got slot scanned %1 of %2").arg(NumScanned).arg(NumTotal));
        const QString text = QStringLiteral(" Scanned slot %1 of %2").arg(NumScanned).arg(NumTotal);
        Progress->txtState->setText(text);
        Holdfast::LogMsg(QStringLiteral("txtState is ") + text);
        return;
    }
    primeInventory(NumScanned, NumTotal);
    // The last slot, such as 4 of 4, sets DialogOK before closing the window, so WhatToDo() makes
    // another pass and finds the finished scan.
    if (NumScanned == NumTotal) {
        Holdfast::DialogOK = true;
        Holdfast::LogMsg(QStringLiteral("Unloading frmDRProgress"));
        Progress->Unload();
    }
}

void frmDRWizard::GotRestoreProgress(int TapeID, short Stage) {
    const QString tape = QString::number(TapeID);
    QString text;
    switch (Stage) {
    case 0: text = QStringLiteral(" (none)"); break;
    case 1: text = QStringLiteral(" Loading tape ") + tape; break;
    case 2: text = QStringLiteral(" Seeking on tape ") + tape; break;
    case 3: text = QStringLiteral(" Restoring from tape ") + tape; break;
    case 4: text = QStringLiteral(" Unloading tape ") + tape; break;
    case 5: text = QStringLiteral(" Complete"); break;
    default: break;
    }
    Holdfast::LogMsg(QStringLiteral("Got Restore Progress; msg = ") + text);
    if (Progress && !Progress->Unloaded()) {
        Progress->txtState->setText(text);
        Holdfast::LogMsg(QStringLiteral("txtState is ") + text);
    }
    if (Stage != 5) return;
    Holdfast::LogMsg(QStringLiteral("Unloading frmDRProgress"));
    // False makes WhatToDo() unload the wizard once the closed window returns to it: after stage 5
    // there is nothing more to poll.
    Holdfast::DialogOK = false;
    if (Progress) Progress->Unload();
    ShowRecoveredMessage();
}

void frmDRWizard::ShowRecoveredMessage() {
    // Succeeded comes from GotRestoreComplete(), so the message depends on that event having been
    // handled before stage 5 arrives.
    if (!Succeeded) return;
    Holdfast::MsgBox(this,
                     QStringLiteral("The Backup Service databases have been recovered. ") +
                         QStringLiteral("You can follow the progress of the history import job in the Running Jobs list. ") +
                         QStringLiteral("Protection jobs may resume now, but for the most efficient network load you ") +
                         QStringLiteral("should wait until the file history import is complete.") + QStringLiteral("\r\n") +
                         QStringLiteral("If you should shutdown the Quillbank service prior to completing the history "
                                        "import job, ") +
                         QStringLiteral("you will need to restart the import for each tape in the most recent tape set."),
                     64);
}

void frmDRWizard::GotRestoreComplete(bool Success) {
    // The message box waits and handles events, so the wizard may be deleted before Succeeded is
    // set.
    QPointer<frmDRWizard> self(this);
    Holdfast::LogMsg(QStringLiteral("Got Restore Complete; success = ") +
                     (Success ? QStringLiteral("True") : QStringLiteral("False")));
    if (Success) Holdfast::MsgBox(this, QStringLiteral("The Backup Service was successfully recovered."), 48);
    else Holdfast::MsgBox(this, QStringLiteral("The recovery of the Backup Service has been cancelled as requested."), 16);
    if (self) Succeeded = Success;
}

void frmDRWizard::GotRecoveryState(short State) {
    const char* name = stateName(State);
    if (!name) return;
    Holdfast::LogMsg(QStringLiteral("Got RecoveryState ") + QString::fromLatin1(name));
    if (State == 1 || State == 2) {
        Holdfast::LogMsg(QStringLiteral("Unloading frmDRProgress & frmDRChoose"));
        // With an open window closed this way, the waiting loop reads false and unloads the
        // wizard.
        if (Chooser || Progress) Holdfast::DialogOK = false;
        if (Chooser) Chooser->Unload();
        if (Progress) Progress->Unload();
    } else if (State == 6 || State == 7) {
        if (Chooser) {
            Holdfast::DialogOK = false;
            Chooser->Unload();
        }
    }
}
