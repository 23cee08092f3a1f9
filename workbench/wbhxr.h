// The recovery wizard: three pages that collect how the tapes are searched
// and when protection resumes; the recovery driver starts the recovery
// with the two choices once the wizard ends with Finish.
#pragma once

#include <cstdint>

#include "workbench/wbwizard.h"

class CObServer;
class QRadioButton;

class CPropsheetHXR : public CWizardSheet {
    Q_OBJECT
public:
    explicit CPropsheetHXR(CObServer* server, QWidget* parent = nullptr);

    CObServer* server;
    int scanChoice = 0;
    // Neither 1 nor 2 until the resume page's Next, so that page opens on
    // its middle choice.
    uint32_t policyChoice = 0;
};

class CWizDIntro : public CWizardPage {
    Q_OBJECT
public:
    explicit CWizDIntro(CPropsheetHXR* sheet);
    void OnSetActive() override;
    int OnWizardNext() override { return 209; }
    void OnAdvanced();

private:
    CPropsheetHXR* hxr_;
};

class CWizDResumeBackup : public CWizardPage {
    Q_OBJECT
public:
    explicit CWizDResumeBackup(CPropsheetHXR* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    int OnWizardBack() override { return 208; }

    int choice = 1;

private:
    CPropsheetHXR* hxr_;
    QRadioButton* radios_[3];
};

class CWizDFinish : public CWizardPage {
    Q_OBJECT
public:
    explicit CWizDFinish(CPropsheetHXR* sheet);
    void OnSetActive() override;
    int OnWizardBack() override { return 209; }
};
