// A server's daily report settings: the sheet that holds the report
// configuration and stores it, its "Send/Save" and "Contents" pages, and
// the contact information that goes with a report to Support.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ob/obreport.h"
#include "workbench/wbpropsheet.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class CObServer;
class CWorkbenchApp;

namespace wb {
// Report flags.
inline constexpr uint32_t kReportAddToBeginning = 1;
inline constexpr uint32_t kReportOnlyWhenAbnormal = 2;
inline constexpr uint32_t kReportDetailed = 4;
inline constexpr uint32_t kReportSave = 8;

struct ClockTime {
    int hour = 12;  // 1-12
    int minute = 0;
    bool pm = false;
};
// A run minute on the 12-hour clock; a minute past the day is 6:00 AM.
ClockTime ClockFromRunMinute(uint32_t runMinute);
// The run minute of a 12-hour time (12 counts as 0).
uint32_t RunMinuteFromClock(int hour, int minute, bool pm);
// Why a report path cannot be used, or empty.
QString ReportPathProblem(const QString& path);
// The recipients of the addresses text: blanks and tabs removed, one a
// line, empty lines skipped; nothing when an address is too long.
std::optional<std::vector<std::u16string>> ParseRecipients(const QString& text);
inline constexpr int kMaxAddress = 256;
}  // namespace wb

class CPropsheetReport : public CPropertySheet {
    Q_OBJECT
public:
    CPropsheetReport(const QString& caption, CObServer* server, QWidget* parent, CWorkbenchApp* app = nullptr);
    // Stores the configuration when `page` is the active one; false (after
    // the library's message) when the server refused it.
    bool Save(CPropertyPage* page);
    // The remote store itself (tests put their own in its place).
    virtual void Store();

    CObReportConfig config;
    int sendToSupport = 0;
    QString contactText;
    CObServer* server;
    CWorkbenchApp* app;
};

class CDlgPropReportSend : public CPropertyPage {
    Q_OBJECT
public:
    static constexpr int kTemplate = 186;
    explicit CDlgPropReportSend(CPropsheetReport* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;
    bool OnApply() override;

private:
    void UpdateEnabling();
    CPropsheetReport* sheet_;
    QCheckBox* mail_;
    QPlainTextEdit* addresses_;
    QPushButton* sender_;
    QCheckBox* save_;
    QLabel* pathLabel_;
    QLineEdit* path_;
    QRadioButton* overwrite_;
    QRadioButton* addToBeginning_;
    QLabel* sizeLabel_;
    QLineEdit* size_;
    QLabel* kb_;
    QLineEdit* hour_;
    QLineEdit* minute_;
    QComboBox* ampm_;
    QCheckBox* exceptNormal_;
    bool addressesEdited_ = false;
};

class CDlgPropReportContents : public CPropertyPage {
    Q_OBJECT
public:
    static constexpr int kTemplate = 187;
    explicit CDlgPropReportContents(CPropsheetReport* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;
    bool OnApply() override;
    void OnSendFrom();
    void OnEmailSupport();

private:
    CPropsheetReport* sheet_;
    QCheckBox* detailed_;
};

class CDlgReportContact : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 219;
    CDlgReportContact(QString& text, CWorkbenchApp* app, QWidget* parent = nullptr);
    void OnOk();
    // The text built from the fields (non-empty ones, in the designed order).
    static QString ContactText(const QString& name, const QString& company, const QString& email, const QString& phone,
                               const QString& pager, const QString& reason, const QString& more);

private:
    QString& text_;
    CWorkbenchApp* app_;
    QLineEdit* name_;
    QLineEdit* phone_;
    QLineEdit* pager_;
    QLineEdit* email_;
    QLineEdit* company_;
    QPlainTextEdit* reason_;
    QPlainTextEdit* more_;
};
