/*
 * Lists the known servers except the current one and hands the selected one over in
 * Holdfast::ChosenServer. Form_Load fills the list and must run before the dialog is shown; each
 * row remembers its server's index in HelperLists, and OK or a double click fetches the server
 * again by that index. DialogOK tells the opener that the dialog was confirmed.
 */
#include "console/servers/frmserver.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

#include "console/helperlists.h"
#include "console/holdfast.h"

namespace {

const QString kWindowSetting = QStringLiteral("Server window");

}  // namespace

frmServer::frmServer(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmServer"));
    setWindowTitle(QStringLiteral("Copy Alert Routes"));
    setProperty("HelpContextID", 524);
    lblPrompt = new QLabel(QStringLiteral("Select the system to copy from."), this);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    lvwServers = new QTreeWidget(this);
    lvwServers->setObjectName(QStringLiteral("lvwServers"));
    lvwServers->setRootIsDecorated(false);
    Holdfast::FullRowSelect(lvwServers);
    Holdfast::FlatHeader(lvwServers);
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    // Without auto-default, Cancel does not take over the default role on focus, so Enter keeps
    // meaning OK.
    cmdCancel->setAutoDefault(false);

    auto* column = new QVBoxLayout(this);
    column->addWidget(lblPrompt);
    column->addWidget(lvwServers);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    column->addLayout(buttons);

    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    connect(lvwServers, &QTreeWidget::itemClicked, this,
            [] { Holdfast::LogMsg(QStringLiteral("lvwServers_ItemClick")); });
    // An item view receives its mouse events on the viewport, so a filter on the tree itself would
    // miss the double click.
    lvwServers->viewport()->installEventFilter(this);
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

void frmServer::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    GetInformation();
}

// Rows and list indexes drift apart once the current server is skipped: with servers A, B, C and B
// current, the rows are A with index 0 and C with index 2. That is why the index is stored in the
// row.
void frmServer::GetInformation() {
    const QString current = Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
    CHelperLists& list = HelperLists();
    const int count = list.ServerCount();
    for (int i = 0; i < count; ++i) {
        // The list hands over an object this loop owns; it is freed after each turn, and the row
        // keeps just the name and index.
        std::unique_ptr<QObject> server(list.Server(i));
        const QString name = server ? server->property("Name").toString() : QString();
        if (name == current) continue;
        auto* row = new QTreeWidgetItem(QStringList{name});
        row->setData(0, Qt::UserRole, i);  // the entry's Tag
        lvwServers->addTopLevelItem(row);
    }
    lvwServers->setHeaderLabels({QStringLiteral("Servers")});
    lvwServers->setColumnWidth(0, 1900 / Holdfast::TwipsPerPixelX);
}

// With no selection ChosenServer stays as the opener left it. The stored index is valid only while
// HelperLists keeps its order, so the list must not be reordered while the dialog is open.
void frmServer::Putinformation() {
    const auto selected = lvwServers->selectedItems();
    if (selected.isEmpty()) return;
    const int index = selected.front()->data(0, Qt::UserRole).toInt();
    Holdfast::ChosenServer.reset(HelperLists().Server(index));
}

void frmServer::cmdOK_Click() {
    if (Holdfast::IsBusy()) return;
    Putinformation();
    // Set before accept, so the opener finds it when the run returns. Cancel leaves it untouched.
    Holdfast::DialogOK = true;
    accept();
}

void frmServer::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    reject();
}

void frmServer::done(int result) {
    // The close box and Esc come here too: refused while busy.
    if (Holdfast::IsBusy()) return;
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

bool frmServer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvwServers->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        // The first press of the double click has already selected the row under the mouse;
        // without a selection nothing is confirmed.
        if (!lvwServers->selectedItems().isEmpty()) cmdOK_Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
