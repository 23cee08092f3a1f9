/*
 * Provides three dialogs that list a server's alerts, its jobs and one job's log; the first two
 * open the third. Each selects a server, opens a find handle, reads records until the server has
 * no more, and closes the handle even after an error. Rows carry raw pointers to records which the
 * dialog's own vector keeps alive, so rows and vector have to be cleared together. In the alert
 * and log lists, day lines stand between the records and carry no pointer, which is how the
 * handlers tell them apart.
 */
#include "workbench/wblogs.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <iterator>

#include "ob/objob.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbserver.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

constexpr int IDD_JOB_LOGS = 148;
constexpr int IDD_LOG = 149;
constexpr int IDD_ALERTS = 151;

QString descriptorText(const KRecJobDescriptorStruct& d) {
    return QStringLiteral("%1-%2-%3").arg(d.serverID, 0, 16).arg(d.serverTimeStamp, 0, 16).arg(d.jobID, 0, 16);
}

// Adds the record's day line when its day differs from the last one's,
// then its own line with `data`; the row of the record's line.
int addDayGrouped(QListWidget* list, QString& lastDay, std::time_t t, const QString& text, void* data) {
    // Days are compared as formatted text, and just with the record before, so records must come
    // in time order to get one line per day. Two records of one day and one of the next fill five
    // rows, and the calls return 1, 2 and 4.
    const QString day = DayLineText(t);
    if (list->count() == 0 || day != lastDay) list->addItem(day);
    lastDay = day;
    auto* item = new QListWidgetItem(RecordLineText(t, text));
    item->setData(Qt::UserRole, QVariant::fromValue(data));
    list->addItem(item);
    return list->count() - 1;
}

// A day line has no data under this role, and the conversion then yields null.
void* dataOf(const QListWidgetItem* item) { return item->data(Qt::UserRole).value<void*>(); }

QPushButton* closeButton(QDialog* dialog) {
    auto* close = named(new QPushButton(QStringLiteral("Close"), dialog), 2);
    // Closing goes through reject, the same way out as the Escape key.
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    return close;
}

}  // namespace

QString DayLineText(std::time_t t) { return wb::FormatLocal(t, "%A, %d-%b-%Y"); }

QString RecordLineText(std::time_t t, const QString& text) { return wb::FormatLocal(t, "%X") + u' ' + text; }

// ---- Alerts (151) ----

QString CDlgAlerts::DeletedText(int count) {
    return count == 1 ? QStringLiteral("Deleted 1 alert") : QStringLiteral("Deleted %1 alerts").arg(count);
}

QString CDlgAlerts::DetailsText(const CObAlert& alert) {
    // Job number 0 marks an entry of the system log. Otherwise the number appears in both bases:
    // record 7 of job 26 gives "Rec#: 7, job 26 (0x1a)". The decimal form is signed, so numbers
    // from 2^31 up show as negative there but not in hexadecimal.
    const uint32_t job = alert.m_Job.m_Descriptor.jobID;
    const QString what = job == 0 ? QStringLiteral("System log")
                                  : QStringLiteral("job %1 (0x%2)").arg(static_cast<int32_t>(job)).arg(job, 0, 16);
    return QStringLiteral("Rec#: %1, %2").arg(static_cast<int32_t>(alert.m_Key)).arg(what);
}

CDlgAlerts::CDlgAlerts(CWorkbenchApp* app, CObServer* server, QWidget* parent)
    : QDialog(parent), app_(app), server_(server) {
    wb::SetTemplate(this, IDD_ALERTS, QStringLiteral("Alerts"));
    auto* layout = new QVBoxLayout(this);
    headline_ = named(new QLabel(this), 1084);
    layout->addWidget(headline_);
    list_ = named(new QListWidget(this), 1094);
    // Several alerts can be deleted at once, whereas details and log need exactly one row.
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(list_);
    text_ = named(new QLineEdit(this), 1272);
    text_->setReadOnly(true);
    layout->addWidget(text_);
    auto* buttons = new QHBoxLayout;
    delete_ = named(new QPushButton(QStringLiteral("Delete"), this), 1009);
    log_ = named(new QPushButton(QStringLiteral("View &Log..."), this), 1090);
    details_ = named(new QPushButton(QStringLiteral("&Details..."), this), 1091);
    for (QPushButton* b : {delete_, log_, details_, closeButton(this)}) buttons->addWidget(b);
    layout->addLayout(buttons);
    connect(list_, &QListWidget::itemSelectionChanged, this, &CDlgAlerts::UpdateButtons);
    connect(delete_, &QPushButton::clicked, this, &CDlgAlerts::OnDelete);
    connect(log_, &QPushButton::clicked, this, &CDlgAlerts::OnViewLog);
    connect(details_, &QPushButton::clicked, this, &CDlgAlerts::OnDetails);
    // Comes last, because filling selects a row and updates the buttons, which must exist and be
    // connected by then.
    Fill();
}

