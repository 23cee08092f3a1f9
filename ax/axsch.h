// AxSch: the weekly schedule grid the console edits a policy's schedule
// in. Seven rows, Monday to Sunday, of 24, 48 or 96 cells each, on or off;
// the console exchanges one day at a time as a string of "0" and "1"
// marks. Self-drawn; makes no remote call. Members and the Click event
// carry the designed dispatch identities (tables _DAxSch, _DAxSchEvents).
#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

#include "axdraw.h"
#include "axfocusgrid.h"

class CAxSch : public CAxFocusGrid {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "_DAxSch")
    Q_CLASSINFO("AxEvents", "_DAxSchEvents")
    Q_PROPERTY(short Style READ Style WRITE setStyle)
    Q_PROPERTY(bool ShowLabels READ ShowLabels WRITE setShowLabels)
    Q_PROPERTY(bool ThreeD READ ThreeD WRITE setThreeD)
    Q_PROPERTY(short Intervals READ Intervals)
    Q_PROPERTY(QFont Font READ Font WRITE setFont_)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled_)
    Q_PROPERTY(unsigned int ForeColor READ ForeColor WRITE setForeColor)
    Q_PROPERTY(unsigned int BackColor READ BackColor WRITE setBackColor)
    Q_PROPERTY(short Appearance READ Appearance WRITE setAppearance)
    Q_PROPERTY(int hWnd READ hWnd)
    Q_PROPERTY(short BorderStyle READ BorderStyle WRITE setBorderStyle)
public:
    explicit CAxSch(QWidget* parent = nullptr);

    // ---- _DAxSch ----
    short Style() const { return style_; }
    void setStyle(short style);
    bool ShowLabels() const { return showLabels_; }
    void setShowLabels(bool on);
    bool ThreeD() const { return threeD_; }
    void setThreeD(bool on);
    // Separate "on" periods of the week taken as a ring; -1 when all is on.
    short Intervals() const;
    // Index 1..7 is Monday..Sunday; 0 is Sunday; larger values wrap.
    Q_INVOKABLE QString DaySchedule(short index) const;
    Q_INVOKABLE void setDaySchedule(short index, const QString& marks);
    Q_INVOKABLE void Refresh() { update(); }
    QFont Font() const { return font(); }
    void setFont_(const QFont& f);
    bool Enabled() const { return isEnabled(); }
    void setEnabled_(bool on) { setEnabled(on); }
    unsigned int ForeColor() const { return foreColour_; }
    void setForeColor(unsigned int colour) { foreColour_ = colour; }
    unsigned int BackColor() const { return backColour_; }
    void setBackColor(unsigned int colour);
    short Appearance() const { return appearance_; }
    void setAppearance(short a) { appearance_ = a; }
    int hWnd() const;
    short BorderStyle() const { return borderStyle_; }
    void setBorderStyle(short s) { borderStyle_ = s; }

    // ---- drawing and state the tests look at ----
    // Draws the control into `bounds` of `painter` as a paint would.
    void Draw(QPainter& painter, const QRect& bounds);
    int IntervalCount() const { return intervals_; }
    int FocusDay() const { return focusRow_; }
    bool Modified() const { return modified_; }
    // The grid and a cell's rectangle as the last drawing left them.
    ax::AxRect GridRect() const { return grid_; }
    ax::AxRect CellRect(int column, int day) const;
    // The hour label of line `hour` (0..24) with the process's clock format.
    static QString HourLabel(int hour);

signals:
    void Click();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ax::AxCellRange focusCells() const override;
    void pressFocusCell() override;
    bool cellOn(int column, int day) const { return (cells_[size_t(column)] >> day) & 1; }
    void setCell(int column, int day, bool on);
    // The cell under (x, y), false outside the grid or before a drawing
    // sized the cells.
    bool hitTest(int x, int y, int* column, int* day) const;
    void markModified() { modified_ = true; }

    short style_ = 0;
    bool showLabels_ = true;
    bool threeD_ = true;
    int intervals_ = 24;
    std::array<uint8_t, 96> cells_{};
    bool paintValue_ = false;
    bool dragging_ = false;
    bool modified_ = false;
    ax::AxRect grid_;
    int hourWidth_ = 0, rowHeight_ = 0, cellWidth_ = 0;
    unsigned int foreColour_;
    unsigned int backColour_;
    short appearance_ = 1;
    short borderStyle_ = 0;
};
