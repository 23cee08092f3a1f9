// frmTapeWiz, the "Tape Library Manager": the operator chooses a server
// with tape libraries; the manager opens them, lists the tape actions the
// server has worked out, checks the free slots, pauses the libraries so
// that their doors may be opened, lists, prints or copies the
// instructions, and at Finish reports the performed actions to the
// server; closing resumes what it paused and closes the libraries.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QListWidget;
class QPushButton;
class QTreeWidget;

class frmTapeWiz : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPages = 7;
    static constexpr int krTapeActionTypeInsert = 1, krTapeActionTypeRemove = 2;
    static constexpr int krDataTypeHistory = 2, krDataTypeOffsite = 3;

    explicit frmTapeWiz(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();

    void cmdNav_Click(int index);
    void chkShowAllTapes_Click();
    void lboTapeActions_ItemCheck(int index);
    void ShowActionDetails(int index);
    void cmdPrint_Click();
    void cmdCopy_Click();
    void cmdTellMeMore_Click();
    void lstServers_Click();

    void ShowPage(int direction);
    int NextPage(int page, int direction);
    int DecidePage(int page);
    void EnterPage(int page);
    void SetNavButtons(int page);
    void SetCaption(int page);
    void FillServerList();
    void ResetState();
    void ExecuteActions();
    void CloseDown();

    std::array<QFrame*, kPages> fraStep{};
    std::array<QLabel*, kPages> imgStep{};
    std::array<QPushButton*, 3> cmdNav{};
    QCheckBox* chkDontShowFirst = nullptr;
    QPushButton* cmdTellMeMore = nullptr;
    QListWidget* lstServers = nullptr;
    QCheckBox* chkShowMe = nullptr;
    QCheckBox* chkRemoveOffsite = nullptr;
    QLabel* lblOffsiteStatus = nullptr;
    QListWidget* lboTapeActions = nullptr;
    QCheckBox* chkShowAllTapes = nullptr;
    QLabel* lblTapeDetails = nullptr;
    QTreeWidget* lvwActions = nullptr;
    QPushButton* cmdPrint = nullptr;
    QPushButton* cmdCopy = nullptr;
    QLabel* lblRunAgain = nullptr;

    int16_t CurrentPage = 0;
    std::shared_ptr<QObject> ManagedServer;
    QString ManagedServerName;
    bool LibrariesOpen = false;
    bool FoundPaused = false;
    bool LibrariesPaused = false;
    bool FillingList = false;

protected:
    void done(int result) override;

private:
    void build();
    void buildPages();
    int chooseServer();
    int chooseActions();
    // The wait window for the managed server in a mode ("tapes" pauses,
    // "tapes resume" resumes); CurrentServer is put back afterwards.
    void pauseWait(const QString& mode);
    void Form_Unload();
    void addAction(int index);

    bool unloaded_ = false;
    bool checking_ = false;  // the list's marks are being set, not clicked
};
