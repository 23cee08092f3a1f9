/*
 * Exposes a job of the client library as an automation object. The constructor copies the job, and
 * the plain properties answer from that copy, while main status, state, cancelling, committing and
 * comparing call the job's own methods. Those calls run under axCatch with the owner, except
 * State, which uses axUncaught, and CancelJob, which sorts its errors itself. The member table
 * lists the names, kinds and types of what callers can reach.
 */
#include "axjob.h"

#include "axcatch.h"
#include "axjobparams.h"
#include "axserver.h"
#include "axtext.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

const AxMember kJobMembers[] = {
    {1, "Name", AxKind::PropRW, AxType::String, {}},
    {2, "Destination", AxKind::PropRO, AxType::Object, {}},
    {3, "Source", AxKind::PropRO, AxType::Object, {}},
    {4, "Contact", AxKind::PropRO, AxType::Object, {}},
    {5, "Started", AxKind::PropRO, AxType::Date, {}},
    {6, "MainStatus", AxKind::PropRO, AxType::String, {}},
    {7, "JobID", AxKind::PropRO, AxType::I4, {}},
    {8, "Type", AxKind::PropRO, AxType::I2, {}},
    {9, "State", AxKind::PropRO, AxType::I2, {}},
    {10, "TypeName", AxKind::PropRO, AxType::String, {}},
    {11, "StateName", AxKind::PropRO, AxType::String, {}},
    {12, "JobParams", AxKind::PropRO, AxType::Object, {}},
    {13, "CancelJob", AxKind::Method, AxType::Void, {}},
    {14, "Commit", AxKind::Method, AxType::Void, {}},
    {15, "IsSameJob", AxKind::Method, AxType::Bool, {{"Job", AxType::Object}}},
};
const AxInterface kJobInterface{"IAxJob", "{80B14A60-5C8D-11D0-8423-F0B46D000000}", kJobMembers};
const AxRegisterInterface kJobRegistered(kJobInterface);

// The server cannot be reached.

} // namespace

CAxJob::CAxJob(const CObJob* job, short usage) : usage_(usage) {
    if (job)
        job_.CopyTo(*job);
}

QString CAxJob::Name() const { return axQ(job_.m_Name); }
// Each read makes a new wrapper, so two reads give different QObjects for one server.
QObject* CAxJob::Destination() const { return new CAxServer(job_.m_pDestination); }
QObject* CAxJob::Source() const { return new CAxServer(job_.m_pSource); }
QObject* CAxJob::Contact() const { return new CAxServer(job_.m_pServer); }
double CAxJob::Started() const { return axDateOfTime(job_.m_Started); }

QString CAxJob::MainStatus() {
    QString text;
    axCatch(owner_, [&] {
        CObKRStatus status;
        job_.GetMainStatus(status);
        text = axQ(status.GetMessageW());
    });
    return text;
}

int CAxJob::JobID() const { return int(job_.m_Descriptor.jobID); }
// The property is a 16-bit I2, so the upper half of jobtype is masked off.
short CAxJob::Type() const { return short(job_.m_JobParams.jobtype & 0xFFFF); }

short CAxJob::State() {
    // A historic job answers with the state it was copied with; other usages ask through GetState.
    if (usage_ == kHistoric)
        return short(job_.m_State);
    short state = 0;
    axUncaught([&] { state = short(job_.GetState()); });
    return state;
}

QString CAxJob::TypeName() const { return JobTypeText(job_.m_JobParams); }
QString CAxJob::StateName() { return JobStateText(*this); }
QObject* CAxJob::JobParams() const { return new CAxJobParams(&job_.m_JobParams); }

void CAxJob::CancelJob() {
    try {
        job_.CancelJob();
    } catch (const CObException& e) {
        // Only kAxNotAvailable gets the warning box below. That path skips axReportError, so it
        // sets LastError on the owner by hand.
        if (e.GetErrorCode() != kAxNotAvailable)
            return (void)axReportError(owner_, int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()));
        if (owner_)
            owner_->setProperty("LastError", int(e.GetErrorCode()));
        UiSeam().MessageBox(nullptr, axString(85), QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok);
    }
}

void CAxJob::Commit() {
    axCatch(owner_, [&] { job_.CommitJob(); });
}

bool CAxJob::IsSameJob(QObject* Job) {
    auto* other = qobject_cast<CAxJob*>(Job);
    // The cast gives null for a null argument as well as for an object of another class, and both
    // fail the call here.
    if (!other) {
        axFailCall(QStringLiteral("IsSameJob: the argument is not a job object"));
        return false;
    }
    bool same = false;
    axCatch(owner_, [&] { same = job_.IsSameJob(&other->job_) != 0; });
    return same;
}
