// "Restore Options": the sheet over a copy of a prepared restore's job
// parameters, with its "Overwrite", "Redirect" and "Job" pages. The sheet
// stores nothing; its opener reads the parameters and the restore-to
// server back after OK.
#pragma once

#include <functional>
#include <vector>

#include "service/cs/csrecords.h"
#include "workbench/wbpropsheet.h"

class CObServer;
class CObServerIterator;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;

namespace wb {
// Every known server (the iterator without filter); throws CObException.
std::vector<CObServer*> AllServers(CObServerIterator* servers);
}  // namespace wb

class CPropsheetRestoreOptions : public CPropertySheet {
    Q_OBJECT
public:
    explicit CPropsheetRestoreOptions(QWidget* parent);

    KRpsJobParamsStruct jobParams{};
    CObServer* restoreTo = nullptr;
    CObServer* original = nullptr;
    CObServerIterator* servers = nullptr;
    // The servers the redirect page offers; the server set's by default.
    std::function<std::vector<CObServer*>()> listServers;
};

class CDlgPropROverwrite : public CPropertyPage {
    Q_OBJECT
public:
    explicit CDlgPropROverwrite(CPropsheetRestoreOptions* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;

private:
    void Enable();
    CPropsheetRestoreOptions* sheet_;
    QRadioButton* radios_[5];
    QCheckBox* openAlways_;
    QCheckBox* openNewer_;
};

class CDlgPropRRedirect : public CPropertyPage {
    Q_OBJECT
public:
    explicit CDlgPropRRedirect(CPropsheetRestoreOptions* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;

private:
    void Enable(bool on);
    CPropsheetRestoreOptions* sheet_;
    QCheckBox* redirect_;
    QRadioButton* preserve_;
    QRadioButton* flat_;
    QListWidget* servers_;
    QLabel* pathLabel_;
    QLineEdit* path_;
};

class CDlgPropRJob : public CPropertyPage {
    Q_OBJECT
public:
    explicit CDlgPropRJob(CPropsheetRestoreOptions* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;

private:
    CPropsheetRestoreOptions* sheet_;
    QCheckBox* log_;
    QRadioButton* all_;
    QRadioButton* upTo_;
    QLineEdit* percent_;
    QComboBox* link_;
};
