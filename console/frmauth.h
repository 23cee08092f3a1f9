// frmAuth: the log-on dialog shown when a server asks for credentials. It
// offers the account the client library proposes for Holdfast::AuthServer
// and writes back only what the user changed.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class frmAuth : public QDialog {
    Q_OBJECT
public:
    explicit frmAuth(QWidget* owner = nullptr);

    void GetInformation();
    void Putinformation();

    QLabel* lblPrompt = nullptr;
    QLineEdit* txtUser = nullptr;
    QLineEdit* txtDomain = nullptr;
    QLineEdit* txtPW = nullptr;
    QCheckBox* chkSave = nullptr;
    QCheckBox* chkSaveDefault = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void cmdOK_Click();
};
