/*
 * Shows one job's identity and its changing status through a document and a view. The document
 * owns the job copy; the view borrows both and still uses the job in its destructor, so the
 * document must outlive it. OnOpenDocument has to run before OnInitialUpdate, which fills the
 * labels and registers a callback under the view's handle. That callback arrives on a library
 * thread and posts OnStatusChanged to the view, which then reads the whole list of messages again.
 */
#include "workbench/wbjobwnd.h"

#include <ctime>

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>

#include "ob/objob.h"
#include "ob/observer.h"
#include "workbench/wbapp.h"
#include "workbench/wbhandles.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

QString serverNameOf(const CObServer* server) { return QString::fromStdU16String(server->m_DisplayName); }

// On a library thread with the view's handle: only tells the window,
// when it still exists.
void runningStatusCallback(uintptr_t context, CObJob*) {
    wb::PostTo<CJView>(context, [](CJView* view) { view->OnStatusChanged(); });
}

QString localTime(std::time_t time) {
    std::tm local{};
    // The caller's own buffer is used, so concurrent conversions don't share a result.
    localtime_r(&time, &local);
    char text[128];
    // strftime returns 0 when the text doesn't fit and leaves the buffer unspecified; passing `n`
    // on makes that an empty string.
    const size_t n = std::strftime(text, sizeof text, "%c", &local);
    return QString::fromLocal8Bit(text, static_cast<qsizetype>(n));
}

}  // namespace

CJDoc::CJDoc(CWorkbenchApp* app) : app_(app) {}

CJDoc::~CJDoc() { app_->RemoveJobDocument(this); }

// `job` must not be null, as its name is read at once. The title is set before the application
// learns of the document, so it can be read from there on.
bool CJDoc::OnOpenDocument(std::unique_ptr<CObJob> job) {
    job_ = std::move(job);
    title_ = QStringLiteral("Job: ") + QString::fromStdU16String(job_->m_Name);
    app_->AddJobDocument(this);
    return true;
}

// The title is stored before the signal goes out, so a slot that calls title() gets the new text.
void CJDoc::MarkEnded() {
    title_ = QStringLiteral("Job(x): ") + QString::fromStdU16String(job_->m_Name);
    emit titleChanged(title_);
}

QString CJView::JobTypeName(uint32_t type) {
    static const char* const names[] = {"Scan Replication (obsolete)", "Dynamic Replication", "Synchronization",
                                        "Script",                      "Janitor",             "Test",
                                        "Restore",                     "Import",              "Media Compaction",
                                        "Registry Replication",        "Registry Restore",    "Active Dir Replication",
                                        "Active Dir Restore"};
    // Types count from 1 while the array counts from 0: type 3 reads names[2], "Synchronization".
    // Both 0 and 14 fall through to the unknown text.
    if (type >= 1 && type <= std::size(names)) return QString::fromLatin1(names[type - 1]);
    return QStringLiteral("?Unknown type");
}

CJView::CJView(CWorkbenchApp* app, CJDoc* doc, QWidget* parent)
    : QWidget(parent), app_(app), doc_(doc), handle_(wb::RegisterWindow(this)) {
    setObjectName(QString::number(kForm));
    auto* layout = new QGridLayout(this);
    int row = 0;
    // `row` is captured by reference and advanced after the value is placed, so a label and its
    // value share a row and the next call starts a new one.
    auto field = [&](const QString& label, int id) {
        layout->addWidget(new QLabel(label, this), row, 0);
        auto* value = named(new QLabel(this), id);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(value, row++, 1);
        return value;
    };
    id_ = field(QStringLiteral("Job ID:"), 1006);
    type_ = field(QStringLiteral("Type:"), 1070);
    started_ = field(QStringLiteral("Started:"), 1058);
    source_ = field(QStringLiteral("Source:"), 1059);
    dest_ = field(QStringLiteral("Dest:"), 1060);
    status_ = named(new QLabel(this), 1057);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_->setMinimumSize(360, 160);
    status_->setFrameShape(QFrame::StyledPanel);
    // After five fields `row` is 5; the status panel takes that row across both columns and gets
    // the spare height.
    layout->addWidget(status_, row, 0, 1, 2);
    layout->setRowStretch(row, 1);
    layout->setColumnStretch(1, 1);
}

CJView::~CJView() {
    // Goes first, so that a notice arriving during the calls below no longer finds this window.
    wb::ClearWindow(handle_);
    if (!registered_) return;
    CObJob* job = doc_->job();
    // An exception leaving a destructor would end the program, so a server error while withdrawing
    // the callback is dropped.
    try {
        app_->SetCurrentServer(job->m_pServer);
        job->SetRunningStatusNotify(nullptr, 0);
    } catch (const CObException&) {
    }
}

void CJView::OnInitialUpdate() {
    CObJob* job = doc_->job();
    try {
        const KRecJobDescriptorStruct& d = job->m_Descriptor;
        // The three numbers in hexadecimal: 26, 255 and 16 give "1a-ff-10".
        id_->setText(QStringLiteral("%1-%2-%3").arg(d.serverID, 0, 16).arg(d.serverTimeStamp, 0, 16).arg(d.jobID, 0, 16));
        // The server whose list held the job may be either end (a target
        // lists the jobs replicating to it): the ends are the job's own.
        source_->setText(job->m_pSource ? serverNameOf(job->m_pSource) : QString());
        dest_->setText(job->m_pDestination ? serverNameOf(job->m_pDestination) : QStringLiteral("-- none --"));
        started_->setText(localTime(job->m_Started));
        type_->setText(QStringLiteral("%1 (%2)")
                           .arg(JobTypeName(job->m_JobParams.jobtype))
                           .arg(static_cast<int32_t>(job->m_JobParams.jobtype)));
        // Written before the callback is registered, so it can't replace a message that a notice
        // has already brought.
        status_->setText(QStringLiteral("Waiting for status update..."));
        app_->SetCurrentServer(job->m_pServer);
        // Passes the handle instead of `this`, because a notice may still be under way when the
        // view is gone.
        job->SetRunningStatusNotify(runningStatusCallback, handle_);
        // Reached only if registering didn't throw; the destructor withdraws the callback on this
        // flag alone.
        registered_ = true;
    } catch (const CObException& e) {
        status_->setText(QString::fromStdU16String(e.GetErrorMessage()));
    }
}

void CJView::OnStatusChanged() {
    CObJob* job = doc_->job();
    try {
        // Other windows select servers of their own on the same application object, so the job's
        // server is selected again before each exchange.
        app_->SetCurrentServer(job->m_pServer);
        std::vector<CObKRStatus> statuses;
        job->GetAllRunningStatus(statuses);
        QString text;
        // The text is rebuilt from the full list, so several notices handled late still end in the
        // current state. An empty list clears the panel.
        for (const CObKRStatus& status : statuses) text += QString::fromStdU16String(status.GetMessageW()) + u'\n';
        status_->setText(text);
    } catch (const CObException& e) {
        status_->setText(QString::fromStdU16String(e.GetErrorMessage()));
    }
}
