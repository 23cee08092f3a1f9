// The tape operator report's text: the tape-system status, the tapes to
// insert and remove and why, what each library holds, the technical
// section and how the daily report is configured.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/im/imglobal.h"
#include "service/ms/ms/ms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tireport.h"

namespace {

constexpr size_t kWrapWidth = 70;
// Counted in bytes: one step holds 2048 characters of two bytes each.
constexpr size_t kGrowBytes = 4096;
constexpr char16_t kSeparator[] =
    u"\r\n----------------------------------------------------------------------\r\n\r\n";
constexpr uint32_t kDataTypeUnknown = 7;  // named with the server it came from
constexpr uint32_t kDataTypeEmptySlot = 8;
constexpr uint32_t kNoTape = 0xFFFF;

// The result is an owned string, so it outlives the local buffer.
std::u16string text(uint32_t id) {
    char16_t buffer[imStringChars];
    return imStringLoad(id, buffer);
}

// The report being built: its buffer grows in fixed steps, so that a long
// report does not reallocate at every line.
class Builder {
public:
    // Only a reference is kept, so the string must outlive the builder.
    explicit Builder(std::u16string& out) : out_(out) {}
    void add(std::u16string_view piece) {
        // The extra character is the terminator. When 3000 characters are reached, 6002 bytes are
        // needed, which round up to 8192, so room for 4096 characters is reserved.
        const size_t need = (out_.size() + piece.size() + 1) * sizeof(char16_t);
        if (need > out_.capacity() * sizeof(char16_t))
            out_.reserve((need + kGrowBytes - 1) / kGrowBytes * kGrowBytes / sizeof(char16_t));
        out_.append(piece);
    }
    void id(uint32_t n) { add(text(n)); }
    template <class... A>
    void id(uint32_t n, const A&... args) {
        add(kr::format(text(n), args...));
    }
    // A block of the string table: its lines up to a missing text or the
    // block's end mark.
    void block(uint32_t first) {
        // The lines of a block have consecutive numbers, so a text missing in the middle ends the
        // block early.
        for (uint32_t n = first;; ++n) {
            const std::u16string line = text(n);
            if (line.empty() || line == u"//endblock") return;
            add(line);
            add(u"\r\n");
        }
    }
    void separator() { add(kSeparator); }

private:
    std::u16string& out_;
};

// Called between the longer steps of a build so that __tiReportDeinit need not wait for a whole
// report. The throw leaves __tiReportBuild and ends in the CATCH of __tiReportThread, which then
// publishes nothing.
void quitCheck() {
    if (__tiGlobal.bReportThreadQuit) THROW(tiStatusReportNotRun);
}

std::u16string hostName() {
    char16_t host[256] = {};
    csHostNameGet(host);
    return host;
}

std::u16string statusText(uint32_t status) {
    return text(status == msTapeSystemStatusOK ? 23007 : status == msTapeSystemStatusAttentionRequired ? 23006 : 23005);
}

// Types 0 to 9 map to texts 23105 to 23114, and a larger value gets 23104.
std::u16string tapeTypeText(uint32_t dataType) { return text(dataType <= 9 ? 23105 + dataType : 23104); }

std::u16string tapeText(uint32_t tape) { return tape == kNoTape ? std::u16string() : kr::format(text(23011), tape); }

// Pads short columns only; a longer string is kept whole and shifts the rest of its line.
std::u16string padded(std::u16string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), u' ');
    return s;
}

// The text of an error and its information.
std::u16string errorText(uint32_t code, __gseaInfo* info) {
    std::u16string s = gseaErrorStringGet(code, info);
    // An error without a text still shows its code, so the report never has an empty reason and
    // warningsAppend does not take it for no error.
    if (s.empty()) s = kr::format(u"Error 0x%08x", code);
    return s;
}

