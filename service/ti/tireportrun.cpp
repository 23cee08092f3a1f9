// Who builds the tape operator report and who takes it: the one thread
// "Report", administrators who run and read it, the support report, and
// the daily report written to its file and mailed.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/ec/am/ecam.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imglobal.h"
#include "service/js/jssm.h"
#include "service/ms/ms/ms.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tireport.h"

namespace {

// Both entries below, the one that runs a report and the one that reads it, check the server's
// role against this mask.
constexpr uint32_t kReportRoles = tiRoleStorageServer | tiRoleNotDRMode;  // 6

std::u16string text(uint32_t id) {
    char16_t buffer[imStringChars];
    return imStringLoad(id, buffer);
}

std::u16string hostName() {
    char16_t host[256] = {};
    csHostNameGet(host);
    return host;
}

// The recipients of a multi-string as the mail client takes them.
std::vector<const char16_t*> recipientList(const std::u16string& names) {
    std::vector<const char16_t*> out;
    for (size_t at = 0; at < names.size() && names[at]; at = names.find(u'\0', at) + 1) out.push_back(&names[at]);
    out.push_back(nullptr);
    return out;
}

// The report thread builds one report at a time; requests meanwhile take
// the report it makes.
void __tiReportThread(void* parameter) {
    // Takes over the copy that __tiReportStart released to this thread, and frees it at the end.
    std::unique_ptr<__tiReportThreadArgs> args(static_cast<__tiReportThreadArgs*>(parameter));
    std::shared_ptr<__tiReportInstance> report;
    TRY {
        report = __tiReportBuild(*args);
    } CATCH {
        tiErrorPrint(u"__tiReportThread", CATCH_CODE);
        report.reset();
    } END
    tiReportReadyNotify(report ? TRUE : FALSE);
    {
        // The report, the flag and the count change under one lock, so a waiter that sees the new
        // count also sees the report that belongs to it.
        std::lock_guard lock(__tiGlobal.MutexReport);
        if (report) __tiGlobal.pLatestReport = report;
        __tiGlobal.bReportThreadActive = false;
        // A failed build is counted too; otherwise those waiting for it would sleep on. They find
        // the earlier report still in place.
        ++__tiGlobal.nReportsDone;
    }
    __tiGlobal.EventReportDone.notify_all();
}

// One thread that waits for a report: counted until it ends, so that the
// stop waits for it.
struct WaitingThread {
    ~WaitingThread() { --__tiGlobal.nThreadsWaitingForReport; }
};

// The thread's error information, kept for the reports that follow.
std::unique_ptr<__gseaInfo> errorInfoCopy() {
    auto copy = std::make_unique<__gseaInfo>();
    std::memcpy(copy.get(), gseaThreadEASInfoGet(), sizeof(__gseaInfo));
    return copy;
}

// A failed step of the daily report: its error kept for the reports that
// follow, and the status recorded.
void dailyErrorKeep(uint32_t& code, std::unique_ptr<__gseaInfo>& info, uint32_t caught, uint32_t status) {
    {
        std::lock_guard lock(__tiGlobal.MutexReport);
        code = caught;
        info = errorInfoCopy();
    }
    ecsmStatusSet(nullptr, status, TRUE);
}

struct SupportArgs {
    std::u16string Text;
};

// Requests a report, waits for it and mails it to the support address. No caller is left to
// receive an error, so the outcome is recorded as a status instead.
void __tiSupportReportThread(void* parameter) {
    std::unique_ptr<SupportArgs> args(static_cast<SupportArgs*>(parameter));
    // Declared before the work starts, so the count drops on every return, including the early one
    // without a report.
    WaitingThread counted;
    // After a failed build the wait returns the earlier report. Comparing it with the one taken
    // before the start shows this, and an old report is not sent as new.
    std::shared_ptr<__tiReportInstance> report;
    TRY {
        const std::shared_ptr<__tiReportInstance> before = __tiReportLatest();
        __tiReportThreadArgs request;
        request.bReportForSupport = true;
        request.pUserEnteredText = args->Text;
        report = __tiReportWait(__tiReportStart(request));
        if (report == before) report.reset();
    } CATCH {
        ecsmStatusSet(nullptr, tiStatusReportNotRun, TRUE);
        report.reset();
    } END
    if (!report) return;
    // The constant is a size in bytes, so it is divided to give the number of characters.
    char16_t address[imSupportEmailAddressBytes / sizeof(char16_t)];
    TRY {
        imSupportEmailAddressGet(address);
        const char16_t* to[] = {address, nullptr};
        ecamMailSend(to, kr::format(text(23152), hostName()).c_str(), report->Text.c_str());
        gseaAttachText(KRgseaEmailAddress, address);
        ecsmStatusSet(nullptr, tiStatusSupportMailed, FALSE);
    } CATCH {
        gseaAttachText(KRgseaEmailAddress, address);
        ecsmStatusSet(nullptr, tiStatusSupportNotMailed, TRUE);
    } END
}

// Runs one daily report from request to delivery. The kept failures are cleared only after the
// wait, so the new report can still tell of the last run's failures, and this run's can then be
// stored. File and mail are separate steps: a failure of one does not prevent the other.
void DailyReportThread(void*) {
    WaitingThread counted;
    std::shared_ptr<__tiReportInstance> report;
    tiReportConfig config;
    TRY {
        config = __tiReportConfigGet();
        const std::shared_ptr<__tiReportInstance> before = __tiReportLatest();
        report = __tiReportWait(__tiReportStart({}));
        if (report == before) report.reset();
    } CATCH {
        tiPrint(0, u"DailyReportThread: Error thrown while waiting for report\n");
        report.reset();
    } END
    {
        std::lock_guard lock(__tiGlobal.MutexReport);
        __tiGlobal.ErrorWritingReport = 0;
        __tiGlobal.ErrorMailingReport = 0;
    }
    const uint32_t flags = config.Params.Flags;
    // With flag 0x2 a report whose status is OK is neither written nor mailed; without it the
    // status does not matter.
    if (report && (!(flags & 0x2) || report->TapeStatus != msTapeSystemStatusOK)) {
        // The stop is checked before each delivery, so a shutdown does not start a new write or
        // mailing.
        if ((flags & 0x8) && !__tiGlobal.bReportThreadQuit) {
            TRY {
                __tiWriteReportToFile(config.Params, report->Text);
            } CATCH {
                dailyErrorKeep(__tiGlobal.ErrorWritingReport, __tiGlobal.pEASWritingReport, CATCH_CODE,
                               tiStatusReportNotWritten);
            } END
        }
        // Flag 0x8 covers only the file; mail goes out whenever recipients are configured.
        if (!config.Recipients.empty() && !__tiGlobal.bReportThreadQuit) {
            TRY {
                const uint32_t s = report->TapeStatus;
                const std::u16string status =
                    text(s == msTapeSystemStatusOK ? 23003 : s == msTapeSystemStatusAttentionRequired ? 23002 : 23001);
                const std::vector<const char16_t*> to = recipientList(config.Recipients);
                ecamMailSend(to.data(), kr::format(text(23000), hostName(), status).c_str(), report->Text.c_str());
            } CATCH {
                dailyErrorKeep(__tiGlobal.ErrorMailingReport, __tiGlobal.pEASMailingReport, CATCH_CODE,
                               tiStatusReportNotMailed);
            } END
        }
    }
    tiPrint(1, u"TESTING - Exiting tiDailyReportThread\n");
}

// A report being read in pieces (handle type 10).
class ReportReader final : public tiEnumScan {
public:
    // Sharing the report keeps its text alive and unchanged while it is read in pieces, even if a
    // newer one becomes the latest meanwhile.
    explicit ReportReader(std::shared_ptr<__tiReportInstance> report) : Report(std::move(report)) {}
    // The handle table requires this method, but a report is read by offset in KRtiReportRead_s,
    // so there are no items to fetch.
    Fetch next(tiEnumOut&) override { return End; }
    void close() override {}
    std::shared_ptr<__tiReportInstance> Report;
    // Counted in bytes, not characters.
    uint32_t Offset = 0;
};

// Returns without waiting for the report. A wrong role is thrown to the caller, but a failure to
// start is only recorded as a status. Sessions learn of the finished report through
// tiReportReadyNotify.
void KRtiReportRun_s(KRcsHandle session, uint32_t flags, const char16_t* userText) {
    tiServerRoleCheck(kReportRoles);
    TRY {
        tiSessionRecord record(session);
        record->bReport = true;
        // The evaluation set-up sends nothing to support, and the text
        // goes only with a support report.
        if ((flags & 0x1) && !imEvalGet())
            __tiSupportReportStart(userText ? userText : u"");
        else
            __tiReportStart({});
    } CATCH {
        ecsmStatusSet(nullptr, tiStatusReportNotRun, TRUE);
    } END
}

// Handle 0 opens the latest report and a later call passes the handle returned. A result of 0
// means that the last piece was delivered. With 10000 bytes and room for 4096, the calls give
// 4096, 4096 and 1808 bytes, and only the third returns 0.
uint32_t KRtiReportRead_s(KRcsHandle session, uint32_t handle, uint32_t size, uint32_t* length, uint8_t* buffer) {
    *length = 0;
    tiServerRoleCheck(kReportRoles);
    tiSessionRecord record(session);
    __tiEnumHandle* taken = nullptr;
    ReportReader* reader = nullptr;
    // Owns the new reader until the handle table takes it. A report that fits in the first piece
    // never gets a handle, and its reader is freed on return.
    std::unique_ptr<ReportReader> fresh;
    if (handle) {
        taken = __tiEnumHandleCheck(handle, record.get(), __tiHandleTypeReport);
        reader = static_cast<ReportReader*>(taken->Scan.get());
    } else {
        std::shared_ptr<__tiReportInstance> latest = __tiReportLatest();
        if (!latest) THROW(tiErrorNoReport);
        fresh = std::make_unique<ReportReader>(std::move(latest));
        reader = fresh.get();
    }
    const __tiReportInstance& r = *reader->Report;
    // The offset never passes the end, because it grows only by what this line allows, so the
    // unsigned subtraction cannot wrap.
    const uint32_t n = std::min(size, r.nBytesUsed() - reader->Offset);
    std::memcpy(buffer, reinterpret_cast<const uint8_t*>(r.Text.c_str()) + reader->Offset, n);
    *length = n;
    reader->Offset += n;
    const bool done = reader->Offset >= r.nBytesUsed();
    if (taken) {
        // This comes after the copy and the last use of the reader, since finishing the handle may
        // release it.
        tiEnumHandleDone(record.get(), taken, done);
        return done ? 0 : handle;
    }
    return done ? 0 : tiEnumHandleAdd(record.get(), __tiHandleTypeReport, std::move(fresh));
}

}  // namespace

