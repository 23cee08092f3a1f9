/*
 * Lets the user choose, for the alert kinds of the current server, which channels carry them and
 * who receives them. ShowAlertList turns each kind's route bits into `yes` cells, the channel
 * boxes change the cells of the selected rows, and PutAlertList turns the cells back into bits
 * when Apply runs. Recipients take a shorter path: EditRecipients writes them to the configuration
 * at once. Each step fetches the configuration afresh, so edits must persist on the server
 * object's side until Save commits them or Forget drops them. Row number and alert index are the
 * same throughout.
 */
#include "console/servers/frmalertsprops.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/frmpausewait.h"
#include "console/frmshell.h"
#include "console/holdfast.h"
#include "console/servers/frmnames.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Alert Redirection window");
const QString kYes = QStringLiteral("yes");
// Route bits.
constexpr int kEventLog = 1;
// Bits are added and masked, so each needs its own power of two: event log, SNMP and mail together
// make 1 + 2 + 8 = 11.
constexpr int kSNMP = 2;
constexpr int kNetSend = 4;
constexpr int kMail = 8;
// The route bit of each channel column.
constexpr int kColumnBit[4] = {0, kSNMP, kMail, kNetSend};

// A channel box: the user ticks and unticks it; only code grays it.
class ChannelBox : public QCheckBox {
public:
    ChannelBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) { setTristate(true); }

protected:
    // Leaves gray out of the click cycle: a gray box goes to ticked, which gives the route to
    // every selected row, and the next click takes it away from them.
    void nextCheckState() override { setCheckState(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked); }
};

QPushButton* button(QWidget* parent, const char* name, const char* text, int help) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    // Push buttons in a dialog are auto-default, and would take Enter from OK when they have the
    // focus.
    b->setAutoDefault(false);
    b->setProperty("WhatsThisHelpID", help);
    return b;
}

QObject* itemOf(QObject* config, int index) {
    QObject* item = nullptr;
    if (config) QMetaObject::invokeMethod(config, "AlertItem", Q_RETURN_ARG(QObject*, item), Q_ARG(int, index));
    return item;
}

void call(QObject* object, const char* member) {
    if (object) QMetaObject::invokeMethod(object, member);
}

}  // namespace

