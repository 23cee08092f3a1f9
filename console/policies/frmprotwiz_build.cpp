// The wizard's controls: the page frames, the pictures, the navigation
// strip and the controls of the pages this unit knows; the controls that
// later pages own stand hidden on their frames until those pages are
// built, so the shared procedures find them by name.
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "console/policies/frmprotwiz.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"

namespace {

// Sizes are in pixels. The form is 520 by 360 and its bottom 44 go to the navigation strip, which
// leaves 316 for a page. Page contents start at x = 140, right of the picture, and are 520 - 140 -
// 12 = 368 wide. The data and finish units hold 140 and 368 as constants of their own, so a change
// here has to be carried over by hand.
constexpr int kWidth = 520;
constexpr int kHeight = 360;
constexpr int kNavHeight = 44;
constexpr int kContentLeft = 140;

// The index is the page number that the other procedures use, such as 4 for the kind of data, 9
// for the names and 11 for the summary, so the order here cannot change alone. A title too many
// fails to compile; one too few would leave a null pointer and a frame without a title.
const char* const kTitles[frmProtWiz::kPages] = {"Introduction",
                                                 "Choose source and backup systems",
                                                 "Configure the replication mapping default",
                                                 "Configure replication mappings",
                                                 "Select what to back up",
                                                 "Back up the Registry?",
                                                 "Select files to back up",
                                                 "Database Option",
                                                 "Create a schedule",
                                                 "Choose a name",
                                                 "Choose the policy priority",
                                                 "Finished"};

using FormBuild::label;
using FormBuild::named;

// A control a later page owns: there by name, not shown yet.
template <class T>
T* later(T* control, const QString& name) {
    // In Qt a child hidden explicitly stays hidden when its parent is shown. The control therefore
    // does not appear with its page until something shows it, as place() does in the data unit.
    named(control, name)->hide();
    return control;
}

}  // namespace

