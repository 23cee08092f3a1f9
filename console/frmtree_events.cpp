// frmTree's reactions to the user: node clicks, the server list's rows and
// the Enter and Delete keys.
#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QTreeWidget>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

QString yesNo(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

bool isServerKind(const QString& kind) {
    return kind == QStringLiteral("server") || kind == QStringLiteral("noserver");
}

}  // namespace

void frmTree::Tree_MouseDown(int button) {
    if (Holdfast::IsBusy()) return;
    RightClicked = button == 2;
    Holdfast::LogMsg(QStringLiteral("tree down; rightclicked = ") + yesNo(RightClicked));
}

void frmTree::Tree_NodeClick(QTreeWidgetItem* node) {
    Holdfast::Trapped([&] {
        if (!node || Holdfast::IsBusy()) return;
        Holdfast::LogMsg(QStringLiteral("+++tree nodeclick+++"));
        const QString key = NodeKey(node);
        bool connected = false;
        ConnectNode(node, connected);
        // The server's node may have been re-made while connecting.
        node = Node(key);
        if (!connected || !node) return;
        QTreeWidgetItem* previous = ActiveNode;
        ActiveNode = node;
        if (!RightClicked) ContextServer = Holdfast::CurrentServer;
        BringToFront();
        Tree->setCurrentItem(ActiveNode);
        ActiveContext = QStringLiteral("Tree");
        Holdfast::LogMsg(QStringLiteral("Select ") + key + QStringLiteral(" - ") + NodeImage(node));
        if (isServerKind(NodeImage(node))) {
            if (!Holdfast::CurrentServer) return;
            if (Holdfast::CurrentServer->property("DatasetRecoveryState").toInt() != 1) {
                Holdfast::ShowForm(QStringLiteral("frmDRWizard"), this);
                BringToFront();
                Populate(false);
                return;
            }
        }
        if (!RightClicked) {
            ShowNode(ActiveNode);
        } else if (previous) {
            // The node's menu arrives with the verbs; without a choice the
            // right click puts the previous node, server and view back.
            if (ContextServer) {
                const QString name = ContextServer->property("Name").toString();
                Holdfast::LogMsg(QStringLiteral("Restore context to ") + name);
                SetContext(name, true);
                ContextServer.reset();
            }
            ActiveNode = previous;
            Tree->setCurrentItem(ActiveNode);
            Holdfast::LogMsg(QStringLiteral("Restore ") + NodeKey(ActiveNode) + QStringLiteral(" - ") + NodeImage(ActiveNode));
            ShowNode(ActiveNode);
        }
        if (ActiveNode) Tree->setCurrentItem(ActiveNode);
        RightClicked = false;
        Holdfast::LogMsg(QStringLiteral("---tree nodeclick---"));
        Holdfast::LogMsg(QString());
    });
}

void frmTree::BringToFront() {
    // Activation events follow only when another window was active.
    if (auto* child = qobject_cast<QMdiSubWindow*>(parentWidget()))
        if (QMdiArea* area = child->mdiArea()) area->setActiveSubWindow(child);
}

void frmTree::ShowNode(QTreeWidgetItem* node) {
    if (!node || NodeImage(node) == QStringLiteral("redserver")) return;
    Holdfast::LogMsg(QStringLiteral("NodeClick ") + NodeKey(node));
    tmrRefresh->stop();
    Holdfast::SetDirty(this, false);
    if (TopOf(KR) > 0) Holdfast::SaveColumnWidths(*KR, QStringLiteral("Usage") + KR->property("Tag").toString());
    HidePanes();
    setProperty("CurrentNodeImage", NodeImage(node));
    if (isServerKind(NodeImage(node))) ClickServer();
    // The other views are shown by the result views of the verb set.
    Form_Resize();
}

void frmTree::lvwInfo_MouseUp(int button) {
    if (Holdfast::IsBusy()) return;
    Holdfast::LogMsg(QStringLiteral("+Info Up"));
    ClickBusy = true;
    RightClicked = button == 2;
    if (RightClicked) InfoClick();
}

