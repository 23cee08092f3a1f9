// The options dialog's controls: the tab strip over three borderless
// pages, each control under its designed name.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>

#include "console/pagetabs.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"
#include "console/restore/frmrestoreopt.h"

namespace {

using FormBuild::label;
using FormBuild::named;
using PolicyEditor::ArrayName;

// Client size in pixels; the page and button positions below are worked out from it, so a change
// here moves them together.
constexpr int kWidth = 430;
constexpr int kHeight = 340;
constexpr int kPageTop = 34;
// 398 pixels: the pages start 16 from the left edge and stop 16 short of the right one.
constexpr int kPageWidth = kWidth - 32;
// Pages begin at kPageTop + 6 = 40, so 250 carries them down to 290, clear of the buttons at
// kHeight - 36 = 304.
constexpr int kPageHeight = 250;

// Gives a new control its name and place and hands it back with its own type, so one expression
// can make it and store it in a member.
template <class T>
T* at(T* control, const QString& name, const QRect& where) {
    named(control, name)->setGeometry(where);
    return control;
}

}  // namespace

// Fills the dialog's control members. Each control has the dialog, a page or a group box as
// parent, so Qt deletes it with the dialog. The checks and texts set here are starting values;
// cboPath and cboLink are left without entries.
void frmRestoreOpt::build() {
    resize(kWidth, kHeight);
    // The hook below reads CurrentTab at the moment of the click, so CurrentTab must still name
    // the page being left when it runs. Cancelling lets the change through without validation.
    auto* tabs = new CPageTabs(this);
    // A change of tab (by mouse or keys) is refused while the page shown
    // does not pass.
    tabs->BeforeClick = [this] { return Cancelling || ValidateTab(CurrentTab); };
    TabStrip1 = at(tabs, QStringLiteral("TabStrip1"), QRect(8, 8, kWidth - 16, 26));
    // The order of the tabs is the order of fraTab: tab 1, Redirect, belongs to fraTab[1].
    for (const char* tab : {"Overwrite", "Redirect", "Job"}) TabStrip1->addTab(QString::fromLatin1(tab));
    for (int i = 0; i < 3; ++i) {
        // The three pages are children of the dialog, not of the strip, and share one rectangle,
        // so the strip does not switch them by itself.
        fraTab[i] = at(new QFrame(this), ArrayName(QStringLiteral("fraTab"), i), QRect(16, kPageTop + 6, kPageWidth, kPageHeight));
        fraTab[i]->setFrameShape(QFrame::NoFrame);
    }
    const int w = kPageWidth;

    // Overwrite.
    QFrame* page = fraTab[0];
    label(page, QStringLiteral("Label1"), QStringLiteral("How do you want duplicate filenames handled?"), QRect(0, 0, w, 20));
    const char* const options[] = {"&Always overwrite existing file with restored file",
                                   "&Overwrite existing file only if restored file is newer",
                                   "Auto-rename the &restored file (add .001, .002, ...)",
                                   "Auto-rename the &existing file (add .001, .002, ...)", "Do &not overwrite existing file"};
    // The first two options are 46 apart instead of 28 to leave room for the check box beneath
    // each, at tops[i] + 22, which is 48 and 94.
    const int tops[] = {26, 72, 118, 146, 174};
    for (int i = 0; i < 5; ++i) {
        optOverwrite[i] = at(new QRadioButton(QString::fromLatin1(options[i]), page), ArrayName(QStringLiteral("optOverwrite"), i),
                             QRect(0, tops[i], w, 22));
        // The options keep their group by hand: a job's flags may choose none.
        optOverwrite[i]->setAutoExclusive(false);
    }
    // With auto-exclusion off, checking this option clears no other; it stands alone here because
    // the rest start unchecked.
    optOverwrite[2]->setChecked(true);
    for (int i = 0; i < 2; ++i)
        chkOverwrite[i] = at(new QCheckBox(QStringLiteral("Overwrite open files when system is restarted"), page),
                             ArrayName(QStringLiteral("chkOverwrite"), i), QRect(20, tops[i] + 22, w - 20, 20));
    // A cover for the whole page, parked far to the left. It is made after the options and so lies
    // above them; without the filled background they would show through it.
    picHide = at(new QFrame(page), QStringLiteral("picHide"), QRect(-10000, 0, w, kPageHeight));
    picHide->setAutoFillBackground(true);
    label(picHide, QStringLiteral("Label4"), QStringLiteral("Overwrite options do not apply to non-redirected Registry restore jobs"),
          QRect(20, 60, w - 40, 60));

    // Redirect.
    page = fraTab[1];
    label(page, QStringLiteral("lblStep(0)"),
          QStringLiteral("Quillbank will restore files back to the original system by default.  If you want to restore the data to a "
                         "different system, or to a different directory, choose the Redirect option below."),
          QRect(0, 0, w, 62));
    chkRedirect = at(new QCheckBox(QStringLiteral("&Redirect files to a different location?"), page), QStringLiteral("chkRedirect"),
                     QRect(0, 66, w, 22));
    label(page, QStringLiteral("Label2"), QStringLiteral("System to restore to:"), QRect(20, 96, 130, 20));
    cboPath = at(new QComboBox(page), QStringLiteral("cboPath"), QRect(150, 94, w - 150, 22));
    label(page, QStringLiteral("Label3"), QStringLiteral("Path to restore to:"), QRect(20, 126, 130, 20));
    // With w = 398 the box runs from 150 to 308, which leaves 6 pixels before the Browse button at
    // 314.
    txtPath = at(new QLineEdit(page), QStringLiteral("txtPath"), QRect(150, 124, w - 240, 22));
    cmdBrowse = at(new QPushButton(QStringLiteral("Bro&wse..."), page), QStringLiteral("cmdBrowse"), QRect(w - 84, 123, 84, 24));
    optKeepDirs = at(new QRadioButton(QStringLiteral("&Preserve directories"), page), QStringLiteral("optKeepDirs"),
                     QRect(20, 160, w - 20, 22));
    optNoDirs = at(new QRadioButton(QStringLiteral("&Don't preserve directories"), page), QStringLiteral("optNoDirs"),
                   QRect(20, 186, w - 20, 22));
    // These two exclude each other through their common parent, the page. The overwrite options
    // have a different parent and are not affected.
    optKeepDirs->setChecked(true);

    // Job.
    page = fraTab[2];
    auto* logging = at(new QGroupBox(QStringLiteral("Restore Logging"), page), QStringLiteral("Frame2"), QRect(0, 0, w, 84));
    label(logging, QStringLiteral("lblStep(1)"),
          QStringLiteral("You can choose to log all files restored by this job in addition to having all errors logged."),
          QRect(10, 20, w - 20, 34));
    chkLogAll = at(new QCheckBox(QStringLiteral("&Log all files"), logging), QStringLiteral("chkLogAll"), QRect(10, 56, w - 20, 22));
    auto* net = at(new QGroupBox(QStringLiteral("Network Consumption"), page), QStringLiteral("fraNetUtil"), QRect(0, 92, w, 156));
    label(net, QStringLiteral("lblStep(2)"),
          QStringLiteral("By default the restore will happen as fast as the restored data can be sent over the network. To limit the "
                         "network consumption, you can change the maximum amount of the network that Quillbank will use."),
          QRect(10, 18, w - 20, 62));
    optGlobalDefaults = at(new QRadioButton(QStringLiteral("Use as &much of the network as needed to run the restore job"), net),
                           QStringLiteral("optGlobalDefaults"), QRect(10, 82, w - 20, 22));
    optNetUtil = at(new QRadioButton(QStringLiteral("Use &up to"), net), QStringLiteral("optNetUtil"), QRect(10, 112, 80, 22));
    txtPercent = at(new QLineEdit(QStringLiteral("100"), net), QStringLiteral("txtPercent"), QRect(92, 112, 40, 22));
    label(net, QStringLiteral("Label5"), QStringLiteral("% of a"), QRect(136, 115, 40, 18));
    // The unit text on either side makes the row read as one sentence: up to 100 % of a chosen
    // network link.
    cboLink = at(new QComboBox(net), QStringLiteral("cboLink"), QRect(178, 112, 100, 22));
    label(net, QStringLiteral("Label6"), QStringLiteral("network link"), QRect(284, 115, 90, 18));
    // Both network options must stay children of the group box, since the shared parent is what
    // makes them exclusive.
    optGlobalDefaults->setChecked(true);

    cmdOK = at(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOK"), QRect(kWidth - 184, kHeight - 36, 80, 26));
    cmdCancel = at(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"), QRect(kWidth - 92, kHeight - 36, 80, 26));
    // Enter in a text box presses OK. A focused push button still takes Enter for itself, as is
    // usual in a QDialog.
    cmdOK->setDefault(true);
}
