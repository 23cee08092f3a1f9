/*
 * Lists a server's current jobs (usage 5) or its job history (usage 6) as rows that own their
 * CObJob objects. Fill reads jobs from an enumeration held in find_; history stops after a page
 * and goes on when scrolling, keys or a column click ask for more. For current jobs the list also
 * enters itself and a copy of each watched job in process-wide registries. Library callbacks
 * search these under a lock and queue a notification to the window thread, where OnNotify adds,
 * rewrites or deletes rows. Remote calls can run other handlers meanwhile, so rows are looked up
 * again after such calls, and teardown must clear the registries before the list goes.
 */
#include "axlvwjobs.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTreeView>

#include <algorithm>
#include <mutex>
#include <vector>

#include "axcatch.h"
#include "axjob.h"
#include "axlvw.h"
#include "axserver.h"
#include "axstate.h"
#include "axtext.h"
#include "ob/objob.h"
#include "ob/observer.h"

using namespace ax;

// What a queued notification reaches: the list's handler while it lives,
// nothing afterwards (a job copy travelling with the call is then freed).
struct CAxLvwJobs::Inbox {
    // Receiver of the queued calls; Qt discards calls still waiting for an object that is
    // destroyed.
    CAxLvw* list = nullptr;
    CAxLvwJobs* handler = nullptr;  // window thread only
};

namespace {

// kAll is a bit added to the usage. 0x1006 no longer equals kHistoric, which lifts the page limit
// in Fill; code that needs the plain usage masks the bit off.
constexpr int kCurrent = 5, kHistoric = 6, kAll = 0x1000;
constexpr uint32_t kQuietOpen = 0x90211021;
// A server that is not a storage server has no tape monitor to register
// with: not worth a message on every jobs list of such a server.
constexpr uint32_t kNoLibraries = 0x9021100D;
constexpr uint32_t kMediaCompact = 9;
// The negative codes are posted by this list's own callbacks; the others are job event reasons
// passed on unchanged by jobEvent.
constexpr int kLibraryCode = -2, kStatusCode = -1, kNewJob = 0, kJobGone = 1, kJobChanged = 2;

using Inbox = CAxLvwJobs::Inbox;

// The process-wide registries; created with the library and never freed,
// so a late notification thread always finds them.
struct Registries {
    std::mutex lock;
    // One entry per registered list, so several lists on the same server share that server's
    // single callback.
    std::vector<std::pair<CObServer*, std::shared_ptr<Inbox>>> lists;
    // Holds its own copies of the jobs, so matching here never touches a row's object, which the
    // window thread may delete at any time.
    std::vector<std::pair<std::unique_ptr<CObJob>, std::shared_ptr<Inbox>>> watches;
    // Shared by all jobs lists, not kept per list; OnNotify explains how it counts down.
    int counter = 0;        // window thread only
    int lastScroll = -1;    // window thread only
    int lastPosition = 0;
};
Registries& registries() {
    static Registries* r = new Registries;
    return *r;
}

// Posts (code, job copy or status) to the list behind `inbox`. The copy
// travels inside the queued call: dropped with it when the list is gone,
// or handed to the handler, which owns it from then on.
void post(const std::shared_ptr<Inbox>& inbox, int code, std::unique_ptr<CObJob> job, uint32_t status) {
    // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not.
    auto owned = std::make_shared<std::unique_ptr<CObJob>>(std::move(job));
    QMetaObject::invokeMethod(
        inbox->list,
        [inbox, code, owned, status] {
            if (!inbox->handler)
                return;
            // A library status travels in the pointer value itself and must not be freed; for the
            // other codes the pointer is a job the handler now owns.
            void* data = code == kLibraryCode ? reinterpret_cast<void*>(uintptr_t(status)) : owned->release();
            inbox->handler->OnNotify(uint32_t(code), data);
        },
        Qt::QueuedConnection);
}

// The client library's callbacks, on its threads: they only read the
// registries and post.
void jobEvent(uintptr_t, CObServer* server, CObJob* job, int reason) {
    // The lock is held until the calls are posted. purge takes the same lock, so once it returns
    // no callback can still be using this list's window pointer.
    Registries& r = registries();
    std::lock_guard lock(r.lock);
    for (auto& [s, inbox] : r.lists)
        if (s == server)
            post(inbox, reason, std::make_unique<CObJob>(*job), 0);
}

// Matches by IsSameJob because the registry holds copies, never the object the library passes in.
// Each list watching the job gets a copy of its own.
void mainStatus(uintptr_t, CObJob* job) {
    Registries& r = registries();
    std::lock_guard lock(r.lock);
    for (auto& [watched, inbox] : r.watches)
        if (watched->IsSameJob(job))
            post(inbox, kStatusCode, std::make_unique<CObJob>(*job), 0);
}

void libraryStatus(uintptr_t, CObServer* server, uint32_t status) {
    Registries& r = registries();
    std::lock_guard lock(r.lock);
    for (auto& [s, inbox] : r.lists)
        if (s == server)
            post(inbox, kLibraryCode, nullptr, status);
}

// Changes the callback under the server's own lock. Callers have released the registry lock by
// then, so the two are not held together.
void setJobCallback(CObServer* server, CObServer::JobNotify callback) {
    std::lock_guard lock(server->m_pInfo->lock);
    server->m_pfnJobNotify = callback;
    server->m_JobNotifyContext = 0;
}


// Date and time with seconds, in the user's formats.
QString dateTimeText(std::time_t seconds) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(int64_t(seconds));
    if (!when.isValid())
        return QStringLiteral("n/a");
    const QLocale locale = QLocale::system();
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Drops the time zone part of the long format with the blanks before it: "h:mm:ss AP t"
    // becomes "h:mm:ss AP".
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*t+")));
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' + locale.toString(when.time(), timeFormat);
}

