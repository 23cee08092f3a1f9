// frmHelper's job, alert and report actions, and the opening of a job's
// status window.
#include <QMdiArea>
#include <QMdiSubWindow>

#include <algorithm>
#include <memory>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmstatus.h"
#include "console/frmtree.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

// Yes is the default button, so Enter confirms the cancel, commit or delete being asked about.
QMessageBox::StandardButton ask(const QString& title, const QString& text) {
    return UiSeam().TitledMessageBox(frmShell::Instance(), title, text, QMessageBox::Question,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
}

void exclaim(const QString& text) {
    UiSeam().MessageBox(frmShell::Instance(), text, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok);
}

// Missing parameters give 0, the same as a job without a type, so callers can test the type
// without a null check.
int jobTypeOf(const QObject* params) { return params ? params->property("jobType").toInt() : 0; }

// A job's parameters: a new object the caller owns, unless the job keeps it.
std::unique_ptr<QObject, void (*)(QObject*)> paramsOf(QObject* job) {
    // The job must not be null here; it is read without a test.
    QObject* params = job->property("JobParams").value<QObject*>();
    // The deleter looks at the parent when the pointer goes out of scope: an object with a parent
    // belongs to that parent and is left alone, one without is deleted. A null pointer passes
    // through.
    return {params, [](QObject* p) {
                if (p && !p->parent()) delete p;
            }};
}

// A job of the sister product's distribution (not a restore, flag 8).
bool sisterJob(QObject* job) {
    const auto params = paramsOf(job);
    // Unreadable parameters count as not being such a job, so the action goes ahead. Type 4 is let
    // through before the flags are looked at.
    if (!params || jobTypeOf(params.get()) == 4) return false;
    return !Holdfast::IsRestoreJob(params.get()) && (params->property("Flags").toInt() & 8) != 0;
}

void focusShell() {
    if (frmShell* shell = frmShell::Instance()) shell->activateWindow();
}

}  // namespace

// Shows one window per object and usage: an open one that matches is brought forward, otherwise a
// new one is built and loaded. Returns null for a null object, a refused job or a failed load. The
// object is shared because CurrentJob may keep it after the caller has let go.
QWidget* Holdfast::OpenStatusWindow(const std::shared_ptr<QObject>& object, int16_t usage, int32_t id) {
    if (!object) return nullptr;
    for (frmStatus* window : frmStatus::Windows()) {
        // Usage is part of the match, so a job's details (10) and its log (11) can be open side by
        // side.
        if (window->Usage() != usage || !window->ContextObject()) continue;
        bool same = false;
        // Usage 21 carries objects other than jobs, which are compared by name. Jobs are asked
        // themselves; if the call cannot be made, same stays false and the search goes on.
        if (usage == 21) same = window->ContextObject()->property("Name").toString() == object->property("Name").toString();
        else QMetaObject::invokeMethod(window->ContextObject(), "IsSameJob", Q_RETURN_ARG(bool, same), Q_ARG(QObject*, object.get()));
        if (!same) continue;
        // The reused window is pointed at the id of this request, for instance the alert key from
        // OpenAlertJobLog.
        if (usage != 21) window->KRStatus->setID(id);
        if (QMdiSubWindow* child = window->SubWindow()) {
            if (frmShell* shell = frmShell::Instance()) shell->mdi->setActiveSubWindow(child);
        }
        window->setFocus();
        return window;
    }
    if (usage != 21) {
        // Set before the refusal below, so CurrentJob names this job even when no window opens.
        CurrentJob = object;
        const auto params = paramsOf(object.get());
        const int t = jobTypeOf(params.get());
        // Types 0, 4 and 5 are exempt here, whereas sisterJob exempts only 4. The two tests are
        // therefore not interchangeable: a type 5 job with flag 8 is stopped by OpenJobDetails but
        // passes from OpenJobLog.
        if (t != 0 && t != 4 && t != 5 && params && !IsRestoreJob(params.get()) && (params->property("Flags").toInt() & 8)) {
            exclaim(QStringLiteral("You must use the Syncrest Management Console to ") +
                    (usage == 11 ? QStringLiteral("open the log") : QStringLiteral("view the details")) +
                    QStringLiteral(" of this job."));
            return nullptr;
        }
    }
    // These globals carry the request to the new window, so they are set before it is constructed
    // and loaded. StatusArg is put back to 0 after the load; StatusUsage keeps its value.
    StatusUsage = usage;
    StatusArg = id;
    auto* window = new frmStatus;
    QMdiSubWindow* child = nullptr;
    if (frmShell* shell = frmShell::Instance()) {
        // From here the subwindow owns the window, and closing it destroys both. Without a shell
        // the window stays a plain one with no owner.
        child = shell->mdi->addSubWindow(window);
        child->setAttribute(Qt::WA_DeleteOnClose);
        // The designed size, as far as the main window's client area allows.
        const QSize area = shell->mdi->viewport()->size();
        // What the title bar and borders add around the contents. A window 800 wide with a frame
        // of 16 in an area of 700 gets min(816, 700) = 700.
        const QSize frame = child->frameSize() - child->contentsRect().size();
        child->resize(std::min(window->width() + frame.width(), area.width()),
                      std::min(window->height() + frame.height(), area.height()));
        // The window is the context object, so the connection ends with it. The activation of any
        // other subwindow, or of none (null), counts as a deactivation.
        QObject::connect(shell->mdi, &QMdiArea::subWindowActivated, window, [window, child](QMdiSubWindow* active) {
            if (active == child) window->Form_Activate();
            else window->Form_Deactivate();
        });
    }
    // Loading may destroy the window; the guarded pointer shows that before it is touched again.
    QPointer<frmStatus> alive(window);
    const bool loaded = window->Form_Load();
    StatusArg = 0;
    // After a failed load, a window without a subwindow is deleted directly. Otherwise the
    // subwindow, if not visible, is deleted later from the event loop and takes the window along.
    if (!loaded || !alive) {
        if (alive && !child) delete window;
        else if (alive && child && !child->isVisible()) child->deleteLater();
        return nullptr;
    }
    if (child) frmShell::Instance()->mdi->setActiveSubWindow(child);
    return window;
}

