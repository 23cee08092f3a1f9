// The selection window's controls and their wiring to the file lister.
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ax/axlvw.h"
#include "ax/axlvwusage.h"
#include "ax/axtvw.h"
#include "console/holdfast.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"

namespace {

using FormBuild::label;
using FormBuild::named;

// The legend entries: a state image of the file list and its text.
struct Legend {
    // Counts from 1, while the image list counts from 0.
    int state;
    const char* text;
};
// Entries are laid out row by row in this order, so with two columns the first two share the upper
// row. The counts passed to legend in build must match these tables.
constexpr Legend kBackupLegend[] = {{3, "Fully included"}, {6, "Partially included"}, {5, "Filtered"}, {2, "Not included"}};
constexpr Legend kRestoreLegend[] = {{2, "None"}, {6, "Some"}, {3, "All"}};

}  // namespace

// Creates the controls of both modes at fixed places; SetMode later hides those its mode does not
// need, and the resize handlers move the rest. Calling it twice would create a second set of
// children.
void frmSizer::build() {
    using PolicyEditor::ArrayName;
    // The window is not visible yet, so Qt holds the resize event back until it is shown.
    // Otherwise resizeEvent would run here with picNav still null.
    resize(520, 360);
    lblSelectFiles[0] = label(this, ArrayName(QStringLiteral("lblSelectFiles"), 0),
                              QStringLiteral("Locate the data you want to XXX and select it by clicking on the checkbox next to a "
                                             "file or directory."),
                              QRect(5, 5, 510, 32));
    lblSelectFiles[1] = label(this, ArrayName(QStringLiteral("lblSelectFiles"), 1),
                              QStringLiteral("Locate the data you want to restore and click on the box next to the file or directory "
                                             "to select it. When you click Next, Backup Service will locate all backups of the "
                                             "selected files and allow you to choose the version you want to restore."),
                              QRect(5, 5, 510, 44));
    // The restore controls lie in the band that mode "backup" gives to
    // the panes.
    chkRestoreDateTime = named(new QCheckBox(QStringLiteral("&View files backed up as of"), this), QStringLiteral("chkRestoreDateTime"));
    chkRestoreDateTime->setGeometry(5, 54, 170, 22);
    txtRestoreDateTime = named(new QLineEdit(this), QStringLiteral("txtRestoreDateTime"));
    txtRestoreDateTime->setGeometry(178, 54, 180, 22);
    // Read-only because the date comes from the calendar button. The handlers read it from the
    // field's Tag property, not from the shown text.
    txtRestoreDateTime->setReadOnly(true);
    cmdRestoreDateTime = named(new QPushButton(QStringLiteral("..."), this), QStringLiteral("cmdRestoreDateTime"));
    cmdRestoreDateTime->setGeometry(360, 54, 26, 22);
    cmdRestoreDateTime->setAutoDefault(false);

    picTree = named(new QFrame(this), QStringLiteral("picTree"));
    picTree->setGeometry(5, 88, 200, 200);
    KRTree = named(new CAxTvw(picTree), QStringLiteral("KRTree"));
    KRTree->setGeometry(0, 0, 200, 200);
    imgSplitter = named(new QLabel(this), QStringLiteral("imgSplitter"));
    // Fills the gap between the panes exactly: the tree pane ends at 205 and the file pane starts
    // at 210.
    imgSplitter->setGeometry(205, 90, 5, 196);
    imgSplitter->setCursor(Qt::SplitHCursor);
    picSplitter = named(new QFrame(this), QStringLiteral("picSplitter"));
    picSplitter->setFrameShape(QFrame::Box);
    picSplitter->setGeometry(0, 0, 5, 10);
    picSplitter->hide();
    picFiles = named(new QFrame(this), QStringLiteral("picFiles"));
    picFiles->setGeometry(210, 88, 300, 200);
    KRFiles = named(new CAxLvw(picFiles), QStringLiteral("KRFiles"));
    KRFiles->setGeometry(0, 0, 300, 200);
    chkShowDeleted = named(new QCheckBox(QStringLiteral("Restore &deleted files"), this), QStringLiteral("chkShowDeleted"));
    chkShowDeleted->setGeometry(5, 300, 170, 22);

    // The buttons and the two legends.
    for (int i = 0; i < 3; ++i) picRules[i] = named(new QFrame(this), ArrayName(QStringLiteral("picRules"), i));
    picRules[2]->resize(172, 30);
    cmdExclude = named(new QPushButton(picRules[2]), QStringLiteral("cmdExclude"));
    cmdExclude->setToolTip(QStringLiteral("Exclude the selections"));
    cmdInclude = named(new QPushButton(picRules[2]), QStringLiteral("cmdInclude"));
    cmdInclude->setToolTip(QStringLiteral("Include the selections"));
    cmdEditRules = named(new QPushButton(QStringLiteral("&Advanced..."), picRules[2]), QStringLiteral("cmdEditRules"));
    cmdEditRules->setToolTip(QStringLiteral("Edit the selection rules directly"));
    const QVector<QPixmap> marks = AxBitmapImages(233, 16);
    // Finds the image for a state: state 3 is marks[2]. A state beyond the loaded images gives an
    // empty pixmap, so a missing image leaves the icon blank. States must be at least 1.
    auto mark = [&marks](int state) { return state - 1 < marks.size() ? marks[state - 1] : QPixmap(); };
    // The two buttons show the marks that the backup legend explains as "Not included" and "Fully
    // included".
    cmdExclude->setIcon(mark(2));
    cmdInclude->setIcon(mark(3));
    cmdExclude->setGeometry(0, 2, 30, 26);
    cmdInclude->setGeometry(32, 2, 30, 26);
    cmdEditRules->setGeometry(68, 2, 100, 26);
    for (QPushButton* b : {cmdExclude, cmdInclude, cmdEditRules}) b->setAutoDefault(false);
    // Runs on across both legends, so the names stay distinct: the backup entries take 0 to 3, the
    // restore entries 4 to 6.
    int index = 0;
    // Fills a pane with icon and text pairs. More entries than columns means rows of 16 pixels in
    // a pane 32 high, which holds two rows; otherwise one row is centred in a height of 30, with 7
    // pixels above and below the icon.
    auto legend = [&](QFrame* pane, const Legend* entries, int count, int columns, int columnWidth) {
        pane->resize(columns * columnWidth, count > columns ? 32 : 30);
        for (int i = 0; i < count; ++i) {
            // For the backup legend, entry 2 gives column 0 and row 1, so x 0 and y 16; entry 3
            // gives x 130 and y 16.
            const int x = (i % columns) * columnWidth, y = count > columns ? (i / columns) * 16 : 7;
            auto* icon = named(new QLabel(pane), ArrayName(QStringLiteral("imgLegend"), index));
            icon->setPixmap(mark(entries[i].state));
            icon->setGeometry(x, y, 16, 16);
            // The text starts 2 pixels after the icon and ends 2 before the next column: with 130
            // wide columns it runs from 18 to 128.
            label(pane, ArrayName(QStringLiteral("lblStep"), index), QString::fromLatin1(entries[i].text),
                  QRect(x + 18, y + 1, columnWidth - 20, 16));
            ++index;
        }
    };
    legend(picRules[0], kBackupLegend, 4, 2, 130);
    legend(picRules[1], kRestoreLegend, 3, 3, 66);

    // The navigation strip.
    picNav = named(new QFrame(this), QStringLiteral("picNav"));
    // Of these numbers the height of 40 lasts; resizeEvent sets the place and width anew.
    picNav->setGeometry(0, 320, 520, 40);
    for (int i = 0; i < 2; ++i) {
        Line1[i] = named(new QFrame(picNav), ArrayName(QStringLiteral("Line1"), i));
        Line1[i]->setFrameShape(QFrame::HLine);
        Line1[i]->setFrameShadow(QFrame::Plain);
        QPalette colours = Line1[i]->palette();
        // A plain frame line is drawn in the WindowText colour. The white line lies below the grey
        // one, which gives the engraved look.
        colours.setColor(QPalette::WindowText, i == 0 ? QColor(255, 255, 255) : QColor(128, 128, 128));
        Line1[i]->setPalette(colours);
    }
    // The position is the index that cmdNav_Click passes to the wizard: 0 Cancel, 1 Back, 2 Next.
    // Next is the one checked for size, and Escape clicks button 0, so the order must not change.
    const char* const captions[] = {"Cancel", "< &Back", "&Next >"};
    const char* const tips[] = {"Cancels the wizard", "Returns to the prior page", "Moves to the next page"};
    for (int i = 0; i < 3; ++i) {
        cmdNav[i] = named(new QPushButton(QString::fromLatin1(captions[i]), picNav), ArrayName(QStringLiteral("cmdNav"), i));
        cmdNav[i]->setToolTip(QString::fromLatin1(tips[i]));
        cmdNav[i]->setAutoDefault(false);
        cmdNav[i]->resize(80, 24);
    }
    // With auto-default off on the other buttons, Enter keeps pressing Next wherever the focus is
    // among them.
    cmdNav[2]->setDefault(true);
    // Carries the changed mark the file lister sets; no action.
    cmdCancel = named(new QPushButton(QStringLiteral("Invisible Cancel"), picNav), QStringLiteral("cmdCancel"));
    cmdCancel->hide();
    // Last, because the connections need the controls to exist.
    wire();
}