// A row without an object is the library monitor row; a job of type 0 is sorted with it.
bool libraryLike(const void* object) {
    return !object || static_cast<const CObJob*>(object)->m_JobParams.jobtype == 0;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Built at static initialisation, registering one factory for both usages. The constructor ignores
// its usage argument; the handler learns the usage in Fill.
const struct JobsRegistration {
    JobsRegistration() {
        for (int usage : {kCurrent, kHistoric})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int usage) { return new CAxLvwJobs(control, usage); });
    }
} jobsRegistration;

} // namespace

namespace ax {

int axJobImage(uint32_t state) {
    switch (state) {
    case 1: case 2: case 3: case 5: case 7: case 9: case 10: case 11: case 16: case 17: return 0;
    case 8: case 14: case 15: return 2;
    case 4: return 3;
    default: return 1;  // expired, completed, and states without an image of their own
    }
}

// Shows the last four digits without padding: 123456 gives "-3456" and 120007 gives "-7".
// Different jobs can therefore show the same ID, so it is no key for finding a row.
QString axJobIdText(const QString& source, uint32_t number) {
    return source + QStringLiteral("-%1").arg(int(number % 10000));
}

} // namespace ax

CAxLvwJobs::CAxLvwJobs(CAxLvw* control, int) : CAxLvwUsage(control), inbox_(std::make_shared<Inbox>()) {
    inbox_->list = control;
    inbox_->handler = this;
}

CAxLvwJobs::~CAxLvwJobs() {
    // Cleared first, so a notification delivered while the remote calls below run finds no handler
    // and frees its job copy.
    inbox_->handler = nullptr;
    removeList();
    purge();
    closeFind();
}

// No entry of the registries may outlive the list window it posts to,
// whatever stopped a row's watch from being removed on its way out.
void CAxLvwJobs::purge() {
    Registries& r = registries();
    std::lock_guard lock(r.lock);
    std::erase_if(r.lists, [&](const auto& e) { return e.second == inbox_; });
    std::erase_if(r.watches, [&](const auto& e) { return e.second == inbox_; });
}

