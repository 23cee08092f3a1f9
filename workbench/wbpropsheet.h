// The workbench's property sheet: a modal dialog of tabbed pages with OK,
// Cancel and (optionally) Apply. Leaving a page runs its checks and may be
// refused; confirming runs the active page's checks, then the apply of
// every page that was shown; any refusal keeps the sheet open with the
// edits. The data the pages edit belongs to the sheet's subclass.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <vector>

class QPushButton;
class QTabWidget;
class CPropertySheet;

class CPropertyPage : public QWidget {
    Q_OBJECT
public:
    CPropertyPage(int templateId, const QString& tab);

    // Fills the controls from the sheet's data; once, when first shown.
    virtual void OnInitDialog() {}
    // The leave checks and write-back; false keeps the page.
    virtual bool OnKillActive() { return true; }
    // Stores the confirmed data; false keeps the sheet open.
    virtual bool OnApply() { return true; }

    void SetModified(bool modified = true);
    bool modified() const { return modified_; }
    bool initialised() const { return initialised_; }
    CPropertySheet* sheet() const { return sheet_; }
    QString tab() const { return tab_; }

private:
    friend class CPropertySheet;
    CPropertySheet* sheet_ = nullptr;
    QString tab_;
    bool modified_ = false;
    bool initialised_ = false;
};

class CPropertySheet : public QDialog {
    Q_OBJECT
public:
    CPropertySheet(int templateId, const QString& caption, QWidget* parent, bool applyButton = true);

    void AddPage(CPropertyPage* page);
    CPropertyPage* GetActivePage() const;
    int activeIndex() const;
    // Moves to page `index` when the active page lets go; true when moved.
    bool SetActivePage(int index);
    // Initialises the first page; the sheet does it itself when shown.
    void Start();
    // OK and Apply as the buttons do; true when everything was stored.
    bool PressOk();
    bool PressApply();
    void PageModified();

    QTabWidget* tabs() const { return tabs_; }
    const std::vector<CPropertyPage*>& pages() const { return pages_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Initialise(CPropertyPage* page);
    bool ApplyAll();
    void OnTabChanged(int index);

    QTabWidget* tabs_;
    QPushButton* apply_ = nullptr;
    std::vector<CPropertyPage*> pages_;
    int current_ = 0;
    bool switching_ = false;
};
