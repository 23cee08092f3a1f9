/*
 * Shows one job's status records, either its log or its running status. For the running status,
 * Fill registers a callback with the job and shows a placeholder row until the first notification.
 * The callback runs on the library's thread and only posts a context word; OnNotify then refills
 * the list on its own thread. Each refill reads all the running records again, fires Changed for
 * those that report progress, and ends with one Changed that carries their combined bits.
 */
#include "axlvwstatus.h"

#include <vector>

#include "axcatch.h"
#include "axdispatch.h"
#include "axjob.h"
#include "axlvw.h"
#include "axlvwposts.h"
#include "axstate.h"
#include "axtapetext.h"
#include "axtext.h"
#include "base/gs/gsea.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

// The server cannot be reached.

const struct StatusRegistration {
    StatusRegistration() {
        for (int usage : {10, 11})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwStatus(control); });
    }
} statusRegistration;

// The job argument is not needed: the post only says that something changed, and the refill reads
// the records through job_.
void runningStatusArrived(uintptr_t context, CObJob*) { axLvwPost(context, nullptr); }

// What a progress record's Changed carries besides its bit.
enum class Value { None, Message, Path, Bytes, Percent, Seconds, Scanned, Rate, Object };

struct Progress {
    uint32_t code;
    int bit;
    Value value;
};
// Several codes may share a bit: 0x98332B0F and 0x98332B10 both report 32. A bit therefore names
// the field that changed and not the code. A code must appear once, as the search stops at the
// first match.
const Progress kProgress[] = {
    {0x9824211D, 8192, Value::Message}, {0x98271927, 2048, Value::Path},    {0x9827192D, 4096, Value::Path},
    {0x98281D0F, 1024, Value::Bytes},   {0x982E2401, 1, Value::Percent},    {0x982E2402, 2, Value::Seconds},
    {0x982E2403, 4, Value::Seconds},    {0x982E2404, 8, Value::Scanned},    {0x98312903, 1, Value::Percent},
    {0x98332B0E, 16, Value::Percent},   {0x98332B0F, 32, Value::Percent},   {0x98332B10, 32, Value::Percent},
    {0x98332B11, 128, Value::Seconds},  {0x98332B12, 256, Value::Rate},     {0x98332B13, 512, Value::Object},
};

const Progress* progressOf(uint32_t code) {
    for (const Progress& p : kProgress)
        if (p.code == code)
            return &p;
    return nullptr;
}

} // namespace

int ax::axStatusFieldBit(uint32_t statusCode) {
    const Progress* p = progressOf(statusCode);
    return p ? p->bit : 0;
}

// This body runs before job_ is destroyed, so a notification that comes in between finds its word
// gone and posts nothing.
CAxLvwStatus::~CAxLvwStatus() { axLvwPostForget(control()); }

void CAxLvwStatus::SetContext(QObject* context) {
    auto* job = qobject_cast<CAxJob*>(context);
    // An object that is not a job, or null, leaves the present job in place.
    if (!job)
        return;
    // The old job's notifications must stop while job_ still stands for that job. Clearing
    // registered_ lets the next fillRunning register for the new one.
    if (control()->UserMode() && haveJob_ && registered_) {
        axCatch(control(), [&] { job_.SetRunningStatusNotify(nullptr, 0); });
        registered_ = false;
    }
    job_.CopyTo(job->job());
    haveJob_ = true;
}

void CAxLvwStatus::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(0x0C02)) | 0x000D);
    lvw->InsertColumn(0, axString(72), 115);
    lvw->InsertColumn(1, axString(15), 500);
}

void CAxLvwStatus::Fill(int usage) {
    CAxLvw* lvw = control();
    if (!haveJob_ || !lvw->UserMode() || axSwitch("-demo"))
        return;
    try {
        if (usage == 11)
            fillLog();
        else if (usage == 10)
            fillRunning();
    } catch (const CObException& e) {
        // This one error is kept as the control's last error and shown as a warning box; other
        // library errors go through axReportError.
        if (e.GetErrorCode() == kAxNotAvailable) {
            lvw->setLastError(int32_t(e.GetErrorCode()));
            UiSeam().MessageBox(lvw, axString(86), QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok);
        } else {
            axReportError(lvw, int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()));
        }
    } catch (const std::exception&) {
    }
}

