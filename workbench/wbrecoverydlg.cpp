/*
 * Builds the recovery's dialogs and keeps the progress dialogs and the version list in step with
 * the server. A progress dialog enters its window handle in the shared fields when first shown,
 * asks the server once where things stand, and then follows the notices posted to it; the version
 * list enters its handle in the constructor and asks nothing. The result steers the driver:
 * Accepted covers a finished step, a state change and a stop, which stopRequested marks, while
 * Rejected means that the user closed the dialog or the first query failed.
 */
#include "workbench/wbrecoverydlg.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "ob/obexception.h"
#include "platform/text/krfmt.h"
#include "workbench/wbapp.h"
#include "workbench/wbrecovery.h"
#include "workbench/wbwidgets.h"

namespace {

QLabel* drText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QPushButton* drButton(const QString& text, int id, QWidget* parent) {
    auto* b = wb::named(new QPushButton(text, parent), id);
    // Push buttons in a QDialog are auto-default, so Enter could otherwise press one, and that
    // might be the button that stops the recovery.
    b->setAutoDefault(false);
    return b;
}

// Ends the dialog from the event loop and not inside showEvent, where the modal loop may not be
// running yet. The dialog is also the context of the queued call, so the call is dropped if the
// dialog is destroyed first.
void drPostOk(QDialog* dialog) {
    QMetaObject::invokeMethod(dialog, [dialog] { dialog->done(QDialog::Accepted); }, Qt::QueuedConnection);
}

// Used when the first query fails: the driver takes the rejection as the end of its run.
void drPostCancel(QDialog* dialog) {
    QMetaObject::invokeMethod(dialog, [dialog] { dialog->done(QDialog::Rejected); }, Qt::QueuedConnection);
}

}  // namespace

// ---- 212: inventory progress ----

