/*
 * Lets the console read and drive one server: calls are forwarded to a CObServer and the results
 * turned into Qt types. The member table gives the dispatcher the ids and signatures. Methods that
 * need the server first deal with a null server_, answering with the stored name or an empty, zero
 * or null value, and then do work that can throw inside guarded(), which supplies a fallback. Find
 * walks hold an open handle that must be closed when the walk ends or throws. Policies, rulesets
 * and pairs made here are handed the owner list before they go to the console.
 */
#include "axserver.h"

#include <QWidget>

#include <array>
#include <vector>

#include "axapp.h"
#include "axcatch.h"
#include "axdispatch.h"
#include "axpair.h"
#include "axpolicy.h"
#include "axruleset.h"
#include "axstate.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"

using namespace ax;

namespace {

// Rows are not sorted by id. Callers bind to the number, so a row can move but its id and
// parameter list have to stay. The Ref types mark arguments through which a call hands values
// back.
const AxMember kServerMembers[] = {
    {1, "Name", AxKind::PropRO, AxType::String, {}},
    {2, "IsTS", AxKind::PropRO, AxType::Bool, {}},
    {3, "IsConnected", AxKind::PropRO, AxType::Bool, {}},
    {4, "DSCount", AxKind::PropRO, AxType::I4, {}},
    {5, "VolumeList", AxKind::PropRO, AxType::String, {}},
    {6, "Exclusions", AxKind::PropRW, AxType::Object, {}},
    {7, "VersionString", AxKind::PropRO, AxType::String, {}},
    {8, "BuildNumber", AxKind::PropRO, AxType::I4, {}},
    {9, "ChecksumOK", AxKind::PropRO, AxType::Bool, {}},
    {10, "AlertCount", AxKind::PropRO, AxType::I4, {}},
    {22, "HostName", AxKind::PropRO, AxType::String, {}},
    {23, "IPAddress", AxKind::PropRO, AxType::String, {}},
    {24, "PPCount", AxKind::PropRO, AxType::I4, {}},
    {25, "DestName", AxKind::PropRW, AxType::String, {}},
    {26, "FullName", AxKind::PropRO, AxType::String, {}},
    {43, "AnyUnmountedActiveTapes", AxKind::PropRO, AxType::Bool, {}},
    {45, "IsDiscovered", AxKind::PropRO, AxType::Bool, {}},
    {46, "Connect", AxKind::Method, AxType::Void, {}},
    {47, "Disconnect", AxKind::Method, AxType::Void, {}},
    {48, "PPDelete", AxKind::Method, AxType::Void, {{"ID", AxType::I4}}},
    {49, "TSLookup", AxKind::Method, AxType::Void, {{"ID", AxType::I4}, {"TimeSchedule", AxType::Object}}},
    {50, "ALDelete", AxKind::Method, AxType::Void, {{"ID", AxType::I4}}},
    {51, "POLookup", AxKind::Method, AxType::Object, {{"ID", AxType::I4}}},
    {57, "PPCreate", AxKind::Method, AxType::Object, {{"Source", AxType::Object}}},
    {78, "LibraryName", AxKind::Method, AxType::String, {{"Index", AxType::I4}}},
    {79, "PPMappingCheck", AxKind::Method, AxType::String, {{"Source", AxType::Object}, {"mappings", AxType::String}}},
    {88, "DSExists", AxKind::IndexedRO, AxType::Bool, {{"TSName", AxType::String}}},
    {90, "GetServerByName", AxKind::Method, AxType::Object, {{"FullName", AxType::String}}},
    {81, "Import", AxKind::Method, AxType::String, {{"Filename", AxType::String}, {"Flags", AxType::String}}},
    {82, "Export", AxKind::Method, AxType::String, {{"Filename", AxType::String}, {"Flags", AxType::String}}},
    {11, "AuthSupplied", AxKind::PropWO, AxType::Bool, {}},
    {12, "AuthWaiting", AxKind::PropRO, AxType::Bool, {}},
    {13, "AuthError", AxKind::PropRO, AxType::String, {}},
    {14, "AuthUser", AxKind::PropRW, AxType::String, {}},
    {15, "AuthDomain", AxKind::PropRW, AxType::String, {}},
    {16, "AuthPassword", AxKind::PropWO, AxType::String, {}},
    {17, "AuthFlags", AxKind::PropRW, AxType::I4, {}},
    {18, "IsProtocolBad", AxKind::PropRO, AxType::Bool, {}},
    {19, "SystemJob", AxKind::PropRO, AxType::Object, {}},
    {20, "AlertConfiguration", AxKind::PropRO, AxType::Object, {}},
    {21, "DriveMappingPrefix", AxKind::PropRW, AxType::String, {}},
    {27, "OSVersion", AxKind::PropRO, AxType::String, {}},
    {28, "Janitor", AxKind::PropRO, AxType::Object, {}},
    {29, "RotationInfo", AxKind::PropRW, AxType::Object, {}},
    {30, "OffsiteTapeStatus", AxKind::PropRO, AxType::String, {}},
    {31, "RemoveOffsite", AxKind::PropRW, AxType::Bool, {}},
    {32, "NumSlots", AxKind::PropRO, AxType::I4, {}},
    {33, "CacheFree", AxKind::PropRW, AxType::I4, {}},
    {35, "LibrariesArePaused", AxKind::PropRO, AxType::Bool, {}},
    {36, "NumberOfLibraries", AxKind::PropRO, AxType::I4, {}},
    {37, "NumEmptySlots", AxKind::PropRO, AxType::I4, {}},
    {40, "LibrariesHaveActionPending", AxKind::PropRO, AxType::Bool, {}},
    {41, "HasTriedToConnect", AxKind::PropRO, AxType::Bool, {}},
    {42, "SMTPConfig", AxKind::PropRW, AxType::Object, {}},
    {52, "CreateScript", AxKind::Method, AxType::Object, {{"Name", AxType::String}, {"Command", AxType::String}}},
    {53, "DSRemove", AxKind::Method, AxType::Void, {{"Name", AxType::String}}},
    {54, "AuthGo", AxKind::Method, AxType::Void, {}},
    {56, "DSAdd", AxKind::Method, AxType::Bool, {{"Name", AxType::String}}},
    {58, "RunJob", AxKind::Method, AxType::Void,
     {{"Name", AxType::String}, {"Server", AxType::Object}, {"params", AxType::Object}, {"Ruleset", AxType::Object}}},
    {59, "PauseLibraries", AxKind::Method, AxType::Void, {}},
    {60, "ResumeLibraries", AxKind::Method, AxType::Void, {}},
    {61, "CloseLibraries", AxKind::Method, AxType::Void, {}},
    {62, "OpenLibraries", AxKind::Method, AxType::Bool, {}},
    {83, "PolicyCount", AxKind::IndexedRO, AxType::I4, {{"DestType", AxType::I4}}},
    {87, "NumTapeActions", AxKind::IndexedRO, AxType::I4, {{"OLMs", AxType::Bool}}},
    {89, "TapeAction", AxKind::IndexedRO, AxType::Object, {{"Index", AxType::I2}}},
    {80, "FixTapeActions", AxKind::Method, AxType::Void, {}},
    {75, "DeleteTapeActions", AxKind::Method, AxType::Void, {}},
    {74, "VersionScan", AxKind::Method, AxType::Void,
     {{"registry", AxType::Bool}, {"Server", AxType::String}, {"Ruleset", AxType::Object}, {"starting", AxType::Date},
      {"ending", AxType::Date}, {"minsBetween", AxType::I4}, {"deleted", AxType::Bool}}},
    {63, "VersionScanCancel", AxKind::Method, AxType::Void, {}},
    {77, "RunReport", AxKind::Method, AxType::Void, {{"Flags", AxType::I4}, {"info", AxType::String}}},
    {64, "CancelReport", AxKind::Method, AxType::Void, {}},
    {65, "ReadReport", AxKind::Method, AxType::String, {}},
    {34, "ReportConfig", AxKind::PropRW, AxType::Object, {}},
    {39, "DatasetRecoveryState", AxKind::PropRO, AxType::I2, {}},
    {66, "RunRecovery", AxKind::Method, AxType::Void, {{"RecoveryType", AxType::I2}, {"EnableType", AxType::I2}}},
    {67, "MonitorRecovery", AxKind::Method, AxType::Void, {{"Enable", AxType::Bool}}},
    {68, "CancelRecovery", AxKind::Method, AxType::Void, {}},
    {69, "GetDataset", AxKind::Method, AxType::Bool,
     {{"Index", AxType::I4}, {"TapeID", AxType::I4Ref}, {"Time", AxType::DateRef}}},
    {70, "GetScanProgress", AxKind::Method, AxType::Bool, {{"NumScanned", AxType::I4Ref}, {"NumTotal", AxType::I4Ref}}},
    {71, "GetRestoreProgress", AxKind::Method, AxType::Void, {{"TapeID", AxType::I4Ref}, {"Stage", AxType::I2Ref}}},
    {72, "RestoreSpecific", AxKind::Method, AxType::Void, {{"TapeID", AxType::I4}, {"Time", AxType::Date}}},
    {85, "GotRegistryOf", AxKind::IndexedRO, AxType::Bool, {{"Server", AxType::String}}},
    {84, "GotCatalogOf", AxKind::IndexedRO, AxType::Bool, {{"Server", AxType::String}}},
    {38, "CatalogServerCount", AxKind::PropRO, AxType::I4, {}},
    {73, "CatalogServer", AxKind::Method, AxType::Void,
     {{"Index", AxType::I4}, {"FullName", AxType::StringRef}, {"Normname", AxType::StringRef}}},
    {86, "CatalogVolumesOf", AxKind::IndexedRO, AxType::String, {{"Server", AxType::String}}},
    {76, "CatalogDelete", AxKind::Method, AxType::Void, {{"EntryName", AxType::String}}},
};
const AxInterface kIAxServer{"IAxServer", "{48BCF9B4-3CC5-11D0-AE58-00A0249C52FC}", kServerMembers};
const AxRegisterInterface regServer(kIAxServer);

// The control library's string table.
const QString kTapeLibrary = QStringLiteral("Tape Library");           // 220
const QString kPaused = QStringLiteral(" *PAUSED*");                   // 242
const QString kRequestsPending = QStringLiteral(" requests pending");  // 243
const QString kAttention = QStringLiteral(" attention needed !");      // 244

QString q(const std::u16string& s) { return QString::fromStdU16String(s); }

} // namespace

