/*
 * Turns an event into one escaped line and sends it first to syslog, then to a log file. A caller
 * registers a source, passes the pointer to each report and hands it back at the end. The source's
 * name is escaped once at registration, the text on every report. One mutex covers the
 * process-wide syslog state, while the file relies on a single appending write instead of a lock.
 * A std::exception on the way becomes null or false and does not reach the caller.
 */
#include "platform/eventlog/kreventlog.h"

#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace kr::evl {

struct SourceStruct {
    std::string name;  // UTF-8, escaped for one line
    const char* ident; // interned: syslog keeps the pointer
};

namespace {

std::mutex syslogMutex;

// openlog keeps the ident pointer until the next openlog, so every ident
// stays alive for the life of the process (one per source name).
const char* intern(const std::string& ident) {
    // A set never moves its elements on insertion, so a c_str() handed out earlier stays valid; in
    // a growing vector, short strings would move along with their buffers.
    static std::set<std::string> idents;
    std::lock_guard lock(syslogMutex);
    return idents.insert(ident).first->c_str();
}

// Control characters and the backslash escaped: an entry is one line.
std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The unsigned type matters: as a negative char, a UTF-8 byte from 0x80 up would test as below
    // 0x20 and be escaped. Here such bytes pass through unchanged.
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += format8("\\x%02X", c);
                else out += static_cast<char>(c);
        }
    }
    return out;
}

std::string typeWord(uint16_t type) {
    switch (type) {
        case Error: return "Error";
        case Warning: return "Warning";
        case Information: return "Information";
        case AuditSuccess: return "AuditSuccess";
        case AuditFailure: return "AuditFailure";
        case 0: return "Success";
        // Also reached by combined bits: Error | Warning is 0x0003 and gives "Type0x0003".
        default: return format8("Type0x%04X", type);
    }
}

int severity(uint16_t type) {
    switch (type) {
        case Error: return LOG_ERR;
        case Warning: return LOG_WARNING;
        case AuditFailure: return LOG_WARNING;
        case AuditSuccess: return LOG_NOTICE;
        default: return LOG_INFO;
    }
}

// Local time in ISO 8601 with the zone offset: 2024-05-01T12:34:56+02:00.
std::string isoNow() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    if (!::localtime_r(&ts.tv_sec, &tm)) return "0000-00-00T00:00:00+00:00";  // no local time: still one field
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
    // "+0100" becomes "+01:00".
    if (n >= 5 && n + 1 < sizeof stamp) {
        // With "...+0200", n is 24: the last two digits move from 22-23 to 23-24, the colon lands
        // on 22, and n becomes 25.
        std::memmove(stamp + n - 1, stamp + n - 2, 2);
        stamp[n - 2] = ':';
        ++n;
    }
    return std::string(stamp, n);
}

bool appendLine(const std::string& line) {
    int fd = ::open(logFilePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ssize_t n;
    // Only an interrupted write is repeated. A short write is not continued, because another
    // writer's line could land between the two pieces; it counts as a failure.
    do n = ::write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace

Source registerSource(std::u16string_view name) {
    try {
        if (name.empty()) return nullptr;
        std::string utf8 = escape(toOs(name));
        return new SourceStruct{utf8, intern(utf8)};
    } catch (const std::exception&) {
        return nullptr;  // out of memory: no source
    }
}

void deregisterSource(Source source) { delete source; }

bool report(Source source, uint16_t type, uint16_t category, uint32_t eventId,
            std::span<const std::u16string_view> strings) {
    if (!source) return false;
    try {
        std::u16string joined;
        for (std::size_t i = 0; i < strings.size(); ++i) {
            if (i) joined += u' ';
            joined += strings[i];
        }
        std::string text = escape(toOs(joined));
        std::string word = typeWord(type);
        {
            // openlog sets the ident for the whole process, so the lock spans both calls;
            // otherwise another thread could put its own ident on this entry.
            std::lock_guard lock(syslogMutex);
            ::openlog(source->ident, LOG_PID, LOG_USER);
            ::syslog(LOG_USER | severity(type), "%s %u 0x%08X %s", word.c_str(), unsigned{category},
                     eventId, text.c_str());
        }
        // The result speaks for the file alone, since syslog returns nothing; an entry may have
        // reached syslog although this is false.
        return appendLine(format8("%s\t%s\t%s\t%u\t0x%08X\t%s\n", isoNow(), source->name, word,
                                  unsigned{category}, eventId, text));
    } catch (const std::exception&) {
        return false;  // out of memory: the entry is lost
    }
}

std::string logFilePath() { return rootSub("log") + "/EventLog.log"; }

}  // namespace kr::evl