void CAxLvwJobs::closeFind() {
    if (!find_ || !server_)
        return;
    void* h = find_;
    // Forgotten before the call, so neither an exception nor a handler running meanwhile can close
    // the same enumeration twice.
    find_ = nullptr;
    try {
        server_->JFindClose(h);
    } catch (const std::exception&) {
        // The enumeration is gone either way.
    }
}

void CAxLvwJobs::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    CObServer* s = server ? server->server() : nullptr;
    // Both steps work on the old server_, so they must come before the assignment. A context that
    // is not a CAxServer counts as no server.
    if (s != server_) {
        removeList();
        closeFind();
    }
    server_ = s;
}

QObject* CAxLvwJobs::GetContext() { return server_ ? new CAxServer(server_, axServerName(server_)) : nullptr; }

void CAxLvwJobs::InsertColumns() {
    CAxLvw* lvw = control();
    const uint32_t keep = lvw->ListStyle() & ~uint32_t(CAxLvw::kViewMask | CAxLvw::kOwnerDrawFixed |
                                                         CAxLvw::kAlignLeft | CAxLvw::kAutoArrange);
    lvw->SetListStyle(keep | CAxLvw::kReport | CAxLvw::kSingleSel | CAxLvw::kShowSelAlways);
    lvw->InsertColumn(0, QStringLiteral("Name"), 180);
    // Width 0 keeps the column out of view while its text is still filled in and can be sorted by.
    lvw->InsertColumn(1, QStringLiteral("ID"), 0);
    lvw->InsertColumn(2, axString(209), 100);
    lvw->InsertColumn(3, axString(210), 100);
    lvw->InsertColumn(4, axString(40), 70);
    // Asks the control, because current_ gets its value in Fill.
    const bool current = lvw->Usage() == kCurrent;
    lvw->InsertColumn(5, current ? QStringLiteral("Status") : QStringLiteral("Started"), current ? 200 : 125);
}

void CAxLvwJobs::SetImageLists() { control()->SetImages(CAxLvw::kSmallImages, AxBitmapImages(237, 20)); }

// Tells whether remote calls about this job are to be left out: during another call, or, with
// -noforeign, when its source server is missing or is neither connected, listed nor discovered.
// The status line, watch and unwatch depend on it.
bool CAxLvwJobs::withheld(const CObJob* job) const {
    if (axCallInProgress())
        return true;
    if (!axSwitch("-noforeign"))
        return false;
    const CObServer* s = job->m_pSource;
    return !s || (!const_cast<CObServer*>(s)->IsConnected() && !s->m_bListed && !s->m_bDiscovered);
}

// Returns true once the list owns the job; on false it stays with the caller, who must free it.
// With insert false the row argument is ignored and the row is found by job identity.
bool CAxLvwJobs::writeRow(int row, CObJob* job, bool insert) {
    // The remote calls come first: they keep the events running, and a
    // notification handled meanwhile may move, replace or delete rows.
    // The row is looked up and written only after them, with nothing in
    // between that could run another handler.
    CAxLvw* lvw = control();
    const bool current = current_ == kCurrent;
    uint32_t state = job->m_State;
    QString status;
    {
        CAxJob shown(job, current ? CAxJob::kActive : CAxJob::kHistoric);
        shown.setOwnerList(lvw);
        if (current) {
            // If GetState throws, the assignment is skipped and the job's stored state picks the
            // image.
            axCatch(lvw, [&] { state = job->GetState(); });
            status = withheld(job) ? QStringLiteral("(select Details for status)") : CAxJob::JobStatusLine(shown, false);
        } else {
            status = job->m_Started > 0 ? dateTimeText(job->m_Started) : QString();
        }
    }
    const int image = axJobImage(state);
    const QString name = axQ(job->m_Name);
    const uint32_t number = job->m_Descriptor.jobID;
    const QString texts[] = {axJobIdText(axServerName(job->m_pSource), number), axServerName(job->m_pSource),
                             axServerName(job->m_pDestination),
                             number ? CAxJob::JobTypeText(job->m_JobParams) : QString(), status};
    if (insert) {
        // Rows may have been deleted during the remote calls, so the position is clamped to the
        // present end of the list.
        row = lvw->InsertRow(std::min(row, lvw->ItemCount()), name, image, job);
        if (row < 0)
            return false;
    } else {
        row = rowOfJob(job);
        if (row < 0)
            return false;
        auto* old = static_cast<CObJob*>(lvw->RowObject(row));
        lvw->SetRowObject(row, job);
        // The new object is in place before the old one goes, so the row never points at freed
        // memory. The same object may be written again, hence the test.
        if (old != job)
            delete old;
        lvw->SetRowText(row, 0, name);
        lvw->SetRowImage(row, image);
    }
    for (int column = 1; column <= 5; ++column)
        lvw->SetRowText(row, column, texts[column - 1]);
    return true;
}

