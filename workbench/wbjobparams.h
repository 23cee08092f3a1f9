// The job parameters of a policy, one dialog per kind of job: replication
// (136, job types 1 to 3), registry replication (177, type 10), script
// (157, type 4) and test (154, type 6). Each reads the caller's record on
// opening and writes it on OK only.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

#include "service/cs/csrecords.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QWidget;
class CObServer;

// The throughput and interval controls both replication dialogs share.
struct ReplicationControls {
    QRadioButton* fast = nullptr;
    QRadioButton* limit = nullptr;
    QLineEdit* percent = nullptr;
    QLabel* percentLabels[2] = {};
    QComboBox* links = nullptr;
    QRadioButton* holdfast = nullptr;
    QRadioButton* replica = nullptr;
    QWidget* intervalGroup = nullptr;
    QRadioButton* once = nullptr;
    QRadioButton* restart = nullptr;
    QLineEdit* interval = nullptr;
    QLabel* minutes = nullptr;
};

class CDlgReplicationParams : public QDialog {
    Q_OBJECT
public:
    // The record stays the caller's.
    CDlgReplicationParams(CObServer* server, KRpsJobParamsStruct& params, QWidget* parent = nullptr);

    void OnOk();
    void OnDataDistribution();
    // The open-file method row of a setting and grouped bit, or -1.
    static int MethodRow(uint32_t setting, bool grouped);

private:
    void enableTapeGroup(bool on);

    KRpsJobParamsStruct& params_;
    bool grouped_ = false;
    ReplicationControls c_;
    QCheckBox* distribution_;
    QCheckBox* quick_;
    QCheckBox* complete_;
    QListWidget* methods_;
    QWidget* tapeGroup_;
    QRadioButton* automatic_;
    QRadioButton* every_;
    QLineEdit* hours_;
};

class CDlgRegistryReplicationParams : public QDialog {
    Q_OBJECT
public:
    CDlgRegistryReplicationParams(CObServer* server, KRpsJobParamsStruct& params, QWidget* parent = nullptr);
    void OnOk();

private:
    KRpsJobParamsStruct& params_;
    ReplicationControls c_;
};

class CDlgScriptParams : public QDialog {
    Q_OBJECT
public:
    CDlgScriptParams(KRpsJobParamsStruct& params, QWidget* parent = nullptr);
    void OnOk();

private:
    KRpsJobParamsStruct& params_;
    QCheckBox* complete_;
    QLineEdit* command_;
    QPushButton* ok_;
};

class CDlgTestParams : public QDialog {
    Q_OBJECT
public:
    CDlgTestParams(KRpsJobParamsStruct& params, QWidget* parent = nullptr);
    void OnOk();

private:
    KRpsJobParamsStruct& params_;
    QLineEdit* duration_;
    QCheckBox* status_;
    QCheckBox* alert_;
    QCheckBox* lastJob_;
};
