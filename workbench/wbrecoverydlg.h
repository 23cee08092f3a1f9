// The dialogs of a Holdfast server's recovery: the inventory progress
// (212), the database restore progress (214), the no-databases notice
// (216), the version choice (213) and the tape search options (211); and
// the tape library manager's wait while the libraries pause (204). The
// progress dialogs and the version choice register their windows with the
// recovery fields while they are open, so the recovery notices reach them.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "service/cs/csrecords.h"
#include "workbench/wbhandles.h"

class CObServer;
class CRecoveryRemote;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeWidget;

class CDlgInventoryProgress : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 212;
    CDlgInventoryProgress(CObServer* server, CRecoveryRemote* remote, QWidget* parent = nullptr);
    ~CDlgInventoryProgress() override;

    bool stopRequested = false;

    void OnSlotScan(uint32_t scanned, uint32_t total);
    void OnDRStateChange(uint32_t state);
    QProgressBar* bar() const { return bar_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Begin();
    void UpdateBar();
    void Unregister();

    CObServer* server_;
    CRecoveryRemote* remote_;
    wb::WindowHandle handle_;
    bool begun_ = false;
    uint32_t scanned_ = 0, total_ = 0;
    QProgressBar* bar_;
};

class CDlgDatabaseRestoreProgress : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 214;
    CDlgDatabaseRestoreProgress(CObServer* server, CRecoveryRemote* remote, QWidget* parent = nullptr);
    ~CDlgDatabaseRestoreProgress() override;

    bool stopRequested = false;

    void OnRestoreProgress(uint16_t tape, uint32_t stage);
    void OnRestoreComplete(bool success);
    void OnDRStateChange(uint32_t state);
    QString statusText() const;
    QString resultText() const;

    // The status line of a state, stage and tape.
    static QString StatusText(uint32_t state, uint32_t stage, uint16_t tape);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Begin();
    void Unregister();

    CObServer* server_;
    CRecoveryRemote* remote_;
    wb::WindowHandle handle_;
    bool begun_ = false;
    uint32_t state_ = 0;
    QLabel* status_;
    QLabel* result_;
    QPushButton* stop_;
};

class CDlgNoDatabases : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 216;
    explicit CDlgNoDatabases(QWidget* parent = nullptr);
};

class CDlgDismounting : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 204;
    explicit CDlgDismounting(QWidget* parent = nullptr);
};

class CDlgTapeSearchOptions : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 211;
    explicit CDlgTapeSearchOptions(QWidget* parent = nullptr);
    int choice() const;
    void setChoice(int index);

private:
    QRadioButton* radios_[3];
};

class CDlgSelectDRVersion : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 213;
    CDlgSelectDRVersion(const std::vector<KRpmdrDatasetObjectStruct>* datasets, QWidget* parent = nullptr);
    ~CDlgSelectDRVersion() override;

    bool stopRequested = false;
    std::optional<KRpmdrDatasetObjectStruct> chosen;

    // A click on row `row` (-1: outside the rows).
    void OnClick(int row);
    void OnDRStateChange(uint32_t state);
    QTreeWidget* list() const { return list_; }
    QPushButton* okButton() const { return ok_; }

private:
    void Unregister();

    const std::vector<KRpmdrDatasetObjectStruct>* datasets_;
    wb::WindowHandle handle_;
    QTreeWidget* list_;
    QPushButton* ok_;
};
