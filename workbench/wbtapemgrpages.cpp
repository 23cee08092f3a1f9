/*
 * Builds the six wizard pages that lead the operator from picking a Holdfast server to returning
 * its tape libraries to service. Each OnWizardNext() does the work of its step and answers with
 * the number of the next page, or -1 to stay. The pages share their state through the sheet,
 * manager_: the server must be set on page 198 before its operations are used, the actions loaded
 * before page 201 lists them, and the chosen ones collected before page 202 prints and executes
 * them. Libraries are opened and paused on leaving 201, and resumed and closed on reaching 203.
 */
#include "workbench/wbtapemgrpages.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbrecoverydlg.h"
#include "workbench/wbrestorepages.h"
#include "workbench/wbtapemgr.h"
#include "workbench/wbwidgets.h"

namespace {

// Labels do not wrap by default, and the long texts here would otherwise force the page wide. The
// parent owns the label.
QLabel* tmText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// A button the page shows without any action of its own.
QPushButton* inert(const QString& text, int id, QWidget* parent) {
    // In a dialog, push buttons are auto-default, so Enter could press one of these. Switching
    // that off keeps Enter for the wizard's own buttons.
    auto* b = wb::named(new QPushButton(text, parent), id);
    b->setAutoDefault(false);
    return b;
}

// A free function, because the remote takes a plain function pointer and one integer. The integer
// is the page's window handle rather than its address: the page clears the handle when it is
// destroyed, and the work is posted to the page instead of being done inside the callback.
void PauseDone(uintptr_t context) {
    wb::PostTo<CWizTChooseActions>(static_cast<wb::WindowHandle>(context),
                                   [](CWizTChooseActions* page) { page->OnPauseComplete(); });
}

}  // namespace

// The last page, 203, has its own picture, and the other pages share one.
CTapeManagerPage::CTapeManagerPage(CPropsheetTapeManager* sheet, int id, const QString& caption)
    : CWizardPage(id, caption, RestoreWizardPicture(id == 203 ? 189 : 188)), manager_(sheet) {}

// The common end of pages 198 and 199. When an offsite tape is being filled, the actions are not
// loaded yet: page 200 loads them, since its checkbox decides what to ask for. Otherwise they are
// loaded here, so that page 201 finds them ready. A failure of either step gives -1 and the wizard
// stays.
int CTapeManagerPage::OffsiteOrActions() {
    bool filling = false;
    if (!manager_->IsFillingOffsiteTape(filling)) return -1;
    if (filling) return 200;
    if (!manager_->LoadTapeActions()) return -1;
    return 201;
}

// ---- 198 ----

CWizTChooseHoldfastSystem::CWizTChooseHoldfastSystem(CPropsheetTapeManager* sheet)
    : CTapeManagerPage(sheet, 198, QStringLiteral("Tape Library Manager - Select Holdfast system")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(
        tmText(QStringLiteral("Please select the Holdfast whose tape library you want to manage."), body()));
    list_ = wb::named(new QListWidget(body()), 1000);
    // Sorting means that a row number does not match the position in holdfastServers. This is why
    // each item carries its own server pointer.
    list_->setSortingEnabled(true);
    layout->addWidget(list_, 1);
    layout->addWidget(inert(QStringLiteral("&Refresh"), 1016, body()), 0, Qt::AlignLeft);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { this->sheet()->SetWizardButtons(list_->selectedItems().isEmpty() ? kNone : kNext); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { PressNext(); });
}

void CWizTChooseHoldfastSystem::OnSetActive() {
    // The servers are asked for once. Coming back to this page keeps the list and the selection,
    // but if nothing was found the next activation tries again.
    if (holdfastServers.empty()) Load();
    sheet()->SetWizardButtons(list_->selectedItems().isEmpty() ? kNone : kNext);
}

void CWizTChooseHoldfastSystem::Load() {
    list_->clear();
    try {
        // Servers found before an exception stay in holdfastServers and are still listed below,
        // after the error has been reported.
        for (CObServer* server : manager_->remote->KnownServers())
            if (manager_->remote->IsHoldfastServer(server)) holdfastServers.push_back(server);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    for (CObServer* server : holdfastServers) {
        auto* item = new QListWidgetItem(wb::ServerName(server), list_);
        // The item stores the bare address and owns nothing, so the server object must live as
        // long as the list shows it.
        item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(server)));
    }
}

