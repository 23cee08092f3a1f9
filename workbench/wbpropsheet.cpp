/*
 * Runs a tabbed dialog whose pages are initialised only when first shown and are asked for consent
 * before they are left or applied. The sheet's current_ is the real active page, and the tab
 * widget is made to follow it, even back again when a page refuses to be left. Pages report
 * changes through SetModified, which drives the optional Apply button.
 */
#include "workbench/wbpropsheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "workbench/wbwidgets.h"

CPropertyPage::CPropertyPage(int templateId, const QString& tab) : tab_(tab) {
    setObjectName(QString::number(templateId));
    setProperty("templateId", templateId);
}

// A page not yet added to a sheet just remembers the flag.
void CPropertyPage::SetModified(bool modified) {
    modified_ = modified;
    if (sheet_) sheet_->PageModified();
}

CPropertySheet::CPropertySheet(int templateId, const QString& caption, QWidget* parent, bool applyButton)
    : QDialog(parent), tabs_(new QTabWidget(this)) {
    wb::SetTemplate(this, templateId, caption);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    if (applyButton) {
        apply_ = buttons->addButton(QDialogButtonBox::Apply);
        apply_->setText(QStringLiteral("&Apply"));
        apply_->setObjectName(QStringLiteral("12321"));
        // Off until PageModified finds a changed page.
        apply_->setEnabled(false);
        connect(apply_, &QPushButton::clicked, this, [this] { PressApply(); });
    }
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { PressOk(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(tabs_, &QTabWidget::currentChanged, this, &CPropertySheet::OnTabChanged);
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    page->sheet_ = this;
    pages_.push_back(page);
    // Adding the first tab makes it current, and the blocked signal keeps that from reaching
    // OnTabChanged. Pages and tabs are appended together, so their indexes match.
    const QSignalBlocker block(tabs_);
    tabs_->addTab(page, page->tab());
}

// Null for a sheet without pages.
CPropertyPage* CPropertySheet::GetActivePage() const {
    return current_ < static_cast<int>(pages_.size()) ? pages_[current_] : nullptr;
}

int CPropertySheet::activeIndex() const { return current_; }

void CPropertySheet::Initialise(CPropertyPage* page) {
    if (page->initialised_) return;
    // Set before the call so that OnInitDialog cannot be entered twice. Filling controls there may
    // mark the page modified, so that flag is cleared afterwards.
    page->initialised_ = true;
    page->OnInitDialog();
    page->modified_ = false;
    PageModified();
}

void CPropertySheet::Start() {
    if (CPropertyPage* page = GetActivePage()) Initialise(page);
}

void CPropertySheet::showEvent(QShowEvent* event) {
    Start();
    QDialog::showEvent(event);
}

bool CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= static_cast<int>(pages_.size())) return false;
    if (index == current_) return true;
    // Makes sure the page being left was initialised before its OnKillActive runs, even if the
    // sheet was never shown.
    Start();
    if (!pages_[current_]->OnKillActive()) return false;
    current_ = index;
    Initialise(pages_[current_]);
    const QSignalBlocker block(tabs_);
    tabs_->setCurrentIndex(index);
    return true;
}

void CPropertySheet::OnTabChanged(int index) {
    // The tab widget has already moved when this is called. The guard ignores tab changes made
    // while a switch is still under way.
    if (switching_) return;
    switching_ = true;
    const int from = current_;
    if (!SetActivePage(index)) {
        const QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(from);
    }
    switching_ = false;
}

// Pages never opened are skipped. The first refusal stops the loop; pages before it have already
// applied, but all modified flags stay, so Apply remains available.
bool CPropertySheet::ApplyAll() {
    Start();
    if (CPropertyPage* active = GetActivePage(); active && !active->OnKillActive()) return false;
    for (CPropertyPage* page : pages_)
        if (page->initialised_ && !page->OnApply()) return false;
    for (CPropertyPage* page : pages_) page->modified_ = false;
    PageModified();
    return true;
}

bool CPropertySheet::PressOk() {
    if (!ApplyAll()) return false;
    accept();
    return true;
}

bool CPropertySheet::PressApply() { return ApplyAll(); }

// Apply is enabled while at least one page is modified; a sheet without that button has nothing to
// update.
void CPropertySheet::PageModified() {
    if (!apply_) return;
    bool any = false;
    for (CPropertyPage* page : pages_) any = any || page->modified_;
    apply_->setEnabled(any);
}
