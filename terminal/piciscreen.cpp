/*
 * Turns the output records of one console screen into rows of characters in a ring of 500 lines,
 * and gathers what must be painted again. Apply passes a record to the method for its tag.
 * WriteText puts text at the cursor and leaves row changes to LineFeed, which scrolls by moving
 * the start of the screen through the ring instead of copying rows. LineFeed and NewPage must move
 * oldest_, lineCount_ and top_ together, so that top_ stays (oldest_ + lineCount_ - 25) mod 500.
 * Changes collect in damage_ until TakeDamage hands them over.
 */
#include "terminal/piciscreen.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/text/krtext.h"

namespace pici {

namespace {

constexpr Rgb kColours[16] = {
    {0, 0, 0},     {0, 0, 255},   {0, 255, 0}, {0, 255, 255}, {255, 0, 0}, {255, 0, 255}, {0, 0, 0}, {255, 251, 240},
    {0, 0, 0},     {0, 0, 0},     {0, 0, 0},   {0, 0, 0},     {0, 0, 0},   {0, 0, 0},     {0, 0, 0}, {255, 255, 255},
};

// The cause of a file error in the words of the log message.
const char* causeOf(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG: return "all or part of the path is invalid";
    case EMFILE:
    case ENFILE: return "too many open files";
    case EACCES:
    case EPERM:
    case EROFS: return "access denied";
    case EIO: return "hardware error occurred";
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return "disk is full";
    default: return "Unexpected file I/O error occurred";
    }
}

// The local time "%X" as the C locale writes it, whatever the program's
// locale: the time column is exactly ten characters wide.
bool localTime(uint32_t stamp, tm& out) {
    time_t t = static_cast<time_t>(stamp);
    return localtime_r(&t, &out) != nullptr;
}

}  // namespace

// Only the low four bits count, so the caller must shift an attribute's high nibble down first:
// 0x30 >> 4 gives index 3, while 0x30 itself gives 0.
Rgb ColourOf(int index) { return kColours[index & 0x0F]; }

std::u16string TimeColumn(uint32_t stamp) {
    tm local{};
    if (stamp == 0 || !localTime(stamp, local)) return std::u16string(kTimeColumns, u' ');
    char text[16];
    strftime(text, sizeof text, " %H:%M:%S ", &local);
    std::u16string column = kr::u16(text);
    // strftime has written exactly ten characters, so only the leading blank is replaced: 22:13:20
    // on a Tuesday gives "T22:13:20 ". Lower-case t and s set Thursday and Saturday apart from
    // Tuesday and Sunday.
    column[0] = u"SMTWtFs"[local.tm_wday % 7];
    return column;
}

// Only the first 25 ring lines are blanked here; a later line goes through BlankLine before it
// becomes a screen row.
Screen::Screen() : chars_(kHistory) {
    for (int i = 0; i < kRows; ++i) chars_[i].fill(u' ');
    attributes_.fill(currentAttribute_);
}

Screen::~Screen() = default;

bool Screen::Apply(const Record& r) {
    // A record too short for its fixed fields is dropped as a success, since false means only that
    // the log could not be written.
    if (!r.sound()) return true;
    switch (r.tag) {
    case __piciTagOutputPositionSet: PositionSet(r.byte(0), r.byte(1)); break;
    case __piciTagClearLine: ClearLine(r.byte(0), r.byte(1)); break;
    case __piciTagScreenAttributeSet: SetAttribute(r.byte(0)); break;
    case __piciTagCharPut: {
        std::u16string text = r.text(kTextOffset);
        // A failed log does not hold back the screen: the text is shown either way and the failure
        // is returned afterwards.
        bool logged = Log(text);
        WriteText(r.byte(0), text);
        return logged;
    }
    case __piciTagTimeRecord: SetTime(r.u32(0)); break;
    case __piciTagAccessNextPage: NewPage(); break;
    case __piciTagInputCursorSet: SetCaretType(r.byte(0)); break;
    default: break;
    }
    return true;
}

