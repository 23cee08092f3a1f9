// The library test's dialogs: the advanced parameters, the status window
// that follows the test and answers its prompts, and the result.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "health/khctrl.h"
#include "health/khforms.h"
#include "health/khmain.h"

namespace {

// Returns the widget with its own type, so naming fits into the line that creates it. The name
// matters beyond lookup: khDumpWindow passes over widgets that have none.
template <class T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text) {
    return named(new QPushButton(text, parent), name);
}

// The phases' names; other phases leave the label as it is.
QString phaseName(int phase) {
    switch (phase) {
        case 3:
            return QStringLiteral("End of Tape Test");
        case 4:
            return QStringLiteral("Erase Test");
        case 5:
            return QStringLiteral("Write Protect Test");
        case 6:
            return QStringLiteral("Write Enable Test");
        case 7:
            return QStringLiteral("Write Test");
        case 8:
            return QStringLiteral("Read Test");
        case 12:
            return QStringLiteral("Load Tape Test");
        case 13:
            return QStringLiteral("Rewind Test");
        case 14:
            return QStringLiteral("Create New Tape Test");
        case 23:
            return QStringLiteral("Random Read Test");
        case 24:
            return QStringLiteral("Unload Tape Test");
        default:
            break;
    }
    // Phase 15 is write session 1 and 18 is session 4; 19 to 22 map to read sessions 1 to 4 in the
    // same way. Phases not named here, such as the prompts 9 to 11, give an empty string, on which
    // ShowProgress keeps the old label.
    if (phase >= 15 && phase <= 18) return QStringLiteral("Write Session %1 Test").arg(phase - 14);
    if (phase >= 19 && phase <= 22) return QStringLiteral("Read Session %1 Test").arg(phase - 18);
    return QString();
}

// The codes khctrlUserChoice takes: 2 cancels, 0 is No, and 1 stands for both Yes and OK. Tick
// sends the same 2 for the Cancel button.
int answerOf(QMessageBox::StandardButton button) {
    if (button == QMessageBox::Cancel) return 2;
    if (button == QMessageBox::No) return 0;
    return 1;
}

}  // namespace

// Builds the controls, connects them, then fills them from the control. The lists must be filled
// before SetDefaults, which selects the first entry of each, and the size is settled before
// CenterForm measures it.
frmAdvanced::frmAdvanced(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmAdvanced"));
    setWindowTitle(QStringLiteral("Advanced Test Parameters"));
    if (parent) setWindowIcon(parent->windowIcon());
    cboLibrary_ = named(new QComboBox(this), "cboLibrary");
    cboDrive_ = named(new QComboBox(this), "cboDrive");
    cboSlot_ = named(new QComboBox(this), "cboSlot");
    txtMBtoWrite_ = named(new QLineEdit(this), "txtMBtoWrite");
    auto* grid = new QGridLayout;
    const std::pair<const char*, QWidget*> rows[] = {
        {"&Library", cboLibrary_}, {"&Drive", cboDrive_}, {"&Slot", cboSlot_}, {"&Megabytes to write", txtMBtoWrite_}};
    int row = 0;
    for (const auto& [text, field] : rows) {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        // With a buddy set, the letter after & in the label moves the focus to the field.
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row++, 1);
    }
    auto* fraTest = named(new QGroupBox(QStringLiteral("Tests"), this), "fraTest");
    chkWrite_ = named(new QCheckBox(QStringLiteral("W&rite"), fraTest), "chkWrite");
    chkWriteProtect_ = named(new QCheckBox(QStringLiteral("Write-&protect"), fraTest), "chkWriteProtect");
    chkEndOfMedia_ = named(new QCheckBox(QStringLiteral("&End of media"), fraTest), "chkEndOfMedia");
    chkErase_ = named(new QCheckBox(QStringLiteral("Er&ase"), fraTest), "chkErase");
    optLong_ = named(new QRadioButton(QStringLiteral("Lon&g"), fraTest), "optLong");
    optShort_ = named(new QRadioButton(QStringLiteral("Shor&t"), fraTest), "optShort");
    // The initial choice between the two lengths is made only here; SetDefaults enables or
    // disables nothing but their use and leaves the choice itself alone. Both buttons share
    // fraTest as parent, so Qt keeps just one of them checked.
    optShort_->setChecked(true);
    auto* tests = new QGridLayout(fraTest);
    tests->addWidget(chkWrite_, 0, 0);
    tests->addWidget(chkWriteProtect_, 1, 0);
    tests->addWidget(chkEndOfMedia_, 2, 0);
    tests->addWidget(chkErase_, 0, 1);
    tests->addWidget(optLong_, 1, 1);
    tests->addWidget(optShort_, 2, 1);
    auto* cmdOK = button(this, "cmdOK", QStringLiteral("OK"));
    auto* cmdCancel = button(this, "cmdCancel", QStringLiteral("Cancel"));
    auto* cmdHelp = button(this, "cmdHelp", QStringLiteral("&Help"));
    cmdOK->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    buttons->addWidget(cmdHelp);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(fraTest);
    layout->addLayout(buttons);

    connect(cmdOK, &QPushButton::clicked, this, &frmAdvanced::OK);
    connect(cmdCancel, &QPushButton::clicked, this, &frmAdvanced::Cancel);
    connect(cmdHelp, &QPushButton::clicked, this, [this] { ShowHelp(this); });
    // The erase length counts only with the erase test, so both buttons follow its check box.
    connect(chkErase_, &QCheckBox::toggled, this, [this](bool on) {
        optShort_->setEnabled(on);
        optLong_->setEnabled(on);
    });
    // activated comes only from a choice by the user, not from setCurrentIndex or a refill. That
    // is why the constructor calls FillDrivesAndSlots itself.
    connect(cboLibrary_, &QComboBox::activated, this, [this] { FillDrivesAndSlots(); });
    txtMBtoWrite_->installEventFilter(this);

    FillCombo(cboLibrary_, khCall(khctrlLibraryList).toString(), u';');
    FillDrivesAndSlots();
    SetDefaults();
    adjustSize();
    CenterForm(this);
}

