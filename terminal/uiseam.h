// The one seam through which the windowed programs talk to a person:
// message boxes, beeps, modal dialogs and file and font choosers. The real
// seam shows them; the batch seam (--batch) writes message boxes to
// standard error and takes their default button, and treats a dialog that
// would wait for a person as cancelled; tests install a scripted one.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMessageBox>
#include <QString>

class CUiSeam {
public:
    virtual ~CUiSeam() = default;

    // A message box with the application's title; returns the button.
    virtual QMessageBox::StandardButton MessageBox(QWidget* parent, const QString& text,
                                                   QMessageBox::Icon icon = QMessageBox::Warning,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                   QMessageBox::StandardButton defaultButton = QMessageBox::Ok);
    // The same with a title of its own (the application's when empty).
    virtual QMessageBox::StandardButton TitledMessageBox(QWidget* parent, const QString& title, const QString& text,
                                                         QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                                         QMessageBox::StandardButton defaultButton);
    virtual void Beep(int hertz, int milliseconds);
    // Runs a modal dialog; QDialog::Accepted or QDialog::Rejected.
    virtual int RunDialog(QDialog& dialog);
    // A save-as file dialog; empty on Cancel.
    virtual QString SaveFileName(QWidget* parent, const QString& caption);
    // The font dialog for fixed-pitch fonts; false on Cancel.
    virtual bool ChooseFont(QWidget* parent, QFont& font);
};

// Writes every message box's text to standard error and answers with its
// default button; a dialog counts as cancelled after its caption is
// written there.
class CBatchSeam : public CUiSeam {
public:
    QMessageBox::StandardButton MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton TitledMessageBox(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) override;
    void Beep(int hertz, int milliseconds) override;
    int RunDialog(QDialog& dialog) override;
    QString SaveFileName(QWidget* parent, const QString& caption) override;
    bool ChooseFont(QWidget* parent, QFont& font) override;
};

// The seam in use; SetUiSeam(nullptr) goes back to the real one. The
// caller keeps ownership.
CUiSeam& UiSeam();
void SetUiSeam(CUiSeam* seam);

// Shorthands for the common boxes.
inline void ShowMessage(const QString& text, QWidget* parent = nullptr) { UiSeam().MessageBox(parent, text); }
inline void ShowInformation(const QString& text, QWidget* parent = nullptr) {
    UiSeam().MessageBox(parent, text, QMessageBox::Information);
}
