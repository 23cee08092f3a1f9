/*
 * Lets the user pick or type a path on the current server and leaves it in Holdfast::BrowsePath.
 * The constructor reads PauseWaitMode, BrowseTarget, CurrentServer and BrowsePath, so a caller
 * sets these before calling Browse, which runs the dialog through the UI seam. A click in the tree
 * fills the path box, and any change there marks the form dirty. OK has frmHelper check a changed
 * path and only then stores it and sets DialogOK.
 */
#include "console/frmbrowse.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "ax/axlvw.h"
#include "ax/axtvw.h"
#include "console/frmhelper.h"
#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

const QString kPlacement = QStringLiteral("Browse window");

// A mode other than "map" or "dir" is treated as the search for the report file's path.
bool mapMode() { return Holdfast::PauseWaitMode == QStringLiteral("map"); }
bool dirMode() { return Holdfast::PauseWaitMode == QStringLiteral("dir"); }

}  // namespace

frmBrowse::frmBrowse(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmBrowse"));
    setWindowTitle(QStringLiteral("Drive Mapping Browser"));
    // The designed sizes are in twips and are divided down to pixels: at 15 twips per pixel, 4800
    // become 320.
    const int tx = Holdfast::TwipsPerPixelX;
    const int ty = Holdfast::TwipsPerPixelY;
    lblPrompt = new QLabel(this);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    lblPrompt->setGeometry(120 / tx, 120 / ty, 4800 / tx, 255 / ty);
    KRTree = new CAxTvw(this);
    KRTree->setObjectName(QStringLiteral("KRTree"));
    KRTree->setGeometry(120 / tx, 420 / ty, 4800 / tx, 3000 / ty);
    KRFiles = new CAxLvw(this);
    KRFiles->setObjectName(QStringLiteral("KRFiles"));
    KRFiles->setGeometry(0, 420 / ty, 2000 / tx, 1000 / ty);
    lblPath = new QLabel(QStringLiteral("Path:"), this);
    lblPath->setObjectName(QStringLiteral("lblPath"));
    txtPath = new QLineEdit(this);
    txtPath->setObjectName(QStringLiteral("txtPath"));
    txtPath->setGeometry(120 / tx, 3780 / ty, 4800 / tx, 315 / ty);
    lblPath->setGeometry(120 / tx, txtPath->y() - 20, 1000 / tx, 255 / ty);
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    for (QPushButton* b : {cmdOK, cmdCancel}) b->resize(1095 / tx, 375 / ty);
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    resize(5160 / tx, 5100 / ty);

    connect(KRTree, &CAxTvw::Click, this, &frmBrowse::KRTree_Click);
    // textChanged also fires for setText, so a path taken from the tree counts as a change just
    // like a typed one.
    connect(txtPath, &QLineEdit::textChanged, this, [this] { Holdfast::SetDirty(this, true); });
    txtPath->installEventFilter(this);
    connect(cmdOK, &QPushButton::clicked, this, &frmBrowse::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmBrowse::cmdCancel_Click);

    // Form_Load: the file list stays out of sight; a stored placement
    // overrides the centring.
    KRFiles->move(-2 * KRFiles->width(), KRFiles->y());
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kPlacement);
    GetInformation();
    // Has to follow GetInformation, whose setText would otherwise leave the form dirty from the
    // start.
    Holdfast::SetDirty(this, false);
}

// Saving here covers each way of closing the dialog.
frmBrowse::~frmBrowse() { Holdfast::SavePlacement(this, kPlacement); }

void frmBrowse::Browse(QWidget* owner) {
    // Cleared first, so that a cancelled dialog reads as false. The result of RunDialog is not
    // used; the outcome is in DialogOK and BrowsePath.
    Holdfast::DialogOK = false;
    frmBrowse dialog(owner);
    UiSeam().RunDialog(dialog);
}