// Drives and slots belong to one library, so both lists are asked for again by its position. With
// no library selected, currentIndex() is -1 and position 0 is sent instead. Each refill puts the
// selection back on the first entry.
void frmAdvanced::FillDrivesAndSlots() {
    const int library = std::max(cboLibrary_->currentIndex(), 0);
    FillCombo(cboDrive_, khCall(khctrlDriveList, {library}).toString(), u';');
    FillCombo(cboSlot_, khCall(khctrlSlotList, {library}).toString(), u';');
}

void frmAdvanced::SetDefaults() {
    for (QComboBox* box : {cboLibrary_, cboDrive_, cboSlot_})
        if (box->count() > 0) box->setCurrentIndex(0);
    txtMBtoWrite_->setText(QStringLiteral("100"));
    chkWrite_->setChecked(true);
    chkWriteProtect_->setChecked(false);
    chkEndOfMedia_->setChecked(false);
    chkErase_->setChecked(false);
    // Needed although the toggled handler does the same: if the erase box was already clear, as at
    // construction, setChecked(false) emits no signal.
    optShort_->setEnabled(false);
    optLong_->setEnabled(false);
}

// Asks for the slots again whenever the dialog is shown, as the constructor's list may be old by
// then. The refill also moves the slot selection back to the first entry.
void frmAdvanced::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FillCombo(cboSlot_, khCall(khctrlSlotList, {std::max(cboLibrary_->currentIndex(), 0)}).toString(), u';');
}

// Adds up one bit per option: 1 end of media, 2 short erase, 4 long erase, 8 write-protect.
// Write-protect with a long erase gives 8 + 4 = 12; a length chosen without the erase box adds
// nothing.
uint32_t frmAdvanced::Flags() const {
    uint32_t flags = 0;
    if (chkWriteProtect_->isChecked()) flags += 8;
    if (chkEndOfMedia_->isChecked()) flags += 1;
    if (chkErase_->isChecked()) {
        if (optShort_->isChecked()) flags += 2;
        if (optLong_->isChecked()) flags += 4;
    }
    return flags;
}

// True if the text counts as at least 1 megabyte. Otherwise it shows a note, puts the focus back
// in the field and answers false.
bool frmAdvanced::CheckMegabytes() {
    if (Khctrl::MegabytesOf(txtMBtoWrite_->text()) >= 1) return true;
    if (checking_) return false;
    // While the note is open, focus changes can lead to another check. The flag makes that inner
    // call answer false without a second note.
    checking_ = true;
    khSeam().Box(this, khNote(QMessageBox::Information, QStringLiteral("Please enter a number greater than 0")));
    txtMBtoWrite_->setFocus();
    checking_ = false;
    return false;
}

