// frmTree's reactions to the user: node clicks, the server list's rows and
// the Enter and Delete keys.
#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

QString yesNo(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

// A "redserver" is not counted: ShowNode shows nothing for it, and Tree_NodeClick skips the
// recovery check.
bool isServerKind(const QString& kind) {
    return kind == QStringLiteral("server") || kind == QStringLiteral("noserver");
}

}  // namespace

// KR reports through its own signals, but its focus, and the clicks on the tree and lvwInfo, come
// through eventFilter. Mouse button 2 is the right one in the handlers here.
void frmTree::ConnectEvents() {
    connect(Tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) { Tree_ExpandOrCollapse(node, true); });
    connect(Tree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* node) { Tree_ExpandOrCollapse(node, false); });
    connect(KR, &CAxLvw::MouseDown, this, [this](short button, short, int, int) {
        if (Holdfast::IsBusy()) return;
        Holdfast::LogMsg(QStringLiteral("KR down"));
        RightClicked = button == 2;
    });
    connect(KR, &CAxLvw::MouseUp, this, [this](short, short, int, int) {
        if (Holdfast::IsBusy()) return;
        Holdfast::LogMsg(QStringLiteral("KR up"));
        RightClicked = false;
    });
    connect(KR, &CAxLvw::ToolTip, this, [this](const QString& text) {
        if (!Holdfast::IsBusy()) KR->setToolTip(text);
    });
    connect(KR, &CAxLvw::Click, this, [this] { KR_Click(); });
    connect(KR, &CAxLvw::DblClick, this, [this] { KR_DblClick(); });
    connect(KR, &CAxLvw::ContextMenu, this, [this] {
        if (Holdfast::IsBusy()) return;
        Holdfast::LogMsg(QStringLiteral("KR context menu; index ") + QString::number(KR->SelectedItemIndex()));
        // The click comes first, so focus and PrepListMenu are done before the menu opens.
        KR_Click();
        frmHelper::Get().OpenListMenu(KR);
    });
    KR->installEventFilter(this);
}

void frmTree::Tree_ExpandOrCollapse(QTreeWidgetItem* node, bool expanded) {
    if (Holdfast::IsBusy()) return;
    Holdfast::LogMsg(expanded ? QStringLiteral("tree expand") : QStringLiteral("tree collapse"));
    // Opening or closing a branch does not move the selection; it gives a starting node only when
    // there is none.
    if (!ActiveNode) ActiveNode = node;
}

void frmTree::KR_Click() {
    if (Holdfast::IsBusy()) return;
    Holdfast::LogMsg(QStringLiteral("KR click"));
    KR->setFocus();
    ActiveContext = QStringLiteral("KR");
    if (ActiveNode)
        Holdfast::LogMsg(QStringLiteral("Select ") + NodeKey(ActiveNode) + QStringLiteral(" - ") + NodeImage(ActiveNode));
    frmHelper::Get().PrepListMenu(KR);
    // Every click on the list keeps its column widths.
    Holdfast::SaveColumnWidths(*KR, QStringLiteral("Usage") + KR->property("Tag").toString());
}

void frmTree::KR_DblClick() {
    if (Holdfast::IsBusy() || RightClicked) return;
    ActiveContext = QStringLiteral("KR");
    if (ActiveNode)
        Holdfast::LogMsg(QStringLiteral("KR DoubleClick ") + NodeKey(ActiveNode) + QStringLiteral(" - ") + NodeImage(ActiveNode));
    frmHelper::Get().SelectDefaultItem();
}

// Just logs. The node click is handled on mouse release, in eventFilter, which calls
// Tree_NodeClick.
void frmTree::Tree_Click() {
    if (Holdfast::IsBusy()) return;
    Holdfast::LogMsg(QStringLiteral("tree click"));
}

