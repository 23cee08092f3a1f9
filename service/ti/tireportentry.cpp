// The tape operator report's configuration as administrators read and
// change it.
#include <cstring>
#include <string>

#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tireport.h"
#include "service/ws/wsconfig.h"

namespace {

constexpr uint32_t kNotRecovery = tiRoleNotDRMode;  // 4
constexpr uint32_t kMinutesPerDay = 24 * 60;

// A multi-string from the wire: whole characters, each name ended, an
// empty name at the end. Empty for no recipients.
std::u16string recipientsCheck(uint32_t length, const uint8_t* bytes) {
    if (length == 0) return {};
    if (length % 2 != 0 || length < 4 || !bytes) THROW(tiErrorReportConfig);
    std::u16string list(length / 2, u'\0');
    std::memcpy(list.data(), bytes, length);
    if (list[list.size() - 1] != 0 || list[list.size() - 2] != 0) THROW(tiErrorReportConfig);
    return list;
}

void KRtiReportConfigGet_s(KRcsHandle, KRtiReportParametersStruct* params, uint32_t room, uint32_t* length,
                           uint8_t* recipients) {
    *length = 0;
    tiServerRoleCheck(kNotRecovery);
    const tiReportConfig config = __tiReportConfigGet();
    *params = config.Params;
    const uint32_t bytes = uint32_t(config.Recipients.size() * sizeof(char16_t));
    if (bytes > room) THROW(tiErrorBufferSize);
    if (bytes) std::memcpy(recipients, config.Recipients.data(), bytes);
    *length = bytes;
}

void KRtiReportConfigSet_s(KRcsHandle session, const KRtiReportParametersStruct* params, uint32_t length,
                           const uint8_t* recipients) {
    const std::u16string path(tiReportPathText(*params));
    // Everything is checked before anything is stored. A minute past the
    // day's last would never trigger, and consoles refuse to show it.
    if (params->RunMinute >= kMinutesPerDay) THROW(tiErrorReportConfig);
    tiReportPathCheck(path);
    const std::u16string list = recipientsCheck(length, recipients);
    const std::u16string user = tiUserName(session);
    __tiReportTriggerMove(params->RunMinute);
    wsConfigValueSet(tiReportValueFlags, TypeDWord, &params->Flags);
    wsConfigValueSet(tiReportValueMaxKB, TypeDWord, &params->MaxKBSave);
    wsConfigValueSet(tiReportValueLogPath, TypeString, path.c_str());
    wsConfigValueSet(tiReportValueRunMinute, TypeDWord, &params->RunMinute);
    if (length) wsConfigValueSet(tiReportValueEmailList, TypeMultiString, list.c_str());
    tiPrint(1, u"User '%s' modified report configuration\n", user);
    tiChangeRecord(user, tiStatusReportConfig);
}

}  // namespace

void __tiReportConfigEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiReportConfigGet_s, KRtiReportConfigGet_s, on);
    tiEntrySet(t.KRtiReportConfigSet_s, tiCommitted<KRtiReportConfigSet_s>::call, on);
}