void Screen::Invalidate(int windowRow, int left, int right) {
    if (windowRow < 0 || windowRow >= kRows) return;
    damage_.cells.push_back({left, windowRow, right, windowRow + 1});
}

void Screen::InvalidateAll(bool erase) {
    damage_.all = true;
    damage_.erase = damage_.erase || erase;
}

Damage Screen::TakeDamage() {
    // The move leaves the two flags as they were, so damage_ must be reset explicitly to start
    // empty.
    Damage d = std::move(damage_);
    damage_ = Damage{};
    return d;
}

void Screen::BlankLine(int ring) {
    chars_[ring].fill(u' ');
    attributes_[ring] = currentAttribute_;
    stamps_[ring] = 0;
}

// Each pass of the loop copies one run, which ends at the last column, a CR, an LF, a 0 or the end
// of the text, and then moves the cursor for what ended it. The attribute is not stored: it only
// decides how much of the row is painted again.
void Screen::WriteText(uint8_t attribute, std::u16string_view text) {
    if (!live()) {
        scrollPosition_ = scrollMaximum();
        InvalidateAll(false);
    }
    std::size_t i = 0;
    for (;;) {
        const std::size_t room = static_cast<std::size_t>(kColumns - cursorColumn_);
        std::size_t end = i;
        while (end < text.size() && end - i < room && text[end] != 0 && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        const bool atEnd = end == text.size() || text[end] == 0;
        // A run that fills the row counts as full even if a CR or LF follows; that character is
        // left for the next pass, one row down. So 80 characters and a CR LF, written from column
        // 0, move the cursor down two rows.
        const bool full = !atEnd && end - i == room;
        const bool carriageReturn = !atEnd && !full && text[end] == u'\r';
        const std::size_t run = end - i;
        // A carriage return blanks the rest of the row.
        const std::size_t stored = carriageReturn ? room : run;
        if (stored > 0) {
            const int ring = (top_ + cursorRow_) % kHistory;
            auto& line = chars_[ring];
            std::copy(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                      line.begin() + cursorColumn_);
            std::fill(line.begin() + cursorColumn_ + static_cast<std::ptrdiff_t>(run),
                      line.begin() + cursorColumn_ + static_cast<std::ptrdiff_t>(stored), u' ');
            stamps_[ring] = currentTime_;
            const int row = WindowRowOfScreenRow(cursorRow_);
            Invalidate(row, 0, kTimeColumns);
            if (attribute == attributes_[ring])
                Invalidate(row, kTimeColumns + cursorColumn_,
                           kTimeColumns + cursorColumn_ + static_cast<int>(stored));
            else
                Invalidate(row, 0, kTimeColumns + kColumns);
            cursorColumn_ += static_cast<int>(run);
        }
        i = end;
        // A text that ends exactly at the right edge leaves the cursor at column 80. The next text
        // then finds no room, counts as full and wraps before it writes anything.
        if (atEnd) return;
        if (carriageReturn) {
            ++i;
            cursorColumn_ = 0;
            if (i < text.size() && text[i] == u'\n') {
                ++i;
                LineFeed();
            }
            continue;
        }
        if (full) {
            cursorColumn_ = 0;
        } else {
            ++i;  // the line feed; the column stays
        }
        LineFeed();
    }
}

void Screen::LineFeed() {
    if (cursorRow_ < kRows - 1) {
        ++cursorRow_;
        return;
    }
    scrollBar_ = true;
    if (lineCount_ < kHistory)
        ++lineCount_;
    else
        oldest_ = (oldest_ + 1) % kHistory;
    top_ = (top_ + 1) % kHistory;
    BlankLine((top_ + kRows - 1) % kHistory);
    scrollPosition_ = scrollMaximum();
    InvalidateAll(false);
}

void Screen::NewPage() {
    const int n = cursorRow_ + 1;
    if (lineCount_ < kHistory) {
        lineCount_ += n;
        // With 490 lines and the cursor in row 24 the count would reach 515: the 15 lines too many
        // are dropped from the old end and the count stays at 500.
        if (lineCount_ > kHistory) {
            oldest_ = (oldest_ + lineCount_ - kHistory) % kHistory;
            lineCount_ = kHistory;
        }
    } else {
        oldest_ = (oldest_ + n) % kHistory;
    }
    top_ = (top_ + n) % kHistory;
    cursorColumn_ = 0;
    cursorRow_ = 0;
    // Rows that were below the old cursor are still part of the screen here, so all 25 rows are
    // blanked, not just the n new ones.
    for (int r = 0; r < kRows; ++r) BlankLine((top_ + r) % kHistory);
    scrollBar_ = true;
    scrollPosition_ = scrollMaximum();
    InvalidateAll(false);
}

void Screen::ClearLine(int column, int row) {
    if (column < 0 || column >= kColumns || row < 0 || row >= kRows) return;
    const int ring = (top_ + row) % kHistory;
    std::fill(chars_[ring].begin() + column, chars_[ring].end(), u' ');
    const int windowRow = WindowRowOfScreenRow(row);
    Invalidate(windowRow, 0, kTimeColumns);
    Invalidate(windowRow, kTimeColumns + column, kTimeColumns + kColumns);
}

void Screen::PositionSet(int column, int row) {
    cursorColumn_ = std::clamp(column, 0, kColumns - 1);
    cursorRow_ = std::clamp(row, 0, kRows - 1);
}

void Screen::SetAttribute(uint8_t attribute) {
    currentAttribute_ = attribute;
    for (int r = 0; r < kRows; ++r) attributes_[(top_ + r) % kHistory] = attribute;
    InvalidateAll(true);
}

bool Screen::SetCaretType(int type) {
    if (type == caretType_ || type < 0 || type > 2) return false;
    caretType_ = type;
    return true;
}

bool Screen::Scroll(ScrollRequest request, int thumb) {
    const int p = scrollPosition_;
    const int m = scrollMaximum();
    int next = p;
    switch (request) {
    case ScrollRequest::LineUp:
        if (p > 0) next = p - 1;
        break;
    case ScrollRequest::LineDown:
        if (p < m) next = p + 1;
        break;
    case ScrollRequest::PageUp:
        if (p > 0) next = std::max(p - kRows, 0);
        break;
    case ScrollRequest::PageDown:
        if (p < m) next = std::min(p + kRows, m);
        break;
    case ScrollRequest::Thumb: next = std::clamp(thumb, 0, m); break;
    }
    if (next == p) return false;
    scrollPosition_ = next;
    InvalidateAll(true);
    return true;
}

int Screen::CaretWindowRow() const {
    if (caretType_ == 0) return -1;
    const int row = WindowRowOfScreenRow(cursorRow_);
    return row >= 0 && row < kRows ? row : -1;
}

void Screen::SetLog(int fd, std::string name) {
    logFd_ = fd;
    logName_ = std::move(name);
    atLineStart_ = true;
}

// Writes the text to the log straight through, each line after the local
// time of the current time stamp.
bool Screen::Log(std::u16string_view text) {
    if (logFd_ < 0) return true;
    std::string out;
    tm local{};
    char prefix[32] = "";
    if (localTime(currentTime_, local)) strftime(prefix, sizeof prefix, "%m/%d_%H:%M:%S ", &local);
    while (!text.empty()) {
        std::size_t cut = text.find(u'\n');
        std::size_t take = cut == std::u16string_view::npos ? text.size() : cut + 1;
        // atLineStart_ outlasts the call, so a line that arrives in several texts gets its prefix
        // only once.
        if (atLineStart_) {
            out += prefix;
            atLineStart_ = false;
        }
        out += kr::toOs(text.substr(0, take));
        if (cut != std::u16string_view::npos) atLineStart_ = true;
        text.remove_prefix(take);
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(logFd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as EIO; treating it as a
            // failure also keeps the loop from running forever.
            int error = n < 0 ? errno : EIO;
            error_ = "Can't write to log file '" + logName_ + "' - " + causeOf(error);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace pici
