// frmTree's result views: which control the pane shows for each kind of
// node, the list usages and their stored column widths, the tape-view
// choices, the report, and copying what is shown.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <exception>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/frmpausewait.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

// Does nothing when there is no shell or the shell has no action of that name.
void enableShellItem(const char* name) {
    frmShell* shell = frmShell::Instance();
    if (QAction* item = shell ? shell->findChild<QAction*>(QString::fromLatin1(name)) : nullptr) item->setEnabled(true);
}

QString currentName() {
    return Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
}

}  // namespace

// Switches KR to the given usage for the named server. It returns false only when Servers() has no
// such name, and does so before HidePanes, so the pane keeps its controls. A load that throws or
// leaves LastError set beeps but still returns true.
bool frmTree::SetUsage(int16_t usage, const QString& name) {
    Holdfast::LogMsg(QStringLiteral("SetUsage (is now %1) to %2").arg(KR->Usage()).arg(usage));
    Holdfast::SetBusy(this, true);
    if (currentName() != name) SetContext(name, true);
    Holdfast::ServerRef context;
    for (const Holdfast::ServerRef& server : Servers())
        if (server->property("Name").toString() == name) {
            context = server;
            break;
        }
    if (!context) {
        Holdfast::LogMsg(QStringLiteral("Can't find ") + name);
        Holdfast::SetBusy(this, false);
        return false;
    }
    std::array<int16_t, 11> widths{};
    Holdfast::LoadWidthArray(QStringLiteral("Usage") + QString::number(usage), widths);
    QVariantList widthList;
    // Copies up to and including the first negative width: 100, 80, -1, 0 gives a list of 100, 80,
    // -1.
    for (int16_t w : widths) {
        widthList << int(w);
        if (w < 0) break;
    }
    // Has to run before KR is placed, because it hides KR with the other controls and sets its
    // usage to 99.
    HidePanes();
    bool failed = false;
    // Cleared here so that the check after the load sees only an error from this load.
    KR->setLastError(0);
    try {
        MoveInFrame(KR, 2 * Holdfast::TwipsPerPixelX, 120, 0, 0);
        KR->setFocusPolicy(Qt::StrongFocus);
        // ClickTapes and closeEvent read this Tag back to build the key, such as Usage14, under
        // which the widths are saved.
        KR->setProperty("Tag", QString::number(usage));
        KR->SetUsageContextAndColumnWidths(usage, context.get(), widthList);
    } catch (const std::exception&) {
        failed = true;
    }
    Holdfast::SetBusy(this, false);
    if (failed || KR->LastError() != 0) UiSeam().Beep(0, 0);
    enableShellItem("itmEditCopy");
    enableShellItem("itmWindowRefresh");
    SizeResultPane();
    return true;
}

bool frmTree::ListView(int help, int16_t usage) {
    // A node whose server left the list has nothing to show.
    if (!Holdfast::CurrentServer || !ActiveNode) return false;
    setProperty("HelpContextID", help);
    SetDescription(NodeKey(ActiveNode));
    SetUsage(usage, currentName());
    return true;
}

void frmTree::ClickAlerts() {
    if (ListView(5003, 14)) frmHelper::Get().PrepAlertMenu(0);
}

void frmTree::ClickMessages() {
    if (ListView(5004, 6)) frmHelper::Get().PrepLogMenu(false);
}

void frmTree::ClickRunningJobs() {
    if (ListView(5005, 5)) frmHelper::Get().PrepJobMenu(false, nullptr);
}

void frmTree::ClickPolicies() {
    if (ListView(5008, 4)) frmHelper::Get().PrepPolicyMenu(false, nullptr);
}

void frmTree::ClickTapes() {
    setProperty("HelpContextID", 5007);
    if (!Holdfast::CurrentServer || !ActiveNode) return;
    // With the first choice on, the check box picks 15 when ticked and 20 when not. Otherwise the
    // usage is 16, whatever the check box says.
    const int16_t usage = optTapeView[0]->isChecked() ? (chkTapeView->isChecked() ? 15 : 20) : 16;
    SetDescription(NodeKey(ActiveNode));
    // Saved while Tag still holds the old usage, since SetUsage overwrites it.
    if (TopOf(KR) > 0) Holdfast::SaveColumnWidths(*KR, QStringLiteral("Usage") + KR->property("Tag").toString());
    SetUsage(usage, currentName());
    // SetUsage hid these controls through HidePanes and sized KR without them, so they are shown
    // afterwards and the pane is sized again to make room.
    ShowTapeViewOptions(true);
    SizeResultPane();
    frmHelper::Get().PrepTapeMenu(false, false);
}

void frmTree::chkTapeView_Click() { ClickTapes(); }

void frmTree::optTapeView_Click(int index) {
    optTapeView[index]->setChecked(true);
    ClickTapes();
}

void frmTree::ShowTapeViewOptions(bool show) {
    chkTapeView->setVisible(show);
    chkTapeView->setEnabled(show);
    lblTapeView->setVisible(show);
    for (QRadioButton* option : optTapeView) {
        option->setVisible(show);
        option->setEnabled(show);
    }
    // Overrides the enabling above: the check box is usable only with the first choice, the one
    // case where ClickTapes reads it.
    chkTapeView->setEnabled(optTapeView[0]->isChecked());
}

void frmTree::ClickReport() {
    setProperty("HelpContextID", 5009);
    Holdfast::SetBusy(this, true);
    if (ActiveNode) SetDescription(NodeKey(ActiveNode));
    HidePanes();
    txtInfo->setEnabled(true);
    MoveInFrame(txtInfo, 2 * Holdfast::TwipsPerPixelX, 120, 0, 0);
    SizeResultPane();
    txtInfo->setPlainText(QString());
    Holdfast::PauseWaitMode = QStringLiteral("report");
    // Cleared before the wait window is shown, so a true left by an earlier dialog cannot pass for
    // a finished report. While it stays false, txtInfo stays blank.
    Holdfast::DialogOK = false;
    frmPauseWait::Show(this);
    if (Holdfast::gGotReport < 0)
        UiSeam().MessageBox(this, QStringLiteral("Unable to generate a report - check the status of your tape library"),
                            QMessageBox::NoIcon);
    if (Holdfast::DialogOK && Holdfast::CurrentServer) {
        QString text;
        QMetaObject::invokeMethod(Holdfast::CurrentServer.get(), "ReadReport", Q_RETURN_ARG(QString, text));
        txtInfo->setPlainText(text);
        frmHelper::Get().PrepReportMenu();
    }
    Holdfast::SetBusy(this, false);
}

void frmTree::ClipCopy() {
    if (TopOf(KR) > 0) Holdfast::CopyAxList(*KR, false);
    else if (TopOf(lvwInfo) > 0) Holdfast::CopyListView(lvwInfo, false);
    else Holdfast::CopyTextLines(txtInfo);
}

void frmTree::tmrRefresh_Timer() {
    tmrRefresh->stop();
    try {
        // The index is carried across Refresh so the same position is selected afterwards. An
        // exception from these calls ends the attempt silently.
        const int i = KR->SelectedItemIndex();
        KR->Refresh();
        KR->setSelectedItemIndex(i);
    } catch (const std::exception&) {
    }
}
