// The terminal's main window: an MDI frame of screen windows with the
// menus (128 without a screen window, 129 with Edit and Window added), the
// tool bar, the three status panes, the saved placement and the timer that
// relays a command.
#pragma once

#include <QMainWindow>
#include <QMap>
#include <QTimer>

class QAction;
class QLabel;
class QMdiArea;
class QMenu;
class QToolBar;
class CTerminalApp;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CTerminalApp* app);
    ~CMainFrame() override;

    // Restores the saved placement, or shows the window maximized.
    void InitialShow();
    // The command a timer tick sends; 0 for none.
    void SetTimerCommand(int command) { timerCommand_ = command; }
    bool StartTimer(int milliseconds);
    void StopTimer();
    bool timerRunning() const { return timer_.isActive(); }

    QAction* Action(int id) const { return actions_.value(id); }
    QMdiArea* mdiArea() const { return mdi_; }
    // The texts of the status panes: connections, screens, clock.
    QStringList PaneTexts() const;
    // Brings the window to the front (a second start asked for it).
    void BringForward();
    // Updates the enabling and the panes, as the idle time does.
    void UpdateUi();

    static QString ConnectionsText(int count);
    static QString ScreensText(int shown, int all);
    static QString ClockText(int hour, int minute);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int id, const QString& text, const QString& prompt = QString());
    void OnDestroy();
    void ArrangeIcons();
    void FillWindowMenu();

    CTerminalApp* app_;
    QMdiArea* mdi_;
    QToolBar* toolBar_ = nullptr;
    QLabel* panes_[3] = {};
    QMenu* editMenu_ = nullptr;
    QMenu* windowMenu_ = nullptr;
    QMap<int, QAction*> actions_;
    QList<QAction*> windowList_;
    QTimer timer_;
    QTimer idle_;
    int timerCommand_ = 0;
    bool destroyed_ = false;
};
