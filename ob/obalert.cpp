// Alert routing, the mail settings, and the alerts a server holds.
#include "ob/obalert.h"

#include <cstring>

#include "ob/obfind.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/obreport.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// Reads four bytes, lowest first, independent of alignment and of the machine's byte order: 20 7D
// 00 00 gives 32000. Each byte is widened first so that the shift by 24 stays unsigned. The caller
// makes sure four bytes are there.
uint32_t alertWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// The reverse of alertWord. The vector must already reach to at + 4, since nothing is grown here.
void alertPut(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
}

// The sizes of the buffers offered to the server, in bytes. Each is passed along with its buffer,
// so the number and the allocation have to stay equal.
constexpr uint32_t kListBytes = 32000;
constexpr uint32_t kSenderBytes = 32000;
constexpr uint32_t kProfilesBytes = 64000;
constexpr uint32_t kAlertBytes = 10000;
// The sender record begins with a 24-byte head, of which the first four words are used, and ends
// with the 32-byte password block.
constexpr uint32_t kSenderHead = 24, kPasswordBlock = 32;

// Rounds up to a multiple of 8: 36 becomes 40, and 48 stays 48.
uint32_t round8(std::size_t v) { return static_cast<uint32_t>((v + 7) & ~std::size_t{7}); }

// The empty recipient list: the final zero alone.
std::vector<uint8_t> emptyList() { return {0, 0}; }

// A list as the server gave it: `bytes` of `buffer`, 0 read as empty.
std::vector<uint8_t> listOf(const std::vector<uint8_t>& buffer, uint32_t bytes) {
    // A length beyond the buffer is also read as empty, so a wrong count can't cause a read past
    // the end.
    if (bytes == 0 || bytes > buffer.size()) return emptyList();
    return {buffer.begin(), buffer.begin() + bytes};
}

// Reads two-byte characters from byte offset `at` up to a zero or the end of the record. A missing
// final zero is accepted, and an odd last byte is ignored.
std::u16string textAt(const uint8_t* record, uint32_t bytes, uint32_t at) {
    std::u16string text;
    for (; at + 1 < bytes; at += 2) {
        const char16_t c = static_cast<char16_t>(record[at] | record[at + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return text;
}

}  // namespace

// ---- items ----

CObAlertItem::CObAlertItem(uint32_t id, std::u16string description, uint32_t redirections, std::vector<uint8_t> mail,
                           std::vector<uint8_t> netSend)
    : m_ID(id), m_Description(std::move(description)), m_Redirections(redirections), m_Mail(std::move(mail)),
      m_NetSend(std::move(netSend)) {}

void CObAlertItem::SetRedirections(uint32_t mask) {
    m_Redirections = mask;
    // Set even if the mask is the same as before. Save() sends only items with this flag.
    m_bChanged = 1;
}

// A recipient list has the shape of the report recipients: one reader and
// one builder for both.
void CObAlertItem::GetMapiSendNames(std::vector<std::u16string>& names) const {
    names = obCatalogNamesParse(m_Mail.data(), static_cast<uint32_t>(m_Mail.size()));
}
void CObAlertItem::GetNetSendNames(std::vector<std::u16string>& names) const {
    names = obCatalogNamesParse(m_NetSend.data(), static_cast<uint32_t>(m_NetSend.size()));
}
void CObAlertItem::SetMapiSendNames(const std::vector<std::u16string>& names) {
    m_Mail = obRecipientsBuild(names);
    m_bChanged = 1;
}
void CObAlertItem::SetNetSendNames(const std::vector<std::u16string>& names) {
    m_NetSend = obRecipientsBuild(names);
    m_bChanged = 1;
}

// ---- the configuration ----

CObAlertConfiguration* CObServer::GetAlertConfiguration() {
    std::lock_guard lock(m_pInfo->lock);
    // Made on first use under the lock, so that two callers can't each create one. The server
    // keeps ownership of the returned pointer.
    if (!m_pAlertConfiguration) m_pAlertConfiguration = std::make_unique<CObAlertConfiguration>(this);
    return m_pAlertConfiguration.get();
}

uint32_t CObAlertConfiguration::GetPossibleRedirections() {
    if (!m_bRedirectionsKnown) {
        uint32_t mask = 0;
        m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkAlertRedirectionGet(s, &mask, e); });
        m_PossibleRedirections = mask;
        // Set after the call, so a call that throws leaves the mask unknown and the next request
        // asks again. Forget() clears it.
        m_bRedirectionsKnown = true;
    }
    return m_PossibleRedirections;
}

