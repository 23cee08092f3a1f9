// A policy's job type and name, for a pair's policies (159) and for a
// server's own (135), both "Policy Type and Name"; and the priority order
// of a policy group (180, "Set Policy Priority"), highest first.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class CObPolicy;

class CDlgPolicyType : public QDialog {
    Q_OBJECT
public:
    // The caller presets these, runs the dialog and reads them after OK.
    QString m_Name;
    uint32_t m_JobType = 0;

    // Shows the preset name and job type; call before running.
    void Load();
    void OnOk();
    // The radio index the dialog opens on for a job type.
    int RadioOf(uint32_t jobType) const;

protected:
    struct Choice {
        const char* text;
        int id;
        uint32_t jobType;
    };
    CDlgPolicyType(int templateId, const std::array<Choice, 3>& choices, QWidget* parent);

private:
    std::array<Choice, 3> choices_;
    QLineEdit* name_;
    std::array<QRadioButton*, 3> radios_{};
    QPushButton* ok_;
};

class CDlgPairPolicyType : public CDlgPolicyType {
    Q_OBJECT
public:
    explicit CDlgPairPolicyType(QWidget* parent = nullptr);
};

class CDlgServerPolicyType : public CDlgPolicyType {
    Q_OBJECT
public:
    explicit CDlgServerPolicyType(QWidget* parent = nullptr);
};

class CDlgPolicyPriority : public QDialog {
    Q_OBJECT
public:
    // The group stays the caller's; OK reorders it when it changed.
    CDlgPolicyPriority(std::vector<CObPolicy*>& group, CObPolicy* selected, QWidget* parent = nullptr);

    bool changed() const { return changed_; }
    void OnMoveUp();
    void OnMoveDown();
    void OnOk();

private:
    void UpdateButtons();
    QListWidgetItem* itemFor(CObPolicy* policy) const;

    std::vector<CObPolicy*>& group_;
    std::vector<CObPolicy*> working_;
    bool changed_ = false;
    QListWidget* list_;
    QPushButton* up_;
    QPushButton* down_;
};
