// The tape operator report over a console's UI session on loopback, with
// media services on the simulated library: built by the one report
// thread, read in pieces, and the daily report written beneath the log
// folder and mailed to a real mail sink on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/pi/pii.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/ec/am/ecam.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/js/jssm.h"
#include "service/js/jssm_internal.h"
#include "service/ti/ti_media_test_fixture.h"
#include "service/ti/tireport.h"
#include "service/ti/tiwire.h"
#include "service/ws/wsconfig.h"
#include "tests/support/mailsink.h"

namespace {

using krtest::thrownBy;
namespace fs = std::filesystem;

// The last line with text in the daily report file. The daily test expects it to be followed by
// its own line end and two empty lines, with nothing beneath.
constexpr char kEndLine[] = "*************************** END OF REPORT ****************************";

std::string host() {
    char16_t name[256] = {};
    csHostNameGet(name);
    return kr::toOs(name);
}

// A local time of today (the test clock of job services).
pidtTime todayAt(int hour, int minute) {
    // The date comes from the current local time, and only the time of day is replaced, so
    // todayAt(10, 0) is ten o'clock on the day the test runs.
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // With -1, mktime works out itself whether daylight saving time holds at the new hour; the
    // value localtime_r left belongs to the present hour and could shift the result.
    tm.tm_isdst = -1;
    return pidtTime(std::mktime(&tm));
}

// Fixture for reports asked for by a console, by the daily trigger or for support. A console
// report is followed through its ready event: run() asks and waits, then read() fetches the text.
// Daily and support reports are followed through the count of waiting threads: the test triggers
// one, calls waitersGone(), and only then looks at the file, the mail sink or the stored records.
class TiReportRun : public TiMediaTest {
protected:
    void servicesStart() override {
        TiMediaTest::servicesStart();
        wsConfigInitialize();
    }
    // Undoes servicesStart() in reverse order. The test clock goes back to 0 first, so that a time
    // set by one test does not carry over into the next.
    void servicesStop() override {
        jssmTestClockSet(0);
        wsConfigDeinitialize();
        TiMediaTest::servicesStop();
    }
    // Both entry sets are needed: configure() calls the configuration entry, while run() and
    // read() call the report entries. The report part is started after its entries are set and
    // stopped after they are taken away.
    void entriesSet(bool on) override {
        __tiReportConfigEntriesSet(on);
        __tiReportEntriesSet(on);
        if (on)
            __tiReportInit();
        else
            __tiReportDeinit();
    }