// Builds the item list once. The kinds and their descriptions come from an enumeration that takes
// no server handle; the settings for each kind are then fetched from the server. The loaded flag
// is set last, so a list cut short by an exception is cleared and read anew next time.
void CObAlertConfiguration::Load() {
    if (m_bItemsLoaded) return;
    m_Items.clear();
    __gseaAlertEnum* kinds = nullptr;
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkAlertEnumOpen(&kinds, &eas)) throw CObKRException(code, &eas);
    // Closes the enumeration on every way out, including an exception from a server call inside
    // the loop.
    struct Close {
        __gseaAlertEnum* h;
        ~Close() { objkAlertEnumClose(h, nullptr); }
    } close{kinds};
    uint32_t id = 0;
    std::u16string description;
    uint32_t code = objkAlertEnumFirst(kinds, &id, description, &eas);
    // Both buffers are reused for every kind, so each item takes its own copy of just the bytes
    // reported for it.
    std::vector<uint8_t> mail(kListBytes), net(kListBytes);
    // The message texts define a few tens of kinds; the bound guards the walk.
    for (int k = 0; code == 0 && id != 0 && k < 65536; ++k) {
        uint32_t mask = 0, mailBytes = 0, netBytes = 0;
        m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) {
            return objkAlertConfigGet(s, id, kListBytes, kListBytes, &mask, &mailBytes, mail.data(), &netBytes,
                                      net.data(), e);
        });
        m_Items.push_back(std::make_unique<CObAlertItem>(id, description, mask, listOf(mail, mailBytes),
                                                         listOf(net, netBytes)));
        code = objkAlertEnumNext(kinds, &id, description, &eas);
    }
    // The normal end is id 0 with code 0. Any other code, from the first step or a later one,
    // discards the items collected so far.
    if (code) {
        m_Items.clear();
        throw CObKRException(code, &eas);
    }
    m_bItemsLoaded = true;
}

int CObAlertConfiguration::GetNumberAlertItems() {
    Load();
    return static_cast<int>(m_Items.size());
}

// The index counts from 0, and one out of range gives null. The item stays owned by the
// configuration, so the pointer ends with Forget() or CopyFrom().
CObAlertItem* CObAlertConfiguration::GetAlertItem(int index) {
    Load();
    if (index < 0 || static_cast<std::size_t>(index) >= m_Items.size()) return nullptr;
    return m_Items[static_cast<std::size_t>(index)].get();
}

int CObAlertConfiguration::IsChanged() const {
    // Asks the server for nothing: items that were never loaded can't have been edited.
    if (!m_bItemsLoaded) return 0;
    for (const auto& i : m_Items)
        if (i->m_bChanged) return 1;
    return 0;
}

void CObAlertConfiguration::Save() {
    for (auto& i : m_Items) {
        if (!i->m_bChanged) continue;
        m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) {
            return objkAlertConfigSet(s, i->m_ID, i->m_Redirections, static_cast<uint32_t>(i->m_Mail.size()),
                                      i->m_Mail.data(), static_cast<uint32_t>(i->m_NetSend.size()),
                                      i->m_NetSend.data(), e);
        });
        // Cleared item by item after its own call. If a later call throws, the items already
        // written are not sent again, and the rest remain marked for the next Save().
        i->m_bChanged = 0;
    }
}

// Drops unsaved edits too, and makes the next reader fetch everything again.
void CObAlertConfiguration::Forget() {
    m_Items.clear();
    m_bItemsLoaded = m_bRedirectionsKnown = m_bSenderKnown = false;
}

void CObAlertConfiguration::CopyFrom(CObAlertConfiguration* other) {
    // The source is loaded before the own items are dropped, so a failure there leaves this
    // configuration as it was.
    other->Load();
    Forget();
    for (const auto& i : other->m_Items) {
        m_Items.push_back(std::make_unique<CObAlertItem>(*i));
        // Every copy is marked, whatever its state in the source, because this server has not
        // received it yet. Save() then writes them all.
        m_Items.back()->m_bChanged = 1;
    }
    m_bItemsLoaded = true;
    Save();
}

// ---- the retired mail settings ----

