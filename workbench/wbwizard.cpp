/*
 * Implements a wizard in which the pages decide where Next leads, whether Back may go and which
 * buttons are enabled. On arrival OnPageChanged clears the pending target and the button mask, and
 * the page may set the mask from OnSetActive. Next passes through validateCurrentPage, which
 * stores the page's answer in pending_, and nextId hands it to Qt. Finish ends in done, which asks
 * the page before closing.
 */
#include "workbench/wbwizard.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>

#include "workbench/wbwidgets.h"

CWizardPage::CWizardPage(int id, const QString& caption, const QPixmap& picture)
    : id_(id), caption_(caption), body_(new QWidget(this)) {
    setObjectName(QString::number(id));
    setProperty("templateId", id);
    auto* layout = new QHBoxLayout(this);
    auto* art = new QLabel(this);
    art->setPixmap(picture);
    art->setFixedSize(picture.size());
    art->setAlignment(Qt::AlignTop);
    layout->addWidget(art, 0, Qt::AlignTop);
    layout->addWidget(body_, 1);
}

CWizardSheet* CWizardPage::sheet() const { return qobject_cast<CWizardSheet*>(wizard()); }

int CWizardPage::OnWizardBack() {
    // The next arrival counts as a first activation again.
    activated_ = false;
    return backTarget_;
}

void CWizardPage::TakeBackTarget() {
    if (CWizardSheet* s = sheet()) backTarget_ = s->previousPageId;
}

bool CWizardPage::isComplete() const {
    const CWizardSheet* s = sheet();
    // Qt enables Next and Finish by this answer, so it follows the sheet's mask: kBackNext (3)
    // contains kNext and gives true, kBack (1) gives false.
    return s && s->CurrentPage() == this && (s->wizardButtons() & (kNext | kFinish));
}

void CWizardPage::PressNext() {
    if (CWizardSheet* s = sheet()) s->PressButton(1);
}

CWizardSheet::CWizardSheet(QWidget* parent) : QWizard(parent) {
    setWizardStyle(QWizard::ClassicStyle);
    // With independent pages, Qt does not reset a page's fields when the user goes back.
    setOptions(QWizard::NoBackButtonOnStartPage | QWizard::IndependentPages);
    button(QWizard::BackButton)->setObjectName(QStringLiteral("12323"));
    button(QWizard::NextButton)->setObjectName(QStringLiteral("12324"));
    button(QWizard::FinishButton)->setObjectName(QStringLiteral("12325"));
    button(QWizard::CancelButton)->setObjectName(QStringLiteral("2"));
    // Back asks the page where to go.
    disconnect(button(QWizard::BackButton), SIGNAL(clicked()), this, SLOT(back()));
    connect(button(QWizard::BackButton), &QAbstractButton::clicked, this, &CWizardSheet::OnBack);
    connect(this, &QWizard::currentIdChanged, this, &CWizardSheet::OnPageChanged);
}

void CWizardSheet::AddPage(CWizardPage* page) { setPage(page->id(), page); }

CWizardPage* CWizardSheet::Page(int id) const { return qobject_cast<CWizardPage*>(page(id)); }

CWizardPage* CWizardSheet::CurrentPage() const { return qobject_cast<CWizardPage*>(currentPage()); }

void CWizardSheet::SetWizardButtons(int value) {
    buttons_ = value;
    // Qt recomputes its buttons on this signal, reading the new mask through isComplete.
    // ApplyButtons must follow to have the last word.
    if (CWizardPage* page = CurrentPage()) emit page->completeChanged();
    ApplyButtons();
}

void CWizardSheet::ApplyButtons() {
    button(QWizard::BackButton)->setEnabled(buttons_ & CWizardPage::kBack);
    button(QWizard::NextButton)->setEnabled(buttons_ & CWizardPage::kNext);
    button(QWizard::FinishButton)->setEnabled(buttons_ & CWizardPage::kFinish);
}

void CWizardSheet::PressButton(int which) {
    if (which == 0 && (buttons_ & CWizardPage::kBack)) OnBack();
    else if (which == 1 && (buttons_ & CWizardPage::kNext)) next();
    else if (which == 2 && (buttons_ & CWizardPage::kFinish)) button(QWizard::FinishButton)->click();
}

bool CWizardSheet::validateCurrentPage() {
    CWizardPage* page = CurrentPage();
    if (!page) return true;
    const int target = page->OnWizardNext();
    // A negative id, or one without a page, keeps the current page.
    if (target < 0 || !Page(target)) return false;
    pending_ = target;
    return true;
}

int CWizardSheet::nextId() const {
    const CWizardPage* page = CurrentPage();
    if (!page) return -1;
    if (pending_ >= 0) return pending_;
    // The last page ends the wizard with Finish; the others offer Next.
    const QList<int> ids = pageIds();
    // Before a target is chosen, this only tells Qt which button to show. With pages 10, 20 and
    // 30, page 10 yields 30 and gets Next; page 30 yields -1 and gets Finish.
    return page->id() == ids.last() ? -1 : ids.last();
}

void CWizardSheet::done(int result) {
    if (result != QDialog::Accepted) return QWizard::done(result);
    CWizardPage* page = CurrentPage();
    if (!(buttons_ & CWizardPage::kFinish)) return;
    if (page && !page->OnWizardFinish()) return;
    // Skips QWizard::done, which would call validateCurrentPage and be stopped by a page whose
    // OnWizardNext returns -1.
    QDialog::done(result);
}

void CWizardSheet::OnBack() {
    CWizardPage* page = CurrentPage();
    if (!page) return;
    const int target = page->OnWizardBack();
    // Only the sign of the target matters here.
    if (target < 0) return;
    // The sheet's history leads back the way the pages came, which is
    // where their back targets point: a page takes a new target whenever
    // it is left backwards, and pages only lead forward.
    back();
}

void CWizardSheet::OnPageChanged(int id) {
    pending_ = -1;
    buttons_ = 0;
    if (CWizardPage* page = Page(id)) {
        setWindowTitle(page->caption());
        // Runs after the mask is cleared, so its buttons survive, and before SetActivated, so
        // firstActivation() is still true on a first visit.
        page->OnSetActive();
        page->SetActivated();
    }
    ApplyButtons();
}
