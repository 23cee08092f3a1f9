/*
 * Builds the terminal's dialogs from Qt widgets and reads the answers back out of them. Each
 * constructor fills its controls from the arguments and names them by number; the accessors find
 * them again by that number, so number and widget type must agree in both places. The controls
 * hold most of the state, so the dialog must still exist when its answers are read. OK goes
 * through the virtual accept(), which two dialogs override, one to collect the chosen rows and one
 * to check the log folder before closing. The password leaves by a separate call that empties its
 * field.
 */
#include "terminal/termdialogs.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/gs/gsecipher.h"
#include "terminal/termids.h"
#include "terminal/uiseam.h"

namespace {

// Returns the widget with its own type, so that creating and naming fit in one expression. The
// name is the decimal text that Control() searches for, e.g. "1008".
template <class T>
T* named(T* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}

// Either kind of slash counts as an ending: "/var/log" becomes "/var/log/", while "/var/log/"
// stays as it is.
QString withSlash(const QString& directory) {
    return directory.endsWith(u'/') || directory.endsWith(u'\\') ? directory : directory + u'/';
}

}  // namespace

CTermDialog::CTermDialog(int templateId, const QString& caption, QWidget* parent) : QDialog(parent) {
    setProperty("templateId", templateId);
    setWindowTitle(caption);
    // The layout installs itself on the dialog. Derived constructors rely on layout() being this
    // vertical box when they cast it to add nested layouts.
    new QVBoxLayout(this);
}

// Appends the buttons below whatever the layout holds so far, so constructors call it after adding
// their controls. Until then okButton_ is null. An empty okText keeps the standard label.
void CTermDialog::AddButtons(const QString& okText) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    okButton_ = box->button(QDialogButtonBox::Ok);
    okButton_->setObjectName(QStringLiteral("1"));
    if (!okText.isEmpty()) okButton_->setText(okText);
    box->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    // accept() is virtual, so this connection also reaches the overrides in derived dialogs.
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout()->addWidget(box);
}

CConnectDlg::CConnectDlg(const std::vector<CConnectionEntry>& saved, QWidget* parent)
    : CTermDialog(130, QStringLiteral("Connect to server"), parent) {
    auto* form = new QFormLayout;
    auto* servers = named(new QComboBox(this), 1008);
    servers->setEditable(true);
    servers->setInsertPolicy(QComboBox::InsertAlphabetically);
    auto* port = named(new QLineEdit(this), 1001);
    port->setMaxLength(6);
    // The port travels as the item's data, so sorting keeps it with its server.
    for (const CConnectionEntry& e : saved) servers->addItem(e.server, e.port);
    servers->model()->sort(0);
    if (!saved.empty()) {
        // Sorting has moved the rows, so the first saved entry is looked up by name. With "zeta"
        // saved before "alpha", "zeta" is now row 1 and is still the one preselected.
        servers->setCurrentIndex(servers->findText(saved.front().server, Qt::MatchExactly));
        port->setText(QString::number(saved.front().port));
    } else {
        port->setText(QString::fromLatin1(term::kDefaultPort));
    }
    // The activated signal comes from a person's choice and not from setCurrentIndex, which is why
    // the initial port is set by hand above.
    connect(servers, &QComboBox::activated, this, [servers, port](int index) {
        port->setText(QString::number(servers->itemData(index).toUInt()));
    });
    form->addRow(QStringLiteral("Server:"), servers);
    form->addRow(QStringLiteral("IP Port:"), port);
    static_cast<QVBoxLayout*>(layout())->addLayout(form);
    AddButtons();
}

QString CConnectDlg::server() const { return Control<QComboBox>(1008)->currentText(); }

QString CConnectDlg::portText() const { return Control<QLineEdit>(1001)->text(); }

CDisconnectDlg::CDisconnectDlg(const QStringList& names, QWidget* parent)
    : CTermDialog(131, QStringLiteral("Disconnect"), parent) {
    layout()->addWidget(new QLabel(QStringLiteral("Select connection(s)"), this));
    auto* list = named(new QListWidget(this), 1002);
    list->setSelectionMode(QAbstractItemView::MultiSelection);
    list->addItems(names);
    layout()->addWidget(list);
    AddButtons();
    // Possible only after AddButtons, which sets okButton_. From here on the button follows the
    // selection, so OK can't be pressed with nothing chosen.
    okButton_->setEnabled(false);
    connect(list, &QListWidget::itemSelectionChanged, this,
            [this, list] { okButton_->setEnabled(!list->selectedItems().isEmpty()); });
    connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // In multi-selection mode a click toggles the row, so the double-click may have left it
        // unselected. Selecting it again makes sure it is part of the answer.
        item->setSelected(true);
        accept();
    });
}

