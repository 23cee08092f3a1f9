// "Restore parameters" (172) and "Registry Restore Parameters" (178): what
// a restore started from a server window needs — job name, the system
// whose data it is, the server that receives it, the as-of time, the
// overwrite choice and the redirection; the file restore adds the rules
// of what to restore, the registry restore the reboot choice.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ob/obpath.h"
#include "service/cs/csrecords.h"

class CObRuleset;
class CObServer;
class CWorkbenchApp;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;

class CDlgRestoreParamsBase : public QDialog {
    Q_OBJECT
public:
    // Where the lists come from; the server's catalog servers and the
    // server set's servers by default.
    struct Sources {
        std::function<std::vector<CObServer*>()> servers;
        std::function<void(std::vector<CObNormalizedString>&)> catalogs;
    };
    ~CDlgRestoreParamsBase() override;

    void OnOk();

    // The results, after OK.
    QString jobName;
    std::u16string originalServer;
    CObServer* target = nullptr;
    bool specificTime = false;
    uint32_t time = 0;
    uint32_t flags = 0;
    QString redirection;
    uint32_t regFlags = 0;

    // The job parameters of the restore these results describe.
    void FillJobParams(KRpsJobParamsStruct& params) const;

protected:
    CDlgRestoreParamsBase(CObServer* server, bool registry, Sources sources, QWidget* parent);
    void Fill();
    // The overwrite radios in their group order and the flag each sets.
    std::vector<std::pair<QRadioButton*, uint32_t>> overwrite_;

    CObServer* server_;
    bool registry_;
    Sources sources_;
    QLineEdit* name_;
    QListWidget* original_;
    QListWidget* targets_;
    QRadioButton* latest_;
    QRadioButton* specify_;
    QLineEdit* asOf_;
    QCheckBox* redirect_;
    QLabel* pathLabel_;
    QLineEdit* path_;
    QRadioButton* preserve_ = nullptr;
    QRadioButton* flat_ = nullptr;
    QCheckBox* openAlways_ = nullptr;
    QCheckBox* openNewer_ = nullptr;
    QCheckBox* reboot_ = nullptr;
    QLabel* ruleCount_ = nullptr;
    std::unique_ptr<CObRuleset> rules_;
    std::vector<CObNormalizedString> catalogs_;

    virtual bool CheckRules() { return true; }
    void EnableRedirect();
};

class CDlgRestoreParams : public CDlgRestoreParamsBase {
    Q_OBJECT
public:
    CDlgRestoreParams(CObServer* server, CWorkbenchApp* app, QWidget* parent, Sources sources = {});
    CObRuleset& rules() { return *rules_; }
    void OnEditRules();

protected:
    bool CheckRules() override;

private:
    CWorkbenchApp* app_;
};

class CDlgRegistryRestoreParams : public CDlgRestoreParamsBase {
    Q_OBJECT
public:
    CDlgRegistryRestoreParams(CObServer* server, QWidget* parent, Sources sources = {});
};
