// The About box of the windowed engineering programs (dialog 100): the
// program's own version and copyright and, on demand, the list of its
// component modules with the version, description, folder, size, date and
// copyright of the selected one. Each program gives its build's texts.
#pragma once

#include <QDialog>
#include <QStringList>

#include <memory>
#include <vector>

#include "terminal/modversion.h"

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

// What differs between the programs' builds.
struct CAboutBuild {
    QString caption;         // "About RI Devadir Oradiri"
    QString versionFormat;   // "srvterm version %1.%2.%3.%4%5"
    QStringList components;  // names loaded with dlopen, in list order
    QString sizeFormat;      // "%1 bytes"
    QString listFailure;     // "Can't get version information!"
    QStringList extraTexts;  // texts of the template shown only by this build
};

class CAboutBox : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 100;

    CAboutBox(CAboutBuild build, QWidget* parent = nullptr);
    ~CAboutBox() override;

    virtual void Collapse();
    virtual void Expand();
    virtual bool FillComponentList();
    virtual bool AddComponentLine(CModuleEntry* entry);
    virtual void DestroyEntries();
    virtual void ShowComponentDetails(const CModuleEntry* entry);
    virtual void ClearComponentDetails();

    // "1,234,567"; the millions keep up to four digits (4294,967,295).
    static QString FormatGroupedNumber(uint32_t value);
    // Fills the record of a module: the program itself for null, else a
    // handle from dlopen. False (after "** Error 1 **") when the module's
    // file cannot be found.
    static bool ReadModuleVersion(void* module, CModuleVersion& version);
    // Fills the numbers and texts from a version record.
    static void ReadVersionBlock(const std::vector<uint8_t>& block, CModuleVersion& version);

    bool expanded() const { return expanded_; }
    // The control of a template identifier (tests).
    QWidget* Control(int id) const;

private slots:
    void OnToggleDetails();
    void OnComponentSelChange();

private:
    CAboutBuild build_;
    bool expanded_ = false;
    std::vector<std::unique_ptr<CModuleEntry>> entries_;
    QWidget* details_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* copyright_ = nullptr;
    QLabel* description_ = nullptr;
    QLabel* directory_ = nullptr;
    QLabel* size_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* componentCopyright_ = nullptr;
};
