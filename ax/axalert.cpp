/*
 * Gives the console Qt objects for alerts, alert routing, routing items and mail settings, and
 * registers the member tables that describe them to the dispatch layer. An alert works on its own
 * copy of a row and goes back to the server for its job and for deletion. The routing object
 * forwards to the library's routing through axCatch or axUncaught, and hands out item objects that
 * call the library's items directly. A missing server, routing or item is tolerated: reads give an
 * empty or default value and writes do nothing. The mail settings touch only their own record.
 */
#include "axalert.h"

#include "axjob.h"

#include "axdispatch.h"
#include "axguard.h"
#include "axtapetext.h"
#include "ob/observer.h"

using namespace ax;

namespace {

// Each name must match a Q_PROPERTY or Q_INVOKABLE of the class, and PropRO stands for a property
// without a WRITE function. A member renamed or added in the class needs the same change here.
const AxMember kAlertMembers[] = {
    {1, "Job", AxKind::PropRO, AxType::Object, {}},
    {2, "Key", AxKind::PropRO, AxType::I4, {}},
    {3, "RecID", AxKind::PropRO, AxType::I4, {}},
    {4, "Code", AxKind::PropRO, AxType::I4, {}},
    {5, "Status", AxKind::PropRO, AxType::String, {}},
    {6, "Source", AxKind::PropRO, AxType::String, {}},
    {7, "Time", AxKind::PropRO, AxType::String, {}},
    {8, "Severity", AxKind::PropRO, AxType::String, {}},
    {9, "Delete", AxKind::Method, AxType::Void, {}},
};
// AlertItem is listed as an indexed property, but the class implements it as an invokable method
// that takes the index.
const AxMember kAlertConfigurationMembers[] = {
    {1, "PossibleRedirections", AxKind::PropRO, AxType::I4, {}},
    {2, "MAPIProfile", AxKind::PropRW, AxType::String, {}},
    {3, "AlertItemCount", AxKind::PropRO, AxType::I4, {}},
    {4, "MAPIUser", AxKind::PropRO, AxType::String, {}},
    {5, "MAPIDomain", AxKind::PropRO, AxType::String, {}},
    {6, "PossibleMAPIProfiles", AxKind::Method, AxType::String, {}},
    {7, "CopyFrom", AxKind::Method, AxType::Void, {{"Other", AxType::Object}}},
    {8, "Save", AxKind::Method, AxType::Void, {}},
    {9, "Forget", AxKind::Method, AxType::Void, {}},
    {10, "SetMAPIUserCredentials", AxKind::Method, AxType::Void,
     {{"User", AxType::String}, {"Domain", AxType::String}, {"Password", AxType::String}}},
    {11, "AlertItem", AxKind::IndexedRO, AxType::Object, {{"Index", AxType::I4}}},
};
const AxMember kAlertItemMembers[] = {
    {1, "Description", AxKind::PropRO, AxType::String, {}},
    {2, "Redirections", AxKind::PropRW, AxType::I4, {}},
    {3, "MAPISendNames", AxKind::PropRW, AxType::String, {}},
    {4, "NetSendNames", AxKind::PropRW, AxType::String, {}},
    {5, "Changed", AxKind::PropRO, AxType::Bool, {}},
    {6, "ID", AxKind::PropRO, AxType::I4, {}},
};
const AxMember kSMTPConfigMembers[] = {
    {1, "HostName", AxKind::PropRW, AxType::String, {}},
    {2, "FromName", AxKind::PropRW, AxType::String, {}},
};

// The name given here is the same text as the class's AxInterface class info, so the two must
// change together.
const AxInterface kAlert{"IAxAlert", "{67DC5622-9B08-11D0-AEC7-00A0249C52FC}", kAlertMembers};
const AxInterface kAlertConfiguration{"IAxAlertConfiguration", "{070C8E93-83E2-11D1-863A-204C4F4F5020}",
                                      kAlertConfigurationMembers};
const AxInterface kAlertItem{"IAxAlertItem", "{070C8E96-83E2-11D1-863A-204C4F4F5020}", kAlertItemMembers};
const AxInterface kSMTPConfig{"IAxSMTPConfig", "{F8C97D56-5A12-11D2-BF54-00C04F794C68}", kSMTPConfigMembers};
// Statics within one source file are initialised from top to bottom, so the member tables, the
// interfaces and these registrations must stay in this order. Moved up, a registration could see
// an interface not yet built.
const AxRegisterInterface regAlert(kAlert), regAlertConfiguration(kAlertConfiguration), regAlertItem(kAlertItem),
    regSMTPConfig(kSMTPConfig);

// The mail settings hold at most 127 characters of each name.
constexpr std::size_t kSMTPNameMax = 127;

} // namespace