// Step 6b: each pending action, with the count of blank replacements.
uint32_t actionsAppend(Builder& b, mstmTapeActionsScanHandle scan, uint32_t& counted) {
    // The order here is the order of the printed reasons. The reasons are bits, so one tape can
    // get several lines.
    static constexpr std::pair<uint32_t, uint32_t> kReasons[] = {
        {mstmInsertReasonActiveBlank, 23022},    {mstmInsertReasonOffsiteBlank, 23021},
        {mstmInsertReasonSpareBlank, 23023},     {mstmInsertReasonCompaction, 23024},
        {mstmInsertReasonHSMRestore, 23025},     {mstmInsertReasonCleaning, 23026},
        {mstmInsertReasonCurrentActive, 23028},  {mstmInsertReasonCurrentOffsite, 23029},
        {mstmInsertReasonActiveSet, 23030},      {mstmInsertReasonImport, 23031},
    };
    uint32_t blanks = 0;
    while (const KRmstmTapeAction* a = mstmTapeActionsScanNext(scan)) {
        quitCheck();
        // Blank replacements are counted here as well, before they are skipped, so a report that
        // asks only for blanks still gets the instructions that follow the list.
        ++counted;
        if (a->Type == mstmTapeActionTypeInsert) {
            const KRmstmTapeActionInsert& in = a->Insert;
            if (in.Reason & mstmInsertReasonFill) {
                ++blanks;
                continue;
            }
            b.id(23012, tapeTypeText(in.TapeType), tapeText(in.TapeId));
            auto reason = [&](const std::u16string& why) { b.add(kr::format(u"  (%s)\r\n", why)); };
            // A restore gives one reason line for each waiting job. The bounded length lets a job
            // name fill its whole array without a terminator.
            if (in.Reason & mstmInsertReasonRestore)
                for (const KRmstmJobInfo& job : in.JobNames)
                    reason(kr::format(text(23020), std::u16string_view(job.JobName, kr::u16nlen(job.JobName, std::size(job.JobName)))));
            for (const auto& [bit, id] : kReasons)
                if (in.Reason & bit) reason(text(id));
        } else {
            const KRmstmTapeActionRemove& out = a->Remove;
            const uint32_t r = out.Reason;
            // Reasons 1 to 7 map to 23041 to 23047, 9 to 23048 and 10 to 23049. The rest, 0 and 8
            // among them, fall back to 23040.
            const uint32_t why = r >= 1 && r <= 7 ? 23040 + r : r == 9 ? 23048 : r == 10 ? 23049 : 23040;
            b.id(23060, tapeTypeText(out.OLM.Media.DataType), tapeText(out.OLM.Media.Id), text(why));
        }
    }
    return blanks;
}

// Step 6d: every library's on-line media by home slot; true when one was
// not inventoried.
bool librariesAppend(Builder& b) {
    bool unverified = false;
    std::vector<_msJBHandle> jukeboxes;
    {
        msMutexGuard lock(msGlobalGet());
        for (_msJBHandle j = mssJukeBoxScan(nullptr); j; j = mssJukeBoxScan(j)) jukeboxes.push_back(j);
    }
    for (_msJBHandle j : jukeboxes) {
        quitCheck();
        const KRmsJukeBoxStruct& jb = j->Public;
        const std::u16string library = padded(kr::format(u"%d.%d.%d", jb.PortNumber, jb.BusNumber, jb.SCSIID), 14);
        std::vector<KRmsOLMStruct> media;
        for (KRmsOLMStruct* o = mssOLMScan(j, nullptr); o; o = mssOLMScan(j, o)) media.push_back(*o);
        // Orders the copies by home slot, so the scan's own order does not show in the report.
        std::sort(media.begin(), media.end(),
                  [](const KRmsOLMStruct& x, const KRmsOLMStruct& y) { return x.HomeSlotNumber < y.HomeSlotNumber; });
        for (const KRmsOLMStruct& o : media) {
            const std::u16string slot = padded(kr::format(u"%d", o.HomeSlotNumber), 14);
            const char16_t* mark = o.Inventoried ? u" " : u"*";
            // One medium that was not inventoried is enough: the result stays true, and
            // __tiReportBuild then adds the footnote that explains the star.
            unverified = unverified || !o.Inventoried;
            const uint32_t type = o.Media.DataType;
            // An empty slot, or a medium without a tape number, gets a short line, since there is
            // no number to print.
            if (type == kDataTypeEmptySlot || o.Media.Id == kNoTape) {
                b.add(kr::format(u"%s %s %s%s\r\n", library, slot, mark, tapeTypeText(type)));
                continue;
            }
            // The server's name is printed only for type 7; for other types the argument is empty
            // but must still be passed to fill its place in the text.
            const std::u16string server =
                type == kDataTypeUnknown
                    ? kr::format(text(23101), std::u16string_view(o.ServerName, kr::u16nlen(o.ServerName, std::size(o.ServerName))))
                    : std::u16string();
            b.id(23102, library, slot, mark, tapeTypeText(type), o.Media.Id, server);
        }
    }
    return unverified;
}

