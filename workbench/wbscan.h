// The file scans of a server window: browses of a directory of the
// server's own file system or of its holdfast store, one entry at a time,
// several open at once. `CMScan` is the window's list of open scans (the
// most recently opened or chosen first) and runs the three commands of
// the "&Micro" menu; `CMScanItem` is one browse; `CDlgOpenScan` (140) and
// `CDlgSelectScan` (141) are the commands' dialogs.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QWidget;
class CObServer;
class CObStorePath;
class CObHXStorePath;
class CWorkbenchApp;

class CDlgOpenScan : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxPath = 250;

    explicit CDlgOpenScan(const QString& server, QWidget* parent = nullptr);

    bool holdfast() const;  // the store: false the file system, true the holdfast store
    QString path() const;
    bool fromTop() const;
    bool directories() const;
    bool files() const;

    // Keeps the dialog open with a message unless the choices can be used.
    void accept() override;

private:
    QRadioButton* holdfast_;
    QLineEdit* path_;
    QCheckBox* top_;
    QCheckBox* directories_;
    QCheckBox* files_;
};

class CDlgSelectScan : public QDialog {
    Q_OBJECT
public:
    CDlgSelectScan(const QStringList& lines, QWidget* parent = nullptr);

    // The chosen line's position (0 until OK).
    int selected() const { return selected_; }
    void accept() override;

private:
    QListWidget* list_;
    int selected_ = 0;
};

class CMScanItem {
public:
    // A scan of the server's file system or of its holdfast store below
    // the path; nothing is asked of the server until Open.
    CMScanItem(CWorkbenchApp* app, CObServer* server, std::unique_ptr<CObStorePath> path);
    CMScanItem(CWorkbenchApp* app, CObServer* server, std::unique_ptr<CObHXStorePath> path);
    // Closes an open browse while the server is connected; a failure there
    // is shown.
    ~CMScanItem();
    CMScanItem(const CMScanItem&) = delete;
    CMScanItem& operator=(const CMScanItem&) = delete;

    void Open(bool directories, bool files);
    // The next entry (the caller's), or false at the end of the scan.
    bool Next(std::unique_ptr<CObStorePath>& entry);
    void Close();

    // The scan's directory as text, rooted as its kind is.
    QString RootText() { return RootText(path_.get()); }
    // A path of this scan's kind as text: system-rooted in the holdfast
    // store, else volume-rooted.
    QString RootText(CObStorePath* path) const;
    // "%c%c %s": "d" for directories, "f" for files, the root text.
    QString ChoiceLine();
    bool isOpen() const { return find_ != nullptr; }
    bool holdfast() const { return holdfast_; }

private:
    CWorkbenchApp* app_;
    CObServer* server_;
    std::unique_ptr<CObStorePath> path_;
    void* find_ = nullptr;
    bool directories_ = false;
    bool files_ = false;
    bool holdfast_ = false;
};

class CMScan {
public:
    CMScan(CWorkbenchApp* app, CObServer* server, QWidget* window);

    void OnOpenScan();
    void OnFindNext();
    void OnCloseScan();
    // The scan a command applies to: the only one, else the one chosen in
    // "Select Scan Handle", which then heads the list; null for none.
    CMScanItem* GetWhichScan();

    // Puts a scan at the head of the list.
    void Add(std::unique_ptr<CMScanItem> scan);
    const std::vector<std::unique_ptr<CMScanItem>>& scans() const { return scans_; }

private:
    CWorkbenchApp* app_;
    CObServer* server_;
    QWidget* window_;
    std::vector<std::unique_ptr<CMScanItem>> scans_;
};
