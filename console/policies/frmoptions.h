// The protection wizard's three option dialogs: the run option
// ("Schedule Options"), the job options ("Job Options") and the change
// detection of the Database Option ("Advanced Database Option"). They
// read and write PolicyEditor::WizardOptions only.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;

class frmSchedOptions : public QDialog {
public:
    explicit frmSchedOptions(QWidget* owner = nullptr);
    ~frmSchedOptions() override;
    void optRun_Click(int index);
    // False (and the focus back in the box) for a period below 1.
    bool txtReschedule_LostFocus();
    void cmdOK_Click();
    void cmdCancel_Click();

    QLabel* lblSchedOpt = nullptr;
    QRadioButton* optRun[3] = {};
    QLineEdit* txtReschedule = nullptr;
    QComboBox* cboReschedule = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    int RunOption = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* runCaption_[3] = {};
};

class frmAdvDBOpt : public QDialog {
public:
    explicit frmAdvDBOpt(QWidget* owner = nullptr);
    ~frmAdvDBOpt() override;
    // The instance the wizard keeps while it runs (made on first use).
    static frmAdvDBOpt* Get(QWidget* owner = nullptr);
    static void Unload();
    void option_Click();
    void cmdOk_Click();
    void cmdCancel_Click();

    QRadioButton* optAutomatic = nullptr;
    QRadioButton* optWriteOrder = nullptr;
    QRadioButton* optManual = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
};

class frmJobOptions : public QDialog {
public:
    explicit frmJobOptions(QWidget* owner = nullptr);
    ~frmJobOptions() override;
    void LoadOptions();
    bool ValidatePage(int page);
    // False when a value does not fit (nothing stored then).
    bool StoreOptions();
    void optUtil_Click(int index);
    // Whether the strip may move to another tab (the visible page checked).
    bool TabStrip1_BeforeClick();
    void TabStrip1_Click(int tab);
    void cmdApply_Click();
    void cmdOk_Click();
    void cmdCancel_Click();
    void cmdTellMeMore_Click();

    QTabBar* TabStrip1 = nullptr;
    QFrame* fraArray[4] = {};
    QLabel* lblNet = nullptr;
    QRadioButton* optUtil[2] = {};
    QLineEdit* txtPercent = nullptr;
    QComboBox* cboLink = nullptr;
    QCheckBox* chkEnable = nullptr;
    QRadioButton* optPrescan[2] = {};
    QLineEdit* txtWrite = nullptr;
    QPushButton* cmdTellMeMore = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdApply = nullptr;
    int CurrentPage = 0;
    int LinkIndex = -1;
    bool ApplyOK = false;
    bool Cancelled = false;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Cancel, Escape and the close box: refused while the console is busy.
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPage(int page);
    bool loading_ = false;
};
