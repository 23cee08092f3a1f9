/*
 * Two dialogs are built here in code: one lists ten read-only details of the current tape, the
 * other explains where tape settings are changed and can lead on to a chosen server. In both, the
 * static Show makes the window on the stack, runs Form_Load to place and fill it, then hands it to
 * RunDialog. Both override done, through which OK and Escape pass alike, to store the placement
 * that the next Form_Load reads. The tape and the preselected server come from Holdfast's shared
 * state.
 */
#include "console/tapes/frmtapeprops.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>

#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/tapes/tapeforms.h"
#include "terminal/uiseam.h"

using FormBuild::named;

namespace {

const QString kPropsSetting = QStringLiteral("Tape properties");
const QString kChangeSetting = QStringLiteral("Library Change Defaults");

// Gives each element of an array its own object name: arrayName("txtDetails", 3) yields
// "txtDetails(3)".
QString arrayName(const char* name, int index) { return QString::fromLatin1(name) + u'(' + QString::number(index) + u')'; }

}  // namespace

frmTapeProps::frmTapeProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmTapeProps"));
    setWindowTitle(QStringLiteral("Tape Properties"));
    TabStrip1 = named(new QTabWidget(this), QStringLiteral("TabStrip1"));
    fraArray = named(new QFrame, arrayName("fraArray", 0));
    TabStrip1->addTab(fraArray, QStringLiteral("Details"));
    auto* grid = new QGridLayout(fraArray);
    // Row i of the grid takes labels[i], and ShowTape writes its values by the same index, so a
    // row added, dropped or moved here needs the same change there and in the array sizes of the
    // header.
    static const char* const labels[] = {"Label:",     "Created:",    "Last written:", "Last used:", "Tape type:",
                                         "Total data:", "Load count:", "Error count:",  "Lost:",      "Permanent:"};
    for (size_t i = 0; i < lblDetails.size(); ++i) {
        lblDetails[i] = named(new QLabel(QString::fromLatin1(labels[i]), fraArray), arrayName("lblDetails", int(i)));
        txtDetails[i] = named(new QLineEdit(fraArray), arrayName("txtDetails", int(i)));
        txtDetails[i]->setReadOnly(true);
        grid->addWidget(lblDetails[i], int(i), 0);
        grid->addWidget(txtDetails[i], int(i), 1);
    }
    cmdOk = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOk"));
    cmdOk->setDefault(true);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(TabStrip1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOk);
    outer->addLayout(buttons);
    resize(380, 400);
    connect(cmdOk, &QPushButton::clicked, this, &QDialog::accept);
}

void frmTapeProps::Show(QWidget* owner) {
    frmTapeProps window(owner);
    window.Form_Load();
    UiSeam().RunDialog(window);
}

void frmTapeProps::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kPropsSetting);
    fraArray->setFrameShape(QFrame::NoFrame);
    fraArray->setEnabled(true);
    // The values read as fixed text on the window's own colour.
    for (QLineEdit* box : txtDetails) {
        // A line edit paints its background with the Base role, so only that role is changed, on a
        // copy, and the rest of the palette stays as it was.
        QPalette colours = box->palette();
        colours.setColor(QPalette::Base, palette().color(QPalette::Window));
        box->setPalette(colours);
    }
    ShowTape();
}

void frmTapeProps::ShowTape() {
    // With no current tape the page still fills: text yields empty strings, both counts read 0 and
    // yesNo gives "no".
    const QObject* tape = Holdfast::CurrentTape.get();
    auto text = [tape](const char* name) { return tape ? tape->property(name).toString() : QString(); };
    auto yesNo = [tape](const char* name) {
        return tape && tape->property(name).toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    };
    // The order is that of the labels in the constructor; index 6, for example, puts LoadCount
    // beside "Load count:".
    const QString values[] = {text("Label"),     text("CreationDate"), text("LastWriteDate"),
                              text("LastUsedDate"), text("TapeType"),  text("Capacity"),
                              QString::number(tape ? tape->property("LoadCount").toInt() : 0),
                              QString::number(tape ? tape->property("ErrorCount").toInt() : 0),
                              yesNo("IsLost"),      yesNo("IsPermanent")};
    for (size_t i = 0; i < txtDetails.size(); ++i) txtDetails[i]->setText(values[i]);
}

