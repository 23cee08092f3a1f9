// Mail: the service's own SMTP client and its two settings in "Config".
// One conversation at a time, alert mails and report mails alike.
#include <clocale>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pisc.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/ec/am/ecam.h"
#include "service/ws/wsconfig.h"

namespace {

constexpr char16_t kServiceValue[] = u"EMail\\SmtpService";
constexpr char16_t kSenderValue[] = u"EMail\\SmtpSender";

std::mutex mailMutex;

// A value of "Config" read into 64 characters, empty by default.
std::u16string configText(const char16_t* name) {
    char16_t text[ecamSmtpTextChars] = {};
    uint32_t size = sizeof(text) - sizeof(char16_t);
    const char16_t none = 0;
    wsConfigValueGet(name, text, &size, &none, sizeof(none));
    return std::u16string(text, std::char_traits<char16_t>::length(text));
}

// Text that goes into a command or a header line: one line break or angle
// bracket in it would let a configured address add commands or headers.
bool unsafeInLine(std::u16string_view text) { return text.find_first_of(u"\r\n<>") != std::u16string_view::npos; }

// The "Date:" header's value in the form mail readers parse: the C locale's
// day and month names and the local time with its offset from UTC.
std::string mailDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64] = {};
    locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c) {
        strftime_l(text, sizeof(text), "%a, %d %b %Y %H:%M:%S %z", &local, c);
        freelocale(c);
    }
    return text;
}

class Conversation {
public:
    Conversation(const std::u16string& host, const std::u16string& port)
        : handle_(piscConnect(host.c_str(), port.c_str())) {}
    ~Conversation() { piscClose(handle_); }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    void send(const std::string& bytes) { piscSend(handle_, bytes.data(), static_cast<uint32_t>(bytes.size())); }
    void command(const std::string& line, const char* expected) {
        send(line);
        replyWait(expected);
    }

    // Reads until a final reply line ("ddd" and a blank or nothing, ended
    // by CRLF) within 21 receives; continuation lines ("ddd-") and lines
    // that are no reply are passed over, so a reply that comes in parts
    // keeps the conversation in step.
    void replyWait(const char* expected) {
        for (int receives = 0; receives < 21; ++receives) {
            char chunk[1024];
            uint32_t length = sizeof(chunk);
            piscRecv(handle_, chunk, &length, FALSE);
            if (length == 0) {
                pitDelay(500);
                continue;
            }
            pending_.append(chunk, length);
            for (size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                if (!isFinalReply(line)) continue;
                if (line.compare(0, 3, expected) == 0) return;
                piciPrintf(ecamScreen(), u"SMTP protocol error received Reply = %d, Error = %d.\n", std::atoi(expected),
                           std::atoi(line.substr(0, 3).c_str()));
                THROW(ecamErrorSmtpReply);
            }
        }
        THROW(ecamErrorSmtpNoReply);
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isFinalReply(const std::string& line) {
        return line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
               (line.size() == 3 || line[3] == ' ');
    }

    __piscHandle handle_;
    std::string pending_;
};

// The text's lines, each ended by CRLF, a line that begins with a period
// given one more so that the server keeps it.
std::string dataLines(std::u16string_view text) {
    const std::string bytes = kr::toOs(text);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 32 + 8);
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string_view line(bytes.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '.') out += '.';
        out.append(line);
        out += "\r\n";
        start = end + 1;
    }
    return out;
}

}  // namespace

void ecamSmtpConfigSet(const char16_t* sender, const char16_t* service) {
    wsConfigValueSet(kServiceValue, TypeString, service ? service : u"");
    wsConfigValueSet(kSenderValue, TypeString, sender ? sender : u"");
}

void ecamSmtpConfigGet(char16_t* sender, char16_t* service) {
    sender[0] = service[0] = 0;
    const std::u16string s = configText(kSenderValue), v = configText(kServiceValue);
    s.copy(sender, ecamSmtpTextChars - 1);
    sender[std::min<size_t>(s.size(), ecamSmtpTextChars - 1)] = 0;
    v.copy(service, ecamSmtpTextChars - 1);
    service[std::min<size_t>(v.size(), ecamSmtpTextChars - 1)] = 0;
}

void ecamMailSend(const char16_t* const* recipients, const char16_t* subject, const char16_t* text) {
    std::lock_guard<std::mutex> lock(mailMutex);
    const std::u16string service = configText(kServiceValue);
    if (service.empty()) {
        piciPrintf(ecamScreen(), u"Not sending mail.  The SmtpService name is NULL.\n");
        THROW(ecamErrorNoSmtpService);
    }
    const std::u16string sender = configText(kSenderValue);
    if (sender.empty()) {
        piciPrintf(ecamScreen(), u"Not sending mail.  The SmtpSenders name is NULL.\n");
        THROW(ecamErrorNoSmtpSender);
    }
    if (unsafeInLine(sender)) THROW(ecamErrorNoSmtpSender);
    std::vector<std::u16string> to;
    for (const char16_t* const* r = recipients; r && *r && **r; ++r) {
        if (unsafeInLine(*r)) THROW(ecamErrorNoRecipients);
        to.emplace_back(*r);
    }
    if (to.empty()) THROW(ecamErrorNoRecipients);
    const std::u16string_view subjectText = subject ? subject : u"";
    if (subjectText.find_first_of(u"\r\n") != std::u16string_view::npos) THROW(ecamErrorNoSmtpSender);

    const size_t colon = service.find(u':');
    const std::u16string host = service.substr(0, colon);
    const std::u16string port = colon == std::u16string::npos ? u"25" : service.substr(colon + 1);
    char16_t localName[piscHostNameSize] = {};
    piscHostNameGet(localName, piscHostNameSize);

    Conversation c(host, port);
    c.replyWait("220");
    c.command("HELO " + kr::toOs(localName).substr(0, 64) + "\r\n", "250");
    c.command("MAIL FROM: <" + kr::toOs(sender) + ">\r\n", "250");
    std::string toLine;
    for (const std::u16string& r : to) {
        c.command("RCPT TO: <" + kr::toOs(r) + ">\r\n", "250");
        toLine += (toLine.empty() ? "" : "; ") + kr::toOs(r);
    }
    c.command("DATA\r\n", "354");
    c.send("Date: " + mailDate() + "\r\nTo: " + toLine + "\r\nFrom: " + kr::toOs(sender) +
           "\r\nSubject: " + kr::toOs(subjectText) + "\r\n\r\n" + dataLines(text ? text : u""));
    c.command(".\r\n", "250");
    c.command("QUIT\r\n", "221");
}