// An item that is not a job goes to a usage 21 window. For a job, the refusal comes before its
// source is read, and a job without a source opens nothing.
void frmHelper::OpenJobDetails() {
    if (!ActiveList) return;
    std::shared_ptr<QObject> item(ActiveList->SelectedItem());
    if (!item) return;
    if (!Holdfast::AxIs(item.get(), "IAxJob")) {
        Holdfast::OpenStatusWindow(item, 21, 0);
        return;
    }
    if (sisterJob(item.get())) {
        exclaim(QStringLiteral("You must use the Syncrest Management Console to view the details of this job."));
        return;
    }
    std::unique_ptr<QObject> source(item->property("Source").value<QObject*>());
    if (!source) return;
    // Read before the window opens, because opening it may change the connection. A list whose
    // source was not connected is refreshed afterwards, and the selection is put back by row
    // index.
    const bool wasConnected = source->property("IsConnected").toBool();
    Holdfast::OpenStatusWindow(item, 10, 0);
    if (!wasConnected && ActiveList) {
        const int index = ActiveList->SelectedItemIndex();
        ActiveList->Refresh();
        ActiveList->setSelectedItemIndex(index);
    }
}

// No selection needs no test here: OpenStatusWindow returns at once for a null object and does its
// own refusal for the log.
void frmHelper::OpenJobLog() {
    if (!ActiveList) return;
    std::shared_ptr<QObject> item(ActiveList->SelectedItem());
    Holdfast::OpenStatusWindow(item, 11, 0);
}

// Goes from the alert to its job and passes the alert's key as the id, which the log window
// receives through setID or StatusArg. An alert without a job opens nothing.
void frmHelper::OpenAlertJobLog() {
    if (!ActiveList) return;
    std::unique_ptr<QObject> alert(ActiveList->SelectedItem());
    if (!Holdfast::AxIs(alert.get(), "IAxAlert")) return;
    std::shared_ptr<QObject> job(alert->property("Job").value<QObject*>());
    Holdfast::OpenStatusWindow(job, 11, alert->property("Key").toInt());
}

