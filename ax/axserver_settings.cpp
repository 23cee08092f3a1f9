// The server object's script, destination, job and settings members.
// Failures follow the error convention and give the member's default.
#include "axserver.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "axalert.h"
#include "axcatch.h"
#include "axjob.h"
#include "axjobparams.h"
#include "axpolicy.h"
#include "axruleset.h"
#include "axtape.h"
#include "axtext.h"
#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/objob.h"
#include "ob/observer.h"
#include "ob/obtape.h"

using namespace ax;

namespace {

// Creates scripts, edits the list of target servers, starts and looks up jobs, and reads or writes
// server settings. Arguments that arrive as QObject are cast to the expected wrapper first, and a
// wrong type makes the call do nothing. Records read from the server are handed to new wrapper
// objects that are returned to the caller. Without a server, members return null, zero, false or
// an empty string, except HasTriedToConnect.
constexpr uint32_t kJobScript = 4;
constexpr uint32_t kPolicyDisabled = 1;
constexpr uint32_t kRunToCompletion = 1;
// The server does not list the name among its target servers.
constexpr uint32_t kNotATarget = 0x902C2001;

// PolicyCount reads the scanRep part of the parameter union only for these job types; for another
// type those bytes may belong to a different member.
bool isReplication(uint32_t jobtype) { return jobtype == 1 || jobtype == 2 || jobtype == 3 || jobtype == 10; }

// Walks a policy find to its end, closing it however the walk ends.
template <class F>
void eachPolicy(CObServer* server, void* handle, F&& f) {
    // One policy buffer is refilled for each step, so the callback must copy anything it wants to
    // keep. An exception from the callback also closes the handle.
    try {
        CObPolicy policy;
        while (server->POFindNext(handle, policy))
            f(policy);
    } catch (...) {
        server->POFindClose(handle);
        throw;
    }
    server->POFindClose(handle);
}

} // namespace

QObject* CAxServer::CreateScript(const QString& Name, const QString& Command) {
    if (!server_)
        return nullptr;
    auto policy = std::make_unique<CObPolicy>();
    // The schedule stays on the server when a later step fails: it is
    // never on and belongs to nothing the console shows.
    const bool made = axCatch(ownerList(), [&] {
        CObTimeSchedule schedule;
        schedule.m_pServer = server_;
        // Fills the table with the character '0', not with zero bytes, so no time is enabled.
        std::memset(schedule.m_Sched.aEnableTimes, '0', sizeof schedule.m_Sched.aEnableTimes);
        schedule.Create();

        policy->m_pServer = server_;
        policy->m_Name = axU(Name);
        // The ID is read after the schedule's Create, so the schedule has to be made before the
        // policy.
        policy->m_SchedID = schedule.m_Sched.idSched;
        policy->m_Flags = kPolicyDisabled;
        policy->m_JobParams.jobtype = kJobScript;
        KRpsScriptParamsStruct& script = policy->m_JobParams.U.script;
        script.Flags = kRunToCompletion;
        const std::u16string cmd = axU(Command);
        // Copies at most one character less than the field holds and leaves the last element
        // alone. For a field of 10, a command of 12 characters is cut to 9.
        std::copy_n(cmd.data(), std::min(cmd.size(), std::size(script.cmd) - 1), script.cmd);
        policy->Create(nullptr);
    });
    if (!made)
        return nullptr;
    // Ownership of the policy moves to the wrapper. Before this point, a failed creation frees it
    // through the unique_ptr.
    auto* object = new CAxPolicy(std::move(policy));
    object->setOwnerList(ownerList());
    return object;
}

bool CAxServer::DSAdd(const QString& Name) {
    if (!server_)
        return false;
    const std::u16string name = axU(Name);
    try {
        // Removing the name first lets the add start without an entry of that name.
        server_->DSRemove(name);
    } catch (...) {
        // Not listed yet is the usual case; the add below reports the rest.
    }
    return axCatchOr(ownerList(), false, [&] { return server_->DSAdd(name), true; });
}

