// The server view's running jobs and tape status: the list, its reload,
// the job buttons, and the notices that keep it current.
#include <chrono>
#include <mutex>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "ob/objob.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbhandles.h"
#include "workbench/wbserver.h"

namespace {

// The item holds a plain pointer; the job is owned by jobList_. A row must therefore be removed
// before its job is destroyed.
CObJob* jobOf(const QListWidgetItem* item) { return static_cast<CObJob*>(item->data(Qt::UserRole).value<void*>()); }

// The callbacks run on the library's threads with the view's handle: each
// copies what it needs and hands it to the window thread, where a view
// that is gone drops it.
template <class F>
void post(uintptr_t context, F&& work) {
    wb::PostTo<CTView>(context, std::forward<F>(work));
}

void jobCallback(uintptr_t context, CObServer*, CObJob* job, int event) {
    // The time is taken when the event happens, not when the window thread handles it, so that the
    // view can compare it with the time of its last load.
    const uint64_t tick = CTView::Tick();
    switch (event) {
    case 0: {
        // The job is copied before the callback returns. The shared pointer around the unique one
        // keeps the lambda copyable, while the view can still move the job out.
        auto copy = std::make_shared<std::unique_ptr<CObJob>>(std::make_unique<CObJob>(*job));
        post(context, [copy, tick](CTView* v) { v->OnNewJob(std::move(*copy), tick); });
        break;
    }
    case 1: {
        const KRecJobDescriptorStruct d = job->m_Descriptor;
        post(context, [d](CTView* v) { v->OnJobGone(d); });
        break;
    }
    case 2: {
        // Descriptor and state are copied as values, so the posted work never touches the
        // library's job object.
        const KRecJobDescriptorStruct d = job->m_Descriptor;
        const uint32_t state = job->m_State;
        post(context, [d, tick, state](CTView* v) { v->OnJobState(d, tick, state); });
        break;
    }
    default: std::fputs("OBJBENCH: Unknown job event\n", stderr); break;
    }
}

void mainStatusCallback(uintptr_t context, CObJob* job) {
    const KRecJobDescriptorStruct d = job->m_Descriptor;
    post(context, [d](CTView* v) { v->OnJobMainStatus(d); });
}

void tapeStatusCallback(uintptr_t context, CObServer*, uint32_t status) {
    post(context, [status](CTView* v) { v->OnTapeStatus(status); });
}

bool isReplication(uint32_t type) { return type == 1 || type == 2 || type == 3; }

}  // namespace

// Milliseconds from the steady clock, which does not jump when the system time is changed. Only
// comparisons between ticks are meaningful, and 0 is reserved in loadTime_ for "nothing loaded".
uint64_t CTView::Tick() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QString CTView::JobStateText(uint32_t state) {
    static const char* const names[] = {"Invalid ", "Starting", "Running ", "Cancelng", "Canceled", "Expiring",
                                        "Expired ", "Aborting", "Aborted ", "Resuming", "Pausing ", "Paused  ",
                                        "Completd", "CompErrs", "Disconn ", "Incomplt", "Restart ", "Compltng"};
    if (state < std::size(names)) return QString::fromLatin1(names[state]);
    return QStringLiteral("??0x%1").arg(state, 0, 16);
}

QString CTView::TapeStatusText(uint32_t status) {
    switch (status) {
    case 1: return QStringLiteral("No Attention required");
    case 2: return QStringLiteral("Attention requested");
    case 3: return QStringLiteral("Attention required immediately");
    // Shown as signed, so 0xFFFFFFFF appears as -1.
    default: return QStringLiteral("Unknown status %1").arg(static_cast<int32_t>(status));
    }
}

// Reports library exceptions to the user and carries on; exceptions of other types pass through.
void CTView::Guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

// A server has one slot for job notices. Switching on takes it over from whoever held it, while
// switching off clears it only if it still belongs to this view. The lock keeps the function and
// its context changing as a pair.
void CTView::SetJobNotify(bool on) {
    CObServer* server = doc_->server();
    const uintptr_t self = handle_;
    std::lock_guard lock(server->m_pInfo->lock);
    if (on || server->m_JobNotifyContext == self) {
        server->m_pfnJobNotify = on ? jobCallback : nullptr;
        server->m_JobNotifyContext = on ? self : 0;
    }
}

QString CTView::JobLine(CObJob* job) {
    QString extra;
    // Only type 5 jobs show extra text. Building the line also subscribes to the job's status
    // notices, which later lead back here through OnJobMainStatus. A failed query puts its message
    // in the line and does not stop the list.
    if (job->m_JobParams.jobtype == 5) {
        try {
            job->SetMainStatusNotify(mainStatusCallback, handle_);
            CObKRStatus status;
            job->GetMainStatus(status);
            if (status.GetStatusCode() == kJanitorWaitCode)
                extra = QStringLiteral("%1 secs remaining")
                            .arg(static_cast<int32_t>(status.GetUint32Parameter(kTimeInSecondsField, 1)));
        } catch (const CObException& e) {
            extra = QString::fromStdU16String(e.GetErrorMessage());
        }
    }
    return QStringLiteral("%1 %2 %3").arg(JobStateText(job->m_State), QString::fromStdU16String(job->m_Name), extra);
}

