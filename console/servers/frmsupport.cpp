/*
 * Collects the sender's contact details and a problem description, and turns them into one text
 * for a support report. Show creates the dialog on the stack, fills it from the console setting
 * and runs it; OK checks the required fields, builds the text and stores the contact fields again.
 * The result leaves through the shared Holdfast::DialogText and DialogOK, because the dialog
 * itself is gone when Show returns. The six contact boxes and their captions are parallel arrays,
 * and their order is also the order of the stored pieces.
 */
#include "console/servers/frmsupport.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "terminal/uiseam.h"

namespace {

using FormBuild::named;
const QString kWindowSetting = QStringLiteral("SupportInfo");
// The stored name is the designed one, misspelt as it is.
const QString kContactSetting = QStringLiteral("ConctactInfo");
const QString kCrLf = QStringLiteral("\r\n");
// One caption for each contact field, so the count has to match kContactFields. The order is fixed
// by use: cmdOk_Click takes 0 as name, 1 as organization and the rest as ways to reach the sender,
// and stored settings are read back by position.
const char* const kLabels[] = {"&Name", "Or&ganization", "&Email address", "Ph&one number", "&Pager number", "&Fax number"};

}  // namespace

frmTechSupportInfo::frmTechSupportInfo(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmTechSupportInfo"));
    setWindowTitle(QStringLiteral("Please Provide Some Information"));
    Label2 = named(new QLabel(QStringLiteral("Please fill out the following information to identify yourself and the problem "
                                             "you are having. This will allow Korrind Systems's technical support team to "
                                             "follow up."),
                              this),
                   QStringLiteral("Label2"));
    Label2->setWordWrap(true);
    fraInfo[0] = named(new QGroupBox(QStringLiteral("Contact Information"), this), QStringLiteral("fraInfo(0)"));
    auto* grid = new QGridLayout(fraInfo[0]);
    for (int i = 0; i < kContactFields; ++i) {
        lblLine[size_t(i)] = named(new QLabel(QString::fromLatin1(kLabels[i]), fraInfo[0]), QStringLiteral("lblLine(%1)").arg(i));
        txtLine[size_t(i)] = named(new QLineEdit(fraInfo[0]), QStringLiteral("txtLine(%1)").arg(i));
        lblLine[size_t(i)]->setBuddy(txtLine[size_t(i)]);
        txtLine[size_t(i)]->installEventFilter(this);
        grid->addWidget(lblLine[size_t(i)], i, 0);
        grid->addWidget(txtLine[size_t(i)], i, 1);
    }
    fraInfo[1] = named(new QGroupBox(QStringLiteral("Problem &Description"), this), QStringLiteral("fraInfo(1)"));
    auto* box = new QVBoxLayout(fraInfo[1]);
    // Named as number 6 because the contact boxes are 0 to 5. GetInformation uses the same
    // position: a seventh piece goes here.
    txtDescription = named(new QPlainTextEdit(fraInfo[1]), QStringLiteral("txtLine(6)"));
    txtDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Without this, Tab would insert a tab character and keyboard users could not move on to the
    // buttons.
    txtDescription->setTabChangesFocus(true);
    box->addWidget(txtDescription);
    cmdOK = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"));
    cmdCancel->setAutoDefault(false);
    auto* column = new QVBoxLayout(this);
    column->addWidget(Label2);
    column->addWidget(fraInfo[0]);
    column->addWidget(fraInfo[1], 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    column->addLayout(buttons);
    resize(430, 470);
    connect(cmdOK, &QPushButton::clicked, this, &frmTechSupportInfo::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void frmTechSupportInfo::Show(QWidget* owner) {
    frmTechSupportInfo dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

void frmTechSupportInfo::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    GetInformation();
}

// Cuts the setting at each ";" and fills the boxes in order. "Ann;Acme;;;;" sets boxes 0 and 1;
// the loop ends with index at 5, once nothing is left, and box 5 and the description are then
// cleared. An empty piece writes nothing but still counts, so later pieces keep their places.
void frmTechSupportInfo::GetInformation() {
    QString rest = frmHelper::Get().KRSys->StringSetting(kContactSetting);
    // One box per piece; a piece that held ";" itself shifts the later
    // ones on, the last of them into the description.
    size_t index = 0;
    do {
        const qsizetype at = rest.indexOf(u';');
        const QString piece = at < 0 ? rest : rest.left(at);
        if (!piece.isEmpty()) {
            if (index < txtLine.size()) txtLine[index]->setText(piece);
            else if (index == txtLine.size()) txtDescription->setPlainText(piece);
        }
        rest = at < 0 ? QString() : rest.mid(at + 1);
        ++index;
    } while (!rest.isEmpty() && index <= txtLine.size());
    for (size_t i = index; i < txtLine.size(); ++i) txtLine[i]->clear();
    // The index exceeds the number of boxes only when a seventh piece was read, and then the
    // description is kept.
    if (index <= txtLine.size()) txtDescription->clear();
}

// Used to take the "&" out of a caption: in "Or&ganization" it is found at 2, and "Or" plus the
// text from 3 on gives "Organization". An empty or absent search text returns the caption
// unchanged.
QString frmTechSupportInfo::DeCaption(const QString& text, const QString& search) {
    const qsizetype at = search.isEmpty() ? -1 : text.indexOf(search, 0, Qt::CaseSensitive);
    return at < 0 ? text : text.left(at) + text.mid(at + 1);
}

// The report skips empty fields, but the stored text keeps them as empty pieces, since position
// alone tells the fields apart. The description goes into the report only.
void frmTechSupportInfo::Putinformation() {
    Holdfast::DialogText.clear();
    QString stored;
    for (size_t i = 0; i < txtLine.size(); ++i) {
        const QString text = txtLine[i]->text();
        if (!text.isEmpty()) Holdfast::DialogText += DeCaption(lblLine[i]->text(), QStringLiteral("&")) + QStringLiteral(": ") + text + kCrLf;
        stored += u';' + text;
    }
    const QString description = txtDescription->toPlainText();
    if (!description.isEmpty()) Holdfast::DialogText += description + kCrLf + kCrLf;
    // Each field was added with ";" in front, so the first character is dropped.
    frmHelper::Get().KRSys->setStringSetting(kContactSetting, stored.mid(1));
}

void frmTechSupportInfo::cmdOk_Click() {
    const auto refuse = [this](const QString& text, QLineEdit* box) {
        Holdfast::MsgBox(this, text, 48);
        box->setFocus();
    };
    if (txtLine[0]->text().isEmpty()) return refuse(QStringLiteral("Please enter your name."), txtLine[0]);
    if (txtLine[1]->text().isEmpty()) return refuse(QStringLiteral("Please enter the name of your organization"), txtLine[1]);
    bool reachable = false;
    // Any one of boxes 2 to 5 is enough: email, phone, pager or fax.
    for (size_t i = 2; i < txtLine.size(); ++i) reachable |= !txtLine[i]->text().isEmpty();
    if (!reachable) return refuse(QStringLiteral("Please tell us how to reach you."), txtLine[2]);
    Putinformation();
    Holdfast::DialogOK = true;
    accept();
}

// accept, reject and closing the window all end here, so the placement is saved whatever the
// answer was.
void frmTechSupportInfo::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

bool frmTechSupportInfo::eventFilter(QObject* watched, QEvent* event) {
    auto* box = qobject_cast<QLineEdit*>(watched);
    // Selecting waits until the current event is over, because a mouse click that brings the focus
    // goes on to place the cursor and would undo the selection. With the box as context, the call
    // is dropped if the box is destroyed first.
    if (box && event->type() == QEvent::FocusIn) QTimer::singleShot(0, box, [box] { Holdfast::SelectAllText(box); });
    return QDialog::eventFilter(watched, event);
}