std::vector<uint8_t> obMapiSenderBuild(std::u16string_view user, std::u16string_view domain,
                                       const uint8_t password[32]) {
    // The user text follows the head, then the domain, then the password, each start rounded to 8.
    // With a user of 5 characters and a domain of 3, the domain starts at 24 + 12 = 36, rounded to
    // 40, the password at 40 + 8 = 48, and the record is 80 bytes long.
    const uint32_t domainAt = round8(kSenderHead + 2 * (user.size() + 1));
    const uint32_t passwordAt = round8(domainAt + 2 * (domain.size() + 1));
    // Zero filling supplies the final zero of both texts, the gaps between the parts and the
    // unused words of the head.
    std::vector<uint8_t> b(passwordAt + kPasswordBlock, 0);
    alertPut(b, 0, static_cast<uint32_t>(b.size()));
    alertPut(b, 4, kSenderHead);
    // The password offset comes before the domain offset in the head, although the domain lies
    // first in the record. obMapiSenderRead takes them in the same order.
    alertPut(b, 8, passwordAt);
    alertPut(b, 12, domainAt);
    auto text = [&b](uint32_t at, std::u16string_view t) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            b[at + 2 * i] = static_cast<uint8_t>(t[i]);
            b[at + 2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
        }
    };
    text(kSenderHead, user);
    text(domainAt, domain);
    std::memcpy(b.data() + passwordAt, password, kPasswordBlock);
    return b;
}

void obMapiSenderRead(const uint8_t* record, uint32_t bytes, std::u16string& user, std::u16string& domain,
                      uint8_t password[32]) {
    // The head must be complete before its words are read.
    if (bytes < kSenderHead) throw CObLibException(40011);
    const uint32_t n = alertWord(record), userAt = alertWord(record + 4), passwordAt = alertWord(record + 8),
                   domainAt = alertWord(record + 12);
    // The stored size must match the received one, and each offset must lie inside the record. The
    // room for the password is tested by subtraction, after passwordAt < n is known, so a huge
    // offset can't wrap around and pass.
    if (n != bytes || userAt >= n || domainAt >= n || passwordAt >= n || n - passwordAt < kPasswordBlock)
        throw CObLibException(40011);
    user = textAt(record, n, userAt);
    domain = textAt(record, n, domainAt);
    std::memcpy(password, record + passwordAt, kPasswordBlock);
}

void CObAlertConfiguration::ReadMAPISenderCredentials(std::u16string& user, std::u16string& domain) {
    std::vector<uint8_t> b(kSenderBytes);
    uint32_t bytes = 0;
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkMapiSenderConfigGet(s, kSenderBytes, &bytes, b.data(), e); });
    // Checked before the parse, which would otherwise trust a length larger than the buffer behind
    // it.
    if (bytes > kSenderBytes) throw CObLibException(40011);
    obMapiSenderRead(b.data(), bytes, user, domain, m_SenderPassword);
    m_bSenderKnown = true;
}

void CObAlertConfiguration::WriteMAPISenderCredentials(std::u16string_view user, std::u16string_view domain,
                                                       std::u16string_view password) {
    // Fifteen characters are the most accepted; a longer password is refused before anything is
    // enciphered or sent.
    if (password.size() >= 16) throw CObLibException(40012);
    uint8_t block[kPasswordBlock];
    objkPasswordEncipher(password, block);
    const std::vector<uint8_t> record = obMapiSenderBuild(user, domain, block);
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkMapiSenderConfigSet(s, static_cast<uint32_t>(record.size()), record.data(), e);
    });
}

std::u16string CObAlertConfiguration::GetMAPIProfile() {
    char16_t profile[260] = {};
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkMapiProfileGet(s, profile, e); });
    // The length search stops at 260, so a name that fills the array needs no final zero.
    return std::u16string(profile, kr::u16nlen(profile, 260));
}

void CObAlertConfiguration::SetMAPIProfile(const char16_t* profile) {
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkMapiProfileSet(s, profile, e); });
}

void CObAlertConfiguration::GetPossibleMAPIProfiles(std::vector<std::u16string>& profiles, int* current) {
    std::vector<uint8_t> b(kProfilesBytes);
    char16_t now[260] = {};
    uint32_t count = 0;
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkMapiProfilesGet(s, kProfilesBytes, &count, b.data(), now, e); });
    // -1 stands for no current profile: it remains when the list is empty or no name matches.
    // `current` may be null.
    if (current) *current = -1;
    profiles.clear();
    if (count == 0) return;
    // The parse gets the whole buffer, whose bytes are zero wherever the call wrote nothing. Names
    // are then compared without regard to case, and the first match wins.
    profiles = obCatalogNamesParse(b.data(), kProfilesBytes);
    const std::u16string name(now, kr::u16nlen(now, 260));
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (kr::u16iequal(profiles[i], name)) {
            if (current) *current = static_cast<int>(i);
            break;
        }
}