void CTView::AddJobLine(std::unique_ptr<CObJob> job) {
    auto* item = new QListWidgetItem(JobLine(job.get()));
    // The raw pointer is stored before ownership moves to jobList_; the move does not change the
    // job's address.
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(job.get())));
    jobs_->addItem(item);
    jobList_.push_back(std::move(job));
}

// Replaces the row's item and puts the selection back. The row count ends up unchanged, so the
// remembered row number is still right.
void CTView::RebuildJobLine(int row, CObJob* job) {
    const int selected = jobs_->currentRow();
    const bool wasSelected = jobs_->currentItem() && jobs_->currentItem()->isSelected();
    delete jobs_->takeItem(row);
    auto* item = new QListWidgetItem(JobLine(job));
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(job)));
    jobs_->insertItem(row, item);
    if (wasSelected && selected >= 0) jobs_->setCurrentRow(selected);
}

void CTView::LoadJobList() {
    // Removes only the rows. Jobs still in jobList_ would stay there without a row, so FreeJobList
    // has to come first when any are held.
    jobs_->clear();
    CObServer* server = doc_->server();
    app_->SetCurrentServer(server);
    void* handle = server->JFindOpen(0);
    // Notices stamped at or before this time are ignored by OnNewJob and OnJobState.
    loadTime_ = Tick();
    // Closes the search on every way out, including an exception from JFindNext or JobLine.
    struct Closer {
        CObServer* server;
        void* handle;
        ~Closer() {
            if (handle) server->JFindClose(handle);
        }
    } closer{server, handle};
    for (;;) {
        auto job = std::make_unique<CObJob>();
        app_->SetCurrentServer(server);
        if (!server->JFindNext(handle, *job)) break;
        AddJobLine(std::move(job));
    }
    UpdateJobButtons();
}

// Takes jobs that were fetched elsewhere, with the time of that fetch, so notices are filtered
// just as after LoadJobList. Rows are appended; nothing is cleared first.
void CTView::ShowLoadedJobs(std::vector<std::unique_ptr<CObJob>> jobs, uint64_t loadTime) {
    loadTime_ = loadTime;
    for (auto& job : jobs) AddJobLine(std::move(job));
    UpdateJobButtons();
}

// Unsubscribes each job before destroying it, and one failure does not stop the rest. With
// clearList false the rows keep pointers to destroyed jobs and must not be used afterwards. The
// zero load time makes later job notices drop out.
void CTView::FreeJobList(bool clearList) {
    for (auto& job : jobList_) {
        try {
            job->SetMainStatusNotify(nullptr, 0);
        } catch (const CObException&) {
        }
    }
    if (clearList) jobs_->clear();
    jobList_.clear();
    loadTime_ = 0;
}

// A current row that is not selected counts as no selection.
CObJob* CTView::SelectedJob() const {
    QListWidgetItem* item = jobs_->currentItem();
    return item && item->isSelected() ? jobOf(item) : nullptr;
}

void CTView::UpdateJobButtons() {
    CObJob* job = SelectedJob();
    cancelJob_->setEnabled(job != nullptr);
    jobStatus_->setEnabled(job != nullptr);
    // Commit applies only to replication jobs with setting 3, the external transaction indicator.
    // The type is tested first, so the replication setting is not read for other kinds of job.
    commit_->setEnabled(job && isReplication(job->m_JobParams.jobtype) &&
                        job->m_JobParams.U.scanRep.common.setting == 3);
}

void CTView::OnRunningJobsClicked() {
    runningJobs_ = runningJobsBox_->isChecked();
    Guarded([&] {
        if (!runningJobs_) {
            SetJobNotify(false);
            FreeJobList(true);
            UpdateJobButtons();
        } else {
            // Notices are switched on before loading, so a job that starts during the load is
            // still reported. Switching off goes the other way: notices stop first, then the jobs
            // are freed.
            SetJobNotify(true);
            LoadJobList();
        }
    });
}

