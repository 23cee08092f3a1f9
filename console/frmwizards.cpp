/*
 * Offers three tools as buttons in one modeless chooser that deletes itself when closed. Open
 * reuses the existing window or builds one, and a button's index picks both the form to show and
 * the kind of tree node to go to. OK, Escape and the close box all lead to Form_Unload, which
 * stores the window's placement and the check box. While the tree node is being shown, InChoice
 * holds off further choices and the closing of the window.
 */
#include "console/frmwizards.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "ax/axsys.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/holdfast.h"

namespace {

frmWizards* instance = nullptr;

QPixmap stepPicture() {
    QPixmap picture(64, 64);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(98, 94, 158));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) p.drawRect(6 + i * 18, 46 - i * 16, 16, 12 + i * 16);
    return picture;
}

}  // namespace

frmWizards::frmWizards() : QDialog(frmShell::Instance()) {
    instance = this;
    setObjectName(QStringLiteral("frmWizards"));
    setWindowTitle(QStringLiteral("Quillbank Assistant"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* grid = new QGridLayout(this);
    imgStep = new QLabel(this);
    imgStep->setObjectName(QStringLiteral("imgStep"));
    imgStep->setPixmap(stepPicture());
    grid->addWidget(imgStep, 0, 0, 5, 1, Qt::AlignTop);
    lblPrompt = new QLabel(QStringLiteral(" What do you want to do?"), this);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    grid->addWidget(lblPrompt, 0, 1);
    const char* const captions[] = {"&Backup Wizard", "&Restore Wizard", "&Tape Library Manager"};
    for (int i = 0; i < 3; ++i) {
        cmdChoice[i] = new QPushButton(QString::fromLatin1(captions[i]), this);
        cmdChoice[i]->setObjectName(QStringLiteral("cmdChoice"));
        cmdChoice[i]->setProperty("Index", i);
        // Otherwise a focused choice button would take the Enter key over from OK.
        cmdChoice[i]->setAutoDefault(false);
        grid->addWidget(cmdChoice[i], 1 + i, 1);
        connect(cmdChoice[i], &QPushButton::clicked, this, [this, i] { cmdChoice_Click(i); });
    }
    chkShowForm = new QCheckBox(QStringLiteral("&Show these choices first"), this);
    chkShowForm->setObjectName(QStringLiteral("chkShowForm"));
    chkShowForm->setChecked(true);
    grid->addWidget(chkShowForm, 4, 1);
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    grid->addWidget(cmdOK, 5, 1, Qt::AlignRight);
    connect(cmdOK, &QPushButton::clicked, this, [this] {
        if (!InChoice) close();
    });

    // Form_Load.
    if (frmShell* shell = frmShell::Instance()) {
        setWindowIcon(shell->windowIcon());
        const QRect main = shell->frameGeometry();
        const int leftTwips = main.x() * Holdfast::TwipsPerPixelX;
        // At 15 twips per pixel a shell at x 100 gives 1500 and the chooser is centred; at x 101
        // it gives 1515, and the chooser goes 100 pixels left of the shell and 200 below its top,
        // to x 1.
        if (leftTwips <= 1500) {
            Holdfast::CenterInShell(this);
        } else {
            move(main.x() - 1500 / Holdfast::TwipsPerPixelX, main.y() + 3000 / Holdfast::TwipsPerPixelY);
        }
    }
    // Comes after the default position, so that a placement saved by Form_Unload under the same
    // name can replace it.
    Holdfast::LoadPlacement(this, QStringLiteral("Splash screen"));
}

frmWizards::~frmWizards() {
    if (instance == this) instance = nullptr;
}

frmWizards* frmWizards::Instance() { return instance; }

void frmWizards::Open() {
    frmWizards* chooser = instance ? instance : new frmWizards;
    chooser->show();
    chooser->raise();
    chooser->cmdOK->setFocus();
}

void frmWizards::cmdChoice_Click(int index) {
    if (InChoice) return;
    // The index, 0 to 2, follows the order of the captions in the constructor; the three tables
    // must stay in step.
    static const char* const forms[] = {"frmProtWiz", "frmRestWiz", "frmTapeWiz"};
    static const char* const kinds[] = {"policies", "jobs", "log"};
    Holdfast::ShowForm(QString::fromLatin1(forms[index]), this);
    frmShell* shell = frmShell::Instance();
    if (shell) shell->setCursor(Qt::BusyCursor);
    // The window deletes itself on close, so closing it during the next call would leave the lines
    // after that call working on a deleted object.
    InChoice = true;
    Holdfast::ShowTreeNode(QString::fromLatin1(kinds[index]));
    InChoice = false;
    if (shell) shell->unsetCursor();
}

void frmWizards::Form_Unload() {
    // QDialog's closeEvent calls reject, which leads to done, so one closing can arrive here
    // twice; only the first saves.
    if (unloaded_) return;
    unloaded_ = true;
    Holdfast::SavePlacement(this, QStringLiteral("Splash screen"));
    // The setting is the reverse of the box: checked stores 0, unchecked -1.
    frmHelper::Get().KRSys->setIntegerSetting(QStringLiteral("No splash screen"), chkShowForm->isChecked() ? 0 : -1);
}

void frmWizards::done(int result) {
    // OK is also the cancel button: Escape acts as OK does.
    if (InChoice) return;
    Form_Unload();
    QDialog::done(result);
}

void frmWizards::closeEvent(QCloseEvent* event) {
    if (InChoice) {
        event->ignore();
        return;
    }
    Form_Unload();
    QDialog::closeEvent(event);
}