// Finds the tree node that belongs to the list by turning the usage back into a view caption:
// usage 5 on server "Alpha" gives "Alpha Running Jobs". The titles must match kChildren in
// frmtree.cpp. An unlisted usage leaves the server's name alone, which selects the server's node.
// ActiveNode is not changed.
void frmTree::KR_GotFocus() {
    Holdfast::LogMsg(QStringLiteral("KR GotFocus"));
    QString title;
    switch (KR->Usage()) {
        case 14: title = QStringLiteral("Alerts"); break;
        case 6: title = QStringLiteral("Logs"); break;
        case 5: title = QStringLiteral("Running Jobs"); break;
        case 4: title = QStringLiteral("Policies"); break;
        case 15: case 16: case 20: title = QStringLiteral("Tape Inventory"); break;
        case 19: title = QStringLiteral("Report"); break;
        default: break;
    }
    QString key = Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
    if (!title.isEmpty()) key += u' ' + title;
    Holdfast::LogMsg(QStringLiteral("key = ") + key);
    // The tree follows the list without a node click.
    if (QTreeWidgetItem* node = Node(key)) {
        const QSignalBlocker quiet(Tree);
        Tree->setCurrentItem(node);
    }
    BringToFront();
    ActiveFocus = QStringLiteral("KR");
}

void frmTree::Tree_MouseDown(int button) {
    if (Holdfast::IsBusy()) return;
    // Kept until the release, when Tree_NodeClick chooses between showing the node and opening its
    // menu.
    RightClicked = button == 2;
    Holdfast::LogMsg(QStringLiteral("tree down; rightclicked = ") + yesNo(RightClicked));
}