// The frames come first because the controls below are created as their children and so are owned
// by them. buildDataPages, buildFinishPage and buildMappingPages use these frames or look up
// controls made here by name, so this has to run before them, and a name changed here has to be
// changed there.
void frmProtWiz::buildPages() {
    using PolicyEditor::ArrayName;
    resize(kWidth, kHeight);
    const int pageHeight = kHeight - kNavHeight;
    for (int i = 0; i < kPages; ++i) {
        // The frames lie on top of one another in the same rectangle, so the one that is visible
        // decides which page is seen.
        fraStep[i] = named(new QGroupBox(QString::fromLatin1(kTitles[i]), this), ArrayName(QStringLiteral("fraStep"), i));
        fraStep[i]->setGeometry(0, 0, kWidth, pageHeight);
        fraStep[i]->setProperty("Tag", QStringLiteral("0"));
        // Pages from kImages on get no picture, and imgStep is not set for them here. A picture
        // spans x = 12 to 128, which leaves a gap of 12 before the contents at 140.
        if (i < kImages) {
            imgStep[i] = named(new QLabel(fraStep[i]), ArrayName(QStringLiteral("imgStep"), i));
            imgStep[i]->setGeometry(12, 24, kContentLeft - 24, pageHeight - 36);
            imgStep[i]->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        }
    }
    const int contentWidth = kWidth - kContentLeft - 12;

    // Page 0: the introduction.
    auto* intro = named(new QFrame(fraStep[0]), ArrayName(QStringLiteral("fraLV"), 0));
    intro->setGeometry(kContentLeft, 24, contentWidth, 210);
    const char* const introTexts[] = {
        "This wizard helps you create a new backup policy. To completely back up a system, create:",
        "1. A policy that backs up all the files and directories on the system,",
        "2. An additional policy for each database and application on the system, and",
        "3. A policy that backs up the NT Registry.", "The wizard allows you to create one policy at a time."};
    const int introTops[] = {0, 48, 82, 116, 160};
    for (int i = 0; i < 5; ++i)
        label(intro, ArrayName(QStringLiteral("lblIntro"), i), QString::fromLatin1(introTexts[i]),
              QRect(i >= 1 && i <= 3 ? 12 : 0, introTops[i], contentWidth - (i >= 1 && i <= 3 ? 12 : 0), 34));
    chkDontShowFirst = named(new QCheckBox(QStringLiteral("&Skip this screen in the future."), fraStep[0]),
                             QStringLiteral("chkDontShowFirst"));
    chkDontShowFirst->setGeometry(kContentLeft, pageHeight - 40, contentWidth, 22);

    // Page 1: the systems.
    QWidget* p1 = fraStep[1];
    label(p1, ArrayName(QStringLiteral("lblChooseSys"), 0),
          QStringLiteral("Choose one source system and one backup system from the lists below:"),
          QRect(kContentLeft, 24, contentWidth, 34));
    // Two columns with a gap of 12: (368 - 12) / 2 = 178. The second starts at 140 + 178 + 12 =
    // 330 and ends at 508, 12 short of the frame's edge.
    const int half = (contentWidth - 12) / 2;
    label(p1, ArrayName(QStringLiteral("lblChooseSys"), 1), QStringLiteral("Source system"), QRect(kContentLeft, 64, half, 18));
    label(p1, ArrayName(QStringLiteral("lblChooseSys"), 2), QStringLiteral("Backup system"),
          QRect(kContentLeft + half + 12, 64, half, 18));
    lstSource = named(new QListWidget(p1), QStringLiteral("lstSource"));
    lstSource->setGeometry(kContentLeft, 84, half, 150);
    lstTarget = named(new QListWidget(p1), QStringLiteral("lstTarget"));
    lstTarget->setGeometry(kContentLeft + half + 12, 84, half, 150);
    const char* const modes[] = {"&Back up to tape", "&Replicate to disk"};
    // Index 0 is tape and 1 is disk. The other units ask optBackup[0] for the choice and take
    // anything else as replication.
    for (int i = 0; i < 2; ++i) {
        optBackup[i] = named(new QRadioButton(QString::fromLatin1(modes[i]), p1), ArrayName(QStringLiteral("optBackup"), i));
        optBackup[i]->setGeometry(kContentLeft, 244 + 24 * i, contentWidth, 22);
        // A switch between the two buttons emits toggled twice, once for the button going off and
        // once for the one going on. The test on the new state leaves one optBackup_Click per
        // switch.
        connect(optBackup[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) optBackup_Click(i);
        });
    }
    // The lambda captures the wizard and not the page number, so CurPage is read when the
    // selection changes and not when the connection is made.
    connect(lstSource, &QListWidget::itemSelectionChanged, this, [this] { UpdateNav(CurPage); });
    connect(lstTarget, &QListWidget::itemSelectionChanged, this, [this] { UpdateNav(CurPage); });

    // The controls of the later pages that this frame's procedures reach.
    later(new QLabel(QStringLiteral("This is the first time you have used XXX as a targetYYY. To change the default location "
                                    "for storing data replicated to it, click on Browse."),
                     fraStep[2]),
          QStringLiteral("lblDefMapping"));
    later(new QLineEdit(fraStep[2]), QStringLiteral("txtDefaultPath"));
    // The capital triples are placeholders. EnterMappingsPage fills XXX and AAA with the source's
    // name and YYY and BBB with the target's.
    later(new QLabel(QStringLiteral("This is the first time you have configured replication from XXX to YYY. Replication "
                                    "mappings specify where data from AAA is stored on BBB."),
                     fraStep[3]),
          QStringLiteral("lblMapping"));
    later(new QTreeWidget(fraStep[3]), QStringLiteral("lvwMappings"));
    later(new QLineEdit(fraStep[3]), QStringLiteral("txtMap"));
    const char* const kinds[] = {"&All files and directories", "&Selected files and directories", "The &Registry"};
    // The index is the kind of data that the other units test: 0 for all files, 1 for selected
    // files, 2 for the Registry. Their toggled signals are connected later, in buildDataPages.
    for (int i = 0; i < 3; ++i) later(new QRadioButton(QString::fromLatin1(kinds[i]), fraStep[4]), ArrayName(QStringLiteral("optInfo"), i));
    later(new QLabel(QStringLiteral("We noticed that you are not currently backing up the NT system Registry on XXX to the "
                                    "YYY on ZZZ. Would you like to create an additional policy to back up the Registry?"),
                     fraStep[5]),
          QStringLiteral("lblRegistry"));
    auto* protReg = later(new QCheckBox(QStringLiteral("&Yes. Create an additional policy to back up the Registry."), fraStep[5]),
                          QStringLiteral("chkProtReg"));
    // The third state is needed because EnterDataPage turns PartiallyChecked into Checked when
    // page 5 opens. The procedures that make, name or describe the extra policy compare with
    // Checked exactly, so a partial check counts as no.
    protReg->setTristate(true);
    later(new QPushButton(fraStep[7]), QStringLiteral("cmdAdvDBOpt"));
    later(new QLabel(QStringLiteral("Choose the time periods when the XXX job will run."), fraStep[8]), QStringLiteral("lblSched"));
    for (int i = 0; i < 2; ++i) {
        auto* name = later(new QLineEdit(fraStep[9]), ArrayName(QStringLiteral("txtPolicyName"), i));
        // Box 0 names the file policy and box 1 the Registry policy. textChanged also fires for
        // setText, so the navigation is brought up to date when PrepareNamesPage fills in a
        // default name.
        connect(name, &QLineEdit::textChanged, this, [this] { UpdateNav(CurPage); });
    }
    // This frame is made with named() and not later(), so it shows with page 10; the label inside
    // it stays hidden until it is shown itself.
    auto* priority = named(new QFrame(fraStep[10]), ArrayName(QStringLiteral("fraLV"), 10));
    priority->setGeometry(kContentLeft, 24, contentWidth, pageHeight - 36);
    later(new QLabel(QStringLiteral("You have created multiple policies for backing up data from XXX to the YYY on ZZZ. You "
                                    "need to set the priority of this policy. Quillbank will back up each file and directory "
                                    "with one policy, eliminating redundant backups."),
                     priority),
          ArrayName(QStringLiteral("lblPriority"), 0));

    // Page 11.
    chkShowMe = named(new QCheckBox(QStringLiteral("&Show me"), fraStep[11]), QStringLiteral("chkShowMe"));
    // A first position at the foot of the page; buildFinishPage moves the box up beside its tip.
    chkShowMe->setGeometry(kContentLeft, pageHeight - 40, contentWidth, 22);

    // The strip has to be built before the next line, which connects its three buttons. The index
    // passed on tells cmdNav_Click which one was pressed.
    BuildNav(kNavHeight, QStringLiteral("Cancels the wizard"));
    for (int i = 0; i < 3; ++i) connect(cmdNav[i], &QPushButton::clicked, this, [this, i] { cmdNav_Click(i); });
}
