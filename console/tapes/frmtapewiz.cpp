/*
 * Drives a seven-page wizard over the tape libraries of one server: choose the server, tick its
 * tape actions, have the libraries paused, list the instructions and execute them at Finish.
 * cmdNav_Click leads to ShowPage, which gets the next page from NextPage and DecidePage; EnterPage
 * fills that page before it comes into view. ManagedServer and the flags LibrariesOpen,
 * FoundPaused and LibrariesPaused carry the state from page to page, and row i of the action list
 * stands for action i of that server. Closing runs through done and Form_Unload, where CloseDown
 * drops the actions, resumes paused libraries and closes open ones.
 */
#include "console/tapes/frmtapewiz.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <exception>

#include "ax/axsys.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmpausewait.h"
#include "console/frmshell.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/printcontrols.h"
#include "console/tapes/tapeax.h"
#include "console/tapes/tapeforms.h"
#include "terminal/uiseam.h"

namespace {

const QString kCaption = QStringLiteral("Tape Library Manager");
const QString kWindowSetting = QStringLiteral("Library Wizard window");
const QString kQuickSetting = QStringLiteral("Quick Library Wizard");
const QString kNotConnected = QStringLiteral(" (not connected)");
// Pages are not hidden but moved to this x position; ShowPage brings the current one back to 0.
constexpr int kOutOfView = -10000;
// These are both the indexes of the Back and Next buttons in cmdNav and the directions ShowPage
// takes; direction 0 shows CurrentPage again without any decision.
constexpr int kBack = 1, kNext = 2;

QString serverName(const QObject* server) { return TapeAx::text(server, "Name"); }

}  // namespace

void frmTapeWiz::Show(QWidget* owner) {
    frmTapeWiz wizard(owner);
    wizard.Form_Load();
    UiSeam().RunDialog(wizard);
    // A window closed without passing through done() still closes down.
    if (!wizard.unloaded_) wizard.Form_Unload();
}

void frmTapeWiz::Form_Load() {
    Holdfast::CenterOnScreen(this);
    // Centring comes first so that whatever the stored placement sets has the last word.
    Holdfast::LoadPlacement(this, kWindowSetting);
    // Over the console font that the placement gave every control.
    if (auto* warning = findChild<QLabel*>(QStringLiteral("lblWarning"))) {
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
    }
    chkDontShowFirst->setChecked(frmHelper::Get().KRSys->StringSetting(kQuickSetting) == QStringLiteral("1"));
    // With the quick setting on, the wizard opens at the server list and passes over page 0.
    CurrentPage = chkDontShowFirst->isChecked() ? 1 : 0;
    for (int i = 0; i < kPages; ++i) {
        QFrame* frame = fraStep[size_t(i)];
        frame->move(kOutOfView, 0);
        // A page out of view is also disabled, or the Tab key and the mnemonics could still reach
        // its controls.
        frame->setEnabled(false);
        frame->setFrameShape(QFrame::NoFrame);
        frame->setProperty("Tag", QStringLiteral("0"));
        if (i > 0) imgStep[size_t(i)]->setPixmap(imgStep[0]->pixmap());
    }
    ResetState();
    // ShowPage(0) does not go through EnterPage, so a start on page 1 has to fill the list itself,
    // and before SetNavButtons looks at the selection.
    if (chkDontShowFirst->isChecked()) FillServerList();
    ShowPage(0);
}

// Clearing the name as well keeps chooseServer from taking the next choice for a server whose
// libraries are already open.
void frmTapeWiz::ResetState() {
    lstServers->clear();
    FoundPaused = LibrariesPaused = LibrariesOpen = false;
    ManagedServerName.clear();
}

void frmTapeWiz::ShowPage(int direction) {
    // NextPage may ask questions, call the server and fill the new page. Nothing on screen has
    // moved until it returns, and CurrentPage still names the old page.
    const int page = direction == 0 ? CurrentPage : NextPage(CurrentPage, direction);
    QFrame* old = fraStep[size_t(CurrentPage)];
    // The old page goes before the new one comes: when a step decides to stay, both are the same
    // frame, and the reverse order would leave it out of view.
    old->move(kOutOfView, 0);
    old->setEnabled(false);
    QFrame* shown = fraStep[size_t(page)];
    shown->move(0, 0);
    shown->setEnabled(true);
    SetNavButtons(page);
    SetCaption(page);
    CurrentPage = int16_t(page);
}