// Step 8: how the daily report is configured.
void configurationAppend(Builder& b, const tiReportConfig& config) {
    const KRtiReportParametersStruct& p = config.Params;
    b.id(23151);
    // Flag 0x8 asks for the file, while mail depends only on there being recipients.
    // __tiDailyReportTrigger uses the same two conditions to decide whether a daily run starts.
    const bool toFile = (p.Flags & 0x8) != 0;
    const bool toMail = !config.Recipients.empty();
    if (!toFile && !toMail) {
        b.block(23130);
        return;
    }
    const uint32_t hour = (p.RunMinute / 60) % 24, minute = p.RunMinute % 60;
    // Turns the minute of the day into a twelve-hour time: 75 gives 1:15, 360 gives 6:00, 1439
    // gives 11:59, and 0 gives 12:00 because hour 0 is shown as 12. The half of the day is chosen
    // from the full hour, before it is reduced.
    const std::u16string at = kr::format(u"%d:%02d", hour % 12 == 0 ? 12 : hour % 12, minute);
    // Flag 0x2 picks the other wording because DailyReportThread then delivers only when the tape
    // status is not OK.
    b.id((p.Flags & 0x2) ? 23143 : 23142, at, text(hour < 12 ? 23140 : 23141));
    if (toFile) {
        b.id(23145, tiReportPathText(p));
        // Without 0x1 the limit has no effect and is not mentioned. With it, a limit of 0 means
        // that no report is dropped, so that case has its own text.
        if (!(p.Flags & 0x1))
            b.id(23147);
        else if (p.MaxKBSave != 0)
            b.id(23149, kr::format(u"%dKB", p.MaxKBSave));
        else
            b.id(23148);
    }
    if (toMail) {
        b.id(23144);
        // Each name ends with a null and an empty name ends the list: for "a", null, "b", null,
        // null the names start at 0 and 2, and the null at 4 stops the loop. Each name must be
        // terminated, because the step forward depends on find succeeding.
        for (size_t at = 0; at < config.Recipients.size() && config.Recipients[at];) {
            const size_t end = config.Recipients.find(u'\0', at);
            b.add(kr::format(u"  %s\r\n", config.Recipients.substr(at, end - at)));
            at = end + 1;
        }
        b.add(u"\r\n");
    }
}

// Step 9: the failures of the last daily run, while they are kept.
void warningsAppend(Builder& b) {
    // The texts are made under the lock, since the daily thread replaces the codes and their
    // information under it. The writing to the report needs only these copies.
    std::u16string writing, mailing;
    {
        std::lock_guard lock(__tiGlobal.MutexReport);
        if (__tiGlobal.ErrorWritingReport)
            writing = errorText(__tiGlobal.ErrorWritingReport, __tiGlobal.pEASWritingReport.get());
        if (__tiGlobal.ErrorMailingReport)
            mailing = errorText(__tiGlobal.ErrorMailingReport, __tiGlobal.pEASMailingReport.get());
    }
    if (writing.empty() && mailing.empty()) return;
    b.id(23156);
    if (!writing.empty()) {
        b.id(23120);
        std::u16string wrapped;
        __tiReportAppendWrapped(wrapped, writing);
        b.add(wrapped);
    }
    if (!mailing.empty()) {
        b.id(23121);
        std::u16string wrapped;
        __tiReportAppendWrapped(wrapped, mailing);
        b.add(wrapped);
    }
}

std::u16string localDateTime(time_t now, const char* format) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char out[128] = {};
    std::strftime(out, sizeof out, format, &tm);
    return kr::fromOs(out);
}

}  // namespace

// Breaks at the last blank among the first 70 characters, so a broken line has at most 69. Text of
// exactly 70 characters stays on one line. An empty line closes the paragraph.
void __tiReportAppendWrapped(std::u16string& report, std::u16string_view text) {
    while (text.size() > kWrapWidth) {
        const size_t cut = text.substr(0, kWrapWidth).find_last_of(u" \t");
        // Without a blank to break at, all the remaining text goes out as one long line, even if
        // blanks follow later.
        if (cut == std::u16string_view::npos) break;
        report.append(text.substr(0, cut));
        report.append(u"\r\n");
        // The blank at the break is dropped too, because the line end takes its place.
        text.remove_prefix(cut + 1);
    }
    report.append(text);
    report.append(u"\r\n\r\n");
}

