// frmNewPO, "New Script Policy": asks for the name of a new script policy
// and whether it is enabled once complete. The opener proposes a name in
// Holdfast::NewPolicyName and creates the policy itself when the dialog
// sets Holdfast::DialogOK; the dialog only checks and hands back the name
// (trimmed) and the choice (Holdfast::EnableNewPolicy).
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class frmNewPO : public QDialog {
    Q_OBJECT
public:
    explicit frmNewPO(QWidget* owner = nullptr);
    // Loads, shows modally and unloads one instance.
    static void Show(QWidget* owner);

    void Form_Load();
    void GetInformation();
    bool Putinformation();
    void cmdOK_Click();
    void cmdCancel_Click();

    QLabel* Label1 = nullptr;
    QLineEdit* txtName = nullptr;
    QCheckBox* chkEnable = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void done(int result) override;
    void reject() override;
};