void frmHelper::CancelSelectedJob() {
    if (!ActiveList) return;
    std::shared_ptr<QObject> item(ActiveList->SelectedItem());
    if (!Holdfast::AxIs(item.get(), "IAxJob")) return;
    // Recorded ahead of the refusal and the question, so it stays set even if nothing is
    // cancelled.
    Holdfast::CurrentJob = item;
    if (sisterJob(item.get())) {
        exclaim(QStringLiteral("You must use the Syncrest Management Console to cancel this job."));
        return;
    }
    const QString text = QStringLiteral("Cancel ") + item->property("TypeName").toString() + QStringLiteral(" job \"") +
                         item->property("Name").toString() + QStringLiteral("\"?");
    if (ask(QStringLiteral("Cancel?"), text) == QMessageBox::Yes) QMetaObject::invokeMethod(item.get(), "CancelJob");
}

// Follows the steps of CancelSelectedJob, without the refusal for the sister product's jobs.
void frmHelper::CommitSelectedJob() {
    if (!ActiveList) return;
    std::shared_ptr<QObject> item(ActiveList->SelectedItem());
    if (!Holdfast::AxIs(item.get(), "IAxJob")) return;
    Holdfast::CurrentJob = item;
    const QString text = QStringLiteral("Commit ") + item->property("TypeName").toString() + QStringLiteral(" job \"") +
                         item->property("Name").toString() + QStringLiteral("\"?");
    if (ask(QStringLiteral("Commit?"), text) == QMessageBox::Yes) QMetaObject::invokeMethod(item.get(), "Commit");
}

// The question comes first, so the list is tested only after the answer. Rows that are not alerts
// are passed over, and the view is refreshed even when the user says no.
void frmHelper::DeleteSelectedAlerts() {
    if (ask(QStringLiteral("Delete?"), QStringLiteral("Delete selected alerts?")) == QMessageBox::Yes && ActiveList) {
        const int32_t count = ActiveList->ItemCount();
        // ActiveList is tested again on each pass, since a deletion may end the list.
        for (int32_t i = 0; i < count && ActiveList; ++i) {
            if (!ActiveList->Selected(i)) continue;
            std::unique_ptr<QObject> alert(ActiveList->Item(i));
            if (Holdfast::AxIs(alert.get(), "IAxAlert")) QMetaObject::invokeMethod(alert.get(), "Delete");
        }
    }
    RefreshView();
}

void frmHelper::ExplainAlert() {
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    // Only the alerts list (usage 14) of a tree window can be explained; elsewhere the command
    // does nothing.
    if (!tree || !tree->KR || tree->KR->Usage() != 14) return;
    std::unique_ptr<QObject> alert(tree->KR->SelectedItem());
    if (!Holdfast::AxIs(alert.get(), "IAxAlert")) return;
    // The low ten bits of the code select the topic, offset by 101, so contexts run from 101 to
    // 1124. A code of 0x40000005 gives 5 + 101 = 106.
    const int ctx = (alert->property("Code").toInt() & 0x3FF) + 101;
    Holdfast::LogMsg(QStringLiteral("WinHelp(") + QString::number(ctx) + u')');
    DesktopSeam().Help(this, QStringLiteral("qbalerts.hlp"), 1, ctx);
}

// CurrentAlert is set before the form is shown, so that it is in place while the form runs. The
// busy state is raised again even if the selection was no alert.
void frmHelper::OpenAlertProperties() {
    Holdfast::ShowBusy(false);
    std::shared_ptr<QObject> alert(ActiveList ? ActiveList->SelectedItem() : nullptr);
    if (Holdfast::AxIs(alert.get(), "IAxAlert")) {
        Holdfast::CurrentAlert = alert;
        Holdfast::ShowForm(QStringLiteral("frmAlertProps"), frmShell::Instance());
        focusShell();
    }
    Holdfast::ShowBusy(true);
}

void frmHelper::OpenAlertRouting() {
    // Cleared first so that a yes from an earlier dialog is not taken for an answer to this form.
    Holdfast::DialogOK = false;
    Holdfast::ShowBusy(false);
    Holdfast::ShowForm(QStringLiteral("frmAlertsProps"), frmShell::Instance());
    focusShell();
    Holdfast::ShowBusy(true);
}

// Needs no selection; as with OpenAlertRouting, the busy state is off only while the form is up.
void frmHelper::OpenReportSettings() {
    Holdfast::ShowBusy(false);
    Holdfast::ShowForm(QStringLiteral("frmReportProps"), frmShell::Instance());
    focusShell();
    Holdfast::ShowBusy(true);
}