// Starts a build unless one is running and returns the count of builds finished so far, which the
// caller hands to __tiReportWait. Throws once the stop has begun.
uint64_t __tiReportStart(const __tiReportThreadArgs& args) {
    std::lock_guard lock(__tiGlobal.MutexReport);
    // After the stop no thread may start that the stop did not wait for.
    if (__tiGlobal.bReportThreadQuit) THROW(tiStatusReportNotRun);
    __tiGlobal.RTArgs = args;
    // Read under the lock that the report thread needs to raise it, so the build running or
    // started here always ends with a higher count.
    const uint64_t done = __tiGlobal.nReportsDone;
    if (!__tiGlobal.bReportThreadActive) {
        auto copy = std::make_unique<__tiReportThreadArgs>(args);
        pitThreadBegin(__tiReportThread, 0, copy.get(), u"Report");
        // Ownership passes only once the thread has begun. If the start throws, the copy is freed
        // here and the active flag stays false.
        copy.release();
        // Set after the start, yet not too late: the new thread must take the mutex held here
        // before it can clear the flag.
        __tiGlobal.bReportThreadActive = true;
    }
    return done;
}

std::shared_ptr<__tiReportInstance> __tiReportWait(uint64_t started) {
    std::unique_lock lock(__tiGlobal.MutexReport);
    // The count is tested before sleeping as well, so a build that finished before this call is
    // not missed. With 3 as the start value, the wait ends once the count reaches 4.
    __tiGlobal.EventReportDone.wait(lock, [&] { return __tiGlobal.nReportsDone > started; });
    // After a failed build this is the earlier report, or null if there has been none, so callers
    // compare it with what they had before.
    return __tiGlobal.pLatestReport;
}