    void configure(uint32_t flags, const std::u16string& path, const std::u16string& recipients,
                   uint32_t minute = 360) {
        KRtiReportParametersStruct p{};
        p.Flags = flags;
        p.RunMinute = minute;
        kr::u16copy(p.ReportPath, std::size(p.ReportPath), path);
        KRtiReportConfigSet_c(ui_.client, &p, uint32_t(recipients.size() * 2),
                              reinterpret_cast<const uint8_t*>(recipients.data()));
    }
    // The report-ready events (10) queued for a console, by their success.
    static std::vector<uint32_t> readyEvents(const csSessionPair& pair) {
        std::vector<uint32_t> out;
        __tiClientState* r = TiSessionTest::record(pair);
        // A console without a record gives the same empty list as one without events.
        if (!r) return out;
        std::lock_guard lock(r->MutexListEvents);
        // Byte 4 holds the event type and byte 8 the success, hence the minimum size of 9. Events
        // are only looked at and stay queued, which lets run() detect a new one by comparing
        // counts.
        for (const __tiEventHeader& e : r->ListEvents)
            if (e.EventBuffer.size() >= 9 && e.EventBuffer[4] == KRtiEventReportReady) out.push_back(e.EventBuffer[8]);
        return out;
    }
    // Runs a report for the console and waits for it to be ready.
    void run() {
        // Counted before the request, as the report may be ready before the call returns. An
        // earlier report's event would otherwise end the wait at once.
        const size_t before = readyEvents(ui_).size();
        KRtiReportRun_c(ui_.client, 0, u"");
        // A failed ASSERT leaves only this method, so callers wrap run() in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(krtest::within(20000, [&] { return readyEvents(ui_).size() > before; }));
    }
    // The latest report as a console reads it, in pieces of `piece` bytes.
    std::string read(uint32_t piece = 1000) {
        std::u16string text;
        std::vector<uint8_t> buffer(piece);
        uint32_t handle = 0;
        // Handle 0 starts a read, and the handle returned is passed back until 0 marks the end.
        // The cap stops a read that would not end; with 64-byte pieces it allows 64000 bytes, or
        // 32000 characters.
        for (int i = 0; i < 1000; ++i) {
            uint32_t length = 0;
            const uint32_t next = KRtiReportRead_c(ui_.client, handle, piece, &length, buffer.data());
            EXPECT_TRUE(handle == 0 || next == 0 || next == handle);
            // The text is UTF-16, so a piece must not split a character unit. `piece` therefore
            // has to be even, as every piece but the last is expected to fill the buffer.
            EXPECT_EQ(length % 2, 0u);
            text.append(reinterpret_cast<const char16_t*>(buffer.data()), length / 2);
            // Leaves before the length check below, because the last piece may be short.
            if (next == 0) break;
            EXPECT_EQ(length, piece) << "a piece short of the buffer before the end";
            handle = next;
        }
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), u'\0') << "the text ends with its terminator";
        if (!text.empty()) text.pop_back();
        return kr::toOs(text);
    }
    // Waits until no support or daily thread waits for a report.
    static bool waitersGone() {
        // The triggers are expected to have raised the count by the time they return; otherwise
        // this would succeed before the work began. False means that the time ran out.
        return krtest::within(30000, [] { return __tiGlobal.nThreadsWaitingForReport.load() == 0; });
    }
    // Opened as binary so that the "\r\n" line ends can be compared exactly. A file that cannot be
    // opened gives an empty string.
    static std::string fileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Where the daily report goes when the configured path is empty.
    static std::string reportFile() { return tiReportLogFolder() + "/TapeReport.txt"; }
    // A header's value, its folded lines joined.
    static std::string headerOf(const std::string& message, const std::string& name) {
        // The leading line end keeps a name from matching in the middle of a line. Callers pass
        // the name with its colon and blank, so that the value starts right after it.
        size_t at = message.find("\n" + name);
        if (at == std::string::npos) return {};
        at += 1 + name.size();
        std::string value;
        for (;;) {
            const size_t end = message.find('\n', at);
            std::string line = message.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            value += line;
            // A next line that starts with a blank or tab continues the value, and that character
            // is kept: "Subject: a\r\n b" gives "a b".
            if (end == std::string::npos || end + 1 >= message.size() || (message[end + 1] != ' ' && message[end + 1] != '\t'))
                return value;
            at = end + 1;
        }
    }
    // A line of the mounted tapes: library and slot each padded to 14.
    static std::string slotLine(const std::string& slot, const std::string& rest) {
        // "1.0.4" has 5 characters and gets 9 blanks; slot "3" gets 13. The slot must not be
        // longer than 14 characters, as the subtraction is unsigned and would wrap.
        return "1.0.4" + std::string(9, ' ') + " " + slot + std::string(14 - slot.size(), ' ') + " " + rest;
    }
};

TEST_F(TiReportRun, ReadBeforeAnyReportThenInPieces) {
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(thrownBy([&] { KRtiReportRead_c(ui_.client, 0, sizeof buffer, &length, buffer); }), tiErrorNoReport);

    const uint16_t onsite = tape(msMediaDataTypeActive, 3);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(readyEvents(ui_), std::vector<uint32_t>{1});
    const std::string text = read();
    // Looks for each part anywhere in the text, so their order is not checked. The line for slot
    // 10 is given without its remainder and matches whatever follows the columns.
    for (const std::string& part :
         {"Tape Operator Report From Quillbank '" + host() + "'\r\n", std::string("Report Generated: "),
          std::string("Current Status: Attention Required Immediately (run the Tape Library Manager)\r\n"),
          std::string("Tape Actions Required:\r\n\r\n- Insert "),
          std::string("To carry out these actions, start the Quillbank Management Console.\r\n"),
          std::string("the Tape Library Manager dismounts the tape library.\r\n"),
          std::string("Tapes Currently Mounted:\r\n\r\nThis section of the report describes"),
          std::string("Library        Slot            Tape\r\n"),
          slotLine("3", " onsite tape " + std::to_string(onsite) + "\r\n"), slotLine("10", ""),
          std::string("Daily Report Configuration:\r\n\r\nThis report is not configured to be generated"),
          std::string("\r\n----------------------------------------------------------------------\r\n\r\n")}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
    }
    // Without the technical flag the queue section is left out.
    EXPECT_EQ(text.find("Tape Queue Status:"), std::string::npos);
    // A reader smaller than the text gets the same text in pieces.
    EXPECT_EQ(read(64), text);
    // A finished read's handle is gone.
    EXPECT_EQ(thrownBy([&] { KRtiReportRead_c(ui_.client, 1, sizeof buffer, &length, buffer); }), 0x90211001u);
}

