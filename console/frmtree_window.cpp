// frmTree's window: its controls, life cycle, layout and splitter.
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"
#include "console/shellimages.h"

namespace {

// The live frmTree windows in order of creation; the constructor adds each one and the destructor
// takes it out.
std::vector<frmTree*> windows;
// The tree window last loaded or activated. Form_Activate compares against it to tell whether
// another tree was in front in between.
QPointer<frmTree> activated;

// Converts twips to whole pixels, so 120 twips at 15 per pixel gives 8. The divisor is held to at
// least 1, which rules out a division by zero.
int px(int32_t twips, int16_t perPixel) { return int(Holdfast::RoundEven(double(twips) / std::max<int16_t>(perPixel, 1))); }

// The splitter stays 650 twips from either side; the right limit is
// applied last, so it wins on a narrow window.
int32_t limitSplitter(int32_t pos, int32_t scaleWidth) {
    // With a scaleWidth of 1000, a pos of 800 passes the left limit but is then cut to 350.
    if (pos < 650) pos = 650;
    if (scaleWidth - 650 < pos) pos = scaleWidth - 650;
    return pos;
}

}  // namespace

frmTree::frmTree() {
    setObjectName(QStringLiteral("frmTree"));
    setAttribute(Qt::WA_DeleteOnClose);
    windows.push_back(this);
    Tree = new QTreeWidget(this);
    Tree->setObjectName(QStringLiteral("Tree"));
    Tree->setHeaderHidden(true);
    Tree->setRootIsDecorated(true);
    // An empty Tag means the tree is shown and "x" means ToggleScope has hidden it. The layout
    // methods go by this Tag.
    Tree->setProperty("Tag", QString());
    // Mouse events of an item view arrive at its viewport and key events at the view itself, so
    // the filter goes on both.
    Tree->viewport()->installEventFilter(this);
    Tree->installEventFilter(this);
    imgSplitter = new QLabel(this);
    imgSplitter->setObjectName(QStringLiteral("imgSplitter"));
    imgSplitter->setCursor(Qt::SizeHorCursor);
    imgSplitter->installEventFilter(this);
    picSplitter = new QFrame(this);
    picSplitter->setObjectName(QStringLiteral("picSplitter"));
    picSplitter->setAutoFillBackground(true);
    picSplitter->setStyleSheet(QStringLiteral("background: #808080"));
    picSplitter->hide();
    lblKey = new QLabel(this);
    lblKey->setObjectName(QStringLiteral("lblKey"));
    lblKey->setFixedHeight(18);
    Frame = new QFrame(this);
    Frame->setObjectName(QStringLiteral("Frame"));
    Frame->setFrameShape(QFrame::Box);
    // KR, lvwInfo, txtInfo and the tape controls are children of Frame, so their positions are
    // relative to it and move along with it.
    KR = new CAxLvw(Frame);
    KR->setObjectName(QStringLiteral("KR"));
    lvwInfo = new QTreeWidget(Frame);
    lvwInfo->setObjectName(QStringLiteral("lvwInfo"));
    lvwInfo->setRootIsDecorated(false);
    lvwInfo->setProperty("Tag", QString());
    lvwInfo->viewport()->installEventFilter(this);
    lvwInfo->installEventFilter(this);
    Holdfast::FullRowSelect(lvwInfo);
    Holdfast::FlatHeader(lvwInfo);
    txtInfo = new QPlainTextEdit(Frame);
    txtInfo->setObjectName(QStringLiteral("txtInfo"));
    txtInfo->setReadOnly(true);
    lblTapeView = new QLabel(QStringLiteral("Select a tape inventory view:"), Frame);
    lblTapeView->setObjectName(QStringLiteral("lblTapeView"));
    optTapeView[0] = new QRadioButton(QStringLiteral("Tapes "), Frame);
    optTapeView[1] = new QRadioButton(QStringLiteral("Tape sets"), Frame);
    optTapeView[0]->setObjectName(QStringLiteral("optTapeView0"));
    optTapeView[1]->setObjectName(QStringLiteral("optTapeView1"));
    chkTapeView = new QCheckBox(QStringLiteral("Show expired tapes"), Frame);
    chkTapeView->setObjectName(QStringLiteral("chkTapeView"));
    // Makes the second choice the starting one, so the first ClickTapes asks for usage 16.
    optTapeView[1]->setChecked(true);
    // The label above the check box, the two choices beside them; the
    // pane's layout sets their heights.
    for (QWidget* w : {static_cast<QWidget*>(lblTapeView), static_cast<QWidget*>(optTapeView[0]),
                       static_cast<QWidget*>(optTapeView[1]), static_cast<QWidget*>(chkTapeView)})
        w->adjustSize();
    lblTapeView->move(4, lblTapeView->y());
    chkTapeView->move(4, chkTapeView->y());
    // Puts both choices 16 pixels right of the wider left-hand control: widths of 160 and 120 give
    // 4 + 160 + 16 = 180.
    const int choices = 4 + std::max(lblTapeView->width(), chkTapeView->width()) + 16;
    for (QRadioButton* option : optTapeView) option->move(choices, option->y());
    // The clicked signal is not sent by setChecked, so optTapeView_Click can set its button
    // without calling itself again.
    connect(chkTapeView, &QCheckBox::clicked, this, [this] { chkTapeView_Click(); });
    for (int i = 0; i < 2; ++i)
        connect(optTapeView[i], &QRadioButton::clicked, this, [this, i] { optTapeView_Click(i); });
    // They stay hidden until ClickTapes calls ShowTapeViewOptions; SizeResultPane reserves room
    // for them only while the label is not hidden.
    for (QWidget* w : {static_cast<QWidget*>(lblTapeView), static_cast<QWidget*>(optTapeView[0]),
                       static_cast<QWidget*>(optTapeView[1]), static_cast<QWidget*>(chkTapeView)})
        w->hide();
    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
    tmrRefresh->setSingleShot(true);
    // One refresh of the list a while after the window opened, unless a
    // node click came first.
    connect(tmrRefresh, &QTimer::timeout, this, &frmTree::tmrRefresh_Timer);
    tmrRefresh->start(3000);
    cmdCancel = new QPushButton(QStringLiteral("Invisible Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->hide();
    splitterWidth_ = 4 * Holdfast::TwipsPerPixelX;
    ConnectEvents();
}

frmTree::~frmTree() {
    std::erase(windows, this);
    if (activated == this) activated = nullptr;
}

std::vector<frmTree*> frmTree::Windows() { return windows; }
frmTree* frmTree::ActivatedTree() { return activated; }
void frmTree::ClearActivatedTree() { activated = nullptr; }

int32_t frmTree::ScaleWidth() const { return int32_t(width()) * Holdfast::TwipsPerPixelX; }
int32_t frmTree::ScaleHeight() const { return int32_t(height()) * Holdfast::TwipsPerPixelY; }
// Gives a control's top in twips, or -1 when it has been hidden. Callers take a result above 0 to
// mean "this is the pane's current control", which matches MoveInFrame. isHidden looks at the
// control's own state, so the answer holds even while the window itself is not on screen.
int32_t frmTree::TopOf(const QWidget* control) {
    return control->isHidden() ? -1 : int32_t(control->y()) * Holdfast::TwipsPerPixelY;
}

void frmTree::Form_Load() {
    Holdfast::LoadPlacement(this, QStringLiteral("Servers window"));
    QFont console(QStringLiteral("Lucida Console"));
    console.setPointSizeF(txtInfo->font().pointSizeF());
    txtInfo->setFont(console);
    // The splitter position has to be known before Setup, whose SetDescription call can lay out
    // the tree and the frame from it.
    PlaceSplitter(true);
    Setup();
    HidePanes();
    Populate(false);
    // With no remembered server, the first activation leaves CurrentServer as it is.
    WindowServer.reset();
    // Marks this window as already in front, so the first Form_Activate does not show the node a
    // second time.
    activated = this;
}

void frmTree::Setup() {
    // Runs after Form_Load has given txtInfo its console font, so in this mode UnicodeFont
    // replaces that font.
    if (Holdfast::WideFontMode) {
        lvwInfo->setFont(Holdfast::UnicodeFont);
        txtInfo->setFont(Holdfast::UnicodeFont);
        KR->setFont(Holdfast::UnicodeFont);
    }
    SetDescription(QString());
    ActiveNode = nullptr;
}

// Ignored while the bar is hidden, which leaves the old text in place. The layout is redone
// because SizeControls places the frame differently for an empty and a non-empty text.
void frmTree::SetDescription(const QString& text) {
    if (lblKey->isHidden()) return;
    lblKey->setText(text);
    Holdfast::LogMsg(QStringLiteral("lblKey = ") + text);
    SizeControls();
}

void frmTree::HidePanes() {
    // The top must be negative for MoveInFrame to hide the control. Taking at least 1 keeps it so
    // even before a layout has set frameHeight_; a height of 6000 gives -12000.
    const int32_t hidden = -2 * std::max<int32_t>(frameHeight_, 1);
    MoveInFrame(KR, 2 * Holdfast::TwipsPerPixelX, hidden, 0, 0);
    KR->setFocusPolicy(Qt::NoFocus);
    MoveInFrame(lvwInfo, 2 * Holdfast::TwipsPerPixelX, hidden, 0, 0);
    lvwInfo->setFocusPolicy(Qt::NoFocus);
    MoveInFrame(txtInfo, 2 * Holdfast::TwipsPerPixelX, hidden, 0, 0);
    txtInfo->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(lblTapeView), static_cast<QWidget*>(optTapeView[0]),
                       static_cast<QWidget*>(optTapeView[1]), static_cast<QWidget*>(chkTapeView)})
        w->hide();
    frmHelper::Get().HideTools();
    KR->setUsage(99);
}