// Hands the events of the tree and the file list to PolicyEditor functions, which receive this
// window as an argument; the buttons and check boxes mostly go to the window's own methods.
void frmSizer::wire() {
    using namespace PolicyEditor;
    // rulesForm is asked at each click, not once here, because SetMode sets Owner and Mode after
    // the window is built.
    connect(KRTree, &CAxTvw::Click, this, [this] { Tree_Click(this, rulesForm()); });
    connect(KRTree, &CAxTvw::Expanding, this, [this](bool expand) { Tree_Expanding(this, expand); });
    connect(KRTree, &CAxTvw::Expanded, this, [this](bool expand) { Tree_Expanded(this, expand); });
    // The change is handled first and the rules counted afterwards, so that a first rule made by
    // this very change already enables Next. With the list back at 0 rules, Next is disabled.
    connect(KRFiles, &CAxLvw::ItemChanged, this, [this](int index) {
        QWidget* rules = frmRules::Get(Owner);
        Files_ItemChanged(this, rules, index);
        auto* list = rules ? rules->findChild<CAxLvw*>(QStringLiteral("KRRules")) : nullptr;
        cmdNav[2]->setEnabled(list && list->ItemCount() >= 1);
    });
    // The pointer is passed on so that the handler can write its answer to the lister through it.
    connect(KRFiles, &CAxLvw::QueryContinue, this, [this](short* cancel) { Files_QueryContinue(this, cancel); });
    connect(KRFiles, &CAxLvw::Click, this, [this] { Files_Click(this); });
    connect(KRFiles, &CAxLvw::ContextMenu, this, [this] { Files_ContextMenu(this); });
    connect(KRFiles, &CAxLvw::DblClick, this, [this] { Files_DblClick(this); });
    connect(KRFiles, &CAxLvw::MouseDown, this, [this](short b, short s, int x, int y) { Files_MouseDown(this, b, s, x, y); });
    connect(KRFiles, &CAxLvw::MouseUp, this, [this](short b, short s, int x, int y) { Files_MouseUp(this, b, s, x, y); });
    connect(cmdInclude, &QPushButton::clicked, this, [this] { IncludeFiles(this); });
    connect(cmdExclude, &QPushButton::clicked, this, [this] { ExcludeFiles(this); });
    connect(cmdEditRules, &QPushButton::clicked, this, &frmSizer::cmdEditRules_Click);
    // The index is captured by value, since the loop variable is gone by the time of a click.
    for (int i = 0; i < 3; ++i) connect(cmdNav[i], &QPushButton::clicked, this, [this, i] { cmdNav_Click(i); });
    // clicked rather than toggled, so that setting the box from code does not run the handler.
    connect(chkRestoreDateTime, &QCheckBox::clicked, this, &frmSizer::chkRestoreDateTime_Click);
    connect(cmdRestoreDateTime, &QPushButton::clicked, this, &frmSizer::cmdRestoreDateTime_Click);
    connect(chkShowDeleted, &QCheckBox::clicked, this, &frmSizer::chkShowDeleted_Click);
    // A label has no signals for dragging, so its mouse events are caught in eventFilter.
    imgSplitter->installEventFilter(this);
}

// Drives the splitter. Events of other objects go straight to the base class; those of the
// splitter go to SplitterMouse, along with a function that lays out the panes for the current
// width. If it returns true the event ends here, otherwise the base class still sees it.
bool frmSizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != imgSplitter) return QDialog::eventFilter(watched, event);
    return PolicyEditor::SplitterMouse(this, event, [this] { PolicyEditor::LayoutSplitter(this, width() * Holdfast::TwipsPerPixelX); }) ||
           QDialog::eventFilter(watched, event);
}