QString ax::axServerName(const CObServer* server) {
    return server ? QString::fromStdU16String(server->m_DisplayName) : QString();
}

// server may be null. name is then what Name, HostName, IPAddress, DestName and FullName answer
// with; when there is a server, they do not read it.
CAxServer::CAxServer(CObServer* server, const QString& name) : name_(name), server_(server) {}

CAxServer::~CAxServer() = default;

// Runs work and gives fallback in place of its result when it throws. T comes from the fallback,
// which is why callers cast nullptr to QObject* and why calls without a result return 0. With
// toOwner false, axCatchOr gets a null owner list; ChecksumOK and GetServerByName ask for that.
template <class T, class F>
T CAxServer::guarded(T fallback, F work, bool toOwner) {
    return axCatchOr(toOwner ? ownerList() : nullptr, std::move(fallback), work);
}

QString CAxServer::Name() const { return server_ ? q(server_->m_DisplayName) : name_; }

bool CAxServer::IsConnected() const { return server_ && server_->IsConnected(); }

// Counts by walking the servers the find handle yields and, as a side effect, puts their display
// names into the owner list's window title when that list is a widget. Asking for the number thus
// also changes what is on screen.
int CAxServer::DSCount() {
    if (!server_)
        return 0;
    return guarded(0, [&] {
        int count = 0;
        QString names;
        void* h = server_->DSFindOpen();
        // The handle has to be closed on both ways out. The rethrow after closing is what lets
        // guarded() see the failure and return 0.
        try {
            while (CObServer* ds = server_->DSFindNext(h)) {
                ++count;
                // Names are added with a space in front, and mid(1) below drops the first one: " A
                // B" becomes "A B". With no servers the title is set to an empty string.
                names += u' ' + q(ds->m_DisplayName);
            }
        } catch (...) {
            server_->DSFindClose(h);
            throw;
        }
        server_->DSFindClose(h);
        if (auto* list = qobject_cast<QWidget*>(ownerList()))
            list->setWindowTitle(names.mid(1));
        return count;
    });
}

