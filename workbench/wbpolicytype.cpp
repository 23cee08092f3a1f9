/*
 * Holds two modal dialogs that work on copies and hand results back only on OK. The type dialog is
 * one base class fed with three choices by each of its two subclasses; the opener presets its
 * public fields, calls Load, runs it and reads the fields again. The priority dialog reorders a
 * private copy of the caller's group and writes it back only if the order differs. In both, OK is
 * wired to the dialog's own OnOk, which stores the result before it accepts.
 */
#include "workbench/wbpolicytype.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <utility>

#include "ob/obconfig.h"
#include "terminal/uiseam.h"
#include "workbench/wbwidgets.h"

namespace {

constexpr int IDD_SERVER_POLICY_TYPE = 135;
constexpr int IDD_PAIR_POLICY_TYPE = 159;
constexpr int IDD_POLICY_PRIORITY = 180;

// Connects Cancel but not OK: the button comes back through ok, and the caller must connect it to
// a handler that stores the result and then accepts.
QDialogButtonBox* policyOkCancel(QDialog* dialog, QPushButton** ok) {
    auto* box = new QDialogButtonBox(dialog);
    *ok = wb::named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    (*ok)->setDefault(true);
    wb::named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace

// ---- Policy Type and Name (159, 135) ----

CDlgPolicyType::CDlgPolicyType(int templateId, const std::array<Choice, 3>& choices, QWidget* parent)
    : QDialog(parent), choices_(choices) {
    wb::SetTemplate(this, templateId, QStringLiteral("Policy Type and Name"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Policy &Name:"), this);
    name_ = wb::named(new QLineEdit(this), 1034);
    name_->setMaxLength(250);
    label->setBuddy(name_);
    row->addWidget(label);
    row->addWidget(name_);
    layout->addLayout(row);
    auto* group = new QGroupBox(QStringLiteral("&Policy Type"), this);
    auto* groupLayout = new QVBoxLayout(group);
    // The button group owns no widgets; it ties each radio button to its index in choices_.
    auto* buttons = new QButtonGroup(this);
    for (int i = 0; i < 3; ++i) {
        radios_[i] = wb::named(new QRadioButton(QString::fromLatin1(choices_[i].text), group), choices_[i].id);
        buttons->addButton(radios_[i], i);
        groupLayout->addWidget(radios_[i]);
        // ok_ is still unset here and is created further down. That works because the lambda reads
        // it only on a click, after the constructor has finished.
        connect(radios_[i], &QRadioButton::clicked, this, [this] { ok_->setEnabled(!name_->text().isEmpty()); });
    }
    layout->addWidget(group);
    layout->addWidget(policyOkCancel(this, &ok_));
    connect(ok_, &QPushButton::clicked, this, &CDlgPolicyType::OnOk);
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& t) { ok_->setEnabled(!t.isEmpty()); });
    // An empty name is not accepted, so OK stays off until Load or typing supplies one.
    ok_->setEnabled(false);
}

// Index 0 is the fallback and is therefore not compared. For a pair, 3 gives 1 and 10 gives 2,
// while 2 and any type not offered, such as 5, give 0.
int CDlgPolicyType::RadioOf(uint32_t jobType) const {
    for (int i = 1; i < 3; ++i)
        if (choices_[i].jobType == jobType) return i;
    return 0;
}

void CDlgPolicyType::Load() {
    radios_[RadioOf(m_JobType)]->setChecked(true);
    name_->setText(m_Name);
    // Needed besides the textChanged handler, since setting a text equal to the present one sends
    // no signal.
    ok_->setEnabled(!m_Name.isEmpty());
}

// Turns the checked radio back into a job type through choices_, the reverse of RadioOf. The
// public fields change only here, so after a cancel they still hold the presets.
void CDlgPolicyType::OnOk() {
    int chosen = -1;
    for (int i = 0; i < 3; ++i)
        if (radios_[i]->isChecked()) chosen = i;
    if (chosen < 0) {
        UiSeam().MessageBox(this, QStringLiteral("Internal error - m_iJobType not 0 to 2"));
        return;
    }
    m_JobType = choices_[chosen].jobType;
    m_Name = name_->text();
    accept();
}

// Each choice is label, control ID and job type. The first entry is also the one shown for an
// unknown type.
CDlgPairPolicyType::CDlgPairPolicyType(QWidget* parent)
    : CDlgPolicyType(
          IDD_PAIR_POLICY_TYPE,
          {{{"&Dynamic Replication", 1028, 2}, {"&Synchronize Only", 1029, 3}, {"Replication &Registry", 1250, 10}}},
          parent) {}

CDlgServerPolicyType::CDlgServerPolicyType(QWidget* parent)
    : CDlgPolicyType(IDD_SERVER_POLICY_TYPE, {{{"&Test", 1030, 6}, {"&Janitor", 1031, 5}, {"&Script", 1032, 4}}},
                     parent) {}

// ---- Set Policy Priority (180) ----

CDlgPolicyPriority::CDlgPolicyPriority(std::vector<CObPolicy*>& group, CObPolicy* selected, QWidget* parent)
    : QDialog(parent), group_(group), working_(group) {
    wb::SetTemplate(this, IDD_POLICY_PRIORITY, QStringLiteral("Set Policy Priority"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("The highest priority policy is listed first."), this));
    auto* row = new QHBoxLayout;
    list_ = wb::named(new QListWidget(this), 1013);
    row->addWidget(list_);
    auto* moves = new QVBoxLayout;
    up_ = wb::named(new QPushButton(QStringLiteral("Move &Up"), this), 1256);
    down_ = wb::named(new QPushButton(QStringLiteral("Move &Down"), this), 1257);
    moves->addWidget(up_);
    moves->addWidget(down_);
    moves->addStretch();
    row->addLayout(moves);
    layout->addLayout(row);
    QPushButton* ok = nullptr;
    layout->addWidget(policyOkCancel(this, &ok));
    connect(ok, &QPushButton::clicked, this, &CDlgPolicyPriority::OnOk);
    connect(up_, &QPushButton::clicked, this, &CDlgPolicyPriority::OnMoveUp);
    connect(down_, &QPushButton::clicked, this, &CDlgPolicyPriority::OnMoveDown);
    // Row i of the list always stands for working_[i]; the move handlers change both together to
    // keep that true.
    for (CObPolicy* policy : working_) {
        auto* item = new QListWidgetItem(QString::fromStdU16String(policy->m_Name));
        item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(policy)));
        list_->addItem(item);
    }
    // Selected before the signal is connected, hence the explicit UpdateButtons below.
    if (QListWidgetItem* item = itemFor(selected)) list_->setCurrentItem(item);
    connect(list_, &QListWidget::currentRowChanged, this, &CDlgPolicyPriority::UpdateButtons);
    UpdateButtons();
}

