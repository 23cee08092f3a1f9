// frmTSList, "System List": edits the servers the console contacts when it
// discovers servers, kept in the console setting "TSList" (names joined
// by ","). Sets DialogOK when a changed list was stored.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTreeWidget;

class frmTSList : public QDialog {
    Q_OBJECT
public:
    explicit frmTSList(QWidget* owner = nullptr);
    // Loads, shows modally and unloads the dialog.
    static void Show(QWidget* owner);

    void Form_Load();
    void GetInformation();
    void Putinformation();

    QLineEdit* txtTS = nullptr;
    QPushButton* cmdAdd = nullptr;
    QTreeWidget* lvwTS = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    bool DuplicateRefused = false;

protected:
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void txtTS_Change();
    void cmdAdd_Click();
    void cmdRemove_Click();
    void cmdOK_Click();
};