std::shared_ptr<__tiReportInstance> __tiReportLatest() {
    std::lock_guard lock(__tiGlobal.MutexReport);
    return __tiGlobal.pLatestReport;
}

void __tiSupportReportStart(std::u16string userText) {
    if (__tiGlobal.bReportThreadQuit) THROW(tiStatusReportNotRun);
    // Raised before the thread exists, so __tiReportDeinit cannot find 0 while the thread is still
    // on its way. If the start fails, the count is lowered again before the error goes on.
    ++__tiGlobal.nThreadsWaitingForReport;
    auto args = std::make_unique<SupportArgs>(SupportArgs{std::move(userText)});
    TRY {
        pitThreadBegin(__tiSupportReportThread, 0, args.get(), u"Report-to-Support");
        args.release();
    } CATCH {
        --__tiGlobal.nThreadsWaitingForReport;
        THROW_LAST;
    } END
}

// Called by the scheduler at the configured minute. The waiting is left to a thread of its own,
// and errors are printed rather than thrown into the scheduler.
void __tiDailyReportTrigger(void*) {
    TRY {
        const tiReportConfig config = __tiReportConfigGet();
        if (!(config.Params.Flags & 0x8) && config.Recipients.empty()) return;
        ++__tiGlobal.nThreadsWaitingForReport;
        TRY {
            pitThreadBegin(DailyReportThread, 0, nullptr, u"Daily-Report-Thread");
        } CATCH {
            tiPrint(0, u"Spawn of DailyReportThread failed\n");
            --__tiGlobal.nThreadsWaitingForReport;
        } END
    } CATCH {
        tiErrorPrint(u"__tiDailyReportTrigger", CATCH_CODE);
    } END
}

