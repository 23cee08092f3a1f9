// What a server has recorded: its alerts grouped by day (151, "Alerts"),
// its jobs with their states (148, "Job Logs"), and one job's status
// records grouped by day (149, "Log").
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "ob/obalert.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class CObJob;
class CObKRStatus;
class CObServer;
class CWorkbenchApp;

// One alert read from a server.
class CAlertEntry {
public:
    virtual ~CAlertEntry() = default;
    CObAlert m_Alert;
};

// The line of a day ("%A, %d-%b-%Y") and of a record in it ("%X" and the
// text), in local time.
QString DayLineText(std::time_t t);
QString RecordLineText(std::time_t t, const QString& text);

class CDlgAlerts : public QDialog {
    Q_OBJECT
public:
    CDlgAlerts(CWorkbenchApp* app, CObServer* server, QWidget* parent = nullptr);
    ~CDlgAlerts() override;

    // The headline the opener sets before running the dialog.
    void setHeadline(const QString& text);
    void Fill();
    void UpdateButtons();
    void OnDetails();
    void OnViewLog();
    void OnDelete();
    static QString DeletedText(int count);
    // "Rec#: %d, %s" with the job or "System log".
    static QString DetailsText(const CObAlert& alert);

private:
    CAlertEntry* selectedEntry(bool* dayLine) const;

    CWorkbenchApp* app_;
    CObServer* server_;
    std::vector<std::unique_ptr<CAlertEntry>> entries_;
    QLabel* headline_;
    QListWidget* list_;
    QPushButton* delete_;
    QPushButton* log_;
    QPushButton* details_;
    QLineEdit* text_;
};

class CDlgJobLogs : public QDialog {
    Q_OBJECT
public:
    CDlgJobLogs(CWorkbenchApp* app, CObServer* server, QWidget* parent = nullptr);
    ~CDlgJobLogs() override;

    void setHeadline(const QString& text);
    void OnDetails();
    void OnViewLog();
    // "System" … "Active Dir Restore", else "%d (undefined)".
    static QString JobTypeName(uint32_t type);
    static QString DetailsText(const CObJob& job);

private:
    CObJob* selectedJob() const;

    CWorkbenchApp* app_;
    CObServer* server_;
    std::vector<std::unique_ptr<CObJob>> jobs_;
    QLabel* headline_;
    QListWidget* list_;
    QPushButton* details_;
    QPushButton* log_;
};

class CDlgLog : public QDialog {
    Q_OBJECT
public:
    // The job stays the opener's; `statusKey` (0 for none) is the record
    // to select.
    CDlgLog(CWorkbenchApp* app, CObJob& job, uint32_t statusKey, QWidget* parent = nullptr);
    ~CDlgLog() override;

private:
    std::vector<std::unique_ptr<CObKRStatus>> records_;
    QListWidget* list_;
    QLineEdit* text_;
};
