// The model of one console screen as the terminal shows it, free of any
// GUI: an 80 by 25 screen at the end of a ring of 500 history lines, each
// line with its own attribute and time stamp, the cursor, the caret type,
// the scroll position of the window over the history, and the screen log.
// The terminal control (CPiciWnd) paints it and feeds it the records of
// its screen; tests and the fuzz target drive it directly.
//
// Indices: the screen's row r is ring line (top + r) mod 500, and
// top = (oldest + lineCount - 25) mod 500. The window's row r shows ring
// line (oldest + scrollPosition + r) mod 500; the window shows the live
// screen when scrollPosition = lineCount - 25.
//
// Positions outside the screen never reach the ring: POSITIONSET is
// clamped to column 79 and row 24, and CLEARLINE of a column past 79 or a
// row past 24 changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/picirecord.h"

namespace pici {

inline constexpr int kColumns = 80;
inline constexpr int kRows = 25;
inline constexpr int kHistory = 500;
inline constexpr int kTimeColumns = 10;  // the time stamp column before the text

struct Rgb {
    uint8_t red, green, blue;
};
// The colour of a colour index (an attribute's nibble).
Rgb ColourOf(int index);

// The time column of a line: ten blanks for time stamp 0, else " %X " of
// the local time with its first character replaced by the weekday letter
// from "SMTWtFs" (Sunday first).
std::u16string TimeColumn(uint32_t stamp);

// A part of the window that must be painted again, in character cells of
// the window (column 0 is the first cell of the time column).
struct CellRect {
    int left, top, right, bottom;  // right and bottom exclusive
};
struct Damage {
    bool all = false;    // the whole window
    bool erase = false;  // with its background erased first
    std::vector<CellRect> cells;
    bool empty() const { return !all && cells.empty(); }
};

enum class ScrollRequest { LineUp, LineDown, PageUp, PageDown, Thumb };

class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Applies a record of the screen. False when the screen log could not
    // be written; error() then holds the message.
    bool Apply(const Record& record);

    void WriteText(uint8_t attribute, std::u16string_view text);
    void NewPage();
    void ClearLine(int column, int row);
    void PositionSet(int column, int row);
    void SetAttribute(uint8_t attribute);
    void SetTime(uint32_t stamp) { currentTime_ = stamp; }
    // False when nothing changed (the same type, or one outside 0 to 2).
    bool SetCaretType(int type);

    // Moves the window over the history; false when nothing changed.
    bool Scroll(ScrollRequest request, int thumb = 0);

    // The screen log: an open file descriptor (owned by the caller) and its
    // name for messages; -1 stops logging.
    void SetLog(int fd, std::string name);
    const std::string& error() const { return error_; }

    // What the painter and the scroll bar read.
    int RingLineOfWindowRow(int row) const { return (oldest_ + scrollPosition_ + row) % kHistory; }
    std::u16string_view LineText(int ring) const { return std::u16string_view(chars_[ring].data(), kColumns); }
    uint8_t LineAttribute(int ring) const { return attributes_[ring]; }
    uint32_t LineTime(int ring) const { return stamps_[ring]; }
    int lineCount() const { return lineCount_; }
    int oldest() const { return oldest_; }
    int top() const { return top_; }
    int scrollPosition() const { return scrollPosition_; }
    int scrollMaximum() const { return lineCount_ - kRows; }
    bool live() const { return scrollPosition_ == scrollMaximum(); }
    bool scrollBarExists() const { return scrollBar_; }
    int cursorColumn() const { return cursorColumn_; }
    int cursorRow() const { return cursorRow_; }
    int caretType() const { return caretType_; }
    uint8_t currentAttribute() const { return currentAttribute_; }
    // The window row of the caret, -1 when it is out of view.
    int CaretWindowRow() const;
    // The screen's row r as text (tests).
    std::u16string_view ScreenRow(int row) const { return LineText((top_ + row) % kHistory); }

    // The damage since the last call, and a fresh start.
    Damage TakeDamage();

private:
    bool Log(std::u16string_view text);
    void LineFeed();
    void BlankLine(int ring);
    void Goto(int line);
    void Invalidate(int windowRow, int left, int right);
    void InvalidateAll(bool erase);
    int WindowRowOfScreenRow(int row) const { return row + scrollMaximum() - scrollPosition_; }

    std::vector<std::array<char16_t, kColumns>> chars_;
    std::array<uint32_t, kHistory> stamps_{};
    std::array<uint8_t, kHistory> attributes_{};
    uint8_t currentAttribute_ = 0;
    int lineCount_ = kRows;
    int oldest_ = 0;
    int top_ = 0;
    int scrollPosition_ = 0;
    int cursorColumn_ = 0;
    int cursorRow_ = 0;
    int caretType_ = 0;
    uint32_t currentTime_ = 0;
    bool scrollBar_ = false;
    int logFd_ = -1;
    std::string logName_;
    bool atLineStart_ = true;
    std::string error_;
    Damage damage_;
};

}  // namespace pici
