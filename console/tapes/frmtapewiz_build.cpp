// The tape library manager's pages: one frame each, all at one place;
// only the current page's frame is in view.
#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>

#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/tapes/frmtapewiz.h"

using FormBuild::label;
using FormBuild::named;

namespace {

// The picture spans x 12 to 108, so text starting at kLeft clears it by 14 pixels. kLeft + kText
// is 602, which leaves an 18 pixel margin inside kWidth. Widgets placed on a page should end at or
// before 602 to keep that right edge.
constexpr int kWidth = 620, kPageHeight = 330, kLeft = 122, kText = 480;

// Gives a control array name such as fraStep(3). The index in the name is the index in the member
// array, so the two must stay in step.
QString arrayName(const char* name, int index) { return QString::fromLatin1(name) + u'(' + QString::number(index) + u')'; }

// The static texts, named by their page and place on it.
QLabel* text(QWidget* parent, const char* content, const QRect& at) {
    // The number is how many labels already lie below the parent, at any depth, counted before the
    // new one is made. On page 0 the picture label counts as one, so the first text is
    // lblStep_fraStep(0)_1, while the first text inside frame1 is lblStep_frame1_0. Adding a label
    // earlier on a page therefore renames the texts after it.
    const QString name = QStringLiteral("lblStep_%1_%2").arg(parent->objectName()).arg(parent->findChildren<QLabel*>().size());
    return label(parent, name, QString::fromUtf8(content), at);
}

QPushButton* button(QWidget* parent, const QString& name, const char* caption, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(caption), parent), name);
    // A push button in a QDialog is auto-default unless told otherwise, and would take the Enter
    // key while it has the focus. With this off, Enter goes to the dialog's default button, which
    // build() makes the Next button.
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

QCheckBox* check(QWidget* parent, const char* name, const char* caption, const QRect& at) {
    auto* b = named(new QCheckBox(QString::fromLatin1(caption), parent), QString::fromLatin1(name));
    b->setGeometry(at);
    return b;
}

}  // namespace