CDlgInventoryProgress::CDlgInventoryProgress(CObServer* server, CRecoveryRemote* remote, QWidget* parent)
    : QDialog(parent), server_(server), remote_(remote), handle_(wb::RegisterWindow(this)) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Holdfast Recovery - Inventory Progress"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("The inventory is underway."), this));
    bar_ = wb::named(new QProgressBar(this), 1364);
    bar_->setTextVisible(false);
    bar_->setMinimumWidth(320);
    layout->addWidget(bar_);
    auto* row = new QHBoxLayout;
    auto* stop = drButton(QStringLiteral("&Stop Holdfast Recovery"), 1371, this);
    auto* close = drButton(QStringLiteral("&Close"), 2, this);
    row->addStretch(1);
    row->addWidget(stop);
    row->addWidget(close);
    layout->addLayout(row);
    // A stop closes with Accepted because the driver looks at stopRequested only after an accepted
    // dialog. With a reject it would end without sending the cancel.
    connect(stop, &QPushButton::clicked, this, [this] {
        stopRequested = true;
        done(Accepted);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

CDlgInventoryProgress::~CDlgInventoryProgress() { Unregister(); }

void CDlgInventoryProgress::Unregister() {
    wb::WindowHandle mine = handle_;
    // Clears the field only while it still holds this dialog's handle, so destroying an old dialog
    // can't unhook a newer one. The copy is needed because a failed exchange overwrites its first
    // argument.
    wb::Recovery().scanWindow.compare_exchange_strong(mine, 0);
    wb::ClearWindow(handle_);
}

void CDlgInventoryProgress::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog gets a show event each time it is shown again; the flag keeps the query and the
    // registration to the first.
    if (begun_) return;
    begun_ = true;
    Begin();
}

void CDlgInventoryProgress::Begin() {
    // Entered before the query, so that a notice arriving while the query runs already has a
    // window to go to.
    wb::Recovery().scanWindow = handle_;
    try {
        int finished = 0;
        remote_->ScanProgress(server_, &scanned_, &total_, &finished);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        drPostCancel(this);
        return;
    }
    // The counts decide whether the scan is over, and 0 of 0 counts as over too.
    if (scanned_ == total_) drPostOk(this);
    else UpdateBar();
}

void CDlgInventoryProgress::UpdateBar() {
    // A range of 0 to 0 would turn the progress bar into a busy indicator, so without a total the
    // bar keeps its last position.
    if (total_ == 0) return;
    const uint32_t total = std::min<uint32_t>(total_, 0xFFFF);
    // The count is limited to the total first and then to the bar's range, which ends at 65535. A
    // report of 7 of 10 gives position 7, and 12 of 10 gives 10.
    const uint32_t scanned = std::min(scanned_, total_);
    bar_->setRange(0, static_cast<int>(total));
    bar_->setValue(static_cast<int>(std::min(scanned, total)));
}

void CDlgInventoryProgress::OnSlotScan(uint32_t scanned, uint32_t total) {
    scanned_ = scanned;
    total_ = total;
    UpdateBar();
    // Begin has already run when notices arrive, so the dialog can end directly here and needs no
    // queued call.
    if (scanned_ == total_) done(Accepted);
}

void CDlgInventoryProgress::OnDRStateChange(uint32_t state) {
    // States 3 to 5 belong to the inventory. Any other closes the dialog as accepted, and the
    // driver goes on from the shared state, which was stored before this notice was posted.
    if (state >= 3 && state <= 5) return;
    kr::debugOutput("CDlgInventoryProgress::OnDRStateChange, exiting\n");
    done(Accepted);
}

// ---- 214: database restore progress ----

CDlgDatabaseRestoreProgress::CDlgDatabaseRestoreProgress(CObServer* server, CRecoveryRemote* remote, QWidget* parent)
    : QDialog(parent), server_(server), remote_(remote), handle_(wb::RegisterWindow(this)) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Holdfast Recovery - Database Restore Progress"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("The restoration of the database is underway."), this));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Current status:"), this));
    status_ = wb::named(new QLabel(this), 1323);
    status_->setMinimumWidth(300);
    row->addWidget(status_, 1);
    layout->addLayout(row);
    result_ = wb::named(new QLabel(this), 1376);
    layout->addWidget(result_);
    auto* buttons = new QHBoxLayout;
    stop_ = drButton(QStringLiteral("&Stop Holdfast Recovery"), 1374, this);
    auto* close = drButton(QStringLiteral("&Close"), 2, this);
    buttons->addStretch(1);
    buttons->addWidget(stop_);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // Works like the stop of the inventory dialog: accepted, with the flag telling the driver to
    // cancel.
    connect(stop_, &QPushButton::clicked, this, [this] {
        stopRequested = true;
        done(Accepted);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

CDlgDatabaseRestoreProgress::~CDlgDatabaseRestoreProgress() { Unregister(); }

void CDlgDatabaseRestoreProgress::Unregister() {
    wb::WindowHandle mine = handle_;
    // As in the inventory dialog, only this dialog's own handle is taken out.
    wb::Recovery().restoreWindow.compare_exchange_strong(mine, 0);
    wb::ClearWindow(handle_);
}

QString CDlgDatabaseRestoreProgress::statusText() const { return status_->text(); }
QString CDlgDatabaseRestoreProgress::resultText() const { return result_->text(); }

QString CDlgDatabaseRestoreProgress::StatusText(uint32_t state, uint32_t stage, uint16_t tape) {
    // Checked before the stage, because while the old databases are deleted the stage and tape
    // have no part in the text.
    if (state == 6) return QStringLiteral("Deleting old databases");
    // Tape numbers from 20000 up count as offsite: 19999 reads as onsite, 20000 as offsite.
    const QString where = tape < 20000 ? QStringLiteral("onsite") : QStringLiteral("offsite");
    switch (stage) {
    case 0: return QStringLiteral("Restore not running");
    case 1: return QStringLiteral("Loading %1 tape %2 into library").arg(where).arg(tape);
    case 2: return QStringLiteral("Seeking to data from %1 tape %2").arg(where).arg(tape);
    case 3: return QStringLiteral("Restoring data from %1 tape %2").arg(where).arg(tape);
    case 4: return QStringLiteral("Unloading %1 tape %2 from library").arg(where).arg(tape);
    case 5: return QStringLiteral("Finished restoring data");
    // An unknown stage blanks the status line and is not treated as an error.
    default: return QString();
    }
}

void CDlgDatabaseRestoreProgress::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (begun_) return;
    begun_ = true;
    Begin();
}

void CDlgDatabaseRestoreProgress::Begin() {
    wb::Recovery().restoreWindow = handle_;
    uint16_t tape = 0;
    uint32_t stage = 0;
    try {
        state_ = remote_->GetState(server_);
        // Outside states 6 and 7 there is no restore to follow. The dialog ends as accepted, so
        // the driver carries on and doesn't stop.
        if (state_ != 6 && state_ != 7) return drPostOk(this);
        // A completion that came before this window was registered was not posted to it. Without
        // this check the dialog could wait for a notice that has already gone by.
        if (wb::Recovery().restoreComplete) return drPostOk(this);
        remote_->RestoreProgress(server_, &tape, &stage);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        drPostCancel(this);
        return;
    }
    status_->setText(StatusText(state_, stage, tape));
}

void CDlgDatabaseRestoreProgress::OnRestoreProgress(uint16_t tape, uint32_t stage) {
    // Progress means that the restore itself is running. If 6 were left here, StatusText would go
    // on showing the deletion of the old databases whatever the stage.
    state_ = 7;
    kr::debugOutput(QStringLiteral("CDlgDatabaseRestoreProgress::OnRestoreProgress  Tape %1  Stage %2\n")
                        .arg(tape)
                        .arg(stage)
                        .toStdString());
    status_->setText(StatusText(state_, stage, tape));
}

void CDlgDatabaseRestoreProgress::OnRestoreComplete(bool success) {
    kr::debugOutput(std::string("CDlgDatabaseRestoreProgress::OnRestoreComplete  Success=") +
                    (success ? "TRUE" : "FALSE") + "\n");
    // The dialog stays open so that the result can be read. It closes with a later state change or
    // when the user presses Close.
    stop_->setEnabled(false);
    result_->setText(QStringLiteral("Restore completed %1")
                         .arg(success ? QStringLiteral("successfully") : QStringLiteral("NOT successful")));
}

void CDlgDatabaseRestoreProgress::OnDRStateChange(uint32_t state) {
    state_ = state;
    // The text for state 7 needs a tape and a stage, which this notice lacks, so the line is left
    // for the next progress notice.
    if (state == 7) return;
    if (state == 6) {
        // The zeros are fillers, since the text for state 6 ignores stage and tape.
        status_->setText(StatusText(6, 0, 0));
        return;
    }
    kr::debugOutput("CDlgDatabaseRestoreProgress::OnDRStateChange, exiting\n");
    done(Accepted);
}

// ---- 216 and 204: notices ----

CDlgNoDatabases::CDlgNoDatabases(QWidget* parent) : QDialog(parent) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Holdfast Recovery - No Databases Found"));
    auto* layout = new QVBoxLayout(this);
    auto* text = drText(QStringLiteral("Unable to locate any Holdfast databases on the selected tapes.  Select Start "
                                        "Recovery Again to begin the Recovery progress again, and choose an option "
                                        "for recovery that will search more tapes, or change what tapes are current "
                                        "loaded in the libraries."),
                         this);
    text->setMinimumWidth(360);
    layout->addWidget(text);
    auto* row = new QHBoxLayout;
    auto* again = drButton(QStringLiteral("&Start Recovery Again"), 1, this);
    auto* close = drButton(QStringLiteral("&Close"), 2, this);
    row->addStretch(1);
    row->addWidget(again);
    row->addWidget(close);
    layout->addLayout(row);
    // Accepting makes the driver cancel the present recovery and read the state again; Close ends
    // the driver and sends no cancel.
    connect(again, &QPushButton::clicked, this, &QDialog::accept);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

CDlgDismounting::CDlgDismounting(QWidget* parent) : QDialog(parent) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Dismounting Tape Library"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please wait while the tape library is begin dismounted..."), this));
    auto* row = new QHBoxLayout;
    auto* cancel = drButton(QStringLiteral("Cancel"), 2, this);
    row->addStretch(1);
    row->addWidget(cancel);
    layout->addLayout(row);
    // Cancel does no more than reject the dialog; acting on it is left to the code that runs the
    // dialog.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// ---- 211: tape search options ----