// Answers -1, leaving the page in place, when nothing is selected, when the server cannot be
// asked, or when it has no library. Otherwise a paused library leads to page 199 first, and the
// rest is decided by OffsiteOrActions().
int CWizTChooseHoldfastSystem::OnWizardNext() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return -1;
    CObServer* server = reinterpret_cast<CObServer*>(selected.front()->data(Qt::UserRole).value<quintptr>());
    // Must come before the sheet's operations below: they take no server argument and work on this
    // field.
    manager_->server = server;
    manager_->previousPageId = 198;
    CTapeManagerRemote* remote = manager_->remote;
    remote->SetCurrentServer(server);
    int libraries = 0;
    try {
        // The forgetting has to come before the count, so that NumberOfLibraries() is not asked
        // while a list that should be dropped is still held. The tape window is closed before that
        // list goes.
        if (remote->ShouldForgetLibraries(server)) {
            remote->CloseTapeWindow(server);
            remote->ForgetLibraries(server);
        }
        libraries = remote->NumberOfLibraries(server);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return -1;
    }
    if (libraries == 0) {
        UiSeam().MessageBox(this, QStringLiteral("There are no tape libraries on the specified server!"),
                            QMessageBox::NoIcon);
        return -1;
    }
    bool paused = false;
    if (!manager_->IsAnyLibraryPaused(paused)) return -1;
    // One paused library is enough to show the notice. The offsite question then waits until Next
    // is pressed on page 199.
    if (paused) return 199;
    return OffsiteOrActions();
}

// ---- 199 ----

CWizTPaused::CWizTPaused(CPropsheetTapeManager* sheet)
    : CTapeManagerPage(sheet, 199, QStringLiteral("Tape Library Manager - Tape library is paused")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(tmText(QStringLiteral("The tape library is paused: it is off-line, and the Holdfast does not "
                                             "use it, while tapes are being inserted or removed, or while another "
                                             "tape manager is running."),
                              body()));
    layout->addWidget(tmText(QStringLiteral("Tip: the library returns to service when this wizard finishes."), body()));
    layout->addWidget(inert(QStringLiteral("&Show me..."), 1324, body()), 0, Qt::AlignLeft);
    layout->addStretch(1);
}

void CWizTPaused::OnSetActive() {
    if (firstActivation()) TakeBackTarget();
    sheet()->SetWizardButtons(kBackNext);
}

int CWizTPaused::OnWizardNext() {
    // Pages 200 and 201 can each be reached from more than one page, so the page being left writes
    // down its own number.
    manager_->previousPageId = 199;
    return OffsiteOrActions();
}

// ---- 200 ----

CWizTRemoveOffsite::CWizTRemoveOffsite(CPropsheetTapeManager* sheet)
    : CTapeManagerPage(sheet, 200, QStringLiteral("Tape Library Manager - Remove Offsite Tape?")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(tmText(QStringLiteral("In addition to any full offsite tapes, do you want to remove the current "
                                             "offsite tape that is not full?"),
                              body()));
    remove_ = wb::named(new QCheckBox(QStringLiteral("Remove the currently filling offsite tape, and\nstart using a "
                                                     "new tape for offsite data"),
                                      body()),
                        1325);
    layout->addWidget(remove_);
    tape_ = wb::named(new QLabel(body()), 1323);
    tape_->setWordWrap(true);
    layout->addWidget(tape_);
    auto* group = new QGroupBox(QStringLiteral("Background Information"), body());
    auto* inner = new QVBoxLayout(group);
    inner->addWidget(tmText(QStringLiteral("Offsite tapes hold a second copy of the protected data, to be kept away "
                                            "from the server. A full offsite tape is always removed; the one being "
                                            "filled may be removed early, and a new one is then started."),
                             group));
    layout->addWidget(group);
    layout->addStretch(1);
}

void CWizTRemoveOffsite::OnSetActive() {
    if (firstActivation()) {
        TakeBackTarget();
        // Without a known offsite tape the label stays empty and the question can still be
        // answered.
        if (manager_->offsiteTape)
            tape_->setText(QStringLiteral("(%1 in slot %2 has about %3 gigabytes of data)")
                               .arg(wb::DescribeTapeCapitalised(*manager_->offsiteTape))
                               .arg(manager_->offsiteTape->m_Record.HomeSlotNumber)
                               .arg(3));
    }
    sheet()->SetWizardButtons(kBackNext);
}

int CWizTRemoveOffsite::OnWizardNext() {
    manager_->previousPageId = 200;
    // LoadTapeActions() has no parameter, so the answer travels through this field and must be
    // stored before the call. Coming back and changing the tick loads the actions again with the
    // new value.
    manager_->includeRemovals = remove_->isChecked() ? 1 : 0;
    if (!manager_->LoadTapeActions()) return -1;
    return 201;
}

// ---- 201 ----