// Walks the rows so that the names come out in list order, whatever the order of clicking.
QStringList CDisconnectDlg::selected() const {
    QStringList names;
    auto* list = Control<QListWidget>(1002);
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected()) names << list->item(i)->text();
    return names;
}

CChooseWindowsDlg::CChooseWindowsDlg(const QStringList& lines, QWidget* parent)
    : CTermDialog(132, QStringLiteral("Choose PICI Windows"), parent) {
    layout()->addWidget(new QLabel(QStringLiteral("Select one or more PICI windows to open from the list below."), this));
    auto* list = named(new QListWidget(this), 1003);
    list->setSelectionMode(QAbstractItemView::MultiSelection);
    list->addItems(lines);
    layout()->addWidget(list);
    auto* openAll = named(new QPushButton(QStringLiteral("Open All Windows"), this), 1007);
    layout()->addWidget(openAll);
    AddButtons(QStringLiteral("Open Selected Windows"));
    connect(openAll, &QPushButton::clicked, this, [this] {
        // Must be set before accept(), which reads it to decide between all rows and the selected
        // ones.
        all_ = true;
        accept();
    });
    connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        item->setSelected(true);
        accept();
    });
}

// Stores row numbers, which are also indexes into the lines given to the constructor: with rows 1
// and 3 selected the result is {1, 3}. OK without a selection closes with an empty result, unlike
// in the disconnect dialog.
void CChooseWindowsDlg::accept() {
    auto* list = Control<QListWidget>(1003);
    chosen_.clear();
    for (int i = 0; i < list->count(); ++i)
        if (all_ || list->item(i)->isSelected()) chosen_.push_back(i);
    QDialog::accept();
}

CPrefsDlg::CPrefsDlg(bool openAll, const QString& logDir, const QFont& font, QWidget* parent)
    : CTermDialog(135, QStringLiteral("User Preferences"), parent), font_(font) {
    auto* check = named(new QCheckBox(QStringLiteral("&Automatically open all windows even if they are not new"), this),
                        1009);
    check->setChecked(openAll);
    layout()->addWidget(check);
    auto* row = new QHBoxLayout;
    auto* dir = named(new QLineEdit(logDir, this), 1017);
    dir->setMaxLength(255);
    auto* caption = new QLabel(QStringLiteral("&Log directory:"), this);
    // The buddy makes the label's Alt+L shortcut move the focus to the field.
    caption->setBuddy(dir);
    row->addWidget(caption);
    row->addWidget(dir);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    auto* fontButton = named(new QPushButton(QStringLiteral("&Font..."), this), 1011);
    layout()->addWidget(fontButton);
    connect(fontButton, &QPushButton::clicked, this, [this] {
        // The chooser works on a copy, and font_ changes only on its OK. The flag records that a
        // font was confirmed, even if it is the same one.
        QFont chosen = font_;
        if (UiSeam().ChooseFont(this, chosen)) {
            font_ = chosen;
            fontChanged_ = true;
        }
    });
    AddButtons();
}

bool CPrefsDlg::openAll() const { return Control<QCheckBox>(1009)->isChecked(); }

QString CPrefsDlg::logDirText() const { return Control<QLineEdit>(1017)->text(); }

// Tests the folder by really creating a file in it. The warning is written only when the deletion
// fails, so the caller passes it in empty.
QString CheckLogDirectory(const QString& directory, QString& warning) {
    if (directory.isEmpty()) return QStringLiteral("Please enter an existing directory");
    QByteArray path = (withSlash(directory) + QStringLiteral("srvtermXXXXXX")).toLocal8Bit();
    // mkstemp replaces the six X in place, so the buffer must be writable, and afterwards it holds
    // the real file name for unlink.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        int error = errno;
        return QStringLiteral("Can't create a file in directory '%1' - %2")
            .arg(directory, QString::fromLocal8Bit(strerror(error)));
    }
    close(fd);
    if (unlink(path.constData()) != 0) {
        int error = errno;
        warning = QStringLiteral("Can't delete temp file '%1' - %2")
                      .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(strerror(error)));
    }
    return QString();
}

