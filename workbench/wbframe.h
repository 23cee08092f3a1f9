// The workbench's main window: a multiple-document frame with the menus
// (128 without a child window, 129 with a server window active), the
// toolbar, the three status panes (message, remote call, clock), the
// saved placement and the close that a running remote call refuses.
#pragma once

#include <QMainWindow>
#include <QMap>
#include <QTimer>

class QAction;
class QLabel;
class QMdiArea;
class QMenu;
class QToolBar;
class CWorkbenchApp;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CWorkbenchApp* app);
    ~CMainFrame() override;

    // Restores the saved placement, or shows the window with `state`.
    void InitialShowWindow(Qt::WindowState state);
    // A number of "Rect", converted from its fixed character position as
    // the C library's atoi would (leading blanks, a sign, digits).
    static int PlacementNumber(const QString& text, int position);
    // Runs a command: the active server window's own, else the
    // application's; false when nobody takes it or it is disabled.
    bool RunCommand(int id);
    // Pane 1: "RPC: " and the text, or empty for none; repainted at once.
    void SetRpcPaneText(const QString* text);
    void BringForward();
    // The enabling, the menus of the active child and the clock, as the
    // idle time keeps them.
    void UpdateUi();

    QAction* Action(int id) const { return actions_.value(id); }
    QMdiArea* mdiArea() const { return mdi_; }
    QStringList PaneTexts() const;
    // The menu bar's menus and items ("&File: &Settings... [enabled]").
    QStringList MenuLines() const;
    // The clock pane's text for now: the local date, a blank, "%H:%M".
    static QString ClockText();
    // The new-document key: the document types are offered, and whichever
    // is chosen, no window opens (no document can be made empty).
    void OnFileNew();
    // The names the new-document key offers, in the templates' order.
    static QStringList DocumentNames();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int id, const QString& text, const QString& prompt);
    void OnDestroy();

    CWorkbenchApp* app_;
    QMdiArea* mdi_;
    QToolBar* toolBar_ = nullptr;
    QLabel* panes_[3] = {};
    QList<QMenu*> serverMenus_;  // "&Server", "&Holdfast", "&Micro"
    QList<int> serverCommands_;  // their items
    QMenu* tapeMenu_ = nullptr;
    QMenu* reportMenu_ = nullptr;
    QList<int> tapeCommands_;
    QMenu* windowMenu_ = nullptr;
    QMap<int, QAction*> actions_;
    QTimer idle_;
    bool destroyed_ = false;
};
