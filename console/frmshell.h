// frmShell: the console's main window, an MDI frame around the server tree
// and job status windows, with the menus, the toolbar, the status line and
// the "Communicating" indicator. Its menu items and toolbar buttons pass
// their verbs to frmHelper::Tool.
#pragma once

#include <QMainWindow>
#include <QPointer>

class QAction;
class frmTree;
class QLabel;
class QMdiArea;
class QMenu;
class QStatusBar;
class QTimer;
class QToolBar;

class frmShell : public QMainWindow {
    Q_OBJECT
public:
    frmShell();
    ~frmShell() override;
    // Null while no main window is loaded.
    static frmShell* Instance();

    // The designed load: placement, caption, the Import item, discovery
    // behind the splash, the first server tree window.
    void MDIForm_Load();
    // Opens another server tree window.
    void NewWindow();
    // Shows a message in the status line for 8000 ms; "" clears it.
    void status(const QString& text);
    // The node image of the active window's current node ("" when none).
    QString ActiveNodeImage() const;
    // The "Communicating" indicator at the toolbar's right end.
    void ShowBolt(bool shown);
    bool BoltShown() const;
    // The program ends when the main window has unloaded.
    bool Unloaded() const { return unloaded_; }

    QMdiArea* mdi = nullptr;
    QToolBar* tlbTools = nullptr;
    QLabel* picBolt = nullptr;
    QTimer* tmrTimer = nullptr;
    QStatusBar* StatusBar = nullptr;
    QLabel* panel1 = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void buildToolbar();
    void fillWindowList(QMenu* menu);
    void MDIForm_Unload();
    // The child windows tiled horizontally (1), vertically (2), cascaded
    // (0), or their icons arranged (3).
    void Arrange(int how);
    void About();

    bool unloaded_ = false;
    QPointer<frmTree> activeTree_;
    QAction* boltAction_ = nullptr;
};
