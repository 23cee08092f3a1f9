// Test controller: the test state, the controller lock and the test log.
#include "base/tc/tc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "base/tc/tc_internal.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// Width of the thread name column: a shorter name is filled up with blanks and a longer one cut,
// so the time starts at the same place in each line.
constexpr std::size_t kThreadField = 18;
// Fits "Jan 02 02:03:55": 7 characters for month and day with their blanks, 8 for the time of day.
constexpr std::size_t kTimeField = 15;
// A piece of an attached file, its line end included.
constexpr std::size_t kAttachPiece = 119;

// Null until tcInitialize and again after tcDeinitialize; the handle doubles as the "started"
// flag, and _tcLogWrite drops its text while it is null.
std::atomic<__pismMutex> controllerLock{nullptr};
// One value shared by all scripts, written without the controller lock.
std::atomic<int32_t> testState{tcNoTest};

std::mutex timeSourceMutex;
// Built on first use, so it does not depend on the order in which static objects are initialized.
// Callers hold timeSourceMutex while they use the reference.
std::function<pidtTime()>& timeSource() {
    static std::function<pidtTime()> source;
    return source;
}

pidtTime timeNow() {
    std::function<pidtTime()> source;
    {
        // Only the copy is made under the mutex. The source runs after it is released, so a slow
        // source holds up nobody and one that calls _tcTimeSourceSet does not deadlock.
        std::lock_guard lock(timeSourceMutex);
        source = timeSource();
    }
    return source ? source() : pidtTimeGet(nullptr);
}

// The calendar text of a time ("Wed Jan 02 02:03:55 1980\n").
std::u16string calendarText(pidtTime time) { return pidtCTimeGet(&time); }

std::u16string threadField() {
    char16_t name[40] = {};
    pitThreadNameGet(pitThreadIdGet(), name);
    std::u16string field(name);
    field.resize(kThreadField, u' ');
    return field;
}

// Month, day and time of day: the calendar text without the weekday.
std::u16string timeField() {
    // "Wed Jan 02 02:03:55 1980\n" loses its first 4 characters, then all after the next 15, which
    // drops the year and the line end. A text of 4 characters or fewer gives an empty field.
    std::u16string text = calendarText(timeNow());
    text = text.size() > 4 ? text.substr(4) : std::u16string();
    if (text.size() > kTimeField) text.resize(kTimeField);
    return text;
}

