// frmWizards: the "Quillbank Assistant", which offers the backup and
// restore wizards and the tape library manager at start-up and from the
// View menu.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

class frmWizards : public QDialog {
    Q_OBJECT
public:
    frmWizards();
    ~frmWizards() override;
    // The open chooser, or null.
    static frmWizards* Instance();
    // Shows the chooser modeless (loading it first when needed).
    static void Open();

    void cmdChoice_Click(int index);

    QLabel* lblPrompt = nullptr;
    QPushButton* cmdChoice[3] = {};
    QCheckBox* chkShowForm = nullptr;
    QPushButton* cmdOK = nullptr;
    QLabel* imgStep = nullptr;
    bool InChoice = false;

protected:
    void done(int result) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Form_Unload();
    bool unloaded_ = false;
};
