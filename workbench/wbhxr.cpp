/*
 * Runs a three-page wizard that gathers two choices for a recovery. The pages are linked by
 * number, 208 to 209 to 210, through the values their next and back methods return. What the user
 * picks is kept in the sheet, not in the pages: the introduction page changes scanChoice through
 * its Advanced dialog, and the resume page sets policyChoice. No page starts the recovery itself.
 */
#include "workbench/wbhxr.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "terminal/uiseam.h"
#include "workbench/wbrecoverydlg.h"
#include "workbench/wbrestorepages.h"
#include "workbench/wbwidgets.h"

namespace {

QLabel* hxrText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The sheet must start on an id that one of the added pages has; 208 is the introduction. Each
// page gets the sheet pointer so that it can reach the shared choices.
CPropsheetHXR::CPropsheetHXR(CObServer* s, QWidget* parent) : CWizardSheet(parent), server(s) {
    setProperty("templateId", 0);
    AddPage(new CWizDIntro(this));
    AddPage(new CWizDResumeBackup(this));
    AddPage(new CWizDFinish(this));
    setStartId(208);
}

// ---- 208 ----

CWizDIntro::CWizDIntro(CPropsheetHXR* sheet)
    : CWizardPage(208, QStringLiteral("Holdfast Recovery Wizard - Introduction"), RestoreWizardPicture(188)),
      hxr_(sheet) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(hxrText(QStringLiteral("This wizard helps you recover the databases and catalogs of a Holdfast "
                                             "server from a prior backup tape set."),
                              body()));
    layout->addWidget(
        hxrText(QStringLiteral("By default, the wizard will automatically perform the following steps:"), body()));
    layout->addWidget(new QLabel(QStringLiteral("1. Inventory the tape libraries\n2. Locate the policy databases\n3. "
                                                "Restore the most recent policy database\n4. Import the file history "
                                                "from the tapes\n5. Resume protection of the systems"),
                                 body()));
    layout->addWidget(new QLabel(QStringLiteral("Please select Next to begin..."), body()));
    auto* advanced = wb::named(new QPushButton(QStringLiteral("&Advanced..."), body()), 1180);
    layout->addWidget(advanced, 0, Qt::AlignLeft);
    layout->addStretch(1);
    connect(advanced, &QPushButton::clicked, this, &CWizDIntro::OnAdvanced);
}

void CWizDIntro::OnSetActive() { sheet()->SetWizardButtons(kNext); }

// The dialog opens on the choice made before, and only an accepted dialog writes back, so Cancel
// leaves scanChoice as it was.
void CWizDIntro::OnAdvanced() {
    CDlgTapeSearchOptions dialog(this);
    dialog.setChoice(hxr_->scanChoice);
    if (UiSeam().RunDialog(dialog) == QDialog::Accepted) hxr_->scanChoice = dialog.choice();
}

// ---- 209 ----

CWizDResumeBackup::CWizDResumeBackup(CPropsheetHXR* sheet)
    : CWizardPage(209, QStringLiteral("Holdfast Recovery Wizard - Resume backup?"), RestoreWizardPicture(188)),
      hxr_(sheet) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(hxrText(QStringLiteral("You can choose whether or not to resume backup up the source system(s).  "
                                             "If you choose to reume immediately you will increase the load on your "
                                             "network and systems, since most data on the source systems will be "
                                             "backed up."),
                              body()));
    layout->addWidget(hxrText(
        QStringLiteral("If you resume after the history is imported, only information that has changed will be backed up."),
        body()));
    // The position in radios_ is the value of choice, so the order of these three must match
    // kPolicy in OnWizardNext. The buttons share one parent, which makes Qt keep at most one of
    // them checked.
    radios_[0] = wb::named(new QRadioButton(QStringLiteral("&Enable all policy when databases are restored,\nbut "
                                                           "before file history is restored"),
                                            body()),
                           1357);
    radios_[1] =
        wb::named(new QRadioButton(QStringLiteral("Enable all policy when file history is imported"), body()), 1358);
    radios_[2] =
        wb::named(new QRadioButton(QStringLiteral("Disable all protection policies temporarily"), body()), 1359);
    for (QRadioButton* r : radios_) layout->addWidget(r);
    layout->addStretch(1);
}

void CWizDResumeBackup::OnSetActive() {
    sheet()->SetWizardButtons(kBackNext);
    // Turns the stored policy into a button index: 1 gives button 0, 2 gives button 2, and
    // anything else, the initial 0 as well as 3, gives the middle button 1. A selection left with
    // Back was not stored, so it is replaced here when the page is shown again.
    choice = hxr_->policyChoice == 1 ? 0 : hxr_->policyChoice == 2 ? 2 : 1;
    radios_[choice]->setChecked(true);
}

int CWizDResumeBackup::OnWizardNext() {
    // If no button were checked, choice would keep the value that OnSetActive gave it.
    for (int i = 0; i < 3; ++i)
        if (radios_[i]->isChecked()) choice = i;
    // The inverse of the mapping in OnSetActive; change both together. Button 1 stores 3, which
    // OnSetActive turns back into 1, and button 2 stores 2.
    static constexpr uint32_t kPolicy[3] = {1, 3, 2};
    hxr_->policyChoice = kPolicy[choice];
    sheet()->previousPageId = 209;
    return 210;
}

// ---- 210 ----

CWizDFinish::CWizDFinish(CPropsheetHXR* sheet)
    : CWizardPage(210, QStringLiteral("Holdfast Recovery Wizard - Finish"), RestoreWizardPicture(189)) {
    (void)sheet;
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(
        hxrText(QStringLiteral("The Holdfast Recovery Wizard will now begin the recovery process."), body()));
    auto* group = new QGroupBox(QStringLiteral("Summary"), body());
    auto* inner = new QVBoxLayout(group);
    inner->addWidget(wb::named(new QLabel(group), 1235));
    group->setMinimumHeight(80);
    layout->addWidget(group);
    layout->addWidget(new QLabel(QStringLiteral("Select Finish to begin the Holdfast recovery."), body()));
    layout->addStretch(1);
}

// Back stays enabled next to Finish, so the resume choice can still be changed from the last page.
void CWizDFinish::OnSetActive() { sheet()->SetWizardButtons(kBackFinish); }