// Construction only makes and connects widgets. The F1 shortcut has the default window context, so
// it works whichever child has the focus, and it is deleted with the dialog.
frmTapeWiz::frmTapeWiz(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmTapeWiz"));
    setWindowTitle(QStringLiteral("Tape Library Manager"));
    build();
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

// The order matters: buildPages() fills the frames that the loop creates, so it must run after it.
// The navigation bar belongs to the dialog and not to a page, so it stays in place when the page
// changes.
void frmTapeWiz::build() {
    // Indexed by page number, so an entry must move with its page in buildPages(). More entries
    // than kPages would not compile; fewer would leave null captions at the end.
    static const char* const captions[kPages] = {"Introduction",
                                                 "Choose the Backup Service",
                                                 "Tape library is paused",
                                                 "Remove offsite tape?",
                                                 "Choose tapes to insert and remove",
                                                 "Insert and remove tapes",
                                                 "Finished"};
    // The picture beside the program, read by its full path.
    const QImage picture(QCoreApplication::applicationDirPath() + QStringLiteral("/wizard.bmp"));
    for (int i = 0; i < kPages; ++i) {
        fraStep[size_t(i)] = named(new QFrame(this), arrayName("fraStep", i));
        // Every page covers the same rectangle, and siblings stack in the order they are made.
        // Nothing here hides a frame, so the page code has to keep all but the current one out of
        // view.
        fraStep[size_t(i)]->setGeometry(0, 0, kWidth, kPageHeight);
        // QFrame has no property of this name, so this creates a dynamic one. It is read back with
        // property("Caption"), and a misspelt name gives an invalid value instead of an error.
        fraStep[size_t(i)]->setProperty("Caption", QString::fromLatin1(captions[i]));
        imgStep[size_t(i)] = named(new QLabel(fraStep[size_t(i)]), arrayName("imgStep", i));
        imgStep[size_t(i)]->setGeometry(12, 12, 96, 240);
        // Only the introduction gets the picture here; the other picture labels stay empty. A file
        // that is missing or cannot be read gives a null image, and the page then simply shows no
        // picture.
        if (i == 0 && !picture.isNull()) imgStep[0]->setPixmap(QPixmap::fromImage(picture));
    }
    buildPages();
    auto* picNav = named(new QFrame(this), QStringLiteral("picNav"));
    picNav->setGeometry(0, kPageHeight, kWidth, 50);
    auto* line = named(new QFrame(picNav), QStringLiteral("Line1"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(8, 0, kWidth - 16, 4);
    // The index is what cmdNav_Click receives: 0 is Cancel, 1 is Back and 2 is Next. They are made
    // in the order Back, Next, Cancel because the Tab key follows the order of creation, which
    // then matches the screen from left to right.
    cmdNav[1] = button(picNav, arrayName("cmdNav", 1), "< &Back", QRect(kWidth - 272, 14, 84, 25));
    cmdNav[1]->setToolTip(QStringLiteral("Returns to the prior page"));
    cmdNav[2] = button(picNav, arrayName("cmdNav", 2), "&Next >", QRect(kWidth - 186, 14, 84, 25));
    // This is the one default button, so Enter means Next even while Print or Copy has the focus.
    cmdNav[2]->setDefault(true);
    cmdNav[0] = button(picNav, arrayName("cmdNav", 0), "Cancel", QRect(kWidth - 94, 14, 84, 25));
    cmdNav[0]->setToolTip(QStringLiteral("Cancels the Tape Library Manager"));
    // The index is captured by value. A reference to the loop variable would dangle by the time a
    // button is clicked.
    for (int i = 0; i < 3; ++i) connect(cmdNav[size_t(i)], &QPushButton::clicked, this, [this, i] { cmdNav_Click(i); });
    setFixedSize(kWidth, kPageHeight + 50);
}

// Fills the frames in page order, with p pointing at the page being built. Widgets that other
// methods need go into members, while fixed texts are left to their parent. Signals are connected
// last, when every widget a handler may touch exists.
void frmTapeWiz::buildPages() {
    QFrame* p = fraStep[0];
    text(p, "This manager helps you perform daily tape library management tasks. It identifies which tapes to insert "
            "and remove and guides you through the process of managing the tape library device.",
         QRect(kLeft, 16, kText, 64));
    auto* frame1 = named(new QFrame(p), QStringLiteral("frame1"));
    frame1->setFrameShape(QFrame::Box);
    frame1->setFrameShadow(QFrame::Sunken);
    frame1->setGeometry(kLeft, 96, kText, 84);
    // Positions are relative to frame1, not to the page. The text ends at 340 and the button
    // starts at 352, so a wider text would run under the button.
    text(frame1, "Tip: This manager does not help you change tape settings, such as tape rotation and overwrite options.",
         QRect(10, 10, 330, 64));
    cmdTellMeMore = button(frame1, QStringLiteral("cmdTellMeMore"), "&Tell Me More...", QRect(352, 28, 116, 25));
    chkDontShowFirst = check(p, "chkDontShowFirst", "&Skip this screen in the future", QRect(kLeft, 290, 300, 22));

    p = fraStep[1];
    text(p, "Choose the Backup Service whose tape library you want to manage.", QRect(kLeft, 16, kText, 36));
    lstServers = named(new QListWidget(p), QStringLiteral("lstServers"));
    lstServers->setGeometry(kLeft, 58, 300, 220);

    p = fraStep[2];
    text(p, "A tape library device is currently paused. This condition will prevent the Backup Service from being able "
            "to back up data. It can be caused by:",
         QRect(kLeft, 10, kText, 50));
    text(p, "1) Another user pausing the library and not activating it", QRect(kLeft + 10, 62, kText - 10, 20));
    text(p, "2) Serious errors in the tape library device, forcing the Backup Service to automatically pause the device.",
         QRect(kLeft + 10, 84, kText - 10, 36));
    text(p, "Examine the system log for messages about tape library problems and take corrective actions.",
         QRect(kLeft, 124, kText, 36));
    auto* frame2 = named(new QFrame(p), QStringLiteral("Frame2"));
    frame2->setFrameShape(QFrame::Box);
    frame2->setFrameShadow(QFrame::Sunken);
    frame2->setGeometry(kLeft, 166, kText, 80);
    text(frame2, "Tip: To see the system log, click Cancel. Then expand this system in the scope pane, select the Logs "
                 "object and double-click the System Log entry.",
         QRect(10, 8, kText - 20, 64));
    chkShowMe = check(p, "chkShowMe", "&Show me", QRect(kLeft, 262, 200, 22));

    p = fraStep[3];
    text(p, "Do you want to remove the currently filling offsite tape even though it is not full?",
         QRect(kLeft, 10, kText, 36));
    // Starts empty and is kept in a member, so its text can be set once the state of the offsite
    // tape is known.
    lblOffsiteStatus = label(p, QStringLiteral("lblOffsiteStatus"), QString(), QRect(kLeft, 48, kText, 40));
    // A check box does not wrap its caption, so this one starts 6 pixels further left and is 10
    // wider than the text column to hold the long sentence.
    chkRemoveOffsite =
        check(p, "chkRemoveOffsite", "&Remove the currently filling offsite tape and start writing on a new offsite tape.",
              QRect(kLeft - 6, 92, kText + 10, 22));
    auto* background = named(new QGroupBox(QStringLiteral("Background Information"), p), QStringLiteral("Frame3"));
    // The title takes the top of the group box, hence the first text at 22. The three texts are 40
    // apart and the last ends at 138, inside the height of 150.
    background->setGeometry(kLeft, 124, kText, 150);
    text(background, "You can remove offsite tapes before they are full to store the tapes in a safe location more frequently.",
         QRect(10, 22, kText - 20, 36));
    text(background, "Removing offsite tapes before they are full will require using more tapes and storing more tapes offsite.",
         QRect(10, 62, kText - 20, 36));
    text(background, "The Tape Library Manager automatically instructs you to remove full offsite tapes.",
         QRect(10, 102, kText - 20, 36));

    p = fraStep[4];
    text(p, "The Backup Service has determined that the following tapes should be inserted and removed.",
         QRect(kLeft, 6, kText, 34));
    // Not kept in a member; its fixed name is the way to find it again, unlike the numbered names
    // that text() gives.
    label(p, QStringLiteral("lblWarning"), QStringLiteral("DO NOT insert tapes into or remove tapes from the library at this time."),
          QRect(kLeft, 40, kText, 20));
    lboTapeActions = named(new QListWidget(p), QStringLiteral("lboTapeActions"));
    lboTapeActions->setGeometry(kLeft, 62, kText, 126);
    text(p, "Clear the checkbox for any action that you do not wish to perform now.", QRect(kLeft, 192, kText, 20));
    lblTapeDetails = label(p, QStringLiteral("lblTapeDetails"), QStringLiteral("Details of selected tape"),
                           QRect(kLeft, 214, kText, 70));
    lblTapeDetails->setFrameShape(QFrame::StyledPanel);
    chkShowAllTapes = check(p, "chkShowAllTapes", "&Show all tapes", QRect(kLeft, 294, 200, 22));

    p = fraStep[5];
    text(p, "You should now remove and label the specified tapes, and then insert the tapes into empty slots as instructed.",
         QRect(kLeft, 10, kText, 36));
    lvwActions = named(new QTreeWidget(p), QStringLiteral("lvwActions"));
    lvwActions->setGeometry(kLeft, 50, 352, 226);
    // Without root decoration the tree has no expander column and reads as a plain list of one
    // column.
    lvwActions->setRootIsDecorated(false);
    lvwActions->setHeaderLabels({QStringLiteral("Tape Actions")});
    Holdfast::FullRowSelect(lvwActions);
    Holdfast::FlatHeader(lvwActions);
    // Both buttons end at kLeft + 480, flush with the right edge of the text column.
    cmdPrint = button(p, QStringLiteral("cmdPrint"), "&Print", QRect(kLeft + 360, 50, 120, 25));
    cmdCopy = button(p, QStringLiteral("cmdCopy"), "&Copy to Clipboard", QRect(kLeft + 360, 82, 120, 25));
    text(p, "When done, close the library door, then click Next.", QRect(kLeft, 284, kText, 20));

    p = fraStep[6];
    lblRunAgain = label(p, QStringLiteral("lblRunAgain"),
                        QStringLiteral("Because current onsite tapes have been removed, you should return in an hour or so "
                                       "to manage the library."),
                        QRect(kLeft, 16, kText, 40));
    text(p, "Click Finish to activate the tape library.", QRect(kLeft, 70, kText, 20));

    connect(cmdTellMeMore, &QPushButton::clicked, this, [this] { cmdTellMeMore_Click(); });
    // Unlike a click, this also fires when code moves the current row or clears the list. The row
    // is dropped here, so the handler has to find the selection itself and cope with there being
    // none.
    connect(lstServers, &QListWidget::currentRowChanged, this, [this] { lstServers_Click(); });
    // clicked follows the user or a call of click(), not setChecked(), so code can set the box
    // without running the handler.
    connect(chkShowAllTapes, &QCheckBox::clicked, this, [this] { chkShowAllTapes_Click(); });
    // The row is -1 when the list has no current item, for example after it is cleared.
    connect(lboTapeActions, &QListWidget::currentRowChanged, this, [this](int row) { ShowActionDetails(row); });
    // itemChanged fires for any change to an item already in the list, its text as well as its
    // check mark, and also when code makes the change. Code that fills or edits the list must
    // allow for that or block the signals.
    connect(lboTapeActions, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { lboTapeActions_ItemCheck(lboTapeActions->row(item)); });
    connect(cmdPrint, &QPushButton::clicked, this, [this] { cmdPrint_Click(); });
    connect(cmdCopy, &QPushButton::clicked, this, [this] { cmdCopy_Click(); });
}