void frmTree::SetContext(const QString& name, bool setCaption) {
    Holdfast::LogMsg(QStringLiteral("SetContext to ") + name);
    // Cleared before the search, so an unknown name leaves no current server instead of the
    // previous one. The first server with a matching name wins.
    Holdfast::CurrentServer.reset();
    for (const Holdfast::ServerRef& server : Servers())
        if (server->property("Name").toString() == name) {
            Holdfast::CurrentServer = server;
            break;
        }
    if (setCaption) setWindowTitle(QStringLiteral("Quillbank Systems - ") + name);
}

// Accepts a server's node or a direct child of one. If the server is not in the list, it returns
// early and leaves connected as the caller set it.
void frmTree::ConnectNode(QTreeWidgetItem* node, bool& connected) {
    QTreeWidgetItem* serverNode = node->parent() ? node->parent() : node;
    const QString key = NodeKey(serverNode);
    SetContext(serverNode->text(0), true);
    // A local copy, so the remaining steps work on the same server even if CurrentServer changes
    // during the connect.
    const Holdfast::ServerRef server = Holdfast::CurrentServer;
    if (!server) return;
    if (!server->property("IsConnected").toBool()) {
        Holdfast::SetBusy(this, true);
        if (frmShell* shell = frmShell::Instance()) shell->status(QStringLiteral("Connecting to ") + server->property("Name").toString());
        QMetaObject::invokeMethod(server.get(), "Connect");
        if (frmShell* shell = frmShell::Instance()) shell->status(QString());
        Holdfast::SetBusy(this, false);
    }
    // The connection state is read again here because the Connect call above may have changed it.
    if (server->property("IsConnected").toBool() && server->property("DatasetRecoveryState").toInt() == 1)
        AddServer(*server);
    // AddServer may have replaced nothing but the node's data; look it up
    // again in case the server's node was re-made.
    if (QTreeWidgetItem* again = Node(key)) {
        again->setData(0, Qt::UserRole + 1, ServerNodeImage(*server));
        again->setIcon(0, TreeImage(ServerNodeImage(*server)));
    }
    if (QTreeWidgetItem* row = InfoRow(key)) row->setIcon(0, TreeImage(ServerNodeImage(*server)));
    connected = server->property("IsConnected").toBool();
}

