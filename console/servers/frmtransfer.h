// frmExport and frmImport: a server's configuration written to and read
// from a configuration export file (an INI file the server objects write
// and read). The dialogs read only the file's server list themselves.
#pragma once

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

// What both dialogs share: the file name with its Browse button and the
// four option boxes.
class CTransferDialog : public QDialog {
    Q_OBJECT
public:
    // The file name as the server object gets it: a name that was not
    // chosen through Browse since loading is taken in the console's
    // current folder.
    QString EffectiveFileName() const;
    // " -scripts", " -exclusions", " -sources", " -targets" for the boxes
    // checked, in that order.
    QString SwitchText() const;
    void cmdBrowse_Click();

    QGroupBox* Frame2 = nullptr;
    QLineEdit* txtFilename = nullptr;
    QPushButton* cmdBrowse = nullptr;
    QGroupBox* Frame1 = nullptr;
    QCheckBox* chkScripts = nullptr;
    QCheckBox* chkExclusions = nullptr;
    QCheckBox* chkSources = nullptr;
    QCheckBox* chkTargets = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    CTransferDialog(QWidget* owner, bool exporting);
    void Load();
    void done(int result) override;
    void reject() override;

private:
    bool exporting_;
    QString placement_;
};

// "Export Server " and the current server's name.
class frmExport : public CTransferDialog {
    Q_OBJECT
public:
    explicit frmExport(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();
    void cmdOK_Click();

    QRadioButton* optReplace = nullptr;
    QRadioButton* optAppend = nullptr;
};

// "Import Server Configuration": the first OK lists the file's servers,
// the second imports the chosen ones.
class frmImport : public CTransferDialog {
    Q_OBJECT
public:
    explicit frmImport(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();
    void cmdOK_Click();
    void GetServers();
    void ImportServers();
    // True while the servers are chosen (the second stage).
    bool ChoosingServers() const;

    QRadioButton* optSkip = nullptr;
    QRadioButton* optOverwrite = nullptr;
    QCheckBox* chkConfirm = nullptr;
    QGroupBox* fraServers = nullptr;
    QLabel* lblImport = nullptr;
    QListWidget* lstServers = nullptr;
};
