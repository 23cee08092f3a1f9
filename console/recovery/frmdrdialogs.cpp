/*
 * Builds the recovery wizard's dialogs in code and carries their answers back through shared state
 * rather than the dialog result. The search options keep a tentative choice and a confirmed one,
 * so a cancelled visit can be undone. The chooser and the progress window share a base that holds
 * the server object, calls it late bound and ends the window in one place. Their handlers set
 * Holdfast::DialogOK first and call Unload last, since Unload leaves DialogOK alone. Form_Load has
 * to run after construction and before showing, because it fills in the server's data and resets
 * the controls.
 */
#include "console/recovery/frmdrdialogs.h"

#include <QDateTime>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"
#include "console/recovery/drcalls.h"

using FormBuild::label;
using FormBuild::named;
using PolicyEditor::ArrayName;

namespace {

const QString kStopQuestion = QStringLiteral("Are you sure you want to stop recovery of the Backup Service?");

// Push buttons in a QDialog are auto-default unless told otherwise, so Enter could press whichever
// has the focus, Stop Recovery included. With that off, Enter works only where a button is made
// the default explicitly.
QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

// A copy's time as the list shows it: the date and the time of day of
// the console's local calendar.
QDateTime wallTime(double date) {
    // Day 25569 of the server's count is 1 January 1970, so the difference times 86400 is seconds
    // from that day. The cast cuts toward zero, so half a second is added away from zero first to
    // round to the nearest second. For example, 25569.5 gives 43200, which is noon, and 25568.75
    // gives -21600, which is 18:00 the day before.
    const qint64 seconds = qint64((date - 25569.0) * 86400.0 + (date >= 25569.0 ? 0.5 : -0.5));
    // The number already holds local clock time. Labelling it UTC keeps Qt from shifting it by the
    // time zone a second time.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

// Each row keeps the raw tape and time beside its text, because the text drops the seconds and
// could not identify a copy again.
constexpr int kTapeRole = Qt::UserRole;
constexpr int kTimeRole = Qt::UserRole + 1;

}  // namespace

namespace DRForms {
// A scale of zero or less falls back to 15, which also avoids dividing by zero. The division cuts
// toward zero: at 15, 120 twips become 8 pixels and -10000 become -666.
int Pixels(int twips) { return twips / (Holdfast::TwipsPerPixelX > 0 ? Holdfast::TwipsPerPixelX : 15); }
}  // namespace DRForms

// The tape search options.

frmDRSelTape::frmDRSelTape(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmDRSelTape"));
    setWindowTitle(QStringLiteral("Backup Service Recovery - Tape Search Options"));
    resize(860, 260);
    Picture1 = named(new QLabel(this), QStringLiteral("Picture1"));
    Picture1->setGeometry(12, 12, 40, 40);
    lblStep = label(this, QStringLiteral("lblStep"),
                    QStringLiteral("Quillbank searches for the Backup Service databases on the tapes in the library.  By "
                                   "default, it automatically searches the most recently created onsite and offsite tapes "
                                   "in the library.  If it is unable to locate usable databases on these tapes, choose the "
                                   "second option.  If Quillbank is still unable to locate usable databases, choose the "
                                   "third option."),
                    QRect(60, 12, 788, 70));
    const char* const texts[] = {
        "&1. Inventory the tape library and recover the databases from the most recently created tape.",
        "&2. Perform a quick search of every tape in the library and allow you to select which database copy to recover.",
        "&3. Exhaustively search all tapes in the library for every copy of the databases and allow you to select which "
        "copy to recover."};
    for (int i = 0; i < 3; ++i) {
        optSearch[i] = named(new QRadioButton(QString::fromLatin1(texts[i]), this), ArrayName(QStringLiteral("optSearch"), i));
        optSearch[i]->setGeometry(60, 96 + 32 * i, 788, 26);
        // Changing the choice fires toggled twice, once for the button going off and once for the
        // one going on. Just the latter may set ScanChoice.
        connect(optSearch[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) ScanChoice = int16_t(i);
        });
    }
    cmdOK = button(this, "cmdOK", "OK", QRect(680, 222, 80, 26));
    cmdOK->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(768, 222, 80, 26));
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
}

