/*
 * Builds a wizard's bottom strip and keeps it and the pages fitted to the window. BuildNav creates
 * the widgets that the resize and Esc handlers dereference without a null check, so it must run
 * before either can fire. Closing asks Form_QueryUnload first, and only a yes leads to Form_Unload
 * and a Rejected result.
 */
#include "console/wizardframe.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QPushButton>
#include <QResizeEvent>

#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"

using FormBuild::named;
using PolicyEditor::ArrayName;

void CWizardFrame::BuildNav(int height, const QString& cancelTip) {
    picNav = named(new QFrame(this), QStringLiteral("picNav"));
    picNav->setGeometry(0, this->height() - height, width(), height);
    for (int i = 0; i < 2; ++i) {
        Line1[i] = named(new QFrame(picNav), ArrayName(QStringLiteral("Line1"), i));
        Line1[i]->setFrameShape(QFrame::HLine);
        Line1[i]->setFrameShadow(QFrame::Plain);
        QPalette colours = Line1[i]->palette();
        // A Plain frame draws its line in the WindowText colour, so the palette sets the shade.
        colours.setColor(QPalette::WindowText, i == 0 ? QColor(255, 255, 255) : QColor(128, 128, 128));
        Line1[i]->setPalette(colours);
    }
    const char* const captions[] = {"Cancel", "< &Back", "&Next >"};
    const QString tips[] = {cancelTip, QStringLiteral("Returns to the prior page"), QStringLiteral("Moves to the next page")};
    for (int i = 0; i < 3; ++i) {
        cmdNav[i] = named(new QPushButton(QString::fromLatin1(captions[i]), picNav), ArrayName(QStringLiteral("cmdNav"), i));
        cmdNav[i]->setToolTip(tips[i]);
        cmdNav[i]->setProperty("Index", i);
        // Buttons in a QDialog are auto-default, so a focused Cancel or Back would otherwise take
        // Enter from Next.
        cmdNav[i]->setAutoDefault(false);
        cmdNav[i]->resize(80, 24);
    }
    cmdNav[2]->setDefault(true);
    picNav_Resize();
}

void CWizardFrame::picNav_Resize() {
    // Design distances in pixels: the rule ends 9 before the right edge,
    // Cancel stands 12 from it, Next 12 left of Cancel, Back against Next.
    const int width = picNav->width();
    Line1[1]->setGeometry(0, 2, width - 9, 1);
    Line1[0]->setGeometry(0, 3, width - 9, 1);
    // In a strip 500 by 40 with 80 by 24 buttons, top is 10 and Cancel, Next and Back start at
    // 408, 316 and 236.
    const int top = (picNav->height() - cmdNav[0]->height()) / 2 + 2;
    cmdNav[0]->move(width - 12 - cmdNav[0]->width(), top);
    cmdNav[2]->move(cmdNav[0]->x() - 12 - cmdNav[2]->width(), top);
    cmdNav[1]->move(cmdNav[2]->x() - cmdNav[1]->width(), top);
}

void CWizardFrame::closeEvent(QCloseEvent* event) {
    if (unloaded_) {
        event->accept();
        return;
    }
    if (!Form_QueryUnload()) {
        event->ignore();
        return;
    }
    Form_Unload();
    event->accept();
    // QDialog::closeEvent is bypassed because it calls reject(), which here clicks Cancel.
    QDialog::done(QDialog::Rejected);
}

void CWizardFrame::reject() {
    // Esc presses Cancel.
    cmdNav[0]->click();
}

void CWizardFrame::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int navHeight = picNav->height();
    picNav->setGeometry(0, height() - navHeight, width(), navHeight);
    for (QGroupBox* frame : Pages()) frame->resize(width(), height() - navHeight);
    picNav_Resize();
}
