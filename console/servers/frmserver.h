// frmServer: picks one of the servers the console knows, other than the
// current one, into Holdfast::ChosenServer. The opener sets the caption
// and the prompt, clears ChosenServer and DialogOK.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTreeWidget;

class frmServer : public QDialog {
    Q_OBJECT
public:
    explicit frmServer(QWidget* owner = nullptr);

    void Form_Load();
    void GetInformation();
    void Putinformation();

    QLabel* lblPrompt = nullptr;
    QTreeWidget* lvwServers = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void cmdOK_Click();
    void cmdCancel_Click();
};