QString CAxServer::VolumeList() {
    // Also the answer without a server or after a failure, so the console gets 26 characters in
    // those cases too and can index by position.
    const QString none(26, u'0');
    if (!server_)
        return none;
    return guarded(none, [&] {
        uint8_t table[26] = {};
        server_->VolumeList(table);
        QString out = none;
        // A table value becomes the character that many places after '0', so 3 gives '3'. This
        // reads as a digit for values 0 to 9; 10 would give ':'.
        for (int i = 0; i < 26; ++i)
            out[i] = QChar(u'0' + table[i]);
        return out;
    });
}

QString CAxServer::VersionString() {
    if (!server_)
        return {};
    return guarded(QString(), [&] { return q(server_->GetServerVersionString()); });
}

bool CAxServer::ChecksumOK() {
    if (!server_)
        return false;
    return guarded(false, [&] { return server_->DoesRpcChecksumMatch() != 0; }, false);
}

int CAxServer::AlertCount() {
    if (!server_)
        return 0;
    return guarded(0, [&] { return int(server_->GetNumberAlerts()); });
}

// Without a server the stored name comes back, while a failed call gives an empty string, so the
// two cases differ for the caller.
QString CAxServer::HostName() {
    if (!server_)
        return name_;
    return guarded(QString(), [&] { return q(server_->GetHostName()); });
}