void frmTapeProps::done(int result) {
    Holdfast::SavePlacement(this, kPropsSetting);
    QDialog::done(result);
}

frmChangeTape::frmChangeTape(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmChangeTape"));
    setWindowTitle(QStringLiteral("Tape Library Manager - Changing tape settings"));
    static const char* const texts[] = {
        "To change tape settings, such as how long the tapes are retained (tape rotation), and the tape overwrite "
        "options, you need to change the Tape Inventory properties.",
        "To change Tape Inventory properties:",
        "1) Cancel the Tape Library Manager",
        "2) Expand the system in the scope pane",
        "3) Choose the Tape Inventory object",
        "4) Choose Properties from the File menu"};
    // Positions pair with texts by index, and both need one entry for each element of Label1.
    const QRect places[] = {{64, 12, 360, 48}, {64, 68, 360, 20}, {80, 92, 340, 20},
                            {80, 114, 340, 20}, {80, 136, 340, 20}, {80, 158, 340, 20}};
    for (size_t i = 0; i < Label1.size(); ++i)
        Label1[i] = FormBuild::label(this, arrayName("Label1", int(i)), QString::fromLatin1(texts[i]), places[i]);
    Picture1 = named(new QLabel(this), QStringLiteral("Picture1"));
    Picture1->setGeometry(12, 12, 40, 40);
    Picture1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    frame1 = named(new QFrame(this), QStringLiteral("frame1"));
    frame1->setFrameShape(QFrame::Box);
    frame1->setFrameShadow(QFrame::Sunken);
    frame1->setGeometry(12, 196, 412, 70);
    Label2 = FormBuild::label(frame1, QStringLiteral("Label2"), QStringLiteral("Show me &Tape Inventory properties of"),
                              QRect(12, 24, 230, 20));
    cboServers = named(new QComboBox(frame1), QStringLiteral("cboServers"));
    cboServers->setGeometry(246, 20, 154, 24);
    Label2->setBuddy(cboServers);
    // The check box stands on the frame's top edge as its title.
    chkShowMe = named(new QCheckBox(QStringLiteral("&Show me"), this), QStringLiteral("chkShowMe"));
    // The box covers y 186 to 206 while the frame's top line lies at 196. It is made after frame1
    // so that it stacks above it, and its filled background hides the line behind the text.
    chkShowMe->setGeometry(22, 186, 90, 20);
    chkShowMe->setAutoFillBackground(true);
    cmdOk = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOk"));
    // The right edge, 349 + 75 = 424, matches the frame's 12 + 412 and leaves a margin of 12 in
    // the fixed width of 436.
    cmdOk->setGeometry(349, 278, 75, 25);
    cmdOk->setDefault(true);
    setFixedSize(436, 314);
    connect(cmdOk, &QPushButton::clicked, this, &QDialog::accept);
}

void frmChangeTape::Show(QWidget* owner) {
    frmChangeTape window(owner);
    window.Form_Load();
    UiSeam().RunDialog(window);
}

void frmChangeTape::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kChangeSetting);
    CHelperLists& servers = HelperLists();
    for (int i = 0; i < servers.ServerCount(); ++i) {
        // The object fetched is deleted here after use. A null one still gets a blank entry, so
        // that combo index and server index stay equal, as done relies on.
        const std::unique_ptr<QObject> server(servers.Server(i));
        cboServers->addItem(server ? server->property("Name").toString() : QString());
    }
    int chosen = Holdfast::CurrentServer ? servers.FindServer(Holdfast::CurrentServer->property("Name").toString()) : 0;
    // A current server the list does not hold offers the first entry.
    if (chosen < 0 || chosen >= cboServers->count()) chosen = 0;
    // An empty list selects -1, which done takes as no choice.
    cboServers->setCurrentIndex(cboServers->count() > 0 ? chosen : -1);
}

void frmChangeTape::done(int result) {
    Holdfast::SavePlacement(this, kChangeSetting);
    const int chosen = cboServers->currentIndex();
    // With no entry there is nothing to show.
    if (chkShowMe->isChecked() && chosen >= 0) TapeForms::ShowMe(std::shared_ptr<QObject>(HelperLists().Server(chosen)));
    QDialog::done(result);
}