frmAlertsProps::frmAlertsProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAlertsProps"));
    setWindowTitle(QStringLiteral("Alerts Properties"));
    setProperty("HelpContextID", 522);
    TabStrip1 = new QTabWidget(this);
    TabStrip1->setObjectName(QStringLiteral("TabStrip1"));
    fraArray = new QWidget;
    fraArray->setObjectName(QStringLiteral("fraArray"));
    TabStrip1->addTab(fraArray, QStringLiteral("Routing"));

    lvwAlerts = new QTreeWidget(fraArray);
    lvwAlerts->setObjectName(QStringLiteral("lvwAlerts"));
    lvwAlerts->setProperty("WhatsThisHelpID", 10613);
    lvwAlerts->setRootIsDecorated(false);
    lvwAlerts->setSelectionMode(QAbstractItemView::ExtendedSelection);
    Holdfast::FullRowSelect(lvwAlerts);
    Holdfast::FlatHeader(lvwAlerts);
    lvwAlerts->setHeaderLabels({QStringLiteral("Alert"), QStringLiteral("SNMP"), QStringLiteral("Mail"), QStringLiteral("NetSend")});
    const int widths[] = {3400, 700, 700, 900};
    for (int c = 0; c < 4; ++c) lvwAlerts->setColumnWidth(c, widths[c] / Holdfast::TwipsPerPixelX);

    fraRoutes = new QGroupBox(QStringLiteral("Route Selected Alerts to"), fraArray);
    fraRoutes->setObjectName(QStringLiteral("fraRoutes"));
    fraRoutes->setProperty("WhatsThisHelpID", 10614);
    auto channel = [this](const char* name, const char* text, int help) {
        QCheckBox* box = new ChannelBox(QString::fromLatin1(text), fraRoutes);
        box->setObjectName(QString::fromLatin1(name));
        box->setProperty("WhatsThisHelpID", help);
        return box;
    };
    auto readOnly = [this](const char* name, int help) {
        auto* edit = new QLineEdit(fraRoutes);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setReadOnly(true);
        edit->setProperty("WhatsThisHelpID", help);
        return edit;
    };
    chkSNMP = channel("chkSNMP", "&SNMP", 10615);
    chkEMail = channel("chkEMail", "&Mail", 10616);
    cmdEMail = button(fraRoutes, "cmdEMail", "Sen&d To...", 10619);
    txtEmail = readOnly("txtEmail", 10621);
    chkNetSend = channel("chkNetSend", "&NetSend", 10617);
    cmdNetSend = button(fraRoutes, "cmdNetSend", "Send &To...", 10620);
    txtNetSend = readOnly("txtNetSend", 10622);
    cmdEMail->setEnabled(false);
    cmdNetSend->setEnabled(false);
    auto* routes = new QGridLayout(fraRoutes);
    routes->addWidget(chkSNMP, 0, 0);
    routes->addWidget(chkEMail, 1, 0);
    routes->addWidget(cmdEMail, 1, 1);
    routes->addWidget(txtEmail, 1, 2);
    routes->addWidget(chkNetSend, 2, 0);
    routes->addWidget(cmdNetSend, 2, 1);
    routes->addWidget(txtNetSend, 2, 2);
    routes->setColumnStretch(2, 1);
    cmdCopyAlerts = button(fraArray, "cmdCopyAlerts", "&Copy Alert Routes from System...", 10618);
    auto* page = new QVBoxLayout(fraArray);
    page->addWidget(lvwAlerts);
    page->addWidget(fraRoutes);
    auto* copyRow = new QHBoxLayout;
    copyRow->addWidget(cmdCopyAlerts);
    copyRow->addStretch();
    page->addLayout(copyRow);

    cmdOk = button(this, "cmdOk", "OK", 10609);
    cmdOk->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel", 10610);
    cmdApply = button(this, "cmdApply", "&Apply", 10611);
    cmdApply->setEnabled(false);
    auto* column = new QVBoxLayout(this);
    column->addWidget(TabStrip1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* b : {cmdOk, cmdCancel, cmdApply}) buttons->addWidget(b);
    column->addLayout(buttons);
    resize(560, 470);

    connect(lvwAlerts, &QTreeWidget::itemClicked, this, [this] { RefreshFromSelection(); });
    const std::pair<QCheckBox*, int> boxes[] = {{chkSNMP, 1}, {chkEMail, 2}, {chkNetSend, 3}};
    // stateChanged also fires when code sets a box, so SetValue leads back into SetRoute. A plain
    // refresh passes through it without marking a change, because the cells already agree with the
    // box.
    for (auto [box, c] : boxes)
        connect(box, &QCheckBox::stateChanged, this, [this, box, c] { SetRoute(c, Value(box)); });
    connect(cmdEMail, &QPushButton::clicked, this, [this] { EditRecipients(true); });
    connect(cmdNetSend, &QPushButton::clicked, this, [this] { EditRecipients(false); });
    connect(cmdCopyAlerts, &QPushButton::clicked, this, [this] { cmdCopyAlerts_Click(); });
    connect(cmdApply, &QPushButton::clicked, this, [this] { cmdApply_Click(); });
    connect(cmdOk, &QPushButton::clicked, this, [this] { cmdOk_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

void frmAlertsProps::Show(QWidget* owner) {
    frmAlertsProps dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

void frmAlertsProps::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    // The columns always open at their design widths: a plain list keeps
    // none.
    ShowAlertList();
    // Starts unchanged, so OK without an edit closes the dialog and writes nothing.
    Holdfast::SetDirty(this, false);
}

// Takes ownership of the object the property returns and deletes it when the caller is done, so
// the property has to hand out a new object on each read. Null when no server is current.
std::unique_ptr<QObject> frmAlertsProps::configuration() const {
    QObject* server = Holdfast::CurrentServer.get();
    return std::unique_ptr<QObject>(server ? server->property("AlertConfiguration").value<QObject*>() : nullptr);
}

int frmAlertsProps::Value(const QCheckBox* box) {
    // 1 is ticked, 2 is gray for a mixed selection and 0 is unticked, the same codes GetRouteState
    // returns, so the two can be compared directly.
    switch (box->checkState()) {
        case Qt::Checked: return 1;
        case Qt::PartiallyChecked: return 2;
        default: return 0;
    }
}

void frmAlertsProps::SetValue(QCheckBox* box, int value) {
    box->setCheckState(value == 1 ? Qt::Checked : value == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

QCheckBox* frmAlertsProps::boxOf(int column) const {
    return column == 1 ? chkSNMP : column == 2 ? chkEMail : chkNetSend;
}

// The first selected row, or -1. The row number doubles as the AlertItem index, so the list must
// stay in fill order and never be sorted.
int frmAlertsProps::selectedIndex() const {
    for (int i = 0; i < lvwAlerts->topLevelItemCount(); ++i)
        if (lvwAlerts->topLevelItem(i)->isSelected()) return i;
    return -1;
}

void frmAlertsProps::ShowAlertList() {
    if (Holdfast::WideFontMode) {
        QFont font = lvwAlerts->font();
        font.setFamily(Holdfast::UnicodeFont.family());
        lvwAlerts->setFont(font);
    }
    lvwAlerts->clear();
    const auto config = configuration();
    PossibleRoutes = config ? config->property("PossibleRedirections").toInt() : 0;
    for (QCheckBox* box : {chkEMail, chkSNMP, chkNetSend}) box->setEnabled(false);
    const int count = config ? config->property("AlertItemCount").toInt() : 0;
    // An error left over from an earlier call would otherwise end the fill at the first row.
    Holdfast::RPCErrorSeen = false;
    for (int i = 0; i < count; ++i) {
        const std::unique_ptr<QObject> item(itemOf(config.get(), i));
        // A failed read ends the fill; Apply then refuses the short list.
        if (!item || Holdfast::RPCErrorSeen) break;
        const QString description = item->property("Description").toString();
        // Routes 11 (1 + 2 + 8) put `yes` under SNMP and Mail and leave NetSend blank. The event
        // log bit has no column.
        const auto r = uint16_t(item->property("Redirections").toInt());
        auto* row = new QTreeWidgetItem(QStringList{description});
        for (int c = 1; c <= 3; ++c)
            if (r & kColumnBit[c]) row->setText(c, kYes);
        lvwAlerts->addTopLevelItem(row);
    }
    for (QLineEdit* edit : {txtEmail, txtNetSend}) {
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        edit->setPalette(palette);
    }
}

bool frmAlertsProps::PutAlertList() {
    const auto config = configuration();
    const int count = config ? config->property("AlertItemCount").toInt() : 0;
    // A fill cut short leaves fewer rows; their missing cells would clear
    // the routes of the kinds after them.
    if (lvwAlerts->topLevelItemCount() != count) {
        Holdfast::LogMsg(QStringLiteral("Alert routes not stored: %1 rows for %2 alert kinds")
                             .arg(lvwAlerts->topLevelItemCount())
                             .arg(count));
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const QTreeWidgetItem* row = lvwAlerts->topLevelItem(i);
        // The event log bit is put into each value, as the list has no cell for it. A row with
        // Mail and NetSend gives 1 + 8 + 4 = 13; a bit outside the four is not carried over.
        int r = kEventLog;
        for (int c = 1; c <= 3; ++c)
            if (row->text(c) == kYes) r += kColumnBit[c];
        const std::unique_ptr<QObject> item(itemOf(config.get(), i));
        if (item && item->property("Redirections").toInt() != r) item->setProperty("Redirections", r);
    }
    return true;
}

// Sums up one column over the selection: 0 when no selected row has the route or none is selected,
// 1 when each has it, 2 when they differ. It also recounts SelectedCount, which callers rely on.
int frmAlertsProps::GetRouteState(int column) {
    SelectedCount = 0;
    bool with = false, without = false;
    for (int i = 0; i < lvwAlerts->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvwAlerts->topLevelItem(i);
        if (!row->isSelected()) continue;
        ++SelectedCount;
        (row->text(column).isEmpty() ? without : with) = true;
    }
    return !with ? 0 : without ? 2 : 1;
}

// With PossibleRoutes 9 (1 + 8) the mail box alone is enabled.
void frmAlertsProps::EnableRoutes() {
    chkSNMP->setEnabled((PossibleRoutes & kSNMP) != 0);
    chkEMail->setEnabled((PossibleRoutes & kMail) != 0);
    chkNetSend->setEnabled((PossibleRoutes & kNetSend) != 0);
}

void frmAlertsProps::RefreshFromSelection() {
    EnableRoutes();
    for (int c = 1; c <= 3; ++c) {
        const int state = GetRouteState(c);
        // Setting a box re-enters this method through stateChanged and SetRoute. The comparison
        // ends the recursion, because a box that already matches its rows is not set again.
        if (Value(boxOf(c)) != state) SetValue(boxOf(c), state);
    }
    GetRouteState(3);
    // Gray counts as well, so recipients can be edited for a selection in which some rows have the
    // route.
    cmdEMail->setEnabled(Value(chkEMail) > 0);
    cmdNetSend->setEnabled(Value(chkNetSend) > 0);
    txtEmail->clear();
    txtNetSend->clear();
    // Several kinds can have different recipients, so the fields are filled for a single one and
    // stay blank otherwise.
    if (SelectedCount == 1 && (cmdEMail->isEnabled() || cmdNetSend->isEnabled())) {
        const auto config = configuration();
        const std::unique_ptr<QObject> item(itemOf(config.get(), selectedIndex()));
        if (item && cmdEMail->isEnabled()) txtEmail->setText(item->property("MAPISendNames").toString());
        if (item && cmdNetSend->isEnabled()) txtNetSend->setText(item->property("NetSendNames").toString());
    }
}

void frmAlertsProps::SetRoute(int column, int value) {
    bool changed = false;
    for (int i = 0; i < lvwAlerts->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lvwAlerts->topLevelItem(i);
        if (!row->isSelected()) continue;
        // Value 2 matches neither branch, so a box turned gray by a refresh leaves the rows alone.
        if (value == 1) {
            changed |= row->text(column).isEmpty();
            row->setText(column, kYes);
        } else if (value == 0) {
            changed |= !row->text(column).isEmpty();
            row->setText(column, QString());
        }
    }
    RefreshFromSelection();
    // `changed` records cells that really flipped, so setting a box whose rows already hold `yes`
    // does not mark the dialog changed.
    if (changed) Holdfast::SetDirty(this, true);
}

void frmAlertsProps::EditRecipients(bool mail) {
    const char* member = mail ? "MAPISendNames" : "NetSendNames";
    {
        GetRouteState(3);
        const auto config = configuration();
        const std::unique_ptr<QObject> item(SelectedCount == 1 ? itemOf(config.get(), selectedIndex()) : nullptr);
        // PauseWaitMode carries the recipients into the names dialog and back out. It starts empty
        // unless exactly one kind is selected, since several may disagree.
        Holdfast::PauseWaitMode = item ? item->property(member).toString() : QString();
    }
    {
        frmNames names;
        names.Form_Load();
        if (mail) {
            names.lblToPrompt->setText(QStringLiteral("Specify the e-mail addresses to which you want to send this alert. "
                                                      "For example: jane.doe@example.com"));
            names.fraTo->setTitle(QStringLiteral("E-mail alerts to"));
            names.doEmail(true);
        } else {
            names.DoNetSend();
        }
        // Reset right before the run, so that a true left by an earlier dialog is not taken for
        // this one's OK.
        Holdfast::DialogOK = false;
        UiSeam().RunDialog(names);
    }
    activateWindow();
    if (Holdfast::DialogOK) {
        const auto config = configuration();
        for (int i = 0; i < lvwAlerts->topLevelItemCount(); ++i) {
            if (!lvwAlerts->topLevelItem(i)->isSelected()) continue;
            const std::unique_ptr<QObject> item(itemOf(config.get(), i));
            // Each selected kind gets the same text, written to the configuration right away and
            // not at Apply; that is why leaving the dialog has to call Forget.
            if (item) item->setProperty(member, Holdfast::PauseWaitMode);
        }
        RefreshFromSelection();
        Holdfast::SetDirty(this, true);
    }
    if (Holdfast::PauseWaitMode.isEmpty()) SetValue(mail ? chkEMail : chkNetSend, 0);
}

// True means nothing is left to save, which cmdOk_Click takes as leave to close.
bool frmAlertsProps::cmdApply_Click() {
    if (Holdfast::IsBusy()) return false;
    if (!Holdfast::IsDirty(this)) return true;
    if (!PutAlertList()) return false;
    // Cleared after PutAlertList so that the test below sees errors raised by Save.
    Holdfast::RPCErrorSeen = false;
    call(configuration().get(), "Save");
    // A failed save keeps the edits, and the dialog stays changed.
    if (Holdfast::RPCErrorSeen) return false;
    Holdfast::SetDirty(this, false);
    return true;
}

void frmAlertsProps::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    if (!cmdApply_Click()) return;
    Holdfast::DialogOK = true;
    accept();
}

void frmAlertsProps::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    if (Holdfast::IsDirty(this)) call(configuration().get(), "Forget");
    reject();
}

// accept, reject and the close box end here; returning without calling QDialog::done keeps the
// window open.
void frmAlertsProps::done(int result) {
    // A copy in progress is not cut off by the close box.
    if (Holdfast::IsBusy()) return;
    Holdfast::SavePlacement(this, kWindowSetting);
    // Drops what is still in the working copy on each way out, including recipients and routes put
    // there by an Apply whose Save failed. After a good Save the stored values are simply read
    // again.
    call(configuration().get(), "Forget");
    QDialog::done(result);
}
