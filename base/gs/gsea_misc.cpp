// Validation of thrown errors, alerts tied to codes, the console command
// and start-up of the error-information family.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/gs/gsea_private.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "platform/msgtext/krmsgtext.h"
#include "platform/text/krtext.h"

void _gseaLocaleRead();

namespace {

std::atomic<int> validationRunning{0};
std::once_flag breakpointOnce;
bool missingBreakpoint = false;

// The data words of a code: {AlertID, RequiredEASCount, RequiredEAS...}.
std::vector<uint32_t> codeData(uint32_t code) {
    std::vector<uint32_t> words;
    auto cat = _gseaCatalog();
    if (!cat || !kr::msg::data(*cat, code & 0xFFFF, words)) words.clear();
    return words;
}

}  // namespace

void gseaEASValidate(uint32_t code, __gseaInfo* buffer) {
    code &= ~0x07000000u;
    if (validationRunning.fetch_add(1) != 0) {
        validationRunning.fetch_sub(1);
        return;
    }
    std::call_once(breakpointOnce, [] {
        missingBreakpoint = piiProfileIntGet(u"Error Management", u"MissingEASBreakpoint", 0) != 0;
    });
    __gseaInfo* b = _gseaBuffer(buffer);
    b->AllowClear = FALSE;
    __gseaInfo copy = *b;
    TRY {
        std::vector<uint32_t> words = codeData(code);
        if (words.size() >= 2) {
            std::size_t count = std::min<std::size_t>({std::size_t{words[1]}, std::size_t{10}, words.size() - 2});
            for (std::size_t i = 0; i < count; ++i) {
                KRgseaFieldID id = words[2 + i];
                if (id == KRgseaErrorCode || gseaInfoFieldIDGet(&copy, TRUE, id)) continue;
                piciPrintf(nullptr, u"gseaEASValidate: In buffer @ %#x\n", static_cast<void*>(&copy));
                if (const char16_t* name = _gseaFieldName(id))
                    piciPrintf(nullptr, u"gseaEASValidate: EAS %s (%x), error %x missing\n", name, id, code);
                else
                    piciPrintf(nullptr, u"gseaEASValidate: Missing required EAS field %x on error %x\n", id, code);
                piciPrintf(nullptr, u"%s",
                           gseaInfoFormat(u"                 From file [ModuleName], line [LineNumber]\n", code,
                                          &copy));
                if (missingBreakpoint) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
            }
        }
    } CATCH {
        gseaErrorStringPrint(u"gseaEASValidate", CATCH_CODE, nullptr, nullptr);
    } END
    b->AllowClear = TRUE;
    validationRunning.fetch_sub(1);
}

uint32_t gseaAssociatedAlertGet(uint32_t code) {
    std::vector<uint32_t> words = codeData(code);
    return words.empty() ? 0 : words[0];
}

struct __gseaAlertEnum {
    uint32_t Last = 1023;
};

gseaAlertEnumHandle gseaAlertEnumOpen() { return new __gseaAlertEnum; }

gseaAlertInformationStruct* gseaAlertEnumNext(gseaAlertEnumHandle handle) {
    if (!handle) return nullptr;
    auto cat = _gseaCatalog();
    if (!cat) return nullptr;
    while (handle->Last < 1043) {
        uint32_t id = ++handle->Last;
        std::u16string text;
        if (!kr::msg::text(*cat, 20000 + id, text)) continue;
        if (text.size() > 512) text.resize(512);
        if (text.size() < 8 || text.starts_with(u"OBSOLETE")) continue;
        auto* info = static_cast<gseaAlertInformationStruct*>(pimMalloc(sizeof(gseaAlertInformationStruct)));
        info->AlertID = id;
        kr::u16copy(info->Description, 513, text);
        return info;
    }
    return nullptr;
}

gseaAlertInformationStruct* gseaAlertEnumFirst(gseaAlertEnumHandle handle) {
    if (!handle) return nullptr;
    handle->Last = 1023;
    return gseaAlertEnumNext(handle);
}

void gseaAlertEnumClose(gseaAlertEnumHandle handle) { delete handle; }

namespace {

CP_COMMAND(infoDumpCommand, u"gsea\\InfoDump <ErrorCode:UINT32> <InfoBuffer:__gseaInfo *>",
           u"gsea\\InfoDump: Dump an eas info buffer.\n",
           u"This function will dump the eas information found in the passed in buffer\n", u"to the test screen\n") {
    uint32_t code = 0;
    void* info = nullptr;
    cpArgGetUINT32(shell, u"ErrorCode", &code);
    if (!cpArgGetAddress(shell, u"InfoBuffer", sizeof(__gseaInfo), nullptr, nullptr, &info)) return 0;
    // A buffer named by an operator may hold anything: dump a sanitised
    // copy.
    __gseaInfo copy = *static_cast<__gseaInfo*>(info);
    gseaBufferSanitize(&copy);
    gseaInfoDump(code, &copy, screen);
    return 0;
}

}  // namespace

void gseaCommandRegister() { cpCommandRegister(infoDumpCommand); }

void gseaInitialize() { _gseaLocaleRead(); }

void gseaDeinitialize() {}