// Resets both choices to the first option, so running it again would lose a confirmed choice.
void frmDRSelTape::Form_Load() {
    Holdfast::CenterOnScreen(this);
    ScanChoice = 0;
    optSearch[0]->setChecked(true);
    ConfirmedChoice = 0;
}

// Commits the tentative choice. From here on, Cancel returns to this option.
void frmDRSelTape::cmdOK_Click() {
    ConfirmedChoice = ScanChoice;
    optSearch[ConfirmedChoice]->setChecked(true);
    QDialog::done(QDialog::Accepted);
}

// Goes back to the last confirmed option. If option 0 was confirmed and the user then picked 2,
// Cancel checks button 0 again and ScanChoice returns to 0.
void frmDRSelTape::cmdCancel_Click() {
    optSearch[ConfirmedChoice]->setChecked(true);
    ScanChoice = ConfirmedChoice;
    // Calls done directly, because reject is overridden to come here and would recurse.
    QDialog::done(QDialog::Rejected);
}

// Escape and the close box arrive here, so they restore the confirmed choice just as the Cancel
// button does.
void frmDRSelTape::reject() { cmdCancel_Click(); }

// What the chooser and the progress window share.

CDRWindow::CDRWindow(QWidget* owner, std::shared_ptr<QObject> server) : QDialog(owner), server_(std::move(server)) {}

// May be called repeatedly and from inside the window's own handlers: the flag turns later calls
// into no-ops, and deleteLater keeps the object alive until the running handler has returned. The
// flag is set before done, so anything done triggers that calls back in stops at once.
void CDRWindow::Unload() {
    if (unloaded_) return;
    unloaded_ = true;
    // A chooser that found no copies gets here without having been shown, so there is no dialog
    // loop to end.
    if (isVisible()) QDialog::done(QDialog::Rejected);
    hide();
    deleteLater();
}

void CDRWindow::reject() {
    // The window's own close box is its Close button.
    Holdfast::DialogOK = false;
    Unload();
}

// Any answer but Yes returns before anything has changed, and the window stays usable. After Yes
// the buttons stay disabled, so the caller is expected to unload the window.
bool CDRWindow::StopRecovery(const std::array<QPushButton*, 3>& buttons) {
    if (Holdfast::MsgBox(this, kStopQuestion, 4 + 32) != Holdfast::kAnswerYes) return false;
    Holdfast::SetBusy(this, true);
    // A window with fewer than three buttons fills the array with null, as the progress window
    // does.
    for (QPushButton* b : buttons)
        if (b) b->setEnabled(false);
    DRCalls::Call(server_.get(), "CancelRecovery");
    Holdfast::SetBusy(this, false);
    return true;
}

// The version chooser.