// Closes a stream that is still owned when its scope ends. The normal paths release the stream
// first and close it through pifFClose.
struct StreamCloser {
    void operator()(FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// Takes the error as a parameter because the calls made here could change errno before it is
// recorded.
[[noreturn]] void openFailed(const std::string& path, int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    gseaAttachText(KRgseaFileName, kr::fs::fromOs(path));
    THROW(pifErrorOpen);
}

// The log for appending. A symbolic link in its place is refused
// (ELOOP): the service never writes through a link into someone else's
// file. A created log is private to the service's user.
Stream logOpen() {
    const std::string path = _tcLogPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) openFailed(path, errno);
    FILE* stream = ::fdopen(fd, "a");
    if (!stream) {
        // close may overwrite errno, so the reason fdopen failed is saved first.
        int error = errno;
        ::close(fd);
        openFailed(path, error);
    }
    return Stream(stream);
}

// The stream is released before the call, so the deleter cannot close it a second time.
void logClose(Stream stream) { pifFClose(stream.release()); }

void bytesWrite(const std::string& bytes, FILE* stream) {
    for (std::size_t at = 0; at < bytes.size(); at += pifMaxTransfer) {
        std::size_t count = std::min<std::size_t>(pifMaxTransfer, bytes.size() - at);
        pifFWrite(bytes.data() + at, 1, count, stream);
    }
}

// Logs one piece of an attached line, without its line end.
void pieceLog(std::u16string_view piece) {
    if (!piece.empty() && piece.back() == u'\n') piece.remove_suffix(1);
    _tcLogWrite(kr::format(u"** %s", piece));
}

// One line of an attached file (UTF-8, line end included when there was
// one) in pieces of at most 119 characters; a surrogate pair stays whole.
void lineLog(const std::string& line) {
    const std::u16string text = kr::fromOs(line);
    std::u16string_view rest = text;
    while (!rest.empty()) {
        // The line end counts as a character: a line of 119 characters plus its line end gives one
        // full piece and a second one that logs as a bare "** ".
        std::size_t n = std::min(rest.size(), kAttachPiece);
        // A high surrogate at the cut moves to the next piece, leaving 118 here. The test n > 1
        // keeps n from reaching 0, which would loop forever.
        if (n < rest.size() && n > 1 && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
        pieceLog(rest.substr(0, n));
        rest.remove_prefix(n);
    }
}

const char16_t* const kStartBanner[] = {
    u"******************************", u"*                            *", u"* S T A R T   O F   T E S T  *",
    u"*                            *", u"******************************",
};
const char16_t* const kPassedBanner[] = {
    u"*************************", u"*                       *", u"* T E S T   P A S S E D *",
    u"*                       *", u"*************************",
};
const char16_t* const kFailedBanner[] = {
    u"*************************", u"*                       *", u"* T E S T   F A I L E D *",
    u"*                       *", u"*************************",
};

}  // namespace

// ---- start-up and shutdown ----

void tcInitialize() {
    _tcCommandRegister();
    testState = tcNoTest;
    // A repeated call keeps the mutex already open; only the test state starts over.
    if (!controllerLock.load()) controllerLock = pismMutexOpen(nullptr, FALSE);
}

// The handle is swapped for null before the close, so a log call that starts later finds no lock
// and returns.
void tcDeinitialize() { pismMutexClose(controllerLock.exchange(nullptr)); }

// ---- internal interfaces ----

tcTestState _tcStateGet() { return static_cast<tcTestState>(testState.load()); }

bool _tcStarted() { return controllerLock.load() != nullptr; }

std::string _tcLogPath() { return kr::rootSub("log") + "/ISTC.LOG"; }

// An empty function brings back the system time, since timeNow falls back to pidtTimeGet.
void _tcTimeSourceSet(std::function<pidtTime()> source) {
    std::lock_guard lock(timeSourceMutex);
    timeSource() = std::move(source);
}

// The log is opened and closed for each line, all under the controller lock. Lines therefore stay
// whole, but a banner or other group of lines can be interleaved with another thread's.
void _tcLogWrite(std::u16string_view text) {
    __pismMutex lock = controllerLock.load();
    if (!lock) return;
    pismMutexGuard guard(lock);
    const std::string line = kr::toOs(kr::format(u"%s %s %s\n", threadField(), timeField(), text));
    Stream stream = logOpen();
    bytesWrite(line, stream.get());
    logClose(std::move(stream));
}

void _tcStart(std::u16string_view name, std::u16string_view description) {
    for (const char16_t* line : kStartBanner) _tcLogWrite(line);
    _tcLogWrite(kr::format(u"Test name:          %s", name));
    _tcLogWrite(kr::format(u"Test description:   %s", description));
    // The calendar text keeps its line end: an empty line follows.
    _tcLogWrite(kr::format(u"Test started:       %s", calendarText(timeNow())));
    // Set last: if writing one of the lines above throws, the state keeps its former value.
    testState = tcRunning;
}

void _tcEnd(bool passed) {
    for (const char16_t* line : passed ? kPassedBanner : kFailedBanner) _tcLogWrite(line);
    _tcLogWrite(u"");
    _tcLogWrite(u"");
    testState = passed ? tcPassed : tcFailed;
}

// Leaves the test state alone and does not take the controller lock. The next logged line creates
// the file again.
void _tcReset() {
    const std::u16string path = kr::fs::fromOs(_tcLogPath());
    TRY {
        pifUnlink(path.c_str());
    } CATCH {
        // A missing log is what a reset wants anyway.
    } END
}

std::u16string _tcMessageCompose(std::u16string_view format, const tcNumberArgument& number,
                                 const tcTextArgument& text) {
    std::u16string message;
    // Numbers and texts share one position count: in "%s=%d" the text is argument 0 and the number
    // argument 1. An argument that cannot be fetched still uses up its position and shows as
    // "<?>".
    int32_t next = 0;
    for (std::size_t i = 0; i < format.size() && message.size() < tcMessageMaximum; ++i) {
        if (format[i] != u'%') {
            message += format[i];
            continue;
        }
        if (++i == format.size()) {
            message += u"%?";
            break;
        }
        const char16_t conversion = kr::u16lower(format[i]);
        switch (conversion) {
        case u'%':
            message += u'%';
            break;
        case u'd':
        case u'u':
        case u'x': {
            uint32_t value = 0;
            // The format is rebuilt from the one letter matched, so no part of the caller's string
            // reaches kr::format as a format. Widths are not understood: "%5d" comes out as "%?d".
            const char16_t spec[] = {u'%', conversion, 0};
            message += number(next++, value) ? kr::format(spec, value) : u"<?>";
            break;
        }
        case u's': {
            std::u16string value;
            if (text(next++, value)) {
                if (value.size() > tcArgumentMaximum) value.resize(tcArgumentMaximum);
                message += value;
            } else {
                message += u"<?>";
            }
            break;
        }
        default:
            message += u"%?";
            break;
        }
    }
    // The loop checks the length only between steps, so the last argument may have run past the
    // maximum.
    if (message.size() > tcMessageMaximum) message.resize(tcMessageMaximum);
    return message;
}

void _tcAttach(std::u16string_view fileName) {
    const std::u16string name(fileName);
    FILE* opened = nullptr;
    TRY {
        opened = pifFOpen(name.c_str(), u"r");
    } CATCH {
        opened = nullptr;
    } END
    if (!opened) {
        _tcLogWrite(kr::format(u"File attachment: %s *** UNABLE TO OPEN FILE ***", name));
        return;
    }
    Stream stream(opened);
    _tcLogWrite(kr::format(u"File attachment: %s", name));
    // Bytes are gathered up to the line end before conversion, so a multi-byte UTF-8 character is
    // not split.
    std::string line;
    for (int c; (c = std::getc(stream.get())) != EOF;) {
        line += static_cast<char>(c);
        if (c == '\n') {
            lineLog(line);
            line.clear();
        }
    }
    // getc returns EOF for a read error too. In that case the part of a line read so far is not
    // logged.
    if (std::ferror(stream.get())) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(errno));
        gseaAttachText(KRgseaFileName, kr::fs::canonical(name));
        THROW(pifErrorRead);
    }
    // A last line without a line end is still waiting here.
    if (!line.empty()) lineLog(line);
    pifFClose(stream.release());
}

void _tcEASLog(std::u16string_view description, uint32_t code, __gseaInfo* saved) {
    _tcLogWrite(kr::format(u"EAS information dump: %s", description));
    if (!saved) {
        _tcLogWrite(kr::format(u"Error code: %x", code));
        return;
    }
    // The heading above has already given the lock back, so another thread's line may come between
    // it and the dump. The lock is now held until the log is closed, which keeps the dump in one
    // piece.
    __pismMutex lock = controllerLock.load();
    if (!lock) return;
    pismMutexGuard guard(lock);
    Stream stream = logOpen();
    gseaFileInfoDump(code, saved, stream.get());
    logClose(std::move(stream));
}
