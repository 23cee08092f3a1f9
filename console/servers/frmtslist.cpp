/*
 * Loads a comma-separated setting into a list, lets the user add and delete names, and writes them
 * back as one string. Edits touch the list widget and mark the dialog dirty; the setting itself
 * changes only when OK finds that mark, so Cancel drops the edits. Form_Load has to run before the
 * dialog is shown, as it fills the list and then clears the mark. OK also takes in a name still
 * standing in the text box.
 */
#include "console/servers/frmtslist.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

const QString kSetting = QStringLiteral("TSList");
const QString kWindowSetting = QStringLiteral("TSList window");

// Auto-default is off because a focused button would otherwise take over Enter in a QDialog; this
// way Enter goes to the button marked with setDefault.
QPushButton* button(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

}  // namespace

frmTSList::frmTSList(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmTSList"));
    setWindowTitle(QStringLiteral("System List"));
    setProperty("HelpContextID", 502);
    txtTS = new QLineEdit(this);
    txtTS->setObjectName(QStringLiteral("txtTS"));
    txtTS->setMaxLength(259);
    cmdAdd = button(this, "cmdAdd", "&Add");
    cmdAdd->setEnabled(false);
    lvwTS = new QTreeWidget(this);
    lvwTS->setObjectName(QStringLiteral("lvwTS"));
    lvwTS->setRootIsDecorated(false);
    lvwTS->setSelectionMode(QAbstractItemView::ExtendedSelection);
    Holdfast::FullRowSelect(lvwTS);
    Holdfast::FlatHeader(lvwTS);
    cmdRemove = button(this, "cmdRemove", "&Delete");
    cmdRemove->setEnabled(false);
    cmdOK = button(this, "cmdOK", "OK");
    cmdOK->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel");

    auto* grid = new QGridLayout(this);
    grid->addWidget(txtTS, 0, 0);
    grid->addWidget(cmdAdd, 0, 1);
    grid->addWidget(lvwTS, 1, 0, 3, 1);
    grid->addWidget(cmdRemove, 1, 1);
    grid->addWidget(cmdOK, 2, 1, Qt::AlignBottom);
    grid->addWidget(cmdCancel, 3, 1, Qt::AlignTop);

    connect(txtTS, &QLineEdit::textChanged, this, [this] { txtTS_Change(); });
    connect(cmdAdd, &QPushButton::clicked, this, [this] { cmdAdd_Click(); });
    connect(cmdRemove, &QPushButton::clicked, this, [this] { cmdRemove_Click(); });
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
    connect(lvwTS, &QTreeWidget::itemClicked, this, [this] { cmdRemove->setEnabled(true); });
    // Key preview: the Delete key removes the selection wherever the
    // focus is.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

// accept() and reject() both end here, so the placement is saved whichever way the dialog closes.
void frmTSList::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

void frmTSList::Show(QWidget* owner) {
    frmTSList dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

void frmTSList::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    GetInformation();
    // Cleared last, so that cmdOK_Click counts just the edits made after loading.
    Holdfast::SetDirty(this, false);
}

void frmTSList::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    txtTS->setFocus();
}

void frmTSList::GetInformation() {
    Holdfast::SplitToList(lvwTS, frmHelper::Get().KRSys->StringSetting(kSetting), QStringLiteral(","));
    lvwTS->setHeaderLabels({QStringLiteral("TS")});
    lvwTS->setColumnWidth(0, 1900 / Holdfast::TwipsPerPixelX);
}

void frmTSList::Putinformation() {
    frmHelper::Get().KRSys->setStringSetting(kSetting, Holdfast::JoinList(lvwTS, QStringLiteral(",")));
}

// Enter adds the name while the box holds text and confirms the dialog once it is empty; blanks
// alone count as empty.
void frmTSList::txtTS_Change() {
    const bool empty = txtTS->text().trimmed().isEmpty();
    cmdAdd->setEnabled(!empty);
    cmdAdd->setDefault(!empty);
    cmdOK->setDefault(empty);
}

void frmTSList::cmdAdd_Click() {
    txtTS->setText(txtTS->text().trimmed());
    const QString name = txtTS->text();
    if (name.isEmpty()) return;
    // MatchFixedString ignores case: with "Alpha" listed, "alpha" is refused. The refused name
    // stays in the box, and DuplicateRefused tells cmdOK_Click about it.
    const auto found = lvwTS->findItems(name, Qt::MatchFixedString);
    if (!found.isEmpty()) {
        UiSeam().MessageBox(this, QStringLiteral("Server ") + name + QStringLiteral(" is already in the list."),
                            QMessageBox::NoIcon);
        DuplicateRefused = true;
    } else {
        auto* row = new QTreeWidgetItem(QStringList{name});
        lvwTS->addTopLevelItem(row);
        lvwTS->scrollToItem(row);
        Holdfast::SetDirty(this, true);
        // Clearing fires txtTS_Change, which turns Add off and makes OK the default again.
        txtTS->clear();
    }
    txtTS->setFocus();
}

// Runs from the last row up, since taking a row out shifts those below it. takeTopLevelItem hands
// the row over to the caller, hence the delete.
void frmTSList::cmdRemove_Click() {
    for (int i = lvwTS->topLevelItemCount() - 1; i >= 0; --i) {
        if (!lvwTS->topLevelItem(i)->isSelected()) continue;
        delete lvwTS->takeTopLevelItem(i);
        Holdfast::SetDirty(this, true);
    }
}

// A pending name is added first. A duplicate keeps the dialog open, an empty box passes. DialogOK
// is raised just for a stored change; an OK without edits closes the dialog and leaves it as it
// was.
void frmTSList::cmdOK_Click() {
    DuplicateRefused = false;
    cmdAdd_Click();
    if (DuplicateRefused) return;
    if (Holdfast::IsDirty(this)) {
        Holdfast::DialogOK = true;
        Putinformation();
    }
    accept();
}

bool frmTSList::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) cmdRemove_Click();
    return QDialog::eventFilter(watched, event);
}