// Back returns to the page noted in the frame's Tag, so skipped pages stay skipped: moving from 1
// straight to 4 sets the Tag of page 4 to 1. Back neither decides nor refills anything.
int frmTapeWiz::NextPage(int page, int direction) {
    if (direction == kBack) return fraStep[size_t(page)]->property("Tag").toInt();
    const int next = DecidePage(page);
    // A step that stays put must not write the Tag, or the page would become its own Back target.
    if (next != page) {
        fraStep[size_t(next)]->setProperty("Tag", QString::number(page));
        EnterPage(next);
    }
    return next;
}

void frmTapeWiz::SetNavButtons(int page) {
    // Text and tip are set anew on each call because the last page turns them into "Finish", which
    // Back has to undo.
    cmdNav[2]->setText(QStringLiteral("&Next >"));
    cmdNav[2]->setToolTip(QStringLiteral("Moves to the next page"));
    if (page == 0) {
        cmdNav[1]->setEnabled(false);
        cmdNav[2]->setEnabled(true);
    } else if (page == 1) {
        // Back leads to page 0, so it is off while the box asks for that page to be skipped. Next
        // needs a selected entry with a name.
        cmdNav[1]->setEnabled(!chkDontShowFirst->isChecked());
        cmdNav[2]->setEnabled(lstServers->currentItem() && !lstServers->currentItem()->text().isEmpty());
    } else if (page == kPages - 1) {
        cmdNav[1]->setEnabled(true);
        cmdNav[2]->setEnabled(true);
        cmdNav[2]->setText(QStringLiteral("&Finish"));
        cmdNav[2]->setToolTip(QStringLiteral("Completes the wizard"));
    } else {
        cmdNav[1]->setEnabled(true);
        cmdNav[2]->setEnabled(true);
    }
}

void frmTapeWiz::SetCaption(int page) {
    setWindowTitle(kCaption + QStringLiteral(" - ") + fraStep[size_t(page)]->property("Caption").toString());
}

void frmTapeWiz::lstServers_Click() {
    // Next depends on the selection on page 1 alone; a change in the list while another page is
    // current leaves the button as it is.
    if (CurrentPage == 1) cmdNav[2]->setEnabled(lstServers->currentItem() && !lstServers->currentItem()->text().isEmpty());
}

void frmTapeWiz::cmdNav_Click(int index) {
    // A click that arrives while a step is still running is dropped, so that no step starts inside
    // another.
    if (Holdfast::IsBusy()) return;
    Holdfast::Trapped([&] {
        if (index == 0) {
            done(QDialog::Rejected);
        } else if (index == kBack) {
            ShowPage(kBack);
        } else if (CurrentPage == 2 && chkShowMe->isChecked()) {
            TapeForms::ShowMe(ManagedServer);
            done(QDialog::Rejected);
        } else if (CurrentPage != kPages - 1) {
            ShowPage(kNext);
        } else {
            // The paused state is read afresh because ExecuteActions depends on it; a true value
            // also makes CloseDown resume the libraries.
            LibrariesPaused = TapeAx::flag(ManagedServer.get(), "LibrariesArePaused");
            ExecuteActions();
            done(QDialog::Rejected);
        }
    });
}

// Page 3 is visited just when there is an offsite status to show, so 2 leads to 3 or 4. The
// default covers 0, 3 and 5; the last page never comes here, since its Next button finishes, and
// page + 1 would lie outside fraStep.
int frmTapeWiz::DecidePage(int page) {
    switch (page) {
    case 1: return chooseServer();
    case 2: return lblOffsiteStatus->text().isEmpty() ? 4 : 3;
    case 4: return chooseActions();
    default: return page + 1;
    }
}