CDlgAlerts::~CDlgAlerts() = default;

void CDlgAlerts::setHeadline(const QString& text) { headline_->setText(text); }

void CDlgAlerts::Fill() {
    // The rows go before the entries they point to.
    list_->clear();
    entries_.clear();
    QString lastDay;
    void* handle = nullptr;
    try {
        app_->SetCurrentServer(server_);
        handle = server_->ALFindOpen();
        for (;;) {
            // A fresh entry for each pass; the one left over when ALFindNext returns false is
            // freed on leaving the loop.
            auto entry = std::make_unique<CAlertEntry>();
            if (!server_->ALFindNext(handle, entry->m_Alert)) break;
            addDayGrouped(list_, lastDay, entry->m_Alert.m_Status.GetTime(),
                          QString::fromStdU16String(entry->m_Alert.m_Status.GetMessageW()), entry.get());
            // The vector may move its unique_ptrs as it grows, but the alerts stay where they are,
            // so the pointers in the rows remain valid.
            entries_.push_back(std::move(entry));
        }
    } catch (const CObException& e) {
        // After an error the rows read so far stay in the list.
        CWorkbenchApp::ReportException(e);
    }
    // Null when opening failed, and then there is nothing to close. Closing has its own try, so an
    // error while reading doesn't skip it and one while closing doesn't leave the constructor.
    if (handle) {
        try {
            server_->ALFindClose(handle);
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
        }
    }
    // Row 0 is a day line, so the first row that carries an entry is selected instead.
    for (int row = 0; row < list_->count(); ++row) {
        if (dataOf(list_->item(row))) {
            list_->setCurrentRow(row);
            break;
        }
    }
    // An empty list may change no selection and so send no signal; the buttons are set here in
    // that case.
    UpdateButtons();
}

// Three results: an entry for a single alert, null with `dayLine` true for a single day line, and
// null with it false when no row or more than one is selected.
CAlertEntry* CDlgAlerts::selectedEntry(bool* dayLine) const {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    *dayLine = false;
    if (selected.size() != 1) return nullptr;
    auto* entry = static_cast<CAlertEntry*>(dataOf(selected.front()));
    *dayLine = entry == nullptr;
    return entry;
}

void CDlgAlerts::UpdateButtons() {
    const qsizetype n = list_->selectedItems().size();
    delete_->setEnabled(n > 0);
    details_->setEnabled(n == 1);
    log_->setEnabled(n == 1);
    bool dayLine = false;
    // The line stays empty for a day line although Details and View Log are enabled; their
    // handlers then ask for an alert.
    text_->setText(selectedEntry(&dayLine) ? list_->selectedItems().front()->text() : QString());
}

void CDlgAlerts::OnDetails() {
    bool dayLine = false;
    CAlertEntry* entry = selectedEntry(&dayLine);
    if (dayLine) {
        UiSeam().MessageBox(this, QStringLiteral("Please select an alert"), QMessageBox::NoIcon);
        return;
    }
    if (entry) UiSeam().MessageBox(this, DetailsText(entry->m_Alert), QMessageBox::Information);
}

