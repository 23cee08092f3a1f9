// What the tabbed property dialogs of the server windows share: a tab bar
// that asks its dialog before it moves to another tab (so that a page
// that does not validate keeps the user on it), and the frames that hold
// the pages, exactly one of them in view and enabled at a time.
#pragma once

#include <QTabBar>

#include <functional>

class QWidget;

class CPageTabs : public QTabBar {
    Q_OBJECT
public:
    explicit CPageTabs(QWidget* parent = nullptr);
    // Asked before the user's click or key moves to another tab; false
    // refuses the move and the current tab stays.
    std::function<bool()> BeforeClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    bool allowed();
};

namespace PropPages {
// Held out of sight to the left, as the designed forms do.
inline constexpr int kOutOfView = -10000;
// Puts a page frame into its client area (enabled) or out of view
// (disabled), at the client's size.
void Place(QWidget* client, QWidget* page, bool shown);
}  // namespace PropPages