// Called by the configuration change before the new minute is stored. It does nothing while there
// is no trigger, which holds after __tiReportDeinit, or when the minute is unchanged.
void __tiReportTriggerMove(uint32_t minute) {
    std::lock_guard lock(__tiGlobal.MutexReport);
    if (!__tiGlobal.hReportTrigger || __tiGlobal.ReportTriggerMinute == minute) return;
    jssmTriggerDelete(__tiGlobal.hReportTrigger);
    __tiGlobal.hReportTrigger = jssmTriggerAdd(minute, __tiDailyReportTrigger, nullptr);
    __tiGlobal.ReportTriggerMinute = minute;
}

void __tiReportInit() {
    // Cleared first, because __tiReportStart refuses every request while it is set.
    __tiGlobal.bReportThreadQuit = false;
    const uint32_t minute = __tiReportConfigGet().Params.RunMinute;
    std::lock_guard lock(__tiGlobal.MutexReport);
    __tiGlobal.hReportTrigger = jssmTriggerAdd(minute, __tiDailyReportTrigger, nullptr);
    __tiGlobal.ReportTriggerMinute = minute;
}

// The order matters: the trigger goes first so that no daily run is started, then the quit flag
// cuts a build short, then the threads are waited for, and only then is the shared state cleared.
void __tiReportDeinit() {
    {
        std::lock_guard lock(__tiGlobal.MutexReport);
        if (__tiGlobal.hReportTrigger) jssmTriggerDelete(__tiGlobal.hReportTrigger);
        // With no trigger held, a later __tiReportTriggerMove returns at once instead of adding
        // one again.
        __tiGlobal.hReportTrigger = nullptr;
    }
    __tiGlobal.bReportThreadQuit = true;
    // Takes the lock anew for each look and lets it go between them, since the report thread needs
    // it to mark itself finished.
    const auto active = [] {
        std::lock_guard lock(__tiGlobal.MutexReport);
        return __tiGlobal.bReportThreadActive;
    };
    if (active()) {
        tiPrint(1, u"Waiting for report thread to finish...\n");
        while (active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tiPrint(1, u"Report has been canceled\n");
    }
    while (__tiGlobal.nThreadsWaitingForReport.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // By now the report thread has ended and the count of waiting threads is 0, so no failure from
    // a daily run can be stored after this clearing.
    std::lock_guard lock(__tiGlobal.MutexReport);
    __tiGlobal.pLatestReport.reset();
    __tiGlobal.ErrorWritingReport = __tiGlobal.ErrorMailingReport = 0;
    __tiGlobal.pEASWritingReport.reset();
    __tiGlobal.pEASMailingReport.reset();
}

void __tiReportEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiReportRun_s, KRtiReportRun_s, on);
    tiEntrySet(t.KRtiReportRead_s, KRtiReportRead_s, on);
}