void frmBrowse::GetInformation() {
    // OK and Cancel ignore clicks while the console is busy, so the mark has to be taken back at
    // the end.
    Holdfast::ShowBusy(true);
    if (Holdfast::WideFontMode) {
        txtPath->setFont(Holdfast::UnicodeFont);
        KRTree->setFont(Holdfast::UnicodeFont);
    }
    if (mapMode() || dirMode()) {
        lblPrompt->setText(QStringLiteral("Browse to choose the volume and directory"));
        if (dirMode()) setWindowTitle(QStringLiteral("Browse for Restore-to Path"));
        else if (Holdfast::BrowseTarget.isEmpty()) setWindowTitle(QStringLiteral("Browse for Default Replica Path"));
        else setWindowTitle(QStringLiteral("Browse for Target Path"));
    } else {
        lblPrompt->setText(QStringLiteral("Browse to choose the path of report.txt"));
        setWindowTitle(QStringLiteral("Browse for Report File Path"));
    }
    // The server is held in a member; the tree, the file list and the later check of the path all
    // work with this one, even if CurrentServer changes meanwhile.
    Server = Holdfast::CurrentServer;
    KRTree->setServer(Server.get());
    KRFiles->setContext(Server.get());
    txtPath->setText(Holdfast::BrowsePath);
    Holdfast::ShowBusy(false);
}

void frmBrowse::KRTree_Click() {
    txtPath->setText(KRTree->NodePath());
    // The bits only go into the log line and do not limit the choice: 5 gives "NTFS Has Files ".
    const short info = KRTree->NodeInfo();
    QString line;
    if (info & 1) line += QStringLiteral("NTFS ");
    if (info & 2) line += QStringLiteral("Has Dirs ");
    if (info & 4) line += QStringLiteral("Has Files ");
    Holdfast::LogMsg(line);
}

void frmBrowse::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    // An empty path is a valid answer and is tested before the dirty mark; the other way round, OK
    // on a box that was empty from the start would cancel.
    if (txtPath->text().isEmpty()) {
        Holdfast::BrowsePath.clear();
        Holdfast::DialogOK = true;
        accept();
        return;
    }
    // An unchanged path is no choice.
    if (!Holdfast::IsDirty(this)) {
        reject();
        return;
    }
    frmHelper& helper = frmHelper::Get();
    const bool ok = mapMode() || dirMode() ? helper.Validate_Dir(Server.get(), txtPath->text(), mapMode())
                                           : helper.Validate_Report_Dir(Server.get(), txtPath->text());
    // The dialog stays open with the focus in the path box, and BrowsePath keeps its old value.
    if (!ok) {
        txtPath->setFocus();
        return;
    }
    Holdfast::BrowsePath = txtPath->text();
    Holdfast::DialogOK = true;
    accept();
}

void frmBrowse::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    reject();
}

// Lays the form out from the bottom up: status bar, buttons, path box and label, with the rest for
// the tree. For a height of 340 and a status bar of 20, the 25 pixel high buttons start at 320 -
// 25 - 10 = 285 and the 21 pixel high path box at 285 - 10 - 21 = 254.
void frmBrowse::Form_Resize() {
    if (!Holdfast::KeepMinSize(this, 4000, 3000)) return;
    const int m = 10;
    const int w = width();
    const int h = height() - StatusBar1->sizeHint().height();
    StatusBar1->setGeometry(0, h, w, StatusBar1->sizeHint().height());
    cmdCancel->move(w - cmdCancel->width() - 2 * m, h - cmdCancel->height() - m);
    cmdOK->move(cmdCancel->x() - cmdOK->width() - m, cmdCancel->y());
    txtPath->setGeometry(txtPath->x(), cmdCancel->y() - m - txtPath->height(), w - txtPath->x() - 2 * m, txtPath->height());
    lblPath->move(lblPath->x(), txtPath->y() - 20);
    // The lower bound of 0 keeps the tree's height from going negative in a very low window.
    KRTree->setGeometry(KRTree->x(), KRTree->y(), w - KRTree->x() - 2 * m, std::max(0, lblPath->y() - m - KRTree->y()));
    lblPrompt->resize(w - lblPrompt->x() - 2 * m, lblPrompt->height());
    KRFiles->move(-2 * KRFiles->width(), KRFiles->y());
}

void frmBrowse::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Form_Resize();
}

bool frmBrowse::eventFilter(QObject* watched, QEvent* event) {
    // The selection waits for the next pass of the event loop, because the mouse press that
    // brought the focus would place the cursor and undo it. With txtPath as context, the call is
    // dropped if the box is destroyed first.
    if (watched == txtPath && event->type() == QEvent::FocusIn)
        QTimer::singleShot(0, txtPath, [box = txtPath] { Holdfast::SelectAllText(box); });
    return QDialog::eventFilter(watched, event);
}