QString CAxServer::IPAddress() {
    if (!server_)
        return name_;
    return guarded(QString(), [&] { return q(server_->GetIPAddress()); });
}

int CAxServer::PPCount() {
    if (!server_)
        return 0;
    return guarded(0, [&] {
        int count = 0;
        void* h = server_->PPFindOpen();
        // As in DSCount, close on both ways out and rethrow, so that a walk that breaks off gives
        // 0 and not a partial count.
        try {
            while (server_->PPFindNext(h))
                ++count;
        } catch (...) {
            server_->PPFindClose(h);
            throw;
        }
        server_->PPFindClose(h);
        return count;
    });
}

QString CAxServer::DestName() const { return server_ ? q(server_->m_AliasName) : name_; }

// Changes the alias held in the server object and makes no call on it. Without a server the new
// name is dropped and DestName goes on returning name_.
void CAxServer::setDestName(const QString& name) {
    if (server_)
        server_->m_AliasName = name.toStdU16String();
}

QString CAxServer::FullName() const { return server_ ? q(server_->m_FullName) : name_; }

bool CAxServer::AnyUnmountedActiveTapes() {
    if (!server_)
        return false;
    return guarded(false, [&] { return server_->AreAnyUnmountedActiveTapes() != 0; });
}

bool CAxServer::IsDiscovered() const { return server_ && server_->m_bDiscovered; }

// A failure ends in guarded(), so the call returns normally either way and the caller has to read
// IsConnected to learn the outcome.
void CAxServer::Connect() {
    if (server_)
        guarded(0, [&] { return server_->Connect(), 0; });
}

// No handler here: a failure reaches the console as a failed call.
void CAxServer::Disconnect() {
    if (server_)
        server_->Disconnect();
}