frmDRChoose::frmDRChoose(QWidget* owner, std::shared_ptr<QObject> server) : CDRWindow(owner, std::move(server)) {
    setObjectName(QStringLiteral("frmDRChoose"));
    setWindowTitle(QStringLiteral("Backup Service Recovery - Select Version"));
    resize(420, 300);
    lblPrompt = label(this, QStringLiteral("lblPrompt"), QStringLiteral("&Select the version of the databases to restore."),
                      QRect(12, 12, 396, 34));
    lvwHistory = named(new QTreeWidget(this), QStringLiteral("lvwHistory"));
    lvwHistory->setGeometry(12, 50, 396, 196);
    lvwHistory->setRootIsDecorated(false);
    lvwHistory->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Tape ID")});
    Holdfast::FullRowSelect(lvwHistory);
    lblPrompt->setBuddy(lvwHistory);
    cmdOK = button(this, "cmdOK", "OK", QRect(116, 258, 92, 26));
    cmdStopDR = button(this, "cmdStopDR", "&Stop Recovery", QRect(216, 258, 100, 26));
    cmdCancel = button(this, "cmdCancel", "Close", QRect(324, 258, 84, 26));
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdStopDR, &QPushButton::clicked, this, [this] { cmdStopDR_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    // OK follows the selection, so it cannot be pressed while no row is chosen.
    connect(lvwHistory, &QTreeWidget::itemSelectionChanged, this,
            [this] { cmdOK->setEnabled(!lvwHistory->selectedItems().isEmpty()); });
}

bool frmDRChoose::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::ShowBusy(true);
    QObject* server = server_.get();
    int tape = 0;
    double time = 0;
    // Bounded: the server's list is finite, this guards a faulty one.
    for (int index = 0; index < 100000 && DRCalls::GetDataset(server, index, tape, time); ++index) {
        const QDateTime when = wallTime(time);
        auto* row = new QTreeWidgetItem(lvwHistory, {QLocale().toString(when.date(), QLocale::ShortFormat),
                                                     when.time().toString(QStringLiteral("h:mm AP")), QString::number(tape)});
        row->setData(0, kTapeRole, tape);
        row->setData(0, kTimeRole, time);
    }
    Holdfast::ShowBusy(false);
    cmdOK->setEnabled(false);
    if (lvwHistory->topLevelItemCount() == 0) {
        const QString text = QStringLiteral(
            "Unable to locate any usable databases on the selected tapes.\r\n\r\n"
            "Click Retry to begin the Backup Service Recovery process again, and then:\r\n\r\n"
            "1. Choose an option that will search more tapes, or\r\n"
            "2. Change the tapes that are currently loaded in the libraries.");
        // Set before Unload, so that the wizard finds true for Retry and false for any other
        // answer.
        Holdfast::DialogOK = Holdfast::MsgBox(this, text, 5 + 48) == Holdfast::kAnswerRetry;
        Unload();
        return false;
    }
    lblPrompt->setText(QStringLiteral("&Select the version of the databases to restore for server ") + DRCalls::Name(server));
    return true;
}

void frmDRChoose::cmdOK_Click() {
    QTreeWidgetItem* chosen = lvwHistory->currentItem();
    // A tree's current item can be unselected, so both are checked before a restore is requested.
    if (!chosen || !chosen->isSelected()) return;
    Holdfast::SetBusy(this, true);
    for (QPushButton* b : {cmdStopDR, cmdCancel, cmdOK}) b->setEnabled(false);
    // The list is read anew: the copy restored is the one with the chosen
    // row's tape and time, wherever the new list holds it, and none when
    // it has gone. Reading to the end discards the list.
    const int wantTape = chosen->data(0, kTapeRole).toInt();
    // Compared exactly below, which works because the role holds the server's own double and not
    // the displayed minute.
    const double wantTime = chosen->data(0, kTimeRole).toDouble();
    QObject* server = server_.get();
    bool found = false;
    int tape = 0;
    double time = 0;
    // There is deliberately no break on a match: stopping early would leave the server holding its
    // fetched list.
    for (int index = 0; index < 100000 && DRCalls::GetDataset(server, index, tape, time); ++index)
        if (!found && tape == wantTape && time == wantTime) found = true;
    if (found)
        QMetaObject::invokeMethod(server, "RestoreSpecific", Q_ARG(int, wantTape), Q_ARG(double, wantTime));
    else
        Holdfast::LogMsg(QStringLiteral("DR WIZ: the chosen copy is no longer listed; no restore is requested"));
    Holdfast::SetBusy(this, false);
    Holdfast::DialogOK = true;
    Unload();
}

void frmDRChoose::cmdCancel_Click() {
    Holdfast::DialogOK = false;
    Unload();
}

// Declining the question leaves the chooser open with DialogOK untouched.
void frmDRChoose::cmdStopDR_Click() {
    if (!StopRecovery({cmdStopDR, cmdCancel, cmdOK})) return;
    Holdfast::DialogOK = true;
    Unload();
}

// The progress window.

