// The wizard's controls: the page frames with their pictures, the
// navigation strip, and the controls of every page, each under its
// designed name.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"
#include "console/restore/frmrestwiz.h"

namespace {

constexpr int kWidth = 520;
// The page frames get what the navigation strip leaves: 360 - 44 = 316 pixels.
constexpr int kHeight = 360;
constexpr int kNavHeight = 44;
// Text and controls start here; the space to the left belongs to the page picture.
constexpr int kLeft = 140;
constexpr int kRight = kWidth - 12;
// 508 - 140 = 368 pixels, the full width for a control beside the picture.
constexpr int kContent = kRight - kLeft;

// One title per page, in page order. They are more than display text: LeavePage compares them to
// know which page it is leaving, so a changed wording must be changed there too.
const char* const kTitles[frmRestWiz::kPages] = {"Introduction",
                                                 "Choose the original system",
                                                 "Choose the Backup Service",
                                                 "What do you want to restore?",
                                                 "Restore current or historic version?",
                                                 "Select files to restore",
                                                 "Search for historic versions?",
                                                 "Select historic version",
                                                 "Choose a name",
                                                 "Finished"};

using FormBuild::label;
using FormBuild::named;
using PolicyEditor::ArrayName;

// Names and places a new control and returns it with its own type, ready to be stored in a member.
template <class T>
T* at(T* control, const QString& name, const QRect& where) {
    named(control, name)->setGeometry(where);
    return control;
}

}  // namespace

