// The recovery wizard's controls: three page frames in one place, a
// picture on each, and the navigation strip along the bottom.
#include <QCoreApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>

#include "console/policies/formbuild.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/policyeditor.h"
#include "console/recovery/frmdrwizard.h"

namespace {

// The window is 700 by 380 with a strip of 44 for the buttons, which leaves pages 336 high. Text
// starts at 150, right of the picture, and is 700 - 150 - 12 = 538 wide.
constexpr int kWidth = 700;
constexpr int kHeight = 380;
constexpr int kNavHeight = 44;
constexpr int kContentLeft = 150;

using FormBuild::label;
using FormBuild::named;
using PolicyEditor::ArrayName;

}  // namespace

// Runs from the constructor, before Form_Load() touches a page. Qt parents own the controls, and
// what belongs to a page is a child of its frame, so moving, hiding or disabling the frame takes
// the content along.
void frmDRWizard::buildControls() {
    resize(kWidth, kHeight);
    const int pageHeight = kHeight - kNavHeight;
    const int contentWidth = kWidth - kContentLeft - 12;
    // These titles also appear in the window caption, and NextPage() compares against "Resume
    // backup" to know when to build the summary.
    const char* const titles[kPages] = {"Introduction", "Resume backup", "Finished"};
    for (int i = 0; i < kPages; ++i) {
        fraStep[i] = named(new QGroupBox(QString::fromLatin1(titles[i]), this), ArrayName(QStringLiteral("fraStep"), i));
        // The three frames lie on top of each other; ShowPage() moves the unused ones away. They
        // end at 336, so none covers the buttons below.
        fraStep[i]->setGeometry(0, 0, kWidth, pageHeight);
        fraStep[i]->setProperty("Tag", QStringLiteral("0"));
        imgStep[i] = named(new QLabel(fraStep[i]), ArrayName(QStringLiteral("imgStep"), i));
        imgStep[i]->setGeometry(12, 24, kContentLeft - 24, pageHeight - 36);
        imgStep[i]->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    const QString folder =
        frmProtWiz::PictureFolder.isEmpty() ? QCoreApplication::applicationDirPath() : frmProtWiz::PictureFolder;
    const QImage picture(folder + QStringLiteral("/wizard.bmp"));
    // Just the first page gets the picture here, and Setup() copies it to the others. Without a
    // readable file the pages stay without one.
    if (!picture.isNull()) imgStep[0]->setPixmap(QPixmap::fromImage(picture));

    // Introduction.
    const char* const intro[] = {
        "This wizard helps you recover the databases and catalog of a Backup Service from a prior backup tape set.",
        "The wizard prompts you for information that Quillbank will use during the recovery. The recovery process "
        "includes these steps:",
        "1. Inventory the tape libraries", "2. Locate the Backup Service databases", "3. Recover the databases",
        "4. Import the file history from the tapes into the catalog", "5. Resume backups for the system"};
    // The two paragraphs get 44 each and the five steps 22 at a spacing of 24. The steps are
    // indented by 16 and narrowed by the same 16, so the right edge stays in line.
    const int tops[] = {24, 70, 120, 144, 168, 192, 216};
    for (int i = 0; i < 7; ++i) {
        const int indent = i >= 2 ? 16 : 0;
        label(fraStep[0], ArrayName(QStringLiteral("lblIntro"), i), QString::fromLatin1(intro[i]),
              QRect(kContentLeft + indent, tops[i], contentWidth - indent, i < 2 ? 44 : 22));
    }
    cmdAdvanced = named(new QPushButton(QStringLiteral("&Advanced..."), fraStep[0]), QStringLiteral("cmdAdvanced"));
    cmdAdvanced->setToolTip(QStringLiteral("Advanced tape search options"));
    // Buttons in a dialog become the default when they take the focus unless this is off; Enter
    // stays with Next.
    cmdAdvanced->setAutoDefault(false);
    cmdAdvanced->setGeometry(kContentLeft, pageHeight - 44, 110, 26);

    // Resume backup.
    label(fraStep[1], QStringLiteral("lblResume"),
          QStringLiteral("You can choose to automatically resume backup jobs for this system. If you resume backup "
                         "immediately you will increase the load on your network and systems, since most data on the "
                         "source systems will be backed up again.  If you resume after file history is imported, only "
                         "information that has changed will be backed up."),
          QRect(kContentLeft, 24, contentWidth, 110));
    optProtectDisable = named(new QRadioButton(QStringLiteral("&Disable all backup policies temporarily."), fraStep[1]),
                              QStringLiteral("optProtectDisable"));
    optProtectPostHistory =
        named(new QRadioButton(QStringLiteral("Enable all policies after file history is &imported."), fraStep[1]),
              QStringLiteral("optProtectPostHistory"));
    optProtectPreHistory = named(
        new QRadioButton(QStringLiteral("Enable all policies after databases are &recovered, but before file history is "
                                        "restored."),
                         fraStep[1]),
        QStringLiteral("optProtectPreHistory"));
    // The explanation above ends at 24 + 110 = 134; the options follow at 146, 178 and 210.
    int top = 146;
    for (QRadioButton* option : {optProtectDisable, optProtectPostHistory, optProtectPreHistory}) {
        option->setGeometry(kContentLeft, top, contentWidth, 26);
        top += 32;
    }
    // The three options share a parent, so Qt keeps them exclusive and checking one clears the
    // others. SubmitJob() sends this default as 3.
    optProtectPostHistory->setChecked(true);

    // Finished.
    Frame1 = named(new QGroupBox(QStringLiteral("Recovery Summary"), fraStep[2]), QStringLiteral("Frame1"));
    Frame1->setGeometry(kContentLeft, 24, contentWidth, 200);
    lblSummary = label(Frame1, QStringLiteral("lblSummary"), QString(), QRect(10, 24, contentWidth - 20, 166));
    label(fraStep[2], QStringLiteral("lblFinish"), QStringLiteral("Choose Finish to recover the Backup Service."),
          QRect(kContentLeft, 236, contentWidth, 22));

    // Navigation.
    const char* const navTexts[] = {"Cancel", "< &Back", "&Next >"};
    const char* const navTips[] = {"Cancels the Backup Service Recovery Wizard", "Returns to the prior page",
                                   "Moves to the next page"};
    // With buttons 84 wide this gives 412, 516 and 608: a gap of 8 between Back and Next, and 20
    // after Cancel to set it apart.
    const int navLefts[] = {kWidth - 3 * 92 - 12, kWidth - 2 * 92, kWidth - 92};
    for (int i = 0; i < 3; ++i) {
        cmdNav[i] = named(new QPushButton(QString::fromLatin1(navTexts[i]), this), ArrayName(QStringLiteral("cmdNav"), i));
        cmdNav[i]->setToolTip(QString::fromLatin1(navTips[i]));
        cmdNav[i]->setAutoDefault(false);
        // A height of 26 in the strip of 44 leaves 9 above and 9 below.
        cmdNav[i]->setGeometry(navLefts[i], pageHeight + 9, 84, 26);
        // The index is captured by value because the loop variable is gone by the time a click
        // arrives. It is the number cmdNav_Click() switches on: 0 Cancel, 1 Back, 2 Next or
        // Finish.
        connect(cmdNav[i], &QPushButton::clicked, this, [this, i] { cmdNav_Click(i); });
    }
    cmdNav[2]->setDefault(true);
    connect(cmdAdvanced, &QPushButton::clicked, this, [this] { cmdAdvanced_Click(); });
}