// Connects the node's server, makes the node active, then shows its view or, for the right button,
// opens its menu. After a menu the earlier node comes back unless the verb was "open". A return
// inside leaves just the function passed to Trapped.
void frmTree::Tree_NodeClick(QTreeWidgetItem* node) {
    Holdfast::Trapped([&] {
        if (!node || Holdfast::IsBusy()) return;
        Holdfast::LogMsg(QStringLiteral("+++tree nodeclick+++"));
        // The key outlives the node, which may be deleted while connecting; the node is looked up
        // again by it.
        const QString key = NodeKey(node);
        bool connected = false;
        ConnectNode(node, connected);
        // The server's node may have been re-made while connecting.
        node = Node(key);
        if (!connected || !node) return;
        // Read after ConnectNode, so that it is still current, and with its key, since a menu verb
        // can delete the node behind the pointer.
        QTreeWidgetItem* previous = ActiveNode;
        const QString previousKey = NodeKey(previous);
        ActiveNode = node;
        // A left click moves the context to the new server. A right click leaves the old one in
        // place, to be restored below.
        if (!RightClicked) ContextServer = Holdfast::CurrentServer;
        BringToFront();
        Tree->setCurrentItem(ActiveNode);
        ActiveContext = QStringLiteral("Tree");
        Holdfast::LogMsg(QStringLiteral("Select ") + key + QStringLiteral(" - ") + NodeImage(node));
        if (isServerKind(NodeImage(node))) {
            if (!Holdfast::CurrentServer) return;
            // In a state other than 1 the server gets no view nodes (see AddServerChildren), so
            // the wizard opens and the tree is filled afresh instead.
            if (Holdfast::CurrentServer->property("DatasetRecoveryState").toInt() != 1) {
                Holdfast::ShowForm(QStringLiteral("frmDRWizard"), this);
                BringToFront();
                Populate(false);
                return;
            }
        }
        frmHelper::Get().PrepTreeMenu(ActiveNode);
        if (!RightClicked) {
            ShowNode(ActiveNode);
        } else {
            frmHelper::Get().OpenTreeMenu(ActiveNode);
            // The chosen verb may have rebuilt the tree.
            if (previous) previous = Node(previousKey);
        }
        // A menu dismissed, or a verb other than opening the node, puts
        // the previous node, server and view back.
        if (RightClicked && previous && frmHelper::Get().LastVerb != QStringLiteral("open")) {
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
        // ShowNode can clear ActiveNode, for instance when ClickServer removes a second entry's
        // node.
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

// Shows the view that belongs to the node's kind; the caption plays no part. A red server has
// none, so the pane stays as it is.
void frmTree::ShowNode(QTreeWidgetItem* node) {
    if (!node || NodeImage(node) == QStringLiteral("redserver")) return;
    Holdfast::LogMsg(QStringLiteral("NodeClick ") + NodeKey(node));
    tmrRefresh->stop();
    Holdfast::SetDirty(this, false);
    // Has to come before HidePanes: a hidden control has a negative top, and the widths would no
    // longer be saved.
    if (TopOf(KR) > 0) Holdfast::SaveColumnWidths(*KR, QStringLiteral("Usage") + KR->property("Tag").toString());
    HidePanes();
    setProperty("CurrentNodeImage", NodeImage(node));
    const QString image = NodeImage(node);
    if (isServerKind(image)) ClickServer();
    else if (image == QStringLiteral("alerts")) ClickAlerts();
    else if (image == QStringLiteral("messages")) ClickMessages();
    else if (image == QStringLiteral("jobs")) ClickRunningJobs();
    else if (image == QStringLiteral("policies")) ClickPolicies();
    else if (image == QStringLiteral("tapes")) ClickTapes();
    else if (image == QStringLiteral("report")) ClickReport();
    Form_Resize();
}

// A plain left click goes no further than this; a right click acts at once, and a double click
// arrives through lvwInfo_DblClick.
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

// Goes from the current row to its tree node by the key they share and makes that node active. A
// double or right click then goes on to Tree_NodeClick, which shows the node or opens its menu.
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
            // Cleared so that a later click does not count as a double one.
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
        // Enter stands for a left double click: KR_DblClick refuses to run while RightClicked is
        // set, and InfoClick needs DoubleClick to open the node.
        RightClicked = false;
        DoubleClick = true;
        if (ActiveFocus == QStringLiteral("KR")) KR_DblClick();
        else if (ActiveFocus == QStringLiteral("Info")) InfoClick();
    } else if (key == Qt::Key_Delete) {
        frmShell* shell = frmShell::Instance();
        auto* item = shell ? shell->findChild<QAction*>(QStringLiteral("itmActionsDelete")) : nullptr;
        // Delete obeys the menu item: while it is missing or disabled, the key does nothing.
        if (item && item->isEnabled()) frmHelper::Get().Tool(QStringLiteral("delete"));
    }
}

void frmTree::keyPressEvent(QKeyEvent* event) {
    Form_KeyDown(event->key());
    QWidget::keyPressEvent(event);
}

// Sees events before the watched widgets do. Apart from the keys consumed below, the branches here
// let the event go on to the base class.
bool frmTree::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (watched == KR && type == QEvent::FocusIn) {
        KR_GotFocus();
    } else if (watched == Tree && type == QEvent::FocusIn) {
        Holdfast::LogMsg(QStringLiteral("Tree GotFocus"));
        ActiveFocus = QStringLiteral("Tree");
    } else if (watched == lvwInfo && type == QEvent::FocusIn) {
        Holdfast::LogMsg(QStringLiteral("Info GotFocus"));
        ActiveFocus = QStringLiteral("Info");
    } else if ((watched == Tree || watched == lvwInfo) && type == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Delete) {
            Form_KeyDown(key);
            // Consumed, so the widget does not act on the key as well and it does not travel up to
            // keyPressEvent for a second run.
            return true;
        }
    } else if (watched == Tree->viewport() && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease)) {
        // Qt delivers the mouse events of an item view to its viewport, so the positions fit
        // itemAt as they are.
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
            // Makes the row under the mouse current before lvwInfo_MouseUp uses it; over blank
            // space the current item becomes null and InfoClick stops there.
            lvwInfo->setCurrentItem(lvwInfo->itemAt(mouse->position().toPoint()));
            lvwInfo_MouseUp(mouse->button() == Qt::RightButton ? 2 : 1);
        } else if (type == QEvent::MouseButtonDblClick) {
            lvwInfo_DblClick();
        }
    } else if (watched == imgSplitter && (type == QEvent::MouseButtonPress || type == QEvent::MouseMove ||
                                           type == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The layout works in twips: at 15 twips to a pixel, for example, x = 10 becomes 150.
        const int32_t x = int32_t(mouse->position().x()) * Holdfast::TwipsPerPixelX;
        // A move event carries no single button, so the drag test reads buttons() while press and
        // release read button().
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) imgSplitter_MouseDown(x);
        else if (type == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton)) imgSplitter_MouseMove(x);
        else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) imgSplitter_MouseUp();
    }
    return QWidget::eventFilter(watched, event);
}