bool frmAdvanced::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtMBtoWrite_) {
        if (event->type() == QEvent::FocusIn) {
            // Waits for the next turn of the event loop, so the selection is made after the field
            // has handled the focus event itself.
            QTimer::singleShot(0, txtMBtoWrite_, &QLineEdit::selectAll);
        } else if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const QString text = key->text();
            // Editing and moving keys carry no printable character.
            int code = text.isEmpty() ? 0 : text.at(0).unicode();
            // DigitsOnly turns a refused key into 0, but 0 is also the code given to a key without
            // text. The next line therefore looks at the text too: "a" (97) beeps and is swallowed
            // by returning true, "7" (55) reaches the field, and an arrow key passes.
            DigitsOnly(code);
            if (!text.isEmpty() && code == 0) return true;
        } else if (event->type() == QEvent::FocusOut) {
            auto* focus = static_cast<QFocusEvent*>(event);
            // A box of our own takes the focus for a moment: not a leave.
            if (focus->reason() != Qt::ActiveWindowFocusReason && focus->reason() != Qt::PopupFocusReason)
                if (!pendingCheck_) {
                    // The check is queued, not run inside the focus change, because it may open a
                    // box and move the focus back. The flag allows one queued check at a time and
                    // tells OK() that one is on its way.
                    pendingCheck_ = true;
                    QTimer::singleShot(0, this, [this] {
                        // Cleared before the check, so that leaving the field again can queue a
                        // new one.
                        pendingCheck_ = false;
                        CheckMegabytes();
                    });
                }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmAdvanced::OK() {
    // Leaving the box for OK has already queued its own check.
    if (pendingCheck_ && Khctrl::MegabytesOf(txtMBtoWrite_->text()) < 1) return;
    // Reached when the number is good, or when no check is queued, for instance when Enter
    // triggers OK while the field keeps the focus. With a bad number and a queued check, the line
    // above has returned, so the user sees one note and not two.
    if (!CheckMegabytes()) return;
    // The control gets positions in the lists, not their texts, with 0 in place of -1 when a list
    // has no selection.
    khPut(khctrlLibrary, std::max(cboLibrary_->currentIndex(), 0));
    khPut(khctrlDrive, std::max(cboDrive_->currentIndex(), 0));
    khPut(khctrlSlot, std::max(cboSlot_->currentIndex(), 0));
    // Passes the line edit object itself rather than a number, so it has to hold the final text at
    // this point.
    khPut(khctrlMBToWrite, QVariant::fromValue<QObject*>(txtMBtoWrite_));
    khPut(khctrlFlags, Flags());
    accepted_ = true;
    done(Accepted);
}

// Puts the fields back to their defaults and sends nothing to the control, so the values from the
// last OK stay in force there.
void frmAdvanced::Cancel() {
    SetDefaults();
    accepted_ = false;
    done(Rejected);
}

// Sets up every frame but starts nothing: the timer first runs in Load(). The percent, written and
// picture frames share the same space in turn, and ShowProgress shows the one that fits the
// progress value.
frmStatus::frmStatus(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmStatus"));
    setWindowTitle(QStringLiteral("Test Status"));
    if (parent) setWindowIcon(parent->windowIcon());
    auto* fraPhase = named(new QGroupBox(QStringLiteral("Test Phase"), this), "fraPhase");
    lblPhase_ = named(new QLabel(QStringLiteral("Initializing"), fraPhase), "lblPhase");
    (new QVBoxLayout(fraPhase))->addWidget(lblPhase_);
    fraPercent_ = named(new QGroupBox(QStringLiteral("% Complete"), this), "fraPercent");
    prgPercent_ = named(new QProgressBar(fraPercent_), "prgPercent");
    prgPercent_->setRange(0, 100);
    (new QVBoxLayout(fraPercent_))->addWidget(prgPercent_);
    fraWritten_ = named(new QGroupBox(QStringLiteral("Amount of Data Written to Tape"), this), "fraWritten");
    txtWritten_ = named(new QLineEdit(fraWritten_), "txtWritten");
    txtWritten_->setReadOnly(true);
    lblWritten_ = named(new QLabel(fraWritten_), "lblWritten");
    auto* written = new QHBoxLayout(fraWritten_);
    written->addWidget(txtWritten_);
    written->addWidget(lblWritten_);
    fraPicture_ = named(new QGroupBox(QStringLiteral("Working..."), this), "fraPicture");
    aniPicture_ = new KhAnimation(fraPicture_);
    (new QVBoxLayout(fraPicture_))->addWidget(aniPicture_, 0, Qt::AlignCenter);
    auto* cmdCancel = button(this, "cmdCancel", QStringLiteral("Cancel"));
    auto* cmdHelp = button(this, "cmdHelp", QStringLiteral("&Help"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdCancel);
    buttons->addWidget(cmdHelp);
    auto* layout = new QVBoxLayout(this);
    for (QWidget* frame : {fraPhase, fraPercent_, fraWritten_, fraPicture_}) layout->addWidget(frame);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumWidth(360);
    tmrTimer_ = named(new QTimer(this), "tmrTimer");
    // Four polls a second. A click on Cancel also waits for the next of these ticks before it is
    // sent.
    tmrTimer_->setInterval(250);
    connect(tmrTimer_, &QTimer::timeout, this, &frmStatus::Tick);
    connect(cmdCancel, &QPushButton::clicked, this, &frmStatus::RequestCancel);
    connect(cmdHelp, &QPushButton::clicked, this, [this] { ShowHelp(this); });
    // Hidden before adjustSize(), so the first size allows only for the phase frame and the
    // buttons.
    fraPercent_->hide();
    fraWritten_->hide();
    fraPicture_->hide();
    adjustSize();
    CenterForm(this);
}

// Starts the test and then the polling. Phase and progress are reset because khProgram() outlives
// the dialog and may still hold the result of an earlier run. With displayedPhase_ at -1, the
// first real phase counts as newly entered.
void frmStatus::Load() {
    QVariantList args{khProgram().advanced ? 1 : 0};
    khCallRef(khctrlRun, args);
    khProgram().phase = -1;
    khProgram().progress = 0;
    displayedPhase_ = -1;
    tmrTimer_->start();
}

// Only notes the wish; Tick passes it on. Repeated clicks are ignored because Qt stacks override
// cursors, and Tick takes off just one.
void frmStatus::RequestCancel() {
    if (cancelRequested_) return;
    cancelRequested_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

// One poll of the running test. A waiting cancel goes first and uses up the tick; the dialog stays
// open until a later poll reports a final phase.
void frmStatus::Tick() {
    if (cancelRequested_) {
        khCall(khctrlUserChoice, {2});
        cancelRequested_ = false;
        QApplication::restoreOverrideCursor();
        return;
    }
    // Two places for the control to fill: progress comes back in the first, phase in the second.
    // This needs khCallRef, since khCall would fill a copy.
    QVariantList args{0, 0};
    khCallRef(khctrlTestStatus, args);
    khProgram().progress = args[0].toInt();
    khProgram().phase = args[1].toInt();
    const int phase = khProgram().phase;
    // Phases 0 to 2 are the final ones, named by frmDone::ResultText. The dialog closes with
    // Accepted for all three, so the outcome has to be read from khProgram().phase and not from
    // the dialog's result. Phase -1 lies outside the range and polling goes on.
    if (phase >= 0 && phase <= 2) {
        tmrTimer_->stop();
        aniPicture_->Stop();
        done(Accepted);
        return;
    }
    ShowProgress();
}

// The progress value chooses the frame: 0 to 100 is a percentage, -1 means work without a measure,
// and above 100 is an amount of data. Anything below -1 leaves the frames as they are.
void frmStatus::ShowProgress() {
    const int progress = khProgram().progress;
    const int phase = khProgram().phase;
    // Must be worked out before displayedPhase_ is updated; the picture frame and the prompt at
    // the end both depend on it.
    const bool entered = phase != displayedPhase_;
    if (entered) {
        displayedPhase_ = phase;
        aniPicture_->Stop();
    }
    if (progress >= 0 && progress <= 100) {
        fraWritten_->hide();
        fraPicture_->hide();
        fraPercent_->show();
        prgPercent_->setValue(progress);
        prgPercent_->setToolTip(QStringLiteral("%1%").arg(progress));
    } else if (progress == -1) {
        // Switches to the picture only on a change, that is in a new phase or when another frame
        // was showing, so repeated ticks leave a running animation alone. isVisibleTo(this) gives
        // the frame's own state even while the dialog is hidden.
        if (phase != -1 && (fraPercent_->isVisibleTo(this) || fraWritten_->isVisibleTo(this) || entered)) {
            fraPercent_->hide();
            fraWritten_->hide();
            fraPicture_->show();
            if (!aniPicture_->playing()) aniPicture_->Play();
        }
    } else if (progress > 100) {
        fraPercent_->hide();
        fraPicture_->hide();
        fraWritten_->show();
        // The end-of-media pass counts its kilobytes from 101.
        const double v = progress - 101.0;
        // Units go up in steps of 1000, and only above the limit. Progress 2601 is 2500 KB and
        // shows as 2.50 MB; 1101 is exactly 1000 and stays 1000.00 KB; 3500101 shows as 3.50 GB.
        QString unit = QStringLiteral("KB");
        double shown = v;
        if (v > 1000000) {
            shown = v / 1000000;
            unit = QStringLiteral("GB");
        } else if (v > 1000) {
            shown = v / 1000;
            unit = QStringLiteral("MB");
        }
        txtWritten_->setText(QString::number(shown, 'f', 2));
        lblWritten_->setText(unit);
    }
    const QString name = phaseName(phase);
    if (!name.isEmpty()) lblPhase_->setText(name);
    // A prompt once per entry into its phase, and no tick while it is open.
    if (entered && phase >= 9 && phase <= 11) Prompt(phase);
}

// Expects library, drive, slot, label and system in this order, separated by semicolons. Empty
// parts keep their place, and fields missing at the end are cleared rather than left from the last
// read: "L1;;5" gives library L1, slot 5 and three empty fields.
void frmStatus::ReadTapeInfo() {
    const QStringList parts = khCall(khctrlTapeInfo).toString().split(u';');
    QString* fields[] = {&library_, &drive_, &slot_, &label_, &system_};
    for (int i = 0; i < 5; ++i) *fields[i] = i < parts.size() ? parts[i] : QString();
}

// Asks the user what phases 9 (overwrite), 10 (write-protect) and 11 (write-enable) need, and
// sends the answer to the control. ShowProgress calls it once on entry to such a phase.
void frmStatus::Prompt(int phase) {
    KhBox box;
    box.helpFile = QLatin1String(khPromptHelpFile);
    const QString doorLine =
        QStringLiteral("Press OK after you have completed this action and have shut the door of the library.");
    if (phase == 9) {
        ReadTapeInfo();
        // No is the default, so a plain Enter, or a batch run through KhBatchSeam, does not agree
        // to the overwriting. The right-hand side is built in full before it is assigned, so
        // box.helpFile can still be read in it.
        box = {
            QMessageBox::Warning,
            QStringLiteral("Overwrite Tape"),
            QStringLiteral("The tape labeled %1 from %2 will now be overwritten.\nAll data on the tape will be lost. "
                           "Do you want to proceed?")
                .arg(label_, system_),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
            QMessageBox::No,
            box.helpFile,
            4};
    } else {
        // Phase 11 asks nothing new and relies on the library and slot kept from the last read, so
        // a phase 9 or 10 prompt has to come before it.
        if (phase == 10) ReadTapeInfo();
        const QString what = phase == 10 ? QStringLiteral("write-protect") : QStringLiteral("write-enable");
        box = {QMessageBox::Information,
               phase == 10 ? QStringLiteral("Write-Protect Tape") : QStringLiteral("Write-Enable Tape"),
               QStringLiteral("Please open the %1 library and %2 the tape in slot %3 now.\n%4")
                   .arg(library_, what, slot_, doorLine),
               QMessageBox::Ok,
               QMessageBox::Ok,
               box.helpFile,
               phase == 10 ? 5 : 6};
    }
    // The box runs its own event loop, in which the timer would go on firing and Tick could act
    // behind the open question. The answer is sent before the timer starts again, so the next poll
    // comes after it. displayedPhase_ already holds this phase, so the same question is not asked
    // twice.
    tmrTimer_->stop();
    const QMessageBox::StandardButton answer = khSeam().Box(this, box);
    khCall(khctrlUserChoice, {answerOf(answer)});
    tmrTimer_->start();
}

frmDone::frmDone(QWidget* parent, int phase) : QDialog(parent) {
    setObjectName(QStringLiteral("frmDone"));
    setWindowTitle(QStringLiteral("Complete!"));
    if (parent) setWindowIcon(parent->windowIcon());
    auto* frame = named(new QGroupBox(QStringLiteral("Test Result"), this), "fraResult");
    auto* lblResult = named(new QLabel(ResultText(phase), frame), "lblResult");
    QFont bold = lblResult->font();
    bold.setBold(true);
    // Half as large again as the default font: 10 points become 15.
    bold.setPointSizeF(bold.pointSizeF() * 1.5);
    lblResult->setFont(bold);
    lblResult->setAlignment(Qt::AlignCenter);
    (new QVBoxLayout(frame))->addWidget(lblResult);
    auto* cmdOK = button(this, "cmdOK", QStringLiteral("OK"));
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addWidget(cmdOK, 0, Qt::AlignHCenter);
    setMinimumWidth(260);
    adjustSize();
    CenterForm(this);
}

// Names the three phases at which frmStatus::Tick closes its dialog; any other value, such as the
// -1 set before the first poll, reads "Unknown Status".
QString frmDone::ResultText(int phase) {
    switch (phase) {
        case 0:
            return QStringLiteral("Test Passed");
        case 1:
            return QStringLiteral("Test Failed");
        case 2:
            return QStringLiteral("Test Cancelled");
        default:
            return QStringLiteral("Unknown Status");
    }
}
