// frmAlertProps, "Alert Properties": one raised alert, Holdfast::CurrentAlert,
// read-only.
#pragma once

#include <QDialog>

#include <array>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

class frmAlertProps : public QDialog {
    Q_OBJECT
public:
    explicit frmAlertProps(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();

    QTabWidget* TabStrip1 = nullptr;
    std::array<QLabel*, 4> Label1{};
    // txtInfo(0) is the several-line message box.
    QPlainTextEdit* txtMessage = nullptr;
    std::array<QLineEdit*, 4> txtInfo{};
    QPushButton* cmdOk = nullptr;

protected:
    void done(int result) override;
};