void frmTree::ToggleScope() {
    Tree->setVisible(Tree->isHidden());
    Tree->setProperty("Tag", Tree->isHidden() ? QStringLiteral("x") : QString());
    // A hidden tree keeps its geometry, so its right edge gives the old splitter position back: a
    // tree 200 pixels wide at 15 twips per pixel returns to 3000. For a hidden tree, Form_Resize
    // goes on to replace the 0 through PlaceSplitter.
    splitterLeft_ = Tree->isHidden() ? 0 : int32_t(Tree->x() + Tree->width()) * Holdfast::TwipsPerPixelX;
    Form_Resize();
}

void frmTree::ToggleDescription() {
    lblKey->setVisible(lblKey->isHidden());
    Form_Resize();
}

// closeEvent takes false as a veto on closing; this always lets the close go on.
bool frmTree::SaveStuff(bool) { return true; }

void frmTree::Activate() { Form_Activate(); }

void frmTree::Form_Activate() {
    Holdfast::Trapped([this] {
        // CurrentServer is shared by the tree windows, so the one Form_Deactivate remembered is
        // put back before ShowNode runs.
        if (WindowServer) Holdfast::CurrentServer = WindowServer;
        Holdfast::LogMsg(QStringLiteral("+++ frmTree activated"));
        // The node is shown again only when another tree window was activated in between or the
        // activated tree was cleared. Since ShowNode may refill KR, its selected index is read
        // before and set again after, if KR is showing at each point.
        if (activated != this && ActiveNode) {
            int index = 0;
            if (TopOf(KR) > 0) index = KR->SelectedItemIndex();
            ShowNode(ActiveNode);
            if (TopOf(KR) > 0) KR->setSelectedItemIndex(index);
        }
        if (frmShell* shell = frmShell::Instance()) {
            if (auto* item = shell->findChild<QAction*>(QStringLiteral("itmViewDescription")))
                item->setChecked(!lblKey->isHidden());
            if (auto* item = shell->findChild<QAction*>(QStringLiteral("itmViewScope")))
                item->setChecked(Tree->property("Tag").toString().isEmpty());
        }
        // Set last, because the test above needs the previous value.
        activated = this;
        Holdfast::LogMsg(QStringLiteral("--- frmTree activated"));
    });
}

