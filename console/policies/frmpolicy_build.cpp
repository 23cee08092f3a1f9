// The policy selection window's controls and their wiring to the file
// lister; the rules form is the one Setup was given.
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "ax/axlvw.h"
#include "ax/axlvwusage.h"
#include "ax/axtvw.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/frmpolicy.h"
#include "console/policies/policyeditor.h"

namespace {

using FormBuild::label;
using FormBuild::named;

constexpr short kUsageFiles = 8;

// The legend: the file list's state image of each mark and its text.
struct Legend {
    // One-based number of the picture in the image strip; build subtracts 1 to find it.
    int state;
    const char* text;
};
constexpr Legend kLegend[] = {{3, "Fully included"}, {6, "Partially included"}, {5, "Filtered"}, {2, "Not included"}};

}  // namespace

// Makes the controls with their starting geometry. The four buttons get a size but no position,
// because Form_Resize places them from the bottom right corner. wire comes last, as it connects
// controls that must exist by then.
void frmPolicy::build() {
    using PolicyEditor::ArrayName;
    // The window is still hidden, so Qt holds the resize event back until it is shown. Form_Resize
    // uses the control pointers, which are still null at this point.
    resize(600, 400);
    lblSelect = label(this, QStringLiteral("lblSelect"),
                      QStringLiteral("Locate the data you want to XXX and select it by clicking on the box next to the file or "
                                     "directory."),
                      QRect(10, 8, 580, 32));
    const QVector<QPixmap> marks = AxBitmapImages(233, 16);
    // State 3 takes marks[2]. A state beyond the end of the strip gives an empty pixmap, so the
    // window still builds without the pictures; states must start at 1.
    auto mark = [&marks](int state) { return state - 1 < marks.size() ? marks[state - 1] : QPixmap(); };
    for (int i = 0; i < 4; ++i) {
        Image[size_t(i)] = named(new QLabel(this), QStringLiteral("Image%1").arg(i + 1));
        Image[size_t(i)]->setPixmap(mark(kLegend[i].state));
        // Each legend entry is 130 pixels wide: for i = 2 the picture stands at x = 270 and its
        // text at 288.
        Image[size_t(i)]->setGeometry(10 + i * 130, 42, 16, 16);
        Label4[size_t(i)] = label(this, ArrayName(QStringLiteral("Label4"), i), QString::fromLatin1(kLegend[i].text),
                                  QRect(28 + i * 130, 43, 110, 16));
    }

    picTree = named(new QFrame(this), QStringLiteral("picTree"));
    // Tree, splitter and file list share their edges: the tree ends at 10 + 200 = 210, the
    // splitter at 215 and the list at 590, which leaves a margin of 10 in the 600 wide window.
    picTree->setGeometry(10, 64, 200, 290);
    KRTree = named(new CAxTvw(picTree), QStringLiteral("KRTree"));
    KRTree->setGeometry(0, 0, 200, 290);
    imgSplitter = named(new QLabel(this), QStringLiteral("imgSplitter"));
    imgSplitter->setGeometry(210, 66, 5, 286);
    imgSplitter->setCursor(Qt::SplitHCursor);
    picSplitter = named(new QFrame(this), QStringLiteral("picSplitter"));
    picSplitter->setFrameShape(QFrame::Box);
    picSplitter->setGeometry(0, 0, 5, 10);
    picSplitter->hide();
    picFiles = named(new QFrame(this), QStringLiteral("picFiles"));
    picFiles->setGeometry(215, 64, 375, 290);
    KRFiles = named(new CAxLvw(picFiles), QStringLiteral("KRFiles"));
    KRFiles->setUsage(kUsageFiles);
    KRFiles->setGeometry(0, 0, 375, 290);

    cmdExclude = named(new QPushButton(this), QStringLiteral("cmdExclude"));
    cmdExclude->setToolTip(QStringLiteral("Exclude the selections"));
    // The buttons carry the legend's own pictures, 2 for "Not included" here and 3 for "Fully
    // included" below, so the states must stay in step with kLegend.
    cmdExclude->setIcon(mark(2));
    cmdExclude->resize(30, 26);
    cmdInclude = named(new QPushButton(this), QStringLiteral("cmdInclude"));
    cmdInclude->setToolTip(QStringLiteral("Include the selections"));
    cmdInclude->setIcon(mark(3));
    cmdInclude->resize(30, 26);
    cmdOK = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOK"));
    cmdOK->resize(80, 26);
    cmdOK->setDefault(true);
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"));
    cmdCancel->resize(80, 26);
    // An auto-default button takes over the default role when it gets the focus. Turning that off
    // keeps Enter on OK.
    for (QPushButton* b : {cmdExclude, cmdInclude, cmdCancel}) b->setAutoDefault(false);
    wire();
}

// The lambdas read rulesForm_ when a signal arrives, not when it is connected. That lets the
// constructor wire the window before Setup has named the rules form, and a form deleted since then
// reads as null.
void frmPolicy::wire() {
    using namespace PolicyEditor;
    connect(KRTree, &CAxTvw::Click, this, [this] { Tree_Click(this, rulesForm_); });
    connect(KRTree, &CAxTvw::Expanding, this, [this](bool expand) { Tree_Expanding(this, expand); });
    connect(KRTree, &CAxTvw::Expanded, this, [this](bool expand) { Tree_Expanded(this, expand); });
    connect(KRFiles, &CAxLvw::ItemChanged, this, [this](int index) {
        // The dirty mark set here is what makes cmdOk_Click report DialogOK, so it follows the
        // handler's result and not every item change.
        if (Files_ItemChanged(this, rulesForm_, index)) Holdfast::SetDirty(this, true);
    });
    // The handler can answer through the pointer because the signal is delivered directly, while
    // the sender waits.
    connect(KRFiles, &CAxLvw::QueryContinue, this, [this](short* cancel) { Files_QueryContinue(this, cancel); });
    connect(KRFiles, &CAxLvw::Click, this, [this] { Files_Click(this); });
    connect(KRFiles, &CAxLvw::ContextMenu, this, [this] { Files_ContextMenu(this); });
    connect(KRFiles, &CAxLvw::DblClick, this, [this] { Files_DblClick(this); });
    connect(KRFiles, &CAxLvw::MouseDown, this, [this](short b, short s, int x, int y) { Files_MouseDown(this, b, s, x, y); });
    connect(KRFiles, &CAxLvw::MouseUp, this, [this](short b, short s, int x, int y) { Files_MouseUp(this, b, s, x, y); });
    connect(cmdInclude, &QPushButton::clicked, this, [this] { IncludeFiles(this); });
    connect(cmdExclude, &QPushButton::clicked, this, [this] { ExcludeFiles(this); });
    connect(cmdOK, &QPushButton::clicked, this, &frmPolicy::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmPolicy::cmdCancel_Click);
    imgSplitter->installEventFilter(this);
}

bool frmPolicy::eventFilter(QObject* watched, QEvent* event) {
    if (watched != imgSplitter) return QDialog::eventFilter(watched, event);
    // The callback lets the splitter code lay the window out again. An event it reports as handled
    // stops here; otherwise the base class decides.
    return PolicyEditor::SplitterMouse(this, event, [this] { Form_Resize(); }) || QDialog::eventFilter(watched, event);
}