TEST_F(TiReportRun, TwoRunsWhileOneIsBuiltGiveOneReport) {
    csSessionPair& other = consolePair(0x0A000002);
    uint64_t before = 0;
    {
        // The report thread waits for media services while both ask.
        msMutexGuard lock(msGlobalGet());
        // The count is taken before either request, and the lock is held until both are made, so
        // the second arrives while the first report is unfinished.
        before = __tiGlobal.nReportsDone;
        KRtiReportRun_c(ui_.client, 0, u"");
        KRtiReportRun_c(other.client, 0, u"");
    }
    ASSERT_TRUE(krtest::within(20000, [&] { return !readyEvents(ui_).empty() && !readyEvents(other).empty(); }));
    EXPECT_EQ(readyEvents(ui_), std::vector<uint32_t>{1});
    EXPECT_EQ(readyEvents(other), std::vector<uint32_t>{1});
    std::lock_guard lock(__tiGlobal.MutexReport);
    // Both consoles had their event, yet the count rose by one: the second request shared the
    // first one's report.
    EXPECT_EQ(__tiGlobal.nReportsDone, before + 1);
}

TEST_F(TiReportRun, AfterTheStopNoReportStarts) {
    __tiReportDeinit();
    KRtiReportRun_c(ui_.client, 0, u"");
    // The console's call returns without an exception and leaves a stored record, whereas the
    // direct support call below throws the same code.
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusReportNotRun), 1u);
    EXPECT_EQ(thrownBy([] { __tiSupportReportStart(u"late"); }), tiStatusReportNotRun);
    EXPECT_EQ(__tiGlobal.nThreadsWaitingForReport.load(), 0u);
    std::lock_guard lock(__tiGlobal.MutexReport);
    EXPECT_FALSE(__tiGlobal.bReportThreadActive);
}

TEST_F(TiReportRun, LongLinesAreWrappedAtBlanks) {
    // Two such words and a blank make 81 characters, over the limit of 70, so the line has to
    // break.
    const std::u16string word(40, u'w');
    struct Case {
        const char* why;
        std::u16string text;
        std::u16string wrapped;
    };
    // The blank or tab at a break is replaced by the line end, and each text is closed by an empty
    // line. Text without a blank in reach is not cut: with 75 characters before the first blank,
    // the line stays whole.
    for (const Case& c : {
             Case{"short", u"a short text", u"a short text\r\n\r\n"},
             Case{"two lines at a blank", word + u" " + word, word + u"\r\n" + word + u"\r\n\r\n"},
             Case{"at a tab", word + u"\t" + word, word + u"\r\n" + word + u"\r\n\r\n"},
             Case{"exactly 70", std::u16string(70, u'x'), std::u16string(70, u'x') + u"\r\n\r\n"},
             Case{"no blank stays whole", std::u16string(150, u'x'), std::u16string(150, u'x') + u"\r\n\r\n"},
             Case{"a blank after 70 only", std::u16string(75, u'x') + u" y", std::u16string(75, u'x') + u" y\r\n\r\n"},
         }) {
        SCOPED_TRACE(c.why);
        std::u16string out;
        __tiReportAppendWrapped(out, c.text);
        EXPECT_EQ(out, c.wrapped);
    }
}

TEST_F(TiReportRun, TheDailyReportIsWrittenAndMailedAtItsMinute) {
    krtest::MailSink sink(root() + "/maildir");
    ASSERT_TRUE(sink.ready());
    ecamSmtpConfigSet(u"kr@example.org", sink.address().c_str());
    // The daily trigger moves to the minute the administrator sets.
    jssmTestClockSet(todayAt(9, 59));
    // Set at 9:59 for minute 600, so the run is still one minute ahead and the first pass must
    // start nothing.
    configure(0x8, u"", std::u16string(u"op@example.test\0\0", 17), 600);
    __jssmPassesRun();
    EXPECT_EQ(__tiGlobal.nThreadsWaitingForReport.load(), 0u);
    EXPECT_FALSE(fs::exists(reportFile()));
    jssmTestClockSet(todayAt(10, 0));
    __jssmPassesRun();
    ASSERT_TRUE(waitersGone());

    const std::string file = fileText(reportFile());
    EXPECT_EQ(file.rfind("Tape Operator Report From Quillbank", 0), 0u);
    const std::string end = std::string("\r\n") + kEndLine + "\r\n\r\n\r\n";
    // Guards the subtraction below, which would wrap for a file shorter than the expected ending.
    ASSERT_GE(file.size(), end.size());
    EXPECT_EQ(file.substr(file.size() - end.size()), end);
    EXPECT_NE(file.find("This report is automatically generated daily at 10:00 AM.\r\n"), std::string::npos);
    EXPECT_NE(file.find("It is written to the file " + reportFile() + ";\r\nany previous data"), std::string::npos);
    EXPECT_NE(file.find("It is mailed to:\r\n  op@example.test\r\n"), std::string::npos);

    const std::vector<std::string> mail = sink.messages();
    ASSERT_EQ(mail.size(), 1u);
    // The subject repeats the status from the report. It is long enough that it may arrive folded,
    // which headerOf() undoes.
    EXPECT_EQ(headerOf(mail[0], "Subject: "), "Tape Operator Report from Quillbank '" + host() +
                                                  "' (Attention Required Immediately (run the Tape Library Manager))");
    EXPECT_EQ(headerOf(mail[0], "To: "), "op@example.test");
    EXPECT_NE(mail[0].find("Tapes Currently Mounted:"), std::string::npos);
}