void frmTree::Form_Deactivate() { WindowServer = Holdfast::CurrentServer; }

void frmTree::closeEvent(QCloseEvent* event) {
    if (!SaveStuff(true)) {
        event->ignore();
        return;
    }
    // Widths are saved only if KR is showing, under the usage held in its Tag, the same key
    // SetUsage loads from.
    if (TopOf(KR) > 0) Holdfast::SaveColumnWidths(*KR, QStringLiteral("Usage") + KR->property("Tag").toString());
    Form_Unload();
    QWidget::closeEvent(event);
}

void frmTree::Form_Unload() {
    // Lets the settings be saved only once, however many times the unload is called.
    if (unloaded_) return;
    unloaded_ = true;
    Holdfast::SavePlacement(this, QStringLiteral("Servers window"));
    // Stored in pixels, so 3000 twips at 15 per pixel is saved as 200; PlaceSplitter multiplies it
    // back on load.
    frmHelper::Get().KRSys->setIntegerSetting(
        QStringLiteral("Servers splitter"),
        int32_t(Holdfast::RoundEven(double(splitterLeft_) / std::max<int16_t>(Holdfast::TwipsPerPixelX, 1))));
    frmHelper::Get().HideTools();
}

void frmTree::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Form_Resize();
}

void frmTree::Form_Resize() {
    auto* child = qobject_cast<QMdiSubWindow*>(parentWidget());
    // Inside an MDI area the minimum applies to the sub-window around this widget, otherwise to
    // the widget itself. When KeepMinSize returns false, the layout is skipped.
    if (!Holdfast::KeepMinSize(child ? static_cast<QWidget*>(child) : this, 4400, 2000)) return;
    // The order matters: SizeControls uses the splitter position set here, and SizeResultPane uses
    // the frame size that SizeControls works out.
    PlaceSplitter(false);
    SizeControls();
    SizeResultPane();
}

