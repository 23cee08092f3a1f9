// The server object's version scans, reports, disaster recovery and
// catalog members. Long operations go on in the client library; their
// callbacks reach the console through the event bridge.
#include "axserver.h"

#include <vector>

#include "axbridge.h"
#include "axcatch.h"
#include "axreportcfg.h"
#include "axruleset.h"
#include "axtext.h"
#include "ob/obpath.h"
#include "ob/obreport.h"
#include "ob/observer.h"

using namespace ax;

namespace {

// The storage server is in its disaster-recovery start mode: members that
// only ask about the catalog answer "no" without a word.
constexpr uint32_t kInRecoveryMode = 0x9021100E;

// The console's dates: -1.0 and 0.0 stand for the times -1 and 0.
long timeOfDate(double date) {
    // The comparisons are exact, so only these two values bypass the date conversion. A date of
    // 0.5 already goes through axTimeFromDate, while 0.0 yields the time 0 and not the moment that
    // a date of zero would name.
    if (date == -1.0)
        return -1;
    if (date == 0.0)
        return 0;
    return long(axTimeFromDate(date));
}

// "\\SERVER\" and what follows.
std::u16string serverRooted(const QString& server, const QString& rest = QString()) {
    // The backslash after the server name is always written, even with no rest: "ALPHA" alone
    // gives "\\ALPHA\", and "ALPHA" with "X" gives "\\ALPHA\X".
    return (QStringLiteral("\\\\") + server + u'\\' + rest).toStdU16String();
}

// The dataset copies the last read found on tape; one list for the
// process, used on the GUI thread only.
std::vector<KRpmdrDatasetObjectStruct>& datasets() {
    // The list outlives every server object and is shared by them all, so an index above 0 reads
    // whatever the last index 0 call stored, whichever server that call was made on.
    static std::vector<KRpmdrDatasetObjectStruct> list;
    return list;
}

// The error convention, except that the recovery-mode code is dropped.
template <class T, class F>
T catalogCall(QObject* owner, T fallback, F work) {
    // Each failure ends in the fallback. Only a CObException with another code than the
    // recovery-mode one is reported; any other std::exception is dropped silently.
    try {
        return work();
    } catch (const CObException& e) {
        if (e.GetErrorCode() != kInRecoveryMode)
            axReportError(owner, int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
    return fallback;
}

} // namespace

void CAxServer::VersionScan(bool registry, const QString& Server, QObject* Ruleset, double starting, double ending,
                            int minsBetween, bool deleted) {
    if (!server_)
        return;
    axCatch(ownerList(), [&] {
        // The cast gives null for a missing object or one of another class; the scan then starts
        // with no rule set instead of failing.
        auto* rules = qobject_cast<CAxRuleset*>(Ruleset);
        // A registry scan starts at text 131 below the server's root, a file scan at the root
        // itself.
        CObHXStorePath path(serverRooted(Server, registry ? axString(131) : QString()));
        // The detour through uint32_t keeps a negative interval within 32 bits where unsigned long
        // is wider: -1 arrives as 4294967295. Results do not come back from this call but through
        // the two bridge callbacks.
        server_->VersionScanRun(registry, &path, rules ? rules->ruleset() : nullptr, timeOfDate(starting),
                                timeOfDate(ending), static_cast<unsigned long>(uint32_t(minsBetween)), deleted,
                                axBridgeFiles, axBridgeVersions, 0);
    });
}

void CAxServer::VersionScanCancel() {
    if (server_)
        axCatch(ownerList(), [&] { server_->VersionScanCancel(); });
}

void CAxServer::RunReport(int Flags, const QString& info) {
    if (server_)
        axCatch(ownerList(), [&] { server_->ReportRun(uint32_t(Flags), info.toStdU16String(), axBridgeReport, 0); });
}

void CAxServer::CancelReport() {
    if (server_)
        axCatch(ownerList(), [&] { server_->ReportCancel(); });
}

QString CAxServer::ReadReport() {
    if (!server_)
        return {};
    return axCatchOr(ownerList(), QString(), [&] {
        std::u16string text;
        server_->ReportRead(text);
        return axQ(text);
    });
}

QObject* CAxServer::ReportConfig() {
    if (!server_)
        return nullptr;
    auto config = std::make_unique<CObReportConfig>();
    // A failed read is reported but does not stop the member: the caller still gets an object,
    // over the configuration as it was constructed or as far as it was filled. Null is returned
    // only without a server.
    axCatch(ownerList(), [&] { server_->ReportConfigGet(*config); });
    return new CAxReportConfig(std::move(config));
}

void CAxServer::setReportConfig(QObject* config) {
    // Null, an object of another class or one without a configuration makes the put a silent
    // no-op.
    auto* object = qobject_cast<CAxReportConfig*>(config);
    if (server_ && object && object->config())
        axCatch(ownerList(), [&] { server_->ReportConfigSet(*object->config()); });
}

short CAxServer::DatasetRecoveryState() {
    // No server and a failed query both answer 1, so a caller cannot tell either from a state of 1
    // that the server reported.
    if (!server_)
        return 1;
    return axCatchOr(ownerList(), short(1), [&] { return short(server_->GetDatasetRecoveryState(nullptr)); });
}

void CAxServer::RunRecovery(short RecoveryType, short EnableType) {
    // Widening through int32_t keeps the sign bits, so -1 is passed on as 0xFFFFFFFF and not as
    // 0x0000FFFF.
    if (server_)
        axCatch(ownerList(), [&] { server_->DRStart(uint32_t(int32_t(RecoveryType)), uint32_t(int32_t(EnableType))); });
}

void CAxServer::MonitorRecovery(bool Enable) {
    if (!server_)
        return;
    axCatch(ownerList(), [&] {
        // The context handed to the callbacks is the client library's server, not this wrapper, so
        // they do not depend on this object staying alive. Disabling passes null callbacks and a
        // zero context through the same four setters.
        const uintptr_t context = Enable ? reinterpret_cast<uintptr_t>(server_) : 0;
        server_->DRSetSlotScanCallback(Enable ? axBridgeSlotScan : nullptr, context);
        server_->DRSetRestoreProgressCallback(Enable ? axBridgeRestoreProgress : nullptr, context);
        server_->DRSetRestoreCompleteCallback(Enable ? axBridgeRestoreComplete : nullptr, context);
        server_->DRSetStateChangeCallback(Enable ? axBridgeRecoveryState : nullptr, context);
    });
}

void CAxServer::CancelRecovery() {
    if (server_)
        axCatch(ownerList(), [&] { server_->DRCancel(); });
}

bool CAxServer::GetDataset(int Index, int* TapeID, double* Time) {
    if (!server_)
        return false;
    return axCatchOr(ownerList(), false, [&] {
        // Callers walk the list by asking for 0, 1, 2 and so on until false comes back. With three
        // copies on tape, indexes 0 to 2 succeed and index 3 empties the list; index 1 then fails
        // too, until index 0 reads the tapes' datasets again.
        auto& list = datasets();
        if (Index == 0)
            server_->DRGetDatasets(list);
        // The sign is tested before the conversion to size_t. A negative index empties the list
        // just as one past the end does, and an empty read makes index 0 itself return false.
        if (Index < 0 || std::size_t(Index) >= list.size()) {
            list.clear();
            return false;
        }
        const KRpmdrDatasetObjectStruct& record = list[std::size_t(Index)];
        if (TapeID)
            *TapeID = int(record.TapeId);
        if (Time)
            *Time = axDateFromTime(int32_t(record.Time));
        return true;
    });
}

bool CAxServer::GetScanProgress(int* NumScanned, int* NumTotal) {
    if (!server_)
        return false;
    // A failed query returns true, the same answer as a finished scan, and leaves both counts
    // untouched; without a server the answer is false.
    return axCatchOr(ownerList(), true, [&] {
        uint32_t scanned = 0, total = 0;
        int done = 0;
        server_->DRScanProgressGet(&scanned, &total, &done);
        if (NumScanned)
            *NumScanned = int(scanned);
        if (NumTotal)
            *NumTotal = int(total);
        return done != 0;
    });
}

void CAxServer::GetRestoreProgress(int* TapeID, short* Stage) {
    if (!server_)
        return;
    axCatch(ownerList(), [&] {
        uint16_t tape = 0;
        uint32_t stage = 0;
        server_->DRRestoreProgressGet(&tape, &stage);
        if (TapeID)
            *TapeID = int(tape);
        if (Stage)
            *Stage = short(stage);
    });
}

void CAxServer::RestoreSpecific(int TapeID, double Time) {
    if (!server_)
        return;
    axCatch(ownerList(), [&] {
        // Value initialisation zeroes whatever fields of the record are not set below.
        KRpmdrDatasetObjectStruct dataset{};
        // Only the low 16 bits of the tape number are kept, so 65537 selects tape 1.
        dataset.TapeId = uint16_t(uint32_t(TapeID) & 0xFFFF);
        dataset.Time = uint32_t(timeOfDate(Time));
        server_->DRRestoreSpecific(&dataset);
    });
}

bool CAxServer::GotRegistryOf(const QString& Server) {
    if (!server_)
        return false;
    return catalogCall(ownerList(), false,
                       [&] { return server_->IsRegistryAvailableForRestore(Server.toStdU16String()) != 0; });
}

bool CAxServer::GotCatalogOf(const QString& Server) {
    if (!server_)
        return false;
    return catalogCall(ownerList(), false, [&] {
        std::vector<CObNormalizedString> servers;
        server_->GetCatalogServers(servers);
        // The match is exact, case included, and is made against the full name, not the normalized
        // one.
        const std::u16string wanted = Server.toStdU16String();
        for (const CObNormalizedString& one : servers)
            if (one.GetFullString() == wanted)
                return true;
        return false;
    });
}

int CAxServer::CatalogServerCount() {
    if (!server_)
        return 0;
    return catalogCall(ownerList(), 0, [&] {
        std::vector<CObNormalizedString> servers;
        // The servers are read anew on each call here and in CatalogServer, so the count may be
        // stale by the time an index based on it is used; CatalogServer checks the range against
        // its own read.
        server_->GetCatalogServers(servers);
        return int(servers.size());
    });
}

void CAxServer::CatalogServer(int Index, QString* FullName, QString* Normname) {
    if (!server_)
        return;
    // Unlike the count, this goes through axCatch, which knows no exception for the recovery-mode
    // code. An index out of range returns quietly with both outputs unchanged.
    axCatch(ownerList(), [&] {
        std::vector<CObNormalizedString> servers;
        server_->GetCatalogServers(servers);
        if (Index < 0 || std::size_t(Index) >= servers.size())
            return;
        const CObNormalizedString& one = servers[std::size_t(Index)];
        if (FullName)
            *FullName = axQ(one.GetFullString());
        if (Normname)
            *Normname = axQ(one.GetNormString());
    });
}

QString CAxServer::CatalogVolumesOf(const QString& Server) {
    QString result;
    if (!server_)
        return result;
    axCatch(ownerList(), [&] {
        CObHXStorePath path(serverRooted(Server));
        // The open stands outside the inner try, so a failed open leaves no handle to close. Once
        // it succeeds, the handle is closed on both ways out.
        void* h = server_->HXScanOpen(&path, -1, 1, 0, 1);
        try {
            CObHXStorePath* child = nullptr;
            while (server_->HXScanNext(h, &child)) {
                // Each child path becomes owned here and is deleted at the end of its round, even
                // if appending its name throws.
                const std::unique_ptr<CObHXStorePath> entry(child);
                // Names are joined without a separator: entries "C" and "D" give "CD". The result
                // lives outside the guarded work, so a scan that fails midway still returns the
                // names found so far.
                if (entry)
                    result += axQ(entry->GetFileName());
            }
        } catch (...) {
            server_->HXScanClose(h);
            throw;
        }
        server_->HXScanClose(h);
    });
    return result;
}

void CAxServer::CatalogDelete(const QString& EntryName) {
    if (!server_)
        return;
    axCatch(ownerList(), [&] {
        // The entry name is used as the whole path; no server root is put in front of it as the
        // scans do.
        CObHXStorePath path(EntryName.toStdU16String());
        server_->CatalogDelete(&path);
    });
}