void frmTree::lvwInfo_DblClick() {
    if (Holdfast::IsBusy()) return;
    Holdfast::LogMsg(QStringLiteral("+Info DblClick"));
    DoubleClick = !RightClicked;
    InfoClick();
    Holdfast::LogMsg(QStringLiteral("-lvwInfo_DblClick: DoubleClick is ") + yesNo(DoubleClick) +
                     QStringLiteral("; ClickBusy is ") + yesNo(ClickBusy));
}

void frmTree::InfoClick() {
    Holdfast::LogMsg(QStringLiteral("InfoClick; rightclicked = ") + yesNo(RightClicked) + QStringLiteral("; DoubleClick = ") +
                     yesNo(DoubleClick));
    QTreeWidgetItem* item = lvwInfo->currentItem();
    if (!item) {
        Holdfast::LogMsg(QStringLiteral("ItemClick on nothing"));
        return;
    }
    const QString key = item->data(0, Qt::UserRole).toString();
    Holdfast::LogMsg(QStringLiteral("ItemClick: ActiveItem = ") + key);
    // A row whose node is missing (a server without its view nodes) only
    // selects the row.
    if (QTreeWidgetItem* node = Node(key)) {
        Tree->setCurrentItem(node);
        BringToFront();
        ActiveNode = node;
        Holdfast::LogMsg(QStringLiteral("Select ") + key + QStringLiteral(" - ") + NodeImage(node));
        if (DoubleClick) {
            Holdfast::LogMsg(QStringLiteral("do double click"));
            Tree_NodeClick(node);
            DoubleClick = false;
        } else if (RightClicked) {
            Holdfast::LogMsg(QStringLiteral("do click"));
            Tree_NodeClick(node);
        }
    }
    ClickBusy = false;
    Holdfast::LogMsg(QStringLiteral("-ClickBusy = ") + yesNo(ClickBusy));
}

void frmTree::Form_KeyDown(int key) {
    if (Holdfast::IsBusy()) return;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        Holdfast::LogMsg(QStringLiteral("Enter: ") + ActiveFocus);
        RightClicked = false;
        DoubleClick = true;
        if (ActiveFocus == QStringLiteral("Info")) InfoClick();
    } else if (key == Qt::Key_Delete) {
        frmShell* shell = frmShell::Instance();
        auto* item = shell ? shell->findChild<QAction*>(QStringLiteral("itmActionsDelete")) : nullptr;
        if (item && item->isEnabled()) frmHelper::Get().Tool(QStringLiteral("delete"));
    }
}

void frmTree::keyPressEvent(QKeyEvent* event) {
    Form_KeyDown(event->key());
    QWidget::keyPressEvent(event);
}

bool frmTree::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (watched == Tree && type == QEvent::FocusIn) {
        Holdfast::LogMsg(QStringLiteral("Tree GotFocus"));
        ActiveFocus = QStringLiteral("Tree");
    } else if (watched == lvwInfo && type == QEvent::FocusIn) {
        Holdfast::LogMsg(QStringLiteral("Info GotFocus"));
        ActiveFocus = QStringLiteral("Info");
    } else if ((watched == Tree || watched == lvwInfo) && type == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Delete) {
            Form_KeyDown(key);
            return true;
        }
    } else if (watched == Tree->viewport() && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseButtonPress) {
            Tree_MouseDown(mouse->button() == Qt::RightButton ? 2 : 1);
        } else if (type == QEvent::MouseButtonRelease) {
            if (QTreeWidgetItem* node = Tree->itemAt(mouse->position().toPoint())) Tree_NodeClick(node);
        }
    } else if (watched == lvwInfo->viewport() &&
               (type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseButtonRelease) {
            lvwInfo->setCurrentItem(lvwInfo->itemAt(mouse->position().toPoint()));
            lvwInfo_MouseUp(mouse->button() == Qt::RightButton ? 2 : 1);
        } else if (type == QEvent::MouseButtonDblClick) {
            lvwInfo_DblClick();
        }
    } else if (watched == imgSplitter && (type == QEvent::MouseButtonPress || type == QEvent::MouseMove ||
                                           type == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const int32_t x = int32_t(mouse->position().x()) * Holdfast::TwipsPerPixelX;
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) imgSplitter_MouseDown(x);
        else if (type == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton)) imgSplitter_MouseMove(x);
        else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) imgSplitter_MouseUp();
    }
    return QWidget::eventFilter(watched, event);
}