// A negative row appends the monitor row, whose null object is the mark OnNotify finds it by.
// Status 1 to 3 picks a text, so 2 gives texts[1] with image 3; any other value shows the waiting
// text.
void CAxLvwJobs::writeLibraryRow(int row, uint32_t status, bool known) {
    CAxLvw* lvw = control();
    struct Text { const char* text; int image; };
    static const Text texts[] = {
        {"No Attention Required", 0},
        {"Attention Requested (run the Tape Library Manager)", 3},
        {"Attention Required Immediately (run the Tape Library Manager)", 2},
    };
    const Text waiting{"... please wait ...", 1};
    const Text& t = known && status >= 1 && status <= 3 ? texts[status - 1] : waiting;
    if (row < 0) {
        row = lvw->InsertRow(lvw->ItemCount(), QStringLiteral("Tape Library Monitor"), t.image, nullptr);
        if (row < 0)
            return;
        lvw->SetRowText(row, 4, QStringLiteral("Tape Library"));
    }
    lvw->SetRowImage(row, t.image);
    lvw->SetRowText(row, 5, QString::fromLatin1(t.text));
}

// The registry entry goes in before the callbacks are set, so an event that arrives at once
// already finds the list. The library call may throw; Fill handles that.
void CAxLvwJobs::registerList() {
    {
        Registries& r = registries();
        std::lock_guard lock(r.lock);
        r.lists.emplace_back(server_, inbox_);
    }
    setJobCallback(server_, jobEvent);
    if (libraryRow_)
        server_->LibSetNotifyMainStatus(libraryStatus, 0);
}

void CAxLvwJobs::removeList() {
    if (!server_)
        return;
    int others = 0;
    bool mine = false;
    {
        Registries& r = registries();
        std::lock_guard lock(r.lock);
        // Runs backwards so that erasing an entry does not shift those still to be visited.
        for (size_t i = r.lists.size(); i-- > 0;) {
            if (r.lists[i].first != server_)
                continue;
            if (r.lists[i].second == inbox_) {
                r.lists.erase(r.lists.begin() + std::ptrdiff_t(i));
                mine = true;
            } else {
                ++others;
            }
        }
    }
    // The callbacks belong to the server, not to one list, so they are cleared only by the last
    // list leaving. A list that never registered, such as a history list, or has already left
    // stops here and changes nothing.
    if (!mine || others > 0)
        return;
    setJobCallback(server_, nullptr);
    try {
        server_->LibSetNotifyMainStatus(nullptr, 0);
    } catch (const std::exception&) {
        // Nothing is listening for the library any more either way.
    }
}

// The copy is registered before notifications are switched on, so the first status already finds
// it. If switching on fails, the entry stays until unwatch or purge, and the error is just
// recorded on the control.
void CAxLvwJobs::watch(CObJob* job) {
    if (withheld(job))
        return;
    {
        Registries& r = registries();
        std::lock_guard lock(r.lock);
        r.watches.emplace_back(std::make_unique<CObJob>(*job), inbox_);
    }
    try {
        job->SetMainStatusNotify(mainStatus, 0);
    } catch (const CObException& e) {
        control()->setLastError(int32_t(e.GetErrorCode()));
    } catch (const std::exception&) {
    }
}