CWizTChooseActions::CWizTChooseActions(CPropsheetTapeManager* sheet)
    : CTapeManagerPage(sheet, 201, QStringLiteral("Tape Library Manager - Choose tapes to insert & remove")),
      handle_(wb::RegisterWindow(this)) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(tmText(QStringLiteral("The Holdfast has determined that the following changes should be made to "
                                             "tapes in the library."),
                              body()));
    layout->addWidget(tmText(QStringLiteral("Unselect any options that you do not wish to perform now."), body()));
    layout->addWidget(tmText(QStringLiteral("Do NOT physically insert and remove tapes at this time."), body()));
    // The list keeps insertion order, unlike the server list, because the order of its rows
    // becomes the order of the chosen actions.
    list_ = wb::named(new QListWidget(body()), 1326);
    layout->addWidget(list_, 1);
    status_ = wb::named(new QLabel(body()), 1327);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    showAllBox_ = wb::named(new QCheckBox(QStringLiteral("&Show all tapes"), body()), 1328);
    layout->addWidget(showAllBox_);
    connect(list_, &QListWidget::itemSelectionChanged, this, &CWizTChooseActions::OnSelectionChanged);
    connect(showAllBox_, &QCheckBox::toggled, this, &CWizTChooseActions::OnShowAll);
}

// After this a pause that completes late finds no page behind its handle, instead of a destroyed
// one.
CWizTChooseActions::~CWizTChooseActions() { wb::ClearWindow(handle_); }

QString CWizTChooseActions::statusText() const { return status_->text(); }

void CWizTChooseActions::OnSetActive() {
    if (firstActivation()) {
        TakeBackTarget();
        Fill();
    }
    sheet()->SetWizardButtons(kBackNext);
}

// Rebuilds the list from the two sources, the server's actions first and the extra ones from "Show
// all tapes" after them. Clearing the widget deletes only the items, not the actions they point
// to.
void CWizTChooseActions::Fill() {
    list_->clear();
    status_->clear();
    // Type 1 reads like "Insert blank tape". The rest name their slot too, like "Remove active
    // tape 10000 from slot 0".
    auto add = [this](CObTapeAction* a) {
        const QString text = a->m_Type == 1
                                 ? QStringLiteral("Insert ") + wb::DescribeTape(a->m_Tape)
                                 : QStringLiteral("Remove %1 from slot %2").arg(wb::DescribeTape(a->m_Tape)).arg(a->m_Slot);
        auto* item = new QListWidgetItem(text, list_);
        // A bare pointer to an action owned by manager_->actions or by extra. It is good only
        // while that vector keeps the action, so a change to either vector calls for a new Fill().
        item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(a)));
    };
    for (const auto& a : manager_->actions) add(a.get());
    for (const auto& a : extra) add(a.get());
}

void CWizTChooseActions::OnShowAll(bool checked) {
    // The old items still point at these actions until Fill() runs at the end, so nothing in
    // between may read the list.
    extra.clear();
    loaded = false;
    showAll = checked;
    if (checked) {
        CTapeManagerRemote* remote = manager_->remote;
        try {
            const int n = remote->NumberOfLibraries(manager_->server);
            for (int i = 0; i < n; ++i) {
                CObLibrary* library = remote->LibraryAt(manager_->server, i);
                if (!library) continue;
                std::vector<CObTape> tapes;
                remote->OnlineTapes(library, tapes);
                for (const CObTape& tape : tapes) {
                    bool pending = false;
                    for (const auto& a : manager_->actions) {
                        // The action's own library counts first, and the tape's library is used
                        // only when the action has none.
                        const CObLibrary* of = a->m_pLibrary ? a->m_pLibrary.get() : a->m_Tape.m_pLibrary.get();
                        // Both slot and library must match, since slot numbers repeat from one
                        // library to the next. An insert into slot 2 of one library hides the tape
                        // in slot 2 there, but not the tape in slot 2 of another.
                        if (a->m_Slot == tape.m_Record.HomeSlotNumber && of == tape.m_pLibrary.get()) pending = true;
                    }
                    // Building an action from a tape alone gives a removal at the user's request
                    // from the tape's home slot. Slots that already have a suggested action are
                    // left out, so they do not appear twice.
                    if (!pending) extra.push_back(std::make_unique<CObTapeAction>(tape));
                }
            }
            // Reached only when every library has answered. After an exception the flag stays
            // false, though the tapes gathered so far are still listed.
            loaded = true;
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
        }
    }
    Fill();
}

void CWizTChooseActions::OnSelectionChanged() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    // Clearing or refilling the list can leave nothing selected, and front() on an empty list is
    // not allowed.
    if (selected.isEmpty()) {
        status_->clear();
        return;
    }
    const auto* a = reinterpret_cast<const CObTapeAction*>(selected.front()->data(Qt::UserRole).value<quintptr>());
    status_->setText(wb::TapeActionStatusText(*a));
}

// Arrives by way of the posted message. The pointer is set only while the wait is running, so a
// completion that comes after the dialog has ended does nothing.
void CWizTChooseActions::OnPauseComplete() {
    if (dismounting_) dismounting_->done(QDialog::Accepted);
}