// With init, starts from the stored position; without it, from the current one. Either way the
// result is limited to the window's present width, unless the tree is hidden.
void frmTree::PlaceSplitter(bool init) {
    int32_t pos = 0;
    if (init) {
        splitterWidth_ = 4 * Holdfast::TwipsPerPixelX;
        // 32-bit: a stored value beyond the window is limited below.
        const int64_t stored = int64_t(frmHelper::Get().KRSys->IntegerSetting(QStringLiteral("Servers splitter"))) *
                               Holdfast::TwipsPerPixelX;
        // The product is formed in 64 bits and clamped to half the 32-bit range, so neither the
        // multiplication nor the cast can overflow.
        pos = int32_t(std::clamp<int64_t>(stored, INT32_MIN / 2, INT32_MAX / 2));
    } else {
        imgSplitter->setEnabled(Tree->property("Tag").toString().isEmpty());
        if (!Tree->property("Tag").toString().isEmpty()) {
            // Parks the splitter just outside the left edge while the tree is hidden: 4 pixels
            // wide, it sits at -4 and ends at 0.
            splitterLeft_ = -splitterWidth_;
            ApplySplitter();
            return;
        }
    }
    // A stored value of 0, or a call without init, falls back to the position already held.
    if (pos == 0) pos = splitterLeft_;
    splitterLeft_ = limitSplitter(pos, ScaleWidth());
    ApplySplitter();
}

void frmTree::ApplySplitter() {
    const int16_t tx = Holdfast::TwipsPerPixelX;
    // Only the left edge and width change here; SizeControls sets the top and height. The width
    // never drops below 1 pixel.
    imgSplitter->setGeometry(px(splitterLeft_, tx), imgSplitter->y(), std::max(1, px(splitterWidth_, tx)),
                             imgSplitter->height());
}

void frmTree::SizeControls() {
    if (isMinimized()) return;
    const int16_t tx = Holdfast::TwipsPerPixelX, ty = Holdfast::TwipsPerPixelY;
    const int32_t scaleHeight = ScaleHeight();
    int32_t x = 0;
    if (!Tree->property("Tag").toString().isEmpty()) {
        // A hidden tree follows the window's height, which treeHeight needs below, but keeps its
        // width so that ToggleScope can restore the splitter from it.
        Tree->setGeometry(Tree->x(), Tree->y(), Tree->width(), height());
    } else {
        Tree->setGeometry(0, 0, std::max(0, px(splitterLeft_, tx)), px(scaleHeight, ty));
        imgSplitter->setGeometry(px(splitterLeft_, tx), 0, std::max(1, px(splitterWidth_, tx)), Tree->height());
        // The bar and frame start at the splitter's right edge. With the tree hidden, x stays 0
        // and they take the full width.
        x = splitterLeft_ + splitterWidth_;
    }
    const int32_t treeHeight = int32_t(Tree->height()) * ty;
    // The bar spans the pane; its height is its own.
    lblKey->setGeometry(px(x + 2 * tx, tx), 2, std::max(0, px(ScaleWidth() - x - 4 * tx, tx)), lblKey->height());
    const int32_t labelHeight = int32_t(lblKey->height()) * ty;
    // A visible bar with text pushes the frame down: at 15 twips per pixel, an 18-pixel bar gives
    // a top of 30 + 270 = 300. Otherwise the frame starts 6 pixels above the window and is 6
    // pixels taller, so its bottom still lines up with the tree's.
    if (!lblKey->isHidden() && !lblKey->text().isEmpty()) {
        frameTop_ = 2 * ty + labelHeight;
        frameHeight_ = treeHeight - labelHeight - ty;
    } else {
        frameTop_ = -6 * ty;
        frameHeight_ = treeHeight + 6 * ty;
    }
    Frame->setGeometry(px(x, tx), px(frameTop_, ty), std::max(0, px(ScaleWidth() - x, tx)),
                       std::max(0, px(frameHeight_, ty)));
}

