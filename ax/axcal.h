// AxCal: the small month calendar the console picks a date with. One
// month as seven columns, Sunday to Saturday, under a row of day names;
// the chosen day is inverted. Members and events carry the designed
// dispatch identities (tables _DAxCal, _DAxCalEvents).
#pragma once

#include <QFont>
#include <QWidget>

#include "axdraw.h"
#include "axfocusgrid.h"

class CAxCal : public CAxFocusGrid {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "_DAxCal")
    Q_CLASSINFO("AxEvents", "_DAxCalEvents")
    Q_PROPERTY(short Style READ Style WRITE setStyle)
    Q_PROPERTY(bool ThreeD READ ThreeD WRITE setThreeD)
    Q_PROPERTY(short WeekDay READ WeekDay WRITE setWeekDay)
    Q_PROPERTY(short Days READ Days WRITE setDays)
    Q_PROPERTY(short Month READ Month WRITE setMonth)
    Q_PROPERTY(short Year READ Year WRITE setYear)
    Q_PROPERTY(short Day READ Day WRITE setDay)
    Q_PROPERTY(double DateTime READ DateTime WRITE setDateTime)
    Q_PROPERTY(QFont Font READ Font WRITE setFont_)
    Q_PROPERTY(unsigned int BackColor READ BackColor WRITE setBackColor)
    Q_PROPERTY(unsigned int ForeColor READ ForeColor WRITE setForeColor)
public:
    // What the calendar gives for a date that does not exist.
    static constexpr short kBadDate = -1;

    explicit CAxCal(QWidget* parent = nullptr);

    // ---- _DAxCal ----
    short Style() const { return style_; }
    void setStyle(short s) { style_ = s; }
    bool ThreeD() const { return threeD_; }
    void setThreeD(bool on) { threeD_ = on; }
    short WeekDay() const { return weekDay_; }
    void setWeekDay(short d) { weekDay_ = d; }
    short Days() const { return days_; }
    void setDays(short d) { days_ = d; }
    short Month() const { return month_; }
    void setMonth(short month);
    short Year() const { return year_; }
    void setYear(short year);
    short Day() const { return day_; }
    void setDay(short day);
    // Year, Month and Day at midnight as an automation date.
    double DateTime() const;
    void setDateTime(double date);
    Q_INVOKABLE void FigureWeekDay(short d, short m, short y);
    QFont Font() const { return font(); }
    void setFont_(const QFont& f);
    unsigned int BackColor() const { return backColour_; }
    void setBackColor(unsigned int colour);
    unsigned int ForeColor() const { return foreColour_; }
    void setForeColor(unsigned int colour);

    // ---- drawing and state the tests look at ----
    void Draw(QPainter& painter, const QRect& bounds);
    int RowCount() const { return rows_; }
    int FirstWeekDay() const { return firstWeekDay_; }
    int FocusRow() const { return focusRow_; }
    bool Modified() const { return modified_; }
    ax::AxRect CellRect(int column, int row) const;
    // The day a cell stands for, clamped to 1..Days.
    int DayOfCell(int column, int row) const;

signals:
    void Click();
    void DblClick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    ax::AxCellRange focusCells() const override;
    void pressFocusCell() override;
    void recompute() { FigureWeekDay(day_, month_, year_); }

    short style_ = 0;
    bool threeD_ = true;
    short weekDay_ = 0;
    short days_ = 0;
    short month_ = 12;
    short year_ = 1995;
    short day_ = 27;
    int firstWeekDay_ = 1;
    int rows_ = 2;
    // Set by every change of the date: the next drawing moves the focus
    // cell to the chosen day (arrow moves keep theirs until then).
    bool focusToDay_ = true;
    bool modified_ = false;
    bool pressed_ = false;
    ax::AxRect grid_;
    int cellWidth_ = 0, cellHeight_ = 0;
    unsigned int backColour_;
    unsigned int foreColour_;
};