TEST_F(TiReportRun, OnlyWhenNeededSendsNothingWithoutAttention) {
    krtest::MailSink sink(root() + "/maildir");
    ASSERT_TRUE(sink.ready());
    ecamSmtpConfigSet(u"kr@example.org", sink.address().c_str());
    // These two profile values replace the real tape status with 1, which the report words as "No
    // Attention Required".
    piiProfileStringWrite(u"MS TAPE ACTIONS", u"UseFake", u"1");
    piiProfileStringWrite(u"MS TAPE ACTIONS", u"Status", u"1");
    // 0xA is the 0x8 of the daily test plus 0x2, the bit that holds back both file and mail when
    // no attention is required.
    configure(0xA, u"", std::u16string(u"op@example.test\0\0", 17));
    __tiDailyReportTrigger(nullptr);
    ASSERT_TRUE(waitersGone());
    EXPECT_FALSE(fs::exists(reportFile()));
    EXPECT_TRUE(sink.messages().empty());
    // The report was still built and is the latest.
    const std::shared_ptr<__tiReportInstance> latest = __tiReportLatest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->TapeStatus, 1u);
    EXPECT_NE(kr::toOs(latest->Text).find("Current Status: No Attention Required\r\n"), std::string::npos);
    EXPECT_NE(kr::toOs(latest->Text).find("if operator intervention is required."), std::string::npos);
}

TEST_F(TiReportRun, AFailedWriteIsRecordedAndWarnedInTheNextReport) {
    // A relative path into a folder that does not exist. The write is expected to fail rather than
    // create the folder.
    configure(0x8, u"missing/report.txt", u"");
    __tiDailyReportTrigger(nullptr);
    ASSERT_TRUE(waitersGone());
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusReportNotWritten), 1u);
    EXPECT_FALSE(fs::exists(tiReportLogFolder() + "/missing"));
    // A console's report carries the warning too, so the failure outlives the daily run that met
    // it.
    ASSERT_NO_FATAL_FAILURE(run());
    const std::string text = read();
    EXPECT_NE(text.find("WARNING:\r\nThe previous daily report could not be written to the configured file.\r\n"),
              std::string::npos)
        << text;
    // Neither file nor recipients: nothing runs daily.
    configure(0, u"", u"");
    __tiDailyReportTrigger(nullptr);
    EXPECT_EQ(__tiGlobal.nThreadsWaitingForReport.load(), 0u);
}

TEST_F(TiReportRun, TheSupportReportGoesToTheSupportAddress) {
    krtest::MailSink sink(root() + "/maildir");
    ASSERT_TRUE(sink.ready());
    ecamSmtpConfigSet(u"kr@example.org", sink.address().c_str());
    ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                  .setValue(imRegRootKeyNameGet(), imValueSupportEmailAddress, kr::reg::Value::sz(u"help@example.test"),
                            true),
              kr::reg::Status::Ok);
    // In the evaluation set-up a console's support request builds a plain
    // report: no text of its own, nothing mailed.
    KRtiReportRun_c(ui_.client, 0x1, u"Drive 2 makes noises");
    // Waits by hand because run() passes neither flags nor a text.
    ASSERT_TRUE(krtest::within(20000, [&] { return !readyEvents(ui_).empty(); }));
    EXPECT_EQ(read().find("Drive 2"), std::string::npos);

    __tiSupportReportStart(u"Drive 2 makes noises");
    ASSERT_TRUE(waitersGone());
    const std::vector<std::string> mail = sink.messages();
    // Exactly one message also shows that the console's request above mailed nothing.
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(headerOf(mail[0], "Subject: "), "Tape Operator Report From Server '" + host() + "'");
    EXPECT_EQ(headerOf(mail[0], "To: "), "help@example.test");
    // The first empty line ends the headers; the operator's text must open the body, ahead of the
    // report.
    const size_t body = mail[0].find("\n\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(mail[0].substr(body + 2).rfind("Drive 2 makes noises", 0), 0u);
    // The support report includes the queue section, which a plain console report leaves out.
    EXPECT_NE(mail[0].find("Tape Queue Status:"), std::string::npos);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusSupportMailed), 1u);
}

}  // namespace