// ---- one alert ----

CAxAlert::CAxAlert(const CObAlert& alert, CObServer* server, QObject* ownerList)
    : owner_(ownerList), alert_(alert), server_(server) {
    // A failed look-up leaves the job as the row had it.
    CObJob fresh(alert_.m_Job);
    // The look-up runs on a separate copy, so one that fails halfway cannot leave alert_.m_Job
    // partly overwritten.
    if (axCatch(owner_, [&] { fresh.Lookup(); }))
        alert_.m_Job = fresh;
}

int CAxAlert::Key() const { return int(alert_.m_Status.GetStatusKey()); }
// Every read makes a new CAxJob from the address of the job inside alert_, which is the job the
// constructor settled on.
QObject* CAxAlert::Job() const { return new CAxJob(&alert_.m_Job); }
QString CAxAlert::Status() const { return axQ(alert_.m_Status.GetMessageW()); }
// An alert made by dynamic creation has no server and reads an empty source.
QString CAxAlert::Source() const { return server_ ? axQ(server_->m_DisplayName) : QString(); }

// An alert without a record reads the time 0, as its status does.
QString CAxAlert::Time() const { return axDateText(int32_t(alert_.m_Status.GetTime())); }

// Derived from the same status code that Code returns, so the two cannot disagree.
QString CAxAlert::Severity() const { return axSeverityText(alert_.m_Status.GetStatusCode()); }

// Only the server is asked to delete. alert_ stays as it was, so the properties can still be read
// afterwards.
void CAxAlert::Delete() {
    if (!server_)
        return;
    // ALDelete takes a count and the address of the keys, so the single key is passed as a list of
    // one.
    const unsigned long key = alert_.m_Key;
    axCatch(owner_, [&] { server_->ALDelete(1, &key); });
}

// ---- alert routing ----

int CAxAlertConfiguration::PossibleRedirections() {
    // The mask stays 0 without a routing and after a failed call, so a caller cannot tell either
    // case from a routing that offers no redirections.
    uint32_t mask = 0;
    if (routing_)
        axCatch(nullptr, [&] { mask = routing_->GetPossibleRedirections(); });
    return int(mask);
}

QString CAxAlertConfiguration::MAPIProfile() {
    QString profile;
    if (routing_)
        axCatch(nullptr, [&] { profile = axQ(routing_->GetMAPIProfile()); });
    return profile;
}

void CAxAlertConfiguration::setMAPIProfile(const QString& profile) {
    if (!routing_)
        return;
    // The text is kept in a local variable because c_str() points into it and must stay valid
    // until SetMAPIProfile returns.
    const std::u16string text = profile.toStdU16String();
    axCatch(nullptr, [&] { routing_->SetMAPIProfile(text.c_str()); });
}

// AlertItemCount, AlertItem and SetMAPIUserCredentials catch nothing: a
// library failure fails the console's call.
int CAxAlertConfiguration::AlertItemCount() {
    int count = 0;
    if (routing_)
        axUncaught([&] { count = int(routing_->GetNumberAlertItems()); });
    return count;
}

QString CAxAlertConfiguration::MAPIUser() {
    // The library hands out user and domain together. This getter drops the domain and MAPIDomain
    // drops the user, so reading both properties makes two library calls.
    std::u16string user, domain;
    if (routing_)
        axCatch(nullptr, [&] { routing_->ReadMAPISenderCredentials(user, domain); });
    return axQ(user);
}

QString CAxAlertConfiguration::MAPIDomain() {
    std::u16string user, domain;
    if (routing_)
        axCatch(nullptr, [&] { routing_->ReadMAPISenderCredentials(user, domain); });
    return axQ(domain);
}

QString CAxAlertConfiguration::PossibleMAPIProfiles() {
    if (!routing_)
        return {};
    std::vector<std::u16string> profiles;
    // Starting at -1 means "no current profile" if the library leaves the index alone.
    int current = -1;
    if (!axCatch(nullptr, [&] { routing_->GetPossibleMAPIProfiles(profiles, &current); }))
        return {};
    return ProfilesText(profiles, current);
}