// ---- SMTP ----

void CObServer::ReadSMTPSettings(KRtiSMTPSettingsStruct* settings) {
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkGetSMTP(s, settings, e); });
}

void CObServer::WriteSMTPSettings(const KRtiSMTPSettingsStruct* settings) {
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkSetSMTP(s, settings, e); });
}

// ---- the alerts a server holds ----

namespace {
// The state of one search: `scan` is the server's continuation value, 0 when nothing more follows,
// `bytes` is the filled part of the buffer, and `next` is the offset of the record to take next.
struct ObAlertFind {
    uint32_t scan = 0, bytes = 0, next = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kAlertBytes);
};
}  // namespace

bool obAlertRecordTake(CObServer* server, const uint8_t* record, uint32_t left, CObAlert& alert, uint32_t* size) {
    *size = left >= 4 ? alertWord(record) : 0;
    // A record that does not move past its head, or runs past the batch,
    // ends it.
    if (*size < OB_ALERT_HEAD + OB_STATUS_HEAD || *size > left) return false;
    KRecjcJobInfoStruct info{};
    std::memcpy(&info.jobID, record + 4, sizeof info.jobID);
    // The job is reset first so that nothing from the alert read before stays in a reused object.
    alert.m_Job = CObJob();
    alert.m_Job.m_pServer = server;
    alert.m_Job.m_Descriptor = info.jobID;
    alert.m_Job.m_Normalised = CObJob::Normalised(info.jobID);
    alert.m_Key = alertWord(record + 20);
    alert.m_Status.Assign(record + OB_ALERT_HEAD, *size - OB_ALERT_HEAD);
    return true;
}

// Fetches the first batch at once. The caller receives the only pointer to the state and must hand
// it to ALFindClose(); if the call throws, the state is freed here.
void* CObServer::ALFindOpen() {
    auto f = std::make_unique<ObAlertFind>();
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkAlertEnum(s, &f->scan, kAlertBytes, &f->bytes, f->buffer.data(), e); });
    // Holds the reported length within the buffer, because the record reader relies on it as its
    // limit.
    f->bytes = std::min(f->bytes, kAlertBytes);
    return f.release();
}

int CObServer::ALFindNext(void* handle, CObAlert& alert) {
    auto* f = static_cast<ObAlertFind*>(handle);
    // Each turn that doesn't return has either fetched a batch or given one up. The bound ends the
    // search if a server keeps sending batches without a usable record.
    for (int round = 0; round < OB_BATCH_BOUND; ++round) {
        if (f->next > f->bytes) {
            kr::debugOutput("CObServer::ALFindNext idx too large\n");
            return 0;
        }
        if (f->next == f->bytes) {
            if (f->scan == 0) return 0;
            Guarded([&](KRcsHandle s, __gseaInfo* e) {
                return objkAlertEnum(s, &f->scan, kAlertBytes, &f->bytes, f->buffer.data(), e);
            }, false);
            f->bytes = std::min(f->bytes, kAlertBytes);
            f->next = 0;
            // An empty batch ends the search even if the server still reports a continuation
            // value.
            if (f->bytes == 0) return 0;
            continue;
        }
        uint32_t size = 0;
        if (!obAlertRecordTake(this, f->buffer.data() + f->next, f->bytes - f->next, alert, &size)) {
            // With a bad size the start of the following record is unknown, so the rest of this
            // batch is skipped and the next turn asks for another.
            f->next = f->bytes;
            continue;
        }
        f->next += size;
        return 1;
    }
    return 0;
}

void CObServer::ALFindClose(void* handle) {
    // Takes ownership first, so the state is freed even if the call below throws.
    std::unique_ptr<ObAlertFind> f(static_cast<ObAlertFind*>(handle));
    // A search read to its end needs no further call. One abandoned midway makes a last call with
    // its continuation value and a length of 0, so no records are fetched.
    if (f->scan == 0) return;
    uint32_t bytes = 0;
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkAlertEnum(s, &f->scan, 0, &bytes, f->buffer.data(), e); },
            false);
}

void CObServer::ALDelete(unsigned long count, const unsigned long* key) {
    const uint32_t k = static_cast<uint32_t>(*key);
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkAlertDelete(s, static_cast<uint32_t>(count), &k, e); });
}