void CAxLvwStatus::fillLog() {
    CAxLvw* lvw = control();
    // The handle is closed on every way out: a failed insert breaks to the close at the end, and
    // an exception closes it before going on to Fill.
    void* h = job_.FindOpenStatus();
    try {
        int row = 0;
        for (CObKRStatus status; job_.FindNextStatus(h, status);) {
            const int at = lvw->InsertRow(row, axDateSecondsText(status.GetTime()), 0, nullptr);
            if (at < 0)
                break;
            ++row;
            lvw->SetRowText(at, 1, CAxJob::StatusText(status, false));
            // The control's ID picks the record to point out: the row whose status key equals it
            // is selected and scrolled into view.
            if (int32_t(status.GetStatusKey()) == lvw->ID()) {
                lvw->setSelectedItemIndex(at);
                lvw->EnsureRowVisible(at);
            }
        }
    } catch (...) {
        job_.FindCloseStatus(h);
        throw;
    }
    job_.FindCloseStatus(h);
}

void CAxLvwStatus::fillRunning() {
    CAxLvw* lvw = control();
    // Every refill passes here, so the flag keeps a job from being registered again and the list
    // from taking a new context word each time.
    if (!registered_) {
        job_.SetRunningStatusNotify(runningStatusArrived, axLvwPostTarget(lvw));
        registered_ = true;
    }
    // Until OnNotify has run once, the list holds just the placeholder text and no Changed is
    // fired.
    if (!arrived_) {
        const int at = lvw->InsertRow(0, QString(), 0, nullptr);
        if (at >= 0)
            lvw->SetRowText(at, 1, axString(78));
        return;
    }
    std::vector<CObKRStatus> statuses;
    job_.GetAllRunningStatus(statuses);
    int bits = 0;
    int row = 0;
    for (const CObKRStatus& status : statuses) {
        const int at = lvw->InsertRow(row, axDateSecondsText(status.GetTime()), 0, nullptr);
        if (at < 0)
            break;
        ++row;
        lvw->SetRowText(at, 1, CAxJob::StatusText(status, false));
        bits |= progress(status);
    }
    // The closing event has a zero date and number and no text. After records with bits 1 and 2048
    // its code is 2049; it is fired with code 0 when no record reported progress.
    axFire(lvw, 3, {0.0, bits, 0.0, QString()});
}

int CAxLvwStatus::progress(const CObKRStatus& status) {
    // A record whose code is not in the table still has its row, but fires no event and adds no
    // bit.
    const Progress* p = progressOf(status.GetStatusCode());
    if (!p)
        return 0;
    double number = 0;
    QString text;
    // A record fills either number or text; the other goes out as 0 or empty.
    switch (p->value) {
    case Value::Message: text = axQ(status.GetMessageW()); break;
    case Value::Path: text = axQ(status.GetStringParameter(KRgseaPathName, 1)); break;
    case Value::Object: text = axQ(status.GetStringParameter(KRgseaRestoreObject, 1)); break;
    case Value::Bytes: number = double(status.GetUint64Parameter(KRgseaBytes64, 1)); break;
    case Value::Percent: number = status.GetInt32Parameter(KRgseaPercentComplete, 1); break;
    case Value::Seconds: number = status.GetUint32Parameter(KRgseaTimeInSeconds, 1); break;
    case Value::Scanned: number = status.GetUint32Parameter(KRgseaObjectsScanned, 1); break;
    case Value::Rate: number = status.GetInt32Parameter(KRgseaRestoreRate, 1); break;
    case Value::None: break;
    }
    // Number is a double, so byte counts above 2^53 may be rounded.
    axFire(control(), 3, {axDateFromTime(status.GetTime()), p->bit, number, text});
    return p->bit;
}

intptr_t CAxLvwStatus::OnNotify(uint32_t, void*) {
    // Must be set before the refill, or fillRunning would show the placeholder again.
    arrived_ = true;
    control()->Refill();
    return 1;
}
