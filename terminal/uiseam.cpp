/*
 * Routes the program's questions either to real Qt dialogs or to standard error. Callers go
 * through UiSeam(), which returns the installed seam or, without one, the static real one. Both
 * classes answer in the same terms, so calling code needs no special case for batch runs: it sees
 * a default button, a rejected dialog or an empty name.
 */
#include "terminal/uiseam.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontDialog>

#include <cstdio>

namespace {

CUiSeam realSeam;
// Null selects realSeam. The pointer doesn't own its target, so an installed seam must be taken
// out with SetUiSeam(nullptr) before it is destroyed.
CUiSeam* current = nullptr;

void toStandardError(const QString& text) {
    QByteArray bytes = text.toUtf8();
    // The text is passed as an argument and not as the format, so a percent sign in it is
    // harmless.
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

}  // namespace

CUiSeam& UiSeam() { return current ? *current : realSeam; }

void SetUiSeam(CUiSeam* seam) { current = seam; }

QMessageBox::StandardButton CUiSeam::MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, QApplication::applicationDisplayName(), text, buttons, parent);
    box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton CUiSeam::TitledMessageBox(QWidget* parent, const QString& title, const QString& text,
                                                      QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, title.isEmpty() ? QApplication::applicationDisplayName() : title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Pitch and length are ignored; the platform's standard beep sounds.
void CUiSeam::Beep(int, int) { QApplication::beep(); }

int CUiSeam::RunDialog(QDialog& dialog) { return dialog.exec(); }

QString CUiSeam::SaveFileName(QWidget* parent, const QString& caption) {
    return QFileDialog::getSaveFileName(parent, caption);
}

// The font is the initial choice on entry and is overwritten only on OK.
bool CUiSeam::ChooseFont(QWidget* parent, QFont& font) {
    bool ok = false;
    QFont chosen = QFontDialog::getFont(&ok, font, parent, QString(), QFontDialog::MonospacedFonts);
    if (ok) font = chosen;
    return ok;
}

QMessageBox::StandardButton CBatchSeam::MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                                   QMessageBox::StandardButtons,
                                                   QMessageBox::StandardButton defaultButton) {
    toStandardError(text);
    return defaultButton;
}

QMessageBox::StandardButton CBatchSeam::TitledMessageBox(QWidget*, const QString& title, const QString& text,
                                                         QMessageBox::Icon, QMessageBox::StandardButtons,
                                                         QMessageBox::StandardButton defaultButton) {
    // With a title the line reads "title: text"; without one, the text stands alone.
    toStandardError(title.isEmpty() ? text : title + QStringLiteral(": ") + text);
    return defaultButton;
}

void CBatchSeam::Beep(int, int) {}

// Never enters the dialog's event loop, so the caller takes its Cancel path at once;
// PromptCredentials, for one, returns false.
int CBatchSeam::RunDialog(QDialog& dialog) {
    toStandardError(dialog.windowTitle());
    return QDialog::Rejected;
}

QString CBatchSeam::SaveFileName(QWidget*, const QString& caption) {
    toStandardError(caption);
    return QString();
}

bool CBatchSeam::ChooseFont(QWidget*, QFont&) {
    toStandardError(QStringLiteral("Font"));
    return false;
}