// The current profile always comes first (empty when there is none), the
// others follow in their order, each after a ";".
QString CAxAlertConfiguration::ProfilesText(const std::vector<std::u16string>& profiles, int current) {
    // An index past the end counts as no current profile. With A, B, C and index 1 the text is
    // "B;A;C"; with index -1 it is ";A;B;C", where the leading ";" marks the empty first place. An
    // empty list gives an empty text.
    const bool hasCurrent = current >= 0 && std::size_t(current) < profiles.size();
    QString text = hasCurrent ? axQ(profiles[std::size_t(current)]) : QString();
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (!hasCurrent || i != std::size_t(current))
            text += u';' + axQ(profiles[i]);
    return text;
}

void CAxAlertConfiguration::CopyFrom(QObject* Other) {
    // The cast gives null for a null argument and for an object of another class, and both then
    // end the call without an effect.
    auto* other = qobject_cast<CAxAlertConfiguration*>(Other);
    if (!routing_ || !other || !other->routing_)
        return;
    axCatch(nullptr, [&] { routing_->CopyFrom(other->routing_); });
}

void CAxAlertConfiguration::Save() {
    if (routing_)
        axCatch(nullptr, [&] { routing_->Save(); });
}

void CAxAlertConfiguration::Forget() {
    if (routing_)
        axCatch(nullptr, [&] { routing_->Forget(); });
}

void CAxAlertConfiguration::SetMAPIUserCredentials(const QString& User, const QString& Domain,
                                                   const QString& Password) {
    if (routing_)
        axUncaught([&] {
            routing_->WriteMAPISenderCredentials(User.toStdU16String(), Domain.toStdU16String(),
                                                 Password.toStdU16String());
        });
}

QObject* CAxAlertConfiguration::AlertItem(int Index) {
    QObject* item = nullptr;
    // The index goes to the library unchecked. Each call makes a new wrapper, while the item
    // behind it stays with the routing; without a routing the result is null.
    if (routing_)
        axUncaught([&] { item = new CAxAlertItem(routing_->GetAlertItem(Index)); });
    return item;
}

// ---- one alert item ----

QString CAxAlertItem::Description() const { return item_ ? axQ(item_->GetDescription()) : QString(); }
int CAxAlertItem::Redirections() const { return item_ ? int(item_->GetRedirections()) : 0; }

// The mask crosses the interface as a signed int and keeps its bits: -1 becomes 0xFFFFFFFF here,
// and Redirections turns it back into -1.
void CAxAlertItem::setRedirections(int mask) {
    if (item_)
        item_->SetRedirections(uint32_t(mask));
}

QString CAxAlertItem::MAPISendNames() const {
    // The list stays empty without an item, so the joined text needs no separate case.
    std::vector<std::u16string> names;
    if (item_)
        item_->GetMapiSendNames(names);
    return axJoinNames(names);
}

// The console passes all names as one text; axSplitNames makes the list the item takes, the
// counterpart of axJoinNames in the getter.
void CAxAlertItem::setMAPISendNames(const QString& names) {
    if (item_)
        item_->SetMapiSendNames(axSplitNames(names));
}

QString CAxAlertItem::NetSendNames() const {
    std::vector<std::u16string> names;
    if (item_)
        item_->GetNetSendNames(names);
    return axJoinNames(names);
}

void CAxAlertItem::setNetSendNames(const QString& names) {
    if (item_)
        item_->SetNetSendNames(axSplitNames(names));
}

bool CAxAlertItem::Changed() const { return item_ && item_->IsChanged(); }
// An object without an item reads -1 here, whereas Redirections reads 0.
int CAxAlertItem::ID() const { return item_ ? int(item_->GetID()) : -1; }

// ---- mail-server settings ----

CAxSMTPConfig::CAxSMTPConfig(const KRtiSMTPSettingsStruct* record) {
    // The whole record is copied, not just the two names, so record() later gives back any other
    // field as it came. Without a record, the zeroed member from the class stands.
    if (record)
        record_ = *record;
}

QString CAxSMTPConfig::HostName() const { return axField(record_.ServiceName); }
// This changes only the local copy; the server object gets the new name when it takes record().
void CAxSMTPConfig::setHostName(const QString& name) { axFieldSet(record_.ServiceName, name, kSMTPNameMax); }
QString CAxSMTPConfig::FromName() const { return axField(record_.SenderName); }
void CAxSMTPConfig::setFromName(const QString& name) { axFieldSet(record_.SenderName, name, kSMTPNameMax); }