// Places a control given in twips and ties its visibility to its top: above 0 shows it, 0 or less
// hides it. Negative sizes become 0. HidePanes, SetUsage and ClickReport switch the pane's
// controls this way and leave the final size to SizeResultPane.
void frmTree::MoveInFrame(QWidget* control, int32_t left, int32_t top, int32_t width, int32_t height) {
    const int16_t tx = Holdfast::TwipsPerPixelX, ty = Holdfast::TwipsPerPixelY;
    control->setGeometry(px(left, tx), px(top, ty), std::max(0, px(width, tx)), std::max(0, px(height, ty)));
    control->setVisible(top > 0);
}

void frmTree::SizeResultPane() {
    const int16_t tx = Holdfast::TwipsPerPixelX, ty = Holdfast::TwipsPerPixelY;
    const int32_t left = 2 * tx;
    const int32_t w = int32_t(Frame->width()) * tx - 4 * tx;
    // Takes off the 120 twips above the control and 3 pixels more: at 15 twips per pixel, a frame
    // height of 5715 leaves 5550.
    int32_t h = frameHeight_ - (3 * ty + 120);
    // Keeps each control's state: one that is showing goes to 120, and a hidden one gets a
    // negative top that keeps it hidden.
    auto topFor = [&](QWidget* control) { return TopOf(control) > 0 ? int32_t(120) : -2 * std::max<int32_t>(frameHeight_, 1); };
    const int32_t krTop = topFor(KR);
    if (krTop > 0 && !lblTapeView->isHidden()) {
        // Makes room below KR for two rows of tape controls. At 15 twips per pixel, with a
        // 17-pixel check box and a 13-pixel label, 5550 drops to 5010.
        h -= 6 * ty + int32_t(chkTapeView->height()) * ty + int32_t(lblTapeView->height()) * ty;
        // Continuing that case, (5010 + 180) / 15 puts the first row at pixel 346, 4 pixels below
        // the list's end at 342.
        const int y0 = px(h + 12 * ty, ty);
        optTapeView[0]->move(optTapeView[0]->x(), y0);
        optTapeView[1]->move(optTapeView[1]->x(), y0 + optTapeView[0]->height());
        lblTapeView->move(lblTapeView->x(), y0);
        chkTapeView->move(chkTapeView->x(), optTapeView[1]->y());
    }
    MoveInFrame(KR, left, krTop, w, h);
    MoveInFrame(lvwInfo, left, topFor(lvwInfo), w, h);
    MoveInFrame(txtInfo, left, topFor(txtInfo), w, h);
}

void frmTree::imgSplitter_MouseDown(int32_t x) {
    picSplitter->setGeometry(imgSplitter->geometry());
    picSplitter->show();
    picSplitter->raise();
    // Starts the bar at the present position, so a press and release without a move leaves the
    // splitter where it was.
    barLeft_ = splitterLeft_;
    dragX_ = x;
}

void frmTree::imgSplitter_MouseMove(int32_t x) {
    if (picSplitter->isHidden()) return;
    // The real splitter stays put during the drag, so x keeps the same origin throughout. With the
    // splitter at 3000 and a press at 30, a move to 630 puts the bar at 3600.
    barLeft_ = limitSplitter(x + splitterLeft_ - dragX_, ScaleWidth());
    picSplitter->move(px(barLeft_, Holdfast::TwipsPerPixelX), picSplitter->y());
}

void frmTree::imgSplitter_MouseUp() {
    picSplitter->hide();
    // Only the release commits the bar's position; Form_Resize then limits it again and lays out
    // the window around it.
    splitterLeft_ = barLeft_;
    Form_Resize();
}
