// The restore wizard's pages (dialogs 188 to 196). Each keeps a pointer
// to the sheet whose state it reads and writes.
#pragma once

#include <QString>

#include <vector>

#include "ob/obpath.h"
#include "workbench/wbwizard.h"

class CObServer;
class CPropsheetRestore;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;

// The pictures at the pages' left: 188 on the first eight, 189 on the last.
QPixmap RestoreWizardPicture(int id);

// Common base of the nine pages below. It holds the sheet pointer and the step that moves on, so a
// page adds only its controls, its own state and its overrides.
class CRestorePage : public CWizardPage {
    Q_OBJECT
public:
    CRestorePage(CPropsheetRestore* sheet, int id, const QString& caption);

protected:
    // Moves on to `to` after recording this page as where it came from.
    int MoveTo(int to);
    // A raw pointer with no destructor here to delete it: the page does not own the sheet, which
    // has to stay alive for as long as the page uses it.
    CPropsheetRestore* restore_;
};

class CWizChooseOriginalSystem : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizChooseOriginalSystem(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    void Load();

    // Ties a server to the catalog names held for it. The pointer is raw, so a record must not be
    // used after its server is gone, while the names are the record's own.
    struct Record {
        CObServer* server;
        std::vector<CObNormalizedString> catalogs;
    };
    std::vector<Record> records;
    std::vector<std::u16string> names;
    // Starts false beside empty records and names, so a page not yet loaded can be told from one
    // whose load gave nothing.
    bool loaded = false;
    int buttonsValue = 0;

private:
    QListWidget* list_;
};

class CWizChooseHoldfastSystem : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizChooseHoldfastSystem(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;

private:
    void Fill();
    QListWidget* list_;
};

class CWizWhatRestore : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizWhatRestore(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;

private:
    // Four choices, as many as RestoreJobName has words for. The array has no initialiser, so its
    // pointers must be set before any is read.
    QRadioButton* radios_[4];
    QComboBox* volumes_;
};

class CWizWhatVersion : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizWhatVersion(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;

private:
    QRadioButton* current_;
    QRadioButton* slice_;
};

class CWizSelectFilesRestore : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizSelectFilesRestore(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    void OnAdvanced();
    void OnSetAsOf();

    uint32_t asOf = 0xFFFFFFFFu;

private:
    void UpdateButtons();
    void ShowValues();
    QPushButton* advanced_;
    QCheckBox* viewAsOf_;
    QPushButton* setAsOf_;
    QLabel* ruleCount_;
    QLabel* asOfText_;
    QCheckBox* deleted_;
};

class CWizSearchHistoric : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizSearchHistoric(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    void OnChange(bool centre);

    // These have values from construction on, unlike the widget pointers below.
    // ComputeHistorySearch takes a choice and a centre of the same types, and there 1 is the
    // choice that searches around the centre.
    uint32_t asOf = 0xFFFFFFFFu, centre = 0xFFFFFFFFu;
    int choice = 0;

private:
    void Enable();
    void ShowTimes();
    QRadioButton* radios_[3];
    QLabel* asOfText_;
    QPushButton* asOfChange_;
    QLineEdit* within_;
    QComboBox* withinUnit_;
    QLabel* centreText_;
    QPushButton* centreChange_;
    QCheckBox* every_;
    QLineEdit* everyCount_;
    QComboBox* everyUnit_;
};

class CWizSelectHistVersion : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizSelectHistVersion(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;

    // Held in the form SortVersionsDescending takes, which puts the highest value first.
    std::vector<uint32_t> versions;

private:
    void Fill();
    QLabel* message_;
    QListWidget* list_;
};

class CWizChooseRestoreName : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizChooseRestoreName(CPropsheetRestore* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    void OnOptions();

    // Null until a server is set, so a reader has to test it first.
    CObServer* destination = nullptr;

private:
    void UpdateButtons();
    QLineEdit* name_;
};

// The last page: it overrides OnWizardFinish, which answers with a bool, where the other eight
// override OnWizardNext and answer with an int.
class CWizRestoreFinished : public CRestorePage {
    Q_OBJECT
public:
    explicit CWizRestoreFinished(CPropsheetRestore* sheet);
    void OnSetActive() override;
    bool OnWizardFinish() override;

private:
    QLabel* summary_;
    QLabel* options_;
    QLabel* notice_;
};