QListWidgetItem* CDlgPolicyPriority::itemFor(CObPolicy* policy) const {
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->data(Qt::UserRole).value<void*>() == policy) return list_->item(i);
    return nullptr;
}

// With three policies, row 0 allows only down, row 1 both, and row 2 only up, since 2 + 1 equals
// the size.
void CDlgPolicyPriority::UpdateButtons() {
    const int at = list_->currentRow();
    up_->setEnabled(at >= 1);
    down_->setEnabled(at + 1 != static_cast<int>(working_.size()));
}

// Moves the neighbour rather than the selected item. With A, B, C and B selected, A is taken from
// row 0 and put back at row 1, giving B, A, C with B still selected.
void CDlgPolicyPriority::OnMoveUp() {
    const int at = list_->currentRow();
    if (at < 1) return;
    std::swap(working_[at], working_[at - 1]);
    QListWidgetItem* above = list_->takeItem(at - 1);
    list_->insertItem(at, above);
    list_->setCurrentRow(at - 1);
    UpdateButtons();
}

// Mirror of OnMoveUp: with A selected in A, B, C, B is taken from row 1 and inserted at row 0. The
// range check also covers no selection (-1).
void CDlgPolicyPriority::OnMoveDown() {
    const int at = list_->currentRow();
    if (at < 0 || at + 1 >= static_cast<int>(working_.size())) return;
    std::swap(working_[at], working_[at + 1]);
    QListWidgetItem* below = list_->takeItem(at + 1);
    list_->insertItem(at, below);
    list_->setCurrentRow(at + 1);
    UpdateButtons();
}

void CDlgPolicyPriority::OnOk() {
    // Compares the order of the pointers, so moving a policy up and down again counts as no change
    // and the caller can skip the server call.
    if (working_ != group_) {
        changed_ = true;
        group_ = working_;
    }
    accept();
}