// Returns 1 to stay on the server list, 2 when the newly chosen server's libraries are already
// paused, otherwise 3 or 4 depending on the offsite status.
int frmTapeWiz::chooseServer() {
    Holdfast::SetBusyNav(this, true);
    int next = 1;
    if (!Holdfast::ConnectListChoice(lstServers)) {
        lstServers->setCurrentRow(-1);
    } else {
        QString name = lstServers->currentItem()->text();
        // The name is looked up without its mark: "Alpha (not connected)" has 21 characters, and
        // cutting 16 leaves "Alpha".
        if (name.endsWith(kNotConnected)) name.chop(kNotConnected.size());
        CHelperLists& servers = HelperLists();
        std::shared_ptr<QObject> chosen(servers.Server(servers.FindServer(name)));
        const bool same = ManagedServer && ManagedServerName == name;
        if (same) {
            // The name is cleared below whenever the libraries did not open, so a match means they
            // were opened earlier and OpenLibraries is not called again.
            LibrariesOpen = true;
        } else if (chosen) {
            // This must come before the flags are cleared and ManagedServer is replaced, because
            // CloseDown uses both to resume and close the libraries of the server being left.
            if (ManagedServer) CloseDown();
            // What was found or done to the libraries of the server left
            // says nothing about those of the server now chosen.
            FoundPaused = LibrariesPaused = false;
            ManagedServer = chosen;
            ManagedServerName = serverName(chosen.get());
        }
        QObject* server = ManagedServer.get();
        if (!chosen || Holdfast::IsRecovering(server, false)) {
            LibrariesOpen = false;
        } else if (!same) {
            const int libraries = TapeAx::number(server, "NumberOfLibraries");
            if (libraries == 0) {
                Holdfast::MsgBox(this, QStringLiteral("This server has no libraries to manage"), 0);
            } else if (TapeAx::flag(server, "LibrariesHaveActionPending")) {
                Holdfast::MsgBox(this,
                                 libraries == 1
                                     ? QStringLiteral("User requests are being serviced by this library. Try again later.")
                                     : QStringLiteral("User requests are being serviced by these libraries. Try again later."),
                                 48);
            } else if (!LibrariesOpen) {
                Holdfast::LogMsg(QStringLiteral("Opening libraries"));
                LibrariesOpen = TapeAx::boolCall(server, "OpenLibraries");
            }
        }
        // The refusals above meet here: LibrariesOpen is still false, so the name is forgotten,
        // the selection dropped and page 1 kept. Choosing the same server again then makes a full
        // new attempt.
        if (!LibrariesOpen) {
            ManagedServerName.clear();
            lstServers->setCurrentRow(-1);
        } else {
            lblOffsiteStatus->setText(TapeAx::text(server, "OffsiteTapeStatus"));
            if (TapeAx::flag(server, "LibrariesArePaused") && !same) {
                FoundPaused = true;
                next = 2;
            } else {
                next = lblOffsiteStatus->text().isEmpty() ? 4 : 3;
            }
        }
    }
    Holdfast::SetBusyNav(this, false);
    return next;
}

// Returns 5 when the ticked actions fit and the libraries are paused, otherwise 4 to stay on the
// list.
int frmTapeWiz::chooseActions() {
    Holdfast::SetBusyNav(this, true);
    QObject* server = ManagedServer.get();
    int inserts = 0, removals = 0;
    for (int i = 0; i < lboTapeActions->count(); ++i) {
        if (lboTapeActions->item(i)->checkState() != Qt::Checked) continue;
        const std::unique_ptr<QObject> action = TapeAx::action(server, i);
        if (TapeAx::number(action.get(), "ActionType") == krTapeActionTypeInsert) ++inserts;
        else ++removals;
    }
    const int empties = TapeAx::number(server, "NumEmptySlots");
    Holdfast::LogMsg(QStringLiteral("Is nInserts(%1) > nRemoves(%2) + nEmpties(%3)?").arg(inserts).arg(removals).arg(empties));
    int next = 4;
    // Slots emptied by removals count as free. With 2 removals and 2 empty slots, 4 insertions
    // pass and 5 are refused.
    if (inserts > removals + empties) {
        Holdfast::MsgBox(this, QStringLiteral("You are attempting to insert more tapes than you have slots in your libraries"), 0);
    } else {
        if (!FoundPaused && !LibrariesPaused) {
            const QString question = QStringLiteral("The tape library must be paused in order to continue.\r\n"
                                                    "This may require a few minutes to complete. \r\n\r\n"
                                                    "Do you wish to pause it now?");
            if (Holdfast::MsgBox(this, question, 36, QStringLiteral("Pause library now?")) == Holdfast::kAnswerYes) {
                pauseWait(QStringLiteral("tapes"));
                // The server is asked for the outcome rather than assuming that the wait window
                // succeeded; if the libraries are not paused, page 4 stays.
                LibrariesPaused = TapeAx::flag(server, "LibrariesArePaused");
            }
        }
        if (!FoundPaused && !LibrariesPaused) Holdfast::LogMsg(QStringLiteral("Libraries are not paused..."));
        else next = 5;
    }
    Holdfast::SetBusyNav(this, false);
    return next;
}

void frmTapeWiz::pauseWait(const QString& mode) {
    // The wait window receives only its owner, so mode and server are passed through Holdfast's
    // shared variables, which must be set before Show.
    Holdfast::PauseWaitMode = mode;
    Holdfast::DialogOK = false;
    const Holdfast::ServerRef former = Holdfast::CurrentServer;
    Holdfast::CurrentServer = ManagedServer;
    frmPauseWait::Show(this);
    if (former) Holdfast::CurrentServer = former;
}

