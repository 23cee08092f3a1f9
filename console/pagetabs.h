// A tab bar that asks its dialog before the user's click or key moves it
// to another tab, so that a page that does not validate keeps the user on
// it; the tabbed dialogs of the console share it.
#pragma once

#include <QTabBar>

#include <functional>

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