void CTView::OnRefreshJobList() {
    Guarded([&] {
        if (!runningJobs_) {
            runningJobs_ = true;
            runningJobsBox_->setChecked(true);
            SetJobNotify(true);
            LoadJobList();
            return;
        }
        const CObJob* selected = SelectedJob();
        const bool hadSelection = selected != nullptr;
        // The descriptor is copied because FreeJobList destroys the selected job; it is then used
        // to find the same job in the new list.
        const KRecJobDescriptorStruct descriptor = hadSelection ? selected->m_Descriptor : KRecJobDescriptorStruct{};
        FreeJobList(true);
        LoadJobList();
        if (!hadSelection) return;
        for (int i = 0; i < jobs_->count(); ++i)
            if (jobOf(jobs_->item(i))->IsSameJob(&descriptor)) {
                jobs_->setCurrentRow(i);
                break;
            }
        // LoadJobList updated the buttons before the selection was restored, so they need a second
        // update.
        UpdateJobButtons();
    });
}

void CTView::OnCancelJob() {
    CObJob* job = SelectedJob();
    if (!job) return ShowMessage(QStringLiteral("Please select the job to cancel"), this);
    Guarded([&] {
        app_->SetCurrentServer(job->m_pServer);
        // The row is not changed here; updates come through OnJobState and OnJobGone.
        job->CancelJob();
    });
}

void CTView::OnCommitJob() {
    CObJob* job = SelectedJob();
    if (!job) return ShowMessage(QStringLiteral("Please select the job to commit"), this);
    Guarded([&] {
        app_->SetCurrentServer(job->m_pServer);
        job->CommitJob();
    });
}

void CTView::OnJobStatus() {
    CObJob* job = SelectedJob();
    if (!job) return ShowMessage(QStringLiteral("Please select the job to view running status"), this);
    app_->OpenJobWindow(*job);
}

void CTView::OnNewJob(std::unique_ptr<CObJob> job, uint64_t tick) {
    // With a load time of 5000, a notice at 5000 is dropped and one at 5001 is added. Dropping it
    // also frees the job copy.
    if (loadTime_ == 0 || loadTime_ >= tick) return;
    AddJobLine(std::move(job));
}

void CTView::OnJobState(const KRecJobDescriptorStruct& descriptor, uint64_t tick, uint32_t state) {
    if (loadTime_ == 0 || loadTime_ >= tick) return;
    for (int i = 0; i < jobs_->count(); ++i) {
        CObJob* job = jobOf(jobs_->item(i));
        if (!job->IsSameJob(&descriptor)) continue;
        job->m_State = state;
        RebuildJobLine(i, job);
    }
}

// The job window is marked ended even if the job is not in this list. The row goes first and the
// job last, because the row points to the job.
void CTView::OnJobGone(const KRecJobDescriptorStruct& descriptor) {
    app_->MarkJobWindowEnded(descriptor);
    auto it = std::find_if(jobList_.begin(), jobList_.end(),
                           [&](const std::unique_ptr<CObJob>& j) { return j->IsSameJob(&descriptor); });
    if (it == jobList_.end()) return;
    for (int i = 0; i < jobs_->count(); ++i) {
        if (jobOf(jobs_->item(i)) != it->get()) continue;
        const int selected = jobs_->currentItem() && jobs_->currentItem()->isSelected() ? jobs_->currentRow() : -1;
        delete jobs_->takeItem(i);
        if (selected >= 0) {
            // Keeps the selection on the same job when an earlier row goes: removing row 1 turns 3
            // into 2. Removing the selected row moves to the one above, and removing row 0 while
            // selected gives -1, which clears the selection.
            const int now = selected >= i ? selected - 1 : selected;
            jobs_->setCurrentRow(now);
            if (now < 0) jobs_->clearSelection();
        }
        break;
    }
    UpdateJobButtons();
    try {
        (*it)->SetMainStatusNotify(nullptr, 0);
    } catch (const CObException&) {
    }
    jobList_.erase(it);
}

void CTView::OnJobMainStatus(const KRecJobDescriptorStruct& descriptor) {
    if (!runningJobs_) return;
    for (int i = 0; i < jobs_->count(); ++i) {
        CObJob* job = jobOf(jobs_->item(i));
        // Rebuilding asks the job for its status again, as the notice itself carries none.
        if (job->IsSameJob(&descriptor)) RebuildJobLine(i, job);
    }
}

void CTView::OnMonitorTapeStatus() {
    CObServer* server = doc_->server();
    if (!monitorBox_->isChecked()) {
        try {
            server->LibSetNotifyMainStatus(nullptr, 0);
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
        }
        monitoring_ = false;
        tapeStatus_->clear();
        return;
    }
    tapeStatus_->setText(QStringLiteral("Waiting for Status..."));
    try {
        server->LibSetNotifyMainStatus(tapeStatusCallback, handle_);
        // Set only once the registration has succeeded.
        monitoring_ = true;
    } catch (const CObException& e) {
        tapeStatus_->clear();
        CWorkbenchApp::ReportException(e);
    }
}

void CTView::OnTapeStatus(uint32_t status) {
    // A status already queued when monitoring was switched off is ignored, so it cannot refill the
    // cleared label.
    if (monitoring_) tapeStatus_->setText(TapeStatusText(status));
}