void CDlgAlerts::OnViewLog() {
    bool dayLine = false;
    CAlertEntry* entry = selectedEntry(&dayLine);
    if (dayLine) {
        UiSeam().MessageBox(this, QStringLiteral("Please select an alert"), QMessageBox::NoIcon);
        return;
    }
    if (!entry) return;
    CObJob& job = entry->m_Alert.m_Job;
    try {
        // An alert's job may come without its source server, which CDlgLog reads from. Lookup
        // works on the job inside the entry, so a source found once is still there the next time.
        if (!job.m_pSource) {
            app_->SetCurrentServer(job.m_pServer);
            job.Lookup();
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    // Lookup can also return without an exception and without a source.
    if (!job.m_pSource) {
        UiSeam().MessageBox(this, QStringLiteral("Lookup didn't get a source!"), QMessageBox::NoIcon);
        return;
    }
    // The alert's status key lets the log open with the matching record selected.
    CDlgLog dialog(app_, job, entry->m_Alert.m_Status.GetStatusKey(), nullptr);
    UiSeam().RunDialog(dialog);
}

void CDlgAlerts::OnDelete() {
    std::vector<unsigned long> keys;
    // Selected day lines have no entry and are passed over, so the message counts alerts and not
    // rows: one day line and two alerts give "Deleted 2 alerts".
    for (QListWidgetItem* item : list_->selectedItems())
        if (auto* entry = static_cast<CAlertEntry*>(dataOf(item))) keys.push_back(entry->m_Alert.m_Key);
    try {
        app_->SetCurrentServer(server_);
        server_->ALDelete(keys.size(), keys.data());
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        // Leaves list and selection as they were, so the user can try again.
        return;
    }
    UiSeam().MessageBox(this, DeletedText(static_cast<int>(keys.size())), QMessageBox::Information);
    // Frees all entries and reads the list anew; pointers taken from the old rows end here.
    Fill();
}

// ---- Job Logs (148) ----

QString CDlgJobLogs::JobTypeName(uint32_t type) {
    // Unlike the table in CJView, this one has a name for 0, so the type is the index itself: 4
    // gives "Script" in both. 14 is the first without a name and gives "14 (undefined)".
    static const char* const names[] = {"System",
                                        "Scan Replication (obsolete)",
                                        "Dynamic Replication",
                                        "Synchronization",
                                        "Script",
                                        "Janitor",
                                        "Test",
                                        "Restore",
                                        "Import",
                                        "Media Compaction",
                                        "Registry Replication",
                                        "Registry Restore",
                                        "Active Dir Replication",
                                        "Active Dir Restore"};
    if (type < std::size(names)) return QString::fromLatin1(names[type]);
    return QStringLiteral("%1 (undefined)").arg(static_cast<int32_t>(type));
}

// Lines without a value are left out: the destination when null, the type when 0, the start time
// when 0. The updated time needs a start time too, so a job with only m_Updated set shows neither.
QString CDlgJobLogs::DetailsText(const CObJob& job) {
    QString text = QStringLiteral("Job ID: %1\n").arg(descriptorText(job.m_Descriptor));
    text += QStringLiteral("Source: %1\n").arg(wb::ServerName(job.m_pSource));
    if (job.m_pDestination) text += QStringLiteral("Dest: %1\n").arg(wb::ServerName(job.m_pDestination));
    if (job.m_JobParams.jobtype != 0)
        text += QStringLiteral("Job type: %1\n").arg(JobTypeName(job.m_JobParams.jobtype));
    if (job.m_Started != 0) text += QStringLiteral("Start time: %1\n").arg(wb::FormatLocal(job.m_Started, "%c"));
    if (job.m_Started != 0 && job.m_Updated != 0)
        text += QStringLiteral("Updated time: %1\n").arg(wb::FormatLocal(job.m_Updated, "%c"));
    return text;
}

CDlgJobLogs::CDlgJobLogs(CWorkbenchApp* app, CObServer* server, QWidget* parent)
    : QDialog(parent), app_(app), server_(server) {
    wb::SetTemplate(this, IDD_JOB_LOGS, QStringLiteral("Job Logs"));
    auto* layout = new QVBoxLayout(this);
    headline_ = named(new QLabel(this), 1084);
    layout->addWidget(headline_);
    list_ = named(new QListWidget(this), 1018);
    layout->addWidget(list_);
    auto* buttons = new QHBoxLayout;
    details_ = named(new QPushButton(QStringLiteral("&Details..."), this), 1091);
    log_ = named(new QPushButton(QStringLiteral("View &Log..."), this), 1090);
    for (QPushButton* b : {details_, log_, closeButton(this)}) buttons->addWidget(b);
    layout->addLayout(buttons);
    // Serves as the slot and is also called directly below. The list has Qt's default single
    // selection, so a selection that isn't empty is one row.
    auto update = [this] {
        const bool one = !list_->selectedItems().isEmpty();
        details_->setEnabled(one);
        log_->setEnabled(one);
    };
    connect(list_, &QListWidget::itemSelectionChanged, this, update);
    connect(details_, &QPushButton::clicked, this, &CDlgJobLogs::OnDetails);
    connect(log_, &QPushButton::clicked, this, &CDlgJobLogs::OnViewLog);

    void* handle = nullptr;
    try {
        app_->SetCurrentServer(server_);
        handle = server_->JFindOpen(1);
        for (;;) {
            auto job = std::make_unique<CObJob>();
            if (!server_->JFindNext(handle, *job)) break;
            auto* item = new QListWidgetItem(QStringLiteral("%1 %2").arg(CTView::JobStateText(job->m_State),
                                                                         QString::fromStdU16String(job->m_Name)));
            // The row borrows the job; jobs_ takes ownership two lines on, and the object's
            // address doesn't change with that move.
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(job.get())));
            list_->addItem(item);
            jobs_.push_back(std::move(job));
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    if (handle) {
        try {
            server_->JFindClose(handle);
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
        }
    }
    // Each row here is a job, with no day lines to skip, so the first can be selected straight
    // away.
    if (list_->count() > 0) list_->setCurrentRow(0);
    // With no jobs the selection never changes, and this call is what disables both buttons.
    update();
}

CDlgJobLogs::~CDlgJobLogs() = default;

void CDlgJobLogs::setHeadline(const QString& text) { headline_->setText(text); }

CObJob* CDlgJobLogs::selectedJob() const {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? nullptr : static_cast<CObJob*>(dataOf(selected.front()));
}

void CDlgJobLogs::OnDetails() {
    if (CObJob* job = selectedJob()) UiSeam().MessageBox(this, DetailsText(*job), QMessageBox::Information);
}

void CDlgJobLogs::OnViewLog() {
    CObJob* job = selectedJob();
    if (!job) return;
    // Key 0 asks for no particular record, so the log opens without one selected.
    CDlgLog dialog(app_, *job, 0, nullptr);
    UiSeam().RunDialog(dialog);
}

// ---- Log (149) ----

CDlgLog::CDlgLog(CWorkbenchApp* app, CObJob& job, uint32_t statusKey, QWidget* parent) : QDialog(parent) {
    wb::SetTemplate(this, IDD_LOG, QStringLiteral("Log"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    // Label, control id and text of each field. They come from the job as passed in, before the
    // server is asked, so they show even if reading the log fails.
    const std::pair<const char*, std::pair<int, QString>> fields[] = {
        {"Job ID:", {1006, descriptorText(job.m_Descriptor)}},
        {"Type:", {1070, CDlgJobLogs::JobTypeName(job.m_JobParams.jobtype)}},
        {"Source:", {1059, wb::ServerName(job.m_pSource)}},
        {"Dest:", {1060, wb::ServerName(job.m_pDestination)}},
        {"Started:", {1058, wb::FormatLocal(job.m_Started, "%c")}},
        {"Updated:", {1107, wb::FormatLocal(job.m_Updated, "%c")}}};
    int row = 0;
    for (const auto& [label, field] : fields) {
        grid->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
        grid->addWidget(named(new QLabel(field.second, this), field.first), row++, 1);
    }
    layout->addLayout(grid);
    list_ = named(new QListWidget(this), 1055);
    layout->addWidget(list_);
    text_ = named(new QLineEdit(this), 1272);
    text_->setReadOnly(true);
    layout->addWidget(text_);
    layout->addWidget(closeButton(this));
    // Connected before the list is filled, so that a record selected while reading already appears
    // in the text line. Day lines appear there as well, unlike in the alerts dialog.
    connect(list_, &QListWidget::currentTextChanged, text_, &QLineEdit::setText);

    QString lastDay;
    void* handle = nullptr;
    try {
        // The log is read from the job's source server, which is why CDlgAlerts looks for a source
        // before it opens this dialog.
        app->SetCurrentServer(job.m_pSource);
        handle = job.FindOpenStatus();
        for (;;) {
            auto record = std::make_unique<CObKRStatus>();
            if (!job.FindNextStatus(handle, *record)) break;
            const int at = addDayGrouped(list_, lastDay, record->GetTime(),
                                         QString::fromStdU16String(record->GetMessageW()), record.get());
            // `at` is the record's own row, after any day line added with it. If several records
            // have the key, the last one stays selected.
            if (statusKey != 0 && record->GetStatusKey() == statusKey) list_->setCurrentRow(at);
            // Keeps the record alive for as long as its row points to it.
            records_.push_back(std::move(record));
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    if (handle) {
        try {
            job.FindCloseStatus(handle);
        } catch (const CObException& e) {
            CWorkbenchApp::ReportException(e);
        }
    }
}

CDlgLog::~CDlgLog() = default;