// Builds the whole text in one pass: the user's text, the status, the tape actions, the libraries,
// the technical section, and last the configuration and kept failures. A failed tape scan does not
// stop it; the error text then replaces the tape sections. A stop does, by a throw from quitCheck.
std::shared_ptr<__tiReportInstance> __tiReportBuild(const __tiReportThreadArgs& args) {
    // One copy of the configuration serves the whole build, so a change made meanwhile cannot mix
    // old and new settings in a report.
    const tiReportConfig config = __tiReportConfigGet();
    auto report = std::make_shared<__tiReportInstance>();
    const time_t now = std::time(nullptr);
    report->TimeGenerated = int32_t(now);
    Builder b(report->Text);
    if (!args.pUserEnteredText.empty()) {
        b.add(args.pUserEnteredText);
        b.separator();
    }
    const std::u16string host = hostName();
    b.id(23004, host);
    // Both parts come from the same moment as TimeGenerated, so date and time cannot disagree
    // around midnight. The dash in %-I is a glibc extension that drops the leading zero.
    b.id(23103, localDateTime(now, "%A, %B %d, %Y"), localDateTime(now, "%-I:%M %p"));

    mstmTapeActionsScanHandle scan = nullptr;
    // The status starts at 3 and is set to 3 again on failure, so a value left by a failed open is
    // not reported.
    uint32_t status = 3;
    BOOLEAN checkLog = FALSE;
    std::u16string scanError;
    TRY {
        mstmTapeActionsScanOpen(FALSE, &scan, &status, &checkLog);
    } CATCH {
        scan = nullptr;
        scanError = errorText(CATCH_CODE, gseaThreadEASInfoGet());
        status = 3;
    } END
    report->TapeStatus = status;
    b.id(23008, statusText(status));
    b.separator();

    if (scan) {
        // Closes the scan on every way out of this block, including a throw from quitCheck.
        struct Close {
            mstmTapeActionsScanHandle s;
            ~Close() { mstmTapeActionsScanClose(s); }
        } closer{scan};
        quitCheck();
        uint32_t counted = 0;
        b.id(23009);
        // A paused library: the operator may have changed tapes that are
        // not reflected yet; the log tells what happened.
        if (checkLog) {
            b.id(23010);
            // Counting this notice makes the report go on with the instructions instead of text
            // 23061, even when no tape action is pending.
            ++counted;
        }
        const uint32_t blanks = actionsAppend(b, scan, counted);
        if (blanks == 1) b.id(23014);
        if (blanks > 1) b.id(23015, blanks);
        if (counted) {
            b.add(u"\r\n");
            b.id(23062);
            // Only the part before the first dot is shown: tape1.example.test becomes tape1. A
            // name without a dot stays whole.
            b.id(23063, host.substr(0, host.find(u'.')));
            b.block(23070);
        } else {
            b.id(23061);
        }
        b.separator();

        b.id(23064);
        b.block(23080);
        b.add(u"\r\n");
        b.id(23100);
        if (librariesAppend(b)) b.add(kr::format(u"\r\n* = %s\r\n", text(23122)));
        b.separator();

        // Flag 0x4 adds the technical section to ordinary reports, and a support request adds it
        // whatever the flags say.
        if (args.bReportForSupport || (config.Params.Flags & 0x4)) {
            b.id(23065);
            b.id(23153);
            b.id(23154);
            b.id(23155);
            // The text belongs to the media service and may be read only until the unlock. Adding
            // it can throw when memory runs out, so the lock is released on that path too.
            const char16_t* queues = msReportTextLock();
            try {
                b.add(queues ? queues : u"");
            } catch (...) {
                msReportTextUnlock();
                throw;
            }
            msReportTextUnlock();
            b.add(u"\r\n");
            b.separator();
        }
    } else {
        std::u16string wrapped;
        __tiReportAppendWrapped(wrapped, scanError);
        b.add(wrapped);
        b.separator();
    }
    quitCheck();
    configurationAppend(b, config);
    warningsAppend(b);
    return report;
}