// Runs on forward moves only, before the page is shown. Pages 2 and 3 need no filling here.
void frmTapeWiz::EnterPage(int page) {
    QObject* server = ManagedServer.get();
    if (page == 1) {
        Holdfast::SetBusyNav(this, true);
        FillServerList();
        Holdfast::SetBusyNav(this, false);
    } else if (page == 4) {
        Holdfast::SetBusyNav(this, true);
        // The server learns of the offsite choice before the actions are counted and listed.
        if (server) server->setProperty("RemoveOffsite", chkRemoveOffsite->isChecked());
        // FillingList tells the handler that the busy state is already held here, so it neither
        // claims nor releases it.
        FillingList = true;
        chkShowAllTapes_Click();
        FillingList = false;
        Holdfast::SetBusyNav(this, false);
    } else if (page == 5) {
        Holdfast::SetBusyNav(this, true);
        // The count is taken before the list is cleared, since it bounds the loop that rebuilds
        // it. Entries are read again after FixTapeActions so that they show what the server then
        // holds.
        const int n = lboTapeActions->count();
        lvwActions->clear();
        lboTapeActions->clear();
        TapeAx::call(server, "FixTapeActions");
        for (int i = 0; i < n; ++i) {
            const std::unique_ptr<QObject> a = TapeAx::action(server, i);
            addAction(i);
            if (!TapeAx::flag(a.get(), "Selected")) continue;
            // Each selected action becomes a summary line and indented lines below it. A removal
            // of type krDataTypeOffsite gives three rows: summary, quoted label and the move to
            // offsite storage; an insertion gives two.
            QStringList rows{TapeAx::text(a.get(), "SummaryInfo")};
            if (TapeAx::number(a.get(), "ActionType") == krTapeActionTypeRemove) {
                rows << QStringLiteral("   \"") + TapeAx::text(a.get(), "Label") + u'"';
                const int type = TapeAx::number(a.get(), "TapeType");
                if (type == krDataTypeOffsite) rows << QStringLiteral("   Move to offsite storage");
                else if (type == krDataTypeHistory) rows << QStringLiteral("   Move to onsite storage");
            } else {
                rows << QStringLiteral("   ") + TapeAx::text(a.get(), "Details");
            }
            for (const QString& row : rows) new QTreeWidgetItem(lvwActions, QStringList{row});
        }
        Holdfast::SetBusyNav(this, false);
    } else if (page == 6) {
        lblRunAgain->setVisible(TapeAx::flag(server, "AnyUnmountedActiveTapes"));
    }
}

void frmTapeWiz::addAction(int index) {
    const std::unique_ptr<QObject> a = TapeAx::action(ManagedServer.get(), index);
    auto* item = new QListWidgetItem(TapeAx::text(a.get(), "Item"));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // While checking_ is set, lboTapeActions_ItemCheck returns at once, so a mark read from the
    // server is not written back as a click. The former value is restored, not simply false, in
    // case a caller had set it.
    const bool marking = checking_;
    checking_ = true;
    item->setCheckState(TapeAx::flag(a.get(), "Selected") ? Qt::Checked : Qt::Unchecked);
    lboTapeActions->addItem(item);
    checking_ = marking;
}

void frmTapeWiz::chkShowAllTapes_Click() {
    // When SetBusy reports true the refill is given up; a call from EnterPage skips this test.
    if (!FillingList && Holdfast::SetBusy(this, true)) return;
    const int n = TapeAx::actionCount(ManagedServer.get(), chkShowAllTapes->isChecked());
    lboTapeActions->clear();
    for (int i = 0; i < n; ++i) addAction(i);
    if (!FillingList) Holdfast::SetBusy(this, false);
}

void frmTapeWiz::lboTapeActions_ItemCheck(int index) {
    if (checking_ || index < 0) return;
    const std::unique_ptr<QObject> a = TapeAx::action(ManagedServer.get(), index);
    // The tick is written to the action itself, because EnterPage and ExecuteActions read Selected
    // from freshly fetched objects, not from the list.
    if (a) a->setProperty("Selected", lboTapeActions->item(index)->checkState() == Qt::Checked);
    ShowActionDetails(index);
}

void frmTapeWiz::ShowActionDetails(int index) {
    // Entry i stands for action i; past the list there is none.
    if (index < 0 || index >= lboTapeActions->count() || !ManagedServer) return;
    const std::unique_ptr<QObject> a = TapeAx::action(ManagedServer.get(), index);
    if (a) lblTapeDetails->setText(TapeAx::text(a.get(), "Details") + u'.');
}