// Ids are unsigned in the server but travel as signed I4, so one above 2147483647 arrives
// negative; the cast restores it, -1 becoming 4294967295.
void CAxServer::PPDelete(int ID) {
    if (server_)
        guarded(0, [&] { return server_->PPDelete(uint32_t(ID)), 0; });
}

void CAxServer::TSLookup(int, QObject*) {}

void CAxServer::ALDelete(int ID) {
    if (!server_)
        return;
    guarded(0, [&] {
        // Goes through uint32_t first because unsigned long can be 64 bits wide: widening -1
        // directly would set the upper half too and name another id.
        const unsigned long key = static_cast<uint32_t>(ID);
        server_->ALDelete(1, &key);
        return 0;
    });
}

QObject* CAxServer::Exclusions() {
    if (!server_)
        return nullptr;
    return guarded(static_cast<QObject*>(nullptr), [&]() -> QObject* {
        // The rules are filled before the ruleset object is made, so when GetExclusions throws,
        // the shared pointer frees them and nothing half-filled reaches the console.
        auto rules = std::make_shared<AxRules>();
        server_->GetExclusions(rules->set);
        auto* set = new CAxRuleset(std::move(rules));
        set->setOwnerList(ownerList());
        return set;
    });
}

// qobject_cast gives null for null and for objects of another class, so such an argument leaves
// the exclusions as they were, without an error to the caller.
void CAxServer::setExclusions(QObject* rules) {
    auto* set = qobject_cast<CAxRuleset*>(rules);
    if (server_ && set)
        guarded(0, [&] { return server_->SetExclusions(set->ruleset()), 0; });
}

QObject* CAxServer::POLookup(int ID) {
    if (!server_)
        return nullptr;
    return guarded(static_cast<QObject*>(nullptr), [&]() -> QObject* {
        // The unique_ptr owns the policy until the lookup has succeeded, so a throw frees it;
        // ownership then moves to the CAxPolicy.
        auto policy = std::make_unique<CObPolicy>();
        server_->POLookup(uint32_t(ID), *policy);
        auto* made = new CAxPolicy(std::move(policy));
        made->setOwnerList(ownerList());
        return made;
    });
}

QObject* CAxServer::PPCreate(QObject* Source) {
    auto* source = qobject_cast<CAxServer*>(Source);
    if (!server_ || !source || !source->server())
        return nullptr;
    return guarded(static_cast<QObject*>(nullptr), [&]() -> QObject* {
        // This pair is a local and ends with the call; it carries the m_ID by which the lasting
        // object is looked up. Wrapping the local instead would leave the console with a dangling
        // pointer.
        CObPlatformPair made(server_, source->server());
        made.Create({});
        // The server's cache keeps the pair for as long as the server
        // object lives, so the pair object and the policies made from it
        // never outlive it.
        CObPlatformPair* kept = server_->PairOf(made.m_ID);
        if (!kept)
            return nullptr;
        auto* pair = new CAxPlatformPair(kept);
        pair->setOwnerList(ownerList());
        return pair;
    });
}

QString CAxServer::LibraryName(int Index) {
    if (!server_)
        return {};
    return guarded(QString(), [&] {
        // An outdated list is dropped before the count is read, so that the range check and the
        // lookup work on the same list.
        if (server_->ShouldForgetLibraries())
            server_->ForgetLibraries();
        if (Index < 0 || Index >= server_->GetNumberOfLibraries())
            return QString();
        const CObLibrary* library = server_->GetLibraryAt(Index);
        if (!library)
            return QString();
        const KRmsJukeBoxStruct& r = library->m_Record;
        // The length is bounded by the array size, because a name that fills the whole array has
        // no terminating zero to stop at.
        QString text = QString::fromUtf16(r.Name, qsizetype(kr::u16nlen(r.Name, std::size(r.Name))));
        if (text.isEmpty())
            text = kTapeLibrary;
        // The colon is added with or without flags. A paused library Lib1 that needs attention
        // reads "Lib1: *PAUSED* attention needed !", one with no flag set just "Lib1:".
        text += u':';
        if (r.Paused)
            text += kPaused;
        if (r.UserReqPending)
            text += kRequestsPending;
        if (r.UserActionNeeded)
            text += kAttention;
        return text;
    });
}