frmDRProgress::frmDRProgress(QWidget* owner, std::shared_ptr<QObject> server) : CDRWindow(owner, std::move(server)) {
    setObjectName(QStringLiteral("frmDRProgress"));
    setWindowTitle(QStringLiteral("Backup Service Recovery - Inventory Progress"));
    resize(420, 180);
    const int left = DRForms::Pixels(DRForms::kInViewTwips);
    fraInventory = named(new QGroupBox(this), QStringLiteral("fraInventory"));
    fraInventory->setFlat(true);
    fraInventory->setGeometry(left, 8, 420 - 2 * left, 120);
    lblProgress[0] = label(fraInventory, ArrayName(QStringLiteral("lblProgress"), 0),
                           QStringLiteral("The inventory is underway."), QRect(4, 8, 390, 40));
    prgRestore = named(new QProgressBar(fraInventory), QStringLiteral("prgRestore"));
    prgRestore->setGeometry(4, 56, 390, 22);
    prgRestore->setRange(0, 100);
    prgRestore->setTextVisible(false);
    fraRestore = named(new QGroupBox(this), QStringLiteral("fraRestore"));
    fraRestore->setFlat(true);
    // Both frames share one place and take turns there. At 15 twips per pixel this one starts at
    // -666 and is 404 wide, so its right edge at -262 is well outside the window.
    fraRestore->setGeometry(DRForms::Pixels(DRForms::kOutOfViewTwips), 8, 420 - 2 * left, 120);
    lblProgress[1] = label(fraRestore, ArrayName(QStringLiteral("lblProgress"), 1),
                           QStringLiteral("The recovery of the database is underway."), QRect(4, 8, 390, 40));
    lblProgress[2] = label(fraRestore, ArrayName(QStringLiteral("lblProgress"), 2), QStringLiteral("Current status:"),
                           QRect(4, 56, 100, 22));
    txtState = named(new QLineEdit(QStringLiteral("Restoring..."), fraRestore), QStringLiteral("txtState"));
    txtState->setReadOnly(true);
    txtState->setGeometry(108, 54, 286, 24);
    cmdStopDR = button(this, "cmdStopDR", "&Stop Recovery", QRect(200, 140, 110, 26));
    cmdCancel = button(this, "cmdCancel", "Close", QRect(318, 140, 90, 26));
    connect(cmdStopDR, &QPushButton::clicked, this, [this] { cmdStopDR_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
}

// Clears the sample status text and the bar, so nothing is shown as progress before the server has
// reported any.
void frmDRProgress::Form_Load() {
    Holdfast::CenterOnScreen(this);
    prgRestore->setValue(prgRestore->minimum());
    txtState->clear();
    const QString name = DRCalls::Name(server_.get());
    lblProgress[0]->setText(QStringLiteral("The inventory of server ") + name + QStringLiteral(" is underway."));
    lblProgress[1]->setText(QStringLiteral("The recovery of the database on server ") + name + QStringLiteral(" is underway."));
}

void frmDRProgress::SetRestoreMode(bool restore) {
    QGroupBox* on = restore ? fraRestore : fraInventory;
    QGroupBox* off = restore ? fraInventory : fraRestore;
    on->setEnabled(true);
    on->move(DRForms::Pixels(DRForms::kInViewTwips), on->y());
    // Moving a frame away does not take its controls out of the tab order; disabling it does, so
    // the focus cannot land on something out of sight.
    off->setEnabled(false);
    off->move(DRForms::Pixels(DRForms::kOutOfViewTwips), off->y());
}

// The frame's position is itself the record of the mode; there is no separate flag. Moving
// fraRestore by other means would change the answer.
bool frmDRProgress::RestoreMode() const { return fraRestore->x() > 0; }

// Closing sends the server no CancelRecovery; that is left to Stop Recovery.
void frmDRProgress::cmdCancel_Click() {
    Holdfast::DialogOK = false;
    Unload();
}

void frmDRProgress::cmdStopDR_Click() {
    if (!StopRecovery({cmdStopDR, cmdCancel, nullptr})) return;
    Holdfast::DialogOK = true;
    Unload();
}