// Makes the page frames first, because the controls that follow take them as parents. The frames
// all occupy the same place; Setup parks them and ShowPage brings in one at a time.
void frmRestWiz::build() {
    resize(kWidth, kHeight);
    const int pageHeight = kHeight - kNavHeight;
    for (int i = 0; i < kPages; ++i) {
        fraStep[i] = named(new QGroupBox(QString::fromLatin1(kTitles[i]), this), ArrayName(QStringLiteral("fraStep"), i));
        fraStep[i]->setGeometry(0, 0, kWidth, pageHeight);
        // The Tag holds the number of the page to go back to, as text; NextPage writes it and
        // reads it.
        fraStep[i]->setProperty("Tag", QStringLiteral("0"));
        imgStep[i] = named(new QLabel(fraStep[i]), ArrayName(QStringLiteral("imgStep"), i));
        // The picture column is 116 wide and 280 high. It stays empty until Setup loads the image,
        // and a small image sits in the top left corner.
        imgStep[i]->setGeometry(12, 24, kLeft - 24, pageHeight - 36);
        imgStep[i]->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    // Adds an explanatory label to a page. index is the number in the label's name, not the page:
    // page 1 has label 12, and page 4 has labels 4 and 8. The numbers have gaps, which the map
    // lblStep allows for.
    auto step = [this](int page, int index, const char* text, int top, int height) {
        lblStep[index] = label(fraStep[page], ArrayName(QStringLiteral("lblStep"), index), QString::fromUtf8(text),
                               QRect(kLeft, top, kContent, height));
    };

    // Page 0.
    step(0, 0,
         "This wizard allows you to restore the data and Registries that have been backed up to a Quillbank Backup Service. "
         "You can restore the most recent version of a backed up file or restore a historic version.",
         28, 80);
    // Setup reads this box to choose the first page, and SetNavButtons reads it again to decide
    // whether page 1 has a way back.
    chkDontShowFirst = at(new QCheckBox(QStringLiteral("&Skip this screen in the future."), fraStep[0]),
                          QStringLiteral("chkDontShowFirst"), QRect(kLeft, pageHeight - 40, kContent, 20));

    // Page 1: the systems, with their full names beside them unseen.
    step(1, 12, "Choose the system that originally had the data that you want to restore.", 28, 34);
    lstTargets = at(new QListWidget(fraStep[1]), QStringLiteral("lstTargets"), QRect(kLeft, 66, kContent, pageHeight - 80));
    lstFullnames = at(new QListWidget(fraStep[1]), QStringLiteral("lstFullnames"), QRect(kLeft, 66, kContent, 40));
    // Hidden explicitly, so it stays out of sight when ShowPage shows its page.
    lstFullnames->hide();

    // Page 2.
    step(2, 1, "Choose the Backup Service from which you want to restore the data.", 28, 34);
    // LeavePage looks up the server by the text of the selected row, so a row's text must be a
    // name FindServer knows.
    lstHoldfasts = at(new QListWidget(fraStep[2]), QStringLiteral("lstHoldfasts"), QRect(kLeft, 66, kContent, pageHeight - 80));

    // Page 3.
    lblWhatToRestore = label(fraStep[3], QStringLiteral("lblWhatToRestore"), QString(), QRect(kLeft, 28, kContent, 48));
    // The four choices on this page exclude each other because they share the page as parent. The
    // pair on page 4 has its own parent, so a choice there leaves this one alone.
    optAllFiles = at(new QRadioButton(QStringLiteral("&All files and directories (not including the Registry)"), fraStep[3]),
                     QStringLiteral("optAllFiles"), QRect(kLeft, 84, kContent, 22));
    optVolume = at(new QRadioButton(QStringLiteral("A &volume:"), fraStep[3]), QStringLiteral("optVolume"), QRect(kLeft, 112, 90, 22));
    // Sits on the line of optVolume, 96 to the right, just past the option's 90 pixels.
    cboDrive = at(new QComboBox(fraStep[3]), QStringLiteral("cboDrive"), QRect(kLeft + 96, 112, 80, 22));
    optFiles = at(new QRadioButton(QStringLiteral("Selected &files and directories"), fraStep[3]), QStringLiteral("optFiles"),
                  QRect(kLeft, 140, kContent, 22));
    optRegistry = at(new QRadioButton(QStringLiteral("The &Registry"), fraStep[3]), QStringLiteral("optRegistry"),
                     QRect(kLeft, 168, kContent, 22));
    // Indented by 18 under the Registry option; Setup clears it each time the wizard loads.
    lblNoRegistry = label(fraStep[3], QStringLiteral("lblNoRegistry"), QString(), QRect(kLeft + 18, 192, kContent - 18, 48));

    // Page 4.
    step(4, 4,
         "You can restore the most current copy of the data or you can use Time-Slice Restore to restore a historic version.  "
         "Time-Slice Restore allows you to choose which version to restore from a list of all backups of the data.",
         28, 66);
    // This choice decides the way on: with it the wizard goes to the name, without it to the
    // search on page 6.
    optCurrent = at(new QRadioButton(QStringLiteral("&Restore the most current copy in the Backup Service"), fraStep[4]),
                    QStringLiteral("optCurrent"), QRect(kLeft, 100, kContent, 22));
    optTimeSlice = at(new QRadioButton(QStringLiteral("&Use Time-Slice Restore to restore a historic version"), fraStep[4]),
                      QStringLiteral("optTimeSlice"), QRect(kLeft, 128, kContent, 22));
    step(4, 8,
         "Tip: Since Quillbank backs up data continuously, the most current backup is often the same as the data on the original "
         "system.  You may need to use Time-Slice Restore to restore prior versions of recently changed data.",
         170, 80);

    // Pages 6 and 7 are built at this point, after the frames they need. Their place in the
    // sequence also counts for the Tab key, which by default follows the order of creation.
    buildHistoricPages();

    // Page 8.
    step(8, 10, "What would you like to call this restore job?", 28, 34);
    QLabel* nameLabel = label(fraStep[8], QStringLiteral("Label2"), QStringLiteral("N&ame:"), QRect(kLeft, 74, 50, 20));
    txtName = at(new QLineEdit(fraStep[8]), QStringLiteral("txtName"), QRect(kLeft + 52, 72, kContent - 52, 22));
    // The buddy is what makes Alt+A in the label move the focus to the name box.
    nameLabel->setBuddy(txtName);
    cmdOptions = at(new QPushButton(QStringLiteral("&Options..."), fraStep[8]), QStringLiteral("cmdOptions"),
                    QRect(kRight - 90, 110, 90, 26));

    // Page 9.
    label(fraStep[9], QStringLiteral("Label5"), QStringLiteral("Restore Summary"), QRect(kLeft, 24, kContent, 18));
    // 150 high from 44, so the summary ends at 194, above the hint at 200.
    txtSummary = at(new QPlainTextEdit(fraStep[9]), QStringLiteral("txtSummary"), QRect(kLeft, 44, kContent, 150));
    // The text can still be selected and copied, but not edited.
    txtSummary->setReadOnly(true);
    label(fraStep[9], QStringLiteral("Label4"), QStringLiteral("Click Finish to start this restore job."), QRect(kLeft, 200, kContent, 18));
    chkShowMe = at(new QCheckBox(QStringLiteral("&Show me"), fraStep[9]), QStringLiteral("chkShowMe"), QRect(kLeft, 222, kContent, 20));
    lblTip = label(fraStep[9], QStringLiteral("lblTip"), QString(), QRect(kLeft, 246, kContent, 60));

    // Takes the same height that was kept free of the page frames, so the strip and the pages do
    // not overlap.
    BuildNav(kNavHeight, QStringLiteral("Cancels the Restore Wizard"));
}

// Builds page 6, where the kind of search is chosen, and page 7, where the versions found are
// listed. It needs fraStep to be filled, and sets label 5 directly because the step helper is
// local to build.
void frmRestWiz::buildHistoricPages() {
    QGroupBox* six = fraStep[6];
    lblStep[5] = label(six, QStringLiteral("lblStep(5)"),
                       QStringLiteral("Quillbank can restore the latest version of the files backed up as of a specific date and time. "
                                      "Or it can scan the Backup Service to locate all backups of the selected files and allow you "
                                      "to choose the version to restore."),
                       QRect(kLeft, 24, kContent, 62));
    // The three ways to search exclude each other through the shared parent. chkAtMost is a check
    // box and so remains free beside them.
    optLast = at(new QRadioButton(QStringLiteral("&Restore files as they were backed up on"), six), QStringLiteral("optLast"),
                 QRect(kLeft, 90, kContent, 20));
    txtLastDateTime = at(new QLineEdit(six), QStringLiteral("txtLastDateTime"), QRect(kLeft + 18, 112, 200, 22));
    // Dates are not typed: the button beside the box opens PickDate for it, so the text keeps the
    // form the code writes.
    txtLastDateTime->setReadOnly(true);
    cmdLastDateTime = at(new QPushButton(QStringLiteral("..."), six), QStringLiteral("cmdLastDateTime"), QRect(kLeft + 222, 112, 26, 22));
    optWithin = at(new QRadioButton(QStringLiteral("&Locate backups within"), six), QStringLiteral("optWithin"),
                   QRect(kLeft, 142, 150, 20));
    txtWithinCount = at(new QLineEdit(six), QStringLiteral("txtWithinCount"), QRect(kLeft + 152, 140, 44, 22));
    cboWithinCount = at(new QComboBox(six), QStringLiteral("cboWithinCount"), QRect(kLeft + 200, 140, 90, 22));
    label(six, QStringLiteral("Label1"), QStringLiteral("of"), QRect(kLeft + 296, 143, 20, 18));
    txtWithinDateTime = at(new QLineEdit(six), QStringLiteral("txtWithinDateTime"), QRect(kLeft + 18, 166, 200, 22));
    // Read-only for the same reason as the box above; cmdWithinDateTime changes it.
    txtWithinDateTime->setReadOnly(true);
    cmdWithinDateTime = at(new QPushButton(QStringLiteral("..."), six), QStringLiteral("cmdWithinDateTime"),
                           QRect(kLeft + 222, 166, 26, 22));
    optAll = at(new QRadioButton(QStringLiteral("Locate &all backups available"), six), QStringLiteral("optAll"),
                QRect(kLeft, 196, kContent, 20));
    // The row reads as a sentence, such as "Show only one back up every 2 hours", with the count
    // and unit beside it.
    chkAtMost = at(new QCheckBox(QStringLiteral("&Show only one back up every"), six), QStringLiteral("chkAtMost"),
                   QRect(kLeft, 230, 190, 20));
    txtAtMostCount = at(new QLineEdit(six), QStringLiteral("txtAtMostCount"), QRect(kLeft + 192, 228, 44, 22));
    cboAtMostCount = at(new QComboBox(six), QStringLiteral("cboAtMostCount"), QRect(kLeft + 240, 228, 90, 22));
    // The unit lists: their length in minutes as item data (a month and
    // a year at their average length).
    const char* const units[] = {"minutes", "hours", "days", "weeks", "months", "years"};
    // Matched to units by position. A month counts 30.5 days and a year 365.25, so 12 months give
    // 527040 minutes, 1080 more than 1 year. InitControls picks its defaults by index, so a new
    // order changes them as well.
    const int minutes[] = {1, 60, 1440, 10080, 43920, 525960};
    for (QComboBox* box : {cboWithinCount, cboAtMostCount})
        for (int i = 0; i < 6; ++i) box->addItem(QString::fromLatin1(units[i]), minutes[i]);
    // Both counts take up to four digits. The largest, 9999 years, is 5259074040 minutes, more
    // than a 32-bit integer holds, so the product needs a wider type.
    for (QLineEdit* count : {txtWithinCount, txtAtMostCount}) {
        count->setMaxLength(4);
        // The pattern also accepts an empty box, so whoever reads a count must expect one. The
        // validator belongs to its box and is deleted with it; it guards typing, not setText.
        count->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), count));
    }

    QGroupBox* seven = fraStep[7];
    // Left empty here and 76 high, which leaves room for several lines.
    lblHistoricVersion = label(seven, QStringLiteral("lblHistoricVersion"), QString(), QRect(kLeft, 22, kContent, 76));
    QLabel* versionsLabel =
        label(seven, QStringLiteral("Label3"), QStringLiteral("&Backup dates and times"), QRect(kLeft, 100, kContent, 18));
    // 100 narrower than the page, so it ends at 408 and the Stop button fits from 414 to 508.
    lstVersions = at(new QListWidget(seven), QStringLiteral("lstVersions"), QRect(kLeft, 120, kContent - 100, 120));
    // Alt+B in the label moves the focus to the list.
    versionsLabel->setBuddy(lstVersions);
    lstDates = at(new QListWidget(seven), QStringLiteral("lstDates"), QRect(kLeft, 120, 40, 40));
    // Hidden on its own account, so showing page 7 does not reveal it on top of the visible list.
    lstDates->hide();
    // Works while the page's scan is running, which navClick starts after the page is shown.
    cmdStop = at(new QPushButton(QStringLiteral("&Stop scanning"), seven), QStringLiteral("cmdStop"), QRect(kRight - 94, 120, 94, 26));
    label(seven, QStringLiteral("Label6"),
          QStringLiteral("Quillbank will restore the latest version of each selected file in the Backup Service at that date and time."),
          QRect(kLeft, 246, kContent, 48));
}

