/*
 * Shows a message box described by one style number and returns the answer as a number. The low
 * three bits choose the buttons, 0x70 the icon, and 256 makes No the default of a Yes/No box; 292,
 * or 256 + 32 + 4, is thus a question that defaults to No.
 */
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace Holdfast {

int MsgBox(QWidget* parent, const QString& text, int style, const QString& title) {
    const bool yesNo = (style & 7) == 4;
    const bool retryCancel = (style & 7) == 5;
    QMessageBox::StandardButtons buttons = yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
    QMessageBox::StandardButton byDefault = yesNo ? QMessageBox::Yes : QMessageBox::Ok;
    if (retryCancel) buttons = QMessageBox::Retry | QMessageBox::Cancel, byDefault = QMessageBox::Retry;
    if (yesNo && (style & 256)) byDefault = QMessageBox::No;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (style & 0x70) {
    case 16: icon = QMessageBox::Critical; break;
    case 32: icon = QMessageBox::Question; break;
    case 48: icon = QMessageBox::Warning; break;
    case 64: icon = QMessageBox::Information; break;
    default: break;
    }
    const QMessageBox::StandardButton answer = UiSeam().TitledMessageBox(parent, title, text, icon, buttons, byDefault);
    switch (answer) {
    case QMessageBox::Yes: return kAnswerYes;
    case QMessageBox::No: return kAnswerNo;
    case QMessageBox::Ok: return kAnswerOK;
    case QMessageBox::Retry: return kAnswerRetry;
    // Cancel ends up here, as does any answer not listed above.
    default: return 2;
    }
}

}  // namespace Holdfast