// Removes this list's entries for the job and switches notifications off when no other list
// watches it. For a withheld job the entry stays until purge.
void CAxLvwJobs::unwatch(CObJob* job) {
    if (withheld(job))
        return;
    int others = 0;
    {
        Registries& r = registries();
        std::lock_guard lock(r.lock);
        for (size_t i = r.watches.size(); i-- > 0;) {
            if (!r.watches[i].first->IsSameJob(job))
                continue;
            if (r.watches[i].second == inbox_)
                r.watches.erase(r.watches.begin() + std::ptrdiff_t(i));
            else
                ++others;
        }
    }
    if (others > 0)
        return;
    try {
        job->SetMainStatusNotify(nullptr, 0);
    } catch (const CObException& e) {
        control()->setLastError(int32_t(e.GetErrorCode()));
    } catch (const std::exception&) {
    }
}

void CAxLvwJobs::Fill(int usage) {
    current_ = usage;
    CAxLvw* lvw = control();
    if (!lvw->UserMode() || axSwitch("-demo") || !server_)
        return;
    const bool issyr = axSwitch("-issyr");
    try {
        // An enumeration still open is continued, which is how the next page of history starts
        // where the last one ended.
        if (!find_)
            find_ = server_->JFindOpen(usage != kCurrent);
        if (usage == kCurrent) {
            libraryRow_ = !issyr;
            // The row waits for the library's first status; a server
            // without a library leaves it waiting.
            if (libraryRow_)
                writeLibraryRow(-1, 0, false);
            registerList();
        }
    } catch (const CObException& e) {
        const uint32_t code = e.GetErrorCode();
        lvw->setLastError(int32_t(code));
        if (code != kQuietOpen && code != kNoLibraries)
            axReportError(lvw, int32_t(code), axQ(e.GetErrorMessage()));
        // With the enumeration open, a failure to register for notifications does not stop the
        // jobs from being listed.
        if (!find_)
            return;
    }
    int n = lvw->ItemCount();
    uint32_t read = 0;
    bool ended = false;
    axCatch(lvw, [&] {
        for (;;) {
            auto job = std::make_unique<CObJob>();
            if (!server_->JFindNext(find_, *job)) {
                ended = true;
                return;
            }
            if (issyr && job->m_JobParams.jobtype == kMediaCompact)
                continue;
            // Watched before writeRow reads the state, so a change after that read is still
            // posted.
            if (usage == kCurrent)
                watch(job.get());
            CObJob* row = job.release();
            if (!writeRow(n, row, true) || lvw->RowOfObject(row) < 0) {
                // The fill was stopped before the row went in.
                if (usage == kCurrent)
                    unwatch(row);
                delete row;
                ended = true;
                return;
            }
            ++n;
            if (lvw->FillCancelled()) {
                ended = true;
                return;
            }
            // Ends a page with find_ left open for the next one. With a page size of 20, twenty
            // rows are added and the call returns; jobs skipped above do not count.
            if (usage == kHistoric && ++read >= pageSize_)
                return;
        }
    });
    if (ended)
        closeFind();
}

bool CAxLvwJobs::ReleaseRows() {
    closeFind();
    if (current_ != kCurrent)
        return true;
    CAxLvw* lvw = control();
    for (int r = 0; r < lvw->ItemCount(); ++r) {
        auto* job = static_cast<CObJob*>(lvw->RowObject(r));
        if (!job)
            continue;
        // Detached from the row before unwatch, whose remote call may run handlers that would
        // otherwise find an object about to be deleted.
        lvw->SetRowObject(r, nullptr);
        unwatch(job);
        delete job;
    }
    removeList();
    return false;
}

void CAxLvwJobs::DeleteRowObject(void* object) { delete static_cast<CObJob*>(object); }

int CAxLvwJobs::rowOfJob(const CObJob* job) const {
    CAxLvw* lvw = control();
    for (int r = 0; r < lvw->ItemCount(); ++r)
        if (auto* j = static_cast<CObJob*>(lvw->RowObject(r)); j && j->IsSameJob(job))
            return r;
    return -1;
}

