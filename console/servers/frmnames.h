// frmNames: a recipient list (Net Send names or mail addresses) and the
// server's mail sender settings, in one of three modes the caller picks
// after the first access loads the form. The list comes in and goes out
// in PauseWaitMode (names joined by ";"); DialogOK says the caller should
// take it. The sender settings are written to CurrentServer by the
// dialog itself.
#pragma once

#include <QDialog>

#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

class frmNames : public QDialog {
    Q_OBJECT
public:
    explicit frmNames(QWidget* owner = nullptr);
    ~frmNames() override;

    void Form_Load();
    // The modes.
    void DoNetSend();
    void doEmail(bool forAlerts);
    void doSender();
    void Putinformation();

    QGroupBox* fraFrom = nullptr;
    QLabel* lblFromPrompt = nullptr;
    QLineEdit* txtUser = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtHost = nullptr;
    QGroupBox* fraTo = nullptr;
    QLabel* lblToPrompt = nullptr;
    QTreeWidget* lvwNames = nullptr;
    QPushButton* cmdRemove = nullptr;
    QLineEdit* txtName = nullptr;
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

    bool IsEmail = true;
    bool AddRefused = false;
    bool HadNames = false;

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void GetInformation();
    void layoutMode(bool from, bool to);
    void txtName_Change();
    void cmdAdd_Click();
    void cmdRemove_Click();
    void cmdOK_Click();

    std::unique_ptr<QObject> SmtpConfig;
    // The sender settings could not be read: they are never written back.
    bool smtpUnread_ = false;
};