CDlgTapeSearchOptions::CDlgTapeSearchOptions(QWidget* parent) : QDialog(parent) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Tape Search Options"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(drText(QStringLiteral("Choose how the recovery searches the tape library for copies of the "
                                             "Holdfast databases."),
                              this));
    const QString texts[3] = {
        QStringLiteral("1. Inventory the tape library and automatically recover the\ndatabases from the most recently "
                       "created tapes"),
        QStringLiteral("2. Perform a quick search of every tape in the library, and allow you\nto select which copy to "
                       "recover"),
        QStringLiteral("3. Exhaustively search all tapes in the library for every copy of the\ndatabases, and allow you "
                       "to select which copy to recover"),
    };
    for (int i = 0; i < 3; ++i) {
        // The order matters: the index is the scan choice that RecoveryScanType translates, so the
        // third button, index 2, leads to type 3. Sharing one parent makes the buttons exclude
        // each other.
        radios_[i] = wb::named(new QRadioButton(texts[i], this), 1000 + i);
        layout->addWidget(radios_[i]);
    }
    layout->addWidget(drText(QStringLiteral("If the first option does not work, try the second, and then the third."),
                              this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Gives the standard buttons the names used in the other dialogs, 1 for accepting and 2 for
    // closing, so that they can be found the same way.
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Checks the first button from the start, so choice() has a checked one to find.
    setChoice(0);
}

int CDlgTapeSearchOptions::choice() const {
    for (int i = 0; i < 3; ++i)
        if (radios_[i]->isChecked()) return i;
    return 0;
}

void CDlgTapeSearchOptions::setChoice(int index) {
    // An index outside 0 to 2 is ignored and the present choice stays.
    if (index >= 0 && index < 3) radios_[index]->setChecked(true);
}

// ---- 213: version choice ----

CDlgSelectDRVersion::CDlgSelectDRVersion(const std::vector<KRpmdrDatasetObjectStruct>* datasets, QWidget* parent)
    : QDialog(parent), datasets_(datasets), handle_(wb::RegisterWindow(this)) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Holdfast Recovery - Select Version"));
    // This dialog makes no query of its own, so its handle is entered at once and not on the first
    // show.
    wb::Recovery().versionWindow = handle_;
    auto* layout = new QVBoxLayout(this);
    list_ = wb::named(new QTreeWidget(this), 1366);
    list_->setRootIsDecorated(false);
    list_->setColumnCount(3);
    const QStringList headers{QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Tape")};
    list_->setHeaderLabels(headers);
    QFontMetrics metrics(list_->font());
    int widest[3];
    for (int c = 0; c < 3; ++c) widest[c] = metrics.horizontalAdvance(headers[c]);
    // Only a pointer to the caller's vector is kept. The vector must outlive the dialog and keep
    // its order, because OnClick uses the row number as the index into it.
    for (size_t i = 0; i < datasets_->size(); ++i) {
        const KRpmdrDatasetObjectStruct& d = (*datasets_)[i];
        const QStringList cells{wb::FormatLocal(d.Time, "%x"), wb::FormatLocal(d.Time, "%I:%M %p"),
                                QString::number(d.TapeId)};
        auto* item = new QTreeWidgetItem(list_, cells);
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
        for (int c = 0; c < 3; ++c) widest[c] = std::max(widest[c], metrics.horizontalAdvance(cells[c]));
    }
    // Each column fits its widest heading or cell plus 12 pixels, so a widest text of 88 gives a
    // column of 100.
    for (int c = 0; c < 3; ++c) list_->setColumnWidth(c, widest[c] + 12 == 0 ? 100 : widest[c] + 12);
    layout->addWidget(list_);
    auto* row = new QHBoxLayout;
    ok_ = drButton(QStringLiteral("OK"), 1, this);
    ok_->setEnabled(false);
    auto* stop = drButton(QStringLiteral("&Stop Holdfast Recovery"), 1374, this);
    auto* close = drButton(QStringLiteral("&Close"), 2, this);
    row->addStretch(1);
    row->addWidget(ok_);
    row->addWidget(stop);
    row->addWidget(close);
    layout->addLayout(row);
    connect(list_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { OnClick(list_->indexOfTopLevelItem(item)); });
    // Clearing the selection doesn't count as a click on an item, so this handler drops the choice
    // and disables OK.
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (list_->selectedItems().isEmpty()) OnClick(-1);
    });
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    // A row may already be chosen at this point; the driver tests stopRequested first, so the
    // choice is then not sent.
    connect(stop, &QPushButton::clicked, this, [this] {
        stopRequested = true;
        done(Accepted);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

CDlgSelectDRVersion::~CDlgSelectDRVersion() { Unregister(); }

void CDlgSelectDRVersion::Unregister() {
    wb::WindowHandle mine = handle_;
    wb::Recovery().versionWindow.compare_exchange_strong(mine, 0);
    wb::ClearWindow(handle_);
}

// The one place that sets the choice and the OK button together, so OK is enabled exactly while a
// row is chosen. Row -1, or a row past the end, clears both.
void CDlgSelectDRVersion::OnClick(int row) {
    if (row >= 0 && static_cast<size_t>(row) < datasets_->size()) chosen = (*datasets_)[static_cast<size_t>(row)];
    else chosen.reset();
    ok_->setEnabled(chosen.has_value());
}

void CDlgSelectDRVersion::OnDRStateChange(uint32_t state) {
    // Narrower than in the inventory dialog: state 3 closes the list, since the driver accepts a
    // choice only in states 4 and 5.
    if (state == 4 || state == 5) return;
    kr::debugOutput("CDlgSelectDRVersion::OnDRStateChange, exiting\n");
    // A row may be chosen when this happens. The driver checks the state after the dialog and
    // sends nothing once the scan states are left.
    done(Accepted);
}