intptr_t CAxLvwJobs::OnNotify(uint32_t code, void* data) {
    Registries& r = registries();
    const int signedCode = int(code);
    // At rest the counter is 0, so the test fails and the notification is handled, with the
    // counter set to 10. While it is handled, ten arrivals are put back in the queue, counting 10
    // down to 0, and the eleventh is handled even so. An exception that skips the reset at the end
    // thus delays later notifications but cannot block them for good.
    if (r.counter-- >= 1) {
        // Another notification is being handled (it pumps messages during
        // a remote call): this one comes back later, its copy with it.
        std::unique_ptr<CObJob> job(signedCode == kLibraryCode ? nullptr : static_cast<CObJob*>(data));
        // For a job code the status argument is meaningless and post ignores it; for the library
        // code it carries the value back unchanged.
        post(inbox_, signedCode, std::move(job), uint32_t(reinterpret_cast<uintptr_t>(data)));
        return 0;
    }
    r.counter = 10;
    CAxLvw* lvw = control();
    if (signedCode == kLibraryCode) {
        for (int row = 0; row < lvw->ItemCount(); ++row)
            if (!lvw->RowObject(row))
                writeLibraryRow(row, uint32_t(reinterpret_cast<uintptr_t>(data)), true);
    } else {
        std::unique_ptr<CObJob> job(static_cast<CObJob*>(data));
        if (signedCode == kNewJob) {
            watch(job.get());
            CObJob* row = job.release();
            if (!writeRow(lvw->ItemCount(), row, true) || lvw->RowOfObject(row) < 0) {
                unwatch(row);
                delete row;
            }
            lvw->Resort();
        } else if (signedCode == kJobGone && current_ == kCurrent) {
            // The row goes before the remote call of the unwatch, which
            // may run other handlers.
            const int row = rowOfJob(job.get());
            if (row >= 0) {
                // Taken out of the row before the row is deleted, so this pointer is the sole
                // owner through DeleteRow and unwatch.
                std::unique_ptr<CObJob> old(static_cast<CObJob*>(lvw->RowObject(row)));
                lvw->SetRowObject(row, nullptr);
                lvw->DeleteRow(row);
                unwatch(old.get());
            }
        } else if (signedCode == kJobChanged || signedCode == kStatusCode || signedCode == kJobGone) {
            // The first lookup spares the remote calls for a job that is not listed; writeRow
            // looks again after them. On success the row owns the job, otherwise it is freed here.
            if (rowOfJob(job.get()) >= 0 && writeRow(-1, job.get(), false))
                job.release();
        }
    }
    r.counter = 0;
    return 1;
}

void CAxLvwJobs::OnColumnClick(int column) {
    // Sorting needs every row, so the rest of an enumeration still open is read first.
    if (find_) {
        control()->SetBusy(true);
        Fill(current_ | kAll);
        control()->SetBusy(false);
    }
    CAxLvwUsage::OnColumnClick(column);
}

// sortColumn counts from 1 and its sign gives the direction, so case 2 compares the column
// inserted as 1.
int CAxLvwJobs::Compare(int sortColumn, void* object1, void* object2) {
    const bool lib1 = libraryLike(object1), lib2 = libraryLike(object2);
    // Library rows lead whichever way the list is sorted (the control
    // turns the result round for a descending sort).
    if (lib1 || lib2)
        return lib1 == lib2 ? 0 : (lib1 ? -1 : 1) * sign(sortColumn);
    const auto* a = static_cast<CObJob*>(object1);
    const auto* b = static_cast<CObJob*>(object2);
    const auto text = [](const QString& x, const QString& y) { return x.compare(y, Qt::CaseInsensitive); };
    const auto type = [](const CObJob* j) {
        return j->m_Descriptor.jobID ? CAxJob::JobTypeText(j->m_JobParams) : QString();
    };
    switch (std::abs(sortColumn)) {
    case 1: return text(axQ(a->m_Name), axQ(b->m_Name));
    // Compares the whole job number, not the four digits shown.
    case 2: return a->m_Descriptor.jobID < b->m_Descriptor.jobID ? -1 : a->m_Descriptor.jobID > b->m_Descriptor.jobID;
    case 3: return text(axServerName(a->m_pSource), axServerName(b->m_pSource));
    case 4: return text(axServerName(a->m_pDestination), axServerName(b->m_pDestination));
    case 5: return text(type(a), type(b));
    case 6:
        if ((current_ & ~kAll) == kCurrent)
            return CAxLvwUsage::Compare(sortColumn, object1, object2);
        // Compares the times themselves, since the formatted date text would not sort in order of
        // time.
        return a->m_Started < b->m_Started ? -1 : a->m_Started > b->m_Started;
    default: return 0;
    }
}