// A problem returns without closing, so the person can correct the folder; a mere warning is shown
// and the dialog still closes.
void CPrefsDlg::accept() {
    QString warning;
    QString problem = CheckLogDirectory(logDirText(), warning);
    if (!problem.isEmpty()) {
        ShowMessage(problem, this);
        Control<QLineEdit>(1017)->setFocus();
        return;
    }
    if (!warning.isEmpty()) ShowMessage(warning, this);
    QDialog::accept();
}

CCredentialsDlg::CCredentialsDlg(const QString& server, const QString& user, const QString& domain, QWidget* parent)
    : CTermDialog(136, QStringLiteral("Specify account for server '%1'").arg(server), parent) {
    layout()->addWidget(new QLabel(QStringLiteral("Please specify an account that is authorized to administer"), this));
    auto* serverRow = new QHBoxLayout;
    serverRow->addWidget(new QLabel(QStringLiteral("server"), this));
    serverRow->addWidget(named(new QLabel(server, this), 1012));
    serverRow->addStretch();
    static_cast<QVBoxLayout*>(layout())->addLayout(serverRow);
    auto* form = new QFormLayout;
    auto* userEdit = named(new QLineEdit(user, this), 1013);
    userEdit->setMaxLength(256);
    auto* domainEdit = named(new QLineEdit(domain, this), 1014);
    domainEdit->setMaxLength(15);
    auto* password = named(new QLineEdit(this), 1015);
    // 14 characters take 28 bytes as UTF-16, which leaves room for the terminating 0 in the
    // 32-byte block of TakePassword.
    password->setMaxLength(14);
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("&User Name:"), userEdit);
    form->addRow(QStringLiteral("&From:"), domainEdit);
    form->addRow(QStringLiteral("&Password:"), password);
    static_cast<QVBoxLayout*>(layout())->addLayout(form);
    auto* group = new QGroupBox(QStringLiteral("Remember in the NT registry? (password strongly encrypted)"), this);
    auto* boxes = new QVBoxLayout(group);
    boxes->addWidget(named(
        new QCheckBox(QStringLiteral("&Save these credentials and use them as needed to talk to this server"), group),
        1010));
    boxes->addWidget(
        named(new QCheckBox(QStringLiteral("Save these credentials as the &default set of credentials."), group), 1016));
    layout()->addWidget(group);
    AddButtons();
    password->setFocus();
}

QString CCredentialsDlg::user() const { return Control<QLineEdit>(1013)->text(); }

QString CCredentialsDlg::domain() const { return Control<QLineEdit>(1014)->text(); }

bool CCredentialsDlg::saveForServer() const { return Control<QCheckBox>(1010)->isChecked(); }

bool CCredentialsDlg::saveAsDefault() const { return Control<QCheckBox>(1016)->isChecked(); }

// Works once per typed password: the field is emptied, so a second call enciphers an empty one.
void CCredentialsDlg::TakePassword(std::array<uint8_t, 32>& block) {
    auto* field = Control<QLineEdit>(1015);
    QString password = field->text();
    field->clear();
    uint8_t clear[32] = {};
    // At most 14 characters and the terminating 0 (the field's limit).
    const qsizetype units = std::min<qsizetype>(password.size(), 14);
    for (qsizetype i = 0; i < units; ++i) {
        // Low byte first: U+20AC is stored as AC 20.
        clear[2 * i] = static_cast<uint8_t>(password[i].unicode() & 0xFF);
        clear[2 * i + 1] = static_cast<uint8_t>(password[i].unicode() >> 8);
    }
    // The field no longer shares the text: this wipes the only copy.
    password.fill(QChar(0));
    gsePasswordEnCipherJkt(clear, block.data());
    // Unlike a plain memset, explicit_bzero is not optimized away when the array is no longer
    // read.
    explicit_bzero(clear, sizeof clear);
}

// Has Cancel alone and doesn't call AddButtons, so okButton_ stays null here.
CAutoConnectDlg::CAutoConnectDlg(const QString& server, QWidget* parent)
    : CTermDialog(137, QStringLiteral("Auto connect"), parent) {
    layout()->addWidget(new QLabel(QStringLiteral("Attempting auto-connect to"), this));
    layout()->addWidget(named(new QLabel(server, this), 1018));
    auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    box->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout()->addWidget(box);
}
