// frmBrowse, the "Drive Mapping Browser": picks a directory on a server
// by browsing its volumes and directories or by typing it, and has the
// server check it before it is accepted. The caller sets PauseWaitMode
// ("map", "dir", anything else for a report file's folder), BrowsePath,
// BrowseTarget and CurrentServer, shows the dialog and reads BrowsePath
// back when DialogOK is set.
#pragma once

#include <QDialog>

#include <memory>

class CAxLvw;
class CAxTvw;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;

class frmBrowse : public QDialog {
    Q_OBJECT
public:
    explicit frmBrowse(QWidget* parent = nullptr);
    ~frmBrowse() override;
    // The caller's protocol in one: DialogOK cleared, the dialog shown
    // modally, BrowsePath holding the choice when DialogOK is set.
    static void Browse(QWidget* owner);

    void GetInformation();
    void KRTree_Click();
    void cmdOk_Click();
    void cmdCancel_Click();
    void Form_Resize();

    std::shared_ptr<QObject> Server;
    QLabel* lblPrompt = nullptr;
    CAxTvw* KRTree = nullptr;
    CAxLvw* KRFiles = nullptr;
    QLabel* lblPath = nullptr;
    QLineEdit* txtPath = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QStatusBar* StatusBar1 = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
