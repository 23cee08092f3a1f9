// frmAlertsProps, "Alerts Properties": the routing of every alert kind of
// CurrentServer to SNMP, mail and Net Send, the recipients of the selected
// kinds, and the copy of the whole routing from another server. The list's
// cells are the working copy of the route bits until Apply; recipient
// lists go into the server's alert configuration at once and wait there.
#pragma once

#include <QDialog>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

class frmAlertsProps : public QDialog {
    Q_OBJECT
public:
    explicit frmAlertsProps(QWidget* owner = nullptr);
    static void Show(QWidget* owner);

    void Form_Load();
    void ShowAlertList();
    // False when the list does not stand for every alert kind: nothing
    // is then written.
    bool PutAlertList();
    int GetRouteState(int column);
    void SetRoute(int column, int value);
    void EnableRoutes();
    void RefreshFromSelection();
    // Check box values as the routing knows them: 0 off, 1 on, 2 grayed.
    static int Value(const QCheckBox* box);
    static void SetValue(QCheckBox* box, int value);

    QTabWidget* TabStrip1 = nullptr;
    QWidget* fraArray = nullptr;
    QTreeWidget* lvwAlerts = nullptr;
    QGroupBox* fraRoutes = nullptr;
    QCheckBox* chkSNMP = nullptr;
    QCheckBox* chkEMail = nullptr;
    QPushButton* cmdEMail = nullptr;
    QLineEdit* txtEmail = nullptr;
    QCheckBox* chkNetSend = nullptr;
    QPushButton* cmdNetSend = nullptr;
    QLineEdit* txtNetSend = nullptr;
    QPushButton* cmdCopyAlerts = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdApply = nullptr;

    int PossibleRoutes = 0;
    int SelectedCount = 0;

    void cmdCopyAlerts_Click();
    bool cmdApply_Click();
    void cmdOk_Click();
    void cmdCancel_Click();
    void EditRecipients(bool mail);

protected:
    void done(int result) override;

private:
    std::unique_ptr<QObject> configuration() const;
    int selectedIndex() const;
    QCheckBox* boxOf(int column) const;
};
