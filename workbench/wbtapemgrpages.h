// The tape library manager's pages (dialogs 198 to 203). Each keeps a
// pointer to the sheet whose state it reads and writes.
#pragma once

#include <QString>

#include <memory>
#include <vector>

#include "workbench/wbhandles.h"
#include "workbench/wbwizard.h"

class CObServer;
class CObTapeAction;
class CPropsheetTapeManager;
class CDlgDismounting;
class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;

class CTapeManagerPage : public CWizardPage {
    Q_OBJECT
public:
    CTapeManagerPage(CPropsheetTapeManager* sheet, int id, const QString& caption);

protected:
    // Where the paused and server pages lead: the off-site question when
    // an off-site tape is being filled, else the actions once loaded.
    int OffsiteOrActions();
    // A plain pointer, so a page never deletes the sheet, and the sheet has to stay alive for as
    // long as its pages run.
    CPropsheetTapeManager* manager_;
};

class CWizTChooseHoldfastSystem : public CTapeManagerPage {
    Q_OBJECT
public:
    explicit CWizTChooseHoldfastSystem(CPropsheetTapeManager* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;

    // Holds plain pointers, so clearing the vector or destroying the page frees no server.
    std::vector<CObServer*> holdfastServers;
    QListWidget* list() const { return list_; }

private:
    void Load();
    // Has no initializer, so the constructor must set it before list() or Load() can be used.
    QListWidget* list_;
};

class CWizTPaused : public CTapeManagerPage {
    Q_OBJECT
public:
    explicit CWizTPaused(CPropsheetTapeManager* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
};

class CWizTRemoveOffsite : public CTapeManagerPage {
    Q_OBJECT
public:
    explicit CWizTRemoveOffsite(CPropsheetTapeManager* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;

private:
    QCheckBox* remove_;
    QLabel* tape_;
};

class CWizTChooseActions : public CTapeManagerPage {
    Q_OBJECT
public:
    explicit CWizTChooseActions(CPropsheetTapeManager* sheet);
    // Only declared here because extra owns CObTapeAction objects and this header merely
    // forward-declares that class. The definition belongs where the type is complete, since
    // unique_ptr cannot delete an incomplete type.
    ~CWizTChooseActions() override;
    void OnSetActive() override;
    int OnWizardNext() override;
    int OnWizardBack() override;

    void OnShowAll(bool checked);
    void OnSelectionChanged();
    // The libraries have paused.
    void OnPauseComplete();
    QListWidget* list() const { return list_; }
    QString statusText() const;

    bool showAll = false;
    bool loaded = false;
    // Owned by the page: the actions are deleted with it or when the vector is cleared, so plain
    // pointers to them must not be kept longer.
    std::vector<std::unique_ptr<CObTapeAction>> extra;

private:
    void Fill();
    wb::WindowHandle handle_;
    // Null until a dialog is assigned, unlike list_ and status_, which have no initializer.
    CDlgDismounting* dismounting_ = nullptr;
    QListWidget* list_;
    QLabel* status_;
    QCheckBox* showAllBox_;
};

class CWizTShowActions : public CTapeManagerPage {
    Q_OBJECT
public:
    explicit CWizTShowActions(CPropsheetTapeManager* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    // Back leads to dialog 201 whichever way this page was reached; it consults no state of the
    // sheet.
    int OnWizardBack() override { return 201; }
    QString instructions() const;

private:
    QPlainTextEdit* edit_;
};

class CWizTFinished : public CTapeManagerPage {
    Q_OBJECT
public:
    explicit CWizTFinished(CPropsheetTapeManager* sheet);
    void OnSetActive() override;
};