void CAxServer::DSRemove(const QString& Name) {
    if (!server_)
        return;
    try {
        server_->DSRemove(axU(Name));
    } catch (const CObException& e) {
        // A name that is not listed already meets the caller's wish, so this code is no error.
        // Handling it needs the error code, which is why the call is not wrapped in axCatch.
        if (e.GetErrorCode() == kNotATarget)
            return;
        axReportError(ownerList(), int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
}

void CAxServer::RunJob(const QString& Name, QObject* Server, QObject* params, QObject* Ruleset) {
    auto* destination = qobject_cast<CAxServer*>(Server);
    auto* job = qobject_cast<CAxJobParams*>(params);
    auto* rules = qobject_cast<CAxRuleset*>(Ruleset);
    // qobject_cast gives null for a null pointer as well as for a wrong type, so one test covers
    // both for the three objects. Nothing is reported in that case.
    if (!server_ || !destination || !job || !rules)
        return;
    const std::u16string name = axU(Name);
    axCatch(ownerList(), [&] { server_->JobRun(name.c_str(), &job->record(), destination->server(), rules->ruleset()); });
}

QObject* CAxServer::SystemJob() {
    if (!server_)
        return nullptr;
    return axCatchOr(ownerList(), static_cast<QObject*>(nullptr), [&]() -> QObject* {
        auto job = std::make_unique<CObJob>();
        void* h = server_->JFindOpen(1);
        int found = 0;
        try {
            found = server_->JFindNext(h, *job);
        } catch (...) {
            server_->JFindClose(h);
            throw;
        }
        server_->JFindClose(h);
        // The job record is destroyed when this lambda returns, so CAxJob must take what it needs
        // in its constructor. When no job is found the caller still gets an object, built from
        // null.
        return new CAxJob(found ? job.get() : nullptr);
    });
}

QObject* CAxServer::Janitor() {
    if (!server_)
        return nullptr;
    return axCatchOr(ownerList(), static_cast<QObject*>(nullptr), [&]() -> QObject* {
        auto policy = std::make_unique<CObPolicy>();
        void* h = server_->POFindOpen();
        int found = 0;
        try {
            found = server_->POFindNext(h, *policy);
        } catch (...) {
            server_->POFindClose(h);
            throw;
        }
        server_->POFindClose(h);
        // An empty find gives null here, unlike SystemJob, which returns an object either way.
        if (!found)
            return nullptr;
        auto* object = new CAxPolicy(std::move(policy));
        object->setOwnerList(ownerList());
        return object;
    });
}

int CAxServer::PolicyCount(int DestType) {
    if (!server_)
        return 0;
    // Kept outside the lambda, so a failure during the walk returns the policies counted so far.
    int count = 0;
    axCatch(ownerList(), [&] {
        eachPolicy(server_, server_->POFindAllOpen(), [&](const CObPolicy& p) {
            const KRpsJobParamsStruct& j = p.m_JobParams;
            // The type test must come first: it guards the read of the union member after it.
            if (isReplication(j.jobtype) && j.U.scanRep.common.DestStore == uint32_t(DestType))
                ++count;
        });
    });
    return count;
}

QObject* CAxServer::AlertConfiguration() {
    if (!server_)
        return nullptr;
    QObject* made = axCatchOr(ownerList(), static_cast<QObject*>(nullptr), [&]() -> QObject* {
        return new CAxAlertConfiguration(server_->GetAlertConfiguration());
    });
    // A failed read gives a default configuration object, so the caller sees null only when there
    // is no server.
    return made ? made : new CAxAlertConfiguration();
}

QString CAxServer::DriveMappingPrefix() {
    if (!server_)
        return {};
    return axCatchOr(ownerList(), QString(), [&] { return axQ(server_->GetDefaultDriveMappingPrefix()); });
}

void CAxServer::setDriveMappingPrefix(const QString& prefix) {
    if (server_)
        axCatch(ownerList(), [&] { server_->SetDefaultDriveMappingPrefix(axU(prefix)); });
}

QString CAxServer::OSVersion() {
    if (!server_)
        return {};
    return axCatchOr(ownerList(), QString(), [&] {
        uint32_t major = 0, minor = 0, build = 0;
        std::u16string pack;
        server_->GetOSInformation(&major, &minor, &build, pack);
        QStringList values{QString::number(major), QString::number(minor), QString::number(build)};
        // Message 103 takes three values and 102 takes the service pack as a fourth. Version 6.1
        // build 7601 with an empty pack passes "6", "1" and "7601" to 103.
        if (pack.empty())
            return axFormat(103, values);
        return axFormat(102, values << axQ(pack));
    });
}

QObject* CAxServer::RotationInfo() {
    if (!server_)
        return nullptr;
    return axCatchOr(ownerList(), static_cast<QObject*>(nullptr), [&]() -> QObject* {
        auto offsite = std::make_unique<CObRotationInfo>();
        auto legacy = std::make_unique<CObRotationInfo>();
        unsigned long options = 0;
        // One call fills both records and the options. The wrapper then takes ownership of both,
        // and setRotationInfo sends the three back together.
        server_->GetRotationInfo(*offsite, *legacy, &options);
        return new CAxRotationInfo(std::move(offsite), std::move(legacy), uint32_t(options));
    });
}

void CAxServer::setRotationInfo(QObject* info) {
    auto* rotation = qobject_cast<CAxRotationInfo*>(info);
    if (server_ && rotation)
        axCatch(ownerList(),
                [&] { server_->SetRotationInfo(rotation->offsite(), rotation->legacy(), rotation->options()); });
}

QObject* CAxServer::SMTPConfig() {
    if (!server_)
        return nullptr;
    KRtiSMTPSettingsStruct record{};
    // The record is cleared again after a failure, since the call may have filled part of it. The
    // caller then gets an object with zeroed settings, not null.
    if (!axCatch(ownerList(), [&] { server_->ReadSMTPSettings(&record); }))
        record = {};
    return new CAxSMTPConfig(&record);
}

void CAxServer::setSMTPConfig(QObject* config) {
    auto* smtp = qobject_cast<CAxSMTPConfig*>(config);
    if (server_ && smtp)
        axCatch(ownerList(), [&] { server_->WriteSMTPSettings(&smtp->record()); });
}

int CAxServer::CacheFree() {
    if (!server_)
        return 0;
    return axCatchOr(ownerList(), 0, [&] { return int(server_->GetHXCacheFree()); });
}

void CAxServer::setCacheFree(int megabytes) {
    if (server_)
        axCatch(ownerList(), [&] { server_->SetHXCacheFree(uint32_t(megabytes)); });
}

// The two fallbacks differ: no server answers true, while a failed query answers false.
bool CAxServer::HasTriedToConnect() {
    if (!server_)
        return true;
    return axCatchOr(ownerList(), false, [&] { return server_->HasConnectBeenDone() != 0; });
}
