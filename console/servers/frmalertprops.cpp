/*
 * Shows the raised alert held in Holdfast::CurrentAlert in a window the user can read but not
 * edit. Show builds the window on the stack, fills it with Form_Load and then runs it through
 * UiSeam, so the alert must be set before Show is called. The constructor makes the controls and
 * leaves them empty; Form_Load restores the placement and copies four properties into the boxes.
 * Closing passes through done, which saves the placement under the same key.
 */
#include "console/servers/frmalertprops.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Alert properties");

}  // namespace

frmAlertProps::frmAlertProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAlertProps"));
    setWindowTitle(QStringLiteral("Alert Properties"));
    setProperty("HelpContextID", 521);
    TabStrip1 = new QTabWidget(this);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("fraArray"));
    TabStrip1->addTab(page, QStringLiteral("Details"));
    auto* column = new QVBoxLayout(page);
    const struct {
        const char* label;
        int labelHelp, boxHelp;
    } rows[] = {{"&Message", 10636, 10632}, {"Se&verity", 10637, 10633}, {"&System", 10638, 10634}, {"&Time", 10639, 10635}};
    for (size_t i = 0; i < 4; ++i) {
        Label1[i] = new QLabel(QString::fromLatin1(rows[i].label), page);
        Label1[i]->setObjectName(QStringLiteral("Label1_%1").arg(i));
        Label1[i]->setProperty("WhatsThisHelpID", rows[i].labelHelp);
        column->addWidget(Label1[i]);
        QWidget* box = nullptr;
        // Row 0 is the several-line box, so txtInfo[0] stays null and code that walks txtInfo has
        // to start at 1. The box still gets the object name txtInfo_0 below.
        if (i == 0) {
            txtMessage = new QPlainTextEdit(page);
            txtMessage->setReadOnly(true);
            txtMessage->setFixedHeight(80);
            box = txtMessage;
        } else {
            txtInfo[i] = new QLineEdit(page);
            txtInfo[i]->setReadOnly(true);
            box = txtInfo[i];
        }
        box->setObjectName(QStringLiteral("txtInfo_%1").arg(i));
        box->setProperty("WhatsThisHelpID", rows[i].boxHelp);
        // The buddy gives the label's mnemonic a target: Alt+V moves the focus to the severity
        // box.
        Label1[i]->setBuddy(box);
        column->addWidget(box);
    }
    cmdOk = new QPushButton(QStringLiteral("OK"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdOk->setDefault(true);
    cmdOk->setProperty("WhatsThisHelpID", 10629);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(TabStrip1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOk);
    outer->addLayout(buttons);
    resize(420, 320);
    connect(cmdOk, &QPushButton::clicked, this, &QDialog::accept);
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

void frmAlertProps::Show(QWidget* owner) {
    frmAlertProps window(owner);
    window.Form_Load();
    UiSeam().RunDialog(window);
}

void frmAlertProps::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    // The casts give the list one element type. Painting the base in the window color makes the
    // boxes look read-only.
    for (QWidget* box : {static_cast<QWidget*>(txtMessage), static_cast<QWidget*>(txtInfo[1]),
                         static_cast<QWidget*>(txtInfo[2]), static_cast<QWidget*>(txtInfo[3])}) {
        QPalette palette = box->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        box->setPalette(palette);
    }
    const QObject* alert = Holdfast::CurrentAlert.get();
    // With no current alert the window opens with empty boxes.
    if (!alert) return;
    txtMessage->setPlainText(alert->property("Status").toString());
    txtInfo[1]->setText(alert->property("Severity").toString());
    txtInfo[2]->setText(alert->property("Source").toString());
    txtInfo[3]->setText(alert->property("Time").toString());
}

// accept, reject and the close box end up here, so this one place covers each way out.
void frmAlertProps::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}