// Opens the libraries, pauses them if any is still running, waits for the tapes to be dismounted,
// and then hands the actions to page 202. The pause has to come before the instructions, because
// those tell the operator to start moving tapes.
int CWizTChooseActions::OnWizardNext() {
    CTapeManagerRemote* remote = manager_->remote;
    CObServer* server = manager_->server;
    remote->SetCurrentServer(server);
    bool anyRunning = false;
    try {
        if (remote->ShouldForgetLibraries(server)) {
            remote->CloseTapeWindow(server);
            remote->ForgetLibraries(server);
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return -1;
    }
    if (!manager_->OpenLibraries()) return -1;
    try {
        const int n = remote->NumberOfLibraries(server);
        for (int i = 0; i < n; ++i)
            if (CObLibrary* library = remote->LibraryAt(server, i); library && !library->m_Record.Paused) anyRunning = true;
        // When every library is already paused there is nothing to wait for, and the dialog is
        // skipped. One running library is enough to ask for the pause, which is made for the whole
        // server.
        if (anyRunning) {
            CDlgDismounting dialog(this);
            // Set before the pause is requested, so that even a completion that comes at once
            // finds the dialog to close.
            dismounting_ = &dialog;
            remote->LibrariesPause(server, PauseDone, handle_);
            // Noted only after the request has returned, so a pause that threw is not counted as
            // one the wizard made.
            manager_->librariesPaused = true;
            const int result = UiSeam().RunDialog(dialog);
            // The dialog lives on the stack of this block, so the pointer must be cleared before
            // the block ends. The exception handler below does the same for the road that skips
            // this line.
            dismounting_ = nullptr;
            if (result != QDialog::Accepted) manager_->ResumeLibraries();
        }
    } catch (const CObException& e) {
        dismounting_ = nullptr;
        CWorkbenchApp::ReportException(e);
        return -1;
    }
    // Built afresh on each Next, so going back and forward does not collect the same action twice.
    // The pointers follow the row order and own nothing.
    manager_->chosen.clear();
    for (int i = 0; i < list_->count(); ++i)
        manager_->chosen.push_back(reinterpret_cast<CObTapeAction*>(list_->item(i)->data(Qt::UserRole).value<quintptr>()));
    manager_->previousPageId = 201;
    return 202;
}

int CWizTChooseActions::OnWizardBack() {
    extra.clear();
    loaded = false;
    manager_->chosen.clear();
    return CWizardPage::OnWizardBack();
}

// ---- 202 ----

CWizTShowActions::CWizTShowActions(CPropsheetTapeManager* sheet)
    : CTapeManagerPage(sheet, 202, QStringLiteral("Tape Library Manager - Insert and Remove Tapes")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(new QLabel(QStringLiteral("You should now do what we tell you below."), body()));
    layout->addWidget(new QLabel(QStringLiteral("When done, close the library door, then click NEXT."), body()));
    edit_ = wb::named(new QPlainTextEdit(body()), 1329);
    edit_->setReadOnly(true);
    layout->addWidget(edit_, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(inert(QStringLiteral("Copy to clipboard"), 1152, body()));
    row->addWidget(inert(QStringLiteral("Print..."), 1331, body()));
    row->addStretch(1);
    layout->addLayout(row);
}

QString CWizTShowActions::instructions() const { return edit_->toPlainText(); }

// Runs on every activation, not just the first, so the text follows the actions chosen last.
void CWizTShowActions::OnSetActive() {
    sheet()->SetWizardButtons(kBackNext);
    QString text = wb::TapeActionInstructions(manager_->chosen);
    // The edit control breaks lines itself.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    edit_->setPlainText(text);
}

// The moves are reported to the server only now, after the operator has done them by hand. If that
// fails the page stays and Next can be pressed again.
int CWizTShowActions::OnWizardNext() {
    if (!manager_->ExecuteTapeActions()) return -1;
    manager_->previousPageId = 202;
    return 203;
}

// ---- 203 ----

CWizTFinished::CWizTFinished(CPropsheetTapeManager* sheet)
    : CTapeManagerPage(sheet, 203, QStringLiteral("Tape Library Manager - Finished!")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(tmText(
        QStringLiteral("Tape Management is complete and the library is being returned to service."), body()));
    auto* hidden = wb::named(new QLabel(body()), 1332);
    hidden->hide();
    layout->addWidget(hidden);
    layout->addStretch(1);
}

// Reaching this page is what returns the libraries, before Finish is pressed. They are resumed
// first and closed after, the reverse of the open and pause on page 201. The results are not
// needed here, because the sheet shows a library failure itself, and a failed resume does not keep
// the close from being tried. Back is not offered, since the moves have been carried out.
void CWizTFinished::OnSetActive() {
    sheet()->SetWizardButtons(kFinish);
    manager_->ResumeLibraries();
    manager_->CloseLibraries();
}
