// CAxFocusGrid: the keyboard focus cell the self-drawn grid controls
// share. The arrows move it one cell at a time and beep at the grid's
// edge, the container must not take the arrows for its own navigation,
// Space acts on the cell, and the dotted mark shows only while the control
// has the focus. The controls draw the mark and move the cell with the
// mouse themselves.
#pragma once

#include <QWidget>

namespace ax {
// The cells the focus may stand on, first and last inclusive.
struct AxCellRange {
    int firstColumn = 0, lastColumn = 0, firstRow = 0, lastRow = 0;
};
} // namespace ax

class CAxFocusGrid : public QWidget {
public:
    int FocusColumn() const { return focusColumn_; }
    bool FocusShown() const { return focusShown_; }

protected:
    using QWidget::QWidget;

    // The cells the arrows may move the focus to, as the grid is now.
    virtual ax::AxCellRange focusCells() const = 0;
    // Space, while the mark shows.
    virtual void pressFocusCell() = 0;
    // Shows the mark where it is hidden (as a click's release does).
    void showFocusCell();

    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

    int focusColumn_ = 0, focusRow_ = 0;
    bool focusShown_ = false;
};