void CAxLvwJobs::page(int usage) {
    // Paging goes on from the open enumeration only: once the history has
    // been read to its end, opening it again would append every job twice.
    if (!find_)
        return;
    control()->SetBusy(true);
    Fill(usage);
    control()->SetBusy(false);
}

// Every code but 8 is merely remembered; 8 then acts on the last one. After a read with kAll,
// current_ is no longer kHistoric and further scrolling does nothing here.
void CAxLvwJobs::OnVScroll(int code, int position) {
    if (current_ != kHistoric)
        return;
    Registries& r = registries();
    if (code != 8) {
        r.lastScroll = code;
        r.lastPosition = position;
        return;
    }
    CAxLvw* lvw = control();
    switch (r.lastScroll) {
    case 0: case 2: case 6: return;
    case 1:
        pageSize_ = 1;
        page(kHistoric);
        return;
    case 3: {
        auto* view = lvw->findChild<QTreeView*>("report");
        const int rowHeight = view && lvw->ItemCount() > 0 ? std::max(1, view->sizeHintForRow(0)) : 16;
        // Asks for as many rows as the viewport holds: 400 pixels at 20 per row gives 20. The
        // lower bound of 1 keeps a tiny window paging.
        pageSize_ = uint32_t(std::max(1, (view ? view->viewport()->height() : lvw->height()) / rowHeight));
        page(kHistoric);
        return;
    }
    case 4:
        // Reads the rest only when the position is within 100 rows of the end: with 250 rows, 150
        // does nothing and 151 reads on.
        if (lvw->ItemCount() - r.lastPosition >= 100)
            return;
        page(kHistoric | kAll);
        return;
    default:
        page(kHistoric | kAll);
        return;
    }
}

void CAxLvwJobs::OnKeyDown(int key, int repeat, int) {
    if (current_ != kHistoric)
        return;
    CAxLvw* lvw = control();
    switch (key) {
    case 0x22: {  // Page Down
        auto* view = lvw->findChild<QTreeView*>("report");
        const int rowHeight = view && lvw->ItemCount() > 0 ? std::max(1, view->sizeHintForRow(0)) : 16;
        const int perPage = std::max(1, (view ? view->viewport()->height() : lvw->height()) / rowHeight);
        // A held key counts as several presses: 20 rows a page with a repeat of 3 asks for 60.
        pageSize_ = uint32_t(perPage * std::max(1, repeat));
        page(kHistoric);
        return;
    }
    case 0x28:  // Down
        pageSize_ = uint32_t(std::max(1, repeat));
        page(kHistoric);
        return;
    case 0x23:  // End
        page(kHistoric | kAll);
        return;
    default: return;
    }
}

void CAxLvwJobs::OnDestroy() {
    // The destructor repeats these steps and finds nothing left: removeList sees no entry of this
    // list and returns before touching the server's callbacks.
    if (server_)
        removeList();
    purge();
    inbox_->handler = nullptr;
    CAxLvwUsage::OnDestroy();
}

QObject* CAxLvwJobs::MakeItemObject(const AxLvwRow& row) {
    // The library monitor row has no job, so it stands for the server itself.
    if (!row.object)
        return server_ ? new CAxServer(server_, axServerName(server_)) : nullptr;
    auto* job = new CAxJob(static_cast<CObJob*>(row.object),
                           (current_ & ~kAll) == kCurrent ? CAxJob::kActive : CAxJob::kHistoric);
    job->setOwnerList(control());
    return job;
}
