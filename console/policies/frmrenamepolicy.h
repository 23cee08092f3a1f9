// frmRenamePolicy, "Rename Policy": edits the name of
// Holdfast::CurrentPolicy. The typed name is set on the policy as typed,
// blanks included; the opener stores it on the server when the dialog
// sets Holdfast::DialogOK. OK without an edit closes and reports nothing.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class frmRenamePolicy : public QDialog {
    Q_OBJECT
public:
    explicit frmRenamePolicy(QWidget* owner = nullptr);
    // Loads, shows modally and unloads one instance.
    static void Show(QWidget* owner);

    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    QLabel* Label1 = nullptr;
    QLineEdit* txtName = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void done(int result) override;
    void reject() override;
};