// Takes mappings as "from>to" items parted by '|' and returns the conflicts, or an empty string
// when there are none. A null server, an unusable Source and a failed check give the empty string
// too, so it does not by itself mean that the check ran.
QString CAxServer::PPMappingCheck(QObject* Source, const QString& mappings) {
    auto* source = qobject_cast<CAxServer*>(Source);
    if (!server_ || !source || !source->server())
        return {};
    return guarded(QString(), [&] {
        std::vector<CObDriveMapping> list;
        for (const QString& one : mappings.split(u'|', Qt::SkipEmptyParts)) {
            // Splits at the first '>': "C>E:\Data" gives C and E:\Data. An item with no '>' is
            // taken whole as the source, with an empty destination.
            const qsizetype arrow = one.indexOf(u'>');
            const QString from = arrow < 0 ? one : one.left(arrow);
            const QString to = arrow < 0 ? QString() : one.mid(arrow + 1);
            list.emplace_back(from.toStdU16String(), to.toStdU16String());
        }
        std::vector<CObServer*> conflicts;
        CObPlatformPair pair(server_, source->server());
        if (pair.CheckDriveMappings(list, conflicts))
            return QString();
        // Slots are indexed by source drive number, the last one being the registry's. When two
        // mappings name the same drive, the later one stays. The slots point into list, so list
        // must not grow from here on.
        std::array<const CObDriveMapping*, OB_DRIVE_REGISTRY + 1> byDrive{};
        for (const CObDriveMapping& m : list)
            if (m.GetSourceDriveNumber() <= OB_DRIVE_REGISTRY)
                byDrive[m.GetSourceDriveNumber()] = &m;
        QString result;
        for (uint32_t i = 0; i <= OB_DRIVE_REGISTRY && i < conflicts.size(); ++i) {
            if (!conflicts[i] || !byDrive[i])
                continue;
            // Number 2 gives C. A conflict there reads "C>" with the destination path, then '|',
            // the conflicting server's display name and ';'.
            const QString drive = i < OB_DRIVE_REGISTRY ? QString(QChar(u'A' + i)) : QStringLiteral("Registry");
            result += drive + u'>' + q(byDrive[i]->GetDestPath()) + u'|' + q(conflicts[i]->m_DisplayName) + u';';
        }
        return result;
    });
}

// Compares host names, not display or full names, and exactly, so letter case counts. GetHostName
// is called inside the try so that a throw from it also closes the handle. The walk goes on to the
// end after a match.
bool CAxServer::DSExists(const QString& TSName) {
    if (!server_)
        return false;
    return guarded(false, [&] {
        const std::u16string wanted = TSName.toStdU16String();
        bool found = false;
        void* h = server_->DSFindOpen();
        try {
            while (CObServer* ds = server_->DSFindNext(h))
                if (ds->GetHostName() == wanted)
                    found = true;
        } catch (...) {
            server_->DSFindClose(h);
            throw;
        }
        server_->DSFindClose(h);
        return found;
    });
}

// Asks the application's iterator and not this object's server, so it works with a null server_.
// Null comes back when there is no iterator, when it yields no server and on a failure, which is
// not passed to the owner list.
QObject* CAxServer::GetServerByName(const QString& FullName) {
    return guarded(static_cast<QObject*>(nullptr), [&]() -> QObject* {
        CObServerIterator* it = axApp().iterator();
        if (!it)
            return nullptr;
        CObServer* server = it->NewCServer(FullName.toStdU16String(), 0, 0, u"");
        return server ? new CAxServer(server, FullName) : nullptr;
    }, false);
}
