// "Policies" (132): the policies of one server, or of one platform pair of
// it, with every policy operation of the client library: create, delete,
// run now, enable or disable, type and name, rules, job parameters,
// schedule and the priority order of a policy group.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "service/cs/csrecords.h"

class QLabel;
class QListWidget;
class QPushButton;
class CObPlatformPair;
class CObPolicy;
class CObServer;
class CWorkbenchApp;

class CDlgPolicies : public QDialog {
    Q_OBJECT
public:
    // The server and pair (null for the server's own policies) stay the
    // opener's.
    CDlgPolicies(CWorkbenchApp* app, CObServer* server, CObPlatformPair* pair, QWidget* parent = nullptr);
    ~CDlgPolicies() override;

    // Lists the policies again, selecting the one of `wanted` (0: the first).
    void FillList(uint32_t wanted);
    void ShowSelection();
    void OnRunNow();
    void OnDelete();
    void OnEnable();
    void OnJobParams();
    void OnSchedule();
    void OnEditRules();
    void OnType();
    void OnPrioritize();
    void OnNewPolicy();

    CObPolicy* selectedPolicy() const;
    // "Disabled" or "Enabled", and ", Canceled".
    static QString FlagsText(uint32_t flags);
    // Fills the defaults of `jobType` into `params` (its union part zeroed
    // first); false for a type without defaults.
    static bool FillDefaults(KRpsJobParamsStruct& params, uint32_t jobType);
    // Runs the job parameter dialog of the record's type; false when
    // cancelled or the type has none.
    bool RunJobParams(KRpsJobParamsStruct& params);

private:
    // Modifies the policy; on failure its name, flags and parameters go
    // back to `before` and the failure is reported.
    bool ModifyOrRestore(CObPolicy* policy, const CObPolicy& before);
    void Report(const class CObException& e);

    CWorkbenchApp* app_;
    CObServer* server_;
    CObPlatformPair* pair_;
    std::vector<std::unique_ptr<CObPolicy>> policies_;
    std::vector<CObPolicy*> all_;
    QListWidget* list_;
    QLabel* id_;
    QLabel* flags_;
    QPushButton* delete_;
    QPushButton* run_;
    QPushButton* enable_;
    QPushButton* type_;
    QPushButton* rules_;
    QPushButton* params_;
    QPushButton* schedule_;
    QPushButton* prioritize_;
};
