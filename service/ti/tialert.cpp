// The alert and mail entries: the stored alerts, how each alert is
// delivered, and the mail settings of the alert manager.
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/ec/am/ecam.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tifind.h"
#include "service/ti/tijob.h"

namespace {

// An alert record's own size counts 4 bytes more than the alert manager
// gives (its status part's size plus 32 behind a 28-byte head): the record
// takes the room its size says, the rest zero, so that a console that
// steps through the buffer by the records' sizes meets every record.
using AlertFetch = BOOLEAN (*)(__ecamAlertFindHandle, uint32_t, uint32_t*, void*);
template <AlertFetch F>
BOOLEAN alertFetch(__ecamAlertFindHandle h, uint32_t size, uint32_t* recordSize, void* buffer) {
    if (!F(h, size, recordSize, buffer)) return FALSE;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (*recordSize >= 4) {
        const uint32_t own = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                             uint32_t{bytes[3]} << 24;
        if (own > *recordSize && own <= size) {
            std::memset(bytes + *recordSize, 0, own - *recordSize);
            *recordSize = own;
        }
    }
    return TRUE;
}
const tiByteFind<__ecamAlertFindHandle> kAlertFind{alertFetch<ecamAlertFindFirst>, alertFetch<ecamAlertFindNext>,
                                                   alertFetch<ecamAlertFindNextAttach>, ecamAlertFindDetach,
                                                   ecamAlertFindClose};

// The console that changed an alert's delivery last: a series of changes
// from one console is recorded once.
std::atomic<uint32_t> lastConfigAddress{0};

void KRtiAlertEnum_s(KRcsHandle session, uint32_t* handle, uint32_t size, uint32_t* bytes, uint8_t* buffer) {
    *bytes = 0;
    tiServerRoleCheck(tiRoleNotDRMode);
    if (size != 0 && size < tiAlertRecordRoom) THROW(tiErrorBufferSize);
    if (*handle == 0 && size == 0) return;
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeAlert;
    kind.RoomMin = tiAlertRecordRoom;
    tiEnumOut out(buffer, size, 0);
    *handle = tiEnumerate(record.get(), *handle, kind, size, out, [](tiEnumOut&) {
        return tiByteScanMake(ecamAlertFindOpen(), kAlertFind, tiAlertRecordRoom);
    });
    *bytes = out.bytes();
}

void KRtiAlertNotify_s(KRcsHandle, uint8_t) { tiServerRoleCheck(tiRoleNotDRMode); }

void KRtiAlertDelete_s(KRcsHandle, uint32_t count, const uint32_t* keys) {
    tiServerRoleCheck(tiRoleNotDRMode);
    ecamAlertDelete(count, keys);
}

uint32_t KRtiAlertRedirectionGet_s(KRcsHandle) {
    tiServerRoleCheck(tiRoleNotDRMode);
    return ecamAlertRedirectionGet();
}

void KRtiAlertConfigGet_s(KRcsHandle, uint32_t alert, uint32_t mailRoom, uint32_t netSendRoom, uint32_t* flags,
                          uint32_t* mailBytes, uint8_t* mail, uint32_t* netSendBytes, uint8_t* netSend) {
    *flags = *mailBytes = *netSendBytes = 0;
    tiServerRoleCheck(tiRoleNotDRMode);
    uint32_t mailSize = 0, netSendSize = 0;
    char16_t* mailList = nullptr;
    char16_t* netSendList = nullptr;
    ecamAlertConfigGet(alert, flags, &mailSize, &mailList, &netSendSize, &netSendList);
    struct Free {
        char16_t* a;
        char16_t* b;
        ~Free() {
            if (a) pimFree(a);
            if (b) pimFree(b);
        }
    } free{mailList, netSendList};
    if ((mailList && mailSize > mailRoom) || (netSendList && netSendSize > netSendRoom)) {
        *flags = 0;
        THROW(tiErrorBufferSize);
    }
    if (mailList) std::memcpy(mail, mailList, *mailBytes = mailSize);
    if (netSendList) std::memcpy(netSend, netSendList, *netSendBytes = netSendSize);
}

// A recipient list from the wire as a multi-string that surely ends.
std::vector<char16_t> multiString(uint32_t bytes, const uint8_t* list) {
    std::vector<char16_t> text(bytes / 2 + 2, 0);
    if (list) std::memcpy(text.data(), list, bytes & ~1u);
    return text;
}

// Mail settings and recipients become SMTP commands and header lines when
// an alert is mailed: a line break or an angle bracket in one would let a
// console add commands or headers, so it is refused when it is set (with
// the code the mail would fail with), not only when mail is sent.
bool mailLineUnsafe(std::u16string_view text) { return text.find_first_of(u"\r\n<>") != std::u16string_view::npos; }

void recipientsCheck(const std::vector<char16_t>& list) {
    if (mailLineUnsafe(std::u16string_view(list.data(), list.size()))) THROW(ecamErrorNoRecipients);
}

void KRtiAlertConfigSet_s(KRcsHandle session, uint32_t alert, uint32_t flags, uint32_t mailBytes, const uint8_t* mail,
                          uint32_t netSendBytes, const uint8_t* netSend) {
    tiServerRoleCheck(tiRoleNotDRMode);
    const std::vector<char16_t> mailList = multiString(mailBytes, mail);
    const std::vector<char16_t> netSendList = multiString(netSendBytes, netSend);
    recipientsCheck(mailList);
    ecamAlertConfigSet(alert, flags, mailBytes & ~1u, mailList.data(), netSendBytes & ~1u, netSendList.data());
    const uint32_t address = csHandlePartnerAddrGet(session);
    if (lastConfigAddress.exchange(address) == address) return;
    const std::u16string user = tiUserName(session);
    tiPrint(1, u"User '%s' modified alert redirection\n", user);
    tiChangeRecord(user, tiStatusAlertConfig);
}

void KRtiSetSMTP_s(KRcsHandle, const KRtiSMTPSettingsStruct* settings) {
    tiServerRoleCheck(tiRoleNotDRMode);
    if (settings->Reserved != 0) THROW(tiErrorSmtpReserved);
    const std::u16string service(ti::fieldText(settings->ServiceName, std::size(settings->ServiceName)));
    const std::u16string sender(ti::fieldText(settings->SenderName, std::size(settings->SenderName)));
    if (mailLineUnsafe(service)) THROW(ecamErrorNoSmtpService);
    if (mailLineUnsafe(sender)) THROW(ecamErrorNoSmtpSender);
    ecamSmtpConfigSet(sender.c_str(), service.c_str());
}

void KRtiGetSMTP_s(KRcsHandle, KRtiSMTPSettingsStruct* settings) {
    tiServerRoleCheck(tiRoleNotDRMode);
    std::memset(settings, 0, sizeof *settings);
    char16_t sender[ecamSmtpTextChars] = {};
    char16_t service[ecamSmtpTextChars] = {};
    ecamSmtpConfigGet(sender, service);
    kr::u16copy(settings->ServiceName, std::size(settings->ServiceName), service);
    kr::u16copy(settings->SenderName, std::size(settings->SenderName), sender);
}

}  // namespace

void __tiAlertEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiAlertEnum_s, KRtiAlertEnum_s, on);
    tiEntrySet(t.KRtiAlertNotify_s, KRtiAlertNotify_s, on);
    tiEntrySet(t.KRtiAlertDelete_s, tiCommitted<KRtiAlertDelete_s>::call, on);
    tiEntrySet(t.KRtiAlertRedirectionGet_s, KRtiAlertRedirectionGet_s, on);
    tiEntrySet(t.KRtiAlertConfigGet_s, KRtiAlertConfigGet_s, on);
    tiEntrySet(t.KRtiAlertConfigSet_s, tiCommitted<KRtiAlertConfigSet_s>::call, on);
    tiEntrySet(t.KRtiSetSMTP_s, tiCommitted<KRtiSetSMTP_s>::call, on);
    tiEntrySet(t.KRtiGetSMTP_s, KRtiGetSMTP_s, on);
}
