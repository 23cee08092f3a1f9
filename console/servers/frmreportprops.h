// frmReportProps, "Report Properties": the daily status report of
// CurrentServer. When it is made, whether only when the system needs
// attention, whether it is saved to report.txt in a folder of the server
// (inserted at the top up to a size, or overwritten), to whom it is
// mailed; and, from the same dialog, the server's mail sender and a
// technical report mailed to support now. The report configuration is
// read once and stored back whole by Apply.
#pragma once

#include <QDialog>

#include <array>
#include <memory>

class CPageTabs;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class frmReportProps : public QDialog {
    Q_OBJECT
public:
    explicit frmReportProps(QWidget* owner = nullptr);
    ~frmReportProps() override;
    static void Show(QWidget* owner);

    void Form_Load();
    void GetInformation();
    void Putinformation();
    void SetEnables();
    bool ValidateTab(int index);

    void cmdTime_Click();
    void cmdBrowse_Click();
    void cmdReportTo_Click();
    void cmdSetupSendFrom_Click();
    void cmdEmailReport_Click();
    void cmdApply_Click();
    void cmdOk_Click();
    void cmdCancel_Click();

    CPageTabs* TabStrip1 = nullptr;
    QWidget* client = nullptr;
    std::array<QWidget*, 2> fraArray{};
    QGroupBox* fraReportTime = nullptr;
    QLineEdit* txtTimeOfDay = nullptr;
    QPushButton* cmdTime = nullptr;
    QCheckBox* chkFilter = nullptr;
    QCheckBox* chkFileReports = nullptr;
    QWidget* fraFile = nullptr;
    QLineEdit* txtReportPath = nullptr;
    QPushButton* cmdBrowse = nullptr;
    std::array<QRadioButton*, 2> optOverwrite{};
    QLineEdit* txtMaxSize = nullptr;
    QCheckBox* chkMailReports = nullptr;
    QWidget* fraMail = nullptr;
    QLineEdit* txtEmailTo = nullptr;
    QPushButton* cmdReportTo = nullptr;
    QCheckBox* chkTechnical = nullptr;
    std::array<QLabel*, 3> Label3{};
    QPushButton* cmdSetupSendFrom = nullptr;
    QPushButton* cmdEmailReport = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdApply = nullptr;

    int CurrentTab = 0;
    std::unique_ptr<QObject> ReportCfg;
    bool ApplyOK = true;
    bool Cancelling = false;

protected:
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    QWidget* buildSendAndSave();
    QWidget* buildContents();
    void TabStrip1_Click(int tab);
    void changed();
    void placePages();
};