void frmTapeWiz::FillServerList() {
    // A filled list is kept, so coming forward from page 0 again does not reconnect the servers or
    // lose the selection.
    if (lstServers->count() > 0) return;
    CHelperLists& servers = HelperLists();
    for (int i = 0; i < servers.ServerCount(); ++i) {
        const std::unique_ptr<QObject> server(servers.Server(i));
        Holdfast::ConnectOnDemand(server.get());
        lstServers->addItem(serverName(server.get()));
    }
    QObject* current = Holdfast::CurrentServer.get();
    // A connected current server is preselected by exact name, and with no current server a lone
    // entry is. A current server that is not connected leaves the choice open.
    if (current && TapeAx::flag(current, "IsConnected")) {
        const QList<QListWidgetItem*> found = lstServers->findItems(serverName(current), Qt::MatchExactly);
        if (!found.isEmpty()) lstServers->setCurrentItem(found.front());
    } else if (!current && lstServers->count() == 1) {
        lstServers->setCurrentRow(0);
    }
}

void frmTapeWiz::ExecuteActions() {
    if (!FoundPaused && !LibrariesPaused) {
        Holdfast::MsgBox(this, QStringLiteral("Can't execute actions because library is not paused."), 0);
        return;
    }
    // Removals first: the slots they free take the insertions.
    for (const auto& [type, text] : {std::pair{krTapeActionTypeRemove, QStringLiteral("Executing remove action ")},
                                     std::pair{krTapeActionTypeInsert, QStringLiteral("Executing insert action ")}}) {
        // Each pass walks the whole list and picks its own type. For selected actions insert,
        // remove, insert at 0, 1 and 2 the order is 1, 0, 2.
        for (int i = 0; i < lboTapeActions->count(); ++i) {
            const std::unique_ptr<QObject> a = TapeAx::action(ManagedServer.get(), i);
            if (TapeAx::number(a.get(), "ActionType") != type || !TapeAx::flag(a.get(), "Selected")) continue;
            Holdfast::LogMsg(text + TapeAx::text(a.get(), "SummaryInfo"));
            TapeAx::call(a.get(), "Execute");
        }
    }
}

// Resuming comes before closing, while the libraries are still open. LibrariesOpen is cleared
// after the close, so a second call does not close them again.
void frmTapeWiz::CloseDown() {
    QObject* server = ManagedServer.get();
    if (!server) return;
    TapeAx::call(server, "DeleteTapeActions");
    if (LibrariesPaused) {
        pauseWait(QStringLiteral("tapes resume"));
        // The flag follows the server's answer, so it stays true if the libraries did not resume.
        LibrariesPaused = TapeAx::flag(server, "LibrariesArePaused");
    }
    if (LibrariesOpen) {
        Holdfast::LogMsg(QStringLiteral("Closing libraries"));
        TapeAx::call(server, "CloseLibraries");
        LibrariesOpen = false;
    }
}

void frmTapeWiz::cmdPrint_Click() {
    try {
        if (frmShell* shell = frmShell::Instance())
            shell->status(QStringLiteral("Printing 1 copy on ") + PrintControls::Printer().DeviceName());
        PrintControls::PrepPrinter(2);
        PrintControls::PrintListView(*lvwActions);
    } catch (const std::exception& e) {
        Holdfast::MsgBox(this, QString::fromLocal8Bit(e.what()), 48);
    }
}

void frmTapeWiz::cmdCopy_Click() { Holdfast::CopyListView(lvwActions, false); }

void frmTapeWiz::cmdTellMeMore_Click() {
    Holdfast::ShowForm(QStringLiteral("frmChangeTape"), this);
    // ShowServer is set when the operator asked there to see a server; without it the wizard
    // carries on where it was.
    if (!Holdfast::ShowServer) return;
    Holdfast::ShowTreeNode(QStringLiteral("tapes"));
    done(QDialog::Rejected);
}

void frmTapeWiz::Form_Unload() {
    // Set first, so that neither done nor Show runs the unloading a second time.
    unloaded_ = true;
    Holdfast::SetBusy(this, true);
    CloseDown();
    Holdfast::SetBusy(this, false);
    Holdfast::SavePlacement(this, kWindowSetting);
    frmHelper::Get().KRSys->setStringSetting(kQuickSetting, chkDontShowFirst->isChecked() ? QStringLiteral("1")
                                                                                           : QStringLiteral("0"));
}

void frmTapeWiz::done(int result) {
    if (!unloaded_) {
        // While work is in progress the close is refused: QDialog::done is not reached and the
        // window stays open.
        if (Holdfast::BusyCantUnload()) return;
        Form_Unload();
    }
    QDialog::done(result);
}
